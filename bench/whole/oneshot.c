/* The one-shot decompression of quibra's function table, called from R for
 * the whole-buffer benchmark (bench/whole.R): the C caller's path on the
 * same data as qb_decompress().  Built with R CMD SHLIB against the
 * installed quibra headers. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "quibra.h"

typedef const qb_api *(*get_api_fn)(int32_t);

/* decompress_one(z, codec_id, size): the output as a raw vector of `size`
 * bytes, or the failing status as an integer. */
SEXP bench_decompress_one(SEXP z, SEXP codec, SEXP size) {
  static const qb_api *api = NULL;
  if (!api) {
    get_api_fn get = (get_api_fn)R_GetCCallable("quibra", "quibra_get_api");
    api = get(QB_ABI_VERSION);
    if (!api) Rf_error("no quibra function table");
  }
  qb_decoder_options o = {QB_DECODER_OPTIONS_SIZE, (uint32_t)Rf_asInteger(codec),
                          0, 0, QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED,
                          0};
  const R_xlen_t n = (R_xlen_t)Rf_asReal(size);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, n));
  uint64_t written = 0;
  qb_status s = api->decompress_one(&o, RAW(z), (uint64_t)XLENGTH(z), RAW(out),
                                    (uint64_t)n, &written);
  UNPROTECT(1);
  if (s != QB_OK || (R_xlen_t)written != n) return Rf_ScalarInteger(s);
  return out;
}
