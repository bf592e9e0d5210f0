# Decoder options (trailing, concatenated, expected_size, max_window) and
# worker threads, across the whole-buffer, batch, stream, connection, file
# and object functions.

opt_fixture <- function(name) {
  path <- test_path("fixtures", name)
  readBin(path, "raw", file.size(path))
}

opt_payload <- function() opt_fixture("payload.txt")

# Every decoding function over the same bytes, with the same extra
# arguments; each returns the decoded raw vector.
opt_decoders <- list(
  decompress = function(z, ...) qb_decompress(z, ...),
  each = function(z, ...) qb_decompress_each(list(z), ...)[[1L]],
  stream = function(z, ...) {
    dec <- qb_decoder(...)
    # In two pieces, split inside the data.
    cut <- length(z) %/% 2L
    c(qb_stream_process(dec, z[seq_len(cut)]),
      qb_stream_process(dec, z[-seq_len(cut)], finish = TRUE))
  },
  file = function(z, ...) {
    path <- tempfile()
    on.exit(unlink(path))
    writeBin(z, path)
    con <- qb_file(path, "rb", ...)
    on.exit(close(con), add = TRUE, after = FALSE)
    qb_read_all(con)
  },
  con = function(z, ...) {
    path <- tempfile()
    on.exit(unlink(path))
    writeBin(z, path)
    inner <- file(path, "rb")
    con <- tryCatch(qb_con(inner, ...), error = function(e) {
      close(inner)
      stop(e)
    })
    on.exit(close(con), add = TRUE, after = FALSE)
    qb_read_all(con)
  },
  decompress_file = function(z, ...) {
    path <- tempfile()
    out <- tempfile()
    on.exit(unlink(c(path, out)))
    writeBin(z, path)
    qb_decompress_file(path, out, ...)
    readBin(out, "raw", file.size(out))
  }
)

qb_read_all <- function(con) {
  out <- list()
  while (length(piece <- readBin(con, "raw", 65536))) out[[length(out) + 1L]] <- piece
  do.call(c, c(list(raw(0)), out))
}

test_that("a gzip file padded with zeros: refused by default, read with trailing = \"ignore\"", {
  padded <- opt_fixture("gzip_padded.gz")
  payload <- opt_payload()
  # Base R reads it as gzip does (R 4.5.0's memDecompress() never returns
  # on it: it loops over the zeros).
  if (getRversion() < "4.5.0")
    expect_identical(memDecompress(padded, "gzip"), payload)
  for (name in names(opt_decoders)) {
    decode <- opt_decoders[[name]]
    expect_quibra_error(decode(padded), "trailing")
    expect_identical(decode(padded, trailing = "ignore"), payload, info = name)
    expect_identical(decode(padded, codec = "gzip", trailing = "ignore"),
                     payload, info = name)
  }
})

test_that("concatenated = FALSE decodes the first frame only, or fails on a second", {
  first <- charToRaw("first frame, ")
  second <- charToRaw("second frame")
  for (codec in c("gzip", "zstd", "lz4-frame")) {
    z <- c(qb_compress(first, codec), qb_compress(second, codec))
    for (name in names(opt_decoders)) {
      decode <- opt_decoders[[name]]
      info <- paste(codec, name)
      expect_identical(decode(z), c(first, second), info = info)
      expect_identical(decode(z, concatenated = FALSE, trailing = "ignore"),
                       first, info = info)
      err <- tryCatch(decode(z, concatenated = FALSE),
                      quibra_error = function(e) e)
      expect_s3_class(err, "quibra_error_trailing")
    }
  }
  # trailing = "ignore" with concatenated frames decodes them all and drops
  # only what follows the last one.
  z <- c(qb_compress(first, "zstd"), qb_compress(second, "zstd"), raw(7))
  expect_identical(qb_decompress(z, trailing = "ignore"), c(first, second))
})

test_that("a stream that ended takes no more input unless trailing = \"ignore\"", {
  z <- qb_compress("one", "zstd")
  dec <- qb_decoder(concatenated = FALSE, trailing = "ignore")
  expect_identical(rawToChar(qb_stream_process(dec, z)), "one")
  expect_identical(qb_stream_process(dec, z), raw(0))
  dec <- qb_decoder(concatenated = FALSE)
  expect_identical(rawToChar(qb_stream_process(dec, z)), "one")
  expect_quibra_error(qb_stream_process(dec, z), "trailing")
})

test_that("a zstd window of 2^31 is refused by default and decoded when max_window allows it", {
  # zstd --long=31 on a stream of unknown size: the frame asks for 2 GiB.
  long <- opt_fixture("zstd_long31.zst")
  payload <- opt_payload()
  expect_identical(qb_info(long)$window_size, 2^31)
  for (name in names(opt_decoders)) {
    decode <- opt_decoders[[name]]
    err <- expect_quibra_error(decode(long), "unsupported", codec = "zstd")
    expect_match(conditionMessage(err),
                 "needs a window of 2,147,483,648 bytes (2^31)", fixed = TRUE,
                 info = name)
    expect_match(conditionMessage(err), "raise max_window", fixed = TRUE,
                 info = name)
    err <- expect_quibra_error(decode(long, max_window = 2^30), "unsupported")
    expect_match(conditionMessage(err), "max_window = 1,073,741,824 bytes",
                 fixed = TRUE, info = name)
    expect_identical(decode(long, max_window = 2^31), payload, info = name)
  }
  # A smaller window than the default is a limit too.
  long28 <- opt_fixture("zstd_long28.zst")
  expect_identical(qb_decompress(long28, max_window = 2^28), payload)
  small <- qb_compress(payload, "zstd")
  expect_identical(qb_decompress(small, max_window = 2^20), payload)
})

test_that("a window refused because of max_output says so, with its class kept", {
  long28 <- opt_fixture("zstd_long28.zst")
  # Decoded whole, a frame needs no window: output that fits is returned.
  expect_identical(qb_decompress(long28, max_output = 1e6), opt_payload())
  limit <- length(opt_payload()) - 1
  err <- expect_quibra_error(qb_decompress(long28, max_output = limit),
                             "output_limit", codec = "zstd")
  expect_match(conditionMessage(err),
               sprintf("(max_output = %s bytes): the data needs a window of 268,435,456 bytes (2^28)",
                       format(limit, big.mark = ",")),
               fixed = TRUE)
  expect_match(conditionMessage(err), "set max_window", fixed = TRUE)
  expect_identical(qb_decompress(long28, max_output = 1e6, max_window = 2^28),
                   opt_payload())
  # An output that is simply too large keeps the plain message.
  err <- expect_quibra_error(qb_decompress(qb_compress(raw(5e6)),
                                           max_output = 1e6), "output_limit")
  expect_no_match(conditionMessage(err), "window", fixed = TRUE)
})

test_that("qb_unserialize takes max_window", {
  skip_if(!nzchar(Sys.which("zstd")), "no zstd program")
  obj <- list(a = 1:10, b = letters)
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(serialize(obj, NULL), path)
  zpath <- tempfile(fileext = ".zst")
  on.exit(unlink(zpath), add = TRUE)
  system(sprintf("zstd -q --long=31 -c < %s > %s", shQuote(path),
                 shQuote(zpath)))
  z <- readBin(zpath, "raw", file.size(zpath))
  err <- expect_quibra_error(qb_unserialize(z), "unsupported")
  expect_match(conditionMessage(err), "raise max_window", fixed = TRUE)
  expect_identical(qb_unserialize(z, max_window = 2^31), obj)
})

test_that("expected_size on the streaming functions", {
  payload <- opt_payload()
  n <- length(payload)
  for (codec in c("gzip", "zstd", "deflate-raw", "lz4-block")) {
    z <- qb_compress(payload, codec)
    dec <- qb_decoder(codec, expected_size = n)
    expect_identical(qb_stream_process(dec, z, finish = TRUE), payload,
                     info = codec)
    expect_identical(opt_decoders$decompress_file(z, codec = codec,
                                                  expected_size = n),
                     payload, info = codec)
    expect_error(qb_stream_process(qb_decoder(codec, expected_size = n - 1),
                                   z, finish = TRUE),
                 class = "quibra_error")
    expect_error(opt_decoders$decompress_file(z, codec = codec,
                                              expected_size = n + 1),
                 class = "quibra_error")
  }
})

test_that("the new arguments are checked", {
  z <- qb_compress("x", "zstd")
  bad <- list(
    list(trailing = "drop"), list(trailing = NA), list(concatenated = NA),
    list(concatenated = "yes"), list(max_window = 1000),
    list(max_window = 2^31 + 1), list(max_window = 2^20 + 0.5),
    list(max_window = "big")
  )
  for (args in bad) {
    for (name in names(opt_decoders)) {
      expect_quibra_error(do.call(opt_decoders[[name]], c(list(z), args)),
                          "invalid_argument")
    }
  }
  err <- expect_quibra_error(qb_decompress(z, max_window = 1000),
                             "invalid_argument")
  expect_match(conditionMessage(err), "`max_window` must be a whole number",
               fixed = TRUE)
  err <- expect_quibra_error(qb_decompress(z, trailing = "drop"),
                             "invalid_argument")
  expect_match(conditionMessage(err), "`trailing` must be one of",
               fixed = TRUE)
  for (threads in list(0, 1.5, NA, "2", 201, c(1, 2))) {
    expect_quibra_error(qb_compress("x", threads = threads),
                        "invalid_argument")
    expect_quibra_error(qb_encoder(threads = threads), "invalid_argument")
  }
  # Worker threads are a zstd feature.
  for (codec in c("gzip", "lz4-frame", "identity")) {
    err <- expect_quibra_error(qb_compress("x", codec, threads = 2),
                               "invalid_argument", codec = codec)
    expect_match(conditionMessage(err), "needs codec \"zstd\"", fixed = TRUE)
    expect_quibra_error(qb_compress_each(list(raw(3)), codec, threads = 2),
                        "invalid_argument")
    expect_quibra_error(qb_encoder(codec, threads = 2), "invalid_argument")
    expect_quibra_error(qb_serialize(1, codec, threads = 2),
                        "invalid_argument")
  }
  expect_identical(length(qb_compress("x", "gzip", threads = 1L)) > 0, TRUE)
})

test_that("zstd with worker threads writes ordinary frames", {
  set.seed(17)
  # Large enough for several jobs of the library's workers.
  x <- as.raw(sample(c(0:20, 97:122), 12e6, TRUE))
  z <- qb_compress(x, "zstd", threads = 2)
  expect_identical(qb_decompress(z), x)
  expect_identical(qb_info(z)$content_size, as.double(length(x)))
  expect_identical(qb_compress_each(list(x[1:1000], x), threads = 2L),
                   lapply(list(x[1:1000], x), qb_compress, threads = 2L))
  enc <- qb_encoder("zstd", threads = 2)
  zs <- c(qb_stream_process(enc, x[1:5e6]),
          qb_stream_process(enc, x[-(1:5e6)], finish = TRUE))
  expect_identical(qb_decompress(zs), x)
  obj <- list(x = x, y = "text")
  zo <- qb_serialize(obj, threads = 2)
  expect_identical(qb_unserialize(zo), obj)

  path <- tempfile()
  on.exit(unlink(c(path, paste0(path, ".zst"), paste0(path, ".out"))))
  writeBin(x, path)
  zfile <- qb_compress_file(path, threads = 2)
  con <- qb_file(paste0(path, ".out"), "wb", codec = "zstd", threads = 2)
  writeBin(x, con)
  close(con)
  for (f in c(zfile, paste0(path, ".out"))) {
    expect_identical(qb_decompress(readBin(f, "raw", file.size(f))), x)
  }

  skip_if(!nzchar(Sys.which("zstd")), "no zstd program")
  for (bytes in list(z, zs, readBin(zfile, "raw", file.size(zfile)))) {
    zp <- tempfile(fileext = ".zst")
    writeBin(bytes, zp)
    out <- tempfile()
    expect_identical(system2("zstd", c("-q", "-d", "-f", "-o", shQuote(out),
                                       shQuote(zp))), 0L)
    expect_identical(readBin(out, "raw", file.size(out)), x)
    unlink(c(zp, out))
  }
})

test_that("a stream split anywhere near a frame's end decodes the same", {
  # After a frame, a decoder that looks for the next one holds back bytes
  # that could begin a signature; the stream object offers them again with
  # the next piece.
  a <- charToRaw("first frame\n")
  b <- charToRaw("second frame\n")
  feed <- function(dec, z, piece) {
    starts <- seq(1L, length(z), by = piece)
    out <- lapply(starts, function(s) {
      end <- min(length(z), s + piece - 1L)
      qb_stream_process(dec, z[s:end], finish = end == length(z))
    })
    do.call(c, out)
  }
  for (codec in c("gzip", "zstd", "lz4-frame")) {
    z <- c(qb_compress(a, codec), qb_compress(b, codec))
    padded <- c(z, raw(5))
    for (piece in 1:5) {
      info <- paste(codec, piece)
      expect_identical(feed(qb_decoder(), z, piece), c(a, b), info = info)
      expect_identical(feed(qb_decoder(codec), z, piece), c(a, b), info = info)
      expect_identical(feed(qb_decoder(trailing = "ignore"), padded, piece),
                       c(a, b), info = info)
      expect_error(feed(qb_decoder(), padded, piece),
                   class = "quibra_error_trailing", info = info)
      expect_identical(feed(qb_decoder(concatenated = FALSE,
                                       trailing = "ignore"), z, piece),
                       a, info = info)
    }
  }
})
