// The R functions' own path: qb_compress(), qb_decompress() and their batch
// forms call these routines.  They unpack the R values, call the core's
// whole-buffer driver (src/core/whole.cpp, which chooses the work and
// reports the outcome of its one attempt), and pack the result: the raw
// vector, or list(status, bytes, output_bytes) of a failure.  Arguments are
// checked once, by the unpacker of r/args.h; a refused one comes back as its
// reason, which the R function turns into its message.
//
// Output: the driver asks this sink for its buffers.  A buffer of the
// output's known or likely size is a raw vector (returned as it is when the
// output filled it exactly); further blocks of output of unknown size are
// heap blocks owned by an external pointer, copied once into the result.
// A first raw vector may be replaced by one of the exact size
// (QB_INT_WHOLE_AGAIN): the first stays protected until the call returns.
// A compression's bound-sized buffer is a kept scratch area up to 4 MiB.
//
// Contexts: the driver's record of kept contexts serves R's main thread for
// the whole session.  Each is reset before use, so a call abandoned by an
// interrupt leaves nothing half-used; memory that must survive an R call
// belongs to an R vector or to an external pointer with a finalizer.
//
// Interrupts: the driver ticks between library calls; the tick looks for a
// user interrupt when a twentieth of a second has passed since the last
// look.  The one exception is lz4-block: a block is one library call (at
// most 2 GB of input), which cannot be split.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "r/args.h"
#include "r/binding.h"
#include "r/dict.h"
#include "r/compress.h"
#include "r/interrupt.h"

namespace {

constexpr double kMaxExactDouble = 9007199254740992.0;  // 2^53
constexpr uint64_t kScratchKeep = 4u << 20;  // compression scratch kept
constexpr int kMaxBlocks = 48;
constexpr uint64_t kArenaMax = 64u << 20;  // largest block area kept
constexpr int kSinkProtects = 3;            // what sink_open protects

qb_int_whole *g_whole = nullptr;  // kept contexts of R's main thread
uint8_t *g_scratch = nullptr;     // compression scratch of kScratchKeep
int32_t g_blocks_live = 0;
// The first block of output of unknown size, kept between calls (up to
// kArenaMax) so that its pages are touched once per session rather than in
// every call: fresh pages cost more than the decoding of fast codecs.
uint8_t *g_arena = nullptr;
uint64_t g_arena_cap = 0;

// ---- output --------------------------------------------------------------

// The buffers of one call.  data[0] may be the raw vector of the sink or
// the scratch area (flat = 1 or 2), and the block at `arena` (-1: none) the
// kept area; those are not freed here.  A call whose output fits its first
// buffer (a known or likely size, or a compression's bound) keeps this
// record in the sink itself; the first heap block moves it to the heap,
// owned by an external pointer, so that an R error or interrupt frees it.
struct Blocks {
  int n;
  int flat;
  int arena;
  uint8_t *data[kMaxBlocks];
  uint64_t length[kMaxBlocks];
};

void blocks_free(Blocks *b) {
  for (int i = b->flat ? 1 : 0; i < b->n; ++i)
    if (i != b->arena) std::free(b->data[i]);
  std::free(b);
  g_blocks_live -= 1;
}

void blocks_finalizer(SEXP owner) {
  Blocks *b = static_cast<Blocks *>(R_ExternalPtrAddr(owner));
  if (!b) return;
  R_ClearExternalPtr(owner);
  blocks_free(b);
}

struct Sink {
  Blocks *blocks;     // &local, or the heap record once a block is needed
  Blocks local;
  SEXP owner;         // of the heap record (R_NilValue before), protected
  SEXP flat;          // the raw vector of data[0] (R_NilValue), protected
  PROTECT_INDEX owner_at, flat_at;
  PROTECT_INDEX replaced_at;  // a first raw vector that flat replaced
  bool use_scratch;   // a compression: small first buffers in the scratch
  qb_r_clock clock;
};

// The record on the heap, owned by an external pointer; false when out of
// memory.  The owner is made before the record, so that an R allocation
// error leaks nothing.
bool blocks_to_heap(Sink *k) {
  if (k->blocks != &k->local) return true;
  SEXP owner = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
  R_Reprotect(owner, k->owner_at);
  R_RegisterCFinalizerEx(owner, blocks_finalizer, TRUE);
  Blocks *b = static_cast<Blocks *>(std::malloc(sizeof(Blocks)));
  if (!b) return false;
  *b = k->local;
  g_blocks_live += 1;
  R_SetExternalPtrAddr(owner, b);
  k->owner = owner;
  k->blocks = b;
  return true;
}

uint8_t *sink_buffer(void *context, uint64_t previous, uint64_t size,
                     int32_t kind, uint64_t *room) {
  Sink *k = static_cast<Sink *>(context);
  Blocks *b = k->blocks;
  if (b->n > 0) b->length[b->n - 1] = previous;
  if (b->n == kMaxBlocks || size > static_cast<uint64_t>(R_XLEN_T_MAX))
    return nullptr;
  uint8_t *p;
  if (kind == QB_INT_WHOLE_AGAIN) {
    // A raw vector in place of the first one, which stays until the call
    // returns.
    if (b->n != 1 || b->flat != 1) return nullptr;
    R_Reprotect(k->flat, k->replaced_at);
    SEXP v = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
    R_Reprotect(v, k->flat_at);
    k->flat = v;
    p = RAW(v);
    qb_int_advise_large(p, size);
    b->data[0] = p;
    b->length[0] = 0;
    return p;
  }
  if (kind != QB_INT_WHOLE_BLOCK && b->n == 0) {
    if (k->use_scratch && size <= kScratchKeep) {
      if (!g_scratch)
        g_scratch = static_cast<uint8_t *>(std::malloc(kScratchKeep));
      if (!g_scratch) return nullptr;
      p = g_scratch;
      b->flat = 2;
    } else {
      SEXP v = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
      R_Reprotect(v, k->flat_at);
      k->flat = v;
      p = RAW(v);
      qb_int_advise_large(p, size);
      b->flat = 1;
    }
  } else if (b->arena < 0 && g_arena && g_arena_cap >= size) {
    p = g_arena;
    *room = g_arena_cap;
    b->arena = b->n;
  } else {
    if (!blocks_to_heap(k)) return nullptr;
    b = k->blocks;
    p = static_cast<uint8_t *>(
        std::malloc(size ? static_cast<size_t>(size) : 1));
    if (!p) return nullptr;
    qb_int_advise_large(p, size);
  }
  b->data[b->n] = p;
  b->length[b->n] = 0;
  b->n += 1;
  return p;
}

// R unwinds out of a call: the kept codec states it was using are given up
// at once (a zstd context with workers would otherwise keep its threads and
// their memory until the next call).
void sink_abandon(void *) { qb_int_whole_abandon(g_whole); }

qb_status sink_check(void *context) {
  qb_r_clock_check(&static_cast<Sink *>(context)->clock, sink_abandon,
                   nullptr);
  return QB_OK;
}

// Sets up a sink; protects kSinkProtects objects (the owner of the blocks,
// the raw vector and the one it replaced, R_NilValue until needed).  Null
// when out of memory.
Sink *sink_open(Sink *k, bool use_scratch) {
  k->owner = k->flat = R_NilValue;
  R_ProtectWithIndex(R_NilValue, &k->owner_at);
  R_ProtectWithIndex(R_NilValue, &k->flat_at);
  R_ProtectWithIndex(R_NilValue, &k->replaced_at);
  k->local.n = 0;
  k->local.flat = 0;
  k->local.arena = -1;
  k->blocks = &k->local;
  k->use_scratch = use_scratch;
  qb_r_clock_start(&k->clock);
  return k;
}

// The result of a call: the raw vector, or list(status, bytes,
// output_bytes).  Frees the blocks; unprotects what sink_open protected.
SEXP sink_close(Sink *k, const qb_int_whole_result *r) {
  Blocks *b = k->blocks;
  if (b->n > 0) b->length[b->n - 1] = r->last;
  SEXP result;
  if (r->status != QB_STREAM_END) {
    result = qb_int_result_count(r->status, r->output);
  } else {
    SEXP flat = k->flat;
    bool rest_empty = true;
    for (int i = 1; i < b->n; ++i) rest_empty = rest_empty && !b->length[i];
    if (b->flat == 1 && rest_empty && b->length[0] == r->output &&
        static_cast<uint64_t>(XLENGTH(flat)) == r->output) {
      result = flat;
    } else {
      result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(r->output));
      uint8_t *dst = RAW(result);
      qb_int_advise_large(dst, r->output);
      uint64_t at = 0;
      // Blocks are freed once copied, so the peak stays near the output
      // plus one block.
      for (int i = 0; i < b->n; ++i) {
        if (b->length[i]) std::memcpy(dst + at, b->data[i], b->length[i]);
        at += b->length[i];
        if ((i > 0 || !b->flat) && i != b->arena) {
          std::free(b->data[i]);
          b->data[i] = nullptr;
        }
      }
    }
  }
  if (b == &k->local) {
    Rf_unprotect(kSinkProtects);
    return result;
  }
  Rf_protect(result);
  R_ClearExternalPtr(k->owner);
  // Output of unknown size larger than the kept area: a larger one for the
  // next call, its pages touched there.
  uint64_t gathered = 0;
  for (int i = b->flat ? 1 : 0; i < b->n; ++i) gathered += b->length[i];
  const bool blocks_used = b->n > (b->flat ? 1 : 0);
  blocks_free(b);
  if (blocks_used && gathered > g_arena_cap && gathered <= kArenaMax) {
    uint64_t cap = UINT64_C(1) << 20;
    while (cap < gathered) cap *= 2;
    std::free(g_arena);
    g_arena = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(cap)));
    g_arena_cap = g_arena ? cap : 0;
    qb_int_advise_large(g_arena, g_arena_cap);
  }
  Rf_unprotect(kSinkProtects + 1);
  return result;
}

qb_int_whole *kept_whole() {
  if (!g_whole) {
    g_whole = qb_int_whole_new();
    qb_int_whole_keep_registered(g_whole, 1);
  }
  return g_whole;
}

// ---- arguments -----------------------------------------------------------

// The arguments are read once by the unpacker (r/args.h); a refusal goes back
// to R as the reason, which the R function turns into its message.

// The decoder options of checked decoding arguments.  options->max_ratio is
// the ratio asked for, judged later on the whole input.
void decoder_options_of(const qb_r_args *a, qb_decoder_options *options,
                        uint64_t *window) {
  *options = qb_decoder_options{QB_DECODER_OPTIONS_SIZE, a->codec_id,
                                a->max_output,           a->max_ratio,
                                a->flags,                a->expected_size};
  *window = a->max_window;
}

// ---- calls ---------------------------------------------------------------

SEXP memory_failure() { return qb_int_result_count(QB_ERR_MEMORY, 0); }

SEXP compress_element(SEXP input, uint32_t codec, int32_t level,
                      uint32_t flags, int threads,
                      const qb_int_zdicts *dicts) {
  const uint64_t n = static_cast<uint64_t>(XLENGTH(input));
  qb_int_whole *w = kept_whole();
  qb_int_whole_set_dicts(w, dicts);
  Sink k;
  if (!w || !sink_open(&k, true)) {
    if (w) Rf_unprotect(kSinkProtects);
    return memory_failure();
  }
  const qb_int_whole_sink sink = {sink_buffer, {sink_check, &k}, &k};
  qb_int_whole_result r = qb_int_whole_encode(
      w, codec, level, flags, threads, n ? RAW(input) : nullptr, n, &sink);
  return sink_close(&k, &r);
}

SEXP decompress_one(SEXP input, const qb_decoder_options *options,
                    uint64_t window, const qb_int_zdicts *dicts) {
  const uint64_t n = static_cast<uint64_t>(XLENGTH(input));
  qb_int_whole *w = kept_whole();
  qb_int_whole_set_dicts(w, dicts);
  Sink k;
  if (!w || !sink_open(&k, false)) {
    if (w) Rf_unprotect(kSinkProtects);
    return memory_failure();
  }
  const qb_int_whole_sink sink = {sink_buffer, {sink_check, &k}, &k};
  qb_int_whole_result r = qb_int_whole_decode(
      w, options, window, n ? RAW(input) : nullptr, n, &sink);
  return sink_close(&k, &r);
}

// ---- independent frames ----------------------------------------------------

// The job of a framed encoding, which an interrupt gives up.
struct FramesEncode {
  Sink *sink;
  qb_int_par *job;
};

void frames_encode_cancel(void *data) {
  FramesEncode *e = static_cast<FramesEncode *>(data);
  qb_int_par_cancel(e->job);
  e->job = nullptr;
}

qb_status frames_encode_check(void *context) {
  FramesEncode *e = static_cast<FramesEncode *>(context);
  qb_r_clock_check(&e->sink->clock, frames_encode_cancel, e);
  return QB_OK;
}

SEXP compress_frames(SEXP input, const qb_r_args *a, uint64_t frame_size) {
  const uint64_t n = static_cast<uint64_t>(XLENGTH(input));
  const uint8_t *src = n ? RAW(input) : nullptr;
  Sink k;
  if (!sink_open(&k, true)) {
    Rf_unprotect(kSinkProtects);
    return memory_failure();
  }
  FramesEncode e = {&k, nullptr};
  const qb_int_whole_sink sink = {sink_buffer, {nullptr, nullptr}, &k};
  const qb_int_tick tick = {frames_encode_check, &e};
  const qb_int_whole_result r = qb_int_frames_encode_whole(
      a->codec_id, a->level, a->flags, a->threads, frame_size, src, n, &sink,
      &tick,
      &e.job);
  return sink_close(&k, &r);
}

// The job of a parallel decoding while it runs, in a slot an R object owns:
// an interrupt (the tick's cleanup) or an allocation error of the result
// (the finalizer) gives it up.
void slot_finalizer(SEXP owner) {
  qb_int_par **slot = static_cast<qb_int_par **>(R_ExternalPtrAddr(owner));
  if (!slot) return;
  qb_int_par_cancel(*slot);
  std::free(slot);
  R_ClearExternalPtr(owner);
}

struct Decoding {
  qb_r_clock clock;
  qb_int_par **slot;
};

void decoding_cancel(void *data) {
  qb_int_par **slot = static_cast<Decoding *>(data)->slot;
  qb_int_par_cancel(*slot);
  *slot = nullptr;
}

qb_status decoding_check(void *context) {
  Decoding *d = static_cast<Decoding *>(context);
  qb_r_clock_check(&d->clock, decoding_cancel, d);
  return QB_OK;
}

// Decoding by frames (the core's parallel engine) when the input allows it,
// else the serial path; a frame that fails hands the input to the serial
// path, whose report (the failure and the bytes before it) is the one
// given.
SEXP decompress_threads(SEXP input, const qb_decoder_options *options,
                        uint64_t window, int32_t threads) {
  const uint64_t n = static_cast<uint64_t>(XLENGTH(input));
  const uint8_t *src = n ? RAW(input) : nullptr;
  if (threads < 2) return decompress_one(input, options, window, nullptr);
  qb_int_par **slot = static_cast<qb_int_par **>(std::calloc(1, sizeof *slot));
  if (!slot) return memory_failure();
  SEXP owner = Rf_protect(R_MakeExternalPtr(slot, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, slot_finalizer, TRUE);
  Sink k;
  if (!sink_open(&k, false)) {
    Rf_unprotect(kSinkProtects + 1);
    return memory_failure();
  }
  Decoding d = {{}, slot};
  qb_r_clock_start(&d.clock);
  const qb_int_whole_sink sink = {sink_buffer, {nullptr, nullptr}, &k};
  const qb_int_tick tick = {decoding_check, &d};
  qb_int_whole_result r = qb_int_frames_decode_whole(
      options, window, threads, src, n, &sink, &tick, slot);
  if (r.status == QB_STREAM_END) {
    SEXP out = sink_close(&k, &r);
    Rf_unprotect(1);
    return out;
  }
  r.output = r.last = 0;
  sink_close(&k, &r);
  Rf_unprotect(1);
  return decompress_one(input, options, window, nullptr);
}

}  // namespace

extern "C" {

SEXP quibra_r_compress(SEXP x, SEXP codec, SEXP level, SEXP threads,
                       SEXP frame_size, SEXP dict, SEXP checksum) {
  qb_r_args a;
  qb_int_arg_reason why;
  if (frame_size != R_NilValue) {
    uint64_t fs = 0;
    if (qb_r_args_data(x, 0, &why) ||
        qb_r_args_frames(codec, level, threads, checksum, frame_size, &a, &fs,
                         &why))
      return qb_r_reason(&why);
    return compress_frames(x, &a, fs);
  }
  if (qb_r_args_data(x, 0, &why) ||
      qb_r_args_encode(codec, level, threads, checksum, &a, &why))
    return qb_r_reason(&why);
  qb_int_zdicts dicts;
  qb_status st = qb_r_dicts(dict, &dicts);
  if (st != QB_OK) return qb_int_result_count(st, 0);
  return compress_element(x, a.codec_id, a.level, a.flags, a.threads, &dicts);
}

SEXP quibra_r_decompress(SEXP x, SEXP codec, SEXP max_output, SEXP max_ratio,
                         SEXP expected_size, SEXP trailing, SEXP concatenated,
                         SEXP max_window, SEXP threads, SEXP dict) {
  qb_r_args a;
  qb_int_arg_reason why;
  if (qb_r_args_decode(x, 0, codec, max_output, max_ratio, expected_size,
                       trailing, concatenated, max_window, &a, &why))
    return qb_r_reason(&why);
  int32_t workers = 1;
  if (qb_r_args_threads(threads, &workers, &why)) return qb_r_reason(&why);
  qb_int_zdicts dicts;
  qb_status st = qb_r_dicts(dict, &dicts);
  if (st != QB_OK) return qb_int_result_count(st, 0);
  qb_decoder_options options;
  uint64_t window;
  decoder_options_of(&a, &options, &window);
  // Frames that need a dictionary decode one after the other.
  if (dicts.count > 0) return decompress_one(x, &options, window, &dicts);
  return decompress_threads(x, &options, window, workers);
}

// Batch forms: list in, list out.  Elements that are not raw vectors are
// left NULL for the R function; a failed element's slot holds its
// list(status, output_bytes), an element whose format "auto" did not detect
// its reason.  The arguments are checked once, before any element: their
// refusal is the reason itself, not a list.
SEXP quibra_r_compress_each(SEXP x, SEXP codec, SEXP level, SEXP threads,
                            SEXP dict, SEXP checksum) {
  qb_r_args a;
  qb_int_arg_reason why;
  if (qb_r_args_data(x, 1, &why) ||
      qb_r_args_encode(codec, level, threads, checksum, &a, &why))
    return qb_r_reason(&why);
  qb_int_zdicts dicts;
  qb_status st = qb_r_dicts(dict, &dicts);
  if (st != QB_OK) return qb_int_result_count(st, 0);
  const R_xlen_t n = XLENGTH(x);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = VECTOR_ELT(x, i);
    if (TYPEOF(element) != RAWSXP) continue;
    SET_VECTOR_ELT(out, i,
                   compress_element(element, a.codec_id, a.level, a.flags,
                                    a.threads, &dicts));
  }
  Rf_unprotect(1);
  return out;
}

SEXP quibra_r_decompress_each(SEXP x, SEXP codec, SEXP max_output,
                              SEXP max_ratio, SEXP expected_size,
                              SEXP trailing, SEXP concatenated,
                              SEXP max_window, SEXP dict) {
  qb_r_args a;
  qb_int_arg_reason why;
  if (qb_r_args_decode(x, 1, codec, max_output, max_ratio, expected_size,
                       trailing, concatenated, max_window, &a, &why))
    return qb_r_reason(&why);
  qb_int_zdicts dicts;
  qb_status st = qb_r_dicts(dict, &dicts);
  if (st != QB_OK) return qb_int_result_count(st, 0);
  const bool detect = a.codec_id == 0;
  const R_xlen_t n = XLENGTH(x);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = VECTOR_ELT(x, i);
    if (TYPEOF(element) != RAWSXP) continue;
    if (detect && qb_r_args_detect(element, &a, &why)) {
      SET_VECTOR_ELT(out, i, qb_r_reason(&why));
      continue;
    }
    qb_decoder_options options;
    uint64_t window;
    decoder_options_of(&a, &options, &window);
    SET_VECTOR_ELT(out, i, decompress_one(element, &options, window, &dicts));
    if (detect) a.codec_id = 0;
  }
  Rf_unprotect(1);
  return out;
}

// Test hooks: unwind (as an interrupt would) at the n-th interrupt check of
// the next long calls (0 disables); and the output-block records alive.
SEXP quibra_r_test_unwind_after(SEXP n) {
  const double v = Rf_asReal(n);
  const int64_t previous = qb_r_clock_test_unwind_after(
      (std::isnan(v) || v < 0) ? 0 : static_cast<int64_t>(v));
  return Rf_ScalarReal(static_cast<double>(previous));
}

// Test hook: the zstd adapter on the library's stable API only (TRUE) or
// back to the version check (FALSE); returns the previous setting.
SEXP quibra_r_test_zstd_stable(SEXP on) {
  const int v = Rf_asLogical(on);
  return Rf_ScalarLogical(qb_int_zstd_force_stable(v == TRUE ? 1 : 0));
}

SEXP quibra_r_blocks_live(void) {
  return Rf_ScalarReal(static_cast<double>(g_blocks_live));
}

}  // extern "C"
