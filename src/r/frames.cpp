// R glue of the seekable inputs: qb_read_range() and the frame listing of
// qb_frames().  The core reads the input (a raw vector, or a regular file
// opened and closed inside each core call, so nothing is open across an R
// call but the range reader, which an unwinding R call frees) in two
// passes: the size of the result from checked entries, then, once R has
// allocated it, the bytes decoded forward from the unit holding the offset.
#include <cmath>
#include <cstdint>

#include "r/binding.h"
#include "r/interrupt.h"

namespace {

const char *path_of(SEXP x) {
  return R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
}

// The source of x (a raw vector, or a path read as a file); 0 on success.
qb_status open_source(SEXP x, qb_int_source *s, void *holder) {
  if (TYPEOF(x) == RAWSXP) {
    *s = qb_int_source_memory(XLENGTH(x) ? RAW(x) : nullptr,
                              static_cast<uint64_t>(XLENGTH(x)), holder);
    return QB_OK;
  }
  return qb_int_source_file_open(path_of(x), s);
}

void close_source(SEXP x, qb_int_source *s) {
  if (TYPEOF(x) != RAWSXP) qb_int_source_file_close(s);
}

// A failure; "io" set when the file could not be opened for reading at
// offsets (missing, not a regular file, unreadable).
SEXP failure(qb_status st, bool io) {
  SEXP out = Rf_protect(qb_int_result_count(st, 0));
  if (io) Rf_setAttrib(out, Rf_install("io"), Rf_ScalarLogical(TRUE));
  Rf_unprotect(1);
  return out;
}

qb_status open_reader(SEXP x, qb_int_range_reader *r, bool *io) {
  const bool raw = TYPEOF(x) == RAWSXP;
  const qb_status st = qb_int_range_reader_open(
      r, raw && XLENGTH(x) ? RAW(x) : nullptr,
      raw ? static_cast<uint64_t>(XLENGTH(x)) : 0, raw ? nullptr : path_of(x));
  // Only the file's own opening fails with this status here.
  *io = !raw && st == QB_ERR_INVALID_ARGUMENT;
  return st;
}

struct Reading {
  qb_int_range_reader *reader;
  qb_r_clock clock;
};

void free_reading(void *data) {
  Reading *r = static_cast<Reading *>(data);
  qb_int_range_reader_free(r->reader);
  r->reader = nullptr;
}

qb_status reading_check(void *context) {
  Reading *r = static_cast<Reading *>(context);
  qb_r_clock_check(&r->clock, free_reading, r);
  return QB_OK;
}

uint64_t as_count(SEXP v) {
  const double d = Rf_asReal(v);
  return std::isfinite(d) && d >= 0 ? static_cast<uint64_t>(d) : UINT64_MAX;
}

// Frame listing: counts, then fills the columns.
struct Listing {
  double *col[4];
  R_xlen_t at;
};

int listing_visit(void *context, const qb_int_frame_entry *f) {
  Listing *l = static_cast<Listing *>(context);
  if (l->col[0]) {
    l->col[0][l->at] = static_cast<double>(f->c_off);
    l->col[1][l->at] = static_cast<double>(f->c_size);
    l->col[2][l->at] = static_cast<double>(f->d_off);
    l->col[3][l->at] = static_cast<double>(f->d_size);
  }
  l->at += 1;
  return 0;
}

}  // namespace

extern "C" {

// x: raw vector or path (checked in R); offset, length and max_output
// (Inf: none): whole numbers.  The raw vector, or list(status,
// output_bytes) of a failure with the codec name as attribute "codec".
SEXP quibra_r_read_range(SEXP x, SEXP offset, SEXP length, SEXP max_output) {
  const uint64_t from = as_count(offset), want = as_count(length);
  const uint64_t cap = as_count(max_output);
  Reading reading = {qb_int_range_reader_new(), {}};
  if (!reading.reader) return failure(QB_ERR_MEMORY, false);
  bool io = false;
  uint64_t size = 0;
  qb_r_clock_start(&reading.clock);
  const qb_int_tick tick = {reading_check, &reading};
  qb_status st = open_reader(x, reading.reader, &io);
  if (st == QB_OK)
    st = qb_int_range_reader_size(reading.reader, from, want, &tick, &size);
  if (st == QB_OK && size > cap) st = QB_ERR_OUTPUT_LIMIT;
  // Nothing of the reader lives across the allocation.
  qb_int_range_reader_free(reading.reader);
  reading.reader = nullptr;
  if (st != QB_OK) return failure(st, io);
  SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
  if (size) {
    reading.reader = qb_int_range_reader_new();
    st = reading.reader ? open_reader(x, reading.reader, &io) : QB_ERR_MEMORY;
    if (st == QB_OK)
      st = qb_int_range_reader_read(reading.reader, from, RAW(out), size, &tick);
    qb_int_range_reader_free(reading.reader);
    reading.reader = nullptr;
  }
  if (st != QB_OK) out = failure(st, io);
  Rf_unprotect(1);
  return out;
}

// list(codec, compressed_offset, compressed_size, offset, size), or
// list(status, output_bytes) of a failure.
SEXP quibra_r_frames(SEXP x) {
  void *holder = nullptr;
  qb_int_source s;
  uint32_t codec = 0;
  Listing l = {{nullptr, nullptr, nullptr, nullptr}, 0};
  qb_status st = open_source(x, &s, &holder);
  if (st != QB_OK) return failure(st, TYPEOF(x) != RAWSXP);
  st = qb_int_frames_visit(&s, &codec, listing_visit, &l);
  close_source(x, &s);
  if (st != QB_OK) return failure(st, false);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 5));
  const qb_codec_vtable *v = qb_int_registry_lookup(codec);
  SET_VECTOR_ELT(out, 0, Rf_mkString(v ? v->name : ""));
  const R_xlen_t count = l.at;
  for (int i = 0; i < 4; ++i) {
    SEXP col = Rf_allocVector(REALSXP, count);
    SET_VECTOR_ELT(out, i + 1, col);
    l.col[i] = REAL(col);
  }
  l.at = 0;
  st = open_source(x, &s, &holder);
  if (st == QB_OK) {
    st = qb_int_frames_visit(&s, &codec, listing_visit, &l);
    close_source(x, &s);
  }
  if (st != QB_OK || l.at != count) {
    Rf_unprotect(1);
    return qb_int_result_count(st != QB_OK ? st : QB_ERR_INVALID_DATA, 0);
  }
  Rf_unprotect(1);
  return out;
}

}  // extern "C"
