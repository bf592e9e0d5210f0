# R objects in compressed form.

#' Serialize and compress an R object, and back
#'
#' `qb_serialize()` turns any R object into a compressed raw vector, and
#' `qb_unserialize()` turns such a vector back into the object. R's
#' serializer writes straight into the encoder, and the unserializer reads
#' straight from the decoder: the uncompressed serialization is never held in
#' memory as a whole (except with `"lz4-block"`, whose format compresses the
#' whole input at once).
#'
#' The object is serialized as [serialize()] does (version 3), so the round
#' trip keeps everything `serialize()` keeps: attributes, environments,
#' closures, `NA` kinds, compact integer sequences and other ALTREP objects
#' whose class supports serialization. External pointers come back as null
#' pointers, as with `serialize()`. Because the data is ordinary
#' serialization compressed with an ordinary codec,
#' `unserialize(qb_decompress(qb_serialize(x)))` works too, and so does
#' decompressing it with the codec's command-line tool.
#'
#' By default the serialization is R's native binary format
#' (`serialize(x, NULL, xdr = FALSE)`), which R writes and reads faster than
#' its XDR format: numbers are stored in the machine's byte order, so the
#' data reads back on every machine of the same byte order (every
#' little-endian one: x86-64, ARM64, POWER in little-endian mode, which is
#' every platform R builds for on CRAN), but not on a big-endian machine
#' (s390x). `xdr = TRUE` writes the portable XDR format that `serialize()`
#' and [saveRDS()] write by default. Reading accepts either format.
#'
#' zstd and LZ4 frame data is written as independent frames of 1 MiB of
#' serialization each (one for a smaller object), so that `qb_unserialize()`
#' with `threads` decodes a large object's frames in parallel, and
#' `threads` when writing compresses them in parallel. With `dict`, the data
#' is one stream instead.
#'
#' @param object Any R object.
#' @param codec For `qb_serialize()`, the codec name (see [qb_codecs()]).
#'   For `qb_unserialize()`, the codec name or `"auto"` to detect it as
#'   [qb_decompress()] does.
#' @param level Compression level, as in [qb_compress()]: a whole number in
#'   the codec's range, `NULL` for the default, or `"fast"`, `"default"`,
#'   `"best"` (see [quibra_levels]).
#' @param dict `NULL`, or dictionaries ([qb_dict()]): for zstd, to compress
#'   with (the first) and to decode with (each frame's chosen by its id);
#'   for lz4-block, the one dictionary of both directions; as in
#'   [qb_compress()] and [qb_decompress()].
#' @param threads For `qb_serialize()`, the number of worker threads
#'   compressing zstd frames (only `1` for other codecs). For
#'   `qb_unserialize()`, `2` or more decodes on a thread of its own, ahead
#'   of R's unserializer, and from `3` on the others decode independent
#'   frames in parallel for it (as `threads` of [qb_decompress_file()]);
#'   an input of up to 256 KiB decodes on the calling thread alone. The
#'   object, limits and errors are those of `threads = 1`.
#' @param checksum For `qb_serialize()`, whether to write the content
#'   checksum, as in [qb_compress()]: `FALSE`
#'   leaves out the content checksum of zstd and LZ4 frames (an error with
#'   zlib and gzip, whose checksum is part of the format).
#' @param xdr `FALSE` (the default) for R's native binary serialization
#'   format, `TRUE` for its XDR format, as in [serialize()] (see Details).
#' @param max_window The largest zstd window accepted, as in
#'   [qb_decompress()].
#' @param x A raw vector made by `qb_serialize()` (or compressed
#'   serialization from elsewhere).
#' @param max_output,max_ratio Limits on the decompressed serialization, as
#'   in [qb_decompress()]: they stop a hostile input before it fills memory.
#' @return `qb_serialize()`: a raw vector. `qb_unserialize()`: the object.
#' @section Errors:
#' Failures are classed conditions (see [quibra_error]). Besides the kinds
#' of [qb_decompress()], `qb_unserialize()` raises `truncated` when the
#' decompressed data ends before the object is complete and `invalid_data`
#' when more data follows the object. Decompressed data that is not a
#' serialized R object gives R's own error from [unserialize()].
#' @seealso [qb_compress()] for bytes and text.
#' @export
#' @examples
#' df <- data.frame(id = 1:1000, value = sin(1:1000), group = letters[1:4])
#' z <- qb_serialize(df)
#' length(z)
#' length(serialize(df, NULL))
#' identical(qb_unserialize(z), df)
#'
#' # Closures keep their environment.
#' make_counter <- function() { n <- 0; function() { n <<- n + 1; n } }
#' counter <- qb_unserialize(qb_serialize(make_counter(), "gzip"))
#' counter()
#' counter()
#'
#' # Limits apply to the decompressed serialization.
#' try(qb_unserialize(qb_serialize(numeric(1e6)), max_output = 1e5))
#'
#' # Worker threads for large objects; a window limit when reading.
#' z <- qb_serialize(runif(1e6), threads = 2)
#' length(qb_unserialize(z, max_window = 2^24))
qb_serialize <- function(object, codec = "zstd", level = NULL, threads = 1L,
                         dict = NULL, xdr = FALSE, checksum = TRUE) {
  call <- sys.call()
  settings <- qb_object_settings(codec, level, threads, dict, xdr, checksum,
                                 call)
  result <- .Call(quibra_serialize, object, codec, settings$level,
                  settings$threads, attr(settings, "dict"), xdr,
                  settings$flags)
  qb_result_bytes(result, codec, "serialization", call = call,
                  limits = list(threads = threads))
}

#' @rdname qb_serialize
#' @export
qb_unserialize <- function(x, codec = "auto", max_output = Inf,
                           max_ratio = Inf, max_window = NULL, dict = NULL,
                           threads = 1L) {
  call <- sys.call()
  x <- qb_input_bytes(x, accept_character = FALSE, call = call)
  settings <- qb_stream_settings("decode", codec, max_output = max_output,
                                 max_ratio = max_ratio, call = call,
                                 max_window = max_window, threads = threads,
                                 dict = dict)
  if (identical(codec, "auto")) codec <- qb_detect_or_abort(x, call)
  limits <- list(max_output = max_output, max_ratio = max_ratio,
                 max_window = max_window,
                 dict_ids = qb_dict_ids(attr(settings, "dict")))
  .Call(quibra_unserialize, x, codec, settings$max_output,
        settings$max_ratio, settings$max_window,
        qb_unserialize_abort(codec, limits, call, x),
        attr(settings, "dict"), settings$threads)
}

# The encoder settings of qb_serialize() and qb_save(), `xdr` checked too.
qb_object_settings <- function(codec, level, threads, dict, xdr, checksum,
                               call) {
  settings <- qb_stream_settings("encode", codec, level, call = call,
                                 threads = threads, dict = dict,
                                 checksum = checksum)
  if (!(isTRUE(xdr) || isFALSE(xdr))) {
    qb_arg_abort(qb_arg_reason("xdr", "flag"), list(xdr = xdr), call)
  }
  settings
}

# The handler the native unserializer hands its failure to: it raises the
# classed error (reason 0: the status; 1: data after the object; 2: the data
# ends inside the object; 3: the file could not be read, `detail` says why).
qb_unserialize_abort <- function(codec, limits, call, input, file = NULL) {
  function(status, output_bytes, reason, detail = "") {
    if (reason == 1L) {
      qb_abort("invalid_data",
               sprintf("%s unserialization failed: the decompressed data continues after the serialized object",
                       codec),
               codec = codec, output_bytes = output_bytes, call = call)
    }
    if (reason == 2L) {
      qb_abort("truncated",
               sprintf("%s unserialization failed: the decompressed data ends before the serialized object is complete",
                       codec),
               codec = codec, output_bytes = output_bytes, call = call)
    }
    if (reason == 3L) {
      stop(qb_error_condition("io", sprintf("reading \"%s\" failed: %s",
                                            file, detail),
                              NA_integer_, codec, output_bytes, call = call))
    }
    qb_abort_status(status, codec, "decompression", output_bytes,
                    limits = limits, call = call, input = input)
  }
}

#' Save an R object to a compressed file, and read it back
#'
#' `qb_save()` writes an R object to a file as [qb_serialize()] compresses
#' it, and `qb_read()` reads it back: the pair of [saveRDS()] and
#' [readRDS()], with quibra's codecs, threads and limits. The serialization
#' streams into the file in pieces, so memory stays small whatever the
#' object's size; reading streams the same way.
#'
#' The file is written under a temporary name in its folder and renamed
#' when complete, so a failed or interrupted `qb_save()` leaves no partial
#' file and keeps any earlier file of that name; an existing file is
#' replaced, as [saveRDS()] does. A device or a named pipe is written
#' through, and a symbolic link is followed, as in [qb_compress_file()].
#'
#' The file holds the bytes [qb_serialize()] returns, so
#' `qb_unserialize(readBin(file, "raw", file.size(file)))` reads it, and so
#' do [qb_decompress_file()] followed by [unserialize()], and the codec's
#' command-line tool. What comes back is what [unserialize()] gives for
#' [serialize()]'s output: attributes, environments (shared where they
#' were), closures and `NA` kinds are kept; external pointers come back as
#' null pointers. The serialization format (`xdr`) and the frames are
#' those of [qb_serialize()].
#'
#' @inheritParams qb_serialize
#' @param file Path of the file.
#' @param codec For `qb_save()`, the codec name (see [qb_codecs()]); for
#'   `qb_read()`, the codec name or `"auto"` to detect it from the start of
#'   the file.
#' @param threads For `qb_save()`, worker threads compressing zstd frames,
#'   as in [qb_serialize()]. For `qb_read()`, threads decoding ahead of R's
#'   unserializer and decoding the independent frames that `qb_save()`
#'   writes for large objects, as in [qb_unserialize()]; results, limits
#'   and errors are those of `threads = 1`.
#' @return `qb_save()`: the path, invisibly. `qb_read()`: the object.
#' @section Errors:
#' Those of [qb_serialize()] and [qb_unserialize()] (see [quibra_error]):
#' a file cut short is a `truncated` error, and `max_output` stops reading
#' a file whose decompressed serialization is larger. A file that cannot be
#' written or read is an error of class `quibra_error_io`.
#' @seealso [qb_serialize()] for raw vectors, [qb_file()] for connections.
#' @export
#' @examples
#' path <- tempfile(fileext = ".qb")
#' df <- data.frame(id = 1:1000, value = sin(1:1000), group = letters[1:4])
#' qb_save(df, path)
#' identical(qb_read(path), df)
#' file.size(path)
#'
#' # The same bytes as qb_serialize(), read in other ways too.
#' identical(qb_unserialize(readBin(path, "raw", file.size(path))), df)
#'
#' # Limits when reading; threads for large objects.
#' qb_save(runif(1e6), path, threads = 2)
#' try(qb_read(path, max_output = 1e5))
#' length(qb_read(path, threads = 2))
#' unlink(path)
qb_save <- function(object, file, codec = "zstd", level = NULL, threads = 1L,
                    dict = NULL, xdr = FALSE, checksum = TRUE) {
  call <- sys.call()
  settings <- qb_object_settings(codec, level, threads, dict, xdr, checksum,
                                 call)
  if (!is.character(file) || length(file) != 1L || is.na(file) ||
      !nzchar(file)) {
    qb_arg_abort(qb_arg_reason("output", "file"), list(output = file), call)
  }
  target <- qb_output_target(file, codec, call)
  done <- target$through
  on.exit(if (!done) unlink(target$temp))
  result <- .Call(quibra_save, object, target$temp, codec, settings$level,
                  settings$threads, attr(settings, "dict"), xdr,
                  settings$flags)
  io_error <- attr(result, "io_error")
  if (!is.null(io_error)) {
    stop(qb_error_condition("io", sprintf("writing \"%s\" failed: %s",
                                          file, io_error),
                            NA_integer_, codec, result$output_bytes,
                            call = call))
  }
  qb_result_bytes(result, codec, "serialization", call = call,
                  limits = list(threads = threads))
  if (!target$through && !file.rename(target$temp, target$output)) {
    qb_abort("internal", sprintf("could not rename \"%s\" to \"%s\"",
                                 target$temp, target$output), call = call)
  }
  done <- TRUE
  invisible(file)
}

#' @rdname qb_save
#' @export
qb_read <- function(file, codec = "auto", max_output = Inf, max_ratio = Inf,
                    max_window = NULL, dict = NULL, threads = 1L) {
  call <- sys.call()
  settings <- qb_stream_settings("decode", codec, max_output = max_output,
                                 max_ratio = max_ratio, call = call,
                                 max_window = max_window, threads = threads,
                                 dict = dict)
  file <- qb_check_input_file(file, call)
  head <- NULL
  if (identical(codec, "auto")) {
    head <- readBin(file, "raw", 65536L)
    codec <- qb_detect_or_abort(head, call)
  }
  limits <- list(max_output = max_output, max_ratio = max_ratio,
                 max_window = max_window,
                 dict_ids = qb_dict_ids(attr(settings, "dict")))
  .Call(quibra_read, file, codec, settings$max_output, settings$max_ratio,
        settings$max_window,
        qb_unserialize_abort(codec, limits, call, head, file),
        attr(settings, "dict"), settings$threads)
}
