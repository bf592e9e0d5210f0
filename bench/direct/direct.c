/* Direct calls of the codec libraries from R, for the benchmarks only:
 * each call takes a raw vector and returns a new one, with the library's
 * context kept across calls (its best case), so that quibra's R functions
 * and these pay the same price for R's call and for the result vector.
 * The parameters are the ones quibra passes at its default levels: zstd
 * level 3 with a content checksum and size, LZ4 frames at level 1 with a
 * content checksum and size, LZ4 blocks with acceleration 1, deflate
 * formats at level 6 through libdeflate (zlib without it), and decoding
 * through the engine quibra decodes whole buffers with: gzip members
 * through ISA-L's inflate when the build has it, raw deflate and zlib
 * streams (and gzip without ISA-L) through zlib's.  Built by
 * bench/direct/build.sh; never part of the package. */
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>
#ifdef QB_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QB_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

enum { IDENTITY, DEFLATE_RAW, ZLIB, GZIP, ZSTD, LZ4_FRAME, LZ4_BLOCK, NCODECS };
static const char *const names[NCODECS] = {
    "identity", "deflate-raw", "zlib", "gzip", "zstd", "lz4-frame",
    "lz4-block"};

static ZSTD_CCtx *zc;
static ZSTD_DCtx *zd;
static LZ4F_cctx *fc;
static LZ4F_dctx *fd;
static void *lz4_state;
static z_stream zs_def[3], zs_inf[3];
static int zs_def_ready[3], zs_inf_ready[3];
#ifdef QB_BENCH_LIBDEFLATE
static struct libdeflate_compressor *dc;
static struct libdeflate_decompressor *dd;
#endif
#ifdef QB_BENCH_ISAL
static struct inflate_state isal;
#endif
static uint8_t *scratch;
static size_t scratch_cap;

static int codec_of(SEXP codec) {
  if (TYPEOF(codec) != STRSXP || XLENGTH(codec) != 1) Rf_error("codec");
  const char *name = CHAR(STRING_ELT(codec, 0));
  for (int i = 0; i < NCODECS; ++i)
    if (strcmp(name, names[i]) == 0) return i;
  Rf_error("unknown codec %s", name);
  return -1;
}

static uint8_t *room(size_t n) {
  if (scratch_cap < n) {
    free(scratch);
    scratch = malloc(n);
    scratch_cap = scratch ? n : 0;
    if (!scratch) Rf_error("out of memory");
  }
  return scratch;
}

static SEXP result_of(const uint8_t *p, size_t n) {
  SEXP r = Rf_allocVector(RAWSXP, (R_xlen_t)n);
  if (n) memcpy(RAW(r), p, n);
  return r;
}

static const int wbits[3] = {-15, 15, 31};

/* Compression into a kept buffer of the bound, then the exact result. */
SEXP qb_bench_direct_compress(SEXP codec, SEXP x) {
  const int c = codec_of(codec);
  const uint8_t *src = RAW(x);
  const size_t n = (size_t)XLENGTH(x);
  size_t w = 0;
  switch (c) {
    case IDENTITY:
      return result_of(src, n);
    case DEFLATE_RAW:
    case ZLIB:
    case GZIP: {
#ifdef QB_BENCH_LIBDEFLATE
      if (!dc) dc = libdeflate_alloc_compressor(6);
      size_t cap = libdeflate_gzip_compress_bound(dc, n) + 16;
      uint8_t *dst = room(cap);
      w = c == DEFLATE_RAW ? libdeflate_deflate_compress(dc, src, n, dst, cap)
          : c == ZLIB      ? libdeflate_zlib_compress(dc, src, n, dst, cap)
                           : libdeflate_gzip_compress(dc, src, n, dst, cap);
      if (!w) Rf_error("libdeflate failed");
#else
      z_stream *z = &zs_def[c - DEFLATE_RAW];
      if (!zs_def_ready[c - DEFLATE_RAW]) {
        if (deflateInit2(z, 6, Z_DEFLATED, wbits[c - DEFLATE_RAW], 9,
                         Z_DEFAULT_STRATEGY) != Z_OK)
          Rf_error("deflateInit2");
        zs_def_ready[c - DEFLATE_RAW] = 1;
      } else {
        deflateReset(z);
      }
      size_t cap = deflateBound(z, n) + 32;
      uint8_t *dst = room(cap);
      z->next_in = (Bytef *)src;
      z->avail_in = (uInt)n;
      z->next_out = dst;
      z->avail_out = (uInt)cap;
      if (deflate(z, Z_FINISH) != Z_STREAM_END) Rf_error("deflate");
      w = cap - z->avail_out;
#endif
      return result_of(scratch, w);
    }
    case ZSTD: {
      if (!zc) {
        zc = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(zc, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(zc, ZSTD_c_checksumFlag, 1);
      }
      size_t cap = ZSTD_compressBound(n);
      uint8_t *dst = room(cap);
      w = ZSTD_compress2(zc, dst, cap, src, n);
      if (ZSTD_isError(w)) Rf_error("zstd: %s", ZSTD_getErrorName(w));
      return result_of(dst, w);
    }
    case LZ4_FRAME: {
      if (!fc && LZ4F_isError(LZ4F_createCompressionContext(&fc, LZ4F_VERSION)))
        Rf_error("LZ4F_createCompressionContext");
      LZ4F_preferences_t prefs;
      memset(&prefs, 0, sizeof prefs);
      prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
      prefs.frameInfo.contentSize = n;
      prefs.compressionLevel = 1;
      size_t cap = LZ4F_compressBound(n, &prefs) + LZ4F_HEADER_SIZE_MAX;
      uint8_t *dst = room(cap);
      size_t r = LZ4F_compressBegin(fc, dst, cap, &prefs);
      if (LZ4F_isError(r)) Rf_error("LZ4F_compressBegin");
      w = r;
      LZ4F_compressOptions_t opt = {1, {0, 0, 0}};  /* stableSrc */
      r = LZ4F_compressUpdate(fc, dst + w, cap - w, src, n, &opt);
      if (LZ4F_isError(r)) Rf_error("LZ4F_compressUpdate");
      w += r;
      r = LZ4F_compressEnd(fc, dst + w, cap - w, NULL);
      if (LZ4F_isError(r)) Rf_error("LZ4F_compressEnd");
      w += r;
      return result_of(dst, w);
    }
    case LZ4_BLOCK: {
      if (!lz4_state) lz4_state = malloc((size_t)LZ4_sizeofState());
      size_t cap = (size_t)LZ4_compressBound((int)n);
      uint8_t *dst = room(cap);
      int r = LZ4_compress_fast_extState(lz4_state, (const char *)src,
                                         (char *)dst, (int)n, (int)cap, 1);
      if (r <= 0) Rf_error("LZ4_compress_fast_extState");
      return result_of(dst, (size_t)r);
    }
  }
  return R_NilValue;
}

/* Decompression of data whose output size is given: straight into the
 * result vector, one library call. */
SEXP qb_bench_direct_decompress(SEXP codec, SEXP x, SEXP size) {
  const int c = codec_of(codec);
  const uint8_t *src = RAW(x);
  const size_t n = (size_t)XLENGTH(x);
  const size_t want = (size_t)Rf_asReal(size);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)want));
  uint8_t *dst = RAW(out);
  size_t w = 0;
  switch (c) {
    case IDENTITY:
      if (n != want) Rf_error("size");
      memcpy(dst, src, n);
      w = n;
      break;
    case DEFLATE_RAW:
    case ZLIB:
    case GZIP: {
#ifdef QB_BENCH_ISAL
      if (c == GZIP) {
        isal_inflate_reset(&isal);
        isal.crc_flag = ISAL_GZIP;
        isal.next_in = (uint8_t *)src;
        isal.avail_in = (uint32_t)n;
        isal.next_out = dst;
        isal.avail_out = (uint32_t)want;
        if (isal_inflate(&isal) != ISAL_DECOMP_OK ||
            isal.block_state != ISAL_BLOCK_FINISH)
          Rf_error("isal_inflate");
        w = want - isal.avail_out;
        break;
      }
#endif
      {
      z_stream *z = &zs_inf[c - DEFLATE_RAW];
      if (!zs_inf_ready[c - DEFLATE_RAW]) {
        if (inflateInit2(z, wbits[c - DEFLATE_RAW]) != Z_OK)
          Rf_error("inflateInit2");
        zs_inf_ready[c - DEFLATE_RAW] = 1;
      } else {
        inflateReset(z);
      }
      z->next_in = (Bytef *)src;
      z->avail_in = (uInt)n;
      z->next_out = dst;
      z->avail_out = (uInt)want;
      if (inflate(z, Z_FINISH) != Z_STREAM_END) Rf_error("inflate");
      w = want - z->avail_out;
      }
      break;
    }
    case ZSTD:
      if (!zd) zd = ZSTD_createDCtx();
      w = ZSTD_decompressDCtx(zd, dst, want, src, n);
      if (ZSTD_isError(w)) Rf_error("zstd: %s", ZSTD_getErrorName(w));
      break;
    case LZ4_FRAME: {
      if (!fd && LZ4F_isError(LZ4F_createDecompressionContext(&fd, LZ4F_VERSION)))
        Rf_error("LZ4F_createDecompressionContext");
      LZ4F_resetDecompressionContext(fd);
      size_t in = n, made = want;
      LZ4F_decompressOptions_t opt = {1, 0, 0, 0};  /* stableDst */
      size_t r = LZ4F_decompress(fd, dst, &made, src, &in, &opt);
      if (r != 0 || in != n) Rf_error("LZ4F_decompress");
      w = made;
      break;
    }
    case LZ4_BLOCK: {
      int r = LZ4_decompress_safe((const char *)src, (char *)dst, (int)n,
                                  (int)want);
      if (r < 0) Rf_error("LZ4_decompress_safe");
      w = (size_t)r;
      break;
    }
  }
  if (w != want) Rf_error("decoded %.0f bytes, not %.0f", (double)w,
                          (double)want);
  UNPROTECT(1);
  return out;
}

static const R_CallMethodDef calls[] = {
    {"qb_bench_direct_compress", (DL_FUNC)&qb_bench_direct_compress, 2},
    {"qb_bench_direct_decompress", (DL_FUNC)&qb_bench_direct_decompress, 3},
    {NULL, NULL, 0}};

void R_init_direct(DllInfo *info) {
  R_registerRoutines(info, NULL, calls, NULL, NULL);
  R_useDynamicSymbols(info, FALSE);
#ifdef QB_BENCH_ISAL
  isal_inflate_init(&isal);
#endif
}
