# `make demo`: quibra's tour (tools/demo.R of the repository) with
# quibra.extra loaded, so brotli and the Snappy formats appear next to the
# built-in codecs; then what they add.
suppressPackageStartupMessages(library(quibra.extra))
source(file.path("tools", "demo.R"), local = new.env())

cat("\n--- quibra.extra", as.character(packageVersion("quibra.extra")), "---\n")
v <- qbx_library_versions()
cat(sprintf("Linked libraries: libbrotli %s, libsnappy %s, liblzma %s, libbz2 %s\n\n",
            v[["libbrotli"]], v[["libsnappy"]], v[["liblzma"]], v[["libbz2"]]))
codecs <- qb_codecs()
print(codecs[codecs$provider %in% "quibra.extra",
             c("name", "level_min", "level_max", "level_default", "detectable",
               "content_encoding", "provider")], row.names = FALSE)

text <- charToRaw(paste(readLines(file.path(R.home("doc"), "COPYING")),
                        collapse = "\n"))
cat(sprintf("\nbrotli levels on COPYING (%s bytes):\n", format(length(text), big.mark = ",")))
for (level in c(1L, 5L, 11L)) {
  cat(sprintf("  level %2d: %s bytes\n", level,
              format(length(qb_compress(text, "brotli", level = level)), big.mark = ",")))
}
z <- qb_compress(text, "snappy-frame")
cat(sprintf("\nFramed Snappy is recognised: qb_detect() says \"%s\"; codec = \"auto\" decodes it: %s\n",
            qb_detect(z), identical(qb_decompress(z), text)))
z[15] <- xor(z[15], as.raw(1))
err <- tryCatch(qb_decompress(z), quibra_error = function(e) e)
cat("One bit flipped in a chunk's CRC-32C:", class(err)[[1L]], ":", conditionMessage(err), "\n")

cat("\nxz and bzip2, read and written by base R as well:\n")
for (codec in c("xz", "bzip2")) {
  z <- qb_compress(text, codec)
  cat(sprintf("  %-5s %s bytes; qb_detect() says \"%s\"; memDecompress() agrees: %s\n",
              codec, format(length(z), big.mark = ","), qb_detect(z),
              identical(memDecompress(z, codec), text)))
}
