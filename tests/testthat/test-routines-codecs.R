# The routines over the built-in codecs, with data made by real tools where
# the format allows (the gzip, zstd and lz4 programs, R's own zlib).

tool_compress <- function(x, program, args = character()) {
  skip_if(Sys.which(program) == "", paste(program, "is not installed"))
  src <- tempfile()
  on.exit(unlink(src))
  writeBin(x, src)
  dst <- tempfile()
  on.exit(unlink(dst), add = TRUE)
  system2(program, c(args, "-c", shQuote(src)), stdout = dst, stderr = FALSE)
  readBin(dst, "raw", file.size(dst))
}

gzip_tool <- function(x) tool_compress(x, "gzip", "-n")

builtins <- c("identity", "deflate-raw", "zlib", "gzip", "zstd", "lz4-frame",
              "lz4-block")

test_that("after loading, the seven built-ins are registered", {
  # Each registration moves the generation on; other packages may have
  # registered codecs of their own in this session.
  expect_gte(rcall("quibra_registry_generation"), length(builtins))
  for (name in builtins) expect_true(codec_registered(name), info = name)
})

test_that("every built-in codec round trips through compress and decompress", {
  for (n in c(0, 1, 1000, 150000)) {
    x <- sample_bytes(n)
    for (codec in builtins) {
      enc <- compress_r(x, codec)
      expect_identical(enc$status, 3L, info = paste(codec, n))
      dec <- decompress_r(enc$bytes, codec)
      expect_identical(dec$status, 3L, info = paste(codec, n))
      expect_identical(dec$bytes, x, info = paste(codec, n))
    }
  }
})

test_that("data made by the gzip, zstd and lz4 programs and R's zlib decode", {
  x <- sample_bytes(100000)
  cases <- list(
    list("gzip", gzip_tool(x)),
    list("zstd", tool_compress(x, "zstd", "-q")),
    list("lz4-frame", tool_compress(x, "lz4", "-q")),
    list("zlib", memCompress(x, "gzip"))
  )
  for (case in cases) {
    r <- decompress_r(case[[2]], case[[1]])
    expect_identical(r$status, 3L, info = case[[1]])
    expect_identical(r$bytes, x, info = case[[1]])
  }
})

test_that("the empty input compresses to one complete gzip member", {
  r <- compress_r(raw(0), "gzip")
  expect_identical(r$status, 3L)
  expect_identical(r$bytes[1:2], as.raw(c(0x1f, 0x8b)))
  expect_identical(memDecompress(r$bytes, "gzip"), raw(0))
  expect_identical(decompress_r(r$bytes, "gzip")$bytes, raw(0))
})

test_that("gzip levels outside the range are refused when the encoder is made", {
  x <- sample_bytes(100)
  for (level in list(as.integer(api_deflate_level_max + 1), -1L, 9.5)) {
    expect_identical(compress_r(x, "gzip", level)$status,
                     if (identical(level, 9.5)) 3L else 4L)
  }
  expect_identical(compress_r(x, "gzip", NA_integer_)$status, 4L)
  expect_identical(compress_r(x, "GZIP")$status, 5L)
})

test_that("the output limit stops gzip one byte short of the decoded size", {
  x <- sample_bytes(200000)
  z <- gzip_tool(x)
  r <- decompress_r(z, "gzip", max_output = length(x) - 1)
  expect_result_list(r)
  expect_identical(r$status, st("QB_ERR_OUTPUT_LIMIT"))
  expect_length(r$bytes, 0L)
  expect_identical(r$output_bytes, length(x) - 1)
  expect_identical(decompress_r(z, "gzip", max_output = length(x))$bytes, x)
  expect_identical(decompress_r(z, "gzip", max_ratio = 1L)$status,
                   st("QB_ERR_RATIO_LIMIT"))
})

test_that("trailing bytes are refused and concatenated members accepted", {
  x <- sample_bytes(5000)
  zs <- compress_r(x, "zstd")$bytes
  r <- decompress_r(c(zs, as.raw(0)), "zstd")
  expect_identical(r$status, st("QB_ERR_TRAILING"))
  expect_length(r$bytes, 0L)
  y <- sample_bytes(3000, seed = 5L)
  r <- decompress_r(c(gzip_tool(x), gzip_tool(y)), "gzip")
  expect_identical(r$status, 3L)
  expect_identical(r$bytes, c(x, y))
})

test_that("the runner hands gzip one byte at a time with the same result", {
  x <- sample_bytes(20000)
  z <- gzip_tool(x)
  r <- test_stream(z, "gzip", chunk = 1)
  expect_identical(r$status, 3L)
  expect_identical(r$bytes, decompress_r(z, "gzip")$bytes)
  expect_identical(attr(r, "consumed"), as.double(length(z)))
  r <- test_stream(z, "gzip", chunk = 1, step = 0)
  expect_identical(r$status, 4L)
  expect_identical(attr(r, "consumed"), 0)
})

test_that("a gzip stream cut in its trailer is truncated, with all its output", {
  x <- sample_bytes(20000)
  z <- gzip_tool(x)
  for (cut in c(1, 4, 7)) {
    r <- test_stream(z[seq_len(length(z) - cut)], "gzip")
    expect_identical(r$status, st("QB_ERR_TRUNCATED"), info = cut)
    expect_identical(r$bytes, x, info = cut)
  }
})

test_that("a stream ending before input in a later chunk is trailing", {
  x <- sample_bytes(3000)
  z <- gzip_tool(x)
  extra <- gzip_tool(sample_bytes(10, seed = 9L))
  both <- c(z, extra)
  r <- test_stream(both, "gzip", chunk = length(z), concatenated = FALSE)
  expect_identical(r$status, st("QB_ERR_TRAILING"))
  expect_identical(attr(r, "consumed"), as.double(length(z)))
  r <- test_stream(both, "gzip", chunk = length(z), concatenated = FALSE,
                   reject_trailing = FALSE)
  expect_identical(r$status, 3L)
  expect_identical(r$bytes, x)
  expect_identical(attr(r, "consumed"), as.double(length(z)))
})

test_that("flushing a codec that cannot flush fails on the first call", {
  x <- sample_bytes(1000)
  r <- test_stream(x, "lz4-block", encode = TRUE, chunk = 100, flush = 1)
  expect_identical(r$status, st("QB_ERR_UNSUPPORTED"))
  for (codec in c("gzip", "zstd", "lz4-frame")) {
    r <- test_stream(x, codec, encode = TRUE, chunk = 100, flush = 3)
    expect_identical(r$status, 3L, info = codec)
    expect_identical(decompress_r(r$bytes, codec)$bytes, x, info = codec)
  }
})

test_that("an encoder reset to level 9 matches a level 9 compression", {
  x <- sample_bytes(50000)
  r <- rcall("quibra_test_encoder_reset", x, "gzip", 1L, 9L)
  expect_identical(r$status, 0L)
  expect_identical(r$bytes, compress_r(x, "gzip", 9L)$bytes)
  expect_identical(rcall("quibra_test_encoder_reset", x, "gzip", 1L,
                         as.integer(api_deflate_level_max + 1))$status, 4L)
})

test_that("a decoder reset clears the failure of the first input", {
  x <- sample_bytes(4000)
  z <- gzip_tool(x)
  r <- rcall("quibra_test_decoder_reset", z, z, "gzip", 0)
  expect_identical(r$status, 0L)
  expect_identical(r$bytes, c(x, x))
  expect_identical(attr(r, "first_status"), 0L)
  expect_identical(attr(r, "first_n"), 4000)
  bad <- z
  bad[length(bad) - 5] <- xor(bad[length(bad) - 5], as.raw(0xff))  # CRC-32
  r <- rcall("quibra_test_decoder_reset", bad, z, "gzip", 0)
  expect_identical(attr(r, "first_status"), st("QB_ERR_CHECKSUM"))
  expect_identical(r$status, 0L)
  expect_identical(utils::tail(r$bytes, 4000), x)
  expect_identical(
    rcall("quibra_test_decoder_reset_codec", "gzip", "zlib")$status, 4L)
  expect_identical(
    rcall("quibra_test_decoder_reset_codec", "zstd", "zstd")$status, 0L)
})

test_that("one-shot buffers at the bound succeed and below it fail", {
  x <- sample_bytes(10000)
  for (codec in builtins) {
    r <- rcall("quibra_test_compress_one", x, codec, NULL, 0)
    expect_identical(r$status, 0L, info = codec)
    expect_true(attr(r, "bound") >= r$output_bytes, info = codec)
    r0 <- rcall("quibra_test_compress_one", x, codec, NULL, -attr(r, "bound"))
    expect_identical(r0$status, st("QB_ERR_OUTPUT_LIMIT"), info = codec)
    d <- rcall("quibra_test_decompress_one", r$bytes, codec, length(x), NULL)
    expect_identical(d$status, 0L, info = codec)
    expect_identical(d$bytes, x, info = codec)
    d <- rcall("quibra_test_decompress_one", r$bytes, codec, length(x) - 1,
               NULL)
    expect_identical(d$status, st("QB_ERR_OUTPUT_LIMIT"), info = codec)
  }
})

test_that("information records of gzip, short and full", {
  expect_identical(rcall("quibra_test_info_short", "gzip", TRUE),
                   c(0L, 0L, 6L, -999L, -888L))
  expect_identical(rcall("quibra_test_info_short", "gzip", FALSE),
                   c(0L, 0L, 6L, 1L, 9L))
})

test_that("the deflate slice and LZ4-block ceilings act on later streams", {
  x <- sample_bytes(3000)
  expect_identical(rcall("quibra_test_deflate_slice", 1), 0)
  on.exit(rcall("quibra_test_deflate_slice", 0), add = TRUE)
  z <- compress_r(x, "gzip")
  expect_identical(z$status, 3L)
  expect_identical(decompress_r(z$bytes, "gzip")$bytes, x)
  expect_identical(rcall("quibra_test_deflate_slice", 0), 1)

  block <- compress_r(x, "lz4-block")$bytes
  expect_identical(rcall("quibra_test_lz4b_ceilings", 5, 6), c(0, 0))
  on.exit(rcall("quibra_test_lz4b_ceilings", 0, 0), add = TRUE)
  # Input beyond the ceilings: refused by the encoder, unsupported to decode.
  expect_identical(compress_r(x, "lz4-block")$status, 4L)
  expect_identical(compress_r(x[1:5], "lz4-block")$status, 3L)
  expect_identical(decompress_r(block, "lz4-block")$status, 5L)
  expect_identical(rcall("quibra_test_lz4b_ceilings", 0, 0), c(5, 6))
  expect_identical(decompress_r(block, "lz4-block")$bytes, x)
})

test_that("the codec table describes the built-in codecs", {
  t <- rcall("quibra_codec_table")
  expect_true(all(builtins %in% t[[1]]))
  row <- function(name) lapply(t, `[[`, match(name, t[[1]]))
  zstd <- row("zstd")
  expect_identical(unlist(zstd[5:9]), c(-131072L, 22L, 3L, 1L, 19L))
  expect_true(zstd[[10]])
  expect_identical(zstd[[12]], "zstd")
  zlib <- row("zlib")
  expect_true(zlib[[10]])
  expect_identical(zlib[[12]], "deflate")
  lz4b <- row("lz4-block")
  expect_identical(unlist(lz4b[c(2, 10, 11)]), c(TRUE, FALSE, FALSE))
  expect_identical(lz4b[[12]], NA_character_)
  for (name in builtins) expect_identical(row(name)[[13]], "quibra")
})

test_that("formats are detected from their first bytes", {
  cases <- list(
    list(c(0x1f, 0x8b), "gzip"), list(c(0x28, 0xb5, 0x2f, 0xfd), "zstd"),
    list(c(0x78, 0x9c), "zlib"), list(c(0x04, 0x22, 0x4d, 0x18), "lz4-frame"),
    list(c(0, 0), NA_character_), list(integer(), NA_character_))
  for (case in cases) {
    expect_identical(rcall("quibra_detect", as.raw(case[[1]])), case[[2]],
                     info = case[[2]])
  }
  expect_identical(rcall("quibra_detect", gzip_tool(raw(10))), "gzip")
})

test_that("library versions: built and linked agree on this build", {
  v <- rcall("quibra_vendored")
  b <- rcall("quibra_build_info")
  expect_identical(sub("^[^=]*=", "", b[seq_along(v)]), unname(v))
})
