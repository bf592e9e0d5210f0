# Header inspection, and format detection that looks past skippable frames.

#' What compressed data declares
#'
#' Reads the headers of the frames (zstd, LZ4 frame) or members (gzip) of
#' compressed data, and says what each declares, without decompressing it:
#' sizes, window and block sizes, checksums, dictionaries, gzip file names and
#' times, skippable frames, and where the data ends.
#'
#' zstd frames are measured through their block headers and LZ4 frames
#' through their block sizes, so inspecting them costs little whatever their
#' size. A deflate body (gzip, zlib, raw deflate) has no length field: to
#' find where a member ends, `qb_info()` inflates it into a small scratch
#' buffer that is thrown away, which costs about the CPU time of
#' decompressing it but only some 100 KB of memory. For `"lz4-block"` and
#' `"identity"` the whole input is one unit that declares nothing of itself
#' (for `"identity"` the content size is the input's size).
#'
#' A file is inspected in constant memory: it is read a window of 1 MiB at
#' a time, and a zstd or LZ4 frame longer than the window is measured by
#' seeking from block header to block header, so a file of large frames
#' costs a few reads per frame.  A gzip member, zlib or raw deflate stream
#' longer than the window is decoded in pieces whose output is thrown away
#' (its body gives no length): the cost of reading and decompressing it,
#' not its memory.  A file of a codec without a container (`"identity"`,
#' `"lz4-block"`, codecs of other packages) is read whole.
#'
#' @param x A raw vector of compressed data, or the path of a file (a single
#'   string) holding it: a regular file, read at offsets (a FIFO or a device
#'   is an error of class `quibra_error_io`, at once). Several paths give a
#'   list of such tables, named by
#'   path; an error about one of them names its element and carries its
#'   position in the field `index`.
#' @param codec Codec name, or `"auto"` to detect it as [qb_decompress()]
#'   does (looking past skippable frames at the start).
#' @param dict `NULL`, or zstd dictionaries ([qb_dict()]): adds the column
#'   `dictionary_given`.
#' @return A data frame with one row per frame or member, in order, listing
#'   the units that follow each other in the data (at most 1,000,000), with
#'   columns
#' \describe{
#'   \item{offset}{byte offset where the unit begins (0 for the first).}
#'   \item{codec}{the codec name.}
#'   \item{kind}{`"frame"` (zstd, LZ4), `"skippable"` (a skippable frame,
#'     which holds no content; zstd and LZ4 share them), `"legacy"` (a frame
#'     of an old zstd version or of LZ4's legacy format, which quibra does
#'     not decode), `"member"` (gzip), `"stream"` (zlib, raw deflate) or
#'     `"data"` (codecs without a container).}
#'   \item{complete}{`TRUE` when the unit's end lies within `x`.}
#'   \item{size}{bytes of the unit, or `NA` when it is not complete.}
#'   \item{end}{`offset + size`: where the unit ends.}
#'   \item{content_size}{the decompressed size the unit declares, or `NA`.
#'     gzip's is the size modulo 2^32, as the format stores it.}
#'   \item{content_offset}{where the unit's content begins in the
#'     decompressed data: the sum of the sizes the units before it declare
#'     (`NA` after a unit that declares none). With `content_size` it lists
#'     the frames of a seekable zstd file or the blocks of a BGZF file
#'     without decoding them (BGZF blocks are measured by the size they
#'     state); [qb_frames()] reads the same from a seek table.}
#'   \item{window_size}{zstd: the bytes of history a decoder must keep
#'     (quibra accepts up to 2^27 bytes unless the frame declares a content
#'     size no larger); zlib: the window the stream declares.}
#'   \item{block_size}{LZ4: the largest block of the frame.}
#'   \item{block_checksum}{LZ4: whether every block has a checksum.}
#'   \item{content_checksum}{whether the content has a checksum (always for
#'     gzip and zlib).}
#'   \item{dictionary_id}{the dictionary the unit needs (zstd, LZ4: the
#'     dictionary id; zlib: the dictionary's Adler-32), or `NA`. quibra
#'     decodes zstd and LZ4 frames with dictionaries ([qb_dict()]), zlib
#'     streams without.}
#'   \item{dictionary_given}{only with `dict`: for each zstd frame, whether
#'     the dictionaries given include the one it needs (`TRUE` for a frame
#'     that needs none); `NA` for other units.}
#'   \item{mtime}{gzip: the modification time the member records
#'     (`POSIXct`, UTC), `NA` when it records none.}
#'   \item{name, comment}{gzip: the file name and comment the member
#'     records (ISO 8859-1 text), or `NA`.}
#'   \item{problem}{`NA`, or the kind of error the unit gives when
#'     decompressed: `"truncated"` (the data ends inside it),
#'     `"invalid_data"`, `"checksum"` (an LZ4 header checksum),
#'     `"unsupported"` (a legacy format, a dictionary).}
#' }
#' The attributes `data_end` (the byte offset where the last complete unit
#' ends; bytes beyond it are trailing bytes or an incomplete unit),
#' `input_size` (the length of `x`, or of the file) and `unlisted` complete
#' the picture.  At most 1,000,000 units are listed: the units after them
#' are still walked, so `data_end` counts them as data, and their number is
#' the attribute `unlisted` (0 when every unit is listed), with a warning.
#' @seealso [qb_decompress()], [qb_detect()].
#' @export
#' @examples
#' z <- c(qb_compress("first", "zstd"), qb_compress("second", "zstd"))
#' qb_info(z)[, c("offset", "kind", "size", "content_size", "window_size")]
#'
#' # A skippable frame in front, as pzstd writes.
#' skippable <- as.raw(c(0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4))
#' qb_info(c(skippable, z))[, c("offset", "kind", "size")]
#'
#' # gzip members and what their headers record.
#' gz <- qb_compress(strrep("a", 1e5), "gzip")
#' qb_info(gz)[, c("kind", "size", "content_size", "name", "mtime")]
#'
#' # Where the data ends, and what follows.
#' info <- qb_info(c(gz, as.raw(0:3)))
#' attr(info, "data_end")
#' attr(info, "input_size")
#'
#' # A file: only its headers are read.
#' path <- tempfile(fileext = ".zst")
#' writeBin(z, path)
#' qb_info(path)[, c("offset", "size", "content_size")]
#' unlink(path)
qb_info <- function(x, codec = "auto", dict = NULL) {
  call <- sys.call()
  if (!is.null(dict)) {
    dict <- qb_dict_arg(dict, codec, call)
    info <- qb_info(x, codec)
    ids <- qb_dict_ids(dict)
    frame <- info$codec == "zstd" & info$kind == "frame"
    info$dictionary_given <- ifelse(
      frame, is.na(info$dictionary_id) | info$dictionary_id %in% ids, NA)
    return(info)
  }
  if (qb_is_path(x)) return(qb_info_file(x, codec, call))
  if (qb_many_paths(x)) {
    out <- qb_each_path(x, "x", call, function(path, i) {
      qb_info_file(path, codec, call)
    })
    names(out) <- x
    return(out)
  }
  x <- qb_input_bytes(x, accept_character = FALSE, call = call)
  if (identical(codec, "auto")) codec <- qb_detect_or_abort(x, call)
  qb_codec_row(codec, "decompress", call)
  info <- qb_info_table(x, codec, call)
  qb_warn_unlisted(attr(info, "unlisted"), call)
  info
}

# Where each unit's content begins in the decompressed output: what the
# units before it declare (NA after one that declares nothing).
qb_content_offset <- function(info) {
  declared <- ifelse(info$kind == "skippable", 0, info$content_size)
  c(0, cumsum(declared))[seq_len(nrow(info))]
}

qb_unit_kinds <- c("frame", "skippable", "legacy", "member", "stream", "data")

qb_info_table <- function(x, codec, call = NULL) {
  columns <- .Call(quibra_info, x, codec)
  if (is.integer(columns)) {
    qb_abort_status(columns, codec, "inspection", 0, call = call)
  }
  statuses <- qb_status_table()
  problem <- statuses$kind[match(columns$problem, statuses$status)]
  problem[columns$problem == 0L] <- NA_character_
  n <- length(columns$offset)
  info <- data.frame(
    offset = columns$offset,
    codec = rep(codec, n),
    kind = qb_unit_kinds[columns$kind + 1L],
    complete = columns$complete,
    size = columns$size,
    end = columns$offset + columns$size,
    content_size = columns$content_size,
    window_size = columns$window_size,
    block_size = columns$block_size,
    block_checksum = columns$block_checksum,
    content_checksum = columns$content_checksum,
    dictionary_id = columns$dictionary_id,
    mtime = structure(columns$mtime, class = c("POSIXct", "POSIXt"),
                      tzone = "UTC"),
    name = columns$name,
    comment = columns$comment,
    problem = problem,
    stringsAsFactors = FALSE
  )
  info$content_offset <- qb_content_offset(info)
  info <- info[, c(1:7, ncol(info), 8:(ncol(info) - 1L))]
  attr(info, "data_end") <- columns$extent[[1L]]
  attr(info, "input_size") <- columns$extent[[2L]]
  attr(info, "unlisted") <- columns$extent[[3L]]
  info
}

# The codec of x as every decoding entry point detects it (the core's one
# detection): skippable frames at the start (pzstd writes one before each of
# its zstd frames) are passed over and what follows them decides between
# zstd and LZ4 frames; the formats' old signatures name the decoder that
# explains why it cannot read them.  NA when nothing is recognised.
qb_detect_deep <- function(x) .Call(quibra_detect_stream, x)

# What a message adds when data of no detected format starts like an
# archive or the format of a codec that is not registered: "" otherwise.
qb_foreign_note <- function(head) {
  if (!is.raw(head)) return("")
  format <- .Call(quibra_foreign_format, head)
  if (is.null(format)) "" else sprintf(" (it is %s: %s)", format[[1L]], format[[2L]])
}

# Why a decoder answered "unsupported": what the data asks for that quibra
# does not do, read from its headers.  NULL when the headers do not say.
# `max_window` is the window limit in force (NULL: the default, 2^27).
# `dict_ids`: the ids of the zstd dictionaries given (NULL: none).
qb_unsupported_reason <- function(input, codec, max_window = NULL,
                                  dict_ids = NULL) {
  if (!is.raw(input) ||
      !(codec %in% c("zstd", "lz4-frame", "zlib", "gzip"))) {
    return(NULL)
  }
  info <- tryCatch(qb_info_table(input, codec), error = function(e) NULL)
  if (is.null(info) || nrow(info) == 0L) return(NULL)
  at <- function(i) {
    if (nrow(info) == 1L) "the data" else
      sprintf("the %s at byte %s", if (info$kind[[i]] == "member") "member"
              else "frame", qb_format_count(info$offset[[i]]))
  }
  for (i in seq_len(nrow(info))) {
    if (info$kind[[i]] == "legacy") {
      return(if (codec == "zstd") {
        sprintf("%s is a Zstandard frame of a legacy format version (before v0.8), which quibra does not decode",
                at(i))
      } else {
        sprintf("%s is in the legacy LZ4 format (as 'lz4 -l' writes), which quibra does not decode; the lz4 program reads it ('lz4 -d')",
                at(i))
      })
    }
    if (!is.na(info$dictionary_id[[i]]) && codec %in% c("zstd", "lz4-frame")) {
      if (info$dictionary_id[[i]] %in% dict_ids) next
      return(qb_dict_wanted_reason(at(i), info$dictionary_id[[i]], dict_ids,
                                   if (codec == "zstd") "zstd" else "LZ4"))
    }
    if (!is.na(info$dictionary_id[[i]])) {
      return(sprintf("%s needs a preset dictionary (FDICT, Adler-32 %s), and quibra decodes without dictionaries",
                     at(i), qb_hex32(info$dictionary_id[[i]])))
    }
    window <- info$window_size[[i]]
    content <- info$content_size[[i]]
    limit <- if (is.null(max_window)) 2^27 else max_window
    if (codec == "zstd" && !is.na(window) && window > limit &&
        (is.na(content) || content > limit)) {
      return(qb_window_reason(at(i), window, max_window))
    }
  }
  NULL
}

# Without max_window, a zstd decoder allows a window of 2^k bytes, k the
# base 2 logarithm of max_output taken upwards within 23..27; a frame of
# unknown size that asks for more fails as an output limit.  The window of
# the first such frame, or NULL.
qb_window_over_output_limit <- function(input, max_output) {
  if (!is.numeric(max_output) || !is.finite(max_output)) return(NULL)
  allowed <- 2^min(27, max(23, ceiling(log2(max_output))))
  info <- tryCatch(qb_info_table(input, "zstd"), error = function(e) NULL)
  if (is.null(info) || nrow(info) == 0L) return(NULL)
  over <- !is.na(info$window_size) & info$window_size > allowed &
    (is.na(info$content_size) | info$content_size > allowed)
  if (!any(over)) return(NULL)
  info$window_size[[which(over)[[1L]]]]
}

# The message of a refused zstd window: `where` ("the data", "the frame at
# byte 10") needs `window` bytes, more than the limit in force.
qb_window_reason <- function(where, window, max_window = NULL) {
  allowed <- if (is.null(max_window)) {
    sprintf("more than the %s bytes (2^27) quibra allows by default",
            qb_format_count(2^27))
  } else {
    sprintf("more than max_window = %s bytes", qb_format_count(max_window))
  }
  sprintf("%s needs a window of %s bytes (2^%s), %s; raise max_window (up to 2^31 bytes) to decode it",
          where, qb_format_count(window), format(log2(window), digits = 3),
          allowed)
}

# The content size the data declares, when the output would not fit in an R
# string: refused before anything is decoded.  Only frames that declare
# their size are counted (gzip's size field is modulo 2^32), and only inputs
# large enough to expand that far are looked at.
qb_check_declared_string_size <- function(x, codec, call) {
  if (!(codec %in% c("zstd", "lz4-frame")) || length(x) < 16384) {
    return(invisible(NULL))
  }
  columns <- .Call(quibra_info, x, codec)
  if (is.integer(columns)) return(invisible(NULL))
  declared <- sum(columns$content_size, na.rm = TRUE)
  qb_check_string_size(declared, codec, call, declared = TRUE)
}

# A 32-bit value held in a double, as eight hexadecimal digits.
qb_hex32 <- function(x) {
  sprintf("%04x%04x", as.integer(x %/% 65536), as.integer(x %% 65536))
}
