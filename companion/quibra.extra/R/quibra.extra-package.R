#' quibra.extra: brotli, Snappy, xz and bzip2 codecs for quibra
#'
#' Loading this package registers five codecs with quibra: `"brotli"`
#' (levels 0 to 11, default 11; HTTP content coding `"br"`),
#' `"snappy-frame"` (Snappy's framing format, recognised by
#' [quibra::qb_detect()] and `codec = "auto"`), `"snappy-raw"` (one raw
#' Snappy block), `"xz"` (liblzma's .xz format, presets 0 to 9, default 6,
#' as `xz -0` to `xz -9`) and `"bzip2"` (libbz2, block sizes 1 to 9 in units
#' of 100 kB, default 9, as `bzip2 -1` to `bzip2 -9`). xz and bzip2 data are
#' recognised by their signatures; streams written one after the other
#' decode as one (as the `xz` and `bzip2` programs read them), other bytes
#' after a stream are trailing bytes (xz's NUL stream padding included).
#' The xz decoder refuses streams whose dictionary needs more than 256 MiB
#' (error class `quibra_error_unsupported`); every preset of the `xz`
#' program needs 65 MiB at most. bzip2 streams cannot be flushed. From then
#' on every quibra function accepts these codecs, with the same limits and
#' errors as the built-in codecs; R's own `memCompress()` and
#' `memDecompress()` read and write the same xz and bzip2 data.
#'
#' The package re-exports [quibra::qb_compress()], [quibra::qb_decompress()],
#' [quibra::qb_codecs()], [quibra::qb_detect()] and
#' [quibra::qb_codec_available()], so `library(quibra.extra)` is enough for
#' the common calls.
#'
#' Once registered, a codec stays registered for the rest of the R session
#' (quibra has no way to remove one), and this package's shared library stays
#' loaded with it, even when the namespace is unloaded.
#'
#' @examples
#' x <- paste(rep("brotli and snappy through quibra", 100), collapse = "\n")
#' z <- qb_compress(x, "brotli", level = 5)
#' identical(qb_decompress(z, "brotli", as = "character"), x)
#'
#' s <- qb_compress(x, "snappy-frame")
#' qb_detect(s)
#' identical(qb_decompress(s, as = "character"), x)
#'
#' xz <- qb_compress(x, "xz")
#' identical(memDecompress(xz, "xz", asChar = TRUE), x)
#' identical(qb_decompress(memCompress(x, "bzip2"), as = "character"), x)
#'
#' qb_codecs()[qb_codecs()$provider %in% "quibra.extra", ]
#' @keywords internal
#' @useDynLib quibra.extra, .registration = TRUE, .fixes = "C_"
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  status <- .Call(C_qbx_register_codecs)
  if (is.null(status)) {
    stop("quibra.extra: the installed quibra does not offer version 1 of its ",
         "native interface; reinstall quibra.extra against it", call. = FALSE)
  }
  failed <- status != 0L
  if (any(failed)) {
    stop(sprintf("quibra.extra: quibra refused the codec%s %s (another package has registered %s)",
                 if (sum(failed) > 1L) "s" else "",
                 paste0("\"", names(status)[failed], "\"", collapse = ", "),
                 if (sum(failed) > 1L) "these names" else "this name"),
         call. = FALSE)
  }
}

#' Versions of the codec libraries
#'
#' @return A named character vector: the versions of libbrotli, libsnappy,
#'   liblzma and libbz2 that quibra.extra is built with.
#' @export
#' @examples
#' qbx_library_versions()
qbx_library_versions <- function() {
  .Call(C_qbx_library_versions)
}
