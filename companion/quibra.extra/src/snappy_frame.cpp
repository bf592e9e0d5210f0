// The snappy-frame codec: Snappy's framing format, written here over
// libsnappy's raw block functions.
//
// A stream is a sequence of chunks, each a type byte, a 24-bit little-endian
// length and that many bytes:
//   0xFF stream identifier, the six bytes "sNaPpY"; first in every stream,
//        and allowed (and ignored) again later, so concatenated streams are
//        one stream;
//   0x00 compressed data: masked CRC-32C of the content, then a raw Snappy
//        block of at most 65536 bytes of content;
//   0x01 uncompressed data: masked CRC-32C, then at most 65536 bytes;
//   0x02-0x7F reserved, must not be skipped: invalid data here;
//   0x80-0xFE skippable (0xFE is padding): skipped unread.
// The format has no end mark: the stream ends where the input ends, at a
// chunk boundary.  So there are no trailing bytes: whatever follows is read
// as chunks.  The encoder cuts its input into blocks of 64 KiB and stores a
// block uncompressed when compression saves less than an eighth.
#include <snappy.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs.h"

namespace {

constexpr uint64_t kBlock = 65536;
constexpr uint8_t kCompressed = 0x00;
constexpr uint8_t kUncompressed = 0x01;
constexpr uint8_t kIdentifier = 0xFF;
const uint8_t kStreamIdentifier[10] = {0xFF, 0x06, 0x00, 0x00, 's',
                                       'N',  'a',  'P',  'p',  'Y'};

uint64_t max_block_compressed() {
  return snappy::MaxCompressedLength(kBlock);
}

void put_le24(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

// ---- encoder -------------------------------------------------------------------

struct Encoder {
  int identifier_written;
  int done;
  QbxBuffer block;  // input gathered for the next chunk, up to 64 KiB
  QbxBuffer chunk;  // a chunk that did not fit the caller's window
  uint64_t pending_pos, pending_end;
};

void encoder_free(void *state) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s) return;
  qbx_buffer_free(&s->block);
  qbx_buffer_free(&s->chunk);
  std::free(s);
}

qb_status encoder_new(void **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  Encoder *s = static_cast<Encoder *>(std::calloc(1, sizeof(Encoder)));
  if (!s) return QB_ERR_MEMORY;
  if (qbx_buffer_reserve(&s->block, kBlock) != QB_OK ||
      qbx_buffer_reserve(&s->chunk, 8 + max_block_compressed()) != QB_OK) {
    encoder_free(s);
    return QB_ERR_MEMORY;
  }
  *out = s;
  return QB_OK;
}

qb_status encoder_reset(void *state, const qb_encoder_options *) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  s->identifier_written = 0;
  s->done = 0;
  s->block.len = 0;
  s->pending_pos = s->pending_end = 0;
  return QB_OK;
}

// Writes one data chunk of n bytes (1 to 64 KiB): straight into the window
// when the largest possible chunk fits, else into the chunk buffer.
void emit_chunk(Encoder *s, const uint8_t *data, uint64_t n, qb_io *io) {
  uint64_t worst = 8 + snappy::MaxCompressedLength(static_cast<size_t>(n));
  bool direct = io->dst_size - io->dst_pos >= worst;
  uint8_t *out = direct ? io->dst + io->dst_pos : s->chunk.data;
  size_t body = 0;
  snappy::RawCompress(reinterpret_cast<const char *>(data),
                      static_cast<size_t>(n),
                      reinterpret_cast<char *>(out + 8), &body);
  uint8_t type = kCompressed;
  if (body > n - n / 8) {
    if (n) std::memcpy(out + 8, data, n);
    body = n;
    type = kUncompressed;
  }
  out[0] = type;
  put_le24(out + 1, static_cast<uint32_t>(body + 4));
  put_le32(out + 4, qbx_masked_crc32c(data, static_cast<size_t>(n)));
  if (direct) {
    io->dst_pos += 8 + body;
  } else {
    s->pending_pos = 0;
    s->pending_end = 8 + body;
  }
}

qb_status encoder_process(void *state, qb_io *io, int32_t mode) {
  Encoder *s = static_cast<Encoder *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  try {
    for (;;) {
      if (!qbx_deliver(s->chunk.data, &s->pending_pos, &s->pending_end, io))
        return QB_NEED_OUTPUT;
      if (s->done) return QB_STREAM_END;
      if (!s->identifier_written) {
        std::memcpy(s->chunk.data, kStreamIdentifier, sizeof kStreamIdentifier);
        s->pending_pos = 0;
        s->pending_end = sizeof kStreamIdentifier;
        s->identifier_written = 1;
        continue;
      }
      uint64_t avail = io->src_size - io->src_pos;
      if (s->block.len == 0 && (avail >= kBlock || (mode != QB_RUN && avail > 0))) {
        uint64_t n = avail < kBlock ? avail : kBlock;
        emit_chunk(s, io->src + io->src_pos, n, io);
        io->src_pos += n;
        continue;
      }
      if (avail > 0) {
        uint64_t n = kBlock - s->block.len;
        if (n > avail) n = avail;
        std::memcpy(s->block.data + s->block.len, io->src + io->src_pos, n);
        s->block.len += n;
        io->src_pos += n;
        if (s->block.len == kBlock || (mode != QB_RUN && io->src_pos == io->src_size)) {
          emit_chunk(s, s->block.data, s->block.len, io);
          s->block.len = 0;
        }
        continue;
      }
      if (mode == QB_RUN) return QB_NEED_INPUT;
      if (s->block.len > 0) {
        emit_chunk(s, s->block.data, s->block.len, io);
        s->block.len = 0;
        continue;
      }
      if (mode == QB_FLUSH) return QB_NEED_INPUT;
      s->done = 1;
    }
  } catch (const std::bad_alloc &) {
    return QB_ERR_MEMORY;
  } catch (...) {
    return QB_ERR_INTERNAL;
  }
}

// The identifier, then per 64 KiB block an 8-byte chunk header and at most
// the block itself (a block that does not shrink is stored).
qb_status compress_bound(int32_t, uint64_t src_size, uint64_t *out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  uint64_t blocks = src_size / kBlock + (src_size % kBlock != 0);
  uint64_t b = sizeof kStreamIdentifier + 8 * blocks;
  if (src_size > UINT64_MAX - b) return QB_ERR_INVALID_ARGUMENT;
  *out = b + src_size;
  return QB_OK;
}

// ---- decoder -------------------------------------------------------------------

enum Phase { kHeader, kBody, kSkip };

struct Decoder {
  int phase;
  int seen_identifier;
  uint8_t head[4];
  uint64_t head_len;
  uint8_t type;
  uint64_t len;   // length of the current chunk
  uint64_t got;   // bytes of it gathered or skipped
  QbxBuffer body; // a chunk body that arrived in pieces
  QbxBuffer out;  // content that did not fit the caller's window
  uint64_t pending_pos, pending_end;
};

void decoder_free(void *state) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s) return;
  qbx_buffer_free(&s->body);
  qbx_buffer_free(&s->out);
  std::free(s);
}

qb_status decoder_new(void **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  Decoder *s = static_cast<Decoder *>(std::calloc(1, sizeof(Decoder)));
  if (!s) return QB_ERR_MEMORY;
  if (qbx_buffer_reserve(&s->out, kBlock) != QB_OK) {
    decoder_free(s);
    return QB_ERR_MEMORY;
  }
  *out = s;
  return QB_OK;
}

qb_status decoder_reset(void *state, const qb_decoder_options *) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s) return QB_ERR_INVALID_ARGUMENT;
  s->phase = kHeader;
  s->seen_identifier = 0;
  s->head_len = 0;
  s->got = 0;
  s->body.len = 0;
  s->pending_pos = s->pending_end = 0;
  return QB_OK;
}

// The largest chunk of each kind: checksum plus the largest raw block of 64
// KiB, or plus 64 KiB stored.
qb_status check_header(Decoder *s) {
  s->type = s->head[0];
  s->len = uint64_t(s->head[1]) | uint64_t(s->head[2]) << 8 |
           uint64_t(s->head[3]) << 16;
  s->got = 0;
  s->body.len = 0;
  if (!s->seen_identifier && s->type != kIdentifier) return QB_ERR_INVALID_DATA;
  switch (s->type) {
    case kIdentifier:
      if (s->len != 6) return QB_ERR_INVALID_DATA;
      break;
    case kCompressed:
      if (s->len < 4 || s->len > 4 + max_block_compressed())
        return QB_ERR_INVALID_DATA;
      break;
    case kUncompressed:
      if (s->len < 4 || s->len > 4 + kBlock) return QB_ERR_INVALID_DATA;
      break;
    default:
      if (s->type < 0x80) return QB_ERR_INVALID_DATA;  // reserved, unskippable
      s->phase = kSkip;
      return QB_OK;
  }
  s->phase = kBody;
  return QB_OK;
}

// A whole chunk body: checks it and writes its content to the window, or
// to the output buffer when it does not fit.
qb_status take_chunk(Decoder *s, const uint8_t *data, uint64_t len, qb_io *io) {
  if (s->type == kIdentifier) {
    if (std::memcmp(data, kStreamIdentifier + 4, 6) != 0) return QB_ERR_INVALID_DATA;
    s->seen_identifier = 1;
    return QB_OK;
  }
  uint32_t want = get_le32(data);
  const uint8_t *body = data + 4;
  uint64_t n = len - 4;
  uint64_t room = io->dst_size - io->dst_pos;
  if (s->type == kUncompressed) {
    if (qbx_masked_crc32c(body, static_cast<size_t>(n)) != want) return QB_ERR_CHECKSUM;
    if (room >= n) {
      if (n) std::memcpy(io->dst + io->dst_pos, body, n);
      io->dst_pos += n;
    } else {
      std::memcpy(s->out.data, body, n);
      s->pending_pos = 0;
      s->pending_end = n;
    }
    return QB_OK;
  }
  size_t content = 0;
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char *>(body),
                                     static_cast<size_t>(n), &content) ||
      content > kBlock)
    return QB_ERR_INVALID_DATA;
  uint8_t *to = room >= content ? io->dst + io->dst_pos : s->out.data;
  if (content == 0) {
    // libsnappy's length check alone: an empty block is its varint only.
    if (n != 1) return QB_ERR_INVALID_DATA;
  } else if (!snappy::RawUncompress(reinterpret_cast<const char *>(body),
                                    static_cast<size_t>(n),
                                    reinterpret_cast<char *>(to))) {
    return QB_ERR_INVALID_DATA;
  }
  if (qbx_masked_crc32c(to, content) != want) return QB_ERR_CHECKSUM;
  if (to == s->out.data) {
    s->pending_pos = 0;
    s->pending_end = content;
  } else {
    io->dst_pos += content;
  }
  return QB_OK;
}

qb_status decoder_step(Decoder *s, qb_io *io, int32_t mode) {
  const qb_status starved = mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
  for (;;) {
    if (!qbx_deliver(s->out.data, &s->pending_pos, &s->pending_end, io))
      return QB_NEED_OUTPUT;
    uint64_t avail = io->src_size - io->src_pos;
    const uint8_t *in = io->src + io->src_pos;
    switch (s->phase) {
      case kHeader: {
        if (s->head_len == 0 && avail == 0) {
          if (mode != QB_FINISH) return QB_NEED_INPUT;
          // An empty input holds no stream: not even the identifier.
          return s->seen_identifier ? QB_STREAM_END : QB_ERR_TRUNCATED;
        }
        uint64_t n = 4 - s->head_len;
        if (n > avail) n = avail;
        if (n) std::memcpy(s->head + s->head_len, in, n);  // in may be null
        s->head_len += n;
        io->src_pos += n;
        if (s->head_len < 4) return starved;
        s->head_len = 0;
        qb_status st = check_header(s);
        if (st != QB_OK) return st;
        break;
      }
      case kSkip: {
        uint64_t n = s->len - s->got;
        if (n > avail) n = avail;
        io->src_pos += n;
        s->got += n;
        if (s->got < s->len) return starved;
        s->phase = kHeader;
        break;
      }
      default: {  // kBody
        const uint8_t *data;
        if (s->got == 0 && avail >= s->len) {
          data = in;
          io->src_pos += s->len;
        } else {
          uint64_t n = s->len - s->got;
          if (n > avail) n = avail;
          qb_status st = qbx_buffer_append(&s->body, in, n);
          if (st != QB_OK) return st;
          io->src_pos += n;
          s->got += n;
          if (s->got < s->len) return starved;
          data = s->body.data;
        }
        s->phase = kHeader;
        qb_status st = take_chunk(s, data, s->len, io);
        if (st != QB_OK) return st;
        break;
      }
    }
  }
}

qb_status decoder_process(void *state, qb_io *io, int32_t mode) {
  Decoder *s = static_cast<Decoder *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  try {
    return decoder_step(s, io, mode);
  } catch (const std::bad_alloc &) {
    return QB_ERR_MEMORY;
  } catch (...) {
    return QB_ERR_INTERNAL;
  }
}

}  // namespace

const qb_codec_vtable qbx_snappy_frame_codec = {
    QB_VTABLE_SIZE, QB_CODEC_SNAPPY_FRAME, "snappy-frame", nullptr,
    "quibra.extra", 0, 0, 0,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH,
    kStreamIdentifier, sizeof kStreamIdentifier, 0, nullptr,
    encoder_new, encoder_process, encoder_reset, encoder_free,
    decoder_new, decoder_process, decoder_reset, decoder_free,
    compress_bound, 0, 0};
