// Shared declarations of the native benchmark: inputs, the direct library
// calls it compares against, and the native twin of the R whole-buffer
// runner.
#ifndef QUIBRA_BENCH_H
#define QUIBRA_BENCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quibra.h"

using Bytes = std::vector<uint8_t>;

// ---- inputs (data.cpp) ----------------------------------------------------

// Loads the text corpus (empty when the file cannot be read).
Bytes load_corpus(const std::string &path);

// The first n bytes of an input kind: "text" (the corpus, repeated when it is
// shorter than n; generated words when there is no corpus), "binary" (a
// table of fixed-size numeric records) or "random" (seeded uniform bytes).
Bytes make_input(const std::string &kind, size_t n, const Bytes &corpus);

// ---- direct library calls (direct.cpp) -----------------------------------

// One codec and level driven straight through its library with the
// parameters the layer uses.  compress/decompress return the number of bytes
// written, or SIZE_MAX on failure.  A "fresh" call creates and frees the
// library context in the call, as the layer's one-shot path does; a
// "reused" call keeps one context across calls (the library's best case).
class Direct {
 public:
  virtual ~Direct() = default;
  virtual size_t compress(const uint8_t *src, size_t n, uint8_t *dst,
                          size_t cap) = 0;
  virtual size_t decompress(const uint8_t *src, size_t n, uint8_t *dst,
                            size_t cap) = 0;
  // Same work with a context kept across calls; false when the library has
  // no reusable context for this codec.
  virtual bool has_reuse() const { return false; }
  virtual size_t compress_reused(const uint8_t *, size_t, uint8_t *, size_t) {
    return SIZE_MAX;
  }
  virtual size_t decompress_reused(const uint8_t *, size_t, uint8_t *,
                                   size_t) {
    return SIZE_MAX;
  }
  // Worst-case compressed size as the library computes it.
  virtual size_t bound(size_t n) const = 0;
  // What the direct call is, for the report.
  virtual std::string describe() const = 0;
};

// codec: the layer's codec name; level: the level passed to both sides.
std::unique_ptr<Direct> make_direct(const std::string &codec, int level);

// ---- whole-buffer runner twin (runner.cpp) --------------------------------

// The loop of the R binding's whole-buffer runner without R: input chunks
// (the whole input when encoding, as the R compress entry point asks, 64 KiB
// when decoding), 64 KiB of output room per process call, and one output
// block grown with qb_int_grow and realloc.  The block is returned in out
// (free with std::free); the status is QB_STREAM_END on success.
struct RunResult {
  qb_status status;
  uint8_t *data;
  size_t length;
};
RunResult run_whole(bool encode, uint32_t codec_id, int32_t level,
                    uint32_t flags, const uint8_t *input, size_t input_size);

#endif  // QUIBRA_BENCH_H
