// The stream record and its pump: detection past skippable frames, the same
// whether bytes come at once or one by one; one loop over a source and a
// sink of any piece sizes; the trailing rule wherever a refill ends; the
// rule against calls that make no progress.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quibra_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(uint32_t codec, const Bytes &in) {
  Bytes out(in.size() + 1024);
  qb_encoder_options o = {QB_ENCODER_OPTIONS_SIZE, codec, QB_LEVEL_DEFAULT, 0};
  uint64_t written = 0;
  EXPECT_EQ(qb_compress_one(&o, in.data(), in.size(), out.data(), out.size(),
                            &written),
            QB_OK);
  out.resize(written);
  return out;
}

Bytes Text(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("abcdefgh\n"[i % 9] + (i / 977) % 7);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSkippable = {0x5A, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 7, 8, 9};

struct DetectCase {
  std::string name;
  std::vector<int> parts;  // see Build(); the codecs register after start-up
  qb_status status;
  uint32_t id;
};

// The data of a case: each part is a codec id (5000 bytes of text in that
// format), -1 for kSkippable, or -n for the first n bytes of kSkippable.
Bytes Build(const DetectCase &c) {
  Bytes out;
  for (int part : c.parts) {
    if (part > 0)
      out = Cat({out, Compress(static_cast<uint32_t>(part), Text(5000))});
    else if (part == -1)
      out = Cat({out, kSkippable});
    else
      out = Cat({out, Bytes(kSkippable.begin(), kSkippable.begin() - part)});
  }
  return out;
}

const int kZs = QB_CODEC_ZSTD, kLz = QB_CODEC_LZ4_FRAME, kGz = QB_CODEC_GZIP,
          kZl = QB_CODEC_ZLIB;

const DetectCase kDetectCases[] = {
    {"Empty", {}, QB_ERR_UNSUPPORTED, 0},
    {"Gzip", {kGz}, QB_OK, QB_CODEC_GZIP},
    {"Zlib", {kZl}, QB_OK, QB_CODEC_ZLIB},
    {"Zstd", {kZs}, QB_OK, QB_CODEC_ZSTD},
    {"Lz4Frame", {kLz}, QB_OK, QB_CODEC_LZ4_FRAME},
    {"SkippableThenZstd", {-1, -1, kZs}, QB_OK, QB_CODEC_ZSTD},
    {"SkippableThenLz4", {-1, kLz}, QB_OK, QB_CODEC_LZ4_FRAME},
    {"SkippableThenGzip", {-1, kGz}, QB_ERR_UNSUPPORTED, 0},
    {"SkippableOnly", {-1}, QB_OK, QB_CODEC_ZSTD},
    {"SkippableCutShort", {-9}, QB_OK, QB_CODEC_ZSTD},
    {"SkippableHeaderCutShort", {-6}, QB_ERR_UNSUPPORTED, 0},
};

class Detect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(Detect, WholeAndByteByByteAgree) {
  const DetectCase &c = GetParam();
  const Bytes data = Build(c);
  uint32_t id = 99;
  EXPECT_EQ(qb_int_detect(data.data(), data.size(), &id), c.status);
  EXPECT_EQ(id, c.id);

  qb_int_detector d;
  qb_int_detector_init(&d);
  qb_status st = QB_NEED_INPUT;
  uint64_t used = 0;
  for (size_t i = 0; i < data.size() && st == QB_NEED_INPUT; ++i)
    st = qb_int_detect_step(&d, data.data() + i, 1, 0, &used, &id);
  if (st == QB_NEED_INPUT) st = qb_int_detect_step(&d, nullptr, 0, 1, &used, &id);
  EXPECT_EQ(st, c.status);
  EXPECT_EQ(id, c.id);

  // Over a source (as a file is read): the same answer.
  void *holder = nullptr;
  const qb_int_source source =
      qb_int_source_memory(data.data(), data.size(), &holder);
  id = 99;
  EXPECT_EQ(qb_int_detect_source(&source, &id), c.status);
  EXPECT_EQ(id, c.id);
}

// A skippable frame larger than the source's read window is passed over by
// its size, and what follows decides.
TEST(Detect, SourcePassesOverALargeSkippableFrame) {
  Bytes data = {0x50, 0x2A, 0x4D, 0x18, 0x00, 0x00, 0x01, 0x00};  // 64 KiB
  data.resize(data.size() + 65536, 0x1F);
  data = Cat({data, Compress(QB_CODEC_LZ4_FRAME, Text(100))});
  void *holder = nullptr;
  const qb_int_source source =
      qb_int_source_memory(data.data(), data.size(), &holder);
  uint32_t id = 0;
  EXPECT_EQ(qb_int_detect_source(&source, &id), QB_OK);
  EXPECT_EQ(id, QB_CODEC_LZ4_FRAME);
}

INSTANTIATE_TEST_SUITE_P(Pump, Detect, ::testing::ValuesIn(kDetectCases),
                         [](const auto &info) { return info.param.name; });

// The signatures of the formats' old versions name a codec too.
TEST(Pump, OldSignaturesAreDetected) {
  const Bytes lz4_legacy = {0x02, 0x21, 0x4C, 0x18, 0, 0, 0, 0};
  const Bytes zstd_old = {0x25, 0xB5, 0x2F, 0xFD, 0, 0};
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  uint32_t id = 0;
  EXPECT_EQ(qb_int_detect(lz4_legacy.data(), lz4_legacy.size(), &id), QB_OK);
  EXPECT_EQ(id, QB_CODEC_LZ4_FRAME);
  EXPECT_EQ(qb_int_detect(zstd_old.data(), zstd_old.size(), &id), QB_OK);
  EXPECT_EQ(id, QB_CODEC_ZSTD);
  EXPECT_EQ(qb_int_detect(text.data(), text.size(), &id), QB_ERR_UNSUPPORTED);
  EXPECT_EQ(id, 0u);
}

// Archives and the formats of codecs that other packages register are
// named from their first bytes (a tar archive by "ustar" at byte 257);
// text and a cut signature are none of them.
TEST(Pump, ForeignFormatsAreNamed) {
  auto with = [](size_t at, const char *magic, size_t n, size_t size) {
    Bytes b(size, 'x');
    std::memcpy(b.data() + at, magic, n);
    return b;
  };
  const struct {
    Bytes data;
    const char *what;
  } rows[] = {
      {with(0, "PK\x03\x04", 4, 30), "a zip archive"},
      {with(257, "ustar", 5, 512), "a tar archive"},
      {with(0, "7z\xBC\xAF\x27\x1C", 6, 32), "a 7z archive"},
      {with(0, "\xFD" "7zXZ\x00", 6, 32), "xz data"},
      {with(0, "BZh9", 4, 32), "bzip2 data"},
      {with(0, "BZhx", 4, 32), nullptr},
      {with(257, "usta", 4, 261), nullptr},
      {with(0, "hello", 5, 300), nullptr},
  };
  for (const auto &row : rows) {
    const qb_int_foreign *f =
        qb_int_foreign_format(row.data.data(), row.data.size());
    if (!row.what) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr) << row.what;
    EXPECT_STREQ(f->what, row.what);
    EXPECT_NE(f->reader, nullptr);
  }
  // Every suffix of the file name table names a codec; each codec has one
  // usual suffix.
  for (uint64_t i = 0; i < qb_int_file_name_count(); ++i) {
    const qb_int_file_name *row = qb_int_file_name_at(i);
    ASSERT_NE(row, nullptr);
    int usual = 0;
    for (uint64_t k = 0; k < qb_int_file_name_count(); ++k)
      if (std::strcmp(qb_int_file_name_at(k)->codec, row->codec) == 0)
        usual += qb_int_file_name_at(k)->usual;
    EXPECT_EQ(usual, 1) << row->codec;
  }
  EXPECT_EQ(qb_int_file_name_at(qb_int_file_name_count()), nullptr);
}

// A source that hands out `piece` bytes per refill and a sink that offers
// `room` bytes at a time.
struct Ends {
  const Bytes *input;
  size_t piece;
  size_t fed = 0;
  Bytes out;
  uint8_t block[7];
  int checks = 0;
};

qb_status Refill(void *context, qb_int_pump *p) {
  Ends *e = static_cast<Ends *>(context);
  size_t n = e->input->size() - e->fed;
  if (n > e->piece) n = e->piece;
  p->src = n ? e->input->data() + e->fed : nullptr;
  p->src_size = n;
  p->src_pos = 0;
  e->fed += n;
  if (n == 0) p->src_end = 1;
  return QB_OK;
}

qb_status Flush(void *context, qb_int_pump *p) {
  Ends *e = static_cast<Ends *>(context);
  e->out.insert(e->out.end(), p->dst, p->dst + p->dst_pos);
  p->dst_pos = 0;
  return QB_OK;
}

qb_status Check(void *context) {
  static_cast<Ends *>(context)->checks += 1;
  return QB_OK;
}

qb_status Pump(const qb_int_stream_settings &settings, const Bytes &input,
               size_t piece, size_t room, Bytes *out) {
  qb_int_stream s;
  EXPECT_EQ(qb_int_stream_open(&s, &settings), QB_OK);
  Ends e;
  e.input = &input;
  e.piece = piece;
  qb_int_pump p;
  std::memset(&p, 0, sizeof p);
  p.stream = &s;
  p.finish = 1;
  p.in_step = 5;
  p.dst = e.block;
  p.dst_size = room < sizeof e.block ? room : sizeof e.block;
  p.refill = Refill;
  p.flush = Flush;
  p.check = Check;
  p.context = &e;
  qb_status st = qb_int_pump_run(&p);
  if (st == QB_STREAM_END) Flush(&e, &p);
  qb_int_stream_close(&s);
  *out = e.out;
  return st;
}

qb_int_stream_settings Decoder(uint32_t flags) {
  qb_int_stream_settings s;
  std::memset(&s, 0, sizeof s);
  s.flags = flags;
  return s;
}

// Skippable frames first and last: all of it with concatenation; the last
// one is trailing without.  The same whatever the pieces.
TEST(Pump, DecodesPzstdLikeInputInAnyPieces) {
  const Bytes text = Text(20000);
  const Bytes input = Cat({kSkippable, Compress(QB_CODEC_ZSTD, text), kSkippable});
  for (size_t piece : {1, 3, 4096, 100000}) {
    for (size_t room : {1, 7}) {
      Bytes out;
      EXPECT_EQ(Pump(Decoder(QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED),
                     input, piece, room, &out),
                QB_STREAM_END)
          << piece << " " << room;
      EXPECT_EQ(out, text);
      EXPECT_EQ(Pump(Decoder(QB_DECODE_REJECT_TRAILING), input, piece, room, &out),
                QB_ERR_TRAILING)
          << piece << " " << room;
    }
  }
}

TEST(Pump, EncodesAndDecodesBack) {
  const Bytes text = Text(30000);
  qb_int_stream_settings enc;
  std::memset(&enc, 0, sizeof enc);
  enc.encode = 1;
  enc.codec_id = QB_CODEC_LZ4_FRAME;
  enc.level = QB_LEVEL_DEFAULT;
  Bytes frame, back;
  ASSERT_EQ(Pump(enc, text, 1000, 7, &frame), QB_STREAM_END);
  ASSERT_EQ(Pump(Decoder(QB_DECODE_REJECT_TRAILING), frame, 333, 7, &back), QB_STREAM_END);
  EXPECT_EQ(back, text);
}

// The frame ends exactly where a refill ends: what follows is still judged.
TEST(Pump, TrailingRuleAtARefillBoundary) {
  const Bytes frame = Compress(QB_CODEC_ZSTD, Text(3000));
  const Bytes input = Cat({frame, {'t', 'a', 'i', 'l'}});
  Bytes out;
  EXPECT_EQ(Pump(Decoder(QB_DECODE_REJECT_TRAILING), input, frame.size(), 7, &out),
            QB_ERR_TRAILING);
  EXPECT_EQ(Pump(Decoder(0), input, frame.size(), 7, &out), QB_STREAM_END);
  EXPECT_EQ(out, Text(3000));
  EXPECT_EQ(Pump(Decoder(QB_DECODE_REJECT_TRAILING), frame, frame.size(), 7, &out),
            QB_STREAM_END);
}

qb_status NothingFollows(void *, qb_int_pump *) { return QB_OK; }

TEST(Pump, ASourceThatBringsNothingWithoutEndingFails) {
  qb_int_stream s;
  qb_int_stream_settings settings = Decoder(0);
  ASSERT_EQ(qb_int_stream_open(&s, &settings), QB_OK);
  uint8_t block[16];
  qb_int_pump p;
  std::memset(&p, 0, sizeof p);
  p.stream = &s;
  p.finish = 1;
  p.dst = block;
  p.dst_size = sizeof block;
  p.refill = NothingFollows;
  EXPECT_EQ(qb_int_pump_run(&p), QB_ERR_INTERNAL);
  EXPECT_EQ(qb_int_pump_run(&p), QB_ERR_INTERNAL);  // sticky
  qb_int_stream_close(&s);
}

TEST(Pump, UndetectableInputIsUnsupported) {
  const Bytes input = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};
  Bytes out;
  EXPECT_EQ(Pump(Decoder(0), input, 3, 7, &out), QB_ERR_UNSUPPORTED);
}

// A detecting decoder asked to pass unknown data through hands it over
// unchanged, however it is split (empty and shorter than a signature
// included); data that starts like a format is still decoded or refused.
TEST(Pump, PassThroughOfUndetectableInput) {
  qb_int_stream_settings pass = Decoder(QB_DECODE_REJECT_TRAILING |
                                        QB_DECODE_CONCATENATED);
  pass.passthrough = 1;
  const Bytes text = Text(5000);
  const Bytes frame = Compress(QB_CODEC_ZSTD, text);
  Bytes cut_frame(frame.begin(), frame.begin() + frame.size() / 2);
  const struct {
    const char *name;
    Bytes input;
    qb_status status;
    Bytes expected;
  } cases[] = {
      {"empty", {}, QB_STREAM_END, {}},
      {"one byte", {'a'}, QB_STREAM_END, {'a'}},
      {"plain text", text, QB_STREAM_END, text},
      {"zstd", frame, QB_STREAM_END, text},
      {"truncated zstd", cut_frame, QB_ERR_TRUNCATED, {}},
      {"gzip magic, then nonsense", {0x1f, 0x8b, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff},
       QB_ERR_INVALID_DATA, {}},
      {"skippable frame, then plain text", Cat({kSkippable, text}),
       QB_ERR_UNSUPPORTED, {}},
  };
  for (const auto &c : cases) {
    for (size_t piece : {1, 3, 4096}) {
      Bytes out;
      EXPECT_EQ(Pump(pass, c.input, piece, 7, &out), c.status)
          << c.name << ", pieces of " << piece;
      if (c.status == QB_STREAM_END) EXPECT_EQ(out, c.expected) << c.name;
    }
  }
}

}  // namespace

namespace {

struct GatherSink {
  Bytes got;
  std::vector<uint64_t> runs;  // the size of each piece run was given
  qb_status answer = QB_OK;
};

qb_status gather_into(void *context, const uint8_t *src, uint64_t n) {
  GatherSink *s = static_cast<GatherSink *>(context);
  s->runs.push_back(n);
  s->got.insert(s->got.end(), src, src + n);
  return s->answer;
}

}  // namespace

// Small pieces are held until the room is short; a large one goes on after
// the held bytes, straight; the order of the bytes is kept; a failure of
// the encoder's side is passed on.
TEST(Gather, HoldsSmallPiecesAndPassesLargeOnes) {
  uint8_t held[16];
  qb_int_gather g = {held, 0, sizeof held, 8};
  GatherSink sink;
  const Bytes data = Text(64);
  int32_t ran = -1;
  uint64_t at = 0;
  auto put = [&](uint64_t n) {
    const qb_status st =
        qb_int_gather_put(&g, data.data() + at, n, gather_into, &sink, &ran);
    at += n;
    return st;
  };
  EXPECT_EQ(put(5), QB_OK);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(put(7), QB_OK);  // 12 of 16 held
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(put(6), QB_OK);  // no room: the 12 go, the 6 are held
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(put(20), QB_OK);  // large: the 6, then the 20
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(sink.runs, (std::vector<uint64_t>{12, 6, 20}));
  EXPECT_EQ(put(3), QB_OK);
  EXPECT_EQ(qb_int_gather_drain(&g, gather_into, &sink), QB_OK);
  EXPECT_EQ(qb_int_gather_drain(&g, gather_into, &sink), QB_OK);  // none held
  EXPECT_EQ(sink.got, Bytes(data.begin(), data.begin() + at));
  EXPECT_EQ(sink.runs.size(), 4u);

  put(4);
  sink.answer = QB_ERR_INTERNAL;
  EXPECT_EQ(put(30), QB_ERR_INTERNAL);  // the held 4 failed: not the 30
  EXPECT_EQ(sink.runs.back(), 4u);
}
