// Decoding a stream by frames: a decoder record with threads > 1 gathers
// its input, decodes batches of whole independent frames (zstd and LZ4
// frames declaring their size, pzstd's frames, BGZF members) by several
// workers into a buffer, and hands that output out through the process
// contract, carrying the partial frame at the end of its input over to the
// next batch.
//
// The record's own decoder stays the judge of the stream.  It decodes the
// leading frame itself (so that it stands between frames, where its
// concatenation and trailing rules apply to what follows), is credited
// with the input and output of every batch (so that max_output, the
// expected size and the end of the stream are judged on the whole), and
// decodes every byte the workers do not: a frame too large for a batch, and
// the rest of the stream from the first byte of a batch that cannot be
// planned, in which a frame fails, or after which a limit could be reached.
// Nothing of such a batch was handed out, so output, totals and errors are
// those of one thread, with one exception: a frame failing inside stops the
// zstd decoder with an amount of output that depends on how its input was
// cut into calls, and the pieces the decoder gets here, from the first byte
// of the batch, are not those it would have had from the first byte of the
// stream (the status is the same; the output so far may differ by a block).
//
// The workers decode one batch ahead: while the caller takes batch k's
// output, batch k + 1 is already at work (its input held, its frames
// planned), so that the workers do not wait while the caller writes.  At
// most two batches are in flight, the one being handed out and the one
// decoding; a batch is judged (and its failure hands the stream to the
// record's decoder, from the batch's first byte) only once every byte
// before it has been handed out, so that output and errors come in the
// order one thread gives them.  A batch decoding when the caller leaves
// (an R error, an interrupt, a connection closed) is stopped by the
// record's cleanup; one started before a fork is left to the parent in the
// child, which decodes that batch again.
//
// Memory stays bounded: the input held is capped (twice held_max of room,
// reserved at the start and touched as input comes), and each of the two
// batches' output is about `threads` times kShare bytes (up to twice that
// for frames that do not declare their size, counted by the bound of their
// blocks, and for frames too large to give every worker one within it).
// Each frame decodes straight into its place of its batch's buffer (two
// buffers, kept from batch to batch, used in turn), and is handed out from
// there (or written out from there: qb_int_frames_pump_peek): a frame of
// unknown size leaves a gap after its output, which hand-out skips.
#include <cstdlib>
#include <cstring>

#include "core/frames/frames.h"
#include "core/quibra_int.h"

namespace {

constexpr uint64_t kShare = UINT64_C(4) << 20;     // batch output per worker
constexpr uint64_t kHeldMin = UINT64_C(32) << 20;  // input held at most (floor)
constexpr uint64_t kPlanStep = UINT64_C(1) << 20;  // input between plans
constexpr uint64_t kSlice = 65536;  // input per call of the record's decoder

enum Phase { kLead = 0, kBatches = 1, kSerial = 2 };

}  // namespace

struct qb_int_frames_pump {
  uint8_t *in;  // input held: bytes [in_pos, in_len) not yet decoded or
                // planned; a decoding batch reads [ahead_in, in_pos)
  uint64_t in_cap;
  uint64_t in_len;
  uint64_t in_pos;
  uint8_t *out;  // a batch's output: bytes [out_pos, out_len) not handed out
  uint64_t out_cap;
  uint64_t out_len;
  uint64_t out_pos;
  uint8_t *ahead;  // the output of the batch decoding (in turn with out)
  uint64_t ahead_cap;
  uint64_t ahead_in;  // where its input starts in `in`
  qb_int_frames_batch ahead_plan;
  uint64_t pid;        // the process that started the crew and the job
  uint64_t target;     // output of a batch
  uint64_t held_max;   // input held at most
  uint64_t next_plan;  // input held when the next plan is worth trying
  uint64_t lead;       // bytes the record's decoder decodes before batches
  int32_t phase;
  int32_t threads;
  qb_int_crew *crew;  // the workers, kept from batch to batch
  qb_int_par *job;   // the batch decoding (stopped by a cleanup)
  qb_int_par *done;  // the batch whose output sits apart in out (frames of
                     // unknown size), handed out through it
};

namespace {

bool framed(uint32_t codec) { return qb_int_frames_kind_for(codec) != nullptr; }

// Workers started in another process (before a fork): they do not exist
// here, so their crew and job are never waited for, stopped or freed.
bool foreign(const qb_int_frames_pump *f) {
  return (f->job || f->crew) && f->pid != qb_int_process_id();
}

// Grows a buffer to at least `want` bytes, keeping its first `keep` bytes;
// the capacity doubles, but never past `most` (0: no cap) once that holds
// `want`.
bool reserve(uint8_t **buf, uint64_t *cap, uint64_t want, uint64_t keep,
             uint64_t most = 0) {
  if (want <= *cap) return true;
  uint64_t c = *cap ? *cap : (UINT64_C(1) << 20);
  while (c < want) c *= 2;
  if (most != 0 && c > most && want <= most) c = most;
  if (c > SIZE_MAX) return false;
  void *p;
  if (keep == 0) {
    // Nothing to carry over: no copy, and the old pages go back at once.
    std::free(*buf);
    *buf = nullptr;
    *cap = 0;
    p = std::malloc(static_cast<size_t>(c));
  } else {
    p = std::realloc(*buf, static_cast<size_t>(c));
  }
  if (!p) return false;
  // No huge-page advice: these buffers are touched first while the workers
  // wait for them, and a fault in an advised extent may stall on the
  // kernel's compaction for milliseconds (the first batches took three to
  // four times as long), while pages kept from batch to batch gain little.
  *buf = static_cast<uint8_t *>(p);
  *cap = c;
  return true;
}

void drop(qb_int_stream *s) {
  qb_int_frames_pump *f = s->frames;
  if (!f) return;
  s->frames = nullptr;
  if (foreign(f)) {  // left as they are, never freed
    f->job = nullptr;
    f->crew = nullptr;
  }
  if (f->job) qb_int_par_cancel(f->job);
  if (f->done) qb_int_par_cancel(f->done);
  qb_int_crew_free(f->crew);
  std::free(f->in);
  std::free(f->out);
  std::free(f->ahead);
  std::free(f);
}

// Takes the caller's input into the held bytes, up to held_max; false when
// memory ran out.
bool take(qb_int_stream *s, qb_int_frames_pump *f, qb_io *io) {
  const uint64_t avail = io->src_size - io->src_pos;
  if (avail == 0) return true;
  const uint64_t held = f->in_len - f->in_pos;
  if (held >= f->held_max) return true;
  uint64_t n = avail < f->held_max - held ? avail : f->held_max - held;
  // The buffer has room for twice held_max from the start.  The bytes held
  // move to the front only once the room after them runs short, and the
  // decoded ones before them outnumber them, so that every byte moves
  // about once in all, and rarely between two batches, where the workers
  // wait for the move: decoded bytes fewer than the held ones, and the held
  // ones at most held_max, always fit.  (Moving whenever the room ran out
  // would move the whole held window for every slice the decoder takes
  // from a frame larger than the buffer.)
  if (f->job) {
    // While a batch decodes, its input must stay where it is: the new
    // bytes go only into the room there is.
    if (n > f->in_cap - f->in_len) n = f->in_cap - f->in_len;
    if (n == 0) return true;
  } else {
    if (f->in_pos != 0 && f->in_pos >= held && f->in_cap - f->in_len < n) {
      std::memmove(f->in, f->in + f->in_pos, static_cast<size_t>(held));
      f->in_len = held;
      f->next_plan = f->next_plan > f->in_pos ? f->next_plan - f->in_pos : 0;
      f->in_pos = 0;
    }
    if (!reserve(&f->in, &f->in_cap, f->in_len + n, f->in_len,
                 2 * f->held_max))
      return false;
  }
  std::memcpy(f->in + f->in_len, io->src + io->src_pos, static_cast<size_t>(n));
  f->in_len += n;
  io->src_pos += n;
  s->total_in += n;
  return true;
}

// Counts n bytes of a batch's output as handed out.
void handed(qb_int_stream *s, qb_int_frames_pump *f, uint64_t n) {
  f->out_pos += n;
  s->total_out += n;
  if (f->done && f->out_pos == f->out_len) {
    qb_int_par_cancel(f->done);
    f->done = nullptr;
  }
}

// Hands out a batch's output.
void hand_out(qb_int_stream *s, qb_int_frames_pump *f, qb_io *io) {
  uint64_t n = f->out_len - f->out_pos;
  const uint64_t room = io->dst_size - io->dst_pos;
  if (n > room) n = room;
  if (n == 0) return;
  if (f->done)
    qb_int_par_read(f->done, f->out_pos, io->dst + io->dst_pos, n);
  else
    std::memcpy(io->dst + io->dst_pos, f->out + f->out_pos,
                static_cast<size_t>(n));
  io->dst_pos += n;
  handed(s, f, n);
}

// Feeds n held bytes to the record's decoder, in slices, until it gives
// output, needs room, takes them all, or stops.  QB_FINISH goes with the
// last byte of the stream.
qb_status feed(qb_int_stream *s, qb_int_frames_pump *f, qb_io *io,
               uint64_t *n, bool last) {
  for (;;) {
    const uint64_t slice = *n < kSlice ? *n : kSlice;
    const bool final = last && slice == *n && f->in_pos + *n == f->in_len;
    qb_io j = {slice ? f->in + f->in_pos : nullptr, slice, 0,
               io->dst, io->dst_size, io->dst_pos};
    const qb_status st =
        qb_decoder_process(s->decoder, &j, final ? QB_FINISH : QB_RUN);
    const uint64_t produced = j.dst_pos - io->dst_pos;
    f->in_pos += j.src_pos;
    *n -= j.src_pos;
    io->dst_pos = j.dst_pos;
    s->total_out += produced;
    if (!QB_IS_PROGRESS(st) || st == QB_STREAM_END || st == QB_NEED_OUTPUT ||
        produced != 0 || *n == 0 || j.src_pos == 0)
      return st;
    if (s->wait.check) {
      const qb_status c = s->wait.check(s->wait.context);
      if (c != QB_OK) return c;
    }
  }
}

// Whether a batch of `size` more bytes, after the output not yet handed
// out, could reach an output limit.
bool near_limit(const qb_int_stream *s, uint64_t size) {
  const qb_int_frames_pump *f = s->frames;
  uint64_t after;
  if (qb_int_add(s->total_out, f->out_len - f->out_pos, &after) != QB_OK ||
      qb_int_add(after, size, &after) != QB_OK)
    return true;
  const qb_int_stream_settings &o = s->settings;
  if (o.max_output != 0 && after >= o.max_output) return true;
  if ((o.flags & QB_DECODE_EXPECTED_SIZE) && after >= o.expected_size)
    return true;
  return false;
}

// Starts the workers on a planned batch at the held input's front, into
// the buffer not being handed out: true when they run (the batch's input is
// then no longer held), false when the record's decoder must take over
// there.
bool start_batch(qb_int_stream *s, qb_int_frames_pump *f,
                 const qb_int_frames_batch *b) {
  if (!reserve(&f->ahead, &f->ahead_cap, b->room ? b->room : 1, 0))
    return false;
  const qb_int_whole_limits limits = {s->settings.max_output,
                                      s->settings.max_window};
  // The crew is made for the first batch (without one, each batch starts
  // threads of its own).
  if (!f->crew) {
    f->crew = qb_int_crew_new(f->threads);
    f->pid = qb_int_process_id();
  }
  qb_status st;
  f->job = qb_int_frames_batch_start(s->settings.codec_id, &limits, 0,
                                     f->threads, f->in + f->in_pos, b,
                                     f->ahead, f->crew, &st);
  if (!f->job) return false;
  f->ahead_plan = *b;
  f->ahead_in = f->in_pos;
  f->in_pos += b->covered;
  f->next_plan = f->in_pos;
  return true;
}

// Gives the decoding batch's input back to the held bytes (the record's
// decoder takes over there, or the batch starts again).
void unstart(qb_int_frames_pump *f) {
  f->in_pos = f->ahead_in;
  f->next_plan = f->in_pos;
}

// Waits for the decoding batch once everything before it has been handed
// out: QB_OK with its output to hand out (and the decoder credited),
// QB_ERR_UNSUPPORTED when the record's decoder must take over from the
// batch's first byte, or the failure of the wait's check.
qb_status finish_batch(qb_int_stream *s, qb_int_frames_pump *f) {
  if (f->done) {  // the last batch's output, all handed out
    qb_int_par_cancel(f->done);
    f->done = nullptr;
  }
  // The check may not return (an interrupt): the record's cleanup then
  // stops the workers through f->job.
  const qb_status c = qb_int_par_wait_checked(&f->job, &s->wait);
  if (c != QB_OK) return c;
  qb_int_par *job = f->job;
  f->job = nullptr;
  const qb_int_frames_batch *b = &f->ahead_plan;
  uint64_t size = 0;
  qb_status st = qb_int_par_end(job, &size);
  if (st == QB_NEED_OUTPUT) {
    // Frames of unknown size: now the output is known, and is handed out
    // from where each frame left it.
    if (near_limit(s, size)) {
      qb_int_par_cancel(job);
      unstart(f);
      return QB_ERR_UNSUPPORTED;
    }
    f->done = job;
  } else if (st != QB_STREAM_END || size != b->size) {
    unstart(f);
    return QB_ERR_UNSUPPORTED;
  }
  qb_int_decoder_credit_input(s->decoder, b->covered);
  qb_int_decoder_credit_output(s->decoder, size);
  uint8_t *t = f->out;  // the buffers change places
  f->out = f->ahead;
  f->ahead = t;
  const uint64_t c2 = f->out_cap;
  f->out_cap = f->ahead_cap;
  f->ahead_cap = c2;
  f->out_pos = 0;
  f->out_len = size;
  return QB_OK;
}

// What the held input allows next, planned at its front.
enum Step { kWait, kStart, kLeadFrame, kTakeOver };

Step plan_next(qb_int_stream *s, qb_int_frames_pump *f, bool last, bool full,
               qb_int_frames_batch *b) {
  const uint32_t codec = s->settings.codec_id;
  const qb_int_whole_limits limits = {s->settings.max_output,
                                      s->settings.max_window};
  const uint64_t held = f->in_len - f->in_pos;
  if (f->phase == kBatches && !last && !full && f->in_len < f->next_plan)
    return kWait;  // not worth another plan yet
  qb_status st = QB_ERR_UNSUPPORTED;
  if (held != 0) {
    if (f->phase == kLead) {
      st = qb_int_frames_batch_plan(codec, &limits, f->in + f->in_pos, held,
                                    1, 0, b);
    } else {
      st = qb_int_frames_batch_plan(codec, &limits, f->in + f->in_pos, held,
                                    0, f->target, b);
      // Frames of unknown size, or too large for one each per worker
      // within the target: up to twice the target.
      if (st == QB_OK &&
          (b->unknown || b->frames < static_cast<uint64_t>(f->threads)))
        st = qb_int_frames_batch_plan(
            codec, &limits, f->in + f->in_pos, held,
            2 * static_cast<uint64_t>(f->threads), f->target * 2, b);
    }
  }
  if (st != QB_OK) {
    // Nothing to plan: more input may complete a frame; at the end of the
    // input, or with the most held, the decoder takes over.
    if (!last && !full) {
      f->next_plan = f->in_len + kPlanStep;
      return kWait;
    }
    return kTakeOver;
  }
  if (f->phase == kLead) return kLeadFrame;
  // A batch is worth running once it holds enough output (frames do not
  // fill the target exactly: BGZF members hold 65280 bytes) in a frame for
  // every worker.
  const uint64_t workers = static_cast<uint64_t>(f->threads);
  const bool enough =
      (b->frames >= workers && b->room >= f->target - f->target / 8) ||
      (b->unknown && b->frames >= 2 * workers);
  if (!enough && held < f->target && !last && !full) {
    f->next_plan = f->in_len + kPlanStep;
    return kWait;
  }
  if (b->frames == 1 && b->room > f->target * 2)
    return kLeadFrame;  // too large for a batch: the decoder's
  if (!b->unknown && near_limit(s, b->size)) return kTakeOver;
  return kStart;
}

}  // namespace

extern "C" {

void qb_int_frames_pump_open(qb_int_stream *s) {
  s->frames_tried = 1;
  const qb_int_stream_settings &o = s->settings;
  if (o.encode || o.threads < 2 || !s->decoder || !framed(o.codec_id) ||
      s->dict_count != 0 || o.max_ratio != 0 ||
      !(o.flags & QB_DECODE_CONCATENATED) || s->total_out != 0 || s->error)
    return;
  qb_int_frames_pump *f = static_cast<qb_int_frames_pump *>(
      std::calloc(1, sizeof(qb_int_frames_pump)));
  if (!f) return;  // one thread does the work
  f->threads = o.threads;
  f->target = kShare * static_cast<uint64_t>(o.threads);
  f->held_max = f->target * 2 > kHeldMin ? f->target * 2 : kHeldMin;
  f->phase = kLead;
  // Room for the most input held, so that while a batch decodes the input
  // of the next one can come in after it (its pages are touched only as
  // input arrives).
  if (!reserve(&f->in, &f->in_cap, 2 * f->held_max, 0)) {
    std::free(f);
    return;
  }
  // The bytes the record keeps (what detection read) come first.
  const uint32_t kept = s->pending_len - s->pending_pos;
  if (kept) {
    std::memcpy(f->in, s->pending + s->pending_pos, kept);
    f->in_len = kept;
    s->pending_len = s->pending_pos = 0;
  }
  s->frames = f;
}

void qb_int_frames_pump_free(qb_int_stream *s) { drop(s); }

void qb_int_frames_pump_peek(qb_int_stream *s, const uint8_t **p,
                             uint64_t *n) {
  const qb_int_frames_pump *f = s->frames;
  *p = nullptr;
  *n = 0;
  if (!f || f->out_pos >= f->out_len) return;
  if (f->done) {
    *p = qb_int_par_piece(f->done, f->out_pos, n);
    if (*n > f->out_len - f->out_pos) *n = f->out_len - f->out_pos;
  } else {
    *p = f->out + f->out_pos;
    *n = f->out_len - f->out_pos;
  }
}

void qb_int_frames_pump_skip(qb_int_stream *s, uint64_t n) {
  qb_int_frames_pump *f = s->frames;
  if (f && n <= f->out_len - f->out_pos) handed(s, f, n);
}

qb_status qb_int_frames_pump_process(qb_int_stream *s, qb_io *io,
                                     int32_t mode) {
  qb_int_frames_pump *f = s->frames;
  if (foreign(f)) {
    // Forked after workers started: they were the parent's, and their crew
    // and job are left as they are (never waited for or freed).  A batch
    // that was decoding is decoded again here, from its first byte, into the
    // same buffer, which nothing of this process writes to.
    if (f->job) unstart(f);
    f->job = nullptr;
    f->crew = nullptr;
  }
  for (;;) {
    // Out of memory for the held input: the decoder takes over.  Once it
    // has, it decodes what is held and then the caller's input in place.
    if (f->phase != kSerial && !take(s, f, io)) f->phase = kSerial;
    const bool last = mode == QB_FINISH && io->src_pos == io->src_size;
    // Below held_max the call's input is all taken.
    const bool full =
        f->in_len - f->in_pos >= f->held_max || io->src_pos < io->src_size;

    // The next batch goes to the workers as soon as the held input plans
    // one, even while this one is handed out.
    if (f->phase == kBatches && !f->job && f->lead == 0 &&
        f->in_pos < f->in_len) {
      qb_int_frames_batch b;
      if (plan_next(s, f, last, full, &b) == kStart && !start_batch(s, f, &b))
        f->next_plan = f->in_len + kPlanStep;  // tried again once handed out
    }
    if (f->out_pos < f->out_len) {
      hand_out(s, f, io);
      if (f->out_pos < f->out_len) return QB_NEED_OUTPUT;
    }
    // Before waiting for the batch decoding, the input of the next one (as
    // much as this one took, and some) is gathered, so that it can start as
    // soon as this one is handed out, not after as much input has been read.
    const uint64_t next_in =
        f->ahead_plan.covered + f->ahead_plan.covered / 4;
    if (f->job && !last && !full && f->in_len - f->in_pos < next_in)
      return QB_NEED_INPUT;
    if (f->job) {
      const qb_status st = finish_batch(s, f);
      if (st == QB_ERR_UNSUPPORTED) f->phase = kSerial;
      else if (st != QB_OK) return st;
      continue;
    }
    const uint64_t held = f->in_len - f->in_pos;

    if (f->lead != 0) {
      const uint64_t before = f->lead;
      const qb_status st = feed(s, f, io, &f->lead, last);
      if (!QB_IS_PROGRESS(st) || st == QB_STREAM_END) {
        drop(s);
        return st;
      }
      if (f->lead != 0) {
        if (st == QB_NEED_OUTPUT) return st;
        if (f->lead == before) return QB_ERR_INTERNAL;  // no progress
      }
      continue;
    }

    if (f->phase != kSerial) {
      if (held == 0 && f->phase == kBatches) {
        if (!last) return QB_NEED_INPUT;
        // The end of the stream: the decoder, between frames, judges it.
        uint64_t none = 0;
        const qb_status st = feed(s, f, io, &none, true);
        drop(s);
        return st;
      }
      qb_int_frames_batch b;
      switch (plan_next(s, f, last, full, &b)) {
        case kWait:
          return QB_NEED_INPUT;
        case kTakeOver:
          f->phase = kSerial;
          break;
        case kLeadFrame:
          // The leading frame, or one too large for a batch: the decoder's.
          f->lead = b.covered;
          if (f->phase == kLead) {
            f->phase = kBatches;
            f->next_plan = f->in_pos + b.covered;
          }
          break;
        case kStart:
          if (!start_batch(s, f, &b)) f->phase = kSerial;
          break;
      }
      continue;
    }

    // The record's decoder takes over: the held bytes first, then the rest
    // on the ordinary path, the few it leaves waiting for their sequel
    // kept by the record.
    uint64_t n = held;
    const uint64_t out_before = io->dst_pos;
    const qb_status st = feed(s, f, io, &n, last);
    if (!QB_IS_PROGRESS(st) || st == QB_STREAM_END) {
      drop(s);
      return st;
    }
    if (n == 0 || (st == QB_NEED_INPUT && n <= sizeof s->pending)) {
      std::memcpy(s->pending, f->in + f->in_pos, static_cast<size_t>(n));
      s->pending_len = static_cast<uint32_t>(n);
      s->pending_pos = 0;
      drop(s);
      return st;
    }
    if (st == QB_NEED_OUTPUT) return st;
    if (n == held && io->dst_pos == out_before) return QB_ERR_INTERNAL;
  }
}

}  // extern "C"
