# Compressed connections: qb_file() and qb_con().

# Fixtures made by the real programs (fixtures/make-files.sh), with the
# command that decodes each.
tool_fixtures <- list(
  "lines.txt.gz" = c("gzip", "-dc"),
  "lines-pigz.txt.gz" = c("pigz", "-dc"),
  "lines-members.txt.gz" = c("gzip", "-dc"),
  "lines.txt.zst" = c("zstd", "-dcq"),
  "lines-T2.txt.zst" = c("zstd", "-dcq"),
  "lines-long.txt.zst" = c("zstd", "-dcq", "--long=27"),
  "lines-frames.txt.zst" = c("zstd", "-dcq"),
  "lines-B4X.txt.lz4" = c("lz4", "-dcq"),
  "lines-B5.txt.lz4" = c("lz4", "-dcq"),
  "lines-B6.txt.lz4" = c("lz4", "-dcq"),
  "lines-B7.txt.lz4" = c("lz4", "-dcq"),
  "lines-B4D.txt.lz4" = c("lz4", "-dcq"),
  "lines-frames.txt.lz4" = c("lz4", "-dcq", "-m", "--multiple"),
  "lines.txt.zz" = NULL
)

read_all_bytes_of <- function(tool, path) {
  tool_output(tool[[1]], c(tool[-1], shQuote(path)))
}

# Reads a compressed file line by line and closes it.
read_lines_closed <- function(path, ...) {
  con <- qb_file(path, "rt", ...)
  on.exit(close(con))
  readLines(con, warn = FALSE)
}

test_that("files made by gzip, pigz, zstd and lz4 read as the tools read them", {
  expected <- lines_text()
  for (name in names(tool_fixtures)) {
    path <- fixture_file(name)
    con <- qb_file(path)
    expect_identical(readLines(con, warn = FALSE), expected, info = name)
    close(con)
    con <- qb_file(path, "rb")
    bytes <- readBin(con, "raw", 1e6)
    close(con)
    expect_identical(bytes, lines_bytes(), info = name)
  }
  for (name in setdiff(names(tool_fixtures), "lines.txt.zz")) {
    tool <- tool_fixtures[[name]]
    if (!nzchar(Sys.which(tool[[1]])) || grepl("lz4$", name) &&
        grepl("frames", name)) next
    expect_identical(read_all_bytes_of(tool, fixture_file(name)),
                     lines_bytes(), info = name)
  }
})


test_that("lines split across blocks and frames come out whole, in any batch size", {
  expected <- lines_text()
  for (name in c("lines-members.txt.gz", "lines-frames.txt.zst",
                 "lines-B4X.txt.lz4", "lines-frames.txt.lz4")) {
    for (n in c(1L, 7L, 1000L)) {
      con <- qb_file(fixture_file(name), "rt")
      got <- character()
      while (length(batch <- readLines(con, n = n, warn = FALSE)))
        got <- c(got, batch)
      close(con)
      expect_identical(got, expected, info = paste(name, n))
    }
  }
  # The last line has no newline: R's usual warning, and the line is there.
  con <- qb_file(fixture_file("lines.txt.zst"))
  expect_warning(got <- readLines(con), "incomplete final line")
  close(con)
  expect_identical(got[[3000]], expected[[3000]])
})

test_that("written files pass the tools' own tests and read back", {
  text <- lines_text()
  cases <- list(c(".gz", "gzip"), c(".zst", "zstd"), c(".lz4", "lz4"),
                c(".zz", NA))
  for (case in cases) {
    path <- tempfile(fileext = paste0(".txt", case[[1]]))
    con <- qb_file(path, "w")
    writeLines(text[1:1500], con)
    cat(text[1501:3000], file = con, sep = "\n")
    close(con)
    if (!is.na(case[[2]]))
      expect_identical(tool_status(case[[2]], c("-t", "-q", shQuote(path))), 0L,
                       info = case[[1]])
    expect_identical(read_lines_closed(path), text,
                     info = case[[1]])
    unlink(path)
  }
})

test_that("append modes add a member or frame that readers decode together", {
  for (ext in c(".gz", ".zst", ".lz4")) {
    path <- tempfile(fileext = ext)
    for (mode in c("w", "a", "ab")) {
      con <- qb_file(path, mode)
      writeLines(paste("written with", mode), con)
      close(con)
    }
    expect_identical(read_lines_closed(path),
                     paste("written with", c("w", "a", "ab")), info = ext)
    program <- c(.gz = "gzip", .zst = "zstd", .lz4 = "lz4")[[ext]]
    expect_identical(tool_status(program, c("-t", "-q", shQuote(path))), 0L)
    unlink(path)
  }
  err <- expect_quibra_error(qb_file(tempfile(fileext = ".zz"), "a"),
                             "unsupported")
  expect_match(conditionMessage(err), "cannot append zlib data")
})

append_tools <- c(.gz = "gzip", .zst = "zstd", .lz4 = "lz4")

test_that("flush() ends the member or frame, whole, and nothing new adds nothing", {
  for (ext in names(append_tools)) {
    program <- append_tools[[ext]]
    # Two connections appending to one file in turn: each flushed member
    # lands whole, after the other's.
    path <- tempfile(fileext = ext)
    a <- qb_file(path, "a")
    b <- qb_file(path, "a")
    writeLines("a", a)
    flush(a)
    writeLines("b", b)
    flush(b)
    size <- file.size(path)
    flush(a)
    flush(b)
    expect_identical(file.size(path), size, info = ext)
    writeLines("c", a)
    close(a)
    close(b)
    expect_identical(tool_status(program, c("-t", "-q", shQuote(path))), 0L,
                     info = ext)
    expect_identical(read_lines_closed(path), c("a", "b", "c"), info = ext)
    # A live log written with "w": after flush() the tool reads every line
    # so far; close() after a flush with nothing new adds nothing.
    log <- tempfile(fileext = ext)
    con <- qb_file(log, "w")
    writeLines(as.character(1:1000), con)
    flush(con)
    expect_identical(rawToChar(tool_output(program, c("-dc", shQuote(log)))),
                     paste0(paste(1:1000, collapse = "\n"), "\n"), info = ext)
    size <- file.size(log)
    close(con)
    expect_identical(file.size(log), size, info = ext)
    # The same through qb_con(): the wrapped file gets the member at once.
    con <- qb_con(file(log, "wb"), codec = c(.gz = "gzip", .zst = "zstd",
                                             .lz4 = "lz4-frame")[[ext]])
    writeLines("wrapped", con)
    flush(con)
    expect_identical(rawToChar(tool_output(program, c("-dc", shQuote(log)))),
                     "wrapped\n", info = ext)
    close(con)
    unlink(c(path, log))
  }
})

test_that("R processes appending to one file leave a file every tool reads", {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))
  for (ext in names(append_tools)) {
    path <- tempfile(fileext = ext)
    done <- tempfile(c("one", "two"))
    for (i in 1:2) {
      script <- sprintf(paste(
        'con <- quibra::qb_file("%s", "a")',
        'for (k in 1:300) { writeLines(sprintf("%%d %%d %%s", %d, k, strrep("x", k)), con); flush(con) }',
        'close(con); file.create("%s")', sep = "; "), path, i, done[[i]])
      system2(rscript, c("-e", shQuote(script)), wait = FALSE, stdout = FALSE,
              stderr = FALSE, env = env)
    }
    for (k in 1:600) if (all(file.exists(done))) break else Sys.sleep(0.1)
    expect_true(all(file.exists(done)), info = ext)
    expect_identical(tool_status(append_tools[[ext]],
                                 c("-t", "-q", shQuote(path))), 0L, info = ext)
    got <- read_lines_closed(path)
    expect_identical(sort(got),
                     sort(sprintf("%d %d %s", rep(1:2, each = 300), 1:300,
                                  strrep("x", 1:300))), info = ext)
    unlink(c(path, done))
  }
})

test_that("appending to a seekable zstd file without frame_size is refused", {
  path <- tempfile(fileext = ".zst")
  con <- qb_file(path, "w", frame_size = 1000)
  writeLines(lines_text(), con)
  close(con)
  before <- read_all_bytes(path)
  err <- expect_quibra_error(qb_file(path, "a"), "unsupported")
  expect_match(conditionMessage(err), "seekable zstd")
  expect_identical(read_all_bytes(path), before)
  unlink(path)
})

test_that("xz and bzip2 files take appended streams through quibra.extra", {
  skip_without_companion()
  for (ext in c(".xz", ".bz2")) {
    path <- tempfile(fileext = ext)
    status <- run_with_companion(sprintf(paste(
      'for (m in c("w", "a", "a")) { con <- quibra::qb_file("%s", m); writeLines(m, con); flush(con); writeLines("more", con); close(con) }',
      sep = "\n"), path))
    expect_identical(as.vector(status), 0L, info = attr(status, "output"))
    program <- c(.xz = "xz", .bz2 = "bzip2")[[ext]]
    expect_identical(tool_status(program, c("-t", "-q", shQuote(path))), 0L,
                     info = ext)
    expect_identical(rawToChar(tool_output(program, c("-dc", shQuote(path)))),
                     "w\nmore\na\nmore\na\nmore\n", info = ext)
    unlink(path)
  }
})

test_that("the codec for writing comes from the name or is given", {
  err <- expect_quibra_error(qb_file(tempfile(fileext = ".txt"), "w"),
                             "unsupported")
  expect_match(conditionMessage(err), '".gz" (gzip), ".zst" (zstd), ".lz4" (lz4-frame), ".zz" (zlib)',
               fixed = TRUE)
  path <- tempfile(fileext = ".bin")
  con <- qb_file(path, "wb", codec = "gzip", level = 1)
  writeBin(as.raw(1:100), con)
  close(con)
  expect_identical(qb_detect(read_all_bytes(path)), "gzip")
  # Unopened: R opens it for writing later, and the extension is checked then.
  con <- qb_file(tempfile(fileext = ".txt"), "")
  expect_quibra_error(writeLines("x", con), "unsupported")
  close(con)
})

test_that("R's readers and writers work through the connections", {
  df <- data.frame(x = 1:50, y = sqrt(1:50), z = rep(c("a", "b"), 25))
  path <- tempfile(fileext = ".rds.zst")
  saveRDS(df, con <- qb_file(path, "wb"))
  close(con)
  con <- qb_file(path)
  expect_identical(readRDS(con), df)
  close(con)

  csv <- tempfile(fileext = ".csv.gz")
  con <- qb_file(csv, "w")
  write.csv(df, con, row.names = FALSE)
  close(con)
  con <- qb_file(csv, "r")
  expect_equal(read.csv(con), df)
  close(con)
  con <- qb_file(csv, "")
  expect_identical(scan(con, what = "", sep = "\n", skip = 1, quiet = TRUE,
                        n = 2), c('1,1,"a"', '2,1.4142135623731,"b"'))
  close(con)

  bin <- tempfile(fileext = ".lz4")
  con <- qb_file(bin, "wb")
  serialize(df, con)
  writeBin(c(1.5, 2.5), con)
  close(con)
  con <- qb_file(bin, "rb")
  expect_identical(unserialize(con), df)
  expect_identical(readBin(con, "double", 2), c(1.5, 2.5))
  expect_length(readBin(con, "raw", 10), 0L)
  close(con)
  unlink(c(path, csv, bin))
})

test_that("bombs are stopped by the limits at the read that crosses them", {
  path <- temp_bytes_file(qb_compress(raw(5e6), "zstd"), ".zst")
  con <- qb_file(path, "rb", max_output = 1e6)
  expect_length(readBin(con, "raw", 5e5), 5e5)
  err <- expect_quibra_error(readBin(con, "raw", 1e6), "output_limit",
                             codec = "zstd")
  expect_match(conditionMessage(err), "max_output = 1,000,000 bytes")
  # The failure is sticky: the next read fails the same way.
  expect_quibra_error(readBin(con, "raw", 10), "output_limit")
  close(con)
  con <- qb_file(path, max_ratio = 100)
  expect_quibra_error(readLines(con), "ratio_limit", codec = "zstd")
  close(con)
  gz <- temp_bytes_file(memCompress(raw(5e6), "gzip"), ".zz")
  con <- qb_file(gz, max_output = 4e6)
  expect_quibra_error(readBin(con, "raw", 5e6), "output_limit", codec = "zlib")
  close(con)
  unlink(c(path, gz))
})

test_that("small reads get every byte before a failure, then the failure", {
  # R's unserializer reads a few bytes at a time, which the connection
  # serves from a block decoded ahead: a failure inside that block waits
  # for the read that reaches it.  Every read the data fills comes back
  # whole; the first it cannot fill fails.
  plain <- as.raw(rep(1:250, 2e4))
  z <- qb_compress(plain, "zstd", level = 1)
  cases <- list(
    list(bytes = z, limit = 1e6, class = "output_limit",
         got = 1e6 %/% 999 * 999),
    list(bytes = z[seq_len(length(z) - 3L)], limit = Inf, class = "truncated",
         got = length(plain) %/% 999 * 999))
  for (case in cases) {
    path <- temp_bytes_file(case$bytes, ".zst")
    con <- qb_file(path, "rb", max_output = case$limit)
    got <- raw(0)
    repeat {
      piece <- tryCatch(readBin(con, "raw", 999L), quibra_error = identity)
      if (inherits(piece, "quibra_error")) break
      expect_gt(length(piece), 0L)
      got <- c(got, piece)
    }
    expect_s3_class(piece, paste0("quibra_error_", case$class))
    expect_identical(got, plain[seq_along(got)], info = case$class)
    expect_length(got, case$got)
    # The failure is sticky.
    expect_error(readBin(con, "raw", 1L), class = "quibra_error")
    close(con)
    unlink(path)
  }
})

test_that("truncated, corrupt and padded files are errors, never short results", {
  for (name in c("lines.txt.gz", "lines.txt.zst", "lines-B4X.txt.lz4",
                 "lines.txt.zz", "lines-frames.txt.zst")) {
    bytes <- read_all_bytes(fixture_file(name))
    ext <- sub("^.*(\\.[a-z0-9]+)$", "\\1", name)
    cut <- temp_bytes_file(bytes[seq_len(length(bytes) - 5L)], ext)
    con <- qb_file(cut)
    expect_error(readLines(con, warn = FALSE), class = "quibra_error",
                 info = name)
    close(con)
    bad <- temp_bytes_file(api_flip(bytes, length(bytes) %/% 2L), ext)
    con <- qb_file(bad)
    expect_error(readBin(con, "raw", 1e6), class = "quibra_error", info = name)
    close(con)
    padded <- temp_bytes_file(c(bytes, charToRaw("junk")), ext)
    con <- qb_file(padded)
    expect_error(readLines(con, warn = FALSE), class = "quibra_error_trailing",
                 info = name)
    close(con)
    unlink(c(cut, bad, padded))
  }
  # Data that starts like no format is read as it is, as gzfile() reads
  # it: an empty file, or plain text whatever its name.
  empty <- temp_bytes_file(raw(0), ".gz")
  con <- qb_file(empty)
  expect_identical(readLines(con), character())
  close(con)
  plain <- temp_bytes_file(charToRaw("not compressed\n"), ".gz")
  con <- qb_file(plain)
  expect_identical(readLines(con), "not compressed")
  close(con)
  unlink(c(empty, plain))
})

test_that("qb_con() wraps file(), pipe() and rawConnection() both ways", {
  path <- fixture_file("lines-frames.txt.zst")
  con <- qb_con(file(path))
  expect_identical(readLines(con, warn = FALSE), lines_text())
  close(con)
  con <- qb_con(rawConnection(read_all_bytes(fixture_file("lines.txt.gz"))))
  expect_identical(readBin(con, "raw", 1e6), lines_bytes())
  close(con)
  skip_if_not(nzchar(Sys.which("cat")))
  con <- qb_con(pipe(paste("cat", shQuote(path)), "rb"))
  expect_identical(readLines(con, n = 2), lines_text()[1:2])
  close(con)

  out <- tempfile(fileext = ".zst")
  con <- qb_con(file(out, "wb"))
  writeLines(lines_text(), con)
  close(con)
  expect_identical(tool_status("zstd", c("-t", "-q", shQuote(out))), 0L)
  raw_out <- rawConnection(raw(0), "wb")
  con <- qb_con(raw_out, codec = "lz4-frame")
  writeBin(lines_bytes(), con)
  close(con)
  unnamed <- rawConnection(raw(0), "wb")
  expect_quibra_error(qb_con(unnamed), "unsupported")
  close(unnamed)
  expect_quibra_error(qb_con("x.gz"), "invalid_argument")
  unlink(out)
})

test_that("arguments are checked", {
  expect_quibra_error(qb_file(NA_character_), "invalid_argument")
  expect_quibra_error(qb_file(tempfile(), "rw"), "invalid_argument")
  expect_quibra_error(qb_file(tempfile(), codec = "gz"), "unsupported")
  expect_quibra_error(qb_file(tempfile(fileext = ".gz"), "w", level = 42),
                      "invalid_argument")
  expect_quibra_error(qb_file(tempfile(), max_output = 0), "invalid_argument")
  missing <- tempfile(fileext = ".gz")
  err <- expect_quibra_error(qb_file(missing, "r"), "io")
  expect_match(conditionMessage(err), missing, fixed = TRUE)
  expect_match(conditionMessage(err), "No such file")
})

test_that("dropped open connections are finished or released, leaking nothing", {
  gc()
  before <- binding_live()
  out <- tempfile(fileext = ".zst")
  local({
    writer <- qb_file(out, "w")
    writeLines(lines_text(), writer)
    reader <- qb_file(fixture_file("lines.txt.gz"))
    readLines(reader, n = 10)
    wrapped <- qb_con(file(fixture_file("lines.txt.zst"), "rb"))
    readLines(wrapped, n = 10)
  })
  # R warns about the unused connections while it runs finalizers, where no
  # handler can catch the warning.
  gc()
  expect_identical(binding_live(), before)
  # The unclosed writer was finished: the file is complete.
  expect_identical(tool_status("zstd", c("-t", "-q", shQuote(out))), 0L)
  expect_identical(read_lines_closed(out), lines_text())
  unlink(out)
})

test_that("a write connection left open when R exits is finished", {
  out <- tempfile(fileext = ".zst")
  on.exit(unlink(out))
  script <- sprintf(
    'library(quibra); con <- qb_file("%s", "w"); writeLines(rep("left open", 5000), con)',
    out)
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, c("-e", shQuote(script)), stdout = FALSE,
                    stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(status, 0L)
  con <- qb_file(out)
  expect_identical(readLines(con), rep("left open", 5000))
  close(con)
})

test_that("a failing write is an error at the write or at close, never silent", {
  skip_if_not(file.exists("/dev/full"))
  set.seed(3)
  noise <- as.raw(sample(0:255, 1e6, TRUE))
  con <- qb_file("/dev/full", "wb", codec = "zstd")
  err <- tryCatch({
    writeBin(noise, con)
    close(con)
    NULL
  }, error = function(e) e)
  expect_s3_class(err, "quibra_error_io")
  expect_match(conditionMessage(err), "No space left on device")
  # A failure inside close() still closes the connection.
  try(close(con), silent = TRUE)
  con <- qb_file("/dev/full", "wb", codec = "gzip")
  writeBin(as.raw(1:10), con)
  expect_error(close(con), class = "quibra_error_io")
  # The failed close left the connection closed; closing again removes it.
  expect_silent(close(con))
})

test_that("after a failed write, close() repeats the same failure", {
  skip_if_not(file.exists("/dev/full"))
  set.seed(3)
  noise <- as.raw(sample(0:255, 1e6, TRUE))
  for (codec in c("zstd", "gzip", "lz4-frame")) {
    con <- qb_file("/dev/full", "wb", codec = codec)
    first <- tryCatch(writeBin(noise, con), error = function(e) e)
    expect_s3_class(first, "quibra_error_io")
    second <- tryCatch(close(con), error = function(e) e)
    expect_s3_class(second, "quibra_error_io")
    expect_identical(conditionMessage(second), conditionMessage(first))
  }
})

test_that("failing connections dropped unclosed give back their slots", {
  # R's table has 128 slots: without the slot released by the collector
  # this loop runs out of connections.
  skip_if_not(file.exists("/dev/full"))
  noise <- as.raw(sample(0:255, 3e5, TRUE))
  for (i in 1:130) {
    con <- qb_file("/dev/full", "wb", codec = "gzip")
    try(writeBin(noise, con), silent = TRUE)
    rm(con)
    suppressWarnings(gc())
  }
  con <- qb_file(tempfile(fileext = ".gz"), "wb")
  expect_silent(close(con))
})

test_that("writes that arrive line by line look for interrupts too", {
  # The hook unwinds, as an interrupt would, at the 20th look of the
  # clock.  Short lines are held and reach the encoder a buffer at a time,
  # with one look each: only the clock that runs across calls reaches the
  # 20th.  The connection then refuses further use.
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  path <- tempfile(fileext = ".zst")
  con <- qb_file(path, "w", level = 19)
  line <- strrep("a line ", 300)
  .Call(quibra:::quibra_r_test_unwind_after, 20)
  expect_error(for (i in 1:5000) writeLines(line, con), "abandoned")
  .Call(quibra:::quibra_r_test_unwind_after, 0)
  expect_error(writeLines("more", con), "abandoned",
               class = "quibra_error_internal")
  # close() says why the output is incomplete, not "internal error".
  expect_error(close(con), "abandoned .* the output is incomplete",
               class = "quibra_error_internal")
  unlink(path)
})

test_that("reading with the quibra.progress option gives the same lines", {
  old <- options(quibra.progress = TRUE)
  on.exit(options(old))
  path <- fixture_file("lines.txt.zst")
  expect_identical(read_lines_closed(path), lines_text())
  con <- qb_file(path)
  expect_identical(readLines(con, warn = FALSE), lines_text())
  close(con)
  con <- qb_con(file(path, "rb"))
  expect_identical(readLines(con, warn = FALSE), lines_text())
  close(con)
})
