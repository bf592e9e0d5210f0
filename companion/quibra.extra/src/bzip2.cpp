// The bzip2 codec over libbz2's streaming interface.  Streams begin with
// "BZh" and the block-size digit 1 to 9.  Blocks are bit-aligned and a
// flushed block's last bits stay in the encoder until the next block is
// written, so the codec cannot flush.  With QB_DECODE_CONCATENATED a
// stream that follows a stream is decoded too (as the bzip2 program does);
// any other bytes after a stream are left unconsumed for quibra's
// trailing-bytes rule.
#include <bzlib.h>

#include <climits>
#include <cstdlib>

#include "codecs.h"

namespace {

constexpr uint64_t kSignature = 4;  // "BZh" and a digit
// libbz2 counts in unsigned int: larger windows are offered in slices.
constexpr uint64_t kSlice = UINT_MAX;

// ---- library results to statuses ---------------------------------------------

qb_status map_result(int r, bool decoding) {
  switch (r) {
    case BZ_MEM_ERROR: return QB_ERR_MEMORY;
    case BZ_DATA_ERROR:        // corrupt data or a failed CRC
    case BZ_DATA_ERROR_MAGIC:  // not a bzip2 stream
      return decoding ? QB_ERR_INVALID_DATA : QB_ERR_INTERNAL;
    default: return QB_ERR_INTERNAL;  // BZ_PARAM_ERROR, BZ_SEQUENCE_ERROR, ...
  }
}

// Levels are the block size in units of 100,000 bytes, as the library
// defines them; the bzip2 program's default is 9.
constexpr int kDefaultLevel = 9;

int block_size_of(int32_t level) {
  return level == QB_LEVEL_DEFAULT ? kDefaultLevel : static_cast<int>(level);
}

bool signature_prefix(const uint8_t *p, uint64_t n) {
  static const uint8_t kHead[3] = {'B', 'Z', 'h'};
  for (uint64_t i = 0; i < n && i < 3; ++i)
    if (p[i] != kHead[i]) return false;
  return n < 4 || (p[3] >= '1' && p[3] <= '9');
}

int32_t sniff(const uint8_t *data, uint64_t length) {
  return data && length >= kSignature && signature_prefix(data, kSignature);
}

// Points the library's window at io; returns the sizes offered.
void offer(bz_stream *z, const qb_io *io, uint64_t *in, uint64_t *out) {
  uint64_t avail = io->src_size - io->src_pos;
  uint64_t room = io->dst_size - io->dst_pos;
  *in = avail < kSlice ? avail : kSlice;
  *out = room < kSlice ? room : kSlice;
  z->next_in = reinterpret_cast<char *>(
      const_cast<uint8_t *>(*in ? io->src + io->src_pos : qbx_empty));
  z->avail_in = static_cast<unsigned>(*in);
  z->next_out = reinterpret_cast<char *>(*out ? io->dst + io->dst_pos : qbx_empty);
  z->avail_out = static_cast<unsigned>(*out);
}

// ---- encoder -------------------------------------------------------------------

struct Encoder {
  bz_stream z;
  int live;  // z holds a library state
  int32_t level;
  int action;  // BZ_RUN, or BZ_FINISH once the finish is under way
  uint64_t action_left;
  int done;
};

qb_status start_encoder(Encoder *s) {
  if (s->live) BZ2_bzCompressEnd(&s->z);
  s->live = 0;
  s->z = bz_stream();
  int r = BZ2_bzCompressInit(&s->z, block_size_of(s->level), 0, 0);
  if (r != BZ_OK) return r == BZ_PARAM_ERROR ? QB_ERR_INVALID_ARGUMENT : map_result(r, false);
  s->live = 1;
  s->action = BZ_RUN;
  s->action_left = 0;
  s->done = 0;
  return QB_OK;
}

void encoder_free(void *state) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s) return;
  if (s->live) BZ2_bzCompressEnd(&s->z);
  std::free(s);
}

qb_status encoder_new(void **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  Encoder *s = static_cast<Encoder *>(std::calloc(1, sizeof(Encoder)));
  if (!s) return QB_ERR_MEMORY;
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
    if (s->action == BZ_RUN && mode == QB_FINISH && avail <= kSlice) {
      // libbz2 wants the finish over the same input until it ends.
      s->action = BZ_FINISH;
      s->action_left = avail;
    }
    if (s->action != BZ_RUN && s->action_left > avail) return QB_ERR_INVALID_ARGUMENT;
    uint64_t in = 0, out = 0;
    offer(&s->z, io, &in, &out);
    if (s->action != BZ_RUN) {
      in = s->action_left;
      s->z.avail_in = static_cast<unsigned>(in);
    }
    int r = BZ2_bzCompress(&s->z, s->action);
    uint64_t consumed = in - s->z.avail_in;
    uint64_t produced = out - s->z.avail_out;
    io->src_pos += consumed;
    io->dst_pos += produced;
    if (s->action != BZ_RUN) s->action_left -= consumed;
    if (r == BZ_STREAM_END) {
      s->done = 1;
      return QB_STREAM_END;
    }
    if (r != BZ_RUN_OK && r != BZ_FINISH_OK) return map_result(r, false);
    if (s->action == BZ_RUN && io->src_pos == io->src_size) {
      if (mode != QB_FINISH) return QB_NEED_INPUT;
      continue;  // the finish starts on the next turn
    }
    if (io->dst_pos == io->dst_size) return QB_NEED_OUTPUT;
    if (consumed == 0 && produced == 0) return QB_ERR_INTERNAL;
  }
}

// libbz2's documented bound: 1% more than the input, and 600 bytes.
qb_status compress_bound(int32_t, uint64_t src_size, uint64_t *out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  if (src_size > (UINT64_C(1) << 48)) return QB_ERR_INVALID_ARGUMENT;
  *out = src_size + src_size / 100 + 600;
  return QB_OK;
}

// ---- decoder -------------------------------------------------------------------

struct Decoder {
  bz_stream z;
  int live;
  int concatenated;
  int between;  // a stream has ended; another may begin
  int done;
};

qb_status start_decoder(Decoder *s) {
  if (s->live) BZ2_bzDecompressEnd(&s->z);
  s->live = 0;
  s->z = bz_stream();
  int r = BZ2_bzDecompressInit(&s->z, 0, 0);
  if (r != BZ_OK) return map_result(r, true);
  s->live = 1;
  s->between = 0;
  return QB_OK;
}

void decoder_free(void *state) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s) return;
  if (s->live) BZ2_bzDecompressEnd(&s->z);
  std::free(s);
}

qb_status decoder_new(void **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  Decoder *s = static_cast<Decoder *>(std::calloc(1, sizeof(Decoder)));
  if (!s) return QB_ERR_MEMORY;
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

qb_status decoder_process(void *state, qb_io *io, int32_t mode) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  if (s->done) return QB_STREAM_END;
  for (;;) {
    if (s->between) {
      qb_status next = qbx_next_stream(io, mode, s->concatenated, kSignature,
                                       signature_prefix);
      if (next == QB_STREAM_END) s->done = 1;
      if (next != QB_OK) return next;
      qb_status st = start_decoder(s);
      if (st != QB_OK) return st;
    }
    uint64_t in = 0, out = 0;
    offer(&s->z, io, &in, &out);
    int r = BZ2_bzDecompress(&s->z);
    uint64_t consumed = in - s->z.avail_in;
    uint64_t produced = out - s->z.avail_out;
    io->src_pos += consumed;
    io->dst_pos += produced;
    if (r == BZ_STREAM_END) {
      s->between = 1;
      continue;
    }
    if (r != BZ_OK) return map_result(r, true);
    if (io->src_pos == io->src_size && io->dst_pos < io->dst_size)
      return mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
    if (consumed == 0 && produced == 0)
      return io->dst_pos == io->dst_size ? QB_NEED_OUTPUT : QB_ERR_INTERNAL;
  }
}

}  // namespace

const qb_codec_vtable qbx_bzip2_codec = {
    QB_VTABLE_SIZE, QBX_CODEC_BZIP2, "bzip2", nullptr, "quibra.extra",
    1, 9, kDefaultLevel,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QBX_CAN_CONCATENATE,
    nullptr, 0, 0, sniff,
    encoder_new, encoder_process, encoder_reset, encoder_free,
    decoder_new, decoder_process, decoder_reset, decoder_free,
    compress_bound, 1, 9};
