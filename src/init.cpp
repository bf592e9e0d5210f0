// Module initialisation: the routine table, the built-in codecs and the
// function table published to other packages.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "core/quibra_int.h"

static const R_CallMethodDef kCallRoutines[] = {
    {nullptr, nullptr, 0},
};

extern "C" attribute_visible void R_init_quibra(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  if (qb_int_register_builtin_codecs() != QB_OK)
    Rf_error("quibra: failed to register built-in codecs");
  R_RegisterCCallable("quibra", "quibra_get_api",
                      reinterpret_cast<DL_FUNC>(quibra_get_api));
}
