# Stream objects: qb_encoder(), qb_decoder(), qb_stream_process().

feed <- function(stream, bytes, piece) {
  starts <- seq.int(1L, max(1L, length(bytes)), by = piece)
  out <- lapply(starts, function(s) {
    end <- min(length(bytes), s + piece - 1L)
    qb_stream_process(stream, bytes[seq_len(end - s + 1L) + s - 1L],
                      finish = end == length(bytes))
  })
  do.call(c, c(list(raw(0)), out))
}

test_that("encoders fed in pieces write what qb_decompress() reads back", {
  bytes <- api_bytes()
  for (codec in c("identity", "deflate-raw", "zlib", "gzip", "zstd",
                  "lz4-frame")) {
    for (piece in c(1L, 977L, length(bytes))) {
      if (piece == 1L && codec %in% c("identity", "deflate-raw")) next
      z <- feed(qb_encoder(codec), bytes, piece)
      expect_identical(qb_decompress(z, codec), bytes, info = codec)
    }
  }
})

test_that("decoders fed one byte at a time detect and decode the tools' output", {
  bytes <- api_bytes()
  for (codec in names(outputs <- api_tool_outputs(bytes))) {
    z <- outputs[[codec]]
    dec <- qb_decoder()
    expect_identical(feed(dec, z, 1L), bytes, info = codec)
    expect_output(print(dec), sprintf("decoder: %s;.*finished", codec))
    expect_identical(feed(qb_decoder(codec), z, 4096L), bytes, info = codec)
  }
})

test_that("a decoder decodes concatenated frames and members as one stream", {
  a <- charToRaw("first part\n")
  b <- charToRaw("second part\n")
  for (codec in c("gzip", "zstd", "lz4-frame")) {
    z <- c(qb_compress(a, codec), qb_compress(b, codec))
    expect_identical(feed(qb_decoder(), z, 3L), c(a, b), info = codec)
  }
})

test_that("finishing a cut stream is an error, and a failed stream keeps failing", {
  z <- qb_compress(api_bytes(), "zstd")
  dec <- qb_decoder()
  qb_stream_process(dec, z[1:200])
  err <- expect_quibra_error(qb_stream_process(dec, raw(0), finish = TRUE),
                             "truncated", codec = "zstd")
  expect_quibra_error(qb_stream_process(dec, z[-(1:200)]), "truncated")
  expect_output(print(dec), "failed: truncated input")

  # Written by a stream (zlib in every build): byte 300 then lies in data
  # whose flip the decoder finds invalid.
  enc <- qb_encoder("gzip")
  gz <- c(qb_stream_process(enc, api_bytes()),
          qb_stream_process(enc, raw(), finish = TRUE))
  expect_quibra_error(qb_stream_process(qb_decoder(), gz[1:6], finish = TRUE),
                      "truncated", codec = "gzip")
  expect_quibra_error(
    qb_stream_process(qb_decoder(), api_flip(gz, 300), finish = TRUE),
    "invalid_data", codec = "gzip")
})

test_that("bytes after the end of the data are refused", {
  z <- c(qb_compress(api_bytes(), "zstd"), charToRaw("garbage"))
  expect_quibra_error(qb_stream_process(qb_decoder(), z, finish = TRUE),
                      "trailing", codec = "zstd")
})

test_that("input after the end is an error; empty input is not", {
  for (kind in c("encoder", "decoder")) {
    stream <- if (kind == "encoder") qb_encoder("gzip") else qb_decoder()
    z <- if (kind == "encoder") charToRaw("abc") else qb_compress("abc", "gzip")
    qb_stream_process(stream, z, finish = TRUE)
    expect_identical(qb_stream_process(stream, raw(0)), raw(0))
    expect_identical(qb_stream_process(stream, raw(0), finish = TRUE), raw(0))
    expect_quibra_error(qb_stream_process(stream, as.raw(1)),
                        "invalid_argument", codec = "gzip")
  }
})

test_that("limits hold across the whole stream", {
  bomb <- qb_compress(raw(4e6), "zstd")
  dec <- qb_decoder(max_output = 1e6)
  err <- expect_quibra_error(feed(dec, bomb, 16L), "output_limit",
                             codec = "zstd")
  expect_match(conditionMessage(err), "max_output = 1,000,000 bytes")
  expect_lte(err$output_bytes, 1e6)
  expect_quibra_error(feed(qb_decoder("zstd", max_ratio = 10), bomb, 1000L),
                      "ratio_limit", codec = "zstd")
  # Output exactly at the limit is accepted.
  expect_length(feed(qb_decoder(max_output = 4e6), bomb, 100L), 4e6)
})

test_that("data no format matches is refused, however it is split", {
  err <- expect_quibra_error(
    feed(qb_decoder(), charToRaw("plain text, not compressed"), 1L),
    "unsupported")
  expect_match(conditionMessage(err), "cannot detect the format")
  expect_quibra_error(qb_stream_process(qb_decoder(), raw(0), finish = TRUE),
                      "unsupported")
  # Two bytes are enough for gzip and zlib at the end of the data.
  expect_quibra_error(qb_stream_process(qb_decoder(), as.raw(c(0x1f, 0x8b)),
                                        finish = TRUE), "truncated",
                      codec = "gzip")
})

test_that("arguments are checked", {
  expect_quibra_error(qb_encoder("auto"), "unsupported")
  expect_quibra_error(qb_encoder("zstd", level = 99), "invalid_argument")
  expect_quibra_error(qb_encoder("no-such"), "unsupported")
  expect_quibra_error(qb_decoder(max_output = -1), "invalid_argument")
  expect_quibra_error(qb_decoder("lz4-block", max_ratio = 0),
                      "invalid_argument")
  expect_quibra_error(qb_stream_process(list(), raw(0)), "invalid_argument")
  expect_quibra_error(qb_stream_process(qb_encoder(), "text"),
                      "invalid_argument")
  expect_quibra_error(qb_stream_process(qb_encoder(), raw(0), finish = NA),
                      "invalid_argument")
})

test_that("print shows codec, level, limits, counts and state", {
  enc <- qb_encoder("gzip", level = 9)
  expect_output(print(enc), "<quibra encoder: gzip, level 9; 0 bytes in, 0 bytes out; open>",
                fixed = TRUE)
  dec <- qb_decoder(max_output = 1e6, max_ratio = 50)
  expect_output(print(dec), "auto (not detected yet), max_output 1,000,000, max_ratio 50",
                fixed = TRUE)
  restored <- unserialize(serialize(enc, NULL))
  expect_output(print(restored), "released")
  expect_error(qb_stream_process(restored, raw(1)), "no longer exists")
})

test_that("dropped and interrupted streams leak nothing", {
  gc()
  before <- binding_live()
  local({
    enc <- qb_encoder("zstd")
    qb_stream_process(enc, api_bytes())
    dec <- qb_decoder()
    qb_stream_process(dec, qb_compress(api_bytes(), "gzip")[1:100])
  })
  # A call abandoned in its interrupt check, as an interrupt would abandon
  # it: the test hook unwinds at the second check, however fast the machine.
  big <- qb_compress(raw(3e8), "zstd")
  dec <- qb_decoder()
  .Call(quibra:::quibra_r_test_unwind_after, 2)
  expect_error(qb_stream_process(dec, big), "abandoned")
  .Call(quibra:::quibra_r_test_unwind_after, 0)
  rm(dec, big)
  gc()
  expect_identical(binding_live(), before)
})

test_that("a stream object whose call was interrupted refuses further use", {
  # The hook unwinds as an interrupt would, at the second look of the call.
  set.seed(7)
  big <- as.raw(sample(0:255, 3e6, TRUE))
  on.exit(.Call(quibra:::quibra_r_test_unwind_after, 0))
  streams <- list(encoder = qb_encoder("zstd", level = 3),
                  decoder = qb_decoder())
  inputs <- list(encoder = big, decoder = qb_compress(big, "gzip", level = 1))
  for (kind in names(streams)) {
    .Call(quibra:::quibra_r_test_unwind_after, 2)
    expect_error(qb_stream_process(streams[[kind]], inputs[[kind]]),
                 "abandoned", info = kind)
    .Call(quibra:::quibra_r_test_unwind_after, 0)
    expect_error(qb_stream_process(streams[[kind]], raw(0), finish = TRUE),
                 class = "quibra_error_internal", info = kind)
    expect_output(print(streams[[kind]]), "failed", info = kind)
  }
})
