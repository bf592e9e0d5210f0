// Direct calls of zlib, zstd and LZ4 with the parameters the layer passes
// them, for comparison.  Nothing here goes through quibra.
#include <cstring>

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include "bench.h"

namespace {

// Adapts zlib, zstd, LZ4 and a plain copy to the one Direct interface, so the benchmark can time
// every codec through the same calls. make_direct picks the adapter by codec name. In the Zlib,
// Zstd and Lz4Frame adapters a fresh decompress builds and frees its context inside the call,
// while the reused methods create one in a member on first use and keep it until the destructor.
// Both decompress paths set the same parameters, so they differ in context handling alone. Each
// adapter turns its library's own error convention into kFail. The kept contexts are changed
// without locking, so one object serves one thread at a time.
constexpr size_t kFail = SIZE_MAX;

class Memcpy final : public Direct {
 public:
  size_t compress(const uint8_t *src, size_t n, uint8_t *dst,
                  size_t cap) override {
    // A buffer of exactly n bytes is enough, which is why bound can return n itself.
    if (cap < n) return kFail;
    std::memcpy(dst, src, n);
    return n;
  }
  size_t decompress(const uint8_t *src, size_t n, uint8_t *dst,
                    size_t cap) override {
    return compress(src, n, dst, cap);
  }
  size_t bound(size_t n) const override { return n; }
  std::string describe() const override { return "memcpy"; }
};

// Deflate family: deflate/inflate streams, memory level 9, default strategy,
// window bits -15 (raw), 15 (zlib) or 31 (gzip).
class Zlib final : public Direct {
 public:
  Zlib(int window_bits, int level) : wbits_(window_bits), level_(level) {}
  ~Zlib() override {
    // The two z_stream members are left uninitialised by the constructor, so the flags are the
    // only record of which one holds library state that can be ended.
    if (def_ready_) deflateEnd(&def_);
    if (inf_ready_) inflateEnd(&inf_);
  }
  size_t compress(const uint8_t *src, size_t n, uint8_t *dst,
                  size_t cap) override {
    z_stream z;
    // Zeroed allocator fields make zlib use its default malloc and free; stack garbage there would
    // be called as function pointers.
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level_, Z_DEFLATED, wbits_, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      return kFail;
    size_t w = run_deflate(&z, src, n, dst, cap);
    // Runs after a failed deflate too, because the stream's memory is allocated by deflateInit2
    // and not by the compression itself. The byte count is already in w.
    deflateEnd(&z);
    return w;
  }
  size_t decompress(const uint8_t *src, size_t n, uint8_t *dst,
                    size_t cap) override {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // The window bits must match those used to compress: -15 expects no header, while 31 expects a
    // gzip header and trailer.
    if (inflateInit2(&z, wbits_) != Z_OK) return kFail;
    size_t w = run_inflate(&z, src, n, dst, cap);
    inflateEnd(&z);
    return w;
  }
  bool has_reuse() const override { return true; }
  size_t compress_reused(const uint8_t *src, size_t n, uint8_t *dst,
                         size_t cap) override {
    if (!def_ready_) {
      std::memset(&def_, 0, sizeof def_);
      if (deflateInit2(&def_, level_, Z_DEFLATED, wbits_, 9,
                       Z_DEFAULT_STRATEGY) != Z_OK)
        return kFail;
      // Set only once the init has succeeded, so a failed init is tried again on the next call and
      // the destructor leaves the stream alone. Later calls take the reset branch, which keeps the
      // allocations, level and window bits but drops whatever the previous call left, even a
      // stream that stopped halfway.
      def_ready_ = true;
    } else if (deflateReset(&def_) != Z_OK) {
      return kFail;
    }
    return run_deflate(&def_, src, n, dst, cap);
  }
  size_t decompress_reused(const uint8_t *src, size_t n, uint8_t *dst,
                           size_t cap) override {
    if (!inf_ready_) {
      std::memset(&inf_, 0, sizeof inf_);
      if (inflateInit2(&inf_, wbits_) != Z_OK) return kFail;
      inf_ready_ = true;
    } else if (inflateReset(&inf_) != Z_OK) {
      return kFail;
    }
    return run_inflate(&inf_, src, n, dst, cap);
  }
  size_t bound(size_t n) const override {
    // For n = 65536 this gives 65536 + 1024 + 128 = 66688 bytes.
    return n + n / 64 + 128;  // above deflateBound for every window size
  }
  std::string describe() const override {
    return "zlib deflate/inflate, windowBits " + std::to_string(wbits_);
  }

 private:
  static size_t run_deflate(z_stream *z, const uint8_t *src, size_t n,
                            uint8_t *dst, size_t cap) {
    // zlib declares next_in without const in its default build, hence the cast; deflate only reads
    // the input.
    z->next_in = const_cast<Bytef *>(src);
    z->avail_in = static_cast<uInt>(n);
    z->next_out = dst;
    z->avail_out = static_cast<uInt>(cap);
    // All input and output room is offered in one call, so only Z_STREAM_END means the whole
    // stream was written. With too little room deflate returns Z_OK, which therefore counts as
    // failure here.
    if (deflate(z, Z_FINISH) != Z_STREAM_END) return kFail;
    return cap - z->avail_out;
  }
  static size_t run_inflate(z_stream *z, const uint8_t *src, size_t n,
                            uint8_t *dst, size_t cap) {
    z->next_in = const_cast<Bytef *>(src);
    z->avail_in = static_cast<uInt>(n);
    z->next_out = dst;
    z->avail_out = static_cast<uInt>(cap);
    // Truncated input and a too small dst both end in a code other than Z_STREAM_END, so partial
    // output is never reported as a length.
    if (inflate(z, Z_FINISH) != Z_STREAM_END) return kFail;
    return cap - z->avail_out;
  }
  int wbits_, level_;
  z_stream def_, inf_;
  bool def_ready_ = false, inf_ready_ = false;
};

// zstd: ZSTD_compress2 with the level and the checksum flag set,
// ZSTD_decompressDCtx.
class Zstd final : public Direct {
 public:
  explicit Zstd(int level) : level_(level) {}
  ~Zstd() override {
    // Both free functions accept null, so no flag is needed for a context that was never created.
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }
  size_t compress(const uint8_t *src, size_t n, uint8_t *dst,
                  size_t cap) override {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    size_t w = c ? run_compress(c, src, n, dst, cap) : kFail;
    ZSTD_freeCCtx(c);
    return w;
  }
  size_t decompress(const uint8_t *src, size_t n, uint8_t *dst,
                    size_t cap) override {
    ZSTD_DCtx *d = ZSTD_createDCtx();
    size_t r = d ? ZSTD_decompressDCtx(d, dst, cap, src, n) : kFail;
    ZSTD_freeDCtx(d);
    // kFail is (size_t)-1, which ZSTD_isError also counts as an error, so a context that could not
    // be created and a failed decode leave through the same test.
    return ZSTD_isError(r) ? kFail : r;
  }
  bool has_reuse() const override { return true; }
  size_t compress_reused(const uint8_t *src, size_t n, uint8_t *dst,
                         size_t cap) override {
    // Creates the context on the first call only; if that fails the member stays null and the next
    // call tries again.
    if (!cctx_ && !(cctx_ = ZSTD_createCCtx())) return kFail;
    return run_compress(cctx_, src, n, dst, cap);
  }
  size_t decompress_reused(const uint8_t *src, size_t n, uint8_t *dst,
                           size_t cap) override {
    if (!dctx_ && !(dctx_ = ZSTD_createDCtx())) return kFail;
    size_t r = ZSTD_decompressDCtx(dctx_, dst, cap, src, n);
    return ZSTD_isError(r) ? kFail : r;
  }
  size_t bound(size_t n) const override { return ZSTD_compressBound(n); }
  std::string describe() const override {
    return "ZSTD_compress2 (checksum flag 1) / ZSTD_decompressDCtx";
  }

 private:
  size_t run_compress(ZSTD_CCtx *c, const uint8_t *src, size_t n, uint8_t *dst,
                      size_t cap) {
    // Parameters stay set on a context between frames, so a reused one receives the same values
    // again. Setting them here for both paths keeps their settings identical.
    if (ZSTD_isError(
            ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level_)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)))
      return kFail;
    size_t r = ZSTD_compress2(c, dst, cap, src, n);
    return ZSTD_isError(r) ? kFail : r;
  }
  int level_;
  ZSTD_CCtx *cctx_ = nullptr;
  ZSTD_DCtx *dctx_ = nullptr;
};

// LZ4 frame: LZ4F_compressFrame with the content checksum and the content
// size recorded, LZ4F_decompress.
class Lz4Frame final : public Direct {
 public:
  explicit Lz4Frame(int level) : level_(level) {}
  ~Lz4Frame() override {
    if (cctx_) LZ4F_freeCompressionContext(cctx_);
    if (dctx_) LZ4F_freeDecompressionContext(dctx_);
  }
  size_t compress(const uint8_t *src, size_t n, uint8_t *dst,
                  size_t cap) override {
    LZ4F_preferences_t p = prefs(n);
    // This call sets up its own compression state internally, so the fresh path has no context to
    // create or free.
    size_t r = LZ4F_compressFrame(dst, cap, src, n, &p);
    return LZ4F_isError(r) ? kFail : r;
  }
  size_t decompress(const uint8_t *src, size_t n, uint8_t *dst,
                    size_t cap) override {
    LZ4F_dctx *d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)))
      return kFail;
    size_t w = run_decompress(d, src, n, dst, cap);
    LZ4F_freeDecompressionContext(d);
    return w;
  }
  bool has_reuse() const override { return true; }
  size_t compress_reused(const uint8_t *src, size_t n, uint8_t *dst,
                         size_t cap) override {
    if (!cctx_ &&
        LZ4F_isError(LZ4F_createCompressionContext(&cctx_, LZ4F_VERSION)))
      return kFail;
    LZ4F_preferences_t p = prefs(n);
    // With a null dictionary this does the work of LZ4F_compressFrame, but in the caller's
    // context, which is what makes reuse possible.
    size_t r = LZ4F_compressFrame_usingCDict(cctx_, dst, cap, src, n, nullptr,
                                             &p);
    return LZ4F_isError(r) ? kFail : r;
  }
  size_t decompress_reused(const uint8_t *src, size_t n, uint8_t *dst,
                           size_t cap) override {
    if (!dctx_ &&
        LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION)))
      return kFail;
    // Discards a frame left half decoded by a failed call; without it the next frame's header
    // would be read as a continuation of the old one.
    LZ4F_resetDecompressionContext(dctx_);
    return run_decompress(dctx_, src, n, dst, cap);
  }
  size_t bound(size_t n) const override {
    // The bound has to be asked with the preferences used to compress, since the checksum and
    // block settings affect the size.
    LZ4F_preferences_t p = prefs(n);
    return LZ4F_compressFrameBound(n, &p);
  }
  std::string describe() const override {
    return "LZ4F_compressFrame (content checksum, content size) / "
           "LZ4F_decompress";
  }

 private:
  LZ4F_preferences_t prefs(size_t n) const {
    LZ4F_preferences_t p;
    // Zero selects the library default for every field not set below.
    std::memset(&p, 0, sizeof p);
    p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    // Zero means an unknown size to the library, so an empty input gets a header without a size
    // field.
    p.frameInfo.contentSize = n;
    p.compressionLevel = level_;
    return p;
  }
  static size_t run_decompress(LZ4F_dctx *d, const uint8_t *src, size_t n,
                               uint8_t *dst, size_t cap) {
    size_t in = 0, out = 0;
    for (;;) {
      // In and out values: they enter as the bytes available and come back as the bytes consumed
      // and produced, so both are recomputed from the totals each round.
      size_t src_left = n - in, dst_left = cap - out;
      size_t r = LZ4F_decompress(d, dst + out, &dst_left, src + in, &src_left,
                                 nullptr);
      if (LZ4F_isError(r)) return kFail;
      in += src_left;
      out += dst_left;
      // Zero means the frame is complete; other non-error values are a hint that more input is
      // expected. Decoding stops here, so bytes after the first frame are not read.
      if (r == 0) return out;
      // A round that moves nothing can never finish, so this ends the loop. If a 100-byte frame is
      // cut to 60 bytes, then once those 60 are consumed the next round reads and writes 0 bytes;
      // a full dst stalls in the same way.
      if (src_left == 0 && dst_left == 0) return kFail;
    }
  }
  int level_;
  LZ4F_cctx *cctx_ = nullptr;
  LZ4F_dctx *dctx_ = nullptr;
};

// LZ4 block: LZ4_compress_fast (acceleration 1) / LZ4_decompress_safe with
// the decoded size known.
class Lz4Block final : public Direct {
 public:
  size_t compress(const uint8_t *src, size_t n, uint8_t *dst,
                  size_t cap) override {
    int r = LZ4_compress_fast(reinterpret_cast<const char *>(src),
                              reinterpret_cast<char *>(dst),
                              static_cast<int>(n), static_cast<int>(cap), 1);
    // Zero is the library's failure value here. It cannot be a real length, as even empty input
    // compresses to one token byte.
    return r > 0 ? static_cast<size_t>(r) : kFail;
  }
  size_t decompress(const uint8_t *src, size_t n, uint8_t *dst,
                    size_t cap) override {
    int r = LZ4_decompress_safe(reinterpret_cast<const char *>(src),
                                reinterpret_cast<char *>(dst),
                                static_cast<int>(n), static_cast<int>(cap));
    // Unlike in compress, zero is a valid result, the decoded length of an empty block; errors are
    // negative.
    return r >= 0 ? static_cast<size_t>(r) : kFail;
  }
  size_t bound(size_t n) const override {
    return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
  }
  std::string describe() const override {
    return "LZ4_compress_fast / LZ4_decompress_safe";
  }
};

}  // namespace

// The caller owns the result, which is null for an unknown name. run_case calls through it at
// once, so every codec listed in kCodecs needs a branch here.
std::unique_ptr<Direct> make_direct(const std::string &codec, int level) {
  if (codec == "identity") return std::make_unique<Memcpy>();
  if (codec == "deflate-raw") return std::make_unique<Zlib>(-15, level);
  if (codec == "zlib") return std::make_unique<Zlib>(15, level);
  // 31 is 15 + 16: the full 32 KiB window, plus 16 to ask zlib for the gzip wrapper.
  if (codec == "gzip") return std::make_unique<Zlib>(31, level);
  if (codec == "zstd") return std::make_unique<Zstd>(level);
  if (codec == "lz4-frame") return std::make_unique<Lz4Frame>(level);
  // The level is dropped here, as for identity: the block adapter always compresses with
  // acceleration 1.
  if (codec == "lz4-block") return std::make_unique<Lz4Block>();
  return nullptr;
}
