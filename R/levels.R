# Compression levels: the named presets and what levels mean per codec.
# The native argument check maps a preset to the codec's level (its
# level_fast, level_default or level_best); the names are here for messages.

qb_level_presets <- c("fast", "default", "best")

#' Compression levels
#'
#' The `level` argument of [qb_compress()] and [qb_serialize()] takes a
#' whole number within the codec's range, `NULL` for the codec's default, or
#' one of the presets `"fast"`, `"default"` and `"best"`, which every codec
#' maps to levels of its own: the columns `level_fast`, `level_default` and
#' `level_best` of [qb_codecs()].
#'
#' @section What levels mean per codec:
#' \describe{
#'   \item{`"deflate-raw"`, `"zlib"`, `"gzip"`}{0 to 9 (default 6), and 10
#'     to 12 when quibra is built with libdeflate (`level_max` 12 in
#'     [qb_codecs()]). Level 0 stores the data without compressing it (the
#'     output is a little larger than the input); 1 is fastest, 9 compresses
#'     best of zlib's levels. With libdeflate, whole buffers
#'     ([qb_compress()], BGZF members) are written by it: at each level the
#'     output is within a few percent of zlib's size (mostly smaller) but
#'     not the same bytes; 10 to 12 compress smaller still and much more
#'     slowly. Streams ([qb_encoder()], [qb_file()], [qb_compress_file()])
#'     are written by zlib, and write 10 to 12 as 9. The presets are 1, 6
#'     and 9.}
#'   \item{`"zstd"`}{-131072 to 22 (default 3). Negative levels are fast
#'     modes that trade ratio for speed (the more negative, the faster);
#'     level 0 means the library's default, 3; levels above 19 use much
#'     more memory to compress and to decompress. The presets are 1, 3 and
#'     19.}
#'   \item{`"lz4-frame"`, `"lz4-block"`}{-65536 to 12 (default 1). Levels 0
#'     and 1 are LZ4's fast compressor; negative levels accelerate it
#'     further (level -n has acceleration n + 1); 2 to 12 use the
#'     high-compression compressor, which is much slower to compress but
#'     decompresses as fast. The presets are 1, 1 and 12.}
#'   \item{`"identity"`}{no levels: only `NULL` and the presets, which all
#'     mean "copy the bytes".}
#' }
#' Decompression speed hardly depends on the level for any codec.
#'
#' @name quibra_levels
#' @seealso [qb_codecs()] for each codec's range and presets.
#' @examples
#' codecs <- qb_codecs()
#' codecs[codecs$registered, c("name", "level_min", "level_max",
#'                             "level_fast", "level_default", "level_best")]
#'
#' text <- strrep("levels trade speed for size; ", 2000)
#' sapply(c("fast", "default", "best"),
#'        function(level) length(qb_compress(text, "gzip", level = level)))
NULL
