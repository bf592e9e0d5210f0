#' Index an ordinary gzip, zlib or deflate file for random access
#'
#' Reads a compressed file once, at the speed of zlib's decoder, and keeps a
#' checkpoint every `spacing` bytes of output: what a decoder needs to start
#' there (the input bit it stands at, the 32 KiB of output before it,
#' compressed, and the member's check value so far). With the index,
#' [qb_read_range()] reads any part of the file by decoding from the
#' checkpoint before it only. This works for any gzip file (one member or
#' many, as written by `gzip`, `pigz`, a web server or a database dump),
#' zlib data and raw deflate (`codec = "deflate-raw"`). A BGZF file (as
#' `bgzip` writes) is indexed by its block starts instead, read from the
#' block headers without decoding; [qb_index_write()] can write that index
#' as bgzip's `.gzi` file.
#'
#' The index is a raw vector of class `"qb_index"` (it survives
#' [saveRDS()]). It belongs to its file: every use checks it against the
#' file's size and a checksum of the file's first and last 64 KiB, and
#' checks every entry, so that an index of another file, of the file before
#' it changed, or one that is damaged is an error (see [qb_index_read()]).
#' A read that goes past the end of a gzip member still checks the member's
#' CRC-32 and size.
#'
#' @param x The path of the file (read in windows, never whole), or a raw
#'   vector; or a connection of [qb_file()] opened with `index = TRUE`,
#'   whose recorded index is returned (`spacing` and `codec` are then those
#'   of the connection).
#' @param spacing Bytes of output between checkpoints, from 65536; the
#'   default, 8 MiB, gives an index of about 0.4 % of a text file
#'   compressed by `gzip -6`. A smaller spacing makes range reads faster
#'   and the index larger.
#' @param codec `"auto"` (gzip or zlib, from the first bytes), `"gzip"`,
#'   `"zlib"` or `"deflate-raw"`.
#' @return `qb_index()`: an index, a raw vector of class `"qb_index"`.
#' @seealso [qb_read_range()], [qb_index_write()], [qb_index_read()].
#' @export
#' @examples
#' path <- tempfile(fileext = ".gz")
#' writeLines(sprintf("line %d of a long log", 1:200000), con <- gzfile(path))
#' close(con)
#' ix <- qb_index(path, spacing = 2^16)
#' ix
#' rawToChar(qb_read_range(path, 3e6, 30, index = ix))
qb_index <- function(x, spacing = 8 * 2^20, codec = "auto") {
  call <- sys.call()
  if (inherits(x, "qb_file")) return(qb_connection_index(x, call))
  x <- qb_seekable_input(x, call)
  if (!is.numeric(spacing) || length(spacing) != 1L || is.na(spacing) ||
      spacing < 65536 || spacing > 2^53 || spacing != floor(spacing)) {
    qb_arg_abort(qb_arg_reason("spacing", lo = 65536, hi = 2^53),
                 environment(), call)
  }
  choices <- c("auto", "gzip", "zlib", "deflate-raw")
  if (!is.character(codec) || length(codec) != 1L || is.na(codec) ||
      !codec %in% choices) {
    qb_arg_abort(qb_arg_reason("codec", "choice"), environment(), call,
                 choices = paste0("\"", choices, "\"", collapse = ", "))
  }
  r <- .Call(quibra_r_index_build, x, codec, spacing, NULL)
  if (!is.raw(r)) qb_index_abort(r, "cannot index the data", call, data = TRUE)
  index <- structure(r, class = "qb_index")
  if (is.character(x)) attr(index, "file") <- x
  index
}

# The index a qb_file(index = TRUE) connection recorded.
qb_connection_index <- function(con, call) {
  r <- .Call(quibra_connection_index, con)
  if (is.null(r)) {
    qb_abort("invalid_argument",
             "this connection records no index: open it with qb_file(index = TRUE)",
             call = call)
  }
  if (isFALSE(r)) {
    qb_abort("invalid_argument",
             "the connection is not open: its index is recorded while it reads",
             call = call)
  }
  index <- structure(r, class = "qb_index")
  attr(index, "file") <- summary(con)$description
  index
}

#' Write and read index files
#'
#' `qb_index_write()` writes an index from [qb_index()] to a file (under a
#' temporary name, renamed when complete), in quibra's own format or, for
#' the index of a BGZF file, as bgzip's `.gzi` file. `qb_index_read()`
#' reads either format back and checks it against the file it belongs to.
#'
#' quibra's format holds the size of the indexed file and a checksum of its
#' head and tail, the checkpoints and their windows, and a CRC-32 of the
#' whole. A `.gzi` file (bgzip's: the number of entries, then the compressed
#' and uncompressed offset of every BGZF block but the first, each a
#' little-endian 64-bit integer) holds nothing of the file: each of its
#' entries is checked against the block headers of `file`.
#'
#' An index file that is no index, is damaged or is cut short is an error of
#' class `quibra_error_invalid_data`; one that belongs to another file, or
#' to `file` before it changed, is an error of class
#' `quibra_error_invalid_argument`.
#'
#' @param index An index from [qb_index()] or `qb_index_read()`.
#' @param path The index file.
#' @param format `"quibra"` or `"gzi"`; `qb_index_read()` also takes
#'   `"auto"` (quibra's format when the file starts with its magic bytes,
#'   else `.gzi`).
#' @param file The compressed file the index belongs to.
#' @return `qb_index_write()`: `path`, invisibly. `qb_index_read()`: the
#'   index.
#' @seealso [qb_index()].
#' @export
#' @examples
#' path <- tempfile(fileext = ".gz")
#' writeLines(sprintf("row %d", 1:100000), con <- gzfile(path)); close(con)
#' qb_index_write(qb_index(path, spacing = 2^16), ixfile <- tempfile())
#' ix <- qb_index_read(ixfile, path)
#' rawToChar(qb_read_range(path, 5e5, 12, index = ix))
qb_index_write <- function(index, path, format = c("quibra", "gzi")) {
  call <- sys.call()
  qb_check_index(index, call)
  qb_check_path_arg(path, "path", call)
  format <- qb_index_format(format, c("quibra", "gzi"), call)
  bytes <- unclass(index)
  attributes(bytes) <- NULL
  if (format == "gzi") {
    file <- attr(index, "file", exact = TRUE)
    bytes <- qb_index_gzi(index, call)
  }
  tmp <- paste0(path, ".tmp", Sys.getpid())
  ok <- FALSE
  on.exit(if (!ok) unlink(tmp))
  con <- file(tmp, "wb")
  tryCatch(writeBin(bytes, con), finally = close(con))
  if (!file.rename(tmp, path)) {
    stop(qb_error_condition("io", sprintf("cannot write the index file \"%s\"",
                                          path), NA_integer_, call = call))
  }
  ok <- TRUE
  invisible(path)
}

#' @rdname qb_index_write
#' @export
qb_index_read <- function(path, file, format = c("auto", "quibra", "gzi")) {
  call <- sys.call()
  qb_check_path_arg(path, "path", call)
  file <- qb_seekable_input(file, call)
  format <- qb_index_format(format, c("auto", "quibra", "gzi"), call)
  size <- base::file.size(path)
  if (is.na(size) || dir.exists(path)) {
    stop(qb_error_condition("io", sprintf("cannot open file \"%s\" for reading",
                                          path), NA_integer_, call = call))
  }
  bytes <- readBin(path, "raw", size)
  if (format == "auto") {
    format <- if (length(bytes) >= 8L && identical(bytes[1:8], qb_index_magic))
      "quibra" else "gzi"
  }
  r <- if (format == "gzi") .Call(quibra_r_index_build, file, "gzip", 0, bytes) else bytes
  if (!is.raw(r)) qb_index_abort(r, "cannot read the .gzi index", call)
  index <- structure(r, class = "qb_index")
  qb_index_summary(index, file, call)
  if (is.character(file)) attr(index, "file") <- file
  index
}

#' @rdname qb_index
#' @param index An index from [qb_index()] or [qb_index_read()].
#' @param file The file the index belongs to (a path or raw vector); by
#'   default the path the index was built from or read for.
#' @return `qb_index_info()`: a list of the index's `codec`, `file_size`,
#'   `output_size` (the uncompressed size), `spacing`, `checkpoints` (the
#'   entries, one at the start) and `blocks` (`TRUE` for the block list of
#'   a BGZF file), after checking the index against `file`.
#' @export
qb_index_info <- function(index, file = attr(index, "file", exact = TRUE)) {
  call <- sys.call()
  qb_check_index(index, call)
  if (is.null(file)) {
    qb_abort("invalid_argument",
             "`file` is needed: the index does not know the path of its file",
             call = call)
  }
  file <- qb_seekable_input(file, call)
  r <- qb_index_summary(index, file, call)
  r$codec <- c("deflate-raw", "zlib", "gzip")[[r$codec - 1L]]
  r
}

#' @export
print.qb_index <- function(x, ...) {
  file <- attr(x, "file", exact = TRUE)
  cat(sprintf("<qb_index%s: %s bytes>\n",
              if (is.character(file)) sprintf(" of \"%s\"", file) else "",
              format(length(x), big.mark = ",")))
  invisible(x)
}

qb_index_magic <- as.raw(c(0x51, 0x42, 0x49, 0x4e, 0x44, 0x45, 0x58, 0x1a))

qb_check_index <- function(index, call) {
  if (!is.raw(index) || !inherits(index, "qb_index")) {
    qb_arg_abort(qb_arg_reason("index"), list(index = index), call)
  }
}

qb_check_path_arg <- function(path, arg, call) {
  if (!is.character(path) || length(path) != 1L || is.na(path) ||
      !nzchar(path)) {
    qb_arg_abort(qb_arg_reason(arg, "file"), stats::setNames(list(path), arg),
                 call)
  }
}

qb_index_format <- function(format, choices, call) {
  if (identical(format, choices)) return(choices[[1L]])
  if (!is.character(format) || length(format) != 1L || is.na(format) ||
      !format %in% choices) {
    qb_arg_abort(qb_arg_reason("format", "choice"), list(format = format),
                 call, choices = paste0("\"", choices, "\"", collapse = ", "))
  }
  format
}

# The index checked against its file: list(codec, file_size, output_size,
# spacing, checkpoints, blocks).
qb_index_summary <- function(index, file, call) {
  r <- .Call(quibra_r_index_check, index, file)
  if (!is.integer(r[[1L]]) || length(r) != 6L) qb_index_abort(r, "unusable index", call)
  names(r) <- c("codec", "file_size", "output_size", "spacing", "checkpoints",
                "blocks")
  r
}

qb_index_gzi <- function(index, call) {
  file <- attr(index, "file", exact = TRUE)
  if (is.null(file)) {
    qb_abort("invalid_argument",
             "writing a .gzi file needs the index's file: read the index with qb_index_read(path, file) or build it with qb_index(path)",
             call = call)
  }
  r <- .Call(quibra_r_index_gzi, index, file)
  if (!is.raw(r)) {
    if (identical(r$status, qb_status_of_kind("unsupported"))) {
      qb_abort("unsupported",
               "a .gzi file lists BGZF blocks: this index holds checkpoints of a gzip file that is not BGZF; write it with format = \"quibra\"",
               call = call)
    }
    qb_index_abort(r, "cannot write the .gzi index", call)
  }
  r
}

# The error of a failed index call, by its status: of the index (data =
# FALSE), or of the compressed data it was built from or read through.
qb_index_abort <- function(r, what, call, data = FALSE) {
  row <- qb_status_row(r$status)
  detail <- if (row$kind == "unsupported") "not gzip, zlib or deflate data"
  else if (data) row$text
  else switch(
    row$kind,
    invalid_data = "the index is damaged, cut short, or no index of this format (or the file does not fit it)",
    invalid_argument = "the index belongs to another file, or to this file before it changed",
    row$text)
  qb_abort(row$kind, sprintf("%s: %s", what, detail), call = call)
}

# What decoding through an index takes of the arguments of qb_decompress()
# and qb_decompress_file(): the index decodes the whole data it was built
# on, every member, with nothing after it, so `trailing`, `concatenated`,
# `dict` and a codec other than the index's are refused; the index must be
# x's.
qb_check_index_decode <- function(index, x, codec, trailing, concatenated,
                                  dict, expected_size, call) {
  qb_check_index(index, call)
  if (!identical(trailing, c("error", "ignore")) && !identical(trailing, "error") ||
      !isTRUE(concatenated) || !is.null(dict)) {
    qb_abort("invalid_argument",
             "decoding through an index reads every member of the data it was built on with nothing after it: `trailing`, `concatenated` and `dict` keep their defaults",
             call = call)
  }
  summary <- qb_index_summary(index, x, call)
  names <- c("deflate-raw", "zlib", "gzip")
  name <- names[[summary$codec - 1L]]
  if (!identical(codec, "auto") && !identical(codec, name)) {
    qb_abort("invalid_argument",
             sprintf("the index is of %s data, not \"%s\"", name, codec),
             call = call)
  }
  if (!is.null(expected_size) && !identical(as.numeric(expected_size),
                                            summary$output_size)) {
    qb_abort("invalid_data",
             sprintf("the data decodes to %s bytes, not the expected_size of %s",
                     qb_format_count(summary$output_size),
                     qb_format_count(expected_size)), call = call)
  }
  summary
}

# qb_decompress(x, index = ): the spans between checkpoints decoded on
# `threads` workers.
qb_decompress_indexed <- function(x, index, codec, max_output, max_ratio, as,
                                  expected_size, trailing, concatenated,
                                  threads, dict, call) {
  if (!is.raw(x)) {
    qb_arg_abort(qb_arg_reason("x"), list(x = x), call, wanted = "a raw vector")
  }
  settings <- qb_stream_settings("decode", "gzip", max_output = max_output,
                                 max_ratio = max_ratio, call = call,
                                 threads = threads)
  summary <- qb_check_index_decode(index, x, codec, trailing, concatenated,
                                   dict, expected_size, call)
  as <- qb_check_choice(as, c("raw", "character"), "as", call)
  r <- .Call(quibra_r_index_decode, x, index, settings$threads,
             settings$max_output, settings$max_ratio)
  name <- c("deflate-raw", "zlib", "gzip")[[summary$codec - 1L]]
  if (!is.raw(r)) {
    qb_abort_status(r$status, name, "decompression", r$output_bytes,
                    limits = qb_settings_limits(settings), call = call)
  }
  if (as == "raw") r else qb_bytes_to_string(r, name, call)
}
