# Interrupt latency of the stream paths: connections, file commands, stream
# objects and serialization, at slow levels.  Each call runs under
# setTimeLimit(elapsed = 0.2), which R checks where it checks for a user
# interrupt; the time to stop is the time from the limit to R's error.
# Usage: Rscript bench/interrupt-streams.R OUTDIR [scale]
# (R_LIBS must reach the installed package).  Writes OUTDIR/interrupt-streams.md.
suppressPackageStartupMessages(library(quibra))
args <- commandArgs(TRUE)
out <- if (length(args)) args[[1]] else "build/bench"
scale <- if (length(args) > 1) as.numeric(args[[2]]) else 1
dir.create(out, showWarnings = FALSE, recursive = TRUE)
limit <- 0.2

set.seed(1)
words <- c("alpha", "beta", "gamma", "delta", "quibra", "stream", "frame",
           "window", "level", "ratio", "\n")
text <- charToRaw(paste(sample(words, 6e6 * scale, TRUE), collapse = " "))
lines <- strsplit(rawToChar(text[1:min(length(text), 4e7)]), "\n")[[1]]
obj <- list(text = rawToChar(text[1:min(length(text), 3e7)]),
            n = runif(2e6 * scale))
src <- tempfile(fileext = ".txt")
writeBin(text, src)
big_zst <- tempfile(fileext = ".zst")
con <- qb_file(big_zst, "wb", level = 1)
for (i in 1:40) writeBin(raw(5e7 * scale), con)
close(con)

cases <- list(
  list("qb_compress", "zstd 19", 2, function() {
    qb_compress(text, "zstd", 19, threads = 2)
  }),
  list("qb_compress_file", "zstd 19", 1, function() {
    qb_compress_file(src, tempfile(fileext = ".zst"), level = 19, progress = FALSE)
  }),
  list("qb_compress_file", "zstd 19", 2, function() {
    qb_compress_file(src, tempfile(fileext = ".zst"), level = 19, threads = 2,
                     progress = FALSE)
  }),
  list("qb_compress_file", "gzip 9", 1, function() {
    qb_compress_file(src, tempfile(fileext = ".gz"), "gzip", level = 9,
                     progress = FALSE)
  }),
  list("qb_decompress_file", "zstd", 1, function() {
    qb_decompress_file(big_zst, tempfile(), progress = FALSE)
  }),
  list("writeBin to qb_file", "zstd 19", 1, function() {
    con <- qb_file(tempfile(fileext = ".zst"), "wb", level = 19)
    on.exit(close(con))
    writeBin(text, con)
  }),
  list("writeBin to qb_file", "zstd 19", 2, function() {
    con <- qb_file(tempfile(fileext = ".zst"), "wb", level = 19, threads = 2)
    on.exit(close(con))
    writeBin(text, con)
  }),
  list("writeBin to qb_file", "gzip 9", 1, function() {
    con <- qb_file(tempfile(fileext = ".gz"), "wb", level = 9)
    on.exit(close(con))
    writeBin(text, con)
  }),
  list("writeLines to qb_file, line by line", "zstd 19", 1, function() {
    con <- qb_file(tempfile(fileext = ".zst"), "w", level = 19)
    on.exit(close(con))
    for (line in lines) writeLines(line, con)
  }),
  list("readBin from qb_file", "zstd", 1, function() {
    con <- qb_file(big_zst)
    on.exit(close(con))
    readBin(con, "raw", 2e9)
  }),
  list("qb_stream_process", "zstd 19", 1, function() {
    qb_stream_process(qb_encoder("zstd", level = 19), text, finish = TRUE)
  }),
  list("qb_stream_process", "zstd 19", 2, function() {
    qb_stream_process(qb_encoder("zstd", level = 19, threads = 2), text,
                      finish = TRUE)
  }),
  list("qb_stream_process", "zstd 22", 1, function() {
    qb_stream_process(qb_encoder("zstd", level = 22), text, finish = TRUE)
  }),
  list("qb_stream_process", "zstd 22", 2, function() {
    qb_stream_process(qb_encoder("zstd", level = 22, threads = 2), text,
                      finish = TRUE)
  }),
  list("qb_stream_process", "gzip 9", 1, function() {
    qb_stream_process(qb_encoder("gzip", level = 9), text, finish = TRUE)
  }),
  list("qb_serialize", "zstd best", 1, function() {
    qb_serialize(obj, level = "best")
  }),
  list("qb_serialize", "zstd best", 2, function() {
    qb_serialize(obj, level = "best", threads = 2)
  })
)

stop_time <- function(run) {
  t0 <- proc.time()[["elapsed"]]
  r <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    run()
    NA
  }, error = function(e) proc.time()[["elapsed"]] - t0 - limit,
  finally = setTimeLimit(elapsed = Inf))
  if (is.na(r)) sprintf("finished in %.2f s (too short)",
                        proc.time()[["elapsed"]] - t0) else sprintf("%.3f s", max(r, 0))
}

# Workers of an abandoned zstd frame finish their jobs before they stop
# (the library cannot cancel them): wait until the process is idle again,
# so that the next case does not share the cores with them.
settle <- function(timeout = 300) {
  t0 <- proc.time()[["elapsed"]]
  repeat {
    before <- sum(proc.time()[c("user.self", "sys.self")])
    Sys.sleep(0.5)
    busy <- sum(proc.time()[c("user.self", "sys.self")]) - before
    if (busy < 0.1 || proc.time()[["elapsed"]] - t0 > timeout) return(invisible())
  }
}

rows <- vapply(cases, function(case) {
  latency <- stop_time(case[[4]])
  invisible(gc())
  settle()
  cat(sprintf("bench: interrupt %s %s threads %d: %s\n", case[[1]], case[[2]],
              case[[3]], latency), file = stderr())
  sprintf("| %s | %s | %d | %s |", case[[1]], case[[2]], case[[3]], latency)
}, "")
writeLines(c("# Interrupt latency of the stream paths (setTimeLimit(elapsed = 0.2))",
             "", "| call | codec and level | threads | time to stop |",
             "|---|---|---|---|", rows),
           file.path(out, "interrupt-streams.md"))
unlink(c(src, big_zst))
