#' Dictionaries for zstd frames and LZ4 blocks
#'
#' Small inputs compress poorly on their own: each starts with an empty
#' history. A dictionary trained on samples of such inputs gives every
#' record that history, which often makes records of a few hundred bytes two
#' to five times smaller and compresses them faster. `qb_dict_train()`
#' trains one with the zstd library's trainer; `qb_dict()` wraps the bytes
#' of an existing one, for example a file written by `zstd --train`.
#' Dictionaries are given to the zstd functions as `dict =`: [qb_compress()],
#' [qb_decompress()] and their batch forms, which digest a dictionary once
#' per level however many records they process, the streams, connections,
#' file commands and serialization. Codec `"lz4-block"` takes them too (see
#' "LZ4 blocks" below).
#'
#' A dictionary in the zstd format (it begins with the bytes `37 A4 30 EC`)
#' carries an id, which every frame compressed with it records; a decoder
#' given a list of dictionaries picks each frame's by that id, so a store
#' may rotate dictionaries and still read its old records. Any other bytes
#' are taken as a "raw content" dictionary: history without entropy tables
#' and with id 0. Frames made with one do not name it, so nothing can tell a
#' reader that it needs it or which one: give such a dictionary only where
#' the data's origin is known. A dictionary holds at most 16 MiB.
#'
#' `as.raw()` gives the dictionary's bytes, in the format of the `zstd`
#' program (`zstd -D file`) and of other zstd bindings; `print()` shows the
#' id, the size and what made it.
#'
#' @section LZ4 blocks:
#' Codec `"lz4-block"` takes the same `qb_dict` objects (one per call): the
#' dictionary's bytes, as they are, are the history before the block, of
#' which the block can reach the last 64 KiB. That is how the `lz4` program
#' (`lz4 -D file`) and python3-lz4's block functions (`dict =`) use a
#' dictionary file, so `qb_dict("file")` works with blocks they make and
#' they read the blocks quibra makes. A zstd-format dictionary is used in
#' the same way, bytes and all: its content is at its end, so it serves, but
#' a raw-content dictionary of up to 64 KiB of typical data is what LZ4
#' works best with (`qb_dict(charToRaw(...))`). An LZ4 block carries no
#' dictionary id: read with another dictionary or none, it decodes to wrong
#' bytes or fails as `invalid_data`, and nothing can say which dictionary it
#' needed. Decoding a block whose size is not given (`expected_size`) with a
#' dictionary needs liblz4 1.9.4 or later; with an older library that is an
#' `unsupported` error, and giving `expected_size` avoids it.
#'
#' @param x The dictionary's bytes: a raw vector, or the path of a file.
#' @param samples A list of raw vectors or a character vector: records like
#'   those the dictionary is for (a few hundred or thousand of them; at
#'   least 10 and together well above `size` bytes).
#' @param size The largest dictionary size, in bytes (256 to 16 MiB); the
#'   default 112640 (110 KiB) is the `zstd` program's.
#' @param level `NULL` (the trainer's default) or the compression level the
#'   dictionary's entropy tables are tuned for.
#' @return A `qb_dict` object.
#' @section Errors:
#' A damaged zstd-format dictionary is an error of kind `invalid_data`; an
#' empty or larger one, or samples the trainer cannot use, `invalid_argument`
#' or `invalid_data` with the reason.
#' @export
#' @examples
#' records <- sprintf('{"id": %d, "user": "user%03d", "status": "%s"}',
#'                    1:500, 1:500 %% 37,
#'                    c("active", "pending", "closed")[1:500 %% 3 + 1])
#' d <- qb_dict_train(records, size = 4096)
#' d
#' one <- qb_compress(records[[1]], "zstd", dict = d)
#' length(one)
#' length(qb_compress(records[[1]], "zstd"))
#' qb_decompress(one, dict = d, as = "character")
#' # An LZ4 block with typical data as its history.
#' history <- qb_dict(charToRaw(paste(records[1:100], collapse = "\n")))
#' blk <- qb_compress(records[[200]], "lz4-block", dict = history)
#' qb_decompress(blk, "lz4-block", dict = history, as = "character")
qb_dict <- function(x) {
  call <- sys.call()
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    if (!file.exists(x) || dir.exists(x)) {
      qb_abort("invalid_argument",
               sprintf("the dictionary file \"%s\" does not exist", x),
               codec = "zstd", call = call)
    }
    size <- file.size(x)
    if (size > 16 * 2^20) {
      qb_abort("invalid_argument",
               sprintf("a zstd dictionary must hold 1 to 16777216 bytes, not %s",
                       qb_format_count(size)), codec = "zstd", call = call)
    }
    x <- readBin(x, "raw", size)
  }
  qb_dict_from_bytes(x, "given bytes", call)
}

#' @rdname qb_dict
#' @export
qb_dict_train <- function(samples, size = 112640, level = NULL) {
  call <- sys.call()
  if (is.character(samples)) {
    samples <- lapply(enc2utf8(samples), charToRaw)
  }
  not_samples <- function() {
    qb_abort("invalid_argument",
             "samples must be a list of raw vectors or a character vector",
             codec = "zstd", call = call)
  }
  if (!is.list(samples)) not_samples()
  if (!is.numeric(size) || length(size) != 1L || is.na(size) ||
      size < 256 || size > 16 * 2^20 || size != floor(size)) {
    qb_abort("invalid_argument",
             "size must be a whole number of bytes from 256 to 16 MiB (16777216)",
             codec = "zstd", call = call)
  }
  lv <- NULL
  if (!is.null(level)) {
    lv <- qb_check_dict_level(level, call)
  }
  t0 <- proc.time()[["elapsed"]]
  r <- .Call(quibra_r_dict_train, samples, as.double(size), lv)
  if (identical(r, -1L)) not_samples()  # an element is not a raw vector
  if (is.integer(r)) {
    kind <- qb_status_row(r)$kind
    qb_abort(kind, if (kind == "invalid_data") {
      "zstd dictionary training failed: the samples are too few or too small for a dictionary of this size (give more samples, or a smaller size)"
    } else {
      "zstd dictionary training failed: need at least one sample"
    }, codec = "zstd", call = call)
  }
  qb_dict_from_bytes(r, sprintf("quibra with zstd %s", qb_zstd_version()),
                     call)
}

qb_check_dict_level <- function(level, call) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level != floor(level) || level < -131072 || level > 22) {
    qb_abort("invalid_argument",
             "level must be NULL or a whole number from -131072 to 22",
             codec = "zstd", call = call)
  }
  as.integer(level)
}

qb_zstd_version <- function() {
  v <- tryCatch(.Call(quibra_vendored)[["zstd"]], error = function(e) NA)
  if (is.na(v)) "" else v
}

qb_dict_from_bytes <- function(x, made_by, call) {
  if (!is.raw(x)) {
    qb_abort("invalid_argument",
             "a dictionary must be a raw vector or the path of a file",
             codec = "zstd", call = call)
  }
  r <- .Call(quibra_r_dict_make, x)
  if (is.integer(r)) {
    kind <- qb_status_row(r)$kind
    qb_abort(kind, if (kind == "invalid_data") {
      "the zstd dictionary is damaged: its entropy tables do not load"
    } else {
      sprintf("a zstd dictionary must hold 1 to 16777216 bytes, not %s",
              qb_format_count(length(x)))
    }, codec = "zstd", call = call)
  }
  structure(list(pointer = r[[1]], bytes = x, id = r[[2]],
                 made_by = made_by),
            class = "qb_dict")
}

#' @export
print.qb_dict <- function(x, ...) {
  cat(sprintf("<qb_dict> zstd dictionary, id %s%s, %s bytes, made by %s\n",
              format(x$id, scientific = FALSE),
              if (x$id == 0) " (raw content)" else "",
              qb_format_count(length(x$bytes)), x$made_by))
  invisible(x)
}

#' @export
as.raw.qb_dict <- function(x) x$bytes

# The `dict` argument of a function: NULL, or a list of qb_dict objects.
# The codecs that take dictionaries are zstd (and "auto", which may find
# zstd or LZ4 data), lz4-block, whose blocks name none: it takes exactly
# one, and lz4-frame to decode (`encode`: the call compresses).
qb_dict_arg <- function(dict, codec, call, encode = FALSE) {
  if (is.null(dict)) return(NULL)
  if (inherits(dict, "qb_dict")) dict <- list(dict)
  if (!is.list(dict) || length(dict) == 0L ||
      !all(vapply(dict, inherits, logical(1), "qb_dict"))) {
    qb_arg_abort(qb_arg_reason("dict", codec = if (is.character(codec))
                                 codec[[1]] else NA_character_),
                 list(dict = dict), call)
  }
  # Objects of the class in name only: not a list, another object's
  # pointer, or a pointer without its dictionary's bytes.
  bad <- .Call(quibra_r_dict_check, dict)
  if (bad > 0L) {
    qb_arg_abort(qb_arg_reason("dict", "forged"), list(dict = dict), call,
                 at = if (length(dict) == 1L) "" else
                   sprintf(" (element %d)", bad))
  }
  if (is.character(codec) && length(codec) == 1L &&
      !codec %in% c("zstd", "auto", "lz4-block", "lz4-frame")) {
    qb_arg_abort(qb_arg_reason("dict", "codec", codec = codec),
                 list(dict = dict), call)
  }
  if (isTRUE(encode) && identical(codec, "lz4-frame")) {
    qb_arg_abort(qb_arg_reason("dict", "lz4_frame_encode", codec = codec),
                 list(dict = dict), call)
  }
  if (identical(codec, "lz4-block") && length(dict) > 1L) {
    qb_arg_abort(qb_arg_reason("dict", "one_block_dict", codec = codec),
                 list(dict = dict), call, count = length(dict))
  }
  unname(dict)
}

# The ids of the dictionaries of a `dict` argument, for messages.
qb_dict_ids <- function(dict) {
  if (is.null(dict)) return(NULL)
  vapply(dict, function(d) d$id, numeric(1))
}

# Data that needs the zstd (or LZ4, `format_name`) dictionary `id`, not
# among those given (`given`, their ids; NULL when none was given).  The one
# text of this refusal, for whole buffers, streams, connections and files.
qb_dict_wanted_reason <- function(where, id, given, format_name = "zstd") {
  if (is.null(given)) {
    return(sprintf("%s needs the %s dictionary with id %s; give it as dict = qb_dict(...)",
                   where, format_name, format(id, scientific = FALSE)))
  }
  qb_dict_mismatch_reason(where, id, given, format_name)
}

# An lz4-block decode with a dictionary that the linked liblz4 cannot do (a
# block of unknown size needs partial decoding with a dictionary, which came
# in liblz4 1.9.4).  NULL when the library can, or no dictionary was given.
qb_lz4b_dict_reason <- function(given) {
  if (is.null(given) || isTRUE(.Call(quibra_r_dict_lz4b, NULL))) return(NULL)
  v <- tryCatch(.Call(quibra_vendored)[["lz4"]], error = function(e) NA)
  sprintf("decoding an LZ4 block of unknown size with a dictionary needs partial decoding with a dictionary, which liblz4 has from version 1.9.4 on (quibra uses liblz4 %s); give expected_size",
          if (is.na(v)) "(version unknown)" else v)
}

# A frame whose dictionary is not among those given.
qb_dict_mismatch_reason <- function(where, id, given, format_name = "zstd") {
  ids <- vapply(given, format, "", scientific = FALSE)
  sprintf("%s needs the %s dictionary with id %s, but the %s given %s %s",
          where, format_name, format(id, scientific = FALSE),
          if (length(given) == 1L) "dictionary" else "dictionaries",
          if (length(given) == 1L) "has id" else "have ids",
          paste(ids, collapse = ", "))
}

# A connection's read and write settings with the dictionaries of `dict`.
qb_connection_dicts <- function(settings, dict, codec, call) {
  if (is.null(dict)) return(settings)
  dict <- qb_dict_arg(dict, codec, call, encode = !is.null(settings$write))
  if (!is.null(settings$read)) attr(settings$read, "dict") <- dict
  if (!is.null(settings$write)) attr(settings$write, "dict") <- dict
  settings
}
