// Small codecs that the engine, one-shot and registry tests register
// themselves, option builders, owning stream pointers, and a way to run
// checks in a forked child whose registrations stay out of this process.
#ifndef QB_TEST_CODECS_H
#define QB_TEST_CODECS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "core/quibra_int.h"

namespace qbt {

// "test-expand": decode only, no flush; every input byte becomes 10 copies
// of itself.  Ends under QB_FINISH once all input is expanded.
constexpr uint32_t kExpandId = 4001;
// "test-stall": encode, decode and flush, without resets or bound.  Each
// process call follows Stall(): it skips up to `consume` input bytes (never
// reading them), writes up to `produce` bytes 'x' (ignoring the window when
// `ignore_window` is set) and returns `status`.  By default it does nothing
// and returns QB_OK.
constexpr uint32_t kStallId = 4002;
// "test-early-end": encode and decode; writes "END" and reports the end of
// the stream without consuming any input.
constexpr uint32_t kEarlyEndId = 4003;
// "test-probe": copies like identity; levels 0 to 9 (default 5); records the
// options and levels it is handed and answers creation and reset with the
// statuses set in ProbeState().
constexpr uint32_t kProbeId = 4004;

struct StallScript {
  uint64_t consume;
  uint64_t produce;
  bool ignore_window;
  qb_status status;
};

struct ProbeRecord {
  qb_status encoder_new_status; // returned by encoder_new (state only on OK)
  qb_status decoder_new_status;
  qb_status reset_status;       // returned by both resets
  qb_encoder_options encoder_options; // last options seen by new or reset
  qb_decoder_options decoder_options;
  int32_t bound_level;          // level last handed to compress_bound
  int new_calls;
  int reset_calls;
  int free_calls;
};

// Registers the four test codecs once per process (idempotent).
void RegisterTestCodecs();
// Puts the stall script and the probe record back to their defaults.
void ResetTestCodecs();
StallScript &Stall();
ProbeRecord &Probe();

// Runs body with its gtest failures collected; prints them to stderr and
// returns 1 when there were any.  Used through QBT_IN_CHILD.
int RunChild(const std::function<void()> &body);

// Fixture for tests that use the test codecs.
class TestCodecs : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestCodecs();
    ResetTestCodecs();
  }
};

inline qb_encoder_options EncOpts(uint32_t id,
                                  int32_t level = QB_LEVEL_DEFAULT) {
  return qb_encoder_options{QB_ENCODER_OPTIONS_SIZE, id, level, 0};
}

inline qb_decoder_options DecOpts(uint32_t id, uint64_t max_output = 0,
                                  uint32_t max_ratio = 0, uint32_t flags = 0,
                                  uint64_t expected_size = 0) {
  return qb_decoder_options{QB_DECODER_OPTIONS_SIZE, id, max_output,
                            max_ratio, flags, expected_size};
}

struct EncoderFree {
  void operator()(qb_encoder *e) const { qb_encoder_free(e); }
};
struct DecoderFree {
  void operator()(qb_decoder *d) const { qb_decoder_free(d); }
};
using EncoderPtr = std::unique_ptr<qb_encoder, EncoderFree>;
using DecoderPtr = std::unique_ptr<qb_decoder, DecoderFree>;

// Creation that must succeed (fails the test otherwise).
EncoderPtr NewEncoder(const qb_encoder_options &options);
DecoderPtr NewDecoder(const qb_decoder_options &options);

inline qb_io Io(const std::vector<uint8_t> &src, std::vector<uint8_t> &dst,
                uint64_t dst_size) {
  return qb_io{src.empty() ? nullptr : src.data(), src.size(), 0,
               dst.empty() ? nullptr : dst.data(), dst_size, 0};
}

inline std::vector<uint8_t> Bytes(size_t n, uint8_t first = 'a') {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i % 26);
  return v;
}

}  // namespace qbt

// Runs body (a callable) in a forked child and expects it to pass: whatever
// it registers stays in the child, so the process-wide registry (32 slots,
// never emptied) keeps room for the other tests.
#define QBT_IN_CHILD(...)                                    \
  EXPECT_EXIT(std::exit(::qbt::RunChild(__VA_ARGS__)),       \
              ::testing::ExitedWithCode(0), "")

#endif  // QB_TEST_CODECS_H
