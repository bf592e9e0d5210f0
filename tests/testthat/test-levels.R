# Level presets and their mapping through the codec table.

test_that("presets map to each codec's fast, default and best levels", {
  data <- api_bytes()
  codecs <- qb_codecs()
  for (codec in c("deflate-raw", "zlib", "gzip", "zstd", "lz4-frame",
                  "lz4-block")) {
    row <- codecs[codecs$name == codec, ]
    for (preset in c("fast", "default", "best")) {
      level <- row[[paste0("level_", preset)]]
      info <- paste(codec, preset)
      expect_identical(qb_compress(data, codec, level = preset),
                       qb_compress(data, codec, level = level), info = info)
      expect_identical(qb_decompress(qb_compress(data, codec, level = preset),
                                     codec), data, info = info)
    }
  }
  expect_identical(qb_compress(data, "gzip", level = "default"),
                   qb_compress(data, "gzip"))
})

test_that("identity takes every preset as its only setting", {
  data <- api_bytes()
  for (preset in c("fast", "default", "best")) {
    expect_identical(qb_compress(data, "identity", level = preset), data)
  }
  expect_quibra_error(qb_compress(data, "identity", level = 1), "invalid_argument",
                      codec = "identity")
})

test_that("other strings are refused and name the presets", {
  for (level in list("Best", "max", c("fast", "best"), NA_character_, "")) {
    err <- expect_quibra_error(qb_compress("x", "zstd", level = level),
                               "invalid_argument", codec = "zstd")
    expect_match(conditionMessage(err), "\"fast\", \"default\", \"best\"",
                 fixed = TRUE)
  }
})

test_that("a refused level is printed with the digits that show why", {
  err <- expect_quibra_error(qb_compress("x", "gzip", level = 5 - 1e-15),
                             "invalid_argument")
  expect_match(conditionMessage(err), "not 4.99999999999999", fixed = TRUE)
  err <- expect_quibra_error(qb_compress("x", "gzip", level = 13),
                             "invalid_argument")
  expect_match(conditionMessage(err), "not 13$")
  err <- expect_quibra_error(qb_decompress(raw(1), "gzip", max_output = 1 + 1e-12),
                             "invalid_argument")
  expect_match(conditionMessage(err), "not 1.000000000001", fixed = TRUE)
})
