# Errors: every failure of the R functions is one condition class per status,
# built here from the module's own status vocabulary.

# Status names and message texts, as the native module reports them.  The
# kind of an error is its status name in lower case without "QB_ERR_".
qb_status_table <- function() {
  codes <- .Call(quibra_status_codes)
  texts <- .Call(quibra_all_status_strings)
  kinds <- tolower(sub("^QB_(ERR_)?", "", names(codes)))
  data.frame(status = unname(codes), name = names(codes), kind = kinds,
             text = texts, stringsAsFactors = FALSE)
}

# Constants of the native interface, read from the module when the package
# loads (quibra_r_constants): the status of success, of a stream that ended
# (the success of every whole-buffer routine) and the decoder flags.
# Bindings of their own, so that checking a result costs nothing.
qb_ok <- NA_integer_
qb_stream_end <- NA_integer_
qb_decode_reject_trailing <- NA_integer_
qb_decode_concatenated <- NA_integer_
qb_decode_expected_size <- NA_integer_

.onLoad <- function(libname, pkgname) {
  constants <- .Call(quibra_r_constants)
  ns <- topenv()
  for (name in names(constants)) {
    assign(paste0("qb_", name), constants[[name]], envir = ns)
  }
}

# The row of a status, or of "internal" for a value the module does not know.
qb_status_row <- function(status) {
  table <- qb_status_table()
  row <- match(status, table$status)
  if (is.na(row)) row <- match("internal", table$kind)
  table[row, , drop = FALSE]
}

qb_status_of_kind <- function(kind) {
  table <- qb_status_table()
  table$status[[match(kind, table$kind)]]
}

# Builds the condition object.  `kind` names the class; the other fields are
# what a handler may want to inspect.
qb_error_condition <- function(kind, message, status, codec = NA_character_,
                               output_bytes = 0, call = NULL) {
  structure(
    class = c(paste0("quibra_error_", kind), "quibra_error", "error",
              "condition"),
    list(message = message, call = call, status = as.integer(status),
         codec = as.character(codec), output_bytes = as.double(output_bytes))
  )
}

# Raises an error of the given kind ("invalid_argument", "unsupported", ...).
qb_abort <- function(kind, message, codec = NA_character_, output_bytes = 0,
                     call = NULL) {
  stop(qb_error_condition(kind, message, qb_status_of_kind(kind), codec,
                          output_bytes, call))
}

# What a message adds to a status text: the limit that was reached, or where
# trailing bytes are.
qb_status_detail <- function(kind, limits) {
  switch(
    kind,
    output_limit = sprintf(" (max_output = %s bytes)",
                           qb_format_count(limits$max_output)),
    ratio_limit = sprintf(" (max_ratio = %s)",
                          qb_format_count(limits$max_ratio)),
    trailing = " after the end of the compressed data (trailing = \"ignore\" drops them)",
    ""
  )
}

# Raises the error for a failed compression or decompression result.
# `limits` holds the limits in force, which the message repeats when one of
# them was reached.
# `input`, when given, is the compressed data: an "unsupported" failure then
# says what in the data quibra does not support.
qb_abort_status <- function(status, codec, operation, output_bytes,
                            limits = list(), call = NULL, input = NULL) {
  row <- qb_status_row(status)
  detail <- qb_status_detail(row$kind, limits)
  if (row$kind == "invalid_argument" && identical(codec, "lz4-block") &&
      operation == "compression") {
    # The only argument the codec itself can refuse is the input's size.
    detail <- sprintf(": the input exceeds the LZ4 block format's limit of %s bytes; use codec = \"lz4-frame\" for larger data",
                      qb_format_count(2113929216))
  }
  if (row$kind == "unsupported" && identical(codec, "zstd") &&
      !is.null(limits$threads) && limits$threads > 1) {
    # The library refused worker threads.
    detail <- sprintf(": this zstd library cannot compress with worker threads (threads = %d); use threads = 1",
                      limits$threads)
  }
  if (row$kind == "output_limit" && identical(codec, "zstd") &&
      output_bytes == 0 && !is.null(input) && is.null(limits$max_window)) {
    # The window a frame asks for may be what max_output refused.
    window <- qb_window_over_output_limit(input, limits$max_output)
    if (!is.null(window)) {
      detail <- sprintf("%s: the data needs a window of %s bytes (2^%s), more than max_output allows for a window; set max_window (up to 2^31 bytes) to decode it",
                        detail, qb_format_count(window),
                        format(log2(window), digits = 3))
    }
  }
  message <- sprintf("%s %s failed: %s%s", codec, operation, row$text, detail)
  if (row$kind == "unsupported") {
    reason <- if (!is.null(input)) {
      qb_unsupported_reason(input, codec, limits$max_window, limits$dict_ids)
    }
    if (is.null(reason)) reason <- qb_stream_unsupported_reason(codec, limits)
    if (!is.null(reason)) {
      message <- sprintf("%s %s failed: %s", codec, operation, reason)
    }
  }
  stop(qb_error_condition(row$kind, message, row$status, codec, output_bytes,
                          call))
}

# Why a decoder answered "unsupported", from what it kept rather than from
# the data: the id of the dictionary a zstd frame needed and was not given
# (limits$dict_wanted, the id plus one), the window a frame asked for
# (limits$window_refused), or an lz4-block dictionary the library cannot
# use.  Streams, connections and file commands.  NULL when none applies.
qb_stream_unsupported_reason <- function(codec, limits) {
  if (codec %in% c("zstd", "lz4-frame") && isTRUE(limits$dict_wanted > 0)) {
    return(qb_dict_wanted_reason("a frame", limits$dict_wanted - 1,
                                 limits$dict_ids,
                                 if (codec == "zstd") "zstd" else "LZ4"))
  }
  if (identical(codec, "zstd") && isTRUE(limits$window_refused > 0)) {
    return(qb_window_reason("a frame", limits$window_refused,
                            limits$max_window))
  }
  if (identical(codec, "lz4-block")) return(qb_lz4b_dict_reason(limits$dict_ids))
  NULL
}

qb_format_count <- function(x) {
  if (is.null(x)) return("?")
  format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
}

# Describes an R value in a message: "-1", "\"gz\"", "NULL", or "a character
# vector of length 2".
qb_describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) == 1L && is.atomic(x) && !is.factor(x)) {
    text <- deparse(x, width.cutoff = 60L)[[1L]]
    # 15 significant digits show 5 - 1e-15 as "5": print a refused number
    # with as many digits as it takes to tell it from the value it is near.
    if (is.double(x) && is.finite(x) &&
        !identical(suppressWarnings(as.double(text)), as.double(x))) {
      text <- deparse(x, width.cutoff = 60L, control = "digits17")[[1L]]
    }
    return(text)
  }
  type <- if (is.factor(x)) "factor" else typeof(x)
  what <- switch(type, double = "numeric", closure = "function", type)
  article <- if (grepl("^[aeiou]", what)) "an" else "a"
  sprintf("%s %s vector of length %d", article, what, length(x))
}

# R strings hold at most 2^31 - 1 bytes.  `size` is the output size, or a
# size the data declares before anything is decoded.
qb_check_string_size <- function(size, codec, call, declared = FALSE) {
  if (size <= .Machine$integer.max) return(invisible(size))
  qb_abort("invalid_argument",
           sprintf("the %s output %s %s bytes, more than the %s bytes an R string can hold; use as = \"raw\"",
                   codec, if (declared) "is declared as at least" else "is",
                   qb_format_count(size),
                   qb_format_count(.Machine$integer.max)),
           codec = codec, output_bytes = if (declared) 0 else size,
           call = call)
}

# --- refused arguments -------------------------------------------------------

# The message of every refused argument, by "argument/problem" (the reason's
# `arg` and `problem`), with the kind of its condition.  Fields in braces are
# filled by qb_arg_abort(): {value} the value as given (qb_describe()), {lo}
# and {hi} the accepted range with thousands separators, {lo_d}, {hi_d} and
# {default} as plain integers, {codec} the codec the range belongs to, and
# the fields a caller adds ({wanted}, {choices}, ...).
qb_arg_table <- local({
  rows <- c(
    "x/value", "invalid_argument", "`x` must be {wanted}, not {value}",
    "codec/value", "invalid_argument",
    "`codec` must be a single codec name such as \"zstd\", not {value}",
    "codec/unknown", "unsupported",
    "unknown codec \"{name}\"{hint}; available codecs: {available}",
    "codec/unknown_text", "unsupported",
    "unknown codec \"{name}\" ({why}); codec names are ASCII text such as \"zstd\"",
    "codec/unavailable", "unsupported",
    "codec \"{name}\" is not available in this build of quibra",
    "codec/cannot_encode", "unsupported", "codec \"{name}\" cannot compress",
    "codec/cannot_decode", "unsupported",
    "codec \"{name}\" cannot decompress",
    "level/value", "invalid_argument",
    "`level` for codec \"{codec}\" must be a whole number from {lo_d} to {hi_d} (default {default}), or NULL, not {value}",
    "level/preset", "invalid_argument",
    "`level` for codec \"{codec}\" must be a whole number from {lo_d} to {hi_d} (default {default}), one of {presets}, or NULL, not {value}",
    "level/preset_no_levels", "invalid_argument",
    "`level` for codec \"{codec}\" must be NULL or one of {presets} (codec \"{codec}\" has no levels), not {value}",
    "level/no_levels", "invalid_argument",
    "codec \"{codec}\" has no compression levels; use level = NULL, not {value}",
    "threads/value", "invalid_argument",
    "`threads` must be a whole number from {lo} to {hi}, not {value}",
    "threads/needs_zstd", "invalid_argument",
    "`threads` > 1 needs codec \"zstd\" (worker threads are a zstd feature); codec \"{codec}\" takes only threads = 1, not {value}",
    "max_output/value", "invalid_argument",
    "`max_output` must be a whole number from {lo} to {hi}, or Inf for no limit, not {value}",
    "max_ratio/value", "invalid_argument",
    "`max_ratio` must be a whole number from {lo} to {hi}, or Inf for no limit, not {value}",
    "expected_size/value", "invalid_argument",
    "`expected_size` must be a whole number from {lo} to {hi}, or NULL, not {value}",
    "max_window/value", "invalid_argument",
    "`max_window` must be a whole number of bytes from {lo} to {hi} (2^31), or NULL, not {value}",
    "trailing/value", "invalid_argument",
    "`trailing` must be one of \"error\" or \"ignore\", not {value}",
    "concatenated/value", "invalid_argument",
    "`concatenated` must be TRUE or FALSE, not {value}",
    "stream/value", "invalid_argument",
    "`stream` must be a stream from qb_encoder() or qb_decoder(), not {value}",
    "con/value", "invalid_argument", "`con` must be a connection, not {value}",
    "codec/names", "invalid_argument",
    "`codec` must be a character vector of codec names, not {value}",
    "open/value", "invalid_argument",
    "`open` must be one of {choices}, or \"\" to leave the connection closed, not {value}",
    "encoding/value", "invalid_argument",
    "`encoding` must be an encoding name such as \"latin1\" or \"native.enc\", not {value}",
    "frame_size/value", "invalid_argument",
    "`frame_size` must be NULL (one frame), TRUE or a whole number of input bytes per frame from {lo} to {hi}, not {value}",
    "frame_size/no_frames", "invalid_argument",
    "codec \"{codec}\" cannot write independent frames; `frame_size` needs codec \"zstd\", \"gzip\" or \"lz4-frame\"",
    "frame_size/frame_max", "invalid_argument",
    "`frame_size` for codec \"{codec}\" must be at most {hi} bytes{frame_why}, not {value}",
    "frame_size/append", "invalid_argument",
    "`frame_size` cannot append to a \"{codec}\" file: a seekable zstd file must end with its seek table; write a new file (gzip and lz4-frame files take appended frames)",
    "checksum/value", "invalid_argument",
    "`checksum` must be TRUE or FALSE, not {value}",
    "checksum/always", "invalid_argument",
    "codec \"{codec}\" always writes its checksum (it is part of the format); checksum = FALSE needs codec \"zstd\" or \"lz4-frame\", or a codec without one",
    "dict/value", "invalid_argument",
    "dict must be NULL, a qb_dict() or a list of them",
    "dict/forged", "invalid_argument",
    "`dict` holds an object of class qb_dict{at} that is not a dictionary made by qb_dict() or qb_dict_train(); make it again with qb_dict(bytes)",
    "dict/codec", "invalid_argument",
    "dictionaries are for codecs \"zstd\" and \"lz4-block\", and for decoding \"lz4-frame\"; codec \"{codec}\" takes none (dict = NULL)",
    "dict/lz4_frame_encode", "invalid_argument",
    "codec \"lz4-frame\" takes dictionaries only to decode; compress with codec \"zstd\" or \"lz4-block\" to use one",
    "dict/one_block_dict", "invalid_argument",
    "codec \"lz4-block\" takes one dictionary, not a list of {count}: an LZ4 block does not name the dictionary it needs",
    "dict/with_frames", "invalid_argument",
    "`dict` and `frame_size` cannot be combined: independent frames are written without a dictionary",
    "spacing/value", "invalid_argument",
    "`spacing` must be a whole number of output bytes from {lo} to {hi}, not {value}",
    "index/value", "invalid_argument",
    "`index` must be an index from qb_index() or qb_index_read(), not {value}",
    "any/choice", "invalid_argument",
    "`{arg}` must be one of {choices}, not {value}",
    "any/flag", "invalid_argument", "`{arg}` must be TRUE or FALSE, not {value}",
    "any/file", "invalid_argument", "`{arg}` must be a file name, not {value}"
  )
  m <- matrix(rows, ncol = 3L, byrow = TRUE)
  data.frame(key = m[, 1L], kind = m[, 2L], template = m[, 3L],
             stringsAsFactors = FALSE)
})

# A reason made in R, for the arguments only R sees: problem "value" (the
# argument's own row), or "choice", "flag" and "file" (the rows any argument
# shares).
qb_arg_reason <- function(arg, problem = "value", codec = NA_character_,
                          lo = NA_real_, hi = NA_real_,
                          default = NA_integer_) {
  structure(list(arg = arg, problem = problem, codec = codec, lo = lo,
                 hi = hi, default = default), class = "quibra_reason")
}

qb_is_reason <- function(x) inherits(x, "quibra_reason")

# Raises the error of a refused argument.  `reason` comes from a routine (or
# qb_arg_reason()); `values` is a list or environment that holds the
# argument by its name (usually the calling function's environment()); the
# other fields fill the template's own fields.
qb_arg_abort <- function(reason, values, call = NULL, ...) {
  arg <- reason$arg
  value <- values[[arg]]
  key <- paste0(arg, "/", reason$problem)
  if (!key %in% qb_arg_table$key) key <- paste0("any/", reason$problem)
  fields <- list(
    arg = arg, value = qb_describe(value),
    lo = qb_format_count(reason$lo), hi = qb_format_count(reason$hi),
    lo_d = format(reason$lo, scientific = FALSE, trim = TRUE),
    hi_d = format(reason$hi, scientific = FALSE, trim = TRUE),
    default = format(reason$default, trim = TRUE), codec = reason$codec,
    presets = paste0("\"", qb_level_presets, "\"", collapse = ", "), ...)
  codec <- reason$codec
  if (key == "level/preset" && is.na(reason$lo)) key <- "level/preset_no_levels"
  if (key == "frame_size/frame_max") {
    fields$frame_why <- if (identical(codec, "gzip"))
      " (a BGZF member holds at most 64 KiB of compressed data; frame_size = TRUE picks the largest)"
    else " (the seek table's limit)"
  }
  if (arg == "codec" && reason$problem %in% c("unknown", "unavailable",
                                              "cannot_encode",
                                              "cannot_decode")) {
    fields$name <- codec <- value
    if (key == "codec/unknown") {
      shown <- qb_codec_text(value)
      if (!is.null(shown)) {
        key <- "codec/unknown_text"
        fields$name <- codec <- shown
        fields$why <- if (Encoding(value) == "bytes")
          "a string marked as bytes" else "not valid text in its encoding"
      } else {
        table <- qb_codec_list()
        fields$available <- paste(table$name[table$registered %in% TRUE],
                                  collapse = ", ")
        near <- match(tolower(value), tolower(table$name))
        fields$hint <- if (value == "auto")
          " (\"auto\" applies to decompression only)"
        else if (!is.na(near)) sprintf(" (did you mean \"%s\"?)",
                                       table$name[[near]])
        else ""
      }
    }
  }
  row <- match(key, qb_arg_table$key)
  message <- qb_fill(qb_arg_table$template[[row]], fields)
  qb_abort(qb_arg_table$kind[[row]], message,
           codec = if (is.null(codec)) NA_character_ else codec, call = call)
}

# A template with its {fields} replaced by their values, taken as they are.
qb_fill <- function(template, fields) {
  out <- ""
  rest <- template
  repeat {
    at <- regexpr("\\{[a-z_]+\\}", rest)
    if (at < 0L) break
    end <- at + attr(at, "match.length")
    name <- substr(rest, at + 1L, end - 2L)
    out <- paste0(out, substr(rest, 1L, at - 1L), fields[[name]])
    rest <- substr(rest, end, nchar(rest))
  }
  paste0(out, rest)
}

# A codec name that R cannot compare or case-fold (marked as "bytes", or
# not valid in its encoding), with its unprintable bytes escaped; NULL for a
# name that is fine.
qb_codec_text <- function(codec) {
  encoding <- Encoding(codec)
  ok <- switch(encoding,
               bytes = FALSE,
               "UTF-8" = validUTF8(codec),
               latin1 = TRUE,
               validEnc(codec))
  if (ok) return(NULL)
  raw <- charToRaw(codec)
  shown <- ifelse(raw < as.raw(0x20) | raw > as.raw(0x7e),
                  sprintf("\\x%02x", as.integer(raw)),
                  rawToChar(raw, multiple = TRUE))
  paste(shown, collapse = "")
}
