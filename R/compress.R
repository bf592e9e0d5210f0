# Whole-buffer compression and decompression.

#' Compress bytes or text
#'
#' Compresses a raw vector, or text, in one call with any codec of
#' [qb_codecs()].
#'
#' @param x A raw vector, or a character vector whose elements are joined
#'   with `"\n"` (as [memCompress()] does) and compressed as the bytes of
#'   the resulting string. As in `memCompress()`, a missing string becomes
#'   the two characters `"NA"`: `NA_character_` compresses the bytes `NA`,
#'   and `c("a", NA)` the text `"a\nNA"`.
#' @param codec Codec name: `"identity"`, `"deflate-raw"`, `"zlib"`,
#'   `"gzip"`, `"zstd"`, `"lz4-frame"` or `"lz4-block"` (see [qb_codecs()]).
#' @param level Compression level, a whole number within the codec's range
#'   (columns `level_min` and `level_max` of [qb_codecs()]), `NULL` for
#'   the codec's default, or one of the presets `"fast"`, `"default"` and
#'   `"best"`. What the numbers mean differs per codec (negative levels are
#'   fast modes of zstd and LZ4, gzip level 0 stores, zstd level 0 is its
#'   default): see [quibra_levels]. Codecs without levels (`"identity"`)
#'   take only `NULL` or a preset.
#' @param frame_size `NULL` (the default) for one frame, or the input bytes
#'   of each independent frame: `"zstd"` then writes the seekable format
#'   (frames with their content size and checksum, then a seek table in a
#'   skippable frame, at most 1 GiB per frame), `"gzip"` writes BGZF (members
#'   of at most 65,280 input bytes, as `bgzip` does, then the empty end
#'   member) and `"lz4-frame"` one frame per `frame_size` bytes with the
#'   content size declared. `TRUE` picks 65,280 for gzip and 4 MiB for the
#'   others. Any zstd, gzip or LZ4 decoder reads the result; quibra decodes
#'   it in parallel (`threads` of [qb_decompress()]) and reads parts of it
#'   ([qb_read_range()]). With `frame_size`, `threads` workers compress the
#'   frames of any of these codecs, and the bytes do not depend on
#'   `threads`. Smaller frames cost compression ratio: see the vignette.
#' @param checksum `TRUE` (the default) to write the format's content
#'   checksum where it is optional: zstd frames then carry the checksum
#'   flag and the 32-bit checksum of their content, LZ4 frames their
#'   content checksum, and seekable zstd's seek table the checksum of each
#'   frame. `FALSE` leaves these out (as qs2 and fst write their frames):
#'   the output is a little smaller and faster to write and to read, and
#'   decoders no longer detect damaged content by its checksum (damaged
#'   structure is still found). zlib and gzip always carry their checksum
#'   (Adler-32, CRC-32), so `checksum = FALSE` with them is an
#'   `invalid_argument` error; codecs without one (`"lz4-block"`,
#'   `"deflate-raw"`, `"identity"`) write what they always write. Codecs of
#'   other packages are told and decide. Decoding reads frames with and
#'   without checksums alike, and a wrong checksum is always an error of
#'   class `quibra_error_checksum`.
#' @param threads Number of threads for `"zstd"`: `1` (the default)
#'   compresses in the calling thread; `n` > 1 lets the zstd library compress
#'   with `n` worker threads, which speeds up large inputs (several MiB and
#'   more) on a machine with free cores. The output is an ordinary zstd
#'   frame that any zstd decoder reads; it may differ in its bytes from the
#'   output with one thread. Other codecs take only `threads = 1`, except
#'   with `frame_size`, where `threads` workers compress whole frames of
#'   zstd, gzip or lz4-frame and the bytes do not depend on it. A zstd
#'   library built without threads gives an `unsupported` error. In a
#'   process forked after quibra used worker threads (`parallel::mclapply()`,
#'   fork clusters), the workers of the parent are left alone and new ones
#'   are started; an encoder made by [qb_encoder()] with threads in the
#'   parent and used in a child works for a frame it has not begun, and
#'   fails with an `unsupported` error in the middle of a frame.
#' @param dict `NULL`, or a dictionary ([qb_dict()], [qb_dict_train()])
#'   to compress with (codecs `"zstd"`, a list: its first, and
#'   `"lz4-block"`, exactly one). Every zstd frame records the dictionary's
#'   id; an LZ4 block records nothing. Decoding needs the same dictionary.
#' @return A raw vector: the compressed data. Every codec except
#'   `"identity"`, `"deflate-raw"` and `"lz4-block"` writes a self-describing
#'   format with a checksum that [qb_decompress()] verifies.
#' @section Errors:
#' Every failure is an R error of class
#' `c("quibra_error_<kind>", "quibra_error", "error", "condition")`; bad
#' arguments give kind `invalid_argument`, an unknown or unavailable codec
#' `unsupported`. See [quibra_error] for the kinds and the fields of the
#' condition.
#' @seealso [qb_decompress()] to get the bytes back.
#' @export
#' @examples
#' text <- paste(rep("all work and no play makes jack a dull boy", 50),
#'               collapse = "\n")
#' z <- qb_compress(text, "zstd")
#' length(z)
#' nchar(text)
#'
#' # Levels trade speed for size.
#' length(qb_compress(text, "gzip", level = 1))
#' length(qb_compress(text, "gzip", level = 9))
#'
#' length(qb_compress(text, "zstd", level = "best"))
#'
#' # Worker threads for large zstd inputs.
#' big <- rep(charToRaw(text), 200)
#' z2 <- qb_compress(big, "zstd", threads = 2)
#' identical(qb_decompress(z2), big)
#'
#' # The text is joined with "\n", like memCompress() does; NA becomes "NA".
#' qb_decompress(qb_compress(c("a", "b")), as = "character")
#' qb_decompress(qb_compress(c("a", NA)), as = "character")
qb_compress <- function(x, codec = "zstd", level = NULL, threads = 1L,
                        frame_size = NULL, dict = NULL, checksum = TRUE) {
  if (is.character(x)) x <- qb_text_bytes(x)
  if (!is.null(dict)) {
    dict <- qb_dict_arg(dict, codec, sys.call(), encode = TRUE)
    qb_refuse_dict_frames(frame_size, codec, sys.call())
  }
  r <- .Call(quibra_r_compress, x, codec, level, threads, frame_size, dict,
             checksum)
  if (is.raw(r)) return(r)
  qb_compress_checked(r, x, codec, level, sys.call(), threads, frame_size,
                      checksum)
}

# The slow road of qb_compress(): the error of a refused argument (`r` is
# its reason) or of a failed compression (`r` is the failure list).
qb_compress_checked <- function(r, x, codec, level, call, threads = 1L,
                                frame_size = NULL, checksum = TRUE) {
  if (qb_is_reason(r)) {
    qb_arg_abort(r, environment(), call, wanted = "a raw or character vector")
  }
  qb_result_bytes(r, codec, "compression", call = call,
                  limits = list(threads = threads))
}

#' Decompress bytes, with limits
#'
#' Decompresses data in one call. The output can be limited in size and in
#' expansion, so that hostile input (a "decompression bomb") is stopped
#' before it fills memory. By default bytes after the end of the compressed
#' data are an error, and concatenated gzip members and zstd or LZ4 frames
#' are decoded as one output (see `trailing` and `concatenated`).
#'
#' @param x A raw vector of compressed data.
#' @param codec Codec name (see [qb_codecs()]), or `"auto"` to detect the
#'   format from the first bytes (see [qb_detect()]), looking past skippable
#'   frames at the start (as `pzstd` writes) to the zstd or LZ4 frame that
#'   follows. Raw deflate data and LZ4 blocks carry no signature: name their
#'   codec (`"deflate-raw"`, `"lz4-block"`). Base R's
#'   `memCompress(type = "gzip")` writes what quibra calls `"zlib"` (a zlib
#'   stream, not a gzip file); `"auto"` reads both that and gzip files.
#'   Bytes that start like no known format are refused (class
#'   `quibra_error_unsupported`), where [qb_file()] and [qb_con()], like
#'   [gzfile()], read them unchanged.
#' @param threads Worker threads for data made of several independent
#'   frames whose sizes are known before decoding (zstd or LZ4 frames that
#'   declare their content size, as `pzstd` and `frame_size` write; BGZF
#'   members): each worker decodes whole frames into their place in the
#'   output. Output, limits and errors are those of `threads = 1`; other
#'   data decodes on one thread.
#' @param index An index of `x` from [qb_index()]: any gzip, zlib or deflate
#'   data is then decoded in spans between its checkpoints on `threads`
#'   workers, each span checked where it meets the next, with the output
#'   and the classes of errors of one thread (the limits are judged from
#'   the index before decoding).
#' @param max_output Largest output accepted, in bytes: a whole number from
#'   1 to 2^53, or `Inf` for no limit. Decompression stops with an error of
#'   class `quibra_error_output_limit` as soon as more would be produced.
#' @param max_ratio Largest expansion accepted, as output bytes per input
#'   byte: a whole number from 1 to `.Machine$integer.max`, or `Inf` for no
#'   limit. The output may be at most `max_ratio * length(x)` bytes;
#'   more is an error of class `quibra_error_ratio_limit`.
#' @param as `"raw"` to return a raw vector, `"character"` to return a
#'   single string (the bytes as they are, in the native encoding, like
#'   [rawToChar()]). An R string holds at most 2^31 - 1 bytes: larger output
#'   is an `invalid_argument` error, raised before decoding when the data
#'   declares its size (zstd and LZ4 frames).
#' @param expected_size `NULL`, or the exact size of the output in bytes (a
#'   whole number from 0 to 2^53). Output of any other size is an error of
#'   class `quibra_error_invalid_data` (or `quibra_error_output_limit` when
#'   `max_output` is smaller).
#' @param trailing What to do with bytes after the end of the compressed
#'   data: `"error"` (the default) raises an error of class
#'   `quibra_error_trailing`; `"ignore"` returns the decoded data and drops
#'   what follows, as `gzip`, [memDecompress()] and [gzfile()] do with gzip
#'   files padded with zeros (written by tape and block devices and some
#'   archivers).
#' @param concatenated `TRUE` (the default) decodes every gzip member or
#'   zstd or LZ4 frame that follows the first one into one output, as the
#'   command-line tools do. `FALSE` decodes the first one only; what follows
#'   it is trailing data (an error, or dropped with `trailing = "ignore"`).
#' @param max_window `NULL`, or the largest window in bytes (a whole number
#'   from 1,024 to 2^31) that a zstd frame may ask for. The window is
#'   memory the decoder must allocate when it cannot know the output size in
#'   advance. By default frames that ask for more than 2^27 bytes (128 MiB),
#'   or more than `max_output` allows, are refused unless they declare a
#'   content size that fits; frames written with `zstd --long=28` up to
#'   `--long=31` on data of unknown size need a larger `max_window`. A
#'   refused frame is an error of class `quibra_error_unsupported` that
#'   names the window it asks for. A frame refused only because of
#'   `max_output` is still decoded here when its output fits in `max_output`:
#'   decoding a whole buffer at once needs no window (streams and
#'   connections, which do, refuse it).
#' @param dict `NULL`, or the zstd dictionaries ([qb_dict()]) to decode
#'   with: one, or a list from which each frame's is chosen by its id.
#'   A frame that needs a dictionary not given is an error of kind
#'   `unsupported` that names the ids. Codec `"lz4-block"` takes one
#'   dictionary, the one the block was made with: the block does not name
#'   it, so a wrong one gives wrong bytes or an `invalid_data` error (see
#'   [qb_dict()]). Codec `"lz4-frame"` decodes a frame that names its
#'   dictionary by id with the given one of that id, and one that names none
#'   (as `lz4 -D` writes) with the first given.
#' @return A raw vector, or a string when `as = "character"`.
#' @section Errors:
#' Every failure is an R error of class
#' `c("quibra_error_<kind>", "quibra_error", "error", "condition")` with the
#' fields `status`, `codec` and `output_bytes` (the number of bytes
#' produced before the failure; no partial output is returned). The kinds
#' raised here are
#' \describe{
#'   \item{`invalid_data`}{the data is not valid for the codec.}
#'   \item{`truncated`}{the data ends before the end of the compressed
#'     stream. For deflate-raw, zlib and gzip this means a cut in a header
#'     or trailer; data cut inside the compressed body is `invalid_data`.}
#'   \item{`checksum`}{a checksum stored in the data does not match the
#'     output.}
#'   \item{`trailing`}{bytes follow the end of the compressed data.}
#'   \item{`output_limit`, `ratio_limit`}{a limit was reached.}
#'   \item{`memory`}{memory ran out.}
#'   \item{`unsupported`}{the codec is unknown or unavailable, or `"auto"`
#'     recognised no format.}
#'   \item{`invalid_argument`}{an argument is wrong, or `as = "character"` and
#'     the output contains a NUL byte (which no R string can hold).}
#' }
#' See [quibra_error] for handling them.
#' @seealso [qb_compress()], [qb_detect()].
#' @export
#' @examples
#' z <- qb_compress("hello, world", "gzip")
#' qb_decompress(z, as = "character")
#' qb_decompress(z, "gzip", max_output = 1000)
#'
#' # A small input that expands a lot is stopped by the limits.
#' bomb <- qb_compress(raw(1e6), "zstd")
#' length(bomb)
#' err <- tryCatch(qb_decompress(bomb, max_output = 65536),
#'                 quibra_error = function(e) e)
#' class(err)
#' conditionMessage(err)
#' err$output_bytes
#'
#' tryCatch(qb_decompress(bomb, max_ratio = 100),
#'          quibra_error_ratio_limit = function(e) conditionMessage(e))
#'
#' # memCompress(type = "gzip") writes zlib data; "auto" reads it.
#' qb_detect(memCompress(charToRaw("base R"), "gzip"))
#' qb_decompress(memCompress(charToRaw("base R"), "gzip"), as = "character")
#'
#' # A gzip file padded with zeros, as a tape archive may leave it.
#' padded <- c(qb_compress("data before the padding", "gzip"), raw(512))
#' try(qb_decompress(padded))
#' qb_decompress(padded, trailing = "ignore", as = "character")
#'
#' # Two frames: both by default, the first only with concatenated = FALSE.
#' two <- c(qb_compress("one ", "zstd"), qb_compress("two", "zstd"))
#' qb_decompress(two, as = "character")
#' qb_decompress(two, concatenated = FALSE, trailing = "ignore",
#'               as = "character")
#'
#' # max_window: the largest zstd window accepted (here 1 MiB), for data
#' # from untrusted sources; raise it up to 2^31 for zstd --long files.
#' qb_decompress(two, max_window = 2^20, as = "character")
#'
#' # expected_size: the exact output size, when it is known.
#' blk <- qb_compress("a block of known size", "lz4-block")
#' qb_decompress(blk, "lz4-block", expected_size = 21, as = "character")
qb_decompress <- function(x, codec = "auto", max_output = Inf, max_ratio = Inf,
                          as = c("raw", "character"), expected_size = NULL,
                          trailing = c("error", "ignore"), concatenated = TRUE,
                          max_window = NULL, threads = 1L, dict = NULL,
                          index = NULL) {
  # The usual call (raw out, no index, no dictionaries) is one test here and
  # one native call.
  plain <- missing(as) && is.null(index) && is.null(dict)
  if (!plain) {
    if (!is.null(index)) {
      return(qb_decompress_indexed(x, index, codec, max_output, max_ratio, as,
                                   expected_size,
                                   if (missing(trailing)) "error" else trailing,
                                   concatenated, threads, dict, sys.call()))
    }
    if (!is.null(dict)) dict <- qb_dict_arg(dict, codec, sys.call())
    if (!missing(as) && identical(as, "character") && is.raw(x)) {
      # Refused before decoding when the data declares a size no string
      # holds.
      qb_check_declared_string_size(x, qb_codec_name(x, codec), sys.call())
    }
  }
  # The default trailing is passed as "error", which spares building it.
  r <- .Call(quibra_r_decompress, x, codec, max_output, max_ratio,
             expected_size, if (missing(trailing)) "error" else trailing,
             concatenated, max_window, threads, dict)
  if (plain && is.raw(r)) return(r)
  call <- sys.call()
  if (qb_is_reason(r) && r$problem != "not_detected") {
    qb_arg_abort(r, environment(), call, wanted = "a raw vector")
  }
  as <- qb_check_choice(as, c("raw", "character"), "as", call)
  if (!is.raw(r)) {
    r <- qb_decompress_checked(r, x, codec, max_output, max_ratio,
                               expected_size, call, trailing, concatenated,
                               max_window, dict)
  }
  if (as == "raw") return(r)
  qb_bytes_to_string(r, qb_codec_name(x, codec), call)
}

# The slow road of qb_decompress(): the result, or the error of a failed
# decompression.  `r` is the failure list, or the reason of a codec "auto"
# that the first bytes did not name (detection then looks further).
qb_decompress_checked <- function(r, x, codec, max_output, max_ratio,
                                  expected_size, call,
                                  trailing = c("error", "ignore"),
                                  concatenated = TRUE, max_window = NULL,
                                  dict = NULL) {
  if (identical(codec, "auto")) codec <- qb_detect_or_abort(x, call)
  if (qb_is_reason(r)) {
    r <- .Call(quibra_r_decompress, x, codec, max_output, max_ratio,
               expected_size, trailing, concatenated, max_window, 1L,
               dict)
    if (is.raw(r)) return(r)
    if (qb_is_reason(r)) qb_arg_abort(r, environment(), call)
  }
  if (!is.null(expected_size) && !identical(r$status, qb_stream_end)) {
    qb_check_expected_size(r, x, codec, max_output, max_ratio, expected_size,
                           trailing, concatenated, max_window, dict, call)
  }
  qb_result_bytes(r, codec, "decompression",
                  limits = list(max_output = max_output,
                                max_ratio = max_ratio,
                                max_window = max_window,
                                dict_ids = qb_dict_ids(dict)),
                  call = call, input = x)
}

# A decompression with expected_size that failed as invalid data: when the
# data decodes without it, the size was what was wrong, and the message
# names both sizes.
qb_check_expected_size <- function(r, x, codec, max_output, max_ratio,
                                   expected_size, trailing, concatenated,
                                   max_window, dict, call) {
  if (!identical(r$status, qb_status_of_kind("invalid_data"))) return()
  plain <- .Call(quibra_r_decompress, x, codec, max_output, max_ratio, NULL,
                 trailing, concatenated, max_window, 1L, dict)
  if (!is.raw(plain)) return()
  qb_abort("invalid_data",
           sprintf("%s decompression failed: the data decodes to %s bytes, not the expected_size of %s bytes",
                   codec, qb_format_count(length(plain)),
                   qb_format_count(expected_size)),
           codec = codec, output_bytes = r$output_bytes, call = call)
}

# The codec name for messages: the detected one for "auto".
qb_codec_name <- function(x, codec) {
  if (!identical(codec, "auto")) return(codec)
  detected <- qb_detect_deep(x)
  if (is.na(detected)) codec else detected
}

#' Compress or decompress many buffers
#'
#' Batch forms of [qb_compress()] and [qb_decompress()] for a list of raw
#' vectors: the arguments are checked once and one library context serves
#' the whole list, which makes many small buffers much cheaper than a loop.
#'
#' @param x A list of raw vectors. `qb_compress_each()` also takes a
#'   character vector (each string one buffer) and lists holding character
#'   vectors (each compressed as by [qb_compress()]).
#' @param as `"raw"` for a list of raw vectors, or `"character"` for a
#'   character vector of the decompressed texts (as [qb_decompress()] with
#'   `as = "character"` gives each).
#' @inheritParams qb_compress
#' @inheritParams qb_decompress
#' @return A list as long as `x`, with its names: the compressed or
#'   decompressed raw vectors; for `as = "character"`, a character vector.
#' @section Errors:
#' The errors of [qb_compress()] and [qb_decompress()]. An error about one
#' element names it in its message and carries its position in the field
#' `index` of the condition; errors about the other arguments have no
#' `index`.
#' @export
#' @examples
#' blobs <- lapply(1:3, function(i) charToRaw(strrep(letters[i], 100)))
#' z <- qb_compress_each(blobs, "zstd")
#' identical(qb_decompress_each(z), blobs)
#'
#' err <- tryCatch(qb_decompress_each(list(z[[1]], as.raw(1:4)), "zstd"),
#'                 quibra_error = function(e) e)
#' err$index
qb_compress_each <- function(x, codec = "zstd", level = NULL, threads = 1L,
                             dict = NULL, checksum = TRUE) {
  call <- sys.call()
  if (!is.null(dict)) dict <- qb_dict_arg(dict, codec, call, encode = TRUE)
  x <- qb_each_text(x)
  out <- .Call(quibra_r_compress_each, x, codec, level, threads, dict,
               checksum)
  if (qb_is_reason(out)) {
    qb_arg_abort(out, environment(), call, wanted = "a list of raw vectors")
  }
  qb_each_finish(out, x, function(e) {
    qb_compress(e, codec, level, threads, dict = dict, checksum = checksum)
  }, call)
}

#' @rdname qb_compress_each
#' @export
qb_decompress_each <- function(x, codec = "auto", max_output = Inf,
                               max_ratio = Inf, expected_size = NULL,
                               trailing = c("error", "ignore"),
                               concatenated = TRUE, max_window = NULL,
                               dict = NULL, as = c("raw", "character")) {
  call <- sys.call()
  if (!missing(as)) {
    as <- qb_check_choice(as, c("raw", "character"), "as", call)
    if (as == "character") {
      out <- qb_decompress_each(x, codec, max_output, max_ratio, expected_size,
                                trailing, concatenated, max_window, dict)
      text <- tryCatch(vapply(out, rawToChar, "", USE.NAMES = FALSE),
                       error = function(e) NULL)
      if (is.null(text)) {
        # An output no string can hold: the first one raises its error.
        for (i in seq_along(out)) {
          qb_with_index(i, "x", call, qb_bytes_to_string(
            out[[i]], qb_codec_name(x[[i]], codec), call))
        }
      }
      names(text) <- names(x)
      return(text)
    }
  }
  if (!is.null(dict)) dict <- qb_dict_arg(dict, codec, call)
  out <- .Call(quibra_r_decompress_each, x, codec, max_output, max_ratio,
               expected_size, trailing, concatenated, max_window, dict)
  if (qb_is_reason(out)) {
    qb_arg_abort(out, environment(), call, wanted = "a list of raw vectors")
  }
  qb_each_finish(out, x, function(e) {
    qb_decompress(e, codec, max_output = max_output, max_ratio = max_ratio,
                  expected_size = expected_size, trailing = trailing,
                  concatenated = concatenated, max_window = max_window,
                  dict = dict)
  }, call)
}

# The buffers of a character vector (each string one), and the text
# elements of a list as qb_compress() reads them (joined with "\n"), so that
# the routine takes them all.
qb_each_text <- function(x) {
  if (is.character(x)) {
    out <- lapply(x, charToRaw)
    names(out) <- names(x)
    return(out)
  }
  if (!is.list(x)) return(x)
  text <- vapply(x, is.character, logical(1))
  if (any(text)) {
    x[text] <- lapply(x[text], function(e) {
      if (length(e) == 1L) charToRaw(e) else qb_text_bytes(e)
    })
  }
  x
}

# Elements the routine left to R (NULL: not raw, codec not detected) or that
# failed (a result list) go through the single call, whose error is raised
# with the element's position.
qb_each_finish <- function(out, x, one, call) {
  todo <- which(!vapply(out, is.raw, logical(1)))
  for (i in todo) out[i] <- list(qb_with_index(i, "x", call, one(x[[i]])))
  names(out) <- names(x)
  out
}

# --- argument checks -------------------------------------------------------
# The arguments the routines take are checked in C (the reason comes back to
# qb_arg_abort()); these are the few only R sees.

# Text to compress: the elements joined with "\n", as memCompress() does.
qb_text_bytes <- function(x) charToRaw(paste(x, collapse = "\n"))

qb_input_bytes <- function(x, accept_character, call) {
  if (is.raw(x)) return(x)
  if (accept_character && is.character(x)) return(qb_text_bytes(x))
  wanted <- if (accept_character) "a raw or character vector" else
    "a raw vector"
  qb_arg_abort(qb_arg_reason("x"), list(x = x), call, wanted = wanted)
}

qb_check_choice <- function(value, choices, arg, call) {
  if (identical(value, choices)) return(choices[[1L]])
  if (is.character(value) && length(value) == 1L && value %in% choices) {
    return(value)
  }
  qb_arg_abort(qb_arg_reason(arg, "choice"),
               structure(list(value), names = arg), call,
               choices = paste0("\"", choices, "\"", collapse = " or "))
}

qb_detect_or_abort <- function(x, call) {
  codec <- qb_detect_deep(x)
  if (!is.na(codec)) return(codec)
  if (length(x) == 0L) {
    qb_abort("unsupported",
             "cannot detect the format of empty data; name the codec",
             call = call)
  }
  table <- qb_codecs()
  usable <- table$registered %in% TRUE & table$decode %in% TRUE
  detectable <- table$name[usable & table$detectable %in% TRUE]
  silent <- setdiff(table$name[usable & !(table$detectable %in% TRUE)],
                    "identity")
  message <- sprintf("cannot detect the format: the data does not start like %s data%s",
                     qb_join_or(detectable), qb_foreign_note(x))
  if (length(silent)) {
    message <- sprintf("%s; %s data carry no signature: name the codec, e.g. codec = \"%s\"",
                       message, qb_join_or(silent), silent[[1L]])
  }
  qb_abort("unsupported", message, call = call)
}

qb_join_or <- function(words) {
  if (length(words) == 0L) return("any known")
  if (length(words) == 1L) return(words)
  n <- length(words)
  paste(paste(words[-n], collapse = ", "), "or", words[[n]])
}

# --- results ---------------------------------------------------------------

# The bytes of a successful routine result (status "end of stream"), or the
# classed error of a failed one.
qb_result_bytes <- function(result, codec, operation, limits = list(), call,
                            input = NULL) {
  if (identical(result$status, qb_stream_end)) return(result$bytes)
  qb_abort_status(result$status, codec, operation, result$output_bytes,
                  limits = limits, call = call, input = input)
}

qb_bytes_to_string <- function(bytes, codec, call) {
  qb_check_string_size(length(bytes), codec, call)
  nul <- match(as.raw(0L), bytes)
  if (!is.na(nul)) {
    qb_abort("invalid_argument",
             sprintf("the %s output cannot be returned as a string: byte %s of %s is NUL; use as = \"raw\"",
                     codec, qb_format_count(nul),
                     qb_format_count(length(bytes))),
             codec = codec, output_bytes = length(bytes), call = call)
  }
  rawToChar(bytes)
}
