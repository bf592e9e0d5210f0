// The lz4-block codec: one raw LZ4 block, with no signature, length or
// checksum around it.  A block is made and read in one piece, so both
// directions gather all input until QB_FINISH (unless everything arrives in
// that call with enough room, when the library works on the caller's
// buffers).  Without an expected size the decoder finds the content size by
// decoding into growing buffers, up to a bound from the input size and the
// output limit.
#include <lz4.h>
#include <lz4hc.h>

#include <cstdlib>
#include <cstring>

#include "lz4_state.h"

namespace {

typedef qb_int_lz4_state State;

// The largest input the block format allows, and the largest size the
// library's int arguments can carry.
const uint64_t kEncodeLimit = UINT64_C(2113929216);  // 0x7E000000
const uint64_t kDecodeLimit = UINT64_C(2147483647);  // 0x7FFFFFFF

// Test overrides of the input ceilings; 0 means none.
uint64_t g_encode_override = 0;
uint64_t g_decode_override = 0;

// Stands in for a null or empty buffer; the library reads and writes nothing
// through it when the size is 0.
uint8_t g_empty[1];

const char *in_ptr(const uint8_t *p, uint64_t n) {
  return reinterpret_cast<const char *>(n ? p : g_empty);
}

char *out_ptr(uint8_t *p, uint64_t n) {
  return reinterpret_cast<char *>(n ? p : g_empty);
}

// Fast compressor with acceleration for levels up to 1 (and the default),
// the high-compression one for 2 to 12.
int compress(int32_t level, const char *src, char *dst, int n, int cap) {
  if (level >= 2 && level <= 12) return LZ4_compress_HC(src, dst, n, cap, level);
  int acceleration = (level < 0 && level != QB_LEVEL_DEFAULT) ? 1 - level : 1;
  return LZ4_compress_fast(src, dst, n, cap, acceleration);
}

// Gathers all offered input.  Nothing is consumed when the total would pass
// the direction's ceiling.
qb_status accumulate(State *s, qb_io *io) {
  uint64_t n = io->src_size - io->src_pos;
  if (n == 0) return QB_OK;
  uint64_t total;
  if (qb_int_add(s->input_len, n, &total) != QB_OK) return QB_ERR_MEMORY;
  if (s->encoder && total > qb_int_lz4b_encode_in_max())
    return QB_ERR_INVALID_ARGUMENT;
  if (!s->encoder && total > qb_int_lz4b_decode_in_max())
    return QB_ERR_UNSUPPORTED;
  if (s->input_cap < total) {
    uint64_t cap;
    if (qb_int_grow(s->input_cap, total - s->input_cap, &cap) != QB_OK)
      return QB_ERR_MEMORY;
    uint8_t *p = static_cast<uint8_t *>(std::realloc(s->input, cap));
    if (!p) return QB_ERR_MEMORY;
    s->input = p;
    s->input_cap = cap;
  }
  std::memcpy(s->input + s->input_len, io->src + io->src_pos, n);
  s->input_len = total;
  io->src_pos = io->src_size;
  return QB_OK;
}

// Makes staging exactly size bytes when it is smaller.
qb_status reserve_staging(State *s, uint64_t size) {
  if (s->staging_cap >= size) return QB_OK;
  uint8_t *p = static_cast<uint8_t *>(std::realloc(s->staging, size));
  if (!p) return QB_ERR_MEMORY;
  s->staging = p;
  s->staging_cap = size;
  return QB_OK;
}

void drop_input(State *s) {
  std::free(s->input);
  s->input = nullptr;
  s->input_cap = 0;
  s->input_len = 0;
}

// The result is staged: done from now on, delivered as room allows.
qb_status finish_staged(State *s, qb_io *io, uint64_t size) {
  s->pending_end = size;
  s->pending_pos = 0;
  s->done = 1;
  drop_input(s);
  return qb_int_lz4_deliver(s, io) ? QB_STREAM_END : QB_NEED_OUTPUT;
}

qb_status drain(State *s, qb_io *io) {
  return qb_int_lz4_deliver(s, io) ? QB_STREAM_END : QB_NEED_OUTPUT;
}

// ---- encoder ---------------------------------------------------------------

qb_status encoder_new(void **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  State *s = static_cast<State *>(std::calloc(1, sizeof(State)));
  if (!s) return QB_ERR_MEMORY;
  s->encoder = 1;
  s->level = options->level;
  *out = s;
  return QB_OK;
}

qb_status encoder_reset(void *state, const qb_encoder_options *options) {
  State *s = static_cast<State *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  if (options && options->level != QB_LEVEL_DEFAULT) s->level = options->level;
  s->done = 0;
  s->input_len = 0;
  s->pending_end = 0;
  s->pending_pos = 0;
  return QB_OK;
}

qb_status encoder_process(void *state, qb_io *io, int32_t mode) {
  State *s = static_cast<State *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  if (s->done) return drain(s, io);
  if (mode != QB_FINISH) {
    qb_status st = accumulate(s, io);
    return st != QB_OK ? st : QB_NEED_INPUT;
  }

  uint64_t n = io->src_size - io->src_pos;
  uint64_t room = io->dst_size - io->dst_pos;
  if (s->input_len == 0 && n <= qb_int_lz4b_encode_in_max()) {
    int bound = LZ4_compressBound(static_cast<int>(n));
    if (bound > 0 && room >= static_cast<uint64_t>(bound)) {
      int r = compress(s->level, in_ptr(io->src + io->src_pos, n),
                       reinterpret_cast<char *>(io->dst + io->dst_pos),
                       static_cast<int>(n), bound);
      if (r <= 0) return QB_ERR_INTERNAL;
      io->src_pos += n;
      io->dst_pos += static_cast<uint64_t>(r);
      s->done = 1;
      return QB_STREAM_END;
    }
  }

  qb_status st = accumulate(s, io);
  if (st != QB_OK) return st;
  int bound = LZ4_compressBound(static_cast<int>(s->input_len));
  if (bound <= 0) return QB_ERR_INVALID_ARGUMENT;
  st = reserve_staging(s, static_cast<uint64_t>(bound));
  if (st != QB_OK) return st;
  int r = compress(s->level, in_ptr(s->input, s->input_len),
                   reinterpret_cast<char *>(s->staging),
                   static_cast<int>(s->input_len), bound);
  if (r <= 0) return QB_ERR_INTERNAL;
  return finish_staged(s, io, static_cast<uint64_t>(r));
}

qb_status compress_bound(int32_t, uint64_t src_size, uint64_t *out) {
  if (!out || src_size > kEncodeLimit) return QB_ERR_INVALID_ARGUMENT;
  int bound = LZ4_compressBound(static_cast<int>(src_size));
  if (bound <= 0) return QB_ERR_INVALID_ARGUMENT;
  *out = static_cast<uint64_t>(bound);
  return QB_OK;
}

// ---- decoder ---------------------------------------------------------------

void take_limits(State *s, const qb_decoder_options *options) {
  s->max_output = options->max_output;
  s->has_expected = (options->flags & QB_DECODE_EXPECTED_SIZE) ? 1 : 0;
  s->expected_size = options->expected_size;
}

qb_status decoder_new(void **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  State *s = static_cast<State *>(std::calloc(1, sizeof(State)));
  if (!s) return QB_ERR_MEMORY;
  s->level = QB_LEVEL_DEFAULT;
  take_limits(s, options);
  *out = s;
  return QB_OK;
}

qb_status decoder_reset(void *state, const qb_decoder_options *options) {
  State *s = static_cast<State *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  if (options) take_limits(s, options);
  s->done = 0;
  s->input_len = 0;
  s->pending_end = 0;
  s->pending_pos = 0;
  return QB_OK;
}

int decode(const uint8_t *src, uint64_t n, uint8_t *dst, uint64_t cap) {
  return LZ4_decompress_safe(in_ptr(src, n), out_ptr(dst, cap),
                             static_cast<int>(n), static_cast<int>(cap));
}

// The content size is given: decode once into exactly that much room.
qb_status decode_expected(State *s, qb_io *io) {
  uint64_t expected = s->expected_size;
  if (s->max_output != 0 && s->max_output < expected)
    return QB_ERR_OUTPUT_LIMIT;
  if (expected > kDecodeLimit) return QB_ERR_INVALID_DATA;

  if (io->dst_size - io->dst_pos >= expected && s->input_len == 0) {
    uint64_t n = io->src_size - io->src_pos;
    if (n == 0) return QB_ERR_INVALID_DATA;
    if (n > qb_int_lz4b_decode_in_max()) return QB_ERR_UNSUPPORTED;
    int r = decode(io->src + io->src_pos, n, io->dst + io->dst_pos, expected);
    if (r < 0 || static_cast<uint64_t>(r) != expected)
      return QB_ERR_INVALID_DATA;
    io->src_pos += n;
    io->dst_pos += expected;
    s->done = 1;
    return QB_STREAM_END;
  }

  qb_status st = accumulate(s, io);
  if (st != QB_OK) return st;
  if (s->input_len == 0) return QB_ERR_INVALID_DATA;
  // A block of A bytes never holds more than 255 * A + 64 bytes of content
  // (the bound of the size search): a larger expected size, often taken
  // from a header an attacker wrote, is refused before it is allocated.
  if (expected > 255 * s->input_len + 64) return QB_ERR_INVALID_DATA;
  st = reserve_staging(s, expected);
  if (st != QB_OK) return st;
  int r = decode(s->input, s->input_len, s->staging, expected);
  if (r < 0 || static_cast<uint64_t>(r) != expected) return QB_ERR_INVALID_DATA;
  return finish_staged(s, io, expected);
}

// The content size is unknown: decode into buffers growing fourfold up to a
// bound from the input size, or from max_output when that is smaller.
qb_status decode_search(State *s, qb_io *io) {
  qb_status st = accumulate(s, io);
  if (st != QB_OK) return st;
  uint64_t a = s->input_len;  // at most the decode ceiling, below 2^31
  if (a == 0) return QB_ERR_INVALID_DATA;

  uint64_t bound = 255 * a + 64;
  if (bound > kDecodeLimit) bound = kDecodeLimit;
  bool limited = false;
  if (s->max_output != 0 && s->max_output < bound) {
    bound = s->max_output;
    limited = true;
  }
  uint64_t g = 4 * a;
  if (g < 4096) g = 4096;
  if (g > bound) g = bound;

  const char *src = reinterpret_cast<const char *>(s->input);
  for (;;) {
    st = reserve_staging(s, g);
    if (st != QB_OK) return st;
    int r = decode(s->input, a, s->staging, g);
    if (r >= 0) {
      uint64_t size = static_cast<uint64_t>(r);
      // Confirm that the block decodes to exactly this size.
      if (size < g && decode(s->input, a, s->staging, size) != r)
        return QB_ERR_INVALID_DATA;
      return finish_staged(s, io, size);
    }
    int p = LZ4_decompress_safe_partial(
        src, reinterpret_cast<char *>(s->staging), static_cast<int>(a),
        static_cast<int>(g), static_cast<int>(g));
    // Short of g: the block is malformed, not merely larger than g.
    if (p < 0 || static_cast<uint64_t>(p) < g) return QB_ERR_INVALID_DATA;
    if (g < bound) {
      g = (bound / 4 >= g) ? 4 * g : bound;
      continue;
    }
    if (!limited) return QB_ERR_INVALID_DATA;
    // Beyond the caller's limit: report it only once a decode with some
    // slack shows the content really is larger.
    if (bound > UINT64_C(0x7FFFFFBF)) return QB_ERR_OUTPUT_LIMIT;
    st = reserve_staging(s, bound + 64);
    if (st != QB_OK) return st;
    r = decode(s->input, a, s->staging, bound + 64);
    if (r < 0) return QB_ERR_OUTPUT_LIMIT;
    if (static_cast<uint64_t>(r) <= bound) return QB_ERR_INVALID_DATA;
    return QB_ERR_OUTPUT_LIMIT;
  }
}

qb_status decoder_process(void *state, qb_io *io, int32_t mode) {
  State *s = static_cast<State *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  if (s->done) return drain(s, io);
  if (mode != QB_FINISH) {
    qb_status st = accumulate(s, io);
    return st != QB_OK ? st : QB_NEED_INPUT;
  }
  return s->has_expected ? decode_expected(s, io) : decode_search(s, io);
}

}  // namespace

extern "C" {

uint64_t qb_int_lz4b_encode_in_max(void) {
  return g_encode_override ? g_encode_override : kEncodeLimit;
}

uint64_t qb_int_lz4b_decode_in_max(void) {
  return g_decode_override ? g_decode_override : kDecodeLimit;
}

void qb_int_lz4b_set_test_ceilings(uint64_t encode, uint64_t decode,
                                   uint64_t *previous) {
  previous[0] = g_encode_override;
  previous[1] = g_decode_override;
  g_encode_override = encode <= kEncodeLimit ? encode : 0;
  g_decode_override = decode <= kDecodeLimit ? decode : 0;
}

const qb_codec_vtable qb_int_codec_lz4_block = {
    QB_VTABLE_SIZE,
    QB_CODEC_LZ4_BLOCK,
    "lz4-block",
    nullptr,
    "quibra",
    -65536,
    12,
    1,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE,
    nullptr,
    0,
    0,
    nullptr,
    encoder_new,
    encoder_process,
    encoder_reset,
    qb_int_lz4_release,
    decoder_new,
    decoder_process,
    decoder_reset,
    qb_int_lz4_release,
    compress_bound,
    1,
    12,
};

}  // extern "C"
