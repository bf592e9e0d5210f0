# File commands: qb_compress_file() and qb_decompress_file().

test_that("files round trip with default names, checked by the tools", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  input <- file.path(dir, "lines.txt")
  writeBin(lines_bytes(), input)
  cases <- list(c("gzip", ".gz", "gzip"), c("zstd", ".zst", "zstd"),
                c("lz4-frame", ".lz4", "lz4"), c("zlib", ".zz", NA))
  for (case in cases) {
    out <- qb_compress_file(input, codec = case[[1]], level = NULL)
    expect_identical(out, paste0(input, case[[2]]))
    expect_identical(withVisible(qb_compress_file(input, codec = case[[1]],
                                                  overwrite = TRUE))$visible,
                     FALSE)
    if (!is.na(case[[3]]))
      expect_identical(tool_status(case[[3]], c("-t", "-q", shQuote(out))), 0L)
    back <- file.path(dir, "back.txt")
    expect_identical(qb_decompress_file(out, back), back)
    expect_identical(read_all_bytes(back), lines_bytes(), info = case[[1]])
    unlink(c(out, back))
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "lines.txt")
})

test_that("files of several members and frames from the tools decompress whole", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (name in c("lines-members.txt.gz", "lines-frames.txt.zst",
                 "lines-frames.txt.lz4", "lines-long.txt.zst")) {
    input <- file.path(dir, name)
    file.copy(fixture_file(name), input)
    out <- qb_decompress_file(input, overwrite = TRUE)
    expect_identical(out, file.path(dir, sub("\\.[a-z0-9]+$", "", name)))
    expect_identical(read_all_bytes(out), lines_bytes(), info = name)
  }
})

test_that("a failed run leaves no file and keeps what was there", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bomb <- file.path(dir, "bomb.zst")
  writeBin(qb_compress(raw(4e6), "zstd"), bomb)
  expect_quibra_error(qb_decompress_file(bomb, max_output = 1e6),
                      "output_limit", codec = "zstd")
  expect_quibra_error(qb_decompress_file(bomb, max_ratio = 10), "ratio_limit")
  bytes <- read_all_bytes(fixture_file("lines.txt.gz"))
  cut <- file.path(dir, "cut.txt.gz")
  writeBin(bytes[1:(length(bytes) - 3)], cut)
  expect_quibra_error(qb_decompress_file(cut), "truncated", codec = "gzip")
  plain <- file.path(dir, "plain.gz")
  writeBin(charToRaw("plain text"), plain)
  expect_quibra_error(qb_decompress_file(plain), "unsupported")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("bomb.zst", "cut.txt.gz", "plain.gz"))
  # An existing output is kept, unless overwrite = TRUE.
  writeLines("keep me", file.path(dir, "cut.txt"))
  expect_quibra_error(qb_decompress_file(cut, overwrite = TRUE), "truncated")
  expect_identical(readLines(file.path(dir, "cut.txt")), "keep me")
  good <- file.path(dir, "good.txt.gz")
  file.copy(fixture_file("lines.txt.gz"), good)
  writeLines("old", file.path(dir, "good.txt"))
  err <- expect_quibra_error(qb_decompress_file(good), "invalid_argument")
  expect_match(conditionMessage(err), "overwrite = TRUE")
  qb_decompress_file(good, overwrite = TRUE)
  expect_identical(read_all_bytes(file.path(dir, "good.txt")), lines_bytes())
})

test_that("arguments are checked", {
  input <- temp_bytes_file(as.raw(1:10), ".bin")
  on.exit(unlink(input))
  expect_quibra_error(qb_compress_file(tempfile()), "io")
  expect_quibra_error(qb_compress_file(input, codec = "lz4-block"),
                      "invalid_argument")
  expect_quibra_error(qb_compress_file(input, codec = "zstd", level = 99),
                      "invalid_argument")
  expect_quibra_error(qb_decompress_file(input), "invalid_argument")
  expect_quibra_error(qb_compress_file(input, output = input,
                                       overwrite = TRUE), "invalid_argument")
  expect_quibra_error(qb_compress_file(input, progress = NA),
                      "invalid_argument")
  expect_quibra_error(qb_compress_file(input, file.path(tempfile(), "x.zst")),
                      "invalid_argument")
})

test_that("progress = TRUE stays quiet on short work and leaks nothing", {
  gc()
  before <- binding_live()
  input <- temp_bytes_file(lines_bytes(), ".txt")
  out <- paste0(input, ".zst")
  expect_silent(qb_compress_file(input, progress = TRUE))
  unlink(c(input, out))
  gc()
  expect_identical(binding_live(), before)
})

test_that("an output that is not a regular file is written through, never replaced", {
  skip_on_os("windows")
  kind <- function(path) .Call(quibra:::quibra_file_kind, path)
  zst <- fixture_file("lines.txt.zst")
  dir <- tempfile("outputs")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))

  # A device: written through and still a device.
  expect_identical(kind("/dev/null"), "other")
  expect_identical(qb_decompress_file(zst, "/dev/null", overwrite = TRUE,
                                      progress = FALSE), "/dev/null")
  expect_identical(kind("/dev/null"), "other")

  # A symbolic link: its file gets the output, the link stays a link.
  target <- file.path(dir, "target.txt")
  writeBin(charToRaw("old"), target)
  link <- file.path(dir, "link.txt")
  file.symlink(target, link)
  qb_decompress_file(zst, link, overwrite = TRUE, progress = FALSE)
  expect_identical(kind(link), "link")
  expect_identical(read_all_bytes(target), lines_bytes())

  # A link that points nowhere is refused, and left alone.
  dangling <- file.path(dir, "dangling.txt")
  file.symlink(file.path(dir, "missing"), dangling)
  expect_error(qb_decompress_file(zst, dangling, overwrite = TRUE,
                                  progress = FALSE),
               "missing file", class = "quibra_error_io")
  expect_identical(kind(dangling), "link")

  # A FIFO: a reader on the other end receives the output.
  skip_if_not(nzchar(Sys.which("mkfifo")), "mkfifo is not installed")
  fifo <- file.path(dir, "fifo")
  system2("mkfifo", shQuote(fifo))
  copy <- file.path(dir, "copy.txt")
  system(sprintf("cat %s > %s &", shQuote(fifo), shQuote(copy)))
  qb_decompress_file(zst, fifo, overwrite = TRUE, progress = FALSE)
  expect_identical(kind(fifo), "other")
  for (i in 1:100) {
    if (file.exists(copy) && file.size(copy) == length(lines_bytes())) break
    Sys.sleep(0.05)
  }
  expect_identical(read_all_bytes(copy), lines_bytes())
})

test_that("an abandoned file command leaves no file and no record behind", {
  # The hook unwinds, as an interrupt would, at the third look of the clock.
  gc()
  before <- binding_live()
  dir <- tempfile("abandoned")
  dir.create(dir)
  on.exit({
    .Call(quibra:::quibra_r_test_unwind_after, 0)
    unlink(dir, recursive = TRUE)
  })
  set.seed(11)
  input <- file.path(dir, "input.bin")
  writeBin(as.raw(sample(0:255, 4e6, TRUE)), input)
  for (threads in c(1L, 2L)) {
    .Call(quibra:::quibra_r_test_unwind_after, 3)
    expect_error(qb_compress_file(input, file.path(dir, "out.zst"), level = 19,
                                  threads = threads, progress = FALSE),
                 "abandoned", info = threads)
    .Call(quibra:::quibra_r_test_unwind_after, 0)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     "input.bin", info = threads)
  }
  gc()
  expect_identical(binding_live(), before)
})

test_that("file commands and inspection take several paths, one result each", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  inputs <- file.path(dir, c("a.txt", "b.txt", "c.txt"))
  for (i in seq_along(inputs)) writeLines(strrep(letters[i], 100 * i), inputs[[i]])
  out <- qb_compress_file(inputs, codec = "gzip")
  expect_identical(out, paste0(inputs, ".gz"))
  expect_identical(qb_detect(out), rep("gzip", 3))
  info <- qb_info(out)
  expect_identical(names(info), out)
  expect_identical(vapply(info, function(t) t$codec[[1L]], ""), setNames(rep("gzip", 3), out))
  back <- qb_decompress_file(out, file.path(dir, c("a2", "b2", "c2")))
  expect_identical(lapply(back, readLines), lapply(inputs, readLines))
  expect_identical(qb_decompress_file(character()), character())
  # An error about one file names its element, as the batch calls do; the
  # files before it are done.
  unlink(back)
  bad <- c(out[[1]], file.path(dir, "missing.gz"), out[[3]])
  err <- expect_quibra_error(qb_decompress_file(bad, overwrite = TRUE), "io")
  expect_identical(err$index, 2L)
  expect_match(conditionMessage(err), "^element 2 of `input`: ")
  expect_true(file.exists(inputs[[1]]))
  err <- expect_quibra_error(qb_detect(c(out[[1]], file.path(dir, "none"))), "io")
  expect_identical(err$index, 2L)
  expect_quibra_error(qb_compress_file(inputs, output = "one"), "invalid_argument")
})

test_that("the quibra.progress option sets the file commands' default", {
  path <- temp_bytes_file(as.raw(rep(1:200, 50)), ".bin")
  on.exit(unlink(c(path, paste0(path, ".zst"))))
  withr_option <- function(value, expr) {
    old <- options(quibra.progress = value)
    on.exit(options(old))
    expr
  }
  expect_identical(formals(qb_compress_file)$progress,
                   quote(getOption("quibra.progress", interactive())))
  expect_identical(formals(qb_decompress_file)$progress,
                   formals(qb_compress_file)$progress)
  # A refused value is refused whichever way it comes.
  withr_option("yes", expect_quibra_error(qb_compress_file(path), "invalid_argument"))
})
