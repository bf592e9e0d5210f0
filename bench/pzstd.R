# qb_decompress(threads = 1 / 2 / 4) of one file of zstd frames without
# declared sizes (pzstd output), in memory: wall time (interleaved rounds,
# medians) and the peak resident memory the call added, over the output
# (Linux: the high-water mark is reset before each call).  One line of CSV
# per thread count.  bench/frames.R runs it in a child for each memory
# state, as malloc reads its thresholds at start.
#
# Usage: Rscript bench/pzstd.R FILE REPS
suppressMessages(library(quibra))
args <- commandArgs(TRUE)
z <- readBin(args[[1]], "raw", file.size(args[[1]]))
reps <- as.integer(args[[2]])
threads <- c(1L, 2L, 4L)

status <- function(field) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
}
reset_peak <- function() {
  if (file.exists("/proc/self/clear_refs"))
    try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
}

ref <- qb_decompress(z, threads = 1)
n <- length(ref)
for (t in threads) stopifnot(identical(qb_decompress(z, threads = t), ref))
rm(ref)
runs <- list()
for (r in seq_len(reps)) for (t in threads) {
  gc()
  base <- status("VmRSS")
  reset_peak()
  wall <- system.time(y <- qb_decompress(z, threads = t))[["elapsed"]]
  runs[[length(runs) + 1]] <- c(t, wall, (status("VmHWM") - base) / n)
  rm(y)
}
d <- do.call(rbind, runs)
for (t in threads) {
  rows <- d[d[, 1] == t, , drop = FALSE]
  cat(sprintf("%d,%.4f,%.3f,%.0f\n", t, stats::median(rows[, 2]),
              stats::median(rows[, 3]), n))
}
