// The zstd codec: Zstandard frames through the library's streaming contexts.
//
// The encoder writes the content checksum unless the options' flags leave it
// out (QB_ENCODE_NO_CHECKSUM).  The decoder reads every
// frame header before the library does, so that it can apply the window rule
// for that frame first: in place when the whole header is in the input (the
// library then reads it from there too, and may decode a complete frame in
// one pass), otherwise gathered one byte at a time.  It recognises the
// format's old versions so that they are reported as unsupported rather than
// as invalid.  What may follow a frame is the frame tracker's business.
//
// The whole-buffer capabilities (qb_int_whole_zstd) write the same frames
// with the content size declared, and decode frame sequences whose output
// size is known into one flat buffer with the library's buffer-less decoder,
// so that no window buffer is allocated.
//
// The library's experimental API (frame header parsing, stable buffers,
// buffer-less decoding) is used only when the library found at run time is
// the version the module was built against: that API may change between
// versions.  Otherwise the stable API does the same work with the same
// results (the window buffer is then allocated).
//
// Worker threads belong to the process that started them: a context whose
// workers were started before a fork is abandoned in the child (never freed
// or reset, which would wait for threads that do not exist there) and a new
// one is made.
#define ZSTD_STATIC_LINKING_ONLY  // experimental API, gated at run time
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/units/bytes.h"
#include "core/units/reader.h"
#include "frame/sequence.h"
#include "zstd_dict.h"

namespace {

// ---- which API, which process ----------------------------------------------

int32_t g_force_stable = 0;

bool experimental() {
  static const bool same = ZSTD_versionNumber() == ZSTD_VERSION_NUMBER;
  return same && !g_force_stable;
}

// A context with workers started in another process (before a fork).
bool foreign(const ZSTD_CCtx *cctx, int32_t workers, uint64_t pid) {
  return cctx && workers > 0 && pid != qb_int_process_id();
}

const int32_t kDefaultLevel = 3;

// Room offered to one library call of a context with worker threads.  Such
// a call waits for a worker whenever it cannot take input, and under
// ZSTD_e_flush or ZSTD_e_end it goes on waiting until the frame is flushed
// or the room is full: at slow levels that is many seconds.  With little
// room it returns once a worker has finished a section of its job, and the
// caller can look for interrupts between calls.  The frame's bytes do not
// depend on the room offered.
const size_t kWorkerRoom = 4096;

// The content checksum flag of the QB_ENCODE_* bits.
int checksum_of(uint32_t flags) {
  return (flags & QB_ENCODE_NO_CHECKSUM) ? 0 : 1;
}

// The one compression context factory of the codec: level, content
// checksum (QB_ENCODE_* flags), worker threads (0: none).  Null with
// *status on failure.
ZSTD_CCtx *new_cctx(int32_t level, uint32_t flags, int32_t workers,
                    qb_status *status) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  if (!c) {
    *status = QB_ERR_MEMORY;
    return nullptr;
  }
  if (level == QB_LEVEL_DEFAULT) level = kDefaultLevel;
  *status = QB_OK;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)))
    *status = QB_ERR_INVALID_ARGUMENT;
  else if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag,
                                               checksum_of(flags))))
    *status = QB_ERR_INTERNAL;
  else if (workers > 0 &&
           ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers)))
    *status = QB_ERR_UNSUPPORTED;
  if (*status != QB_OK) {
    ZSTD_freeCCtx(c);
    return nullptr;
  }
  return c;
}

// Worker threads asked for: QB_OK, QB_ERR_UNSUPPORTED for a library built
// without threads, QB_ERR_INVALID_ARGUMENT beyond what it allows.
qb_status check_workers(int32_t workers) {
  if (workers == 0) return QB_OK;
  ZSTD_bounds b = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (ZSTD_isError(b.error) || b.upperBound < 1) return QB_ERR_UNSUPPORTED;
  if (workers < 0 || workers > b.upperBound) return QB_ERR_INVALID_ARGUMENT;
  return QB_OK;
}

// ---- frame headers ------------------------------------------------------------

// A frame header as the decoder needs it.
struct Header {
  int32_t skippable;
  uint64_t content_size;  // ZSTD_CONTENTSIZE_UNKNOWN when not declared; the
                          // payload size of a skippable frame
  uint64_t window_size;
  uint64_t header_size;
  uint32_t dict_id;
  int32_t checksum;  // the frame carries a content checksum
};

size_t zstd_error(ZSTD_ErrorCode code) {
  return static_cast<size_t>(0) - static_cast<size_t>(code);
}

uint64_t read_le(const uint8_t *p, int n) { return qb_int_le(p, n); }

// The frame header format read with the stable API only: 0 when the header
// is complete, the bytes needed when more are needed, or an error code.
size_t parse_header_stable(Header *h, const uint8_t *p, uint64_t n) {
  const uint64_t k = n < 4 ? n : 4;
  const bool zstd = std::memcmp(p, qb_int_magic_zstd, k) == 0;
  const bool skip = k > 0 && qb_int_skippable_prefix(p, k);
  if (n < 5) {
    if (n > 0 && !zstd && !skip) return zstd_error(ZSTD_error_prefix_unknown);
    return 5;
  }
  if (!zstd) {
    if (!skip) return zstd_error(ZSTD_error_prefix_unknown);
    if (n < 8) return 8;
    h->skippable = 1;
    h->content_size = read_le(p + 4, 4);
    h->window_size = 0;
    h->header_size = 8;
    return 0;
  }
  static const int kDictBytes[4] = {0, 1, 2, 4};
  static const int kSizeBytes[4] = {0, 2, 4, 8};
  const uint8_t fhd = p[4];
  const int single = (fhd >> 5) & 1;
  const int fcs = fhd >> 6;
  const uint64_t size = 5 + (single ? 0 : 1) + kDictBytes[fhd & 3] +
                        kSizeBytes[fcs] + (single && fcs == 0 ? 1 : 0);
  if (n < size) return static_cast<size_t>(size);
  if (fhd & 0x08) return zstd_error(ZSTD_error_frameParameter_unsupported);
  uint64_t pos = 5, window = 0;
  if (!single) {
    const uint8_t wl = p[pos++];
    const int log = (wl >> 3) + 10;
    if (log > (sizeof(size_t) == 8 ? 31 : 30))
      return zstd_error(ZSTD_error_frameParameter_windowTooLarge);
    window = UINT64_C(1) << log;
    window += (window >> 3) * (wl & 7);
  }
  h->dict_id = static_cast<uint32_t>(read_le(p + pos, kDictBytes[fhd & 3]));
  pos += kDictBytes[fhd & 3];
  uint64_t content = ZSTD_CONTENTSIZE_UNKNOWN;
  switch (fcs) {
    case 0:
      if (single) content = p[pos];
      break;
    case 1:
      content = read_le(p + pos, 2) + 256;
      break;
    case 2:
      content = read_le(p + pos, 4);
      break;
    default:
      content = read_le(p + pos, 8);
      break;
  }
  if (single) window = content;
  h->skippable = 0;
  h->checksum = (fhd >> 2) & 1;
  h->content_size = content;
  h->window_size = window;
  h->header_size = size;
  return 0;
}

// The frame header at p: with the library's parser when its experimental
// API may be used, else with the stable reading above.
size_t parse_header(Header *h, const uint8_t *p, uint64_t n) {
  std::memset(h, 0, sizeof *h);
  if (!experimental()) return parse_header_stable(h, p, n);
  ZSTD_frameHeader info;
  std::memset(&info, 0, sizeof info);
  size_t r = ZSTD_getFrameHeader(&info, p, static_cast<size_t>(n));
  if (ZSTD_isError(r) || r > 0) return r;
  h->skippable = info.frameType == ZSTD_skippableFrame;
  h->content_size = info.frameContentSize;
  h->window_size = info.windowSize;
  h->header_size = info.headerSize;
  h->dict_id = info.dictID;
  h->checksum = info.checksumFlag ? 1 : 0;
  return 0;
}

// ---- frames of content size 0 ---------------------------------------------

// A single-segment frame that declares content size 0 has a window of 0
// bytes, so it holds only empty raw and RLE blocks, then the checksum of no
// content if it has one.  The library's one-pass decoder reads such frames
// by the format (as the zstd program and other bindings do); its
// block-by-block decoder, which streams and the flat decode use, refuses
// their RLE blocks (it measures the RLE byte against the block limit of 0)
// and takes a compressed block of size 0 as empty.  Both decoders read them
// here instead, by the one-pass rules, and the library never sees them.
bool empty_frame(const Header &h) {
  return !h.skippable && h.content_size == 0 && h.window_size == 0;
}

// The low 32 bits of XXH64 of no bytes (seed 0), little-endian.
const uint8_t kEmptyChecksum[4] = {0x99, 0xE9, 0xD8, 0x51};

// Where the reading of an empty frame's blocks stands.
struct EmptyWalk {
  uint8_t part[4];  // bytes of the current field so far
  uint8_t have;
  uint8_t stage;    // 0 block header, 1 RLE byte, 2 checksum, 3 done
  uint8_t last;     // the current block is the last
  uint8_t checksum; // the frame carries a checksum
};

void empty_walk_start(EmptyWalk *w, int32_t checksum) {
  std::memset(w, 0, sizeof *w);
  w->checksum = checksum ? 1 : 0;
}

// Reads what it can of the frame's blocks from src (n bytes), *used of
// them: QB_STREAM_END at the frame's end, QB_NEED_INPUT when all n bytes
// are used before it, or the error of a block the one-pass decoder refuses.
qb_status empty_walk(EmptyWalk *w, const uint8_t *src, uint64_t n,
                     uint64_t *used) {
  uint64_t i = 0;
  qb_status st = QB_STREAM_END;
  while (w->stage != 3) {
    const uint8_t want = w->stage == 0 ? 3 : w->stage == 1 ? 1 : 4;
    while (w->have < want && i < n) w->part[w->have++] = src[i++];
    if (w->have < want) {
      st = QB_NEED_INPUT;
      break;
    }
    w->have = 0;
    const uint8_t after = w->last ? (w->checksum ? 2 : 3) : 0;
    if (w->stage == 0) {
      const uint32_t v = static_cast<uint32_t>(w->part[0]) |
                         static_cast<uint32_t>(w->part[1]) << 8 |
                         static_cast<uint32_t>(w->part[2]) << 16;
      const uint32_t type = (v >> 1) & 3;
      // Raw or RLE of size 0; anything else exceeds the frame's size.
      if ((v >> 3) != 0 || type > 1) {
        st = QB_ERR_INVALID_DATA;
        break;
      }
      w->last = static_cast<uint8_t>(v & 1);
      w->stage = type == 1 ? 1 : (w->last ? (w->checksum ? 2 : 3) : 0);
    } else if (w->stage == 1) {
      w->stage = after;
    } else {
      if (std::memcmp(w->part, kEmptyChecksum, 4) != 0) {
        st = QB_ERR_CHECKSUM;
        break;
      }
      w->stage = 3;
    }
  }
  *used = i;
  return st;
}

// ---- block headers of the library's frames ---------------------------------

// A compressed block of size 0: the block header at h.
bool empty_compressed_block(const uint8_t *h) {
  return (h[0] & 0x06) == 0x04 && (h[0] >> 3) == 0 && h[1] == 0 && h[2] == 0;
}

// The streaming decoder, like the buffer-less one, takes a compressed block
// of size 0 as an empty block; the one-pass decoder (which decodes a whole
// frame given at once) refuses it, as the format requires a compressed
// block to hold at least its literals header.  So that a frame reads alike
// whole and in pieces, the decoder follows the block headers of the frame
// the library decodes, as its input passes, and refuses such a block before
// the library reads its header.
// Input offered to the library in one decoding step, at most.
constexpr size_t kWalkAhead = 1024 * 1024;

struct BlockWalk {
  int32_t active;   // following a frame's blocks
  int32_t done;     // the last block's header has passed
  uint64_t skip;    // bytes before the next block header
  uint8_t part[3];  // the next block header, as far as it has passed
  uint8_t have;
};

// Walks n bytes of src from where w stands, stopping before a compressed
// block of size 0 (*bad set): the bytes walked, 0 when that block's header
// began before src.
uint64_t block_walk(BlockWalk *w, const uint8_t *src, uint64_t n, bool *bad) {
  *bad = false;
  uint64_t pos = 0;
  while (w->active && !w->done && pos < n) {
    if (w->skip > 0) {
      const uint64_t m = n - pos < w->skip ? n - pos : w->skip;
      pos += m;
      w->skip -= m;
      continue;
    }
    const uint64_t start = pos;
    uint8_t h[3];
    uint8_t k = 0;
    for (; k < w->have; ++k) h[k] = w->part[k];
    while (k < 3 && pos < n) h[k++] = src[pos++];
    if (k < 3) {
      for (uint8_t i = w->have; i < k; ++i) w->part[i] = h[i];
      w->have = k;
      break;
    }
    if (empty_compressed_block(h)) {
      *bad = true;
      return w->have > 0 ? 0 : start;
    }
    const uint32_t v = static_cast<uint32_t>(h[0]) |
                       static_cast<uint32_t>(h[1]) << 8 |
                       static_cast<uint32_t>(h[2]) << 16;
    w->have = 0;
    w->skip = ((v >> 1) & 3) == 1 ? 1 : (v >> 3);
    w->done = v & 1;
  }
  return pos;
}

// ---- library codes -> statuses --------------------------------------------

struct ErrorRow {
  ZSTD_ErrorCode code;
  qb_status encoder;
  qb_status decoder;  // QB_OK here: decided by the window maximum in force
};

const ErrorRow kErrorMap[] = {
    {ZSTD_error_frameParameter_windowTooLarge, QB_ERR_INTERNAL, QB_OK},
    {ZSTD_error_checksum_wrong, QB_ERR_CHECKSUM, QB_ERR_CHECKSUM},
    {ZSTD_error_dictionary_wrong, QB_ERR_UNSUPPORTED, QB_ERR_UNSUPPORTED},
    {ZSTD_error_parameter_unsupported, QB_ERR_INVALID_ARGUMENT,
     QB_ERR_INVALID_ARGUMENT},
    {ZSTD_error_parameter_outOfBound, QB_ERR_INVALID_ARGUMENT,
     QB_ERR_INVALID_ARGUMENT},
    {ZSTD_error_memory_allocation, QB_ERR_MEMORY, QB_ERR_MEMORY},
};

// The library's two "no progress over several calls" conditions: for the
// decoder they only mean that a step made no progress.  Libraries before
// 1.5.4 report them as dstSize_tooSmall (no room offered) and srcSize_wrong
// (no input offered), codes that also report damaged frames: only a call that
// made no progress and was offered no room, or no input, is such a case.
bool no_progress_code(size_t r, const ZSTD_inBuffer &in,
                      const ZSTD_outBuffer &out) {
  ZSTD_ErrorCode c = ZSTD_getErrorCode(r);
#if ZSTD_VERSION_NUMBER >= 10504
  if (c == ZSTD_error_noForwardProgress_destFull ||
      c == ZSTD_error_noForwardProgress_inputEmpty)
    return true;
#endif
  if (ZSTD_versionNumber() >= 10504 || in.pos != 0 || out.pos != 0)
    return false;
  return (c == ZSTD_error_dstSize_tooSmall && out.size == 0) ||
         (c == ZSTD_error_srcSize_wrong && in.size == 0);
}

// ---- state ------------------------------------------------------------------

struct qb_int_zstd_state {
  int32_t encoder;  // 1 in an encoder state, 0 in a decoder state
  ZSTD_CCtx *cctx;
  ZSTD_DCtx *dctx;
  int32_t level;           // level set on cctx
  uint32_t flags;          // encoder: QB_ENCODE_* bits set on cctx
  uint64_t max_output;     // decoder options' max_output, 0 = no limit
  int32_t window_log_max;  // window-log maximum set on dctx
  qb_int_seq frames;
  uint8_t header[ZSTD_FRAMEHEADERSIZE_MAX];  // next frame's header so far
  uint64_t header_len;
  int32_t gathering;  // the header of a frame is being gathered
  int32_t finished;   // the encoder's frame is complete
  uint64_t max_window;      // decoder: 0 = the default window rule
  qb_status refuse;         // decoder: status of a window beyond the limit
  uint64_t window_refused;  // decoder: window the refused frame asked for
  int32_t workers;          // encoder: worker threads set on cctx
  int32_t begun;            // encoder: a process call has reached this frame
  uint64_t frame_size;      // decoder: content size the frame declares, or
                            // ZSTD_CONTENTSIZE_UNKNOWN
  uint64_t frame_out;       // decoder: bytes the frame has produced so far
  uint64_t pid;             // encoder: process that made cctx
  qb_int_zdict *dict;       // encoder: dictionary referenced by cctx
  qb_int_zdict **dicts;     // decoder: dictionaries frames may name
  uint32_t dict_count;
  uint64_t dict_wanted;     // decoder: id + 1 of a frame refused for want of
                            // its dictionary, 0 = none
  int32_t empty;            // decoder: inside a frame of content size 0,
  EmptyWalk walk;           // read by empty_walk
  BlockWalk blocks;         // decoder: the block headers of other frames
};

qb_status map_error(const qb_int_zstd_state *s, size_t r) {
  ZSTD_ErrorCode code = ZSTD_getErrorCode(r);
  for (const ErrorRow &row : kErrorMap) {
    if (row.code != code) continue;
    if (s->encoder) return row.encoder;
    if (row.decoder != QB_OK) return row.decoder;
    return s->refuse ? s->refuse : QB_ERR_UNSUPPORTED;
  }
  return s->encoder ? QB_ERR_INTERNAL : QB_ERR_INVALID_DATA;
}

// The library never sees a null buffer pointer: these stand in when the
// caller's buffer is null with size 0.  The output one is only ever offered
// with size 0 and so is never written.
const uint8_t kEmptyIn[1] = {0};
uint8_t kEmptyOut[1] = {0};

ZSTD_inBuffer in_buffer(const qb_io *io) {
  ZSTD_inBuffer in;
  in.src = io->src ? static_cast<const void *>(io->src + io->src_pos)
                   : static_cast<const void *>(kEmptyIn);
  in.size = static_cast<size_t>(io->src_size - io->src_pos);
  in.pos = 0;
  return in;
}

ZSTD_outBuffer out_buffer(qb_io *io) {
  ZSTD_outBuffer out;
  out.dst = io->dst ? static_cast<void *>(io->dst + io->dst_pos)
                    : static_cast<void *>(kEmptyOut);
  out.size = static_cast<size_t>(io->dst_size - io->dst_pos);
  out.pos = 0;
  return out;
}

qb_int_zstd_state *new_state() {
  return static_cast<qb_int_zstd_state *>(
      std::calloc(1, sizeof(qb_int_zstd_state)));
}

void zstd_free(void *state) {
  if (!state) return;
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  // A context whose workers live in another process is left alone.
  if (!foreign(s->cctx, s->workers, s->pid)) ZSTD_freeCCtx(s->cctx);
  ZSTD_freeDCtx(s->dctx);
  qb_int_zdict_release(s->dict);
  for (uint32_t i = 0; i < s->dict_count; ++i)
    qb_int_zdict_release(s->dicts[i]);
  std::free(s->dicts);
  std::free(s);
}

// The encoder's dictionary digested for its level, referenced by cctx.
qb_status ref_cdict(qb_int_zstd_state *s) {
  ZSTD_CDict *cdict = nullptr;
  if (s->dict) {
    cdict = qb_zdict_cdict(s->dict, s->level);
    if (!cdict) {
      // No digested form for this level (a dictionary keeps a few): the
      // context digests the bytes itself, for each frame.
      uint64_t size = 0;
      const uint8_t *bytes = qb_zdict_bytes(s->dict, &size);
      return ZSTD_isError(ZSTD_CCtx_loadDictionary(
                 s->cctx, bytes, static_cast<size_t>(size)))
                 ? QB_ERR_MEMORY
                 : QB_OK;
    }
  }
  return ZSTD_isError(ZSTD_CCtx_refCDict(s->cctx, cdict)) ? QB_ERR_INTERNAL
                                                          : QB_OK;
}

// ---- encoder ------------------------------------------------------------------

qb_status zstd_encoder_new(void **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  qb_int_zstd_state *s = new_state();
  if (!s) return QB_ERR_MEMORY;
  s->encoder = 1;
  const int32_t level =
      options->level == QB_LEVEL_DEFAULT ? kDefaultLevel : options->level;
  qb_status st;
  s->cctx = new_cctx(level, options->flags, 0, &st);
  if (!s->cctx) {
    std::free(s);
    return st;
  }
  s->level = level;
  s->flags = options->flags;
  s->pid = qb_int_process_id();
  *out = s;
  return QB_OK;
}

// After a fork, a context with workers of the parent is abandoned and made
// again with the same settings, as long as no frame is under way in it.
qb_status renew_foreign(qb_int_zstd_state *s) {
  if (!foreign(s->cctx, s->workers, s->pid)) return QB_OK;
  s->cctx = nullptr;  // abandoned: its workers belong to the parent
  qb_status st;
  s->cctx = new_cctx(s->level, s->flags, s->workers, &st);
  s->pid = qb_int_process_id();
  if (!s->cctx) s->workers = 0;
  if (s->cctx && s->dict) st = ref_cdict(s);
  return st;
}

qb_status zstd_encoder_reset(void *state, const qb_encoder_options *options) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || !s->cctx) return QB_ERR_INVALID_ARGUMENT;
  qb_status renewed = renew_foreign(s);
  if (renewed != QB_OK) return renewed;
  if (ZSTD_isError(ZSTD_CCtx_reset(s->cctx, ZSTD_reset_session_only)))
    return QB_ERR_INTERNAL;
  // QB_LEVEL_DEFAULT keeps the level in force.
  if (options && options->level != QB_LEVEL_DEFAULT &&
      options->level != s->level) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_compressionLevel,
                                            options->level)))
      return QB_ERR_INVALID_ARGUMENT;
    s->level = options->level;
    if (s->dict) {
      qb_status st = ref_cdict(s);
      if (st != QB_OK) return st;
    }
  }
  if (options && options->flags != s->flags) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_checksumFlag,
                                            checksum_of(options->flags))))
      return QB_ERR_INTERNAL;
    s->flags = options->flags;
  }
  s->finished = 0;
  s->begun = 0;
  return QB_OK;
}

// A whole frame in one call, when the first call of a frame brings all of
// the input and room for the worst case: the library then works on the
// caller's buffers as they stand (stable buffers), without setting up the
// input and output buffers of the streaming mode.  The frame's bytes are the
// same.  QB_OK with finished unset leaves the call to the streaming path.
qb_status one_pass(qb_int_zstd_state *s, qb_io *io) {
  if (!experimental()) return QB_OK;  // stable buffers are experimental
  const uint64_t n = io->src_size - io->src_pos;
  const size_t bound = ZSTD_compressBound(static_cast<size_t>(n));
  if (ZSTD_isError(bound) || io->dst_size - io->dst_pos < bound) return QB_OK;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_stableInBuffer, 1)))
    return QB_OK;
  if (ZSTD_isError(
          ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_stableOutBuffer, 1))) {
    ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_stableInBuffer, 0);
    return QB_OK;
  }
  ZSTD_inBuffer in = in_buffer(io);
  ZSTD_outBuffer out = out_buffer(io);
  size_t r = ZSTD_compressStream2(s->cctx, &out, &in, ZSTD_e_end);
  qb_status st = QB_OK;
  if (ZSTD_isError(r)) {
    st = map_error(s, r);
  } else {
    io->src_pos += in.pos;
    io->dst_pos += out.pos;
    if (r == 0) s->finished = 1;
    else st = QB_ERR_INTERNAL;  // cannot happen with room for the bound
  }
  // Back to the streaming mode for the next frame (the context is between
  // frames again, or the error is sticky until a reset).
  ZSTD_CCtx_reset(s->cctx, ZSTD_reset_session_only);
  ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_stableInBuffer, 0);
  ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_stableOutBuffer, 0);
  return st;
}

qb_status zstd_encoder_process(void *state, qb_io *io, int32_t mode) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || !io) return QB_ERR_INVALID_ARGUMENT;
  if (s->finished) return QB_STREAM_END;
  if (foreign(s->cctx, s->workers, s->pid)) {
    // Forked with a frame under way: its state is in the parent's workers.
    if (s->begun) return QB_ERR_UNSUPPORTED;
    qb_status renewed = renew_foreign(s);
    if (renewed != QB_OK) return renewed;
  }
  if (!s->cctx) return QB_ERR_MEMORY;  // a renewal that failed
  ZSTD_EndDirective directive = mode == QB_FINISH  ? ZSTD_e_end
                                : mode == QB_FLUSH ? ZSTD_e_flush
                                                   : ZSTD_e_continue;
  if (!s->begun) {
    s->begun = 1;
    if (mode == QB_FINISH && s->workers == 0) {
      qb_status st = one_pass(s, io);
      if (st != QB_OK) return st;
      if (s->finished) return QB_STREAM_END;
    }
  }
  for (;;) {
    ZSTD_inBuffer in = in_buffer(io);
    ZSTD_outBuffer out = out_buffer(io);
    if (s->workers > 0 && out.size > kWorkerRoom) out.size = kWorkerRoom;
    size_t r = ZSTD_compressStream2(s->cctx, &out, &in, directive);
    if (ZSTD_isError(r)) return map_error(s, r);
    io->src_pos += in.pos;
    io->dst_pos += out.pos;
    if (r == 0 && mode == QB_FINISH) {
      s->finished = 1;
      return QB_STREAM_END;
    }
    // Under QB_FLUSH, r = 0 means the flush is complete; under QB_RUN the
    // library may keep data buffered.
    if (io->src_pos == io->src_size && (r == 0 || mode == QB_RUN))
      return QB_NEED_INPUT;
    // With workers, every call that moved returns to the caller, which may
    // have waited for one already.
    if (s->workers > 0 && (in.pos > 0 || out.pos > 0)) return QB_OK;
    if (in.pos > 0 || out.pos > 0) continue;
    if (out.size == 0) return QB_NEED_OUTPUT;
    // Workers may hold all the input they can take while none of their
    // output is ready: a flush waits for it instead of spinning.
    if (s->workers > 0 && directive == ZSTD_e_continue) {
      directive = ZSTD_e_flush;
      continue;
    }
    return QB_ERR_INTERNAL;
  }
}

// ---- decoder ------------------------------------------------------------------

qb_status set_window_log_max(qb_int_zstd_state *s, int32_t w) {
  if (w == s->window_log_max) return QB_OK;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_windowLogMax, w)))
    return QB_ERR_INTERNAL;
  s->window_log_max = w;
  return QB_OK;
}

// The window rule before any frame header is known.
qb_status set_base_window(qb_int_zstd_state *s) {
  qb_int_window w = qb_int_policy_window(s->max_output, s->max_window, 0, 0);
  s->refuse = w.refuse;
  return set_window_log_max(s, w.log);
}

// The dictionary of a frame, chosen by its id from those given, before the
// library reads the frame.  Without given dictionaries the library refuses
// a frame that names one itself.
qb_status frame_dict(qb_int_zstd_state *s, uint32_t id) {
  if (id != 0) s->dict_wanted = static_cast<uint64_t>(id) + 1;
  if (s->dict_count == 0) return QB_OK;
  const qb_int_zdicts set = {s->dicts, s->dict_count};
  const qb_int_zdict *d = qb_int_zdicts_find(&set, id);
  if (!d && id != 0) return QB_ERR_UNSUPPORTED;
  s->dict_wanted = 0;
  // Between frames: the library holds no frame, so a session reset only
  // makes sure it takes the reference.
  if (ZSTD_isError(ZSTD_DCtx_reset(s->dctx, ZSTD_reset_session_only)) ||
      ZSTD_isError(ZSTD_DCtx_refDDict(s->dctx, qb_zdict_ddict(d))))
    return QB_ERR_INTERNAL;
  return QB_OK;
}

// The window rule for one frame, from its complete header.  A refused frame
// is remembered with the window it asked for.
qb_status frame_window(qb_int_zstd_state *s, const Header *info) {
  s->frames.after_skippable = info->skippable ? 1 : 0;
  const bool regular = !info->skippable;
  s->frame_size = regular ? info->content_size : ZSTD_CONTENTSIZE_UNKNOWN;
  s->frame_out = 0;
  qb_int_window w = qb_int_policy_window(
      s->max_output, s->max_window,
      regular && info->content_size != ZSTD_CONTENTSIZE_UNKNOWN,
      info->content_size);
  s->refuse = w.refuse;
  if (regular && info->window_size > w.limit) {
    s->window_refused = info->window_size;
    return w.refuse;
  }
  if (regular) {
    qb_status st = frame_dict(s, info->dict_id);
    if (st != QB_OK) return st;
  }
  return set_window_log_max(s, w.log);
}

qb_status zstd_decoder_new(void **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  qb_int_zstd_state *s = new_state();
  if (!s) return QB_ERR_MEMORY;
  s->dctx = ZSTD_createDCtx();
  if (!s->dctx) {
    std::free(s);
    return QB_ERR_MEMORY;
  }
  s->max_output = options->max_output;
  qb_int_seq_init(&s->frames, QB_INT_SEQ_ZSTD, options->flags);
  s->gathering = 1;
  s->header_len = 0;
  s->frame_size = ZSTD_CONTENTSIZE_UNKNOWN;
  s->window_log_max = -1;
  if (set_base_window(s) != QB_OK) {
    zstd_free(s);
    return QB_ERR_INTERNAL;
  }
  *out = s;
  return QB_OK;
}

qb_status zstd_decoder_reset(void *state, const qb_decoder_options *options) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || !s->dctx) return QB_ERR_INVALID_ARGUMENT;
  if (ZSTD_isError(ZSTD_DCtx_reset(s->dctx, ZSTD_reset_session_only)))
    return QB_ERR_INTERNAL;
  uint32_t flags = s->frames.flags;
  if (options) {
    s->max_output = options->max_output;
    flags = options->flags;
  }
  qb_int_seq_init(&s->frames, QB_INT_SEQ_ZSTD, flags);
  s->gathering = 1;
  s->header_len = 0;
  s->frame_size = ZSTD_CONTENTSIZE_UNKNOWN;
  s->window_refused = 0;
  s->dict_wanted = 0;
  s->empty = 0;
  s->blocks.active = 0;
  // The session reset keeps the parameter; it is set again to be sure.
  s->window_log_max = -1;
  return set_base_window(s);
}

// A frame that declares its content size must produce exactly that much.
// The library checks it on every path but one: a frame whose last block is
// empty ends without the check in its streaming decoder.
bool frame_size_met(const qb_int_zstd_state *s) {
  return s->frame_size == ZSTD_CONTENTSIZE_UNKNOWN ||
         s->frame_out == s->frame_size;
}

// The tracker's probe: one decode step with no input and one byte of room.
qb_status probe(void *ctx, uint8_t *dst, uint64_t *produced, int32_t *ended) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(ctx);
  ZSTD_inBuffer in = {kEmptyIn, 0, 0};
  ZSTD_outBuffer out = {dst, 1, 0};
  size_t r = ZSTD_decompressStream(s->dctx, &out, &in);
  if (ZSTD_isError(r)) {
    if (no_progress_code(r, in, out)) {
      *produced = 0;
      *ended = 0;
      return QB_OK;
    }
    return map_error(s, r);
  }
  s->frame_out += out.pos;
  if (r == 0 && !frame_size_met(s)) return QB_ERR_INVALID_DATA;
  *produced = out.pos;
  *ended = r == 0 ? 1 : 0;
  return QB_OK;
}

// First bytes of the format's old versions: 0xFD2FB51E and 0xFD2FB522 to
// 0xFD2FB527, little-endian.
const uint8_t kOldSignatureTail[3] = {0xB5, 0x2F, 0xFD};

bool old_first_byte(uint8_t b) { return b == 0x1E || (b >= 0x22 && b <= 0x27); }

// The n gathered bytes (n >= 1) can still grow into an old-version signature.
bool old_signature_prefix(const uint8_t *h, uint64_t n) {
  if (!old_first_byte(h[0])) return false;
  uint64_t tail = n - 1 < 3 ? n - 1 : 3;
  return std::memcmp(h + 1, kOldSignatureTail, tail) == 0;
}

bool old_signature(const uint8_t *h, uint64_t n) {
  return n >= 4 && old_signature_prefix(h, 4);
}

// The n gathered bytes can still begin a frame or a skippable frame.
// (Libraries from 1.5 on check this themselves and report an error; older
// ones wait for five bytes before they look.)
bool frame_prefix(const uint8_t *h, uint64_t n) {
  uint64_t k = n < 4 ? n : 4;
  if (k == 0 || std::memcmp(h, qb_int_magic_zstd, k) == 0) return true;
  return qb_int_skippable_prefix(h, k);
}

// Moves one input byte into the header buffer.
void take_header_byte(qb_int_zstd_state *s, qb_io *io) {
  s->header[s->header_len++] = io->src[io->src_pos++];
}

// After a frame's header: a frame of content size 0 is read by empty_step;
// the blocks of another frame are followed from the end of its header,
// `ahead` bytes on in the input the library reads.
bool begin_empty(qb_int_zstd_state *s, const Header &info, uint64_t ahead) {
  s->empty = empty_frame(info) ? 1 : 0;
  if (s->empty) empty_walk_start(&s->walk, info.checksum);
  std::memset(&s->blocks, 0, sizeof s->blocks);
  s->blocks.active = !s->empty && !info.skippable;
  s->blocks.skip = ahead;
  return s->empty != 0;
}

qb_status empty_step(qb_int_zstd_state *s, qb_io *io, int32_t mode) {
  uint64_t used = 0;
  qb_status st = empty_walk(&s->walk, io->src + io->src_pos,
                            io->src_size - io->src_pos, &used);
  io->src_pos += used;
  if (st == QB_STREAM_END) {
    s->empty = 0;
    qb_int_seq_ended(&s->frames);
    return QB_OK;
  }
  if (st == QB_NEED_INPUT) return mode == QB_FINISH ? QB_ERR_TRUNCATED : st;
  return st;
}

// Reads the current frame's header and applies the window rule for the frame
// before the library sees it.  When the input holds the whole header, it is
// read in place and left there for the library; otherwise it is gathered one
// byte at a time and handed over once complete.  QB_OK: go on with the
// decode loop; anything else is the result of the process call.
qb_status header_step(qb_int_zstd_state *s, qb_io *io, int32_t mode) {
  Header info;
  if (s->header_len == 0 && io->src_pos < io->src_size) {
    const uint8_t *at = io->src + io->src_pos;
    size_t r = parse_header(&info, at, io->src_size - io->src_pos);
    if (!ZSTD_isError(r) && r == 0) {
      s->gathering = 0;
      qb_status st = frame_window(s, &info);
      // A refused header counts as read, as when it is gathered; so does
      // the header of a frame of content size 0, read here.
      if (st != QB_OK || empty_frame(info)) io->src_pos += info.header_size;
      if (st == QB_OK) begin_empty(s, info, info.header_size);
      return st;
    }
  }
  for (;;) {
    size_t r = parse_header(&info, s->header, s->header_len);
    bool have_input = io->src_pos < io->src_size;
    bool unknown = !ZSTD_isError(r) && !frame_prefix(s->header, s->header_len);
    if (ZSTD_isError(r) || unknown) {
      if (s->header_len >= 1 && s->header_len <= 3 &&
          old_signature_prefix(s->header, s->header_len)) {
        if (have_input) {
          take_header_byte(s, io);
          continue;
        }
        if (mode != QB_FINISH) return QB_NEED_INPUT;
      }
      if (old_signature(s->header, s->header_len)) {
        s->gathering = 0;
        s->header_len = 0;
        return QB_ERR_UNSUPPORTED;
      }
      if (unknown) {
        s->gathering = 0;
        s->header_len = 0;
        return QB_ERR_INVALID_DATA;
      }
      break;  // the library reports the error itself from what was gathered
    }
    if (r > 0) {
      if (!have_input) return mode == QB_FINISH ? QB_ERR_TRUNCATED
                                                : QB_NEED_INPUT;
      if (s->header_len >= sizeof s->header) return QB_ERR_INTERNAL;
      take_header_byte(s, io);
      continue;
    }
    qb_status st = frame_window(s, &info);
    if (st != QB_OK) {
      s->gathering = 0;
      s->header_len = 0;
      return st;
    }
    if (begin_empty(s, info, 0)) {
      s->gathering = 0;
      s->header_len = 0;
      return QB_OK;
    }
    break;
  }

  s->gathering = 0;
  if (s->header_len > 0) {
    ZSTD_inBuffer in = {s->header, static_cast<size_t>(s->header_len), 0};
    ZSTD_outBuffer out = {kEmptyOut, 0, 0};
    size_t r = ZSTD_decompressStream(s->dctx, &out, &in);
    uint64_t len = s->header_len;
    s->header_len = 0;
    if (ZSTD_isError(r)) return map_error(s, r);
    if (in.pos != len) return QB_ERR_INTERNAL;
    if (r == 0) qb_int_seq_ended(&s->frames);  // e.g. an empty skippable frame
  }
  return QB_OK;
}

// One library decode step on the caller's windows.  QB_OK: go on.
qb_status data_step(qb_int_zstd_state *s, qb_io *io, int32_t mode) {
  ZSTD_inBuffer in = in_buffer(io);
  ZSTD_outBuffer out = out_buffer(io);
  // Input up to a refused block only.
  const uint8_t *at = static_cast<const uint8_t *>(in.src);
  // The library is offered at most kWalkAhead bytes a step, so that a step
  // walks a few block headers however much input the caller holds (a step
  // that fills a small output window would otherwise walk all of them).
  if (in.size - in.pos > kWalkAhead) in.size = in.pos + kWalkAhead;
  BlockWalk ahead = s->blocks;
  bool refused = false;
  const uint64_t allowed = block_walk(&ahead, at, in.size, &refused);
  if (refused) {
    if (allowed == 0) return QB_ERR_INVALID_DATA;
    in.size = static_cast<size_t>(allowed);
  }
  uint64_t in_avail = in.size;
  uint64_t out_avail = out.size;
  size_t r = ZSTD_decompressStream(s->dctx, &out, &in);
  bool unused;
  block_walk(&s->blocks, at, in.pos, &unused);
  bool ended = false;
  if (ZSTD_isError(r)) {
    if (!no_progress_code(r, in, out)) return map_error(s, r);
  } else {
    ended = r == 0;
  }
  io->src_pos += in.pos;
  io->dst_pos += out.pos;
  s->frame_out += out.pos;
  if (ended) {
    s->blocks.active = 0;
    if (!frame_size_met(s)) return QB_ERR_INVALID_DATA;
    qb_int_seq_ended(&s->frames);
    return QB_OK;
  }
  if (refused && in.pos == allowed) return QB_ERR_INVALID_DATA;
  if (in.pos > 0 || out.pos > 0) return QB_OK;
  return qb_int_seq_stalled(&s->frames, in_avail, out_avail, mode, probe,
                               s);
}

qb_status zstd_decoder_process(void *state, qb_io *io, int32_t mode) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || !io || !s->dctx) return QB_ERR_INVALID_ARGUMENT;
  for (;;) {
    if (!qb_int_seq_pay(&s->frames, io)) return QB_NEED_OUTPUT;
    qb_status st;
    if (s->frames.state != QB_INT_SEQ_INSIDE) {
      s->header_len = 0;
      s->gathering = 1;
      s->empty = 0;
      s->blocks.active = 0;
      s->frame_size = ZSTD_CONTENTSIZE_UNKNOWN;
      st = qb_int_seq_between(&s->frames, io, mode);
    } else if (s->gathering) {
      st = header_step(s, io, mode);
    } else if (s->empty) {
      st = empty_step(s, io, mode);
    } else {
      st = data_step(s, io, mode);
    }
    if (st != QB_OK) return st;
  }
}

// ---- bound --------------------------------------------------------------------

qb_status zstd_bound(int32_t, uint64_t src_size, uint64_t *out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  if (src_size > SIZE_MAX) return QB_ERR_INVALID_ARGUMENT;
  size_t b = ZSTD_compressBound(static_cast<size_t>(src_size));
  // Libraries before 1.5.4 do not check the size: near the top of the range
  // their bound wraps around to a value below the input size.
  if (b == 0 || ZSTD_isError(b) || b < src_size) return QB_ERR_INVALID_ARGUMENT;
  *out = b;
  return QB_OK;
}

// ---- whole buffers -------------------------------------------------------------

// The kept contexts of the whole-buffer capabilities.
struct Whole {
  ZSTD_CCtx *cctx;
  ZSTD_DCtx *dctx;
  int32_t level;    // level set on cctx
  uint32_t flags;   // QB_ENCODE_* bits set on cctx
  int32_t workers;  // worker threads set on cctx (0: none)
  uint64_t pid;     // process that made cctx
  int32_t busy;     // an encode with workers is under way, or was abandoned
};

const uint8_t kEmpty[1] = {0};

// Releases a context whose workers may still be running an abandoned job:
// that waits for the job, which at slow levels takes many seconds, so a
// thread of its own waits.
void release_later(ZSTD_CCtx *cctx) {
  try {
    std::thread([cctx] { ZSTD_freeCCtx(cctx); }).detach();
    return;
  } catch (...) {
    // No thread to be had: release it here.
  }
  ZSTD_freeCCtx(cctx);
}

Whole *whole_state(void **state) {
  if (!*state) *state = std::calloc(1, sizeof(Whole));
  return static_cast<Whole *>(*state);
}

void whole_free(void *state) {
  Whole *z = static_cast<Whole *>(state);
  if (!z) return;
  if (foreign(z->cctx, z->workers, z->pid)) {
    // Workers of another process: nothing to free here.
  } else if (z->busy) {
    release_later(z->cctx);  // an encode abandoned with workers at work
  } else {
    ZSTD_freeCCtx(z->cctx);
  }
  ZSTD_freeDCtx(z->dctx);
  std::free(z);
}

uint64_t whole_memory(const void *state) {
  const Whole *z = static_cast<const Whole *>(state);
  if (!z) return 0;
  return ZSTD_sizeof_CCtx(z->cctx) + ZSTD_sizeof_DCtx(z->dctx);
}

// Input per library call of a compression, so that one call takes well
// under the interrupt interval even at the slowest levels.
uint64_t encode_slice(int32_t level) {
  if (level == QB_LEVEL_DEFAULT || level < 10) return 1u << 20;
  return level < 16 ? 256u << 10 : 64u << 10;
}

qb_status encode_slices(ZSTD_CCtx *cctx, int32_t workers, uint64_t slice,
                        const uint8_t *src, uint64_t n, uint8_t *dst,
                        uint64_t cap, uint64_t *written,
                        const qb_int_tick *tick);
qb_status encode_slices_run(ZSTD_CCtx *cctx, int32_t workers, uint64_t slice,
                            bool stable_in, const uint8_t *src, uint64_t n,
                            uint8_t *dst, uint64_t cap, uint64_t *written,
                            const qb_int_tick *tick);

qb_status whole_encode(void **state, int32_t level, int32_t threads,
                       uint32_t flags, const uint8_t *src, uint64_t n, uint8_t *dst,
                       uint64_t cap, uint64_t *written,
                       const qb_int_tick *tick) {
  *written = 0;
  Whole *z = whole_state(state);
  if (!z) return QB_ERR_MEMORY;
  const int32_t workers = threads > 1 ? threads : 0;
  qb_status st = check_workers(workers);
  if (st != QB_OK) return st;
  const int32_t lv = level == QB_LEVEL_DEFAULT ? kDefaultLevel : level;
  if (foreign(z->cctx, z->workers, z->pid)) z->cctx = nullptr;  // abandoned
  if (z->cctx && z->busy) {
    // The last encode was abandoned (an interrupt) with workers at work: a
    // reset would wait for them.
    release_later(z->cctx);
    z->cctx = nullptr;
  }
  z->busy = 0;
  if (z->cctx && ZSTD_isError(ZSTD_CCtx_reset(z->cctx,
                                              ZSTD_reset_session_only))) {
    ZSTD_freeCCtx(z->cctx);
    z->cctx = nullptr;
  }
  if (z->cctx && z->workers != workers) {
    if (ZSTD_isError(
            ZSTD_CCtx_setParameter(z->cctx, ZSTD_c_nbWorkers, workers)))
      return QB_ERR_UNSUPPORTED;
    z->workers = workers;
    z->pid = qb_int_process_id();
  }
  if (z->cctx && z->level != lv) {
    if (ZSTD_isError(
            ZSTD_CCtx_setParameter(z->cctx, ZSTD_c_compressionLevel, lv)))
      return QB_ERR_INVALID_ARGUMENT;
    z->level = lv;
  }
  if (z->cctx && z->flags != flags) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(z->cctx, ZSTD_c_checksumFlag,
                                            checksum_of(flags))))
      return QB_ERR_INTERNAL;
    z->flags = flags;
  }
  if (!z->cctx) {
    z->cctx = new_cctx(lv, flags, workers, &st);
    if (!z->cctx) return st;
    z->level = lv;
    z->flags = flags;
    z->workers = workers;
    z->pid = qb_int_process_id();
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(z->cctx, n)))
    return QB_ERR_INTERNAL;
  const uint64_t slice = encode_slice(level);
  if (n <= slice) {
    // The library's one-call path: straight from and into the buffers.
    size_t r = ZSTD_compress2(z->cctx, dst, static_cast<size_t>(cap),
                              src ? src : kEmpty, static_cast<size_t>(n));
    if (ZSTD_isError(r))
      return ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall
                 ? QB_ERR_OUTPUT_LIMIT
                 : QB_ERR_INTERNAL;
    *written = r;
    return QB_STREAM_END;
  }
  z->busy = workers > 0;
  const qb_status result =
      encode_slices(z->cctx, workers, slice, src, n, dst, cap, written, tick);
  z->busy = 0;
  return result;
}

// The library's streaming calls over the input, a slice at a time, with
// a look for interrupts (which may not return) between calls.
//
// Without workers, the library is told that the input stays where it is
// and the output buffer is the caller's (stable buffers): each call then
// offers one more slice of the same input, and the library matches within
// the input itself and writes straight into dst, as its one-call path
// does, instead of copying the input into a window buffer (whose match
// finder for data outside the current block is slower) and the output out
// of a buffer of its own.  The frame's bytes are the same.
qb_status encode_slices(ZSTD_CCtx *cctx, int32_t workers, uint64_t slice,
                        const uint8_t *src, uint64_t n, uint8_t *dst,
                        uint64_t cap, uint64_t *written,
                        const qb_int_tick *tick) {
  bool stable_in = false, stable_out = false;
  if (experimental()) {
    // Set either way: a call that did not return (an interrupt) may have
    // left them set on this context.
    const size_t bound = ZSTD_compressBound(static_cast<size_t>(n));
    stable_in = workers == 0 &&
                !ZSTD_isError(
                    ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1));
    if (!stable_in) ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 0);
    stable_out = stable_in && !ZSTD_isError(bound) && cap >= bound &&
                 !ZSTD_isError(
                     ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableOutBuffer, 1));
    if (!stable_out) ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableOutBuffer, 0);
  }
  const qb_status st = encode_slices_run(cctx, workers, slice, stable_in, src,
                                         n, dst, cap, written, tick);
  // Back to the usual settings for the context's next use.
  if (stable_in) ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 0);
  if (stable_out) ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableOutBuffer, 0);
  return st;
}

qb_status encode_slices_run(ZSTD_CCtx *cctx, int32_t workers, uint64_t slice,
                            bool stable_in, const uint8_t *src, uint64_t n,
                            uint8_t *dst, uint64_t cap, uint64_t *written,
                            const qb_int_tick *tick) {
  ZSTD_outBuffer out = {dst, static_cast<size_t>(cap), 0};
  // With a stable input the buffer is the whole input from its start, its
  // size growing by a slice per step.
  ZSTD_inBuffer in = {src, 0, 0};
  uint64_t done = 0;
  for (;;) {
    const uint64_t k = n - done < slice ? n - done : slice;
    const bool last = done + k == n;
    if (stable_in) {
      in.size = static_cast<size_t>(done + k);
    } else {
      in = ZSTD_inBuffer{src + done, static_cast<size_t>(k), 0};
    }
    const ZSTD_EndDirective directive = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      const size_t before_in = in.pos, before_out = out.pos;
      // Workers: little room per call, and a look between calls.
      const size_t full = out.size;
      if (workers > 0 && full - out.pos > kWorkerRoom)
        out.size = out.pos + kWorkerRoom;
      size_t r = ZSTD_compressStream2(cctx, &out, &in, directive);
      out.size = full;
      *written = out.pos;
      if (ZSTD_isError(r))
        return ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall
                   ? QB_ERR_OUTPUT_LIMIT
                   : QB_ERR_INTERNAL;
      if (last && r == 0) return QB_STREAM_END;
      if (!last && in.pos == in.size) break;
      if (in.pos == before_in && out.pos == before_out)
        return out.pos == out.size ? QB_ERR_OUTPUT_LIMIT : QB_ERR_INTERNAL;
      if (workers > 0 && tick->check) {
        qb_status c = tick->check(tick->context);
        if (c != QB_OK) return c;
      }
    }
    done += k;
    if (tick->check) {
      qb_status c = tick->check(tick->context);
      if (c != QB_OK) return c;
    }
  }
}

// Frames that cover the input exactly, each within the window rule: their
// declared sizes add up to the output size.  A frame of unknown size whose
// window the output limit refuses still decodes flat (the buffer-less
// decoder needs no window) into room of max_output bytes.
qb_status whole_declared(const uint8_t *src, uint64_t n,
                         const qb_int_whole_limits *limits,
                         qb_int_whole_size *out) {
  uint64_t pos = 0, sum = 0;
  bool data_frame = false, unknown = false, bounded = false;
  while (pos < n) {
    const uint64_t left = n - pos;
    if (left < 4) return QB_ERR_UNSUPPORTED;
    // Each frame as the unit reader reads it.
    qb_int_unit_info u;
    if (qb_int_inspect_zstd(src + pos, left, &u) != QB_OK || !u.complete ||
        u.size == 0 || u.size > left)
      return QB_ERR_UNSUPPORTED;
    const uint64_t size = u.size;
    if (u.kind != QB_INT_UNIT_SKIPPABLE) {
      // Old format versions and frames that need a dictionary are the
      // stream's to refuse.
      if (u.kind != QB_INT_UNIT_FRAME || u.problem != QB_OK)
        return QB_ERR_UNSUPPORTED;
      const bool known = u.has_content_size != 0;
      qb_int_window w = qb_int_policy_window(
          limits->max_output, limits->max_window, known, u.content_size);
      if (known) {
        if (u.window_size > w.limit) return QB_ERR_UNSUPPORTED;
        if (qb_int_add(sum, u.content_size, &sum) != QB_OK)
          return QB_ERR_UNSUPPORTED;
      } else {
        unknown = true;
        if (u.window_size > w.limit) {
          if (w.refuse != QB_ERR_OUTPUT_LIMIT || limits->max_window != 0)
            return QB_ERR_UNSUPPORTED;
          bounded = true;
        }
      }
      data_frame = true;
    }
    pos += size;
  }
  if (!data_frame) return QB_ERR_UNSUPPORTED;
  if (!unknown) {
    out->size = sum;
    out->exact = 1;
    return QB_OK;
  }
  // Room for output of unknown size: only where the stream must refuse.
  if (!bounded || limits->max_output == 0) return QB_ERR_UNSUPPORTED;
  out->size = limits->max_output;
  out->exact = 0;
  return QB_OK;
}

// Library codes of a flat decode.  No room left: the room is the declared
// size (a frame that lies) or the output limit.
qb_status map_flat_error(size_t r, int32_t exact) {
  switch (ZSTD_getErrorCode(r)) {
    case ZSTD_error_checksum_wrong:
      return QB_ERR_CHECKSUM;
    case ZSTD_error_dstSize_tooSmall:
      return exact ? QB_ERR_INVALID_DATA : QB_ERR_OUTPUT_LIMIT;
    case ZSTD_error_memory_allocation:
      return QB_ERR_MEMORY;
    case ZSTD_error_frameParameter_windowTooLarge:
    case ZSTD_error_dictionary_wrong:
      return QB_ERR_UNSUPPORTED;
    default:
      return QB_ERR_INVALID_DATA;
  }
}

// A frame of content size 0 at p (n bytes to the input's end), read by
// empty_walk: QB_STREAM_END with its size in *used, QB_OK for any other
// frame (the library's), or the error of the frame.
qb_status empty_frame_at(const uint8_t *p, uint64_t n, uint64_t *used) {
  Header h;
  size_t r = parse_header(&h, p, n);
  if (ZSTD_isError(r) || r != 0 || !empty_frame(h)) return QB_OK;
  EmptyWalk w;
  empty_walk_start(&w, h.checksum);
  uint64_t blocks = 0;
  qb_status st = empty_walk(&w, p + h.header_size, n - h.header_size, &blocks);
  if (st == QB_NEED_INPUT) return QB_ERR_TRUNCATED;
  *used = h.header_size + blocks;
  return st;
}

// The buffer-less decoder: blocks straight into dst, a tick every few.  A
// frame that fails counts none of its bytes as produced, as when the
// library decodes a whole frame of known size in one pass.
qb_status flat_experimental(ZSTD_DCtx *d, const uint8_t *src, uint64_t n,
                            uint8_t *dst, uint64_t cap, int32_t exact,
                            uint64_t *written, const qb_int_tick *tick) {
  if (ZSTD_isError(ZSTD_decompressBegin(d))) return QB_ERR_INTERNAL;
  uint64_t src_pos = 0, dst_pos = 0;
  bool frame_start = true;
  for (uint64_t i = 1;; ++i) {
    size_t need = ZSTD_nextSrcSizeToDecompress(d);
    if (need == 0) {
      // A frame has ended: the end of the input, or the next frame.
      *written = dst_pos;
      if (src_pos == n) return QB_STREAM_END;
      if (ZSTD_isError(ZSTD_decompressBegin(d))) return QB_ERR_INTERNAL;
      need = ZSTD_nextSrcSizeToDecompress(d);
      frame_start = true;
    }
    if (frame_start) {
      frame_start = false;
      uint64_t used = 0;
      qb_status e = empty_frame_at(src + src_pos, n - src_pos, &used);
      if (e == QB_STREAM_END) {
        src_pos += used;
        *written = dst_pos;
        if (src_pos == n) return QB_STREAM_END;
        frame_start = true;
        continue;
      }
      if (e != QB_OK) return e;
    }
    if (need > n - src_pos) return QB_ERR_TRUNCATED;
    if (ZSTD_nextInputType(d) == ZSTDnit_blockHeader && need == 3 &&
        empty_compressed_block(src + src_pos))
      return QB_ERR_INVALID_DATA;
    size_t r = ZSTD_decompressContinue(d, dst ? dst + dst_pos : nullptr,
                                       static_cast<size_t>(cap - dst_pos),
                                       src + src_pos, need);
    if (ZSTD_isError(r)) return map_flat_error(r, exact);
    src_pos += need;
    dst_pos += r;
    if ((i & 15) == 0 && tick->check) {
      qb_status c = tick->check(tick->context);
      if (c != QB_OK) return c;
    }
  }
}

// The stable streaming decoder over the flat buffer (it keeps its own
// window buffer, sized by the declared content sizes).
qb_status flat_stable(ZSTD_DCtx *d, const uint8_t *src, uint64_t n,
                      uint8_t *dst, uint64_t cap, int32_t exact,
                      uint64_t *written, const qb_int_tick *tick) {
  ZSTD_bounds b = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  if (!ZSTD_isError(b.error))
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, b.upperBound);
  const uint64_t slice = 1u << 20;
  ZSTD_outBuffer out = {dst ? dst : static_cast<void *>(kEmptyOut),
                        static_cast<size_t>(cap), 0};
  uint64_t src_pos = 0;
  size_t r = 1;
  while (src_pos < n || r != 0) {
    const uint64_t k = n - src_pos < slice ? n - src_pos : slice;
    ZSTD_inBuffer in = {src + src_pos, static_cast<size_t>(k), 0};
    const size_t before_out = out.pos;
    r = ZSTD_decompressStream(d, &out, &in);
    *written = out.pos;
    if (ZSTD_isError(r)) return map_flat_error(r, exact);
    src_pos += in.pos;
    if (in.pos == 0 && out.pos == before_out) {
      if (src_pos == n) return QB_ERR_TRUNCATED;
      if (out.pos != out.size) return QB_ERR_INTERNAL;
      return exact ? QB_ERR_INVALID_DATA : QB_ERR_OUTPUT_LIMIT;
    }
    if (tick->check) {
      qb_status c = tick->check(tick->context);
      if (c != QB_OK) return c;
    }
  }
  return QB_STREAM_END;
}

// Output of unknown size within max_output (at most 2^26 bytes, where the
// window rule refuses): frame by frame in one library call each, which uses
// the output as its window.
qb_status flat_frames_stable(ZSTD_DCtx *d, const uint8_t *src, uint64_t n,
                             uint8_t *dst, uint64_t cap, uint64_t *written,
                             const qb_int_tick *tick) {
  uint64_t src_pos = 0, dst_pos = 0;
  while (src_pos < n) {
    const size_t size = ZSTD_findFrameCompressedSize(
        src + src_pos, static_cast<size_t>(n - src_pos));
    if (ZSTD_isError(size)) return QB_ERR_INVALID_DATA;
    size_t r = ZSTD_decompressDCtx(
        d, dst ? dst + dst_pos : static_cast<void *>(kEmptyOut),
        static_cast<size_t>(cap - dst_pos), src + src_pos, size);
    if (ZSTD_isError(r)) return map_flat_error(r, 0);
    src_pos += size;
    dst_pos += r;
    *written = dst_pos;
    if (tick->check) {
      qb_status c = tick->check(tick->context);
      if (c != QB_OK) return c;
    }
  }
  return QB_STREAM_END;
}

qb_status whole_decode(void **state, const uint8_t *src, uint64_t n,
                       uint8_t *dst, uint64_t cap, int32_t exact,
                       const qb_int_whole_limits *, uint64_t *written,
                       const qb_int_tick *tick) {
  *written = 0;
  Whole *z = whole_state(state);
  if (!z) return QB_ERR_MEMORY;
  if (!z->dctx) {
    z->dctx = ZSTD_createDCtx();
    if (!z->dctx) return QB_ERR_MEMORY;
  }
  ZSTD_DCtx_reset(z->dctx, ZSTD_reset_session_and_parameters);
  if (experimental())
    return flat_experimental(z->dctx, src, n, dst, cap, exact, written, tick);
  if (!exact)
    return flat_frames_stable(z->dctx, src, n, dst, cap, written, tick);
  return flat_stable(z->dctx, src, n, dst, cap, exact, written, tick);
}

uint64_t whole_expansion(uint64_t n) {
  uint64_t m;  // an RLE block: 4 bytes for 128 KiB
  if (qb_int_mul(n, 32768, &m) != QB_OK || m + 65536 < m) return UINT64_MAX;
  return m + 65536;
}

}  // namespace

extern "C" {

const qb_codec_vtable qb_int_codec_zstd = {
    QB_VTABLE_SIZE,
    QB_CODEC_ZSTD,
    "zstd",
    "zstd",
    "quibra",
    -131072,
    22,
    kDefaultLevel,
    QB_CODEC_CAN_ENCODE | QB_CODEC_CAN_DECODE | QB_CODEC_CAN_FLUSH,
    qb_int_magic_zstd,
    sizeof qb_int_magic_zstd,
    0,
    nullptr,
    zstd_encoder_new,
    zstd_encoder_process,
    zstd_encoder_reset,
    zstd_free,
    zstd_decoder_new,
    zstd_decoder_process,
    zstd_decoder_reset,
    zstd_free,
    zstd_bound,
    1,
    19,
};

const qb_int_whole_caps qb_int_whole_zstd = {
    whole_declared, nullptr,      whole_expansion, whole_decode,
    whole_encode,   whole_memory, whole_free,      1,
    0,              QB_INT_CHECKSUM_OPTIONAL,
};

qb_status qb_int_zstd_set_max_window(void *state, uint64_t max_window) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || s->encoder || max_window > QB_INT_MAX_WINDOW_LIMIT)
    return QB_ERR_INVALID_ARGUMENT;
  s->max_window = max_window;
  // Between frames the library takes the new maximum at once; inside a
  // frame the rule applies from the next header on.
  if (s->gathering && s->header_len == 0) return set_base_window(s);
  return QB_OK;
}

uint64_t qb_int_zstd_window_refused(const void *state) {
  const qb_int_zstd_state *s = static_cast<const qb_int_zstd_state *>(state);
  return s ? s->window_refused : 0;
}

qb_status qb_int_zstd_set_threads(void *state, int threads) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || !s->encoder || !s->cctx || threads < 1)
    return QB_ERR_INVALID_ARGUMENT;
  const int workers = threads == 1 ? 0 : threads;
  if (foreign(s->cctx, s->workers, s->pid)) {
    if (s->begun && !s->finished) return QB_ERR_INVALID_ARGUMENT;
    qb_status renewed = renew_foreign(s);
    if (renewed != QB_OK) return renewed;
  }
  if (workers == s->workers) return QB_OK;
  ZSTD_bounds b = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (ZSTD_isError(b.error) || (workers > 0 && b.upperBound < 1))
    return QB_ERR_UNSUPPORTED;  // a library built without threads
  if (workers > b.upperBound) return QB_ERR_INVALID_ARGUMENT;
  size_t r = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_nbWorkers, workers);
  if (ZSTD_isError(r))  // stage_wrong: a frame has begun
    return ZSTD_getErrorCode(r) == ZSTD_error_stage_wrong
               ? QB_ERR_INVALID_ARGUMENT
               : map_error(s, r);
  s->workers = workers;
  s->pid = qb_int_process_id();
  return QB_OK;
}

qb_status qb_int_zstd_set_dict(void *state, qb_int_zdict *dict) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || !s->encoder || !s->cctx || (s->begun && !s->finished))
    return QB_ERR_INVALID_ARGUMENT;
  if (dict == s->dict) return QB_OK;
  qb_int_zdict *old = s->dict;
  s->dict = dict;
  qb_status st = ref_cdict(s);
  if (st != QB_OK) {
    s->dict = old;
    ref_cdict(s);
    return st;
  }
  qb_int_zdict_retain(dict);
  qb_int_zdict_release(old);
  return QB_OK;
}

qb_status qb_int_zstd_set_dicts(void *state, const qb_int_zdicts *set) {
  qb_int_zstd_state *s = static_cast<qb_int_zstd_state *>(state);
  if (!s || s->encoder) return QB_ERR_INVALID_ARGUMENT;
  const uint32_t n = set ? set->count : 0;
  if (n == 0 && s->dict_count == 0) return QB_OK;
  qb_status st = qb_int_zdicts_hold(&s->dicts, &s->dict_count, set);
  if (st != QB_OK) return st;
  // A dictionary of the last frame is no longer referenced from the next.
  if (n == 0 && s->gathering && s->header_len == 0)
    ZSTD_DCtx_refDDict(s->dctx, nullptr);
  return QB_OK;
}

uint64_t qb_int_zstd_dict_wanted(const void *state) {
  const qb_int_zstd_state *s = static_cast<const qb_int_zstd_state *>(state);
  return s ? s->dict_wanted : 0;
}

int32_t qb_int_zstd_force_stable(int32_t on) {
  const int32_t previous = g_force_stable;
  g_force_stable = on ? 1 : 0;
  return previous;
}

int32_t qb_int_zstd_experimental(void) { return experimental() ? 1 : 0; }

int64_t qb_int_zstd_read_header(const uint8_t *p, uint64_t n,
                                qb_int_zstd_header *out) {
  Header h;
  const size_t r = parse_header(&h, p, n);
  if (ZSTD_isError(r)) return -1;
  if (r > 0) return static_cast<int64_t>(r);
  out->skippable = h.skippable;
  out->size_known = !h.skippable && h.content_size != ZSTD_CONTENTSIZE_UNKNOWN;
  out->content_size = out->size_known ? h.content_size : 0;
  out->window_size = h.window_size;
  out->header_size = h.header_size;
  out->dict_id = h.dict_id;
  out->checksum = h.checksum;
  return 0;
}

const char *qb_int_zstd_version_linked(void) { return ZSTD_versionString(); }

const char *qb_int_zstd_version_built(void) { return ZSTD_VERSION_STRING; }

}  // extern "C"
