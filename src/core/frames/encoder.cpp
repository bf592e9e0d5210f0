// Independent frames written in pieces: the encoder a stream record uses
// when it has a frame size (stream objects, connections, file commands).
//
// Input is gathered into a batch of up to `threads` frames of frame_size
// bytes each; a full batch (or, at the end, what is left) goes to the
// workers of frames/parallel.cpp, which write the same frames the whole-buffer
// path writes, and the frames come back moved together.  They are handed
// out through the caller's output room, what does not fit being kept for
// the next calls; only then is more input taken.  Frames are cut at
// multiples of frame_size from the start of the stream and each frame's
// output room depends only on the stream's input so far, so the bytes are
// those of the whole input written at once, however the input arrived.
// QB_FINISH ends with the tail: zstd's seek table, built from the entries
// every batch left, or BGZF's end member.
//
// A full batch goes to the workers at once and the input goes on into a
// second buffer while they work (the caller's own work, such as R's
// serializer, overlaps the compression); the batch's frames are handed out
// when the next batch is full, at QB_FLUSH, or at the end.  Waiting for a
// batch is the only long step: it goes in slices, with the caller's check
// between them.  The caller may leave from inside the check (an
// interrupt): the record is then consistent, the batch still running and
// owned by the encoder, for qb_int_frames_enc_free or _abandon.
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "core/frames/frames.h"
#include "core/quibra_int.h"

namespace {

constexpr int32_t kMaxBatch = 256;       // frames of one batch, as workers
constexpr uint64_t kFirstInput = 65536;  // first size of the input buffer

}  // namespace

struct qb_int_frames_enc {
  uint32_t codec;
  int32_t level;
  uint32_t flags;      // QB_ENCODE_* bits of every frame
  int32_t threads;
  uint64_t frame_size;
  uint64_t batch;      // input bytes of a full batch
  uint8_t *in;         // the batch being gathered
  uint64_t in_cap;
  uint64_t in_len;
  uint8_t *busy;       // the input of the batch at work
  uint64_t busy_cap;
  uint64_t busy_frames;  // its frames
  uint8_t *out;        // output of the last batch or the tail, not yet
  uint64_t out_cap;    // handed out in full
  uint64_t out_len;
  uint64_t out_pos;
  uint8_t *entries;    // zstd: the seek entry of every frame so far
  uint64_t entries_cap;  // in frames
  uint64_t frames;     // frames written
  uint64_t total_in;   // input taken
  qb_int_par *job;     // a batch at work, reading `busy`
  int32_t finishing;
  int32_t tail_done;
  int32_t ended;
  qb_status error;
};

namespace {

qb_status fail(qb_int_frames_enc *e, qb_status s) {
  e->error = s;
  return s;
}

// A buffer of at least `want` bytes, its old bytes kept up to `keep`.
bool reserve(uint8_t **p, uint64_t *cap, uint64_t want, uint64_t keep) {
  if (*cap >= want) return true;
  if (want > SIZE_MAX) return false;
  uint8_t *q;
  if (keep == 0) {
    // Nothing to keep: no copy.
    std::free(*p);
    *p = nullptr;
    *cap = 0;
    q = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(want)));
  } else {
    q = static_cast<uint8_t *>(std::realloc(*p, static_cast<size_t>(want)));
  }
  if (!q) return false;
  *p = q;
  *cap = want;
  return true;
}

// Takes input into the batch, growing its buffer by doubling.
qb_status take_input(qb_int_frames_enc *e, qb_io *io) {
  const uint64_t avail = io->src_size - io->src_pos;
  uint64_t want = e->batch - e->in_len;
  if (avail < want) want = avail;
  if (want == 0) return QB_OK;
  if (e->in_len + want > e->in_cap) {
    uint64_t cap = e->in_cap ? e->in_cap * 2 : kFirstInput;
    if (cap < e->in_len + want) cap = e->in_len + want;
    if (cap > e->batch) cap = e->batch;
    if (!reserve(&e->in, &e->in_cap, cap, e->in_len)) return QB_ERR_MEMORY;
  }
  std::memcpy(e->in + e->in_len, io->src + io->src_pos,
              static_cast<size_t>(want));
  e->in_len += want;
  io->src_pos += want;
  e->total_in += want;
  return QB_OK;
}

// Starts the workers on the gathered batch (all of it: whole frames, or
// the last frames at the end), into `out`, which holds nothing to hand out;
// the batch's buffer becomes `busy` and the other one gathers next.
qb_status start_batch(qb_int_frames_enc *e) {
  const uint64_t n = e->in_len;
  uint64_t k = n / e->frame_size + (n % e->frame_size ? 1 : 0);
  if (k == 0 && e->codec != QB_CODEC_GZIP) k = 1;  // the empty input's frame
  uint8_t *entries = nullptr;
  const uint64_t entry = qb_int_seek_entry(e->flags);
  if (e->codec == QB_CODEC_ZSTD) {
    if (e->frames + k > QB_INT_SEEKABLE_MAX_FRAMES)
      return QB_ERR_INVALID_ARGUMENT;
    const uint64_t want = e->frames + k;
    if (want > e->entries_cap) {
      uint64_t cap = e->entries_cap ? e->entries_cap * 2 : 64;
      if (cap < want) cap = want;
      uint64_t bytes = cap * entry, have = e->entries_cap * entry;
      if (!reserve(&e->entries, &have, bytes, e->frames * entry))
        return QB_ERR_MEMORY;
      e->entries_cap = cap;
    }
    entries = e->entries + e->frames * entry;
  }
  uint64_t room = 0;
  qb_status s = qb_int_frames_batch_room(e->codec, e->level, e->flags,
                                         e->frame_size, n, e->total_in,
                                         &room);
  if (s != QB_OK) return s;
  if (room == 0) room = 1;
  if (!reserve(&e->out, &e->out_cap, room, 0)) return QB_ERR_MEMORY;
  e->out_len = e->out_pos = 0;
  e->job = qb_int_frames_encode_batch(e->codec, e->level, e->flags,
                                      e->threads,
                                      e->frame_size, e->in, n, e->total_in,
                                      e->out, e->out_cap, entries, &s);
  if (!e->job) return s;
  uint8_t *in = e->in;
  const uint64_t cap = e->in_cap;
  e->in = e->busy;
  e->in_cap = e->busy_cap;
  e->busy = in;
  e->busy_cap = cap;
  e->busy_frames = k;
  e->in_len = 0;
  return QB_OK;
}

// Waits for the batch at work; its frames are then in `out`.
qb_status end_batch(qb_int_frames_enc *e, const qb_int_tick *wait) {
  const qb_status c = qb_int_par_wait_checked(&e->job, wait);
  if (c != QB_OK) return c;
  qb_int_par *job = e->job;
  e->job = nullptr;
  uint64_t written = 0;
  const qb_status s = qb_int_par_end(job, &written);
  if (s != QB_STREAM_END) return s == QB_OK ? QB_ERR_INTERNAL : s;
  e->out_len = written;
  e->out_pos = 0;
  e->frames += e->busy_frames;
  return QB_OK;
}

void enc_free(qb_int_frames_enc *e) {
  qb_int_par_cancel(e->job);
  std::free(e->in);
  std::free(e->busy);
  std::free(e->out);
  std::free(e->entries);
  delete e;
}

}  // namespace

extern "C" {

qb_status qb_int_frames_enc_new(qb_int_frames_enc **out, uint32_t codec,
                                int32_t level, uint32_t flags,
                                int32_t threads, uint64_t frame_size) {
  *out = nullptr;
  const qb_status s = qb_int_frames_check(codec, frame_size);
  if (s != QB_OK) return s;
  qb_int_frames_enc *e = new (std::nothrow) qb_int_frames_enc();
  if (!e) return QB_ERR_MEMORY;
  e->codec = codec;
  e->level = level;
  e->flags = flags;
  e->threads = threads < 1 ? 1 : (threads > kMaxBatch ? kMaxBatch : threads);
  e->frame_size = frame_size;
  e->batch = frame_size * static_cast<uint64_t>(e->threads);
  *out = e;
  return QB_OK;
}

qb_status qb_int_frames_enc_process(qb_int_frames_enc *e, qb_io *io,
                                    int32_t mode, const qb_int_tick *wait) {
  if (!e || !io || io->src_pos > io->src_size ||
      io->dst_pos > io->dst_size || (!io->src && io->src_size) ||
      (!io->dst && io->dst_size) || mode < QB_RUN || mode > QB_FINISH)
    return QB_ERR_INVALID_ARGUMENT;
  if (e->error) return e->error;
  const bool more = io->src_pos < io->src_size;
  if (e->ended) return more ? QB_ERR_INVALID_ARGUMENT : QB_STREAM_END;
  if (e->finishing && mode != QB_FINISH) return QB_ERR_INVALID_ARGUMENT;
  for (;;) {
    if (e->out_pos < e->out_len) {
      uint64_t k = io->dst_size - io->dst_pos;
      if (k > e->out_len - e->out_pos) k = e->out_len - e->out_pos;
      if (k) std::memcpy(io->dst + io->dst_pos, e->out + e->out_pos,
                         static_cast<size_t>(k));
      io->dst_pos += k;
      e->out_pos += k;
      if (e->out_pos < e->out_len) return QB_NEED_OUTPUT;
    }
    if (e->tail_done) {
      e->ended = 1;
      return QB_STREAM_END;
    }
    qb_status s = take_input(e, io);
    if (s != QB_OK) return fail(e, s);
    if (e->in_len == e->batch) {
      // The batch at work is handed out first, then this one starts.
      s = e->job ? end_batch(e, wait) : start_batch(e);
      if (s != QB_OK) return fail(e, s);
      continue;
    }
    // All the input is in the batch, which is not full.
    if (mode == QB_RUN) return QB_NEED_INPUT;
    if (e->job) {
      // A flush, or the end: the batch at work is handed out.
      s = end_batch(e, wait);
      if (s != QB_OK) return fail(e, s);
      continue;
    }
    if (mode != QB_FINISH) return QB_NEED_INPUT;
    e->finishing = 1;
    if (e->in_len > 0 || (e->frames == 0 && e->codec != QB_CODEC_GZIP)) {
      s = start_batch(e);
      if (s == QB_OK) s = end_batch(e, wait);
      if (s != QB_OK) return fail(e, s);
      continue;
    }
    const uint64_t tail =
        qb_int_frames_tail(e->codec, e->flags, e->entries, e->frames, nullptr);
    if (!reserve(&e->out, &e->out_cap, tail ? tail : 1, 0))
      return fail(e, QB_ERR_MEMORY);
    e->out_len =
        qb_int_frames_tail(e->codec, e->flags, e->entries, e->frames, e->out);
    e->out_pos = 0;
    e->tail_done = 1;
  }
}

void qb_int_frames_enc_free(qb_int_frames_enc *e) {
  if (e) enc_free(e);
}

void qb_int_frames_enc_abandon(qb_int_frames_enc *e) {
  if (!e) return;
  if (e->job) {
    // Workers stop after their current frame, which at slow levels and
    // large frames can take long: a thread of its own waits for them.
    try {
      std::thread([e] { enc_free(e); }).detach();
      return;
    } catch (...) {
      // No thread to be had: wait here.
    }
  }
  enc_free(e);
}

}  // extern "C"
