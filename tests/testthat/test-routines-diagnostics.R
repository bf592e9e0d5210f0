# Diagnostic routines (quibra_test_*).

test_that("scripted sequences report each step", {
  x <- sample_bytes(10)
  cases <- list(
    list(rows = list(c(5, 0, 0, 2)), status = 4L),
    list(rows = list(c(4, 0, 0, 0), c(1, 10, 10, 0)), status = c(-1L, 4L)),
    list(rows = list(c(4, 0, 0, 0), c(2, 0, 0, 0)), status = c(-1L, 4L)),
    list(rows = list(c(3, 7, 0, 0), c(1, 0, 0, 0), c(1, 10, 10, 2)),
         status = c(-1L, 7L, 7L)),
    list(rows = list(c(3, 7, 0, 0), c(1, 0, 0, 0), c(2, 0, 0, 0),
                     c(1, 10, 10, 2)),
         status = c(-1L, 7L, 0L, 3L)),
    list(rows = list(c(1, 10, 4, 0), c(1, 10, 10, 2)), status = c(2L, 3L)),
    list(rows = list(c(1, 10, 10, 7)), status = 4L),
    list(rows = list(c(9, 0, 0, 0)), status = -1L)
  )
  for (case in cases) {
    for (encode in c(FALSE, TRUE)) {
      r <- test_sequence(x, "identity", case$rows, encode = encode)
      expect_result_list(r)
      expect_identical(r$status, 0L)
      expect_identical(attr(r, "steps_status"), case$status,
                       info = deparse(case$rows))
    }
  }
})

test_that("a sequence reports consumed and produced bytes per step", {
  x <- sample_bytes(10)
  r <- test_sequence(x, "identity", list(c(1, 3, 2, 0), c(1, 100, 8, 2)))
  expect_identical(attr(r, "steps_consumed"), c(2, 8))
  expect_identical(attr(r, "steps_produced"), c(2, 8))
  expect_identical(r$bytes, x)
  # A reset moves the input position to its amount.
  r <- test_sequence(x, "identity", list(c(1, 4, 4, 0), c(2, 6, 0, 0),
                                         c(1, 10, 10, 2)))
  expect_identical(attr(r, "steps_status"), c(1L, 0L, 3L))
  expect_identical(r$bytes, c(x[1:4], x[7:10]))
})

test_that("sequence refusals come without attributes", {
  x <- sample_bytes(10)
  refused <- list(
    list(rows = list(c(1, -1, 0, 0))), list(rows = list(c(2, 0, -1, 0))),
    list(rows = list(c(1, NA, 5, 0))),
    list(rows = list(c(1, 5, 5, 0)), max_output = -1),
    list(rows = list(c(1, 5, 5, 0)), expected = 0.5))
  for (case in refused) {
    r <- do.call(test_sequence, c(list(x, "identity"), case))
    expect_identical(r$status, 4L)
    expect_null(attr(r, "steps_status"))
  }
  bad_steps <- list(1:4, matrix(1:6, ncol = 3), matrix(c(1, 0, 0, 0), ncol = 4))
  for (steps in bad_steps) {
    r <- rcall("quibra_test_sequence", x, "identity", FALSE, steps, 0, 0L, 0L,
               NULL, NULL)
    expect_identical(r$status, 4L)
  }
  expect_identical(test_sequence(x, "nope", list(c(1, -1, 0, 0)))$status, 5L)
  r <- test_sequence(x, "identity", list(c(1, 1, 1, 0)), encode = TRUE,
                     level = 5L)
  expect_identical(r$status, 4L)
})

test_that("a sequence without rows creates and frees the stream", {
  r <- rcall("quibra_test_sequence", raw(0), "identity", FALSE,
             matrix(integer(), ncol = 4), 0, 0L, 0L, NULL, NULL)
  expect_identical(r$status, 0L)
  expect_identical(attr(r, "steps_status"), integer())
  expect_identical(attr(r, "steps_consumed"), double())
  expect_identical(attr(r, "steps_produced"), double())
})

test_that("the decoder limits apply inside a sequence", {
  x <- sample_bytes(10)
  r <- test_sequence(x, "identity", list(c(1, 10, 10, 2)), max_output = 6)
  expect_identical(attr(r, "steps_status"), 11L)
  r <- test_sequence(x, "identity", list(c(1, 10, 10, 2)), expected = 9)
  expect_identical(attr(r, "steps_status"), 6L)
})

test_that("the encoder reset encodes the input again", {
  x <- sample_bytes(1000)
  r <- rcall("quibra_test_encoder_reset", x, "identity", NULL, 0L)
  expect_result_list(r)
  expect_identical(r$status, 0L)
  expect_identical(r$bytes, x)
  # The second level is refused by the reset, the first by the encoder.
  expect_identical(rcall("quibra_test_encoder_reset", x, "identity", NULL,
                         1L)$status, 4L)
  expect_identical(rcall("quibra_test_encoder_reset", x, "identity", 1L,
                         NULL)$status, 4L)
  expect_identical(rcall("quibra_test_encoder_reset", x, "identity", NULL,
                         NA_integer_)$status, 4L)
  expect_identical(rcall("quibra_test_encoder_reset", x, "brotli", NULL,
                         NULL)$status, 5L)
})

test_that("the decoder reset decodes both inputs back to back", {
  a <- sample_bytes(700)
  b <- sample_bytes(300, seed = 3L)
  r <- rcall("quibra_test_decoder_reset", a, b, "identity", 0)
  expect_identical(r$status, 0L)
  expect_identical(r$bytes, c(a, b))
  expect_identical(attr(r, "first_status"), 0L)
  expect_identical(attr(r, "first_n"), 700)
  # A limit hit by the first input is cleared by the reset.
  r <- rcall("quibra_test_decoder_reset", a, b, "identity", 500)
  expect_identical(attr(r, "first_status"), 11L)
  expect_identical(attr(r, "first_n"), 500)
  expect_identical(r$status, 0L)
  expect_identical(r$bytes, c(a[1:500], b))
  expect_identical(rcall("quibra_test_decoder_reset", a, b, "identity",
                         -1)$status, 4L)
})

test_that("resetting a decoder to another codec is refused", {
  rc <- function(a, b) rcall("quibra_test_decoder_reset_codec", a, b)$status
  expect_identical(rc("identity", "identity"), 0L)
  expect_identical(rc("identity", "brotli"), 4L)
  expect_identical(rc("identity", "nope"), 5L)
  expect_identical(rc("brotli", "identity"), 5L)
})

test_that("one-shot decompression honours the buffer size and expected size", {
  x <- sample_bytes(100)
  d1 <- function(cap, expected = NULL) {
    rcall("quibra_test_decompress_one", x, "identity", cap, expected)
  }
  expect_identical(d1(100)$status, 0L)
  expect_identical(d1(100)$bytes, x)
  expect_identical(d1(2.9e2)$bytes, x)
  r <- d1(99)
  expect_identical(r$status, 11L)
  expect_identical(r$output_bytes, 99)
  expect_identical(d1(0)$status, 11L)
  expect_identical(d1(100, 100)$status, 0L)
  expect_identical(d1(200, 99)$status, 6L)
  expect_identical(d1(-1)$status, 4L)
  expect_identical(d1(100, 1.5)$status, 4L)
  expect_identical(rcall("quibra_test_decompress_one", x, "nope", 100,
                         NULL)$status, 5L)
})

test_that("one-shot compression fits the bound and fails below it", {
  x <- sample_bytes(100)
  c1 <- function(adjust, input = x) {
    rcall("quibra_test_compress_one", input, "identity", NULL, adjust)
  }
  r <- c1(0)
  expect_identical(r$status, 0L)
  expect_identical(attr(r, "bound"), 100)
  expect_true(attr(r, "bound") >= r$output_bytes)
  expect_identical(r$bytes, x)
  expect_identical(c1(5)$status, 0L)
  expect_identical(c1(-1)$status, 11L)
  r <- c1(-100)
  expect_identical(r$status, 11L)
  expect_identical(r$output_bytes, 0)
  expect_identical(c1(-1e6)$status, 11L)
  expect_identical(c1(0, raw(0))$status, 0L)
  for (bad in list(NA_real_, NaN, Inf, -Inf)) {
    r <- c1(bad)
    expect_identical(r$status, 4L)
    expect_null(attr(r, "bound"))
  }
})

test_that("the compress bound is reported also for an error", {
  b <- function(codec, level, size) {
    r <- rcall("quibra_test_compress_bound", codec, level, size)
    c(r$status, attr(r, "bound"))
  }
  expect_identical(b("identity", NULL, 12345), c(0, 12345))
  expect_identical(b("identity", 3L, 10), c(4, 0))
  expect_identical(b("brotli", NULL, 10), c(5, 0))
  expect_identical(rcall("quibra_test_compress_bound", "identity", NULL, -1)$status,
                   4L)
  expect_identical(rcall("quibra_test_compress_bound", "identity",
                         NA_integer_, 1)$status, 4L)
})

test_that("the growth rule overflows at the top of the 64-bit range", {
  expect_identical(rcall("quibra_test_grow", TRUE)$status, 10L)
  expect_identical(rcall("quibra_test_grow", FALSE)$status, 0L)
  expect_identical(rcall("quibra_test_grow", NA)$status, 0L)
  ge <- function(d, e) rcall("quibra_test_grow_edge", d, e)
  expect_identical(ge(0, 1), c(10, NA))
  expect_identical(ge(0, 0), c(0, 0))
  # From 2^63 up the capacity is not doubled: the need is met exactly.
  expect_identical(ge(5000, 1), c(0, 4999))
  expect_identical(ge(5000, 5000), c(0, 0))
  expect_identical(ge(5000, 5001), c(10, NA))
  expect_identical(ge(-1, 1), c(4, NA))
  expect_identical(ge(1, NA), c(4, NA))
})

test_that("effective fast and best levels of reduced descriptors", {
  vl <- function(k) rcall("quibra_test_vtable_levels", k)
  expect_identical(vl(0L), c(1L, 9L))
  expect_identical(vl(1L), c(6L, 6L))
  expect_identical(vl(2L), c(6L, 6L))
  expect_null(vl(3L))
  expect_null(vl(NA_integer_))
})

test_that("a short information record keeps its caller's level fields", {
  info <- function(codec, short) rcall("quibra_test_info_short", codec, short)
  expect_identical(info("identity", TRUE), c(0L, 0L, 0L, -999L, -888L))
  expect_identical(info("identity", FALSE), c(0L, 0L, 0L, 0L, 0L))
  expect_identical(info("nope", FALSE), c(5L, 0L, 0L, -999L, -888L))
  expect_identical(info("brotli", NA), c(5L, 0L, 0L, -999L, -888L))
})

test_that("the override hooks return the previous value and 0 removes it", {
  expect_identical(rcall("quibra_test_deflate_slice", 1), 0)
  expect_identical(rcall("quibra_test_deflate_slice", 0), 1)
  expect_identical(rcall("quibra_test_deflate_slice", 7.9), 0)
  for (cleared in list(NA_real_, NaN, 0.5, -3, 2147483648)) {
    expect_identical(rcall("quibra_test_deflate_slice", cleared), 7)
    expect_identical(rcall("quibra_test_deflate_slice", 7), 0)
  }
  expect_identical(rcall("quibra_test_deflate_slice", 0), 7)

  # Values above 2^31 - 1 remove the override, like 0.
  expect_identical(rcall("quibra_test_lz4b_ceilings", 5, 3e9), c(0, 0))
  expect_identical(rcall("quibra_test_lz4b_ceilings", 1000.7, 6), c(5, 0))
  expect_identical(rcall("quibra_test_lz4b_ceilings", 0, 0), c(1000, 6))
  expect_identical(rcall("quibra_test_lz4b_ceilings", NA, -1), c(0, 0))
})

test_that("every slot of the function table is the module's own operation", {
  id <- rcall("quibra_test_api_table_identity")
  expect_identical(names(id), c(
    "codec_lookup", "codec_from_content_encoding", "codec_available",
    "codec_get_info", "codec_list", "sniff", "encoder_new", "encoder_process",
    "encoder_reset", "encoder_free", "decoder_new", "decoder_process",
    "decoder_reset", "decoder_free", "compress_bound", "compress_one",
    "decompress_one", "status_string", "abi", "register_codec"))
  expect_true(all(id))
})

test_that("the live counters are doubles, unchanged by the diagnostics", {
  before <- live_counts()
  expect_type(before, "double")
  x <- sample_bytes(100)
  test_sequence(x, "identity", list(c(1, 10, 10, 2)))
  rcall("quibra_test_decoder_reset", x, x, "identity", 0)
  rcall("quibra_test_encoder_reset", x, "identity", NULL, NULL)
  expect_identical(live_counts(), before)
})
