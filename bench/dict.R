# zstd dictionaries on many small records: 20,000 JSON records of 100 to
# 1,000 bytes (generated from a fixed seed), each compressed alone without a
# dictionary, with a 110 KiB dictionary trained on 2,000 other records, and
# by `zstd -D` with the same dictionary at the same level.  Sizes are totals;
# times are the CPU time of qb_compress_each() over all records, the
# variants interleaved and repeated, medians reported.
#
# Usage: Rscript bench/dict.R OUT_DIR
# QB_BENCH_DICT_RECORDS overrides the number of records, QB_BENCH_REPS the
# repetitions.

args <- commandArgs(TRUE)
out_dir <- if (length(args)) args[[1]] else "build/bench"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
n_records <- as.integer(Sys.getenv("QB_BENCH_DICT_RECORDS", "20000"))
reps <- as.integer(Sys.getenv("QB_BENCH_REPS", "5"))
level <- 3L
suppressPackageStartupMessages(library(quibra))

# ---- records ---------------------------------------------------------------

make_records <- function(n, seed) {
  set.seed(seed)
  first <- c("Ana", "Ben", "Chloe", "Dmitri", "Emeka", "Fatima", "Goro",
             "Hana", "Ivan", "Jun", "Kofi", "Lena", "Mateo", "Nadia")
  last <- c("Silva", "Okafor", "Tanaka", "Novak", "Haddad", "Larsen",
            "Moreau", "Kowalski", "Nguyen", "Garcia", "Schmidt", "Rossi")
  events <- c("page_view", "add_to_cart", "checkout", "login", "logout",
              "search", "review_posted", "refund_requested")
  paths <- c("/", "/products", "/products/%d", "/cart", "/checkout",
             "/account/orders", "/search?q=%s", "/help/articles/%d")
  agents <- c("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
              "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
              "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0")
  countries <- c("PT", "NG", "JP", "CZ", "LB", "DK", "FR", "PL", "VN", "MX",
                 "DE", "IT")
  products <- c("wireless mouse", "usb-c cable", "desk lamp", "notebook",
                "water bottle", "running shoes", "coffee grinder",
                "headphones", "backpack", "phone case")
  words <- c("the", "order", "arrived", "late", "but", "works", "great",
             "would", "buy", "again", "quality", "is", "fine", "price",
             "too", "high", "fast", "delivery", "broken", "box", "thanks")
  out <- character(0)
  i <- 0L
  while (length(out) < n) {
    i <- i + 1L
    k <- sample(0:5, 1)
    items <- if (k == 0) "[]" else paste0("[", paste(sprintf(
      '{"sku": "SKU-%05d", "name": "%s", "qty": %d, "price": %.2f}',
      sample(1:99999, k), sample(products, k, TRUE), sample(1:4, k, TRUE),
      round(runif(k, 2, 300), 2)), collapse = ", "), "]")
    nw <- sample(0:50, 1)
    note <- paste(sample(words, nw, TRUE), collapse = " ")
    rec <- sprintf(paste0(
      '{"id": %d, "ts": "2026-%02d-%02dT%02d:%02d:%02dZ", ',
      '"user": {"id": %d, "name": "%s %s", "email": "%s.%s@example.com"}, ',
      '"event": "%s", "path": "%s", "status": %d, "latency_ms": %d, ',
      '"country": "%s", "agent": "%s", "items": %s, "note": "%s"}'),
      seed * 1e6 + i, sample(1:12, 1), sample(1:28, 1), sample(0:23, 1),
      sample(0:59, 1), sample(0:59, 1), sample(1:500000, 1),
      f <- sample(first, 1), l <- sample(last, 1), tolower(f), tolower(l),
      sample(events, 1),
      sub("%d", sample(1:9999, 1), sub("%s", sample(words, 1), sample(paths, 1),
                                       fixed = TRUE), fixed = TRUE),
      sample(c(200L, 200L, 200L, 201L, 304L, 404L, 500L), 1),
      sample(3:900, 1), sample(countries, 1),
      if (runif(1) < 0.5) sample(agents, 1) else "", items, note)
    if (nchar(rec) >= 100 && nchar(rec) <= 1000) out <- c(out, rec)
  }
  out
}

records <- lapply(make_records(n_records, 26), charToRaw)
training <- lapply(make_records(2000, 27), charToRaw)

cpu <- function(expr) {
  t <- proc.time()
  force(expr)
  d <- proc.time() - t
  d[["user.self"]] + d[["sys.self"]]
}

t_train <- cpu(dict <- qb_dict_train(training, size = 112640))

# ---- quibra -------------------------------------------------------------

plain <- qb_compress_each(records, "zstd", level = level)
with_dict <- qb_compress_each(records, "zstd", level = level, dict = dict)
stopifnot(identical(qb_decompress_each(with_dict, dict = dict), records))
times <- list(plain = numeric(0), dict = numeric(0), decode_plain = numeric(0),
              decode_dict = numeric(0))
for (r in seq_len(reps)) {
  times$plain <- c(times$plain, cpu(qb_compress_each(records, "zstd",
                                                     level = level)))
  times$dict <- c(times$dict, cpu(qb_compress_each(records, "zstd",
                                                   level = level,
                                                   dict = dict)))
  times$decode_plain <- c(times$decode_plain, cpu(qb_decompress_each(plain)))
  times$decode_dict <- c(times$decode_dict,
                         cpu(qb_decompress_each(with_dict, dict = dict)))
}
med <- vapply(times, median, numeric(1))

# ---- zstd -D --------------------------------------------------------------

cli_size <- NA_real_
if (nzchar(Sys.which("zstd"))) {
  dir <- tempfile("dict-bench")
  dir.create(dir)
  dict_path <- file.path(dir, "records.dict")
  writeBin(as.raw(dict), dict_path)
  rec_dir <- file.path(dir, "records")
  dir.create(rec_dir)
  for (i in seq_along(records)) {
    writeBin(records[[i]], file.path(rec_dir, sprintf("r%06d", i)))
  }
  status <- system2("zstd", c("-q", "-f", sprintf("-%d", level), "-D",
                              dict_path, "-r", rec_dir),
                    stdout = FALSE, stderr = FALSE)
  if (identical(status, 0L)) {
    zst <- list.files(rec_dir, pattern = "\\.zst$", full.names = TRUE)
    if (length(zst) == length(records)) cli_size <- sum(file.size(zst))
  }
  unlink(dir, recursive = TRUE)
}

# ---- report ----------------------------------------------------------------

input <- sum(lengths(records))
size_plain <- sum(lengths(plain))
size_dict <- sum(lengths(with_dict))
per_us <- function(s) s / length(records) * 1e6
rows <- data.frame(
  variant = c("quibra, no dictionary", "quibra, dictionary",
              "zstd -D, same dictionary"),
  bytes = c(size_plain, size_dict, cli_size),
  ratio = round(input / c(size_plain, size_dict, cli_size), 2),
  compress_us_per_record = c(round(per_us(med[["plain"]]), 2),
                             round(per_us(med[["dict"]]), 2), NA),
  decompress_us_per_record = c(round(per_us(med[["decode_plain"]]), 2),
                               round(per_us(med[["decode_dict"]]), 2), NA))
write.csv(rows, file.path(out_dir, "dict.csv"), row.names = FALSE)

goal <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
size_goal <- size_dict / size_plain
time_goal <- med[["dict"]] / med[["plain"]]
cli_goal <- size_dict / cli_size
md <- c(
  "## zstd dictionaries: many small records",
  "",
  sprintf("%s JSON records of 100 to 1,000 bytes (%s bytes in all), each compressed alone at level %d; dictionary of %s bytes (id %s) trained on 2,000 other records in %.2f s of CPU time. Times: CPU time of qb_compress_each() / qb_decompress_each() over all records, median of %d interleaved rounds.",
          format(length(records), big.mark = ","),
          format(input, big.mark = ","), level,
          format(length(as.raw(dict)), big.mark = ","),
          format(dict$id, scientific = FALSE), t_train, reps),
  "",
  "| variant | bytes | ratio | compress (us/record) | decompress (us/record) |",
  "|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s |", rows$variant,
          format(rows$bytes, big.mark = ","), rows$ratio,
          ifelse(is.na(rows$compress_us_per_record), "",
                 rows$compress_us_per_record),
          ifelse(is.na(rows$decompress_us_per_record), "",
                 rows$decompress_us_per_record)),
  "",
  sprintf("- size with the dictionary / without: %.3f (goal <= 0.5: %s)",
          size_goal, goal(size_goal <= 0.5)),
  sprintf("- compression time with the dictionary / without: %.3f (goal <= 1: %s)",
          time_goal, goal(time_goal <= 1)),
  sprintf("- quibra's size / zstd -D's: %.4f (goal within 5%%: %s)",
          cli_goal, goal(abs(cli_goal - 1) <= 0.05)))
writeLines(md, file.path(out_dir, "dict.md"))
writeLines(md)
