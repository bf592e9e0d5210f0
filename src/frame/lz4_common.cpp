// What the LZ4 frame and block codecs share: delivery of staged output, the
// release of a state, and the library version.
#include <lz4.h>

#include <cstdlib>
#include <cstring>

#include "lz4_state.h"

extern "C" {

// A frame compression context for one stream.  Contexts are not kept between
// streams: a reused context switches LZ4 to another hash-table layout for
// small frames, and the compressed bytes would then depend on what the
// thread compressed before.  (liblz4 clears its buffers on every frame begin
// anyway, so a kept context would save little.)
LZ4F_cctx *qb_int_lz4_take_cctx(void) {
  LZ4F_cctx *c = nullptr;
  if (LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION)))
    return nullptr;
  return c;
}

void qb_int_lz4_give_cctx(LZ4F_cctx *cctx) {
  if (cctx) LZ4F_freeCompressionContext(cctx);
}

void qb_int_lz4_frame_prefs(LZ4F_preferences_t *prefs, int32_t level,
                            uint32_t flags, uint64_t content_size) {
  std::memset(prefs, 0, sizeof *prefs);
  prefs->frameInfo.contentChecksumFlag = (flags & QB_ENCODE_NO_CHECKSUM)
                                             ? LZ4F_noContentChecksum
                                             : LZ4F_contentChecksumEnabled;
  prefs->frameInfo.contentSize = content_size;
  prefs->compressionLevel = level == QB_LEVEL_DEFAULT ? 1 : level;
}

int32_t qb_int_lz4_deliver(qb_int_lz4_state *s, qb_io *io) {
  uint64_t waiting = s->pending_end - s->pending_pos;
  uint64_t room = io->dst_size - io->dst_pos;
  uint64_t n = waiting < room ? waiting : room;
  if (n > 0) {
    std::memcpy(io->dst + io->dst_pos, s->staging + s->pending_pos, n);
    s->pending_pos += n;
    io->dst_pos += n;
  }
  if (s->pending_pos < s->pending_end) return 0;
  s->pending_pos = 0;
  s->pending_end = 0;
  return 1;
}

void qb_int_lz4_release(void *state) {
  qb_int_lz4_state *s = static_cast<qb_int_lz4_state *>(state);
  if (!s) return;
  qb_int_lz4_give_cctx(s->cctx);
  if (s->dctx) LZ4F_freeDecompressionContext(s->dctx);
  std::free(s->staging);
  std::free(s->input);
  std::free(s->dict);
  qb_int_zdict_release(s->dict_of);
  LZ4_freeStream(s->dict_stream);
  LZ4_freeStream(s->work_stream);
  qb_int_zdicts_hold(&s->fdicts, &s->fdict_count, nullptr);
  std::free(s);
}

const char *qb_int_lz4_version_linked(void) { return LZ4_versionString(); }

const char *qb_int_lz4_version_built(void) { return LZ4_VERSION_STRING; }

}  // extern "C"
