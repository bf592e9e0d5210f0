// Dictionaries of the lz4-block codec: blocks python3-lz4 made with the
// bytes of zstd-cli.dict as their history (tests/testthat/fixtures/dict/
// make.sh), round trips through the stream encoder and the whole-buffer
// driver, whose kept coders forget a dictionary between calls, and a
// library without partial decoding with a dictionary.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/quibra_int.h"
#include "helpers/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fixture(const std::string &name) {
  return qbfixture::read("../../testthat/fixtures/dict", name);
}

// Line `k` (from 1) of records.txt.
Bytes record(int k) {
  const Bytes all = fixture("records.txt");
  Bytes line;
  int at = 1;
  for (uint8_t c : all) {
    if (c == '\n') {
      if (at++ == k) return line;
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return line;
}

struct Dict {
  qb_int_zdict *d = nullptr;
  explicit Dict(const Bytes &b) {
    EXPECT_EQ(qb_int_zdict_new(b.data(), b.size(), &d), QB_OK);
  }
  ~Dict() { qb_int_zdict_release(d); }
};

// Decodes a block with the dictionary (null: none), given in three-byte
// pieces; expected: the content size, or 0 for unknown.
qb_status decode(const Bytes &z, qb_int_zdict *dict, uint64_t expected,
                 Bytes *out) {
  qb_decoder_options o = {QB_DECODER_OPTIONS_SIZE, QB_CODEC_LZ4_BLOCK, 0, 0,
                          expected ? QB_DECODE_EXPECTED_SIZE : 0u, expected};
  qb_decoder *dec = nullptr;
  EXPECT_EQ(qb_decoder_new(&dec, &o), QB_OK);
  qb_int_zdict *one[1] = {dict};
  const qb_int_zdicts set = {one, dict ? 1u : 0u};
  EXPECT_EQ(qb_int_decoder_set_dicts(dec, &set), QB_OK);
  out->assign(4096, 0);
  qb_io io = {z.data(), 0, 0, out->data(), out->size(), 0};
  qb_status st = QB_NEED_INPUT;
  while (st == QB_NEED_INPUT) {
    io.src_size = io.src_size + 3 < z.size() ? io.src_size + 3 : z.size();
    st = qb_decoder_process(dec, &io,
                            io.src_size == z.size() ? QB_FINISH : QB_RUN);
  }
  out->resize(io.dst_pos);
  qb_decoder_free(dec);
  return st;
}

TEST(Lz4BlockDict, Decode_Python3Lz4BlocksWithTheDictionarysBytes) {
  Dict cli(fixture("zstd-cli.dict"));
  for (int k : {501, 502, 503}) {
    const Bytes z = fixture("lz4-cli-" + std::to_string(k) + ".lz4b");
    const Bytes want = record(k);
    Bytes out;
    EXPECT_EQ(decode(z, cli.d, 0, &out), QB_STREAM_END) << k;
    EXPECT_EQ(out, want) << k;
    EXPECT_EQ(decode(z, cli.d, want.size(), &out), QB_STREAM_END) << k;
    EXPECT_EQ(out, want) << k;
    // The block refers back before its start: without the dictionary that
    // is malformed.
    EXPECT_EQ(decode(z, nullptr, 0, &out), QB_ERR_INVALID_DATA) << k;
  }
}

TEST(Lz4BlockDict, Encode_StreamAndWholeDriverRoundTripAndForgetTheDictionary) {
  Dict cli(fixture("zstd-cli.dict"));
  qb_int_zdict *one[1] = {cli.d};
  const qb_int_zdicts set = {one, 1};
  const Bytes src = record(560);
  qb_int_whole *w = qb_int_whole_new();
  ASSERT_NE(w, nullptr);
  for (int32_t level : {QB_LEVEL_DEFAULT, 1, 9, 12, -3}) {
    qb_encoder_options eo = {QB_ENCODER_OPTIONS_SIZE, QB_CODEC_LZ4_BLOCK,
                             level, 0};
    qb_encoder *enc = nullptr;
    ASSERT_EQ(qb_encoder_new(&enc, &eo), QB_OK);
    ASSERT_EQ(qb_int_encoder_set_dict(enc, cli.d), QB_OK);
    Bytes z(1024);
    qb_io io = {src.data(), src.size(), 0, z.data(), z.size(), 0};
    ASSERT_EQ(qb_encoder_process(enc, &io, QB_FINISH), QB_STREAM_END);
    z.resize(io.dst_pos);
    qb_encoder_free(enc);
    Bytes out;
    EXPECT_EQ(decode(z, cli.d, 0, &out), QB_STREAM_END) << level;
    EXPECT_EQ(out, src) << level;

    // The whole driver makes the same block with the dictionary, and a
    // plain one after it is unset (its kept encoder forgets it).
    Bytes z2(1024), back(src.size());
    uint64_t n = 0, m = 0;
    qb_int_whole_set_dicts(w, &set);
    ASSERT_EQ(qb_int_whole_encode_into(w, &eo, src.data(), src.size(),
                                       z2.data(), z2.size(), &n), QB_OK);
    EXPECT_EQ(Bytes(z2.begin(), z2.begin() + n), z) << level;
    qb_decoder_options dopt = {QB_DECODER_OPTIONS_SIZE, QB_CODEC_LZ4_BLOCK,
                               0, 0, 0, 0};
    EXPECT_EQ(qb_int_whole_decode_into(w, &dopt, z2.data(), n, back.data(),
                                       back.size(), &m), QB_OK);
    EXPECT_EQ(back, src) << level;
    qb_int_whole_set_dicts(w, nullptr);
    ASSERT_EQ(qb_int_whole_encode_into(w, &eo, src.data(), src.size(),
                                       z2.data(), z2.size(), &n), QB_OK);
    EXPECT_GT(n, z.size()) << level;
    EXPECT_EQ(qb_int_whole_decode_into(w, &dopt, z2.data(), n, back.data(),
                                       back.size(), &m), QB_OK);
    EXPECT_EQ(back, src) << level;
  }
  qb_int_whole_free(w);
}

TEST(Lz4BlockDict, Decode_WithoutPartialDecodingOnlyTheSizedBlockDecodes) {
  Dict cli(fixture("zstd-cli.dict"));
  const Bytes z = fixture("lz4-cli-501.lz4b");
  const Bytes want = record(501);
  EXPECT_EQ(qb_int_lz4b_set_test_no_partial_dict(1), 0);
  EXPECT_EQ(qb_int_lz4b_dict_any_size(), 0);
  Bytes out;
  EXPECT_EQ(decode(z, cli.d, 0, &out), QB_ERR_UNSUPPORTED);
  EXPECT_EQ(decode(z, cli.d, want.size(), &out), QB_STREAM_END);
  EXPECT_EQ(out, want);
  // Without a dictionary nothing changes.
  const Bytes plain_src = record(10);
  Bytes plain(256);
  uint64_t n = 0;
  qb_encoder_options eo = {QB_ENCODER_OPTIONS_SIZE, QB_CODEC_LZ4_BLOCK,
                           QB_LEVEL_DEFAULT, 0};
  ASSERT_EQ(qb_compress_one(&eo, plain_src.data(), plain_src.size(),
                            plain.data(), plain.size(), &n), QB_OK);
  plain.resize(n);
  EXPECT_EQ(decode(plain, nullptr, 0, &out), QB_STREAM_END);
  EXPECT_EQ(out, plain_src);
  EXPECT_EQ(qb_int_lz4b_set_test_no_partial_dict(0), 1);
  EXPECT_EQ(qb_int_lz4b_dict_any_size(), 1);
}

}  // namespace
