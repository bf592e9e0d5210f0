// Independent frames in the core: the encoder's frames and tails, the
// parallel decoder against the input, cancelled jobs, and the frame index
// of seekable inputs with damaged seek tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quibra_int.h"
#include "helpers/frames.h"

namespace {

// Runs the core's independent-frame encoder, parallel decoder and frame index over generated text
// and compares sizes, offsets and bytes with that input. The round-trip test encodes and then goes
// through decode(), which plans, starts, waits for and ends one job. The seek and locate tests
// wrap the encoded bytes in a memory source and query that, first intact and then with single
// bytes changed. Codecs must be registered before any of this, so the fixture does it, and the
// registry is the one state the tests share.
class IndependentFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qb_int_registry_count() == 0)
      ASSERT_EQ(qb_int_register_builtin_codecs(), QB_OK);
  }
};

using qbframes::encode;
using qbframes::text;

qb_decoder_options options(uint32_t codec) {
  return qb_decoder_options{QB_DECODER_OPTIONS_SIZE, codec, 0, 0,
                            QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED,
                            0};
}

// Parallel decoding of a planned input; the status of the job.
qb_status decode(uint32_t codec, const std::vector<uint8_t> &z, int threads,
                 std::vector<uint8_t> *out) {
  qb_decoder_options o = options(codec);
  uint64_t size = 0, frames = 0;
  int32_t unknown = 0;
  // The plan comes first because it yields the total output size, and the buffer must have that
  // size before the job starts writing into it.
  qb_status st = qb_int_frames_decode_plan(&o, 0, z.data(), z.size(), &size,
                                           &frames, &unknown);
  if (st != QB_OK) return st;
  out->assign(size, 0);
  qb_int_par *job = qb_int_frames_decode_start(
      &o, 0, threads, z.data(), z.size(), out->data(), size, &st);
  // With no job there is nothing to wait for or end; the reason is in st, filled in by the start
  // call.
  if (!job) return st;
  while (!qb_int_par_wait(job, 10)) {
  }
  uint64_t written = 0;
  st = qb_int_par_end(job, &written);
  // Here the planned buffer did not suffice: written holds the size needed and the job is still
  // alive. Its output is copied into the resized buffer, and only then is the job cancelled.
  // Returning QB_STREAM_END gives callers one success value for both paths.
  if (st == QB_NEED_OUTPUT) {
    out->assign(written, 0);
    qb_int_par_copy(job, out->data());
    qb_int_par_cancel(job);
    return QB_STREAM_END;
  }
  return st;
}

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  // Goes from the last byte down, so p[0] ends up lowest: bytes 1B 00 give 27. n may be at most 8.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST_F(IndependentFrames, EncodedFramesDecodeInParallelWithTheSameBytesForAnyThreads) {
  const std::vector<uint8_t> in = text(300000);
  struct Row {
    uint32_t codec;
    // Sizes that do not divide the input leave a short last frame: 300000 at 40000 is seven full
    // frames and one of 20000.
    uint64_t frame_size;
  } rows[] = {{QB_CODEC_ZSTD, 40000},
              {QB_CODEC_GZIP, QB_INT_BGZF_MAX_INPUT},
              {QB_CODEC_LZ4_FRAME, 65536}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.codec);
    const std::vector<uint8_t> one = encode(row.codec, row.frame_size, in, 1);
    EXPECT_EQ(encode(row.codec, row.frame_size, in, 3), one);
    std::vector<uint8_t> out;
    ASSERT_EQ(decode(row.codec, one, 2, &out), QB_STREAM_END);
    EXPECT_EQ(out, in);
    // The serial one-shot decoder reads it too.
    std::vector<uint8_t> serial(in.size());
    uint64_t written = 0;
    const qb_decoder_options o = options(row.codec);
    EXPECT_EQ(qb_decompress_one(&o, one.data(), one.size(), serial.data(),
                                serial.size(), &written),
              QB_OK);
    EXPECT_EQ(written, in.size());
    EXPECT_EQ(serial, in);
  }
}

TEST_F(IndependentFrames, BgzfBlocksCarryTheirSizeAndEndWithTheMarker) {
  const std::vector<uint8_t> in = text(200000);
  const std::vector<uint8_t> z =
      encode(QB_CODEC_GZIP, QB_INT_BGZF_MAX_INPUT, in, 2);
  uint64_t at = 0, total = 0, blocks = 0;
  while (at < z.size()) {
    // 18 bytes reach through the block size field: 12 up to and including the extra length, 4 of
    // subfield header, 2 of value. Checked first so the reads below stay inside z.
    ASSERT_LE(at + 18, z.size());
    EXPECT_EQ(z[at + 3], 4);      // FEXTRA
    EXPECT_EQ(le(&z[at + 10], 2), 6u);
    EXPECT_EQ(z[at + 12], 'B');
    EXPECT_EQ(z[at + 13], 'C');
    // The field stores the block's size minus one, so 27 means 28 bytes.
    const uint64_t block = le(&z[at + 16], 2) + 1;
    // A gzip member ends with its uncompressed length, so the sum must equal the input; the end
    // marker adds 0.
    total += le(&z[at + block - 4], 4);
    at += block;
    blocks += 1;
  }
  EXPECT_EQ(at, z.size());
  EXPECT_EQ(total, in.size());
  EXPECT_EQ(blocks, 5u);  // four members and the empty end marker
  // The size test keeps the subtraction from wrapping on a short output, which then fails as 0
  // against 27.
  EXPECT_EQ(z.size() >= 28 ? le(&z[z.size() - 28 + 16], 2) : 0, 27u);
}

TEST_F(IndependentFrames, CancelledJobsStopAndFreeEverything) {
  // 2097152 bytes in frames of 65536 make 32 frames, enough work for the cancel to arrive while
  // some is pending.
  const std::vector<uint8_t> in = text(1 << 21);
  uint64_t room = 0;
  ASSERT_EQ(qb_int_frames_room(QB_CODEC_ZSTD, 19, 0, 65536, in.size(), &room),
            QB_OK);
  std::vector<uint8_t> out(room);
  qb_status st;
  qb_int_par *job = qb_int_frames_encode_start(
      QB_CODEC_ZSTD, 19, 0, 2, 65536, in.data(), in.size(), out.data(), room, &st);
  ASSERT_NE(job, nullptr);
  qb_int_par_cancel(job);  // leaks and races are the sanitizers' to find
}

TEST_F(IndependentFrames, SeekTablesIndexTheFramesAndRangesDecodeThem) {
  const std::vector<uint8_t> in = text(100000);
  const std::vector<uint8_t> z = encode(QB_CODEC_ZSTD, 30000, in, 2);
  void *holder = nullptr;
  qb_int_source s = qb_int_source_memory(z.data(), z.size(), &holder);
  uint32_t codec = 0;
  std::vector<qb_int_frame_entry> seen;
  ASSERT_EQ(qb_int_frames_visit(
                &s, &codec,
                [](void *c, const qb_int_frame_entry *f) {
                  static_cast<std::vector<qb_int_frame_entry> *>(c)->push_back(*f);
                  return 0;
                },
                &seen),
            QB_OK);
  EXPECT_EQ(codec, QB_CODEC_ZSTD);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].d_off, 90000u);
  EXPECT_EQ(seen[3].d_size, 10000u);
  uint64_t n = 0;
  // A null output asks only for the length. The range 29990 to 30010 takes ten bytes from each
  // side of the frame boundary at 30000.
  ASSERT_EQ(qb_int_frames_range(&s, 29990, 20, nullptr, &n), QB_OK);
  ASSERT_EQ(n, 20u);
  std::vector<uint8_t> part(n);
  ASSERT_EQ(qb_int_frames_range(&s, 29990, 20, part.data(), &n), QB_OK);
  EXPECT_EQ(0, std::memcmp(part.data(), in.data() + 29990, 20));

  // Damaged tables: count, an entry's compressed size, the descriptor.
  const size_t foot = z.size() - 9, entries = foot - 12 * 4;
  // The footer's 9 bytes are a 4-byte count, the descriptor and a 4-byte magic; each 12-byte entry
  // holds compressed size, output size and checksum. So entries + 6 is the third byte of frame 0's
  // output size, turning 30000 into 1078576.
  struct Damage {
    size_t at;
    uint8_t value;
  } damages[] = {{foot + 3, 0x7f}, {foot, 5}, {entries + 1, 0xff},
                 {entries + 6, 0x10}, {foot + 4, 0x84}};
  for (const Damage &d : damages) {
    std::vector<uint8_t> bad = z;
    bad[d.at] = d.value;
    qb_int_source b = qb_int_source_memory(bad.data(), bad.size(), &holder);
    uint64_t len = 0;
    qb_status st = qb_int_frames_range(&b, 0, 100000, nullptr, &len);
    // Damage may surface in the length query or only while decoding, so both stages feed the one
    // status checked.
    if (st == QB_OK) {
      std::vector<uint8_t> o(len);
      st = qb_int_frames_range(&b, 0, len, o.data(), &len);
    }
    EXPECT_EQ(st, QB_ERR_INVALID_DATA) << d.at;
  }
}

TEST_F(IndependentFrames, LocateFindsTheFrameHoldingAnOffset) {
  const std::vector<uint8_t> in = text(100000);
  void *holder = nullptr;
  for (uint32_t codec : {QB_CODEC_ZSTD, QB_CODEC_GZIP}) {
    const std::vector<uint8_t> z = encode(codec, 30000, in, 1);
    qb_int_source s = qb_int_source_memory(z.data(), z.size(), &holder);
    ASSERT_EQ(qb_int_frames_verify(&s), QB_OK);
    struct Case {
      uint64_t offset, d_off, d_size;
    } cases[] = {{0, 0, 30000},          {29999, 0, 30000},
                 {30000, 30000, 30000},  {99999, 90000, 10000},
                 {100000, 100000, 0},    {UINT64_MAX, 100000, 0}};
    // Depends on the order of cases: the row for 99999 sets it from the last frame with output
    // before the two rows past the end compare with it.
    uint64_t last_end = 0;
    for (const Case &c : cases) {
      uint32_t found = 0;
      qb_int_frame_entry f;
      ASSERT_EQ(qb_int_frames_locate(&s, c.offset, &found, &f), QB_OK);
      EXPECT_EQ(found, codec);
      EXPECT_EQ(f.d_off, c.d_off) << c.offset;
      EXPECT_EQ(f.d_size, c.d_size) << c.offset;
      if (c.d_size != 0) last_end = f.c_off + f.c_size;
      // Past the end: an empty frame after the last one that has output.
      if (c.d_size == 0) EXPECT_GE(f.c_off, last_end);
    }
  }
  // An entry that lies about its frame's size: every entry up to the
  // offset is checked, so only offsets before it are reached.
  const std::vector<uint8_t> z = encode(QB_CODEC_ZSTD, 30000, in, 1);
  std::vector<uint8_t> bad = z;
  const size_t first_entry = z.size() - 9 - 12 * 4;
  bad[first_entry + 4] ^= 0x01;  // frame 0's output size, 30001
  qb_int_source b = qb_int_source_memory(bad.data(), bad.size(), &holder);
  uint32_t found = 0;
  qb_int_frame_entry f;
  EXPECT_EQ(qb_int_frames_locate(&b, 95000, &found, &f), QB_ERR_INVALID_DATA);
  // Offset 10 lies in frame 0, the damaged one, so no sound entry precedes it and even this lookup
  // fails.
  EXPECT_EQ(qb_int_frames_locate(&b, 10, &found, &f), QB_ERR_INVALID_DATA);
  EXPECT_EQ(qb_int_frames_verify(&b), QB_ERR_INVALID_DATA);
}

}  // namespace
