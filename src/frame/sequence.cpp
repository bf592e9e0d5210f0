// Frame-sequence tracker: what may follow a frame (the decision itself is the
// core's policy), steps without progress and the one-byte probe.
#include "frame/sequence.h"

#include <cstring>

#include "core/units/bytes.h"

namespace {

// True when the n bytes (1..4) can begin a frame of this kind or a
// skippable frame.
bool magic_prefix(int32_t kind, const uint8_t *bytes, uint64_t n) {
  const uint8_t *magic = kind == QB_INT_SEQ_ZSTD ? qb_int_magic_zstd
                                                   : qb_int_magic_lz4_frame;
  // With n below 4 only the bytes at hand are compared, so a signature cut off after 2 matching
  // bytes still counts as a possible start.
  if (std::memcmp(bytes, magic, n) == 0) return true;
  return qb_int_skippable_prefix(bytes, n);
}

int32_t zstd_prefix(const uint8_t *bytes, uint64_t n) {
  return magic_prefix(QB_INT_SEQ_ZSTD, bytes, n) ? 1 : 0;
}

int32_t lz4_prefix(const uint8_t *bytes, uint64_t n) {
  return magic_prefix(QB_INT_SEQ_LZ4, bytes, n) ? 1 : 0;
}

qb_status stream_ends(qb_int_seq *f) {
  f->state = QB_INT_SEQ_DONE;
  return QB_STREAM_END;
}

}  // namespace

extern "C" {

void qb_int_seq_init(qb_int_seq *frames, int32_t kind, uint32_t flags) {
  std::memset(frames, 0, sizeof *frames);
  frames->kind = kind;
  frames->flags = flags;
}

void qb_int_seq_ended(qb_int_seq *frames) {
  frames->state = QB_INT_SEQ_ENDED;
}

// QB_OK means the tracker is inside a frame and decoding may go on. Once done, repeated calls keep
// returning QB_STREAM_END without consulting the policy.
qb_status qb_int_seq_between(qb_int_seq *f, qb_io *io, int32_t mode) {
  if (f->state == QB_INT_SEQ_DONE) return QB_STREAM_END;
  if (f->state == QB_INT_SEQ_INSIDE) return QB_OK;
  const int32_t follow =
      (f->flags & QB_DECODE_CONCATENATED) || f->after_skippable;
  const uint64_t avail = io->src_size - io->src_pos;
  qb_status s = qb_int_policy_next(
      follow, mode, avail ? io->src + io->src_pos : nullptr, avail, 4,
      f->kind == QB_INT_SEQ_ZSTD ? zstd_prefix : lz4_prefix);
  if (s == QB_STREAM_END) return stream_ends(f);
  if (s == QB_OK) {
    f->state = QB_INT_SEQ_INSIDE;
    // The mark serves one boundary only; the LZ4 decoder sets it afresh from the captured
    // signature when that frame has ended.
    f->after_skippable = 0;
  }
  return s;
}

// For a decoder call that neither consumed nor produced anything; QB_OK tells the caller to loop
// again.
qb_status qb_int_seq_stalled(qb_int_seq *f, uint64_t in_avail,
                                uint64_t out_avail, int32_t mode,
                                qb_int_seq_probe_fn probe, void *ctx) {
  if (out_avail > 0) {
    if (in_avail > 0) return QB_ERR_INTERNAL;
    return mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
  }
  if (in_avail > 0) return QB_NEED_OUTPUT;

  // With both windows empty, the library may be holding output or waiting for input. Asking for
  // one byte tells which.
  uint64_t produced = 0;
  int32_t ended = 0;
  qb_status s = probe(ctx, &f->probe_byte, &produced, &ended);
  if (s != QB_OK) return s;
  if (ended) {
    // The frame may end on the probed byte, so the state changes first and the byte stays owed.
    qb_int_seq_ended(f);
    if (produced) {
      f->probe_pending = 1;
      return QB_NEED_OUTPUT;
    }
    return QB_OK;
  }
  if (produced) {
    f->probe_pending = 1;
    return QB_NEED_OUTPUT;
  }
  return mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_NEED_INPUT;
}

// Must run before anything else writes to dst, since the probed byte precedes all later output.
// Returns 0 while that byte still lacks room.
int32_t qb_int_seq_pay(qb_int_seq *f, qb_io *io) {
  if (!f->probe_pending) return 1;
  if (io->dst_pos == io->dst_size) return 0;
  io->dst[io->dst_pos] = f->probe_byte;
  io->dst_pos += 1;
  f->probe_pending = 0;
  return 1;
}

}  // extern "C"
