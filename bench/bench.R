# R-level benchmark: quibra's R entry points against base R's memCompress()
# and memDecompress(), and against the native one-shot figures of the native
# harness (the cost of the binding).  Writes <out>/r.csv.
#
# Usage: Rscript bench/bench.R OUTDIR CORPUS
suppressPackageStartupMessages({
  library(bench)
  library(quibra)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1]]
corpus_path <- args[[2]]
budget <- as.numeric(Sys.getenv("QB_BENCH_BUDGET", "1"))
quick <- identical(Sys.getenv("QB_BENCH_QUICK"), "1")
# "kept": the timings without the peak-memory part (run a second time by
# bench/run.sh with glibc told to keep freed memory, see there).
section <- Sys.getenv("QB_BENCH_SECTION", "all")
csv_name <- Sys.getenv("QB_BENCH_RCSV", "r.csv")

ns <- asNamespace("quibra")

# The R-level functions when they exist, else the registered routines.
has_r_api <- exists("qb_compress", envir = ns, inherits = FALSE) &&
  exists("qb_decompress", envir = ns, inherits = FALSE)
if (has_r_api) {
  q_compress <- function(x, codec, level = NULL) {
    get("qb_compress", envir = ns)(x, codec = codec, level = level)
  }
  q_decompress <- function(x, codec) {
    get("qb_decompress", envir = ns)(x, codec = codec)
  }
  entry <- "qb_compress()/qb_decompress()"
} else {
  q_compress <- function(x, codec, level = NULL) {
    r <- .Call(ns$quibra_compress, x, codec, level)
    if (r$status != 3L) stop("quibra_compress: status ", r$status)
    r$bytes
  }
  q_decompress <- function(x, codec) {
    r <- .Call(ns$quibra_decompress, x, codec, 0, 0L)
    if (r$status != 3L) stop("quibra_decompress: status ", r$status)
    r$bytes
  }
  entry <- ".Call(quibra_compress/quibra_decompress)"
}
has_oneshot <- exists("quibra_test_compress_one", envir = ns, inherits = FALSE)

read_corpus <- function(path, n) {
  size <- if (file.exists(path)) file.size(path) else 0
  if (size == 0) {
    # Generated words, as the native harness does without the corpus.
    set.seed(7)
    words <- c("the", "of", "and", "to", "message", "mail", "server", "list",
               "free", "offer", "linux", "version", "please", "thanks")
    txt <- paste(sample(words, n / 3, replace = TRUE), collapse = " ")
    return(charToRaw(txt)[seq_len(n)])
  }
  x <- readBin(path, "raw", n = min(size, n))
  if (length(x) < n) x <- rep_len(x, n)
  x
}

sizes <- c(`1 KiB` = 1024, `64 KiB` = 65536, `1 MiB` = 1048576,
           `64 MiB` = 67108864)
if (quick) sizes <- sizes[1:2]
corpus <- read_corpus(corpus_path, max(sizes))
cat(sprintf("bench: R harness, %s, corpus %d bytes\n", entry, length(corpus)),
    file = stderr())

rows <- list()
add <- function(...) rows[[length(rows) + 1]] <<- data.frame(..., stringsAsFactors = FALSE)

# Times named expressions, interleaved round by round, with the process CPU
# clock (bench::bench_time), so that time the process spends
# descheduled on a shared machine is not counted; each round times a batch of
# calls per expression.  Memory: R memory allocated by one call
# (bench::bench_memory).  Returns the median time per call of each.
time_exprs <- function(exprs, n, env = parent.frame()) {
  fns <- lapply(exprs, function(e) {
    f <- function() NULL
    body(f) <- e
    environment(f) <- env
    f
  })
  cpu <- function(f, k) {
    as.numeric(bench::bench_time(for (i in seq_len(k)) f())[["process"]])
  }
  large <- n >= 64 * 2^20
  target <- if (large) 0 else 0.02
  case_budget <- (if (large) 8 else 0.6) * budget
  k <- integer(length(fns))
  round_time <- 0
  for (j in seq_along(fns)) {
    one <- cpu(fns[[j]], 1)
    k[j] <- 1L
    if (one < target) {
      probe <- max(1L, as.integer(0.005 / max(one, 1e-7)))
      per <- cpu(fns[[j]], probe) / probe
      k[j] <- max(1L, as.integer(target / max(per, 1e-9)))
    }
    round_time <- round_time + max(one, target)
  }
  rounds <- as.integer(case_budget / max(round_time, 1e-9))
  rounds <- min(if (large) 3L else 15L, max(if (large) 1L else 3L, rounds))
  per <- matrix(NA_real_, rounds, length(fns))
  for (r in seq_len(rounds)) {
    for (jj in seq_along(fns)) {
      j <- (r + jj - 2L) %% length(fns) + 1L
      per[r, j] <- cpu(fns[[j]], k[j]) / k[j]
    }
  }
  mem <- vapply(fns, function(f) as.numeric(bench::bench_memory(f())$mem_alloc), 0)
  data.frame(expr = names(exprs), median_s = apply(per, 2, median),
             mem_alloc = mem, rounds = rounds, stringsAsFactors = FALSE)
}

# ---- quibra zlib against memCompress/memDecompress ("gzip" is zlib) --------
for (label in if (section %in% c("all", "kept")) names(sizes) else character()) {
  n <- sizes[[label]]
  x <- corpus[seq_len(n)]
  zq <- q_compress(x, "zlib")
  zb <- memCompress(x, "gzip")
  stopifnot(identical(q_decompress(zb, "zlib"), x),
            identical(memDecompress(zq, "gzip"), x))
  ec <- list(quibra = quote(q_compress(x, "zlib")),
             base = quote(memCompress(x, "gzip")))
  ed <- list(quibra = quote(q_decompress(zq, "zlib")),
             base = quote(memDecompress(zq, "gzip")))
  if (has_r_api) {
    # The registered routine alone, without the R function's argument checks.
    ec$routine <- quote(.Call(ns$quibra_compress, x, "zlib", NULL))
    ed$routine <- quote(.Call(ns$quibra_decompress, zq, "zlib", 0, 0L))
  }
  tc <- time_exprs(ec, n)
  td <- time_exprs(ed, n)
  for (op in c("compress", "decompress")) {
    t <- if (op == "compress") tc else td
    for (i in seq_len(nrow(t)))
      add(section = "base", codec = "zlib", level = 6L, size = n, op = op,
          variant = t$expr[i], median_s = t$median_s[i],
          mem_alloc = t$mem_alloc[i],
          bytes = if (op == "compress") length(zq) else n,
          note = if (op == "compress" && t$expr[i] == "base")
            sprintf("memCompress output %d bytes (memLevel 8)", length(zb)) else "")
  }
  cat(sprintf("bench: base R comparison %s done\n", label), file = stderr())
}

# ---- the binding: R entry point per codec and size --------------------------
binding <- list(c("identity", NA), c("zlib", 6), c("zstd", 3),
                c("lz4-frame", 1), c("lz4-block", 1))
for (cl in binding) {
  codec <- cl[[1]]
  level <- if (is.na(cl[[2]])) NULL else as.integer(cl[[2]])
  ok <- tryCatch({ q_compress(as.raw(1:10), codec); TRUE },
                 error = function(e) FALSE)
  if (!ok) {
    cat(sprintf("bench: %s not available from R; skipped\n", codec), file = stderr())
    next
  }
  for (label in names(sizes)) {
    n <- sizes[[label]]
    x <- corpus[seq_len(n)]
    z <- q_compress(x, codec, level)
    stopifnot(identical(q_decompress(z, codec), x))
    exprs_c <- list(entry = quote(q_compress(x, codec, level)))
    exprs_d <- list(entry = quote(q_decompress(z, codec)))
    if (has_oneshot) {
      lv <- if (is.null(level)) NULL else level
      exprs_c$oneshot_routine <- quote(.Call(ns$quibra_test_compress_one, x, codec, lv, 0))
      exprs_d$oneshot_routine <- quote(.Call(ns$quibra_test_decompress_one, z, codec, n,
                                             if (codec == "lz4-block") n else NULL))
    }
    for (op in c("compress", "decompress")) {
      t <- time_exprs(if (op == "compress") exprs_c else exprs_d, n)
      for (i in seq_len(nrow(t)))
        add(section = "binding", codec = codec,
            level = if (is.null(level)) 0L else level, size = n, op = op,
            variant = t$expr[i], median_s = t$median_s[i],
            mem_alloc = t$mem_alloc[i],
            bytes = if (op == "compress") length(z) else n, note = "")
    }
  }
  cat(sprintf("bench: binding %s done\n", codec), file = stderr())
}

# ---- peak memory of a whole-buffer decompression ----------------------------
# A fresh Rscript per measurement: VmHWM after the call minus VmHWM of a
# subprocess that does everything but the call.
peak_input <- file.path(out_dir, "peak-input.zlib")
n <- 67108864
if (!quick && section == "all") writeBin(q_compress(read_corpus(corpus_path, n), "zlib"), peak_input)
rscript <- file.path(R.home("bin"), "Rscript")
peak <- function(mode) {
  o <- system2(rscript, c(file.path("bench", "peak.R"), mode, peak_input),
               stdout = TRUE)
  as.numeric(strsplit(tail(o, 1), " ")[[1]])
}
for (mode in if (quick || section != "all") character() else c("quibra", "base")) {
  b <- peak("baseline")
  m <- peak(mode)
  add(section = "peak", codec = "zlib", level = 6L, size = m[[2]],
      op = "decompress", variant = mode, median_s = NA,
      mem_alloc = (m[[1]] - b[[1]]) * 1024, bytes = m[[2]],
      note = sprintf("VmHWM %.0f MiB, baseline %.0f MiB", m[[1]] / 1024, b[[1]] / 1024))
}
unlink(peak_input)

res <- do.call(rbind, rows)
res$entry <- entry
write.csv(res, file.path(out_dir, csv_name), row.names = FALSE)
cat("bench: R harness done\n", file = stderr())
