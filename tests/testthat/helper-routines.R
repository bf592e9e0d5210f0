# Helpers for the tests of the registered .Call routines.

# The registered routine object of a routine name (symbols are forced, so a
# routine is reached only through these objects).
routine <- function(name) get(name, envir = asNamespace("quibra"))
rcall <- function(name, ...) .Call(routine(name), ...)

st <- function(name) rcall("quibra_status_codes")[[name]]

live_counts <- function() {
  c(stream = rcall("quibra_test_stream_live"),
    outbuf = rcall("quibra_test_outbuf_live"))
}

compress_r <- function(x, codec, level = NULL) {
  rcall("quibra_compress", x, codec, level)
}

decompress_r <- function(x, codec, max_output = 0, max_ratio = 0L) {
  rcall("quibra_decompress", x, codec, max_output, max_ratio)
}

# quibra_test_stream with named arguments and the defaults of a plain run.
test_stream <- function(x, codec, encode = FALSE, chunk = 65536,
                        step = 65536, max_output = 0, max_ratio = 0L,
                        flush = 0, level = NULL, reject_trailing = TRUE,
                        concatenated = TRUE, expected = NULL) {
  rcall("quibra_test_stream", x, codec, encode, chunk, step, max_output,
        max_ratio, flush, level, reject_trailing, concatenated, expected)
}

# quibra_test_sequence over a list of rows c(operation, amount, capacity,
# mode).
test_sequence <- function(x, codec, rows, encode = FALSE, max_output = 0,
                          max_ratio = 0L, flags = 0L, expected = NULL,
                          level = NULL) {
  steps <- matrix(as.integer(unlist(rows)), ncol = 4, byrow = TRUE)
  rcall("quibra_test_sequence", x, codec, encode, steps, max_output,
        max_ratio, flags, expected, level)
}

expect_result_list <- function(r) {
  expect_type(r, "list")
  expect_named(r, c("status", "bytes", "output_bytes"))
  expect_type(r$status, "integer")
  expect_length(r$status, 1L)
  expect_type(r$bytes, "raw")
  expect_type(r$output_bytes, "double")
  expect_length(r$output_bytes, 1L)
}

# Deterministic, mildly compressible bytes.
sample_bytes <- function(n, seed = 1L) {
  if (n == 0) return(raw(0))
  as.raw((seq_len(n) * 7L + (seq_len(n) %/% 97L) * seed) %% 251L)
}

codec_registered <- function(name) isTRUE(rcall("quibra_codec_available", name))
