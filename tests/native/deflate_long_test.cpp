// Long deflate-family tests, run only with QB_LONG_TESTS=1 in the
// environment (they move more than 4 GiB through zlib).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate_test_util.h"

namespace {

using qbtest::Bytes;

bool long_tests_enabled() {
  const char *v = std::getenv("QB_LONG_TESTS");
  return v && std::strcmp(v, "1") == 0;
}

// Decodes a gzip stream, discarding the output; returns the final status and
// stores the number of bytes produced.
qb_status decode_counting(const Bytes &gz, uint64_t *produced) {
  qb_decoder_options o = qbtest::decoder_options(QB_CODEC_GZIP,
                                                 QB_DECODE_REJECT_TRAILING);
  qb_decoder *d = nullptr;
  EXPECT_EQ(qb_decoder_new(&d, &o), QB_OK);
  std::vector<uint8_t> window(1 << 20);
  uint64_t src_pos = 0;
  *produced = 0;
  qb_status s = QB_OK;
  do {
    qb_io io{gz.data(), gz.size(), src_pos, window.data(), window.size(), 0};
    s = qb_decoder_process(d, &io, QB_FINISH);
    src_pos = io.src_pos;
    *produced += io.dst_pos;
  } while (s == QB_NEED_OUTPUT);
  qb_decoder_free(d);
  return s;
}

// A gzip member of 2^32 + 5 bytes carries ISIZE 5 (its size modulo 2^32);
// the decoder accepts it, and refuses an ISIZE off by one.
TEST(DeflateLong, GzipIsizeBeyondFourGiB) {
  if (!long_tests_enabled()) GTEST_SKIP() << "set QB_LONG_TESTS=1 to run";
  const uint64_t total = (uint64_t{1} << 32) + 5;
  const std::vector<uint8_t> zeros(1 << 20, 0);

  qb_encoder_options eo{sizeof eo, QB_CODEC_GZIP, 1, 0};
  qb_encoder *e = nullptr;
  ASSERT_EQ(qb_encoder_new(&e, &eo), QB_OK);
  Bytes gz;
  uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  uint64_t fed = 0;
  qb_status s = QB_OK;
  while (s != QB_STREAM_END) {
    const uint64_t n = std::min<uint64_t>(zeros.size(), total - fed);
    const int32_t mode = fed + n == total ? QB_FINISH : QB_RUN;
    qb_io io{zeros.data(), n, 0, nullptr, 0, 0};
    do {
      const size_t base = gz.size();
      gz.resize(base + (1 << 16));
      io.dst = gz.data() + base;
      io.dst_size = 1 << 16;
      io.dst_pos = 0;
      s = qb_encoder_process(e, &io, mode);
      gz.resize(base + io.dst_pos);
      ASSERT_TRUE(QB_IS_PROGRESS(s)) << s;
    } while (s == QB_NEED_OUTPUT);
    ASSERT_EQ(io.src_pos, n);
    crc = static_cast<uint32_t>(crc32(crc, zeros.data(), static_cast<uInt>(n)));
    fed += n;
  }
  qb_encoder_free(e);

  const uint8_t *t = gz.data() + gz.size() - 8;
  EXPECT_EQ(t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24), crc);
  EXPECT_EQ(t[4], 5);
  EXPECT_EQ(t[5] | t[6] | t[7], 0);

  uint64_t produced = 0;
  EXPECT_EQ(decode_counting(gz, &produced), QB_STREAM_END);
  EXPECT_EQ(produced, total);

  gz[gz.size() - 4] = 6;
  EXPECT_EQ(decode_counting(gz, &produced), QB_ERR_CHECKSUM);
}

}  // namespace
