// Benchmark inputs: the text corpus, a generated table of numeric records and
// seeded random bytes.  Everything generated is reproducible (fixed seeds).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench.h"

namespace {

struct SplitMix64 {
  uint64_t s;
  explicit SplitMix64(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

void put(Bytes &out, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  out.insert(out.end(), b, b + n);
}

// Words drawn with a skewed distribution, for machines without the corpus.
Bytes generated_text(size_t n) {
  static const char *const kWords[] = {
      "the", "of", "and", "to", "a", "in", "is", "that", "for", "it",
      "with", "as", "was", "on", "be", "by", "this", "are", "from", "or",
      "message", "mail", "received", "list", "server", "subject", "date",
      "please", "free", "money", "click", "offer", "linux", "package",
      "version", "thanks", "question", "people", "would", "could"};
  const size_t count = sizeof kWords / sizeof kWords[0];
  SplitMix64 rng(7);
  Bytes out;
  out.reserve(n + 16);
  size_t line = 0;
  while (out.size() < n) {
    uint64_t r = rng.next();
    size_t i = static_cast<size_t>((r % count) * ((r >> 32) % count) / count);
    const char *w = kWords[i];
    size_t len = std::strlen(w);
    put(out, w, len);
    line += len + 1;
    char sep = line > 72 ? '\n' : ' ';
    if (sep == '\n') line = 0;
    out.push_back(static_cast<uint8_t>(sep));
  }
  out.resize(n);
  return out;
}

// 32-byte records: timestamp (u64, small increments), id (u32, sequential),
// count (i32, random walk), price (f64, random walk), weight (f32) and a flag
// word from a handful of values; little-endian as on this machine.
Bytes generated_records(size_t n) {
  SplitMix64 rng(11);
  Bytes out;
  out.reserve(n + 32);
  uint64_t ts = 1700000000000ull;
  uint32_t id = 0;
  int32_t count = 1000;
  double price = 100.0;
  while (out.size() < n) {
    uint64_t r = rng.next();
    ts += 1 + (r & 0xFF);
    ++id;
    count += static_cast<int32_t>((r >> 8) % 21) - 10;
    price += (static_cast<double>((r >> 16) % 2001) - 1000.0) / 10000.0;
    float weight = static_cast<float>((r >> 28) % 1000) / 8.0f;
    uint32_t flags = 1u << ((r >> 40) % 4);
    put(out, &ts, 8);
    put(out, &id, 4);
    put(out, &count, 4);
    put(out, &price, 8);
    put(out, &weight, 4);
    put(out, &flags, 4);
  }
  out.resize(n);
  return out;
}

Bytes random_bytes(size_t n) {
  SplitMix64 rng(42);
  Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng.next();
    std::memcpy(&out[i], &v, 8);
  }
  uint64_t v = rng.next();
  if (i < n) std::memcpy(&out[i], &v, n - i);
  return out;
}

}  // namespace

Bytes load_corpus(const std::string &path) {
  Bytes out;
  if (path.empty()) return out;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + got);
  std::fclose(f);
  return out;
}

Bytes make_input(const std::string &kind, size_t n, const Bytes &corpus) {
  if (kind == "text") {
    if (corpus.empty()) return generated_text(n);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
      size_t take = std::min(corpus.size(), n - out.size());
      out.insert(out.end(), corpus.begin(), corpus.begin() + take);
    }
    return out;
  }
  if (kind == "binary") return generated_records(n);
  return random_bytes(n);
}
