// The lz4-frame codec: LZ4 frames through the library's frame interface.
// The library writes and parses frames; this layer fixes the preferences,
// passes every encoder result through the staging buffer, feeds each frame
// header to the library one byte at a time (so that legacy frames are
// caught, and a frame's dictionary is chosen before the library starts on
// its blocks), and applies the frame-sequence rules.
//
// Dictionaries: a frame that names one (its dictionary id) decodes with the
// given dictionary of that id; one that names none, as the lz4 program
// writes with -D, with the first dictionary given.  A frame that names a
// dictionary decodes without one when none is given (it may not need it);
// if it then fails, the failure is that dictionary missing.
#define LZ4F_STATIC_LINKING_ONLY  // LZ4F_getErrorCode and the error enum
#include <lz4.h>
#include <lz4frame.h>

#include <cstdlib>
#include <cstring>

#include "core/units/bytes.h"
#include "core/units/reader.h"
#include "lz4_state.h"

namespace {

// Code 4 was renamed when the library grew general parameter checks.
#if LZ4_VERSION_NUMBER >= 11000
#define QB_LZ4F_PARAMETER_INVALID LZ4F_ERROR_parameter_invalid
#else
#define QB_LZ4F_PARAMETER_INVALID LZ4F_ERROR_contentChecksumFlag_invalid
#endif

// Library error codes and the statuses they become; every other code is
// QB_ERR_INTERNAL in an encoder and QB_ERR_INVALID_DATA in a decoder.
struct ErrorRow {
  LZ4F_errorCodes code;
  qb_status encoder;
  qb_status decoder;
};

const ErrorRow kErrors[] = {
    {QB_LZ4F_PARAMETER_INVALID, QB_ERR_INVALID_ARGUMENT, QB_ERR_INVALID_DATA},
    {LZ4F_ERROR_compressionLevel_invalid, QB_ERR_INVALID_ARGUMENT,
     QB_ERR_INVALID_DATA},
    {LZ4F_ERROR_srcSize_tooLarge, QB_ERR_INVALID_ARGUMENT, QB_ERR_INVALID_DATA},
    {LZ4F_ERROR_blockChecksum_invalid, QB_ERR_CHECKSUM, QB_ERR_CHECKSUM},
    {LZ4F_ERROR_headerChecksum_invalid, QB_ERR_CHECKSUM, QB_ERR_CHECKSUM},
    {LZ4F_ERROR_contentChecksum_invalid, QB_ERR_CHECKSUM, QB_ERR_CHECKSUM},
    {LZ4F_ERROR_allocation_failed, QB_ERR_MEMORY, QB_ERR_MEMORY},
    {LZ4F_ERROR_frameHeader_incomplete, QB_ERR_TRUNCATED, QB_ERR_TRUNCATED},
};

qb_status map_error(size_t result, int32_t encoder) {
  LZ4F_errorCodes code = LZ4F_getErrorCode(result);
  for (const ErrorRow &row : kErrors)
    if (row.code == code) return encoder ? row.encoder : row.decoder;
  return encoder ? QB_ERR_INTERNAL : QB_ERR_INVALID_DATA;
}

// The largest frame header, and the largest input given to one update so
// that every result fits the staging buffer.
const size_t kHeaderMax = 19;
const size_t kPiece = 65536;
// Input per library call of a whole-buffer compression: whole blocks of
// every block size the encoder writes (64 KiB).
const size_t kWholePiece = 1u << 20;

const uint8_t kLegacyMagic[4] = {0x02, 0x21, 0x4C, 0x18};

// Stands in for a null input pointer; the library reads nothing from it.
const uint8_t kEmpty[1] = {0};

typedef qb_int_lz4_state State;

// ---- encoder ---------------------------------------------------------------

qb_status encoder_new(void **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  State *s = static_cast<State *>(std::calloc(1, sizeof(State)));
  if (!s) return QB_ERR_MEMORY;
  s->encoder = 1;
  s->level = options->level;
  s->flags = options->flags;
  qb_int_lz4_frame_prefs(&s->prefs, s->level, s->flags, 0);
  s->cctx = qb_int_lz4_take_cctx();
  if (!s->cctx) {
    qb_int_lz4_release(s);
    return QB_ERR_MEMORY;
  }
  // Room for the largest result with the checksum, which a reset may turn
  // on.
  LZ4F_preferences_t most;
  qb_int_lz4_frame_prefs(&most, s->level, 0, 0);
  size_t cap = LZ4F_compressBound(kPiece, &most);
  if (cap < kHeaderMax) cap = kHeaderMax;
  s->staging = static_cast<uint8_t *>(std::malloc(cap));
  if (!s->staging) {
    qb_int_lz4_release(s);
    return QB_ERR_MEMORY;
  }
  s->staging_cap = cap;
  *out = s;
  return QB_OK;
}

qb_status encoder_reset(void *state, const qb_encoder_options *options) {
  State *s = static_cast<State *>(state);
  if (!s || !s->cctx) return QB_ERR_INVALID_ARGUMENT;
  if (options && options->level != QB_LEVEL_DEFAULT) s->level = options->level;
  if (options) s->flags = options->flags;
  qb_int_lz4_frame_prefs(&s->prefs, s->level, s->flags, 0);
  s->done = 0;
  s->header_written = 0;
  s->end_written = 0;
  s->pending_end = 0;
  s->pending_pos = 0;
  return QB_OK;
}

// Records a library result in the staging buffer.
qb_status stage(State *s, size_t r) {
  if (LZ4F_isError(r)) return map_error(r, 1);
  s->pending_end = r;
  s->pending_pos = 0;
  return QB_OK;
}

qb_status encoder_process(void *state, qb_io *io, int32_t mode) {
  State *s = static_cast<State *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  bool flushed = false;
  for (;;) {
    if (!qb_int_lz4_deliver(s, io)) return QB_NEED_OUTPUT;
    if (s->done) return QB_STREAM_END;
    if (s->end_written) {
      s->done = 1;
      return QB_STREAM_END;
    }
    qb_status st;
    if (!s->header_written) {
      // A frame compressed in one QB_FINISH call records its size.
      if (mode == QB_FINISH)
        s->prefs.frameInfo.contentSize = io->src_size - io->src_pos;
      size_t r =
          LZ4F_compressBegin(s->cctx, s->staging, s->staging_cap, &s->prefs);
      s->header_written = 1;
      st = stage(s, r);
    } else if (io->src_pos < io->src_size) {
      uint64_t left = io->src_size - io->src_pos;
      size_t n = left < kPiece ? static_cast<size_t>(left) : kPiece;
      if (io->dst_size - io->dst_pos >= s->staging_cap) {
        // Room for the worst case of a piece: straight into the caller's
        // window (the bytes are the same as through the staging buffer).
        size_t r = LZ4F_compressUpdate(s->cctx, io->dst + io->dst_pos,
                                       s->staging_cap, io->src + io->src_pos,
                                       n, nullptr);
        if (LZ4F_isError(r)) return map_error(r, 1);
        io->src_pos += n;
        io->dst_pos += r;
        continue;
      }
      size_t r = LZ4F_compressUpdate(s->cctx, s->staging, s->staging_cap,
                                     io->src + io->src_pos, n, nullptr);
      st = stage(s, r);
      if (st == QB_OK) io->src_pos += n;
    } else if (mode == QB_FINISH) {
      size_t r = LZ4F_compressEnd(s->cctx, s->staging, s->staging_cap, nullptr);
      st = stage(s, r);
      if (st == QB_OK) s->end_written = 1;
    } else if (mode == QB_FLUSH && !flushed) {
      flushed = true;
      st = stage(s, LZ4F_flush(s->cctx, s->staging, s->staging_cap, nullptr));
    } else {
      return QB_NEED_INPUT;
    }
    if (st != QB_OK) return st;
  }
}

qb_status compress_bound(int32_t level, uint64_t src_size, uint64_t *out) {
  if (!out || src_size > UINT64_C(0xFFFFFFFDFFFF)) return QB_ERR_INVALID_ARGUMENT;
  LZ4F_preferences_t prefs;
  qb_int_lz4_frame_prefs(&prefs, level, 0, src_size);
  size_t b = LZ4F_compressFrameBound(src_size, &prefs);
  if (LZ4F_isError(b)) return QB_ERR_INVALID_ARGUMENT;
  *out = b;
  return QB_OK;
}

// ---- decoder ---------------------------------------------------------------

// Header size from the flag byte: a dictionary id adds 4, a content size 8.
uint64_t header_size(uint8_t flags) {
  return 7 + ((flags & 0x01) ? 4 : 0) + ((flags & 0x08) ? 8 : 0);
}

bool is_frame(const State *s) {
  return std::memcmp(s->capture, qb_int_magic_lz4_frame, 4) == 0;
}

// True while the current frame's header has not been completely consumed.
bool header_incomplete(const State *s) {
  if (s->captured <= 4) return true;
  return is_frame(s) && s->captured < header_size(s->capture[4]);
}

// Records bytes of the current frame just consumed by the library.
void capture(State *s, const uint8_t *bytes, uint64_t n) {
  uint64_t old = s->captured;
  for (uint64_t i = 0; i < n && old + i < sizeof s->capture; i++)
    s->capture[old + i] = bytes[i];
  s->captured = old + n;
}

// The dictionary of the frame whose header is captured up to its last byte
// (the header checksum), chosen before the library reads that byte: the
// library takes a dictionary only until the header is complete.
qb_status choose_dict(State *s) {
  s->frame_dict = nullptr;
  s->dict_missing = 0;
  const uint8_t flg = s->capture[4];
  if (!(flg & 0x01)) {
    s->frame_dict = s->fdict_count ? s->fdicts[0] : nullptr;
    return QB_OK;
  }
  const uint8_t *p = s->capture + header_size(flg) - 5;
  const uint32_t id = static_cast<uint32_t>(p[0]) |
                      static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 |
                      static_cast<uint32_t>(p[3]) << 24;
  s->dict_wanted = static_cast<uint64_t>(id) + 1;
  if (s->fdict_count == 0) {
    s->dict_missing = 1;
    return QB_OK;
  }
  const qb_int_zdicts set = {s->fdicts, s->fdict_count};
  s->frame_dict = qb_int_zdicts_find(&set, id);
  if (!s->frame_dict) return QB_ERR_UNSUPPORTED;
  s->dict_wanted = 0;
  return QB_OK;
}

// The tracker's probe: one output byte from no input.
qb_status probe(void *ctx, uint8_t *dst, uint64_t *produced, int32_t *ended) {
  State *s = static_cast<State *>(ctx);
  size_t dst_n = 1;
  size_t src_n = 0;
  size_t r = LZ4F_decompress(s->dctx, dst, &dst_n, kEmpty, &src_n, nullptr);
  if (LZ4F_isError(r)) return map_error(r, 0);
  *produced = dst_n;
  *ended = r == 0;
  return QB_OK;
}

qb_status decoder_new(void **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  State *s = static_cast<State *>(std::calloc(1, sizeof(State)));
  if (!s) return QB_ERR_MEMORY;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&s->dctx, LZ4F_VERSION))) {
    qb_int_lz4_release(s);
    return QB_ERR_MEMORY;
  }
  qb_int_seq_init(&s->frames, QB_INT_SEQ_LZ4, options->flags);
  *out = s;
  return QB_OK;
}

qb_status decoder_reset(void *state, const qb_decoder_options *options) {
  State *s = static_cast<State *>(state);
  if (!s || !s->dctx) return QB_ERR_INVALID_ARGUMENT;
  LZ4F_resetDecompressionContext(s->dctx);
  s->captured = 0;
  s->frame_dict = nullptr;
  s->dict_missing = 0;
  s->dict_wanted = 0;
  uint32_t flags = options ? options->flags : s->frames.flags;
  qb_int_seq_init(&s->frames, QB_INT_SEQ_LZ4, flags);
  return QB_OK;
}

bool skippable_capture(const State *s) { return qb_int_skippable(s->capture, 4); }

qb_status decoder_process(void *state, qb_io *io, int32_t mode) {
  State *s = static_cast<State *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  for (;;) {
    if (!qb_int_seq_pay(&s->frames, io)) return QB_NEED_OUTPUT;

    if (s->frames.state != QB_INT_SEQ_INSIDE) {
      if (s->captured >= 4) s->frames.after_skippable = skippable_capture(s);
      s->captured = 0;
      qb_status st = qb_int_seq_between(&s->frames, io, mode);
      if (st != QB_OK) return st;
      continue;
    }

    uint64_t in_avail = io->src_size - io->src_pos;
    uint64_t out_avail = io->dst_size - io->dst_pos;
    // Header bytes go one at a time, so that the capture sees the frame's
    // signature and flags before the library acts on them.
    bool in_header = header_incomplete(s);
    if (in_header && in_avail > 0 && s->captured >= 5 && is_frame(s) &&
        s->captured + 1 == header_size(s->capture[4])) {
      qb_status st = choose_dict(s);
      if (st != QB_OK) return st;
    }
    size_t src_n = (in_header && in_avail > 1) ? 1 : in_avail;
    size_t dst_n = out_avail;
    uint8_t scratch[1];
    const uint8_t *src = src_n ? io->src + io->src_pos : kEmpty;
    uint8_t *dst = dst_n ? io->dst + io->dst_pos : scratch;
    uint64_t dict_size = 0;
    const uint8_t *dict =
        s->frame_dict ? qb_int_zdict_bytes(s->frame_dict, &dict_size) : nullptr;
    size_t r = dict ? LZ4F_decompress_usingDict(s->dctx, dst, &dst_n, src,
                                                &src_n, dict, dict_size,
                                                nullptr)
                    : LZ4F_decompress(s->dctx, dst, &dst_n, src, &src_n,
                                      nullptr);
    if (LZ4F_isError(r)) {
      if (s->captured >= 4 && std::memcmp(s->capture, kLegacyMagic, 4) == 0)
        return QB_ERR_UNSUPPORTED;
      const qb_status st = map_error(r, 0);
      // Decoded without the dictionary the frame names: that is what it
      // lacked.
      return s->dict_missing && st == QB_ERR_INVALID_DATA ? QB_ERR_UNSUPPORTED
                                                          : st;
    }
    io->src_pos += src_n;
    io->dst_pos += dst_n;
    if (in_header) capture(s, src, src_n);

    if (r == 0) {
      s->frame_dict = nullptr;
      s->dict_missing = 0;
      s->dict_wanted = 0;
      qb_int_seq_ended(&s->frames);
      continue;
    }
    if (src_n || dst_n) continue;
    qb_status st =
        qb_int_seq_stalled(&s->frames, in_avail, out_avail, mode, probe, s);
    if (st != QB_OK) return st;
  }
}

// ---- whole buffers ---------------------------------------------------------
// Compression with the streaming encoder's preferences plus the content
// size, of the input where it lies (so the blocks differ from the stream's,
// which the library compresses against its copy of the last 64 KiB), and
// decoding of frames that all declare their size straight into one flat
// buffer (stable destination: the library keeps no window copy).

struct Whole {
  LZ4F_dctx *dctx;
};

Whole *whole_state(void **state) {
  if (!*state) *state = std::calloc(1, sizeof(Whole));
  return static_cast<Whole *>(*state);
}

void whole_free(void *state) {
  Whole *z = static_cast<Whole *>(state);
  if (!z) return;
  if (z->dctx) LZ4F_freeDecompressionContext(z->dctx);
  std::free(z);
}

qb_status tick_now(const qb_int_tick *tick) {
  return tick->check ? tick->check(tick->context) : QB_OK;
}

qb_status whole_encode(void **, int32_t level, int32_t threads,
                       uint32_t flags, const uint8_t *src, uint64_t n, uint8_t *dst,
                       uint64_t cap, uint64_t *written,
                       const qb_int_tick *tick) {
  *written = 0;
  if (threads > 1) return QB_ERR_UNSUPPORTED;
  LZ4F_preferences_t prefs;
  qb_int_lz4_frame_prefs(&prefs, level, flags, n);
  const bool fast = level == QB_LEVEL_DEFAULT || level < 3;
  const uint64_t slice = fast ? 4u << 20 : 256u << 10;
  // The input is whole and stays in place: the library compresses it where
  // it lies (stableSrc) and flushes each piece at once (autoFlush), with no
  // copy of the input or of its last 64 KiB into the context.  Pieces are
  // whole blocks, so the frame is the one a single call writes.
  prefs.autoFlush = 1;
  if (fast && n <= slice) {
    // One call, with the library's context on its stack: no allocation.
    const size_t r = LZ4F_compressFrame(dst, static_cast<size_t>(cap),
                                        n ? src : kEmpty,
                                        static_cast<size_t>(n), &prefs);
    if (LZ4F_isError(r)) return map_error(r, 1);
    *written = r;
    return QB_STREAM_END;
  }
  // A fresh context per frame, as the streaming encoder takes: a reused one
  // starts from the tables of the last frame, which changes the bytes.
  LZ4F_cctx *c = qb_int_lz4_take_cctx();
  if (!c) return QB_ERR_MEMORY;
  const size_t piece_max = slice < kWholePiece ? slice : kWholePiece;
  LZ4F_compressOptions_t stable;
  std::memset(&stable, 0, sizeof stable);
  stable.stableSrc = 1;
  qb_status st = QB_STREAM_END;
  uint64_t pos = 0, done = 0, since = 0;
  size_t r = LZ4F_compressBegin(c, dst, static_cast<size_t>(cap), &prefs);
  if (LZ4F_isError(r)) st = map_error(r, 1);
  else pos = r;
  while (st == QB_STREAM_END && done < n) {
    const size_t piece =
        n - done < piece_max ? static_cast<size_t>(n - done) : piece_max;
    r = LZ4F_compressUpdate(c, dst + pos, static_cast<size_t>(cap - pos),
                            src + done, piece, &stable);
    if (LZ4F_isError(r)) {
      st = map_error(r, 1);
      break;
    }
    pos += r;
    done += piece;
    since += piece;
    if (since >= slice && done < n) {
      since = 0;
      st = tick_now(tick);
      if (st == QB_OK) st = QB_STREAM_END;
    }
  }
  if (st == QB_STREAM_END) {
    r = LZ4F_compressEnd(c, dst + pos, static_cast<size_t>(cap - pos),
                         nullptr);
    if (LZ4F_isError(r)) st = map_error(r, 1);
    else pos += r;
  }
  qb_int_lz4_give_cctx(c);
  *written = pos;
  return st;
}


// Frames that declare their content size (not 0, which the library reads
// as unknown) and need no dictionary, and skippable frames, covering the
// input exactly, each as the unit reader reads it.
qb_status whole_declared(const uint8_t *src, uint64_t n,
                         const qb_int_whole_limits *, qb_int_whole_size *out) {
  uint64_t pos = 0, sum = 0;
  bool data_frame = false;
  while (pos < n) {
    const uint64_t left = n - pos;
    if (left < 8) return QB_ERR_UNSUPPORTED;
    qb_int_unit_info u;
    if (qb_int_inspect_lz4_frame(src + pos, left, &u) != QB_OK || !u.complete ||
        u.size == 0 || u.size > left)
      return QB_ERR_UNSUPPORTED;
    if (u.kind != QB_INT_UNIT_SKIPPABLE) {
      if (u.kind != QB_INT_UNIT_FRAME || u.problem != QB_OK ||
          !u.has_content_size || u.content_size == 0)
        return QB_ERR_UNSUPPORTED;
      if (qb_int_add(sum, u.content_size, &sum) != QB_OK)
        return QB_ERR_UNSUPPORTED;
      data_frame = true;
    }
    pos += u.size;
  }
  if (!data_frame) return QB_ERR_UNSUPPORTED;
  out->size = sum;
  out->exact = 1;
  return QB_OK;
}

qb_status whole_decode(void **state, const uint8_t *src, uint64_t n,
                       uint8_t *dst, uint64_t cap, int32_t,
                       const qb_int_whole_limits *limits, uint64_t *written,
                       const qb_int_tick *tick) {
  *written = 0;
  Whole *z = whole_state(state);
  if (!z) return QB_ERR_MEMORY;
  if (!z->dctx) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&z->dctx, LZ4F_VERSION))) {
      z->dctx = nullptr;
      return QB_ERR_MEMORY;
    }
  } else {
    LZ4F_resetDecompressionContext(z->dctx);
  }
  LZ4F_decompressOptions_t options;
  std::memset(&options, 0, sizeof options);
  options.stableDst = 1;
  const uint64_t slice = 65536;  // at most 16 MiB of output per call
  uint64_t src_pos = 0, dst_pos = 0, before = 0;
  for (uint64_t i = 1;; ++i) {
    const uint64_t left = n - src_pos;
    size_t in = static_cast<size_t>(left < slice ? left : slice);
    size_t out = static_cast<size_t>(cap - dst_pos);
    size_t r = LZ4F_decompress(z->dctx, dst ? dst + dst_pos : nullptr, &out,
                               in ? src + src_pos : kEmpty, &in, &options);
    // A failing call's output does not count, as in the stream.
    if (LZ4F_isError(r)) return map_error(r, 0);
    src_pos += in;
    if (out) before = dst_pos;
    dst_pos += out;
    *written = dst_pos;
    if (r == 0 && src_pos == n) return QB_STREAM_END;
    if (in == 0 && out == 0 && r != 0) {
      if (src_pos == n) return QB_ERR_TRUNCATED;
      if (dst_pos != cap) return QB_ERR_INTERNAL;
      // More output than the frames declare.  As in the stream: beyond an
      // output limit of the declared size, the limit is reached with the
      // buffer full; otherwise the frame is invalid, found in the call
      // that filled the buffer.
      if (limits->max_output != 0 && cap >= limits->max_output)
        return QB_ERR_OUTPUT_LIMIT;
      *written = before;
      return QB_ERR_INVALID_DATA;
    }
    if ((i & 63) == 0) {
      qb_status c = tick_now(tick);
      if (c != QB_OK) return c;
    }
  }
}

uint64_t whole_expansion(uint64_t n) {
  uint64_t m;  // a match grows by 255 bytes per input byte
  if (qb_int_mul(n, 256, &m) != QB_OK || m + 65536 < m) return UINT64_MAX;
  return m + 65536;
}

}  // namespace

extern "C" {

qb_status qb_int_lz4f_set_dicts(void *state, const qb_int_zdicts *set) {
  State *s = static_cast<State *>(state);
  if (!s || s->encoder) return QB_ERR_INVALID_ARGUMENT;
  // Set between streams: no frame is under way.
  s->frame_dict = nullptr;
  return qb_int_zdicts_hold(&s->fdicts, &s->fdict_count, set);
}

uint64_t qb_int_lz4f_dict_wanted(const void *state) {
  const State *s = static_cast<const State *>(state);
  return s ? s->dict_wanted : 0;
}

}  // extern "C"

extern "C" const qb_codec_vtable qb_int_codec_lz4_frame = {
    QB_VTABLE_SIZE,
    QB_CODEC_LZ4_FRAME,
    "lz4-frame",
    nullptr,
    "quibra",
    -65536,
    12,
    1,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH,
    qb_int_magic_lz4_frame,
    sizeof qb_int_magic_lz4_frame,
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

extern "C" const qb_int_whole_caps qb_int_whole_lz4_frame = {
    whole_declared, nullptr, whole_expansion, whole_decode,
    whole_encode,   nullptr, whole_free,      1,
    0,              QB_INT_CHECKSUM_OPTIONAL,
};
