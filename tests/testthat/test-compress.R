test_that("raw and character data round-trip through every codec", {
  bytes <- api_bytes()
  text <- api_text()
  for (codec in api_codecs) {
    z <- qb_compress(bytes, codec)
    expect_type(z, "raw")
    expect_identical(qb_decompress(z, codec), bytes, info = codec)
    expect_identical(qb_decompress(qb_compress(text, codec), codec,
                                   as = "character"),
                     text, info = codec)
    expect_identical(qb_decompress(qb_compress(raw(), codec), codec), raw(),
                     info = codec)
  }
})

test_that("a character vector is joined with newlines, like memCompress", {
  z <- qb_compress(c("first", "second", NA), "gzip")
  expect_identical(qb_decompress(z, as = "character"), "first\nsecond\nNA")
  expect_identical(qb_decompress(z),
                   memDecompress(memCompress(c("first", "second", NA), "none"),
                                 "none"))
})

test_that("levels change the output and stay within the codec's range", {
  text <- api_text()
  fast <- qb_compress(text, "zstd", level = 1)
  best <- qb_compress(text, "zstd", level = 19)
  expect_lt(length(best), length(fast))
  expect_identical(qb_compress(text, "gzip", level = 6L),
                   qb_compress(text, "gzip"))
  expect_identical(qb_decompress(best, as = "character"), text)

  for (level in list(10, -1, 1.5, NA, "9", c(1, 2), Inf)) {
    err <- expect_quibra_error(qb_compress(text, "gzip", level = level),
                               "invalid_argument", codec = "gzip")
    expect_match(conditionMessage(err), "from 0 to 9", fixed = TRUE)
  }
  expect_quibra_error(qb_compress(text, "identity", level = 1),
                      "invalid_argument", codec = "identity")
})

test_that("auto decompresses every detectable format made by the usual tools", {
  data <- charToRaw(api_text())
  made <- api_tool_outputs(data)
  expect_setequal(names(made), api_detectable)
  for (codec in names(made)) {
    expect_identical(qb_decompress(made[[codec]]), data, info = codec)
    expect_identical(qb_decompress(made[[codec]], codec), data, info = codec)
  }
})

test_that("auto refuses data without a signature and asks for a codec name", {
  data <- charToRaw(api_text())
  for (codec in c("deflate-raw", "lz4-block")) {
    err <- expect_quibra_error(qb_decompress(qb_compress(data, codec)),
                               "unsupported")
    expect_match(conditionMessage(err), "name the codec", fixed = TRUE)
    expect_identical(err$codec, NA_character_)
  }
  expect_quibra_error(qb_decompress(raw()), "unsupported")
})

test_that("concatenated gzip members and zstd frames decode as one output", {
  a <- charToRaw("first part, ")
  b <- charToRaw("second part")
  expect_identical(qb_decompress(c(qb_compress(a, "gzip"),
                                   qb_compress(b, "gzip"))), c(a, b))
  expect_identical(qb_decompress(c(qb_compress(a, "zstd"),
                                   qb_compress(b, "zstd"))), c(a, b))
})

test_that("max_output stops decompression at the limit, and Inf means none", {
  data <- raw(100000)
  z <- qb_compress(data, "gzip")
  expect_identical(qb_decompress(z, max_output = 100000), data)
  expect_identical(qb_decompress(z, max_output = Inf), data)
  err <- expect_quibra_error(qb_decompress(z, max_output = 99999),
                             "output_limit", codec = "gzip")
  expect_identical(err$status, 11L)
  expect_identical(err$output_bytes, 99999)
  expect_match(conditionMessage(err),
               "gzip decompression failed: output size limit exceeded (max_output = 99,999 bytes)",
               fixed = TRUE)
})

test_that("max_ratio stops data that expands too much", {
  z <- qb_compress(raw(100000), "zstd")
  err <- expect_quibra_error(qb_decompress(z, "zstd", max_ratio = 10),
                             "ratio_limit", codec = "zstd")
  expect_identical(err$status, 12L)
  expect_lte(err$output_bytes, 100000)
  expect_identical(qb_decompress(z, max_ratio = 100000), raw(100000))
})

test_that("as = \"character\" refuses output with an embedded NUL", {
  z <- qb_compress(as.raw(c(0x61, 0x00, 0x62)), "zstd")
  err <- expect_quibra_error(qb_decompress(z, as = "character"),
                             "invalid_argument", codec = "zstd")
  expect_match(conditionMessage(err), "byte 2 of 3 is NUL", fixed = TRUE)
  expect_identical(err$output_bytes, 3)
  expect_identical(qb_decompress(z, as = "raw"), as.raw(c(0x61, 0x00, 0x62)))
})

test_that("bad arguments fail before any work, with invalid_argument", {
  z <- qb_compress("some text", "gzip")
  corrupt <- as.raw(c(0x1f, 0x8b, 0x09, 0x00))
  cases <- list(
    function() qb_compress(1:10),
    function() qb_compress(list(as.raw(1))),
    function() qb_compress("x", codec = NA_character_),
    function() qb_compress("x", codec = c("gzip", "zstd")),
    function() qb_decompress("text"),
    function() qb_decompress(z, codec = 3),
    function() qb_decompress(z, as = "string"),
    function() qb_decompress(corrupt, "gzip", max_output = -1),
    function() qb_decompress(corrupt, "gzip", max_output = NA),
    function() qb_decompress(corrupt, "gzip", max_output = 0),
    function() qb_decompress(corrupt, "gzip", max_output = 1.5),
    function() qb_decompress(corrupt, "gzip", max_output = 2^53 + 2),
    function() qb_decompress(corrupt, "gzip", max_output = "100"),
    function() qb_decompress(corrupt, "gzip", max_ratio = -1),
    function() qb_decompress(corrupt, "gzip", max_ratio = NA_integer_),
    function() qb_decompress(corrupt, "gzip", max_ratio = 2^31),
    function() qb_decompress(corrupt, "gzip", max_ratio = c(10, 20))
  )
  for (i in seq_along(cases)) {
    err <- expect_quibra_error(cases[[i]](), "invalid_argument")
    expect_identical(err$status, 4L, info = i)
    expect_identical(err$output_bytes, 0, info = i)
  }
  expect_identical(qb_decompress(z, max_output = 2^53, max_ratio = 1000L),
                   charToRaw("some text"))
})

test_that("unknown and unavailable codecs fail with unsupported", {
  err <- expect_quibra_error(qb_compress("x", "GZIP"), "unsupported",
                             codec = "GZIP")
  expect_identical(err$status, 5L)
  expect_match(conditionMessage(err), "did you mean \"gzip\"", fixed = TRUE)
  expect_quibra_error(qb_decompress(raw(4), "no-such-codec"), "unsupported")
  expect_quibra_error(qb_compress("x", "brotli"), "unsupported",
                      codec = "brotli")
  expect_quibra_error(qb_compress("x", "auto"), "unsupported")
})
