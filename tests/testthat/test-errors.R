# Each kind of failure produced by a real cause, with its class and fields.

test_that("damaged data gives the class of its damage", {
  data <- api_text_bytes()
  gz <- qb_compress(data, "gzip")
  n <- length(gz)
  zs <- qb_compress(data, "zstd")
  cases <- list(
    list(input = c(gz[1:2], as.raw(0x09), gz[-(1:3)]), codec = "gzip",
         kind = "invalid_data", status = 6L),
    list(input = gz[-n], codec = "gzip", kind = "truncated", status = 7L),
    list(input = zs[seq_len(length(zs) %/% 2)], codec = "zstd",
         kind = "truncated", status = 7L),
    list(input = gz[seq_len(n %/% 2)], codec = "gzip", kind = "truncated",
         status = 7L),
    list(input = api_flip(gz, n - 5L), codec = "gzip", kind = "checksum",
         status = 8L),
    list(input = c(zs, as.raw(0x00)), codec = "zstd", kind = "trailing",
         status = 9L),
    list(input = qb_compress(data, "lz4-frame")[1:50], codec = "lz4-frame",
         kind = "truncated", status = 7L)
  )
  for (case in cases) {
    err <- expect_quibra_error(qb_decompress(case$input, case$codec),
                               case$kind, codec = case$codec)
    expect_identical(err$status, case$status, info = case$kind)
    expect_match(conditionMessage(err),
                 paste0("^", case$codec, " decompression failed: "),
                 info = case$kind)
  }
})

test_that("a flipped checksum of a real gzip file is reported in plain words", {
  gz <- api_tool_compress("gzip", c("-c", "-n"), api_text_bytes())
  n <- length(gz)
  err <- expect_quibra_error(qb_decompress(api_flip(gz, n - 7L)), "checksum",
                             codec = "gzip")
  expect_match(conditionMessage(err),
               "gzip decompression failed: checksum mismatch", fixed = TRUE)
  expect_gt(err$output_bytes, 0)
})

test_that("a failure returns no partial output but counts what was produced", {
  z <- qb_compress(raw(300000), "lz4-frame")
  err <- expect_quibra_error(qb_decompress(z, max_output = 131072),
                             "output_limit", codec = "lz4-frame")
  expect_identical(err$output_bytes, 131072)
})

test_that("every quibra failure is caught by one quibra_error handler", {
  caught <- function(expr) {
    tryCatch({ expr; "no error" }, quibra_error = function(e) "caught")
  }
  expect_identical(caught(qb_compress(1L)), "caught")
  expect_identical(caught(qb_decompress(as.raw(1:8), "zstd")), "caught")
  expect_identical(caught(qb_decompress(qb_compress("hi", "zlib")[1:3])),
                   "caught")
})

test_that("the end-of-stream status the R code checks is the module's", {
  codes <- .Call(quibra:::quibra_status_codes)
  expect_identical(quibra:::qb_stream_end, codes[["QB_STREAM_END"]])
})

# ---- what the data asks for that quibra does not do -----------------------

err_fixture <- function(name) {
  path <- test_path("fixtures", name)
  readBin(path, "raw", file.size(path))
}

test_that("unsupported data says what it asks for, with the status unchanged", {
  dict_id <- readLines(test_path("fixtures", "zstd_dictionary.id"))
  cases <- list(
    list(file = "zstd_dictionary.zst", codec = "zstd",
         text = paste0("needs the zstd dictionary with id ", dict_id)),
    list(file = "zstd_legacy07.zst", codec = "zstd",
         text = "Zstandard frame of a legacy format version"),
    list(file = "lz4_legacy.lz4", codec = "lz4-frame",
         text = "in the legacy LZ4 format"),
    list(file = "zlib_fdict.zz", codec = "zlib",
         text = "needs a preset dictionary (FDICT, Adler-32 b3899c7a)"),
    list(file = "zstd_long28.zst", codec = "zstd",
         text = "needs a window of 268,435,456 bytes (2^28)")
  )
  for (case in cases) {
    data <- err_fixture(case$file)
    for (codec in c("auto", case$codec)) {
      err <- expect_quibra_error(qb_decompress(data, codec), "unsupported",
                                 codec = case$codec)
      expect_identical(err$status, 5L)
      expect_match(conditionMessage(err), case$text, fixed = TRUE,
                   info = case$file)
      expect_no_match(conditionMessage(err), "unsupported codec or operation",
                      fixed = TRUE)
    }
  }
  # Frames after the first are named by their offset.
  z <- qb_compress("first", "zstd")
  err <- expect_quibra_error(qb_decompress(c(z, err_fixture("zstd_dictionary.zst"))),
                             "unsupported", codec = "zstd")
  expect_match(conditionMessage(err),
               sprintf("the frame at byte %d needs the zstd dictionary", length(z)),
               fixed = TRUE)
})

test_that("codec names that are not valid text give the classed error", {
  invalid <- "\xff\xfe"
  bytes <- "gz\xe9"
  Encoding(bytes) <- "bytes"
  for (name in list(invalid, bytes)) {
    err <- expect_quibra_error(qb_compress("x", name), "unsupported")
    expect_match(conditionMessage(err), "codec names are ASCII text",
                 fixed = TRUE)
    expect_quibra_error(qb_decompress(raw(4), name), "unsupported")
    expect_quibra_error(qb_info(raw(4), name), "unsupported")
  }
  expect_match(conditionMessage(expect_quibra_error(qb_compress("x", invalid),
                                                    "unsupported")),
               "\\xff\\xfe", fixed = TRUE)
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  expect_quibra_error(qb_compress("x", latin), "unsupported")
})

test_that("output too large for a string is refused, before decoding when declared", {
  # The frame declares 3e9 bytes and holds 16 KiB: decoding it would fail as
  # invalid data, so the size error shows that nothing was decoded.
  data <- err_fixture("zstd_declares_3e9.zst")
  err <- expect_quibra_error(qb_decompress(data, as = "character"),
                             "invalid_argument", codec = "zstd")
  expect_match(conditionMessage(err), "3,000,000,000 bytes", fixed = TRUE)
  expect_identical(err$output_bytes, 0)
  expect_quibra_error(qb_decompress(data), "invalid_data")
  # Output that turns out too large after decoding is refused all the same.
  err <- expect_quibra_error(
    quibra:::qb_check_string_size(2^31, "gzip", NULL), "invalid_argument",
    codec = "gzip")
  expect_match(conditionMessage(err), "2,147,483,648 bytes", fixed = TRUE)
  expect_identical(err$output_bytes, 2^31)
  expect_silent(quibra:::qb_check_string_size(2^31 - 1, "gzip", NULL))
})

test_that("lz4-block input over the format's limit names the limit and lz4-frame", {
  previous <- rcall("quibra_test_lz4b_ceilings", 10, 0)
  on.exit(rcall("quibra_test_lz4b_ceilings", previous[[1]], previous[[2]]))
  expect_identical(qb_decompress(qb_compress(as.raw(1:10), "lz4-block"),
                                 "lz4-block"), as.raw(1:10))
  err <- expect_quibra_error(qb_compress(as.raw(1:11), "lz4-block"),
                             "invalid_argument", codec = "lz4-block")
  expect_match(conditionMessage(err),
               "exceeds the LZ4 block format's limit of 2,113,929,216 bytes; use codec = \"lz4-frame\"",
               fixed = TRUE)
})

test_that("missing strings compress as \"NA\", as memCompress does", {
  expect_identical(qb_decompress(qb_compress(NA_character_), as = "character"),
                   "NA")
  expect_identical(qb_decompress(qb_compress(c("a", NA)), as = "character"),
                   "a\nNA")
  expect_identical(
    memDecompress(memCompress(c("a", NA), "gzip"), "gzip", asChar = TRUE),
    "a\nNA")
})

test_that("base R's memCompress(type = \"gzip\") is zlib, and auto reads it", {
  z <- memCompress(charToRaw("from base R"), "gzip")
  expect_identical(qb_detect(z), "zlib")
  expect_identical(qb_decompress(z, as = "character"), "from base R")
  expect_identical(memDecompress(qb_compress("from quibra", "zlib"), "gzip",
                                 asChar = TRUE), "from quibra")
})

# Every reading entry point over one file: whole buffer, connection, file
# command and stream object; each returns the condition it raised.
entry_point_errors <- function(bytes, ext, ...) {
  path <- temp_bytes_file(bytes, ext)
  on.exit(unlink(path))
  catch <- function(expr) tryCatch({
    expr
    NULL
  }, error = function(e) e)
  list(
    qb_decompress = catch(qb_decompress(bytes, ...)),
    qb_file = catch(readLines(qb_file(path, ...), warn = FALSE)),
    qb_decompress_file = catch(qb_decompress_file(path, tempfile(), ...)),
    qb_decoder = catch({
      qb_stream_process(qb_decoder(...), bytes, finish = TRUE)
    })
  )
}

test_that("one error vocabulary: cut, padded and legacy files on every entry point", {
  text <- charToRaw(paste(rep(api_text(), 5), collapse = "\n"))
  gz <- api_tool_compress("gzip", c("-c", "-n"), text)
  cases <- list(
    # gzip cut just after its header, and in half: truncated, as for zstd.
    list(gz[1:12], ".gz", "truncated", "truncated input"),
    list(gz[1:(length(gz) %/% 2)], ".gz", "truncated", "truncated input"),
    list(api_tool_compress("zstd", c("-q", "-c"), text)[1:100], ".zst",
         "truncated", "truncated input"),
    # Zeros after the member: the message says how to accept them.
    list(c(gz, raw(512)), ".gz", "trailing", "trailing = \"ignore\""),
    # lz4 -l: refused by name, with what reads it.
    list(api_tool_compress("lz4", c("-q", "-l", "-c"), text), ".lz4",
         "unsupported", "legacy LZ4 format.*'lz4 -d'")
  )
  for (case in cases) {
    errors <- entry_point_errors(case[[1]], case[[2]])
    for (entry in names(errors)) {
      info <- paste(case[[2]], case[[3]], entry)
      expect_s3_class(errors[[entry]], paste0("quibra_error_", case[[3]]))
      expect_match(conditionMessage(errors[[entry]]), case[[4]], info = info)
    }
  }
})

test_that("a missing input is an io error on every entry point", {
  missing <- file.path(tempdir(), "no-such-file.gz")
  calls <- list(
    qb_file = function() readLines(qb_file(missing)),
    qb_decompress_file = function() qb_decompress_file(missing, tempfile()),
    qb_compress_file = function() qb_compress_file(missing, tempfile()),
    qb_detect = function() qb_detect(missing),
    qb_info = function() qb_info(missing),
    qb_frames = function() qb_frames(missing),
    qb_read_range = function() qb_read_range(missing, 0, 10),
    qb_read = function() qb_read(missing)
  )
  for (name in names(calls)) {
    err <- tryCatch(calls[[name]](), error = function(e) e)
    expect_s3_class(err, "quibra_error_io")
    expect_match(conditionMessage(err), "no-such-file.gz", fixed = TRUE,
                 info = name)
  }
})

test_that("an expected_size mismatch names both sizes", {
  x <- api_text_bytes()
  for (codec in c("gzip", "zstd", "lz4-frame")) {
    z <- qb_compress(x, codec)
    for (expected in c(5, length(x) + 1000)) {
      err <- expect_quibra_error(qb_decompress(z, expected_size = expected),
                                 "invalid_data")
      expect_match(conditionMessage(err), sprintf(
        "decodes to %s bytes, not the expected_size of %s bytes",
        format(length(x), big.mark = ","), format(expected, big.mark = ",")),
        fixed = TRUE, info = codec)
    }
  }
  # Damaged data with an expected size stays invalid data of its own.
  z <- qb_compress(x, "gzip")
  err <- expect_quibra_error(qb_decompress(api_flip(z, 30), expected_size = length(x)),
                             "invalid_data")
  expect_no_match(conditionMessage(err), "expected_size")
})
