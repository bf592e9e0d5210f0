# quibra's R functions against the packages R users pick today, side by side
# in one process: zstd against qs2, LZ4 against fst, zlib against base R;
# the batch case; quibra's R entry point against the native one-shot of the
# same library; peak memory of a 32 MiB decompression.  Timings are CPU time
# of this process, the expressions of a case interleaved round by round;
# each figure is a median over rounds.
#
# Usage: Rscript bench/peers.R OUTDIR CORPUS
# Writes OUTDIR/peers.csv and OUTDIR/peers.md (the goals with their results).
# With QB_BENCH_SECTION=kept only the cases against the peers run, into
# OUTDIR/peers-kept.csv; bench/run.sh runs that pass with glibc keeping freed
# memory, and the report then shows those ratios next to the goals' ratios.
suppressPackageStartupMessages(library(quibra))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1]]
corpus_path <- args[[2]]
quick <- identical(Sys.getenv("QB_BENCH_QUICK"), "1")
kept_pass <- identical(Sys.getenv("QB_BENCH_SECTION"), "kept")
budget <- as.numeric(Sys.getenv("QB_BENCH_BUDGET", "1"))
ns <- asNamespace("quibra")
has <- function(p) requireNamespace(p, quietly = TRUE)
has_qs2 <- has("qs2")
has_fst <- has("fst")

# CPU seconds of k calls of f (the process clock, nanosecond resolution).
cpu_of <- function(f, k) {
  as.numeric(bench::bench_time(for (i in seq_len(k)) f())[["process"]])
}

# Median CPU seconds per call of each function, interleaved round by round;
# each round times a batch of calls of at least `target` seconds.
time_fns <- function(fns, n) {
  target <- if (n >= 2^25) 0 else 0.01
  k <- vapply(fns, function(f) {
    k <- 1L
    while (k < 2^22 && cpu_of(f, k) < target) k <- k * 4L
    k
  }, 1L)
  rounds <- if (n >= 2^25) 5L else max(5L, as.integer(9 * budget))
  per <- matrix(NA_real_, rounds, length(fns))
  for (r in seq_len(rounds)) {
    for (jj in seq_along(fns)) {
      j <- (r + jj - 2L) %% length(fns) + 1L
      per[r, j] <- cpu_of(fns[[j]], k[[j]]) / k[[j]]
    }
  }
  setNames(apply(per, 2, median), names(fns))
}

read_corpus <- function(path, n) {
  if (!file.exists(path) || file.size(path) == 0) {
    set.seed(7)
    words <- c("the", "of", "and", "to", "message", "mail", "server", "list",
               "free", "offer", "linux", "version", "please", "thanks")
    return(charToRaw(paste(sample(words, n / 3, TRUE), collapse = " "))[seq_len(n)])
  }
  x <- readBin(path, "raw", n = min(file.size(path), n))
  rep_len(x, n)
}

sizes <- c(`1 KiB` = 1024, `64 KiB` = 65536, `1 MiB` = 2^20, `32 MiB` = 2^25)
if (quick) sizes <- sizes[1:2]
top <- max(sizes)
set.seed(11)
kinds <- list(
  text = read_corpus(corpus_path, top),
  # fixed-size numeric records: an id, a slowly moving price, a count
  binary = {
    m <- top %/% 16
    writeBin(as.vector(rbind(seq_len(m) * 1.0, 100 + cumsum(rnorm(m, 0, 0.01)))),
             raw(), size = 8)[seq_len(top)]
  },
  random = as.raw(sample.int(256, top, TRUE) - 1L))

rows <- list()
# `checksum`: whether quibra's frames carry their content checksum (NA where
# the row has no quibra frames).
add <- function(..., checksum = NA)
  rows[[length(rows) + 1L]] <<- data.frame(..., checksum = checksum,
                                           stringsAsFactors = FALSE)

# Each zstd and LZ4 case once more with checksum = FALSE at 1 and 32 MiB:
# qs2 and fst write their frames without a content checksum, so these are
# the cases of equal work.
cases <- list(
  list(peer = "qs2", codec = "zstd", level = 1L, ok = has_qs2),
  list(peer = "qs2", codec = "zstd", level = 3L, ok = has_qs2),
  list(peer = "fst", codec = "zstd", level = 3L, ok = has_fst),
  list(peer = "fst", codec = "lz4-frame", level = 1L, ok = has_fst),
  list(peer = "base", codec = "zlib", level = 6L, ok = TRUE))
for (case in cases[1:4]) {
  cases[[length(cases) + 1L]] <- c(case, list(checksum = FALSE,
                                              sizes = c("1 MiB", "32 MiB")))
}

peer_fns <- function(peer, codec, level, x) {
  switch(peer,
    qs2 = {
      z <- qs2::zstd_compress_raw(x, level)
      list(c = function() qs2::zstd_compress_raw(x, level),
           d = function() qs2::zstd_decompress_raw(z), z = z)
    },
    fst = {
      algo <- if (codec == "zstd") "ZSTD" else "LZ4"
      # fst's levels run 0 to 100; 0 is its fastest setting.
      z <- fst::compress_fst(x, algo, 0)
      list(c = function() fst::compress_fst(x, algo, 0),
           d = function() fst::decompress_fst(z), z = z)
    },
    base = {
      z <- memCompress(x, "gzip")
      list(c = function() memCompress(x, "gzip"),
           d = function() memDecompress(z, "gzip"), z = z)
    })
}

for (case in cases) {
  if (!case$ok) {
    cat(sprintf("bench: %s not installed; skipped\n", case$peer), file = stderr())
    next
  }
  checksum <- if (is.null(case$checksum)) TRUE else case$checksum
  labels <- intersect(names(sizes), if (is.null(case$sizes)) names(sizes)
                                    else case$sizes)
  for (kind in names(kinds)) {
    for (label in labels) {
      n <- sizes[[label]]
      x <- kinds[[kind]][seq_len(n)]
      zq <- qb_compress(x, case$codec, case$level, checksum = checksum)
      p <- peer_fns(case$peer, case$codec, case$level, x)
      stopifnot(identical(qb_decompress(zq, case$codec), x),
                identical(p$d(), x))
      tc <- time_fns(list(quibra = function()
                            qb_compress(x, case$codec, case$level,
                                        checksum = checksum),
                          peer = p$c), n)
      td <- time_fns(list(quibra = function() qb_decompress(zq, case$codec),
                          peer = p$d), n)
      # Equal work: qs2 writes zstd frames without a content checksum,
      # which quibra writes and checks; decoding qs2's own frames leaves the
      # checksum out of the comparison.
      if (case$peer == "qs2" && checksum) {
        stopifnot(identical(qb_decompress(p$z, "zstd"), x))
        tp <- time_fns(list(quibra = function() qb_decompress(p$z, "zstd"),
                            peer = p$d), n)
        add(group = "peer", peer = case$peer, codec = case$codec,
            level = case$level, kind = kind, size = n,
            op = "decompress its frames", quibra_s = tp[["quibra"]],
            other_s = tp[["peer"]], ratio = tp[["peer"]] / tp[["quibra"]],
            quibra_bytes = length(p$z), other_bytes = length(p$z),
            checksum = FALSE)
      }
      for (op in c("compress", "decompress")) {
        t <- if (op == "compress") tc else td
        add(group = "peer", peer = case$peer, codec = case$codec,
            level = case$level, kind = kind, size = n, op = op,
            quibra_s = t[["quibra"]], other_s = t[["peer"]],
            ratio = t[["peer"]] / t[["quibra"]],
            quibra_bytes = length(zq), other_bytes = length(p$z),
            checksum = if (case$codec == "zlib") NA else checksum)
      }
    }
    cat(sprintf("bench: %s %s level %d%s, %s done\n", case$peer, case$codec,
                case$level, if (checksum) "" else " without checksums", kind),
        file = stderr())
  }
}

if (kept_pass) {
  write.csv(do.call(rbind, rows), file.path(out_dir, "peers-kept.csv"), row.names = FALSE)
  quit(save = "no")
}

# ---- the R entry point against the native one-shot of the same library ------
# Both write into fresh memory: the one-shot routine into R's transient
# allocator, qb_compress()/qb_decompress() into their raw vectors.
for (cl in list(list("zstd", 3L), list("lz4-frame", 1L), list("zlib", 6L))) {
  for (label in names(sizes)[-1]) {
    n <- sizes[[label]]
    x <- kinds$text[seq_len(n)]
    codec <- cl[[1]]; level <- cl[[2]]
    z <- qb_compress(x, codec, level)
    tc <- time_fns(list(
      quibra = function() qb_compress(x, codec, level),
      oneshot = function() .Call(ns$quibra_test_compress_one, x, codec, level, 0)), n)
    td <- time_fns(list(
      quibra = function() qb_decompress(z, codec),
      oneshot = function() .Call(ns$quibra_test_decompress_one, z, codec, n, NULL)), n)
    for (op in c("compress", "decompress")) {
      t <- if (op == "compress") tc else td
      add(group = "oneshot", peer = "native one-shot", codec = codec,
          level = level, kind = "text", size = n, op = op,
          quibra_s = t[["quibra"]], other_s = t[["oneshot"]],
          ratio = t[["oneshot"]] / t[["quibra"]], quibra_bytes = length(z),
          other_bytes = NA)
    }
  }
}
cat("bench: one-shot comparison done\n", file = stderr())

# ---- batch: 100,000 blobs of 100 bytes ---------------------------------------
nb <- if (quick) 10000L else 100000L
text <- kinds$text
blobs <- lapply(seq_len(nb), function(i) text[((i - 1L) * 100L) %% (length(text) - 100L) + 1:100])
zb <- qb_compress_each(blobs, "zlib")
stopifnot(identical(qb_decompress_each(zb, "zlib"), blobs))
tc <- time_fns(list(quibra = function() qb_compress_each(blobs, "zlib"),
                    base = function() lapply(blobs, memCompress, type = "gzip")), 2^25)
td <- time_fns(list(quibra = function() qb_decompress_each(zb, "zlib"),
                    base = function() lapply(zb, memDecompress, type = "gzip")), 2^25)
for (op in c("compress", "decompress")) {
  t <- if (op == "compress") tc else td
  add(group = "batch", peer = "base lapply", codec = "zlib", level = 6L,
      kind = "text", size = nb, op = op, quibra_s = t[["quibra"]],
      other_s = t[["base"]], ratio = t[["base"]] / t[["quibra"]],
      quibra_bytes = NA, other_bytes = NA)
}
cat("bench: batch done\n", file = stderr())

# ---- zstd worker threads: 32 MiB at 2 threads against 1 ----------------------
# Wall-clock time: the workers' CPU time adds up, so CPU time cannot show
# their gain; only elapsed time does.  Interleaved rounds, medians.
wall_of <- function(f) as.numeric(bench::bench_time(f())[["real"]])
{
  n <- 2^25
  x <- kinds$text[seq_len(n)]
  z1 <- qb_compress(x, "zstd", 3L)
  z2 <- qb_compress(x, "zstd", 3L, threads = 2L)
  stopifnot(identical(qb_decompress(z2), x))
  rounds <- if (quick) 3L else 7L
  per <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("t1", "t2")))
  for (r in seq_len(rounds)) {
    order <- if (r %% 2L) 1:2 else 2:1
    for (j in order) {
      per[r, j] <- wall_of(function() qb_compress(x, "zstd", 3L, threads = j))
    }
  }
  t <- apply(per, 2, median)
  add(group = "threads", peer = "zstd 1 thread", codec = "zstd", level = 3L,
      kind = "text", size = n, op = "compress", quibra_s = t[["t2"]],
      other_s = t[["t1"]], ratio = t[["t1"]] / t[["t2"]],
      quibra_bytes = length(z2), other_bytes = length(z1))
}
cat("bench: threads done\n", file = stderr())

# ---- peak memory of a 32 MiB decompression -----------------------------------
rscript <- file.path(R.home("bin"), "Rscript")
peak_cases <- c("quibra-zstd", "quibra-zlib", "base-zlib",
                if (has_qs2) "qs2-zstd", if (has_fst) "fst-zstd")
if (!quick) {
  n <- 2^25
  x <- kinds$text[seq_len(n)]
  files <- c(zstd = file.path(out_dir, "peak.zst"), zlib = file.path(out_dir, "peak.zz"),
             qs2 = file.path(out_dir, "peak.qs2"), fst = file.path(out_dir, "peak.fst"))
  writeBin(qb_compress(x, "zstd"), files[["zstd"]])
  writeBin(qb_compress(x, "zlib"), files[["zlib"]])
  if (has_qs2) writeBin(qs2::zstd_compress_raw(x, 3L), files[["qs2"]])
  if (has_fst) writeBin(fst::compress_fst(x, "ZSTD", 0), files[["fst"]])
  script <- file.path(out_dir, "peak-one.R")
  writeLines(c(
    "a <- commandArgs(TRUE); mode <- a[[1]]; f <- a[[2]]",
    "suppressPackageStartupMessages(library(quibra))",
    "input <- readBin(f, 'raw', n = file.size(f)); invisible(gc())",
    "out <- switch(mode, baseline = raw(0),",
    "  `quibra-zstd` = qb_decompress(input, 'zstd'),",
    "  `quibra-zlib` = qb_decompress(input, 'zlib'),",
    "  `base-zlib` = memDecompress(input, 'gzip'),",
    "  `qs2-zstd` = qs2::zstd_decompress_raw(input),",
    "  `fst-zstd` = fst::decompress_fst(input))",
    "s <- readLines('/proc/self/status')",
    "cat(as.numeric(sub('^VmHWM:\\\\s*([0-9]+) kB$', '\\\\1', grep('^VmHWM:', s, value = TRUE))), length(out), '\\n')"),
    script)
  peak <- function(mode, file) {
    o <- system2(rscript, c(script, mode, file), stdout = TRUE,
                 env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
    as.numeric(strsplit(trimws(tail(o, 1)), " +")[[1]])
  }
  for (mode in peak_cases) {
    file <- switch(mode, `quibra-zstd` = files[["zstd"]], `qs2-zstd` = files[["qs2"]],
                   `fst-zstd` = files[["fst"]], files[["zlib"]])
    b <- peak("baseline", file)
    m <- peak(mode, file)
    add(group = "peak", peer = mode, codec = sub("^.*-", "", mode), level = NA,
        kind = "text", size = m[[2]], op = "decompress",
        quibra_s = NA, other_s = NA, ratio = (m[[1]] - b[[1]]) * 1024 / m[[2]],
        quibra_bytes = NA, other_bytes = NA)
  }
  unlink(c(files, script))
  cat("bench: peak memory done\n", file = stderr())
}

res <- do.call(rbind, rows)
write.csv(res, file.path(out_dir, "peers.csv"), row.names = FALSE)

# ---- the goals and their results ---------------------------------------------
fmt_size <- function(n) ifelse(n >= 2^20, sprintf("%g MiB", n / 2^20), sprintf("%g KiB", n / 1024))
md <- c("# quibra's R functions against R's compression packages", "",
        "Ratios are other time / quibra time (above 1: quibra is faster); CPU time, interleaved, medians.", "")
peer <- res[res$group == "peer", ]
if (nrow(peer)) {
  peer$goal <- ifelse(peer$peer == "base", ifelse(peer$size == 1024, 2, 1),
                      ifelse(peer$size == 1024, 1.5, 1))
  peer$met <- ifelse(peer$ratio >= peer$goal, "yes", "**no**")
  # The same cases with freed memory kept (a separate process, if it ran).
  kept_csv <- file.path(out_dir, "peers-kept.csv")
  peer$kept <- NA_real_
  if (file.exists(kept_csv)) {
    kept <- read.csv(kept_csv, stringsAsFactors = FALSE)
    key <- function(d) paste(d$peer, d$codec, d$level, d$kind, d$size, d$op,
                             d$checksum)
    peer$kept <- kept$ratio[match(key(peer), key(kept))]
  }
  md <- c(md, "## Against qs2, fst and base R", "",
          "ratio = peer time / quibra time, judged against the goal; memory kept = the same cases in a",
          "second process with glibc keeping freed memory (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_),",
          "so that result vectors below 32 MiB are not faulted in afresh page by page; bytes = compressed size.", "",
          "checksum: whether quibra's frames carry the content checksum (`checksum = FALSE` is the peers' equal work).", "",
          "| peer | codec | level | checksum | data | size | op | quibra µs | peer µs | ratio | goal | met | ratio, memory kept | quibra bytes | peer bytes |",
          "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
          sprintf("| %s | %s | %d | %s | %s | %s | %s | %.1f | %.1f | %.2f | %.1f | %s | %s | %d | %d |",
                  peer$peer, peer$codec, peer$level,
                  ifelse(is.na(peer$checksum), "-",
                         ifelse(peer$checksum, "yes", "no")),
                  peer$kind, fmt_size(peer$size),
                  peer$op, peer$quibra_s * 1e6, peer$other_s * 1e6, peer$ratio,
                  peer$goal, peer$met,
                  ifelse(is.na(peer$kept), "-", sprintf("%.2f", peer$kept)),
                  as.integer(peer$quibra_bytes), as.integer(peer$other_bytes)), "",
          sprintf("Goals met: %d of %d%s.", sum(peer$met == "yes"), nrow(peer),
                  if (any(!is.na(peer$kept)))
                    sprintf(" (with freed memory kept: %d of %d)",
                            sum(peer$kept >= peer$goal, na.rm = TRUE), sum(!is.na(peer$kept)))
                  else ""), "")
}
one <- res[res$group == "oneshot", ]
if (nrow(one)) {
  one$met <- ifelse(one$ratio >= 0.9, "yes", "**no**")
  md <- c(md, "## R entry point against the native one-shot (goal ≥ 0.9)", "",
          "| codec | size | op | quibra µs | one-shot µs | ratio | met |", "|---|---|---|---|---|---|---|",
          sprintf("| %s | %s | %s | %.1f | %.1f | %.2f | %s |", one$codec, fmt_size(one$size),
                  one$op, one$quibra_s * 1e6, one$other_s * 1e6, one$ratio, one$met), "")
}
bt <- res[res$group == "batch", ]
if (nrow(bt)) {
  md <- c(md, sprintf("## Batch: %d blobs of 100 bytes, zlib (goal ≥ 2 × lapply over memCompress/memDecompress)", nb), "",
          "| op | qb_*_each s | lapply s | ratio | met |", "|---|---|---|---|---|",
          sprintf("| %s | %.3f | %.3f | %.2f | %s |", bt$op, bt$quibra_s, bt$other_s,
                  bt$ratio, ifelse(bt$ratio >= 2, "yes", "**no**")), "")
}
th <- res[res$group == "threads", ]
if (nrow(th)) {
  md <- c(md, "## zstd worker threads: 32 MiB of text at level 3, 2 threads against 1", "",
          "Wall-clock time (the workers' CPU time adds up, so CPU time does not show their gain); interleaved, medians. The gain depends on a free second core.", "",
          "| 1 thread ms | 2 threads ms | speed-up | bytes (1 thread) | bytes (2 threads) |",
          "|---|---|---|---|---|",
          sprintf("| %.1f | %.1f | %.2f | %d | %d |", th$other_s * 1e3,
                  th$quibra_s * 1e3, th$ratio, as.integer(th$other_bytes),
                  as.integer(th$quibra_bytes)), "")
}
pk <- res[res$group == "peak", ]
if (nrow(pk)) {
  goal <- ifelse(pk$peer == "quibra-zstd", 1.1, ifelse(pk$peer == "quibra-zlib", 2, NA))
  md <- c(md, "## Peak memory of a 32 MiB decompression (VmHWM growth / output)", "",
          "| case | peak / output | goal | met |", "|---|---|---|---|",
          sprintf("| %s | %.2f | %s | %s |", pk$peer, pk$ratio,
                  ifelse(is.na(goal), "", sprintf("≤ %.1f", goal)),
                  ifelse(is.na(goal), "", ifelse(pk$ratio <= goal, "yes", "**no**"))),
          "", "quibra-zstd: size declared in the frame; quibra-zlib: size unknown.", "")
}
writeLines(md, file.path(out_dir, "peers.md"))
cat("bench: peers report in ", file.path(out_dir, "peers.md"), "\n", file = stderr())
