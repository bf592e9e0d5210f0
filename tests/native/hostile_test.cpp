// Hostile input: one row per case and codec, each with the exact status the
// decoder must report.  Decompression bombs (1 GiB of zeros) are built once
// per process from small compressed pieces that the formats allow to repeat
// (full-flush deflate segments, RLE blocks, independent LZ4 blocks, members
// and frames), so the suite never holds a gigabyte; the decoder stops at the
// output or ratio limit long before the end.  The pieces come from the codec
// libraries themselves, not from this package's encoders.
//
// Inputs are decoded the way the R functions do: 64 KiB input chunks, 64 KiB
// output steps, QB_FINISH from the last chunk on.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/quibra_int.h"
#define QB_CONFORMANCE_HELPERS_ONLY
#include "quibra_conformance.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kGiB = 1u << 30;
constexpr uint64_t kTenMB = 10000000;
constexpr uint32_t kRFlags = QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
constexpr uint64_t kAnyCount = UINT64_MAX;

void append(Bytes &to, const Bytes &from) {
  to.insert(to.end(), from.begin(), from.end());
}

Bytes repeat(const Bytes &piece, uint64_t times) {
  Bytes out;
  out.reserve(piece.size() * times);
  for (uint64_t i = 0; i < times; ++i) append(out, piece);
  return out;
}

void put_le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put_le64(Bytes &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

const Bytes &zeros_mib() {
  static const Bytes z(kMiB, 0);
  return z;
}

Bytes text_payload() {
  std::string s;
  for (int i = 0; i < 120; ++i)
    s += "hostile input row " + std::to_string(i) + " of the table\n";
  return Bytes(s.begin(), s.end());
}

// ---- deflate family ---------------------------------------------------------

// A raw deflate segment holding 1 MiB of zeros and ending with a full flush:
// the flush empties the history and aligns to a byte, so the same segment
// may follow itself any number of times.
const Bytes &deflate_zero_segment() {
  static const Bytes seg = [] {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    Bytes out(64 * 1024);
    z.next_in = const_cast<Bytef *>(zeros_mib().data());
    z.avail_in = kMiB;
    z.next_out = out.data();
    z.avail_out = out.size();
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  }();
  return seg;
}

// Raw deflate of mib MiB of zeros: the segment repeated, then an empty final
// block.
Bytes raw_zeros(uint64_t mib) {
  Bytes out = repeat(deflate_zero_segment(), mib);
  out.push_back(0x03);
  out.push_back(0x00);
  return out;
}

Bytes zlib_zeros(uint64_t mib) {
  Bytes out = {0x78, 0xDA};
  append(out, raw_zeros(mib));
  // Adler-32 of n zeros: A stays 1, B = n mod 65521.
  uint32_t adler = uint32_t(((mib * kMiB) % 65521) << 16) | 1u;
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(adler >> (8 * i)));
  return out;
}

Bytes gzip_header() { return {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF}; }

Bytes gzip_zeros(uint64_t mib) {
  Bytes out = gzip_header();
  append(out, raw_zeros(mib));
  uLong one = crc32(0L, zeros_mib().data(), kMiB);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t i = 0; i < mib; ++i) crc = crc32_combine(crc, one, kMiB);
  put_le32(out, uint32_t(crc));
  put_le32(out, uint32_t(mib * kMiB));
  return out;
}

// One complete gzip member of data, made by zlib.
Bytes gzip_member(const uint8_t *data, uint64_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, n) + 64);
  z.next_in = const_cast<Bytef *>(data);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes zlib_stream(const Bytes &data) {
  Bytes out(compressBound(data.size()));
  uLongf len = out.size();
  EXPECT_EQ(compress2(out.data(), &len, data.data(), data.size(), 6), Z_OK);
  out.resize(len);
  return out;
}

// Raw deflate body of data (a gzip member without header and trailer).
Bytes raw_stream(const Bytes &data) {
  Bytes m = gzip_member(data.data(), data.size());
  return Bytes(m.begin() + 10, m.end() - 8);
}

// A gzip member whose header carries the given flag byte and fields, with the
// body and trailer of data.
Bytes gzip_with_header(uint8_t flg, const Bytes &fields, const Bytes &data) {
  Bytes out = {0x1F, 0x8B, 8, flg, 0, 0, 0, 0, 0, 0xFF};
  append(out, fields);
  Bytes m = gzip_member(data.data(), data.size());
  out.insert(out.end(), m.begin() + 10, m.end());
  return out;
}

// ---- zstd -------------------------------------------------------------------

// A Zstandard frame of `bytes` zeros made of RLE blocks (128 KiB each), with
// the given window descriptor byte and, when declared is not UINT64_MAX, an
// 8-byte content size field holding it.
Bytes zstd_rle_frame(uint64_t bytes, uint8_t window_descriptor,
                     uint64_t declared = UINT64_MAX) {
  Bytes out = {0x28, 0xB5, 0x2F, 0xFD};
  out.push_back(declared == UINT64_MAX ? 0x00 : 0xC0);  // FHD
  out.push_back(window_descriptor);
  if (declared != UINT64_MAX) put_le64(out, declared);
  constexpr uint64_t kBlock = 128 * 1024;
  do {
    uint64_t len = bytes < kBlock ? bytes : kBlock;
    bytes -= len;
    uint32_t header = uint32_t(len << 3) | (1u << 1) | (bytes == 0 ? 1u : 0u);
    out.push_back(uint8_t(header));
    out.push_back(uint8_t(header >> 8));
    out.push_back(uint8_t(header >> 16));
    out.push_back(0x00);  // the repeated byte
  } while (bytes > 0);
  return out;
}

constexpr uint8_t kWindow1MiB = 10 << 3;  // 2^(10 + 10)
constexpr uint8_t kWindow2GiB = 21 << 3;  // 2^(10 + 21)

Bytes zstd_frame(const uint8_t *data, uint64_t n, bool checksum) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(n));
  size_t r = ZSTD_compress2(c, out.data(), out.size(), data, n);
  EXPECT_FALSE(ZSTD_isError(r));
  out.resize(r);
  ZSTD_freeCCtx(c);
  return out;
}

Bytes skippable_frame(uint8_t low, const Bytes &content) {
  Bytes out = {uint8_t(0x50 | low), 0x2A, 0x4D, 0x18};
  put_le32(out, uint32_t(content.size()));
  append(out, content);
  return out;
}

// ---- LZ4 ----------------------------------------------------------------------

// An LZ4 frame of mib MiB of zeros (mib a multiple of 4): one independent
// 4 MiB block repeated, without content checksum.
Bytes lz4_frame_zeros(uint64_t mib) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  LZ4F_cctx *c = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION)));
  Bytes block4(4 * kMiB, 0);
  Bytes buf(LZ4F_compressBound(block4.size(), &prefs) + 64);
  size_t h = LZ4F_compressBegin(c, buf.data(), buf.size(), &prefs);
  Bytes out(buf.begin(), buf.begin() + h);
  size_t b = LZ4F_compressUpdate(c, buf.data(), buf.size(), block4.data(),
                                 block4.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(b));
  EXPECT_GT(b, 0u);
  Bytes block(buf.begin(), buf.begin() + b);
  size_t e = LZ4F_compressEnd(c, buf.data(), buf.size(), nullptr);
  Bytes end(buf.begin(), buf.begin() + e);
  LZ4F_freeCompressionContext(c);
  append(out, repeat(block, mib / 4));
  append(out, end);
  return out;
}

Bytes lz4_frame(const uint8_t *data, uint64_t n, bool block_checksum) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.blockChecksumFlag =
      block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  Bytes out(LZ4F_compressFrameBound(n, &prefs));
  size_t r = LZ4F_compressFrame(out.data(), out.size(), data, n, &prefs);
  EXPECT_FALSE(LZ4F_isError(r));
  out.resize(r);
  return out;
}

// A raw LZ4 block of `total` zeros (total >= 32): one literal zero, one match
// at offset 1 covering all but the last five bytes, then five literals.
Bytes lz4_block_zeros(uint64_t total) {
  uint64_t match = total - 6;
  uint64_t extra = match - 4 - 15;
  Bytes out = {0x1F, 0x00, 0x01, 0x00};
  out.insert(out.end(), extra / 255, 0xFF);
  out.push_back(uint8_t(extra % 255));
  out.push_back(0x50);
  out.insert(out.end(), 5, 0x00);
  return out;
}

Bytes lz4_block(const Bytes &data) {
  Bytes out(LZ4_compressBound(int(data.size())));
  int r = LZ4_compress_default(reinterpret_cast<const char *>(data.data()),
                               reinterpret_cast<char *>(out.data()),
                               int(data.size()), int(out.size()));
  EXPECT_GT(r, 0);
  out.resize(r);
  return out;
}

// ---- inputs built once per process --------------------------------------------

const Bytes &cached(const std::string &key, const std::function<Bytes()> &make) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make()).first;
  return it->second;
}

Bytes flip(Bytes b, size_t at, uint8_t mask = 0x01) {
  b.at(at) ^= mask;
  return b;
}

Bytes plus(Bytes b, const Bytes &tail) {
  append(b, tail);
  return b;
}

Bytes valid_stream(uint32_t codec) {
  Bytes p = text_payload();
  switch (codec) {
    case QB_CODEC_IDENTITY: return p;
    case QB_CODEC_DEFLATE_RAW: return raw_stream(p);
    case QB_CODEC_ZLIB: return zlib_stream(p);
    case QB_CODEC_GZIP: return gzip_member(p.data(), p.size());
    case QB_CODEC_ZSTD: return zstd_frame(p.data(), p.size(), true);
    case QB_CODEC_LZ4_FRAME: return lz4_frame(p.data(), p.size(), false);
    default: return lz4_block(p);
  }
}

// ---- decoding like the R functions ----------------------------------------------

// The drive loop, limits and outcome of the shared hostile-input table.
using qb_conformance::Limits;
using qb_conformance::Outcome;

Outcome decode(uint32_t codec, const Bytes &in, const Limits &lim) {
  return qb_conformance::DecodeLikeR(codec, in, lim);
}

// ---- the table ------------------------------------------------------------------

struct HostileCase {
  std::string name;
  uint32_t codec;
  std::function<const Bytes &()> input;
  Limits limits;
  qb_status want;
  uint64_t want_produced;  // kAnyCount: not checked
};

Limits max_output(uint64_t m, uint32_t flags = kRFlags) {
  Limits l;
  l.max_output = m;
  l.flags = flags;
  return l;
}

Limits ratio(uint32_t r) {
  Limits l;
  l.max_ratio = r;
  return l;
}

Limits flags_only(uint32_t f) {
  Limits l;
  l.flags = f;
  return l;
}

Limits expected(uint64_t e) {
  Limits l;
  l.flags = QB_DECODE_EXPECTED_SIZE;
  l.expected_size = e;
  return l;
}

#define QB_INPUT(key, ...)                           \
  []() -> const Bytes & {                            \
    return cached(key, [] { return __VA_ARGS__; });  \
  }

const Bytes &payload() {
  static const Bytes p = text_payload();
  return p;
}

std::vector<HostileCase> hostile_cases() {
  const uint64_t P = payload().size();
  std::vector<HostileCase> v;
  auto add = [&](std::string name, uint32_t codec,
                 std::function<const Bytes &()> in, Limits l, qb_status want,
                 uint64_t produced = kAnyCount) {
    v.push_back({std::move(name), codec, std::move(in), l, want, produced});
  };

  // Decompression bombs: 1 GiB of zeros, stopped by a 10 MB output limit at
  // exactly the limit, or by a ratio limit of 100.
  add("DeflateRawBomb1GiB_MaxOutput10MB", QB_CODEC_DEFLATE_RAW,
      QB_INPUT("raw1g", raw_zeros(1024)), max_output(kTenMB),
      QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("ZlibBomb1GiB_MaxOutput10MB", QB_CODEC_ZLIB,
      QB_INPUT("zlib1g", zlib_zeros(1024)), max_output(kTenMB),
      QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("GzipBomb1GiB_MaxOutput10MB", QB_CODEC_GZIP,
      QB_INPUT("gzip1g", gzip_zeros(1024)), max_output(kTenMB),
      QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("GzipBomb1024Members_MaxOutput10MB", QB_CODEC_GZIP,
      QB_INPUT("gzipm", repeat(gzip_member(zeros_mib().data(), kMiB), 1024)),
      max_output(kTenMB), QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("ZstdBomb1GiBRleFrame_MaxOutput10MB", QB_CODEC_ZSTD,
      QB_INPUT("zstd1g", zstd_rle_frame(kGiB, kWindow1MiB)),
      max_output(kTenMB), QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("ZstdBomb1024Frames_MaxOutput10MB", QB_CODEC_ZSTD,
      QB_INPUT("zstdf",
               repeat(zstd_frame(zeros_mib().data(), kMiB, true), 1024)),
      max_output(kTenMB), QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("Lz4FrameBomb1GiB_MaxOutput10MB", QB_CODEC_LZ4_FRAME,
      QB_INPUT("lz4f1g", lz4_frame_zeros(1024)), max_output(kTenMB),
      QB_ERR_OUTPUT_LIMIT, kTenMB);
  add("Lz4FrameBomb1024Frames_MaxOutput10MB", QB_CODEC_LZ4_FRAME,
      QB_INPUT("lz4ff",
               repeat(lz4_frame(zeros_mib().data(), kMiB, false), 1024)),
      max_output(kTenMB), QB_ERR_OUTPUT_LIMIT, kTenMB);
  // The block codec decodes the whole block before delivering anything.
  add("Lz4BlockBomb1GiB_MaxOutput10MB", QB_CODEC_LZ4_BLOCK,
      QB_INPUT("lz4b1g", lz4_block_zeros(kGiB)), max_output(kTenMB),
      QB_ERR_OUTPUT_LIMIT, 0);

  add("DeflateRawBomb1GiB_Ratio100", QB_CODEC_DEFLATE_RAW,
      QB_INPUT("raw1g", raw_zeros(1024)), ratio(100), QB_ERR_RATIO_LIMIT);
  add("ZlibBomb1GiB_Ratio100", QB_CODEC_ZLIB,
      QB_INPUT("zlib1g", zlib_zeros(1024)), ratio(100), QB_ERR_RATIO_LIMIT);
  add("GzipBomb1GiB_Ratio100", QB_CODEC_GZIP,
      QB_INPUT("gzip1g", gzip_zeros(1024)), ratio(100), QB_ERR_RATIO_LIMIT);
  add("GzipBomb1024Members_Ratio100", QB_CODEC_GZIP,
      QB_INPUT("gzipm", repeat(gzip_member(zeros_mib().data(), kMiB), 1024)),
      ratio(100), QB_ERR_RATIO_LIMIT);
  add("ZstdBomb1GiBRleFrame_Ratio100", QB_CODEC_ZSTD,
      QB_INPUT("zstd1g", zstd_rle_frame(kGiB, kWindow1MiB)), ratio(100),
      QB_ERR_RATIO_LIMIT);
  add("ZstdBomb1024Frames_Ratio100", QB_CODEC_ZSTD,
      QB_INPUT("zstdf",
               repeat(zstd_frame(zeros_mib().data(), kMiB, true), 1024)),
      ratio(100), QB_ERR_RATIO_LIMIT);
  add("Lz4FrameBomb1GiB_Ratio100", QB_CODEC_LZ4_FRAME,
      QB_INPUT("lz4f1g", lz4_frame_zeros(1024)), ratio(100),
      QB_ERR_RATIO_LIMIT);
  add("Lz4FrameBomb1024Frames_Ratio100", QB_CODEC_LZ4_FRAME,
      QB_INPUT("lz4ff",
               repeat(lz4_frame(zeros_mib().data(), kMiB, false), 1024)),
      ratio(100), QB_ERR_RATIO_LIMIT);
  // Without an output limit the block decoder must hold the whole content
  // before the ratio can be judged; 16 MiB keeps the suite light.
  add("Lz4BlockBomb16MiB_Ratio100", QB_CODEC_LZ4_BLOCK,
      QB_INPUT("lz4b16m", lz4_block_zeros(16 * kMiB)), ratio(100),
      QB_ERR_RATIO_LIMIT);

  // A zstd frame declaring a 2 GiB window.
  add("ZstdWindow2GiB_MaxOutput10MB", QB_CODEC_ZSTD,
      QB_INPUT("zw2g", zstd_rle_frame(10, kWindow2GiB)), max_output(kTenMB),
      QB_ERR_OUTPUT_LIMIT, 0);
  add("ZstdWindow2GiB_NoLimit", QB_CODEC_ZSTD,
      QB_INPUT("zw2g", zstd_rle_frame(10, kWindow2GiB)), Limits{},
      QB_ERR_UNSUPPORTED, 0);
  add("ZstdWindow2GiB_SmallDeclaredSize", QB_CODEC_ZSTD,
      QB_INPUT("zw2g10", zstd_rle_frame(10, kWindow2GiB, 10)),
      max_output(kTenMB), QB_STREAM_END, 10);

  // Declared sizes that lie.
  add("ZstdDeclaredSizeBelowContent_Window2GiB", QB_CODEC_ZSTD,
      QB_INPUT("zlie1", zstd_rle_frame(kGiB, kWindow2GiB, 100)),
      max_output(kTenMB), QB_ERR_INVALID_DATA);
  add("ZstdDeclaredSizeBelowContent_NoLimit", QB_CODEC_ZSTD,
      QB_INPUT("zlie1", zstd_rle_frame(kGiB, kWindow2GiB, 100)), Limits{},
      QB_ERR_INVALID_DATA);
  add("ZstdDeclaredSize1GiBAboveContent", QB_CODEC_ZSTD,
      QB_INPUT("zlie2", zstd_rle_frame(10, kWindow1MiB, kGiB)),
      max_output(kTenMB), QB_ERR_INVALID_DATA);
  add("Lz4BlockExpectedSizeBelowContent", QB_CODEC_LZ4_BLOCK,
      QB_INPUT("lz4b", lz4_block(payload())), expected(P - 1),
      QB_ERR_INVALID_DATA);
  add("Lz4BlockExpectedSizeAboveContent", QB_CODEC_LZ4_BLOCK,
      QB_INPUT("lz4b", lz4_block(payload())), expected(P + 1),
      QB_ERR_INVALID_DATA);
  add("Lz4BlockExpectedSize2GiB", QB_CODEC_LZ4_BLOCK,
      QB_INPUT("lz4b", lz4_block(payload())), expected(uint64_t(1) << 31),
      QB_ERR_INVALID_DATA, 0);
  add("Lz4BlockExpectedSizeExact", QB_CODEC_LZ4_BLOCK,
      QB_INPUT("lz4b", lz4_block(payload())), expected(P), QB_STREAM_END, P);

  // Many empty members and frames with concatenation: a loop, not recursion.
  add("GzipManyEmptyMembers", QB_CODEC_GZIP,
      QB_INPUT("gzip0", repeat(gzip_member(nullptr, 0), 100000)), Limits{},
      QB_STREAM_END, 0);
  add("ZstdManyEmptyFrames", QB_CODEC_ZSTD,
      QB_INPUT("zstd0", repeat(zstd_frame(nullptr, 0, true), 100000)),
      Limits{}, QB_STREAM_END, 0);
  add("ZstdManySkippableFrames", QB_CODEC_ZSTD,
      QB_INPUT("zskip", repeat(skippable_frame(0, {1, 2, 3}), 100000)),
      Limits{}, QB_STREAM_END, 0);
  add("Lz4FrameManyEmptyFrames", QB_CODEC_LZ4_FRAME,
      QB_INPUT("lz4f0", repeat(lz4_frame(nullptr, 0, false), 100000)),
      Limits{}, QB_STREAM_END, 0);
  add("Lz4FrameManySkippableFrames", QB_CODEC_LZ4_FRAME,
      QB_INPUT("lz4skip", repeat(skippable_frame(15, {}), 100000)), Limits{},
      QB_STREAM_END, 0);

  // A valid stream followed by NUL padding or by garbage.
  static const Bytes kNul(64, 0);
  static const Bytes kGarbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'};
  struct Tail {
    const char *name;
    const Bytes *bytes;
  };
  for (Tail t : {Tail{"NulPadding", &kNul}, Tail{"Garbage", &kGarbage}}) {
    struct Row {
      const char *name;
      uint32_t codec;
      qb_status strict;  // with the R flags (trailing bytes rejected)
    };
    for (Row r : {Row{"DeflateRaw", QB_CODEC_DEFLATE_RAW, QB_ERR_TRAILING},
                  Row{"Zlib", QB_CODEC_ZLIB, QB_ERR_TRAILING},
                  Row{"Gzip", QB_CODEC_GZIP, QB_ERR_TRAILING},
                  Row{"Zstd", QB_CODEC_ZSTD, QB_ERR_TRAILING},
                  Row{"Lz4Frame", QB_CODEC_LZ4_FRAME, QB_ERR_TRAILING},
                  Row{"Lz4Block", QB_CODEC_LZ4_BLOCK, QB_ERR_INVALID_DATA}}) {
      uint32_t codec = r.codec;
      const Bytes *tail = t.bytes;
      std::string key = std::string(r.name) + t.name;
      auto in = [codec, tail, key]() -> const Bytes & {
        return cached(key, [&] { return plus(valid_stream(codec), *tail); });
      };
      add(std::string(r.name) + "FollowedBy" + t.name + "_Rejected", codec,
          in, Limits{}, r.strict, r.strict == QB_ERR_TRAILING ? P : kAnyCount);
      if (r.strict == QB_ERR_TRAILING)
        add(std::string(r.name) + "FollowedBy" + t.name + "_Ignored", codec,
            in, flags_only(0), QB_STREAM_END, P);
    }
  }
  add("IdentityFollowedByNulPadding", QB_CODEC_IDENTITY,
      QB_INPUT("idnul", plus(payload(), Bytes(64, 0))), Limits{},
      QB_STREAM_END, P + 64);

  // Every checksum wrong once.
  add("GzipCrc32Wrong", QB_CODEC_GZIP, QB_INPUT("gzcrc", [] {
        Bytes g = valid_stream(QB_CODEC_GZIP);
        return flip(g, g.size() - 8);
      }()), Limits{}, QB_ERR_CHECKSUM);
  add("GzipIsizeWrong", QB_CODEC_GZIP, QB_INPUT("gzisize", [] {
        Bytes g = valid_stream(QB_CODEC_GZIP);
        return flip(g, g.size() - 4);
      }()), Limits{}, QB_ERR_CHECKSUM);
  add("GzipHeaderCrcWrong", QB_CODEC_GZIP, QB_INPUT("gzhcrc", [] {
        Bytes h = {0x1F, 0x8B, 8, 0x02, 0, 0, 0, 0, 0, 0xFF};
        uint32_t crc = uint32_t(crc32(0L, h.data(), uInt(h.size())));
        Bytes field = {uint8_t(crc ^ 1), uint8_t(crc >> 8)};
        return gzip_with_header(0x02, field, payload());
      }()), Limits{}, QB_ERR_CHECKSUM, 0);
  add("GzipHeaderCrcRight", QB_CODEC_GZIP, QB_INPUT("gzhcrcok", [] {
        Bytes h = {0x1F, 0x8B, 8, 0x02, 0, 0, 0, 0, 0, 0xFF};
        uint32_t crc = uint32_t(crc32(0L, h.data(), uInt(h.size())));
        Bytes field = {uint8_t(crc), uint8_t(crc >> 8)};
        return gzip_with_header(0x02, field, payload());
      }()), Limits{}, QB_STREAM_END, P);
  add("ZlibAdler32Wrong", QB_CODEC_ZLIB, QB_INPUT("zladler", [] {
        Bytes z = valid_stream(QB_CODEC_ZLIB);
        return flip(z, z.size() - 1);
      }()), Limits{}, QB_ERR_CHECKSUM);
  add("ZstdContentChecksumWrong", QB_CODEC_ZSTD, QB_INPUT("zscheck", [] {
        Bytes z = valid_stream(QB_CODEC_ZSTD);
        return flip(z, z.size() - 1);
      }()), Limits{}, QB_ERR_CHECKSUM);
  add("Lz4FrameHeaderChecksumWrong", QB_CODEC_LZ4_FRAME, QB_INPUT("l4hc", [] {
        Bytes f = valid_stream(QB_CODEC_LZ4_FRAME);
        return flip(f, 6);  // FLG, BD, then the header checksum
      }()), Limits{}, QB_ERR_CHECKSUM, 0);
  add("Lz4FrameContentChecksumWrong", QB_CODEC_LZ4_FRAME,
      QB_INPUT("l4cc", [] {
        Bytes f = valid_stream(QB_CODEC_LZ4_FRAME);
        return flip(f, f.size() - 1);
      }()), Limits{}, QB_ERR_CHECKSUM);
  add("Lz4FrameBlockChecksumWrong", QB_CODEC_LZ4_FRAME, QB_INPUT("l4bc", [] {
        Bytes f = lz4_frame(payload().data(), payload().size(), true);
        uint32_t size = f[7] | (f[8] << 8) | (f[9] << 16) |
                        (uint32_t(f[10] & 0x7F) << 24);
        return flip(f, 11 + size);  // first byte of the block checksum
      }()), Limits{}, QB_ERR_CHECKSUM, 0);

  // Gzip header fields at their limits.
  add("GzipExtraFieldXlen65535", QB_CODEC_GZIP, QB_INPUT("gzx", [] {
        Bytes f = {0xFF, 0xFF};
        f.insert(f.end(), 65535, 'x');
        return gzip_with_header(0x04, f, payload());
      }()), Limits{}, QB_STREAM_END, P);
  add("GzipExtraFieldXlen65535Truncated", QB_CODEC_GZIP, QB_INPUT("gzxt", [] {
        Bytes f = {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
        f.insert(f.end(), 60000, 'x');
        return f;
      }()), Limits{}, QB_ERR_TRUNCATED, 0);
  add("GzipNameUnterminated", QB_CODEC_GZIP, QB_INPUT("gznu", [] {
        Bytes f = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 0xFF};
        f.insert(f.end(), 1000, 'n');
        return f;
      }()), Limits{}, QB_ERR_TRUNCATED, 0);
  add("GzipName65535", QB_CODEC_GZIP, QB_INPUT("gzn65535", [] {
        Bytes f(65535, 'n');
        f.push_back(0);
        return gzip_with_header(0x08, f, payload());
      }()), Limits{}, QB_STREAM_END, P);
  add("GzipName65536", QB_CODEC_GZIP, QB_INPUT("gzn65536", [] {
        Bytes f(65536, 'n');
        f.push_back(0);
        return gzip_with_header(0x08, f, payload());
      }()), Limits{}, QB_ERR_INVALID_DATA, 0);
  return v;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, DecodesToExactStatus) {
  const HostileCase &c = GetParam();
  Outcome o = decode(c.codec, c.input(), c.limits);
  EXPECT_EQ(o.status, c.want) << qb_status_string(o.status);
  if (c.want_produced != kAnyCount) EXPECT_EQ(o.produced, c.want_produced);
  if (c.limits.max_output) EXPECT_LE(o.produced, c.limits.max_output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInput, ::testing::ValuesIn(hostile_cases()),
    [](const ::testing::TestParamInfo<HostileCase> &i) { return i.param.name; });

// The bombs are built from pieces; decoded in full at a small size, each
// construction must be a valid stream of exactly that many zeros.
struct BombCase {
  std::string name;
  uint32_t codec;
  std::function<Bytes()> make;
  uint64_t size;
};

std::vector<BombCase> bomb_cases() {
  return {
      {"DeflateRaw", QB_CODEC_DEFLATE_RAW, [] { return raw_zeros(4); }, 4 * kMiB},
      {"Zlib", QB_CODEC_ZLIB, [] { return zlib_zeros(4); }, 4 * kMiB},
      {"Gzip", QB_CODEC_GZIP, [] { return gzip_zeros(4); }, 4 * kMiB},
      {"GzipMembers", QB_CODEC_GZIP,
       [] { return repeat(gzip_member(zeros_mib().data(), kMiB), 4); },
       4 * kMiB},
      {"ZstdRleFrame", QB_CODEC_ZSTD,
       [] { return zstd_rle_frame(4 * kMiB + 5, kWindow1MiB); }, 4 * kMiB + 5},
      {"ZstdRleFrameDeclaredSize", QB_CODEC_ZSTD,
       [] { return zstd_rle_frame(300000, kWindow1MiB, 300000); }, 300000},
      {"ZstdFrames", QB_CODEC_ZSTD,
       [] { return repeat(zstd_frame(zeros_mib().data(), kMiB, true), 4); },
       4 * kMiB},
      {"Lz4Frame", QB_CODEC_LZ4_FRAME, [] { return lz4_frame_zeros(8); },
       8 * kMiB},
      {"Lz4Frames", QB_CODEC_LZ4_FRAME,
       [] { return repeat(lz4_frame(zeros_mib().data(), kMiB, false), 4); },
       4 * kMiB},
      {"Lz4Block", QB_CODEC_LZ4_BLOCK, [] { return lz4_block_zeros(4 * kMiB + 3); },
       4 * kMiB + 3},
  };
}

class BombConstruction : public ::testing::TestWithParam<BombCase> {};

TEST_P(BombConstruction, SmallVersionDecodesToZeros) {
  const BombCase &c = GetParam();
  Outcome o = decode(c.codec, c.make(), Limits{});
  EXPECT_EQ(o.status, QB_STREAM_END) << qb_status_string(o.status);
  EXPECT_EQ(o.produced, c.size);
  EXPECT_TRUE(o.all_zero);
}

INSTANTIATE_TEST_SUITE_P(
    Bombs, BombConstruction, ::testing::ValuesIn(bomb_cases()),
    [](const ::testing::TestParamInfo<BombCase> &i) { return i.param.name; });

// Every proper prefix of a valid stream, decoded with QB_FINISH, fails with
// the status that belongs to where the cut falls.
struct PrefixCase {
  std::string name;
  uint32_t codec;
  // Status for a prefix of total bytes cut to cut.size().
  std::function<qb_status(const Bytes &cut, uint64_t total)> want;
};

std::vector<PrefixCase> prefix_cases() {
  return {
      {"DeflateRaw", QB_CODEC_DEFLATE_RAW,
       [](const Bytes &, uint64_t) { return QB_ERR_TRUNCATED; }},
      {"Zlib", QB_CODEC_ZLIB,
       [](const Bytes &, uint64_t) { return QB_ERR_TRUNCATED; }},
      {"Gzip", QB_CODEC_GZIP,
       [](const Bytes &, uint64_t) { return QB_ERR_TRUNCATED; }},
      {"Zstd", QB_CODEC_ZSTD,
       [](const Bytes &, uint64_t) { return QB_ERR_TRUNCATED; }},
      {"Lz4Frame", QB_CODEC_LZ4_FRAME,
       [](const Bytes &, uint64_t) { return QB_ERR_TRUNCATED; }},
      // A block has no framing: a cut that falls exactly at the end of a
      // literal run leaves a shorter valid block, which must decode.  The
      // library's own reading of the cut decides.
      {"Lz4Block", QB_CODEC_LZ4_BLOCK,
       [](const Bytes &cut, uint64_t) {
         static char out[1 << 16];
         if (cut.empty()) return QB_ERR_INVALID_DATA;
         int r = LZ4_decompress_safe(
             reinterpret_cast<const char *>(cut.data()), out,
             int(cut.size()), int(sizeof out));
         return r < 0 ? QB_ERR_INVALID_DATA : QB_STREAM_END;
       }},
  };
}

class TruncatedPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(TruncatedPrefix, EveryPrefixFailsWithItsStatus) {
  const PrefixCase &c = GetParam();
  Bytes full = valid_stream(c.codec);
  Outcome whole = decode(c.codec, full, Limits{});
  ASSERT_EQ(whole.status, QB_STREAM_END);
  for (uint64_t len = 0; len < full.size(); ++len) {
    Bytes cut(full.begin(), full.begin() + len);
    Outcome o = decode(c.codec, cut, Limits{});
    ASSERT_EQ(o.status, c.want(cut, full.size()))
        << "prefix of " << len << " of " << full.size() << " bytes: "
        << qb_status_string(o.status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, TruncatedPrefix, ::testing::ValuesIn(prefix_cases()),
    [](const ::testing::TestParamInfo<PrefixCase> &i) { return i.param.name; });

}  // namespace
