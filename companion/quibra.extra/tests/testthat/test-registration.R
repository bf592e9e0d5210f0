test_that("loading the package registers its codecs with quibra", {
  codecs <- qb_codecs()
  rows <- codecs[match(c("brotli", "snappy-frame", "snappy-raw"), codecs$name), ]
  expect_identical(rows$registered, c(TRUE, TRUE, TRUE))
  expect_identical(rows$provider, rep("quibra.extra", 3))
  expect_identical(rows$encode, c(TRUE, TRUE, TRUE))
  expect_identical(rows$decode, c(TRUE, TRUE, TRUE))
  expect_identical(rows$detectable, c(FALSE, TRUE, FALSE))
  expect_identical(rows$flush, c(TRUE, TRUE, FALSE))
  expect_identical(rows$content_encoding, c("br", NA, NA))
  expect_identical(rows$level_min, c(0L, NA, NA))
  expect_identical(rows$level_max, c(11L, NA, NA))
  expect_identical(rows$level_default, c(11L, NA, NA))
  expect_identical(unname(qb_codec_available(c("brotli", "snappy-frame", "snappy-raw"))),
                   c(TRUE, TRUE, TRUE))

  # xz and bzip2 come after the declared table's ten rows, which do not change.
  expect_identical(codecs$name[1:10],
                   c("identity", "deflate-raw", "zlib", "gzip", "brotli", "zstd",
                     "lz4-frame", "lz4-block", "snappy-frame", "snappy-raw"))
  rows <- codecs[match(c("xz", "bzip2"), codecs$name), ]
  expect_true(all(match(c("xz", "bzip2"), codecs$name) > 10))
  expect_identical(rows$registered, c(TRUE, TRUE))
  expect_identical(rows$provider, rep("quibra.extra", 2))
  expect_identical(rows$detectable, c(TRUE, TRUE))
  expect_identical(rows$flush, c(TRUE, FALSE))
  expect_identical(rows$content_encoding, c(NA_character_, NA_character_))
  expect_identical(rows$level_min, c(0L, 1L))
  expect_identical(rows$level_max, c(9L, 9L))
  expect_identical(rows$level_default, c(6L, 9L))
})

test_that("registering again is harmless", {
  generation <- .Call(getFromNamespace("quibra_registry_generation", "quibra"))
  status <- .Call(getFromNamespace("C_qbx_register_codecs", "quibra.extra"))
  expect_identical(status, c(brotli = 0L, "snappy-frame" = 0L, "snappy-raw" = 0L,
                             xz = 0L, bzip2 = 0L))
  expect_identical(.Call(getFromNamespace("quibra_registry_generation", "quibra")),
                   generation)
})

test_that("the library versions are reported", {
  v <- qbx_library_versions()
  expect_named(v, c("libbrotli", "libsnappy", "liblzma", "libbz2"))
  expect_match(v, "^[0-9]+\\.[0-9]+\\.[0-9]+$")
})
