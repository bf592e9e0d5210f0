// Decoding direction of the deflate family's process operation: the zlib
// header checks, the gzip member header, the body through zlib's raw
// inflate, the one-byte end probe, the trailer checks and concatenated gzip
// members.  No byte after the end of the stream is ever consumed; whatever
// follows stays in the caller's input for the engine's trailing-bytes rule.
#include "deflate/deflate.h"

namespace {

// Input ran out where more is needed (header or trailer).
qb_status out_of_input(int32_t mode) {
  return mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
}

// Input ran out inside the deflate data: cut short, as for the other
// codecs.
qb_status out_of_data(int32_t mode) {
  return mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
}

// The checks of CMF and FLG, in order.
qb_status check_zlib_header(const uint8_t *h) {
  const uint32_t cmf = h[0], flg = h[1];
  if ((cmf & 0x0F) != 8) return QB_ERR_INVALID_DATA;  // method
  if (cmf & 0x80) return QB_ERR_INVALID_DATA;         // window above 32 KiB
  if (((cmf << 8) | flg) % 31 != 0) return QB_ERR_INVALID_DATA;
  if (flg & 0x20) return QB_ERR_UNSUPPORTED;  // preset dictionary
  return QB_OK;
}

uint32_t read_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t read_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

qb_status check_trailer(const qb_int_deflate_state *st) {
  if (st->format == QB_DEFLATE_ZLIB) {
    return read_be32(st->trailer) == st->check ? QB_OK : QB_ERR_CHECKSUM;
  }
  if (read_le32(st->trailer) != st->check) return QB_ERR_CHECKSUM;
  if (read_le32(st->trailer + 4) != static_cast<uint32_t>(st->total))
    return QB_ERR_CHECKSUM;
  return QB_OK;
}

// The stream (or the last member) is over.
qb_status finish(qb_int_deflate_state *st) {
  st->phase = QB_PHASE_DONE;
  return QB_STREAM_END;
}

int32_t gzip_prefix(const uint8_t *bytes, uint64_t n) {
  return bytes[0] == qb_int_magic_gzip[0] && (n < 2 || bytes[1] == qb_int_magic_gzip[1]);
}

// After a gzip member: decides from the next input bytes whether another
// member follows (QB_OK: its header begins at src_pos).  Nothing is consumed
// here; a lone 1F that may begin a member stays in the input until the byte
// after it arrives.
qb_status member_probe(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  const uint64_t avail = io->src_size - io->src_pos;
  const int32_t follow = (st->flags & QB_DECODE_CONCATENATED) ? 1 : 0;
  qb_status s =
      qb_int_policy_next(follow, mode, avail ? io->src + io->src_pos : nullptr,
                         avail, 2, gzip_prefix);
  if (s == QB_STREAM_END) return finish(st);
  if (s != QB_OK) return s;
  return qb_int_deflate_rearm_decoder(st);  // a new member begins
}

// The body's last resort when zlib has consumed every input byte and has no
// output space: one byte of space decides whether the deflate data is over,
// needs more input, or has at least one more byte to deliver.  QB_OK goes on
// in phase trailer.
qb_status end_probe(qb_int_deflate_state *st, int32_t mode) {
  z_stream *zs = &st->stream;
  zs->avail_in = 0;  // next_in stays where the last step left it
  zs->next_out = &st->held_byte;
  zs->avail_out = 1;
  const int r = inflate(zs, Z_SYNC_FLUSH);
  const bool produced = zs->avail_out == 0;
  if (r == Z_OK || r == Z_BUF_ERROR) {
    if (!produced) return out_of_data(mode);
    st->held = 1;
    st->held_end = 0;
    return QB_NEED_OUTPUT;
  }
  if (r == Z_STREAM_END) {
    if (!produced) return qb_int_deflate_data_end(st);
    st->held = 1;
    st->held_end = 1;
    return QB_NEED_OUTPUT;
  }
  return qb_int_deflate_map(r);
}

// One pass of phase body.  QB_OK starts the next pass.
qb_status decode_body(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  const uint64_t room = io->dst_size - io->dst_pos;
  if (room == 0 && st->held) return QB_NEED_OUTPUT;
  if (room > 0 && st->held) {
    io->dst[io->dst_pos] = st->held_byte;
    qb_int_deflate_fold(st, &st->held_byte, 1);
    io->dst_pos += 1;
    st->held = 0;
    if (st->held_end) {
      st->held_end = 0;
      return qb_int_deflate_data_end(st);
    }
    return QB_OK;
  }

  int32_t progress = 0;
  const int r = qb_int_deflate_step(st, io, mode, nullptr, 0, &progress);
  if (r == Z_STREAM_END) return qb_int_deflate_data_end(st);
  if (r != Z_OK && r != Z_BUF_ERROR) return qb_int_deflate_map(r);
  if (progress) return QB_OK;
  if (io->src_pos < io->src_size) return QB_NEED_OUTPUT;
  if (room > 0) return out_of_data(mode);
  return end_probe(st, mode);
}

}  // namespace

extern "C" qb_status qb_int_deflate_decode(qb_int_deflate_state *st,
                                           qb_io *io, int32_t mode) {
  if (!st || !io) return QB_ERR_INVALID_ARGUMENT;
  for (;;) {
    const uint64_t avail = io->src_size - io->src_pos;
    qb_status s = QB_OK;
    switch (st->phase) {
      case QB_PHASE_DONE:
        return QB_STREAM_END;

      case QB_PHASE_HEADER:
        if (st->format == QB_DEFLATE_GZIP) {
          if (avail == 0) return out_of_input(mode);
          const uint8_t b = io->src[io->src_pos];
          io->src_pos += 1;
          int32_t done = 0;
          s = qb_int_gzip_header_feed(&st->gzip_header, b, &done);
          if (s != QB_OK) return s;
          if (done) st->phase = QB_PHASE_BODY;
        } else if (st->header_pos < st->header_len) {
          if (avail == 0) return out_of_input(mode);
          st->header[st->header_pos++] = io->src[io->src_pos];
          io->src_pos += 1;
        } else {
          s = check_zlib_header(st->header);
          if (s != QB_OK) return s;
          st->phase = QB_PHASE_BODY;
        }
        continue;

      case QB_PHASE_BODY:
        s = decode_body(st, io, mode);
        if (s != QB_OK) return s;
        continue;

      case QB_PHASE_TRAILER:
        if (st->trailer_pos < st->trailer_len) {
          if (avail == 0) return out_of_input(mode);
          st->trailer[st->trailer_pos++] = io->src[io->src_pos];
          io->src_pos += 1;
          continue;
        }
        s = check_trailer(st);
        if (s != QB_OK) return s;
        st->phase = QB_PHASE_MEMBER_END;
        continue;

      case QB_PHASE_MEMBER_END:
        if (st->format != QB_DEFLATE_GZIP) return finish(st);
        s = member_probe(st, io, mode);
        if (s != QB_OK) return s;
        continue;

      default:
        return QB_ERR_INTERNAL;
    }
  }
}
