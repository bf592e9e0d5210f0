# Checkpoint indexes of an ordinary gzip file: text written by `gzip -6`
# (QB_BENCH_INDEX_MB MiB, default 1024), indexed by qb_index() at several
# spacings against a plain decode of the same file, then 1 MiB read from the
# middle with qb_read_range(), and the peak memory of that read.
# CPU time of this process (and of its children for the gzip program),
# medians of interleaved rounds.  Writes index.md to the folder given as
# the first argument.
suppressPackageStartupMessages(library(quibra))
args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else "build/bench"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
mb <- as.numeric(Sys.getenv("QB_BENCH_INDEX_MB", "1024"))
rounds <- as.integer(Sys.getenv("QB_BENCH_INDEX_ROUNDS", "3"))
work <- file.path(out_dir, "index-work")
dir.create(work, showWarnings = FALSE)
gz <- file.path(work, "text.gz")

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = FALSE)
  sum(t[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE)
}

# Made-up log lines: eight different MiB of them, in a seeded order.
if (!file.exists(gz) || !file.exists(paste0(gz, ".size")) ||
    !identical(readLines(paste0(gz, ".size"), warn = FALSE), as.character(mb))) {
  message("index: writing ", mb, " MiB of text through gzip -6")
  set.seed(36)
  words <- c("GET", "POST", "user", "session", "timeout", "cache", "index",
             "query", "disk", "worker", "retry", "connected", "closed",
             "error", "warning", "ok")
  pieces <- lapply(1:8, function(k) {
    n <- 14000L
    lines <- sprintf("2027-01-%02d %02d:%02d:%02d host%02d %s /%s/%s?id=%d %d %d\n",
                     k, sample(0:23, n, TRUE), sample(0:59, n, TRUE),
                     sample(0:59, n, TRUE), sample(1:40, n, TRUE),
                     sample(words, n, TRUE), sample(words, n, TRUE),
                     sample(words, n, TRUE), sample(1e6, n, TRUE),
                     sample(c(200L, 304L, 404L, 500L), n, TRUE),
                     sample(1e5, n, TRUE))
    charToRaw(paste(lines, collapse = ""))
  })
  plain <- file.path(work, "text.txt")
  con <- file(plain, "wb")
  written <- 0
  while (written < mb * 2^20) {
    p <- pieces[[sample(8, 1)]]
    writeBin(p, con)
    written <- written + length(p)
  }
  close(con)
  stopifnot(system2("gzip", c("-6", "-n", "-f", shQuote(plain))) == 0)
  file.rename(paste0(plain, ".gz"), gz)
  writeLines(as.character(mb), paste0(gz, ".size"))
}
size_c <- file.size(gz)

# A plain decode: the whole file by qb_decompress_file() to /dev/null (the
# reference), through qb_file() in 8 MiB reads, and by the gzip program.
decode_qb <- function() {
  con <- qb_file(gz, "rb")
  on.exit(close(con))
  n <- 0
  while (length(b <- readBin(con, "raw", 8 * 2^20))) n <- n + length(b)
  n
}
size_d <- decode_qb()
spacings <- c(4, 8, 16) * 2^20
rows <- list()
for (r in seq_len(rounds)) {
  rows[[length(rows) + 1]] <- data.frame(task = "decode qb_file()", cpu = cpu(decode_qb()), bytes = NA)
  rows[[length(rows) + 1]] <- data.frame(task = "decode qb_decompress_file()", cpu = cpu(
    qb_decompress_file(gz, "/dev/null", overwrite = TRUE)), bytes = NA)
  rows[[length(rows) + 1]] <- data.frame(task = "decode gzip -dc", cpu = cpu(
    system2("gzip", c("-dc", shQuote(gz)), stdout = FALSE)), bytes = NA)
  for (s in spacings) {
    ix <- NULL
    t <- cpu(ix <- qb_index(gz, spacing = s))
    rows[[length(rows) + 1]] <- data.frame(task = sprintf("qb_index() %g MiB", s / 2^20),
                                           cpu = t, bytes = length(ix))
  }
  message(sprintf("index: round %d done", r))
}
res <- do.call(rbind, rows)
med <- aggregate(cpu ~ task, res, median)
bytes <- aggregate(bytes ~ task, res[!is.na(res$bytes), ], max)
plain_cpu <- med$cpu[med$task == "decode qb_decompress_file()"]

# Reading 1 MiB from the middle with each index, against the full decode.
range_cpu <- sapply(spacings, function(s) {
  ix <- qb_index(gz, spacing = s)
  mid <- floor(size_d / 2)
  median(replicate(5, cpu(qb_read_range(gz, mid, 2^20, index = ix))))
})

# Peak memory of a range read: VmHWM of a fresh process that reads 1 MiB
# from the middle, less that of one that does everything but the read.
ixfile <- file.path(work, "text.qbi")
qb_index_write(qb_index(gz), ixfile)
peak <- function(read) {
  code <- sprintf(
    'suppressPackageStartupMessages(library(quibra)); ix <- qb_index_read("%s", "%s"); invisible(qb_read_range("%s", 0, 1, index = ix)); %s; s <- readLines("/proc/self/status"); cat(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", s, value = TRUE)))',
    ixfile, gz, gz,
    if (read) sprintf('x <- qb_read_range("%s", %.0f, 2^20, index = ix)', gz, floor(size_d / 2)) else "x <- raw(2^20)")
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE))
}
peak_kb <- median(replicate(3, peak(TRUE))) - median(replicate(3, peak(FALSE)))

# Decoding the whole file to /dev/null through the index on 1, 2 and 4
# workers, against qb_decompress_file() without it and `pigz -d`: wall time
# (the load average is printed with it; a busy machine lowers the gains).
ix <- qb_index(gz)
wall <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]
par_rows <- list()
for (r in seq_len(rounds)) {
  par_rows[[length(par_rows) + 1]] <- data.frame(task = "qb_decompress_file(), no index", wall = wall(
    qb_decompress_file(gz, "/dev/null", overwrite = TRUE)))
  for (t in c(1L, 2L, 4L)) {
    par_rows[[length(par_rows) + 1]] <- data.frame(task = sprintf("index, threads = %d", t), wall = wall(
      qb_decompress_file(gz, "/dev/null", overwrite = TRUE, threads = t, index = ix)))
  }
  if (nzchar(Sys.which("pigz")))
    par_rows[[length(par_rows) + 1]] <- data.frame(task = "pigz -dc", wall = wall(
      system2("pigz", c("-dc", shQuote(gz)), stdout = FALSE)))
}
par_res <- do.call(rbind, par_rows)
par_med <- aggregate(wall ~ task, par_res, median)
one <- par_med$wall[par_med$task == "index, threads = 1"]

lines <- c(
  "## Random access into an ordinary gzip file (`bench/index.R`)", "",
  sprintf("Text: %.0f MiB of made-up log lines written by `gzip -6` (%s bytes compressed, ratio %.2f). CPU time of the R process and its children, medians of %d interleaved rounds; the plain decode is `qb_decompress_file()` to /dev/null.",
          size_d / 2^20, format(size_c, big.mark = ","), size_d / size_c, rounds), "",
  "| task | CPU s | vs plain decode | index bytes | index / compressed file |",
  "|---|---|---|---|---|")
for (i in seq_len(nrow(med))) {
  b <- bytes$bytes[match(med$task[[i]], bytes$task)]
  lines <- c(lines, sprintf("| %s | %.2f | %.2f x | %s | %s |", med$task[[i]], med$cpu[[i]],
                            med$cpu[[i]] / plain_cpu,
                            if (is.na(b)) "" else format(b, big.mark = ","),
                            if (is.na(b)) "" else sprintf("%.3f %%", 100 * b / size_c)))
}
lines <- c(lines, "", "| spacing | 1 MiB from the middle, CPU ms | vs plain decode |", "|---|---|---|")
for (k in seq_along(spacings)) {
  lines <- c(lines, sprintf("| %g MiB | %.1f | %.2f %% |", spacings[[k]] / 2^20,
                            1000 * range_cpu[[k]], 100 * range_cpu[[k]] / plain_cpu))
}
lines <- c(lines, "", sprintf("Peak memory of reading 1 MiB from the middle (default spacing) above a process that loads the index and allocates the 1 MiB result: %.1f MB.", peak_kb / 1024), "")
lines <- c(lines, sprintf("Decoding the whole file to /dev/null, wall time, medians of %d rounds (load average %s):", rounds,
                          paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")), "",
           "| task | wall s | speed vs index, 1 thread |", "|---|---|---|")
for (i in seq_len(nrow(par_med))) {
  lines <- c(lines, sprintf("| %s | %.2f | %.2f x |", par_med$task[[i]], par_med$wall[[i]],
                            one / par_med$wall[[i]]))
}
lines <- c(lines, "")
writeLines(lines, file.path(out_dir, "index.md"))
cat(lines, sep = "\n")
