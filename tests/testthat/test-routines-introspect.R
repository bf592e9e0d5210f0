# Introspection routines: the routine table, status vocabulary, function
# table, codec table, availability, detection, library versions.

test_that("the 30 routines come first in the table, with their argument counts", {
  counts <- c(
    quibra_vendored = 0, quibra_all_status_strings = 0,
    quibra_abi_version = 0, quibra_codec_table = 0,
    quibra_codec_available = 1, quibra_status_codes = 0,
    quibra_test_stream = 12, quibra_test_grow = 1, quibra_test_grow_edge = 2,
    quibra_test_encoder_reset = 4, quibra_test_decompress_one = 4,
    quibra_registry_generation = 0, quibra_test_compress_one = 4,
    quibra_test_compress_bound = 3, quibra_test_lz4b_ceilings = 2,
    quibra_test_deflate_slice = 1, quibra_test_decoder_reset = 4,
    quibra_test_decoder_reset_codec = 2, quibra_test_vtable_levels = 1,
    quibra_test_outbuf_live = 0, quibra_test_stream_live = 0,
    quibra_test_sequence = 9, quibra_test_info_short = 2,
    quibra_compress = 3, quibra_decompress = 4, quibra_build_info = 0,
    quibra_detect = 1, quibra_api_struct_size = 0, quibra_get_api_r = 1,
    quibra_test_api_table_identity = 0)
  reg <- getDLLRegisteredRoutines("quibra")
  # The 30 come first, in this order; routines of later features follow.
  first <- reg$.Call[seq_along(counts)]
  expect_identical(names(first), names(counts))
  expect_identical(vapply(first, function(r) as.double(r$numParameters), 0),
                   counts)
  # The routines behind the later R functions follow, each named once.
  rest <- names(reg$.Call)[-seq_along(counts)]
  expect_true(all(startsWith(rest, "quibra_")))
  expect_false(anyDuplicated(names(reg$.Call)) > 0)
  expect_length(reg$.C, 0L)
  expect_length(reg$.Fortran, 0L)
  expect_length(reg$.External, 0L)
})

test_that("status codes and texts cover 0 to 13", {
  codes <- rcall("quibra_status_codes")
  expect_identical(unname(codes), 0:13)
  expect_identical(names(codes), c(
    "QB_OK", "QB_NEED_INPUT", "QB_NEED_OUTPUT", "QB_STREAM_END",
    "QB_ERR_INVALID_ARGUMENT", "QB_ERR_UNSUPPORTED", "QB_ERR_INVALID_DATA",
    "QB_ERR_TRUNCATED", "QB_ERR_CHECKSUM", "QB_ERR_TRAILING", "QB_ERR_MEMORY",
    "QB_ERR_OUTPUT_LIMIT", "QB_ERR_RATIO_LIMIT", "QB_ERR_INTERNAL"))
  texts <- rcall("quibra_all_status_strings")
  expect_type(texts, "character")
  expect_length(texts, 14L)
  expect_null(names(texts))
  expect_identical(texts[[1]], "ok")
  expect_identical(texts[[12]], "output size limit exceeded")
  expect_identical(texts[[14]], "internal error")
})

test_that("the interface version and table size", {
  expect_identical(rcall("quibra_abi_version"), 1L)
  expect_identical(rcall("quibra_api_struct_size"), 168L)
  want <- c(abi_version = 1L, struct_size = 168L)
  expect_identical(rcall("quibra_get_api_r", 1L), want)
  expect_identical(rcall("quibra_get_api_r", 1), want)
  expect_null(rcall("quibra_get_api_r", 2L))
  expect_null(rcall("quibra_get_api_r", NA_integer_))
  expect_null(rcall("quibra_get_api_r", 0))
})

codec_table_df <- function() {
  t <- rcall("quibra_codec_table")
  names(t) <- c("name", "registered", "encode", "decode", "level_min",
                "level_max", "level_default", "level_fast", "level_best",
                "detectable", "flush", "token", "provider")
  as.data.frame(t, stringsAsFactors = FALSE)
}

test_that("the codec table has 13 typed columns and the declared rows first", {
  t <- rcall("quibra_codec_table")
  expect_type(t, "list")
  expect_null(names(t))
  expect_length(t, 13L)
  expect_identical(vapply(t, typeof, ""), c(
    "character", "logical", "logical", "logical", "integer", "integer",
    "integer", "integer", "integer", "logical", "logical", "character",
    "character"))
  expect_identical(unique(lengths(t)), length(t[[1]]))
  df <- codec_table_df()
  expect_identical(df$name[1:10], c(
    "identity", "deflate-raw", "zlib", "gzip", "brotli", "zstd", "lz4-frame",
    "lz4-block", "snappy-frame", "snappy-raw"))
})

test_that("identity and the unregistered declared rows read as stated", {
  df <- codec_table_df()
  id <- df[df$name == "identity", ]
  expect_true(id$registered && id$encode && id$decode && id$flush)
  expect_false(id$detectable)
  expect_true(all(is.na(unlist(id[5:9]))))
  expect_identical(id$token, "identity")
  expect_identical(id$provider, "quibra")
  for (name in c("brotli", "snappy-frame", "snappy-raw")) {
    row <- df[df$name == name, ]
    expect_false(row$registered)
    expect_true(all(is.na(unlist(row[3:11]))), info = name)
    expect_true(is.na(row$provider))
  }
  expect_identical(df$token[df$name == "brotli"], "br")
  expect_true(is.na(df$token[df$name == "snappy-raw"]))
})

test_that("codec availability is TRUE, FALSE or NA", {
  cases <- list(
    list("identity", TRUE), list("brotli", FALSE), list("snappy-frame", FALSE),
    list("no-such-codec", NA), list(NA_character_, NA),
    list(c("identity", "identity"), NA), list(character(), NA), list(4, NA),
    list(NULL, NA))
  for (case in cases) {
    expect_identical(rcall("quibra_codec_available", case[[1]]),
                     case[[2]], info = format(case[[1]]))
  }
})

test_that("nothing is detected in empty or unrecognised data", {
  expect_identical(rcall("quibra_detect", raw(0)), NA_character_)
  expect_identical(rcall("quibra_detect", as.raw(c(0, 0))), NA_character_)
  expect_error(rcall("quibra_detect", "1f8b"), "raw vector")
})

test_that("library versions are those linked, build settings those compiled", {
  v <- rcall("quibra_vendored")
  # libdeflate and ISA-L only in a build that links them (libdeflate's
  # versions have two parts).
  libs <- c("zlib", "zstd", "lz4", intersect(c("libdeflate", "isa-l"), names(v)))
  expect_named(v, libs)
  expect_identical("libdeflate" %in% libs, api_libdeflate)
  expect_true(all(grepl("^[0-9]+\\.[0-9]+\\.[0-9]+", v[1:3])))
  b <- rcall("quibra_build_info")
  expect_type(b, "character")
  expect_null(names(b))
  expect_match(b[1], "^ZLIB_VERSION=[0-9]+\\.[0-9]+")
  expect_match(b[2], "^ZSTD_VERSION_STRING=[0-9]+\\.[0-9]+\\.[0-9]+$")
  expect_match(b[3], "^LZ4_VERSION_STRING=[0-9]+\\.[0-9]+\\.[0-9]+$")
  macros <- c(libdeflate = "LIBDEFLATE_VERSION_STRING", `isa-l` = "ISAL_VERSION")
  for (i in seq_along(libs)[-(1:3)]) {
    expect_match(b[i], paste0("^", macros[[libs[[i]]]], "=[0-9]+\\.[0-9]+"))
    expect_identical(sub("^[^=]*=", "", b[i]), unname(v[[i]]))
  }
  expect_match(b[length(libs) + 1], "^__cplusplus=2017")
  # Built and linked agree on this machine's zstd and lz4.
  expect_identical(sub("^[^=]*=", "", b[2:3]), unname(v[2:3]))
})
