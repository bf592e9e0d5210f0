# The dictionary fixtures (fixtures/dict/make.sh): made by the zstd program,
# python3-zstandard and python3-lz4.
dict_fixture <- function(name) test_path("fixtures", "dict", name)
dict_records <- function() readLines(dict_fixture("records.txt"))
read_fixture <- function(name) {
  path <- dict_fixture(name)
  readBin(path, "raw", file.size(path))
}

# Runs a Python script (its lines) with arguments under python3 with the
# Debian module `module` (python3-zstandard, python3-lz4); skips without it.
python_with <- function(module, script, ...) {
  py <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else "python3"
  ok <- suppressWarnings(system2(py, c("-c", shQuote(paste("import", module))),
                                 stdout = FALSE, stderr = FALSE))
  skip_if_not(identical(ok, 0L), paste("python3 module", module,
                                       "is not installed"))
  file <- tempfile(fileext = ".py")
  writeLines(script, file)
  status <- system2(py, c(file, ...), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
}
