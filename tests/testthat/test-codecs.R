test_that("qb_codecs describes every built-in codec with named columns", {
  codecs <- qb_codecs()
  expect_s3_class(codecs, "data.frame")
  expect_identical(names(codecs), c(
    "name", "registered", "encode", "decode", "level_min", "level_max",
    "level_default", "level_fast", "level_best", "detectable", "flush",
    "content_encoding", "provider"))
  expect_type(codecs$name, "character")
  expect_type(codecs$level_min, "integer")
  expect_type(codecs$detectable, "logical")

  builtin <- codecs[match(api_codecs, codecs$name), ]
  expect_true(all(builtin$registered & builtin$encode & builtin$decode))
  expect_identical(builtin$detectable, api_codecs %in% api_detectable)

  zstd <- codecs[codecs$name == "zstd", ]
  expect_identical(c(zstd$level_min, zstd$level_max, zstd$level_default),
                   c(-131072L, 22L, 3L))
  brotli <- codecs[codecs$name == "brotli", ]
  expect_false(brotli$registered)
  expect_identical(brotli$content_encoding, "br")
})

test_that("qb_codec_available is TRUE only for codecs that can be used", {
  expect_identical(
    qb_codec_available(c("gzip", "lz4-block", "brotli", "no-such")),
    c(gzip = TRUE, "lz4-block" = TRUE, brotli = FALSE, "no-such" = FALSE))
  expect_false(unname(qb_codec_available(NA_character_)))
  expect_identical(qb_codec_available(character()), setNames(logical(), character()))
  expect_quibra_error(qb_codec_available(4), "invalid_argument")
})

test_that("qb_detect names the format of each detectable output", {
  data <- charToRaw(api_text())
  for (codec in api_codecs) {
    z <- qb_compress(data, codec)
    expected <- if (codec %in% api_detectable) codec else NA_character_
    expect_identical(qb_detect(z), expected, info = codec)
  }
  made <- api_tool_outputs(data)
  for (codec in names(made)) {
    expect_identical(qb_detect(made[[codec]]), codec, info = codec)
  }
  expect_identical(qb_detect(raw()), NA_character_)
  expect_identical(qb_detect(charToRaw("plain text")), NA_character_)
})

test_that("qb_detect refuses anything but a raw vector or a path", {
  # A string names a file: bytes given as text are not read as data.
  expect_quibra_error(qb_detect("\x1f\x8b"), "io")
  # Several strings are several paths: files that do not exist are io
  # errors naming the element.
  err <- expect_quibra_error(qb_detect(file.path(tempdir(), c("no-a", "no-b"))),
                             "io")
  expect_identical(err$index, 1L)
  expect_quibra_error(qb_detect(NULL), "invalid_argument")
})
