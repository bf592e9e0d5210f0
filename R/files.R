# File commands: compress or decompress a whole file with constant memory.

#' Compress or decompress a file
#'
#' `qb_compress_file()` compresses a file into a new file, and
#' `qb_decompress_file()` restores it, with constant memory whatever the file
#' size. The output is written under a temporary name in the output's folder
#' and renamed only when the work has succeeded, so a failed or interrupted
#' run leaves no partial file behind and never replaces an existing file
#' unless `overwrite = TRUE`. The input file is kept.
#'
#' An output that is not a regular file is never replaced. A device or a
#' named pipe (FIFO), such as `/dev/null`, is written through directly
#' (there is no temporary name then, so a failure can leave part of the
#' output in it); a symbolic link is followed, and the file it points to is
#' written under a temporary name and replaced as above, the link staying a
#' link. A link that points nowhere is refused with an error of class
#' `quibra_error_io`.
#'
#' @param input Path of the file to read, or several paths.
#' @param output Path of the file to write. By default, `input` with the
#'   codec's extension added (`.gz`, `.zst`, `.lz4`, `.zz`) when compressing,
#'   or removed when decompressing.
#' @param codec Codec name (see [qb_codecs()]); `"auto"` when decompressing
#'   detects the format.
#' @param level Compression level, or `NULL` for the codec's default.
#' @param max_output,max_ratio Limits of the decompressed output, as in
#'   [qb_decompress()].
#' @param overwrite Whether an existing `output` may be replaced.
#' @param dict `NULL`, or dictionaries ([qb_dict()]): for zstd, to compress
#'   with (the first) and to decode with (each frame's chosen by its id);
#'   for lz4-block, the one dictionary of both directions; as in
#'   [qb_compress()] and [qb_decompress()].
#' @param threads For `qb_compress_file()`, the number of zstd worker
#'   threads, as in [qb_compress()]; with `frame_size`, the number of workers
#'   compressing frames. For `qb_decompress_file()`, worker
#'   threads for data made of independent frames (zstd or LZ4 frames that
#'   declare their size, `pzstd` output, BGZF files from `bgzip`, output of
#'   [qb_compress()] with `frame_size`): batches of whole frames of a few MiB
#'   are decoded in parallel, memory staying bounded. Output, limits and
#'   the class and message of errors are those of `threads = 1` (the
#'   `output_bytes` of an error inside a damaged zstd frame may differ by a
#'   block); other data, `max_ratio` and dictionaries are decoded by one
#'   thread.
#' @param index For `qb_decompress_file()`, an index of `input` from
#'   [qb_index()] or [qb_index_read()]: any gzip, zlib or deflate file is
#'   then decoded in spans between its checkpoints on `threads` workers
#'   (two spans per worker in memory at a time), with the output and the
#'   classes of errors of one thread.
#' @param frame_size `NULL` (the default) for one stream, or the input bytes
#'   of each independent frame when compressing, as in [qb_compress()]
#'   (`TRUE`: the usual size, for gzip the largest BGZF member): a seekable
#'   zstd file, a BGZF file (as `bgzip` writes) or LZ4 frames, byte for byte
#'   what [qb_compress()] writes for the file's content, with memory of
#'   about `threads` frames. Such files are read in parts by
#'   [qb_read_range()]. Cannot be combined with `dict`.
#' @param expected_size,trailing,concatenated,max_window Decoder options, as
#'   in [qb_decompress()].
#' @param checksum For `qb_compress_file()`, whether to write the content
#'   checksum, as in [qb_compress()]: `FALSE`
#'   leaves out the content checksum of zstd and LZ4 frames (an error with
#'   zlib and gzip, whose checksum is part of the format).
#' @param progress Whether to show a progress bar (bytes done of the total,
#'   and the rate) on the console while the work lasts more than a second.
#'   By default the option `quibra.progress`, or else whether the session
#'   is interactive.
#' @return The output path, invisibly; for several inputs, the output paths.
#' @section Several files:
#' `input` may hold several paths (and `output`, then, one path for each):
#' each file is done in turn, as by one call each. An error about one of
#' them names it ("element 2 of `input`") and carries its position in the
#' field `index` of the condition, as in [qb_compress_each()]; the files
#' before it are done.
#' @section Errors:
#' The classed errors of [qb_compress()] and [qb_decompress()] (see
#' [quibra_error]); a failure to read or write a file is an error of class
#' `quibra_error_io`. By default decompression accepts concatenated gzip
#' members and zstd or LZ4 frames and refuses bytes after the end of the
#' data (see `concatenated` and `trailing`).
#' @seealso [qb_file()] to read or write compressed files as connections.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' write.csv(iris, path, row.names = FALSE)
#' zst <- qb_compress_file(path)
#' zst
#' file.size(c(path, zst))
#'
#' unlink(path)
#' qb_decompress_file(zst)
#' head(read.csv(path))
#'
#' # An existing file is kept unless overwrite = TRUE.
#' try(qb_decompress_file(zst))
#' qb_decompress_file(zst, overwrite = TRUE)
#' unlink(c(path, zst))
#'
#' # Worker threads when compressing; decoder options when decompressing.
#' write.csv(iris, path, row.names = FALSE)
#' zst <- qb_compress_file(path, threads = 2)
#' padded <- paste0(path, ".padded.zst")
#' writeBin(c(readBin(zst, "raw", file.size(zst)), raw(100)), padded)
#' qb_decompress_file(padded, path, overwrite = TRUE, trailing = "ignore",
#'                    max_window = 2^24,
#'                    expected_size = file.size(path))
#' unlink(c(path, zst, padded))
qb_compress_file <- function(input, output = NULL, codec = "zstd",
                             level = NULL, overwrite = FALSE,
                             progress = getOption("quibra.progress",
                                                  interactive()),
                             threads = 1L, dict = NULL, frame_size = NULL,
                             checksum = TRUE) {
  call <- sys.call()
  if (qb_many_paths(input)) {
    return(invisible(qb_each_file(input, output, call, function(i, o) {
      qb_compress_file(i, o, codec, level, overwrite, progress, threads,
                       dict, frame_size, checksum)
    })))
  }
  settings <- qb_stream_settings("encode", codec, level, call = call,
                                 threads = threads, dict = dict,
                                 frame_size = frame_size, checksum = checksum)
  input <- qb_check_input_file(input, call)
  if (is.null(output)) {
    ext <- qb_extension_for_codec(codec)
    if (is.na(ext)) {
      qb_abort("invalid_argument",
               sprintf("codec \"%s\" has no usual file extension; give `output`",
                       codec), codec = codec, call = call)
    }
    output <- paste0(input, ext)
  }
  qb_run_file(input, output, settings, codec, "compression", overwrite,
              progress, call)
}

#' @rdname qb_compress_file
#' @export
qb_decompress_file <- function(input, output = NULL, codec = "auto",
                               max_output = Inf, max_ratio = Inf,
                               overwrite = FALSE,
                               progress = getOption("quibra.progress",
                                                    interactive()),
                               expected_size = NULL,
                               trailing = c("error", "ignore"),
                               concatenated = TRUE, max_window = NULL,
                               dict = NULL, threads = 1L, index = NULL) {
  call <- sys.call()
  if (qb_many_paths(input)) {
    return(invisible(qb_each_file(input, output, call, function(i, o) {
      qb_decompress_file(i, o, codec, max_output, max_ratio, overwrite,
                         progress, expected_size, trailing, concatenated,
                         max_window, dict, threads)
    })))
  }
  # A name that says the codec of another package: read with that codec,
  # or refused by name when it is not registered.
  named <- if (identical(codec, "auto") && qb_is_path(input))
    qb_codec_from_extension(input) else NA_character_
  if (!is.na(qb_extension_provider(named)) &&
      isTRUE(qb_codec_available(named))) codec <- named
  settings <- qb_stream_settings("decode", codec, max_output = max_output,
                                 max_ratio = max_ratio, call = call,
                                 trailing = trailing,
                                 concatenated = concatenated,
                                 expected_size = expected_size,
                                 max_window = max_window, threads = threads,
                                 dict = dict)
  input <- qb_check_input_file(input, call)
  if (qb_extension_missing(named)) {
    provider <- qb_extension_provider(named)
    qb_abort("unsupported",
             sprintf("cannot read \"%s\": the name says %s data, which quibra reads once the package %s is loaded",
                     input, named, provider), codec = named, call = call)
  }
  if (is.null(output)) {
    pattern <- sprintf("\\.(%s)$", paste(qb_file_names()$suffix,
                                         collapse = "|"))
    if (!grepl(pattern, input, ignore.case = TRUE)) {
      qb_abort("invalid_argument",
               sprintf("cannot derive the output name from \"%s\" (it does not end in %s); give `output`",
                       input, qb_extension_hint()), call = call)
    }
    output <- sub(pattern, "", input, ignore.case = TRUE)
  }
  if (!is.null(index)) {
    qb_check_index_decode(index, input, codec, if (missing(trailing)) "error"
                          else trailing, concatenated, dict, expected_size,
                          call)
  }
  qb_run_file(input, output, settings, codec, "decompression", overwrite,
              progress, call, index = index)
}

# The file commands over several inputs: `output` NULL (each output named
# from its input) or one path per input; the output paths.
qb_each_file <- function(input, output, call, one) {
  if (!is.null(output) && (!is.character(output) ||
                           length(output) != length(input))) {
    qb_abort("invalid_argument",
             sprintf("`output` must be NULL or %d paths, one per input, not %s",
                     length(input), qb_describe(output)), call = call)
  }
  out <- qb_each_path(input, "input", call, function(path, i) {
    one(path, if (is.null(output)) NULL else output[[i]])
  })
  as.character(unlist(out))
}

qb_check_input_file <- function(input, call) {
  if (!is.character(input) || length(input) != 1L || is.na(input) ||
      !nzchar(input)) {
    qb_arg_abort(qb_arg_reason("input", "file"), list(input = input), call)
  }
  # A missing input is a failure of the file, as for every reading call.
  why <- if (!file.exists(input)) "no such file" else
    if (dir.exists(input)) "it is a directory"
  if (!is.null(why)) {
    stop(qb_error_condition("io", sprintf("cannot read \"%s\": %s", input, why),
                            NA_integer_, call = call))
  }
  input
}

qb_run_file <- function(input, output, settings, codec, operation, overwrite,
                        progress, call, index = NULL) {
  if (!is.character(output) || length(output) != 1L || is.na(output) ||
      !nzchar(output)) {
    qb_arg_abort(qb_arg_reason("output", "file"), list(output = output), call)
  }
  for (arg in c("overwrite", "progress")) {
    value <- get(arg)
    if (!(isTRUE(value) || isFALSE(value))) {
      qb_arg_abort(qb_arg_reason(arg, "flag"),
                   structure(list(value), names = arg), call)
    }
  }
  if (file.exists(output)) {
    if (!overwrite) {
      qb_abort("invalid_argument",
               sprintf("the output file \"%s\" exists; use overwrite = TRUE to replace it",
                       output), call = call)
    }
    if (normalizePath(output) == normalizePath(input)) {
      qb_abort("invalid_argument",
               sprintf("the output file \"%s\" is the input file", output),
               call = call)
    }
  }
  target <- qb_output_target(output, codec, call)
  output <- target$output
  temp <- target$temp
  through <- target$through
  done <- through
  on.exit(if (!done) unlink(temp))
  bar <- if (progress) qb_progress_bar(file.size(input), operation) else NULL
  result <- if (is.null(index)) {
    .Call(quibra_file_run, input, temp, settings,
          if (is.null(bar)) NULL else bar$update)
  } else {
    .Call(quibra_r_index_decode_file, input, temp, index, settings$threads,
          settings$max_output, settings$max_ratio)
  }
  if (!is.null(bar)) bar$done(result$input_bytes)
  if (!is.null(result$codec)) codec <- result$codec
  if (!is.null(result$io_error)) {
    stop(qb_error_condition("io", sprintf("%s of \"%s\" failed: %s",
                                          operation, input, result$io_error),
                            NA_integer_, codec, result$output_bytes,
                            call = call))
  }
  if (result$status != qb_stream_end) {
    if (is.na(codec) || identical(codec, "auto")) {
      if (result$status == qb_status_of_kind("unsupported")) {
        qb_abort("unsupported",
                 sprintf("cannot detect the format of \"%s\": it does not start like %s data%s",
                         input, qb_join_or(qb_detectable_codecs()),
                         qb_foreign_note(readBin(input, "raw", 512))),
                 call = call)
      }
      codec <- "auto"
    }
    # What the data asks for that quibra does not do is read from the
    # headers at the start of the file.
    head <- if (result$status == qb_status_of_kind("unsupported") &&
                operation == "decompression") {
      readBin(input, "raw", min(file.size(input), 1048576))
    }
    qb_abort_status(result$status, codec, operation, result$output_bytes,
                    limits = qb_settings_limits(settings), call = call,
                    input = head)
  }
  if (!through && !file.rename(temp, output)) {
    qb_abort("internal", sprintf("could not rename \"%s\" to \"%s\"", temp,
                                 output), call = call)
  }
  done <- TRUE
  invisible(output)
}

# Where a command writes `output`: a device or a FIFO is written through; a
# link is followed to its file; a regular file (or none yet) is written
# under a temporary name in its folder (`temp`), which the caller renames
# to `output` on success and removes otherwise.
qb_output_target <- function(output, codec, call) {
  kind <- .Call(quibra_file_kind, output)
  if (identical(kind, "link")) {
    target <- normalizePath(output, mustWork = FALSE)
    kind <- .Call(quibra_file_kind, target)
    if (kind %in% c("none", "link")) {
      stop(qb_error_condition("io", sprintf("the output \"%s\" is a symbolic link to a missing file; it is not replaced",
                                            output),
                              NA_integer_, codec, 0, call = call))
    }
    output <- target
  }
  if (identical(kind, "directory")) {
    qb_abort("invalid_argument",
             sprintf("the output \"%s\" is a folder", output), call = call)
  }
  through <- identical(kind, "other")
  dir <- dirname(output)
  if (!dir.exists(dir)) {
    qb_abort("invalid_argument",
             sprintf("the folder \"%s\" of the output file does not exist", dir),
             call = call)
  }
  temp <- if (through) output else
    tempfile(paste0(".", basename(output), "-"), tmpdir = dir,
             fileext = ".part")
  list(output = output, temp = temp, through = through)
}

# A console progress bar: bytes done of the total and the rate, shown once
# the work has lasted a second, redrawn at most 5 times a second.
qb_progress_bar <- function(total, operation) {
  start <- proc.time()[["elapsed"]]
  last <- -Inf
  shown <- FALSE
  draw <- function(done) {
    now <- proc.time()[["elapsed"]]
    elapsed <- now - start
    rate <- if (elapsed > 0) done / elapsed else 0
    share <- if (is.finite(total) && total > 0) min(1, done / total) else 0
    width <- 30L
    filled <- as.integer(round(share * width))
    cat(sprintf("\r%s [%s%s] %3.0f%% %s of %s, %s/s ", operation,
                strrep("=", filled), strrep(" ", width - filled), 100 * share,
                qb_format_size(done), qb_format_size(total),
                qb_format_size(rate)), file = stderr())
    last <<- now
    shown <<- TRUE
  }
  list(
    update = function(done) {
      now <- proc.time()[["elapsed"]]
      if (now - start >= 1 && now - last >= 0.2) draw(done)
      invisible(NULL)
    },
    done = function(done) {
      if (shown) {
        draw(done)
        cat("\n", file = stderr())
      }
    }
  )
}

qb_format_size <- function(bytes) {
  units <- c("B", "kB", "MB", "GB", "TB")
  i <- if (bytes > 0) min(length(units), floor(log(bytes, 1000)) + 1) else 1
  sprintf("%.1f %s", bytes / 1000^(i - 1), units[[i]])
}
