# Compressed connections: qb_file() for files, qb_con() around another
# connection.  Both are R connections: readLines(), readBin(), writeLines(),
# writeBin(), cat(), read.csv(), write.csv(), readRDS(), saveRDS(),
# serialize(), unserialize() and scan() work on them.

qb_open_modes <- c("r", "rt", "rb", "w", "wt", "wb", "a", "at", "ab")

# File name suffixes and the codec each stands for, from the native table
# that every file call reads: suffix (lower case, no dot), codec, usual (the
# suffix a file the codec writes gets) and provider (the package that
# registers the codec; NA for built-in codecs).
qb_file_names <- function() .Call(quibra_file_names)

qb_codec_from_extension <- function(path) {
  base <- basename(path)
  if (!grepl(".", base, fixed = TRUE)) return(NA_character_)
  names <- qb_file_names()
  names$codec[match(tolower(sub("^.*\\.", "", base)), names$suffix)]
}

# The package that registers a codec a file name asks for, or NA for a
# built-in codec or a name that asks for none.
qb_extension_provider <- function(codec) {
  names <- qb_file_names()
  names$provider[match(codec, names$codec)]
}

# A codec named by a file name that another package registers and this
# session has not loaded.
qb_extension_missing <- function(codec) {
  !is.na(codec) && !is.na(qb_extension_provider(codec)) &&
    !isTRUE(qb_codec_available(codec))
}

# A codec taken from a file name that this session has no implementation
# of: an error that names the package adding it.
qb_check_extension_codec <- function(codec, name, call) {
  if (!qb_extension_missing(codec)) return(invisible(codec))
  provider <- qb_extension_provider(codec)
  qb_abort("unsupported",
           sprintf("writing '%s' needs the %s codec, which the package %s adds: install and load %s, or name another codec",
                   name, codec, provider, provider),
           call = call)
}

qb_extension_for_codec <- function(codec) {
  names <- qb_file_names()
  suffix <- names$suffix[names$usual & names$codec %in% codec]
  if (length(suffix) == 0L) NA_character_ else paste0(".", suffix[[1L]])
}

# The names files can be given for writing in this session: the built-in
# codecs' and those of registered codecs of other packages.
qb_extension_hint <- function() {
  names <- qb_file_names()
  usable <- names$usual & (is.na(names$provider) |
                             qb_codec_available(names$codec))
  paste(sprintf("\".%s\" (%s)", names$suffix[usable], names$codec[usable]),
        collapse = ", ")
}

qb_check_open <- function(open, call) {
  if (is.character(open) && length(open) == 1L && !is.na(open) &&
      (open %in% qb_open_modes || identical(open, ""))) return(open)
  qb_arg_abort(qb_arg_reason("open"), list(open = open), call,
               choices = paste0("\"", qb_open_modes, "\"", collapse = ", "))
}

# The settings of both directions of a connection.  Writing with
# codec = "auto" takes the codec from `name`'s extension; NULL when there is
# none (the connection then refuses to open for writing).  `threads` serves
# both: a connection opened for reading (`reading`) with more threads than
# its writing codec takes writes with one, should it be opened again for
# writing.
qb_connection_settings <- function(name, codec, level, max_output, max_ratio,
                                   call, trailing = "error",
                                   concatenated = TRUE, max_window = NULL,
                                   threads = 1L, frame_size = NULL,
                                   checksum = TRUE, reading = FALSE) {
  named <- if (identical(codec, "auto")) qb_codec_from_extension(name) else
    NA_character_
  # A name that says the codec of another package is read with that codec
  # (some have no signature to detect), or refused by name at the first
  # read when the codec is not registered: never passed through as text.
  read_codec <- if (!is.na(qb_extension_provider(named)) &&
                    isTRUE(qb_codec_available(named))) named else codec
  read <- qb_stream_settings("decode", read_codec, max_output = max_output,
                             max_ratio = max_ratio, call = call,
                             trailing = trailing, concatenated = concatenated,
                             max_window = max_window, threads = threads)
  if (qb_extension_missing(named)) {
    attr(read, "quibra_named") <- sprintf(
      "the name says %s data, which quibra reads once the package %s is loaded",
      named, qb_extension_provider(named))
  }
  write_codec <- if (identical(codec, "auto")) named else codec
  # Settings are built eagerly; a missing companion codec is reported when
  # the connection opens for writing.
  if (qb_extension_missing(write_codec))
    return(list(read = read, write = NULL, missing = write_codec))
  encode <- function(threads)
    qb_stream_settings("encode", write_codec, level, call = call,
                       threads = threads, frame_size = frame_size,
                       checksum = checksum)
  write <- if (is.na(write_codec)) NULL else if (!reading) encode(threads) else
    tryCatch(encode(threads), quibra_error = function(e) encode(1L))
  list(read = read, write = write)
}

qb_opens_for_writing <- function(open) grepl("^[wa]", open)

qb_abort_no_write_codec <- function(name, call, missing = NULL) {
  if (!is.null(missing)) qb_check_extension_codec(missing, name, call)
  qb_abort("unsupported",
           sprintf("cannot tell the codec for writing from the name \"%s\": use a name ending in %s, or name the codec",
                   name, qb_extension_hint()), call = call)
}

#' Compressed file connections
#'
#' `qb_file()` opens a compressed file as an R connection, as [gzfile()]
#' does, for gzip, zstd, LZ4 frame and zlib files. `qb_con()` wraps another
#' connection ([file()], [url()], [pipe()], [rawConnection()], ...) as
#' [gzcon()] does, reading or writing according to how that connection is
#' open.
#'
#' Everything R does with connections works on them: [readLines()]
#' (including loops over `readLines(con, n = 1000)`), [readBin()],
#' [writeLines()], [writeBin()], [cat()] with `file = con`, [read.csv()],
#' [write.csv()], [readRDS()], [saveRDS()], [serialize()],
#' [unserialize()], [scan()], and `readr::read_csv()`, `readr::write_csv()`
#' and `jsonlite::stream_in()`; a last line without a newline is returned
#' (with R's usual warning from `readLines()`).
#'
#' As with [gzfile()], the default `open = ""` leaves the connection closed:
#' each function that reads or writes opens it in the mode it needs (text
#' for [read.csv()] and [readLines()], binary for [readRDS()]) and closes it
#' when done, so each such call starts again at the beginning of the file.
#' To read a file in pieces (`readLines(con, n = 1000)` in a loop), open
#' it first: `qb_file(path, "r")`. A connection open for reading in text
#' mode (`"r"`, `"rt"`) serves [pushBack()] and the readers built on it, in
#' binary mode (`"rb"`) [readBin()]. A connection open for writing takes
#' text and binary writes alike, in either mode.
#'
#' Reading detects the format (with `codec = "auto"`) and decodes
#' concatenated gzip members and zstd or LZ4 frames, such as files written
#' by `pigz`, by `zstd -T2` or in append mode, as one stream. A file that
#' starts like no known format (an empty file too) is read unchanged, as
#' [gzfile()] reads plain files; [qb_decompress()] refuses such bytes. A
#' file that starts like a known format but is damaged is an error, and so
#' is an xz or bzip2 file while quibra.extra is not loaded. Memory
#' stays constant whatever the size of the file.
#'
#' In text mode, `encoding` names the encoding of the text in the file, as
#' in [gzfile()]: what is read is re-encoded from it, what is written
#' ([writeLines()], [cat()], [write.csv()]) is re-encoded to it. Binary
#' reads and writes are never re-encoded.
#'
#' @section Limits and errors:
#' `max_output` and `max_ratio` apply to the whole stream, across every
#' read, and raise the same classed errors as [qb_decompress()] (see
#' [quibra_error]). A file that cannot be opened, read or written is an
#' error of class `quibra_error_io` whose message names the file. Corrupt data, a bad checksum, a truncated file and bytes
#' after the end of the data are errors at the read that finds them, never
#' a silently short result.
#'
#' @section Writing:
#' When writing, `codec = "auto"` takes the codec from the file name:
#' `.gz` gzip, `.zst` zstd, `.lz4` lz4-frame, `.zz` zlib, and `.xz` and
#' `.bz2` when the package quibra.extra has registered its `"xz"` and
#' `"bzip2"` codecs (without it, an error that says so); any other name is
#' an error of class `quibra_error_unsupported`. [close()] writes the end of
#' the compressed stream and reports any failure; a write connection that is
#' garbage-collected (or left open when R exits) without being closed is
#' finished then, with R's warning about an unused connection.
#'
#' [flush()] ends the current gzip member, zstd frame or LZ4 frame (xz and
#' bzip2 streams too) and writes it: what was written so far is then a
#' complete file that every reader decodes, as for a live log; a flush with
#' nothing new written adds nothing. Append modes (`"a"`, `"ab"`) add new
#' members or frames, which readers decode together with what was there;
#' each member goes to the file in one write, whole, so several
#' connections or R processes appending to one file leave a valid file
#' (memory holds the member until it is written: a member ends by itself
#' after 8 MiB of compressed output). Appending works for every codec whose
#' readers decode a concatenation (gzip, zstd, lz4-frame, and xz and bzip2
#' with quibra.extra); zlib files, and zstd files that end with a seek
#' table (unless `frame_size` is given), are refused.
#'
#' @section Archives and file names:
#' A reading connection returns content, never an archive: a zip, tar, 7z
#' or RAR file (a `.tar.gz` or `.tar.zst` too, once decompressed) is an
#' error of class `quibra_error_unsupported` whose message says what reads
#' it ([unz()], [untar()]). A file whose name says a codec of quibra.extra
#' (`.xz`, `.bz2`, `.br`, `.sz`, `.snappy`) is read with that codec, or
#' refused by name while the package is not loaded; it is never passed
#' through as text.
#'
#' With `options(quibra.progress = TRUE)`, a `qb_file()` connection that
#' reads for more than a second shows a progress bar on the console (the
#' bytes of the file read, of its size), as the file commands do.
#'
#' @section Seeking:
#' A `qb_file()` connection open for reading a zstd file with a seek table
#' (as [qb_compress()] writes with `frame_size`) or a BGZF
#' file (as `bgzip` writes) moves with [seek()] by uncompressed offset,
#' with `origin` `"start"`, `"current"` or `"end"`: the frame holding the
#' offset is found from the seek table or the block headers (see
#' [qb_frames()]), and only the frames from there on are decoded. Reads
#' after a seek to the end or beyond give nothing, as with files.
#' [isSeekable()] is `TRUE` for these connections only. `seek(con)` reports
#' the position, the uncompressed bytes read (or written) so far, on every
#' `qb_file()` and `qb_con()` connection; moving any other one (a plain
#' zstd or gzip file, LZ4, a wrapped connection, a connection open for
#' writing) is an error of class `quibra_error_unsupported`. A seek table or
#' block header that does not fit the file is an error of class
#' `quibra_error_invalid_data` at the seek; the connection stays where it
#' was.
#'
#' @section Readers that take only file names:
#' `data.table::fread()` reads no connections: decompress to a temporary
#' file with [qb_decompress_file()] and read that (on a CSV of 60 MB, 1.3 s
#' against 0.9 s for the uncompressed file), or use `fread(cmd = "zstd -dcq
#' file.csv.zst")` (1.4 s, without quibra's limits). `fread(text =
#' qb_decompress(x, as = "character"))` works but parses one string of the
#' whole file, some 20 times slower. `vroom::vroom()` reads a `qb_file()`
#' connection (5.0 s against 3.2 s for the uncompressed file; 3.3 s through
#' a temporary file), and opens and closes one left closed. The vignette
#' shows the code and the full table.
#'
#' @param description Path of the file. `~` is expanded.
#' @param open Mode: `""` (the default) to leave the connection closed until
#'   a function opens it, `"r"`, `"rt"`, `"rb"` (read), `"w"`, `"wt"`,
#'   `"wb"` (write), `"a"`, `"at"`, `"ab"` (append). Modes without `"b"` are
#'   text, with `"b"` binary; both read and write the same bytes, except
#'   that text is re-encoded when `encoding` says so.
#' @param codec Codec name, or `"auto"`: detect the format when reading,
#'   take it from the file name when writing.
#' @param level Compression level when writing, or `NULL` for the codec's
#'   default.
#' @param max_output,max_ratio Limits of the decompressed stream, as in
#'   [qb_decompress()].
#' @param trailing,concatenated,max_window Decoder options when reading, as
#'   in [qb_decompress()].
#' @param threads Number of zstd worker threads when writing, as in
#'   [qb_compress()]; with `frame_size`, the number of workers compressing
#'   frames. When reading data made of independent frames (seekable zstd,
#'   pzstd output, BGZF, LZ4 frames), the number of workers decoding them,
#'   as in [qb_decompress_file()]: the bytes read and the errors are those
#'   of `threads = 1`.
#' @param frame_size `NULL` (the default) for one stream, or the input bytes
#'   of each independent frame when writing, as in [qb_compress()] (`TRUE`:
#'   the usual size, for gzip the largest BGZF member): a seekable zstd
#'   file, a BGZF file or LZ4 frames, byte for byte what [qb_compress()]
#'   writes for the same bytes, however they are written. Appending (`"a"`)
#'   works for gzip (BGZF readers read members after an end member) and
#'   LZ4 frames; a seekable zstd file is refused, as its seek table must
#'   end the file. Cannot be combined with `dict`.
#' @param index For `qb_file()`, an index of the file from [qb_index()] or
#'   [qb_index_read()]: [seek()] then works in any gzip, zlib or deflate
#'   file, decoding from the checkpoint before the offset. The index is
#'   checked against the file here and at every seek. `TRUE` records an
#'   index while the connection reads (a gzip, zlib or deflate file, named
#'   by `codec` or found from the first bytes): a checkpoint every 8 MiB of
#'   output, as [qb_index()] keeps them, so that [seek()] back to any place
#'   read so far decodes from the checkpoint before it, and a seek forward
#'   reads on, recording. The file is then read by zlib's decoder (without
#'   `index = TRUE` gzip keeps the faster ISA-L decoder where the build has
#'   it), every member in turn, trailing bytes an error (it takes neither
#'   `concatenated = FALSE` nor `trailing = "ignore"`).
#'   `qb_index(con)` gives the index recorded, the same as `qb_index()` of
#'   the file gives, reading the rest of the file for it if the connection
#'   is open.
#' @param dict `NULL`, or dictionaries ([qb_dict()]): for zstd, to compress
#'   with (the first) and to decode with (each frame's chosen by its id);
#'   for lz4-block, the one dictionary of both directions; as in
#'   [qb_compress()] and [qb_decompress()].
#' @param checksum Whether to write the content checksum when writing, as in [qb_compress()]: `FALSE`
#'   leaves out the content checksum of zstd and LZ4 frames (an error with
#'   zlib and gzip, whose checksum is part of the format).
#' @param encoding Encoding of the text in the file, as in [gzfile()]
#'   (`"native.enc"`: none, the text is read and written as it is).
#' @return A connection of class `qb_file` (or `qb_con`) and `connection`.
#' @seealso [qb_compress_file()] and [qb_decompress_file()] to convert whole
#'   files; [qb_decoder()] for data that arrives in pieces.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv.zst")
#' con <- qb_file(path, "w")
#' write.csv(head(mtcars), con)
#' close(con)
#'
#' read.csv(qb_file(path, ""))
#'
#' # Line by line, 2 lines at a time: open it first.
#' con <- qb_file(path, "r")
#' while (length(lines <- readLines(con, n = 2))) print(lines)
#' close(con)
#'
#' # A latin1 text file; a plain file reads as it is.
#' latin <- tempfile(fileext = ".txt.gz")
#' con <- qb_file(latin, "w", encoding = "latin1")
#' writeLines("caf\u00e9", con)
#' close(con)
#' readLines(qb_file(latin, encoding = "latin1"))
#' plain <- tempfile(fileext = ".csv")
#' write.csv(head(mtcars, 2), plain)
#' read.csv(qb_file(plain))
#' unlink(c(latin, plain))
#'
#' # R objects.
#' rds <- tempfile(fileext = ".rds.gz")
#' con <- qb_file(rds, "wb")
#' saveRDS(iris, con)
#' close(con)
#' con <- qb_file(rds)
#' identical(readRDS(con), iris)
#' close(con)
#'
#' # A limit stops a decompression bomb.
#' bomb <- tempfile(fileext = ".zst")
#' writeBin(qb_compress(raw(1e7), "zstd"), bomb)
#' con <- qb_file(bomb, max_output = 1e6)
#' tryCatch(readBin(con, "raw", 2e6),
#'          quibra_error_output_limit = function(e) conditionMessage(e))
#' close(con)
#'
#' # A gzip file padded with zeros; zstd written with two worker threads.
#' padded <- tempfile(fileext = ".gz")
#' writeBin(c(qb_compress("padded\n", "gzip"), raw(64)), padded)
#' con <- qb_file(padded, trailing = "ignore", max_window = 2^24)
#' readLines(con)
#' close(con)
#' con <- qb_file(path, "w", threads = 2)
#' writeLines(rep("many lines", 1e4), con)
#' close(con)
#' con <- qb_file(path)
#' length(readLines(con))
#' close(con)
#'
#' # Seeking in a file of independent frames.
#' framed <- tempfile(fileext = ".txt.zst")
#' writeBin(qb_compress(paste0(sprintf("line %05d", 1:20000), "\n",
#'                             collapse = ""), "zstd", frame_size = 65536),
#'          framed)
#' con <- qb_file(framed, "r")
#' isSeekable(con)
#' invisible(seek(con, 11 * 10000))
#' readLines(con, 2)
#' close(con)
#' unlink(c(path, rds, bomb, padded, framed))
qb_file <- function(description, open = "", codec = "auto", level = NULL,
                    max_output = Inf, max_ratio = Inf,
                    trailing = c("error", "ignore"), concatenated = TRUE,
                    max_window = NULL, threads = 1L,
                    encoding = getOption("encoding"), dict = NULL,
                    frame_size = NULL, index = NULL, checksum = TRUE) {
  call <- sys.call()
  if (!is.character(description) || length(description) != 1L ||
      is.na(description) || !nzchar(description)) {
    qb_arg_abort(qb_arg_reason("description", "file"),
                 list(description = description), call)
  }
  open <- qb_check_open(open, call)
  settings <- qb_connection_settings(description, codec, level, max_output,
                                     max_ratio, call, trailing = trailing,
                                     concatenated = concatenated,
                                     max_window = max_window,
                                     threads = threads,
                                     frame_size = frame_size,
                                     checksum = checksum,
                                     reading = !qb_opens_for_writing(open))
  settings <- qb_connection_dicts(settings, dict, codec, call)
  if (!is.null(dict)) qb_refuse_dict_frames(frame_size, codec, call)
  # With the option quibra.progress, long reads of the file show a
  # progress bar (the file's bytes read of its size).
  if (isTRUE(getOption("quibra.progress"))) {
    size <- suppressWarnings(file.size(path.expand(description)))
    if (!is.na(size)) {
      bar <- qb_progress_bar(size, "reading")
      attr(settings$read, "quibra_progress") <- function(done, final) {
        if (final) bar$done(done) else bar$update(done)
      }
    }
  }
  if (qb_opens_for_writing(open) && is.null(settings$write))
    qb_abort_no_write_codec(description, call, settings$missing)
  if (!is.character(encoding) || length(encoding) != 1L || is.na(encoding)) {
    qb_arg_abort(qb_arg_reason("encoding"), list(encoding = encoding), call)
  }
  mode <- if (nzchar(open)) open else "rb"
  if (isFALSE(index)) index <- NULL
  record <- isTRUE(index)
  if (!is.null(index) && !record) {
    qb_check_index(index, call)
    if (qb_opens_for_writing(open)) {
      qb_abort("invalid_argument",
               "an index is for reading: a connection open for writing takes none",
               call = call)
    }
    qb_index_summary(index, qb_seekable_input(description, call), call)
  }
  if (record && qb_opens_for_writing(open)) {
    qb_abort("invalid_argument",
             "an index is for reading: a connection open for writing takes none",
             call = call)
  }
  if (record && (!isTRUE(concatenated) || identical(trailing, "ignore"))) {
    qb_abort("invalid_argument",
             "index = TRUE reads every member and no trailing bytes, as qb_index() does: it takes neither concatenated = FALSE nor trailing = \"ignore\"",
             call = call)
  }
  con <- .Call(quibra_connection_file, description, mode, settings$read,
               settings$write, encoding)
  if (!is.null(index)) .Call(quibra_connection_set_index, con, index)
  qb_open_or_destroy(con, open)
}

#' @param con A connection, open or not, in text or binary mode. A closed
#'   one is opened for reading (`"rb"`). It is read when open for reading,
#'   written when open for writing or appending; closing the `qb_con()`
#'   connection closes it too. When reading, the new connection is in text
#'   mode if `con` is, else binary; data of no known format passes through
#'   unchanged, as with [gzcon()].
#' @rdname qb_file
#' @export
#' @examples
#'
#' # Wrapping a connection: a compressed file read through file(), and
#' # decompression of a command's output.
#' gz <- tempfile(fileext = ".gz")
#' writeBin(qb_compress("first\nsecond\n", "gzip"), gz)
#' con <- qb_con(file(gz, "rb"))
#' readLines(con)
#' close(con)
#' if (nzchar(Sys.which("cat"))) {
#'   con <- qb_con(pipe(paste("cat", shQuote(gz)), "rb"))
#'   print(readLines(con))
#'   close(con)
#' }
#' unlink(gz)
qb_con <- function(con, codec = "auto", level = NULL, max_output = Inf,
                   max_ratio = Inf, trailing = c("error", "ignore"),
                   concatenated = TRUE, max_window = NULL, dict = NULL,
                   checksum = TRUE, threads = 1L) {
  call <- sys.call()
  if (!inherits(con, "connection")) {
    qb_arg_abort(qb_arg_reason("con"), list(con = con), call)
  }
  if (!isOpen(con)) open(con, "rb")
  about <- summary(con)
  writing <- grepl("^[wa]", about$mode) && identical(about$`can write`, "yes")
  settings <- qb_connection_settings(about$description, codec, level,
                                     max_output, max_ratio, call,
                                     trailing = trailing,
                                     concatenated = concatenated,
                                     max_window = max_window,
                                     checksum = checksum, threads = threads,
                                     reading = !writing)
  settings <- qb_connection_dicts(settings, dict, codec, call)
  if (writing && is.null(settings$write)) {
    if (!is.null(settings$missing))
      qb_check_extension_codec(settings$missing, about$description, call)
    qb_abort("unsupported",
             sprintf("name the codec for writing to %s (for example codec = \"zstd\"); from a file name only %s are recognised",
                     about$description, qb_extension_hint()), call = call)
  }
  # A reading wrapper is text or binary as the wrapped connection is.
  mode <- if (writing) "wb" else if (identical(about$text, "text")) "rt"
          else "rb"
  wrapped <- .Call(quibra_connection_wrap, con, mode, settings$read,
                   settings$write)
  qb_open_or_destroy(wrapped, mode)
}

# Opens a new connection; on failure the connection is removed from R's
# table before the error goes on.
qb_open_or_destroy <- function(con, open) {
  if (!nzchar(open)) return(con)
  ok <- FALSE
  on.exit(if (!ok) close(con))
  open(con, open)
  ok <- TRUE
  con
}

# Raised from the native connection code when opening shows an argument
# refused: the error of the message table.
qb_connection_refuse <- function(arg, problem, codec) {
  qb_arg_abort(qb_arg_reason(arg, problem, codec = codec), list())
}

# Raised from the native connection code: builds the classed condition of
# a failure found while opening, reading, writing or closing.
qb_connection_abort <- function(args, description) {
  status <- args[[1L]]
  codec <- args[[2L]]
  operation <- args[[3L]]
  output_bytes <- args[[4L]]
  message <- args[[7L]]
  row <- qb_status_row(status)
  if (!is.null(message)) {
    text <- sprintf("%s: %s", description, message)
  } else if (is.na(codec) && row$kind == "unsupported") {
    text <- sprintf("cannot detect the format of '%s': it does not start like %s data",
                    description, qb_join_or(qb_detectable_codecs()))
  } else {
    # What the decoder kept: the window a refused frame asked for, the id of
    # the dictionary it needed, and the ids of the dictionaries given.
    limits <- list(max_output = if (args[[5L]] == 0) Inf else args[[5L]],
                   max_ratio = if (args[[6L]] == 0) Inf else args[[6L]],
                   window_refused = args[[8L]],
                   max_window = if (args[[9L]] == 0) NULL else args[[9L]],
                   dict_wanted = args[[10L]], dict_ids = args[[11L]])
    detail <- qb_status_detail(row$kind, limits)
    text <- sprintf("%s %s of '%s' failed: %s%s", codec, operation,
                    description, row$text, detail)
    reason <- if (row$kind == "unsupported") {
      qb_stream_unsupported_reason(codec, limits)
    }
    if (row$kind == "unsupported" && is.null(reason)) {
      reason <- qb_unsupported_reason(args[[12L]], codec, limits$max_window,
                                      limits$dict_ids)
    }
    if (!is.null(reason)) {
      text <- sprintf("%s %s of '%s' failed: %s", codec, operation,
                      description, reason)
    }
  }
  # Failures of the file or the wrapped connection have no status.
  kind <- if (operation %in% c("opening file", "reading", "writing")) "io"
          else row$kind
  stop(qb_error_condition(kind, text, if (kind == "io") NA_integer_ else
    row$status, codec, output_bytes))
}
