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
// batch at a time (frames_stream.cpp): the tail is then written once at the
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

#include "quibra_int.h"

namespace {

constexpr int kMaxWorkers = 256;
constexpr uint64_t kBgzfHeader = 18;   // gzip header with the BC subfield
constexpr uint64_t kZstdBlockMax = 131072;  // output of a block at most
constexpr uint64_t kSeekEntry = QB_INT_SEEK_ENTRY;  // sizes and checksum
constexpr uint64_t kSeekFooter = 9;
constexpr uint32_t kSeekSkippable = 0x184D2A5Eu;
constexpr uint32_t kSeekMagic = 0x8F92EAB1u;

const uint8_t kBgzfEof[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff,
                              0x06, 0,    0x42, 0x43, 0x02, 0, 0x1b, 0,
                              0x03, 0,    0,    0,    0,    0, 0,    0,
                              0,    0};

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Frame {
  uint64_t src;      // input offset
  uint64_t src_len;
  uint64_t dst;      // output offset (encoding: the frame's slot)
  uint64_t dst_len;  // output size (encoding: bytes written)
  uint8_t *own;      // frames of unknown size: their output, dst_len bytes
  uint64_t own_cap;
  int32_t unknown;   // the frame does not declare its output size
  uint64_t room;     // decoding: room of its output at dst (its size, or
                     // for a frame of unknown size its bound)
};

}  // namespace

struct qb_int_par {
  int32_t encode;
  uint32_t codec;
  int32_t level;
  uint64_t input_size;
  uint64_t slot;  // encoding: room of each frame's slot
  const uint8_t *in;
  uint8_t *out;
  uint64_t out_cap;
  Frame *frames;
  uint64_t count;
  qb_int_whole_limits limits;
  uint64_t max_window;
  int32_t unknown;  // some frames do not declare their size: they decode
                    // into buffers of their own, or with `slots` into
                    // room for their bound at their place of out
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
  int32_t batch;     // a batch of a stream's frames: no tail is written,
  uint8_t *entries;  // and zstd's seek entries go here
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
    qb_status s = caps->encode(state, j->level, 1, src, f->src_len, dst,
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

// Buffers of frames that decode into memory of their own are kept between
// jobs, up to kKeptMax bytes: a stream decodes batch after batch, and fresh
// memory, whose every page faults on first touch, would cost more than the
// decoding.
constexpr uint64_t kKeptMax = UINT64_C(64) << 20;
constexpr int kKeptSlots = 16;

struct Kept {
  std::mutex m;
  uint8_t *buf[kKeptSlots];
  uint64_t cap[kKeptSlots];
  uint64_t total;
};

Kept &kept() {
  static Kept *k = new Kept();  // never destroyed: workers may outlive exit
  return *k;
}

// The largest kept buffer of at least `want` bytes (any, when none is that
// large), or null.
uint8_t *kept_take(uint64_t want, uint64_t *cap) {
  Kept &k = kept();
  std::lock_guard<std::mutex> lock(k.m);
  int best = -1;
  for (int i = 0; i < kKeptSlots; ++i) {
    if (!k.buf[i]) continue;
    if (best < 0 || (k.cap[best] < want && k.cap[i] > k.cap[best]) ||
        (k.cap[i] >= want && k.cap[i] < k.cap[best]))
      best = i;
  }
  if (best < 0) return nullptr;
  uint8_t *p = k.buf[best];
  *cap = k.cap[best];
  k.buf[best] = nullptr;
  k.total -= *cap;
  return p;
}

void kept_give(uint8_t *p, uint64_t cap) {
  if (!p) return;
  Kept &k = kept();
  {
    std::lock_guard<std::mutex> lock(k.m);
    if (k.total + cap <= kKeptMax) {
      for (int i = 0; i < kKeptSlots; ++i) {
        if (k.buf[i]) continue;
        k.buf[i] = p;
        k.cap[i] = cap;
        k.total += cap;
        return;
      }
    }
  }
  std::free(p);
}

// The decoder and codec state of a decoding worker are kept between jobs
// too, a few of them: made afresh for every batch, their memory would be
// fresh every batch.  A decoder given a window rule (frames of unknown size
// decoded by the stream decoder) is not kept.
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

// Output of unknown size: a buffer of the frame's own, grown by doubling,
// every byte counted against the job's output cap.
struct Own {
  qb_int_par *job;
  Frame *frame;
};

qb_status own_grow(void *context, qb_int_drive_out *out, uint64_t) {
  Own *o = static_cast<Own *>(context);
  Frame *f = o->frame;
  uint64_t cap = f->own_cap ? f->own_cap * 2 : 1u << 20;
  uint8_t *p = nullptr;
  if (!f->own) p = kept_take(cap, &cap);
  const uint64_t limit = o->job->limits.max_output;
  // Capacity, not output: room for twice the cap before giving up (the
  // serial path then judges the input).
  const uint64_t more = cap - f->own_cap;
  if (limit && o->job->produced.fetch_add(more) + more >
                   limit * 2 + (UINT64_C(2) << 20)) {
    kept_give(p, cap);
    return QB_ERR_OUTPUT_LIMIT;
  }
  if (!p) {
    p = static_cast<uint8_t *>(std::realloc(f->own, cap));
    qb_int_advise_large(p, cap);
  }
  if (!p) return QB_ERR_MEMORY;
  f->own = p;
  f->own_cap = cap;
  out->data = p;
  out->capacity = cap;
  return QB_OK;
}

qb_status decode_unknown(qb_int_par *j, qb_decoder **dec, Frame *f) {
  qb_decoder_options o = {QB_DECODER_OPTIONS_SIZE, j->codec,
                          j->limits.max_output, 0,
                          QB_DECODE_REJECT_TRAILING, 0};
  qb_status s = *dec ? qb_decoder_reset(*dec, &o) : qb_decoder_new(dec, &o);
  if (s == QB_OK) s = qb_int_decoder_set_max_window(*dec, j->max_window);
  if (s != QB_OK) return s;
  Own own = {j, f};
  qb_int_drive drive = {};
  drive.decoder = *dec;
  drive.input = j->in + f->src;
  drive.input_size = f->src_len;
  drive.chunk_size = 16384;
  drive.rules = QB_INT_DRIVE_STRICT_PROGRESS | QB_INT_DRIVE_REJECT_TRAILING;
  drive.grow = own_grow;
  drive.check = [](void *c, uint64_t) {
    return stop_check(static_cast<Own *>(c)->job);
  };
  drive.context = &own;
  qb_int_drive_out out = {nullptr, 0, 0, 0, 0};
  s = qb_int_drive_run(&drive, &out);
  f->dst_len = out.length;
  return s == QB_STREAM_END ? QB_OK : s;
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
  if (f->unknown)
    return j->slots ? decode_slot(j, state, f) : decode_unknown(j, dec, f);
  const qb_int_tick tick = {stop_check, j};
  if (j->unknown && !j->slots) {
    // Frames of known size among others: a buffer of their own too.
    const uint64_t want = f->dst_len ? f->dst_len : 1;
    uint64_t cap = 0;
    f->own = kept_take(want, &cap);
    if (f->own && cap < want) {
      kept_give(f->own, cap);
      f->own = nullptr;
    }
    if (!f->own) {
      f->own = static_cast<uint8_t *>(std::malloc(want));
      qb_int_advise_large(f->own, want);
      cap = want;
    }
    if (!f->own) return QB_ERR_MEMORY;
    f->own_cap = cap;
    return qb_int_frame_decode(j->codec, &j->limits, &tick, state, dec,
                               j->in + f->src, f->src_len, f->own,
                               f->dst_len);
  }
  return qb_int_frame_decode(j->codec, &j->limits, &tick, state, dec,
                             j->in + f->src, f->src_len,
                             j->out ? j->out + f->dst : nullptr, f->dst_len);
}

// The output bytes [lo, hi) of a job whose frames sit apart (in buffers of
// their own, or in room for their bound), into dst from output byte base.
void copy_range(const qb_int_par *j, uint8_t *dst, uint64_t lo, uint64_t hi,
                uint64_t base = 0) {
  uint64_t at = 0;
  for (uint64_t i = 0; i < j->count && at < hi; ++i) {
    const Frame &f = j->frames[i];
    const uint64_t end = at + f.dst_len;
    if (end > lo) {
      const uint64_t a = at > lo ? at : lo;
      const uint64_t b = end < hi ? end : hi;
      std::memcpy(dst + (a - base), (f.own ? f.own : j->out + f.dst) + (a - at),
                  b - a);
    }
    at = end;
  }
}

// Claims parts of a copy (qb_int_par_copy) until none is left.
void copy_parts(qb_int_par *j) {
  for (;;) {
    const uint64_t p = j->next.fetch_add(1);
    if (p >= j->copy_parts) return;
    const uint64_t lo = p * j->copy_share;
    const uint64_t hi = p + 1 == j->copy_parts ? j->copy_total : lo + j->copy_share;
    copy_range(j, j->copy_to, lo, hi);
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
  // Decoders of the frames of unknown size decoded by streams carry a
  // window rule: those are made and freed here.
  const bool keep = !j->encode && !(j->unknown && !j->slots);
  if (keep) tools_take(j->codec, &state, &dec);
  while (!j->stop.load()) {
    const uint64_t i = j->next.fetch_add(1);
    if (i >= j->count) break;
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
  for (uint64_t i = 0; i < j->count; ++i)
    kept_give(j->frames[i].own, j->frames[i].own_cap);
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

// Starts the workers; with none started the job is freed.
// Starts up to `want` threads running work(j), counted in j->started.
void spawn(qb_int_par *j, uint64_t want) {
  j->live = static_cast<int>(want);
  for (uint64_t i = 0; i < want; ++i) {
    try {
      // A lambda, so that the thread's template code has no linkage and
      // stays out of the shared object's exported symbols.
      j->workers[i] = std::thread([j] { work(j); });
      j->started += 1;
    } catch (...) {
      std::lock_guard<std::mutex> lock(j->m);
      j->live -= static_cast<int>(want - i);
      break;
    }
  }
}

qb_int_par *job_start(qb_int_par *j, int32_t threads, qb_status *status) {
  uint64_t want = threads < 1 ? 1 : static_cast<uint64_t>(threads);
  if (want > kMaxWorkers) want = kMaxWorkers;
  if (want > j->count) want = j->count ? j->count : 1;
  spawn(j, want);
  if (j->started == 0) {
    job_free(j);
    *status = QB_ERR_MEMORY;
    return nullptr;
  }
  *status = QB_OK;
  return j;
}

void job_join(qb_int_par *j) {
  for (int i = 0; i < j->started; ++i)
    if (j->workers[i].joinable()) j->workers[i].join();
}

// ---- the frames of an input ----------------------------------------------

bool is_skippable(const uint8_t *p) {
  return (p[0] & 0xF0) == 0x50 && p[1] == 0x2A && p[2] == 0x4D &&
         p[3] == 0x18;
}

// The most output of the zstd frame p[0, extent) by its blocks' headers: a
// raw or RLE block gives the size it states, a compressed one at most the
// block size limit.  UINT64_MAX when the blocks do not fit the extent.
uint64_t zstd_bound(const uint8_t *p, uint64_t extent,
                    const qb_int_zstd_header &h) {
  const uint64_t block_max =
      h.window_size < kZstdBlockMax ? h.window_size : kZstdBlockMax;
  uint64_t pos = h.header_size, sum = 0;
  for (;;) {
    if (pos + 3 > extent) return UINT64_MAX;
    const uint64_t b = le(p + pos, 3);
    const uint64_t type = (b >> 1) & 3, size = b >> 3;
    pos += 3;
    if (type == 3 || size > kZstdBlockMax) return UINT64_MAX;
    sum += type == 2 ? block_max : size;
    pos += type == 1 ? 1 : size;
    if (b & 1) break;
  }
  return pos <= extent ? sum : UINT64_MAX;
}

// The extent and output size of the frame or member at p, or false when the
// input is not made of frames of known sizes there.  *size 0 with
// *skip set: a skippable frame.
bool next_frame(uint32_t codec, const uint8_t *p, uint64_t left,
                const qb_int_whole_limits *limits, uint64_t *extent,
                uint64_t *size, bool *unknown, uint64_t *room) {
  *unknown = false;
  *room = 0;
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(codec);
  if (codec == QB_CODEC_GZIP) {
    // BGZF: FEXTRA with a BC subfield; ISIZE at the end.
    if (left < kBgzfHeader + 8 || p[0] != 0x1f || p[1] != 0x8b ||
        p[2] != 8 || !(p[3] & 0x04))
      return false;
    const uint64_t xlen = le(p + 10, 2);
    if (12 + xlen > left) return false;
    uint64_t bsize = 0;
    for (uint64_t q = 12; q + 4 <= 12 + xlen;) {
      const uint64_t slen = le(p + q + 2, 2);
      if (p[q] == 'B' && p[q + 1] == 'C' && slen == 2) {
        bsize = le(p + q + 4, 2) + 1;
        break;
      }
      q += 4 + slen;
    }
    if (bsize < 12 + xlen + 8 || bsize > left) return false;
    *extent = bsize;
    *size = le(p + bsize - 4, 4);
  } else {
    if (left < 8) return false;
    if (is_skippable(p)) {
      const uint64_t skip = 8 + le(p + 4, 4);
      if (skip > left) return false;
      *extent = skip;
      *size = 0;
      return true;
    }
    const uint64_t e = codec == QB_CODEC_ZSTD
                           ? qb_int_zstd_frame_extent(p, left)
                           : qb_int_lz4f_frame_extent(p, left);
    if (e == 0 || e > left) return false;
    qb_int_zstd_header h;
    if (codec == QB_CODEC_ZSTD &&
        (qb_int_zstd_read_header(p, e, &h) != 0 || h.dict_id != 0))
      return false;
    if (codec == QB_CODEC_ZSTD && !h.size_known) {
      // A frame that does not declare its size (as pzstd writes them),
      // within the window rule.
      const qb_int_window w = qb_int_policy_window(
          limits->max_output, limits->max_window, 0, 0);
      if (h.window_size > w.limit) return false;
      *room = zstd_bound(p, e, h);
      if (*room == UINT64_MAX) return false;
      *extent = e;
      *size = 0;
      *unknown = true;
      return true;
    }
    qb_int_whole_size declared = {0, 0};
    if (caps->declared_size(p, e, limits, &declared) != QB_OK ||
        !declared.exact)
      return false;
    *extent = e;
    *size = declared.size;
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
    bool unknown = false;
    if (!next_frame(codec, src + pos, n - pos, limits, &extent, &size,
                    &unknown, &room))
      break;
    const bool skippable = codec != QB_CODEC_GZIP && is_skippable(src + pos);
    if (!skippable) {
      if (qb_int_add(sum, size, &next) != QB_OK ||
          qb_int_add(at, room, &next_at) != QB_OK)
        break;
      if (k > 0 && ((max_frames && k >= max_frames) ||
                    (max_out && next_at > max_out)))
        break;
      if (frames) frames[k] = Frame{pos, extent, at, size, nullptr, 0,
                                    unknown ? 1 : 0, room};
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

// Walks the frames of the whole input: false unless they cover it exactly.
bool walk(uint32_t codec, const uint8_t *src, uint64_t n,
          const qb_int_whole_limits *limits, Frame *frames, uint64_t *count,
          uint64_t *total, bool *any_unknown) {
  uint64_t covered = 0;
  walk_prefix(codec, src, n, limits, 0, 0, frames, count, total, any_unknown,
              &covered);
  return covered == n;
}

// Starts the workers decoding the `count` data frames of src[0, n) (as
// walk_prefix found them under walk_limits) into dst[0, size), or when some
// frame does not declare its size, each into a buffer of its own (output
// beyond out_cap, 0: none, stops such a frame) or, with `slots`, into
// dst[0, room) at the places walk_prefix gave them.
qb_int_par *decode_job_start(uint32_t codec,
                             const qb_int_whole_limits *walk_limits,
                             uint64_t out_cap, uint64_t max_window,
                             int32_t threads, const uint8_t *src, uint64_t n,
                             uint64_t count, uint8_t *dst, uint64_t size,
                             int32_t unknown, qb_status *status,
                             bool slots = false, uint64_t room = 0) {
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
  j->max_window = max_window;
  j->unknown = unknown;
  j->slots = slots && unknown ? 1 : 0;
  j->out = unknown && !slots ? nullptr : dst;
  uint64_t found = 0, total = 0, covered = 0, placed = 0;
  bool some_unknown = false;
  walk_prefix(codec, src, n, walk_limits, count, 0, j->frames, &found, &total,
              &some_unknown, &covered, &placed);
  if (found != count || total != size || covered != n ||
      some_unknown != (unknown != 0) || (slots && placed != room) ||
      (j->slots && !dst)) {
    job_free(j);
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  return job_start(j, threads, status);
}

// The output cap of the options on an input of n bytes (0: none).
uint64_t output_cap(const qb_decoder_options *o, uint64_t n) {
  uint64_t cap = o->max_output, r;
  if (o->max_ratio != 0 && qb_int_mul(n, o->max_ratio, &r) == QB_OK &&
      (cap == 0 || r < cap))
    cap = r;
  return cap;
}

bool framed_codec(uint32_t codec) {
  return codec == QB_CODEC_ZSTD || codec == QB_CODEC_GZIP ||
         codec == QB_CODEC_LZ4_FRAME;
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

qb_status room_of(uint32_t codec, int32_t level, uint64_t frame_size,
                  uint64_t n, uint64_t slot_input, bool tail,
                  uint64_t *room) {
  qb_status s = qb_int_frames_check(codec, frame_size);
  if (s != QB_OK) return s;
  const uint64_t k = frame_count(codec, frame_size, n);
  uint64_t slot = 0, total = 0;
  s = slot_of(codec, level, frame_size, slot_input, &slot);
  if (s != QB_OK) return s;
  if (qb_int_mul(k, slot, &total) != QB_OK) return QB_ERR_MEMORY;
  if (codec == QB_CODEC_ZSTD && k > QB_INT_SEEKABLE_MAX_FRAMES)
    return QB_ERR_INVALID_ARGUMENT;
  const uint64_t t = tail ? qb_int_frames_tail(codec, nullptr, k, nullptr) : 0;
  return qb_int_add(total, t, room) == QB_OK ? QB_OK : QB_ERR_MEMORY;
}

// Starts the workers on the frames of src[0, n): the whole input
// (qb_int_par_end appends the codec's tail), or one batch of frames written
// in pieces (qb_int_par_end leaves each zstd frame's seek entry in
// `entries`).
qb_int_par *encode_job(uint32_t codec, int32_t level, int32_t threads,
                       uint64_t frame_size, const uint8_t *src, uint64_t n,
                       uint64_t slot_input, uint8_t *dst, uint64_t room,
                       bool batch, uint8_t *entries, qb_status *status) {
  uint64_t need = 0, slot = 0;
  if (batch && codec == QB_CODEC_ZSTD && !entries) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  *status = room_of(codec, level, frame_size, n, slot_input, !batch, &need);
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
  j->encode = 1;
  j->codec = codec;
  j->level = level;
  j->input_size = n;
  j->slot = slot;
  j->in = src;
  j->out = dst;
  j->out_cap = room;
  j->batch = batch ? 1 : 0;
  j->entries = entries;
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t at = i * frame_size;
    j->frames[i] = Frame{at, n - at < frame_size ? n - at : frame_size,
                         i * j->slot, 0, nullptr, 0, 0, 0};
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
  if (!framed_codec(codec)) return QB_ERR_UNSUPPORTED;
  if (frame_size == 0) return QB_ERR_INVALID_ARGUMENT;
  if (codec == QB_CODEC_GZIP && frame_size > QB_INT_BGZF_MAX_INPUT)
    return QB_ERR_INVALID_ARGUMENT;
  if (codec == QB_CODEC_ZSTD && frame_size > QB_INT_SEEKABLE_MAX_FRAME)
    return QB_ERR_INVALID_ARGUMENT;
  return QB_OK;
}

qb_status qb_int_frames_room(uint32_t codec, int32_t level,
                             uint64_t frame_size, uint64_t n,
                             uint64_t *room) {
  return room_of(codec, level, frame_size, n, n, true, room);
}

qb_int_par *qb_int_frames_encode_start(uint32_t codec, int32_t level,
                                       int32_t threads, uint64_t frame_size,
                                       const uint8_t *src, uint64_t n,
                                       uint8_t *dst, uint64_t room,
                                       qb_status *status) {
  return encode_job(codec, level, threads, frame_size, src, n, n, dst, room,
                    false, nullptr, status);
}

qb_status qb_int_frames_batch_room(uint32_t codec, int32_t level,
                                   uint64_t frame_size, uint64_t n,
                                   uint64_t slot_input, uint64_t *room) {
  return room_of(codec, level, frame_size, n, slot_input, false, room);
}

qb_int_par *qb_int_frames_encode_batch(uint32_t codec, int32_t level,
                                       int32_t threads, uint64_t frame_size,
                                       const uint8_t *src, uint64_t n,
                                       uint64_t slot_input, uint8_t *dst,
                                       uint64_t room, uint8_t *entries,
                                       qb_status *status) {
  return encode_job(codec, level, threads, frame_size, src, n, slot_input,
                    dst, room, true, entries, status);
}

int32_t qb_int_frames_appendable(uint32_t codec) {
  return codec == QB_CODEC_GZIP || codec == QB_CODEC_LZ4_FRAME;
}

uint64_t qb_int_frames_tail(uint32_t codec, const uint8_t *entries,
                            uint64_t count, uint8_t *dst) {
  if (codec == QB_CODEC_GZIP) {
    if (dst) std::memcpy(dst, kBgzfEof, sizeof kBgzfEof);
    return sizeof kBgzfEof;
  }
  if (codec != QB_CODEC_ZSTD) return 0;
  const uint64_t body = kSeekEntry * count + kSeekFooter;
  if (!dst) return 8 + body;
  put_le(dst, kSeekSkippable, 4);
  put_le(dst + 4, body, 4);
  // The entries may already stand in their place.
  if (entries != dst + 8 && count)
    std::memmove(dst + 8, entries, static_cast<size_t>(kSeekEntry * count));
  uint8_t *t = dst + 8 + kSeekEntry * count;
  put_le(t, count, 4);
  t[4] = 0x80;
  put_le(t + 5, kSeekMagic, 4);
  return 8 + body;
}

qb_status qb_int_frames_decode_plan(const qb_decoder_options *o,
                                    uint64_t max_window, const uint8_t *src,
                                    uint64_t n, uint64_t *size,
                                    uint64_t *frames, int32_t *unknown) {
  const uint32_t rules = QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
  if (!o || !framed_codec(o->codec_id) || n == 0 ||
      (o->flags & rules) != rules)
    return QB_ERR_UNSUPPORTED;
  const uint64_t cap = output_cap(o, n);
  const qb_int_whole_limits limits = {cap, max_window};
  uint64_t count = 0, total = 0;
  bool some_unknown = false;
  if (!walk(o->codec_id, src, n, &limits, nullptr, &count, &total,
            &some_unknown))
    return QB_ERR_UNSUPPORTED;
  // Limits and the expected size are the serial path's to report.
  if (count < 2 || (cap != 0 && total > cap) ||
      ((o->flags & QB_DECODE_EXPECTED_SIZE) && !some_unknown &&
       total != o->expected_size))
    return QB_ERR_UNSUPPORTED;
  *size = some_unknown ? 0 : total;
  if (frames) *frames = count;
  if (unknown) *unknown = some_unknown ? 1 : 0;
  return QB_OK;
}

qb_int_par *qb_int_frames_decode_start(const qb_decoder_options *o,
                                       uint64_t max_window, int32_t threads,
                                       const uint8_t *src, uint64_t n,
                                       uint8_t *dst, uint64_t size,
                                       qb_status *status) {
  uint64_t total = 0, count = 0;
  int32_t unknown = 0;
  *status = qb_int_frames_decode_plan(o, max_window, src, n, &total, &count,
                                      &unknown);
  if (*status != QB_OK) return nullptr;
  if (total != size || (!unknown && !dst && size != 0)) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  const qb_int_whole_limits limits = {output_cap(o, n), max_window};
  return decode_job_start(o->codec_id, &limits, limits.max_output, max_window,
                          threads, src, n, count, dst, size, unknown, status);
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

qb_int_par *qb_int_frames_batch_start(uint32_t codec,
                                      const qb_int_whole_limits *limits,
                                      uint64_t out_cap, int32_t threads,
                                      const uint8_t *src,
                                      const qb_int_frames_batch *batch,
                                      uint8_t *dst, qb_status *status) {
  if (!framed_codec(codec) || !batch->frames || (!dst && batch->room != 0)) {
    *status = QB_ERR_INVALID_ARGUMENT;
    return nullptr;
  }
  // Frames of unknown size decode through a stream decoder, whose window
  // rule is the one the walk judged them by.
  uint64_t window = limits->max_window;
  if (window == 0)
    window = qb_int_policy_window(limits->max_output, 0, 0, 0).limit;
  if (window > QB_INT_MAX_WINDOW_LIMIT) window = QB_INT_MAX_WINDOW_LIMIT;
  return decode_job_start(codec, limits, out_cap, window, threads, src,
                          batch->covered, batch->frames, dst, batch->size,
                          batch->unknown, status, true, batch->room);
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
    uint64_t total = 0;
    bool over = false;
    for (uint64_t i = 0; i < j->count; ++i)
      over = over || qb_int_add(total, j->frames[i].dst_len, &total) != QB_OK;
    if (!over && (!j->limits.max_output || total <= j->limits.max_output)) {
      *written = total;
      return QB_NEED_OUTPUT;
    }
    s = QB_ERR_OUTPUT_LIMIT;
  }
  if (s == 0 && !j->encode) {
    *written = j->out_cap;
    s = QB_STREAM_END;
  } else if (s == 0) {
    // The frames, moved together in order (each one left of its slot),
    // then the codec's tail.
    uint64_t at = 0;
    for (uint64_t i = 0; i < j->count; ++i) {
      Frame &f = j->frames[i];
      if (at != f.dst) std::memmove(j->out + at, j->out + f.dst, f.dst_len);
      f.dst = at;
      at += f.dst_len;
    }
    uint8_t *t = j->out + at;
    if (j->codec == QB_CODEC_ZSTD) {
      // Each frame's seek entry: its sizes, and the low 32 bits of its
      // content checksum, which ends the frame.
      uint8_t *e = j->batch ? j->entries : t + 8;
      for (uint64_t i = 0; i < j->count; ++i, e += kSeekEntry) {
        const Frame &f = j->frames[i];
        put_le(e, f.dst_len, 4);
        put_le(e + 4, f.src_len, 4);
        std::memcpy(e + 8, j->out + f.dst + f.dst_len - 4, 4);
      }
    }
    if (!j->batch)
      t += qb_int_frames_tail(
          j->codec, j->codec == QB_CODEC_ZSTD ? t + 8 : nullptr, j->count, t);
    *written = static_cast<uint64_t>(t - j->out);
    s = QB_STREAM_END;
  }
  job_free(j);
  return s;
}

}  // extern "C"
