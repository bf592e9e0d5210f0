# R's readers and writers through qb_file() and qb_con(), in every mode
# where R allows them, over files made by the gzip and zstd programs and
# over plain files, each checked against the same reader or writer on the
# uncompressed file.

readers_frame <- function() {
  data.frame(id = 1:300, x = round(sqrt(1:300), 5),
             label = rep(c("alpha", "beta", "gamma"), 100),
             stringsAsFactors = FALSE)
}

# The uncompressed sources, and their copies compressed by the programs.
readers_sources <- function(dir) {
  df <- readers_frame()
  csv <- file.path(dir, "df.csv")
  write.csv(df, csv, row.names = FALSE)
  rds <- file.path(dir, "df.rds")
  saveRDS(df, rds, compress = FALSE)
  json <- file.path(dir, "df.ndjson")
  writeLines(vapply(seq_len(nrow(df)), function(i)
    sprintf('{"id":%d,"x":%s,"label":"%s"}', df$id[i], format(df$x[i]),
            df$label[i]), ""), json)
  list(csv = csv, rds = rds, json = json)
}

compressed_copy <- function(path, codec) {
  switch(codec,
    plain = path,
    gzip = temp_bytes_file(tool_output("gzip", c("-c", "-n", shQuote(path))),
                           ".gz"),
    zstd = temp_bytes_file(tool_output("zstd", c("-q", "-c", shQuote(path))),
                           ".zst"))
}

# Some readers and writers close (and so remove) a connection they opened
# themselves, others leave it: close it when it is still there.
close_if_there <- function(con) {
  there <- tryCatch({
    summary(con)
    TRUE
  }, error = function(e) FALSE)
  if (there) close(con)
}

# Runs a reader or writer on a connection, then closes it if it is there.
on_con <- function(con, f, ...) {
  force(con)
  on.exit(close_if_there(con))
  f(..., con)
}

# Readers: the source they read, the modes R lets them use, the reader.
reader_table <- list(
  readLines = list("csv", c("", "r", "rt", "rb"),
                   function(con) readLines(con)),
  read.csv = list("csv", c("", "r", "rt"), function(con) read.csv(con)),
  scan = list("csv", c("", "r", "rt"),
              function(con) scan(con, what = "", sep = ",", quiet = TRUE)),
  readRDS = list("rds", c("", "rb"), function(con) readRDS(con)),
  read_csv = list("csv", c("", "rb"), function(con) {
    skip_if_not_installed("readr")
    as.data.frame(readr::read_csv(con, show_col_types = FALSE,
                                  progress = FALSE))
  }),
  stream_in = list("json", c("", "r", "rt"), function(con) {
    skip_if_not_installed("jsonlite")
    jsonlite::stream_in(con, verbose = FALSE)
  })
)

test_that("R's readers read compressed and plain files in every mode", {
  dir <- tempfile("readers")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  sources <- readers_sources(dir)
  for (codec in c("gzip", "zstd", "plain")) {
    copies <- lapply(sources, compressed_copy, codec = codec)
    for (name in names(reader_table)) {
      row <- reader_table[[name]]
      reader <- row[[3]]
      expected <- on_con(file(sources[[row[[1]]]]), reader)
      for (mode in row[[2]]) {
        got <- on_con(qb_file(copies[[row[[1]]]], mode), reader)
        expect_identical(got, expected,
                         label = sprintf("%s, %s, open = \"%s\"", name, codec,
                                         mode))
      }
      # qb_con() over a connection open in the same mode.
      for (mode in setdiff(row[[2]], "")) {
        got <- on_con(qb_con(file(copies[[row[[1]]]], mode)), reader)
        expect_identical(got, expected,
                         label = sprintf("%s, %s, qb_con(file(open = \"%s\"))",
                                         name, codec, mode))
      }
    }
  }
})

# Writers: the modes R lets them use, and the writer.
writer_table <- list(
  write.csv = list(c("", "w", "wt", "wb"),
                   function(df, con) write.csv(df, con, row.names = FALSE)),
  writeLines = list(c("", "w", "wt", "wb"),
                    function(df, con) writeLines(df$label, con)),
  cat = list(c("", "w", "wb"),
             function(df, con) cat(df$id, file = con, sep = "\n")),
  saveRDS = list(c("", "w", "wb"), function(df, con) saveRDS(df, con)),
  write_csv = list(c("", "w", "wt", "wb"), function(df, con) {
    skip_if_not_installed("readr")
    readr::write_csv(df, con, progress = FALSE)
  })
)

# The bytes a written file holds, as the program decodes them.
decoded_bytes <- function(path, codec) {
  switch(codec,
    identity = read_all_bytes(path),
    gzip = tool_output("gzip", c("-dc", shQuote(path))),
    zstd = tool_output("zstd", c("-dcq", shQuote(path))))
}

test_that("R's writers write files that the programs decode to the same bytes", {
  df <- readers_frame()
  cases <- list(gzip = c(".gz", "auto"), zstd = c(".zst", "auto"),
                identity = c(".txt", "identity"))
  for (name in names(writer_table)) {
    modes <- writer_table[[name]][[1]]
    writer <- writer_table[[name]][[2]]
    reference <- tempfile()
    on_con(file(reference), writer, df)
    expected <- read_all_bytes(reference)
    unlink(reference)
    for (codec in names(cases)) {
      for (mode in modes) {
        path <- tempfile(fileext = cases[[codec]][[1]])
        on_con(qb_file(path, mode, codec = cases[[codec]][[2]]), writer, df)
        expect_identical(decoded_bytes(path, codec), expected,
                         label = sprintf("%s, %s, open = \"%s\"", name, codec,
                                         mode))
        unlink(path)
      }
    }
  }
})

test_that("text in another encoding is re-encoded both ways", {
  text <- c("caf\u00e9", "na\u00efve", "plain")
  latin1 <- iconv(paste0(text, "\n", collapse = ""), "UTF-8", "latin1",
                  toRaw = TRUE)[[1]]
  src <- temp_bytes_file(latin1, ".txt")
  gz <- temp_bytes_file(tool_output("gzip", c("-c", "-n", shQuote(src))),
                        ".gz")
  for (path in c(gz, src)) {
    for (mode in c("", "r", "rt")) {
      con <- qb_file(path, mode, encoding = "latin1")
      expect_identical(enc2utf8(readLines(con)), text, label = mode)
      close(con)
    }
    # Binary reads are never re-encoded.
    con <- qb_file(path, "rb", encoding = "latin1")
    expect_identical(readBin(con, "raw", 100), latin1)
    close(con)
  }
  for (mode in c("", "w", "wt")) {
    out <- tempfile(fileext = ".zst")
    con <- qb_file(out, mode, encoding = "latin1")
    writeLines(text, con)
    close(con)
    expect_identical(decoded_bytes(out, "zstd"), latin1, label = mode)
    unlink(out)
  }
  con <- qb_file(gz, encoding = "no-such-encoding")
  expect_quibra_error(readLines(con), "invalid_argument")
  close(con)
  expect_quibra_error(qb_file(gz, encoding = NA), "invalid_argument")
  unlink(c(src, gz))
})

test_that("data of no known format passes through; damaged data is an error", {
  text <- "id,x\n1,2\n"
  cases <- list(empty = raw(0), short = charToRaw("a\n"),
                plain = charToRaw(text))
  for (name in names(cases)) {
    bytes <- cases[[name]]
    path <- temp_bytes_file(bytes, ".gz")
    con <- qb_file(path, "rb")
    expect_identical(readBin(con, "raw", 100), bytes, label = name)
    close(con)
    con <- qb_con(file(path, "rb"))
    expect_identical(readBin(con, "raw", 100), bytes, label = name)
    close(con)
    # qb_decompress() refuses what the connections pass through.
    expect_quibra_error(qb_decompress(bytes), "unsupported")
    unlink(path)
  }
  # Starts like gzip or zstd (magic bytes, then nonsense): an error.
  gz <- tool_output("gzip", c("-c", "-n", shQuote(temp_bytes_file(
    charToRaw(text), ".csv"))))
  for (bytes in list(gz[1:6], c(gz[1:4], as.raw(rep(0xff, 40))),
                     as.raw(c(0x28, 0xb5, 0x2f, 0xfd, rep(0xff, 20))))) {
    path <- temp_bytes_file(bytes, ".gz")
    con <- qb_file(path)
    expect_error(readLines(con, warn = FALSE), class = "quibra_error")
    close(con)
    unlink(path)
  }
})

test_that("every failure of the file itself is an io error naming the file", {
  dir <- tempfile("io")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  missing <- file.path(dir, "missing.gz")
  unwritable <- file.path(dir, "no-such-dir", "out.gz")
  cases <- list(
    list(missing, "r", function(con) NULL),
    list(missing, "", function(con) readLines(con)),
    list(missing, "", function(con) read.csv(con)),
    list(missing, "", function(con) readRDS(con)),
    list(dir, "rb", function(con) readBin(con, "raw", 10)),
    list(unwritable, "w", function(con) NULL),
    list(unwritable, "", function(con) writeLines("x", con)),
    list(unwritable, "", function(con) saveRDS(1, con))
  )
  for (case in cases) {
    err <- tryCatch(on_con(qb_file(case[[1]], case[[2]]), case[[3]]),
                    error = function(e) e)
    expect_s3_class(err, "quibra_error_io")
    expect_match(conditionMessage(err), case[[1]], fixed = TRUE)
  }
})

test_that("writing .xz and .bz2 needs the codecs that quibra.extra adds", {
  # Without the companion loaded (as here): an error that names it.
  for (ext in c(".xz", ".bz2")) {
    codec <- c(.xz = "xz", .bz2 = "bzip2")[[ext]]
    skip_if(qb_codec_available(codec), "quibra.extra is loaded")
    err <- expect_quibra_error(qb_file(tempfile(fileext = ext), "w"),
                               "unsupported")
    expect_match(conditionMessage(err), "quibra.extra", fixed = TRUE)
    # Reading such a file made by the program is refused, not passed
    # through as if it were text.
    src <- temp_bytes_file(lines_bytes(), ".txt")
    made <- temp_bytes_file(tool_output(codec, c("-c", shQuote(src))), ext)
    for (mode in c("", "rb")) {
      con <- qb_file(made, mode)
      err <- expect_quibra_error(readBin(con, "raw", 2), "unsupported")
      expect_match(conditionMessage(err), "quibra.extra", fixed = TRUE)
      close(con)
    }
    unlink(c(src, made))
  }
  # With it, in a session of its own (its codecs stay registered there):
  # the files decode with the xz and bzip2 programs.
  skip_without_companion()
  text <- lines_text()[1:500]
  for (ext in c(".xz", ".bz2")) {
    path <- tempfile(fileext = ext)
    src <- tempfile(fileext = ".txt")
    writeLines(text, src)
    status <- run_with_companion(sprintf(
      'con <- quibra::qb_file("%s", "w"); writeLines(readLines("%s"), con); close(con)',
      path, src))
    expect_identical(as.vector(status), 0L, info = attr(status, "output"))
    program <- c(.xz = "xz", .bz2 = "bzip2")[[ext]]
    expect_identical(tool_output(program, c("-dc", shQuote(path))),
                     read_all_bytes(src), label = ext)
    unlink(c(path, src))
  }
})

# Archives made by the programs from one CSV file, by file name.
archive_files <- function(dir) {
  writeLines(c("id,x", "1,2", "2,3"), file.path(dir, "x.csv"))
  made <- character()
  run <- function(name, command) {
    status <- suppressWarnings(system(sprintf("cd %s && %s", shQuote(dir), command),
                                      ignore.stdout = TRUE, ignore.stderr = TRUE))
    if (identical(status, 0L)) made[[name]] <<- file.path(dir, name)
  }
  if (nzchar(Sys.which("zip"))) run("x.csv.zip", "zip -q x.csv.zip x.csv")
  if (nzchar(Sys.which("tar"))) {
    run("x.tar", "tar cf x.tar x.csv")
    run("x.tar.gz", "tar czf x.tar.gz x.csv")
    if (nzchar(Sys.which("zstd"))) run("x.tar.zst", "tar cf - x.csv | zstd -q -o x.tar.zst")
  }
  if (nzchar(Sys.which("7z"))) run("x.7z", "7z a -bd x.7z x.csv")
  made
}

test_that("archives are refused on every reading entry point, saying what reads them", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- archive_files(dir)
  skip_if(length(files) == 0L, "no archive program is installed")
  # A 7z signature where the program is missing.
  if (!"x.7z" %in% names(files)) {
    files[["x.7z"]] <- temp_bytes_file(c(as.raw(c(0x37, 0x7A, 0xBC, 0xAF, 0x27,
                                                  0x1C, 0, 4)), raw(40)), ".7z")
  }
  reader <- c(zip = "zip archive.*unz\\(\\)", tar = "tar archive.*untar\\(\\)",
              `7z` = "7z archive")
  for (name in names(files)) {
    path <- files[[name]]
    kind <- if (grepl("zip$", name)) "zip" else if (grepl("7z$", name)) "7z" else "tar"
    for (read in list(function(p) read.csv(qb_file(p)),
                      function(p) readLines(qb_file(p, "r")),
                      function(p) readBin(qb_file(p, "rb"), "raw", 10),
                      function(p) read.csv(qb_con(file(p))))) {
      err <- expect_quibra_error(read(path), "unsupported")
      expect_match(conditionMessage(err), reader[[kind]], info = name)
    }
    # The whole-buffer calls and file commands name what the data is when
    # it is no compressed data at all; a .tar.gz decompresses to the tar.
    if (!grepl("\\.(gz|zst)$", name)) {
      bytes <- read_all_bytes(path)
      err <- expect_quibra_error(qb_decompress(bytes), "unsupported")
      expect_match(conditionMessage(err), reader[[kind]], info = name)
      err <- expect_quibra_error(qb_decompress_file(path, tempfile()),
                                 "unsupported")
      expect_match(conditionMessage(err), reader[[kind]], info = name)
    }
  }
})

test_that("a name that says a codec of quibra.extra is read with it or refused by name", {
  text <- c("id,x", "1,2", "2,3")
  for (ext in c(".br", ".sz", ".snappy", ".xz", ".bz2")) {
    # Text under such a name: never passed through.
    path <- tempfile(fileext = ext)
    writeLines(text, path)
    skip_if(qb_codec_available(qb_codec_from_extension(path)),
            "quibra.extra is loaded")
    for (read in list(function(p) read.csv(qb_file(p)),
                      function(p) readLines(qb_con(file(p))),
                      function(p) qb_decompress_file(p, tempfile()))) {
      err <- expect_quibra_error(read(path), "unsupported")
      expect_match(conditionMessage(err), "quibra.extra", fixed = TRUE,
                   info = ext)
    }
    unlink(path)
  }
  # With the companion: written with the name's codec, read back by name,
  # and the usual names given to outputs.
  skip_without_companion()
  src <- tempfile(fileext = ".csv")
  writeLines(text, src)
  status <- run_with_companion(sprintf(paste(
    'library(quibra)',
    'for (codec in c("brotli", "snappy-frame", "xz", "bzip2")) {',
    '  out <- qb_compress_file("%s", codec = codec, overwrite = TRUE)',
    '  stopifnot(identical(read.csv(qb_file(out)), read.csv("%s")))',
    '  back <- qb_decompress_file(out, tempfile())',
    '  stopifnot(identical(readLines(back), readLines("%s")))',
    '  cat(basename(out), "\\n")',
    '}', sep = "\n"), src, src, src))
  expect_identical(as.vector(status), 0L, info = attr(status, "output"))
  expect_identical(trimws(attr(status, "output")),
                   paste0(basename(src), c(".br", ".sz", ".xz", ".bz2")))
})

test_that("qb_con() reads text whatever the mode of the connection it wraps", {
  df <- data.frame(id = 1:50, x = sprintf("v%02d", 1:50))
  plain <- tempfile(fileext = ".csv")
  write.csv(df, plain, row.names = FALSE)
  gz <- temp_bytes_file(tool_output("gzip", c("-c", "-n", shQuote(plain))),
                        ".csv.gz")
  wraps <- list(
    file = function(p) file(p),
    file_rb = function(p) file(p, "rb"),
    url_rb = function(p) url(paste0("file://", normalizePath(p)), "rb"),
    gzfile_rb = function(p) gzfile(p, "rb"))
  for (name in names(wraps)) {
    for (path in c(gz, plain)) {
      expect_identical(read.csv(qb_con(wraps[[name]](path))), df,
                       info = paste(name, basename(path)))
    }
  }
  # Binary reads of such a wrapper stay binary.
  con <- qb_con(file(gz, "rb"))
  expect_identical(readBin(con, "raw", 4), charToRaw("\"id\""))
  close(con)
  unlink(c(plain, gz))
})
