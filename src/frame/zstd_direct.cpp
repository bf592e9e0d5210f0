// Whole-buffer zstd: frames compressed with their content size declared
// (the streaming encoder's parameters: level, content checksum), and frame
// sequences of known size decoded into one flat buffer with the library's
// buffer-less decoder, so that no window buffer is allocated.
#define ZSTD_STATIC_LINKING_ONLY  // buffer-less decoding, frame header
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>

#include "direct.h"

// Holds a compression context and a decompression context, each made on first use, and drives them
// in separate ways. Compression goes through cbegin, which sets the level and pledges the size,
// then cstep until it returns QB_STREAM_END; begun tells cstep whether the one-call path is still
// open. Decoding either goes through dbegin and then dstep, which advances positions held by the
// caller, or takes the whole input at once in decode. Both ways of decoding reset the same dctx,
// so starting one abandons the other.
struct qb_int_zstd_direct {
  ZSTD_CCtx *cctx;
  ZSTD_DCtx *dctx;
  int32_t level;  // level set on cctx, 0 when none yet
  int begun;      // cbegin called and no step yet
  int workers;    // worker threads set on cctx (0: none)
};

namespace {

const int32_t kDefaultLevel = 3;
// Gives the library a valid pointer when an empty input comes with a null src.
const uint8_t kEmpty[1] = {0};

bool is_skippable(const uint8_t *p) {
  // Skippable magics run from 0x184D2A50 to 0x184D2A5F, stored little-endian, so only the low
  // nibble of the first byte varies: 5A 2A 4D 18 matches. Four bytes must be readable at p.
  return (p[0] & 0xF0) == 0x50 && p[1] == 0x2A && p[2] == 0x4D && p[3] == 0x18;
}

// The compression context, made on first use with the streaming encoder's
// fixed parameter (the content checksum).
qb_status ensure_cctx(qb_int_zstd_direct *z) {
  if (z->cctx) return QB_OK;
  z->cctx = ZSTD_createCCtx();
  if (!z->cctx) return QB_ERR_MEMORY;
  // Zero makes the next cbegin set a level on the new context.
  z->level = 0;
  // Parameters survive a session-only reset, so setting this once covers every later frame.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(z->cctx, ZSTD_c_checksumFlag, 1)))
    return QB_ERR_INTERNAL;
  return QB_OK;
}

}  // namespace

extern "C" {

qb_int_zstd_direct *qb_int_zstd_direct_new(void) {
  // Zeroed memory is the starting state: null contexts, no level, no workers.
  return static_cast<qb_int_zstd_direct *>(
      std::calloc(1, sizeof(qb_int_zstd_direct)));
}

void qb_int_zstd_direct_free(qb_int_zstd_direct *z) {
  if (!z) return;
  // The library's free functions accept null, so a context that was never made needs no test.
  ZSTD_freeCCtx(z->cctx);
  ZSTD_freeDCtx(z->dctx);
  std::free(z);
}

uint64_t qb_int_zstd_direct_memory(const qb_int_zstd_direct *z) {
  if (!z) return 0;
  return ZSTD_sizeof_CCtx(z->cctx) + ZSTD_sizeof_DCtx(z->dctx);
}

qb_status qb_int_zstd_direct_cbegin(qb_int_zstd_direct *z, int32_t level,
                                    uint64_t src_size) {
  if (!z) return QB_ERR_INVALID_ARGUMENT;
  qb_status made = ensure_cctx(z);
  if (made != QB_OK) return made;
  // Drops a frame left unfinished but keeps level, checksum and workers. The size below can be
  // pledged only before a frame starts, so the reset comes first.
  if (ZSTD_isError(ZSTD_CCtx_reset(z->cctx, ZSTD_reset_session_only)))
    return QB_ERR_INTERNAL;
  if (level == QB_LEVEL_DEFAULT) level = kDefaultLevel;
  // Level 0 is passed on each time, because a stored 0 also means none set. Levels 5, 5, 0 in turn
  // set, skip and set.
  if (level != z->level || level == 0) {
    if (ZSTD_isError(
            ZSTD_CCtx_setParameter(z->cctx, ZSTD_c_compressionLevel, level)))
      return QB_ERR_INVALID_ARGUMENT;
    z->level = level;
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(z->cctx, src_size)))
    return QB_ERR_INTERNAL;
  z->begun = 1;
  return QB_OK;
}

qb_status qb_int_zstd_direct_set_threads(qb_int_zstd_direct *z, int threads) {
  if (!z || threads < 1) return QB_ERR_INVALID_ARGUMENT;
  // The library counts workers beside the calling thread: one thread is 0 workers, four threads
  // are 4.
  const int workers = threads == 1 ? 0 : threads;
  if (z->cctx && workers == z->workers) return QB_OK;
  if (!z->cctx && workers == 0) return QB_OK;  // a new context has none
  if (workers > 0) {
    ZSTD_bounds b = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (ZSTD_isError(b.error) || b.upperBound < 1)
      return QB_ERR_UNSUPPORTED;  // a library built without threads
    if (workers > b.upperBound) return QB_ERR_INVALID_ARGUMENT;
  }
  qb_status made = ensure_cctx(z);
  if (made != QB_OK) return made;
  // The worker count cannot change inside a frame. The reset also drops a size already pledged, so
  // this call belongs before cbegin.
  ZSTD_CCtx_reset(z->cctx, ZSTD_reset_session_only);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(z->cctx, ZSTD_c_nbWorkers, workers)))
    return QB_ERR_UNSUPPORTED;
  z->workers = workers;
  return QB_OK;
}

qb_status qb_int_zstd_direct_cstep(qb_int_zstd_direct *z, const uint8_t *src,
                                   uint64_t n, int last, uint8_t *dst,
                                   uint64_t cap, uint64_t *pos) {
  // With *pos at most cap, the subtraction cap - *pos below cannot wrap.
  if (!z || !z->cctx || !pos || *pos > cap) return QB_ERR_INVALID_ARGUMENT;
  // ZSTD_compress2 always starts a new frame, so it may run only if no earlier step has fed this
  // one. Any step, final or not, closes that path.
  const int whole = z->begun && last;
  z->begun = 0;
  if (whole) {
    // The whole input in one step: the library's one-call path, which
    // compresses straight from and into the caller's buffers.  Same frame.
    size_t r = ZSTD_compress2(z->cctx, dst + *pos,
                              static_cast<size_t>(cap - *pos),
                              src ? src : kEmpty, static_cast<size_t>(n));
    if (ZSTD_isError(r))
      return ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall
                 ? QB_ERR_OUTPUT_LIMIT
                 : QB_ERR_INTERNAL;
    *pos += r;
    return QB_STREAM_END;
  }
  ZSTD_inBuffer in = {src ? src : kEmpty, static_cast<size_t>(n), 0};
  // The buffer spans dst from its start, so out.pos is an absolute position and can be copied back
  // to *pos as it is.
  ZSTD_outBuffer out = {dst, static_cast<size_t>(cap),
                        static_cast<size_t>(*pos)};
  const ZSTD_EndDirective directive = last ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    const size_t before_in = in.pos, before_out = out.pos;
    size_t r = ZSTD_compressStream2(z->cctx, &out, &in, directive);
    *pos = out.pos;
    if (ZSTD_isError(r)) return QB_ERR_INTERNAL;
    // When ending, r is the number of bytes still to flush, so 0 means the frame is complete.
    if (last && r == 0) return QB_STREAM_END;
    // When continuing, r is only a hint, and consumed input decides. Output may still sit inside
    // the context after QB_OK.
    if (!last && in.pos == in.size) return QB_OK;
    // A pass that moves neither position would repeat forever; a full buffer explains it as the
    // output limit.
    if (in.pos == before_in && out.pos == before_out)
      return out.pos == out.size ? QB_ERR_OUTPUT_LIMIT : QB_ERR_INTERNAL;
  }
}

qb_status qb_int_zstd_direct_content_size(const uint8_t *src, uint64_t n,
                                          uint64_t *total) {
  if (!total) return QB_ERR_INVALID_ARGUMENT;
  *total = 0;
  uint64_t pos = 0, sum = 0;
  bool data_frame = false;
  while (pos < n) {
    const uint64_t left = n - pos;
    if (left < 4) return QB_ERR_UNSUPPORTED;
    const uint8_t *p = src + pos;
    // Finds the frame's end from its block headers, without decoding.
    size_t size = ZSTD_findFrameCompressedSize(p, static_cast<size_t>(left));
    if (ZSTD_isError(size) || size == 0 || size > left)
      return QB_ERR_UNSUPPORTED;
    // Skippable frames add nothing: data of 100, a skippable frame, then data of 50 give 150.
    if (!is_skippable(p)) {
      unsigned long long c = ZSTD_getFrameContentSize(p, size);
      if (c == ZSTD_CONTENTSIZE_UNKNOWN || c == ZSTD_CONTENTSIZE_ERROR)
        return QB_ERR_UNSUPPORTED;
      if (qb_int_add(sum, c, &sum) != QB_OK) return QB_ERR_UNSUPPORTED;
      data_frame = true;
    }
    pos += size;
  }
  // Empty input or skippable frames alone are refused, while a data frame declaring 0 bytes
  // succeeds with a total of 0.
  if (!data_frame) return QB_ERR_UNSUPPORTED;
  *total = sum;
  return QB_OK;
}

qb_status qb_int_zstd_direct_dbegin(qb_int_zstd_direct *z) {
  if (!z) return QB_ERR_INVALID_ARGUMENT;
  if (!z->dctx) {
    z->dctx = ZSTD_createDCtx();
    if (!z->dctx) return QB_ERR_MEMORY;
  }
  ZSTD_DCtx_reset(z->dctx, ZSTD_reset_session_and_parameters);
  // Puts the decoder at the start of a frame header, where dstep expects it.
  if (ZSTD_isError(ZSTD_decompressBegin(z->dctx))) return QB_ERR_INTERNAL;
  return QB_OK;
}

qb_status qb_int_zstd_direct_dstep(qb_int_zstd_direct *z, const uint8_t *src,
                                   uint64_t n, uint64_t *src_pos, uint8_t *dst,
                                   uint64_t cap, uint64_t *dst_pos,
                                   uint64_t blocks) {
  if (!z || !z->dctx || !src_pos || !dst_pos) return QB_ERR_INVALID_ARGUMENT;
  // Each pass feeds one piece the library asks for, such as part of a header, a block header, a
  // block body or a checksum, so one data block takes several passes.
  for (uint64_t i = 0; i < blocks; ++i) {
    size_t need = ZSTD_nextSrcSizeToDecompress(z->dctx);
    if (need == 0) {
      // A frame has ended: the end of the input, or the next frame.
      if (*src_pos == n) return QB_STREAM_END;
      if (ZSTD_isError(ZSTD_decompressBegin(z->dctx))) return QB_ERR_INTERNAL;
      need = ZSTD_nextSrcSizeToDecompress(z->dctx);
    }
    // src must hold the whole input: a missing piece is an error, not a request for more. The
    // subtraction needs *src_pos at most n.
    if (need > n - *src_pos) return QB_ERR_TRUNCATED;
    // Matches refer back to earlier output in dst, so the buffer must keep its place and content
    // between calls.
    size_t r = ZSTD_decompressContinue(
        z->dctx, dst ? dst + *dst_pos : nullptr,
        static_cast<size_t>(cap - *dst_pos), src + *src_pos, need);
    if (ZSTD_isError(r)) return QB_ERR_INVALID_DATA;
    *src_pos += need;
    *dst_pos += r;
  }
  // Reports the end at once when the last allowed pass finished the input, sparing the caller
  // another call.
  if (*src_pos == n && ZSTD_nextSrcSizeToDecompress(z->dctx) == 0)
    return QB_STREAM_END;
  return QB_OK;
}

qb_status qb_int_zstd_direct_decode(qb_int_zstd_direct *z, const uint8_t *src,
                                    uint64_t n, uint8_t *dst, uint64_t cap,
                                    uint64_t *written) {
  if (!z || !written) return QB_ERR_INVALID_ARGUMENT;
  *written = 0;
  if (!z->dctx) {
    z->dctx = ZSTD_createDCtx();
    if (!z->dctx) return QB_ERR_MEMORY;
  }
  ZSTD_DCtx_reset(z->dctx, ZSTD_reset_session_and_parameters);
  // Decodes all frames in src back to back. A dst that is too small also comes back as
  // QB_ERR_INVALID_DATA.
  size_t r = ZSTD_decompressDCtx(z->dctx, dst, static_cast<size_t>(cap), src,
                                 static_cast<size_t>(n));
  if (ZSTD_isError(r)) return QB_ERR_INVALID_DATA;
  *written = r;
  return QB_OK;
}

}  // extern "C"
