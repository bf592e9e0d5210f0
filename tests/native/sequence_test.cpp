// The frame-sequence tracker on its own, with a fake probe callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/sequence.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Answers the probe with a chosen status, output byte and end flag.
struct FakeProbe {
  // A default probe succeeds, makes no byte and leaves the frame open.
  qb_status answer = QB_OK;
  uint64_t produced = 0;
  int32_t ended = 0;
  // Differs from the 1, 2, 3 that the delivery test puts in its buffer, so a delivered byte can be
  // told from an untouched one.
  uint8_t byte = 0xAB;
  // Lets a case prove that the probe was not asked at all, which a status alone may not show.
  int calls = 0;
};

// Stands in for the decoder when a stalled step has neither input nor room. ctx is the FakeProbe
// of the running case, and dst has to hold at least one byte.
qb_status fake_probe(void *ctx, uint8_t *dst, uint64_t *produced,
                     int32_t *ended) {
  FakeProbe *p = static_cast<FakeProbe *>(ctx);
  p->calls += 1;
  // A failure leaves dst and both results unwritten, so the caller has only the status to go by.
  if (p->answer != QB_OK) return p->answer;
  // Without output dst stays untouched; a caller that took the byte anyway would not see 0xAB.
  if (p->produced) *dst = p->byte;
  *produced = p->produced;
  *ended = p->ended;
  return QB_OK;
}

// ---- between frames: a sequence of calls after a frame has ended ------------

struct Step {
  Bytes input;  // the bytes offered by this call
  // QB_RUN and QB_FLUSH both mean that more input may come; QB_FINISH makes what is offered the
  // last of it.
  int32_t mode;
  qb_status expect;
  // Expected src_pos after the call. It is 0 in every row of the table: signature bytes are looked
  // at but left in the input for whoever handles them next.
  uint64_t consumed;
};

// One tracker taken through several calls. Each step offers its input from the start again, so a
// step that continues a partial signature repeats the earlier bytes.
struct BetweenCase {
  const char *name;
  // Decides which signature starts another frame: 28 B5 2F FD does for kZstd but ends the stream
  // for kLz4, and 04 22 4D 18 the other way round.
  int32_t kind;
  uint32_t flags;
  int32_t after_skippable;
  std::vector<Step> steps;
  int32_t final_state;
};

const uint32_t kCat = QB_DECODE_CONCATENATED;
const uint32_t kRej = QB_DECODE_REJECT_TRAILING;
const int32_t kZstd = QB_INT_SEQ_ZSTD;
const int32_t kLz4 = QB_INT_SEQ_LZ4;
const int32_t kInside = QB_INT_SEQ_INSIDE;
// A frame is over but what follows is still undecided; a call that returns QB_NEED_INPUT stays
// here. kDone is final: even a whole signature offered afterwards gives QB_STREAM_END.
const int32_t kEnded = QB_INT_SEQ_ENDED;
const int32_t kDone = QB_INT_SEQ_DONE;

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const BetweenCase &c) {
  return os << c.name;
}

class Between : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(Between, DecidesWhatFollowsAFrame) {
  const BetweenCase &c = GetParam();
  qb_int_seq f;
  qb_int_seq_init(&f, c.kind, c.flags);
  // A fresh record counts as inside a frame, where there is nothing to decide, so the frame has to
  // be ended before the steps mean anything.
  qb_int_seq_ended(&f);
  // Set by hand after the init, which clears it. It stands for a skippable frame having just
  // ended.
  f.after_skippable = c.after_skippable;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step &s = c.steps[i];
    // An empty step passes a null pointer with size 0, so the tracker must go by the size before
    // it reads. There is no output window, as this decision writes nothing.
    qb_io io = {s.input.empty() ? nullptr : s.input.data(), s.input.size(), 0,
                nullptr, 0, 0};
    EXPECT_EQ(qb_int_seq_between(&f, &io, s.mode), s.expect)
        << "step " << i;
    EXPECT_EQ(io.src_pos, s.consumed) << "step " << i;
  }
  EXPECT_EQ(f.state, c.final_state);
  // Starting the next frame has to clear the mark, or that frame would count as skippable when it
  // ends in its turn.
  if (f.state == kInside) EXPECT_EQ(f.after_skippable, 0);
}

// With the flag clear the stream ends without a look at the input, unless the last frame was
// skippable: then a following frame is still accepted. With kCat a partial signature waits: 28 B5
// and then 28 B5 2F give QB_NEED_INPUT, and 28 B5 2F FD 24 gives QB_OK with the state kInside.
// Bytes that cannot become a signature, such as 50 2B, end the stream at once, and so does a
// partial one at QB_FINISH.
INSTANTIATE_TEST_SUITE_P(
    Frames, Between,
    ::testing::Values(
        BetweenCase{"FlagClear_EndsWithoutLooking", kZstd, 0, 0,
                    {{{0x28, 0xB5, 0x2F, 0xFD}, QB_RUN, QB_STREAM_END, 0}},
                    kDone},
        BetweenCase{"FlagClear_RejectTrailingLeftToEngine", kZstd, kRej, 0,
                    {{{0x00}, QB_FINISH, QB_STREAM_END, 0}}, kDone},
        BetweenCase{"NoInput_RunWaits", kZstd, kCat, 0,
                    {{{}, QB_RUN, QB_NEED_INPUT, 0},
                     {{}, QB_FLUSH, QB_NEED_INPUT, 0}},
                    kEnded},
        BetweenCase{"NoInput_FinishEnds", kZstd, kCat, 0,
                    {{{}, QB_FINISH, QB_STREAM_END, 0}}, kDone},
        BetweenCase{"WholeSignature_FrameBeginsFromInput", kZstd, kCat, 0,
                    {{{0x28, 0xB5, 0x2F, 0xFD, 0x04}, QB_RUN, QB_OK, 0}},
                    kInside},
        BetweenCase{"SkippableSignature_FrameBegins", kLz4, kCat, 0,
                    {{{0x5F, 0x2A, 0x4D, 0x18}, QB_FINISH, QB_OK, 0}},
                    kInside},
        BetweenCase{"Lz4Signature_FrameBegins", kLz4, kCat, 0,
                    {{{0x04, 0x22, 0x4D, 0x18}, QB_RUN, QB_OK, 0}}, kInside},
        BetweenCase{"AfterSkippable_FlagClear_NextFrameBegins", kZstd, 0, 1,
                    {{{0x28, 0xB5, 0x2F, 0xFD}, QB_RUN, QB_OK, 0}}, kInside},
        BetweenCase{"AfterSkippable_NoInputAtFinish_Ends", kZstd, 0, 1,
                    {{{}, QB_FINISH, QB_STREAM_END, 0}}, kDone},
        BetweenCase{"Lz4Signature_NotAZstdFrame", kZstd, kCat, 0,
                    {{{0x04, 0x22, 0x4D, 0x18}, QB_RUN, QB_STREAM_END, 0}},
                    kDone},
        BetweenCase{"ZstdSignature_NotAnLz4Frame", kLz4, kCat, 0,
                    {{{0x28, 0xB5, 0x2F, 0xFD}, QB_RUN, QB_STREAM_END, 0}},
                    kDone},
        BetweenCase{"OldVersionSignature_IsTrailing", kZstd, kCat, 0,
                    {{{0x1E, 0xB5, 0x2F, 0xFD}, QB_RUN, QB_STREAM_END, 0}},
                    kDone},
        BetweenCase{"ShortNonPrefix_EndsUnconsumed", kZstd, kCat, 0,
                    {{{0x28, 0xB5, 0x00}, QB_RUN, QB_STREAM_END, 0}}, kDone},
        BetweenCase{"SkippableBadSecondByte_Ends", kZstd, kCat, 0,
                    {{{0x50, 0x2B}, QB_RUN, QB_STREAM_END, 0}}, kDone},
        BetweenCase{"PartialSignatureAtFinish_LeftForEngine", kZstd,
                    kCat | kRej, 0,
                    {{{0x28, 0xB5}, QB_FINISH, QB_STREAM_END, 0}}, kDone},
        // A partial signature is never consumed: it waits in the input
        // for the bytes after it.
        BetweenCase{"PartialSignature_LeftInInputUntilMoreArrives", kZstd,
                    kCat, 0,
                    {{{0x28, 0xB5}, QB_RUN, QB_NEED_INPUT, 0},
                     {{0x28, 0xB5, 0x2F}, QB_FLUSH, QB_NEED_INPUT, 0},
                     {{0x28, 0xB5, 0x2F, 0xFD, 0x24}, QB_RUN, QB_OK, 0}},
                    kInside},
        BetweenCase{"SkippablePrefix_Waits", kLz4, kCat, 0,
                    {{{0x53, 0x2A, 0x4D}, QB_RUN, QB_NEED_INPUT, 0},
                     {{0x53, 0x2A, 0x4D, 0x18}, QB_RUN, QB_OK, 0}},
                    kInside},
        BetweenCase{"PartialSignatureThenNonPrefix_EndsUnconsumed", kZstd,
                    kCat, 0,
                    {{{0x28}, QB_RUN, QB_NEED_INPUT, 0},
                     {{0x28, 0xB5, 0x2F, 0x00}, QB_RUN, QB_STREAM_END, 0}},
                    kDone},
        BetweenCase{"PartialSignatureAtFinish_RejectLeftToEngine", kZstd,
                    kCat | kRej, 0,
                    {{{0x28, 0xB5}, QB_RUN, QB_NEED_INPUT, 0},
                     {{0x28, 0xB5}, QB_FINISH, QB_STREAM_END, 0}},
                    kDone},
        BetweenCase{"StreamEnded_StaysEnded", kZstd, kCat, 0,
                    {{{0x00}, QB_RUN, QB_STREAM_END, 0},
                     {{0x28, 0xB5, 0x2F, 0xFD}, QB_RUN, QB_STREAM_END, 0}},
                    kDone}),
    [](const ::testing::TestParamInfo<BetweenCase> &info) {
      // GoogleTest accepts only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(info.param.name);
    });

TEST(Frames, Between_InsideAFrame_NothingToDecide) {
  qb_int_seq f;
  qb_int_seq_init(&f, kZstd, kCat);
  uint8_t in[1] = {0};
  qb_io io = {in, 1, 0, nullptr, 0, 0};
  // Neither the stray zero byte nor QB_FINISH matters here: inside a frame the input belongs to
  // the decoder.
  EXPECT_EQ(qb_int_seq_between(&f, &io, QB_FINISH), QB_OK);
  EXPECT_EQ(io.src_pos, 0u);
  EXPECT_EQ(f.state, kInside);
}

TEST(Frames, InitAndEnded_SetTheRecord) {
  qb_int_seq f;
  // Filled with junk so that a field the init forgets to set shows up instead of happening to be
  // zero.
  std::memset(&f, 0x5A, sizeof f);
  qb_int_seq_init(&f, kLz4, kCat | kRej);
  EXPECT_EQ(f.state, kInside);
  EXPECT_EQ(f.kind, kLz4);
  EXPECT_EQ(f.flags, kCat | kRej);
  EXPECT_EQ(f.after_skippable, 0);
  EXPECT_EQ(f.probe_pending, 0);
  f.after_skippable = 1;
  qb_int_seq_ended(&f);
  EXPECT_EQ(f.state, kEnded);
  // Ending a frame must keep the mark, since the decision about what follows depends on it.
  EXPECT_EQ(f.after_skippable, 1);
}

// ---- a decode step without progress --------------------------------------------

struct StallCase {
  const char *name;
  // Only the sizes of the two windows are passed; the step never sees the buffers.
  uint64_t in_avail;
  uint64_t out_avail;
  int32_t mode;
  FakeProbe probe;
  qb_status expect;
  int probe_calls;
  int32_t state;
  // Whether a byte made by the probe is held until there is room for it.
  int32_t pending;
};

std::ostream &operator<<(std::ostream &os, const StallCase &c) {
  return os << c.name;
}

FakeProbe probe_gives(qb_status answer, uint64_t produced, int32_t ended) {
  FakeProbe p;
  p.answer = answer;
  p.produced = produced;
  p.ended = ended;
  return p;
}

class Stalled : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalled, ReadsTheStep) {
  // A copy, because the parameter is const and the probe counts its calls in the case.
  StallCase c = GetParam();
  qb_int_seq f;
  qb_int_seq_init(&f, kZstd, 0);
  EXPECT_EQ(qb_int_seq_stalled(&f, c.in_avail, c.out_avail, c.mode,
                                  fake_probe, &c.probe),
            c.expect);
  EXPECT_EQ(c.probe.calls, c.probe_calls);
  EXPECT_EQ(f.state, c.state);
  EXPECT_EQ(f.probe_pending, c.pending);
  if (c.pending) EXPECT_EQ(f.probe_byte, 0xAB);
}

// For rows where the probe must not be asked. Its error equals the status BothWindows_LibraryFault
// expects, so there the call count of 0 is what tells the two apart.
const FakeProbe kNoProbe = probe_gives(QB_ERR_INTERNAL, 0, 0);

// The probe is asked only when both windows are empty, since the sizes alone then cannot tell
// missing input from missing room. A byte from it means room was missing: it is held and the
// answer is QB_NEED_OUTPUT, even if the frame ended with it. No byte and no end means input was
// missing: QB_NEED_INPUT, or QB_ERR_TRUNCATED at QB_FINISH.
INSTANTIATE_TEST_SUITE_P(
    Frames, Stalled,
    ::testing::Values(
        StallCase{"BothWindows_LibraryFault", 5, 5, QB_RUN, kNoProbe,
                  QB_ERR_INTERNAL, 0, kInside, 0},
        StallCase{"NoInput_Run_NeedInput", 0, 5, QB_RUN, kNoProbe,
                  QB_NEED_INPUT, 0, kInside, 0},
        StallCase{"NoInput_Flush_NeedInput", 0, 5, QB_FLUSH, kNoProbe,
                  QB_NEED_INPUT, 0, kInside, 0},
        StallCase{"NoInput_Finish_Truncated", 0, 5, QB_FINISH, kNoProbe,
                  QB_ERR_TRUNCATED, 0, kInside, 0},
        StallCase{"NoRoom_NeedOutput", 5, 0, QB_FINISH, kNoProbe,
                  QB_NEED_OUTPUT, 0, kInside, 0},
        StallCase{"Probe_Error_Returned", 0, 0, QB_RUN,
                  probe_gives(QB_ERR_CHECKSUM, 0, 0), QB_ERR_CHECKSUM, 1,
                  kInside, 0},
        StallCase{"Probe_LastByte_HeldAndFrameEnded", 0, 0, QB_FINISH,
                  probe_gives(QB_OK, 1, 1), QB_NEED_OUTPUT, 1, kEnded, 1},
        StallCase{"Probe_FrameEndedNoByte_GoOn", 0, 0, QB_FINISH,
                  probe_gives(QB_OK, 0, 1), QB_OK, 1, kEnded, 0},
        StallCase{"Probe_MoreOutput_Held", 0, 0, QB_RUN,
                  probe_gives(QB_OK, 1, 0), QB_NEED_OUTPUT, 1, kInside, 1},
        StallCase{"Probe_Nothing_Run_NeedInput", 0, 0, QB_RUN,
                  probe_gives(QB_OK, 0, 0), QB_NEED_INPUT, 1, kInside, 0},
        StallCase{"Probe_Nothing_Finish_Truncated", 0, 0, QB_FINISH,
                  probe_gives(QB_OK, 0, 0), QB_ERR_TRUNCATED, 1, kInside, 0}),
    [](const ::testing::TestParamInfo<StallCase> &info) {
      return std::string(info.param.name);
    });

// ---- delivering the probe byte ---------------------------------------------------

TEST(Frames, Pay_NothingHeld_GoOnUntouched) {
  qb_int_seq f;
  qb_int_seq_init(&f, kZstd, 0);
  qb_io io = {nullptr, 0, 0, nullptr, 0, 0};
  // 1 tells the caller to go on, 0 that a held byte still waits for room.
  EXPECT_EQ(qb_int_seq_pay(&f, &io), 1);
  EXPECT_EQ(io.dst_pos, 0u);
}

TEST(Frames, Pay_HeldByte_WaitsForRoomThenWrittenFirst) {
  qb_int_seq f;
  qb_int_seq_init(&f, kZstd, 0);
  FakeProbe p = probe_gives(QB_OK, 1, 0);
  // The byte gets into the record through a real stalled step; the rest of the test needs it held,
  // hence the ASSERT.
  ASSERT_EQ(qb_int_seq_stalled(&f, 0, 0, QB_RUN, fake_probe, &p),
            QB_NEED_OUTPUT);

  qb_io none = {nullptr, 0, 0, nullptr, 0, 0};
  EXPECT_EQ(qb_int_seq_pay(&f, &none), 0);
  uint8_t out[3] = {1, 2, 3};
  // A buffer that is present but full, position 2 of size 2, must count as no room just like a
  // null one.
  qb_io full = {nullptr, 0, 0, out, 2, 2};
  EXPECT_EQ(qb_int_seq_pay(&f, &full), 0);
  EXPECT_EQ(f.probe_pending, 1);

  // Exactly the byte at dst_pos is written: out[1] becomes 0xAB, the position goes from 1 to 2 and
  // out[2] keeps its 3.
  qb_io room = {nullptr, 0, 0, out, 3, 1};
  EXPECT_EQ(qb_int_seq_pay(&f, &room), 1);
  EXPECT_EQ(room.dst_pos, 2u);
  EXPECT_EQ(out[1], 0xAB);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(f.probe_pending, 0);
  // A second call finds nothing held, so the byte is not written twice although one place is still
  // free.
  EXPECT_EQ(qb_int_seq_pay(&f, &room), 1);
  EXPECT_EQ(room.dst_pos, 2u);
}

}  // namespace
