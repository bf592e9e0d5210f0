// The identity codec: its descriptor, its slots called directly, and the
// copy operation through the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "helpers/test_codecs.h"

namespace {

// Pins down a codec that copies bytes unchanged, first through the constants and function slots of
// its vtable, then through the public encoder, decoder and one-shot calls. The table of copy cases
// fixes what one process call does to a qb_io: how far both positions advance and which status
// comes back. The stream tests build on that by making several calls on one stream, where the
// caller keeps the positions and the mode decides whether the end is reported.
const qb_codec_vtable &kId = qb_int_codec_identity;

TEST(IdentityDescriptor, Values) {
  EXPECT_EQ(kId.struct_size, 160u);
  EXPECT_EQ(kId.id, QB_CODEC_IDENTITY);
  EXPECT_STREQ(kId.name, "identity");
  EXPECT_STREQ(kId.content_encoding, "identity");
  EXPECT_STREQ(kId.provider, "quibra");
  // The level range is the single value 0, yet the slots are not expected to enforce it: the bound
  // test below passes level 99 and still gets QB_OK.
  EXPECT_EQ(kId.level_min, 0);
  EXPECT_EQ(kId.level_max, 0);
  EXPECT_EQ(kId.level_default, 0);
  EXPECT_EQ(kId.flags, 7u);
  EXPECT_EQ(kId.magic, nullptr);
  EXPECT_EQ(kId.magic_len, 0u);
  EXPECT_EQ(kId.magic_offset, 0u);
  EXPECT_EQ(kId.sniff, nullptr);
  EXPECT_EQ(kId.level_fast, 0);
  EXPECT_EQ(kId.level_best, 0);
  // The slots have different function types, so each is cast to a plain pointer to let one loop
  // check them all.
  for (const void *slot :
       {(const void *)kId.encoder_new, (const void *)kId.encoder_process,
        (const void *)kId.encoder_reset, (const void *)kId.encoder_free,
        (const void *)kId.decoder_new, (const void *)kId.decoder_process,
        (const void *)kId.decoder_reset, (const void *)kId.decoder_free,
        (const void *)kId.compress_bound})
    EXPECT_NE(slot, nullptr);
}

TEST(IdentitySlots, SharedPlaceholderState) {
  qb_encoder_options eo = qbt::EncOpts(QB_CODEC_IDENTITY);
  qb_decoder_options dopt = qbt::DecOpts(QB_CODEC_IDENTITY);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(kId.encoder_new(&a, &eo), QB_OK);
  ASSERT_EQ(kId.encoder_new(&b, nullptr), QB_OK) << "options are ignored";
  ASSERT_EQ(kId.decoder_new(&c, &dopt), QB_OK);
  EXPECT_NE(a, nullptr);
  // Encoder and decoder hand out the same non-null pointer, so the state can hold nothing that
  // belongs to one stream.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(kId.encoder_new(nullptr, &eo), QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kId.decoder_new(nullptr, &dopt), QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kId.encoder_reset(a, &eo), QB_OK);
  EXPECT_EQ(kId.decoder_reset(c, &dopt), QB_OK);
  kId.encoder_free(a);
  kId.decoder_free(c);
  kId.encoder_free(a);  // never really freed: harmless twice
}

TEST(IdentitySlots, BoundIsTheSourceSize) {
  for (uint64_t n : {UINT64_C(0), UINT64_C(1), UINT64_C(65536), UINT64_MAX}) {
    // The level must not affect the bound, whether it is in range, the default marker or far
    // outside the range.
    for (int32_t level : {0, QB_LEVEL_DEFAULT, 99}) {
      // Starts at a value that is none of the sizes tried, so a slot that returns QB_OK without
      // writing the result fails even for n = 0.
      uint64_t out = 7;
      EXPECT_EQ(kId.compress_bound(level, n, &out), QB_OK);
      // The bound adds no overhead, which is why UINT64_MAX is a valid size here and cannot
      // overflow.
      EXPECT_EQ(out, n);
    }
  }
  EXPECT_EQ(kId.compress_bound(0, 5, nullptr), QB_ERR_INVALID_ARGUMENT);
  uint64_t out = 0;
  // The public function, given the codec's id, must agree with the slot.
  EXPECT_EQ(qb_compress_bound(QB_CODEC_IDENTITY, 0, 12345, &out), QB_OK);
  EXPECT_EQ(out, 12345u);
}

// ---- the copy operation ------------------------------------------------------

struct CopyCase {
  const char *name;
  uint64_t src_size, src_pos;  // input bytes "0123456789..." of src_size
  // dst_size is the end of the buffer, not the space left: the room is dst_size - dst_pos, so 8
  // and 2 leave 6 bytes.
  uint64_t dst_size, dst_pos;
  // Replace only the pointer and keep the sizes, so a row can pair a null pointer with a non-zero
  // size.
  bool null_src, null_dst;
  int32_t mode;
  qb_status status;
  uint64_t copied;  // bytes moved (both positions advance by it)
};

// Test listings show the case name.
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

// The copy length is the smaller of the input left and the room left. Input still left gives
// QB_NEED_OUTPUT; otherwise QB_FINISH gives QB_STREAM_END, and QB_RUN and QB_FLUSH give
// QB_NEED_INPUT, even when the output is full too. In rest_of_ten, 10 - 4 input bytes meet 8 - 2
// bytes of room, so 6 move and the stream ends. A null pointer is an error only if bytes would
// have to move through it, hence no_room_null_dst succeeds in asking for output.
const CopyCase kCopies[] = {
    {"empty_finish_null_dst", 0, 0, 0, 0, true, true, QB_FINISH,
     QB_STREAM_END, 0},
    {"empty_run", 0, 0, 8, 0, true, false, QB_RUN, QB_NEED_INPUT, 0},
    {"empty_flush", 0, 0, 8, 0, true, false, QB_FLUSH, QB_NEED_INPUT, 0},
    {"ten_into_four", 10, 0, 4, 0, false, false, QB_RUN, QB_NEED_OUTPUT, 4},
    {"ten_into_four_finish", 10, 0, 4, 0, false, false, QB_FINISH,
     QB_NEED_OUTPUT, 4},
    {"rest_of_ten", 10, 4, 8, 2, false, false, QB_FINISH, QB_STREAM_END, 6},
    {"all_under_run", 10, 0, 10, 0, false, false, QB_RUN, QB_NEED_INPUT, 10},
    {"all_under_flush", 10, 0, 20, 0, false, false, QB_FLUSH, QB_NEED_INPUT,
     10},
    {"all_under_finish", 10, 0, 10, 0, false, false, QB_FINISH,
     QB_STREAM_END, 10},
    {"no_room", 3, 0, 5, 5, false, false, QB_FINISH, QB_NEED_OUTPUT, 0},
    {"no_room_null_dst", 3, 0, 0, 0, false, true, QB_RUN, QB_NEED_OUTPUT, 0},
    {"input_consumed_null_src", 0, 0, 4, 0, true, false, QB_FINISH,
     QB_STREAM_END, 0},
    {"src_pos_beyond_size", 3, 4, 8, 0, false, false, QB_RUN,
     QB_ERR_INVALID_ARGUMENT, 0},
    {"dst_pos_beyond_size", 3, 0, 8, 9, false, false, QB_RUN,
     QB_ERR_INVALID_ARGUMENT, 0},
    {"null_src_with_bytes_to_copy", 3, 0, 8, 0, true, false, QB_RUN,
     QB_ERR_INVALID_ARGUMENT, 0},
    {"null_dst_with_bytes_to_copy", 3, 0, 8, 0, false, true, QB_RUN,
     QB_ERR_INVALID_ARGUMENT, 0},
};

class IdentityCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(IdentityCopy, DirectCall) {
  const CopyCase &c = GetParam();
  // One spare byte keeps the buffer non-empty when src_size is 0, so the pointer is null only
  // where the row asks for it.
  std::vector<uint8_t> src = qbt::Bytes(c.src_size + 1, '0');
  // The spare byte at the end is a guard: it lies past dst_size and has to keep its '.'.
  std::vector<uint8_t> dst(c.dst_size + 1, '.');
  qb_io io{c.null_src ? nullptr : src.data(), c.src_size, c.src_pos,
           c.null_dst ? nullptr : dst.data(), c.dst_size, c.dst_pos};
  // Passes a null state, so the copy must work from the qb_io and the mode alone.
  EXPECT_EQ(kId.decoder_process(nullptr, &io, c.mode), c.status);
  const bool moved = c.status != QB_ERR_INVALID_ARGUMENT;
  // A rejected call must leave both positions as they were, including one that was already out of
  // range.
  EXPECT_EQ(io.src_pos, c.src_pos + (moved ? c.copied : 0));
  EXPECT_EQ(io.dst_pos, c.dst_pos + (moved ? c.copied : 0));
  EXPECT_EQ(io.src_size, c.src_size);
  EXPECT_EQ(io.dst_size, c.dst_size);
  if (c.copied > 0)
    EXPECT_EQ(std::memcmp(dst.data() + c.dst_pos, src.data() + c.src_pos,
                          c.copied),
              0);
  // The size test skips rows whose position lies past the guard: dst_pos 9 with dst_size 8 gives a
  // 9-byte vector, and dst[9] would be out of bounds.
  if (!c.null_dst && c.dst_pos + c.copied < dst.size())
    EXPECT_EQ(dst[c.dst_pos + c.copied], '.') << "nothing written beyond";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityCopy, ::testing::ValuesIn(kCopies),
    [](const ::testing::TestParamInfo<CopyCase> &info) {
      // The row's name becomes part of the test's name, so it must be unique in the table and free
      // of spaces and punctuation.
      return std::string(info.param.name);
    });

TEST(IdentityCopy, NullIoIsRejected) {
  EXPECT_EQ(kId.encoder_process(nullptr, nullptr, QB_RUN),
            QB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kId.decoder_process(nullptr, nullptr, QB_FINISH),
            QB_ERR_INVALID_ARGUMENT);
}

// ---- through the engine --------------------------------------------------------

TEST(IdentityStream, TenBytesThroughFourBytesOfRoom) {
  qbt::EncoderPtr enc = qbt::NewEncoder(qbt::EncOpts(QB_CODEC_IDENTITY));
  ASSERT_TRUE(enc);
  const std::vector<uint8_t> src = qbt::Bytes(10);
  std::vector<uint8_t> dst(10, 0);
  qb_io io = qbt::Io(src, dst, 4);
  // QB_FINISH is already given on the first call; while input is left it yields QB_NEED_OUTPUT,
  // and the caller repeats it with the same qb_io.
  EXPECT_EQ(qb_encoder_process(enc.get(), &io, QB_FINISH), QB_NEED_OUTPUT);
  EXPECT_EQ(io.src_pos, 4u);
  EXPECT_EQ(io.dst_pos, 4u);
  // Raises the end of the buffer from 4 to 10 and leaves dst_pos at 4, so the second call has 6
  // bytes of room for the 6 bytes left.
  io.dst_size = 10;  // fresh room
  EXPECT_EQ(qb_encoder_process(enc.get(), &io, QB_FINISH), QB_STREAM_END);
  EXPECT_EQ(io.src_pos, 10u);
  EXPECT_EQ(dst, src);
}

TEST(IdentityStream, RunThenFinishWithoutNewInput) {
  for (int32_t mode : {QB_RUN, QB_FLUSH}) {
    qbt::DecoderPtr dec = qbt::NewDecoder(qbt::DecOpts(QB_CODEC_IDENTITY));
    ASSERT_TRUE(dec);
    const std::vector<uint8_t> src = qbt::Bytes(6);
    std::vector<uint8_t> dst(6, 0);
    qb_io io = qbt::Io(src, dst, 6);
    // All 6 bytes are copied here, but without QB_FINISH the decoder cannot know that the input is
    // over and asks for more.
    EXPECT_EQ(qb_decoder_process(dec.get(), &io, mode), QB_NEED_INPUT);
    // Finishing needs neither input nor room, so a qb_io of null pointers and zero sizes is valid
    // for the closing call.
    qb_io empty{nullptr, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(qb_decoder_process(dec.get(), &empty, QB_FINISH),
              QB_STREAM_END);
    EXPECT_EQ(dst, src);
  }
}

TEST(IdentityStream, OneShotWithExactlyTheBound) {
  const std::vector<uint8_t> src = qbt::Bytes(37);
  uint64_t bound = 0;
  ASSERT_EQ(qb_compress_bound(QB_CODEC_IDENTITY, QB_LEVEL_DEFAULT, src.size(),
                              &bound),
            QB_OK);
  // Exactly 37 bytes with nothing to spare, so the one-shot call must finish with the output full
  // instead of asking for more room.
  std::vector<uint8_t> dst(bound);
  uint64_t written = 0;
  const qb_encoder_options eo = qbt::EncOpts(QB_CODEC_IDENTITY);
  EXPECT_EQ(qb_compress_one(&eo, src.data(), src.size(), dst.data(),
                            dst.size(), &written),
            QB_OK);
  EXPECT_EQ(written, src.size());
  EXPECT_EQ(dst, src);
}

TEST(IdentityStream, LimitsOnIdentityData) {
  const std::vector<uint8_t> src = qbt::Bytes(50);
  std::vector<uint8_t> dst(64);
  uint64_t written = 0;
  // A ratio limit of 1 still allows output as large as the input: 50 bytes from 50 is at the
  // limit, not over it.
  qb_decoder_options ratio_one = qbt::DecOpts(QB_CODEC_IDENTITY, 0, 1);
  EXPECT_EQ(qb_decompress_one(&ratio_one, src.data(), src.size(), dst.data(),
                              dst.size(), &written),
            QB_OK);
  EXPECT_EQ(written, 50u);
  // The limit is one byte below the 50 that would come out, while dst has room for 64, so only the
  // limit can stop the call.
  qb_decoder_options small = qbt::DecOpts(QB_CODEC_IDENTITY, 49);
  EXPECT_EQ(qb_decompress_one(&small, src.data(), src.size(), dst.data(),
                              dst.size(), &written),
            QB_ERR_OUTPUT_LIMIT);
  // The bytes up to the limit are still counted in written when the call fails.
  EXPECT_EQ(written, 49u);
}

}  // namespace
