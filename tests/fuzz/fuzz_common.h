// Shared pieces of the fuzz targets: the codec choice, a small deterministic
// random source for chunk and window sizes, and stream drivers that check the
// buffer contract on every process call.
//
// A broken invariant is reported on stderr and ends the process with abort(),
// which libFuzzer records as a crash together with the input.
#ifndef QB_FUZZ_COMMON_H
#define QB_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/quibra_int.h"

#define QB_FUZZ_CHECK(cond, ...)                                      \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "invariant failed at %s:%d: %s\n  ",      \
                   __FILE__, __LINE__, #cond);                        \
      std::fprintf(stderr, __VA_ARGS__);                              \
      std::fprintf(stderr, "\n");                                     \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

namespace qbfuzz {

// The id of the built-in codec that a choice byte selects: an index into the
// manifest of built-in codecs, in registration order.
inline uint32_t codec_for(uint8_t choice) {
  return qb_int_builtin_at(choice % qb_int_builtin_count())->id;
}

// A fuzz input: a fixed header of N choice bytes (zero-padded when the
// input is shorter), then the payload; the first header byte picks the codec.
template <size_t N>
struct Input {
  uint8_t h[N] = {0};
  const uint8_t *data = nullptr;
  uint64_t n = 0;
  uint32_t codec = 0;
  qb_codec_info info{};

  // Always true: every built-in codec is registered.
  bool take(const uint8_t *input, size_t size) {
    std::memcpy(h, input, size < N ? size : N);
    if (size > N) {
      data = input + N;
      n = size - N;
    }
    codec = codec_for(h[0]);
    info.struct_size = sizeof info;
    QB_FUZZ_CHECK(qb_codec_get_info(codec, &info) == QB_OK, "no info");
    return true;
  }
};

inline void register_builtins_once() {
  static bool done = false;
  if (!done) {
    QB_FUZZ_CHECK(qb_int_register_builtin_codecs() == QB_OK,
                  "built-in registration failed");
    done = true;
  }
}

inline bool is_defined_status(qb_status s) {
  return s >= QB_OK && s <= QB_ERR_INTERNAL;
}

// splitmix64: a tiny, good-enough generator seeded from the fuzz input.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }

 private:
  uint64_t state_;
};

// Input chunk sizes and output window sizes of one run.  A style is chosen
// per run (byte by byte, small, large, mixed); a zero-size output window is
// drawn now and then, never twice in a row.
class Schedule {
 public:
  explicit Schedule(uint64_t seed)
      : rng_(seed),
        chunk_style_(static_cast<int>(rng_.below(5))),
        window_style_(static_cast<int>(rng_.below(5))) {}

  uint64_t chunk() {
    switch (chunk_style_) {
      case 0: return 1;
      case 1: return 1 + rng_.below(16);
      case 2: return 1 + rng_.below(4096);
      case 3: return UINT64_MAX;  // everything at once
      default: return rng_.below(2) ? 1 + rng_.below(8) : 1 + rng_.below(70000);
    }
  }

  uint64_t window() {
    if (!last_zero_ && rng_.below(8) == 0) {
      last_zero_ = true;
      return 0;
    }
    last_zero_ = false;
    switch (window_style_) {
      case 0: return 1;
      case 1: return 1 + rng_.below(64);
      case 2: return 1 + rng_.below(4096);
      case 3: return 65536;
      default: return rng_.below(2) ? 1 + rng_.below(8) : 1 + rng_.below(70000);
    }
  }

  // Offset at which the window starts inside the caller's buffer
  // (dst_pos may begin above 0).
  uint64_t window_offset() { return rng_.below(4) == 0 ? rng_.below(8) : 0; }

  bool flush() { return rng_.below(6) == 0; }
  uint64_t pick(uint64_t n) { return rng_.below(n); }

 private:
  Rng rng_;
  int chunk_style_;
  int window_style_;
  bool last_zero_ = false;
};

// Work limits of one driver run, so that a small input that expands a lot
// cannot make a single fuzz iteration slow.  A run that reaches them is left
// out of the comparisons.
constexpr uint64_t kOutputBudget = 1u << 20;
constexpr uint64_t kCallBudget = 200000;

// Output windows, allocated once per process and reused.
inline std::vector<uint8_t> &scratch(int which, size_t size) {
  static std::vector<uint8_t> buffers[3];
  if (buffers[which].size() < size) buffers[which].resize(size);
  return buffers[which];
}

struct RunResult {
  qb_status status = QB_OK;  // STREAM_END or an error; meaningless on budget
  bool budget = false;
  std::vector<uint8_t> out;
  uint64_t consumed = 0;
};

inline bool has_flag(const qb_decoder_options &o, uint32_t f) {
  return (o.flags & f) != 0;
}

// Checks what must hold after every process call, whatever the data.
inline void check_call(const char *what, const qb_io &before,
                       const qb_io &after, qb_status s) {
  QB_FUZZ_CHECK(is_defined_status(s), "%s returned undefined status %d", what,
                s);
  QB_FUZZ_CHECK(after.src == before.src && after.dst == before.dst &&
                    after.src_size == before.src_size &&
                    after.dst_size == before.dst_size,
                "%s changed a buffer pointer or size", what);
  QB_FUZZ_CHECK(after.src_pos >= before.src_pos &&
                    after.src_pos <= after.src_size,
                "%s moved src_pos from %llu to %llu (size %llu)", what,
                (unsigned long long)before.src_pos,
                (unsigned long long)after.src_pos,
                (unsigned long long)after.src_size);
  QB_FUZZ_CHECK(after.dst_pos >= before.dst_pos &&
                    after.dst_pos <= after.dst_size,
                "%s moved dst_pos from %llu to %llu (size %llu)", what,
                (unsigned long long)before.dst_pos,
                (unsigned long long)after.dst_pos,
                (unsigned long long)after.dst_size);
}

// Checks that a failed object stays failed: the same error again, buffers
// untouched.
template <typename Obj, typename Process>
void check_sticky(Obj *obj, Process process, qb_io io, qb_status error,
                  const char *what) {
  qb_io before = io;
  qb_status again = process(obj, &io, QB_FINISH);
  QB_FUZZ_CHECK(again == error, "%s: error %d not sticky, next call gave %d",
                what, error, again);
  QB_FUZZ_CHECK(std::memcmp(&before, &io, sizeof io) == 0,
                "%s: a failed object touched the buffers", what);
}

// The limits a decoder must respect on its running totals.
inline void check_decoder_totals(const qb_decoder_options &o,
                                 uint64_t total_out) {
  if (o.max_output)
    QB_FUZZ_CHECK(total_out <= o.max_output,
                  "output %llu beyond max_output %llu",
                  (unsigned long long)total_out,
                  (unsigned long long)o.max_output);
  if (has_flag(o, QB_DECODE_EXPECTED_SIZE))
    QB_FUZZ_CHECK(total_out <= o.expected_size,
                  "output %llu beyond expected size %llu",
                  (unsigned long long)total_out,
                  (unsigned long long)o.expected_size);
}

// Checks a decoder's final status against the options it ran with.
inline void check_decoder_outcome(const qb_decoder_options &o,
                                  const RunResult &r) {
  if (r.budget) return;
  if (r.status == QB_ERR_RATIO_LIMIT)
    QB_FUZZ_CHECK(o.max_ratio != 0, "ratio limit without max_ratio");
  if (r.status == QB_ERR_TRAILING)
    QB_FUZZ_CHECK(has_flag(o, QB_DECODE_REJECT_TRAILING),
                  "trailing-bytes error without the reject flag");
  if (r.status == QB_ERR_OUTPUT_LIMIT)
    QB_FUZZ_CHECK(o.max_output != 0 || (has_flag(o, QB_DECODE_EXPECTED_SIZE)),
                  "output limit reported without any limit");
  if (r.status == QB_STREAM_END) {
    uint64_t out = r.out.size();
    if (has_flag(o, QB_DECODE_EXPECTED_SIZE))
      QB_FUZZ_CHECK(out == o.expected_size,
                    "stream ended with %llu bytes, expected %llu",
                    (unsigned long long)out,
                    (unsigned long long)o.expected_size);
    if (o.max_ratio) {
      uint64_t allowed = 0;
      if (qb_int_mul(r.consumed, o.max_ratio, &allowed) == QB_OK)
        QB_FUZZ_CHECK(out <= allowed,
                      "stream ended above the ratio: %llu out of %llu in",
                      (unsigned long long)out,
                      (unsigned long long)r.consumed);
    }
  }
}

// Dictionaries the decoders of the current iteration read with (null:
// none): zstd picks each frame's, lz4-block takes the first.
inline const qb_int_zdicts *&fuzz_dicts() {
  static const qb_int_zdicts *dicts = nullptr;
  return dicts;
}

inline qb_status use_fuzz_dicts(qb_decoder *dec, uint32_t codec) {
  if (!fuzz_dicts() || !qb_int_codec_takes_dicts(codec, 0)) return QB_OK;
  return qb_int_decoder_set_dicts(dec, fuzz_dicts());
}

// Encoders compress with the first of them.
inline qb_status use_fuzz_dict(qb_encoder *enc, uint32_t codec) {
  if (!fuzz_dicts() || fuzz_dicts()->count == 0 ||
      !qb_int_codec_takes_dicts(codec, 1))
    return QB_OK;
  return qb_int_encoder_set_dict(enc, fuzz_dicts()->items[0]);
}

// Decodes data handing it over in chunks and offering output windows of
// varying size, the way a streaming caller would: a new chunk only once the
// previous one is consumed, QB_FINISH from the call that hands over the last
// chunk.  After the end of the stream, input that was never handed over is
// offered once more to check the trailing-bytes rule.
inline RunResult decode_pieces(const qb_decoder_options &opts,
                               const uint8_t *data, uint64_t n,
                               Schedule &sched, bool can_flush) {
  RunResult r;
  qb_decoder *dec = nullptr;
  r.status = qb_decoder_new(&dec, &opts);
  if (r.status != QB_OK) {
    QB_FUZZ_CHECK(dec == nullptr, "failed creation stored an object");
    return r;
  }
  QB_FUZZ_CHECK(use_fuzz_dicts(dec, opts.codec_id) == QB_OK,
                "the dictionaries were refused");
  qb_io io{};
  uint64_t fed = 0;
  uint64_t calls = 0;
  int stalls = 0;
  std::vector<uint8_t> &window = scratch(0, 8 + 70000);
  qb_status last = QB_OK;
  for (;;) {
    // The next chunk follows the bytes not yet consumed: a decoder asking
    // for input may leave a few bytes it cannot judge without what follows.
    if (fed < n && (io.src_pos == io.src_size || last == QB_NEED_INPUT)) {
      uint64_t c = sched.chunk();
      if (c > n - fed) c = n - fed;
      const uint64_t start = fed - (io.src_size - io.src_pos);
      io.src = data + start;
      io.src_size = fed - start + c;
      io.src_pos = 0;
      fed += c;
    }
    int32_t mode = fed == n ? QB_FINISH
                            : (can_flush && sched.flush() ? QB_FLUSH : QB_RUN);
    uint64_t w = sched.window();
    uint64_t off = w ? sched.window_offset() : 0;
    io.dst = (w || sched.pick(2)) ? window.data() : nullptr;
    io.dst_size = io.dst ? off + w : 0;
    io.dst_pos = io.dst ? off : 0;
    qb_io before = io;
    qb_status s = qb_decoder_process(dec, &io, mode);
    last = s;
    check_call("decoder process", before, io, s);
    uint64_t produced = io.dst_pos - before.dst_pos;
    uint64_t consumed = io.src_pos - before.src_pos;
    r.out.insert(r.out.end(), io.dst + before.dst_pos, io.dst + io.dst_pos);
    check_decoder_totals(opts, r.out.size());
    ++calls;
    if (s == QB_STREAM_END) {
      // Input left in this chunk or never handed over: one more call sees it.
      if (io.src_pos == io.src_size && fed < n) {
        uint64_t c = n - fed;
        io.src = data + fed;
        io.src_size = c;
        io.src_pos = 0;
        fed += c;
      }
      if (io.src_pos < io.src_size) {
        qb_io b2 = io;
        qb_status t = qb_decoder_process(dec, &io, QB_FINISH);
        check_call("decoder process after the end", b2, io, t);
        QB_FUZZ_CHECK(io.src_pos == b2.src_pos && io.dst_pos == b2.dst_pos,
                      "an ended decoder consumed or produced");
        qb_status want = has_flag(opts, QB_DECODE_REJECT_TRAILING)
                             ? QB_ERR_TRAILING
                             : QB_STREAM_END;
        QB_FUZZ_CHECK(t == want, "after the end with input left: %d, want %d",
                      t, want);
        s = t;
      }
      r.status = s;
      r.consumed = fed - (io.src_size - io.src_pos);
      if (s != QB_STREAM_END)
        check_sticky(dec, qb_decoder_process, io, s, "decoder");
      break;
    }
    if (!QB_IS_PROGRESS(s)) {
      r.status = s;
      r.consumed = fed - (io.src_size - io.src_pos);
      check_sticky(dec, qb_decoder_process, io, s, "decoder");
      break;
    }
    if (produced == 0 && consumed == 0 && w > 0 &&
        !((io.src_pos == io.src_size || s == QB_NEED_INPUT) && fed < n)) {
      // No progress although there was room and nothing new to hand over.
      ++stalls;
      QB_FUZZ_CHECK(stalls < 3,
                    "decoder stalled: status %d three times without progress "
                    "(mode %d, %llu input left)",
                    s, mode, (unsigned long long)(io.src_size - io.src_pos));
    } else if (produced || consumed) {
      stalls = 0;
    }
    if (r.out.size() > kOutputBudget || calls > kCallBudget) {
      r.budget = true;
      break;
    }
  }
  qb_decoder_free(dec);
  check_decoder_outcome(opts, r);
  return r;
}

// Decodes data offered whole under QB_FINISH, with large output windows.
inline RunResult decode_whole(const qb_decoder_options &opts,
                              const uint8_t *data, uint64_t n) {
  RunResult r;
  qb_decoder *dec = nullptr;
  r.status = qb_decoder_new(&dec, &opts);
  if (r.status != QB_OK) return r;
  QB_FUZZ_CHECK(use_fuzz_dicts(dec, opts.codec_id) == QB_OK,
                "the dictionaries were refused");
  qb_io io{};
  io.src = n ? data : nullptr;
  io.src_size = n;
  std::vector<uint8_t> &window = scratch(1, 1u << 18);
  uint64_t calls = 0;
  int stalls = 0;
  for (;;) {
    io.dst = window.data();
    io.dst_size = window.size();
    io.dst_pos = 0;
    qb_io before = io;
    qb_status s = qb_decoder_process(dec, &io, QB_FINISH);
    check_call("decoder process (whole)", before, io, s);
    r.out.insert(r.out.end(), io.dst, io.dst + io.dst_pos);
    check_decoder_totals(opts, r.out.size());
    if (!QB_IS_PROGRESS(s) || s == QB_STREAM_END) {
      r.status = s;
      r.consumed = io.src_pos;
      if (s != QB_STREAM_END)
        check_sticky(dec, qb_decoder_process, io, s, "decoder (whole)");
      break;
    }
    if (io.dst_pos == 0 && io.src_pos == before.src_pos) {
      ++stalls;
      QB_FUZZ_CHECK(stalls < 3, "whole decode stalled with status %d", s);
    } else {
      stalls = 0;
    }
    if (r.out.size() > kOutputBudget || ++calls > kCallBudget) {
      r.budget = true;
      break;
    }
  }
  qb_decoder_free(dec);
  check_decoder_outcome(opts, r);
  return r;
}

// Encodes data in chunks with varying windows and, where the codec can,
// occasional flushes.  Returns false (and leaves out partial) when the
// encoder failed.
inline qb_status encode_pieces(const qb_encoder_options &opts,
                               const uint8_t *data, uint64_t n,
                               Schedule &sched, bool can_flush,
                               std::vector<uint8_t> &out, bool *flushed) {
  qb_encoder *enc = nullptr;
  qb_status st = qb_encoder_new(&enc, &opts);
  if (st != QB_OK) return st;
  QB_FUZZ_CHECK(use_fuzz_dict(enc, opts.codec_id) == QB_OK,
                "the dictionary was refused");
  qb_io io{};
  uint64_t fed = 0;
  uint64_t calls = 0;
  int stalls = 0;
  std::vector<uint8_t> &window = scratch(2, 8 + 70000);
  *flushed = false;
  for (;;) {
    if (io.src_pos == io.src_size && fed < n) {
      uint64_t c = sched.chunk();
      if (c > n - fed) c = n - fed;
      io.src = data + fed;
      io.src_size = c;
      io.src_pos = 0;
      fed += c;
    }
    int32_t mode = QB_RUN;
    if (fed == n) {
      mode = QB_FINISH;
    } else if (can_flush && sched.flush()) {
      mode = QB_FLUSH;
      *flushed = true;
    }
    uint64_t w = sched.window();
    uint64_t off = w ? sched.window_offset() : 0;
    io.dst = window.data();
    io.dst_size = off + w;
    io.dst_pos = off;
    qb_io before = io;
    qb_status s = qb_encoder_process(enc, &io, mode);
    check_call("encoder process", before, io, s);
    out.insert(out.end(), io.dst + before.dst_pos, io.dst + io.dst_pos);
    ++calls;
    if (s == QB_STREAM_END) {
      QB_FUZZ_CHECK(fed == n && io.src_pos == io.src_size,
                    "encoder ended with input left");
      st = s;
      break;
    }
    if (!QB_IS_PROGRESS(s)) {
      check_sticky(enc, qb_encoder_process, io, s, "encoder");
      st = s;
      break;
    }
    bool moved = io.dst_pos != before.dst_pos || io.src_pos != before.src_pos;
    if (!moved && w > 0 && !(io.src_pos == io.src_size && fed < n)) {
      ++stalls;
      QB_FUZZ_CHECK(stalls < 3, "encoder stalled with status %d (mode %d)", s,
                    mode);
    } else if (moved) {
      stalls = 0;
    }
    QB_FUZZ_CHECK(calls < 4 * kCallBudget, "encoder did not finish");
  }
  qb_encoder_free(enc);
  return st;
}

}  // namespace qbfuzz

#endif  // QB_FUZZ_COMMON_H
