# The codec registry seen from R: the table, availability and detection.

qb_codec_columns <- c("name", "registered", "encode", "decode", "level_min",
                      "level_max", "level_default", "level_fast",
                      "level_best", "detectable", "flush",
                      "content_encoding", "provider")

#' The codecs quibra knows
#'
#' Lists every codec quibra knows: first the well-known codecs whose names
#' are reserved (registered or not), then codecs that other packages have
#' registered through the native interface.
#'
#' @return A data frame with one row per codec and the columns
#' \describe{
#'   \item{name}{codec name, as given to [qb_compress()] and
#'     [qb_decompress()].}
#'   \item{registered}{`TRUE` when the codec can be used in this session;
#'     `FALSE` for a reserved name without an implementation (for example
#'     `"brotli"`). The other columns of such a row are `NA`, except
#'     `content_encoding`.}
#'   \item{encode, decode}{whether the codec can compress and decompress.}
#'   \item{level_min, level_max, level_default}{the range of the `level`
#'     argument of [qb_compress()] and the level used when it is `NULL`;
#'     `NA` for codecs without levels (`"identity"`).}
#'   \item{level_fast, level_best}{a fast level and a level that compresses
#'     best.}
#'   \item{detectable}{whether [qb_detect()] (and `codec = "auto"`) can
#'     recognise the codec's output from its first bytes.}
#'   \item{flush}{whether the codec's streams can be flushed (relevant to
#'     the native interface only).}
#'   \item{content_encoding}{the HTTP content-coding token, or `NA`.}
#'   \item{provider}{who provides the implementation.}
#' }
#' @seealso [qb_codec_available()], [qb_compress()].
#' @export
#' @examples
#' codecs <- qb_codecs()
#' codecs[codecs$registered, c("name", "level_min", "level_max", "detectable")]
qb_codecs <- function() {
  as.data.frame(qb_codec_list(), stringsAsFactors = FALSE)
}

# The codec table as a named list of columns.
qb_codec_list <- function() {
  # The registry only grows, and every registration raises its generation:
  # the table is rebuilt only when the generation has changed.
  generation <- .Call(quibra_registry_generation)
  if (!identical(qb_cache$generation, generation)) {
    columns <- .Call(quibra_codec_table)
    names(columns) <- qb_codec_columns
    qb_cache$table <- columns
    qb_cache$generation <- generation
  }
  qb_cache$table
}

qb_cache <- new.env(parent = emptyenv())

#' Is a codec available?
#'
#' @param codec A character vector of codec names.
#' @return A logical vector as long as `codec`, named by it: `TRUE` for a
#'   codec that can be used in this session, `FALSE` for a reserved name
#'   without an implementation (such as `"brotli"`), for a name quibra does
#'   not know, and for `NA`.
#' @seealso [qb_codecs()] for the names and what each codec can do.
#' @export
#' @examples
#' qb_codec_available(c("gzip", "zstd", "brotli", "no-such-codec"))
qb_codec_available <- function(codec) {
  if (!is.character(codec)) {
    qb_arg_abort(qb_arg_reason("codec", "names"), list(codec = codec),
                 sys.call())
  }
  available <- vapply(codec, function(name) {
    isTRUE(.Call(quibra_codec_available, name))
  }, logical(1), USE.NAMES = FALSE)
  names(available) <- codec
  available
}

#' Detect the format of compressed data
#'
#' Recognises a format from the first bytes of `x`: gzip, zstd and LZ4 frame
#' data by their signatures, zlib data by its two-byte header.  Skippable
#' frames at the start (as `pzstd` writes) are passed over, and the zstd or
#' LZ4 frame after them names the format.  Raw deflate
#' data and LZ4 blocks carry no signature and are never detected; the
#' `detectable` column of [qb_codecs()] says which codecs can be.
#'
#' A zlib header is only two bytes long, so some uncompressed data (rarely)
#' looks like zlib data too; detection is a guess about the format, not a
#' check of the data.
#'
#' @param x A raw vector, or the path of a file (a single string): only its
#'   first bytes are read (and the length fields of skippable frames at its
#'   start).
#'   Several paths give one name each; an error about one of them names
#'   its element and carries its position in the field `index`, as in
#'   [qb_compress_each()].
#' @return The name of the codec as a string, or `NA` when no format is
#'   recognised (for several paths, a character vector).  A path that
#'   cannot be read, or that is not a regular file (a FIFO, a device), is
#'   an error of class `quibra_error_io`.
#' @seealso [qb_decompress()] with `codec = "auto"`.
#' @export
#' @examples
#' qb_detect(qb_compress("hello", "gzip"))
#' qb_detect(qb_compress("hello", "zstd"))
#' qb_detect(charToRaw("plain text"))
qb_detect <- function(x) {
  if (qb_is_path(x)) return(qb_detect_file(x, sys.call()))
  if (qb_many_paths(x)) {
    call <- sys.call()
    return(as.character(unlist(qb_each_path(x, "x", call, function(path, i) {
      qb_detect_file(path, call)
    }))))
  }
  if (!is.raw(x)) {
    qb_arg_abort(qb_arg_reason("x"), list(x = x), sys.call(),
                 wanted = "a raw vector or the path of a file")
  }
  qb_detect_deep(x)
}

# Checks a codec argument and returns its row of the codec table.
# `operation` is "compress" or "decompress".  The messages are those of the
# native checks (qb_arg_abort()).
qb_codec_row <- function(codec, operation, call) {
  values <- list(codec = codec)
  if (!is.character(codec) || length(codec) != 1L || is.na(codec) ||
      !nzchar(codec)) {
    qb_arg_abort(qb_arg_reason("codec"), values, call)
  }
  table <- qb_codec_list()
  row <- if (is.null(qb_codec_text(codec))) match(codec, table$name) else NA
  if (is.na(row)) qb_arg_abort(qb_arg_reason("codec", "unknown"), values, call)
  row <- lapply(table, `[[`, row)
  can <- if (operation == "compress") row$encode else row$decode
  problem <- if (!isTRUE(row$registered)) "unavailable" else
    if (!isTRUE(can)) {
      if (operation == "compress") "cannot_encode" else "cannot_decode"
    }
  if (!is.null(problem)) {
    qb_arg_abort(qb_arg_reason("codec", problem), values, call)
  }
  row
}

# libzstd releases before 1.5.7 decode some malformed frames to garbage
# instead of failing (tests/testthat/test-zstd-defects.R): the linked
# version is named once, when the package is attached.
qb_zstd_sound <- "1.5.7"

qb_zstd_notice <- function() {
  linked <- .Call(quibra_vendored)[["zstd"]]
  if (package_version(linked) >= qb_zstd_sound) return(NULL)
  sprintf("quibra: with libzstd %s (older than %s), malformed zstd frames without a checksum may decode to garbage instead of an error",
          linked, qb_zstd_sound)
}

.onAttach <- function(libname, pkgname) {
  notice <- qb_zstd_notice()
  if (!is.null(notice)) packageStartupMessage(notice)
}
