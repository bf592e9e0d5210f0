# The whole-buffer runner through quibra_test_stream: chunking, output
# steps, request refusals, and the owners that make abandoned runs leak-free.

test_that("one input byte and one output byte per call give the same result", {
  x <- sample_bytes(5000)
  for (encode in c(FALSE, TRUE)) {
    r <- test_stream(x, "identity", encode = encode, chunk = 1, step = 1)
    expect_result_list(r)
    expect_identical(r$status, 3L)
    expect_identical(r$bytes, x)
    expect_identical(attr(r, "consumed"), 5000)
  }
})

test_that("the empty input finishes on the first call", {
  for (encode in c(FALSE, TRUE)) {
    r <- test_stream(raw(0), "identity", encode = encode)
    expect_identical(r$status, 3L)
    expect_length(r$bytes, 0L)
    expect_identical(attr(r, "consumed"), 0)
  }
})

test_that("periodic flushes and every chunk size reach the same output", {
  x <- sample_bytes(10000)
  for (chunk in c(1, 7, 4096, 10000, 1e6)) {
    r <- test_stream(x, "identity", encode = TRUE, chunk = chunk, step = 333,
                     flush = 3)
    expect_identical(r$status, 3L, info = chunk)
    expect_identical(r$bytes, x, info = chunk)
  }
})

test_that("a zero chunk size or output step is refused with nothing consumed", {
  before <- live_counts()
  for (args in list(c(chunk = 0, step = 1), c(chunk = 1, step = 0))) {
    r <- test_stream(sample_bytes(10), "identity", chunk = args[["chunk"]],
                     step = args[["step"]])
    expect_identical(r$status, 4L)
    expect_length(r$bytes, 0L)
    expect_identical(attr(r, "consumed"), 0)
  }
  expect_identical(live_counts(), before)
})

test_that("a codec that cannot be created reports the creation status", {
  r <- test_stream(sample_bytes(10), "brotli")
  expect_identical(r$status, 5L)
  expect_identical(attr(r, "consumed"), 0)
  r <- test_stream(sample_bytes(10), "identity", encode = TRUE, level = 3L)
  expect_identical(r$status, 4L)
})

test_that("converted arguments are refused in order, before the codec name", {
  x <- sample_bytes(10)
  refusals <- list(
    list(level = NA_integer_), list(max_output = 0.5),
    list(max_ratio = -1L), list(chunk = -1), list(step = Inf),
    list(flush = 1.5), list(expected = -1)
  )
  for (args in refusals) {
    r <- do.call(test_stream, c(list(x, "no-such-codec"), args))
    expect_identical(r$status, 4L, info = names(args))
    expect_null(attr(r, "consumed"), info = names(args))
  }
  expect_identical(test_stream(x, "no-such-codec")$status, 5L)
  # The truncating rule keeps the whole part of a size.
  expect_identical(test_stream(x, "identity", chunk = 2.9)$bytes, x)
})

test_that("the output limit keeps the bytes produced before it", {
  x <- sample_bytes(1000)
  r <- test_stream(x, "identity", chunk = 10, max_output = 995)
  expect_identical(r$status, 11L)
  expect_identical(r$bytes, x[1:995])
  expect_identical(r$output_bytes, 995)
})

test_that("an expected size is enforced when given", {
  x <- sample_bytes(1000)
  expect_identical(test_stream(x, "identity", expected = 1000)$status, 3L)
  for (expected in c(999, 1001)) {
    r <- test_stream(x, "identity", expected = expected)
    expect_identical(r$status, st("QB_ERR_INVALID_DATA"), info = expected)
  }
})

test_that("completed calls leave both live counts unchanged", {
  before <- live_counts()
  x <- sample_bytes(70000)
  compress_r(x, "identity")
  decompress_r(x, "identity", max_output = 100)
  test_stream(x, "identity", chunk = 3, step = 5)
  test_stream(x, "identity", step = 0)
  expect_identical(live_counts(), before)
})

test_that("an abandoned run leaks nothing once R has collected its owners", {
  x <- sample_bytes(8e6)
  before <- live_counts()
  abandoned <- FALSE
  # The elapsed-time limit is checked at the runner's interrupt check; a few
  # attempts guard against R's own evaluator noticing the limit first, or
  # a collection running the finalizers before the counts are read.
  for (attempt in 1:10) {
    msg <- tryCatch({
      setTimeLimit(elapsed = 0.02, transient = TRUE)
      test_stream(x, "identity", chunk = 1, step = 1)
      "completed"
    }, error = function(e) conditionMessage(e), finally = setTimeLimit())
    if (msg != "completed" && all(live_counts() == before + 1)) {
      abandoned <- TRUE
      break
    }
  }
  expect_true(abandoned)
  expect_match(msg, "time limit")
  invisible(gc())
  expect_identical(live_counts(), before)
  # The module works normally afterwards.
  expect_identical(decompress_r(x[1:10], "identity")$bytes, x[1:10])
})
