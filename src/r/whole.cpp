// Whole-buffer compression and decompression for R: the argument
// converters, the result list, the shared driver and the two routines.
// Outcomes come back as statuses in the result list; only arguments of the
// wrong R type (input not raw, codec not a non-empty character vector) are
// refused with an R error, before anything is allocated.
#include <cstdint>
#include <cstring>

#include "r/binding.h"

namespace {

// 2^53: the largest count a double holds exactly, accepted itself.
constexpr double kMaxExactDouble = 9007199254740992.0;

}  // namespace

extern "C" {

SEXP qb_int_result_list(qb_status status, const uint8_t *bytes, uint64_t copy,
                        uint64_t count) {
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(status));
  SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(copy));
  SET_VECTOR_ELT(result, 1, raw);
  if (copy != 0) std::memcpy(RAW(raw), bytes, static_cast<size_t>(copy));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(count)));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("status"));
  SET_STRING_ELT(names, 1, Rf_mkChar("bytes"));
  SET_STRING_ELT(names, 2, Rf_mkChar("output_bytes"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  Rf_unprotect(2);
  return result;
}

SEXP qb_int_result(qb_status status, const uint8_t *bytes, uint64_t n) {
  return qb_int_result_list(status, bytes, n, n);
}

SEXP qb_int_result_count(qb_status status, uint64_t n) {
  return qb_int_result_list(status, nullptr, 0, n);
}

int qb_int_level_from_sexp(SEXP x, int32_t *out) {
  *out = QB_LEVEL_DEFAULT;
  if (Rf_isNull(x) || Rf_xlength(x) == 0) return 0;
  int v = Rf_asInteger(x);
  if (v == NA_INTEGER) return 1;
  *out = v;
  return 0;
}

int qb_int_u64_from_real(double x, uint64_t *out) {
  *out = 0;
  if (!R_finite(x) || x < 0 || x > kMaxExactDouble) return 1;
  uint64_t u = static_cast<uint64_t>(x);
  if (static_cast<double>(u) != x) return 1;  // fractional part
  *out = u;
  return 0;
}

int qb_int_u32_from_int(int v, uint32_t *out) {
  *out = 0;
  if (v == NA_INTEGER || v < 0) return 1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

int qb_int_size_from_real(double x, uint64_t *out) {
  *out = 0;
  if (!R_finite(x) || x < 0 || x > kMaxExactDouble) return 1;
  *out = static_cast<uint64_t>(x);
  return 0;
}

void qb_int_check_raw(SEXP x, const char *what) {
  if (TYPEOF(x) != RAWSXP) Rf_error("quibra: %s must be a raw vector", what);
}

uint32_t qb_int_codec_id_from_sexp(SEXP codec) {
  if (TYPEOF(codec) != STRSXP || Rf_xlength(codec) == 0)
    Rf_error("%s", "quibra: the codec name must be a non-empty character vector");
  // R's NA string reads as the text "NA", which names no built-in codec.
  return qb_codec_lookup(CHAR(STRING_ELT(codec, 0)));
}

SEXP qb_int_r_whole(SEXP input, int32_t encode, SEXP codec, SEXP level,
                    double max_output, int max_ratio, uint32_t flags) {
  qb_int_check_raw(input, "the input");
  qb_int_run_request request = {};
  request.input_size = static_cast<uint64_t>(Rf_xlength(input));
  request.input = request.input_size ? RAW(input) : nullptr;
  request.encode = encode;
  const uint32_t id = qb_int_codec_id_from_sexp(codec);
  request.level = QB_LEVEL_DEFAULT;
  request.flags = flags;

  // Argument errors take precedence over an unknown codec name.
  if (qb_int_level_from_sexp(level, &request.level) ||
      qb_int_u64_from_real(max_output, &request.max_output) ||
      qb_int_u32_from_int(max_ratio, &request.max_ratio))
    return qb_int_result_count(QB_ERR_INVALID_ARGUMENT, 0);

  request.chunk_size = encode ? (request.input_size ? request.input_size : 1)
                              : 65536;
  request.output_step = 65536;
  if (id == 0) return qb_int_result_count(QB_ERR_UNSUPPORTED, 0);
  request.codec_id = id;

  qb_int_outbuf outbuf = {};
  Rf_protect(qb_int_outbuf_owner(&outbuf));
  qb_status status = qb_int_run_whole(&request, &outbuf);
  SEXP result =
      (status == QB_OK || status == QB_STREAM_END)
          ? qb_int_result(status, outbuf.data, outbuf.length)
          : qb_int_result_count(status, outbuf.length);
  Rf_protect(result);
  qb_int_outbuf_release(&outbuf);
  Rf_unprotect(2);
  return result;
}

SEXP quibra_compress(SEXP input, SEXP codec, SEXP level) {
  return qb_int_r_whole(input, 1, codec, level, 0.0, 0, 0);
}

SEXP quibra_decompress(SEXP input, SEXP codec, SEXP max_output,
                       SEXP max_ratio) {
  int m = Rf_asInteger(max_ratio);
  double x = Rf_asReal(max_output);
  return qb_int_r_whole(input, 0, codec, R_NilValue, x, m,
                        QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED);
}

}  // extern "C"
