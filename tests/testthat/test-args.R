# One check per argument: every function that takes an argument refuses the
# same bad value with the same class and the same message, and an argument
# error never names an element of a batch.

args_input <- local({
  path <- tempfile(fileext = ".txt")
  writeBin(charToRaw("argument checks"), path)
  path
})
args_zst <- local({
  path <- tempfile(fileext = ".zst")
  writeBin(qb_compress("argument checks", "zstd"), path)
  path
})
args_z <- qb_compress("argument checks", "zstd")

# Every function that checks encoding or decoding arguments, called with
# valid data and the arguments of a row.
args_functions <- list(
  qb_compress = function(...) qb_compress("x", ...),
  qb_compress_each = function(...) qb_compress_each(list(raw(1)), ...),
  qb_encoder = function(...) qb_encoder(...),
  qb_serialize = function(...) qb_serialize(1, ...),
  qb_compress_file = function(...) qb_compress_file(args_input, tempfile(), ...),
  qb_file_write = function(...) qb_file(tempfile(fileext = ".zst"), "wb", ...),
  qb_decompress = function(...) qb_decompress(args_z, ...),
  qb_decompress_each = function(...) qb_decompress_each(list(args_z), ...),
  qb_decoder = function(...) qb_decoder(...),
  qb_unserialize = function(...) qb_unserialize(qb_serialize(1), ...),
  qb_decompress_file = function(...) qb_decompress_file(args_zst, tempfile(), ...),
  qb_file_read = function(...) qb_file(args_zst, "rb", ...),
  qb_con = function(...) {
    inner <- rawConnection(args_z)
    on.exit(close(inner))
    close(qb_con(inner, ...))
  }
)
args_real <- list(
  qb_compress = qb_compress, qb_compress_each = qb_compress_each,
  qb_encoder = qb_encoder, qb_serialize = qb_serialize,
  qb_compress_file = qb_compress_file, qb_file_write = qb_file,
  qb_decompress = qb_decompress, qb_decompress_each = qb_decompress_each,
  qb_decoder = qb_decoder, qb_unserialize = qb_unserialize,
  qb_decompress_file = qb_decompress_file, qb_file_read = qb_file,
  qb_con = qb_con)

args_cases <- list(
  # encoding arguments
  list(args = list(threads = 201), kind = "invalid_argument",
       message = "`threads` must be a whole number from 1 to 200, not 201"),
  list(args = list(threads = 0), kind = "invalid_argument"),
  list(args = list(threads = "2"), kind = "invalid_argument"),
  list(args = list(threads = NULL), kind = "invalid_argument",
       message = "`threads` must be a whole number from 1 to 200, not NULL"),
  # Decoding takes threads for any codec (independent frames).
  list(args = list(codec = "gzip", threads = 2), kind = "invalid_argument",
       encoding_only = TRUE, message = "`threads` > 1 needs codec \"zstd\" (worker threads are a zstd feature); codec \"gzip\" takes only threads = 1, not 2"),
  list(args = list(codec = "gzip", level = 13), kind = "invalid_argument",
       message = sprintf("`level` for codec \"gzip\" must be a whole number from 0 to %d (default 6), or NULL, not 13",
                         api_deflate_level_max)),
  list(args = list(codec = "zstd", level = 2.5), kind = "invalid_argument"),
  list(args = list(codec = "gzip", level = "fastest"),
       kind = "invalid_argument"),
  list(args = list(codec = "identity", level = 1), kind = "invalid_argument",
       message = "codec \"identity\" has no compression levels; use level = NULL, not 1"),
  list(args = list(codec = "Zstd"), kind = "unsupported",
       message = "unknown codec \"Zstd\" (did you mean \"zstd\"?); available codecs: identity, deflate-raw, zlib, gzip, zstd, lz4-frame, lz4-block"),
  list(args = list(codec = "brotli"), kind = "unsupported",
       message = "codec \"brotli\" is not available in this build of quibra"),
  list(args = list(codec = c("gzip", "zstd")), kind = "invalid_argument"),
  list(args = list(codec = NA_character_), kind = "invalid_argument"),
  # decoding arguments
  list(args = list(max_output = -1), kind = "invalid_argument",
       message = "`max_output` must be a whole number from 1 to 9,007,199,254,740,992, or Inf for no limit, not -1"),
  list(args = list(max_output = 0), kind = "invalid_argument"),
  list(args = list(max_output = NA), kind = "invalid_argument"),
  list(args = list(max_output = NULL), kind = "invalid_argument"),
  list(args = list(max_ratio = NULL), kind = "invalid_argument"),
  list(args = list(concatenated = NULL), kind = "invalid_argument"),
  list(args = list(trailing = NULL), kind = "invalid_argument"),
  list(args = list(max_output = 2^53 + 2), kind = "invalid_argument"),
  list(args = list(max_ratio = 1.5), kind = "invalid_argument",
       message = "`max_ratio` must be a whole number from 1 to 2,147,483,647, or Inf for no limit, not 1.5"),
  list(args = list(max_ratio = 2^31), kind = "invalid_argument"),
  list(args = list(max_window = 1023), kind = "invalid_argument",
       message = "`max_window` must be a whole number of bytes from 1,024 to 2,147,483,648 (2^31), or NULL, not 1023"),
  list(args = list(expected_size = -1), kind = "invalid_argument",
       message = "`expected_size` must be a whole number from 0 to 9,007,199,254,740,992, or NULL, not -1"),
  list(args = list(expected_size = "5"), kind = "invalid_argument"),
  list(args = list(trailing = "drop"), kind = "invalid_argument",
       message = "`trailing` must be one of \"error\" or \"ignore\", not \"drop\""),
  list(args = list(concatenated = NA), kind = "invalid_argument",
       message = "`concatenated` must be TRUE or FALSE, not NA")
)

test_that("every function refuses a bad argument with one class and one message", {
  for (case in args_cases) {
    takes <- vapply(names(args_functions), function(name) {
      all(names(case$args) %in% names(formals(args_real[[name]]))) &&
        !(isTRUE(case$encoding_only) &&
            grepl("decompress|decoder|unserialize|read|con$", name))
    }, logical(1))
    names_taking <- names(args_functions)[takes]
    expect_gt(length(names_taking), 1L)
    messages <- character(0)
    for (name in names_taking) {
      label <- sprintf("%s(%s)", name, deparse(case$args))
      err <- tryCatch(do.call(args_functions[[name]], case$args),
                      error = function(e) e)
      expect_s3_class(err, paste0("quibra_error_", case$kind))
      expect_null(err$index)
      if (!is.null(case$message)) {
        expect_identical(conditionMessage(err), case$message, label = label)
      }
      messages[[name]] <- conditionMessage(err)
    }
    expect_identical(unique(unname(messages)), messages[[1L]],
                     label = deparse(case$args))
  }
})

test_that("a batch's argument error carries no element index", {
  # With codec "auto" the codec is found per element; the arguments are
  # still checked once, before any element.
  err <- expect_quibra_error(
    qb_decompress_each(list(args_z), expected_size = -1), "invalid_argument")
  expect_null(err$index)
  expect_false(grepl("element", conditionMessage(err)))
  err <- expect_quibra_error(qb_decompress_each(list(args_z, raw(3))),
                             "unsupported")
  expect_identical(err$index, 2L)
})

test_that("the constants R uses are the module's", {
  codes <- .Call(quibra:::quibra_status_codes)
  expect_identical(quibra:::qb_ok, codes[["QB_OK"]])
  expect_identical(quibra:::qb_stream_end, codes[["QB_STREAM_END"]])
  expect_identical(quibra:::qb_decode_reject_trailing, 1L)
  expect_identical(quibra:::qb_decode_concatenated, 2L)
  expect_identical(quibra:::qb_decode_expected_size, 4L)
})

test_that("the arguments only R sees share their messages by kind", {
  cases <- list(
    list(quote(qb_compress_file(args_input, tempfile(), overwrite = NA)),
         "`overwrite` must be TRUE or FALSE, not NA"),
    list(quote(qb_decompress_file(args_zst, tempfile(), progress = "no")),
         "`progress` must be TRUE or FALSE, not \"no\""),
    list(quote(qb_stream_process(qb_decoder(), raw(0), finish = NA)),
         "`finish` must be TRUE or FALSE, not NA"),
    list(quote(qb_decompress(args_z, concatenated = "no")),
         "`concatenated` must be TRUE or FALSE, not \"no\""),
    list(quote(qb_compress_file(NA)), "`input` must be a file name, not NA"),
    list(quote(qb_file(1)), "`description` must be a file name, not 1"),
    list(quote(qb_decompress(args_z, as = "text")),
         "`as` must be one of \"raw\" or \"character\", not \"text\"")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1L]]), error = function(e) e)
    expect_s3_class(err, "quibra_error_invalid_argument")
    expect_identical(conditionMessage(err), case[[2L]],
                     label = deparse(case[[1L]]))
  }
})
