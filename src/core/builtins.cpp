// Registration of the built-in codecs, in their fixed order.
#include "quibra_int.h"

extern "C" qb_status qb_int_register_builtin_codecs(void) {
  static const qb_codec_vtable *const kBuiltins[] = {
      &qb_int_codec_identity,     &qb_int_codec_deflate_raw,
      &qb_int_codec_zlib,         &qb_int_codec_gzip,
      &qb_int_codec_zstd,         &qb_int_codec_lz4_frame,
      &qb_int_codec_lz4_block,
  };
  for (const qb_codec_vtable *v : kBuiltins) {
    qb_status s = qb_register_codec(v);
    if (s != QB_OK) return s;
  }
  return QB_OK;
}
