// fuzz_decode: decodes arbitrary bytes through the stream engine with a codec,
// decoder flags, limits, input chunk sizes and output window sizes chosen by
// the input, and checks the buffer contract on every call:
//   - every status is one of the defined values;
//   - positions only advance and never pass the buffer sizes;
//   - total output never exceeds max_output or a binding expected size;
//   - errors are sticky, an ended decoder only answers the trailing rule;
//   - limit statuses appear only with the matching limit;
//   - the same input decoded whole and in pieces ends in the same way with
//     the same bytes (see compare() for what the limits allow to differ),
//     and a stream that ended consumed the same number of bytes however its
//     input was split (no byte after the last frame or member is taken);
//   - a one-shot decode into a buffer of exactly the decoded size succeeds.
//
// Input layout: a 12-byte parameter header, then the compressed data.
//   [0]      codec index into the built-in table
//   [1]      bits 0-2 decoder flags; bit 3 short (24-byte) options record;
//            bit 4 small deflate slice; bit 5 dictionaries loaded (the
//            dictionary of tests/testthat/fixtures/dict made by
//            zstd --train, and a raw-content one; lz4-block decodes with
//            the first one's bytes as the history before the block)
//   [2]      bits 0-1 kind of max_output, bits 2-3 kind of expected size
//   [3], [4] max_output value bytes
//   [5]      max_ratio (0 = none)
//   [6], [7] expected size value bytes
//   [8..11]  seed of the chunk and window schedule
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_common.h"

using namespace qbfuzz;

namespace {

constexpr size_t kHeader = 12;

// The dictionaries of bit 5, made once.
const qb_int_zdicts *dictionaries() {
  static qb_int_zdict *items[2] = {nullptr, nullptr};
  static qb_int_zdicts set = {items, 0};
  static bool made = false;
  if (!made) {
    made = true;
    std::ifstream f(QB_FUZZ_DICT, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    if (!bytes.empty() &&
        qb_int_zdict_new(bytes.data(), bytes.size(), &items[set.count]) ==
            QB_OK)
      set.count += 1;
    static const char kRaw[] = "{\"id\": 1, \"user\": \"user0001\", "
                               "\"status\": \"active\"}";
    if (qb_int_zdict_new(reinterpret_cast<const uint8_t *>(kRaw),
                         sizeof kRaw - 1, &items[set.count]) == QB_OK)
      set.count += 1;
  }
  return &set;
}

uint64_t max_output_of(const uint8_t *h) {
  switch (h[2] & 3) {
    case 0: return 0;
    case 1: return h[3];
    case 2: return (uint64_t(h[3]) << 8) | h[4];
    default: return (uint64_t(h[3]) << 16) | (uint64_t(h[4]) << 8);
  }
}

// The decoded size of data without any limit, or UINT64_MAX when decoding
// fails or would be too large for one fuzz iteration.
uint64_t plain_size(uint32_t codec, const uint8_t *data, uint64_t n) {
  qb_decoder_options o{};
  o.struct_size = sizeof o;
  o.codec_id = codec;
  RunResult r = decode_whole(o, data, n);
  if (r.budget || r.status != QB_STREAM_END) return UINT64_MAX;
  return r.out.size();
}

bool both_in(qb_status a, qb_status b, qb_status x, qb_status y) {
  return (a == x || a == y) && (b == x || b == y);
}

void compare(const qb_decoder_options &o, const RunResult &whole,
             const RunResult &pieces) {
  if (whole.budget || pieces.budget) return;
  // Whatever happened, both outputs are prefixes of the one true output.
  size_t common = whole.out.size() < pieces.out.size() ? whole.out.size()
                                                       : pieces.out.size();
  QB_FUZZ_CHECK(common == 0 ||
                    std::memcmp(whole.out.data(), pieces.out.data(), common) == 0,
                "whole and piecewise outputs disagree within %zu bytes",
                common);
  if (o.max_ratio != 0) {
    // The ratio is checked after every call against the input consumed so
    // far, so where the pieces fall decides when it trips.  Only a success
    // on both sides must agree.
    if (whole.status == QB_STREAM_END && pieces.status == QB_STREAM_END)
      QB_FUZZ_CHECK(whole.out == pieces.out,
                    "ratio-limited decodes both ended with different output");
    return;
  }
  bool limits = o.max_output != 0 || has_flag(o, QB_DECODE_EXPECTED_SIZE);
  if (limits) {
    // With an output cap or an expected size the same stream may fail for a
    // different reason depending on where a call stops, but success and
    // failure must agree.
    QB_FUZZ_CHECK((whole.status == QB_STREAM_END) ==
                      (pieces.status == QB_STREAM_END),
                  "whole gave %d, pieces gave %d (limited)", whole.status,
                  pieces.status);
  } else if (o.codec_id == QB_CODEC_ZSTD &&
             both_in(whole.status, pieces.status, QB_ERR_INVALID_DATA,
                     QB_ERR_CHECKSUM)) {
    // A zstd frame complete in the input is decoded in one pass, where the
    // library checks the declared content size before the checksum; block
    // by block it skips that check after an empty last block.  A frame that
    // is wrong in both ways fails either way, as invalid or as a checksum
    // mismatch.
  } else {
    QB_FUZZ_CHECK(whole.status == pieces.status,
                  "whole gave %d, pieces gave %d", whole.status,
                  pieces.status);
  }
  if (whole.status == QB_STREAM_END && pieces.status == QB_STREAM_END)
    QB_FUZZ_CHECK(whole.out == pieces.out,
                  "whole and piecewise decodes differ in length (%zu, %zu)",
                  whole.out.size(), pieces.out.size());
  // Where the stream ends does not depend on how its input was split.
  const bool ended = whole.status == QB_STREAM_END ||
                     whole.status == QB_ERR_TRAILING;
  if (!limits && ended && pieces.status == whole.status)
    QB_FUZZ_CHECK(whole.consumed == pieces.consumed,
                  "whole consumed %llu bytes, pieces %llu",
                  (unsigned long long)whole.consumed,
                  (unsigned long long)pieces.consumed);
}

// A one-shot decode into a buffer of exactly the decoded size must succeed
// without asking for more room; one byte less must report the output limit.
void check_one_shot(const qb_decoder_options &o, const uint8_t *data,
                    uint64_t n, const RunResult &whole) {
  if (whole.budget || whole.status != QB_STREAM_END || o.max_ratio) return;
  std::vector<uint8_t> dst(whole.out.size() + 1);
  uint64_t written = 99;
  qb_status s = qb_decompress_one(&o, n ? data : nullptr, n, dst.data(),
                                  whole.out.size(), &written);
  QB_FUZZ_CHECK(s == QB_OK, "one-shot decode into the exact size gave %d", s);
  QB_FUZZ_CHECK(written == whole.out.size() &&
                    (written == 0 ||
                     std::memcmp(dst.data(), whole.out.data(), written) == 0),
                "one-shot decode wrote different bytes");
  if (!whole.out.empty()) {
    s = qb_decompress_one(&o, n ? data : nullptr, n, dst.data(),
                          whole.out.size() - 1, &written);
    QB_FUZZ_CHECK(s == QB_ERR_OUTPUT_LIMIT,
                  "one-shot decode one byte short gave %d", s);
    QB_FUZZ_CHECK(written == whole.out.size() - 1,
                  "one-shot decode one byte short wrote %llu",
                  (unsigned long long)written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  register_builtins_once();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  Input<kHeader> in;
  if (!in.take(input, size)) return -1;
  const uint8_t *h = in.h;
  const uint8_t *data = in.data;
  const uint64_t n = in.n;
  const uint32_t codec = in.codec;
  const qb_codec_info &info = in.info;
  bool can_flush = (info.flags & QB_CODEC_CAN_FLUSH) != 0;

  qb_decoder_options o{};
  o.struct_size = sizeof o;
  o.codec_id = codec;
  o.flags = h[1] & 7u;
  o.max_output = max_output_of(h);
  o.max_ratio = h[5];
  uint64_t ev = (uint64_t(h[6]) << 8) | h[7];
  // Loaded first, so that the plain size below is that of the data as
  // decoded with them.
  const bool dicts = (h[1] & 32) != 0;
  if (dicts) fuzz_dicts() = dictionaries();
  switch ((h[2] >> 2) & 3) {
    case 0: o.expected_size = ev; break;
    case 1: o.expected_size = ev << 8; break;
    case 2: {
      uint64_t real = plain_size(codec, data, n);
      if (real == UINT64_MAX) {
        o.expected_size = ev;
      } else {
        int delta = int(h[7] % 3) - 1;
        o.expected_size = (real == 0 && delta < 0) ? 0 : real + delta;
      }
      break;
    }
    // Just above the largest size a block decoder accepts.  (Sizes up to
    // 2^31 - 1 are honoured by allocating them, which is the caller's
    // choice and would only make iterations slow.)
    default: o.expected_size = (uint64_t(1) << 31) + ev; break;
  }
  if (!(o.flags & QB_DECODE_EXPECTED_SIZE) && (h[1] & 8)) o.struct_size = 24;

  uint64_t old_slice = 0;
  bool slice = (h[1] & 16) != 0;
  if (slice) old_slice = qb_int_deflate_set_test_slice(1 + h[4] % 7);

  uint64_t seed = (uint64_t(h[8]) << 24) | (uint64_t(h[9]) << 16) |
                  (uint64_t(h[10]) << 8) | h[11];
  Schedule sched(seed);
  RunResult whole = decode_whole(o, data, n);
  RunResult pieces = decode_pieces(o, data, n, sched, can_flush);
  compare(o, whole, pieces);
  // The one-shot call has no dictionaries.
  if (!dicts || !qb_int_codec_takes_dicts(codec, 0))
    check_one_shot(o, data, n, whole);
  fuzz_dicts() = nullptr;

  if (slice) qb_int_deflate_set_test_slice(old_slice);
  return 0;
}
