# Whole-buffer calls: the time to reject a damaged input against the time to
# decode a good one of the same size, the C one-shot against qb_decompress()
# on the same data, and the companion's codecs against direct library calls.
# Process CPU time, interleaved rounds, medians.  Writes <out>/whole.md.
#
# Usage: Rscript bench/whole.R OUTDIR CORPUS ONESHOT_SO [COMPANION_DIRECT_SO]
#   QB_BENCH_WHOLE_MB: input size in MiB (default 32); QB_BENCH_QUICK=1: 1.
suppressPackageStartupMessages(library(quibra))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1]]
corpus_path <- args[[2]]
oneshot_so <- args[[3]]
direct_so <- if (length(args) >= 4) args[[4]] else ""
quick <- identical(Sys.getenv("QB_BENCH_QUICK"), "1")
mib <- as.numeric(Sys.getenv("QB_BENCH_WHOLE_MB", if (quick) "1" else "32"))
rounds <- if (quick) 3L else 9L

n <- as.integer(mib * 2^20)
text <- if (file.exists(corpus_path) && file.size(corpus_path) > 0) {
  readBin(corpus_path, "raw", file.size(corpus_path))
} else {
  set.seed(1)
  charToRaw(paste(sample(c("the", "data", "frame", "quibra", "window",
                           "buffer", "of", "and", "stream", "block"),
                         n / 4, TRUE), collapse = " "))
}
x <- rep_len(text, n)

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

# Median CPU seconds of each function, interleaved over rounds.
time_all <- function(fns) {
  times <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds)) {
    for (k in sample(seq_along(fns))) {
      t0 <- cpu()
      fns[[k]]()
      times[r, k] <- cpu() - t0
    }
  }
  apply(times, 2, median)
}

fmt <- function(v) formatC(v, format = "f", digits = 3)
rows <- character()

# ---- rejection of damaged input -------------------------------------------
rows <- c(rows, sprintf("### Damaged input, %s MiB of text", mib), "",
          "One byte flipped 100 bytes before the end of the compressed data; CPU seconds, medians of interleaved rounds. Goal: reject in <= 1.25 x the time of a good decode.", "",
          "| codec | good decode s | rejection s | error | rejection / good |",
          "|---|---|---|---|---|")
for (codec in c("zstd", "lz4-frame", "gzip")) {
  z <- qb_compress(x, codec)
  bad <- z
  at <- length(bad) - 100L
  bad[at] <- xor(bad[at], as.raw(0x20))
  kind <- tryCatch({ qb_decompress(bad, codec); "none" },
                   quibra_error = function(e) class(e)[[1]])
  t <- time_all(list(
    good = function() qb_decompress(z, codec),
    bad = function() tryCatch(qb_decompress(bad, codec),
                              quibra_error = function(e) NULL)))
  rows <- c(rows, sprintf("| %s | %s | %s | %s | %.2f |", codec, fmt(t[["good"]]),
                          fmt(t[["bad"]]), sub("quibra_error_", "", kind),
                          t[["bad"]] / t[["good"]]))
}

# ---- the C one-shot against qb_decompress() -------------------------------
dyn.load(oneshot_so)
rows <- c(rows, "", sprintf("### qb_decompress_one from C against qb_decompress from R, %s MiB", mib), "",
          "The C caller passes a buffer of the output size; goal: the C call is never the slower one.", "",
          "| codec | C one-shot s | qb_decompress s | C / R time |", "|---|---|---|---|")
ids <- c(zstd = 17L, `lz4-frame` = 18L, gzip = 4L, zlib = 3L)
for (codec in names(ids)) {
  z <- qb_compress(x, codec)
  stopifnot(identical(.Call("bench_decompress_one", z, ids[[codec]], n), x))
  t <- time_all(list(
    c = function() .Call("bench_decompress_one", z, ids[[codec]], n),
    r = function() qb_decompress(z, codec)))
  rows <- c(rows, sprintf("| %s | %s | %s | %.2f |", codec, fmt(t[["c"]]),
                          fmt(t[["r"]]), t[["c"]] / t[["r"]]))
}

# ---- companion codecs ------------------------------------------------------
if (nzchar(direct_so) && file.exists(direct_so) &&
    requireNamespace("quibra.extra", quietly = TRUE)) {
  suppressPackageStartupMessages(library(quibra.extra))
  dyn.load(direct_so)
  rows <- c(rows, "", sprintf("### Companion codecs against direct library calls, %s MiB of text", mib), "",
            "The direct call knows the output size; quibra gathers output of unknown size in blocks and copies it once. Goal: >= 0.9.", "",
            "| codec | quibra s | direct s | direct / quibra time |", "|---|---|---|---|")
  for (q in c(1L, 5L)) {
    z <- qb_compress(x, "brotli", level = q)
    stopifnot(identical(qb_decompress(z, "brotli"), x))
    t <- time_all(list(
      quibra = function() qb_decompress(z, "brotli"),
      direct = function() .Call("direct_brotli_decompress", z, n)))
    rows <- c(rows, sprintf("| brotli %d | %s | %s | %.2f |", q, fmt(t[["quibra"]]),
                            fmt(t[["direct"]]), t[["direct"]] / t[["quibra"]]))
  }
}

writeLines(rows, file.path(out_dir, "whole.md"))
cat(rows, sep = "\n")
