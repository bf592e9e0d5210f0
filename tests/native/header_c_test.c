/* The public header seen from C11: it compiles with its record-size checks,
 * and the C view of the records agrees with the library's. */
#include <quibra.h>

#include <stddef.h>
#include <string.h>

/* Returns 0 when every check passes, else the number of the first failing
 * check. */
int qb_c_header_probe(void) {
  const qb_api *api = quibra_get_api(QB_ABI_VERSION);
  if (!api) return 1;
  if (api->abi_version != 1u || api->struct_size != sizeof(qb_api)) return 2;
  if (offsetof(qb_api, register_codec) != 160u) return 3;
  if (offsetof(qb_codec_vtable, compress_bound) != 144u) return 4;
  if (offsetof(qb_codec_info, has_detection) != 48u) return 5;
  if (!QB_IS_PROGRESS(QB_STREAM_END) || QB_IS_PROGRESS(QB_ERR_INVALID_ARGUMENT) ||
      QB_IS_PROGRESS(-1))
    return 6;
  if (QB_LEVEL_DEFAULT != INT32_MIN) return 7;
  if (api->codec_lookup("identity") != QB_CODEC_IDENTITY) return 8;
  if (strcmp(api->status_string(QB_ERR_TRAILING), "unexpected trailing bytes"))
    return 9;

  /* A whole identity stream through the table. */
  {
    qb_encoder_options eo = {QB_ENCODER_OPTIONS_SIZE, QB_CODEC_IDENTITY,
                             QB_LEVEL_DEFAULT, 0};
    qb_encoder *enc = NULL;
    const uint8_t src[3] = {'a', 'b', 'c'};
    uint8_t dst[3] = {0, 0, 0};
    qb_io io = {src, 3, 0, dst, 3, 0};
    if (api->encoder_new(&enc, &eo) != QB_OK) return 10;
    if (api->encoder_process(enc, &io, QB_FINISH) != QB_STREAM_END) {
      api->encoder_free(enc);
      return 11;
    }
    api->encoder_free(enc);
    if (io.dst_pos != 3 || memcmp(dst, src, 3) != 0) return 12;
  }
  return 0;
}
