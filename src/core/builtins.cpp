// Registration of the built-in codecs, in the order of the manifest.
#include "core/quibra_int.h"

extern "C" qb_status qb_int_register_builtin_codecs(void) {
  for (uint64_t i = 0; i < qb_int_builtin_count(); ++i) {
    qb_status s = qb_register_codec(qb_int_builtin_at(i)->vtable);
    if (s != QB_OK) return s;
  }
  return QB_OK;
}
