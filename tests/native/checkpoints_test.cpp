// Checkpoint indexes of deflate streams: built over files written by gzip,
// pigz, bgzip and Python's zlib, every range read against the whole
// decode, and indexes that are damaged, truncated, of another file or lying.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deflate/checkpoints.h"
#include "helpers/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSpacing = 1u << 16;
const char *kDir = "../../testthat/fixtures/index";

struct Memory {
  Bytes bytes;
  void *holder = nullptr;
  qb_int_source source;
  explicit Memory(Bytes b) : bytes(std::move(b)) {
    source = qb_int_source_memory(bytes.data(), bytes.size(), &holder);
  }
};

Bytes decode_whole(uint32_t codec, const Bytes &in) {
  Bytes out(1u << 20);
  qb_decoder_options o = {};
  o.struct_size = sizeof o;
  o.codec_id = codec;
  o.flags = QB_DECODE_CONCATENATED | QB_DECODE_REJECT_TRAILING;
  uint64_t n = 0;
  EXPECT_EQ(qb_decompress_one(&o, in.data(), in.size(), out.data(), out.size(),
                              &n),
            QB_OK);
  out.resize(n);
  return out;
}

Bytes build(const qb_int_source *s, uint32_t codec, uint64_t spacing,
            qb_status *status) {
  qb_int_ckpt_build *b = nullptr;
  EXPECT_EQ(qb_int_ckpt_build_new(&b), QB_OK);
  *status = qb_int_ckpt_build_run(b, s, codec, spacing, nullptr);
  Bytes ix;
  if (*status == QB_OK) {
    ix.resize(qb_int_ckpt_build_size(b));
    qb_int_ckpt_build_copy(b, ix.data());
  }
  qb_int_ckpt_build_free(b);
  return ix;
}

// A range through the core's range reader with the index of checkpoints.
qb_status read_range(const Bytes &ix, const Memory &m, uint64_t offset,
                     uint64_t length, Bytes *out) {
  qb_int_range_reader *r = qb_int_range_reader_new();
  EXPECT_NE(r, nullptr);
  qb_status st = qb_int_range_reader_open_checkpoints(
      r, m.bytes.data(), m.bytes.size(), nullptr, ix.data(), ix.size());
  uint64_t n = 0;
  if (st == QB_OK) st = qb_int_range_reader_size(r, offset, length, nullptr, &n);
  out->assign(n, 0);
  if (st == QB_OK)
    st = qb_int_range_reader_read(r, offset, n ? out->data() : nullptr, n,
                                  nullptr);
  qb_int_range_reader_free(r);
  return st;
}

struct FileCase {
  const char *file;
  uint32_t codec;       // as named (0: detected)
  uint32_t decoded_as;  // for the whole decode
  bool blocks;          // indexed by BGZF blocks
  uint64_t entries;     // at least (gzip -1 writes few, long blocks)
};

const FileCase kFiles[] = {
    {"text-1.gz", 0, QB_CODEC_GZIP, false, 1},
    {"text-9.gz", 0, QB_CODEC_GZIP, false, 3},
    {"text-pigz.gz", QB_CODEC_GZIP, QB_CODEC_GZIP, false, 4},
    {"multi.gz", 0, QB_CODEC_GZIP, false, 3},
    {"text.zz", 0, QB_CODEC_ZLIB, false, 2},
    {"text.deflate", QB_CODEC_DEFLATE_RAW, QB_CODEC_DEFLATE_RAW, false, 2},
    {"text.bgz", 0, QB_CODEC_GZIP, true, 4},
};

class CheckpointFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(CheckpointFiles, EveryRangeMatchesTheWholeDecode) {
  const FileCase &c = GetParam();
  Memory m(qbfixture::read(kDir, c.file));
  const Bytes whole = decode_whole(c.decoded_as, m.bytes);
  ASSERT_GE(whole.size(), 200000u);
  qb_status st;
  const Bytes ix = build(&m.source, c.codec, kSpacing, &st);
  ASSERT_EQ(st, QB_OK);
  qb_int_ckpt_index v;
  ASSERT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &m.source, &v), QB_OK);
  EXPECT_EQ(v.output_size, whole.size());
  EXPECT_EQ(v.codec, c.decoded_as);
  EXPECT_EQ((v.flags & QB_INT_CKPT_FLAG_BLOCKS) != 0, c.blocks);
  ASSERT_GE(v.count, c.entries) << c.file;

  // Ranges around every checkpoint, around the member ends of multi.gz, at
  // the start and the end, and past the end.
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 1}, {0, 70000}, {99990, 20}, {100000, 2}, {199990, 100},
      {whole.size(), 10}, {whole.size() + 5, 10}, {1, whole.size()}};
  for (uint64_t i = 1; i < v.count; ++i) {
    const uint64_t d = qb_int_ckpt_entry_at(&v, i).d_off;
    ranges.push_back({d, 1});
    ranges.push_back({d - 1, 2});
    ranges.push_back({d - 5000, 80000});
  }
  for (const auto &r : ranges) {
    Bytes got;
    ASSERT_EQ(read_range(ix, m, r.first, r.second, &got), QB_OK)
        << c.file << " at " << r.first;
    const uint64_t from = r.first < whole.size() ? r.first : whole.size();
    const uint64_t n = std::min<uint64_t>(r.second, whole.size() - from);
    ASSERT_EQ(got, Bytes(whole.begin() + from, whole.begin() + from + n))
        << c.file << " at " << r.first;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, CheckpointFiles, ::testing::ValuesIn(kFiles),
                         [](const auto &info) {
                           std::string n = info.param.file;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

// A built index against damage: every byte changed, every length cut,
// another file, a changed file.
TEST(Checkpoints, Open_DamagedTruncatedForeignStale) {
  Memory m(qbfixture::read(kDir, "text-9.gz"));
  qb_status st;
  const Bytes ix = build(&m.source, 0, kSpacing, &st);
  ASSERT_EQ(st, QB_OK);
  qb_int_ckpt_index v;
  for (size_t i = 0; i < ix.size(); i += 7) {
    Bytes bad = ix;
    bad[i] ^= 0x10;
    EXPECT_EQ(qb_int_ckpt_open(bad.data(), bad.size(), &m.source, &v),
              QB_ERR_INVALID_DATA)
        << "byte " << i;
  }
  for (size_t n : {size_t(0), size_t(8), size_t(63), size_t(112),
                   ix.size() / 2, ix.size() - 1}) {
    EXPECT_EQ(qb_int_ckpt_open(ix.data(), n, &m.source, &v),
              QB_ERR_INVALID_DATA)
        << "length " << n;
  }
  Memory other(qbfixture::read(kDir, "text-1.gz"));
  EXPECT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &other.source, &v),
            QB_ERR_INVALID_ARGUMENT);
  Memory changed(m.bytes);
  changed.bytes[20] ^= 1;  // same size, another head
  EXPECT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &changed.source, &v),
            QB_ERR_INVALID_ARGUMENT);
}

// Stored little-endian fields, and the closing CRC-32 made right again: an
// index that is sound in form but lies.
void put(Bytes *ix, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) (*ix)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void reseal(Bytes *ix) {
  const uint32_t c = static_cast<uint32_t>(
      crc32(0, ix->data(), static_cast<uInt>(ix->size() - 4)));
  put(ix, ix->size() - 4, c, 4);
}

TEST(Checkpoints, Read_LyingEntriesAreErrorsNotBytes) {
  Memory m(qbfixture::read(kDir, "text-9.gz"));
  const Bytes whole = decode_whole(QB_CODEC_GZIP, m.bytes);
  qb_status st;
  const Bytes ix = build(&m.source, 0, kSpacing, &st);
  ASSERT_EQ(st, QB_OK);
  const size_t e1 = 64 + 48;  // the second entry
  struct Lie {
    const char *what;
    size_t field;
    int width;
    int64_t delta;
    qb_status open;  // what opening the index says
  };
  const Lie lies[] = {
      {"check value", 24, 4, 1, QB_OK},
      {"member output", 16, 8, -1, QB_OK},
      {"bit", 28, 1, 1, QB_OK},
      {"input byte", 0, 8, 1, QB_OK},
      {"kind", 29, 1, 1, QB_ERR_INVALID_DATA},
      {"window size", 32, 4, -1, QB_ERR_INVALID_DATA},
      {"window place", 40, 8, 1000000, QB_ERR_INVALID_DATA},
      {"output offset past the next", 8, 8, 1 << 20, QB_ERR_INVALID_DATA},
  };
  for (const Lie &l : lies) {
    Bytes bad = ix;
    uint64_t v = 0;
    for (int i = l.width - 1; i >= 0; --i) v = (v << 8) | bad[e1 + l.field + i];
    put(&bad, e1 + l.field, v + l.delta, l.width);
    reseal(&bad);
    qb_int_ckpt_index view;
    ASSERT_EQ(qb_int_ckpt_open(bad.data(), bad.size(), &m.source, &view),
              l.open)
        << l.what;
    if (l.open != QB_OK) continue;
    // From the lying checkpoint to the end: it may not give wrong bytes.
    const uint64_t d = qb_int_ckpt_entry_at(&view, 1).d_off;
    Bytes got;
    st = read_range(bad, m, d, whole.size(), &got);
    EXPECT_NE(st, QB_OK) << l.what;
    if (st == QB_OK)
      EXPECT_EQ(got, Bytes(whole.begin() + d, whole.end())) << l.what;
  }
}

// A stream record started at each checkpoint and fed the file from there
// gives the output from the checkpoint's offset on, to the end.
TEST(Checkpoints, StartStream_ReadsOnToTheEnd) {
  Memory m(qbfixture::read(kDir, "multi.gz"));
  const Bytes whole = decode_whole(QB_CODEC_GZIP, m.bytes);
  qb_status st;
  const Bytes ix = build(&m.source, 0, kSpacing, &st);
  ASSERT_EQ(st, QB_OK);
  qb_int_ckpt_index v;
  ASSERT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &m.source, &v), QB_OK);
  qb_int_stream_settings settings = {};
  settings.flags = QB_DECODE_CONCATENATED | QB_DECODE_REJECT_TRAILING;
  settings.threads = 4;
  for (uint64_t i = 0; i < v.count; ++i) {
    const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(&v, i);
    qb_int_stream stream = {};
    ASSERT_EQ(qb_int_ckpt_start_stream(&v, i, &m.source, &stream, &settings),
              QB_OK);
    Bytes out(whole.size() - e.d_off + 1);
    qb_io io = {m.bytes.data(), m.bytes.size(), e.c_off, out.data(),
                out.size(), 0};
    EXPECT_EQ(qb_int_stream_process(&stream, &io, QB_FINISH), QB_STREAM_END);
    out.resize(io.dst_pos);
    EXPECT_EQ(out, Bytes(whole.begin() + e.d_off, whole.end())) << i;
    qb_int_stream_close(&stream);
  }
}

struct Collect {
  Bytes out;
};
qb_status collect(void *context, const uint8_t *data, uint64_t n) {
  auto *c = static_cast<Collect *>(context);
  c->out.insert(c->out.end(), data, data + n);
  return QB_OK;
}

// Every file of the table decoded on 1 to 4 workers, into one buffer and
// in batches, is the whole decode.
TEST(Checkpoints, Parallel_SameBytesAtAnyThreads) {
  for (const FileCase &c : kFiles) {
    Memory m(qbfixture::read(kDir, c.file));
    const Bytes whole = decode_whole(c.decoded_as, m.bytes);
    qb_status st;
    const Bytes ix = build(&m.source, c.codec, kSpacing, &st);
    ASSERT_EQ(st, QB_OK);
    qb_int_ckpt_index v;
    ASSERT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &m.source, &v), QB_OK);
    for (int32_t threads = 1; threads <= 4; ++threads) {
      qb_int_ckpt_par *p = nullptr;
      ASSERT_EQ(qb_int_ckpt_par_new(&p), QB_OK);
      Bytes out(v.output_size);
      EXPECT_EQ(qb_int_ckpt_par_decode(p, &v, &m.source, threads, out.data(),
                                       nullptr, nullptr, nullptr),
                QB_OK);
      EXPECT_EQ(out, whole) << c.file << " " << threads;
      Collect sink;
      EXPECT_EQ(qb_int_ckpt_par_decode(p, &v, &m.source, threads, nullptr,
                                       collect, &sink, nullptr),
                QB_OK);
      EXPECT_EQ(sink.out, whole) << c.file << " " << threads;
      qb_int_ckpt_par_free(p);
    }
  }
}

// Damage in the data (the index made before it) is reported by the spans
// as a single decoder reports it, at any number of workers.
TEST(Checkpoints, Parallel_DamageReportedAsOneThread) {
  // Four files one after the other (a gzip file of many members), long
  // enough that the middle is outside the head and tail the index sums.
  Memory good(qbfixture::cat({qbfixture::read(kDir, "text-1.gz"),
                              qbfixture::read(kDir, "text-9.gz"),
                              qbfixture::read(kDir, "text-pigz.gz"),
                              qbfixture::read(kDir, "multi.gz")}));
  ASSERT_GT(good.bytes.size(), 2u * 65536u + 20000u);
  qb_status st;
  const Bytes ix = build(&good.source, 0, kSpacing, &st);
  ASSERT_EQ(st, QB_OK);
  qb_decoder_options o = {};
  o.struct_size = sizeof o;
  o.codec_id = QB_CODEC_GZIP;
  o.flags = QB_DECODE_CONCATENATED | QB_DECODE_REJECT_TRAILING;
  Bytes scratch(1u << 20);
  // In deflate data, and in the CRC-32 of a member in the middle.
  const size_t crc_at = 46689 + 38682 - 8;  // text-9.gz's trailer
  for (size_t at : {size_t(70000), size_t(75000), size_t(90000), crc_at}) {
    Memory bad(good.bytes);
    bad.bytes[at] ^= 0x01;
    uint64_t n = 0;
    const qb_status one = qb_decompress_one(&o, bad.bytes.data(), bad.bytes.size(),
                                            scratch.data(), scratch.size(), &n);
    ASSERT_NE(one, QB_OK) << at;
    qb_int_ckpt_index v;
    ASSERT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &bad.source, &v), QB_OK);
    for (int32_t threads : {1, 3}) {
      qb_int_ckpt_par *p = nullptr;
      ASSERT_EQ(qb_int_ckpt_par_new(&p), QB_OK);
      Bytes out(v.output_size);
      EXPECT_EQ(qb_int_ckpt_par_decode(p, &v, &bad.source, threads, out.data(),
                                       nullptr, nullptr, nullptr),
                one)
          << at << " " << threads;
      qb_int_ckpt_par_free(p);
    }
  }
}

TEST(Checkpoints, Gzi_FromBgzipAndBack) {
  Memory m(qbfixture::read(kDir, "text.bgz"));
  const Bytes gzi = qbfixture::read(kDir, "text.bgz.gzi");
  qb_int_ckpt_build *b = nullptr;
  ASSERT_EQ(qb_int_ckpt_build_new(&b), QB_OK);
  ASSERT_EQ(qb_int_ckpt_build_gzi(b, gzi.data(), gzi.size(), &m.source), QB_OK);
  Bytes ix(qb_int_ckpt_build_size(b));
  qb_int_ckpt_build_copy(b, ix.data());
  qb_int_ckpt_index v;
  ASSERT_EQ(qb_int_ckpt_open(ix.data(), ix.size(), &m.source, &v), QB_OK);
  uint64_t n = 0;
  ASSERT_EQ(qb_int_ckpt_gzi(&v, nullptr, &n), QB_OK);
  Bytes back(n);
  ASSERT_EQ(qb_int_ckpt_gzi(&v, back.data(), &n), QB_OK);
  EXPECT_EQ(back, gzi);
  const Bytes whole = decode_whole(QB_CODEC_GZIP, m.bytes);
  Bytes got;
  ASSERT_EQ(read_range(ix, m, 130000, 5, &got), QB_OK);
  EXPECT_EQ(got, Bytes(whole.begin() + 130000, whole.begin() + 130005));

  // A .gzi that does not fit the file: a shifted offset, a cut list, a
  // count the bytes cannot hold.
  for (int k = 0; k < 3; ++k) {
    Bytes bad = gzi;
    if (k == 0) bad[8] += 1;
    if (k == 1) bad.resize(bad.size() - 8);
    if (k == 2) bad[7] = 0x10;
    EXPECT_EQ(qb_int_ckpt_build_gzi(b, bad.data(), bad.size(), &m.source),
              QB_ERR_INVALID_DATA)
        << k;
  }
  // A gzip file that is no BGZF has no .gzi.
  Memory plain(qbfixture::read(kDir, "text-9.gz"));
  EXPECT_EQ(qb_int_ckpt_build_gzi(b, gzi.data(), gzi.size(), &plain.source),
            QB_ERR_INVALID_DATA);
  qb_int_ckpt_build_free(b);
}

// What the decoder refuses has no index, with the decoder's own status.
TEST(Checkpoints, Build_RefusesWhatDoesNotDecode) {
  Memory m(qbfixture::read(kDir, "text-9.gz"));
  struct Case {
    const char *what;
    Bytes bytes;
  };
  Bytes cut(m.bytes.begin(), m.bytes.begin() + m.bytes.size() / 2);
  Bytes tail = m.bytes;
  tail.push_back(0);
  Bytes crc = m.bytes;
  crc[crc.size() - 6] ^= 1;
  Bytes size = m.bytes;
  size[size.size() - 2] ^= 1;
  Bytes head(m.bytes.begin(), m.bytes.begin() + 5);
  const Case cases[] = {{"truncated", cut},      {"trailing byte", tail},
                        {"checksum", crc},       {"size", size},
                        {"cut in the header", head}};
  Bytes out(1u << 20);
  qb_decoder_options o = {};
  o.struct_size = sizeof o;
  o.codec_id = QB_CODEC_GZIP;
  o.flags = QB_DECODE_CONCATENATED | QB_DECODE_REJECT_TRAILING;
  for (const Case &c : cases) {
    Memory in(c.bytes);
    uint64_t n = 0;
    const qb_status expected = qb_decompress_one(
        &o, c.bytes.data(), c.bytes.size(), out.data(), out.size(), &n);
    ASSERT_NE(expected, QB_OK) << c.what;
    qb_status st;
    build(&in.source, 0, kSpacing, &st);
    EXPECT_EQ(st, expected) << c.what;
  }
  qb_status st;
  Memory text(Bytes(100, 'a'));
  build(&text.source, 0, kSpacing, &st);
  EXPECT_EQ(st, QB_ERR_UNSUPPORTED);
  build(&m.source, QB_CODEC_ZSTD, kSpacing, &st);
  EXPECT_EQ(st, QB_ERR_UNSUPPORTED);
  build(&m.source, 0, 1000, &st);
  EXPECT_EQ(st, QB_ERR_INVALID_ARGUMENT);
}

// Recording in steps of any size (as a connection reads) keeps the
// checkpoints of the one-pass build; before the end it is an index of the
// output so far; a failure is the decoder's and stays.
TEST(Checkpoints, Record_StepsGiveTheOnePassIndex) {
  for (const FileCase &c : kFiles) {
    if (c.blocks) continue;  // a recording decodes every file
    Memory m(qbfixture::read(kDir, c.file));
    const Bytes whole = decode_whole(c.decoded_as, m.bytes);
    qb_status st;
    const Bytes want = build(&m.source, c.codec, kSpacing, &st);
    ASSERT_EQ(st, QB_OK);
    qb_int_ckpt_build *b = nullptr;
    ASSERT_EQ(qb_int_ckpt_build_new(&b), QB_OK);
    ASSERT_EQ(qb_int_ckpt_record_begin(b, &m.source, c.codec, kSpacing, 0, 0), QB_OK);
    EXPECT_EQ(qb_int_ckpt_record_codec(b), c.decoded_as);
    Bytes out;
    const uint64_t steps[] = {1, 7, 33000, 65536, 100, 250000};
    Bytes buf(250000);
    bool checked_partial = false;
    for (size_t k = 0; !qb_int_ckpt_record_done(b); ++k) {
      const uint64_t n = steps[k % 6];
      uint64_t got = 0;
      ASSERT_EQ(qb_int_ckpt_record_read(b, &m.source, buf.data(), n, &got,
                                        nullptr),
                QB_OK);
      ASSERT_TRUE(got == n || qb_int_ckpt_record_done(b));
      out.insert(out.end(), buf.begin(), buf.begin() + got);
      EXPECT_EQ(qb_int_ckpt_record_reached(b), out.size());
      if (!checked_partial && out.size() > 60000 &&
          !qb_int_ckpt_record_done(b)) {
        // An index of what was read: ranges inside it are the bytes.
        checked_partial = true;
        Bytes part(qb_int_ckpt_build_size(b));
        qb_int_ckpt_build_copy(b, part.data());
        qb_int_ckpt_index v;
        ASSERT_EQ(qb_int_ckpt_open(part.data(), part.size(), &m.source, &v),
                  QB_OK);
        EXPECT_EQ(v.output_size, out.size());
        Bytes range;
        ASSERT_EQ(read_range(part, m, 40000, 10000, &range), QB_OK);
        EXPECT_EQ(range, Bytes(whole.begin() + 40000, whole.begin() + 50000));
      }
    }
    EXPECT_TRUE(checked_partial) << c.file;
    EXPECT_EQ(out, whole) << c.file;
    Bytes got(qb_int_ckpt_build_size(b));
    qb_int_ckpt_build_copy(b, got.data());
    EXPECT_EQ(got, want) << c.file;
    qb_int_ckpt_build_free(b);
  }
  // Damage: the decoder's failure, again at the next read.
  Bytes bad = qbfixture::read(kDir, "text-9.gz");
  bad[bad.size() - 6] ^= 1;
  Memory m(bad);
  qb_int_ckpt_build *b = nullptr;
  ASSERT_EQ(qb_int_ckpt_build_new(&b), QB_OK);
  ASSERT_EQ(qb_int_ckpt_record_begin(b, &m.source, 0, 0, 0, 0), QB_OK);
  Bytes buf(1u << 20);
  uint64_t got = 0;
  EXPECT_EQ(qb_int_ckpt_record_read(b, &m.source, buf.data(), buf.size(), &got,
                                    nullptr),
            QB_ERR_CHECKSUM);
  EXPECT_EQ(qb_int_ckpt_record_read(b, &m.source, buf.data(), 10, &got,
                                    nullptr),
            QB_ERR_CHECKSUM);
  qb_int_ckpt_build_free(b);
  // The decoder's limits.
  Memory good(qbfixture::read(kDir, "text-9.gz"));
  const struct {
    uint64_t max_output;
    uint32_t max_ratio;
    qb_status want;
  } limits[] = {{1000, 0, QB_ERR_OUTPUT_LIMIT}, {0, 2, QB_ERR_RATIO_LIMIT}};
  for (const auto &l : limits) {
    ASSERT_EQ(qb_int_ckpt_build_new(&b), QB_OK);
    ASSERT_EQ(qb_int_ckpt_record_begin(b, &good.source, 0, 0, l.max_output,
                                       l.max_ratio),
              QB_OK);
    EXPECT_EQ(qb_int_ckpt_record_read(b, &good.source, buf.data(), buf.size(),
                                      &got, nullptr),
              l.want);
    qb_int_ckpt_build_free(b);
  }
  Memory zstd(Bytes{0x28, 0xB5, 0x2F, 0xFD, 0, 0, 0, 0});
  ASSERT_EQ(qb_int_ckpt_build_new(&b), QB_OK);
  EXPECT_EQ(qb_int_ckpt_record_begin(b, &zstd.source, 0, 0, 0, 0), QB_ERR_UNSUPPORTED);
  qb_int_ckpt_build_free(b);
}

}  // namespace
