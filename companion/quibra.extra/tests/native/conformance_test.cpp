// quibra's conformance and hostile-input tables, run on the codecs of this
// package exactly as quibra runs them on its built-ins.
#include <brotli/encode.h>
#include <bzlib.h>
#include <lzma.h>
#include <quibra_conformance.h>
#include <snappy.h>

#include <string>

#include "codecs.h"
#include "helpers.h"

namespace {

using namespace qb_conformance;

const Codec kExtra[] = {
    {QB_CODEC_BROTLI, "brotli", 0},
    // The framing format has no end mark, and a stream may follow a stream.
    {QB_CODEC_SNAPPY_FRAME, "snappy_frame", kNoEndMark | kConcatenates},
    {QB_CODEC_SNAPPY_RAW, "snappy_raw", 0},
    // xz and bzip2 streams end with a mark, and a stream may follow one.
    {QBX_CODEC_XZ, "xz", kConcatenates},
    {QBX_CODEC_BZIP2, "bzip2", kConcatenates},
};

INSTANTIATE_TEST_SUITE_P(Extra, Conformance, ::testing::ValuesIn(kExtra), CodecName);

Bytes BrotliWithLibrary(const Bytes &data, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, data.size(), data.data(),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

Bytes SnappyWithLibrary(const Bytes &data) {
  std::string packed;
  snappy::Compress(reinterpret_cast<const char *>(data.data()), data.size(), &packed);
  return Bytes(packed.begin(), packed.end());
}

Bytes XzWithLibrary(const Bytes &data, uint32_t preset) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t written = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                                    data.data(), data.size(), out.data(),
                                    &written, out.size()),
            LZMA_OK);
  out.resize(written);
  return out;
}

Bytes Bzip2WithLibrary(const Bytes &data, int block) {
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes out(size);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(
                reinterpret_cast<char *>(out.data()), &size,
                const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                static_cast<unsigned>(data.size()), block, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// Framed zeros: one compressed chunk of 64 KiB of zeros, repeated.
Bytes FramedZeros(uint64_t bytes) {
  const Bytes block(65536, 0);
  Bytes one = qbxtest::FrameWithLibrary(block);
  Bytes chunk(one.begin() + 10, one.end());
  Bytes out(one.begin(), one.begin() + 10);
  for (uint64_t i = 0; i < bytes / block.size(); ++i)
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

std::vector<HostileCodec> ExtraCodecs() {
  HostileCodec brotli;
  brotli.codec = QB_CODEC_BROTLI;
  brotli.label = "Brotli";
  brotli.encode = [](const Bytes &d) { return BrotliWithLibrary(d, 11); };
  brotli.zeros = [](uint64_t n) { return BrotliWithLibrary(Bytes(n, 0), 1); };
  brotli.trailing = QB_ERR_TRAILING;
  // The stream cut at every byte: the decoder wants more input.
  brotli.prefix = [](uint64_t, uint64_t) { return QB_ERR_TRUNCATED; };

  // Snappy never expands more than about 21 times: bombs are stopped by a
  // ratio of 10, and the raw block's declared length is judged before any
  // output is made.
  HostileCodec raw;
  raw.codec = QB_CODEC_SNAPPY_RAW;
  raw.label = "SnappyRaw";
  raw.encode = SnappyWithLibrary;
  raw.zeros = [](uint64_t n) { return SnappyWithLibrary(Bytes(n, 0)); };
  raw.bomb_ratio = 10;
  raw.bomb_limit_produced = 0;
  raw.trailing = QB_ERR_INVALID_DATA;  // a raw block is all of the input
  // The payload's length prefix takes two bytes.
  raw.prefix = [](uint64_t cut, uint64_t) {
    return cut < 2 ? QB_ERR_TRUNCATED : QB_ERR_INVALID_DATA;
  };

  HostileCodec frame;
  frame.codec = QB_CODEC_SNAPPY_FRAME;
  frame.label = "SnappyFrame";
  frame.encode = [](const Bytes &d) { return qbxtest::FrameWithLibrary(d); };
  frame.zeros = FramedZeros;
  frame.bomb_ratio = 10;
  // Bytes after a stream are read as chunks: NUL bytes as a too short
  // compressed chunk, text as a reserved chunk type.
  frame.trailing = QB_ERR_INVALID_DATA;
  // The identifier alone is an empty stream; every other cut falls inside
  // a chunk (the payload fits one).
  frame.prefix = [](uint64_t cut, uint64_t) {
    return cut == 10 ? QB_STREAM_END : QB_ERR_TRUNCATED;
  };
  // xz: 64 MiB of zeros compress to about 10 KB.  NUL bytes in fours after
  // a stream are its stream padding (ExtraHostileCases).
  HostileCodec xz;
  xz.codec = QBX_CODEC_XZ;
  xz.label = "Xz";
  xz.encode = [](const Bytes &d) { return XzWithLibrary(d, 6); };
  xz.zeros = [](uint64_t n) { return XzWithLibrary(Bytes(n, 0), 0); };
  xz.prefix = [](uint64_t, uint64_t) { return QB_ERR_TRUNCATED; };

  // bzip2 squeezes runs first, so even its zeros expand only some 45,000
  // times per byte: a ratio of 100 stops them all the same.
  HostileCodec bz;
  bz.codec = QBX_CODEC_BZIP2;
  bz.label = "Bzip2";
  bz.encode = [](const Bytes &d) { return Bzip2WithLibrary(d, 9); };
  bz.zeros = [](uint64_t n) { return Bzip2WithLibrary(Bytes(n, 0), 9); };
  bz.prefix = [](uint64_t, uint64_t) { return QB_ERR_TRUNCATED; };
  return {brotli, raw, frame, xz, bz};
}

std::vector<HostileCase> ExtraHostileCases() {
  std::vector<HostileCase> all;
  for (const HostileCodec &h : ExtraCodecs()) {
    std::vector<HostileCase> rows = StandardHostileCases(h);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  // The standard rows' 64 NUL bytes after an xz stream are stream padding,
  // part of the stream; three are not, and stay trailing bytes.
  const uint64_t payload = qb_conformance::HostilePayload().size();
  for (HostileCase &c : all) {
    if (c.name != "Xz_FollowedByNulPadding_Rejected") continue;
    c.want = QB_STREAM_END;
    c.want_produced = payload;
  }
  all.push_back({"Xz_FollowedByThreeNuls_Rejected", QBX_CODEC_XZ,
                 qb_conformance::Cached("Xz three NULs", [] {
                   return qb_conformance::Cat(
                       XzWithLibrary(qb_conformance::HostilePayload(), 6),
                       Bytes(3, 0));
                 }),
                 qb_conformance::Limits{}, QB_ERR_TRAILING,
                 qb_conformance::kAnyCount});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Extra, CodecHostileInput,
                         ::testing::ValuesIn(ExtraHostileCases()), HostileName);
// The brotli row cuts a small stream at every byte.
INSTANTIATE_TEST_SUITE_P(Extra, CodecTruncatedPrefix,
                         ::testing::ValuesIn(ExtraCodecs()), HostileCodecName);

}  // namespace
