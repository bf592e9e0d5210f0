# Peak memory of decoding decompression bombs with max_output = 10 MB.
#
# Usage: R_LIBS=build/rlib Rscript tools/bomb-memory.R [LIMIT_MB]
#
# Every bomb holds 1 GiB of zeros.  Each is decoded in a fresh R process;
# the figure is that process's peak resident memory (VmHWM) minus the peak of
# a baseline process that does everything the same (loads the package, reads
# the bomb) except the decoding.  Prints a table and exits with status 1
# when a figure reaches LIMIT_MB (default 64).
#
# The single-stream deflate, zlib, gzip, zstd and LZ4 frame bombs come from
# the gzip, pigz, zstd and lz4 programs fed 1 GiB of zeros (about 20 seconds
# in all); the others are assembled from small pieces.

args <- commandArgs(trailingOnly = TRUE)
options(width = 200)
limit_mb <- if (length(args)) as.numeric(args[[1]]) else 64
max_output <- 1e7
gib <- 2^30

suppressPackageStartupMessages(library(quibra))
dir <- tempfile("bombs")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

tool <- function(name) nzchar(Sys.which(name))

from_zeros <- function(file, command) {
  status <- system(sprintf("head -c %.0f /dev/zero | %s > %s", gib, command,
                           shQuote(file)))
  if (status != 0) stop("failed: ", command)
  file
}

save <- function(file, bytes) {
  writeBin(bytes, file)
  file
}

le32 <- function(v) {
  as.raw(c(v %% 256, (v %/% 256) %% 256, (v %/% 65536) %% 256,
           (v %/% 16777216) %% 256))
}

# A zstd frame of `bytes` zeros (a multiple of 128 KiB) in RLE blocks, with
# a window of 2^window_log bytes and optionally a declared content size.
zstd_rle <- function(bytes, window_log, declared = NULL) {
  head <- c(as.raw(c(0x28, 0xB5, 0x2F, 0xFD)),
            as.raw(if (is.null(declared)) 0x00 else 0xC0),
            as.raw((window_log - 10) * 8))
  if (!is.null(declared)) {
    head <- c(head, le32(declared %% 2^32), le32(declared %/% 2^32))
  }
  rle <- function(len, last) {
    h <- len * 8 + 2 + last
    as.raw(c(h %% 256, (h %/% 256) %% 256, (h %/% 65536) %% 256, 0))
  }
  full <- bytes %/% 131072
  c(head, rep(rle(131072, 0), full - 1), rle(131072, 1))
}

lz4_block_zeros <- function(total) {
  extra <- total - 25
  c(as.raw(c(0x1F, 0x00, 0x01, 0x00)), rep(as.raw(0xFF), extra %/% 255),
    as.raw(extra %% 255), as.raw(0x50), raw(5))
}

bombs <- list()
add <- function(name, codec, file) {
  bombs[[length(bombs) + 1]] <<- list(name = name, codec = codec, file = file)
}

message("building bombs in ", dir)
mib <- raw(2^20)
if (tool("gzip")) {
  gz <- from_zeros(file.path(dir, "one.gz"), "gzip -9 -n")
  add("gzip, one member", "gzip", gz)
  # The body of that member without its 10-byte header and 8-byte trailer.
  size <- file.size(gz)
  con <- file(gz, "rb")
  all <- readBin(con, raw(), size)
  close(con)
  add("deflate-raw, one stream", "deflate-raw",
      save(file.path(dir, "one.raw"), all[11:(size - 8)]))
  rm(all)
}
if (tool("pigz")) {
  add("zlib, one stream", "zlib",
      from_zeros(file.path(dir, "one.zz"), "pigz -z -9 -p 1"))
}
add("gzip, 1024 members", "gzip",
    save(file.path(dir, "members.gz"), rep(qb_compress(mib, "gzip", 9), 1024)))
if (tool("zstd")) {
  add("zstd, one frame (zstd program)", "zstd",
      from_zeros(file.path(dir, "one.zst"), "zstd -q -c"))
}
add("zstd, one frame of RLE blocks", "zstd",
    save(file.path(dir, "rle.zst"), zstd_rle(gib, 20)))
add("zstd, 1024 frames", "zstd",
    save(file.path(dir, "frames.zst"), rep(qb_compress(mib, "zstd"), 1024)))
add("zstd, 2 GiB window, content size says 100", "zstd",
    save(file.path(dir, "lie.zst"), zstd_rle(gib, 31, declared = 100)))
if (tool("lz4")) {
  add("lz4-frame, one frame (lz4 program)", "lz4-frame",
      from_zeros(file.path(dir, "one.lz4"), "lz4 -q -c"))
}
add("lz4-frame, 1024 frames", "lz4-frame",
    save(file.path(dir, "frames.lz4"), rep(qb_compress(mib, "lz4-frame"), 1024)))
add("lz4-block, one block", "lz4-block",
    save(file.path(dir, "block.lz4b"), lz4_block_zeros(gib)))

# One measurement: a fresh R process reads the bomb and, unless baseline,
# decodes it; it prints its peak resident memory in kB and the outcome.
measure <- function(bomb, baseline) {
  code <- sprintf('
    suppressPackageStartupMessages(library(quibra))
    x <- readBin(%s, raw(), %.0f)
    outcome <- "baseline"
    if (!%s) {
      outcome <- tryCatch({
        y <- qb_decompress(x, %s, max_output = %.0f)
        sprintf("ok, %%.0f bytes", length(y))
      }, quibra_error = function(e)
        sprintf("%%s, %%.0f bytes", class(e)[[1]], e$output_bytes))
    }
    hwm <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    cat(sub("^VmHWM:[[:space:]]*([0-9]+).*", "\\\\1", hwm), outcome, sep = "\\t")
  ', deparse(bomb$file), file.size(bomb$file), baseline, deparse(bomb$codec),
  max_output)
  script <- tempfile(fileext = ".R", tmpdir = dir)
  writeLines(code, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE)
  parts <- strsplit(out[[length(out)]], "\t")[[1]]
  list(kb = as.numeric(parts[[1]]), outcome = parts[[2]])
}

rows <- lapply(bombs, function(b) {
  base <- measure(b, TRUE)
  run <- measure(b, FALSE)
  data.frame(bomb = b$name, codec = b$codec,
             input_kb = round(file.size(b$file) / 1024),
             outcome = run$outcome,
             peak_above_baseline_mb = round((run$kb - base$kb) / 1024, 1),
             stringsAsFactors = FALSE)
})
table <- do.call(rbind, rows)
cat(sprintf("\nDecoding 1 GiB bombs with max_output = %.0f bytes; limit %g MB above baseline\n\n",
            max_output, limit_mb))
print(table, row.names = FALSE, right = FALSE)
over <- table$peak_above_baseline_mb >= limit_mb
if (any(over)) {
  cat(sprintf("\n%d bomb(s) at or above %g MB\n", sum(over), limit_mb))
  quit(status = 1)
}
cat(sprintf("\nall %d bombs under %g MB above baseline\n", nrow(table), limit_mb))
