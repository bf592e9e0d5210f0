// Native benchmark: the cost of the codec layer measured against direct calls
// of the same libraries with the same parameters, in the same process.
//
// For every codec and level, input kind and size, and both directions it
// times, interleaved round by round:
//   direct   the library called straight, context created in the call
//   reuse    the library with one context kept across calls
//   oneshot  qb_compress_one / qb_decompress_one
//   runner   the R binding's whole-buffer loop (bench/native/runner.cpp)
// and reports for each variant the median time per call and the median over
// rounds of direct time / variant time (a throughput ratio: 1.0 means no
// overhead, 0.5 means half the direct throughput).  Pairing within a round
// cancels most of the drift of a shared machine, and batches are timed with
// the process's CPU clock, so time spent descheduled while other processes
// run is not counted (page faults and system calls of the thread are).
//
// Output: <out>/native.csv (one row per case and variant) and
// <out>/native-bytes.csv (compressed bytes of the layer against the direct
// call).  Progress goes to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "core/quibra_int.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU time of the process (one thread here), in seconds; glibc reads the
// process CPU clock with microsecond resolution, far below a batch.
double cpu_now() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

volatile size_t g_sink = 0;

struct CodecLevel {
  const char *codec;
  int level;
  size_t max_size;  // largest input size measured
};

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

const CodecLevel kCodecs[] = {
    {"identity", 0, 64 * MiB},  {"deflate-raw", 1, 64 * MiB},
    {"deflate-raw", 6, 64 * MiB}, {"zlib", 1, 64 * MiB},
    {"zlib", 6, 64 * MiB},      {"gzip", 1, 64 * MiB},
    {"gzip", 6, 64 * MiB},      {"zstd", 1, 64 * MiB},
    {"zstd", 3, 64 * MiB},      {"zstd", 19, 1 * MiB},
    {"lz4-frame", 1, 64 * MiB}, {"lz4-frame", 9, 64 * MiB},
    {"lz4-block", 1, 64 * MiB},
};
const char *const kKinds[] = {"text", "binary", "random"};
const size_t kSizes[] = {1 * KiB, 64 * KiB, 1 * MiB, 64 * MiB};

struct Options {
  std::string out = "build/bench";
  std::string corpus;
  double budget = 1.0;  // scales every time budget
  size_t max_size = 64 * MiB;
  std::vector<std::string> codecs;  // empty: all
  // Profiling mode (--profile): no timing; only the named variant of the
  // matching cases runs, profile_count times, for callgrind or perf.
  std::string profile_variant, profile_op, profile_kind;
  int profile_level = -1;
  size_t profile_count = 0;
};

const Options *g_opt = nullptr;

struct Variant {
  std::string name;
  std::function<size_t()> fn;
};

struct Measured {
  std::string name;
  double per_call = 0;  // median seconds per call
  double ratio = 0, ratio_lo = 0, ratio_hi = 0;  // direct / variant
  double added = 0;  // median seconds per call above direct
  double best = 0, best_ratio = 0;  // fastest round; ratio of fastest rounds
  size_t rounds = 0, iters = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Calls per timed batch so that a batch lasts about target seconds.  The
// cost of one call is the fastest of three probe batches, so a probe that
// was preempted does not shrink the batch.
size_t calibrate(const std::function<size_t()> &fn, double target) {
  double t = cpu_now();
  g_sink = g_sink + fn();
  double one = cpu_now() - t;
  if (one >= target) return 1;
  size_t k = 1;
  double elapsed = one;
  while (elapsed < target / 8 && k < (1u << 24)) {
    k *= 2;
    t = cpu_now();
    for (size_t i = 0; i < k; ++i) g_sink = g_sink + fn();
    elapsed = cpu_now() - t;
  }
  for (int probe = 0; probe < 2; ++probe) {
    t = cpu_now();
    for (size_t i = 0; i < k; ++i) g_sink = g_sink + fn();
    elapsed = std::min(elapsed, cpu_now() - t);
  }
  double per = elapsed / static_cast<double>(k);
  return std::max<size_t>(1, static_cast<size_t>(target / per));
}

// Times the variants interleaved; variant 0 is the reference (direct).
std::vector<Measured> measure(const std::vector<Variant> &vs, bool large,
                              double budget) {
  if (g_opt && !g_opt->profile_variant.empty()) {
    for (const Variant &v : vs)
      if (v.name == g_opt->profile_variant)
        for (size_t i = 0; i < g_opt->profile_count; ++i)
          g_sink = g_sink + v.fn();
    return {};
  }
  const double target = large ? 0.0 : 0.002;
  const double case_budget = (large ? 3.0 : 0.4) * budget;
  const size_t rmin = large ? 1 : 3, rmax = large ? 3 : 31;
  std::vector<size_t> iters(vs.size());
  double round_time = 0;
  for (size_t v = 0; v < vs.size(); ++v) {
    if (large) {
      // One call per batch; the first round tells the cost of a round.
      iters[v] = 1;
      continue;
    }
    double t = cpu_now();
    iters[v] = calibrate(vs[v].fn, target);
    double el = cpu_now() - t;
    // A single slow call calibrates to 1; its cost is known from the call.
    round_time += iters[v] == 1 ? el : target;
  }
  size_t rounds = large ? rmax : static_cast<size_t>(
                                      case_budget / std::max(round_time, 1e-9));
  rounds = std::min(rmax, std::max(rmin, rounds));

  std::vector<std::vector<double>> per(vs.size());
  for (size_t r = 0; r < rounds; ++r) {
    if (large && r == 1) {
      // Only as many further rounds as the budget allows.
      double first = 0;
      for (size_t v = 0; v < vs.size(); ++v) first += per[v][0];
      rounds = std::min(rmax, std::max<size_t>(1, static_cast<size_t>(
                                                      case_budget / first)));
      if (rounds <= 1) break;
    }
    for (size_t j = 0; j < vs.size(); ++j) {
      size_t v = (r + j) % vs.size();
      double t = cpu_now();
      for (size_t i = 0; i < iters[v]; ++i) g_sink = g_sink + vs[v].fn();
      per[v].push_back((cpu_now() - t) / static_cast<double>(iters[v]));
    }
  }
  std::vector<Measured> out;
  for (size_t v = 0; v < vs.size(); ++v) {
    Measured m;
    m.name = vs[v].name;
    m.per_call = median(per[v]);
    std::vector<double> ratios, added;
    for (size_t r = 0; r < rounds; ++r) {
      ratios.push_back(per[0][r] / per[v][r]);
      added.push_back(per[v][r] - per[0][r]);
    }
    m.ratio = median(ratios);
    m.ratio_lo = *std::min_element(ratios.begin(), ratios.end());
    m.ratio_hi = *std::max_element(ratios.begin(), ratios.end());
    m.added = median(added);
    m.best = *std::min_element(per[v].begin(), per[v].end());
    m.best_ratio = *std::min_element(per[0].begin(), per[0].end()) / m.best;
    m.rounds = rounds;
    m.iters = iters[v];
    out.push_back(m);
  }
  return out;
}

// Pre-touched output buffer.
Bytes buffer(size_t n) { return Bytes(std::max<size_t>(n, 1), 0); }

std::string hex2(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Compares the layer's compressed bytes with the direct call's and explains
// the differences that follow from the formats' parameters.
std::string compare_bytes(const std::string &codec, const uint8_t *q,
                          size_t qn, const uint8_t *d, size_t dn) {
  if (qn == dn && std::memcmp(q, d, qn) == 0) return "same";
  if (codec == "gzip" && qn == dn && qn >= 10 && std::memcmp(q, d, 8) == 0 &&
      std::memcmp(q + 10, d + 10, qn - 10) == 0)
    return "header XFL/OS: layer " + hex2(q + 8, 2) + ", zlib " +
           hex2(d + 8, 2) + "; rest same";
  if (codec == "lz4-frame" && qn > 15 && dn > 15 && q[4] != d[4]) {
    // FLG (byte 4) and, with the content size recorded, the header
    // checksum (byte 14).
    Bytes a(q, q + qn), b(d, d + dn);
    a[4] = b[4];
    a[14] = b[14];
    const std::string flg = "frame FLG " + hex2(q + 4, 1) + " vs " +
                            hex2(d + 4, 1) +
                            " (LZ4F_compressFrame makes a one-block frame "
                            "block-independent)";
    if (a == b) return flg + "; blocks same";
    return flg + "; blocks differ (the independent block uses LZ4's "
                 "small-input table): layer " +
           std::to_string(qn) + " bytes, direct " + std::to_string(dn);
  }
  size_t i = 0;
  while (i < std::min(qn, dn) && q[i] == d[i]) ++i;
  return "differ from byte " + std::to_string(i) + " (layer " +
         std::to_string(qn) + " bytes, direct " + std::to_string(dn) + ")";
}

std::string size_label(size_t n) {
  if (n >= MiB) return std::to_string(n / MiB) + " MiB";
  return std::to_string(n / KiB) + " KiB";
}

struct Writer {
  std::FILE *rows = nullptr, *bytes = nullptr;
  void row(const CodecLevel &c, const char *kind, size_t n, const char *op,
           const Measured &m, size_t compressed) {
    std::fprintf(rows,
                 "%s,%d,%s,%zu,%s,%s,%.9g,%.6g,%.6g,%.6g,%.9g,%.9g,%.6g,%zu,%zu,%zu\n",
                 c.codec, c.level, kind, n, op, m.name.c_str(), m.per_call,
                 m.ratio, m.ratio_lo, m.ratio_hi, m.added, m.best,
                 m.best_ratio, m.rounds, m.iters, compressed);
    std::fflush(rows);
  }
  void check(const CodecLevel &c, const char *kind, size_t n,
             const char *path, const std::string &result) {
    std::string r = result;
    std::replace(r.begin(), r.end(), ',', ';');
    std::fprintf(bytes, "%s,%d,%s,%zu,%s,%s\n", c.codec, c.level, kind, n,
                 path, r.c_str());
    std::fflush(bytes);
  }
};

bool fail(const std::string &what) {
  std::fprintf(stderr, "bench: FAILED: %s\n", what.c_str());
  return false;
}

// One codec, level, input: compression then decompression.  Below 64 MiB
// every path is checked before it is timed; at 64 MiB, where one call takes
// up to seconds, the outputs of the timed calls themselves are checked.
bool run_case(const CodecLevel &c, uint32_t id, const char *kind,
              const Bytes &input, const Options &opt, Writer &w) {
  const size_t n = input.size();
  const bool large = n >= 64 * MiB;
  const std::string tag = std::string(c.codec) + "/" +
                          std::to_string(c.level) + " " + kind + " " +
                          size_label(n);
  std::unique_ptr<Direct> direct = make_direct(c.codec, c.level);
  const uint8_t *src = input.data();

  // ---- compression ----
  uint64_t qbound = 0;
  if (qb_compress_bound(id, c.level, n, &qbound) != QB_OK)
    return fail(tag + ": qb_compress_bound");
  const size_t cap = std::max<size_t>(qbound, direct->bound(n));
  Bytes q_out = buffer(cap), d_out = buffer(cap), r_out = buffer(cap);
  const qb_encoder_options eo = {sizeof(qb_encoder_options), id, c.level, 0};
  uint64_t q_len = 0;
  qb_status q_status = QB_OK;
  size_t d_len = 0;
  RunResult kept = {QB_OK, nullptr, 0};  // one runner output, for the check

  std::vector<Variant> vs;
  vs.push_back({"direct", [&] {
                  return d_len = direct->compress(src, n, d_out.data(), cap);
                }});
  vs.push_back({"oneshot", [&] {
                  q_status = qb_compress_one(&eo, src, n, q_out.data(), cap,
                                             &q_len);
                  return static_cast<size_t>(q_len);
                }});
  vs.push_back({"runner", [&] {
                  RunResult r = run_whole(true, id, c.level, 0, src, n);
                  if (!kept.data) kept = r;
                  else std::free(r.data);
                  return r.length;
                }});
  if (direct->has_reuse() && !large)
    vs.push_back({"reuse", [&] {
                    return direct->compress_reused(src, n, r_out.data(), cap);
                  }});
  const bool profiling = !opt.profile_variant.empty();
  if (!large || profiling) {
    for (const Variant &v : vs) v.fn();  // warm-up and check
  }
  std::vector<Measured> cm;
  if (!profiling || opt.profile_op == "compress")
    cm = measure(vs, large, opt.budget);
  if (!kept.data) return true;  // profiling another direction
  if (q_status != QB_OK)
    return fail(tag + ": qb_compress_one " + std::to_string(q_status));
  if (d_len == SIZE_MAX) return fail(tag + ": direct compress");
  if (kept.status != QB_STREAM_END)
    return fail(tag + ": runner compress " + std::to_string(kept.status));
  w.check(c, kind, n, "oneshot",
          compare_bytes(c.codec, q_out.data(), q_len, d_out.data(), d_len));
  w.check(c, kind, n, "runner",
          compare_bytes(c.codec, kept.data, kept.length, d_out.data(), d_len));
  std::free(kept.data);
  kept = {QB_OK, nullptr, 0};
  for (const Measured &m : cm) w.row(c, kind, n, "compress", m, q_len);
  Bytes compressed(q_out.begin(), q_out.begin() + q_len);
  Bytes direct_stream(d_out.begin(), d_out.begin() + d_len);
  q_out = Bytes();
  d_out = Bytes();
  r_out = Bytes();

  // ---- decompression ----
  const uint8_t *csrc = compressed.data();
  const size_t cn = compressed.size();
  Bytes dq = buffer(n), dd = buffer(n), dr = buffer(n);
  const bool block = std::strcmp(c.codec, "lz4-block") == 0;
  // As the R entry point: reject trailing bytes, accept concatenation.  The
  // block codec is told the size, as the direct call is.
  qb_decoder_options dopt = {sizeof(qb_decoder_options), id, 0, 0,
                             QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED,
                             0};
  if (block) {
    dopt.flags |= QB_DECODE_EXPECTED_SIZE;
    dopt.expected_size = n;
  }
  qb_decoder_options search = dopt;
  search.flags &= ~QB_DECODE_EXPECTED_SIZE;
  search.expected_size = 0;
  uint64_t got = 0;
  size_t dgot = 0;

  vs.clear();
  vs.push_back({"direct", [&] {
                  return dgot = direct->decompress(csrc, cn, dd.data(), n);
                }});
  vs.push_back({"oneshot", [&] {
                  q_status = qb_decompress_one(&dopt, csrc, cn, dq.data(), n,
                                               &got);
                  return static_cast<size_t>(got);
                }});
  if (block)
    vs.push_back({"oneshot-search", [&] {
                    uint64_t written = 0;
                    qb_decompress_one(&search, csrc, cn, dr.data(), n,
                                      &written);
                    return static_cast<size_t>(written);
                  }});
  vs.push_back({"runner", [&] {
                  RunResult r = run_whole(false, id, 0, search.flags, csrc, cn);
                  if (!kept.data) kept = r;
                  else std::free(r.data);
                  return r.length;
                }});
  if (n >= MiB)
    // The library into a new heap block, as any call that returns its output
    // in fresh memory must: the first touch of every page is a page fault.
    vs.push_back({"direct+alloc", [&] {
                    uint8_t *p = static_cast<uint8_t *>(std::malloc(n));
                    size_t r = direct->decompress(csrc, cn, p, n);
                    std::free(p);
                    return r;
                  }});
  if (direct->has_reuse() && !large)
    vs.push_back({"reuse", [&] {
                    return direct->decompress_reused(csrc, cn, dr.data(), n);
                  }});
  if (!large || profiling) {
    for (const Variant &v : vs) v.fn();
  }
  if (!large) {
    // The direct call's stream must decode through the layer too.
    uint64_t g2 = 0;
    qb_status s = qb_decompress_one(&dopt, direct_stream.data(),
                                    direct_stream.size(), dr.data(), n, &g2);
    if (s != QB_OK || g2 != n || std::memcmp(dr.data(), src, n) != 0)
      return fail(tag + ": layer decoding the direct stream " +
                  std::to_string(s));
  }
  std::vector<Measured> dm;
  if (!profiling || opt.profile_op == "decompress")
    dm = measure(vs, large, opt.budget);
  if (!kept.data && n) return true;  // profiling another direction
  bool ok = true;
  if (q_status != QB_OK || got != n || std::memcmp(dq.data(), src, n) != 0)
    ok = fail(tag + ": qb_decompress_one " + std::to_string(q_status));
  if (dgot != n || std::memcmp(dd.data(), src, n) != 0)
    ok = fail(tag + ": direct decompress");
  if (kept.status != QB_STREAM_END || kept.length != n ||
      std::memcmp(kept.data, src, n) != 0)
    ok = fail(tag + ": runner decompress " + std::to_string(kept.status));
  std::free(kept.data);
  for (const Measured &m : dm) w.row(c, kind, n, "decompress", m, cn);
  std::fprintf(stderr, "bench: %-24s done\n", tag.c_str());
  return ok;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](void) -> std::string {
      return i + 1 < argc ? argv[++i] : "";
    };
    if (a == "--out") o.out = value();
    else if (a == "--corpus") o.corpus = value();
    else if (a == "--budget") o.budget = std::atof(value().c_str());
    else if (a == "--max-size") o.max_size = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--codec") o.codecs.push_back(value());
    else if (a == "--profile") {
      // --profile CODEC LEVEL KIND SIZE OP VARIANT COUNT
      o.codecs.push_back(value());
      o.profile_level = std::atoi(value().c_str());
      o.profile_kind = value();
      o.max_size = std::strtoull(value().c_str(), nullptr, 10);
      o.profile_op = value();
      o.profile_variant = value();
      o.profile_count = std::strtoull(value().c_str(), nullptr, 10);
    }
    else std::fprintf(stderr, "bench: unknown argument %s\n", a.c_str());
  }
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt = parse(argc, argv);
  g_opt = &opt;
  if (qb_int_register_builtin_codecs() != QB_OK) {
    std::fprintf(stderr, "bench: built-in registration failed\n");
    return 1;
  }
  Bytes corpus = load_corpus(opt.corpus);

  // What the machine charges for the first touch of fresh memory: every
  // path that returns its output in a new block pays it once per page.
  {
    const size_t bytes = 64 * MiB, page = 4096;
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      uint8_t *p = static_cast<uint8_t *>(std::malloc(bytes));
      if (!p) break;
      double t = cpu_now();
      for (size_t i = 0; i < bytes; i += page) p[i] = 1;
      best = std::min(best, cpu_now() - t);
      g_sink = g_sink + p[page];
      std::free(p);
    }
    std::printf("fresh_page_us=%.3g\n", best / (bytes / page) * 1e6);
  }
  std::fprintf(stderr, "bench: text corpus %s (%zu bytes)\n",
               corpus.empty() ? "missing, generated text instead"
                              : opt.corpus.c_str(),
               corpus.size());

  Writer w;
  w.rows = std::fopen((opt.out + "/native.csv").c_str(), "w");
  w.bytes = std::fopen((opt.out + "/native-bytes.csv").c_str(), "w");
  if (!w.rows || !w.bytes) {
    std::fprintf(stderr, "bench: cannot write to %s\n", opt.out.c_str());
    return 1;
  }
  std::fprintf(w.rows,
               "codec,level,kind,size,op,variant,per_call_s,ratio,ratio_lo,"
               "ratio_hi,added_s,best_s,best_ratio,rounds,iters,compressed\n");
  std::fprintf(w.bytes, "codec,level,kind,size,path,result\n");

  std::map<std::pair<std::string, size_t>, Bytes> inputs;
  bool ok = true;
  auto start = Clock::now();
  for (size_t n : kSizes) {
    if (n > opt.max_size) continue;
    for (const CodecLevel &c : kCodecs) {
      if (n > c.max_size) continue;
      if (opt.profile_level >= 0 &&
          (c.level != opt.profile_level || n != opt.max_size))
        continue;
      if (!opt.codecs.empty() &&
          std::find(opt.codecs.begin(), opt.codecs.end(), c.codec) ==
              opt.codecs.end())
        continue;
      uint32_t id = qb_codec_lookup(c.codec);
      if (!id || !qb_codec_available(id)) {
        if (n == kSizes[0])
          std::fprintf(stderr, "bench: %s is not registered; skipped\n",
                       c.codec);
        continue;
      }
      for (const char *kind : kKinds) {
        if (!opt.profile_kind.empty() && opt.profile_kind != kind) continue;
        // At 64 MiB text and random only: the generated records compress
        // slowest of all, and the time goes to the smaller sizes instead.
        if (n >= 64 * MiB && std::strcmp(kind, "binary") == 0) continue;
        auto key = std::make_pair(std::string(kind), n);
        if (!inputs.count(key)) inputs[key] = make_input(kind, n, corpus);
        ok = run_case(c, id, kind, inputs[key], opt, w) && ok;
      }
    }
    // Inputs of one size are not needed for the next.
    inputs.clear();
  }
  std::fclose(w.rows);
  std::fclose(w.bytes);
  std::fprintf(stderr, "bench: native harness took %.0f s\n",
               seconds_since(start));
  std::printf("corpus_bytes=%zu\n", corpus.size());
  return ok ? 0 : 1;
}
