// Malformed zstd frames that older libzstd releases decode to garbage, and a
// valid one they refuse (frames in helpers/zstd_frames.h).  With a library
// older than 1.5.7 the cases are skipped, naming the version linked.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "helpers/test_codecs.h"
#include "helpers/zstd_frames.h"

namespace {

TEST(ZstdDefects, MalformedFramesAreErrorsAndValidOnesDecode) {
  if (ZSTD_versionNumber() < 10507)
    GTEST_SKIP() << "libzstd " << ZSTD_versionString()
                 << " decodes some malformed frames; 1.5.7 or later is needed";
  const qb_decoder_options opts = qbt::DecOpts(QB_CODEC_ZSTD);
  for (const qbt::ZstdDefectCase &c : qbt::ZstdDefectCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(4096);
    uint64_t written = 0;
    const qb_status s = qb_decompress_one(&opts, c.frame.data(), c.frame.size(),
                                          out.data(), out.size(), &written);
    if (c.valid) {
      ASSERT_EQ(s, QB_OK) << qb_status_string(s);
      out.resize(written);
      EXPECT_EQ(out, c.content);
    } else {
      EXPECT_EQ(s, QB_ERR_INVALID_DATA) << qb_status_string(s);
    }
  }
}

}  // namespace
