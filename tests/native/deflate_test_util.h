// Helpers of the deflate-family tests: fixtures, whole-stream drivers over
// the engine, the test slice, and running the real tools.
#ifndef QUIBRA_DEFLATE_TEST_UTIL_H
#define QUIBRA_DEFLATE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/quibra_int.h"
#include "helpers/fixtures.h"

namespace qbtest {

using Bytes = std::vector<uint8_t>;

inline Bytes read_fixture(const std::string &name) {
  return qbfixture::read("deflate", name);
}

inline Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes text_payload(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly a small alphabet so that deflate finds matches.
    b[i] = static_cast<uint8_t>("abcdefgh \n"[(x >> 16) % 10]);
  }
  return b;
}

inline uint32_t crc_of(const Bytes &b) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// A stream written by zlib's own framing (window bits 15 zlib, 31 gzip,
// -15 raw): a reference that does not come from the code under test.
inline Bytes zlib_reference(uint32_t codec, const Bytes &data, int level = 6) {
  const int wbits = codec == QB_CODEC_GZIP   ? 31
                    : codec == QB_CODEC_ZLIB ? 15
                                             : -15;
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes out(deflateBound(&zs, data.size()) + 64);
  static const Bytef kNothing = 0;
  zs.next_in = const_cast<Bytef *>(data.empty() ? &kNothing : data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sets the deflate test slice for one scope and restores 0 afterwards.
class SliceGuard {
 public:
  explicit SliceGuard(uint64_t slice) { qb_int_deflate_set_test_slice(slice); }
  ~SliceGuard() { qb_int_deflate_set_test_slice(0); }
  SliceGuard(const SliceGuard &) = delete;
  SliceGuard &operator=(const SliceGuard &) = delete;
};

struct Result {
  qb_status status = QB_OK;
  Bytes out;
  uint64_t consumed = 0;  // input bytes consumed in total
  uint64_t calls = 0;
};

// Drives a stream over the whole input: input offered in_chunk bytes at a
// time (0: all at once; the last chunk with QB_FINISH, earlier ones with
// QB_RUN), output offered out_chunk bytes per call.  Stops at the first
// status other than QB_NEED_INPUT / QB_NEED_OUTPUT / QB_OK.
template <typename Object, typename Process>
Result drive(Object *obj, Process process, const Bytes &in, size_t in_chunk,
          size_t out_chunk) {
  Result run;
  size_t pos = 0;
  const size_t n = in.size();
  size_t stalls = 0;
  for (;;) {
    const size_t end = in_chunk == 0 ? n : std::min(n, pos + in_chunk);
    const int32_t mode = end == n ? QB_FINISH : QB_RUN;
    const size_t base = run.out.size();
    run.out.resize(base + out_chunk);
    qb_io io{};
    io.src = in.empty() ? nullptr : in.data() + pos;
    io.src_size = end - pos;
    io.dst = out_chunk ? run.out.data() + base : nullptr;
    io.dst_size = out_chunk;
    run.status = process(obj, &io, mode);
    run.calls += 1;
    run.out.resize(base + io.dst_pos);
    pos += io.src_pos;
    run.consumed = pos;
    if (run.status == QB_STREAM_END || !QB_IS_PROGRESS(run.status)) break;
    if (io.src_pos == 0 && io.dst_pos == 0) {
      // Only a fresh chunk can move a stream that wants input.
      if (run.status == QB_NEED_INPUT && end < n) continue;
      if (++stalls > 2) break;
    } else {
      stalls = 0;
    }
  }
  return run;
}

inline qb_decoder_options decoder_options(uint32_t codec, uint32_t flags = 0,
                                          uint64_t max_output = 0) {
  qb_decoder_options o{};
  o.struct_size = sizeof o;
  o.codec_id = codec;
  o.flags = flags;
  o.max_output = max_output;
  return o;
}

inline Result decode(uint32_t codec, const Bytes &in, uint32_t flags = 0,
                  size_t in_chunk = 0, size_t out_chunk = 1 << 16,
                  uint64_t max_output = 0) {
  qb_decoder_options o = decoder_options(codec, flags, max_output);
  qb_decoder *d = nullptr;
  Result run;
  run.status = qb_decoder_new(&d, &o);
  if (run.status != QB_OK) return run;
  run = drive(d, qb_decoder_process, in, in_chunk, out_chunk);
  qb_decoder_free(d);
  return run;
}

inline Result encode(uint32_t codec, int32_t level, const Bytes &in,
                  size_t in_chunk = 0, size_t out_chunk = 1 << 16) {
  qb_encoder_options o{};
  o.struct_size = sizeof o;
  o.codec_id = codec;
  o.level = level;
  qb_encoder *e = nullptr;
  Result run;
  run.status = qb_encoder_new(&e, &o);
  if (run.status != QB_OK) return run;
  run = drive(e, qb_encoder_process, in, in_chunk, out_chunk);
  qb_encoder_free(e);
  return run;
}

// ---- the real tools -----------------------------------------------------

inline bool have_program(const std::string &name) {
  std::string cmd = "command -v " + name + " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline std::string temp_path(const std::string &stem) {
  const char *dir = std::getenv("TMPDIR");
  std::string base = dir && *dir ? dir : "/tmp";
  char buf[64];
  std::snprintf(buf, sizeof buf, "/qb_deflate_%ld_",
                static_cast<long>(::getpid()));
  return base + buf + stem;
}

inline void write_file(const std::string &path, const Bytes &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(data.data()),
          static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and returns its standard output; *exit_status gets
// the command's status (0 on success).
inline Bytes run_command(const std::string &cmd, int *exit_status) {
  Bytes out;
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *exit_status = -1;
    return out;
  }
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.insert(out.end(), buf, buf + got);
  *exit_status = ::pclose(p);
  return out;
}

}  // namespace qbtest

#endif  // QUIBRA_DEFLATE_TEST_UTIL_H
