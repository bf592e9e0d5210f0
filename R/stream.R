# Stream objects: data that arrives in pieces, compressed or decompressed as
# it comes.  The settings of every long-lived stream (stream objects,
# connections, file commands) are checked and built in one place,
# qb_stream_settings().

# Checks the stream arguments and returns the settings list the native
# streams read.  `direction` is "encode" or "decode"; `codec` may be "auto"
# when decoding (detection from the first bytes).  By default decoders accept
# concatenated gzip members and zstd or LZ4 frames and refuse bytes after
# the end of the data, as qb_decompress() does; `trailing` and `concatenated`
# change that as they do there.
qb_stream_settings <- function(direction, codec, level = NULL,
                               max_output = Inf, max_ratio = Inf, call = NULL,
                               trailing = "error", concatenated = TRUE,
                               expected_size = NULL, max_window = NULL,
                               threads = 1L, dict = NULL,
                               frame_size = NULL, checksum = TRUE) {
  settings <- .Call(quibra_r_settings, direction, codec, level, threads,
                    max_output, max_ratio, expected_size, trailing,
                    concatenated, max_window, frame_size, checksum)
  if (qb_is_reason(settings)) qb_arg_abort(settings, environment(), call)
  if (!is.null(dict)) {
    attr(settings, "dict") <- qb_dict_arg(dict, codec, call,
                                          encode = direction == "encode")
    qb_refuse_dict_frames(frame_size, codec, call)
  }
  settings
}

# Independent frames are written without a dictionary: `dict` (already
# checked) with a `frame_size` is refused.
qb_refuse_dict_frames <- function(frame_size, codec, call) {
  if (!is.null(frame_size)) {
    qb_arg_abort(qb_arg_reason("dict", "with_frames", codec = codec),
                 environment(), call)
  }
}

# The limits of a settings list as the user gave them (Inf for none), for
# messages.
qb_settings_limits <- function(settings) {
  list(max_output = if (settings$max_output == 0) Inf else settings$max_output,
       max_ratio = if (settings$max_ratio == 0L) Inf else settings$max_ratio,
       max_window = if (identical(settings$max_window, 0) ||
                          is.null(settings$max_window)) NULL
                    else settings$max_window,
       threads = settings$threads,
       dict_ids = qb_dict_ids(attr(settings, "dict")))
}

#' Stream objects: compress or decompress data that arrives in pieces
#'
#' `qb_encoder()` and `qb_decoder()` create a stream; `qb_stream_process()`
#' feeds it the next piece of input and returns the output that piece
#' produced. Use them where data comes in pieces that you do not want to
#' gather first: network callbacks, custom readers, chunked uploads.
#'
#' A decoder with `codec = "auto"` recognises gzip, zlib, zstd and LZ4 frame
#' data from its first bytes, however they are split across calls; it
#' decodes concatenated gzip members and zstd or LZ4 frames as one stream.
#' Its limits apply to the whole stream, across every call.
#'
#' The stream lives in native memory owned by the object: it is freed when
#' the object is garbage-collected, also after an error or an interrupt. A
#' stream cannot be saved with [saveRDS()] and used in another session.
#'
#' @param codec Codec name (see [qb_codecs()]). For `qb_decoder()`, `"auto"`
#'   detects the format from the first bytes.
#' @param level Compression level, or `NULL` for the codec's default (see
#'   [qb_compress()]).
#' @param max_output,max_ratio Limits of the whole decoded stream, as in
#'   [qb_decompress()].
#' @param dict `NULL`, or dictionaries ([qb_dict()]): for zstd, to compress
#'   with (the first) and to decode with (each frame's chosen by its id);
#'   for lz4-block, the one dictionary of both directions; as in
#'   [qb_compress()] and [qb_decompress()].
#' @param threads Number of zstd worker threads, as in [qb_compress()]; with
#'   `frame_size`, the number of workers compressing frames (any codec that
#'   writes them).
#' @param frame_size `NULL` (the default) for one stream, or the input bytes
#'   of each independent frame, as in [qb_compress()] (`TRUE`: the usual
#'   size, for gzip the largest BGZF member): zstd writes the seekable
#'   format, gzip BGZF, `"lz4-frame"` one frame per `frame_size` bytes. The
#'   output is byte for byte that of [qb_compress()] with the same
#'   `frame_size`, however the input is cut into pieces. Up to `threads`
#'   frames are held and compressed at a time. Cannot be combined with
#'   `dict`.
#' @param checksum For `qb_encoder()`, whether to write the content checksum, as in [qb_compress()]: `FALSE`
#'   leaves out the content checksum of zstd and LZ4 frames (an error with
#'   zlib and gzip, whose checksum is part of the format).
#' @param expected_size,trailing,concatenated,max_window Decoder options, as
#'   in [qb_decompress()]: the exact size of the whole output, what to do
#'   with bytes after the end of the data, whether frames after the first
#'   are decoded, and the largest zstd window accepted. After the end of the
#'   data, a decoder with `trailing = "ignore"` drops further input.
#' @return `qb_encoder()` and `qb_decoder()` return a stream object, of class
#'   `qb_encoder` or `qb_decoder` and `qb_stream`.
#' @seealso [qb_file()] and [qb_con()] for connections, [qb_compress()] for
#'   whole vectors.
#' @export
#' @examples
#' enc <- qb_encoder("zstd")
#' part1 <- qb_stream_process(enc, charToRaw("hello, "))
#' part2 <- qb_stream_process(enc, charToRaw("world"), finish = TRUE)
#' z <- c(part1, part2)
#' enc
#'
#' # Decode one byte at a time: detection and decoding cope with any split.
#' dec <- qb_decoder()
#' out <- lapply(seq_along(z), function(i)
#'   qb_stream_process(dec, z[i], finish = i == length(z)))
#' rawToChar(do.call(c, out))
#' dec
#'
#' # Decoder options: the first frame only, dropping what follows it.
#' two <- c(qb_compress("first", "zstd"), qb_compress("second", "zstd"))
#' dec <- qb_decoder(concatenated = FALSE, trailing = "ignore",
#'                   expected_size = 5, max_window = 2^24)
#' rawToChar(qb_stream_process(dec, two, finish = TRUE))
#'
#' # An encoder with two zstd worker threads.
#' enc <- qb_encoder("zstd", threads = 2)
#' z <- qb_stream_process(enc, charToRaw(strrep("abc", 1e5)), finish = TRUE)
#' length(z)
#'
#' # Independent frames (BGZF here), written in pieces: the bytes of
#' # qb_compress() with the same frame_size.
#' enc <- qb_encoder("gzip", frame_size = TRUE)
#' text <- charToRaw(strrep("abc", 1e5))
#' z <- c(qb_stream_process(enc, text[1:1000]),
#'        qb_stream_process(enc, text[-(1:1000)], finish = TRUE))
#' identical(z, qb_compress(text, "gzip", frame_size = TRUE))
qb_encoder <- function(codec = "zstd", level = NULL, threads = 1L,
                       dict = NULL, frame_size = NULL, checksum = TRUE) {
  call <- sys.call()
  settings <- qb_stream_settings("encode", codec, level, call = call,
                                 threads = threads, dict = dict,
                                 frame_size = frame_size, checksum = checksum)
  qb_new_stream(settings, call)
}

#' @rdname qb_encoder
#' @export
qb_decoder <- function(codec = "auto", max_output = Inf, max_ratio = Inf,
                       expected_size = NULL, trailing = c("error", "ignore"),
                       concatenated = TRUE, max_window = NULL, dict = NULL) {
  call <- sys.call()
  settings <- qb_stream_settings("decode", codec, max_output = max_output,
                                 max_ratio = max_ratio, call = call,
                                 trailing = trailing,
                                 concatenated = concatenated,
                                 expected_size = expected_size,
                                 max_window = max_window, dict = dict)
  qb_new_stream(settings, call)
}

qb_new_stream <- function(settings, call) {
  ptr <- .Call(quibra_stream_new, settings)
  if (!inherits(ptr, "externalptr")) {
    qb_abort_status(ptr$status, settings$codec, "stream creation", 0,
                    limits = qb_settings_limits(settings), call = call)
  }
  kind <- if (settings$encode) "qb_encoder" else "qb_decoder"
  structure(list(ptr = ptr, settings = settings),
            class = c(kind, "qb_stream"))
}

#' @param stream A stream from `qb_encoder()` or `qb_decoder()`.
#' @param x A raw vector: the next piece of input (may be empty).
#' @param finish `TRUE` for the last piece: an encoder then writes the end of
#'   its stream; a decoder checks that the data is complete and raises an
#'   error of class `quibra_error_truncated` (or `quibra_error_invalid_data`)
#'   when it is cut short.
#' @return `qb_stream_process()` returns a raw vector: the output produced by
#'   this piece, possibly empty. After the stream has finished, more input is
#'   an error of class `quibra_error_invalid_argument`; further calls with
#'   empty input return `raw(0)`. Failures are the classed errors described
#'   in [quibra_error]; a failed stream keeps failing.
#' @rdname qb_encoder
#' @export
qb_stream_process <- function(stream, x, finish = FALSE) {
  call <- sys.call()
  if (!inherits(stream, "qb_stream")) {
    qb_arg_abort(qb_arg_reason("stream"), list(stream = stream), call)
  }
  if (!is.raw(x)) {
    qb_arg_abort(qb_arg_reason("x"), list(x = x), call, wanted = "a raw vector")
  }
  if (!(isTRUE(finish) || isFALSE(finish))) {
    qb_arg_abort(qb_arg_reason("finish", "flag"), list(finish = finish), call)
  }
  info <- .Call(quibra_stream_info, stream$ptr)
  if (is.null(info)) {
    qb_arg_abort(qb_arg_reason("stream"), list(stream = stream), call)
  }
  settings <- stream$settings
  codec <- if (is.na(info$codec)) settings$codec else info$codec
  if (isTRUE(info$abandoned)) {
    qb_abort("internal",
             sprintf("an earlier call on this %s stream was interrupted, so the piece it was handling is lost; create a new stream",
                     codec), codec = codec, output_bytes = info$output_bytes,
             call = call)
  }
  if (info$ended && info$error == qb_ok) {
    if (length(x) == 0L) return(raw(0))
    if (!settings$encode &&
        bitwAnd(settings$flags, qb_decode_reject_trailing) == 0L) {
      return(raw(0))  # trailing = "ignore": what follows the end is dropped
    }
    if (!settings$encode &&
        bitwAnd(settings$flags, qb_decode_concatenated) == 0L) {
      qb_abort_status(qb_status_of_kind("trailing"), codec, "decompression",
                      info$output_bytes, call = call)
    }
    qb_abort("invalid_argument",
             sprintf("the %s stream has finished; more input needs a new stream",
                     codec), codec = codec, output_bytes = info$output_bytes,
             call = call)
  }
  result <- .Call(quibra_stream_process, stream$ptr, x, finish)
  if (result$status <= qb_stream_end) return(result$bytes)
  after <- .Call(quibra_stream_info, stream$ptr)
  if (!is.na(after$codec)) codec <- after$codec
  operation <- if (settings$encode) "compression" else "decompression"
  if (is.na(after$codec) && result$status == qb_status_of_kind("unsupported")) {
    qb_abort("unsupported",
             sprintf("cannot detect the format: the data does not start like %s data%s",
                     qb_join_or(qb_detectable_codecs()), qb_foreign_note(x)),
             output_bytes = 0, call = call)
  }
  limits <- qb_settings_limits(settings)
  limits$window_refused <- after$window_refused
  limits$dict_wanted <- after$dict_wanted
  # A failure before any output: this piece holds the headers an
  # unsupported format is told by.
  first <- if (!settings$encode && after$output_bytes == 0 &&
               is.null(qb_stream_unsupported_reason(codec, limits))) x
  qb_abort_status(result$status, codec, operation, after$output_bytes,
                  limits = limits, call = call, input = first)
}

qb_detectable_codecs <- function() {
  table <- qb_codecs()
  table$name[table$registered %in% TRUE & table$decode %in% TRUE &
               table$detectable %in% TRUE]
}

#' @export
format.qb_stream <- function(x, ...) {
  info <- tryCatch(.Call(quibra_stream_info, x$ptr), error = function(e) NULL)
  kind <- if (x$settings$encode) "encoder" else "decoder"
  if (is.null(info)) return(sprintf("<quibra %s: released>", kind))
  codec <- if (is.na(info$codec)) {
    if (identical(x$settings$codec, "auto")) "auto (not detected yet)" else
      x$settings$codec
  } else info$codec
  state <- if (info$error != qb_ok) {
    sprintf("failed: %s", qb_status_row(info$error)$text)
  } else if (info$ended) "finished" else "open"
  details <- character()
  if (x$settings$encode && !is.null(x$settings$level))
    details <- sprintf(", level %d", x$settings$level)
  if (x$settings$encode && isTRUE(x$settings$frame_size > 0))
    details <- c(details, sprintf(", frame_size %s",
                                  qb_format_count(x$settings$frame_size)))
  limits <- qb_settings_limits(x$settings)
  if (!x$settings$encode && is.finite(limits$max_output))
    details <- c(details, sprintf(", max_output %s", qb_format_count(limits$max_output)))
  if (!x$settings$encode && is.finite(limits$max_ratio))
    details <- c(details, sprintf(", max_ratio %s", qb_format_count(limits$max_ratio)))
  sprintf("<quibra %s: %s%s; %s bytes in, %s bytes out; %s>", kind, codec,
          paste(details, collapse = ""), qb_format_count(info$input_bytes),
          qb_format_count(info$output_bytes), state)
}

#' @export
print.qb_stream <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}
