# Independent frames written in pieces: stream objects, connections and file
# commands with frame_size write the bytes qb_compress() writes.

fs_text <- function(n = 4000L) {
  set.seed(11)
  words <- c("frame", "piece", "batch", "seek", "table", "member", "worker",
             "tail", "bgzf", "\u00e9t\u00e9")
  lines <- vapply(seq_len(n), function(i) {
    sprintf("%05d %s %d", i, paste(sample(words, 5, TRUE), collapse = " "),
            i * 7919 %% 104729)
  }, "")
  charToRaw(enc2utf8(paste(lines, collapse = "\n")))
}

# Feeds x to an encoder in pieces that end at `cuts` (positions in x), the
# last call with finish = TRUE, and returns the joined output.
fs_encode_pieces <- function(enc, x, cuts) {
  ends <- sort(unique(c(cuts[cuts > 0 & cuts < length(x)], length(x))))
  out <- list()
  start <- 1L
  for (end in ends) {
    piece <- if (end >= start) x[start:end] else raw(0)
    out[[length(out) + 1L]] <- qb_stream_process(enc, piece)
    start <- end + 1L
  }
  out[[length(out) + 1L]] <- qb_stream_process(enc, raw(0), finish = TRUE)
  do.call(c, out)
}

test_that("an encoder with frame_size writes qb_compress()'s bytes however the input is cut", {
  x <- fs_text()
  set.seed(3)
  cases <- expand.grid(
    codec = c("zstd", "gzip", "lz4-frame"),
    frame_size = c(1000, 16384, 65280),
    input = c("text", "empty", "multiple"),
    threads = c(1L, 3L),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    fs <- case$frame_size
    data <- switch(case$input, text = x, empty = raw(0),
                   multiple = x[seq_len(3 * fs)])
    want <- qb_compress(data, case$codec, frame_size = fs)
    n <- length(data)
    every <- function(by) if (n >= by) seq(by, n, by = by) else integer(0)
    pieces <- list(
      whole = n,
      frame = every(fs),
      odd = every(4099),
      random = sort(sample.int(max(n, 1L), min(n, 25L)))
    )
    for (how in names(pieces)) {
      enc <- qb_encoder(case$codec, frame_size = fs, threads = case$threads)
      got <- fs_encode_pieces(enc, data, pieces[[how]])
      expect_identical(got, want, info = paste(case$codec, fs, case$input,
                                               case$threads, how))
    }
  }
  # One byte at a time across frame and batch boundaries.
  small <- x[1:2500]
  for (codec in c("zstd", "gzip", "lz4-frame")) {
    enc <- qb_encoder(codec, frame_size = 700, threads = 2)
    expect_identical(fs_encode_pieces(enc, small, seq_along(small)),
                     qb_compress(small, codec, frame_size = 700), info = codec)
  }
  # TRUE is the usual size, for gzip the largest BGZF member.
  big <- rep(x, 3)
  for (codec in c("zstd", "gzip")) {
    enc <- qb_encoder(codec, frame_size = TRUE)
    if (codec == "gzip")
      expect_output(print(enc), "gzip, frame_size 65,280;", fixed = TRUE)
    expect_identical(qb_stream_process(enc, big, finish = TRUE),
                     qb_compress(big, codec, frame_size = TRUE), info = codec)
  }
})

test_that("files written with frame_size are the same bytes, read by the programs and by range", {
  x <- rep(fs_text(), 6)
  cases <- list(
    list(codec = "zstd", ext = ".zst", frame_size = 50000, tools = list(
      c("zstd", "-d -q -c"), c("pzstd", "-d -q -c"))),
    list(codec = "gzip", ext = ".gz", frame_size = TRUE, tools = list(
      c("bgzip", "-d -c"), c("gzip", "-d -c"))),
    list(codec = "lz4-frame", ext = ".lz4", frame_size = 30000, tools = list(
      c("lz4", "-d -q -c")))
  )
  plain <- temp_bytes_file(x, ".txt")
  on.exit(unlink(plain), add = TRUE)
  for (case in cases) {
    want <- qb_compress(x, case$codec, frame_size = case$frame_size)
    # A connection written in pieces of odd sizes, and the file command.
    path <- tempfile(fileext = case$ext)
    con <- qb_file(path, "wb", frame_size = case$frame_size, threads = 2)
    for (start in seq(1, length(x), by = 33333))
      writeBin(x[start:min(length(x), start + 33332)], con)
    close(con)
    made <- qb_compress_file(plain, tempfile(fileext = case$ext),
                             codec = case$codec, progress = FALSE,
                             frame_size = case$frame_size, threads = 2)
    on.exit(unlink(c(path, made)), add = TRUE)
    expect_identical(read_all_bytes(path), want, info = case$codec)
    expect_identical(read_all_bytes(made), want, info = case$codec)
    for (tool in case$tools) {
      out <- tool_output(tool[[1]], c(strsplit(tool[[2]], " ")[[1]], shQuote(path)))
      expect_identical(out, x, info = paste(case$codec, tool[[1]]))
    }
    if (case$codec != "lz4-frame") {
      f <- qb_frames(path)
      expect_gt(nrow(f), 2)
      expect_identical(sum(f$size), as.double(length(x)))
      for (r in list(c(0, 10), c(49990, 20), c(length(x) - 7, 7))) {
        expect_identical(qb_read_range(path, r[1], r[2]),
                         x[(r[1] + 1):(r[1] + r[2])], info = case$codec)
      }
    }
  }
  # bgzip's own check of the blocks and of the end-of-file marker, on a text
  # connection written line by line.
  gz <- tempfile(fileext = ".gz")
  on.exit(unlink(gz), add = TRUE)
  con <- qb_file(gz, "w", frame_size = 1000)
  writeLines(rep("a line of text for the members", 500), con)
  close(con)
  expect_identical(tool_status("bgzip", c("-t", shQuote(gz))), 0L)
  expect_identical(read_all_bytes(gz), qb_compress(
    charToRaw(strrep("a line of text for the members\n", 500)), "gzip",
    frame_size = 1000))
})

test_that("appending with frame_size: BGZF and LZ4 frames go on, a seekable zstd file is refused", {
  one <- charToRaw(strrep("first part\n", 3000))
  two <- charToRaw(strrep("second part\n", 2000))
  for (case in list(c("gzip", ".gz", "bgzip"), c("lz4-frame", ".lz4", "lz4"))) {
    path <- tempfile(fileext = case[2])
    on.exit(unlink(path), add = TRUE)
    writeBin(qb_compress(one, case[1], frame_size = 10000), path)
    con <- qb_file(path, "ab", frame_size = 10000)
    writeBin(two, con)
    close(con)
    expect_identical(read_all_bytes(path),
                     c(qb_compress(one, case[1], frame_size = 10000),
                       qb_compress(two, case[1], frame_size = 10000)))
    expect_identical(tool_output(case[3], c("-d", "-c", shQuote(path))),
                     c(one, two), info = case[1])
    expect_identical(qb_decompress(read_all_bytes(path)), c(one, two))
  }
  zst <- tempfile(fileext = ".zst")
  on.exit(unlink(zst), add = TRUE)
  writeBin(qb_compress(one, "zstd", frame_size = 10000), zst)
  before <- read_all_bytes(zst)
  expect_error(qb_file(zst, "a", frame_size = 10000),
               "seekable zstd file must end with its seek table",
               class = "quibra_error_invalid_argument")
  con <- qb_file(zst, "", frame_size = 10000)
  expect_error(open(con, "ab"), "seekable zstd file must end with its seek table",
               class = "quibra_error_invalid_argument")
  close(con)
  expect_identical(read_all_bytes(zst), before)
})

test_that("frame_size is checked as qb_compress() checks it, and refused with dict", {
  x <- charToRaw("some bytes")
  msg <- function(expr) tryCatch({
    expr
    "no error"
  }, error = function(e) conditionMessage(e))
  d <- qb_dict(test_path("fixtures", "dict", "zstd-cli.dict"))
  cases <- list(
    list(codec = "zlib", frame_size = 1000),
    list(codec = "gzip", frame_size = 70000),
    list(codec = "zstd", frame_size = 0),
    list(codec = "zstd", frame_size = "big"),
    list(codec = "lz4-frame", frame_size = 1000, dict = d)
  )
  path <- tempfile()
  on.exit(unlink(path))
  for (case in cases) {
    want <- msg(do.call(qb_compress, c(list(x), case)))
    expect_false(identical(want, "no error"))
    expect_identical(msg(do.call(qb_encoder, case)), want, info = want)
    expect_identical(msg(do.call(qb_file, c(list(path, "w"), case))), want,
                     info = want)
    expect_identical(msg(do.call(qb_compress_file,
                                 c(list(path, tempfile()), case))), want,
                     info = want)
  }
  expect_error(qb_encoder("zstd", frame_size = 1000, dict = d),
               "cannot be combined", class = "quibra_error_invalid_argument")
  # Workers for every codec that writes frames.
  expect_s3_class(qb_encoder("gzip", frame_size = TRUE, threads = 4), "qb_encoder")
})

test_that("a framed write interrupted while its workers run stops at once and leaks nothing", {
  set.seed(9)
  # Enough work that no machine finishes it inside the time limit.
  x <- as.raw(sample(0:255, 3e7, TRUE))
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  gc()
  before <- binding_live()
  # A time limit, as the user pressing Ctrl-C, in the wait for a batch.
  enc <- qb_encoder("zstd", level = 19, frame_size = 2^20, threads = 2)
  expect_match(interrupted(qb_stream_process(enc, x)), "time limit|elapsed")
  expect_error(qb_stream_process(enc, raw(0), finish = TRUE),
               class = "quibra_error_internal")
  # The test hook unwinds at the second look of the call: the file command
  # leaves no output, the connection refuses further use.
  plain <- temp_bytes_file(x, ".bin")
  out <- tempfile(fileext = ".gz")
  zst <- tempfile(fileext = ".zst")
  on.exit(unlink(c(plain, out, zst)), add = TRUE)
  .Call(quibra:::quibra_r_test_unwind_after, 2)
  expect_error(qb_compress_file(plain, out, "gzip", level = 9, progress = FALSE,
                                frame_size = TRUE, threads = 2), "abandoned")
  expect_false(file.exists(out))
  rm(enc)
  gc()
  expect_identical(binding_live(), before)
  con <- qb_file(zst, "wb", level = 19, frame_size = 2^20, threads = 2)
  .Call(quibra:::quibra_r_test_unwind_after, 2)
  expect_error(writeBin(x, con), "abandoned")
  .Call(quibra:::quibra_r_test_unwind_after, 0)
  expect_error(close(con), "abandoned", class = "quibra_error_internal")
})

test_that("an input of very many frames is written in batches, the same bytes", {
  # Four million frames of one byte: their slots would take some 300 MB,
  # so they are written a batch at a time.
  set.seed(5)
  x <- as.raw(sample(0:255, 4e6, TRUE))
  z <- qb_compress(x, "zstd", frame_size = 1, threads = 2)
  f <- qb_frames(z)
  expect_identical(nrow(f), 4000000L)
  expect_identical(f$size, rep(1, 4e6))
  # Each frame's bytes are those of a short input written in one job.
  head <- qb_compress(x[1:1000], "zstd", frame_size = 1)
  fh <- qb_frames(head)
  expect_identical(z[seq_len(sum(fh$compressed_size))],
                   head[seq_len(sum(fh$compressed_size))])
  expect_identical(qb_read_range(z, 3999990, 100), x[3999991:4e6])
  expect_identical(qb_decompress(z), x)
})
