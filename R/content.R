# HTTP message bodies: the Content-Encoding header mapped to codecs through
# the content-coding tokens of the codec table.

#' Decode an HTTP body by its Content-Encoding header
#'
#' Undoes the content codings an HTTP response (or request) names in its
#' `Content-Encoding` header, for a body received as bytes, such as the
#' `content` of the result of `curl::curl_fetch_memory()` when the automatic
#' decoding of the HTTP library is turned off, or a body read from a file or a
#' cache.
#'
#' The header's value is taken as it arrives: tokens are matched without
#' regard to case, spaces and tabs around them are ignored, and several
#' codings separated by commas (or several header fields, as a character
#' vector) are undone in reverse order, the last one applied first.  The
#' tokens are those of the `content_encoding` column of [qb_codecs()]:
#' `"gzip"` (and its old alias `"x-gzip"`), `"deflate"` (zlib data; a body
#' that is raw deflate data without the zlib header, as some servers send,
#' is decoded as such), `"zstd"`, `"identity"` (nothing to undo) and `"br"`
#' (brotli), which needs the package quibra.extra to be loaded.  `"compress"`
#' and `"x-compress"` (LZW) are not supported.  An empty or missing header
#' means no coding.
#'
#' The limits apply to the decoded body and to every layer on the way: a
#' bomb inside an inner layer is stopped while that layer is decoded.
#' `max_ratio` bounds the final output by `max_ratio` times the size of
#' `body`, and each layer's output by `max_ratio` times that layer's input.
#'
#' @param body A raw vector: the body as received.
#' @param content_encoding The value of the `Content-Encoding` header: a
#'   string, a character vector of several header fields, or `NULL` (no
#'   header).
#' @inheritParams qb_decompress
#' @return The decoded body, a raw vector.
#' @section Errors:
#' A coding quibra does not know, or one whose codec is not available
#' (brotli without quibra.extra), is an error of class
#' `quibra_error_unsupported` that names the token and, for brotli, the
#' package that adds it.  Errors while decoding a layer are those of
#' [qb_decompress()], their message saying which coding failed.
#' @seealso [qb_decompress()], [qb_codecs()].
#' @export
#' @examples
#' body <- qb_compress(qb_compress("hello", "gzip"), "zstd")
#' rawToChar(qb_decode_content(body, "gzip, zstd"))
#' rawToChar(qb_decode_content(qb_compress("hi", "gzip"), " X-GZIP "))
#' rawToChar(qb_decode_content(charToRaw("as is"), NULL))
qb_decode_content <- function(body, content_encoding, max_output = Inf,
                              max_ratio = Inf) {
  call <- sys.call()
  if (!is.raw(body)) {
    qb_abort("invalid_argument",
             sprintf("`body` must be a raw vector, not %s", qb_describe(body)),
             call = call)
  }
  qb_stream_settings("decode", "auto", max_output = max_output,
                     max_ratio = max_ratio, call = call)
  codecs <- qb_content_codecs(content_encoding, call)
  # The final output may be at most max_ratio times the body: every layer
  # is held to that too, so that the check comes while decoding, not after.
  ratio_cap <- as.double(max_ratio) * length(body)
  cap <- min(as.double(max_output), ratio_cap, 2^53)
  if (is.infinite(max_output) && is.infinite(max_ratio)) cap <- Inf
  x <- body
  for (i in rev(seq_along(codecs))) {
    token <- names(codecs)[[i]]
    codec <- codecs[[i]]
    if (codec == "zlib" && !qb_is_zlib_header(x)) codec <- "deflate-raw"
    x <- tryCatch(
      qb_content_layer(x, codec, max(cap, 1), max_ratio),
      quibra_error = function(e) {
        kind <- sub("^quibra_error_", "", class(e)[[1L]])
        message <- conditionMessage(e)
        if (kind == "output_limit" && cap < max_output) {
          kind <- "ratio_limit"
          message <- sprintf("the decoded body would exceed max_ratio = %s times the body's %s bytes",
                             qb_format_count(max_ratio),
                             qb_format_count(length(body)))
        }
        e <- qb_error_condition(
          kind, sprintf("content-coding \"%s\": %s", token, message),
          if (kind == "ratio_limit") qb_status_of_kind(kind) else e$status,
          e$codec, e$output_bytes, call)
        stop(e)
      })
  }
  x
}

# One layer of a body.  "deflate" is zlib data, but some servers send raw
# deflate data, whose first two bytes may pass the zlib header's check: as
# browsers and curl do, zlib data that fails before any output is read again
# as raw deflate (the zlib error stands when that fails too).
qb_content_layer <- function(x, codec, max_output, max_ratio) {
  if (codec != "zlib") {
    return(qb_decompress(x, codec, max_output = max_output,
                         max_ratio = max_ratio))
  }
  tryCatch(
    qb_decompress(x, codec, max_output = max_output, max_ratio = max_ratio),
    quibra_error_invalid_data = function(e) {
      if (!isTRUE(e$output_bytes == 0)) stop(e)
      tryCatch(qb_decompress(x, "deflate-raw", max_output = max_output,
                             max_ratio = max_ratio),
               quibra_error_invalid_data = function(raw_error) stop(e),
               quibra_error_truncated = function(raw_error) stop(e))
    })
}

# The codecs that undo the codings a Content-Encoding value names, in the
# order they were applied, named by their tokens; identity is left out.
qb_content_codecs <- function(content_encoding, call) {
  if (is.null(content_encoding)) return(character())
  if (!is.character(content_encoding)) {
    qb_abort("invalid_argument",
             sprintf("`content_encoding` must be the header's value as a string, or NULL, not %s",
                     qb_describe(content_encoding)),
             call = call)
  }
  values <- content_encoding[!is.na(content_encoding)]
  tokens <- unlist(strsplit(values, ",", fixed = TRUE), use.names = FALSE)
  tokens <- tolower(gsub("^[ \t]+|[ \t]+$", "", tokens))
  tokens <- tokens[nzchar(tokens)]
  table <- qb_codec_list()
  known <- tolower(table$content_encoding)
  codecs <- character()
  for (token in tokens) {
    # x-gzip is gzip under its old name; x-compress and compress are LZW.
    lookup <- if (token == "x-gzip") "gzip" else token
    if (lookup == "identity") next
    if (lookup %in% c("compress", "x-compress")) {
      qb_abort("unsupported",
               sprintf("content-coding \"%s\" (LZW, as the Unix compress program writes) is not supported",
                       token),
               call = call)
    }
    row <- match(lookup, known)
    if (is.na(row)) {
      usable <- unique(c(known[!is.na(known) & table$registered %in% TRUE],
                         "x-gzip"))
      qb_abort("unsupported",
               sprintf("unknown content-coding \"%s\"; quibra decodes %s",
                       token, paste0("\"", usable, "\"", collapse = ", ")),
               call = call)
    }
    name <- table$name[[row]]
    if (!isTRUE(table$registered[[row]]) || !isTRUE(table$decode[[row]])) {
      adds <- qb_codec_packages[name]
      qb_abort("unsupported",
               sprintf("content-coding \"%s\" needs the codec \"%s\", which is not available%s",
                       token, name,
                       if (is.na(adds)) "" else
                         sprintf(": the package %s adds it (library(%s))", adds, adds)),
               codec = name, call = call)
    }
    codecs <- c(codecs, name)
    names(codecs)[length(codecs)] <- token
  }
  codecs
}

# Packages that register the declared codecs quibra does not build in.
qb_codec_packages <- c(brotli = "quibra.extra", "snappy-frame" = "quibra.extra",
                       "snappy-raw" = "quibra.extra")

# Whether bytes begin with a zlib header (method 8, a valid check value).
qb_is_zlib_header <- function(x) {
  if (length(x) < 2L) return(FALSE)
  cmf <- as.integer(x[[1L]])
  flg <- as.integer(x[[2L]])
  bitwAnd(cmf, 0x0FL) == 8L && cmf %/% 16L <= 7L && (cmf * 256L + flg) %% 31L == 0L
}
