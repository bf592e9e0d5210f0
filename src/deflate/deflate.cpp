// The deflate family's adapter over zlib's raw-deflate streams: the three
// codec descriptors (deflate-raw, zlib, gzip), the shared state record's
// creation, reset and release, the zlib step and its result mapping, the
// encoding direction of the process operation, the compress bounds and the
// zlib format sniff.  The decoding direction is in inflate.cpp.
#include <cstdlib>
#include <cstring>

#include "deflate/deflate.h"

#ifdef QB_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

// ---- zlib results -----------------------------------------------------------
//
// Z_OK and Z_BUF_ERROR are not failures (only progress counts), Z_STREAM_END
// is the end of the deflate data; every other result ends the call with the
// status below, and results without a row (Z_VERSION_ERROR among them) are
// internal errors.
struct ZlibResult {
  int code;
  qb_status status;
};

const ZlibResult kZlibResults[] = {
    {Z_NEED_DICT, QB_ERR_UNSUPPORTED},
    {Z_ERRNO, QB_ERR_INTERNAL},
    {Z_STREAM_ERROR, QB_ERR_INVALID_DATA},
    {Z_DATA_ERROR, QB_ERR_INVALID_DATA},
    {Z_MEM_ERROR, QB_ERR_MEMORY},
};

// ---- settings ---------------------------------------------------------------

constexpr uint64_t kSliceDefault = 0x7FFFFFFFu;  // zlib counts in 32 bits
constexpr int32_t kLevelDefault = 6;
constexpr int kMethodDeflate = 8;
constexpr int kWindowBitsRaw = -15;
constexpr int kMemLevel = 9;

uint64_t g_test_slice = 0;  // 0: the default slice is in force

// zlib is never handed a null buffer: these stand in for a null src or dst,
// which the engine allows only with a size of 0.
const Bytef kEmptyInput = 0;
Bytef g_scratch_output = 0;

uint32_t initial_check(int32_t format) {
  return format == QB_DEFLATE_GZIP
             ? static_cast<uint32_t>(crc32(0L, Z_NULL, 0))
             : static_cast<uint32_t>(adler32(0L, Z_NULL, 0));
}

int deflate_init(qb_int_deflate_state *st, int32_t level) {
  // zlib's levels end at 9: the whole-buffer engine's 10 to 12 are 9 here.
  return deflateInit2(&st->stream, level > 9 ? 9 : level, kMethodDeflate,
                      kWindowBitsRaw, kMemLevel, Z_DEFAULT_STRATEGY);
}

// Everything a new stream needs besides the zlib stream itself.
void arm(qb_int_deflate_state *st) {
  st->check = initial_check(st->format);
  st->total = 0;
  st->header_pos = 0;
  st->trailer_pos = 0;
  st->held = 0;
  st->held_end = 0;
  st->stage_len = 0;
  st->stage_pos = 0;
  st->stage_flushed = 0;
  switch (st->format) {
    case QB_DEFLATE_ZLIB:
      st->phase = QB_PHASE_HEADER;
      if (st->encoder) qb_int_deflate_zlib_header(st->header, st->level);
      break;
    case QB_DEFLATE_GZIP:
      st->phase = QB_PHASE_HEADER;
      if (st->encoder) {
        qb_int_gzip_write_header(st->header);
      } else {
        qb_int_gzip_header_init(&st->gzip_header);
      }
      break;
    default:
      st->phase = QB_PHASE_BODY;
      break;
  }
}

qb_status create(void **out, int32_t encoder, int32_t format, int32_t level,
                 uint32_t flags) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  auto *st = static_cast<qb_int_deflate_state *>(
      std::calloc(1, sizeof(qb_int_deflate_state)));
  if (!st) return QB_ERR_MEMORY;
  st->encoder = encoder;
  st->format = format;
  st->flags = encoder ? 0 : flags;
  st->level = (level == QB_LEVEL_DEFAULT) ? kLevelDefault : level;
  int r = encoder ? deflate_init(st, st->level)
                  : inflateInit2(&st->stream, kWindowBitsRaw);
  if (r != Z_OK) {
    std::free(st);
    return qb_int_deflate_map(r);
  }
  st->initialized = 1;
  if (!encoder && format == QB_DEFLATE_GZIP) {
    const qb_status s = qb_int_isal_new(st);
    if (s != QB_OK) {
      inflateEnd(&st->stream);
      std::free(st);
      return s;
    }
  }
  st->header_len = format == QB_DEFLATE_ZLIB   ? 2
                   : format == QB_DEFLATE_GZIP ? 10
                                               : 0;
  st->trailer_len = format == QB_DEFLATE_ZLIB   ? 4
                    : format == QB_DEFLATE_GZIP ? 8
                                                : 0;
  arm(st);
  *out = st;
  return QB_OK;
}

qb_status encoder_create(void **out, const qb_encoder_options *options,
                         int32_t format) {
  return create(out, 1, format, options ? options->level : QB_LEVEL_DEFAULT,
                0);
}

qb_status decoder_create(void **out, const qb_decoder_options *options,
                         int32_t format) {
  return create(out, 0, format, QB_LEVEL_DEFAULT, options ? options->flags : 0);
}

qb_status raw_encoder_new(void **out, const qb_encoder_options *options) {
  return encoder_create(out, options, QB_DEFLATE_RAW);
}
qb_status zlib_encoder_new(void **out, const qb_encoder_options *options) {
  return encoder_create(out, options, QB_DEFLATE_ZLIB);
}
qb_status gzip_encoder_new(void **out, const qb_encoder_options *options) {
  return encoder_create(out, options, QB_DEFLATE_GZIP);
}
qb_status raw_decoder_new(void **out, const qb_decoder_options *options) {
  return decoder_create(out, options, QB_DEFLATE_RAW);
}
qb_status zlib_decoder_new(void **out, const qb_decoder_options *options) {
  return decoder_create(out, options, QB_DEFLATE_ZLIB);
}
qb_status gzip_decoder_new(void **out, const qb_decoder_options *options) {
  return decoder_create(out, options, QB_DEFLATE_GZIP);
}

qb_status encoder_reset(void *state, const qb_encoder_options *options) {
  auto *st = static_cast<qb_int_deflate_state *>(state);
  if (!st) return QB_ERR_INVALID_ARGUMENT;
  const int32_t level = options ? options->level : QB_LEVEL_DEFAULT;
  if (level != QB_LEVEL_DEFAULT && level != st->level) {
    // A new level needs a new zlib stream.  Until it initialises, the record
    // stays uninitialised: zlib refuses stream calls on it, and release
    // frees it without ending it.
    deflateEnd(&st->stream);
    std::memset(&st->stream, 0, sizeof st->stream);
    st->initialized = 0;
    int r = deflate_init(st, level);
    if (r != Z_OK) return qb_int_deflate_map(r);
    st->initialized = 1;
    st->level = level;
  } else {
    int r = deflateReset(&st->stream);
    if (r != Z_OK) return qb_int_deflate_map(r);
  }
  arm(st);
  return QB_OK;
}

qb_status decoder_reset(void *state, const qb_decoder_options *options) {
  auto *st = static_cast<qb_int_deflate_state *>(state);
  if (!st) return QB_ERR_INVALID_ARGUMENT;
  if (options) st->flags = options->flags;
  return qb_int_deflate_rearm_decoder(st);
}

void release(void *state) {
  auto *st = static_cast<qb_int_deflate_state *>(state);
  if (!st) return;
  if (st->initialized) {
    if (st->encoder) {
      deflateEnd(&st->stream);
    } else {
      inflateEnd(&st->stream);
    }
  }
  qb_int_isal_free(st);
  std::free(st);
}

// ---- encoding ---------------------------------------------------------------

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Copies staged flush output to the caller.  Returns QB_OK to go on, or the
// status that ends the call.
qb_status drain_stage(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  const uint64_t room = io->dst_size - io->dst_pos;
  if (room == 0) return QB_NEED_OUTPUT;
  const uint64_t n = min64(room, st->stage_len - st->stage_pos);
  std::memcpy(io->dst + io->dst_pos, st->stage + st->stage_pos, n);
  io->dst_pos += n;
  st->stage_pos += static_cast<uint32_t>(n);
  if (st->stage_pos < st->stage_len) return QB_OK;
  st->stage_pos = 0;
  st->stage_len = 0;
  if (st->stage_flushed) {
    st->stage_flushed = 0;
    if (mode == QB_FLUSH && io->src_pos == io->src_size) return QB_NEED_INPUT;
  }
  return QB_OK;
}

qb_status encode_body(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  if (st->stage_pos < st->stage_len) return drain_stage(st, io, mode);
  const uint64_t room = io->dst_size - io->dst_pos;
  if (room == 0) return QB_NEED_OUTPUT;

  // A flush step with less than a whole sync marker of space would make zlib
  // repeat the marker without end; such steps write into the stage instead.
  const bool staged =
      mode == QB_FLUSH && min64(room, qb_int_deflate_slice_max()) <
                              static_cast<uint64_t>(QB_DEFLATE_STAGE);
  int32_t progress = 0;
  int r = qb_int_deflate_step(st, io, mode, staged ? st->stage : nullptr,
                              staged ? QB_DEFLATE_STAGE : 0, &progress);
  const bool out_full = st->stream.avail_out == 0;
  if (staged) {
    st->stage_len = QB_DEFLATE_STAGE - st->stream.avail_out;
    st->stage_pos = 0;
  }
  if (r == Z_STREAM_END) return qb_int_deflate_data_end(st);
  if (r != Z_OK && r != Z_BUF_ERROR) return qb_int_deflate_map(r);

  const bool input_left = io->src_pos < io->src_size;
  if (mode == QB_FLUSH) {
    if (!input_left && !out_full) {
      // The sync flush is completely written (into the stage, maybe).
      if (st->stage_len > 0) {
        st->stage_flushed = 1;
        return QB_OK;
      }
      return QB_NEED_INPUT;
    }
    if (!input_left || progress) return QB_OK;
    return QB_NEED_OUTPUT;
  }
  if (progress) return QB_OK;
  if (input_left) return QB_NEED_OUTPUT;
  // zlib had room, the whole input and Z_FINISH, and did nothing.
  return mode == QB_FINISH ? QB_ERR_INTERNAL : QB_NEED_INPUT;
}

qb_status encode(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  for (;;) {
    const uint64_t room = io->dst_size - io->dst_pos;
    switch (st->phase) {
      case QB_PHASE_DONE:
        return QB_STREAM_END;
      case QB_PHASE_HEADER:
        if (st->header_pos < st->header_len) {
          if (room == 0) return QB_NEED_OUTPUT;
          io->dst[io->dst_pos++] = st->header[st->header_pos++];
          continue;
        }
        st->phase = QB_PHASE_BODY;
        continue;
      case QB_PHASE_BODY: {
        qb_status s = encode_body(st, io, mode);
        if (s != QB_OK) return s;
        continue;
      }
      case QB_PHASE_TRAILER:
        if (st->trailer_pos == st->trailer_len) {
          st->phase = QB_PHASE_DONE;
          return QB_STREAM_END;
        }
        if (room == 0) return QB_NEED_OUTPUT;
        io->dst[io->dst_pos++] = st->trailer[st->trailer_pos++];
        continue;
      default:
        return QB_ERR_INTERNAL;
    }
  }
}

qb_status process(void *state, qb_io *io, int32_t mode) {
  auto *st = static_cast<qb_int_deflate_state *>(state);
  if (!st || !io) return QB_ERR_INVALID_ARGUMENT;
  if (io->src_size < io->src_pos || io->dst_size < io->dst_pos)
    return QB_ERR_INVALID_ARGUMENT;
  return st->encoder ? encode(st, io, mode)
                     : qb_int_deflate_decode(st, io, mode);
}

// ---- bounds and detection ---------------------------------------------------

qb_status bound(uint64_t n, uint64_t framing, uint64_t *out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  uint64_t a, b;
  qb_status s = qb_int_add(n, n / 64, &a);
  if (s != QB_OK) return s;
  s = qb_int_add(a, 64 + framing, &b);
  if (s != QB_OK) return s;
  *out = b;
  return QB_OK;
}

qb_status raw_bound(int32_t, uint64_t n, uint64_t *out) {
  return bound(n, 0, out);
}
qb_status zlib_bound(int32_t, uint64_t n, uint64_t *out) {
  return bound(n, 2 + 4, out);
}
qb_status gzip_bound(int32_t, uint64_t n, uint64_t *out) {
  return bound(n, 10 + 8, out);
}

// A zlib stream starts with CMF (method 8, window field at most 7) and FLG,
// together a multiple of 31.  The preset-dictionary bit is not examined.
int32_t zlib_sniff(const uint8_t *data, uint64_t length) {
  if (!data || length < 2) return 0;
  const uint32_t cmf = data[0], flg = data[1];
  if ((cmf & 0x0F) != 8 || cmf >= 0x80) return 0;
  return ((cmf << 8) | flg) % 31 == 0 ? 1 : 0;
}


}  // namespace

extern "C" {

// ---- shared with the decoder and the whole-buffer work -----------------------

void qb_int_deflate_zlib_header(uint8_t *out, int32_t level) {
  // 78, then FLEVEL 0 to 3 with the check bits that make the pair a
  // multiple of 31.
  out[0] = 0x78;
  if (level <= 1) {
    out[1] = 0x01;
  } else if (level <= 5) {
    out[1] = 0x5E;
  } else if (level == 6) {
    out[1] = 0x9C;
  } else {
    out[1] = 0xDA;
  }
}

qb_status qb_int_deflate_map(int zret) {
  for (const ZlibResult &row : kZlibResults) {
    if (row.code == zret) return row.status;
  }
  return QB_ERR_INTERNAL;
}

void qb_int_deflate_fold(qb_int_deflate_state *st, const uint8_t *data,
                         uint64_t n) {
  if (st->format == QB_DEFLATE_RAW || n == 0) return;
  st->total += n;
  while (n > 0) {
    const uInt part = static_cast<uInt>(min64(n, kSliceDefault));
#ifdef QB_HAVE_ISAL
    // ISA-L's CRC-32 is several times as fast as zlib's.
    st->check = st->format == QB_DEFLATE_GZIP
                    ? crc32_gzip_refl(st->check, data, part)
                    : static_cast<uint32_t>(adler32(st->check, data, part));
#else
    st->check = static_cast<uint32_t>(
        st->format == QB_DEFLATE_GZIP ? crc32(st->check, data, part)
                                      : adler32(st->check, data, part));
#endif
    data += part;
    n -= part;
  }
}

int qb_int_deflate_step(qb_int_deflate_state *st, qb_io *io, int32_t mode,
                        uint8_t *stage, uint32_t stage_size,
                        int32_t *progress) {
  const uint64_t slice = qb_int_deflate_slice_max();
  const uint64_t avail_in = io->src_size - io->src_pos;
  const uint64_t room = io->dst_size - io->dst_pos;
  const uInt offered_in = static_cast<uInt>(min64(avail_in, slice));
  const uInt offered_out =
      stage ? stage_size : static_cast<uInt>(min64(room, slice));
  const uint8_t *in = io->src ? io->src + io->src_pos : &kEmptyInput;
  uint8_t *out = stage ? stage : io->dst ? io->dst + io->dst_pos
                                         : &g_scratch_output;

  z_stream *zs = &st->stream;
  zs->next_in = const_cast<Bytef *>(in);
  zs->avail_in = offered_in;
  zs->next_out = out;
  zs->avail_out = offered_out;

  int flush = Z_NO_FLUSH;
  if (mode == QB_FLUSH) {
    flush = Z_SYNC_FLUSH;
  } else if (mode == QB_FINISH && avail_in <= slice) {
    // The whole remaining input is here: zlib may then decode straight into
    // the output without keeping a window, and keeps one only if the stream
    // does not end in this call (the outcome is otherwise that of
    // Z_SYNC_FLUSH, with Z_BUF_ERROR for Z_OK).
    flush = Z_FINISH;
  }
  if (st->marks) flush = Z_BLOCK;  // decoders only
  const int r = st->encoder ? deflate(zs, flush) : inflate(zs, flush);

  const uint64_t consumed = offered_in - zs->avail_in;
  const uint64_t produced = offered_out - zs->avail_out;
  if (st->encoder) {
    qb_int_deflate_fold(st, in, consumed);
  } else {
    qb_int_deflate_fold(st, out, produced);
  }
  io->src_pos += consumed;
  if (!stage) io->dst_pos += produced;
  if (progress) *progress = (consumed != 0 || produced != 0) ? 1 : 0;
  return r;
}

qb_status qb_int_deflate_data_end(qb_int_deflate_state *st) {
  if (st->format == QB_DEFLATE_RAW) {
    st->phase = QB_PHASE_DONE;
    return QB_STREAM_END;
  }
  if (st->encoder) {
    const uint32_t c = st->check;
    if (st->format == QB_DEFLATE_ZLIB) {
      st->trailer[0] = static_cast<uint8_t>(c >> 24);
      st->trailer[1] = static_cast<uint8_t>(c >> 16);
      st->trailer[2] = static_cast<uint8_t>(c >> 8);
      st->trailer[3] = static_cast<uint8_t>(c);
    } else {
      const uint32_t isize = static_cast<uint32_t>(st->total);
      for (int i = 0; i < 4; ++i) {
        st->trailer[i] = static_cast<uint8_t>(c >> (8 * i));
        st->trailer[4 + i] = static_cast<uint8_t>(isize >> (8 * i));
      }
    }
  }
  st->trailer_pos = 0;
  st->phase = QB_PHASE_TRAILER;
  return QB_OK;
}

qb_status qb_int_deflate_rearm_decoder(qb_int_deflate_state *st) {
  int r = inflateReset(&st->stream);
  if (r != Z_OK) return qb_int_deflate_map(r);
  qb_int_isal_reset(st);
  arm(st);
  return QB_OK;
}

// ---- test hooks and versions -------------------------------------------------

uint64_t qb_int_deflate_slice_max(void) {
  return g_test_slice != 0 ? g_test_slice : kSliceDefault;
}

uint64_t qb_int_deflate_set_test_slice(uint64_t slice) {
  const uint64_t previous = g_test_slice;
  g_test_slice = slice > kSliceDefault ? 0 : slice;
  return previous;
}

const char *qb_int_deflate_version_linked(void) { return zlibVersion(); }

const char *qb_int_deflate_version_built(void) { return ZLIB_VERSION; }

// ---- descriptors ------------------------------------------------------------

const qb_codec_vtable qb_int_codec_deflate_raw = {
    QB_VTABLE_SIZE,
    QB_CODEC_DEFLATE_RAW,
    "deflate-raw",
    nullptr,
    "quibra",
    0,
    QB_DEFLATE_LEVEL_MAX,
    6,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH,
    nullptr,
    0,
    0,
    nullptr,
    raw_encoder_new,
    process,
    encoder_reset,
    release,
    raw_decoder_new,
    process,
    decoder_reset,
    release,
    raw_bound,
    1,
    9,
};

const qb_codec_vtable qb_int_codec_zlib = {
    QB_VTABLE_SIZE,
    QB_CODEC_ZLIB,
    "zlib",
    "deflate",
    "quibra",
    0,
    QB_DEFLATE_LEVEL_MAX,
    6,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH,
    nullptr,
    0,
    0,
    zlib_sniff,
    zlib_encoder_new,
    process,
    encoder_reset,
    release,
    zlib_decoder_new,
    process,
    decoder_reset,
    release,
    zlib_bound,
    1,
    9,
};

const qb_codec_vtable qb_int_codec_gzip = {
    QB_VTABLE_SIZE,
    QB_CODEC_GZIP,
    "gzip",
    "gzip",
    "quibra",
    0,
    QB_DEFLATE_LEVEL_MAX,
    6,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH,
    qb_int_magic_gzip,
    sizeof qb_int_magic_gzip,
    0,
    nullptr,
    gzip_encoder_new,
    process,
    encoder_reset,
    release,
    gzip_decoder_new,
    process,
    decoder_reset,
    release,
    gzip_bound,
    1,
    9,
};

}  // extern "C"
