// The lz4-block codec: one raw LZ4 block, with no signature, length or
// checksum around it.  A block is made and read in one piece, so both
// directions gather all input until QB_FINISH (unless everything arrives in
// that call with enough room, when the library works on the caller's
// buffers).  Without an expected size the decoder finds the content size by
// decoding into growing room, up to a bound from the input size and the
// limits, and keeps the first result that fits.
//
// A dictionary is a prefix: the block may refer back into its last 64 KiB as
// if they preceded the content (the history `lz4 -D` and other LZ4 tools
// take from a dictionary file).  The block does not name it, so a wrong one
// decodes to wrong bytes or fails as invalid data.  Decoding a block of
// unknown size with one needs the library's partial decoding with a
// dictionary (liblz4 1.9.4 and later, checked when built and when run).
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
// Test override: act as a library without partial decoding with a
// dictionary.
int g_no_partial_dict = 0;

// The history an LZ4 block can reach: a dictionary's last 64 KiB.
const uint64_t kDictWindow = 65536;

// Stands in for a null or empty buffer; the library reads and writes nothing
// through it when the size is 0.
uint8_t g_empty[1];

const char *in_ptr(const uint8_t *p, uint64_t n) {
  return reinterpret_cast<const char *>(n ? p : g_empty);
}

char *out_ptr(uint8_t *p, uint64_t n) {
  return reinterpret_cast<char *>(n ? p : g_empty);
}

// Fast levels with a dictionary: a stream with the dictionary loaded once
// (where the library can attach such a stream to another, liblz4 1.10.0
// on) or loaded for this block.  The size, 0 when the library failed, -1
// when no stream could be allocated.
int compress_fast_dict(State *s, const char *src, char *dst, int n, int cap,
                       int acceleration) {
  const char *dict = reinterpret_cast<const char *>(s->dict);
  const int dict_size = static_cast<int>(s->dict_size);
#if LZ4_VERSION_NUMBER >= 11000
  if (LZ4_versionNumber() >= 11000) {
    if (!s->dict_stream) {
      s->dict_stream = LZ4_createStream();
      if (!s->dict_stream) return -1;
      LZ4_loadDict(s->dict_stream, dict, dict_size);
    }
    if (!s->work_stream) {
      s->work_stream = LZ4_createStream();
      if (!s->work_stream) return -1;
    }
    LZ4_resetStream_fast(s->work_stream);
    LZ4_attach_dictionary(s->work_stream, s->dict_stream);
    return LZ4_compress_fast_continue(s->work_stream, src, dst, n, cap,
                                      acceleration);
  }
#endif
  LZ4_stream_t *stream = LZ4_createStream();
  if (!stream) return -1;
  LZ4_loadDict(stream, dict, dict_size);
  const int r =
      LZ4_compress_fast_continue(stream, src, dst, n, cap, acceleration);
  LZ4_freeStream(stream);
  return r;
}

// Fast compressor with acceleration for levels up to 1 (and the default),
// the high-compression one for 2 to 12.  With a dictionary the library's
// stream is loaded with it first, so that the block refers back into it.
// The compressed size, 0 when the library failed, or -1 when no stream
// could be allocated.
int compress(State *s, const char *src, char *dst, int n, int cap) {
  const int32_t level = s->level;
  const bool hc = level >= 2 && level <= 12;
  int acceleration = (level < 0 && level != QB_LEVEL_DEFAULT) ? 1 - level : 1;
  if (!s->dict) {
    if (hc) return LZ4_compress_HC(src, dst, n, cap, level);
    return LZ4_compress_fast(src, dst, n, cap, acceleration);
  }
  if (!hc) return compress_fast_dict(s, src, dst, n, cap, acceleration);
  LZ4_streamHC_t *stream = LZ4_createStreamHC();
  if (!stream) return -1;
  // The level is set before the dictionary is loaded, as the library needs.
  LZ4_resetStreamHC_fast(stream, level);
  LZ4_loadDictHC(stream, reinterpret_cast<const char *>(s->dict),
                 static_cast<int>(s->dict_size));
  const int r = LZ4_compress_HC_continue(stream, src, dst, n, cap);
  LZ4_freeStreamHC(stream);
  return r;
}

qb_status compress_failed(int r) {
  return r < 0 ? QB_ERR_MEMORY : QB_ERR_INTERNAL;
}

// Whether the linked library decodes part of a block with a dictionary.
bool partial_with_dict() {
#if LZ4_VERSION_NUMBER >= 10904
  return !g_no_partial_dict && LZ4_versionNumber() >= 10904;
#else
  return false;
#endif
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
      int r = compress(s, in_ptr(io->src + io->src_pos, n),
                       reinterpret_cast<char *>(io->dst + io->dst_pos),
                       static_cast<int>(n), bound);
      if (r <= 0) return compress_failed(r);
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
  int r = compress(s, in_ptr(s->input, s->input_len),
                   reinterpret_cast<char *>(s->staging),
                   static_cast<int>(s->input_len), bound);
  if (r <= 0) return compress_failed(r);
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
  s->limits = *options;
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

int decode(const State *s, const uint8_t *src, uint64_t n, uint8_t *dst,
           uint64_t cap) {
  if (s->dict)
    return LZ4_decompress_safe_usingDict(
        in_ptr(src, n), out_ptr(dst, cap), static_cast<int>(n),
        static_cast<int>(cap), reinterpret_cast<const char *>(s->dict),
        static_cast<int>(s->dict_size));
  return LZ4_decompress_safe(in_ptr(src, n), out_ptr(dst, cap),
                             static_cast<int>(n), static_cast<int>(cap));
}

// Decodes the first cap bytes of a block into cap bytes of room: how many,
// or a negative number for a malformed block.  With a dictionary only when
// partial_with_dict() (the caller checks).
int decode_partial(const State *s, const uint8_t *src, uint64_t n,
                   uint8_t *dst, uint64_t cap) {
#if LZ4_VERSION_NUMBER >= 10904
  if (s->dict)
    return LZ4_decompress_safe_partial_usingDict(
        in_ptr(src, n), out_ptr(dst, cap), static_cast<int>(n),
        static_cast<int>(cap), static_cast<int>(cap),
        reinterpret_cast<const char *>(s->dict),
        static_cast<int>(s->dict_size));
#else
  if (s->dict) return -1;
#endif
  return LZ4_decompress_safe_partial(in_ptr(src, n), out_ptr(dst, cap),
                                     static_cast<int>(n),
                                     static_cast<int>(cap),
                                     static_cast<int>(cap));
}

// A length's extension bytes (255 continues): false when the input ends
// first.
inline bool add_length(const uint8_t **ip, const uint8_t *iend,
                       uint64_t *length) {
  unsigned b;
  do {
    if (*ip == iend) return false;
    b = *(*ip)++;
    *length += b;
  } while (b == 255);
  return true;
}

// One walk over a block's sequences, reading the tokens and length bytes and
// skipping the literals: the content size, and where the last match starts
// and ends.  False for input that does not parse as a whole block (it must
// end in literals).  It never reads past the input.
struct BlockWalk {
  uint64_t size;
  uint64_t last_start;
  uint64_t last_end;
  bool matched;
};

bool walk_block(const uint8_t *ip, uint64_t n, BlockWalk *w) {
  *w = BlockWalk{0, 0, 0, false};
  if (n == 0) return false;
  const uint8_t *const iend = ip + n;
  for (;;) {
    const unsigned token = *ip++;
    uint64_t run = token >> 4;
    if (run == 15 && !add_length(&ip, iend, &run)) return false;
    if (run > static_cast<uint64_t>(iend - ip)) return false;
    ip += run;
    w->size += run;
    if (ip == iend) return true;       // the last literals
    if (iend - ip < 3) return false;   // the offset, then more
    ip += 2;
    uint64_t length = token & 15;
    if (length == 15 && !add_length(&ip, iend, &length)) return false;
    w->last_start = w->size;
    w->size += length + 4;
    w->last_end = w->size;
    w->matched = true;
    if (ip == iend) return false;
  }
}

// The format's end-of-block rules, which the library checks only against the
// end of the room it is given: the last match starts at least 12 bytes and
// ends at least 5 bytes before the end of the content.  A block decoded with
// spare room is held to them here, as if decoded into exactly its size.
bool block_end_ok(const uint8_t *ip, uint64_t n, uint64_t size) {
  BlockWalk w;
  if (!walk_block(ip, n, &w)) return false;
  return !w.matched || (w.last_start + 12 <= size && w.last_end + 5 <= size);
}

// Decodes a block into cap bytes of room: its size, or -1 when it does not
// decode there or breaks the end-of-block rules for that size.
int64_t decode_exact(const State *s, const uint8_t *src, uint64_t n,
                     uint8_t *dst, uint64_t cap) {
  int r = decode(s, src, n, dst, cap);
  if (r < 0) return -1;
  if (static_cast<uint64_t>(r) < cap && !block_end_ok(src, n, r)) return -1;
  return r;
}

// The input of the block: the caller's when it all arrives with QB_FINISH,
// else what was gathered.  On the first path nothing is copied.  Either way
// all of it now belongs to the block and counts as consumed, whether the
// block then decodes or not.
struct BlockInput {
  const uint8_t *data;
  uint64_t size;
  bool direct;
};

qb_status block_input(State *s, qb_io *io, BlockInput *in) {
  const uint64_t n = io->src_size - io->src_pos;
  if (s->input_len == 0) {
    if (n > qb_int_lz4b_decode_in_max()) return QB_ERR_UNSUPPORTED;
    *in = {n ? io->src + io->src_pos : nullptr, n, true};
    io->src_pos = io->src_size;
    return QB_OK;
  }
  qb_status st = accumulate(s, io);
  if (st != QB_OK) return st;
  *in = {s->input, s->input_len, false};
  return QB_OK;
}

// The block is decoded: its input is consumed and its content is either in
// the caller's window already (direct) or staged.
qb_status block_done(State *s, qb_io *io, bool in_dst, uint64_t size) {
  if (in_dst) {
    io->dst_pos += size;
    s->done = 1;
    drop_input(s);
    return QB_STREAM_END;
  }
  return finish_staged(s, io, size);
}

// The content size is given: decode once into exactly that much room.
qb_status decode_expected(State *s, qb_io *io) {
  const qb_decoder_options &o = s->limits;
  const uint64_t expected = o.expected_size;
  if (o.max_output != 0 && o.max_output < expected) return QB_ERR_OUTPUT_LIMIT;
  if (expected > kDecodeLimit) return QB_ERR_INVALID_DATA;

  BlockInput in;
  qb_status st = block_input(s, io, &in);
  if (st != QB_OK) return st;
  if (in.size == 0) return QB_ERR_INVALID_DATA;
  // A block of A bytes never holds more than 255 * A + 64 bytes of content
  // (the bound of the size search): a larger expected size, often taken
  // from a header an attacker wrote, is refused before it is allocated.
  if (expected > 255 * in.size + 64) return QB_ERR_INVALID_DATA;
  const qb_int_allowance ratio = qb_int_policy_allowance(&o, 0, in.size);
  if (ratio.excess == QB_ERR_RATIO_LIMIT && expected > ratio.bytes)
    return QB_ERR_RATIO_LIMIT;

  const bool in_dst = io->dst_size - io->dst_pos >= expected;
  uint8_t *dst;
  if (in_dst) {
    dst = io->dst ? io->dst + io->dst_pos : nullptr;
  } else {
    st = reserve_staging(s, expected);
    if (st != QB_OK) return st;
    dst = s->staging;
  }
  int r = decode(s, in.data, in.size, dst, expected);
  if (r < 0 || static_cast<uint64_t>(r) != expected) return QB_ERR_INVALID_DATA;
  return block_done(s, io, in_dst, expected);
}

// The content size is unknown: decode into room growing fourfold up to a
// bound from the input size and the limits (max_output, and max_ratio times
// the input), straight into the caller's window while it is large enough.
// The first room that holds the content keeps it.
qb_status decode_search(State *s, qb_io *io) {
  if (s->dict && !partial_with_dict()) return QB_ERR_UNSUPPORTED;
  BlockInput in;
  qb_status st = block_input(s, io, &in);
  if (st != QB_OK) return st;
  const uint64_t a = in.size;  // at most the decode ceiling, below 2^31
  if (a == 0) return QB_ERR_INVALID_DATA;

  uint64_t bound = 255 * a + 64;
  if (bound > kDecodeLimit) bound = kDecodeLimit;
  qb_status beyond = QB_ERR_INVALID_DATA;  // content above the bound
  const qb_int_allowance allowance = qb_int_policy_allowance(&s->limits, 0, a);
  if (allowance.bounded && allowance.bytes < bound) {
    bound = allowance.bytes;
    beyond = allowance.excess;
  }
  uint64_t g = 4 * a;
  if (g < 4096) g = 4096;
  if (g > bound) g = bound;

  // The caller's window first, as far as the bound: most blocks decode
  // there in one pass.  Then staging room, growing fourfold beyond it.
  const uint64_t room = io->dst_size - io->dst_pos;
  bool in_dst = room > 0;
  uint64_t cap = room < bound ? room : bound;
  for (;;) {
    uint8_t *dst;
    if (in_dst) {
      dst = io->dst + io->dst_pos;
    } else {
      cap = g;
      st = reserve_staging(s, cap);
      if (st != QB_OK) return st;
      dst = s->staging;
    }
    const int64_t r = decode_exact(s, in.data, a, dst, cap);
    if (r >= 0) return block_done(s, io, in_dst, static_cast<uint64_t>(r));
    int p = decode_partial(s, in.data, a, dst, cap);
    // Short of cap: the block is malformed, not merely larger than cap.
    if (p < 0 || static_cast<uint64_t>(p) < cap) return QB_ERR_INVALID_DATA;
    if (cap < bound) {
      while (g <= cap) g = (bound / 4 >= g) ? 4 * g : bound;
      in_dst = false;
      continue;
    }
    if (beyond == QB_ERR_INVALID_DATA) return QB_ERR_INVALID_DATA;
    // Beyond the caller's limit: report it only once a decode with some
    // slack shows the content really is larger.
    if (bound > UINT64_C(0x7FFFFFBF)) return beyond;
    st = reserve_staging(s, bound + 64);
    if (st != QB_OK) return st;
    const int big = decode(s, in.data, a, s->staging, bound + 64);
    if (big < 0) return beyond;
    if (static_cast<uint64_t>(big) <= bound) return QB_ERR_INVALID_DATA;
    return beyond;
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
  return (s->limits.flags & QB_DECODE_EXPECTED_SIZE) ? decode_expected(s, io)
                                                      : decode_search(s, io);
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

qb_status qb_int_lz4b_set_dict(void *state, qb_int_zdict *dict) {
  State *s = static_cast<State *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  // A dictionary does not change, and the reference keeps its address from
  // being reused: the same one again keeps what was made from it (kept
  // coders are given it again on every call).
  if (dict == s->dict_of) return QB_OK;
  uint64_t size = 0;
  const uint8_t *bytes = dict ? qb_int_zdict_bytes(dict, &size) : nullptr;
  if (size > kDictWindow) {
    bytes += size - kDictWindow;
    size = kDictWindow;
  }
  uint8_t *copy = nullptr;
  if (size) {
    copy = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    if (!copy) return QB_ERR_MEMORY;
    std::memcpy(copy, bytes, static_cast<size_t>(size));
  }
  std::free(s->dict);
  s->dict = copy;
  s->dict_size = size;
  qb_int_zdict_retain(dict);
  qb_int_zdict_release(s->dict_of);
  s->dict_of = dict;
  LZ4_freeStream(s->dict_stream);
  s->dict_stream = nullptr;
  return QB_OK;
}

int32_t qb_int_lz4b_dict_any_size(void) { return partial_with_dict() ? 1 : 0; }

int32_t qb_int_lz4b_set_test_no_partial_dict(int32_t missing) {
  const int32_t previous = g_no_partial_dict;
  g_no_partial_dict = missing ? 1 : 0;
  return previous;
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

namespace {

uint64_t block_expansion(uint64_t n) {
  uint64_t m;  // a match grows by 255 bytes per input byte
  if (qb_int_mul(n, 256, &m) != QB_OK || m + 65536 < m) return UINT64_MAX;
  return m + 65536;
}

// The content size of a whole block: the expected size when the caller
// gives it, else added up from the block's sequences (walk_block; on text
// it costs about two thirds of a decode, less than decoding with room to
// spare, walking the block for the end-of-block rules and copying the
// content into a result of its size).  The block is then decoded once into
// exactly that much room, where the library itself holds it to the
// end-of-block rules.  QB_ERR_UNSUPPORTED for input that does not parse as
// a block, or a size past what one call decodes: the stream decodes it and
// reports it.
qb_status block_declared(const uint8_t *src, uint64_t n,
                         const qb_int_whole_limits *limits,
                         qb_int_whole_size *out) {
  if (n == 0 || n > qb_int_lz4b_decode_in_max()) return QB_ERR_UNSUPPORTED;
  if (limits->has_expected) {
    if (limits->expected_size > kDecodeLimit) return QB_ERR_UNSUPPORTED;
    out->size = limits->expected_size;
    out->exact = 1;
    return QB_OK;
  }
  // Empty content is left to the stream: decoding into no room, the library
  // takes only the single byte 00, where with room it also takes a last
  // token whose match half is not zero.
  BlockWalk w;
  if (!walk_block(src, n, &w) || w.size == 0 || w.size > kDecodeLimit)
    return QB_ERR_UNSUPPORTED;
  out->size = w.size;
  out->exact = 1;
  return QB_OK;
}

qb_status block_flat(void **, const uint8_t *src, uint64_t n, uint8_t *dst,
                     uint64_t cap, int32_t, const qb_int_whole_limits *,
                     uint64_t *written, const qb_int_tick *) {
  *written = 0;
  char none[1];
  const int r = LZ4_decompress_safe(
      reinterpret_cast<const char *>(src),
      dst ? reinterpret_cast<char *>(dst) : none, static_cast<int>(n),
      static_cast<int>(cap));
  // Content of another size than the room: nothing counts as produced, as
  // when the stream decodes a block of a given size.
  if (r < 0 || static_cast<uint64_t>(r) != cap) return QB_ERR_INVALID_DATA;
  *written = cap;
  return QB_STREAM_END;
}

}  // namespace

extern "C" const qb_int_whole_caps qb_int_whole_lz4_block = {
    block_declared, nullptr, block_expansion, block_flat, nullptr, nullptr,
    nullptr, 0, 1,
};
