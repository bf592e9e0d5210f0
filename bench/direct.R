# quibra's R functions against direct calls of the same libraries from the
# same R process (bench/direct/direct.c: the library's context kept across
# calls, a raw vector in and a new one out, so that both sides pay for R's
# call and for the result vector).
#   - 1 KiB per codec, compress and decompress at the default levels: the
#     time quibra adds to a call (goal: at most 1.5 us), and qs2's raw zstd
#     calls and memCompress()/memDecompress() against quibra (goals 1.5 x
#     and 2 x);
#   - whole buffers of 1 MiB and 32 MiB of text for zstd, lz4-frame and
#     lz4-block: direct time / quibra time (goal: at least 0.97).
# Process CPU time; each expression runs in a compiled loop of calls (the
# loop's own cost is in both sides), the variants interleaved round by
# round; figures are medians over rounds.
#
# Usage: Rscript bench/direct.R OUTDIR CORPUS DIRECT_SO
# With QB_BENCH_SECTION=kept only the whole-buffer cases run, into
# OUTDIR/direct-kept.csv (bench/run.sh runs that pass with glibc keeping
# freed memory); the full run writes OUTDIR/direct.csv and OUTDIR/direct.md
# with both memory states.
suppressPackageStartupMessages(library(quibra))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1]]
corpus_path <- args[[2]]
direct_so <- args[[3]]
quick <- identical(Sys.getenv("QB_BENCH_QUICK"), "1")
kept_pass <- identical(Sys.getenv("QB_BENCH_SECTION"), "kept")
budget <- as.numeric(Sys.getenv("QB_BENCH_BUDGET", "1"))
rounds <- max(5L, as.integer(11 * budget))
has <- function(p) requireNamespace(p, quietly = TRUE)

dll <- dyn.load(direct_so)
direct_c <- getNativeSymbolInfo("qb_bench_direct_compress", dll)
direct_d <- getNativeSymbolInfo("qb_bench_direct_decompress", dll)

corpus <- if (file.exists(corpus_path) && file.size(corpus_path) > 0) {
  readBin(corpus_path, "raw", min(file.size(corpus_path), 2^25))
} else {
  set.seed(7)
  words <- c("the", "of", "and", "to", "message", "mail", "server", "list",
             "free", "offer", "linux", "version", "please", "thanks")
  charToRaw(paste(sample(words, 2^25 / 4, TRUE), collapse = " "))
}
text <- function(n) rep_len(corpus, n)

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

# A compiled loop of k evaluations of an expression, in the caller's frame.
loop_of <- function(expr, env = parent.frame()) {
  f <- eval(substitute(function(k) for (i in seq_len(k)) expr), env)
  compiler::cmpfun(f)
}

# Median CPU seconds per call of each loop, interleaved round by round; each
# batch runs at least `target` seconds.
time_loops <- function(loops, target = 0.02) {
  k <- vapply(loops, function(f) {
    k <- 1L
    repeat {
      t0 <- cpu()
      f(k)
      if (cpu() - t0 >= target || k >= 2^22) break
      k <- k * 4L
    }
    k
  }, 1L)
  per <- matrix(NA_real_, rounds, length(loops),
                dimnames = list(NULL, names(loops)))
  for (r in seq_len(rounds)) {
    for (jj in seq_along(loops)) {
      j <- (r + jj - 2L) %% length(loops) + 1L
      t0 <- cpu()
      loops[[j]](k[[j]])
      per[r, j] <- (cpu() - t0) / k[[j]]
    }
  }
  apply(per, 2, median)
}

fmt <- function(v, d = 2) formatC(v, format = "f", digits = d)
table_md <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

# ---- whole buffers ---------------------------------------------------------

whole_codecs <- c("zstd", "lz4-frame", "lz4-block")
whole_sizes <- if (quick) c(`1 MiB` = 2^20) else c(`1 MiB` = 2^20, `32 MiB` = 2^25)
whole <- list()
for (label in names(whole_sizes)) {
  n <- whole_sizes[[label]]
  x <- text(n)
  for (codec in whole_codecs) {
    z <- qb_compress(x, codec)
    stopifnot(identical(.Call(direct_d, codec, z, n), x),
              identical(qb_decompress(.Call(direct_c, codec, x), codec), x))
    loops <- list(
      qc = loop_of(qb_compress(x, codec)),
      dc = loop_of(.Call(direct_c, codec, x)),
      qd = loop_of(qb_decompress(z, codec)),
      dd = loop_of(.Call(direct_d, codec, z, n)))
    if (codec == "lz4-block")
      loops$qe <- loop_of(qb_decompress(z, codec, expected_size = n))
    t <- time_loops(loops, target = 0.05)
    row <- function(op, q) {
      data.frame(codec = codec, size = label, op = op, quibra_s = t[[q]],
                 direct_s = t[[if (op == "compress") "dc" else "dd"]],
                 stringsAsFactors = FALSE)
    }
    whole[[length(whole) + 1L]] <- row("compress", "qc")
    whole[[length(whole) + 1L]] <- row("decompress", "qd")
    if (codec == "lz4-block")
      whole[[length(whole) + 1L]] <- row("decompress, expected_size", "qe")
  }
}
whole <- do.call(rbind, whole)
whole$ratio <- whole$direct_s / whole$quibra_s

if (kept_pass) {
  write.csv(whole, file.path(out_dir, "direct-kept.csv"), row.names = FALSE)
  quit(save = "no")
}
write.csv(whole, file.path(out_dir, "direct-whole.csv"), row.names = FALSE)

# ---- 1 KiB calls -------------------------------------------------------------

small_codecs <- c("identity", "deflate-raw", "zlib", "gzip", "zstd",
                  "lz4-frame", "lz4-block")
x <- text(1024)
small <- list()
for (codec in small_codecs) {
  z <- qb_compress(x, codec)
  stopifnot(identical(.Call(direct_d, codec, z, 1024), x))
  t <- time_loops(list(
    qc = loop_of(qb_compress(x, codec)),
    dc = loop_of(.Call(direct_c, codec, x)),
    qd = loop_of(qb_decompress(z, codec)),
    dd = loop_of(.Call(direct_d, codec, z, 1024))))
  for (op in c("compress", "decompress")) {
    q <- t[[if (op == "compress") "qc" else "qd"]]
    d <- t[[if (op == "compress") "dc" else "dd"]]
    small[[length(small) + 1L]] <- data.frame(
      codec = codec, op = op, quibra_us = q * 1e6, direct_us = d * 1e6,
      stringsAsFactors = FALSE)
  }
}
small <- do.call(rbind, small)
small$added_us <- small$quibra_us - small$direct_us

# The peers at 1 KiB: peer time / quibra time (goals 1.5 x qs2, 2 x base R).
peers <- list()
zq <- qb_compress(x, "zstd")
zl <- qb_compress(x, "zlib")
zm <- memCompress(x, "gzip")
peer_rows <- list(
  list(peer = "base R memCompress(\"gzip\")", op = "compress", goal = 2,
       q = loop_of(qb_compress(x, "zlib")), p = loop_of(memCompress(x, "gzip"))),
  list(peer = "base R memDecompress(\"gzip\")", op = "decompress", goal = 2,
       q = loop_of(qb_decompress(zl, "zlib")),
       p = loop_of(memDecompress(zm, "gzip"))))
if (has("qs2")) {
  zs <- qs2::zstd_compress_raw(x, 3L)
  peer_rows <- c(peer_rows, list(
    list(peer = "qs2 zstd_compress_raw (level 3)", op = "compress", goal = 1.5,
         q = loop_of(qb_compress(x, "zstd")),
         p = loop_of(qs2::zstd_compress_raw(x, 3L))),
    list(peer = "qs2 zstd_decompress_raw", op = "decompress", goal = 1.5,
         q = loop_of(qb_decompress(zq, "zstd")),
         p = loop_of(qs2::zstd_decompress_raw(zs)))))
}
for (pr in peer_rows) {
  t <- time_loops(list(q = pr$q, p = pr$p))
  peers[[length(peers) + 1L]] <- data.frame(
    peer = pr$peer, op = pr$op, quibra_us = t[["q"]] * 1e6,
    peer_us = t[["p"]] * 1e6, ratio = t[["p"]] / t[["q"]], goal = pr$goal,
    stringsAsFactors = FALSE)
}
peers <- do.call(rbind, peers)
write.csv(small, file.path(out_dir, "direct-small.csv"), row.names = FALSE)
write.csv(peers, file.path(out_dir, "direct-peers.csv"), row.names = FALSE)

# ---- report ------------------------------------------------------------------

kept_csv <- file.path(out_dir, "direct-kept.csv")
kept <- if (file.exists(kept_csv)) read.csv(kept_csv, stringsAsFactors = FALSE)
kept_ratio <- function(codec, size, op) {
  if (is.null(kept)) return(NA_real_)
  r <- kept$ratio[kept$codec == codec & kept$size == size & kept$op == op]
  if (length(r)) r[[1]] else NA_real_
}
met <- function(ok) ifelse(is.na(ok), "-", ifelse(ok, "met", "**miss**"))

lines <- c(
  "## R entry points against direct library calls (`bench/direct.R`)", "",
  sprintf("CPU time of this R process, medians of %d interleaved rounds; each expression in a compiled loop of calls. \"direct\" is a `.Call` of bench/direct/direct.c in the same process: the library's context kept across calls, a raw vector in and a new one out (zstd level 3 with a content checksum, LZ4 frames at level 1 with a content checksum and size, LZ4 blocks at acceleration 1, deflate formats at level 6 through libdeflate, gzip decoding through ISA-L's inflate when the build has it, raw deflate and zlib decoding through zlib's, as quibra decodes them). Text from the corpus.", rounds),
  "", "### 1 KiB calls: time added by quibra (goal <= 1.5 us)", "",
  table_md(data.frame(
    codec = small$codec, op = small$op, `quibra us` = fmt(small$quibra_us),
    `direct us` = fmt(small$direct_us), `added us` = fmt(small$added_us),
    goal = met(small$added_us <= 1.5), check.names = FALSE)),
  "", "### 1 KiB calls against peers (peer time / quibra time)", "",
  table_md(data.frame(
    peer = peers$peer, op = peers$op, `quibra us` = fmt(peers$quibra_us),
    `peer us` = fmt(peers$peer_us), ratio = fmt(peers$ratio),
    goal = paste0(">= ", peers$goal, " x: ", met(peers$ratio >= peers$goal)),
    check.names = FALSE)),
  "", "### Whole buffers: direct time / quibra time (goal >= 0.97)", "",
  "\"kept\": a separate run with glibc keeping freed memory (MALLOC_MMAP_THRESHOLD_=268435456 MALLOC_TRIM_THRESHOLD_=1073741824); \"default\": glibc's default settings, where every large result is fresh pages (quibra asks for transparent huge pages on them, the direct helper does not).", "")
kr <- mapply(kept_ratio, whole$codec, whole$size, whole$op)
lines <- c(lines, table_md(data.frame(
  codec = whole$codec, size = whole$size, op = whole$op,
  `quibra ms` = fmt(whole$quibra_s * 1e3), `direct ms` = fmt(whole$direct_s * 1e3),
  `ratio, default` = fmt(whole$ratio), `ratio, kept` = fmt(kr),
  goal = met(pmin(whole$ratio, kr, na.rm = TRUE) >= 0.97),
  check.names = FALSE)))
writeLines(lines, file.path(out_dir, "direct.md"))
cat(lines, sep = "\n")
