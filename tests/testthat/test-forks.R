# Worker threads across fork(): a forked child must never wait for the
# parent's workers.  Each case runs in a child R process under a time limit
# (a hang is a failed run, never a timed assertion).

fork_child <- function(code) {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(sprintf(".libPaths(%s)",
                       paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(quibra))", code), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  script, stdout = TRUE, stderr = TRUE,
                                  timeout = 120))
  status <- attr(out, "status")
  list(ok = is.null(status) || status == 0, out = out)
}

fork_cases <- list(
  mclapply = c(
    "x <- rep(charToRaw(paste(1:20000, collapse = ' ')), 40)",
    "z <- qb_compress(x, 'zstd', threads = 2)",
    "r <- parallel::mclapply(1:4, function(i)",
    "  qb_compress(x, 'zstd', threads = 2), mc.cores = 2)",
    "stopifnot(all(vapply(r, function(z) identical(qb_decompress(z), x), NA)))",
    "cat('done\\n')"),
  fork_cluster = c(
    "x <- rep(charToRaw(paste(1:20000, collapse = ' ')), 40)",
    "z <- qb_compress(x, 'zstd', threads = 2)",
    "cl <- parallel::makeForkCluster(2)",
    "r <- parallel::parLapply(cl, 1:2, function(i)",
    "  qb_compress(x, 'zstd', threads = 2))",
    "parallel::stopCluster(cl)",
    "stopifnot(all(vapply(r, function(z) identical(qb_decompress(z), x), NA)))",
    "cat('done\\n')"),
  encoder_fresh_frame = c(
    "x <- rep(charToRaw(paste(1:20000, collapse = ' ')), 40)",
    "z <- qb_compress(x, 'zstd', threads = 2)",
    "e <- qb_encoder('zstd', threads = 2)",
    "r <- parallel::mclapply(1:2, function(i)",
    "  qb_stream_process(e, x, finish = TRUE), mc.cores = 2)",
    "stopifnot(all(vapply(r, function(z) identical(qb_decompress(z), x), NA)))",
    "cat('done\\n')"),
  encoder_mid_frame = c(
    "x <- rep(charToRaw(paste(1:20000, collapse = ' ')), 40)",
    "e <- qb_encoder('zstd', threads = 2)",
    "invisible(qb_stream_process(e, x))",
    "r <- parallel::mclapply(1:2, function(i) tryCatch({",
    "  qb_stream_process(e, x, finish = TRUE); 'no error'",
    "}, quibra_error = function(err) class(err)[[1]]), mc.cores = 2)",
    "stopifnot(all(unlist(r) == 'quibra_error_unsupported'))",
    "cat('done\\n')"),
  # A connection reading frames, forked with its next batch at work: the
  # children read on (or close) without the parent's workers.
  reader_mid_file = c(
    "x <- rep(charToRaw(paste(1:20000, collapse = ' ')), 300)",
    "path <- tempfile(fileext = '.zst')",
    "writeBin(qb_compress(x, 'zstd', frame_size = 2^18), path)",
    "con <- qb_file(path, 'rb', threads = 2)",
    "head <- readBin(con, 'raw', 2e6)",
    "r <- parallel::mclapply(1:2, function(i) {",
    "  if (i == 2) { close(con); return(TRUE) }",
    "  identical(c(head, readBin(con, 'raw', length(x))), x)",
    "}, mc.cores = 2)",
    "stopifnot(isTRUE(r[[1]]), isTRUE(r[[2]]))",
    "stopifnot(identical(c(head, readBin(con, 'raw', length(x))), x))",
    "close(con)",
    "cat('done\\n')")
)

test_that("forked children compress with threads after the parent did", {
  for (name in names(fork_cases)) {
    res <- fork_child(fork_cases[[name]])
    expect_true(res$ok, info = paste(name, paste(res$out, collapse = "\n")))
    expect_identical(tail(res$out, 1), "done",
                     info = paste(name, paste(res$out, collapse = "\n")))
  }
})
