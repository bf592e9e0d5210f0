# The companion package quibra.extra registers codecs in the session that
# loads it, so these tests never load it here: whatever needs it runs in a
# child R process.

# TRUE when quibra.extra is installed, found without loading it.
companion_installed <- function() {
  nzchar(system.file(package = "quibra.extra"))
}

skip_without_companion <- function() {
  skip_if_not(companion_installed(), "quibra.extra is not installed")
}

# Runs `code` (a string of R code) in a child R process that has loaded
# quibra.extra, with this session's library paths; returns its exit status
# with what it printed as the attribute "output".
run_with_companion <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(quibra.extra))", code),
             script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(
    rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  status <- attr(out, "status")
  structure(if (is.null(status)) 0L else as.integer(status), output = out)
}
