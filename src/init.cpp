// Module initialisation: the routine table, the built-in codecs and the
// function table published to other packages.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "core/quibra_int.h"
#include "r/binding.h"

#define QB_CALL_(name, n) {#name, reinterpret_cast<DL_FUNC>(name), n}

static const R_CallMethodDef kCallRoutines[] = {
    QB_CALL_(quibra_compress, 3),
    QB_CALL_(quibra_decompress, 4),
    {nullptr, nullptr, 0},
};

#undef QB_CALL_

extern "C" attribute_visible void R_init_quibra(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  if (qb_int_register_builtin_codecs() != QB_OK)
    Rf_error("quibra: failed to register built-in codecs");
  R_RegisterCCallable("quibra", "quibra_get_api",
                      reinterpret_cast<DL_FUNC>(quibra_get_api));
}
