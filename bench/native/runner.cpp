// The whole-buffer runner of the R binding, without R: the same driver,
// chunking, output steps and growth rule, with plain heap ownership instead
// of external pointers (the interrupt check is the only step left out).
#include <algorithm>
#include <cstdlib>

#include "bench.h"
#include "core/quibra_int.h"

namespace {

constexpr uint64_t kStep = 65536;

// The runner's growth: the growth rule, then realloc keeping the bytes.
qb_status grow(void *, qb_int_drive_out *out, uint64_t needed) {
  uint64_t grown;
  qb_status s = qb_int_grow(out->capacity, needed - out->capacity, &grown);
  if (s != QB_OK) return s;
  void *p = std::realloc(out->data, grown);
  if (!p) return QB_ERR_MEMORY;
  out->data = static_cast<uint8_t *>(p);
  out->capacity = grown;
  return QB_OK;
}

}  // namespace

RunResult run_whole(bool encode, uint32_t codec_id, int32_t level,
                    uint32_t flags, const uint8_t *input, size_t input_size) {
  RunResult out = {QB_ERR_INTERNAL, nullptr, 0};
  // As the R entry points: the whole input when compressing, or for a codec
  // that reads its input in one piece; else steps.
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(codec_id);
  const uint64_t chunk = encode || (caps && caps->one_piece)
                             ? (input_size ? input_size : 1)
                             : kStep;
  qb_encoder *enc = nullptr;
  qb_decoder *dec = nullptr;
  qb_status s;
  if (encode) {
    qb_encoder_options o = {sizeof(qb_encoder_options), codec_id, level, 0};
    s = qb_encoder_new(&enc, &o);
  } else {
    qb_decoder_options o = {sizeof(qb_decoder_options), codec_id, 0, 0, flags,
                            0};
    s = qb_decoder_new(&dec, &o);
  }
  if (s != QB_OK) {
    out.status = s;
    return out;
  }

  qb_int_drive drive = {};
  drive.encoder = enc;
  drive.decoder = dec;
  drive.input = input;
  drive.input_size = input_size;
  drive.chunk_size = chunk;
  drive.output_step = kStep;
  drive.rules = QB_INT_DRIVE_INPUT_RULE;
  if (flags & QB_DECODE_REJECT_TRAILING)
    drive.rules |= QB_INT_DRIVE_REJECT_TRAILING;
  drive.grow = grow;
  qb_int_drive_out o = {nullptr, 0, 0, 0, 0};
  const qb_status result = qb_int_drive_run(&drive, &o);
  out.data = o.data;
  out.length = o.length;
  qb_encoder_free(enc);
  qb_decoder_free(dec);
  out.status = result;
  return out;
}
