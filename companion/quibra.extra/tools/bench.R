# brotli through qb_compress()/qb_decompress() against CRAN's brotli package
# (brotli_compress()/brotli_decompress()) and direct libbrotli calls, on text
# of 1 KiB to 32 MiB at qualities 1, 5 and 11.  Each round runs every
# implementation once (a batch of calls for small inputs), in turn; the
# figure is the median over the rounds of CPU seconds per call.  Then xz and
# bzip2 against base R's memCompress()/memDecompress(), the same way.
# Usage: Rscript bench.R DIRECT.so OUTDIR
suppressPackageStartupMessages(library(quibra.extra))
args <- commandArgs(trailingOnly = TRUE)
dyn.load(args[[1]])
out_dir <- args[[2]]
quick <- identical(Sys.getenv("QB_BENCH_QUICK"), "1")
budget <- as.numeric(Sys.getenv("QB_BENCH_BUDGET", if (quick) "0.3" else "2"))
have_peer <- requireNamespace("brotli", quietly = TRUE)

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

# Text: R's own documentation files, repeated.
docs <- file.path(R.home("doc"), c("NEWS", "NEWS.1", "NEWS.2", "FAQ", "COPYING",
                                   "THANKS", "AUTHORS"))
docs <- docs[file.exists(docs)]
text <- unlist(lapply(docs, function(f) readBin(f, "raw", file.size(f))))

sizes <- c(`1 KiB` = 1024, `64 KiB` = 65536, `1 MiB` = 2^20, `8 MiB` = 2^23,
           `32 MiB` = 2^25)
if (quick) sizes <- sizes[1:3]
qualities <- c(1L, 5L, 11L)
# QB_BENCH_QUALITIES="1 5": a subset (quality 11 at 32 MiB takes minutes).
if (nzchar(Sys.getenv("QB_BENCH_QUALITIES"))) {
  qualities <- as.integer(strsplit(Sys.getenv("QB_BENCH_QUALITIES"), " ")[[1]])
}

time_rounds <- function(fns, rounds, batch) {
  times <- matrix(NA_real_, rounds, length(fns), dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds)) {
    for (k in names(fns)) {
      f <- fns[[k]]
      gc(FALSE)
      t0 <- cpu()
      for (i in seq_len(batch)) f()
      times[r, k] <- (cpu() - t0) / batch
    }
  }
  apply(times, 2, median)
}

# CPU seconds of one call, timed over enough calls for the clock's
# resolution (1 ms or coarser).
one_call <- function(f) {
  n <- 0L
  t0 <- cpu()
  repeat {
    f()
    n <- n + 1L
    if (cpu() - t0 >= 0.02) break
  }
  (cpu() - t0) / n
}

plan <- function(fns, seconds_per_call) {
  # Rounds and batch from a budget per size and quality.
  per <- max(seconds_per_call, 1e-6)
  batch <- max(1L, as.integer(0.05 / per))
  rounds <- as.integer(min(15, max(3, budget / (per * batch * length(fns)))))
  list(rounds = rounds, batch = batch)
}

rows <- list()
for (q in qualities) {
  for (s in names(sizes)) {
    n <- sizes[[s]]
    x <- rep_len(text, n)
    z_q <- qb_compress(x, "brotli", level = q)
    stopifnot(identical(qb_decompress(z_q, "brotli"), x))
    comp <- list(
      quibra = function() qb_compress(x, "brotli", level = q),
      direct = function() .Call("direct_brotli_compress", x, q))
    dec <- list(
      quibra = function() qb_decompress(z_q, "brotli"),
      direct = function() .Call("direct_brotli_decompress", z_q, n))
    if (have_peer) {
      comp$peer <- function() brotli::brotli_compress(x, quality = q)
      dec$peer <- function() brotli::brotli_decompress(z_q)
      stopifnot(identical(brotli::brotli_decompress(z_q), x))
    }
    p <- plan(comp, one_call(comp$quibra))
    tc <- time_rounds(comp, p$rounds, p$batch)
    p2 <- plan(dec, one_call(dec$quibra))
    td <- time_rounds(dec, p2$rounds, p2$batch)
    mbs <- function(t) n / 2^20 / t
    rows[[length(rows) + 1]] <- data.frame(
      quality = q, size = s, ratio = round(n / length(z_q), 2),
      c_quibra = mbs(tc[["quibra"]]), c_peer = if (have_peer) mbs(tc[["peer"]]) else NA,
      c_direct = mbs(tc[["direct"]]),
      d_quibra = mbs(td[["quibra"]]), d_peer = if (have_peer) mbs(td[["peer"]]) else NA,
      d_direct = mbs(td[["direct"]]), rounds = p$rounds)
    cat(sprintf("bench-companion: quality %2d, %6s done\n", q, s), file = stderr())
  }
}
r <- do.call(rbind, rows)
write.csv(r, file.path(out_dir, "companion.csv"), row.names = FALSE)

f1 <- function(v) ifelse(is.na(v), "-", sprintf("%.1f", v))
f2 <- function(v) ifelse(is.na(v), "-", sprintf("%.2f", v))
lines <- c(
  "## brotli through quibra.extra",
  "",
  sprintf("%s; libbrotli %s; CRAN brotli %s. MB/s = MiB of input (compress) or output (decompress) per CPU second; median over interleaved rounds.",
          R.version.string, qbx_library_versions()[["libbrotli"]],
          if (have_peer) as.character(packageVersion("brotli")) else "not installed"),
  "",
  "| quality | size | ratio | compress quibra | peer | direct | quibra/peer | quibra/direct | decompress quibra | peer | direct | quibra/peer | quibra/direct |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for (i in seq_len(nrow(r))) {
  w <- r[i, ]
  lines <- c(lines, sprintf("| %d | %s | %.2f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
    w$quality, w$size, w$ratio, f1(w$c_quibra), f1(w$c_peer), f1(w$c_direct),
    f2(w$c_quibra / w$c_peer), f2(w$c_quibra / w$c_direct),
    f1(w$d_quibra), f1(w$d_peer), f1(w$d_direct),
    f2(w$d_quibra / w$d_peer), f2(w$d_quibra / w$d_direct)))
}
writeLines(lines, file.path(out_dir, "companion.md"))
cat(lines, sep = "\n")

# ---- xz and bzip2 against base R's memCompress() and memDecompress() ----------
# Same text, same rounds.  memCompress(type = "xz") writes at preset 9e and
# type = "bzip2" at block size 9; quibra's rows use levels 9 (both), so the
# decompression columns compare the same streams and the compression columns
# nearly the same work.
rows <- list()
mem_sizes <- c(`64 KiB` = 65536, `1 MiB` = 2^20, `8 MiB` = 2^23)
if (quick) mem_sizes <- mem_sizes[1:2]
for (codec in c("xz", "bzip2")) {
  for (s in names(mem_sizes)) {
    n <- mem_sizes[[s]]
    x <- rep_len(text, n)
    z_base <- memCompress(x, codec)
    stopifnot(identical(qb_decompress(z_base), x))
    comp <- list(quibra = function() qb_compress(x, codec, level = 9),
                 base = function() memCompress(x, codec))
    dec <- list(quibra = function() qb_decompress(z_base, codec),
                base = function() memDecompress(z_base, codec))
    p <- plan(comp, one_call(comp$quibra))
    tc <- time_rounds(comp, p$rounds, p$batch)
    p2 <- plan(dec, one_call(dec$quibra))
    td <- time_rounds(dec, p2$rounds, p2$batch)
    mbs <- function(t) n / 2^20 / t
    rows[[length(rows) + 1]] <- data.frame(
      codec = codec, size = s,
      ratio_quibra = n / length(qb_compress(x, codec, level = 9)),
      ratio_base = n / length(z_base),
      c_quibra = mbs(tc[["quibra"]]), c_base = mbs(tc[["base"]]),
      d_quibra = mbs(td[["quibra"]]), d_base = mbs(td[["base"]]))
    cat(sprintf("bench-companion: %s, %6s done\n", codec, s), file = stderr())
  }
}
m <- do.call(rbind, rows)
write.csv(m, file.path(out_dir, "companion-xz-bzip2.csv"), row.names = FALSE)
more <- c(
  "",
  "## xz and bzip2 through quibra.extra against memCompress()/memDecompress()",
  "",
  sprintf("liblzma %s, libbz2 %s. quibra at level 9; memCompress() at its own settings (xz: 9e, bzip2: 9). MB/s as above.",
          qbx_library_versions()[["liblzma"]], qbx_library_versions()[["libbz2"]]),
  "",
  "| codec | size | ratio quibra | ratio base | compress quibra | base | quibra/base | decompress quibra | base | quibra/base |",
  "|---|---|---|---|---|---|---|---|---|---|")
for (i in seq_len(nrow(m))) {
  w <- m[i, ]
  more <- c(more, sprintf("| %s | %s | %.2f | %.2f | %s | %s | %s | %s | %s | %s |",
    w$codec, w$size, w$ratio_quibra, w$ratio_base, f1(w$c_quibra), f1(w$c_base),
    f2(w$c_quibra / w$c_base), f1(w$d_quibra), f1(w$d_base),
    f2(w$d_quibra / w$d_base)))
}
write(more, file.path(out_dir, "companion.md"), append = TRUE)
cat(more, sep = "\n")
