// The R side of quibra.extra: fetches quibra's function table through R's
// registry of callable routines and registers the five codecs with it.
// Registration happens when R loads the namespace (.onLoad); it is
// idempotent, so a namespace loaded again after an unload changes nothing.
// The shared library itself is never unloaded: quibra keeps pointers to the
// descriptors and functions in it for the rest of the process.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lzma.h>
#include <snappy-stubs-public.h>

#include "codecs.h"

namespace {

typedef const qb_api *(*get_api_fn)(int32_t);

// The table of the interface version this package was built against, with
// at least the fields it knows; null otherwise.
const qb_api *quibra_table() {
  get_api_fn get = reinterpret_cast<get_api_fn>(
      R_GetCCallable("quibra", "quibra_get_api"));
  const qb_api *api = get ? get(QB_ABI_VERSION) : nullptr;
  if (!api || api->abi_version != QB_ABI_VERSION ||
      api->struct_size < sizeof(qb_api))
    return nullptr;
  return api;
}

}  // namespace

extern "C" {

// Registers the codecs; returns their statuses, named by codec, or NULL when
// the installed quibra offers no table of version 1.
SEXP qbx_register_codecs(void) {
  const qb_api *api = quibra_table();
  if (!api) return R_NilValue;
  int status[kQbxCodecCount];
  for (int i = 0; i < kQbxCodecCount; ++i) status[i] = qbx_register(api, qbx_codecs[i]);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, kQbxCodecCount));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, kQbxCodecCount));
  for (int i = 0; i < kQbxCodecCount; ++i) {
    INTEGER(out)[i] = status[i];
    SET_STRING_ELT(names, i, Rf_mkChar(qbx_codecs[i]->name));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// Versions of the linked libraries.
SEXP qbx_library_versions(void) {
  char brotli[32], snappy[32];
  uint32_t v = BrotliEncoderVersion();
  snprintf(brotli, sizeof brotli, "%u.%u.%u", v >> 24, (v >> 12) & 0xFFF, v & 0xFFF);
  snprintf(snappy, sizeof snappy, "%d.%d.%d", SNAPPY_MAJOR, SNAPPY_MINOR,
           SNAPPY_PATCHLEVEL);
  // libbz2 reports "1.0.8, 13-Jul-2019": the version is the part before
  // the comma.
  char bzip2[32];
  snprintf(bzip2, sizeof bzip2, "%s", BZ2_bzlibVersion());
  for (char *c = bzip2; *c; ++c)
    if (*c == ',') *c = '\0';
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(out, 0, Rf_mkChar(brotli));
  SET_STRING_ELT(out, 1, Rf_mkChar(snappy));
  SET_STRING_ELT(out, 2, Rf_mkChar(lzma_version_string()));
  SET_STRING_ELT(out, 3, Rf_mkChar(bzip2));
  SET_STRING_ELT(names, 0, Rf_mkChar("libbrotli"));
  SET_STRING_ELT(names, 1, Rf_mkChar("libsnappy"));
  SET_STRING_ELT(names, 2, Rf_mkChar("liblzma"));
  SET_STRING_ELT(names, 3, Rf_mkChar("libbz2"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

static const R_CallMethodDef kRoutines[] = {
    {"qbx_register_codecs", (DL_FUNC)&qbx_register_codecs, 0},
    {"qbx_library_versions", (DL_FUNC)&qbx_library_versions, 0},
    {NULL, NULL, 0}};

void R_init_quibra_extra(DllInfo *dll) {
  R_registerRoutines(dll, NULL, kRoutines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
