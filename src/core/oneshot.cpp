// One-shot operations: compress bound, and whole-buffer compression and
// decompression through the stream engine.
#include "quibra_int.h"

namespace {

// Classifies repeated QB_FINISH calls of a stream until it stops.
template <typename Stream, typename Process, typename Free>
qb_status drive(Stream *stream, Process process, Free release, bool encoding,
                const uint8_t *src, uint64_t src_size, uint8_t *dst,
                uint64_t dst_size, uint64_t *written) {
  qb_io io = {src, src_size, 0, dst, dst_size, 0};
  uint64_t last_in = 0, last_out = 0;
  qb_status result;
  for (;;) {
    qb_status s = process(stream, &io, QB_FINISH);
    if (s == QB_STREAM_END) {
      result = (!encoding || io.src_pos == src_size) ? QB_OK : QB_ERR_INTERNAL;
      break;
    }
    if (!QB_IS_PROGRESS(s)) {
      result = s;
      break;
    }
    if (s == QB_NEED_OUTPUT && io.dst_pos == dst_size) {
      result = QB_ERR_OUTPUT_LIMIT;
      break;
    }
    if (io.src_pos == last_in && io.dst_pos == last_out) {
      result = QB_ERR_INTERNAL;
      break;
    }
    last_in = io.src_pos;
    last_out = io.dst_pos;
  }
  *written = io.dst_pos;
  release(stream);
  return result;
}

qb_status check_buffers(const uint8_t *src, uint64_t src_size,
                        const uint8_t *dst, uint64_t dst_size,
                        const uint64_t *written) {
  if (!written) return QB_ERR_INVALID_ARGUMENT;
  if (!src && src_size != 0) return QB_ERR_INVALID_ARGUMENT;
  if (!dst && dst_size != 0) return QB_ERR_INVALID_ARGUMENT;
  return QB_OK;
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
  qb_encoder *e = nullptr;
  s = qb_encoder_new(&e, options);
  if (s != QB_OK) return s;
  return drive(e, qb_encoder_process, qb_encoder_free, true, src, src_size,
               dst, dst_size, written);
}

qb_status qb_decompress_one(const qb_decoder_options *options,
                            const uint8_t *src, uint64_t src_size,
                            uint8_t *dst, uint64_t dst_size,
                            uint64_t *written) {
  qb_status s = check_buffers(src, src_size, dst, dst_size, written);
  if (s != QB_OK) return s;
  *written = 0;
  qb_decoder *d = nullptr;
  s = qb_decoder_new(&d, options);
  if (s != QB_OK) return s;
  return drive(d, qb_decoder_process, qb_decoder_free, false, src, src_size,
               dst, dst_size, written);
}

}  // extern "C"
