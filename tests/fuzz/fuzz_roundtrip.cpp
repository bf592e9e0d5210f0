// fuzz_roundtrip: encodes arbitrary bytes with a codec, level, input chunking,
// output windows and flushes chosen by the input, then decodes the result in
// pieces and whole, and requires decode(encode(x)) == x every time.  Also
// checks that a one-shot encode into a buffer of the codec's bound succeeds.
//
// Input layout: an 8-byte parameter header, then the bytes to compress.
//   [0]       codec index into the built-in table
//   [1], [2]  level: bit 7 of [1] set selects QB_LEVEL_DEFAULT, otherwise the
//             15 remaining bits pick a level in the codec's range
//   [3..6]    seed of the chunk and window schedule
//   [7]       bits 0-1 decoder flags for the decode; bit 2 both directions
//             use a raw-content dictionary (zstd, lz4-block) of 72 KiB,
//             more than the 64 KiB an LZ4 block reaches back
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "fuzz_common.h"

using namespace qbfuzz;

namespace {

constexpr size_t kHeader = 8;

// Levels above this cost hundreds of megabytes of encoder state for zstd;
// they are exercised by the codec's own tests, not on every fuzz iteration.
constexpr int32_t kZstdLevelCap = 12;

// The dictionary of bit 2: lines of text with numbers.  Made afresh for
// each iteration, as a zstd dictionary digests at most 32 levels in its
// lifetime.
struct Dictionary {
  qb_int_zdict *item = nullptr;
  qb_int_zdicts set = {&item, 0};
  Dictionary() {
    static std::vector<uint8_t> bytes;
    char line[64];
    for (int i = 0; bytes.size() < 72 * 1024; ++i) {
      const int k = std::snprintf(line, sizeof line,
                                  "the quick brown fox %d jumps over %d\n", i,
                                  i * 7 % 1000);
      bytes.insert(bytes.end(), line, line + k);
    }
    QB_FUZZ_CHECK(qb_int_zdict_new(bytes.data(), bytes.size(), &item) == QB_OK,
                  "the dictionary was not made");
    set.count = 1;
  }
  ~Dictionary() { qb_int_zdict_release(item); }
};

int32_t pick_level(const qb_codec_info &info, const uint8_t *h) {
  if (h[1] & 0x80) return QB_LEVEL_DEFAULT;
  int32_t lo = info.level_min;
  int32_t hi = info.level_max;
  if (info.id == QB_CODEC_ZSTD && hi > kZstdLevelCap) hi = kZstdLevelCap;
  uint64_t range = uint64_t(int64_t(hi) - int64_t(lo)) + 1;
  uint64_t v = (uint64_t(h[1] & 0x7F) << 8) | h[2];
  // Half of the picks land in the top 16 levels, where the usual ones are.
  if (v & 1) {
    uint64_t top = range < 16 ? range : 16;
    return int32_t(int64_t(hi) - int64_t((v >> 1) % top));
  }
  return int32_t(int64_t(lo) + int64_t(v % range));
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

  qb_encoder_options eo{};
  eo.struct_size = sizeof eo;
  eo.codec_id = codec;
  eo.level = pick_level(info, h);

  uint64_t seed = (uint64_t(h[3]) << 24) | (uint64_t(h[4]) << 16) |
                  (uint64_t(h[5]) << 8) | h[6];
  Schedule sched(seed);
  const bool dict = (h[7] & 4) != 0 && qb_int_codec_takes_dicts(codec, 1);
  std::unique_ptr<Dictionary> dictionary;
  if (dict) {
    dictionary.reset(new Dictionary);
    fuzz_dicts() = &dictionary->set;
  }
  std::vector<uint8_t> packed;
  bool flushed = false;
  qb_status s = encode_pieces(eo, data, n, sched, can_flush, packed, &flushed);
  QB_FUZZ_CHECK(s == QB_STREAM_END, "%s level %d: encoding %llu bytes gave %d",
                info.name, eo.level, (unsigned long long)n, s);

  qb_decoder_options o{};
  o.struct_size = sizeof o;
  o.codec_id = codec;
  o.flags = h[7] & (QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED);
  RunResult pieces = decode_pieces(o, packed.data(), packed.size(), sched,
                                   can_flush);
  QB_FUZZ_CHECK(pieces.budget || pieces.status == QB_STREAM_END,
                "%s level %d: decoding own output gave %d", info.name,
                eo.level, pieces.status);
  if (!pieces.budget) {
    QB_FUZZ_CHECK(pieces.out.size() == n &&
                      (n == 0 || std::memcmp(pieces.out.data(), data, n) == 0),
                  "%s level %d: round trip changed the data (%zu of %llu)",
                  info.name, eo.level, pieces.out.size(),
                  (unsigned long long)n);
    QB_FUZZ_CHECK(pieces.consumed == packed.size(),
                  "%s: decoder left %llu bytes of its own stream",
                  info.name,
                  (unsigned long long)(packed.size() - pieces.consumed));
  }
  RunResult whole = decode_whole(o, packed.data(), packed.size());
  QB_FUZZ_CHECK(whole.status == QB_STREAM_END && whole.out.size() == n &&
                    (n == 0 || std::memcmp(whole.out.data(), data, n) == 0),
                "%s level %d: whole decode of own output failed (%d)",
                info.name, eo.level, whole.status);

  // The one-shot calls have no dictionaries.
  fuzz_dicts() = nullptr;
  if (dict) return 0;

  // One-shot encode into exactly the bound, then decode that.
  uint64_t bound = 0;
  s = qb_compress_bound(codec, eo.level, n, &bound);
  QB_FUZZ_CHECK(s == QB_OK, "%s: no bound for %llu bytes (%d)", info.name,
                (unsigned long long)n, s);
  std::vector<uint8_t> one(bound ? bound : 1);
  uint64_t written = 0;
  s = qb_compress_one(&eo, data, n, one.data(), bound, &written);
  QB_FUZZ_CHECK(s == QB_OK, "%s level %d: one-shot encode into the bound "
                "(%llu) gave %d", info.name, eo.level,
                (unsigned long long)bound, s);
  std::vector<uint8_t> back(n ? n : 1);
  uint64_t got = 0;
  s = qb_decompress_one(&o, one.data(), written, back.data(), n, &got);
  QB_FUZZ_CHECK(s == QB_OK && got == n &&
                    (n == 0 || std::memcmp(back.data(), data, n) == 0),
                "%s: one-shot round trip failed (%d)", info.name, s);
  return 0;
}
