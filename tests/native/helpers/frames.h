// Helpers of the independent-frames tests: a text input and the frames the
// whole-buffer path writes for it.
#ifndef QUIBRA_TEST_FRAMES_H
#define QUIBRA_TEST_FRAMES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quibra_int.h"

namespace qbframes {

// n bytes of numbered lines: compressible, and no two frames alike.
inline std::vector<uint8_t> text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += std::to_string(i * 7919 % 100003) + " frames of text\n";
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The whole input as independent frames of frame_size bytes, by `threads`
// workers, with the QB_ENCODE_* `flags`.
inline std::vector<uint8_t> encode(uint32_t codec, uint64_t frame_size,
                                   const std::vector<uint8_t> &in,
                                   int threads, uint32_t flags = 0) {
  uint64_t room = 0;
  EXPECT_EQ(qb_int_frames_room(codec, QB_LEVEL_DEFAULT, flags, frame_size,
                               in.size(), &room),
            QB_OK);
  std::vector<uint8_t> out(room);
  qb_status st = QB_OK;
  qb_int_par *job = qb_int_frames_encode_start(
      codec, QB_LEVEL_DEFAULT, flags, threads, frame_size, in.data(), in.size(),
      out.data(), room, &st);
  EXPECT_NE(job, nullptr);
  if (!job) return {};
  while (!qb_int_par_wait(job, 10)) {
  }
  uint64_t written = 0;
  EXPECT_EQ(qb_int_par_end(job, &written), QB_STREAM_END);
  out.resize(written);
  return out;
}

}  // namespace qbframes

#endif
