// R glue of checkpoint indexes (qb_index(), qb_index_read(),
// qb_index_write(), qb_read_range(index = )).  An index is a raw vector of
// its stored form; it comes back from R on every use and is checked in full
// against the file each time (qb_int_ckpt_open), so a forged, damaged or
// stale one is an error status, never a wrong read.  The core's builder and
// reader, and the file being read, belong to an external pointer with a
// finalizer for the length of a call, so that an interrupt between steps
// leaks nothing.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "r/binding.h"
#include "r/interrupt.h"
// After the R headers, as binding.h includes the core's.
#include "deflate/checkpoints.h"

namespace {

// What one call holds.
struct Work {
  qb_int_source source;   // a file, or memory
  int file_open;
  void *holder;
  qb_int_ckpt_build *build;
  qb_int_range_reader *range;
  qb_int_ckpt_par *par;
  FILE *out;        // a file being written
  int out_errno;    // of its failed write
  qb_r_clock clock;
};

void release(Work *w) {
  // The workers first: they read the source.
  qb_int_ckpt_par_free(w->par);
  w->par = nullptr;
  if (w->out) std::fclose(w->out);
  w->out = nullptr;
  if (w->file_open) qb_int_source_file_close(&w->source);
  w->file_open = 0;
  qb_int_ckpt_build_free(w->build);
  w->build = nullptr;
  qb_int_range_reader_free(w->range);
  w->range = nullptr;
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

// With workers running, an unwinding R stops them before it goes on.
void release_now(void *context) { release(static_cast<Work *>(context)); }

qb_status tick_workers(void *context) {
  Work *w = static_cast<Work *>(context);
  qb_r_clock_check(&w->clock, release_now, w);
  return QB_OK;
}

qb_status write_out(void *context, const uint8_t *data, uint64_t n) {
  Work *w = static_cast<Work *>(context);
  if (std::fwrite(data, 1, static_cast<size_t>(n), w->out) == n) return QB_OK;
  w->out_errno = errno ? errno : EIO;
  return QB_ERR_INTERNAL;
}

// The limits of a decode, judged from a checked index before any output:
// what one thread would find once it had decoded that far.
qb_status judge_limits(const qb_int_ckpt_index *ix, SEXP max_output,
                       SEXP max_ratio) {
  const double most = Rf_asReal(max_output), ratio = Rf_asReal(max_ratio);
  const double out = static_cast<double>(ix->output_size);
  // Inf (the R functions) or 0 (stream settings): no limit.
  if (std::isfinite(most) && most > 0 && out > most)
    return QB_ERR_OUTPUT_LIMIT;
  if (std::isfinite(ratio) && ratio > 0 &&
      out > ratio * static_cast<double>(ix->file_size))
    return QB_ERR_RATIO_LIMIT;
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

// The source of x and its index, checked against it.
qb_status open_index(Work *w, SEXP x, SEXP index, qb_int_ckpt_index *ix) {
  const qb_status st = open_source(w, x);
  if (st != QB_OK) return st;
  return qb_int_ckpt_open(XLENGTH(index) ? RAW(index) : nullptr,
                          static_cast<uint64_t>(XLENGTH(index)), &w->source,
                          ix);
}

uint64_t as_count(SEXP v) {
  const double d = Rf_asReal(v);
  return std::isfinite(d) && d >= 0 ? static_cast<uint64_t>(d) : UINT64_MAX;
}

uint32_t codec_id(SEXP name) {
  const char *s = CHAR(STRING_ELT(name, 0));
  return std::strcmp(s, "auto") == 0 ? 0 : qb_codec_lookup(s);
}

// A raw vector of n bytes, or R_NilValue when R cannot allocate it (an
// index that claims more output than memory holds is an error of class
// memory, not an unclassed R error).
SEXP try_alloc(void *n) {
  return Rf_allocVector(RAWSXP, *static_cast<R_xlen_t *>(n));
}
SEXP no_alloc(SEXP, void *) { return R_NilValue; }
SEXP alloc_raw(uint64_t n) {
  if (n > static_cast<uint64_t>(R_XLEN_T_MAX)) return R_NilValue;
  R_xlen_t len = static_cast<R_xlen_t>(n);
  return R_tryCatchError(try_alloc, &len, no_alloc, nullptr);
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
// "zlib" or "deflate-raw" (checked in R); spacing: bytes; gzi: NULL, or
// the bytes of a .gzi file of x (a BGZF file) to take the index from.  The
// index (a raw vector), or list(status, output_bytes).
SEXP quibra_r_index_build(SEXP x, SEXP codec, SEXP spacing, SEXP gzi) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_status st = open_source(w, x);
  if (st == QB_OK) st = qb_int_ckpt_build_new(&w->build);
  const qb_int_tick t = {tick, w};
  if (st == QB_OK && TYPEOF(gzi) == RAWSXP)
    st = qb_int_ckpt_build_gzi(w->build, XLENGTH(gzi) ? RAW(gzi) : nullptr,
                               static_cast<uint64_t>(XLENGTH(gzi)),
                               &w->source);
  else if (st == QB_OK)
    st = qb_int_ckpt_build_run(w->build, &w->source, codec_id(codec),
                               as_count(spacing), &t);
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
  qb_status st = open_index(w, x, index, &ix);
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
  qb_status st = open_index(w, x, index, &ix);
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

// Output [offset, offset + length) of x through index (the core's one way
// to an offset, with the checkpoint kind of index), or list(status,
// output_bytes).
SEXP quibra_r_index_read(SEXP x, SEXP index, SEXP offset, SEXP length) {
  const uint64_t from = as_count(offset), want = as_count(length);
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  w->range = qb_int_range_reader_new();
  if (!w->range) return failure(owner, QB_ERR_MEMORY);
  const bool raw = TYPEOF(x) == RAWSXP;
  qb_status st = qb_int_range_reader_open_checkpoints(
      w->range, raw && XLENGTH(x) ? RAW(x) : nullptr,
      raw ? static_cast<uint64_t>(XLENGTH(x)) : 0,
      raw ? nullptr : R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0))),
      XLENGTH(index) ? RAW(index) : nullptr,
      static_cast<uint64_t>(XLENGTH(index)));
  const qb_int_tick t = {tick, w};
  uint64_t n = 0;
  if (st == QB_OK) st = qb_int_range_reader_size(w->range, from, want, &t, &n);
  if (st != QB_OK) return failure(owner, st);
  // Sized from a checked index: no more output than its entries allow.
  SEXP out = Rf_protect(alloc_raw(n));
  if (out == R_NilValue) {
    Rf_unprotect(1);
    return failure(owner, QB_ERR_MEMORY);
  }
  st = qb_int_range_reader_read(w->range, from, n ? RAW(out) : nullptr, n, &t);
  if (st != QB_OK) {
    Rf_unprotect(1);
    return failure(owner, st);
  }
  work_finalizer(owner);
  Rf_unprotect(2);
  return out;
}

// The whole output of x through index on `threads` workers (max_output
// and max_ratio: doubles, Inf for none), or list(status, output_bytes).
SEXP quibra_r_index_decode(SEXP x, SEXP index, SEXP threads, SEXP max_output,
                           SEXP max_ratio) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_int_ckpt_index ix;
  qb_status st = open_index(w, x, index, &ix);
  if (st == QB_OK) st = judge_limits(&ix, max_output, max_ratio);
  if (st == QB_OK) st = qb_int_ckpt_par_new(&w->par);
  if (st != QB_OK) return failure(owner, st);
  SEXP out = Rf_protect(alloc_raw(ix.output_size));
  if (out == R_NilValue) {
    Rf_unprotect(1);
    return failure(owner, QB_ERR_MEMORY);
  }
  const qb_int_tick t = {tick_workers, w};
  static uint8_t empty;
  st = qb_int_ckpt_par_decode(w->par, &ix, &w->source, Rf_asInteger(threads),
                              ix.output_size ? RAW(out) : &empty, nullptr,
                              nullptr, &t);
  if (st != QB_OK) {
    Rf_unprotect(1);
    return failure(owner, st);
  }
  work_finalizer(owner);
  Rf_unprotect(2);
  return out;
}

// input through index into the file output on `threads` workers:
// list(status, output_bytes, input_bytes, io_error, codec) as the file commands
// report (status QB_STREAM_END on success; io_error NULL or a message).
SEXP quibra_r_index_decode_file(SEXP input, SEXP output, SEXP index,
                                SEXP threads, SEXP max_output, SEXP max_ratio) {
  Work *w = nullptr;
  SEXP owner = new_work(&w);
  if (!w) return failure(owner, QB_ERR_MEMORY);
  qb_int_ckpt_index ix = {};
  qb_status st = open_index(w, input, index, &ix);
  if (st == QB_OK) st = judge_limits(&ix, max_output, max_ratio);
  if (st == QB_OK) st = qb_int_ckpt_par_new(&w->par);
  const char *io_error = nullptr;
  if (st == QB_OK) {
    w->out = std::fopen(
        R_ExpandFileName(Rf_translateChar(STRING_ELT(output, 0))), "wb");
    if (!w->out) io_error = std::strerror(errno);
  }
  const qb_int_tick t = {tick_workers, w};
  if (st == QB_OK && !io_error) {
    st = qb_int_ckpt_par_decode(w->par, &ix, &w->source,
                                Rf_asInteger(threads), nullptr, write_out, w,
                                &t);
    if (w->out_errno) io_error = std::strerror(w->out_errno);
    if (!io_error && std::fclose(w->out) != 0) io_error = std::strerror(errno);
    w->out = nullptr;
  }
  const qb_codec_vtable *v =
      ix.codec ? qb_int_registry_lookup(ix.codec) : nullptr;
  SEXP r = Rf_protect(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(r, 0, Rf_ScalarInteger(st == QB_OK ? QB_STREAM_END : st));
  SET_VECTOR_ELT(r, 1, Rf_ScalarReal(st == QB_OK ? static_cast<double>(ix.output_size) : 0));
  SET_VECTOR_ELT(r, 2, Rf_ScalarReal(st == QB_OK ? static_cast<double>(ix.file_size) : 0));
  SET_VECTOR_ELT(r, 3, io_error ? Rf_mkString(io_error) : R_NilValue);
  SET_VECTOR_ELT(r, 4, v ? Rf_mkString(v->name) : R_NilValue);
  SEXP names = Rf_allocVector(STRSXP, 5);
  Rf_setAttrib(r, R_NamesSymbol, names);
  SET_STRING_ELT(names, 4, Rf_mkChar("codec"));
  SET_STRING_ELT(names, 0, Rf_mkChar("status"));
  SET_STRING_ELT(names, 1, Rf_mkChar("output_bytes"));
  SET_STRING_ELT(names, 2, Rf_mkChar("input_bytes"));
  SET_STRING_ELT(names, 3, Rf_mkChar("io_error"));
  work_finalizer(owner);
  Rf_unprotect(2);
  return r;
}

}  // extern "C"
