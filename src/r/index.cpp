// R glue of checkpoint indexes (qb_index(), qb_index_read(),
// qb_index_write(), qb_read_range(index = )).  An index is a raw vector of
// its stored form; it comes back from R on every use and is checked in full
// against the file each time (qb_int_ckpt_open), so a forged, damaged or
// stale one is an error status, never a wrong read.  The core's builder and
// reader, and the file being read, belong to an external pointer with a
// finalizer for the length of a call, so that an interrupt between steps
// leaks nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deflate/checkpoints.h"
#include "r/binding.h"
#include "r/interrupt.h"

namespace {

// What one call holds.
struct Work {
  qb_int_source source;   // a file, or memory
  int file_open;
  void *holder;
  qb_int_ckpt_build *build;
  qb_int_ckpt_reader *reader;
  qb_r_clock clock;
};

void release(Work *w) {
  if (w->file_open) qb_int_source_file_close(&w->source);
  w->file_open = 0;
  qb_int_ckpt_build_free(w->build);
  w->build = nullptr;
  qb_int_ckpt_reader_free(w->reader);
  w->reader = nullptr;
}

void work_finalizer(SEXP owner) {
  Work *w = static_cast<Work *>(R_ExternalPtrAddr(owner));
  if (!w) return;
  R_ClearExternalPtr(owner);
  release(w);
  std::free(w);
}

// A protected owner of a new Work record (null on allocation failure).
SEXP new_work(Work **out) {
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, work_finalizer, TRUE);
  Work *w = static_cast<Work *>(std::calloc(1, sizeof(Work)));
  if (w) {
    R_SetExternalPtrAddr(owner, w);
    qb_r_clock_start(&w->clock);
  }
  *out = w;
  return owner;
}

void done(SEXP owner) {
  work_finalizer(owner);
  Rf_unprotect(1);
}

qb_status tick(void *context) {
  qb_r_clock_check(&static_cast<Work *>(context)->clock, nullptr, nullptr);
  return QB_OK;
}

// x: a raw vector or a path (checked in R).
qb_status open_source(Work *w, SEXP x) {
  if (TYPEOF(x) == RAWSXP) {
    w->source = qb_int_source_memory(XLENGTH(x) ? RAW(x) : nullptr,
                                     static_cast<uint64_t>(XLENGTH(x)),
                                     &w->holder);
    return QB_OK;
  }
  const qb_status st = qb_int_source_file_open(
      R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0))), &w->source);
  w->file_open = st == QB_OK;
  return st;
}

uint64_t as_count(SEXP v) {
  const double d = Rf_asReal(v);
  return std::isfinite(d) && d >= 0 ? static_cast<uint64_t>(d) : UINT64_MAX;
}

uint32_t codec_id(SEXP name) {
  const char *s = CHAR(STRING_ELT(name, 0));
  return std::strcmp(s, "auto") == 0 ? 0 : qb_codec_lookup(s);
}

SEXP built(Work *w) {
  const uint64_t n = qb_int_ckpt_build_size(w->build);
  SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n));
  qb_int_ckpt_build_copy(w->build, RAW(out));
  return out;
}

SEXP failure(SEXP owner, qb_status st) {
  SEXP r = Rf_protect(qb_int_result_count(st, 0));
  work_finalizer(owner);
  Rf_unprotect(2);
  return r;
}

}  // namespace

extern "C" {

// x: a raw vector or path; codec: "auto" (gzip or zlib, detected), "gzip",
// "zlib" or "deflate-raw" (checked in R); spacing: bytes.  The index (a raw vector), or
// list(status, output_bytes).
SEXP quibra_r_index_build(SEXP x, SEXP codec, SEXP spacing) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_status st = open_source(w, x);
  if (st == QB_OK) st = qb_int_ckpt_build_new(&w->build);
  const qb_int_tick t = {tick, w};
  if (st == QB_OK)
    st = qb_int_ckpt_build_run(w->build, &w->source,
                               codec_id(codec),
                               as_count(spacing), &t);
  if (st != QB_OK) return failure(owner, st);
  SEXP out = built(w);
  done(owner);
  return out;
}

// gzi: the bytes of a .gzi file; x: the BGZF file.  The index, or
// list(status, output_bytes).
SEXP quibra_r_index_from_gzi(SEXP gzi, SEXP x) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_status st = open_source(w, x);
  if (st == QB_OK) st = qb_int_ckpt_build_new(&w->build);
  if (st == QB_OK)
    st = qb_int_ckpt_build_gzi(w->build, XLENGTH(gzi) ? RAW(gzi) : nullptr,
                               static_cast<uint64_t>(XLENGTH(gzi)),
                               &w->source);
  if (st != QB_OK) return failure(owner, st);
  SEXP out = built(w);
  done(owner);
  return out;
}

// index: a raw vector (checked in R); x: its file.  list(codec id, file
// size, output size, spacing, checkpoints, block list) when the index is
// this file's, else list(status, output_bytes).
SEXP quibra_r_index_check(SEXP index, SEXP x) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_int_ckpt_index ix;
  qb_status st = open_source(w, x);
  if (st == QB_OK)
    st = qb_int_ckpt_open(XLENGTH(index) ? RAW(index) : nullptr,
                          static_cast<uint64_t>(XLENGTH(index)), &w->source,
                          &ix);
  if (st != QB_OK) return failure(owner, st);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 6));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(static_cast<int>(ix.codec)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(ix.file_size)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(ix.output_size)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(ix.spacing)));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(ix.count)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(
                             (ix.flags & QB_INT_CKPT_FLAG_BLOCKS) != 0));
  Rf_unprotect(1);
  done(owner);
  return out;
}

// The .gzi bytes of a BGZF block list (checked against x), or
// list(status, output_bytes).
SEXP quibra_r_index_gzi(SEXP index, SEXP x) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_int_ckpt_index ix;
  uint64_t n = 0;
  qb_status st = open_source(w, x);
  if (st == QB_OK)
    st = qb_int_ckpt_open(XLENGTH(index) ? RAW(index) : nullptr,
                          static_cast<uint64_t>(XLENGTH(index)), &w->source,
                          &ix);
  if (st == QB_OK) st = qb_int_ckpt_gzi(&ix, nullptr, &n);
  if (st != QB_OK) return failure(owner, st);
  // The file is no longer needed; the index is R's and stays put.
  release(w);
  SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
  qb_int_ckpt_gzi(&ix, RAW(out), &n);
  Rf_unprotect(1);
  done(owner);
  return out;
}

// Output [offset, offset + length) of x through index, or list(status,
// output_bytes).
SEXP quibra_r_index_read(SEXP x, SEXP index, SEXP offset, SEXP length) {
  const uint64_t from = as_count(offset), want = as_count(length);
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_int_ckpt_index ix;
  qb_status st = open_source(w, x);
  if (st == QB_OK)
    st = qb_int_ckpt_open(XLENGTH(index) ? RAW(index) : nullptr,
                          static_cast<uint64_t>(XLENGTH(index)), &w->source,
                          &ix);
  if (st == QB_OK) st = qb_int_ckpt_reader_new(&w->reader);
  if (st != QB_OK) return failure(owner, st);
  // Sized from a checked index: no more output than its entries allow.
  const uint64_t n = qb_int_ckpt_range_size(&ix, from, want);
  SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
  const qb_int_tick t = {tick, w};
  st = qb_int_ckpt_read(w->reader, &ix, &w->source, from, n,
                        n ? RAW(out) : nullptr, &t);
  if (st != QB_OK) {
    Rf_unprotect(1);
    return failure(owner, st);
  }
  work_finalizer(owner);
  Rf_unprotect(2);
  return out;
}

}  // extern "C"
