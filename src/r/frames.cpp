// R glue of the seekable inputs: qb_read_range() and the frame listing of
// qb_frames().  The core reads the input (a raw vector, or a file opened
// and closed inside each core call, so nothing is open across an R call)
// in two passes: the size of the result, then, once R has allocated it,
// the frames that cover it.
#include <cmath>
#include <cstdint>

#include "r/binding.h"

namespace {

// The source of x (a raw vector, or a path read as a file); 0 on success.
qb_status open_source(SEXP x, qb_int_source *s, void *holder) {
  if (TYPEOF(x) == RAWSXP) {
    *s = qb_int_source_memory(XLENGTH(x) ? RAW(x) : nullptr,
                              static_cast<uint64_t>(XLENGTH(x)), holder);
    return QB_OK;
  }
  return qb_int_source_file_open(
      R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0))), s);
}

void close_source(SEXP x, qb_int_source *s) {
  if (TYPEOF(x) != RAWSXP) qb_int_source_file_close(s);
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

// x: raw vector or path (checked in R); offset and length: whole numbers.
// The raw vector, or list(status, output_bytes) of a failure with the
// codec name as attribute "codec" and the frames decoded as "frames".
SEXP quibra_r_read_range(SEXP x, SEXP offset, SEXP length) {
  const uint64_t from = as_count(offset), n = as_count(length);
  void *holder = nullptr;
  qb_int_source s;
  uint64_t size = 0, frames = 0;
  qb_status st = open_source(x, &s, &holder);
  if (st != QB_OK) return qb_int_result_count(st, 0);
  st = qb_int_frames_range(&s, from, n, nullptr, &size, nullptr);
  close_source(x, &s);
  if (st != QB_OK) return qb_int_result_count(st, 0);
  SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
  if (size) {
    st = open_source(x, &s, &holder);
    if (st == QB_OK) {
      uint64_t again = 0;
      st = qb_int_frames_range(&s, from, size, RAW(out), &again, &frames);
      close_source(x, &s);
      if (st == QB_OK && again != size) st = QB_ERR_INVALID_DATA;
    }
  }
  if (st != QB_OK) out = qb_int_result_count(st, 0);
  Rf_protect(out);
  Rf_setAttrib(out, Rf_install("frames"),
               Rf_ScalarReal(static_cast<double>(frames)));
  Rf_unprotect(2);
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
  if (st != QB_OK) return qb_int_result_count(st, 0);
  st = qb_int_frames_visit(&s, &codec, listing_visit, &l);
  close_source(x, &s);
  if (st != QB_OK) return qb_int_result_count(st, 0);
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
