# One peak-memory measurement in a fresh R process (run by bench/bench.R).
# Usage: Rscript bench/peak.R baseline|quibra|base FILE
# Prints "<VmHWM in kB> <output bytes>".
args <- commandArgs(trailingOnly = TRUE)
mode <- args[[1]]
suppressPackageStartupMessages(library(quibra))
ns <- asNamespace("quibra")
input <- readBin(args[[2]], "raw", n = file.size(args[[2]]))
invisible(gc())

decompress <- function(x) {
  if (exists("qb_decompress", envir = ns, inherits = FALSE))
    return(get("qb_decompress", envir = ns)(x, codec = "zlib"))
  .Call(ns$quibra_decompress, x, "zlib", 0, 0L)$bytes
}

out <- switch(mode,
              baseline = raw(0),
              quibra = decompress(input),
              base = memDecompress(input, "gzip"))
status <- readLines("/proc/self/status")
hwm <- as.numeric(sub("^VmHWM:\\s*([0-9]+) kB$", "\\1",
                      grep("^VmHWM:", status, value = TRUE)))
cat(hwm, length(out), "\n")
