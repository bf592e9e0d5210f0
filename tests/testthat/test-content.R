# HTTP bodies decoded by their Content-Encoding header.

content_payload <- function() charToRaw(strrep("quibra content coding. ", 200))

content_flip_last <- function(x) {
  x[length(x)] <- xor(x[length(x)], as.raw(1))
  x
}

test_that("header values map to codecs as they arrive", {
  p <- content_payload()
  gz <- api_tool_compress("gzip", c("-c", "-n"), p)
  zs <- api_tool_compress("zstd", c("-q", "-c"), p)
  gz_zs <- api_tool_compress("zstd", c("-q", "-c"), gz)   # gzip, then zstd
  zs_gz <- api_tool_compress("gzip", c("-c", "-n"), zs)   # zstd, then gzip
  zz <- memCompress(p, "gzip")                            # zlib
  raw_deflate <- qb_compress(p, "deflate-raw")
  cases <- list(
    list("gzip", gz), list("GZIP", gz), list("  gzip\t", gz),
    list("x-gzip", gz), list("X-Gzip", gz),
    list("zstd", zs), list("deflate", zz), list("Deflate", raw_deflate),
    list("identity", p), list("", p), list(NULL, p), list(NA_character_, p),
    list("gzip, zstd", gz_zs), list("gzip,zstd", gz_zs),
    list(" zstd ,\tgzip ", zs_gz), list("identity, gzip", gz),
    list("gzip, identity", gz), list(c("zstd", "gzip"), zs_gz),
    list("gzip,, zstd", gz_zs)
  )
  for (case in cases) {
    header <- case[[1]]
    expect_identical(qb_decode_content(case[[2]], header), p,
                     info = paste(deparse(header), collapse = ""))
  }
})

test_that("deflate bodies of raw deflate whose first bytes pass the zlib check decode", {
  # A stored block whose first byte's unused bits make "78 01", the zlib
  # header of level 1, then a last stored block: python3's zlib reads it with
  # wbits = -15 and refuses it as zlib data ("invalid stored block lengths").
  passes <- as.raw(c(0x78, 0x01, 0x00, 0xfe, 0xff, 0x68, 0x01, 0x04, 0x00,
                     0xfb, 0xff, 0x65, 0x6c, 0x6c, 0x6f))
  expect_identical(rawToChar(qb_decode_content(passes, "deflate")), "hello")
  # Data that is neither keeps the zlib reading's error.
  zz <- memCompress(content_payload(), "gzip")
  for (x in list(as.raw(c(0x78, 0x01, 0xff, 0xff, 0xff, 0xff)),
                 content_flip_last(zz), zz[seq_len(length(zz) - 6)])) {
    want <- expect_error(qb_decompress(x, "zlib"), class = "quibra_error")
    err <- expect_error(qb_decode_content(x, "deflate"), class = class(want)[[1]])
    expect_identical(err$codec, "zlib")
  }
})

test_that("codings quibra does not decode are refused by name", {
  p <- content_payload()
  cases <- list(
    list("compress", "\"compress\" \\(LZW"),
    list("x-compress", "\"x-compress\" \\(LZW"),
    list("gzip, X-Compress", "\"x-compress\""),
    list("snappy", "unknown content-coding \"snappy\""),
    list("lz4", "unknown content-coding \"lz4\"")
  )
  for (case in cases) {
    err <- expect_quibra_error(qb_decode_content(p, case[[1]]), "unsupported")
    expect_match(conditionMessage(err), case[[2]], info = case[[1]])
  }
  if (!qb_codec_available("brotli")) {
    err <- expect_quibra_error(qb_decode_content(p, "gzip, br"), "unsupported")
    expect_match(conditionMessage(err), "\"br\".*quibra.extra")
  }
  expect_quibra_error(qb_decode_content("text", "gzip"), "invalid_argument")
  expect_quibra_error(qb_decode_content(p, 1), "invalid_argument")
  expect_quibra_error(qb_decode_content(p, "gzip", max_output = -1),
                      "invalid_argument")
})

test_that("the limits hold for every layer and for the decoded body", {
  zeros <- raw(4e6)
  inner <- qb_compress(zeros, "gzip", level = 9)      # ~4 KB
  body <- qb_compress(inner, "zstd")                  # "gzip, zstd"
  expect_identical(qb_decode_content(body, "gzip, zstd"), zeros)
  # A bomb in the inner layer: stopped there, not after.
  err <- expect_quibra_error(
    qb_decode_content(body, "gzip, zstd", max_output = 1e6), "output_limit")
  expect_match(conditionMessage(err), "content-coding \"gzip\"")
  expect_identical(err$codec, "gzip")
  err <- expect_quibra_error(
    qb_decode_content(body, "gzip, zstd", max_ratio = 100), "ratio_limit")
  expect_match(conditionMessage(err), "max_ratio = 100")
  expect_lte(err$output_bytes, 100 * length(body))
  # Corrupt data in a layer says which coding failed.
  bad <- inner
  bad[length(bad) - 2] <- as.raw(bitwXor(as.integer(bad[length(bad) - 2]), 1L))
  err <- expect_quibra_error(qb_decode_content(bad, "gzip"), "checksum")
  expect_match(conditionMessage(err), "content-coding \"gzip\"")
  expect_quibra_error(qb_decode_content(c(inner, as.raw(1)), "gzip"), "trailing")
})
