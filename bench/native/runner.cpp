// The whole-buffer runner of the R binding, without R: the same stream loop,
// chunking, output steps and growth rule, with plain heap ownership instead
// of external pointers (the interrupt check is the only step left out).
#include <algorithm>
#include <cstdlib>

#include "bench.h"
#include "core/quibra_int.h"

namespace {

constexpr uint64_t kStep = 65536;

}  // namespace

RunResult run_whole(bool encode, uint32_t codec_id, int32_t level,
                    uint32_t flags, const uint8_t *input, size_t input_size) {
  RunResult out = {QB_ERR_INTERNAL, nullptr, 0};
  const uint64_t chunk =
      encode ? (input_size ? input_size : 1) : kStep;  // as quibra_compress/
                                                       // quibra_decompress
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

  qb_io io = {nullptr, 0, 0, nullptr, 0, 0};
  uint64_t fed = 0, capacity = 0;
  bool previous_stalled = false;
  qb_status result = QB_ERR_INTERNAL;
  for (uint64_t i = 1;; ++i) {
    if (io.src_pos == io.src_size && fed < input_size) {
      io.src = input + fed;
      io.src_size = std::min<uint64_t>(chunk, input_size - fed);
      io.src_pos = 0;
      fed += io.src_size;
    }
    const int32_t mode = fed == input_size ? QB_FINISH : QB_RUN;
    uint64_t needed;
    if ((result = qb_int_add(out.length, kStep, &needed)) != QB_OK) break;
    if (capacity < needed) {
      uint64_t grown;
      if ((result = qb_int_grow(capacity, needed - capacity, &grown)) != QB_OK)
        break;
      void *p = std::realloc(out.data, grown);
      if (!p) {
        result = QB_ERR_MEMORY;
        break;
      }
      out.data = static_cast<uint8_t *>(p);
      capacity = grown;
    }
    io.dst = out.data + out.length;
    io.dst_size = kStep;
    io.dst_pos = 0;
    const uint64_t src_before = io.src_pos;
    s = encode ? qb_encoder_process(enc, &io, mode)
               : qb_decoder_process(dec, &io, mode);
    out.length += io.dst_pos;
    if (s == QB_STREAM_END) {
      if (encode)
        result = (fed == input_size && io.src_pos == io.src_size)
                     ? QB_STREAM_END
                     : QB_ERR_INTERNAL;
      else
        result = (fed < input_size && (flags & QB_DECODE_REJECT_TRAILING))
                     ? QB_ERR_TRAILING
                     : QB_STREAM_END;
      break;
    }
    if (!QB_IS_PROGRESS(s)) {
      result = s;
      break;
    }
    bool stalled = false;
    if (io.dst_pos == 0) {
      if (fed == input_size && s == QB_NEED_INPUT) {
        result = QB_ERR_INTERNAL;
        break;
      }
      if (io.src_pos == src_before) {
        if (previous_stalled) {
          result = QB_ERR_INTERNAL;
          break;
        }
        stalled = true;
      }
    }
    previous_stalled = stalled;
  }
  qb_encoder_free(enc);
  qb_decoder_free(dec);
  out.status = result;
  return out;
}
