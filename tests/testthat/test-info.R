# Header inspection and detection past skippable frames.

fixture <- function(name) {
  path <- test_path("fixtures", name)
  readBin(path, "raw", file.size(path))
}
fixture_payload <- function() fixture("payload.txt")

test_that("frames and members are listed with what they declare", {
  payload <- fixture_payload()
  z1 <- qb_compress(payload, "zstd")
  z2 <- qb_compress(payload[1:100], "zstd", level = 19)
  info <- qb_info(c(z1, z2))
  expect_s3_class(info, "data.frame")
  expect_identical(info$offset, c(0, length(z1)))
  expect_identical(info$kind, c("frame", "frame"))
  expect_identical(info$size, c(length(z1), length(z2)) + 0)
  expect_identical(info$end, info$offset + info$size)
  expect_identical(info$content_size, c(length(payload), 100))
  expect_identical(info$content_checksum, c(TRUE, TRUE))
  expect_true(all(is.na(info$dictionary_id)))
  expect_true(all(is.na(info$problem)))
  expect_identical(attr(info, "data_end"), length(z1) + length(z2) + 0)

  lz <- qb_compress(payload, "lz4-frame")
  info <- qb_info(lz)
  expect_identical(info$kind, "frame")
  expect_identical(info$size, length(lz) + 0)
  expect_identical(info$content_size, length(payload) + 0)
  expect_false(is.na(info$block_size))
  expect_false(is.na(info$block_checksum))
})

test_that("tool-made files show their header fields", {
  gz <- fixture("gzip_named.gz")
  info <- qb_info(gz)
  expect_identical(info$codec, "gzip")
  expect_identical(info$kind, "member")
  expect_identical(info$name, "quibra-fixture.txt")
  expect_identical(as.numeric(info$mtime), 1700000000)
  expect_identical(info$content_size, length(fixture_payload()) + 0)
  expect_identical(info$size, length(gz) + 0)

  info <- qb_info(fixture("gzip_comment.gz"))
  expect_identical(info$name, "caf\u00e9.txt")
  expect_identical(info$comment, "made for quibra")
  expect_identical(format(info$mtime), "2009-02-13 23:31:30")

  two <- c(gz, qb_compress("second", "gzip"))
  info <- qb_info(two)
  expect_identical(info$offset, c(0, length(gz)))
  expect_identical(info$name, c("quibra-fixture.txt", NA))
  expect_true(is.na(info$mtime[[2]]))

  info <- qb_info(fixture("zstd_long28.zst"))
  expect_identical(info$window_size, 2^28)
  expect_true(is.na(info$content_size))

  info <- qb_info(fixture("lz4_legacy.lz4"), "lz4-frame")
  expect_identical(info$kind, "legacy")
  expect_identical(info$problem, "unsupported")

  lz <- api_tool_compress("lz4", c("-q", "-c", "-B4", "-BX"), fixture_payload())
  info <- qb_info(lz)
  expect_identical(info$block_size, 65536)
  expect_true(info$block_checksum)
  expect_identical(info$size, length(lz) + 0)
})

test_that("skippable frames are listed and looked past", {
  pz <- fixture("pzstd.zst")
  info <- qb_info(pz)
  expect_identical(info$kind, c("skippable", "frame"))
  expect_identical(info$codec, c("zstd", "zstd"))
  expect_identical(attr(info, "data_end"), length(pz) + 0)
  expect_identical(qb_decompress(pz), fixture_payload())

  skip8 <- as.raw(c(0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0))
  expect_identical(qb_decompress(c(skip8, qb_compress("hi", "zstd")),
                                 as = "character"), "hi")
  expect_identical(qb_decompress(c(skip8, skip8, qb_compress("hi", "lz4-frame")),
                                 as = "character"), "hi")
  expect_identical(qb_info(c(skip8, qb_compress("hi", "lz4-frame")))$codec,
                   c("lz4-frame", "lz4-frame"))
  expect_identical(qb_unserialize(c(skip8, qb_serialize(1:3))), 1:3)
  expect_identical(qb_detect(c(skip8, qb_compress("hi", "lz4-frame"))),
                   "lz4-frame")
  expect_identical(qb_detect(pz), "zstd")
  expect_identical(qb_detect(skip8), "zstd")
  expect_true(is.na(qb_detect(c(skip8, qb_compress("hi", "gzip")))))
  expect_identical(qb_detect(fixture("lz4_legacy.lz4")), "lz4-frame")
  # Skippable frames followed by something else are not guessed at.
  expect_quibra_error(qb_decompress(c(skip8, qb_compress("hi", "gzip"))),
                      "unsupported")
  # The routine itself still reads only the first bytes.
  expect_true(is.na(.Call(quibra:::quibra_detect, c(skip8, qb_compress("hi")))))
})

test_that("the end of the data and what follows it are reported", {
  z <- qb_compress(fixture_payload(), "zstd")
  info <- qb_info(c(z, as.raw(1:5)))
  expect_identical(nrow(info), 1L)
  expect_identical(attr(info, "data_end"), length(z) + 0)
  expect_identical(attr(info, "input_size"), length(z) + 5)

  cut <- z[1:(length(z) - 10)]
  info <- qb_info(c(z, cut))
  expect_identical(info$complete, c(TRUE, FALSE))
  expect_true(is.na(info$size[[2]]))
  expect_identical(info$problem, c(NA, "truncated"))
  expect_identical(attr(info, "data_end"), length(z) + 0)

  gz <- fixture("gzip_named.gz")
  info <- qb_info(gz[1:2000])
  expect_identical(info$problem, "truncated")
  expect_false(info$complete)
})

test_that("codecs without containers and named codecs", {
  payload <- fixture_payload()
  info <- qb_info(payload, "identity")
  expect_identical(info$content_size, length(payload) + 0)
  expect_identical(info$kind, "data")
  info <- qb_info(qb_compress(payload, "lz4-block"), "lz4-block")
  expect_true(is.na(info$content_size))
  d <- qb_compress(payload, "deflate-raw")
  info <- qb_info(c(d, as.raw(9)), "deflate-raw")
  expect_identical(info$size, length(d) + 0)
  zz <- memCompress(payload, "gzip")
  info <- qb_info(zz)
  expect_identical(info$codec, "zlib")
  expect_identical(info$size, length(zz) + 0)
  expect_identical(info$window_size, 32768)
  expect_identical(nrow(qb_info(raw(0), "zstd")), 0L)
  expect_quibra_error(qb_info(raw(0)), "unsupported")
  expect_quibra_error(qb_info(payload), "unsupported")
  expect_quibra_error(qb_info(1:3), "invalid_argument")
  expect_quibra_error(qb_info(payload, "brotli"), "unsupported")
})

test_that("a file gives the table its bytes give, read a window at a time", {
  # Units larger than the 1 MiB window, made by the programs: zstd and LZ4
  # frames are measured by seeking over their blocks, gzip members and zlib
  # and deflate streams by decoding them in pieces; small units, trailing
  # bytes and units cut short around them.
  set.seed(27)
  big <- as.raw(sample(0:255, 3e6, replace = TRUE))  # stored, not squeezed
  small <- fixture_payload()
  cases <- list(
    zstd = c(api_tool_compress("zstd", c("-q", "-c", "-1"), big),
             api_tool_compress("zstd", c("-q", "-c", "--no-check"), small),
             as.raw(1:3)),
    pzstd = c(fixture("pzstd.zst"), api_tool_compress("zstd", c("-q", "-c"), big)),
    lz4 = c(api_tool_compress("lz4", c("-q", "-c", "-BD", "--content-size"), big),
            api_tool_compress("lz4", c("-q", "-c", "-BX"), small)),
    gzip = c(api_tool_compress("gzip", c("-c", "-1"), big),
             fixture("gzip_named.gz"), as.raw(0:3)),
    zlib = memCompress(big, "gzip"),
    deflate = qb_compress(big, "deflate-raw")
  )
  z <- api_tool_compress("zstd", c("-q", "-c", "-1"), big)
  cases$zstd_cut <- c(qb_compress(small, "zstd"), z[1:(length(z) - 100)])
  # A skippable frame larger than the window; LZ4 block checksums.
  skip2m <- c(as.raw(c(0x50, 0x2a, 0x4d, 0x18, 0, 0, 0x20, 0)), raw(2^21))
  cases$skippable_large <- c(skip2m, z)
  cases$lz4_checksums <- api_tool_compress("lz4", c("-q", "-c", "-BX"), big)
  # Large units followed by bytes that begin no unit, cut short, corrupt.
  g <- api_tool_compress("gzip", c("-c", "-1"), big)
  bad_crc <- g
  at <- length(g) - 6
  bad_crc[at] <- as.raw(bitwXor(as.integer(bad_crc[at]), 1L))
  cases$gzip_tail <- c(g, g, as.raw(1:3))
  cases$gzip_cut <- g[1:(length(g) - 20)]
  cases$gzip_crc <- bad_crc
  cases$zstd_tail <- c(z, as.raw(1:3))
  cases$zlib_tail <- c(cases$zlib, as.raw(1:5))
  # Many small units: window boundaries fall inside headers and bodies.
  for (codec in c("zstd", "lz4-frame", "gzip")) {
    cases[[paste0("many_", codec)]] <- rep(qb_compress("x", codec), 60000)
  }
  for (name in names(cases)) {
    bytes <- cases[[name]]
    path <- temp_bytes_file(bytes, ".bin")
    codec <- if (name == "deflate") "deflate-raw" else "auto"
    expect_identical(qb_info(path, codec), qb_info(bytes, codec), info = name)
    expect_identical(qb_detect(path), qb_detect(bytes), info = name)
    unlink(path)
  }
  info <- qb_info(temp_bytes_file(cases$zstd_cut, ".zst"))
  expect_identical(info$problem, c(NA, "truncated"))
})

test_that("a path that cannot be read is an io error naming it", {
  missing <- file.path(tempdir(), "no-such-file.zst")
  err <- expect_quibra_error(qb_info(missing), "io")
  expect_match(conditionMessage(err), "no-such-file.zst", fixed = TRUE)
  expect_quibra_error(qb_detect(missing), "io")
  expect_quibra_error(qb_info(tempdir()), "io")
  plain <- temp_bytes_file(charToRaw("plain text, not compressed"), ".txt")
  expect_true(is.na(qb_detect(plain)))
  expect_quibra_error(qb_info(plain), "unsupported")
  expect_identical(qb_info(plain, "identity")$content_size, 26)
})

test_that("past 1,000,000 units the rest are counted, not called trailing", {
  skip8 <- as.raw(c(0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0))
  z <- qb_compress("last", "zstd")
  bytes <- c(rep(skip8, 1000005), z, as.raw(7))
  expect_warning(info <- qb_info(bytes), "1,000,000 .* 6 more follow")
  expect_identical(nrow(info), 1000000L)
  expect_identical(attr(info, "unlisted"), 6)
  expect_identical(attr(info, "data_end"), length(bytes) - 1)
  path <- temp_bytes_file(bytes, ".zst")
  expect_warning(from_file <- qb_info(path), "6 more follow")
  expect_identical(attributes(from_file)[c("data_end", "unlisted")],
                   attributes(info)[c("data_end", "unlisted")])
  expect_identical(attr(qb_info(z), "unlisted"), 0)
})
