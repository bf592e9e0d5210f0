#' Read part of a seekable compressed file
#'
#' Decodes only the bytes `[offset, offset + length)` of the uncompressed
#' data: the frame holding `offset` is found and decoded from its start,
#' the bytes before `offset` dropped, in memory that does not grow with
#' the size of the frames. This works
#' for zstd data with a seek table at the end (as [qb_compress()] writes
#' with `frame_size`) and for BGZF (blocked gzip, as `bgzip` writes, or
#' [qb_compress()] with `codec = "gzip"` and `frame_size`). The frames are
#' found from the seek table or the BGZF block headers, without decoding:
#' see [qb_frames()].
#'
#' A seek table or block header that cannot be right (sizes past the end
#' of the file, sizes that do not add up, a frame count the file cannot
#' hold, an entry that its frame's own header contradicts) is an error of
#' class `quibra_error_invalid_data`, raised before anything is sized from
#' it or returned; [seek()] on a [qb_file()] connection judges the same
#' way. A frame that does not declare its size is decoded once to check
#' its entry. A path that is not a regular file is an error of class
#' `quibra_error_io`.
#'
#' @param x A raw vector, or the path of a file (read at offsets, never
#'   whole).
#' @param offset First uncompressed byte to return, from 0.
#' @param length Number of bytes to return; fewer when the data ends
#'   before.
#' @param max_output Most bytes to return: a longer result is an error of
#'   class `quibra_error_output_limit`, raised before decoding.
#' @param index An index of `x` from [qb_index()] or [qb_index_read()]: any
#'   gzip, zlib or deflate file (not only seekable ones) is then read from
#'   the checkpoint before `offset`, in the memory of one window and one
#'   input buffer.
#' @return A raw vector of at most `length` bytes.
#' @seealso [qb_frames()], [qb_compress()] (`frame_size`); [seek()] on a
#'   [qb_file()] connection to read on from an offset of such a file.
#' @export
#' @examples
#' x <- charToRaw(strrep("independent frames can be read in parts. ", 5000))
#' z <- qb_compress(x, "zstd", frame_size = 65536)
#' rawToChar(qb_read_range(z, 100000, 20))
#' nrow(qb_frames(z))
qb_read_range <- function(x, offset, length, max_output = Inf, index = NULL) {
  call <- sys.call()
  x <- qb_seekable_input(x, call)
  if (!is.null(index)) qb_check_index(index, call)
  for (arg in c("offset", "length", "max_output")) {
    v <- get(arg)
    inf <- arg == "max_output" && is.numeric(v) && base::length(v) == 1L &&
      identical(as.double(v), Inf)
    if (!inf && (!is.numeric(v) || base::length(v) != 1L || is.na(v) ||
                 v < 0 || v != floor(v) || v > 2^53)) {
      qb_abort("invalid_argument",
               sprintf("`%s` must be a whole number of bytes from 0 to 2^53%s, not %s",
                       arg, if (arg == "max_output") " (or Inf)" else "",
                       qb_describe(v)), call = call)
    }
  }
  if (!is.null(index)) {
    # The index is checked against x first, so that what a read reports
    # is the data's fault.
    summary <- qb_index_summary(index, x, call)
    n <- max(0, min(length, summary$output_size - offset))
    if (n > max_output) {
      qb_abort("output_limit",
               sprintf("random access failed: output size limit exceeded (max_output = %s bytes)",
                       qb_format_count(max_output)), call = call)
    }
    r <- .Call(quibra_r_index_read, x, index, offset, length)
    if (!is.raw(r))
      qb_index_abort(r, "random access failed", call, data = TRUE)
    return(r)
  }
  r <- .Call(quibra_r_read_range, x, offset, length, max_output)
  if (is.raw(r)) return(r)
  qb_seekable_abort(r, call, x)
}

#' The frames of a seekable compressed file
#'
#' Lists the independent frames of zstd data with a seek table or of BGZF
#' data, from the seek table or the block headers, without decoding.
#'
#' @inheritParams qb_read_range
#' @return A data frame with one row per frame: `compressed_offset`,
#'   `compressed_size`, `offset` and `size` (uncompressed), and the codec
#'   (`"zstd"` or `"gzip"`) as attribute `codec`.
#' @seealso [qb_read_range()].
#' @export
qb_frames <- function(x) {
  call <- sys.call()
  x <- qb_seekable_input(x, call)
  r <- .Call(quibra_r_frames, x)
  if (!is.character(r[[1L]])) qb_seekable_abort(r, call, x)
  structure(data.frame(compressed_offset = r[[2L]], compressed_size = r[[3L]],
                       offset = r[[4L]], size = r[[5L]]),
            codec = r[[1L]])
}

qb_seekable_input <- function(x, call) {
  if (is.raw(x)) return(x)
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    qb_abort("invalid_argument",
             sprintf("`x` must be a raw vector or a file name, not %s",
                     qb_describe(x)), call = call)
  }
  if (!file.exists(x) || dir.exists(x) || file.access(x, 4L) != 0L ||
      !qb_regular_file(x)) {
    qb_seekable_io(x, call)
  }
  x
}

qb_seekable_io <- function(x, call) {
  stop(qb_error_condition("io", sprintf("cannot open file \"%s\" for reading at offsets (random access needs a regular file)", x),
                          NA_integer_, call = call))
}

qb_seekable_abort <- function(r, call, x = NULL) {
  if (isTRUE(attr(r, "io"))) qb_seekable_io(x, call)
  if (identical(r$status, qb_status_of_kind("unsupported"))) {
    qb_abort("unsupported",
             "random access needs zstd data with a seek table (written by qb_compress() with frame_size) or BGZF data (bgzip, or qb_compress() with codec \"gzip\" and frame_size)",
             call = call)
  }
  row <- qb_status_row(r$status)
  # Data that ends before its index says is an index that does not fit it,
  # as seek() on a qb_file() connection reports it.
  kind <- if (row$kind == "truncated") "invalid_data" else row$kind
  what <- if (kind == "invalid_data")
    " (a seek table or BGZF block that does not fit the data, or a frame that does not decode to its listed size)"
  else ""
  qb_abort(kind, sprintf("random access failed: %s%s", row$text, what),
           call = call)
}
