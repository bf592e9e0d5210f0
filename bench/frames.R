# Independent frames: parallel decoding at 2 workers against 1 (wall
# time, interleaved, medians) of seekable zstd, pzstd output and BGZF, into
# memory and file to file;
# the file command against `pzstd -d -p 2` and `bgzip -@ 2 -d` on the same files (wall
# and CPU time); the file command at 1, 2 and 4 threads against
# `pzstd -d -p N` and `bgzip -d -@ N`, each in a fresh process pinned to
# N + 1 cores (QB_BENCH_CORES, default 0-4: the first N + 1 of them);
# 1 MiB read at the middle of a seekable file against its
# full decoding; and the compression ratio of frame_size 1, 4 and 16 MiB
# against one frame; pzstd output at 1, 2 and 4 workers in both memory
# states, with its peak memory (bench/pzstd.R).  The machine's load is
# reported with the figures.
#
# Usage: Rscript bench/frames.R OUT_DIR [CORPUS]
# QB_BENCH_FRAMES_MB sets the input size (default 1024); QB_BENCH_REPS the
# repetitions (default 3).
suppressMessages(library(quibra))

args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                        value = TRUE)[1]))
out <- if (length(args) >= 1) args[[1]] else "build/bench"
corpus <- if (length(args) >= 2) args[[2]] else ""
mb <- as.numeric(Sys.getenv("QB_BENCH_FRAMES_MB", "1024"))
reps <- as.integer(Sys.getenv("QB_BENCH_REPS", "3"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
work <- tempfile("frames-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

# Real text: the corpus, repeated to the size; generated lines without it.
text <- if (nzchar(corpus) && file.exists(corpus)) {
  readBin(corpus, "raw", file.size(corpus))
} else {
  set.seed(1)
  words <- c("the", "of", "frame", "and", "data", "to", "in", "seek", "table",
             "worker", "is", "block", "member", "for", "offset", "range")
  charToRaw(paste(vapply(1:20000, function(i) paste(sample(words, 9, TRUE),
                                                      collapse = " "), ""),
                  collapse = "\n"))
}
size <- mb * 2^20
x <- rep_len(text, size)
plain <- file.path(work, "plain")
writeBin(x, plain)

load_now <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                             collapse = " ")
load_start <- load_now()

timed <- function(f) {
  gc()
  t <- proc.time()
  f()
  d <- proc.time() - t
  c(wall = d[["elapsed"]],
    cpu = d[["user.self"]] + d[["sys.self"]] + d[["user.child"]] + d[["sys.child"]])
}
# Methods interleaved, `reps` rounds; the median of each.
interleaved <- function(methods) {
  runs <- lapply(methods, function(m) list())
  for (r in seq_len(reps)) for (name in names(methods))
    runs[[name]][[r]] <- timed(methods[[name]])
  t(vapply(runs, function(rs) apply(do.call(rbind, rs), 2, stats::median),
           c(wall = 0, cpu = 0)))
}
sh <- function(cmd) stopifnot(system(cmd) == 0L)

# The files.
zst <- file.path(work, "seekable.zst")
writeBin(qb_compress(x, "zstd", frame_size = 4 * 2^20, threads = 2), zst)
pz <- file.path(work, "pzstd.zst")
sh(sprintf("pzstd -q -p 2 -3 -c %s > %s", plain, pz))
bgz <- file.path(work, "quibra.gz")
writeBin(qb_compress(x, "gzip", frame_size = TRUE, threads = 2), bgz)
bgz_tool <- file.path(work, "bgzip.gz")
sh(sprintf("bgzip -@ 2 -c %s > %s", plain, bgz_tool))

read_raw <- function(p) readBin(p, "raw", file.size(p))
rows <- list()
for (case in list(
  list(name = "seekable zstd (4 MiB frames)", file = zst,
       tool = sprintf("pzstd -q -d -p 2 -c %s > /dev/null", zst),
       tool_name = "pzstd -d -p 2"),
  list(name = "pzstd output", file = pz,
       tool = sprintf("pzstd -q -d -p 2 -c %s > /dev/null", pz),
       tool_name = "pzstd -d -p 2"),
  list(name = "BGZF (quibra)", file = bgz,
       tool = sprintf("bgzip -@ 2 -d -c %s > /dev/null", bgz),
       tool_name = "bgzip -@ 2 -d"),
  list(name = "BGZF (bgzip)", file = bgz_tool,
       tool = sprintf("bgzip -@ 2 -d -c %s > /dev/null", bgz_tool),
       tool_name = "bgzip -@ 2 -d"))) {
  z <- read_raw(case$file)
  stopifnot(identical(qb_decompress(z, threads = 2), x))
  to_null <- function(t) function()
    qb_decompress_file(case$file, "/dev/null", overwrite = TRUE,
                       progress = FALSE, threads = t)
  m <- interleaved(list(
    one = function() qb_decompress(z, threads = 1),
    two = function() qb_decompress(z, threads = 2),
    file_one = to_null(1), file_two = to_null(2),
    tool = function() system(case$tool)))
  rows[[length(rows) + 1]] <- data.frame(
    input = case$name, compressed_MB = round(length(z) / 2^20, 1),
    wall_1 = m["one", "wall"], wall_2 = m["two", "wall"],
    speedup = round(m["one", "wall"] / m["two", "wall"], 2),
    cpu_2 = m["two", "cpu"], file_1 = m["file_one", "wall"],
    file_2 = m["file_two", "wall"], file_cpu_1 = m["file_one", "cpu"],
    file_cpu_2 = m["file_two", "cpu"], tool = case$tool_name,
    tool_wall = m["tool", "wall"], tool_cpu = m["tool", "cpu"],
    row.names = NULL)
  rm(z)
}
decode <- do.call(rbind, rows)

# File to /dev/null at 1, 2 and 4 threads: each call in a fresh R process
# (or the program) pinned to threads + 1 cores, wall time of the call;
# methods and thread counts interleaved within each round.
cores <- as.integer(strsplit(Sys.getenv("QB_BENCH_CORES", "0-4"), "-")[[1]])
rscript <- file.path(R.home("bin"), "Rscript")
child <- file.path(work, "child.R")
writeLines(c(
  "suppressMessages(library(quibra))",
  "a <- commandArgs(TRUE)",
  "t <- system.time(qb_decompress_file(a[[1]], '/dev/null', overwrite = TRUE,",
  "  progress = FALSE, threads = as.integer(a[[2]])))",
  "cat(t[['elapsed']], '\n')"), child)
pinned <- function(threads, cmd, args) {
  last <- min(cores[1] + threads, cores[length(cores)])
  c("-c", sprintf("%d-%d", cores[1], last), cmd, args)
}
scale_cases <- list(
  list(name = "seekable zstd (4 MiB frames)", file = zst, tool = "pzstd",
       args = function(f, n) c("-q", "-d", "-p", n, "-c", f)),
  list(name = "pzstd output", file = pz, tool = "pzstd",
       args = function(f, n) c("-q", "-d", "-p", n, "-c", f)),
  list(name = "BGZF (bgzip -@ 2)", file = bgz_tool, tool = "bgzip",
       args = function(f, n) c("-d", "-@", n, "-c", f)))
scale_threads <- c(1L, 2L, 4L)
scale_runs <- list()
for (r in seq_len(reps)) for (case in scale_cases) for (n in scale_threads) {
  line <- system2("taskset", pinned(n, rscript, c(shQuote(child),
                  shQuote(case$file), n)), stdout = TRUE)
  ours <- as.numeric(trimws(tail(line, 1)))
  t <- proc.time()
  stopifnot(system2("taskset", pinned(n, case$tool, case$args(case$file, n)),
                    stdout = FALSE) == 0L)
  theirs <- (proc.time() - t)[["elapsed"]]
  scale_runs[[length(scale_runs) + 1]] <- data.frame(
    input = case$name, threads = n, ours = ours, theirs = theirs)
}
scale <- aggregate(cbind(ours, theirs) ~ input + threads,
                   do.call(rbind, scale_runs), stats::median)
scale <- scale[order(match(scale$input, vapply(scale_cases, `[[`, "", "name")),
                     scale$threads), ]
one_of <- function(col) ave(ifelse(scale$threads == 1L, col, NA),
                            scale$input, FUN = function(v) max(v, na.rm = TRUE))
scale$gain <- one_of(scale$ours) / scale$ours
scale$tool_gain <- one_of(scale$theirs) / scale$theirs

# pzstd output at 1, 2 and 4 workers in each memory state (a child each:
# malloc reads its thresholds at start), with the peak over the output.
states <- list(default = character(),
               "large thresholds" = c("MALLOC_MMAP_THRESHOLD_=268435456",
                                      "MALLOC_TRIM_THRESHOLD_=1073741824"))
pzstd_rows <- list()
for (state in names(states)) {
  lines <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(file.path(here, "pzstd.R")), shQuote(pz), reps),
                   stdout = TRUE,
                   env = c(states[[state]],
                           paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  v <- do.call(rbind, lapply(strsplit(grep("^[0-9]+,", lines, value = TRUE), ","),
                             as.numeric))
  pzstd_rows[[state]] <- data.frame(state = state, threads = v[, 1],
                                    wall = v[, 2], peak = v[, 3],
                                    speedup = v[v[, 1] == 1, 2] / v[, 2])
}
pzstd_table <- do.call(rbind, pzstd_rows)

# 1 MiB at the middle of the seekable file, read from the file.
mid <- floor(size / 2)
range_call <- function(path) qb_read_range(path, mid, 2^20)
r <- range_call(zst)
stopifnot(identical(r, x[(mid + 1):(mid + 2^20)]))
# The frames the range reaches into.
reached <- function(path) {
  f <- qb_frames(path)
  sum(f$offset < mid + 2^20 & f$offset + f$size > mid)
}
zr <- read_raw(zst)
m <- interleaved(list(range = function() range_call(zst),
                      full = function() qb_decompress(zr)))
rm(zr)
random <- data.frame(
  input = c("seekable zstd", "BGZF"),
  frames_decoded = c(reached(zst), reached(bgz)),
  range_wall = c(m["range", "wall"], NA), full_wall = c(m["full", "wall"], NA))
random$share <- round(random$range_wall / random$full_wall * 100, 2)
gm <- interleaved(list(range = function() range_call(bgz),
                       full = function() qb_decompress(read_raw(bgz))))
random$range_wall[2] <- gm["range", "wall"]
random$full_wall[2] <- gm["full", "wall"]
random$share[2] <- round(gm["range", "wall"] / gm["full", "wall"] * 100, 2)

# The ratio cost of frames (zstd level 3; 256 MiB of the input at most).
sample <- x[seq_len(min(size, 256 * 2^20))]
one <- length(qb_compress(sample, "zstd"))
ratio <- data.frame(frame_size = c("one frame", "16 MiB", "4 MiB", "1 MiB"),
                    bytes = c(one, vapply(c(16, 4, 1) * 2^20, function(fs)
                      length(qb_compress(sample, "zstd", frame_size = fs,
                                         threads = 2)), 0)))
ratio$ratio <- round(length(sample) / ratio$bytes, 3)
ratio$cost_percent <- round((ratio$bytes / one - 1) * 100, 2)
gz_one <- length(qb_compress(sample, "gzip"))
gz_bgzf <- length(qb_compress(sample, "gzip", frame_size = TRUE, threads = 2))

md <- c(
  "## Independent frames",
  "",
  sprintf("Input: %s MiB of %s; %d interleaved rounds, medians; seconds. Load average at start %s, at end %s (2 cores).",
          mb, if (nzchar(corpus) && file.exists(corpus)) "the text corpus, repeated" else "generated text",
          reps, load_start, load_now()),
  "",
  "Parallel decoding into memory (`qb_decompress(threads = 1 / 2)`, wall time):",
  "",
  c(
    "| input | compressed MB | 1 worker | 2 workers | speed-up | CPU (2 workers) |",
    "|---|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %.3f | %.3f | %.2f | %.3f |",
            decode$input, decode$compressed_MB, decode$wall_1, decode$wall_2,
            decode$speedup, decode$cpu_2)),
  "",
  "pzstd output (`pzstd -p 2 -3`, zstd frames without declared sizes) into memory at 1, 2 and 4 workers, in each memory state (default malloc, and `MALLOC_MMAP_THRESHOLD_=268435456 MALLOC_TRIM_THRESHOLD_=1073741824`): wall time, speed-up over 1 worker, and the peak resident memory the call added over the output:",
  "",
  c(
    "| memory state | workers | wall | speed-up | peak / output |",
    "|---|---:|---:|---:|---:|",
    sprintf("| %s | %d | %.3f | %.2f | %.3f |", pzstd_table$state,
            as.integer(pzstd_table$threads), pzstd_table$wall,
            pzstd_table$speedup, pzstd_table$peak)),
  "",
  "File to file (`qb_decompress_file(threads = 1 / 2)` and the program, both writing to /dev/null; CPU time includes the program's children):",
  "",
  c(
    "| input | wall 1 | wall 2 | speed-up | CPU 1 | CPU 2 | program | program wall | program CPU |",
    "|---|---:|---:|---:|---:|---:|---|---:|---:|",
    sprintf("| %s | %.3f | %.3f | %.2f | %.3f | %.3f | %s | %.3f | %.3f |",
            decode$input, decode$file_1, decode$file_2,
            decode$file_1 / decode$file_2, decode$file_cpu_1,
            decode$file_cpu_2, decode$tool, decode$tool_wall,
            decode$tool_cpu)),
  "",
  sprintf("File to /dev/null at 1, 2 and 4 threads: `qb_decompress_file(threads = N)` against `pzstd -d -p N` / `bgzip -d -@ N` on the same file, each call in a fresh process pinned to N + 1 cores (from %d); wall seconds, medians of %d interleaved rounds; gain: the one-thread time over this one:",
          cores[1], reps),
  "",
  c(
    "| input | threads | quibra | gain | program | program gain |",
    "|---|---:|---:|---:|---:|---:|",
    sprintf("| %s | %d | %.3f | %.2f | %.3f | %.2f |", scale$input,
            scale$threads, scale$ours, scale$gain, scale$theirs,
            scale$tool_gain)),
  "",
  "1 MiB at the middle (`qb_read_range()` on the file) against decoding the whole file:",
  "",
  "| input | frames decoded | range | full | share % |",
  "|---|---:|---:|---:|---:|",
  sprintf("| %s | %d | %.4f | %.3f | %.2f |", random$input,
          as.integer(random$frames_decoded), random$range_wall,
          random$full_wall, random$share),
  "",
  sprintf("Ratio cost of frames (zstd level 3, %s MiB):", length(sample) / 2^20),
  "",
  "| frame_size | bytes | ratio | cost % |",
  "|---|---:|---:|---:|",
  sprintf("| %s | %.0f | %.3f | %.2f |", ratio$frame_size, ratio$bytes,
          ratio$ratio, ratio$cost_percent),
  "",
  sprintf("gzip level 6: one member %.0f bytes, BGZF %.0f bytes (cost %.2f %%).",
          gz_one, gz_bgzf, (gz_bgzf / gz_one - 1) * 100))
writeLines(md, file.path(out, "frames.md"))
cat(md, sep = "\n")
