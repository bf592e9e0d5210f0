// QB_ENCODE_NO_CHECKSUM: zstd and LZ4 frames without their content
// checksum on every encoding path (stream, whole buffer, a reset that
// changes it, independent frames and their seek table), and codecs whose
// checksum is part of the format write it regardless.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/frames/frames.h"
#include "core/quibra_int.h"
#include "core/units/bytes.h"
#include "helpers/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The content checksum bit of a frame header at p: zstd's frame header
// descriptor and LZ4's FLG byte both hold it at 0x04 of byte 4.
bool checksum_bit(const Bytes &z, size_t at = 0) {
  return z.size() > at + 4 && (z[at + 4] & 0x04) != 0;
}

Bytes one_shot(uint32_t codec, uint32_t flags, const Bytes &in) {
  qb_encoder_options o = {QB_ENCODER_OPTIONS_SIZE, codec, QB_LEVEL_DEFAULT,
                          flags};
  uint64_t bound = 0;
  EXPECT_EQ(qb_compress_bound(codec, QB_LEVEL_DEFAULT, in.size(), &bound),
            QB_OK);
  Bytes out(bound);
  uint64_t written = 0;
  EXPECT_EQ(qb_compress_one(&o, in.data(), in.size(), out.data(), bound,
                            &written),
            QB_OK);
  out.resize(written);
  return out;
}

// The stream in small output steps, so that the library's streaming calls
// write the frame; `reset_from` (when not null) is the options the encoder
// is created with, reset to `flags` before the input.
Bytes streamed(uint32_t codec, uint32_t flags, const Bytes &in,
               const uint32_t *reset_from = nullptr) {
  qb_encoder_options o = {QB_ENCODER_OPTIONS_SIZE, codec, QB_LEVEL_DEFAULT,
                          reset_from ? *reset_from : flags};
  qb_encoder *e = nullptr;
  EXPECT_EQ(qb_encoder_new(&e, &o), QB_OK);
  if (!e) return {};
  if (reset_from) {
    o.flags = flags;
    EXPECT_EQ(qb_encoder_reset(e, &o), QB_OK);
  }
  Bytes out(in.size() + 4096);
  qb_io io = {in.data(), in.size(), 0, out.data(), 0, 0};
  qb_status s = QB_OK;
  for (int i = 0; i < 100000 && s != QB_STREAM_END; ++i) {
    io.dst_size = std::min<uint64_t>(io.dst_pos + 512, out.size());
    s = qb_encoder_process(e, &io, QB_FINISH);
    if (s != QB_NEED_OUTPUT && s != QB_OK && s != QB_STREAM_END) break;
  }
  EXPECT_EQ(s, QB_STREAM_END);
  out.resize(io.dst_pos);
  qb_encoder_free(e);
  return out;
}

Bytes decoded(uint32_t codec, const Bytes &z, uint64_t size) {
  qb_decoder_options o = {QB_DECODER_OPTIONS_SIZE, codec, 0, 0,
                          QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED,
                          0};
  Bytes out(size + 1);
  uint64_t written = 0;
  EXPECT_EQ(qb_decompress_one(&o, z.data(), z.size(), out.data(), out.size(),
                              &written),
            QB_OK);
  out.resize(written);
  return out;
}

class Checksum : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Checksum, FlagLeavesItOutOnEveryPath) {
  const uint32_t codec = GetParam();
  const Bytes in = qbframes::text(300000);
  const uint32_t none = 0, off = QB_ENCODE_NO_CHECKSUM;
  struct Case {
    const char *what;
    Bytes with, without;
  } cases[] = {
      {"whole buffer", one_shot(codec, none, in), one_shot(codec, off, in)},
      {"stream", streamed(codec, none, in), streamed(codec, off, in)},
      {"reset", streamed(codec, none, in, &off), streamed(codec, off, in, &none)},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(checksum_bit(c.with)) << c.what;
    EXPECT_FALSE(checksum_bit(c.without)) << c.what;
    EXPECT_EQ(c.with.size(), c.without.size() + 4) << c.what;
    EXPECT_EQ(decoded(codec, c.with, in.size()), in) << c.what;
    EXPECT_EQ(decoded(codec, c.without, in.size()), in) << c.what;
  }
  // The same frame however it was written.
  EXPECT_EQ(cases[0].without, cases[1].without);
  EXPECT_EQ(cases[1].without, cases[2].without);
  EXPECT_EQ(cases[1].with, cases[2].with);
}

INSTANTIATE_TEST_SUITE_P(Frames, Checksum,
                         ::testing::Values(QB_CODEC_ZSTD, QB_CODEC_LZ4_FRAME));

TEST(ChecksumFrames, SeekTableWithoutChecksumsHasEightByteEntries) {
  const Bytes in = qbframes::text(200000);
  const uint64_t frame = 65536, count = 4;
  for (uint32_t flags : {0u, QB_ENCODE_NO_CHECKSUM}) {
    const Bytes z = qbframes::encode(QB_CODEC_ZSTD, frame, in, 2, flags);
    ASSERT_GT(z.size(), 17u);
    const uint64_t entry = flags ? 8 : 12;
    EXPECT_EQ(qb_int_seek_entry(flags), entry);
    // Footer: count, descriptor, magic; header: magic, size.
    const uint8_t *foot = z.data() + z.size() - 9;
    EXPECT_EQ(qb_int_le(foot, 4), count);
    EXPECT_EQ(foot[4], flags ? 0x00 : 0x80);
    const uint8_t *head = foot - entry * count - 8;
    EXPECT_EQ(qb_int_le(head + 4, 4), entry * count + 9);
    EXPECT_EQ(checksum_bit(z), flags == 0);
    EXPECT_EQ(decoded(QB_CODEC_ZSTD, z, in.size()), in);
  }
  const Bytes lz4 = qbframes::encode(QB_CODEC_LZ4_FRAME, frame, in, 2,
                                     QB_ENCODE_NO_CHECKSUM);
  EXPECT_FALSE(checksum_bit(lz4));
  EXPECT_EQ(decoded(QB_CODEC_LZ4_FRAME, lz4, in.size()), in);
}

// zlib and gzip carry their checksums whatever the flag says (the R
// functions refuse checksum = FALSE for them instead).
TEST(ChecksumFrames, MandatoryChecksumsStay) {
  const Bytes in = qbframes::text(10000);
  for (uint32_t codec : {QB_CODEC_ZLIB, QB_CODEC_GZIP}) {
    EXPECT_EQ(one_shot(codec, QB_ENCODE_NO_CHECKSUM, in), one_shot(codec, 0, in))
        << codec;
  }
}

}  // namespace
