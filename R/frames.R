#' Read part of a seekable compressed file
#'
#' Decodes only the bytes `[offset, offset + length)` of the uncompressed
#' data, reading and decoding only the frames that cover them. This works
#' for zstd data with a seek table at the end (as [qb_compress()] writes
#' with `frame_size`) and for BGZF (blocked gzip, as `bgzip` writes, or
#' [qb_compress()] with `codec = "gzip"` and `frame_size`). The frames are
#' found from the seek table or the BGZF block headers, without decoding:
#' see [qb_frames()].
#'
#' A seek table or block header that cannot be right (sizes past the end
#' of the file, sizes that do not add up, a frame count the file cannot
#' hold) is an error of class `quibra_error_invalid_data`, raised before
#' anything is sized from it.
#'
#' @param x A raw vector, or the path of a file (read at offsets, never
#'   whole).
#' @param offset First uncompressed byte to return, from 0.
#' @param length Number of bytes to return; fewer when the data ends
#'   before.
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
qb_read_range <- function(x, offset, length, index = NULL) {
  call <- sys.call()
  x <- qb_seekable_input(x, call)
  if (!is.null(index)) qb_check_index(index, call)
  for (arg in c("offset", "length")) {
    v <- get(arg)
    if (!is.numeric(v) || base::length(v) != 1L || is.na(v) || v < 0 ||
        v != floor(v) || v > 2^53) {
      qb_abort("invalid_argument",
               sprintf("`%s` must be a whole number of bytes from 0 to 2^53, not %s",
                       arg, qb_describe(v)), call = call)
    }
  }
  if (!is.null(index)) {
    # The index is checked against x first, so that what a read reports
    # is the data's fault.
    qb_index_summary(index, x, call)
    r <- .Call(quibra_r_index_read, x, index, offset, length)
    if (!is.raw(r))
      qb_index_abort(r, "random access failed", call, data = TRUE)
    return(r)
  }
  r <- .Call(quibra_r_read_range, x, offset, length)
  if (is.raw(r)) {
    attr(r, "frames") <- NULL
    return(r)
  }
  qb_seekable_abort(r, call)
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
  if (!is.character(r[[1L]])) qb_seekable_abort(r, call)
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
  if (!file.exists(x) || dir.exists(x) || file.access(x, 4L) != 0L) {
    stop(qb_error_condition("io", sprintf("cannot open file \"%s\" for reading", x),
                            NA_integer_, call = call))
  }
  x
}

qb_seekable_abort <- function(r, call) {
  if (identical(r$status, qb_status_of_kind("unsupported"))) {
    qb_abort("unsupported",
             "random access needs zstd data with a seek table (written by qb_compress() with frame_size) or BGZF data (bgzip, or qb_compress() with codec \"gzip\" and frame_size)",
             call = call)
  }
  row <- qb_status_row(r$status)
  what <- if (row$kind %in% c("invalid_data", "truncated"))
    " (a seek table or BGZF block that does not fit the data, or a frame that does not decode to its listed size)"
  else ""
  qb_abort(row$kind, sprintf("random access failed: %s%s", row$text, what),
           call = call)
}
