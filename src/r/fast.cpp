// The R functions' own path: qb_compress(), qb_decompress() and their batch
// forms call these routines.  They check the arguments in C, keep library
// contexts between calls, and write the output once:
// - compression: one frame straight into a buffer of the compress bound
//   (zstd and LZ4 frames declare their content size), then one copy into
//   the exact-size raw vector;
// - decompression: when the output size is known before decoding (content
//   sizes declared by zstd and LZ4 frames, expected_size, a gzip member's
//   ISIZE as a verified hint, identity) the raw vector is allocated once at
//   that size and decoded into; otherwise output is gathered in a list of
//   large blocks and copied once.
// Limits are judged on the whole input: max_ratio bounds the output at
// max_ratio * length(x).  A declared size is never trusted beyond the limits
// or beyond what the input could expand to in its format.
//
// Errors are the stream engine's: whenever this path fails, the input is
// run again through the whole-buffer runner, and its status and count are
// what the caller reports.  Arguments this code does not accept (other
// types, unknown codecs, ...) return R's NULL so that the R function applies
// its own checks and messages.
//
// Contexts: one encoder per codec and level (a few slots), one decoder per
// codec, one zstd and one LZ4 frame library context, kept in process-wide
// slots for R's main thread.  Each is reset before use, so a call abandoned
// by an interrupt leaves nothing half-used; they are never freed while
// checked out, so nothing leaks either.  Memory that must survive an R call
// belongs to an R vector or to an external pointer with a finalizer.
//
// Interrupts: long calls hand their input over in slices and look for a user
// interrupt when a twentieth of a second has passed since the last look.
// The one exception is lz4-block: a block is one library call (at most
// 2 GB of input), which cannot be split.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frame/direct.h"
#include "r/binding.h"
#include "r/fast.h"
#include "r/interrupt.h"

namespace {

constexpr double kMaxExactDouble = 9007199254740992.0;  // 2^53
constexpr uint64_t kDecodeSlice = 16384;  // engine decoder input slice:
                                         // at most 16 MiB of deflate output
constexpr uint64_t kOneCallDecode = 8u << 20;  // zstd: one call up to this
constexpr uint64_t kScratchKeep = 4u << 20;  // compression scratch kept
constexpr uint64_t kDropContext = 64u << 20;  // zstd contexts larger: freed
constexpr int kEncoderSlots = 8;
constexpr int kDecoderSlots = 16;
constexpr int kMaxBlocks = 48;

// ---- interrupts ----------------------------------------------------------

qb_status drive_check(void *context, uint64_t) {
  qb_r_clock_check(static_cast<qb_r_clock *>(context), nullptr, nullptr);
  return QB_OK;
}

// ---- kept contexts -------------------------------------------------------

struct EncoderSlot {
  uint32_t codec;
  int32_t level;
  qb_encoder *encoder;
  uint64_t used;  // last use, for replacement
};
struct DecoderSlot {
  uint32_t codec;
  qb_decoder *decoder;
};

EncoderSlot g_encoders[kEncoderSlots];
DecoderSlot g_decoders[kDecoderSlots];
uint64_t g_uses = 0;
qb_int_zstd_direct *g_zstd = nullptr;
qb_int_lz4f_direct *g_lz4f = nullptr;
uint8_t *g_scratch = nullptr;  // compression scratch up to kScratchKeep
uint64_t g_scratch_cap = 0;

// An encoder for codec and level, reset for a new stream (created when no
// slot holds one).  Null with *status on failure.
qb_encoder *kept_encoder(uint32_t codec, int32_t level, qb_status *status) {
  qb_encoder_options options = {QB_ENCODER_OPTIONS_SIZE, codec, level, 0};
  g_uses += 1;
  EncoderSlot *victim = &g_encoders[0];
  for (EncoderSlot &slot : g_encoders) {
    if (slot.encoder && slot.codec == codec && slot.level == level) {
      slot.used = g_uses;
      *status = qb_encoder_reset(slot.encoder, &options);
      return *status == QB_OK ? slot.encoder : nullptr;
    }
    if (!slot.encoder || (victim->encoder && slot.used < victim->used))
      victim = &slot;
  }
  qb_encoder_free(victim->encoder);
  victim->encoder = nullptr;
  *status = qb_encoder_new(&victim->encoder, &options);
  if (*status != QB_OK) return nullptr;
  victim->codec = codec;
  victim->level = level;
  victim->used = g_uses;
  return victim->encoder;
}

// A decoder for the options' codec, reset to those options.
qb_decoder *kept_decoder(const qb_decoder_options *options,
                         qb_status *status) {
  DecoderSlot *empty = nullptr;
  for (DecoderSlot &slot : g_decoders) {
    if (slot.decoder && slot.codec == options->codec_id) {
      *status = qb_decoder_reset(slot.decoder, options);
      return *status == QB_OK ? slot.decoder : nullptr;
    }
    if (!slot.decoder && !empty) empty = &slot;
  }
  qb_decoder *decoder = nullptr;
  *status = qb_decoder_new(&decoder, options);
  if (*status != QB_OK) return nullptr;
  if (!empty) {
    // All slots taken (many registered codecs): replace the first.
    empty = &g_decoders[0];
    qb_decoder_free(empty->decoder);
  }
  empty->codec = options->codec_id;
  empty->decoder = decoder;
  return decoder;
}

qb_int_zstd_direct *kept_zstd() {
  if (!g_zstd) g_zstd = qb_int_zstd_direct_new();
  return g_zstd;
}

qb_int_lz4f_direct *kept_lz4f() {
  if (!g_lz4f) g_lz4f = qb_int_lz4f_direct_new();
  return g_lz4f;
}

// Very large zstd contexts (high levels on big inputs) are not kept.
void trim_zstd() {
  if (g_zstd && qb_int_zstd_direct_memory(g_zstd) > kDropContext) {
    qb_int_zstd_direct_free(g_zstd);
    g_zstd = nullptr;
  }
}

// ---- output blocks -------------------------------------------------------

// Blocks of one decompression of unknown size, owned by an external pointer
// so that an abandoned call frees them at the next garbage collection.
struct Blocks {
  int n;
  uint8_t *data[kMaxBlocks];
  uint64_t length[kMaxBlocks];
  uint64_t next;  // size of the next block
  uint64_t total;
};

int32_t g_blocks_live = 0;

void blocks_free(Blocks *b) {
  for (int i = 0; i < b->n; ++i) std::free(b->data[i]);
  std::free(b);
  g_blocks_live -= 1;
}

void blocks_finalizer(SEXP owner) {
  Blocks *b = static_cast<Blocks *>(R_ExternalPtrAddr(owner));
  if (!b) return;
  R_ClearExternalPtr(owner);
  blocks_free(b);
}

struct BlockSink {
  Blocks *blocks;
  qb_r_clock clock;
};

// Keeps the full block and starts the next one, twice as large.
qb_status blocks_grow(void *context, qb_int_drive_out *out, uint64_t) {
  Blocks *b = static_cast<BlockSink *>(context)->blocks;
  if (b->n > 0) b->length[b->n - 1] = out->length;
  if (b->n == kMaxBlocks) return QB_ERR_MEMORY;
  uint64_t size = b->next;
  if (size > SIZE_MAX) return QB_ERR_MEMORY;
  uint8_t *p = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
  if (!p) return QB_ERR_MEMORY;
  b->data[b->n] = p;
  b->length[b->n] = 0;
  b->n += 1;
  if (b->next < (uint64_t{1} << 62)) b->next *= 2;
  out->data = p;
  out->capacity = size;
  out->length = 0;
  return QB_OK;
}

qb_status blocks_check(void *context, uint64_t) {
  qb_r_clock_check(&static_cast<BlockSink *>(context)->clock, nullptr,
                   nullptr);
  return QB_OK;
}

// ---- arguments -----------------------------------------------------------

// A single non-NA, non-empty string without a class; its text or null.
const char *single_name(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || Rf_isObject(x))
    return nullptr;
  SEXP s = STRING_ELT(x, 0);
  if (s == NA_STRING || CHAR(s)[0] == '\0') return nullptr;
  return CHAR(s);
}

// A plain numeric scalar (integer or double, no class), as a double.
bool numeric_scalar(SEXP x, double *out) {
  if (XLENGTH(x) != 1 || Rf_isObject(x)) return false;
  if (TYPEOF(x) == INTSXP) {
    if (INTEGER(x)[0] == NA_INTEGER) return false;
    *out = INTEGER(x)[0];
    return true;
  }
  if (TYPEOF(x) == REALSXP) {
    *out = REAL(x)[0];
    return !std::isnan(*out);
  }
  return false;
}

// Inf (no limit: 0) or a whole number from 1 to largest.
bool limit_arg(SEXP x, double largest, uint64_t *out) {
  double v;
  if (!numeric_scalar(x, &v)) return false;
  if (v == R_PosInf) {
    *out = 0;
    return true;
  }
  if (!(v >= 1 && v <= largest && v == std::trunc(v))) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// The codec to encode with and the level; false when the R function must
// look at the arguments itself.
bool encode_args(SEXP codec, SEXP level, SEXP threads, uint32_t *id,
                 int32_t *lv, int *workers) {
  double t;
  if (!numeric_scalar(threads, &t) || !(t >= 1 && t <= 256) ||
      t != std::trunc(t))
    return false;
  *workers = static_cast<int>(t);
  const char *name = single_name(codec);
  if (!name) return false;
  *id = qb_codec_lookup(name);
  const qb_codec_vtable *v = *id ? qb_int_registry_lookup(*id) : nullptr;
  if (!v || !(v->flags & QB_CODEC_CAN_ENCODE)) return false;
  if (*workers > 1 && *id != QB_CODEC_ZSTD) return false;
  *lv = QB_LEVEL_DEFAULT;
  if (level == R_NilValue) return true;
  if (v->level_min == 0 && v->level_max == 0 && v->level_default == 0)
    return false;  // a codec without levels takes only NULL
  double d;
  if (!numeric_scalar(level, &d) || !std::isfinite(d) || d != std::trunc(d) ||
      d < v->level_min || d > v->level_max)
    return false;
  *lv = static_cast<int32_t>(d);
  return true;
}

// Decoder options from the R arguments; false when the R function must look
// at them itself.  options->max_ratio is the ratio asked for, judged later on
// the whole input.
bool decode_args(SEXP input, SEXP codec, SEXP max_output, SEXP max_ratio,
                 SEXP expected_size, SEXP flags, SEXP max_window,
                 qb_decoder_options *options, uint64_t *window) {
  *options = qb_decoder_options{QB_DECODER_OPTIONS_SIZE, 0, 0, 0, 0, 0};
  *window = 0;
  if (max_window != R_NilValue) {
    double w;
    if (!numeric_scalar(max_window, &w) || !(w >= 1024) ||
        w > static_cast<double>(QB_INT_MAX_WINDOW_LIMIT) || w != std::trunc(w))
      return false;
    *window = static_cast<uint64_t>(w);
  }
  const char *name = single_name(codec);
  if (!name) return false;
  uint32_t id;
  if (std::strcmp(name, "auto") == 0) {
    if (qb_sniff(RAW(input), static_cast<uint64_t>(XLENGTH(input)), &id) !=
        QB_OK)
      return false;
  } else {
    id = qb_codec_lookup(name);
  }
  const qb_codec_vtable *v = id ? qb_int_registry_lookup(id) : nullptr;
  if (!v || !(v->flags & QB_CODEC_CAN_DECODE)) return false;
  options->codec_id = id;
  uint64_t ratio;
  if (!limit_arg(max_output, kMaxExactDouble, &options->max_output) ||
      !limit_arg(max_ratio, static_cast<double>(INT_MAX), &ratio))
    return false;
  options->max_ratio = static_cast<uint32_t>(ratio);
  if (expected_size != R_NilValue) {
    double e;
    if (!numeric_scalar(expected_size, &e) || !(e >= 0) ||
        e > kMaxExactDouble || e != std::trunc(e))
      return false;
    options->expected_size = static_cast<uint64_t>(e);
    options->flags |= QB_DECODE_EXPECTED_SIZE;
  }
  if (TYPEOF(flags) != INTSXP || XLENGTH(flags) != 1 ||
      INTEGER(flags)[0] == NA_INTEGER || INTEGER(flags)[0] < 0)
    return false;
  options->flags |= static_cast<uint32_t>(INTEGER(flags)[0]) &
                    (QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED);
  return true;
}

// ---- compression ---------------------------------------------------------

// Input slice per library call of a compression, so that a slice takes well
// under the interrupt interval even at the slowest levels.
uint64_t compress_slice(uint32_t codec, int32_t level) {
  switch (codec) {
    case QB_CODEC_ZSTD:
      if (level == QB_LEVEL_DEFAULT || level < 10) return 1u << 20;
      return level < 16 ? 256u << 10 : 64u << 10;
    case QB_CODEC_LZ4_FRAME:
      return (level == QB_LEVEL_DEFAULT || level < 3) ? 4u << 20 : 256u << 10;
    case QB_CODEC_IDENTITY:
      return 16u << 20;
    default:
      return 1u << 20;
  }
}

// Compresses input into dst (capacity cap); QB_STREAM_END with *written.
qb_status compress_into(uint32_t codec, int32_t level, int threads,
                        const uint8_t *in, uint64_t n, uint8_t *dst,
                        uint64_t cap, uint64_t *written) {
  *written = 0;
  const uint64_t slice = compress_slice(codec, level);
  qb_r_clock clock;
  qb_r_clock_start(&clock);
  qb_status s;
  if (codec == QB_CODEC_ZSTD) {
    qb_int_zstd_direct *z = kept_zstd();
    if (!z) return QB_ERR_MEMORY;
    if ((s = qb_int_zstd_direct_set_threads(z, threads)) != QB_OK) return s;
    if ((s = qb_int_zstd_direct_cbegin(z, level, n)) != QB_OK) return s;
    uint64_t pos = 0, done = 0;
    do {
      const uint64_t k = n - done < slice ? n - done : slice;
      const int last = done + k == n;
      s = qb_int_zstd_direct_cstep(z, in + done, k, last, dst, cap, &pos);
      done += k;
      if (!QB_IS_PROGRESS(s)) return s;
      if (!last) qb_r_clock_check(&clock, nullptr, nullptr);
    } while (done < n);
    *written = pos;
    trim_zstd();
    return s == QB_STREAM_END ? s : QB_ERR_INTERNAL;
  }
  if (codec == QB_CODEC_LZ4_FRAME) {
    qb_int_lz4f_direct *z = kept_lz4f();
    if (!z) return QB_ERR_MEMORY;
    uint64_t pos = 0, done = 0;
    if ((s = qb_int_lz4f_direct_cbegin(z, level, n, dst, cap, &pos)) != QB_OK)
      return s;
    do {
      const uint64_t k = n - done < slice ? n - done : slice;
      const int last = done + k == n;
      s = qb_int_lz4f_direct_cstep(z, in + done, k, last, dst, cap, &pos);
      done += k;
      if (!QB_IS_PROGRESS(s)) return s;
      if (!last) qb_r_clock_check(&clock, nullptr, nullptr);
    } while (done < n);
    *written = pos;
    return s == QB_STREAM_END ? s : QB_ERR_INTERNAL;
  }
  qb_encoder *encoder = kept_encoder(codec, level, &s);
  if (!encoder) return s;
  qb_int_drive drive = {};
  drive.encoder = encoder;
  drive.input = in;
  drive.input_size = n;
  // A raw LZ4 block is one library call over the whole input.
  drive.chunk_size = codec == QB_CODEC_LZ4_BLOCK ? 0 : slice;
  drive.rules = QB_INT_DRIVE_STRICT_PROGRESS | QB_INT_DRIVE_FULL_IS_LIMIT;
  drive.check = drive_check;
  drive.context = &clock;
  qb_int_drive_out out = {dst, cap, 0, 0, 0};
  s = qb_int_drive_run(&drive, &out);
  *written = out.length;
  return s;
}

// The compressed raw vector, or a status (> 3) in *status and R's NULL.
SEXP compress_one(const uint8_t *in, uint64_t n, uint32_t codec, int32_t level,
                  int threads, qb_status *status) {
  uint64_t bound = 0;
  *status = qb_compress_bound(codec, level, n, &bound);
  if (*status != QB_OK) return R_NilValue;
  if (bound == 0) bound = 1;
  uint8_t *dst;
  int protected_count = 0;
  if (bound <= kScratchKeep) {
    if (g_scratch_cap < bound) {
      std::free(g_scratch);
      g_scratch = static_cast<uint8_t *>(std::malloc(kScratchKeep));
      g_scratch_cap = g_scratch ? kScratchKeep : 0;
      if (!g_scratch) {
        *status = QB_ERR_MEMORY;
        return R_NilValue;
      }
    }
    dst = g_scratch;
  } else {
    if (bound > static_cast<uint64_t>(R_XLEN_T_MAX)) {
      *status = QB_ERR_MEMORY;
      return R_NilValue;
    }
    SEXP area = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bound)));
    protected_count = 1;
    dst = RAW(area);
  }
  uint64_t written = 0;
  *status = compress_into(codec, level, threads, in, n, dst, bound, &written);
  SEXP result = R_NilValue;
  if (*status == QB_STREAM_END) {
    result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(written));
    if (written) std::memcpy(RAW(result), dst, static_cast<size_t>(written));
  }
  Rf_unprotect(protected_count);
  return result;
}

// ---- decompression -------------------------------------------------------

// Most output an input of n bytes can decode to in a codec's format, or 0
// when unknown.  A declared size above it cannot be true.
uint64_t max_expansion(uint32_t codec, uint64_t n) {
  uint64_t factor;
  switch (codec) {
    case QB_CODEC_IDENTITY:
      return n;
    case QB_CODEC_ZSTD:
      factor = 32768;  // an RLE block: 4 bytes for 128 KiB
      break;
    case QB_CODEC_LZ4_FRAME:
    case QB_CODEC_LZ4_BLOCK:
      factor = 256;  // a match grows by 255 bytes per input byte
      break;
    case QB_CODEC_DEFLATE_RAW:
    case QB_CODEC_ZLIB:
    case QB_CODEC_GZIP:
      factor = 1032;  // deflate's largest ratio
      break;
    default:
      return 0;
  }
  uint64_t m;
  if (qb_int_mul(n, factor, &m) != QB_OK) return UINT64_MAX;
  return m + 65536 < m ? UINT64_MAX : m + 65536;
}

// The decode request after the ratio has been turned into an output cap on
// the whole input: `cap` (0: none) and whether the ratio set it.
struct Plan {
  qb_decoder_options options;  // max_ratio 0, max_output = cap
  uint32_t ratio;              // as asked
  bool ratio_binds;
  uint64_t max_window;         // largest zstd window; 0: the default rule
};

Plan make_plan(const qb_decoder_options *asked, uint64_t window, uint64_t n) {
  Plan p;
  p.options = *asked;
  p.max_window = window;
  p.ratio = asked->max_ratio;
  p.ratio_binds = false;
  p.options.max_ratio = 0;
  if (asked->max_ratio != 0 && n != 0) {
    uint64_t cap;
    if (qb_int_mul(n, asked->max_ratio, &cap) == QB_OK &&
        (asked->max_output == 0 || cap < asked->max_output)) {
      p.options.max_output = cap;
      p.ratio_binds = true;
    }
  } else if (asked->max_ratio != 0) {
    p.options.max_ratio = asked->max_ratio;  // empty input: the engine's rule
  }
  return p;
}

bool within(uint64_t size, uint64_t cap) { return cap == 0 || size <= cap; }

// Decodes into out[0, size) with the kept engine decoder; QB_STREAM_END
// when the stream ended with exactly `size` bytes... or fewer (*written).
qb_status engine_into(const Plan *plan, const uint8_t *in, uint64_t n,
                      uint8_t *out, uint64_t size, uint64_t *written) {
  *written = 0;
  qb_status s;
  qb_decoder *decoder = kept_decoder(&plan->options, &s);
  if (!decoder) return s;
  if ((s = qb_int_decoder_set_max_window(decoder, plan->max_window)) != QB_OK)
    return s;
  qb_r_clock clock;
  qb_r_clock_start(&clock);
  qb_int_drive drive = {};
  drive.decoder = decoder;
  drive.input = in;
  drive.input_size = n;
  drive.chunk_size = kDecodeSlice;
  drive.rules = QB_INT_DRIVE_STRICT_PROGRESS | QB_INT_DRIVE_FULL_IS_LIMIT;
  if (plan->options.flags & QB_DECODE_REJECT_TRAILING)
    drive.rules |= QB_INT_DRIVE_REJECT_TRAILING;
  drive.check = drive_check;
  drive.context = &clock;
  qb_int_drive_out o = {size ? out : nullptr, size, 0, 0, 0};
  s = qb_int_drive_run(&drive, &o);
  *written = o.length;
  return s;
}

// Decoding into a raw vector of the declared size `size` by the library
// directly (zstd, LZ4 frame).  QB_STREAM_END with exactly size bytes; any
// other status means "ask the engine".
qb_status direct_into(uint32_t codec, const uint8_t *in, uint64_t n,
                      uint8_t *out, uint64_t size) {
  qb_r_clock clock;
  qb_r_clock_start(&clock);
  uint64_t src_pos = 0, dst_pos = 0;
  qb_status s;
  if (codec == QB_CODEC_ZSTD) {
    qb_int_zstd_direct *z = kept_zstd();
    if (!z) return QB_ERR_MEMORY;
    if (size <= kOneCallDecode) {
      uint64_t written;
      s = qb_int_zstd_direct_decode(z, in, n, out, size, &written);
      return (s == QB_OK && written == size) ? QB_STREAM_END
                                             : QB_ERR_INVALID_DATA;
    }
    if ((s = qb_int_zstd_direct_dbegin(z)) != QB_OK) return s;
    for (;;) {
      s = qb_int_zstd_direct_dstep(z, in, n, &src_pos, out, size, &dst_pos, 8);
      if (s != QB_OK) break;
      qb_r_clock_check(&clock, nullptr, nullptr);
    }
  } else {
    qb_int_lz4f_direct *z = kept_lz4f();
    if (!z) return QB_ERR_MEMORY;
    if ((s = qb_int_lz4f_direct_dbegin(z)) != QB_OK) return s;
    for (;;) {
      s = qb_int_lz4f_direct_dstep(z, in, n, &src_pos, out, size, &dst_pos,
                                   65536);  // at most 16 MiB of output
      if (s != QB_OK) break;
      qb_r_clock_check(&clock, nullptr, nullptr);
    }
  }
  return (s == QB_STREAM_END && dst_pos == size) ? QB_STREAM_END
                                                 : QB_ERR_INVALID_DATA;
}

// Output of unknown size: kept engine decoder, output in blocks, one copy.
// The raw vector, or R's NULL with *status.
SEXP blocks_decode(const Plan *plan, const uint8_t *in, uint64_t n,
                   qb_status *status) {
  qb_decoder *decoder = kept_decoder(&plan->options, status);
  if (!decoder) return R_NilValue;
  *status = qb_int_decoder_set_max_window(decoder, plan->max_window);
  if (*status != QB_OK) return R_NilValue;
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, blocks_finalizer, TRUE);
  Blocks *b = static_cast<Blocks *>(std::calloc(1, sizeof(Blocks)));
  if (!b) {
    Rf_unprotect(1);
    *status = QB_ERR_MEMORY;
    return R_NilValue;
  }
  g_blocks_live += 1;
  R_SetExternalPtrAddr(owner, b);
  uint64_t first = n < (UINT64_C(1) << 40) ? n * 4 : UINT64_C(1) << 42;
  if (first < 65536) first = 65536;
  if (first > (UINT64_C(8) << 20)) first = UINT64_C(8) << 20;
  b->next = first;

  BlockSink sink;
  sink.blocks = b;
  qb_r_clock_start(&sink.clock);
  qb_int_drive drive = {};
  drive.decoder = decoder;
  drive.input = in;
  drive.input_size = n;
  drive.chunk_size = kDecodeSlice;
  drive.rules = QB_INT_DRIVE_STRICT_PROGRESS;
  if (plan->options.flags & QB_DECODE_REJECT_TRAILING)
    drive.rules |= QB_INT_DRIVE_REJECT_TRAILING;
  drive.grow = blocks_grow;
  drive.check = blocks_check;
  drive.context = &sink;
  qb_int_drive_out o = {nullptr, 0, 0, 0, 0};
  *status = qb_int_drive_run(&drive, &o);
  if (b->n > 0) b->length[b->n - 1] = o.length;

  SEXP result = R_NilValue;
  if (*status == QB_STREAM_END &&
      o.produced <= static_cast<uint64_t>(R_XLEN_T_MAX)) {
    result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(o.produced));
    uint8_t *dst = RAW(result);
    uint64_t at = 0;
    // Each block is freed once copied, so that the peak stays near the
    // output plus one block.
    for (int i = 0; i < b->n; ++i) {
      if (b->length[i]) std::memcpy(dst + at, b->data[i], b->length[i]);
      at += b->length[i];
      std::free(b->data[i]);
      b->data[i] = nullptr;
    }
  }
  R_ClearExternalPtr(owner);
  blocks_free(b);
  Rf_unprotect(1);
  return result;
}

// A gzip input's last four bytes: the size of its last member modulo 2^32,
// a hint only (several members, or 4 GiB and more, make it wrong).
bool gzip_hint(const uint8_t *in, uint64_t n, uint64_t *size) {
  if (n < 18 || in[0] != qb_int_magic_gzip[0] || in[1] != qb_int_magic_gzip[1])
    return false;
  const uint8_t *p = in + n - 4;
  *size = static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
          static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24;
  return true;
}

SEXP new_raw(uint64_t size) {
  return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
}

// The decompressed raw vector, or R's NULL when this path could not decode
// the input (the caller then asks the runner).
SEXP decompress_fast(const Plan *plan, const uint8_t *in, uint64_t n) {
  const qb_decoder_options *o = &plan->options;
  const uint32_t codec = o->codec_id;
  const uint64_t cap = o->max_output;
  const uint64_t most = max_expansion(codec, n);
  const bool expected = (o->flags & QB_DECODE_EXPECTED_SIZE) != 0;
  if (n == 0 || (cap == 0 && plan->ratio != 0)) return R_NilValue;

  // A size the data itself declares, exact unless the data lies.
  uint64_t declared = 0;
  bool has_declared = false;
  const bool whole_rules = (o->flags & QB_DECODE_REJECT_TRAILING) &&
                           (o->flags & QB_DECODE_CONCATENATED);
  if (codec == QB_CODEC_ZSTD && whole_rules)
    has_declared = qb_int_zstd_direct_content_size(in, n, &declared) == QB_OK;
  else if (codec == QB_CODEC_LZ4_FRAME && whole_rules)
    has_declared = qb_int_lz4f_direct_content_size(in, n, &declared) == QB_OK;

  if (has_declared || expected) {
    const uint64_t size = expected ? o->expected_size : declared;
    // Beyond the limits, the format or the other size: an error, which the
    // runner reports.
    if (!within(size, cap) || (most && size > most) ||
        (has_declared && expected && declared != o->expected_size) ||
        size > static_cast<uint64_t>(R_XLEN_T_MAX))
      return R_NilValue;
    SEXP out = Rf_protect(new_raw(size));
    qb_status s = QB_ERR_UNSUPPORTED;
    if (has_declared) s = direct_into(codec, in, n, RAW(out), size);
    if (s != QB_STREAM_END) {
      uint64_t written;
      s = engine_into(plan, in, n, RAW(out), size, &written);
      if (s == QB_STREAM_END && written != size) s = QB_ERR_INVALID_DATA;
    }
    Rf_unprotect(1);
    return s == QB_STREAM_END ? out : R_NilValue;
  }

  // A size hint: the raw vector at that size, verified by decoding.
  uint64_t hint = 0;
  bool has_hint = false;
  if (codec == QB_CODEC_IDENTITY) {
    hint = n;
    has_hint = true;
  } else if (codec == QB_CODEC_GZIP) {
    has_hint = gzip_hint(in, n, &hint);
  }
  if (has_hint && within(hint, cap) && (!most || hint <= most) &&
      hint <= static_cast<uint64_t>(R_XLEN_T_MAX)) {
    SEXP out = Rf_protect(new_raw(hint));
    uint64_t written;
    qb_status s = engine_into(plan, in, n, RAW(out), hint, &written);
    SEXP result = R_NilValue;
    if (s == QB_STREAM_END && written == hint) {
      result = out;
    } else if (s == QB_STREAM_END) {
      // Fewer bytes than the hint: one copy at the exact size.
      result = new_raw(written);
      if (written) std::memcpy(RAW(result), RAW(out), written);
    }
    Rf_unprotect(1);
    if (result != R_NilValue) return result;
    // Otherwise (more output than the hint, or an error): decode again below.
  }

  qb_status s;
  return blocks_decode(plan, in, n, &s);
}

// One request through the runner: the raw vector on success, else
// list(status, output_bytes).  With `ratio_binds` (the ratio set the output
// cap), a reached output limit is reported as the ratio's.
SEXP run_by_runner(const qb_int_run_request *request, bool ratio_binds) {
  qb_int_outbuf outbuf = {};
  Rf_protect(qb_int_outbuf_owner(&outbuf));
  qb_status status = qb_int_run_whole(request, &outbuf);
  SEXP result;
  if (status == QB_STREAM_END) {
    result = Rf_protect(new_raw(outbuf.length));
    if (outbuf.length)
      std::memcpy(RAW(result), outbuf.data, static_cast<size_t>(outbuf.length));
  } else {
    if (status == QB_ERR_OUTPUT_LIMIT && ratio_binds)
      status = QB_ERR_RATIO_LIMIT;
    result = Rf_protect(qb_int_result_count(status, outbuf.length));
  }
  qb_int_outbuf_release(&outbuf);
  Rf_unprotect(2);
  return result;
}

// The runner's verdict with the options of the plan: the raw vector on
// success, else list(status, output_bytes) with the ratio's status when the
// ratio set the cap that was reached.
SEXP decompress_by_runner(const Plan *plan, SEXP input) {
  qb_int_run_request request = {};
  request.input_size = static_cast<uint64_t>(XLENGTH(input));
  request.input = request.input_size ? RAW(input) : nullptr;
  request.encode = 0;
  request.codec_id = plan->options.codec_id;
  request.max_output = plan->options.max_output;
  request.max_ratio = plan->options.max_ratio;
  request.flags = plan->options.flags;
  request.expected_size = plan->options.expected_size;
  request.max_window = plan->max_window;
  request.chunk_size = 65536;
  request.output_step = 65536;
  return run_by_runner(&request, plan->ratio_binds);
}

SEXP decompress_one(SEXP input, const qb_decoder_options *asked,
                    uint64_t window) {
  const uint64_t n = static_cast<uint64_t>(XLENGTH(input));
  Plan plan = make_plan(asked, window, n);
  SEXP result = decompress_fast(&plan, n ? RAW(input) : nullptr, n);
  if (result != R_NilValue) return result;
  return decompress_by_runner(&plan, input);
}

// list(status, output_bytes) for a failed compression, from the runner.
SEXP compress_by_runner(SEXP input, uint32_t codec, int32_t level,
                        int threads) {
  qb_int_run_request request = {};
  request.input_size = static_cast<uint64_t>(XLENGTH(input));
  request.input = request.input_size ? RAW(input) : nullptr;
  request.encode = 1;
  request.codec_id = codec;
  request.level = level;
  request.threads = threads;
  request.chunk_size = request.input_size ? request.input_size : 1;
  request.output_step = 65536;
  return run_by_runner(&request, false);
}

SEXP compress_element(SEXP input, uint32_t codec, int32_t level, int threads) {
  const uint64_t n = static_cast<uint64_t>(XLENGTH(input));
  qb_status status;
  SEXP result = compress_one(n ? RAW(input) : nullptr, n, codec, level,
                             threads, &status);
  if (result != R_NilValue) return result;
  return compress_by_runner(input, codec, level, threads);
}

}  // namespace

extern "C" {

SEXP quibra_r_compress(SEXP x, SEXP codec, SEXP level, SEXP threads) {
  uint32_t id;
  int32_t lv;
  int workers;
  if (TYPEOF(x) != RAWSXP ||
      !encode_args(codec, level, threads, &id, &lv, &workers))
    return R_NilValue;
  return compress_element(x, id, lv, workers);
}

SEXP quibra_r_decompress(SEXP x, SEXP codec, SEXP max_output, SEXP max_ratio,
                         SEXP expected_size, SEXP flags, SEXP max_window) {
  qb_decoder_options options;
  uint64_t window;
  if (TYPEOF(x) != RAWSXP ||
      !decode_args(x, codec, max_output, max_ratio, expected_size, flags,
                   max_window, &options, &window))
    return R_NilValue;
  return decompress_one(x, &options, window);
}

// Batch forms: list in, list out.  Elements that are not raw vectors are
// left NULL for the R function; a failed element's slot holds its
// list(status, output_bytes).  R's NULL when the arguments need R's checks.
SEXP quibra_r_compress_each(SEXP x, SEXP codec, SEXP level, SEXP threads) {
  uint32_t id;
  int32_t lv;
  int workers;
  if (TYPEOF(x) != VECSXP ||
      !encode_args(codec, level, threads, &id, &lv, &workers))
    return R_NilValue;
  const R_xlen_t n = XLENGTH(x);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = VECTOR_ELT(x, i);
    if (TYPEOF(element) != RAWSXP) continue;
    SET_VECTOR_ELT(out, i, compress_element(element, id, lv, workers));
  }
  Rf_unprotect(1);
  return out;
}

SEXP quibra_r_decompress_each(SEXP x, SEXP codec, SEXP max_output,
                              SEXP max_ratio, SEXP expected_size, SEXP flags,
                              SEXP max_window) {
  if (TYPEOF(x) != VECSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(x);
  const char *name = single_name(codec);
  const bool detect = name && std::strcmp(name, "auto") == 0;
  // The arguments once, on an empty input when the codec is detected per
  // element.
  SEXP probe = Rf_protect(Rf_allocVector(RAWSXP, 0));
  qb_decoder_options options;
  uint64_t window = 0;
  if (!detect && !decode_args(probe, codec, max_output, max_ratio,
                              expected_size, flags, max_window, &options,
                              &window)) {
    Rf_unprotect(1);
    return R_NilValue;
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = VECTOR_ELT(x, i);
    if (TYPEOF(element) != RAWSXP) continue;
    if (detect && !decode_args(element, codec, max_output, max_ratio,
                               expected_size, flags, max_window, &options,
                               &window))
      continue;  // the R function says why
    SET_VECTOR_ELT(out, i, decompress_one(element, &options, window));
  }
  Rf_unprotect(2);
  return out;
}

// Test hooks: unwind (as an interrupt would) at the n-th interrupt check of
// the next long calls (0 disables); and the output-block records alive.
SEXP quibra_r_test_unwind_after(SEXP n) {
  const double v = Rf_asReal(n);
  const int64_t previous = qb_r_clock_test_unwind_after(
      (std::isnan(v) || v < 0) ? 0 : static_cast<int64_t>(v));
  return Rf_ScalarReal(static_cast<double>(previous));
}

SEXP quibra_r_blocks_live(void) {
  return Rf_ScalarReal(static_cast<double>(g_blocks_live));
}

}  // extern "C"
