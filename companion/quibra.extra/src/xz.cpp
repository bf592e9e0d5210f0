// The xz codec over liblzma's .xz stream encoder and decoder.  Streams begin
// with the six bytes FD 37 7A 58 5A 00.  NUL bytes in groups of four after a
// stream are its stream padding, part of the format: they are read with the
// stream.  With QB_DECODE_CONCATENATED a stream that follows a stream (and
// its padding) is decoded too, as `xz -d` does; any other bytes after a
// stream, a run of fewer than four NULs included, are left unconsumed for
// quibra's trailing-bytes rule.
#include <lzma.h>

#include <cstdlib>
#include <cstring>

#include "codecs.h"

namespace {

const uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Decoders refuse streams whose dictionary would need more memory than
// this: 256 MiB, room for every preset of the xz program (-9 needs 65 MiB).
constexpr uint64_t kDecoderMemoryLimit = UINT64_C(256) << 20;

// ---- library results to statuses ---------------------------------------------

qb_status map_result(lzma_ret r, bool decoding) {
  switch (r) {
    case LZMA_MEM_ERROR: return QB_ERR_MEMORY;
    case LZMA_MEMLIMIT_ERROR: return QB_ERR_UNSUPPORTED;  // dictionary too large
    case LZMA_OPTIONS_ERROR:  // filters or flags this liblzma does not know
      return decoding ? QB_ERR_UNSUPPORTED : QB_ERR_INTERNAL;
    case LZMA_UNSUPPORTED_CHECK: return QB_ERR_UNSUPPORTED;
    case LZMA_FORMAT_ERROR:
    case LZMA_DATA_ERROR:  // corrupt data or a failed integrity check
      return decoding ? QB_ERR_INVALID_DATA : QB_ERR_INTERNAL;
    default: return decoding ? QB_ERR_INVALID_DATA : QB_ERR_INTERNAL;
  }
}

uint32_t preset_of(int32_t level) {
  return level == QB_LEVEL_DEFAULT ? LZMA_PRESET_DEFAULT
                                   : static_cast<uint32_t>(level);
}

bool magic_prefix(const uint8_t *p, uint64_t n) {
  return std::memcmp(p, kMagic, n) == 0;
}

// ---- encoder -------------------------------------------------------------------

struct Encoder {
  lzma_stream strm;
  int32_t level;
  lzma_action action;  // LZMA_RUN, or the flush or finish under way
  uint64_t action_left;  // input the flush or finish was given, not yet taken
  int done;
};

qb_status start_encoder(Encoder *s) {
  lzma_end(&s->strm);
  s->strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_easy_encoder(&s->strm, preset_of(s->level), LZMA_CHECK_CRC64);
  s->action = LZMA_RUN;
  s->action_left = 0;
  s->done = 0;
  return r == LZMA_OK ? QB_OK : map_result(r, false);
}

void encoder_free(void *state) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s) return;
  lzma_end(&s->strm);
  std::free(s);
}

qb_status encoder_new(void **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  Encoder *s = static_cast<Encoder *>(std::calloc(1, sizeof(Encoder)));
  if (!s) return QB_ERR_MEMORY;
  s->strm = LZMA_STREAM_INIT;
  s->level = options->level;
  qb_status st = start_encoder(s);
  if (st != QB_OK) {
    encoder_free(s);
    return st;
  }
  *out = s;
  return QB_OK;
}

qb_status encoder_reset(void *state, const qb_encoder_options *options) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  if (options && options->level != QB_LEVEL_DEFAULT) s->level = options->level;
  return start_encoder(s);
}

qb_status encoder_process(void *state, qb_io *io, int32_t mode) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  if (s->done) return QB_STREAM_END;
  for (;;) {
    uint64_t avail = io->src_size - io->src_pos;
    if (s->action == LZMA_RUN && mode != QB_RUN) {
      // liblzma wants the same action, over the same input, until it ends.
      s->action = mode == QB_FLUSH ? LZMA_SYNC_FLUSH : LZMA_FINISH;
      s->action_left = avail;
    }
    uint64_t offer = s->action == LZMA_RUN ? avail : s->action_left;
    if (offer > avail) return QB_ERR_INVALID_ARGUMENT;  // input taken back
    uint64_t room = io->dst_size - io->dst_pos;
    s->strm.next_in = offer ? io->src + io->src_pos : qbx_empty;
    s->strm.avail_in = static_cast<size_t>(offer);
    s->strm.next_out = room ? io->dst + io->dst_pos : qbx_empty;
    s->strm.avail_out = static_cast<size_t>(room);
    lzma_ret r = lzma_code(&s->strm, s->action);
    uint64_t consumed = offer - s->strm.avail_in;
    uint64_t produced = room - s->strm.avail_out;
    io->src_pos += consumed;
    io->dst_pos += produced;
    if (s->action != LZMA_RUN) s->action_left -= consumed;
    if (r == LZMA_STREAM_END) {
      if (s->action == LZMA_FINISH) {
        s->done = 1;
        return QB_STREAM_END;
      }
      s->action = LZMA_RUN;  // the flush is complete
      if (io->src_pos == io->src_size) {
        if (mode == QB_FINISH) continue;  // a finish follows the flush
        return QB_NEED_INPUT;
      }
      continue;
    }
    if (r != LZMA_OK && r != LZMA_BUF_ERROR) return map_result(r, false);
    if (s->action == LZMA_RUN && io->src_pos == io->src_size) {
      if (mode == QB_RUN) return QB_NEED_INPUT;
      continue;  // the flush or finish starts on the next turn
    }
    if (io->dst_pos == io->dst_size) return QB_NEED_OUTPUT;
    if (consumed == 0 && produced == 0) return QB_ERR_INTERNAL;
  }
}

qb_status compress_bound(int32_t, uint64_t src_size, uint64_t *out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  if (src_size > (UINT64_C(1) << 48)) return QB_ERR_INVALID_ARGUMENT;
  size_t b = lzma_stream_buffer_bound(static_cast<size_t>(src_size));
  if (b == 0) return QB_ERR_INVALID_ARGUMENT;
  *out = b;
  return QB_OK;
}

// ---- decoder -------------------------------------------------------------------

struct Decoder {
  lzma_stream strm;
  int concatenated;
  int between;  // a stream has ended; another may begin
  int done;
};

qb_status start_decoder(Decoder *s) {
  lzma_end(&s->strm);
  s->strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_stream_decoder(&s->strm, kDecoderMemoryLimit, 0);
  s->between = 0;
  return r == LZMA_OK ? QB_OK : map_result(r, true);
}

void decoder_free(void *state) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s) return;
  lzma_end(&s->strm);
  std::free(s);
}

qb_status decoder_new(void **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  Decoder *s = static_cast<Decoder *>(std::calloc(1, sizeof(Decoder)));
  if (!s) return QB_ERR_MEMORY;
  s->strm = LZMA_STREAM_INIT;
  s->concatenated = (options->flags & QB_DECODE_CONCATENATED) != 0;
  qb_status st = start_decoder(s);
  if (st != QB_OK) {
    decoder_free(s);
    return st;
  }
  *out = s;
  return QB_OK;
}

qb_status decoder_reset(void *state, const qb_decoder_options *options) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  if (options) s->concatenated = (options->flags & QB_DECODE_CONCATENATED) != 0;
  s->done = 0;
  return start_decoder(s);
}

// Takes the stream padding after a stream: every group of four NUL bytes
// at hand.  A shorter run of NULs at the end of the input waits for more,
// unless this is the last input.  (Without QB_DECODE_CONCATENATED a stream
// whose end is the end of the input ends there: padding in later input is
// then trailing bytes.)
qb_status take_padding(qb_io *io, int32_t mode) {
  for (;;) {
    const uint64_t avail = io->src_size - io->src_pos;
    const uint64_t n = avail < 4 ? avail : 4;
    if (n == 0) return QB_OK;
    const uint8_t *p = io->src + io->src_pos;
    for (uint64_t i = 0; i < n; ++i)
      if (p[i] != 0) return QB_OK;
    if (n < 4) return mode != QB_FINISH ? QB_NEED_INPUT : QB_OK;
    io->src_pos += 4;
  }
}

qb_status decoder_process(void *state, qb_io *io, int32_t mode) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  if (s->done) return QB_STREAM_END;
  for (;;) {
    if (s->between) {
      qb_status pad = take_padding(io, mode);
      if (pad != QB_OK) return pad;
      qb_status next = qbx_next_stream(io, mode, s->concatenated, sizeof kMagic,
                                       magic_prefix);
      if (next == QB_STREAM_END) s->done = 1;
      if (next != QB_OK) return next;
      qb_status st = start_decoder(s);
      if (st != QB_OK) return st;
    }
    uint64_t avail = io->src_size - io->src_pos;
    uint64_t room = io->dst_size - io->dst_pos;
    s->strm.next_in = avail ? io->src + io->src_pos : qbx_empty;
    s->strm.avail_in = static_cast<size_t>(avail);
    s->strm.next_out = room ? io->dst + io->dst_pos : qbx_empty;
    s->strm.avail_out = static_cast<size_t>(room);
    lzma_ret r = lzma_code(&s->strm, LZMA_RUN);
    uint64_t consumed = avail - s->strm.avail_in;
    uint64_t produced = room - s->strm.avail_out;
    io->src_pos += consumed;
    io->dst_pos += produced;
    if (r == LZMA_STREAM_END) {
      s->between = 1;
      continue;
    }
    if (r != LZMA_OK && r != LZMA_BUF_ERROR) return map_result(r, true);
    if (io->src_pos == io->src_size && io->dst_pos < io->dst_size)
      return mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
    // The window is full: one more turn without room lets the decoder read
    // an index or footer that produces nothing.
    if (consumed == 0 && produced == 0) return QB_NEED_OUTPUT;
  }
}

}  // namespace

const qb_codec_vtable qbx_xz_codec = {
    QB_VTABLE_SIZE, QBX_CODEC_XZ, "xz", nullptr, "quibra.extra",
    0, 9, static_cast<int32_t>(LZMA_PRESET_DEFAULT),
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH | QBX_CAN_CONCATENATE,
    kMagic, sizeof kMagic, 0, nullptr,
    encoder_new, encoder_process, encoder_reset, encoder_free,
    decoder_new, decoder_process, decoder_reset, decoder_free,
    compress_bound, 0, 9};
