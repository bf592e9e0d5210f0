// Decoding direction of the deflate family's process operation: the zlib
// header checks, the gzip member header, the body through zlib's raw
// inflate (or ISA-L's, for gzip, when the build has it), the one-byte end
// probe, the trailer checks and concatenated gzip members.  No byte after
// the end of the stream is ever consumed; whatever follows stays in the
// caller's input for the engine's trailing-bytes rule.
//
// ISA-L reads up to eight bytes ahead into its bit buffer: at the end of a
// member's deflate data those bytes are the first bytes of its trailer,
// which is eight bytes long, and they are taken from the bit buffer into the
// trailer.  zlib and raw deflate streams, whose trailers are shorter, stay
// on zlib's inflate, which consumes nothing past the end.
#include <cstdlib>
#include <cstring>

#include "core/units/bytes.h"
#include "deflate/deflate.h"

#ifdef QB_HAVE_ISAL
#include <isa-l.h>
#include <isa-l/igzip_lib.h>
#endif

struct qb_int_isal {
#ifdef QB_HAVE_ISAL
  inflate_state state;
#endif
  uint8_t spill[8];  // bytes after the end of the deflate data, read ahead
  uint32_t spill_len;
};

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

uint32_t read_le32(const uint8_t *p) { return qb_int_le32(p); }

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

// After a gzip member: decides from the next input bytes whether another
// member follows (QB_OK: its header begins at src_pos).  Nothing is consumed
// here; a lone 1F that may begin a member stays in the input until the byte
// after it arrives.
qb_status member_probe(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  const uint64_t avail = io->src_size - io->src_pos;
  const int32_t follow = (st->flags & QB_DECODE_CONCATENATED) ? 1 : 0;
  qb_status s =
      qb_int_policy_next(follow, mode, avail ? io->src + io->src_pos : nullptr,
                         avail, 2, qb_int_gzip_prefix);
  if (s == QB_STREAM_END) return finish(st);
  if (s != QB_OK) return s;
  s = qb_int_deflate_rearm_decoder(st);  // a new member begins
  if (s == QB_OK && st->marks) st->marks->member(st->marks->context, st, io);
  return s;
}

// The end of a member's deflate data: phase trailer, with the bytes ISA-L
// read ahead as its first bytes.
qb_status body_end(qb_int_deflate_state *st) {
  const qb_status s = qb_int_deflate_data_end(st);
  if (st->isal && st->isal->spill_len) {
    std::memcpy(st->trailer, st->isal->spill, st->isal->spill_len);
    st->trailer_pos = st->isal->spill_len;
    st->isal->spill_len = 0;
  }
  return s;
}

#ifdef QB_HAVE_ISAL

const uint8_t kNoInput = 0;
uint8_t g_no_output = 0;

// ISA-L's answers that end a call: damaged data of every kind.
qb_status isal_map(int r) {
  switch (r) {
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK:
      return QB_ERR_INVALID_DATA;
    default:
      return QB_ERR_INTERNAL;
  }
}

// One ISA-L step of phase body, as qb_int_deflate_step is one zlib step:
// at most one slice of input and output (or the one-byte `probe`, which is
// not folded or counted as delivered).  Answers Z_OK, Z_STREAM_END (the
// deflate data has ended and every byte is out; the bytes read past it are
// in the spill) or, with *status set, Z_DATA_ERROR.
int isal_step(qb_int_deflate_state *st, qb_io *io, uint8_t *probe,
              int32_t *progress, qb_status *status) {
  inflate_state *s = &st->isal->state;
  const uint64_t slice = qb_int_deflate_slice_max();
  const uint64_t avail_in = io->src_size - io->src_pos;
  const uint64_t room = io->dst_size - io->dst_pos;
  const uint32_t offered_in =
      static_cast<uint32_t>(avail_in < slice ? avail_in : slice);
  const uint32_t offered_out =
      probe ? 1 : static_cast<uint32_t>(room < slice ? room : slice);
  const uint8_t *in = io->src ? io->src + io->src_pos : &kNoInput;
  uint8_t *out = probe ? probe : io->dst ? io->dst + io->dst_pos : &g_no_output;
  s->next_in = const_cast<uint8_t *>(in);
  s->avail_in = probe ? 0 : offered_in;
  s->next_out = out;
  s->avail_out = offered_out;
  const int r = isal_inflate(s);
  // Counted from the positions: after a failure ISA-L's avail_in may have
  // wrapped below zero.
  const int64_t given = probe ? 0 : offered_in;
  const int64_t went_in = s->next_in - in;
  const int64_t went_out = s->next_out - out;
  const uint64_t consumed = static_cast<uint64_t>(
      went_in < 0 ? 0 : went_in < given ? went_in : given);
  // A failed call has already copied the match that failed (ISA-L copies
  // first and judges the distance after): none of its output is kept.
  const uint64_t produced = static_cast<uint64_t>(
      r < 0 || went_out < 0 ? 0
                            : went_out < offered_out ? went_out : offered_out);
  if (!probe) {
    qb_int_deflate_fold(st, out, produced);
    io->dst_pos += produced;
  }
  io->src_pos += consumed;
  if (progress) *progress = (consumed != 0 || produced != 0) ? 1 : 0;
  if (r < 0) {
    *status = isal_map(r);
    return Z_DATA_ERROR;
  }
  if (s->block_state != ISAL_BLOCK_FINISH) return Z_OK;
  // Whole bytes left in the bit buffer follow the deflate data; the bits of
  // a partly read byte are its padding.
  const uint32_t bits =
      s->read_in_length > 0 ? static_cast<uint32_t>(s->read_in_length) : 0;
  uint64_t v = bits % 8 ? s->read_in >> (bits % 8) : s->read_in;
  uint32_t k = bits / 8;
  if (k > sizeof st->isal->spill) k = sizeof st->isal->spill;
  for (uint32_t i = 0; i < k; ++i, v >>= 8)
    st->isal->spill[i] = static_cast<uint8_t>(v & 0xFF);
  st->isal->spill_len = k;
  s->read_in = 0;
  s->read_in_length = 0;
  return Z_STREAM_END;
}

#endif  // QB_HAVE_ISAL

// The body's last resort when zlib has consumed every input byte and has no
// output space: one byte of space decides whether the deflate data is over,
// needs more input, or has at least one more byte to deliver.  QB_OK goes on
// in phase trailer.
qb_status end_probe(qb_int_deflate_state *st, qb_io *io, int32_t mode) {
  int r;
  bool produced;
#ifdef QB_HAVE_ISAL
  if (st->isal) {
    qb_status status = QB_OK;
    r = isal_step(st, io, &st->held_byte, nullptr, &status);
    if (r == Z_DATA_ERROR) return status;
    produced = st->isal->state.next_out != &st->held_byte;
  } else
#endif
  {
    (void)io;
    z_stream *zs = &st->stream;
    zs->avail_in = 0;  // next_in stays where the last step left it
    zs->next_out = &st->held_byte;
    zs->avail_out = 1;
    r = inflate(zs, Z_SYNC_FLUSH);
    produced = zs->avail_out == 0;
  }
  if (r == Z_OK || r == Z_BUF_ERROR) {
    if (!produced) return out_of_data(mode);
    st->held = 1;
    st->held_end = 0;
    return QB_NEED_OUTPUT;
  }
  if (r == Z_STREAM_END) {
    if (!produced) return body_end(st);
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
      return body_end(st);
    }
    return QB_OK;
  }

  int32_t progress = 0;
  int r;
#ifdef QB_HAVE_ISAL
  if (st->isal) {
    qb_status status = QB_OK;
    r = isal_step(st, io, nullptr, &progress, &status);
    if (r == Z_DATA_ERROR) return status;
  } else
#endif
    r = qb_int_deflate_step(st, io, mode, nullptr, 0, &progress);
  if (r == Z_STREAM_END) return body_end(st);
  if (r != Z_OK && r != Z_BUF_ERROR) return qb_int_deflate_map(r);
  const int dt = st->stream.data_type;
  if (st->marks && progress && (dt & 128) && !(dt & 64))
    st->marks->boundary(st->marks->context, st, io, dt & 7);
  if (progress) return QB_OK;
  if (io->src_pos < io->src_size) return QB_NEED_OUTPUT;
  if (room > 0) return out_of_data(mode);
  return end_probe(st, io, mode);
}

}  // namespace

extern "C" {

qb_status qb_int_isal_new(qb_int_deflate_state *st) {
#ifdef QB_HAVE_ISAL
  st->isal = static_cast<qb_int_isal *>(std::calloc(1, sizeof(qb_int_isal)));
  if (!st->isal) return QB_ERR_MEMORY;
  qb_int_isal_reset(st);
#else
  (void)st;
#endif
  return QB_OK;
}

void qb_int_isal_reset(qb_int_deflate_state *st) {
#ifdef QB_HAVE_ISAL
  if (!st->isal) return;
  isal_inflate_init(&st->isal->state);
  st->isal->state.crc_flag = ISAL_DEFLATE;  // the adapter reads the framing
  st->isal->state.hist_bits = 15;
  st->isal->spill_len = 0;
#else
  (void)st;
#endif
}

qb_status qb_int_isal_prime(qb_int_deflate_state *st, const uint8_t *window,
                            uint32_t size, uint32_t bits, uint32_t value) {
#ifdef QB_HAVE_ISAL
  if (!st->isal) return QB_ERR_UNSUPPORTED;
  qb_int_isal_reset(st);
  inflate_state *s = &st->isal->state;
  if (size && isal_inflate_set_dict(s, const_cast<uint8_t *>(window), size) !=
                  ISAL_DECOMP_OK)
    return QB_ERR_INTERNAL;
  s->read_in = value;
  s->read_in_length = static_cast<int32_t>(bits);
  return QB_OK;
#else
  (void)st;
  (void)window;
  (void)size;
  (void)bits;
  (void)value;
  return QB_ERR_UNSUPPORTED;
#endif
}

void qb_int_isal_free(qb_int_deflate_state *st) {
  std::free(st->isal);
  st->isal = nullptr;
}

const char *qb_int_isal_version(void) {
#ifdef QB_HAVE_ISAL
  // The library has no version call: the headers' version is the one.
#define QB_STR2(x) #x
#define QB_STR(x) QB_STR2(x)
  return QB_STR(ISAL_MAJOR_VERSION) "." QB_STR(ISAL_MINOR_VERSION) "." QB_STR(
      ISAL_PATCH_VERSION);
#else
  return nullptr;
#endif
}

}  // extern "C"

extern "C" int32_t qb_int_gzip_prefix(const uint8_t *bytes, uint64_t n) {
  return bytes[0] == qb_int_magic_gzip[0] &&
         (n < 2 || bytes[1] == qb_int_magic_gzip[1]);
}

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
