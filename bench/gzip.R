# gzip against base R and bgzip: whole buffers at level 6 against
# memCompress()/memDecompress(), BGZF decoding at 1, 2 and 4 threads
# against `bgzip -@ N -d` on the same file, BGZF writing, and gzip files
# read through qb_file()/qb_decompress_file() against gzfile().  Process
# CPU time for one-thread calls, wall time where threads work; interleaved
# rounds, medians.  Writes <out>/gzip.md.
#
# Usage: Rscript bench/gzip.R OUTDIR CORPUS
#   QB_BENCH_GZIP_MB: size of the BGZF and file cases in MiB (default 256);
#   QB_BENCH_QUICK=1: small sizes, few rounds.
suppressPackageStartupMessages(library(quibra))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1]]
corpus_path <- args[[2]]
quick <- identical(Sys.getenv("QB_BENCH_QUICK"), "1")
big_mib <- as.numeric(Sys.getenv("QB_BENCH_GZIP_MB", if (quick) "8" else "256"))
rounds <- if (quick) 3L else 7L

text <- if (file.exists(corpus_path) && file.size(corpus_path) > 0) {
  readBin(corpus_path, "raw", file.size(corpus_path))
} else {
  set.seed(1)
  charToRaw(paste(sample(c("the", "data", "frame", "quibra", "window",
                           "buffer", "of", "and", "stream", "block"),
                         2^22, TRUE), collapse = " "))
}

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
wall <- function() proc.time()[["elapsed"]]

# Median seconds per call of each function, interleaved over rounds; small
# inputs run `reps` calls per timing.
time_all <- function(fns, reps = 1L, clock = cpu) {
  times <- matrix(NA_real_, rounds, length(fns),
                  dimnames = list(NULL, names(fns)))
  for (r in seq_len(rounds)) {
    for (k in sample(seq_along(fns))) {
      f <- fns[[k]]
      t0 <- clock()
      for (i in seq_len(reps)) f()
      times[r, k] <- (clock() - t0) / reps
    }
  }
  apply(times, 2, median)
}

fmt <- function(v) formatC(v, format = "g", digits = 3)
rows <- character()
deflate <- .Call(get("quibra_vendored", envir = asNamespace("quibra")))
engine <- if ("libdeflate" %in% names(deflate)) {
  sprintf("libdeflate %s (whole buffers, BGZF members), zlib %s and %s (streams)",
          deflate[["libdeflate"]], deflate[["zlib"]],
          if ("isa-l" %in% names(deflate)) paste("ISA-L", deflate[["isa-l"]]) else "no ISA-L")
} else {
  sprintf("zlib %s on every path", deflate[["zlib"]])
}

# ---- whole buffers ---------------------------------------------------------
sizes <- c(`1 KiB` = 2^10, `64 KiB` = 2^16, `1 MiB` = 2^20, `32 MiB` = 2^25)
if (quick) sizes <- sizes[1:3]
rows <- c(rows, "### gzip whole buffers against base R", "",
          sprintf("Engine: %s. Level 6, text; CPU seconds per call, medians of %d interleaved rounds; memCompress(type = \"gzip\") writes the zlib format. Goals: compress >= 2 x memCompress, decompress >= 2.5 x memDecompress (>= 2 x both at 1 KiB).", engine, rounds), "",
          "| size | qb_compress s | memCompress s | x | qb_decompress s | memDecompress s | x | size / zlib's |",
          "|---|---|---|---|---|---|---|---|")
for (label in names(sizes)) {
  x <- rep_len(text, sizes[[label]])
  z <- qb_compress(x, "gzip", level = 6)
  m <- memCompress(x, "gzip")
  stopifnot(identical(qb_decompress(z), x), identical(memDecompress(m, "gzip"), x))
  reps <- max(1L, as.integer(2^20 / sizes[[label]]))
  tc <- time_all(list(qb = function() qb_compress(x, "gzip", level = 6),
                      base = function() memCompress(x, "gzip")), reps)
  td <- time_all(list(qb = function() qb_decompress(z, "gzip"),
                      base = function() memDecompress(m, "gzip")), reps)
  rows <- c(rows, sprintf("| %s | %s | %s | %.2f | %s | %s | %.2f | %.3f |",
                          label, fmt(tc[["qb"]]), fmt(tc[["base"]]),
                          tc[["base"]] / tc[["qb"]], fmt(td[["qb"]]),
                          fmt(td[["base"]]), td[["base"]] / td[["qb"]],
                          (length(z) - 12) / (length(m) - 6)))
}

# ---- levels ----------------------------------------------------------------
x <- rep_len(text, 2^20)
rows <- c(rows, "", "### gzip levels, 1 MiB of text", "",
          "Output size at each level against zlib's at the same level (memCompress() has level 6 only: the zlib sizes come from a stream, qb_encoder(), which is zlib in every build).", "",
          "| level | bytes | zlib's bytes | size / zlib's | compress s |", "|---|---|---|---|---|")
zlib_stream <- function(x, level) {
  e <- qb_encoder("gzip", level = min(level, 9))
  c(qb_stream_process(e, x), qb_stream_process(e, raw(), finish = TRUE))
}
levels <- 0:(qb_codecs()$level_max[qb_codecs()$name == "gzip"])
for (level in levels) {
  z <- qb_compress(x, "gzip", level = level)
  zl <- zlib_stream(x, level)
  t <- time_all(list(f = function() qb_compress(x, "gzip", level = level)))
  rows <- c(rows, sprintf("| %d | %d | %d | %.3f | %s |", level, length(z),
                          length(zl), length(z) / length(zl), fmt(t[["f"]])))
}

# ---- BGZF ------------------------------------------------------------------
big <- rep_len(text, as.integer(big_mib * 2^20))
bgzf <- tempfile(fileext = ".gz")
plain <- tempfile(fileext = ".txt")
writeBin(big, plain)
tw <- time_all(list(w = function() qb_compress(big, "gzip", frame_size = 65280)),
                clock = wall)
z <- qb_compress(big, "gzip", frame_size = 65280)
writeBin(z, bgzf)
have_bgzip <- nzchar(Sys.which("bgzip"))
tb <- if (have_bgzip) {
  time_all(list(b = function() system2("bgzip", c("-c", "-@", "1", plain),
                                        stdout = FALSE)), clock = wall)
} else c(b = NA_real_)
rows <- c(rows, "", sprintf("### BGZF, %s MiB of text", big_mib), "",
          sprintf("Wall seconds, medians of %d interleaved rounds. Writing: qb_compress(frame_size = 65280), one thread, against `bgzip -@ 1 -c` of the same text (goal: 1.5 x the zlib build's time, measured separately). Decoding the file qb_compress() wrote: qb_decompress(threads = N) of it in memory against `bgzip -@ N -d -c` of it to /dev/null (goal: at least as fast).", rounds), "",
          sprintf("Writing: quibra %s s, bgzip %s s.", fmt(tw[["w"]]), fmt(tb[["b"]])), "",
          "| threads | qb_decompress s | bgzip -d s | bgzip / quibra |", "|---|---|---|---|")
for (threads in c(1L, 2L, 4L)) {
  stopifnot(identical(qb_decompress(z, threads = threads), big))
  fns <- list(qb = function() qb_decompress(z, threads = threads))
  if (have_bgzip)
    fns$bgzip <- function() system2("bgzip", c("-d", "-c", "-@", threads, bgzf),
                                    stdout = FALSE)
  t <- time_all(fns, clock = wall)
  b <- if (have_bgzip) t[["bgzip"]] else NA_real_
  rows <- c(rows, sprintf("| %d | %s | %s | %.2f |", threads, fmt(t[["qb"]]),
                          fmt(b), b / t[["qb"]]))
}

# ---- files -----------------------------------------------------------------
gz <- tempfile(fileext = ".gz")
writeBin(qb_compress(big, "gzip"), gz)
out <- tempfile()
base_copy <- function() {
  i <- gzfile(gz, "rb")
  o <- file(out, "wb")
  while (length(b <- readBin(i, "raw", 2^20))) writeBin(b, o)
  close(i)
  close(o)
}
t <- time_all(list(
  qb_lines = function() readLines(qb_file(gz)),
  base_lines = function() readLines(gzfile(gz)),
  qb_file = function() qb_decompress_file(gz, out, overwrite = TRUE),
  base_file = base_copy))
rows <- c(rows, "", sprintf("### gzip files, %s MiB of text (one member)", big_mib), "",
          sprintf("CPU seconds, medians of interleaved rounds. gzip streams decode with %s. Goal: at least the zlib build's speed; >= 1.8 x gzfile() with a faster streaming engine.", if ("isa-l" %in% names(deflate)) paste("ISA-L", deflate[["isa-l"]]) else "zlib"), "",
          "| case | quibra s | gzfile() s | gzfile / quibra |", "|---|---|---|---|",
          sprintf("| readLines() | %s | %s | %.2f |", fmt(t[["qb_lines"]]),
                  fmt(t[["base_lines"]]), t[["base_lines"]] / t[["qb_lines"]]),
          sprintf("| qb_decompress_file() / readBin loop | %s | %s | %.2f |",
                  fmt(t[["qb_file"]]), fmt(t[["base_file"]]),
                  t[["base_file"]] / t[["qb_file"]]))
unlink(c(bgzf, plain, gz, out))

writeLines(rows, file.path(out_dir, "gzip.md"))
cat(rows, sep = "\n")
