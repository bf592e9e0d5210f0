# Batch forms: qb_compress_each() and qb_decompress_each().

test_that("lists round-trip with their names, as the single calls do", {
  x <- list(a = api_bytes(), b = raw(0), c = charToRaw("x"))
  for (codec in api_codecs) {
    z <- qb_compress_each(x, codec)
    expect_named(z, names(x))
    expect_identical(z, lapply(x, qb_compress, codec = codec), info = codec)
    expect_identical(qb_decompress_each(z, codec), x, info = codec)
  }
  expect_identical(qb_compress_each(list()), list())
  expect_identical(qb_decompress_each(list()), list())
  # Text elements are compressed as qb_compress() does; "auto" detects each
  # element's format.
  z <- list(qb_compress("hello", "gzip"), qb_compress_each(list("hi"))[[1]])
  expect_identical(qb_decompress_each(z),
                   list(charToRaw("hello"), charToRaw("hi")))
  expect_identical(qb_decompress_each(list(qb_compress(x$a)),
                                      expected_size = length(x$a)),
                   list(x$a))
})

test_that("a failing element is named by its index", {
  good <- qb_compress(api_bytes(), "zstd")
  err <- expect_quibra_error(
    qb_decompress_each(list(good, good, as.raw(1:9)), "zstd"), "invalid_data")
  expect_identical(err$index, 3L)
  expect_match(conditionMessage(err), "^element 3 of `x`: zstd decompression")
  err <- expect_quibra_error(
    qb_decompress_each(list(good, raw(3)), "auto"), "unsupported")
  expect_identical(err$index, 2L)
  err <- expect_quibra_error(
    qb_decompress_each(list(qb_compress(raw(1e5))), max_output = 10),
    "output_limit")
  expect_identical(err$index, 1L)
  expect_identical(err$output_bytes, 10)
  err <- expect_quibra_error(qb_compress_each(list(raw(1), 1)),
                             "invalid_argument")
  expect_identical(err$index, 2L)
})

test_that("arguments are checked once, without an index", {
  cases <- list(
    function() qb_compress_each(raw(3)),
    function() qb_compress_each(list(raw(1)), "nope"),
    function() qb_compress_each(list(raw(1)), "gzip", level = 13),
    function() qb_decompress_each("x"),
    function() qb_decompress_each(list(raw(1)), "zstd", max_output = -1),
    function() qb_decompress_each(list(raw(1)), "zstd", expected_size = -1)
  )
  for (i in seq_along(cases)) {
    err <- expect_error(cases[[i]](), class = "quibra_error")
    expect_null(err$index)
  }
  # An empty list still has its arguments checked.
  expect_error(qb_compress_each(list(), "nope"), class = "quibra_error_unsupported")
})

test_that("a character vector is a batch of strings, and texts come back as one", {
  x <- c(a = "first text", b = strrep("second ", 50), c = "", d = NA)
  z <- qb_compress_each(x, "zstd")
  expect_identical(names(z), names(x))
  expect_identical(z, lapply(x, qb_compress, codec = "zstd"))
  expect_identical(qb_decompress_each(z, as = "character"),
                   c(a = "first text", b = strrep("second ", 50), c = "", d = "NA"))
  expect_identical(qb_compress_each(list("one", c("two", "lines"))),
                   list(qb_compress("one"), qb_compress(c("two", "lines"))))
  # An output no string holds is an error naming its element.
  err <- expect_quibra_error(
    qb_decompress_each(list(z[[1]], qb_compress(as.raw(c(65, 0, 66)))),
                       as = "character"), "invalid_argument")
  expect_identical(err$index, 2L)
  expect_match(conditionMessage(err), "element 2 of `x`.*NUL")
})
