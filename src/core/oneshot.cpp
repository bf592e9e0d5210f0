// One-shot operations: compress bound, and whole-buffer compression and
// decompression through the whole-buffer driver (the R functions' path, so a
// C caller gets the codecs' whole-buffer capabilities too).  Each thread
// keeps its own record of contexts between calls.
#include <cstring>

#include "core/quibra_int.h"

namespace {

qb_status check_buffers(const uint8_t *src, uint64_t src_size,
                        const uint8_t *dst, uint64_t dst_size,
                        const uint64_t *written) {
  if (!written) return QB_ERR_INVALID_ARGUMENT;
  if (!src && src_size != 0) return QB_ERR_INVALID_ARGUMENT;
  if (!dst && dst_size != 0) return QB_ERR_INVALID_ARGUMENT;
  return QB_OK;
}

// The calling thread's kept contexts, freed when the thread ends.
struct Kept {
  qb_int_whole *whole = nullptr;
  ~Kept() { qb_int_whole_free(whole); }
};

thread_local Kept t_kept;

qb_int_whole *kept_whole() {
  if (!t_kept.whole) t_kept.whole = qb_int_whole_new();
  return t_kept.whole;
}

}  // namespace

extern "C" {

qb_status qb_compress_bound(uint32_t codec_id, int32_t level,
                            uint64_t src_size, uint64_t *out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  const qb_codec_vtable *v = qb_int_registry_lookup(codec_id);
  if (!v || !(v->flags & QB_CODEC_CAN_ENCODE)) return QB_ERR_UNSUPPORTED;
  if (level != QB_LEVEL_DEFAULT &&
      (level < v->level_min || level > v->level_max))
    return QB_ERR_INVALID_ARGUMENT;
  if (!v->compress_bound) return QB_ERR_UNSUPPORTED;
  return v->compress_bound(level, src_size, out);
}

qb_status qb_compress_one(const qb_encoder_options *options,
                          const uint8_t *src, uint64_t src_size, uint8_t *dst,
                          uint64_t dst_size, uint64_t *written) {
  qb_status s = check_buffers(src, src_size, dst, dst_size, written);
  if (s != QB_OK) return s;
  *written = 0;
  if (!options || options->struct_size < QB_ENCODER_OPTIONS_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  qb_encoder_options o;
  std::memcpy(&o, options, QB_ENCODER_OPTIONS_SIZE);
  o.struct_size = QB_ENCODER_OPTIONS_SIZE;
  qb_int_whole *w = kept_whole();
  if (!w) return QB_ERR_MEMORY;
  return qb_int_whole_encode_into(w, &o, src, src_size, dst, dst_size,
                                  written);
}

qb_status qb_decompress_one(const qb_decoder_options *options,
                            const uint8_t *src, uint64_t src_size,
                            uint8_t *dst, uint64_t dst_size,
                            uint64_t *written) {
  qb_status s = check_buffers(src, src_size, dst, dst_size, written);
  if (s != QB_OK) return s;
  *written = 0;
  if (!options || options->struct_size < QB_DECODER_OPTIONS_MIN_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  if ((options->flags & QB_DECODE_EXPECTED_SIZE) &&
      options->struct_size < QB_DECODER_OPTIONS_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  // The options at their full size (a shorter struct has no expected size).
  qb_decoder_options o;
  std::memset(&o, 0, sizeof o);
  std::memcpy(&o, options,
              options->struct_size < QB_DECODER_OPTIONS_SIZE
                  ? options->struct_size
                  : QB_DECODER_OPTIONS_SIZE);
  o.struct_size = QB_DECODER_OPTIONS_SIZE;
  qb_int_whole *w = kept_whole();
  if (!w) return QB_ERR_MEMORY;
  return qb_int_whole_decode_into(w, &o, src, src_size, dst, dst_size,
                                  written);
}

}  // extern "C"
