# A short tour of quibra on a real text that every R installation has: R's
# own documentation files (NEWS, FAQ, COPYING, ...).  Run by `make demo`.
suppressPackageStartupMessages(library(quibra))

mb <- function(bytes) sprintf("%.1f MB", bytes / 1e6)
count <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

# --- the text -----------------------------------------------------------------

doc <- R.home("doc")
names <- c("NEWS", "NEWS.0", "NEWS.1", "NEWS.2", "NEWS.3", "FAQ", "COPYING",
           "COPYRIGHTS", "AUTHORS", "THANKS", "RESOURCES")
files <- file.path(doc, names)
files <- files[file.exists(files)]
if (length(files) == 0L) {
  files <- list.files(file.path(R.home("share"), "licenses"), full.names = TRUE)
}
text <- unlist(lapply(files, function(f) {
  readBin(f, "raw", file.size(f))
}))

cat("quibra", as.character(packageVersion("quibra")), "\n\n")
cat(sprintf("Input: %s bytes (%s), the concatenation of %s in %s\n\n",
            count(length(text)), mb(length(text)),
            paste(basename(files), collapse = ", "), doc))

# --- every codec ----------------------------------------------------------------

# CPU seconds per call (a busy machine does not slow them down), timing
# repeated calls for at least 0.2 s in all.
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
per_call <- function(f) {
  n <- 0L
  start <- cpu()
  repeat {
    f()
    n <- n + 1L
    used <- cpu() - start
    if (used >= 0.2 || n >= 50L) break
  }
  max(used, 1e-3) / n
}

codecs <- qb_codecs()
codecs <- codecs[codecs$registered & codecs$encode & codecs$decode, ]
rows <- lapply(codecs$name, function(codec) {
  z <- qb_compress(text, codec)
  back <- qb_decompress(z, codec)
  stopifnot(identical(back, text))
  data.frame(
    codec = codec,
    level = if (is.na(codecs$level_default[codecs$name == codec])) "-" else
      as.character(codecs$level_default[codecs$name == codec]),
    output = count(length(z)),
    ratio = sprintf("%.2f", length(text) / length(z)),
    "compress MB/s" = sprintf("%.0f", length(text) / 1e6 /
                                per_call(function() qb_compress(text, codec))),
    "decompress MB/s" = sprintf("%.0f", length(text) / 1e6 /
                                  per_call(function() qb_decompress(z, codec))),
    "detected as" = {
      d <- qb_detect(z)
      if (is.na(d)) "(no signature)" else d
    },
    check.names = FALSE, stringsAsFactors = FALSE
  )
})
table <- do.call(rbind, rows)
cat("Every codec at its default level (round trip checked byte for byte):\n\n")
print(table, row.names = FALSE, right = FALSE)

cat("\nLevels trade speed for size; zstd at three levels:\n")
for (level in c(1L, 3L, 19L)) {
  cat(sprintf("  level %2d: %s bytes\n", level,
              count(length(qb_compress(text, "zstd", level = level)))))
}

# --- a decompression bomb -------------------------------------------------------------

# 100 concatenated zstd frames of 10 MB of zeros each: a few KB that expand
# to 1 GB.  Concatenated frames decode as one output, so only a limit stops
# it.
frame <- qb_compress(raw(1e7), "zstd")
bomb <- rep(frame, 100)
cat(sprintf("\nA decompression bomb: %s bytes of zstd data that expand to %s bytes.\n",
            count(length(bomb)), count(100 * 1e7)))
cat("qb_decompress(bomb, max_output = 2^24) stops it at 16 MB:\n\n")
started <- proc.time()[["elapsed"]]
err <- tryCatch(qb_decompress(bomb, max_output = 2^24),
                quibra_error = function(e) e)
took <- proc.time()[["elapsed"]] - started
print(err)
cat(sprintf("  class:        %s\n", paste(class(err), collapse = ", ")))
cat(sprintf("  status:       %d\n", err$status))
cat(sprintf("  codec:        %s\n", err$codec))
cat(sprintf("  output_bytes: %s (produced before it stopped, then discarded)\n",
            count(err$output_bytes)))
cat(sprintf("  time:         %.2f s\n", took))

cat("\nmax_ratio stops it too, without knowing any size in advance:\n")
err <- tryCatch(qb_decompress(bomb, max_ratio = 1000),
                quibra_error_ratio_limit = function(e) e)
cat(" ", conditionMessage(err), "\n")

# --- damaged data --------------------------------------------------------------------

z <- qb_compress(text, "gzip")
z[length(z) - 6L] <- xor(z[length(z) - 6L], as.raw(1))
cat("\nOne bit flipped in the CRC-32 of the gzip output:\n")
err <- tryCatch(qb_decompress(z), quibra_error = function(e) e)
cat(" ", class(err)[[1L]], ":", conditionMessage(err), "\n")
cat("\nEach failure is an R error of class quibra_error_<kind>; see ?quibra_error.\n")

# --- files and connections -------------------------------------------------------

log_path <- file.path(tempdir(), "demo-log.txt.zst")
cat("\nA compressed file read line by line: the documentation text written to\n",
    log_path, " through qb_file(), then read 1000 lines at a time.\n", sep = "")
lines <- strsplit(rawToChar(text[text != as.raw(0)]), "\n", fixed = TRUE)[[1]]
con <- qb_file(log_path, "w")
writeLines(lines, con)
close(con)
cat(sprintf("  written: %s lines, %s bytes on disk\n", count(length(lines)),
            count(file.size(log_path))))
con <- qb_file(log_path, "r")   # open: readLines() goes on from where it stopped
n_lines <- 0
n_batches <- 0
longest <- ""
while (length(batch <- readLines(con, n = 1000))) {
  n_lines <- n_lines + length(batch)
  n_batches <- n_batches + 1
  long <- batch[which.max(nchar(batch, "bytes"))]
  if (nchar(long, "bytes") > nchar(longest, "bytes")) longest <- long
}
close(con)
cat(sprintf("  read:    %s lines in %d batches; the first line: \"%s\"\n",
            count(n_lines), n_batches, lines[[1]]))
cat(sprintf("  longest line: %d bytes\n", nchar(longest, "bytes")))
out <- qb_decompress_file(log_path, overwrite = TRUE, progress = FALSE)
cat(sprintf("  qb_decompress_file() wrote %s (%s bytes)\n", basename(out),
            count(file.size(out))))
unlink(c(log_path, out))
