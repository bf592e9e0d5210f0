text <- paste(rep("brotli and snappy through quibra, once more", 500),
              collapse = "\n")
bytes <- charToRaw(text)

test_that("every codec round-trips text, binary, empty and one byte", {
  set.seed(1)
  inputs <- list(bytes, as.raw(sample(0:255, 5000, TRUE)), raw(0), as.raw(7))
  for (codec in c("brotli", "snappy-frame", "snappy-raw")) {
    for (x in inputs) {
      z <- qb_compress(x, codec)
      expect_identical(qb_decompress(z, codec), x, info = codec)
    }
  }
  expect_lt(length(qb_compress(bytes, "brotli")), length(bytes) / 20)
})

test_that("brotli takes levels 0 to 11 and refuses others", {
  sizes <- vapply(0:11, function(level) {
    z <- qb_compress(bytes, "brotli", level = level)
    expect_identical(qb_decompress(z, "brotli"), bytes)
    length(z)
  }, numeric(1))
  expect_lt(sizes[[12]], sizes[[1]])
  expect_identical(qb_compress(bytes, "brotli"), qb_compress(bytes, "brotli", level = 11))
  expect_error(qb_compress(bytes, "brotli", level = 12),
               class = "quibra_error_invalid_argument")
  expect_error(qb_compress(bytes, "snappy-frame", level = 1),
               class = "quibra_error_invalid_argument")
})

test_that("codec = \"auto\" recognises framed Snappy only", {
  expect_identical(qb_detect(qb_compress(bytes, "snappy-frame")), "snappy-frame")
  expect_identical(qb_decompress(qb_compress(bytes, "snappy-frame")), bytes)
  expect_identical(qb_decompress(qb_compress(text, "snappy-frame"), as = "character"),
                   text)
  expect_true(is.na(qb_detect(qb_compress(bytes, "snappy-raw"))) ||
                qb_detect(qb_compress(bytes, "snappy-raw")) != "snappy-raw")
  expect_error(qb_decompress(qb_compress(bytes, "brotli")),
               class = "quibra_error_unsupported")
})

test_that("the limits stop bombs of every codec", {
  zeros <- raw(2e7)
  for (codec in c("brotli", "snappy-frame", "snappy-raw")) {
    z <- qb_compress(zeros, codec)
    err <- expect_error(qb_decompress(z, codec, max_output = 1e6),
                        class = "quibra_error_output_limit")
    expect_lte(err$output_bytes, 1e6)
    expect_error(qb_decompress(z, codec, max_ratio = 5),
                 class = "quibra_error_ratio_limit")
    expect_identical(length(qb_decompress(z, codec, max_output = 2e7)), 20000000L)
  }
})

test_that("trailing bytes and concatenation follow each format", {
  b <- qb_compress(bytes, "brotli")
  expect_error(qb_decompress(c(b, as.raw(0)), "brotli"),
               class = "quibra_error_trailing")
  # Framed Snappy: what follows is read as chunks; a stream may follow a
  # stream.
  s <- qb_compress(bytes, "snappy-frame")
  expect_identical(qb_decompress(c(s, s)), c(bytes, bytes))
  expect_error(qb_decompress(c(s, charToRaw("garbage")), "snappy-frame"),
               class = "quibra_error_invalid_data")
  r <- qb_compress(bytes, "snappy-raw")
  expect_error(qb_decompress(c(r, as.raw(0)), "snappy-raw"),
               class = "quibra_error_invalid_data")
})

test_that("the HTTP token br decodes through qb_decode_content()", {
  body <- qb_compress(qb_compress(bytes, "gzip"), "brotli")
  expect_identical(quibra::qb_decode_content(body, "gzip, BR"), bytes)
  expect_error(quibra::qb_decode_content(body, "gzip, br", max_output = 1000),
               class = "quibra_error_output_limit")
})
