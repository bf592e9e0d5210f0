// Whole-buffer compression and decompression: the one path behind the
// one-shot operations and the R functions.  The input is in memory and the
// output goes to buffers the caller's sink hands out, so the work is chosen
// before it starts and done once:
// - decompression: when the codec can tell the output size before decoding
//   (frames that declare their content size) and the limits allow it, the
//   codec decodes straight into one buffer of that size; otherwise the
//   codec's stream runs over the input into a first buffer of the expected
//   size or of the codec's size hint and, when the output is larger, into
//   blocks of growing size.  A failure is reported from the path that met
//   it, with the bytes produced before it: the input is never decoded twice.
// - compression: the codec's whole-input encoder when it has one, else its
//   stream, into one buffer of the compress bound.
// Limits are judged on the whole input: max_ratio becomes an output cap of
// max_ratio * input bytes, and reaching a cap the ratio set is reported as
// QB_ERR_RATIO_LIMIT.
//
// Nothing here holds a resource across a sink or tick callback that the
// caller does not own: a callback that never returns (an R interrupt)
// leaves the kept contexts to be reset by the next call.
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/quibra_int.h"

extern "C" void qb_int_advise_large(void *data, uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only whole 2 MiB extents inside the buffer; the advice is a hint, and
  // its failure (no transparent huge pages here) changes nothing.
  const uintptr_t huge = UINT64_C(2) << 20;
  if (!data || size < 2 * huge) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + huge - 1) &
                          ~(huge - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size)) &
      ~(huge - 1);
  if (end > start)
    (void)madvise(reinterpret_cast<void *>(start), end - start,
                  MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

extern "C" uint64_t qb_int_output_cap(const qb_decoder_options *o, uint64_t n,
                                      int32_t *by_ratio) {
  uint64_t cap = o->max_output, r;
  const bool ratio = o->max_ratio != 0 && n != 0 &&
                     qb_int_mul(n, o->max_ratio, &r) == QB_OK &&
                     (cap == 0 || r < cap);
  if (ratio) cap = r;
  if (by_ratio) *by_ratio = ratio ? 1 : 0;
  return cap;
}

extern "C" uint64_t qb_int_process_id(void) {
#ifdef _WIN32
  return 0;
#else
  return static_cast<uint64_t>(getpid());
#endif
}

extern "C" void qb_int_release_pages(void *data, uint64_t size) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  // Only whole pages inside the range: its edges may share a page with
  // bytes still wanted.
  const uintptr_t page = 4096;
  if (!data || size < 2 * page) return;
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size)) &
      ~(page - 1);
  if (end > start)
    (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
#else
  (void)data;
  (void)size;
#endif
}

namespace {

constexpr int kEncoderSlots = 8;
constexpr int kDecoderSlots = 16;
constexpr int kStateSlots = 8;
constexpr uint64_t kDecodeChunk = 16384;  // stream input per call: at most
                                          // 16 MiB of deflate output
constexpr uint64_t kEncodeChunk = 1u << 20;
constexpr uint64_t kDropState = 64u << 20;  // larger codec states: freed
constexpr uint64_t kFirstBlockMin = 64u << 10;
constexpr uint64_t kFirstBlockMax = 8u << 20;

struct EncoderSlot {
  uint32_t codec;
  int32_t level;
  uint32_t flags;  // QB_ENCODE_* bits
  int32_t threads;
  qb_encoder *encoder;
  uint64_t used;  // last use, for replacement
};

struct DecoderSlot {
  uint32_t codec;
  qb_decoder *decoder;
  int32_t busy;  // a call is using it (or was abandoned while using it)
};

struct StateSlot {
  const qb_int_whole_caps *caps;
  void *state;
};

}  // namespace

struct qb_int_whole {
  EncoderSlot encoders[kEncoderSlots];
  DecoderSlot decoders[kDecoderSlots];
  StateSlot states[kStateSlots];
  uint64_t uses;
  int32_t keep_registered;  // keep streams of codecs other packages register
  const qb_int_zdicts *dicts;  // zstd dictionaries of the calls, or null
};

namespace {

// Whether streams of this codec are kept between calls: always for the
// built-in codecs, for the others only when the record says so.
bool keeps(const qb_int_whole *w, uint32_t codec) {
  return w->keep_registered || qb_int_whole_caps_for(codec) != nullptr;
}

// An encoder for codec, level, flags and threads, reset for a new stream; a
// fresh one when the codec's streams are not kept (encoder_done frees it).
qb_encoder *kept_encoder(qb_int_whole *w, uint32_t codec, int32_t level,
                         uint32_t flags, int32_t threads, qb_status *status) {
  qb_encoder_options options = {QB_ENCODER_OPTIONS_SIZE, codec, level, flags};
  if (!keeps(w, codec)) {
    qb_encoder *e = nullptr;
    *status = qb_encoder_new(&e, &options);
    if (*status == QB_OK && threads > 1)
      *status = qb_int_encoder_set_threads(e, threads);
    if (*status != QB_OK) {
      qb_encoder_free(e);
      return nullptr;
    }
    return e;
  }
  w->uses += 1;
  EncoderSlot *victim = &w->encoders[0];
  for (EncoderSlot &slot : w->encoders) {
    if (slot.encoder && slot.codec == codec && slot.level == level &&
        slot.flags == flags && slot.threads == threads) {
      slot.used = w->uses;
      *status = qb_encoder_reset(slot.encoder, &options);
      return *status == QB_OK ? slot.encoder : nullptr;
    }
    if (!slot.encoder || (victim->encoder && slot.used < victim->used))
      victim = &slot;
  }
  qb_encoder_free(victim->encoder);
  victim->encoder = nullptr;
  *status = qb_encoder_new(&victim->encoder, &options);
  if (*status == QB_OK && threads > 1) {
    *status = qb_int_encoder_set_threads(victim->encoder, threads);
    if (*status != QB_OK) {
      qb_encoder_free(victim->encoder);
      victim->encoder = nullptr;
    }
  }
  if (*status != QB_OK) return nullptr;
  victim->codec = codec;
  victim->level = level;
  victim->flags = flags;
  victim->threads = threads;
  victim->used = w->uses;
  return victim->encoder;
}

// A decoder for the options' codec, reset to those options and marked
// busy until decoder_done.  A decoder left busy by a call that failed or
// was abandoned is not reused: a fresh one replaces it.
qb_decoder *kept_decoder(qb_int_whole *w, const qb_decoder_options *options,
                         qb_status *status) {
  if (!keeps(w, options->codec_id)) {
    qb_decoder *d = nullptr;
    *status = qb_decoder_new(&d, options);
    return *status == QB_OK ? d : nullptr;
  }
  DecoderSlot *empty = nullptr;
  for (DecoderSlot &slot : w->decoders) {
    if (slot.decoder && slot.codec == options->codec_id && slot.busy) {
      qb_decoder_free(slot.decoder);
      slot.decoder = nullptr;
      slot.busy = 0;
    }
    if (slot.decoder && slot.codec == options->codec_id) {
      *status = qb_decoder_reset(slot.decoder, options);
      if (*status != QB_OK) return nullptr;
      slot.busy = 1;
      return slot.decoder;
    }
    if (!slot.decoder && !empty) empty = &slot;
  }
  qb_decoder *decoder = nullptr;
  *status = qb_decoder_new(&decoder, options);
  if (*status != QB_OK) return nullptr;
  if (!empty) {
    // All slots taken (many registered codecs): replace the first.
    empty = &w->decoders[0];
    qb_decoder_free(empty->decoder);
  }
  empty->codec = options->codec_id;
  empty->decoder = decoder;
  empty->busy = 1;
  return decoder;
}

// The end of a call with a kept decoder: kept for the next call only when
// the call succeeded.
void decoder_done(qb_int_whole *w, qb_decoder *decoder, qb_status status) {
  for (DecoderSlot &slot : w->decoders) {
    if (slot.decoder != decoder) continue;
    if (status == QB_STREAM_END || status == QB_OK) slot.busy = 0;
    return;
  }
  qb_decoder_free(decoder);  // not kept
}

void encoder_done(qb_int_whole *w, qb_encoder *encoder) {
  for (EncoderSlot &slot : w->encoders)
    if (slot.encoder == encoder) return;
  qb_encoder_free(encoder);  // not kept
}

// The slot of a codec state for caps (the first free one when new).
void **state_slot(qb_int_whole *w, const qb_int_whole_caps *caps) {
  StateSlot *empty = nullptr;
  for (StateSlot &slot : w->states) {
    if (slot.caps == caps) return &slot.state;
    if (!slot.caps && !empty) empty = &slot;
  }
  if (!empty) {
    empty = &w->states[0];
    if (empty->caps && empty->caps->free_state)
      empty->caps->free_state(empty->state);
    empty->state = nullptr;
  }
  empty->caps = caps;
  return &empty->state;
}

// Very large states (high levels on big inputs) are not kept.
void trim_state(const qb_int_whole_caps *caps, void **state) {
  if (*state && caps->state_memory && caps->free_state &&
      caps->state_memory(*state) > kDropState) {
    caps->free_state(*state);
    *state = nullptr;
  }
}

bool within(uint64_t size, uint64_t cap) { return cap == 0 || size <= cap; }

// Dictionaries go through the codecs' streams (zstd chooses one per frame).
bool with_dicts(const qb_int_whole *w, uint32_t codec, int32_t encode) {
  return w->dicts && w->dicts->count > 0 &&
         qb_int_codec_takes_dicts(codec, encode);
}

// Data that "auto" found to be of another codec decodes without them.
qb_status use_dicts(const qb_int_whole *w, qb_decoder *decoder,
                    uint32_t codec) {
  return qb_int_decoder_set_dicts(
      decoder, qb_int_codec_takes_dicts(codec, 0) ? w->dicts : nullptr);
}

qb_status use_dict(const qb_int_whole *w, qb_encoder *encoder,
                   uint32_t codec) {
  if (!w->dicts || w->dicts->count == 0 ||
      !qb_int_codec_takes_dicts(codec, 1))
    return qb_int_encoder_set_dict(encoder, nullptr);
  return qb_int_encoder_set_dict(encoder, w->dicts->items[0]);
}

// The sink and the block sizes of one drive.
struct Gather {
  const qb_int_whole_sink *sink;
  uint64_t next;  // size of the next block
};

qb_status gather_grow(void *context, qb_int_drive_out *out, uint64_t) {
  Gather *g = static_cast<Gather *>(context);
  uint64_t room = g->next;
  uint8_t *p = g->sink->buffer(g->sink->context, out->length, g->next,
                               QB_INT_WHOLE_BLOCK, &room);
  if (!p) return QB_ERR_MEMORY;
  out->data = p;
  out->capacity = room < g->next ? g->next : room;
  out->length = 0;
  if (g->next < (UINT64_C(1) << 40)) g->next *= 2;
  return QB_OK;
}

qb_status tick_check(void *context, uint64_t) {
  const qb_int_tick *t = static_cast<const qb_int_tick *>(context);
  return t->check ? t->check(t->context) : QB_OK;
}

// The ratio as an output cap on the whole input: max_output becomes the
// smaller of the two and max_ratio 0 (kept for an empty input, where the
// stream's rule applies).  True when the ratio set the cap.
bool ratio_as_cap(qb_decoder_options *o, uint64_t n) {
  if (o->max_ratio == 0 || n == 0) return false;
  int32_t binds = 0;
  o->max_output = qb_int_output_cap(o, n, &binds);
  o->max_ratio = 0;
  return binds != 0;
}

// A size the data declares, within the limits and at most `room`: the codec
// decodes into one buffer from the sink, and *r is the outcome.  False when
// this does not apply (nothing has been decoded then), or when the output
// outgrew a size that was only a hint: the buffer the sink gave is then in
// *reuse (when not null), for the stream to start over in.
bool decode_flat(qb_int_whole *w, const qb_int_whole_caps *caps,
                 const qb_decoder_options *o, uint64_t max_window,
                 const uint8_t *src, uint64_t n, uint64_t room,
                 const qb_int_whole_sink *sink, qb_int_whole_result *r,
                 qb_int_drive_out *reuse = nullptr) {
  const uint32_t whole_rules =
      QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
  if (n == 0 || !caps || !caps->declared_size || !caps->decode_flat ||
      (o->flags & whole_rules) != whole_rules)
    return false;
  const uint64_t cap = o->max_output;
  const bool expected = (o->flags & QB_DECODE_EXPECTED_SIZE) != 0;
  const uint64_t most = caps->expansion_bound ? caps->expansion_bound(n) : 0;
  const qb_int_whole_limits limits = {cap, max_window, expected ? 1 : 0,
                                      o->expected_size};
  qb_int_whole_size declared = {0, 0};
  if (caps->declared_size(src, n, &limits, &declared) != QB_OK) return false;
  // A size beyond the limits, the format or the expected size is the
  // stream's to judge.
  if (declared.size > room) return false;
  if (declared.exact ? !(within(declared.size, cap) &&
                         (!most || declared.size <= most) &&
                         (!expected || declared.size == o->expected_size))
                     : expected)
    return false;
  uint64_t offered = declared.size;
  uint8_t *dst = sink->buffer(sink->context, 0, declared.size,
                              declared.exact ? QB_INT_WHOLE_EXACT
                                             : QB_INT_WHOLE_FIRST,
                              &offered);
  if (!dst && declared.size != 0) {
    r->status = QB_ERR_MEMORY;
    return true;
  }
  void **state = state_slot(w, caps);
  uint64_t written = 0;
  r->status = caps->decode_flat(state, src, n, dst, declared.size,
                                declared.exact, &limits, &written,
                                &sink->tick);
  if (r->status == QB_NEED_OUTPUT) {
    trim_state(caps, state);
    if (reuse) *reuse = qb_int_drive_out{dst, declared.size, 0, 0, 0};
    return false;
  }
  r->output = written;
  r->last = written < declared.size ? written : declared.size;
  // Declared sizes that do not hold: the data lies.
  if (declared.exact && r->status == QB_STREAM_END && written != declared.size)
    r->status = QB_ERR_INVALID_DATA;
  trim_state(caps, state);
  return true;
}

// The sink of a caller's fixed buffer: the one flat buffer.
struct Fixed {
  uint8_t *dst;
  uint64_t size;
};

uint8_t *fixed_buffer(void *context, uint64_t, uint64_t size, int32_t kind,
                      uint64_t *) {
  Fixed *f = static_cast<Fixed *>(context);
  return size <= f->size && kind != QB_INT_WHOLE_AGAIN ? f->dst : nullptr;
}

// The stream of an encoder or a decoder (one of them set) over the whole
// input into the fixed buffer dst: the failing status, or QB_STREAM_END.
qb_status drive_fixed(qb_encoder *encoder, qb_decoder *decoder,
                      const uint8_t *src, uint64_t n, uint8_t *dst,
                      uint64_t dst_size, uint64_t *written) {
  qb_int_drive drive = {};
  drive.encoder = encoder;
  drive.decoder = decoder;
  drive.input = src;
  drive.input_size = n;
  drive.rules = QB_INT_DRIVE_STRICT_PROGRESS | QB_INT_DRIVE_FULL_IS_LIMIT;
  qb_int_drive_out out = {dst, dst_size, 0, 0, 0};
  const qb_status s = qb_int_drive_run(&drive, &out);
  *written = out.length;
  return s;
}

}  // namespace

extern "C" {

qb_int_whole *qb_int_whole_new(void) {
  return static_cast<qb_int_whole *>(std::calloc(1, sizeof(qb_int_whole)));
}

void qb_int_whole_free(qb_int_whole *w) {
  if (!w) return;
  for (EncoderSlot &slot : w->encoders) qb_encoder_free(slot.encoder);
  for (DecoderSlot &slot : w->decoders) qb_decoder_free(slot.decoder);
  for (StateSlot &slot : w->states)
    if (slot.caps && slot.caps->free_state) slot.caps->free_state(slot.state);
  std::free(w);
}

void qb_int_whole_abandon(qb_int_whole *w) {
  if (!w) return;
  for (StateSlot &slot : w->states) {
    if (slot.caps && slot.caps->free_state) slot.caps->free_state(slot.state);
    slot.state = nullptr;
  }
}

qb_int_whole_result qb_int_whole_decode(qb_int_whole *w,
                                        const qb_decoder_options *asked,
                                        uint64_t max_window,
                                        const uint8_t *src, uint64_t n,
                                        const qb_int_whole_sink *sink) {
  qb_int_whole_result r = {QB_ERR_INVALID_ARGUMENT, 0, 0};
  if (!w || !asked || !sink || !sink->buffer || (!src && n != 0)) return r;

  qb_decoder_options o = *asked;
  const bool ratio_binds = ratio_as_cap(&o, n);
  const uint64_t cap = o.max_output;
  const bool expected = (o.flags & QB_DECODE_EXPECTED_SIZE) != 0;
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(o.codec_id);
  const uint64_t most =
      caps && caps->expansion_bound ? caps->expansion_bound(n) : 0;

  qb_int_drive_out out = {nullptr, 0, 0, 0, 0};
  if (!with_dicts(w, o.codec_id, 0) &&
      decode_flat(w, caps, &o, max_window, src, n, UINT64_MAX, sink, &r,
                  &out)) {
    if (r.status == QB_ERR_OUTPUT_LIMIT && ratio_binds)
      r.status = QB_ERR_RATIO_LIMIT;
    return r;
  }

  // The stream, into a first buffer of the likely size, then blocks.
  qb_decoder *decoder = kept_decoder(w, &o, &r.status);
  if (!decoder) return r;
  r.status = qb_int_decoder_set_max_window(decoder, max_window);
  if (r.status == QB_OK) r.status = use_dicts(w, decoder, o.codec_id);
  if (r.status != QB_OK) {
    decoder_done(w, decoder, r.status);
    return r;
  }

  uint64_t first = 0;
  int32_t kind = QB_INT_WHOLE_BLOCK;
  uint64_t hint = 0;
  if (expected && within(o.expected_size, cap) &&
      (!most || o.expected_size <= most)) {
    first = o.expected_size;
    kind = QB_INT_WHOLE_EXACT;
  } else if (!expected && n != 0 && caps && caps->size_hint &&
             caps->size_hint(src, n, &hint) == QB_OK && within(hint, cap) &&
             (!most || hint <= most)) {
    first = hint;
    kind = QB_INT_WHOLE_FIRST;
  }
  if (out.data) {
    // The flat decode's buffer, which its output outgrew: the stream starts
    // over in it.
  } else if (kind != QB_INT_WHOLE_BLOCK) {
    uint64_t room = first;
    out.data = sink->buffer(sink->context, 0, first, kind, &room);
    if (!out.data && first != 0) {
      r.status = QB_ERR_MEMORY;
      decoder_done(w, decoder, r.status);
      return r;
    }
    out.capacity = out.data ? first : 0;
  }
  Gather gather = {sink, 0};
  gather.next = n < (UINT64_C(1) << 40) ? n * 4 : kFirstBlockMax;
  if (gather.next < kFirstBlockMin) gather.next = kFirstBlockMin;
  if (gather.next > kFirstBlockMax) gather.next = kFirstBlockMax;

  // The drive's context is the gather record; the tick goes through it.
  struct Both {
    Gather gather;
    const qb_int_tick *tick;
  } both = {gather, &sink->tick};
  qb_int_drive drive = {};
  drive.decoder = decoder;
  drive.input = src;
  drive.input_size = n;
  drive.chunk_size = caps && caps->one_piece ? 0 : kDecodeChunk;
  drive.rules = QB_INT_DRIVE_STRICT_PROGRESS;
  if (o.flags & QB_DECODE_REJECT_TRAILING)
    drive.rules |= QB_INT_DRIVE_REJECT_TRAILING;
  drive.grow = [](void *c, qb_int_drive_out *d, uint64_t need) {
    return gather_grow(&static_cast<Both *>(c)->gather, d, need);
  };
  drive.check = [](void *c, uint64_t i) {
    return tick_check(const_cast<qb_int_tick *>(static_cast<Both *>(c)->tick),
                      i);
  };
  drive.context = &both;
  r.status = qb_int_drive_run(&drive, &out);
  decoder_done(w, decoder, r.status);
  r.output = out.produced;
  r.last = out.length;
  if (r.status == QB_ERR_OUTPUT_LIMIT && ratio_binds)
    r.status = QB_ERR_RATIO_LIMIT;
  return r;
}

qb_int_whole_result qb_int_whole_encode(qb_int_whole *w, uint32_t codec,
                                        int32_t level, uint32_t flags,
                                        int32_t threads, const uint8_t *src, uint64_t n,
                                        const qb_int_whole_sink *sink) {
  qb_int_whole_result r = {QB_ERR_INVALID_ARGUMENT, 0, 0};
  if (!w || !sink || !sink->buffer || (!src && n != 0) || threads < 1)
    return r;
  uint64_t bound = 0;
  r.status = qb_compress_bound(codec, level, n, &bound);
  if (r.status != QB_OK) return r;
  if (bound == 0) bound = 1;
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(codec);
  if (threads > 1 && codec != QB_CODEC_ZSTD) {
    r.status = QB_ERR_UNSUPPORTED;
    return r;
  }
  uint64_t room = bound;
  uint8_t *dst =
      sink->buffer(sink->context, 0, bound, QB_INT_WHOLE_FIRST, &room);
  if (!dst) {
    r.status = QB_ERR_MEMORY;
    return r;
  }
  uint64_t written = 0;
  r.status = QB_ERR_UNSUPPORTED;
  if (caps && caps->encode && !with_dicts(w, codec, 1)) {
    void **state = state_slot(w, caps);
    r.status = caps->encode(state, level, threads, flags, src, n, dst, bound,
                            &written, &sink->tick);
    trim_state(caps, state);
  }
  if (r.status == QB_ERR_UNSUPPORTED) {
    qb_encoder *encoder =
        kept_encoder(w, codec, level, flags, threads, &r.status);
    if (!encoder) return r;
    r.status = use_dict(w, encoder, codec);
    if (r.status != QB_OK) return r;
    qb_int_drive drive = {};
    drive.encoder = encoder;
    drive.input = src;
    drive.input_size = n;
    drive.chunk_size = caps && caps->one_piece ? 0 : kEncodeChunk;
    drive.rules = QB_INT_DRIVE_STRICT_PROGRESS | QB_INT_DRIVE_FULL_IS_LIMIT;
    drive.check = tick_check;
    drive.context = const_cast<qb_int_tick *>(&sink->tick);
    qb_int_drive_out out = {dst, bound, 0, 0, 0};
    r.status = qb_int_drive_run(&drive, &out);
    encoder_done(w, encoder);
    written = out.length;
  }
  r.output = written;
  r.last = written;
  return r;
}

qb_status qb_int_whole_decode_into(qb_int_whole *w,
                                   const qb_decoder_options *options,
                                   const uint8_t *src, uint64_t n,
                                   uint8_t *dst, uint64_t dst_size,
                                   uint64_t *written) {
  *written = 0;
  qb_decoder_options o = *options;
  const bool ratio_binds = ratio_as_cap(&o, n);
  Fixed fixed = {dst, dst_size};
  qb_int_whole_sink sink = {fixed_buffer, {nullptr, nullptr}, &fixed};
  qb_int_whole_result r = {QB_ERR_INTERNAL, 0, 0};
  if (!with_dicts(w, o.codec_id, 0) &&
      decode_flat(w, qb_int_whole_caps_for(o.codec_id), &o, 0, src, n,
                  dst_size, &sink, &r)) {
    *written = r.output < dst_size ? r.output : dst_size;
    if (r.status == QB_ERR_OUTPUT_LIMIT && ratio_binds)
      r.status = QB_ERR_RATIO_LIMIT;
    return r.status == QB_STREAM_END ? QB_OK : r.status;
  }
  // The stream, with the options as given, into the fixed buffer.
  qb_status s;
  qb_decoder *decoder = kept_decoder(w, options, &s);
  if (!decoder) return s;
  s = use_dicts(w, decoder, options->codec_id);
  if (s != QB_OK) {
    decoder_done(w, decoder, s);
    return s;
  }
  s = drive_fixed(nullptr, decoder, src, n, dst, dst_size, written);
  decoder_done(w, decoder, s);
  return s == QB_STREAM_END ? QB_OK : s;
}

qb_status qb_int_whole_encode_into(qb_int_whole *w,
                                   const qb_encoder_options *options,
                                   const uint8_t *src, uint64_t n,
                                   uint8_t *dst, uint64_t dst_size,
                                   uint64_t *written) {
  *written = 0;
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(options->codec_id);
  uint64_t bound = 0;
  if (caps && caps->encode && !with_dicts(w, options->codec_id, 1) &&
      qb_compress_bound(options->codec_id, options->level, n, &bound) ==
          QB_OK &&
      bound <= dst_size) {
    // Room for the worst case: the codec's whole-input encoder.
    void **state = state_slot(w, caps);
    const qb_int_tick none = {nullptr, nullptr};
    qb_status s = caps->encode(state, options->level, 1, options->flags, src,
                               n, dst, dst_size, written, &none);
    if (s != QB_ERR_UNSUPPORTED) return s == QB_STREAM_END ? QB_OK : s;
  }
  qb_status s;
  qb_encoder *encoder = kept_encoder(w, options->codec_id, options->level,
                                     options->flags, 1, &s);
  if (!encoder) return s;
  s = use_dict(w, encoder, options->codec_id);
  if (s != QB_OK) return s;
  s = drive_fixed(encoder, nullptr, src, n, dst, dst_size, written);
  encoder_done(w, encoder);
  return s == QB_STREAM_END ? QB_OK : s;
}

void qb_int_whole_set_dicts(qb_int_whole *w, const qb_int_zdicts *set) {
  if (w) w->dicts = set;
}

void qb_int_whole_keep_registered(qb_int_whole *w, int32_t keep) {
  if (w) w->keep_registered = keep ? 1 : 0;
}

}  // extern "C"
