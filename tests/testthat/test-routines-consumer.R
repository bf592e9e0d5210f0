# Another compiled module reaches the function table through R's registry of
# callable routines and registers a codec of its own.  Runs in a separate R
# process, since a registration lasts as long as the process.

consumer_source <- '
#include <string.h>
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <quibra.h>

typedef const qb_api *(*get_api_fn)(int32_t);

static const char placeholder = 0;

static qb_status pt_encoder_new(void **out, const qb_encoder_options *o) {
  (void)o;
  *out = (void *)&placeholder;
  return QB_OK;
}
static qb_status pt_decoder_new(void **out, const qb_decoder_options *o) {
  (void)o;
  *out = (void *)&placeholder;
  return QB_OK;
}
static qb_status pt_process(void *state, qb_io *io, int32_t mode) {
  uint64_t left = io->src_size - io->src_pos, room = io->dst_size - io->dst_pos;
  uint64_t n = left < room ? left : room;
  (void)state;
  if (n) {
    memcpy(io->dst + io->dst_pos, io->src + io->src_pos, n);
    io->src_pos += n;
    io->dst_pos += n;
  }
  if (io->src_pos < io->src_size) return QB_NEED_OUTPUT;
  return mode == QB_FINISH ? QB_STREAM_END : QB_NEED_INPUT;
}
static void pt_free(void *state) { (void)state; }

static const qb_codec_vtable passthru = {
  sizeof(qb_codec_vtable), 1024, "consumer-passthru", NULL, "consumer",
  0, 0, 0, QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE,
  NULL, 0, 0, NULL,
  pt_encoder_new, pt_process, NULL, pt_free,
  pt_decoder_new, pt_process, NULL, pt_free,
  NULL, 0, 0
};

static const qb_api *table(int version) {
  get_api_fn get = (get_api_fn)R_GetCCallable("quibra", "quibra_get_api");
  return get(version);
}

SEXP consumer_register(void) {
  return ScalarInteger(table(1)->register_codec(&passthru));
}

SEXP consumer_api_fields(SEXP version) {
  const qb_api *api = table(asInteger(version));
  SEXP out;
  if (!api) return R_NilValue;
  out = allocVector(INTSXP, 2);
  INTEGER(out)[0] = (int)api->abi_version;
  INTEGER(out)[1] = (int)api->struct_size;
  return out;
}
'

consumer_script <- '
args <- commandArgs(trailingOnly = TRUE)
library(quibra)
rcall <- function(name, ...) .Call(get(name, envir = asNamespace("quibra")), ...)
dyn.load(args[[1]])
out <- list()
out$api1 <- .Call("consumer_api_fields", 1L)
out$api2 <- .Call("consumer_api_fields", 2L)
out$rows_before <- length(rcall("quibra_codec_table")[[1]])
out$generation_before <- rcall("quibra_registry_generation")
out$register <- .Call("consumer_register")
out$register_again <- .Call("consumer_register")
out$table <- rcall("quibra_codec_table")
out$generation_after <- rcall("quibra_registry_generation")
out$available <- rcall("quibra_codec_available", "consumer-passthru")
x <- as.raw(0:255)
out$compressed <- rcall("quibra_compress", x, "consumer-passthru", NULL)
out$decompressed <- rcall("quibra_decompress", out$compressed$bytes,
                          "consumer-passthru", 0, 0L)
out$stream <- rcall("quibra_test_stream", x, "consumer-passthru", FALSE, 1, 1,
                    0, 0L, 0, NULL, TRUE, TRUE, NULL)
saveRDS(out, args[[2]])
'

test_that("a codec registered from another module joins the codec table", {
  dir <- tempfile("consumer")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(consumer_source, file.path(dir, "consumer.c"))
  writeLines(consumer_script, file.path(dir, "run.R"))
  include <- system.file("include", package = "quibra")
  expect_true(file.exists(file.path(include, "quibra.h")))

  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  r_bin <- file.path(R.home("bin"), "R")
  log <- suppressWarnings(system2(
    r_bin, c("CMD", "SHLIB", "-o", "consumer.so", "consumer.c"),
    env = paste0("PKG_CPPFLAGS=-I", shQuote(include)),
    stdout = TRUE, stderr = TRUE))
  expect_true(file.exists("consumer.so"), info = paste(log, collapse = "\n"))

  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", "run.R", file.path(dir, "consumer.so"),
      file.path(dir, "out.rds")),
    env = paste0("R_LIBS=", shQuote(libs)), stdout = TRUE, stderr = TRUE))
  expect_true(file.exists("out.rds"), info = paste(log, collapse = "\n"))
  out <- readRDS("out.rds")

  expect_identical(out$api1, c(1L, 168L))
  expect_null(out$api2)
  expect_identical(out$register, 0L)
  expect_identical(out$register_again, 4L)
  expect_identical(out$generation_after, out$generation_before + 1)
  expect_true(out$available)

  t <- out$table
  n <- out$rows_before + 1L
  expect_identical(unique(lengths(t)), n)
  row <- lapply(t, `[[`, n)
  expect_identical(row[[1]], "consumer-passthru")
  expect_identical(unlist(row[2:4]), c(TRUE, TRUE, TRUE))
  expect_true(all(is.na(unlist(row[5:9]))))
  expect_identical(unlist(row[10:11]), c(FALSE, FALSE))
  expect_identical(row[[12]], NA_character_)
  expect_identical(row[[13]], "consumer")

  x <- as.raw(0:255)
  expect_identical(out$compressed$status, 3L)
  expect_identical(out$compressed$bytes, x)
  expect_identical(out$decompressed$status, 3L)
  expect_identical(out$decompressed$bytes, x)
  expect_identical(out$stream$status, 3L)
  expect_identical(out$stream$bytes, x)
})
