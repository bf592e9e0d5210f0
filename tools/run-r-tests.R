# Runs a testthat suite against the installed package and prints one line
# "R: N passed, M failed" (test blocks, a block fails on any failure or error).
# Arguments: the test folder (default tests/testthat) and the package
# (default quibra; the companion's suite passes quibra.extra).
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1L) args[[1]] else "tests/testthat"
pkg <- if (length(args) >= 2L) args[[2]] else "quibra"
suppressPackageStartupMessages(library(testthat))
# Every file runs and every failure is reported: no stop after the tenth.
options(testthat.progress.max_fails = Inf)
res <- testthat::test_dir(dir, package = pkg, load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE,
                                                                  max_failures = Inf),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
cat(sprintf("R: %d passed, %d failed\n", sum(!bad), sum(bad)))
quit(status = if (any(bad)) 1L else 0L)
