// R objects in and out of compressed form through R's serialization stream
// interface: the serializer writes straight into an encoder and the
// unserializer reads straight from a decoder, so the uncompressed
// serialization is never held in full (except by lz4-block, whose format
// needs the whole input at once).  The compressed form is a raw vector
// (qb_serialize, qb_unserialize) or a file, written and read in pieces with
// constant memory (qb_save, qb_read).
//
// zstd and LZ4 frame data is written as independent frames of 1 MiB of
// serialization (the frames encoder of the stream record; its workers
// compress a batch while the serializer fills the next), so that a reader
// with threads decodes them in parallel; a small object is one frame.
// Reading with threads decodes on a thread of its own, ahead of the
// unserializer (the core's readahead).
//
// R_Serialize and R_Unserialize call back into this file for every piece of
// the stream and may unwind at any point (errors, interrupts, allocation
// failure).  Everything the callbacks use lives in one heap state owned by
// an external pointer with a finalizer, so an abandoned call leaks nothing.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "r/binding.h"
#include "r/interrupt.h"
#include "r/objects.h"
#include "r/dict.h"

namespace {

// Small writes are gathered before they reach the encoder; larger pieces go
// straight through.
constexpr uint64_t kStageSize = 131072;
constexpr uint64_t kDirectSize = 32768;
// Reads are served from a window of decoded output: a block of the thread
// decoding ahead, or one decoded here of the same size, which holds a whole
// frame of the size written below (decoded in place in one pass).  Reads
// of at least this size decode straight into the caller's memory.
constexpr uint64_t kWindowSize = QB_INT_READAHEAD_BLOCK;
// Room offered to the encoder: at least this much.
constexpr uint64_t kOutputStep = 65536;
// Serialization per independent frame: small enough that the workers'
// batches (threads frames each) keep pace with the serializer, large enough
// that the frames compress as well as one stream within a percent.
constexpr uint64_t kObjectFrame = UINT64_C(1) << 20;
static_assert(kWindowSize % kObjectFrame == 0 && kWindowSize > kStageSize,
              "windows start where the object frames do");
// Files: the compressed bytes go out, and come in, in pieces of this size.
constexpr uint64_t kFileBlock = UINT64_C(1) << 20;
// Compressed input up to this size decodes in well under a millisecond:
// no thread decodes it ahead.
constexpr uint64_t kSmallInput = UINT64_C(256) << 10;

// Why the unserializer's stream stopped, passed to the R-level handler.
enum { kReasonStatus = 0, kReasonExtra = 1, kReasonShort = 2, kReasonIo = 3 };

struct SerialState {
  qb_int_stream stream;  // the encoder or decoder, run by the core's pump
  // Serializing: the compressed output.
  uint8_t *out;
  uint64_t out_cap;
  uint64_t out_len;
  // Serializing: the serializer's small pieces, gathered in `stage`;
  // unserializing: `stage` is the first window.
  uint8_t *stage;
  qb_int_gather gather;
  // Unserializing: decoded output not yet read, bytes win_pos..win_len of
  // win (a block lent by the thread decoding ahead, or `decoded`).
  const uint8_t *win;
  uint64_t win_len;
  uint64_t win_pos;
  uint8_t *decoded;
  // Unserializing: the compressed input (a protected raw vector, or the
  // piece of the file last read into `out`).
  const uint8_t *input;
  uint64_t input_size;
  uint64_t input_pos;
  int input_end;     // no input follows input[0, input_size)
  // A file written or read (null for raw vectors); its failure, if any.
  FILE *file;
  const char *io_what;
  int io_errno;
  uint64_t file_bytes;  // bytes written to or read from the file
  int ended;         // the decoder reached the end of its stream
  uint64_t produced; // decoded bytes so far
  SEXP abort;        // R function (status, output_bytes, reason); protected
  qb_status status;  // first failure; later pieces are dropped
  qb_r_clock clock;  // one clock across all the callbacks of a call
  int xdr;           // serializing: R's XDR format, else its native one
  // Unserializing with threads: the decoder runs on a thread of its own,
  // ahead of the unserializer (started at the first read).
  int threaded;
  qb_int_readahead *ahead;
};

// Stops the thread decoding ahead, if any: the stream, the input and the
// file are this thread's again, and the stream's count of output is final.
void stop_ahead(SerialState *state) {
  if (!state->ahead) return;
  qb_int_readahead_stop(state->ahead);
  state->ahead = nullptr;
  state->produced = state->stream.total_out;
  state->win = nullptr;  // a lent block goes with the ring
  state->win_len = state->win_pos = 0;
}

void state_free(SerialState *state) {
  stop_ahead(state);
  qb_int_stream_close(&state->stream);
  if (state->file) std::fclose(state->file);
  std::free(state->out);
  std::free(state->stage);
  std::free(state->decoded);
  std::free(state);
}

void state_finalizer(SEXP owner) {
  SerialState *state = static_cast<SerialState *>(R_ExternalPtrAddr(owner));
  if (!state) return;
  R_ClearExternalPtr(owner);
  state_free(state);
}

// A zero-filled state with its staging block, owned by the returned
// (unprotected) external pointer; null state when memory ran out.
SEXP state_owner(SerialState **out) {
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, state_finalizer, TRUE);
  *out = nullptr;
  SerialState *state =
      static_cast<SerialState *>(std::calloc(1, sizeof(SerialState)));
  if (state) {
    state->stage = static_cast<uint8_t *>(std::malloc(kStageSize));
    state->gather = {state->stage, 0, kStageSize, kDirectSize};
    if (!state->stage) {
      std::free(state);
      state = nullptr;
    }
  }
  if (state) {
    R_SetExternalPtrAddr(owner, state);
    *out = state;
  }
  Rf_unprotect(1);
  return owner;
}

// R unwinds out of a call: stop the stream (and its worker threads) and
// close the file now, so that the caller can remove it; the owner frees the
// rest.
void abandon(void *data) {
  SerialState *state = static_cast<SerialState *>(data);
  stop_ahead(state);
  qb_int_stream_abandon(&state->stream);
  if (state->file) {
    std::fclose(state->file);
    state->file = nullptr;
  }
}

void check_interrupt(SerialState *state) {
  qb_r_clock_check(&state->clock, abandon, state);
}

qb_status check_cb(void *context) {
  check_interrupt(static_cast<SerialState *>(context));
  return QB_OK;
}

// Input offered to one call of the encoder, so that slow levels answer an
// interrupt soon.
constexpr uint64_t kSlice = 65536;

// ---- serializing ------------------------------------------------------------

// Makes at least kOutputStep bytes of room after out_len.
// The pump's sink: grows the output block by at least kOutputStep.
qb_status out_grow(void *context, qb_int_pump *p) {
  SerialState *state = static_cast<SerialState *>(context);
  if (state->file) {
    // A file: the block goes out, and its room is offered again.
    if (p->dst_pos != 0 &&
        std::fwrite(state->out, 1, static_cast<size_t>(p->dst_pos),
                    state->file) != p->dst_pos) {
      state->io_errno = errno;
      state->io_what = "cannot write the file";
      return QB_ERR_INTERNAL;
    }
    state->file_bytes += p->dst_pos;
    p->dst_pos = 0;
    return QB_OK;
  }
  uint64_t capacity;
  qb_status s = qb_int_grow(state->out_cap, kOutputStep, &capacity);
  if (s != QB_OK) return s;
  if (capacity > SIZE_MAX) return QB_ERR_MEMORY;
  void *block = std::realloc(state->out, static_cast<size_t>(capacity));
  if (!block) return QB_ERR_MEMORY;  // the old block stays owned
  state->out = static_cast<uint8_t *>(block);
  state->out_cap = capacity;
  p->dst = state->out;
  p->dst_size = capacity;
  return QB_OK;
}

// Runs the encoder over one piece (QB_RUN) or finishes it (QB_FINISH).
qb_status encode_piece(SerialState *state, const uint8_t *src, uint64_t n,
                       int32_t mode) {
  qb_int_pump p;
  std::memset(&p, 0, sizeof p);
  p.stream = &state->stream;
  p.src = n ? src : nullptr;
  p.src_size = n;
  p.src_end = 1;
  p.finish = mode == QB_FINISH;
  p.in_step = kSlice;
  p.dst = state->out;
  p.dst_size = state->out_cap;
  p.dst_pos = state->out_len;
  p.flush = out_grow;
  p.check = check_cb;
  p.context = state;
  const qb_status s = qb_int_pump_run(&p);
  state->out_len = p.dst_pos;
  if (s == QB_STREAM_END || s == QB_NEED_INPUT) return QB_OK;
  return s;
}

qb_status stage_run(void *context, const uint8_t *src, uint64_t n) {
  return encode_piece(static_cast<SerialState *>(context), src, n, QB_RUN);
}

void stage_flush(SerialState *state) {
  if (state->status != QB_OK) return;
  state->status = qb_int_gather_drain(&state->gather, stage_run, state);
}

void out_bytes(R_outpstream_t stream, void *buf, int length) {
  SerialState *state = static_cast<SerialState *>(stream->data);
  if (state->status != QB_OK || length <= 0) return;
  // The interrupt clock is read after work on the encoder only, not for
  // each of the serializer's many small pieces.
  int32_t ran = 0;
  state->status = qb_int_gather_put(
      &state->gather, static_cast<const uint8_t *>(buf),
      static_cast<uint64_t>(length), stage_run, state, &ran);
  if (ran) check_interrupt(state);
}

void out_char(R_outpstream_t stream, int c) {
  unsigned char byte = static_cast<unsigned char>(c);
  out_bytes(stream, &byte, 1);
}

// ---- unserializing ------------------------------------------------------------

// Never returns: hands the failure to the R-level handler, which raises the
// classed error.
[[noreturn]] void fail(SerialState *state, qb_status status, int reason) {
  stop_ahead(state);
  char detail[512] = "";
  if (reason == kReasonIo)
    std::snprintf(detail, sizeof detail, "%s: %s", state->io_what,
                  std::strerror(state->io_errno));
  SEXP call = Rf_protect(Rf_lang5(state->abort, Rf_ScalarInteger(status),
                                  Rf_ScalarReal(static_cast<double>(state->produced)),
                                  Rf_ScalarInteger(reason),
                                  Rf_mkString(detail)));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(1);
  Rf_error("%s", "quibra: the unserialize error handler returned");
}

// Decodes into dst (up to size bytes); returns the number produced, which is
// 0 only once the stream has ended.
// Decodes up to size bytes into dst; fewer only at the end of the data.
// The pump's source for a file: the next piece, read into `out`.
qb_status in_refill(void *context, qb_int_pump *p) {
  SerialState *state = static_cast<SerialState *>(context);
  const size_t got = std::fread(state->out, 1, kFileBlock, state->file);
  state->file_bytes += got;
  p->src = state->out;
  p->src_size = got;
  p->src_pos = 0;
  if (got < kFileBlock) {
    if (std::ferror(state->file)) {
      state->io_errno = errno;
      state->io_what = "cannot read the file";
      return QB_ERR_INTERNAL;
    }
    p->src_end = 1;
  }
  return QB_OK;
}

// A pump over the state's stream from where its input stands.
void source_pump(SerialState *state, qb_int_pump *p) {
  std::memset(p, 0, sizeof *p);
  p->stream = &state->stream;
  p->src = state->input;
  p->src_size = state->input_size;
  p->src_pos = state->input_pos;
  p->src_end = state->input_end;
  p->refill = state->file ? in_refill : nullptr;
  p->finish = 1;
  p->context = state;
}

uint64_t decode_into(SerialState *state, uint8_t *dst, uint64_t size) {
  if (state->ended) return 0;
  qb_int_pump p;
  source_pump(state, &p);
  p.dst = dst;
  p.dst_size = size;
  p.check = check_cb;
  const qb_status s = qb_int_pump_run(&p);
  state->input = p.src;
  state->input_size = p.src_size;
  state->input_pos = p.src_pos;
  state->input_end = p.src_end;
  state->produced += p.dst_pos;
  if (state->io_what) fail(state, QB_ERR_INTERNAL, kReasonIo);
  if (!QB_IS_PROGRESS(s)) fail(state, s, kReasonStatus);
  if (s == QB_STREAM_END) state->ended = 1;
  return p.dst_pos;
}

// Starts the thread decoding ahead; false when none can be had (this one
// decodes then).
bool start_ahead(SerialState *state) {
  qb_int_pump p;
  source_pump(state, &p);
  // Input in pieces, as from a file: the workers of the stream start on the
  // first frames while the rest is still to be taken.
  p.in_step = kFileBlock;
  if (qb_int_readahead_start(&state->ahead, &p) == QB_OK) return true;
  state->threaded = 0;
  return false;
}

// Makes the next decoded bytes the window; false once the data has ended.
// The thread decoding ahead lends its blocks (its waits look for
// interrupts); without it, the block is decoded here.
bool next_window(SerialState *state) {
  state->win = nullptr;
  state->win_len = state->win_pos = 0;
  if (state->ended) return false;
  if (state->threaded && (state->ahead || start_ahead(state))) {
    for (;;) {
      const uint8_t *data;
      uint64_t n;
      const qb_status s = qb_int_readahead_take(state->ahead, &data, &n, 20);
      if (s == QB_OK) {
        state->win = data;
        state->win_len = n;
        check_interrupt(state);
        return true;
      }
      if (s == QB_NEED_INPUT) {
        check_interrupt(state);
        continue;
      }
      stop_ahead(state);
      if (state->io_what) fail(state, QB_ERR_INTERNAL, kReasonIo);
      if (s != QB_STREAM_END) fail(state, s, kReasonStatus);
      state->ended = 1;
      return false;
    }
  }
  // The first window is the staging block, enough for a small object; the
  // others end where the frames do, at multiples of their size.
  uint8_t *into = state->stage;
  uint64_t size = kStageSize;
  if (state->produced >= kStageSize) {
    if (!state->decoded) {
      state->decoded = static_cast<uint8_t *>(std::malloc(kWindowSize));
      if (!state->decoded) fail(state, QB_ERR_MEMORY, kReasonStatus);
    }
    into = state->decoded;
    size = kWindowSize - state->produced % kWindowSize;
  }
  const uint64_t got = decode_into(state, into, size);
  check_interrupt(state);
  state->win = into;
  state->win_len = got;
  return got != 0;
}

// Past the window's end: the rest of the window, then further windows (or
// large reads decoded in place).  Kept out of line, so that the common
// case in in_bytes saves no registers.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void in_bytes_more(SerialState *state, uint8_t *dst, uint64_t want) {
  for (;;) {
    if (want == 0) return;
    uint64_t n = state->win_len - state->win_pos;
    if (n > want) n = want;
    if (n != 0) {
      std::memcpy(dst, state->win + state->win_pos, static_cast<size_t>(n));
      state->win_pos += n;
      dst += n;
      want -= n;
      if (want == 0) return;
    }
    if (want >= kWindowSize && !state->threaded && !state->ended) {
      const uint64_t got = decode_into(state, dst, want);
      check_interrupt(state);
      dst += got;
      want -= got;
      if (want == 0) return;
      if (got == 0) fail(state, QB_ERR_TRUNCATED, kReasonShort);
      continue;
    }
    if (!next_window(state)) fail(state, QB_ERR_TRUNCATED, kReasonShort);
  }
}

// R's unserializer reads most of the stream in pieces of a few bytes (an
// integer, a string's header, a short string): those are a copy from the
// window, without a call for up to 16 bytes.
void in_bytes(R_inpstream_t stream, void *buf, int length) {
  SerialState *state = static_cast<SerialState *>(stream->data);
  const uint64_t want = length > 0 ? static_cast<uint64_t>(length) : 0;
  const uint64_t pos = state->win_pos;
  if (want - 1 >= state->win_len - pos) {  // also want == 0
    in_bytes_more(state, static_cast<uint8_t *>(buf), want);
    return;
  }
  state->win_pos = pos + want;
  const uint8_t *from = state->win + pos;
  uint8_t *to = static_cast<uint8_t *>(buf);
  if (want >= 8 && want <= 16) {  // two copies that may overlap
    std::memcpy(to, from, 8);
    std::memcpy(to + want - 8, from + want - 8, 8);
  } else if (want >= 4 && want < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + want - 4, from + want - 4, 4);
  } else {
    std::memcpy(to, from, static_cast<size_t>(want));
  }
}

int in_char(R_inpstream_t stream) {
  unsigned char byte;
  in_bytes(stream, &byte, 1);
  return byte;
}

// The path in a single string, expanded, copied into buf; false when the
// value is not one.
bool path_of(SEXP path, char *buf, size_t size) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING)
    return false;
  const char *name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  return static_cast<size_t>(std::snprintf(buf, size, "%s", name)) < size;
}

// Serializes object into the state's encoder and finishes it; the outcome
// is in state->status (and state->io_what for a file).
//
// Framed codecs are written as independent frames without a dictionary;
// with one, as one stream that the dictionary primes.
SEXP serialize_open(SEXP codec, SEXP level, SEXP threads, SEXP flags,
                    SEXP dict, SEXP xdr, SerialState **out,
                    qb_status *status) {
  *out = nullptr;
  const uint32_t id = qb_int_codec_id_from_sexp(codec);
  int32_t lv;
  const int workers = Rf_asInteger(threads);
  const int use_xdr = Rf_asLogical(xdr);
  const int bits = Rf_asInteger(flags);
  *status = QB_OK;
  if (qb_int_level_from_sexp(level, &lv) || workers == NA_INTEGER ||
      workers < 1 || use_xdr == NA_LOGICAL || bits == NA_INTEGER || bits < 0)
    *status = QB_ERR_INVALID_ARGUMENT;
  else if (id == 0)
    *status = QB_ERR_UNSUPPORTED;
  if (*status != QB_OK) return R_NilValue;
  SerialState *state;
  SEXP owner = Rf_protect(state_owner(&state));
  if (!state) {
    *status = QB_ERR_MEMORY;
    Rf_unprotect(1);
    return R_NilValue;
  }
  qb_int_stream_settings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.encode = 1;
  settings.codec_id = id;
  settings.level = lv;
  settings.flags = static_cast<uint32_t>(bits);
  settings.threads = workers;
  state->xdr = use_xdr;
  qb_int_zdicts dicts;
  qb_status s = qb_r_dicts(dict, &dicts);
  if (s == QB_OK) {
    settings.dicts = &dicts;
    // Objects go out as independent frames wherever the codec's frames
    // hold one of that size (not BGZF's 64 KiB blocks).
    const qb_int_frames_kind *frames = qb_int_frames_kind_for(id);
    if (dicts.count == 0 && frames && frames->largest >= kObjectFrame)
      settings.frame_size = kObjectFrame;
    qb_r_clock_start(&state->clock);
    s = qb_int_stream_open(&state->stream, &settings);
  }
  *status = s;
  if (s == QB_OK) *out = state;
  Rf_unprotect(1);
  return owner;
}

void serialize_run(SEXP object, SerialState *state) {
  // Version 3, as serialize() writes; XDR (big-endian) or the machine's own
  // byte order, which R reads on machines of the same order only.
  struct R_outpstream_st stream;
  R_InitOutPStream(&stream, static_cast<R_pstream_data_t>(state),
                   state->xdr ? R_pstream_xdr_format : R_pstream_binary_format, 3,
                   out_char, out_bytes, nullptr,
                   R_NilValue);
  R_Serialize(object, &stream);
  stage_flush(state);
  if (state->status == QB_OK)
    state->status = encode_piece(state, nullptr, 0, QB_FINISH);
}

// Sets up the state of an unserialization (failures go to abort, which
// does not return).  Returns the protected owner; the caller sets the input.
SEXP unserialize_open(SEXP codec, SEXP max_output, SEXP max_ratio,
                      SEXP max_window, SEXP abort, SEXP dict, SEXP threads,
                      SerialState **out) {
  if (!Rf_isFunction(abort)) Rf_error("%s", "quibra: abort must be a function");
  const uint32_t id = qb_int_codec_id_from_sexp(codec);
  uint64_t limit;
  uint32_t ratio;
  const int bad_limit = qb_int_u64_from_real(Rf_asReal(max_output), &limit);
  const int bad_ratio = qb_int_u32_from_int(Rf_asInteger(max_ratio), &ratio);
  uint64_t window;
  const int bad_window = qb_int_u64_from_real(Rf_asReal(max_window), &window) ||
                         window > QB_INT_MAX_WINDOW_LIMIT;
  const int workers = Rf_asInteger(threads);

  SerialState *state;
  SEXP owner = Rf_protect(state_owner(&state));
  if (!state) Rf_error("%s", "quibra: out of memory");
  state->abort = abort;  // an argument of this call, so protected
  state->produced = 0;
  state->input_end = 1;
  if (bad_limit || bad_ratio || bad_window || workers == NA_INTEGER ||
      workers < 1)
    fail(state, QB_ERR_INVALID_ARGUMENT, kReasonStatus);
  if (id == 0) fail(state, QB_ERR_UNSUPPORTED, kReasonStatus);
  qb_int_stream_settings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.codec_id = id;
  settings.max_output = limit;
  settings.max_ratio = ratio;
  settings.flags = QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
  settings.max_window = window;
  // With threads, one decodes ahead of the unserializer; from three on, the
  // others decode batches of independent frames for it, in the core.
  // Not with max_ratio, which is judged on the pieces the decoder is given
  // and would stop at another place.
  settings.threads = workers > 2 ? workers - 1 : 1;
  state->threaded = workers > 1 && ratio == 0;
  if (!state->threaded) settings.threads = workers;
  qb_int_zdicts dicts;
  if (qb_r_dicts(dict, &dicts) != QB_OK)
    fail(state, QB_ERR_INVALID_ARGUMENT, kReasonStatus);
  settings.dicts = &dicts;
  qb_r_clock_start(&state->clock);
  qb_status s = qb_int_stream_open(&state->stream, &settings);
  if (s != QB_OK) fail(state, s, kReasonStatus);
  *out = state;
  return owner;  // protected: the caller unprotects
}

SEXP unserialize_body(void *data) {
  return R_Unserialize(static_cast<R_inpstream_t>(data));
}

// R unwinds out of the unserializer (its own errors, allocation failure):
// the thread decoding ahead reads the caller's input, so it stops now.
void unserialize_exit(void *data, Rboolean jump) {
  if (jump) stop_ahead(static_cast<SerialState *>(data));
}

// Reads the object, which must use up the decompressed data exactly.
SEXP unserialize_run(SerialState *state) {
  struct R_inpstream_st stream;
  R_InitInPStream(&stream, static_cast<R_pstream_data_t>(state),
                  R_pstream_any_format, in_char, in_bytes, nullptr, R_NilValue);
  SEXP token = Rf_protect(R_MakeUnwindCont());
  SEXP object = Rf_protect(R_UnwindProtect(unserialize_body, &stream,
                                           unserialize_exit, state, token));
  if (state->win_pos < state->win_len || next_window(state))
    fail(state, QB_ERR_INVALID_DATA, kReasonExtra);
  stop_ahead(state);
  Rf_unprotect(2);
  return object;
}

}  // namespace

extern "C" {

SEXP quibra_serialize(SEXP object, SEXP codec, SEXP level, SEXP threads,
                      SEXP dict, SEXP xdr, SEXP flags) {
  SerialState *state;
  qb_status s;
  SEXP owner =
      Rf_protect(serialize_open(codec, level, threads, flags, dict, xdr,
                                &state, &s));
  if (s != QB_OK) {
    Rf_unprotect(1);
    return qb_int_result_count(s, 0);
  }
  serialize_run(object, state);
  SEXP result = state->status == QB_OK
                    ? qb_int_result(QB_STREAM_END, state->out, state->out_len)
                    : qb_int_result_count(state->status, state->out_len);
  Rf_protect(result);
  R_ClearExternalPtr(owner);
  state_free(state);
  Rf_unprotect(2);
  return result;
}

SEXP quibra_save(SEXP object, SEXP path, SEXP codec, SEXP level, SEXP threads,
                 SEXP dict, SEXP xdr, SEXP flags) {
  char name[4096];
  if (!path_of(path, name, sizeof name))
    Rf_error("%s", "quibra: the path must be a single string");
  SerialState *state;
  qb_status s;
  SEXP owner =
      Rf_protect(serialize_open(codec, level, threads, flags, dict, xdr,
                                &state, &s));
  if (s == QB_OK) {
    // The room of the output block, written out whenever it fills.
    std::free(state->out);
    state->out = static_cast<uint8_t *>(std::malloc(kFileBlock));
    state->out_cap = state->out ? kFileBlock : 0;
    if (!state->out) s = QB_ERR_MEMORY;
  }
  if (s == QB_OK) {
    state->file = std::fopen(name, "wb");
    if (!state->file) {
      state->io_errno = errno;
      state->io_what = "cannot create the file";
    }
  }
  if (s == QB_OK && !state->io_what) {
    serialize_run(object, state);
    qb_int_pump p;
    std::memset(&p, 0, sizeof p);
    p.dst_pos = state->out_len;
    if (state->status == QB_OK && out_grow(state, &p) != QB_OK)
      state->status = QB_ERR_INTERNAL;
    state->out_len = 0;
    const int closed = std::fclose(state->file);
    state->file = nullptr;
    if (closed != 0 && !state->io_what) {
      state->io_errno = errno;
      state->io_what = "cannot write the file";
    }
    s = state->status;
  }
  SEXP result = Rf_protect(qb_int_result_count(
      state && state->io_what ? QB_ERR_INTERNAL
                              : (s == QB_OK ? QB_STREAM_END : s),
      state ? state->file_bytes : 0));
  if (state && state->io_what) {
    char detail[512];
    std::snprintf(detail, sizeof detail, "%s: %s", state->io_what,
                  std::strerror(state->io_errno));
    Rf_setAttrib(result, Rf_install("io_error"), Rf_mkString(detail));
  }
  if (state) {
    R_ClearExternalPtr(owner);
    state_free(state);
  }
  Rf_unprotect(2);
  return result;
}

SEXP quibra_unserialize(SEXP input, SEXP codec, SEXP max_output,
                        SEXP max_ratio, SEXP max_window, SEXP abort,
                        SEXP dict, SEXP threads) {
  qb_int_check_raw(input, "the input");
  SerialState *state;
  SEXP owner = unserialize_open(codec, max_output, max_ratio, max_window,
                                abort, dict, threads, &state);
  state->input_size = static_cast<uint64_t>(Rf_xlength(input));
  state->input = state->input_size ? RAW(input) : nullptr;
  if (state->input_size <= kSmallInput) state->threaded = 0;
  SEXP object = Rf_protect(unserialize_run(state));
  R_ClearExternalPtr(owner);
  state_free(state);
  Rf_unprotect(2);
  return object;
}

SEXP quibra_read(SEXP path, SEXP codec, SEXP max_output, SEXP max_ratio,
                 SEXP max_window, SEXP abort, SEXP dict, SEXP threads) {
  char name[4096];
  if (!path_of(path, name, sizeof name))
    Rf_error("%s", "quibra: the path must be a single string");
  SerialState *state;
  SEXP owner = unserialize_open(codec, max_output, max_ratio, max_window,
                                abort, dict, threads, &state);
  // The file is read into the output block, which reading does not use.
  state->out = static_cast<uint8_t *>(std::malloc(kFileBlock));
  if (!state->out) fail(state, QB_ERR_MEMORY, kReasonStatus);
  state->out_cap = kFileBlock;
  state->input = state->out;
  state->input_size = 0;
  state->input_end = 0;
  state->file = std::fopen(name, "rb");
  if (!state->file) {
    state->io_errno = errno;
    state->io_what = "cannot open the file";
    fail(state, QB_ERR_INTERNAL, kReasonIo);
  }
  struct stat info;
  if (fstat(fileno(state->file), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) <= kSmallInput)
    state->threaded = 0;
  SEXP object = Rf_protect(unserialize_run(state));
  R_ClearExternalPtr(owner);
  state_free(state);
  Rf_unprotect(2);
  return object;
}

}  // extern "C"
