# Shared data and expectations of the tests of the R functions.

# The built-in codecs, as the package lists them (its own provider).
api_codecs <- local({
  codecs <- qb_codecs()
  codecs$name[codecs$registered & codecs$provider %in% "quibra"]
})
# The deflate family's highest level: 12 when libdeflate is linked (its
# whole-buffer levels 10 to 12), else zlib's 9.
api_deflate_level_max <- local({
  codecs <- qb_codecs()
  codecs$level_max[codecs$name == "gzip"]
})
# Whether the R functions and the streams write a codec the same way, and so
# the same bytes: not the deflate family when libdeflate is linked (it
# writes whole buffers, zlib the streams), nor lz4-frame (a whole buffer is
# compressed where it lies, each block against the input before it; a
# stream 64 KiB at a time, against the copy the library keeps).
api_libdeflate <- "libdeflate" %in%
  names(.Call(get("quibra_vendored", envir = asNamespace("quibra"))))
api_same_bytes <- function(codec) {
  !(api_libdeflate && codec %in% c("deflate-raw", "zlib", "gzip")) &&
    codec != "lz4-frame"
}
# Output of the R functions compared with the stream's for the same input:
# the same bytes, or, where they are written differently, the same content
# both ways.
expect_same_output <- function(z, stream, x, codec, info = NULL) {
  if (api_same_bytes(codec)) {
    expect_identical(z, stream, info = info)
  } else {
    expect_identical(qb_decompress(stream, codec), x, info = info)
    expect_identical(qb_decompress(z, codec), x, info = info)
  }
}

# The codecs whose output detection is expected to recognise.
api_detectable <- c("zlib", "gzip", "zstd", "lz4-frame")

# Text with repetition (compressible) and a little of everything else.
api_text <- function() {
  words <- c("quibra", "compresses", "bytes", "with", "seven", "codecs",
             "\u00e9t\u00e9", "\u4e2d\u6587", "and", "checks", "them")
  set.seed(1)
  lines <- vapply(1:200, function(i) paste(sample(words, 12, TRUE),
                                           collapse = " "), "")
  enc2utf8(paste(lines, collapse = "\n"))
}

api_bytes <- function() {
  set.seed(2)
  c(charToRaw(api_text()), as.raw(sample(0:255, 3000, TRUE)), raw(2000))
}

api_text_bytes <- function() charToRaw(api_text())

# Flips the lowest bit of one byte.
api_flip <- function(bytes, at) {
  bytes[at] <- xor(bytes[at], as.raw(0x01))
  bytes
}

# Expects an error of the given kind and returns the condition, after
# checking its full class vector and the types of its fields.
expect_quibra_error <- function(object, kind, codec = NULL) {
  err <- expect_error(object, class = paste0("quibra_error_", kind))
  expect_identical(class(err), c(paste0("quibra_error_", kind),
                                 "quibra_error", "error", "condition"))
  expect_type(err$status, "integer")
  expect_type(err$codec, "character")
  expect_type(err$output_bytes, "double")
  if (!is.null(codec)) expect_identical(err$codec, codec)
  invisible(err)
}

# Runs a compression program of the system on `bytes` and returns its output
# (skips the test when the program is not installed).
api_tool_compress <- function(program, args, bytes) {
  skip_if_not(nzchar(Sys.which(program)), paste(program, "is not installed"))
  input <- tempfile()
  output <- tempfile()
  on.exit(unlink(c(input, output)))
  writeBin(bytes, input)
  status <- system2(program, c(args, shQuote(input)), stdout = output)
  expect_identical(status, 0L)
  readBin(output, "raw", file.size(output))
}

# The same data compressed by the usual programs, one entry per detectable
# codec.
api_tool_outputs <- function(bytes) {
  list(
    zlib = memCompress(bytes, "gzip"),
    gzip = api_tool_compress("gzip", c("-c", "-n"), bytes),
    zstd = api_tool_compress("zstd", c("-q", "-c"), bytes),
    "lz4-frame" = api_tool_compress("lz4", c("-q", "-c"), bytes)
  )
}
