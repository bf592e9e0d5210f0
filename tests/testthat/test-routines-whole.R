# quibra_compress and quibra_decompress: the result list, the argument
# converters, codec names and round trips.

test_that("a successful call returns the three-element result list", {
  x <- sample_bytes(3000)
  r <- compress_r(x, "identity")
  expect_result_list(r)
  expect_identical(r$status, st("QB_STREAM_END"))
  expect_identical(r$bytes, x)
  expect_identical(r$output_bytes, 3000)
  expect_identical(names(attributes(r)), "names")
})

test_that("identity round trips, including the empty input", {
  for (n in c(0, 1, 65535, 65536, 200001)) {
    x <- sample_bytes(n)
    enc <- compress_r(x, "identity")
    expect_identical(enc$status, 3L)
    dec <- decompress_r(enc$bytes, "identity")
    expect_result_list(dec)
    expect_identical(dec$status, 3L)
    expect_identical(dec$bytes, x)
    expect_identical(dec$output_bytes, as.double(n))
  }
})

test_that("max_output is refused unless a whole number from 0 to 2^53", {
  x <- sample_bytes(10)
  cases <- list(
    list(-1, 4L), list(1.5, 4L), list(NA_real_, 4L), list(NaN, 4L),
    list(Inf, 4L), list(-Inf, 4L), list(2^53, 3L), list(2^53 + 2, 4L),
    list(0, 3L), list(-0, 3L), list(10, 3L), list(10L, 3L)
  )
  for (case in cases) {
    r <- decompress_r(x, "identity", max_output = case[[1]])
    expect_result_list(r)
    expect_identical(r$status, case[[2]], info = format(case[[1]]))
    if (case[[2]] == 4L) {
      expect_length(r$bytes, 0L)
      expect_identical(r$output_bytes, 0)
    }
  }
})

test_that("max_ratio is refused when NA or negative; 0 means no limit", {
  x <- sample_bytes(10)
  cases <- list(list(NA_integer_, 4L), list(-1L, 4L), list(0L, 3L),
                list(1L, 3L), list(.Machine$integer.max, 3L))
  for (case in cases) {
    r <- decompress_r(x, "identity", max_ratio = case[[1]])
    expect_identical(r$status, case[[2]], info = format(case[[1]]))
  }
})

test_that("levels: NULL and empty select the default, NA is refused", {
  x <- sample_bytes(100)
  expect_identical(compress_r(x, "identity", NULL)$status, 3L)
  expect_identical(compress_r(x, "identity", integer())$status, 3L)
  expect_identical(compress_r(x, "identity", NA_integer_)$status, 4L)
  # identity has no levels besides 0: 1 is refused when the encoder is made.
  expect_identical(compress_r(x, "identity", 0L)$status, 3L)
  expect_identical(compress_r(x, "identity", 1L)$status, 4L)
})

test_that("unknown and declared-but-unregistered names are unsupported", {
  x <- sample_bytes(10)
  for (name in c("no-such-codec", "IDENTITY", "brotli", "snappy-raw",
                 NA_character_)) {
    for (r in list(compress_r(x, name), decompress_r(x, name))) {
      expect_result_list(r)
      expect_identical(r$status, st("QB_ERR_UNSUPPORTED"), info = name)
      expect_length(r$bytes, 0L)
      expect_identical(r$output_bytes, 0)
    }
  }
})

test_that("argument errors take precedence over an unknown name", {
  x <- sample_bytes(10)
  expect_identical(compress_r(x, "no-such-codec", NA_integer_)$status, 4L)
  expect_identical(decompress_r(x, "no-such-codec", max_output = -1)$status, 4L)
  expect_identical(decompress_r(x, "brotli", max_ratio = NA_integer_)$status, 4L)
})

test_that("only the first element of the codec vector is used", {
  x <- sample_bytes(10)
  expect_identical(compress_r(x, c("identity", "nope"))$status, 3L)
})

test_that("an output limit reached gives status 11, no bytes and the count", {
  x <- sample_bytes(5000)
  r <- decompress_r(x, "identity", max_output = 4999)
  expect_result_list(r)
  expect_identical(r$status, st("QB_ERR_OUTPUT_LIMIT"))
  expect_length(r$bytes, 0L)
  expect_identical(r$output_bytes, 4999)
  expect_identical(decompress_r(x, "identity", max_output = 5000)$bytes, x)
})

test_that("a ratio limit below the expansion of identity data is not hit", {
  x <- sample_bytes(5000)
  expect_identical(decompress_r(x, "identity", max_ratio = 1L)$status, 3L)
})

test_that("inputs of the wrong type are refused with an R error", {
  expect_error(compress_r(1:3, "identity"), "raw vector")
  expect_error(decompress_r("abc", "identity"), "raw vector")
  expect_error(compress_r(NULL, "identity"), "raw vector")
  expect_error(compress_r(raw(3), 1), "character vector")
  expect_error(compress_r(raw(3), character()), "character vector")
  expect_error(decompress_r(raw(3), NULL), "character vector")
  expect_identical(live_counts(), c(stream = 0, outbuf = 0))
})

test_that("R refuses a wrong argument count and a routine named by a string", {
  expect_error(.Call(routine("quibra_compress"), raw(1), "identity"),
               "Incorrect number of arguments")
  expect_error(.Call("quibra_compress", raw(1), "identity", NULL,
                     PACKAGE = "quibra"))
})
