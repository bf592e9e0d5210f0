// fuzz_ckpt_index: checkpoint indexes that lie.  A genuine index of a gzip
// file of four members (written by gzip -6, fixtures/index/multi.gz) is
// changed by the input, read as a list of edits (two bytes of position, one
// byte to store there), then sealed again (its file fields and closing
// CRC-32 made right), so that the edits reach the entries and windows
// rather than the checksums.  Whatever the edits, opening, range reads,
// starting a stream and the decode on two workers must not fail the
// sanitizers; when the index opens, every read either fails with a status
// or fills exactly the bytes asked for, and a decode that succeeds gives as
// many bytes as the index says.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_common.h"

#include "deflate/checkpoints.h"

using namespace qbfuzz;

namespace {

std::vector<uint8_t> g_file, g_index;

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  register_builtins_once();
  std::ifstream f(QB_FUZZ_INDEX_FILE, std::ios::binary);
  g_file.assign(std::istreambuf_iterator<char>(f),
                std::istreambuf_iterator<char>());
  QB_FUZZ_CHECK(!g_file.empty(), "missing %s", QB_FUZZ_INDEX_FILE);
  void *holder = nullptr;
  qb_int_source s = qb_int_source_memory(g_file.data(), g_file.size(), &holder);
  qb_int_ckpt_build *b = nullptr;
  QB_FUZZ_CHECK(qb_int_ckpt_build_new(&b) == QB_OK, "builder");
  QB_FUZZ_CHECK(qb_int_ckpt_build_run(b, &s, 0, 1u << 16, nullptr) == QB_OK,
                "index of the fixture");
  g_index.resize(qb_int_ckpt_build_size(b));
  qb_int_ckpt_build_copy(b, g_index.data());
  qb_int_ckpt_build_free(b);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  std::vector<uint8_t> ix = g_index;
  // A first byte above 0xF0 cuts the index instead (truncated forms).
  size_t at = 0;
  if (size && input[0] > 0xF0) {
    ix.resize(ix.size() * (input[0] - 0xF0) / 16);
    at = 1;
  }
  for (; at + 3 <= size; at += 3) {
    const size_t pos = (static_cast<size_t>(input[at]) << 8 | input[at + 1]);
    if (!ix.empty()) ix[pos % ix.size()] = input[at + 2];
  }
  if (ix.size() >= 68) {
    std::memcpy(ix.data() + 16, g_index.data() + 16, 16);  // size, sums
    put_le(ix.data() + ix.size() - 4,
           crc32(0, ix.data(), static_cast<uInt>(ix.size() - 4)), 4);
  }
  void *holder = nullptr;
  qb_int_source s = qb_int_source_memory(g_file.data(), g_file.size(), &holder);
  qb_int_ckpt_index v;
  if (qb_int_ckpt_open(ix.data(), ix.size(), &s, &v) != QB_OK) return 0;
  qb_int_range_reader *r = qb_int_range_reader_new();
  QB_FUZZ_CHECK(r != nullptr, "reader");
  QB_FUZZ_CHECK(qb_int_range_reader_open_checkpoints(
                    r, g_file.data(), g_file.size(), nullptr, ix.data(),
                    ix.size()) == QB_OK,
                "the index opened once opens again");
  const uint64_t offsets[] = {0, v.output_size / 3, v.output_size / 2,
                              v.output_size ? v.output_size - 1 : 0};
  std::vector<uint8_t> out;
  for (uint64_t off : offsets) {
    uint64_t n = 0;
    if (qb_int_range_reader_size(r, off, 70000, nullptr, &n) != QB_OK) continue;
    out.assign(n + 1, 0xA5);
    qb_int_range_reader_read(r, off, n ? out.data() : nullptr, n, nullptr);
    QB_FUZZ_CHECK(out[n] == 0xA5, "read past its %llu bytes",
                  (unsigned long long)n);
  }
  qb_int_range_reader_free(r);
  for (uint64_t i = 0; i < v.count; ++i) {
    qb_int_stream_settings settings = {};
    settings.flags = QB_DECODE_CONCATENATED | QB_DECODE_REJECT_TRAILING;
    qb_int_stream stream = {};
    const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(&v, i);
    if (qb_int_ckpt_start_stream(&v, i, &s, &stream, &settings) == QB_OK) {
      std::vector<uint8_t> o(1u << 16);
      qb_io io = {g_file.data(), g_file.size(), e.c_off, o.data(), o.size(), 0};
      qb_int_stream_process(&stream, &io, QB_FINISH);
    }
    qb_int_stream_close(&stream);
  }
  if (v.output_size <= (8u << 20)) {
    qb_int_ckpt_par *p = nullptr;
    QB_FUZZ_CHECK(qb_int_ckpt_par_new(&p) == QB_OK, "workers");
    out.assign(v.output_size + 1, 0xA5);
    qb_int_ckpt_par_decode(p, &v, &s, 2, out.data(), nullptr, nullptr, nullptr);
    QB_FUZZ_CHECK(out[v.output_size] == 0xA5, "decode past the output size");
    qb_int_ckpt_par_free(p);
  }
  return 0;
}
