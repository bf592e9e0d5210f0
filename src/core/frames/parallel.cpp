// Independent frames: writing an input as frames that decode on their own
// (zstd with a seek table at the end, gzip as BGZF members, LZ4 frames that
// declare their content size), and decoding inputs made of such frames by
// several workers, each frame straight into its place of the one output.
//
// A job runs on worker threads of its own; the caller waits for it in
// slices (qb_int_par_wait), free to look for interrupts between them, and
// either ends it (qb_int_par_end) or gives it up (qb_int_par_cancel, which
// stops the workers after their current frame and frees everything).  The
// workers touch only the job, the input and the output the caller handed
// over; nothing here calls back into the caller.
//
// The frames of an input written in pieces go through the same jobs, a
// batch at a time (frames/encoder.cpp): the tail is then written once at the
// end, from the seek entries each batch left.
//
// Frames are claimed in order from a shared counter, and each frame's bytes
// depend only on its input, so the output does not depend on the number of
// workers.  A failing frame stops the others: the caller then decodes the
// input on its serial path, which reports the failure as it always does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/units/bytes.h"
#include "core/units/reader.h"
#include "core/frames/frames.h"
#include "core/quibra_int.h"

namespace {

constexpr int kMaxWorkers = 256;
constexpr uint64_t kBgzfHeader = 18;   // gzip header with the BC subfield
constexpr uint64_t kSeekFooter = 9;
constexpr uint32_t kSeekSkippable = QB_INT_MAGIC_SEEK_FRAME;
constexpr uint32_t kSeekMagic = QB_INT_MAGIC_SEEK_TABLE;

const uint8_t kBgzfEof[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff,
                              0x06, 0,    0x42, 0x43, 0x02, 0, 0x1b, 0,
                              0x03, 0,    0,    0,    0,    0, 0,    0,
                              0,    0};

uint64_t le(const uint8_t *p, int n) { return qb_int_le(p, n); }

void put_le(uint8_t *p, uint64_t v, int n) { qb_int_put_le(p, v, n); }

struct Frame {
  uint64_t src;      // input offset
  uint64_t src_len;
  uint64_t dst;      // output offset (encoding: the frame's slot)
  uint64_t dst_len;  // output size (encoding: bytes written)
  int32_t unknown;   // the frame does not declare its output size
  uint64_t room;     // decoding: room of its output at dst (its size, or
                     // for a frame of unknown size its bound)
};

}  // namespace

// Worker threads kept for the jobs of one caller, one job at a time (a
// stream's batches): threads started afresh for every few milliseconds of
// work are often placed on one core together and run one after the other.
struct qb_int_crew {
  std::mutex m;
  std::condition_variable cv;
  qb_int_par *job;  // the job posted last
  uint64_t posted;  // jobs posted so far
  int quit;
  int started;
  std::thread threads[kMaxWorkers];
};

struct qb_int_par {
  int32_t encode;
  uint32_t codec;
  int32_t level;
  uint32_t flags;  // encoding: QB_ENCODE_* bits of every frame
  uint64_t input_size;
  uint64_t slot;  // encoding: room of each frame's slot
  const uint8_t *in;
  uint8_t *out;
  uint64_t out_cap;
  Frame *frames;
  uint64_t count;
  qb_int_whole_limits limits;
  int32_t unknown;  // some frames do not declare their size: each decodes
                    // into room for its bound at its place of out, and
                    // the output is copied out from there
  int32_t slots;
  std::atomic<uint64_t> produced;  // output of those, against the cap
  std::atomic<uint64_t> next;
  std::atomic<int> stop;
  std::atomic<int> failed;  // status of the first failure seen, 0 when none
  int live;                 // workers still running (under m)
  std::mutex m;
  std::condition_variable cv;
  std::thread workers[kMaxWorkers];
  int started;
  uint8_t *copy_to;     // qb_int_par_copy: the output the workers copy into
  uint64_t copy_parts;  // ... in this many parts of copy_share bytes
  uint64_t copy_share;
  uint64_t copy_total;
  int32_t give_back;  // the copy gives the pages copied from back
  uint64_t limit;     // decoding by parts: frames claimed up to this one
                      // (0: every frame)
  int32_t batch;     // a batch of a stream's frames: no tail is written,
  uint8_t *entries;  // and zstd's seek entries go here
  uint8_t *own_out;      // the job's own output: a whole input written in
                         // batches, the batch's slots; a whole input
                         // decoded with frames of unknown size, their room
  uint8_t *own_entries;  // the seek entries of every frame written so far
  uint64_t own_entries_cap;  // (bytes), freed with the job
  qb_int_crew *crew;  // the threads running the job, when not its own
  int32_t claim;      // the output is a buffer used before: each frame's
                      // room is written over before it decodes
};

namespace {

// ---- one frame -----------------------------------------------------------

// The tick of a worker: a cancelled job stops inside a frame too.
qb_status stop_check(void *context) {
  return static_cast<qb_int_par *>(context)->stop.load() ? QB_ERR_INTERNAL
                                                         : QB_OK;
}

qb_status encode_frame(qb_int_par *j, void **state, qb_encoder **,
                       Frame *f) {
  const uint8_t *src = j->in + f->src;
  uint8_t *dst = j->out + f->dst;
  const qb_int_tick tick = {stop_check, j};
  if (j->codec != QB_CODEC_GZIP) {
    const qb_int_whole_caps *caps = qb_int_whole_caps_for(j->codec);
    uint64_t w = 0;
    qb_status s = caps->encode(state, j->level, 1, j->flags, src, f->src_len,
                               dst,
                               j->slot, &w, &tick);
    f->dst_len = w;
    return s == QB_STREAM_END ? QB_OK : s;
  }
  uint64_t w = 0;
  const qb_status s =
      qb_int_bgzf_encode(state, j->level, src, f->src_len, dst, j->slot, &w);
  f->dst_len = w;
  return s;
}

// The decoder and codec state of a decoding worker are kept between jobs
// too, a few of them: made afresh for every batch, their memory would be
// fresh every batch.
constexpr int kToolSlots = 4;
constexpr uint64_t kToolStateMax = UINT64_C(16) << 20;

struct Tools {
  uint32_t codec;
  void *state;
  qb_decoder *dec;
};

struct KeptTools {
  std::mutex m;
  Tools slot[kToolSlots];
};

KeptTools &kept_tools() {
  static KeptTools *k = new KeptTools();  // never destroyed, as above
  return *k;
}

void tools_take(uint32_t codec, void **state, qb_decoder **dec) {
  KeptTools &k = kept_tools();
  std::lock_guard<std::mutex> lock(k.m);
  for (Tools &t : k.slot) {
    if (t.codec != codec || (!t.state && !t.dec)) continue;
    *state = t.state;
    *dec = t.dec;
    t = Tools{0, nullptr, nullptr};
    return;
  }
}

void tools_give(uint32_t codec, void *state, qb_decoder *dec) {
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(codec);
  if (state && (!caps || !caps->free_state ||
                (caps->state_memory &&
                 caps->state_memory(state) > kToolStateMax))) {
    if (caps && caps->free_state) caps->free_state(state);
    state = nullptr;
  }
  if (!state && !dec) return;
  {
    KeptTools &k = kept_tools();
    std::lock_guard<std::mutex> lock(k.m);
    for (Tools &t : k.slot) {
      if (t.state || t.dec) continue;
      t = Tools{codec, state, dec};
      return;
    }
  }
  if (state) caps->free_state(state);
  qb_decoder_free(dec);
}

// A frame of unknown size into the room its blocks bound, at its place:
// one pass of the codec's flat decoder, no window of its own.
qb_status decode_slot(qb_int_par *j, void **state, Frame *f) {
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(j->codec);
  if (!caps || !caps->decode_flat) return QB_ERR_UNSUPPORTED;
  const qb_int_tick tick = {stop_check, j};
  uint64_t w = 0;
  const qb_status s =
      caps->decode_flat(state, j->in + f->src, f->src_len, j->out + f->dst,
                        f->room, 0, &j->limits, &w, &tick);
  f->dst_len = w;
  if (s != QB_STREAM_END) return s == QB_OK ? QB_ERR_INTERNAL : s;
  return w <= f->room ? QB_OK : QB_ERR_INTERNAL;
}

qb_status decode_frame(qb_int_par *j, void **state, qb_decoder **dec,
                       Frame *f) {
  // A buffer used before has had its lines read by other cores (the caller
  // handing the last batch out): the decoder's scattered writes into them
  // are far slower than one pass of plain stores that makes them this
  // core's first.
  if (j->claim && j->out && f->room)
    std::memset(j->out + f->dst, 0, static_cast<size_t>(f->room));
  if (f->unknown) return decode_slot(j, state, f);
  const qb_int_tick tick = {stop_check, j};
  return qb_int_frame_decode(j->codec, &j->limits, &tick, state, dec,
                             j->in + f->src, f->src_len,
                             j->out ? j->out + f->dst : nullptr, f->dst_len);
}

// The output bytes [lo, hi) of a job whose frames sit apart (in room for
// their bound), into dst from output byte base; with `release`, the pages
// copied from go back to the system.
void copy_range(const qb_int_par *j, uint8_t *dst, uint64_t lo, uint64_t hi,
                uint64_t base = 0, bool release = false) {
  uint64_t at = 0;
  for (uint64_t i = 0; i < j->count && at < hi; ++i) {
    const Frame &f = j->frames[i];
    const uint64_t end = at + f.dst_len;
    if (end > lo) {
      const uint64_t a = at > lo ? at : lo;
      const uint64_t b = end < hi ? end : hi;
      uint8_t *from = j->out + f.dst + (a - at);
      std::memcpy(dst + (a - base), from, b - a);
      if (release) qb_int_release_pages(from, b - a);
    }
    at = end;
  }
}

// The output of a decoding job's frames, which the job's output limit
// bounds: QB_OK or QB_ERR_OUTPUT_LIMIT.
qb_status frames_output(const qb_int_par *j, uint64_t *total) {
  uint64_t t = 0;
  for (uint64_t i = 0; i < j->count; ++i)
    if (qb_int_add(t, j->frames[i].dst_len, &t) != QB_OK)
      return QB_ERR_OUTPUT_LIMIT;
  if (j->limits.max_output && t > j->limits.max_output)
    return QB_ERR_OUTPUT_LIMIT;
  *total = t;
  return QB_OK;
}

// Claims parts of a copy (qb_int_par_copy) until none is left.
void copy_parts(qb_int_par *j) {
  for (;;) {
    const uint64_t p = j->next.fetch_add(1);
    if (p >= j->copy_parts) return;
    const uint64_t lo = p * j->copy_share;
    const uint64_t hi = p + 1 == j->copy_parts ? j->copy_total : lo + j->copy_share;
    copy_range(j, j->copy_to, lo, hi, 0, j->give_back != 0);
  }
}

void work(qb_int_par *j) {
  if (j->copy_to) {
    copy_parts(j);
    std::lock_guard<std::mutex> lock(j->m);
    j->live -= 1;
    j->cv.notify_all();
    return;
  }
  void *state = nullptr;
  qb_encoder *enc = nullptr;
  qb_decoder *dec = nullptr;
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(j->codec);
  const bool keep = !j->encode;
  const uint64_t end = j->limit ? j->limit : j->count;
  if (keep) tools_take(j->codec, &state, &dec);
  while (!j->stop.load()) {
    const uint64_t i = j->next.fetch_add(1);
    if (i >= end) break;
    qb_status s = j->encode ? encode_frame(j, &state, &enc, &j->frames[i])
                            : decode_frame(j, &state, &dec, &j->frames[i]);
    if (s != QB_OK) {
      int expected = 0;
      j->failed.compare_exchange_strong(expected, s);
      j->stop.store(1);
    }
  }
  if (keep) {
    tools_give(j->codec, state, dec);
  } else {
    if (state && caps && caps->free_state) caps->free_state(state);
    qb_decoder_free(dec);
  }
  qb_encoder_free(enc);
  std::lock_guard<std::mutex> lock(j->m);
  j->live -= 1;
  j->cv.notify_all();
}

void job_free(qb_int_par *j) {
  std::free(j->own_out);
  std::free(j->own_entries);
  std::free(j->frames);
  delete j;
}

qb_int_par *job_new(uint64_t count) {
  qb_int_par *j = new (std::nothrow) qb_int_par();
  if (!j) return nullptr;
  j->frames = static_cast<Frame *>(
      std::calloc(count ? static_cast<size_t>(count) : 1, sizeof(Frame)));
  if (!j->frames) {
    delete j;
    return nullptr;
  }
  j->count = count;
  return j;
}

// The workers for `frames` frames: `threads` of them, as many as there are
// frames at most, and at least one.
uint64_t workers_for(int32_t threads, uint64_t frames) {
  uint64_t want = threads < 1 ? 1 : static_cast<uint64_t>(threads);
  if (want > kMaxWorkers) want = kMaxWorkers;
  if (want > frames) want = frames;
  return want < 1 ? 1 : want;
}

// Starts a thread running fn(arg) into *t: false when none could start.
// Every thread here starts in this one place, through a lambda, so that the
// thread's template code has no linkage and stays out of the shared
// object's exported symbols.
bool start_thread(std::thread *t, void (*fn)(void *), void *arg) {
  try {
    *t = std::thread([fn, arg] { fn(arg); });
    return true;
  } catch (...) {
    return false;
  }
}

// Waits until no worker of the job runs.
void wait_idle(qb_int_par *j) noexcept {
  std::unique_lock<std::mutex> lock(j->m);
  while (j->live != 0) j->cv.wait(lock);
}

// Starts the workers; with none started the job is freed.
// Starts up to `want` threads running work(j), counted in j->started.
void spawn(qb_int_par *j, uint64_t want) {
  j->live = static_cast<int>(want);
  for (uint64_t i = 0; i < want; ++i) {
    if (!start_thread(&j->workers[i],
                      [](void *p) { work(static_cast<qb_int_par *>(p)); },
                      j)) {
      std::lock_guard<std::mutex> lock(j->m);
      j->live -= static_cast<int>(want - i);
      break;
    }
    j->started += 1;
  }
}

qb_int_par *job_start(qb_int_par *j, int32_t threads, qb_status *status,
                      qb_int_crew *crew = nullptr) {
  if (crew) {
    // Every thread of the crew runs the job (those that find no frame left
    // end it at once); the next job is posted only once all have.
    j->crew = crew;
    j->live = crew->started;
    {
      std::lock_guard<std::mutex> lock(crew->m);
      crew->job = j;
      crew->posted += 1;
    }
    crew->cv.notify_all();
    *status = QB_OK;
    return j;
  }
  spawn(j, workers_for(threads, j->count));
  if (j->started == 0) {
    job_free(j);
    *status = QB_ERR_MEMORY;
    return nullptr;
  }
  *status = QB_OK;
  return j;
}

void job_join(qb_int_par *j) {
  if (j->crew) wait_idle(j);
  for (int i = 0; i < j->started; ++i)
    if (j->workers[i].joinable()) j->workers[i].join();
}

// The header (8 bytes) and footer of a seek table of `count` entries.
void seek_table_edges(uint32_t flags, uint64_t count, uint8_t *head,
                      uint8_t *foot) {
  put_le(head, kSeekSkippable, 4);
  put_le(head + 4, qb_int_seek_entry(flags) * count + kSeekFooter, 4);
  put_le(foot, count, 4);
  foot[4] = (flags & QB_ENCODE_NO_CHECKSUM) ? 0 : 0x80;  // entries' checksums
  put_le(foot + 5, kSeekMagic, 4);
}

// The frames of an encoding job moved together in order (each one left of
// its slot); for zstd each frame's seek entry goes to `entries` (null: right
// after the frames, where the tail puts them): its sizes, and (when the
// frames carry one) the low 32 bits of its content checksum, which ends the
// frame.  The bytes of the frames.
uint64_t compact(qb_int_par *j, uint8_t *entries) {
  uint64_t at = 0;
  for (uint64_t i = 0; i < j->count; ++i) {
    Frame &f = j->frames[i];
    if (at != f.dst) std::memmove(j->out + at, j->out + f.dst, f.dst_len);
    f.dst = at;
    at += f.dst_len;
  }
  if (j->codec == QB_CODEC_ZSTD) {
    uint8_t *e = entries ? entries : j->out + at + 8;
    const uint64_t entry = qb_int_seek_entry(j->flags);
    for (uint64_t i = 0; i < j->count; ++i, e += entry) {
      const Frame &f = j->frames[i];
      put_le(e, f.dst_len, 4);
      put_le(e + 4, f.src_len, 4);
      if (entry > 8) std::memcpy(e + 8, j->out + f.dst + f.dst_len - 4, 4);
    }
  }
  return at;
}

// ---- the frames of an input ----------------------------------------------

// The extent and output size of the frame or member at p, read by the
// codec's unit reader, or false when the input is not made of frames of
// known extents there: a BGZF member (others would have to be inflated to
// be measured), a zstd or LZ4 frame that declares its size, a zstd frame
// that does not (as pzstd writes them) with room for the most its blocks
// allow (*unknown), within the window rule, or a skippable frame (*skip,
// no output).
bool next_frame(uint32_t codec, const uint8_t *p, uint64_t left,
                const qb_int_whole_limits *limits, uint64_t *extent,
                uint64_t *size, bool *unknown, uint64_t *room, bool *skip) {
  *unknown = false;
  *skip = false;
  *room = 0;
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(codec);
  if (codec == QB_CODEC_GZIP) {
    // BGZF: the BC subfield gives the block's size; ISIZE at the end.
    const uint64_t bsize = qb_int_bgzf_block_size(p, left);
    if (bsize == 0 || bsize > left) return false;
    *extent = bsize;
    *size = le(p + bsize - 4, 4);
  } else {
    const qb_int_inspector *reader = qb_int_inspector_for(codec);
    qb_int_unit_info u;
    if (!reader || reader->inspect(p, left, &u) != QB_OK || !u.complete ||
        u.size == 0 || u.size > left)
      return false;
    *extent = u.size;
    if (u.kind == QB_INT_UNIT_SKIPPABLE) {
      *size = 0;
      *skip = true;
      return true;
    }
    // Old format versions and frames that need a dictionary are the
    // stream's to refuse.
    if (u.kind != QB_INT_UNIT_FRAME || u.problem != QB_OK) return false;
    const qb_int_window w = qb_int_policy_window(
        limits->max_output, limits->max_window, u.has_content_size,
        u.content_size);
    if (codec == QB_CODEC_ZSTD && u.window_size > w.limit) return false;
    if (!u.has_content_size) {
      if (!u.has_output_bound) return false;
      *room = u.output_bound;
      *size = 0;
      *unknown = true;
      return true;
    }
    // An LZ4 frame declaring 0 is read by its library as one of unknown size.
    if (codec == QB_CODEC_LZ4_FRAME && u.content_size == 0) return false;
    *size = u.content_size;
  }
  if (caps && caps->expansion_bound && *size > caps->expansion_bound(*extent))
    return false;
  *room = *size;
  return true;
}

// Walks the whole frames at the start of src[0, n), stopping before the
// first that is not one of known extents, and before a data frame that
// would pass max_frames data frames or max_out bytes of room (0: no cap;
// the first data frame is always taken); fills `frames` (when not null),
// each placed after the room of those before it, and counts the data frames
// (skippable frames decode to nothing).  The declared output goes to
// *total, the room to *room_total (when not null), the bytes covered to
// *covered.
void walk_prefix(uint32_t codec, const uint8_t *src, uint64_t n,
                 const qb_int_whole_limits *limits, uint64_t max_frames,
                 uint64_t max_out, Frame *frames, uint64_t *count,
                 uint64_t *total, bool *any_unknown, uint64_t *covered,
                 uint64_t *room_total = nullptr) {
  uint64_t pos = 0, k = 0, sum = 0, at = 0;
  bool some_unknown = false;
  while (pos < n) {
    uint64_t extent = 0, size = 0, room = 0, next = 0, next_at = 0;
    bool unknown = false, skippable = false;
    if (!next_frame(codec, src + pos, n - pos, limits, &extent, &size,
                    &unknown, &room, &skippable))
      break;
    if (!skippable) {
      if (qb_int_add(sum, size, &next) != QB_OK ||
          qb_int_add(at, room, &next_at) != QB_OK)
        break;
      if (k > 0 && ((max_frames && k >= max_frames) ||
                    (max_out && next_at > max_out)))
        break;
      if (frames) frames[k] = Frame{pos, extent, at, size, unknown ? 1 : 0, room};
      k += 1;
      sum = next;
      at = next_at;
      some_unknown = some_unknown || unknown;
    }
    pos += extent;
  }
  *count = k;
  *total = sum;
  *any_unknown = some_unknown;
  *covered = pos;
  if (room_total) *room_total = at;
}

// A job decoding the `count` data frames of src[0, n) (as walk_prefix found
// them under walk_limits) into dst[0, size), or when some frame does not
// declare its size into dst[0, room) at the places walk_prefix gave them,
// each frame of unknown size in room for its bound (output beyond out_cap,
// 0: none, stops such a frame); dst null then: room of the job's own.  No
// worker is started yet.
qb_int_par *decode_job_new(uint32_t codec,
                           const qb_int_whole_limits *walk_limits,
                           uint64_t out_cap, const uint8_t *src, uint64_t n,
                           uint64_t count, uint8_t *dst, uint64_t size,
                           int32_t unknown, uint64_t room,
                           qb_status *status) {
  qb_int_par *j = job_new(count);
  if (!j) {
    *status = QB_ERR_MEMORY;
    return nullptr;
  }
  j->codec = codec;
  j->in = src;
  j->out_cap = size;
  j->input_size = n;
  j->limits = qb_int_whole_limits{out_cap, walk_limits->max_window};
  j->unknown = unknown;
  j->slots = unknown ? 1 : 0;
  if (unknown && !dst && room) {
    j->own_out = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(room)));
    qb_int_advise_large(j->own_out, room);
    j->give_back = 1;
    dst = j->own_out;
    if (!dst) {
      job_free(j);
      *status = QB_ERR_MEMORY;
      return nullptr;
    }
  }
  j->out = dst;
  uint64_t found = 0, total = 0, covered = 0, placed = 0;
  bool some_unknown = false;
  walk_prefix(codec, src, n, walk_limits, count, 0, j->frames, &found, &total,
              &some_unknown, &covered, &placed);
  if (found != count || total != size || covered != n ||
      some_unknown != (unknown != 0) || (unknown && placed != room) ||
      (!dst && (unknown ? room : size) != 0)) {
    job_free(j);
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  *status = QB_OK;
  return j;
}

// The same job, its workers started.
qb_int_par *decode_job_start(uint32_t codec,
                             const qb_int_whole_limits *walk_limits,
                             uint64_t out_cap, int32_t threads,
                             const uint8_t *src, uint64_t n, uint64_t count,
                             uint8_t *dst, uint64_t size, int32_t unknown,
                             uint64_t room, qb_status *status) {
  qb_int_par *j = decode_job_new(codec, walk_limits, out_cap, src, n, count,
                                 dst, size, unknown, room, status);
  return j ? job_start(j, threads, status) : nullptr;
}

void crew_run(qb_int_crew *c) noexcept {
  uint64_t seen = 0;
  for (;;) {
    qb_int_par *j;
    {
      std::unique_lock<std::mutex> lock(c->m);
      while (!c->quit && c->posted == seen) c->cv.wait(lock);
      if (c->quit) return;
      seen = c->posted;
      j = c->job;
    }
    work(j);
  }
}

uint64_t output_cap(const qb_decoder_options *o, uint64_t n) {
  return qb_int_output_cap(o, n, nullptr);
}

bool framed_codec(uint32_t codec) {
  return qb_int_frames_kind_for(codec) != nullptr;
}

// Frames of an input of n bytes: the last one shorter, none for gzip's
// empty input (its end member is all there is), one empty frame otherwise.
uint64_t frame_count(uint32_t codec, uint64_t frame_size, uint64_t n) {
  const uint64_t count = n / frame_size + (n % frame_size ? 1 : 0);
  return count ? count : (codec == QB_CODEC_GZIP ? 0 : 1);
}

// The room of each frame's slot: the bound of a frame of
// min(slot_input, frame_size) bytes, slot_input being the whole input's
// size (of the whole stream so far, when written in pieces), so that a
// frame gets the same room however the input arrived.
qb_status slot_of(uint32_t codec, int32_t level, uint64_t frame_size,
                  uint64_t slot_input, uint64_t *slot) {
  uint64_t bound = 0;
  qb_status s = qb_compress_bound(
      codec, level, slot_input < frame_size ? slot_input : frame_size, &bound);
  if (s != QB_OK) return s;
  return qb_int_add(bound, kBgzfHeader, slot) == QB_OK ? QB_OK
                                                       : QB_ERR_MEMORY;
}

qb_status room_of(uint32_t codec, int32_t level, uint32_t flags,
                  uint64_t frame_size, uint64_t n, uint64_t slot_input,
                  bool tail, uint64_t *room) {
  qb_status s = qb_int_frames_check(codec, frame_size);
  if (s != QB_OK) return s;
  const uint64_t k = frame_count(codec, frame_size, n);
  uint64_t slot = 0, total = 0;
  s = slot_of(codec, level, frame_size, slot_input, &slot);
  if (s != QB_OK) return s;
  if (qb_int_mul(k, slot, &total) != QB_OK) return QB_ERR_MEMORY;
  if (codec == QB_CODEC_ZSTD && k > QB_INT_SEEKABLE_MAX_FRAMES)
    return QB_ERR_INVALID_ARGUMENT;
  const uint64_t t =
      tail ? qb_int_frames_tail(codec, flags, nullptr, k, nullptr) : 0;
  return qb_int_add(total, t, room) == QB_OK ? QB_OK : QB_ERR_MEMORY;
}

// An encoding job of src[0, n) into out[0, room), slots of `slot` bytes.
void encoding(qb_int_par *j, uint32_t codec, int32_t level, uint32_t flags,
              const uint8_t *src, uint64_t n, uint64_t slot, uint8_t *out,
              uint64_t room) {
  j->encode = 1;
  j->codec = codec;
  j->level = level;
  j->flags = flags;
  j->input_size = n;
  j->slot = slot;
  j->in = src;
  j->out = out;
  j->out_cap = room;
}

// Starts the workers on the frames of src[0, n): the whole input
// (qb_int_par_end appends the codec's tail), or one batch of frames written
// in pieces (qb_int_par_end leaves each zstd frame's seek entry in
// `entries`).
qb_int_par *encode_job(uint32_t codec, int32_t level, uint32_t flags,
                       int32_t threads, uint64_t frame_size, const uint8_t *src, uint64_t n,
                       uint64_t slot_input, uint8_t *dst, uint64_t room,
                       bool batch, uint8_t *entries, qb_status *status) {
  uint64_t need = 0, slot = 0;
  if (batch && codec == QB_CODEC_ZSTD && !entries) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  *status = room_of(codec, level, flags, frame_size, n, slot_input, !batch,
                    &need);
  if (*status == QB_OK)
    *status = slot_of(codec, level, frame_size, slot_input, &slot);
  if (*status != QB_OK) return nullptr;
  if (need > room || !dst) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  const uint64_t k = frame_count(codec, frame_size, n);
  qb_int_par *j = job_new(k);
  if (!j) {
    *status = QB_ERR_MEMORY;
    return nullptr;
  }
  encoding(j, codec, level, flags, src, n, slot, dst, room);
  j->batch = batch ? 1 : 0;
  j->entries = entries;
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t at = i * frame_size;
    j->frames[i] = Frame{at, n - at < frame_size ? n - at : frame_size,
                         i * j->slot, 0, 0, 0};
  }
  return job_start(j, threads, status);
}

}  // namespace

extern "C" {

qb_status qb_int_frame_decode(uint32_t codec,
                              const qb_int_whole_limits *limits,
                              const qb_int_tick *tick, void **state,
                              qb_decoder **dec, const uint8_t *src,
                              uint64_t n, uint8_t *dst, uint64_t size) {
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(codec);
  const qb_int_whole_limits none = {0, 0};
  uint64_t w = 0;
  qb_status s;
  const qb_int_tick no_tick = {nullptr, nullptr};
  if (!tick) tick = &no_tick;
  s = QB_NEED_OUTPUT;
  if (caps && caps->decode_flat)
    s = caps->decode_flat(state, src, n, dst, size, 1,
                          limits ? limits : &none, &w, tick);
  // QB_NEED_OUTPUT: more output than the frame states, or data the flat
  // decoder leaves to the stream to judge: the stream decodes the frame.
  if (s == QB_NEED_OUTPUT) {
    qb_decoder_options o = {QB_DECODER_OPTIONS_SIZE, codec, 0, 0,
                            QB_DECODE_REJECT_TRAILING, 0};
    s = *dec ? qb_decoder_reset(*dec, &o) : qb_decoder_new(dec, &o);
    if (s != QB_OK) return s;
    qb_int_drive drive = {};
    drive.decoder = *dec;
    drive.input = src;
    drive.input_size = n;
    drive.rules = QB_INT_DRIVE_STRICT_PROGRESS | QB_INT_DRIVE_FULL_IS_LIMIT |
                  QB_INT_DRIVE_REJECT_TRAILING;
    drive.chunk_size = 16384;
    drive.check = [](void *c, uint64_t) {
      const qb_int_tick *t = static_cast<const qb_int_tick *>(c);
      return t->check ? t->check(t->context) : QB_OK;
    };
    drive.context = const_cast<qb_int_tick *>(tick);
    qb_int_drive_out out = {dst, size, 0, 0, 0};
    s = qb_int_drive_run(&drive, &out);
    w = out.length;
  }
  if (s == QB_ERR_OUTPUT_LIMIT || s == QB_NEED_OUTPUT)
    return QB_ERR_INVALID_DATA;  // more than said
  if (s != QB_STREAM_END) return s;
  return w == size ? QB_OK : QB_ERR_INVALID_DATA;
}

qb_status qb_int_frames_check(uint32_t codec, uint64_t frame_size) {
  const qb_int_frames_kind *kind = qb_int_frames_kind_for(codec);
  if (!kind) return QB_ERR_UNSUPPORTED;
  if (frame_size == 0 || frame_size > kind->largest)
    return QB_ERR_INVALID_ARGUMENT;
  return QB_OK;
}

qb_status qb_int_frames_room(uint32_t codec, int32_t level, uint32_t flags,
                             uint64_t frame_size, uint64_t n,
                             uint64_t *room) {
  return room_of(codec, level, flags, frame_size, n, n, true, room);
}

qb_int_par *qb_int_frames_encode_start(uint32_t codec, int32_t level,
                                       uint32_t flags, int32_t threads,
                                       uint64_t frame_size,
                                       const uint8_t *src, uint64_t n,
                                       uint8_t *dst, uint64_t room,
                                       qb_status *status) {
  return encode_job(codec, level, flags, threads, frame_size, src, n, n, dst,
                    room, false, nullptr, status);
}

namespace {

// Waits for a job started by a whole-buffer call: a look at the tick
// first, however soon the workers end, then between slices.
qb_status wait_job(qb_int_par **running, const qb_int_tick *tick) {
  if (tick && tick->check) {
    const qb_status c = tick->check(tick->context);
    if (c != QB_OK) {
      qb_int_par_cancel(*running);
      *running = nullptr;
      return c;
    }
  }
  return qb_int_par_wait_checked(running, tick);
}

// A whole input whose frames' slots take more than this is written in
// batches of frames whose slots take about kBatchRoom.
constexpr uint64_t kOneJobRoom = UINT64_C(256) << 20;
constexpr uint64_t kBatchRoom = UINT64_C(64) << 20;

// Output appended to the sink in blocks that double.
struct Appender {
  const qb_int_whole_sink *sink;
  uint8_t *block;
  uint64_t room, len, total, next;
};

bool append(Appender *a, const uint8_t *p, uint64_t n) {
  while (n) {
    if (a->len == a->room) {
      uint64_t room = a->next;
      a->block = a->sink->buffer(a->sink->context, a->len, room,
                                 QB_INT_WHOLE_BLOCK, &room);
      if (!a->block) return false;
      a->room = room;
      a->len = 0;
      if (a->next < (UINT64_C(1) << 40)) a->next *= 2;
    }
    const uint64_t k = n < a->room - a->len ? n : a->room - a->len;
    std::memcpy(a->block + a->len, p, k);
    a->len += k;
    a->total += k;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

qb_int_whole_result qb_int_frames_encode_whole(
    uint32_t codec, int32_t level, uint32_t flags, int32_t threads,
    uint64_t frame_size,
    const uint8_t *src, uint64_t n, const qb_int_whole_sink *sink,
    const qb_int_tick *tick, qb_int_par **running) {
  qb_int_whole_result r = {QB_ERR_MEMORY, 0, 0};
  *running = nullptr;
  // Every way out but a tick that leaves gives the job up here.
  auto fail = [&](qb_status s) {
    qb_int_par_cancel(*running);
    *running = nullptr;
    r.status = s;
    r.output = r.last = 0;
    return r;
  };
  uint64_t room = 0, slot = 0;
  r.status = room_of(codec, level, flags, frame_size, n, n, true, &room);
  if (r.status == QB_OK) r.status = slot_of(codec, level, frame_size, n, &slot);
  if (r.status != QB_OK) return r;
  const uint64_t k = frame_count(codec, frame_size, n);
  if (room <= kOneJobRoom) {
    // One job, straight into the result.
    uint64_t offered = room;
    uint8_t *dst = sink->buffer(sink->context, 0, room, QB_INT_WHOLE_FIRST,
                                &offered);
    r.status = QB_ERR_MEMORY;
    if (!dst) return r;
    qb_int_par *job = encode_job(codec, level, flags, threads, frame_size,
                                 src, n, n, dst, room, false, nullptr,
                                 &r.status);
    if (!job) return r;
    *running = job;
    r.status = wait_job(running, tick);
    if (r.status != QB_OK) return fail(r.status);
    *running = nullptr;
    uint64_t written = 0;
    r.status = qb_int_par_end(job, &written);
    r.output = r.last = written;
    return r;
  }
  // Batches: one job record, its slots and the seek entries of the frames
  // written so far its own, so that the caller's cancel frees everything.
  const uint64_t per = kBatchRoom / slot;
  uint64_t b = per > static_cast<uint64_t>(threads) ? per
                                                    : static_cast<uint64_t>(threads);
  if (b < 1) b = 1;
  if (b > k) b = k;
  qb_int_par *j = job_new(b);
  if (!j) return r;
  *running = j;
  const qb_status no_memory = QB_ERR_MEMORY;
  j->own_out = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(b * slot)));
  encoding(j, codec, level, flags, src, n, slot, j->own_out, b * slot);
  if (!j->out) return fail(no_memory);
  Appender a = {sink, nullptr, 0, 0, 0, kBatchRoom};
  for (uint64_t first = 0; first < k; first += b) {
    const uint64_t m = k - first < b ? k - first : b;
    j->count = m;
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t at = (first + i) * frame_size;
      j->frames[i] = Frame{at, n - at < frame_size ? n - at : frame_size,
                           i * slot, 0, 0, 0};
    }
    j->next.store(0);
    j->started = 0;
    spawn(j, workers_for(threads, m));
    if (j->started == 0) return fail(no_memory);
    const qb_status waited = wait_job(running, tick);
    if (waited != QB_OK) return fail(waited);
    job_join(j);
    qb_status s = static_cast<qb_status>(j->failed.load());
    if (s == 0 && j->next.load() < m) s = QB_ERR_INTERNAL;
    if (s != 0) return fail(s);
    uint8_t *entries = nullptr;
    const uint64_t entry = qb_int_seek_entry(flags);
    if (codec == QB_CODEC_ZSTD) {
      const uint64_t need = (first + m) * entry;
      if (need > j->own_entries_cap) {
        uint64_t cap = j->own_entries_cap ? j->own_entries_cap : 65536;
        while (cap < need) cap *= 2;
        uint8_t *p = static_cast<uint8_t *>(
            std::realloc(j->own_entries, static_cast<size_t>(cap)));
        if (!p) return fail(no_memory);
        j->own_entries = p;
        j->own_entries_cap = cap;
      }
      entries = j->own_entries + first * entry;
    }
    if (!append(&a, j->out, compact(j, entries))) return fail(no_memory);
  }
  // The tail, from the entries of every frame (zstd) or the codec's own.
  uint8_t head[64];
  const uint64_t tail = qb_int_frames_tail(codec, flags, nullptr, k, nullptr);
  if (codec == QB_CODEC_ZSTD) {
    // The table frame's header, the entries, then the footer.
    uint8_t foot[kSeekFooter];
    seek_table_edges(flags, k, head, foot);
    if (!append(&a, head, 8) ||
        !append(&a, j->own_entries, k * qb_int_seek_entry(flags)) ||
        !append(&a, foot, kSeekFooter))
      return fail(no_memory);
  } else if (tail) {
    if (tail > sizeof head) return fail(QB_ERR_INTERNAL);
    qb_int_frames_tail(codec, flags, nullptr, k, head);
    if (!append(&a, head, tail)) return fail(no_memory);
  }
  *running = nullptr;
  job_free(j);
  r.status = QB_STREAM_END;
  r.output = a.total;
  r.last = a.len;
  return r;
}

qb_status qb_int_frames_batch_room(uint32_t codec, int32_t level,
                                   uint32_t flags, uint64_t frame_size,
                                   uint64_t n, uint64_t slot_input,
                                   uint64_t *room) {
  return room_of(codec, level, flags, frame_size, n, slot_input, false, room);
}

qb_int_par *qb_int_frames_encode_batch(uint32_t codec, int32_t level,
                                       uint32_t flags, int32_t threads,
                                       uint64_t frame_size,
                                       const uint8_t *src, uint64_t n,
                                       uint64_t slot_input, uint8_t *dst,
                                       uint64_t room, uint8_t *entries,
                                       qb_status *status) {
  return encode_job(codec, level, flags, threads, frame_size, src, n,
                    slot_input, dst, room, true, entries, status);
}

uint64_t qb_int_seek_entry(uint32_t flags) {
  return (flags & QB_ENCODE_NO_CHECKSUM) ? 8 : QB_INT_SEEK_ENTRY;
}

int32_t qb_int_frames_appendable(uint32_t codec) {
  const qb_int_frames_kind *kind = qb_int_frames_kind_for(codec);
  return kind && kind->appendable;
}

uint64_t qb_int_frames_tail(uint32_t codec, uint32_t flags,
                            const uint8_t *entries, uint64_t count,
                            uint8_t *dst) {
  if (codec == QB_CODEC_GZIP) {
    if (dst) std::memcpy(dst, kBgzfEof, sizeof kBgzfEof);
    return sizeof kBgzfEof;
  }
  if (codec != QB_CODEC_ZSTD) return 0;
  const uint64_t entry = qb_int_seek_entry(flags);
  const uint64_t body = entry * count + kSeekFooter;
  if (!dst) return 8 + body;
  // The entries may already stand in their place.
  if (entries && entries != dst + 8 && count)
    std::memmove(dst + 8, entries, static_cast<size_t>(entry * count));
  seek_table_edges(flags, count, dst, dst + 8 + entry * count);
  return 8 + body;
}

namespace {

// The plan of a whole input: its data frames, their declared output (0
// when some frame does not declare its size) and the room of their
// places.
struct Plan {
  uint64_t count, size, room;
  int32_t unknown;
};

qb_status plan_whole(const qb_decoder_options *o, uint64_t max_window,
                     const uint8_t *src, uint64_t n, Plan *p) {
  const uint32_t rules = QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
  if (!o || !framed_codec(o->codec_id) || n == 0 ||
      (o->flags & rules) != rules)
    return QB_ERR_UNSUPPORTED;
  const uint64_t cap = output_cap(o, n);
  const qb_int_whole_limits limits = {cap, max_window};
  uint64_t count = 0, total = 0, covered = 0, room = 0;
  bool some_unknown = false;
  walk_prefix(o->codec_id, src, n, &limits, 0, 0, nullptr, &count, &total,
              &some_unknown, &covered, &room);
  // Limits and the expected size are the serial path's to report.
  if (covered != n || count < 2 || (cap != 0 && total > cap) ||
      ((o->flags & QB_DECODE_EXPECTED_SIZE) && !some_unknown &&
       total != o->expected_size))
    return QB_ERR_UNSUPPORTED;
  *p = Plan{count, some_unknown ? 0 : total, room, some_unknown ? 1 : 0};
  return QB_OK;
}

// ---- frames of unknown size into a whole result ------------------------

// A decoding job's workers on its frames [first, end): started (QB_OK), or
// none could be.
qb_status start_part(qb_int_par *j, int32_t threads, uint64_t first,
                     uint64_t end) {
  j->next.store(first);
  j->limit = end;
  j->started = 0;
  spawn(j, workers_for(threads, end - first));
  return j->started ? QB_OK : QB_ERR_MEMORY;
}

// Waits for the workers started by start_part: QB_OK when every frame of
// the part decoded, else the first failure (or the tick's, the job then
// given up and *running cleared).
qb_status finish_part(qb_int_par **running, const qb_int_tick *tick) {
  qb_int_par *j = *running;
  const qb_status waited = wait_job(running, tick);
  if (waited != QB_OK) return waited;
  job_join(j);
  const qb_status s = static_cast<qb_status>(j->failed.load());
  if (s != 0) return s;
  return j->next.load() < j->limit ? QB_ERR_INTERNAL : QB_OK;
}

// Frames decoded first, from the end, to learn the output's size: one per
// this many frames, at least one, at most one per worker.
constexpr uint64_t kTailShare = 16;

// Frames that do not declare their size (pzstd's zstd frames) into a
// result whose size is known only once they are decoded.  A frame's blocks
// bound its output, and a writer that cuts its input into frames of whole
// blocks (pzstd does) fills every frame's bound but the last one's.  So the
// last frames are decoded first, into room of the job's own; when those
// before the last filled their bounds, the result is asked for at the size
// that the others' bounds and the last frames' output give, and the other
// frames decode straight into it while the last ones are copied to its
// end: the output is written once, its pages first touched by the workers.
// A frame that then comes out short leaves its successors at the places
// of their bounds: a result of the exact size takes their copy, the pages
// copied from going back as the copy goes (about the output once).  When
// the last frames do not fill their bounds, the other frames decode into
// the job's room and are copied the same way.
qb_int_whole_result decode_unknown(const qb_decoder_options *o,
                                   const qb_int_whole_limits *limits,
                                   int32_t threads, const uint8_t *src,
                                   uint64_t n, const Plan &p,
                                   const qb_int_whole_sink *sink,
                                   const qb_int_tick *tick,
                                   qb_int_par **running) {
  qb_int_whole_result r = {QB_ERR_MEMORY, 0, 0};
  auto fail = [&](qb_status s) {
    qb_int_par_cancel(*running);
    *running = nullptr;
    r.status = s;
    return r;
  };
  qb_int_par *j = decode_job_new(o->codec_id, limits, limits->max_output,
                                 src, n, p.count, nullptr, 0, 1, p.room,
                                 &r.status);
  if (!j) return r;
  *running = j;
  const bool expected = (o->flags & QB_DECODE_EXPECTED_SIZE) != 0;
  const uint64_t k = j->count;
  uint64_t tail = k / kTailShare;
  if (tail > static_cast<uint64_t>(threads)) tail = threads;
  if (tail < 1) tail = 1;
  const uint64_t first = k - tail;
  qb_status s = start_part(j, threads, first, k);
  if (s == QB_OK) s = finish_part(running, tick);
  if (s != QB_OK) return fail(s);
  // The output if every frame before the last ones fills its bound.
  uint64_t guess = j->frames[first].dst;
  bool whole = true;
  for (uint64_t i = first; i < k; ++i) {
    const Frame &f = j->frames[i];
    guess += f.dst_len;
    whole = whole && (i + 1 == k || f.dst_len == f.room);
  }
  whole = whole && (!limits->max_output || guess <= limits->max_output) &&
          (!expected || guess == o->expected_size);
  uint64_t total = 0;
  if (whole) {
    uint64_t offered = guess;
    uint8_t *dst =
        sink->buffer(sink->context, 0, guess, QB_INT_WHOLE_FIRST, &offered);
    if (!dst) return fail(QB_ERR_MEMORY);
    const uint8_t *own = j->out;
    j->out = dst;
    s = start_part(j, threads, 0, first);
    if (s != QB_OK) return fail(s);
    // The last frames to the end of the result while the workers decode
    // the others before them.
    uint64_t at = j->frames[first].dst;
    for (uint64_t i = first; i < k; ++i) {
      Frame &f = j->frames[i];
      if (f.dst_len)
        std::memcpy(dst + at, own + f.dst, static_cast<size_t>(f.dst_len));
      f.dst = at;
      at += f.dst_len;
    }
    s = finish_part(running, tick);
    if (s != QB_OK) return fail(s);
    std::free(j->own_out);
    j->own_out = nullptr;
    bool filled = true;
    for (uint64_t i = 0; i < first && filled; ++i)
      filled = j->frames[i].dst_len == j->frames[i].room;
    if (filled) {
      *running = nullptr;
      job_free(j);
      r.status = QB_STREAM_END;
      r.output = r.last = guess;
      return r;
    }
    // Copied out of the result asked for first, into one of the exact size.
    s = frames_output(j, &total);
    if (s != QB_OK) return fail(s);
    if (expected && total != o->expected_size)
      return fail(QB_ERR_UNSUPPORTED);
    offered = total;
    uint8_t *exact =
        sink->buffer(sink->context, 0, total, QB_INT_WHOLE_AGAIN, &offered);
    if (!exact) return fail(QB_ERR_MEMORY);
    j->give_back = 1;
    qb_int_par_copy(j, exact);
  } else {
    s = start_part(j, threads, 0, first);
    if (s == QB_OK) s = finish_part(running, tick);
    if (s == QB_OK) s = frames_output(j, &total);
    if (s != QB_OK) return fail(s);
    if (expected && total != o->expected_size)
      return fail(QB_ERR_UNSUPPORTED);
    uint64_t offered = total;
    uint8_t *exact =
        sink->buffer(sink->context, 0, total, QB_INT_WHOLE_EXACT, &offered);
    if (!exact) return fail(QB_ERR_MEMORY);
    qb_int_par_copy(j, exact);
  }
  *running = nullptr;
  job_free(j);
  r.status = QB_STREAM_END;
  r.output = r.last = total;
  return r;
}

}  // namespace

qb_status qb_int_frames_decode_plan(const qb_decoder_options *o,
                                    uint64_t max_window, const uint8_t *src,
                                    uint64_t n, uint64_t *size,
                                    uint64_t *frames, int32_t *unknown) {
  Plan p;
  const qb_status st = plan_whole(o, max_window, src, n, &p);
  if (st != QB_OK) return st;
  *size = p.size;
  if (frames) *frames = p.count;
  if (unknown) *unknown = p.unknown;
  return QB_OK;
}

qb_int_par *qb_int_frames_decode_start(const qb_decoder_options *o,
                                       uint64_t max_window, int32_t threads,
                                       const uint8_t *src, uint64_t n,
                                       uint8_t *dst, uint64_t size,
                                       qb_status *status) {
  Plan p;
  *status = plan_whole(o, max_window, src, n, &p);
  if (*status != QB_OK) return nullptr;
  if (p.size != size || (!p.unknown && !dst && size != 0)) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  const qb_int_whole_limits limits = {output_cap(o, n), max_window};
  return decode_job_start(o->codec_id, &limits, limits.max_output, threads,
                          src, n, p.count, p.unknown ? nullptr : dst, size,
                          p.unknown, p.room, status);
}

qb_int_whole_result qb_int_frames_decode_whole(
    const qb_decoder_options *o, uint64_t max_window, int32_t threads,
    const uint8_t *src, uint64_t n, const qb_int_whole_sink *sink,
    const qb_int_tick *tick, qb_int_par **running) {
  qb_int_whole_result r = {QB_ERR_UNSUPPORTED, 0, 0};
  *running = nullptr;
  Plan p;
  if (threads < 2 || plan_whole(o, max_window, src, n, &p) != QB_OK) return r;
  const qb_int_whole_limits limits = {output_cap(o, n), max_window};
  if (p.unknown)
    return decode_unknown(o, &limits, threads, src, n, p, sink, tick, running);
  // Straight into the result.
  uint64_t offered = p.size;
  uint8_t *dst =
      sink->buffer(sink->context, 0, p.size, QB_INT_WHOLE_EXACT, &offered);
  r.status = QB_ERR_MEMORY;
  if (!dst) return r;
  qb_int_par *job =
      decode_job_start(o->codec_id, &limits, limits.max_output, threads, src,
                       n, p.count, dst, p.size, 0, p.room, &r.status);
  if (!job) return r;
  *running = job;
  r.status = wait_job(running, tick);
  if (r.status != QB_OK) return r;
  *running = nullptr;
  uint64_t written = 0;
  r.status = qb_int_par_end(job, &written);
  if (r.status == QB_STREAM_END) r.output = r.last = written;
  return r;
}

qb_status qb_int_frames_batch_plan(uint32_t codec,
                                   const qb_int_whole_limits *limits,
                                   const uint8_t *src, uint64_t n,
                                   uint64_t max_frames, uint64_t max_out,
                                   qb_int_frames_batch *batch) {
  std::memset(batch, 0, sizeof *batch);
  if (!framed_codec(codec) || !limits || (!src && n)) return QB_ERR_UNSUPPORTED;
  uint64_t count = 0, total = 0, covered = 0, room = 0;
  bool some_unknown = false;
  walk_prefix(codec, src, n, limits, max_frames, max_out, nullptr, &count,
              &total, &some_unknown, &covered, &room);
  batch->covered = covered;
  batch->frames = count;
  batch->size = some_unknown ? 0 : total;
  batch->room = room;
  batch->unknown = some_unknown ? 1 : 0;
  return count ? QB_OK : QB_ERR_UNSUPPORTED;
}

qb_int_crew *qb_int_crew_new(int32_t threads) {
  qb_int_crew *c = new (std::nothrow) qb_int_crew();
  if (!c) return nullptr;
  int want = threads < 1 ? 1 : threads;
  if (want > kMaxWorkers) want = kMaxWorkers;
  for (int i = 0; i < want; ++i) {
    if (!start_thread(&c->threads[i],
                      [](void *p) { crew_run(static_cast<qb_int_crew *>(p)); },
                      c))
      break;
    c->started += 1;
  }
  if (c->started == 0) {
    delete c;
    return nullptr;
  }
  return c;
}

void qb_int_crew_free(qb_int_crew *c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(c->m);
    c->quit = 1;
  }
  c->cv.notify_all();
  for (int i = 0; i < c->started; ++i) c->threads[i].join();
  delete c;
}

qb_int_par *qb_int_frames_batch_start(uint32_t codec,
                                      const qb_int_whole_limits *limits,
                                      uint64_t out_cap, int32_t threads,
                                      const uint8_t *src,
                                      const qb_int_frames_batch *batch,
                                      uint8_t *dst, qb_int_crew *crew,
                                      qb_status *status) {
  if (!framed_codec(codec) || !batch->frames || (!dst && batch->room != 0)) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  qb_int_par *j = decode_job_new(codec, limits, out_cap, src, batch->covered,
                                 batch->frames, dst, batch->size,
                                 batch->unknown, batch->room, status);
  if (!j) return nullptr;
  j->claim = 1;  // the caller's buffer is used batch after batch
  return job_start(j, threads, status, crew);
}

int32_t qb_int_par_wait(qb_int_par *j, uint32_t ms) {
  std::unique_lock<std::mutex> lock(j->m);
  j->cv.wait_for(lock, std::chrono::milliseconds(ms),
                 [j] { return j->live == 0; });
  return j->live == 0 ? 1 : 0;
}

qb_status qb_int_par_wait_checked(qb_int_par **job, const qb_int_tick *tick) {
  while (!qb_int_par_wait(*job, 20)) {
    if (!tick || !tick->check) continue;
    const qb_status c = tick->check(tick->context);
    if (c != QB_OK) {
      qb_int_par_cancel(*job);
      *job = nullptr;
      return c;
    }
  }
  return QB_OK;
}


// The copy is split between as many threads as the job had workers: dst is
// usually fresh memory, and touching it for the first time costs as much as
// the copy itself, so a serial copy would undo much of what the workers won.
// The workers have ended; new ones take parts, the caller too.
void qb_int_par_copy(qb_int_par *j, uint8_t *dst) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < j->count; ++i) total += j->frames[i].dst_len;
  const uint64_t piece = UINT64_C(8) << 20;
  uint64_t parts = j->started > 1 ? static_cast<uint64_t>(j->started) : 1;
  if (parts > total / piece + 1) parts = total / piece + 1;
  job_join(j);
  j->copy_to = dst;
  j->copy_parts = parts;
  j->copy_share = total / parts;
  j->copy_total = total;
  j->next.store(0);
  j->started = 0;
  if (parts > 1) spawn(j, parts - 1);
  copy_parts(j);
  job_join(j);
  j->copy_to = nullptr;
}

void qb_int_par_read(const qb_int_par *j, uint64_t at, uint8_t *dst,
                     uint64_t n) {
  copy_range(j, dst, at, at + n, at);
}

const uint8_t *qb_int_par_piece(const qb_int_par *j, uint64_t at,
                                uint64_t *n) {
  uint64_t from = 0;
  for (uint64_t i = 0; i < j->count; ++i) {
    const Frame &f = j->frames[i];
    if (at < from + f.dst_len) {
      *n = from + f.dst_len - at;
      return j->out + f.dst + (at - from);
    }
    from += f.dst_len;
  }
  *n = 0;
  return nullptr;
}

void qb_int_par_stop(void *job) {
  qb_int_par *j = static_cast<qb_int_par *>(job);
  if (!j) return;
  j->stop.store(1);
  job_join(j);
}

void qb_int_par_cancel(void *job) {
  qb_int_par *j = static_cast<qb_int_par *>(job);
  if (!j) return;
  j->stop.store(1);
  job_join(j);
  job_free(j);
}

qb_status qb_int_par_end(qb_int_par *j, uint64_t *written) {
  *written = 0;
  job_join(j);
  qb_status s = static_cast<qb_status>(j->failed.load());
  if (s == 0 && j->next.load() < j->count) s = QB_ERR_INTERNAL;
  if (s == 0 && !j->encode && j->unknown) {
    // The output of every frame, which the caller copies out with
    // qb_int_par_copy; the job stays.
    s = frames_output(j, written);
    if (s == QB_OK) return QB_NEED_OUTPUT;
  }
  if (s == 0 && !j->encode) {
    *written = j->out_cap;
    s = QB_STREAM_END;
  } else if (s == 0) {
    // The frames, moved together in order, then the codec's tail.
    uint8_t *t = j->out + compact(j, j->batch ? j->entries : nullptr);
    if (!j->batch)
      t += qb_int_frames_tail(j->codec, j->flags,
                              j->codec == QB_CODEC_ZSTD ? t + 8 : nullptr,
                              j->count, t);
    *written = static_cast<uint64_t>(t - j->out);
    s = QB_STREAM_END;
  }
  job_free(j);
  return s;
}

}  // extern "C"
