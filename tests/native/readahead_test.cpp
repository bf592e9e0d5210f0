// Decoding ahead of the reader: the bytes, the end and the failures of the
// pump run on the calling thread, whatever the sizes of the reads (the
// output of the call that fails is kept back); a reader that stops early
// stops the thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quibra_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(size_t n) {
  Bytes b(n);
  uint32_t x = 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>("abcdefgh \n"[(x >> 16) % 10]);
  }
  return b;
}

Bytes Zstd(const Bytes &in) {
  uint64_t bound = 0;
  EXPECT_EQ(qb_compress_bound(QB_CODEC_ZSTD, QB_LEVEL_DEFAULT, in.size(),
                              &bound),
            QB_OK);
  Bytes out(bound);
  qb_encoder_options o = {QB_ENCODER_OPTIONS_SIZE, QB_CODEC_ZSTD,
                          QB_LEVEL_DEFAULT, 0};
  uint64_t written = 0;
  EXPECT_EQ(qb_compress_one(&o, in.data(), in.size(), out.data(), out.size(),
                            &written),
            QB_OK);
  out.resize(written);
  return out;
}

struct Result {
  qb_status status;
  Bytes out;
  uint64_t total_out;  // the stream's, once the thread has stopped
};

// Reads everything in reads of `piece` bytes (0: the blocks lent by
// take, every other one followed by a read); stops after `most` bytes
// (0: never).
Result ReadAll(const Bytes &data, uint64_t max_output, uint64_t piece,
               uint64_t most = 0) {
  qb_int_stream_settings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.codec_id = QB_CODEC_ZSTD;
  settings.max_output = max_output;
  settings.flags = QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
  settings.threads = 1;
  qb_int_stream s;
  EXPECT_EQ(qb_int_stream_open(&s, &settings), QB_OK);
  qb_int_pump p;
  std::memset(&p, 0, sizeof p);
  p.stream = &s;
  p.src = data.data();
  p.src_size = data.size();
  p.src_end = 1;
  p.finish = 1;
  qb_int_readahead *ra = nullptr;
  EXPECT_EQ(qb_int_readahead_start(&ra, &p), QB_OK);
  Result r;
  Bytes buf(piece ? piece : 1000);
  for (int turn = 0;; ++turn) {
    uint64_t got = 0;
    const uint8_t *lent = nullptr;
    qb_status st;
    if (piece == 0 && turn % 2 == 0) {
      st = qb_int_readahead_take(ra, &lent, &got, 20);
      if (st == QB_OK) {
        r.out.insert(r.out.end(), lent, lent + got);
        EXPECT_GT(got, 0u);
        continue;
      }
    } else {
      st = qb_int_readahead_read(ra, buf.data(), buf.size(), &got, 20);
    }
    if (st == QB_NEED_INPUT) continue;
    if (st != QB_OK) {
      r.status = st;
      break;
    }
    EXPECT_GT(got, 0u);
    r.out.insert(r.out.end(), buf.begin(), buf.begin() + got);
    if (most != 0 && r.out.size() >= most) {
      r.status = QB_OK;
      break;
    }
  }
  qb_int_readahead_stop(ra);
  r.total_out = s.total_out;
  qb_int_stream_close(&s);
  return r;
}

TEST(Readahead, SameBytesAndEndsAsTheStream) {
  const Bytes plain = Text(20u << 20);
  const Bytes z = Zstd(plain);
  for (uint64_t piece :
       {uint64_t{0}, uint64_t{1}, uint64_t{4099}, uint64_t{3u << 20}}) {
    if (piece == 1) {
      // Byte by byte: the first MiBs, then the reader stops early.
      const Result r = ReadAll(z, 0, piece, 3u << 20);
      ASSERT_EQ(r.out.size(), 3u << 20);
      EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), plain.begin()));
      continue;
    }
    const Result r = ReadAll(z, 0, piece);
    EXPECT_EQ(r.status, QB_STREAM_END) << piece;
    EXPECT_TRUE(r.out == plain) << piece;
  }
}

TEST(Readahead, FailuresComeAfterTheBytesBeforeThem) {
  const Bytes plain = Text(5u << 20);
  const Bytes z = Zstd(plain);
  struct Case {
    std::string name;
    Bytes data;
    uint64_t max_output;
    qb_status status;
  };
  Bytes trailing = z;
  trailing.push_back(0);
  const Case cases[] = {
      {"cut", Bytes(z.begin(), z.end() - 100), 0, QB_ERR_TRUNCATED},
      {"trailing", trailing, 0, QB_ERR_TRAILING},
      {"limit", z, (3u << 20) + 5, QB_ERR_OUTPUT_LIMIT},
  };
  for (const Case &c : cases) {
    for (uint64_t piece : {uint64_t{0}, uint64_t{65536}}) {
      const Result r = ReadAll(c.data, c.max_output, piece);
      EXPECT_EQ(r.status, c.status) << c.name << piece;
      ASSERT_LE(r.out.size(), plain.size()) << c.name;
      EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), plain.begin()))
          << c.name << piece;
      EXPECT_LE(r.out.size(), r.total_out) << c.name;
      if (c.status == QB_ERR_OUTPUT_LIMIT)
        EXPECT_EQ(r.total_out, c.max_output);
      if (c.status == QB_ERR_TRAILING) EXPECT_EQ(r.total_out, plain.size());
    }
  }
}

}  // namespace
