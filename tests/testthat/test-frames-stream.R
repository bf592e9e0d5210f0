# Decoding streams by frames: qb_decompress_file(), qb_unserialize() and
# reading connections with threads give what one thread gives, output or
# error.

# A serialized object of about 14 MB (more than one batch of two workers),
# and its serialization.
stream_object <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      set.seed(11)
      words <- c("frame", "member", "block", "batch", "worker", "stream",
                 "offset", "gzip", "zstd", "\u00e9t\u00e9")
      i <- seq_len(400000L)
      lines <- paste(sprintf("%07d", i), sample(words, length(i), TRUE),
                     sample(words, length(i), TRUE), (i * 7919) %% 104729)
      obj <- list(lines = lines, numbers = (1:50000) / 7)
      cache <<- list(object = obj, bytes = serialize(obj, NULL, version = 3))
    }
    cache
  }
})

# The inputs: made by the programs and by qb_compress(frame_size =), and
# damaged ones.
stream_inputs <- function() {
  s <- stream_object()$bytes
  n <- length(s)
  cut <- as.integer(seq(0, n, length.out = 5))
  parts <- lapply(1:4, function(k) s[(cut[k] + 1):cut[k + 1]])
  zstd_cat <- do.call(c, lapply(parts, function(p)
    api_tool_compress("zstd", c("-q", "-c"), p)))
  bgzf <- api_tool_compress("bgzip", c("-@", "2", "-c"), s)
  lz4 <- qb_compress(s, "lz4-frame", frame_size = 2^20)
  # Frames and members as qb_info() lists them (offsets from 0).
  frames <- function(z) {
    f <- qb_info(z)
    f[f$kind %in% c("frame", "member"), ]
  }
  # Inside the frame at a share of the way (a later batch at 0.8).
  middle <- function(z, share = 0.5) {
    f <- frames(z)
    k <- ceiling(nrow(f) * share)
    f$offset[k] + f$size[k] %/% 2
  }
  bf <- frames(bgzf)
  isize_at <- bf$offset[3] + bf$size[3] - 3
  lf <- frames(lz4)
  # Shorter than one batch: the workers never get a whole one.
  short <- s[seq_len(300000)]
  list(
    pzstd = api_tool_compress("pzstd", c("-q", "-1", "-p", "2", "-c"), s),
    bgzip = bgzf,
    zstd_concatenated = zstd_cat,
    seekable = qb_compress(s, "zstd", frame_size = 2^20),
    bgzf_ours = qb_compress(s, "gzip", frame_size = TRUE),
    lz4_frames = lz4,
    zstd_middle_flipped = api_flip(zstd_cat, middle(zstd_cat)),
    bgzip_middle_flipped = api_flip(bgzf, middle(bgzf)),
    bgzip_late_flipped = api_flip(bgzf, middle(bgzf, 0.8)),
    bgzip_isize_lies = api_flip(bgzf, isize_at),
    lz4_size_lies = api_flip(lz4, lf$offset[3] + 7),
    zstd_truncated = zstd_cat[seq_len(length(zstd_cat) - 100)],
    bgzip_truncated = bgzf[seq_len(length(bgzf) - 40000)],
    zstd_trailing_garbage = c(zstd_cat, charToRaw("not a frame")),
    bgzip_trailing_zeros = c(bgzf, raw(30)),
    short_seekable = qb_compress(short, "zstd", frame_size = 65536),
    short_bgzip = api_tool_compress("bgzip", c("-c"), short)
  )
}

# What a call gives: its value, or the error's class, message and
# output_bytes.
stream_outcome <- function(f) {
  tryCatch(f(), error = function(e)
    list(class = class(e), message = conditionMessage(e),
         output_bytes = e$output_bytes))
}

stream_file_outcome <- function(path, threads, ...) {
  out <- tempfile()
  on.exit(unlink(out))
  stream_outcome(function() {
    qb_decompress_file(path, out, threads = threads, ...)
    read_all_bytes(out)
  })
}

test_that("files and serialized objects decode by frames as with one thread", {
  inputs <- stream_inputs()
  s <- stream_object()$bytes
  obj <- stream_object()$object
  limits <- list(none = list(),
                 max_output = list(max_output = length(s) - 1),
                 max_ratio = list(max_ratio = 2))
  file_limits <- c(limits, list(expected_size = list(expected_size = length(s) + 1)))
  path <- tempfile()
  on.exit(unlink(path))
  for (name in names(inputs)) {
    writeBin(inputs[[name]], path)
    damaged <- grepl("flipped|lies|truncated|trailing", name)
    for (lim in names(file_limits)) {
      info <- paste(name, lim, "file")
      one <- do.call(stream_file_outcome, c(list(path, 1), file_limits[[lim]]))
      for (threads in c(2, 4))
        expect_identical(
          do.call(stream_file_outcome, c(list(path, threads), file_limits[[lim]])),
          one, info = paste(info, threads))
      if (lim == "none") {
        if (damaged) {
          expect_true("quibra_error" %in% one$class, info = info)
        } else if (grepl("short", name)) {
          expect_identical(one, s[seq_len(300000)], info = info)
        } else {
          expect_identical(one, s, info = info)
        }
      }
    }
    for (lim in names(limits)) {
      info <- paste(name, lim, "unserialize")
      run <- function(threads) stream_outcome(function()
        do.call(qb_unserialize, c(list(inputs[[name]], threads = threads),
                                  limits[[lim]])))
      one <- run(1)
      two <- run(2)
      expect_identical(two, one, info = info)
      if (lim == "none" && !damaged && !grepl("short", name))
        expect_identical(one, obj, info = info)
    }
  }
})

test_that("threads is checked as qb_decompress() checks it", {
  z <- qb_serialize(1:10)
  path <- tempfile(fileext = ".zst")
  on.exit(unlink(path))
  writeBin(z, path)
  for (bad in list(0, 1.5, NA, "2", c(1, 2), 1000)) {
    want <- tryCatch(qb_decompress(z, threads = bad), error = function(e) e)
    for (call in list(function() qb_unserialize(z, threads = bad),
                      function() qb_decompress_file(path, tempfile(),
                                                    threads = bad))) {
      got <- tryCatch(call(), error = function(e) e)
      expect_identical(class(got), class(want))
      expect_identical(conditionMessage(got), conditionMessage(want))
    }
  }
  expect_identical(qb_unserialize(z, threads = 3), 1:10)
})

test_that("an interrupt while workers decode leaves nothing behind", {
  s <- stream_object()$bytes
  path <- tempfile(fileext = ".zst")
  out <- tempfile()
  on.exit({
    rcall("quibra_r_test_unwind_after", 0)
    unlink(c(path, out))
  })
  z <- qb_compress(s, "zstd", frame_size = 2^20)
  writeBin(z, path)
  # The looks of a whole run: an unwind at each of a spread of them lands
  # before, between and during batches.
  for (n in c(1, 3, 10, 30, 100)) {
    unlink(out)
    rcall("quibra_r_test_unwind_after", n)
    got <- tryCatch(qb_decompress_file(path, out, threads = 2),
                    error = function(e) conditionMessage(e))
    rcall("quibra_r_test_unwind_after", 0)
    if (!identical(got, out)) {
      expect_match(got, "abandoned", info = n)
      expect_false(file.exists(out))
    }
    got <- tryCatch(qb_unserialize(z, threads = 2),
                    error = function(e) conditionMessage(e))
    rcall("quibra_r_test_unwind_after", 0)
    if (!identical(got, stream_object()$object))
      expect_match(got, "abandoned", info = n)
    # A connection, read in pieces so that the next batch is at work when
    # the unwind comes.
    con <- qb_file(path, "rb", threads = 2)
    rcall("quibra_r_test_unwind_after", n)
    got <- tryCatch({
      for (k in 1:10) stopifnot(identical(readBin(con, "raw", 1e6),
                                          s[(k - 1) * 1e6 + seq_len(1e6)]))
      "read"
    }, error = function(e) conditionMessage(e))
    rcall("quibra_r_test_unwind_after", 0)
    if (!identical(got, "read")) expect_match(got, "abandoned", info = n)
    close(con)
  }
  invisible(gc())
  expect_identical(binding_live()[["streams"]], 0)
  unlink(out)
  qb_decompress_file(path, out, threads = 2)
  expect_identical(read_all_bytes(out), s)
})

# A connection read in pieces: the bytes read until the end or an error,
# and the error's class.
connection_outcome <- function(path, threads, piece = 100000) {
  con <- qb_file(path, "rb", threads = threads)
  on.exit(close(con))
  got <- list()
  err <- NULL
  repeat {
    b <- tryCatch(readBin(con, "raw", piece), error = function(e) e)
    if (inherits(b, "error")) {
      err <- class(b)
      break
    }
    if (length(b) == 0) break
    got[[length(got) + 1]] <- b
  }
  list(bytes = do.call(c, c(list(raw(0)), got)), error = err)
}

test_that("connections read by frames give what one thread gives", {
  inputs <- stream_inputs()
  s <- stream_object()$bytes
  path <- tempfile()
  on.exit(unlink(path))
  for (name in names(inputs)) {
    writeBin(inputs[[name]], path)
    one <- connection_outcome(path, 1)
    for (threads in c(2, 4))
      expect_identical(connection_outcome(path, threads), one,
                       info = paste(name, threads))
    if (!grepl("flipped|lies|truncated|trailing|short", name))
      expect_identical(one$bytes, s, info = name)
  }
})

test_that("a connection closed or moved while workers decode ahead", {
  s <- stream_object()$bytes
  path <- tempfile(fileext = ".zst")
  on.exit(unlink(path))
  writeBin(qb_compress(s, "zstd", frame_size = 2^20), path)
  # Closed after the first piece, with the next batch at work.
  for (threads in c(2, 4)) {
    con <- qb_file(path, "rb", threads = threads)
    expect_identical(readBin(con, "raw", 1000), s[1:1000])
    close(con)
  }
  # Moved back and forth between pieces.
  con <- qb_file(path, "rb", threads = 2)
  expect_identical(readBin(con, "raw", 3e6), s[1:3e6])
  at <- length(s) - 5e6
  seek(con, at)
  expect_identical(readBin(con, "raw", 2e6), s[at + seq_len(2e6)])
  seek(con, 10)
  expect_identical(readBin(con, "raw", 5e6), s[10 + seq_len(5e6)])
  close(con)
  # Dropped without close(): the finalizer stops the workers.
  con <- qb_file(path, "rb", threads = 2)
  invisible(readBin(con, "raw", 1000))
  rm(con)
  suppressWarnings(invisible(gc()))  # R's note on closing it
  expect_identical(binding_live()[["connections"]], 0)
})

test_that("a file that cannot be written fails as with one thread", {
  skip_if_not(file.exists("/dev/full"))
  s <- stream_object()$bytes
  path <- tempfile(fileext = ".zst")
  on.exit(unlink(path))
  writeBin(qb_compress(s, "zstd", frame_size = 2^20), path)
  # Decoded batches are written straight from the workers' buffer.
  outcome <- function(threads) stream_outcome(function()
    qb_decompress_file(path, "/dev/full", overwrite = TRUE, threads = threads))
  one <- outcome(1)
  expect_true("quibra_error_io" %in% one$class)
  for (threads in c(2, 4)) expect_identical(outcome(threads), one)
})
