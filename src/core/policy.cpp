// The decoding policy, in one place: how much output the next call of a
// decoder may produce, what happens to the bytes after the end of a frame or
// member, when input left after the end is an error, and how large a window a
// Zstandard frame may ask for.  The engine and every codec adapter ask these
// functions instead of reading the option flags themselves.
#include "core/quibra_int.h"

namespace {

// Window logs of the default Zstandard rule: the library's own default, the
// lowest maximum an output limit can impose, and the largest window log a
// frame can declare on 64-bit platforms.
constexpr int32_t kDefaultWindowLog = 27;
constexpr int32_t kLowestWindowLog = 23;
constexpr int32_t kOutputLimitedWindowLog = 26;
constexpr int32_t kAnyWindowLog = 31;

// Smallest i with 2^i >= v (v >= 1, v <= 2^62).
int32_t log2_up(uint64_t v) {
  int32_t i = 0;
  while ((uint64_t{1} << i) < v) ++i;
  return i;
}

}  // namespace

extern "C" {

qb_int_allowance qb_int_policy_allowance(const qb_decoder_options *o,
                                         uint64_t total_out,
                                         uint64_t ratio_input) {
  qb_int_allowance a = {0, UINT64_MAX, QB_OK};
  const bool has_expected = (o->flags & QB_DECODE_EXPECTED_SIZE) != 0;
  uint64_t cap = 0;
  if (has_expected &&
      (o->max_output == 0 || o->max_output >= o->expected_size)) {
    a.bounded = 1;
    cap = o->expected_size;
    a.excess = QB_ERR_INVALID_DATA;
  } else if (o->max_output != 0) {
    a.bounded = 1;
    cap = o->max_output;
    a.excess = QB_ERR_OUTPUT_LIMIT;
  }
  if (a.bounded) a.bytes = total_out >= cap ? 0 : cap - total_out;

  if (o->max_ratio != 0 && ratio_input != 0) {
    uint64_t allowed;
    // A product beyond 64 bits is no limit at all.
    if (qb_int_mul(ratio_input, o->max_ratio, &allowed) == QB_OK) {
      uint64_t left = total_out >= allowed ? 0 : allowed - total_out;
      if (!a.bounded || left < a.bytes) {
        a.bounded = 1;
        a.bytes = left;
        a.excess = QB_ERR_RATIO_LIMIT;
      }
    }
  }
  return a;
}

qb_status qb_int_policy_next(int32_t follow, int32_t mode,
                             const uint8_t *next, uint64_t avail,
                             uint64_t signature_len, qb_int_prefix_fn prefix) {
  if (!follow) return QB_STREAM_END;
  if (avail == 0) return mode == QB_FINISH ? QB_STREAM_END : QB_NEED_INPUT;
  const uint64_t n = avail < signature_len ? avail : signature_len;
  if (!prefix(next, n)) return QB_STREAM_END;
  if (avail >= signature_len) return QB_OK;
  // Too few bytes to tell: without more input to come they are trailing.
  return mode == QB_FINISH ? QB_STREAM_END : QB_NEED_INPUT;
}

qb_status qb_int_policy_trailing(uint32_t flags, uint64_t left) {
  return (left != 0 && (flags & QB_DECODE_REJECT_TRAILING)) ? QB_ERR_TRAILING
                                                           : QB_STREAM_END;
}

int32_t qb_int_policy_base_window_log(uint64_t max_output) {
  if (max_output == 0 || max_output > (uint64_t{1} << 62))
    return kDefaultWindowLog;
  int32_t i = log2_up(max_output);
  if (i < kLowestWindowLog) return kLowestWindowLog;
  if (i > kDefaultWindowLog) return kDefaultWindowLog;
  return i;
}

qb_int_window qb_int_policy_window(uint64_t max_output, uint64_t max_window,
                                   int32_t content_known,
                                   uint64_t content_size) {
  qb_int_window w;
  if (max_window == 0) {
    const int32_t base = qb_int_policy_base_window_log(max_output);
    w.limit = uint64_t{1} << base;
    w.log = base;
    w.refuse = base <= kOutputLimitedWindowLog ? QB_ERR_OUTPUT_LIMIT
                                               : QB_ERR_UNSUPPORTED;
  } else {
    if (max_window > QB_INT_MAX_WINDOW_LIMIT)
      max_window = QB_INT_MAX_WINDOW_LIMIT;
    w.limit = max_window;
    w.log = log2_up(max_window);
    if (w.log < 10) w.log = 10;  // the library's smallest window log
    w.refuse = QB_ERR_UNSUPPORTED;
  }
  if (content_known && content_size <= w.limit) {
    w.limit = uint64_t{1} << kAnyWindowLog;
    w.log = kAnyWindowLog;
    w.refuse = QB_ERR_UNSUPPORTED;
  }
  return w;
}

}  // extern "C"
