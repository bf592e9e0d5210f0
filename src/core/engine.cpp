// The stream engine: encoder and decoder objects around a codec's process
// operation.  The engine validates every call, keeps the finishing and ended
// states and the sticky error, and for decoders enforces the output cap, the
// ratio limit, the expected size and the trailing-bytes rule.  It allocates
// nothing and copies no data during process calls.
#include <cstdlib>
#include <cstring>

#include "core/quibra_int.h"

// The vtable is fixed at creation, because the state behind it belongs to that codec: the codec's
// encoder_new makes the state and its encoder_free releases it. The options are the engine's own
// copy, so a reset with null options can repeat them.
struct qb_encoder {
  const qb_codec_vtable *vtable;
  void *state;
  qb_encoder_options options;
  int32_t ended;
  // Set once a QB_FINISH call has passed the checks; only a successful reset clears it.
  int32_t finishing;
  // Sticky: while it is nonzero, process calls return it before they look at their arguments,
  // until a reset succeeds.
  qb_status error;
  // An injected status that stands in for one codec call; zero means none.
  qb_status pending;
};

// Like the encoder, with running totals of the whole stream. The limits are judged on these totals
// and not on single calls, so splitting the input or output differently does not change what is
// allowed.
struct qb_decoder {
  const qb_codec_vtable *vtable;
  void *state;
  qb_decoder_options options;
  int32_t ended;
  int32_t finishing;
  qb_status error;
  qb_status pending;
  // Input the codec consumed plus bytes credited from outside; the base of the ratio limit.
  uint64_t total_in;
  uint64_t total_out;
};

namespace {

// The default level passes even where it lies outside the codec's own range.
bool level_valid(const qb_codec_vtable *v, int32_t level) {
  return level == QB_LEVEL_DEFAULT ||
         (level >= v->level_min && level <= v->level_max);
}

// The buffer and mode checks shared by both process calls: a record, positions
// within their sizes, no null buffer with a size, a known mode.
qb_status check_io(const qb_io *io, int32_t mode) {
  if (!io) return QB_ERR_INVALID_ARGUMENT;
  if (io->src_size < io->src_pos || io->dst_size < io->dst_pos)
    return QB_ERR_INVALID_ARGUMENT;
  if (!io->src && io->src_size != 0) return QB_ERR_INVALID_ARGUMENT;
  if (!io->dst && io->dst_size != 0) return QB_ERR_INVALID_ARGUMENT;
  // The cast turns a negative mode into a huge number, so one comparison refuses both ends.
  if (static_cast<uint32_t>(mode) > QB_FINISH) return QB_ERR_INVALID_ARGUMENT;
  return QB_OK;
}

// The mode checks that depend on the stream: only QB_FINISH once finishing has
// begun, and QB_FLUSH only for codecs that can flush.
qb_status check_mode(const qb_codec_vtable *v, int32_t finishing,
                     int32_t mode) {
  if (finishing && mode != QB_FINISH) return QB_ERR_INVALID_ARGUMENT;
  if (!finishing && mode == QB_FLUSH && !(v->flags & QB_CODEC_CAN_FLUSH))
    return QB_ERR_UNSUPPORTED;
  return QB_OK;
}

// A codec reset that answers with a progress code is a codec fault.
qb_status reset_failure(qb_status r) {
  // Stored as the sticky error, a progress code would make later process calls report progress
  // without doing any work.
  return (r >= 1 && r <= 3) ? QB_ERR_INTERNAL : r;
}

// total_in * ratio < total_out, with an exact 64 x 32-bit product; a product
// beyond 64 bits is within the limit.
bool over_ratio(uint64_t total_in, uint32_t ratio, uint64_t total_out) {
  // The order matters: no output is within every ratio, while output from no input is beyond every
  // nonzero one. With ratio 100 and 10 bytes in, 1000 bytes out pass and 1001 do not.
  if (ratio == 0 || total_out == 0) return false;
  if (total_in == 0) return true;
  uint64_t allowed;
  if (qb_int_mul(total_in, ratio, &allowed) != QB_OK) return false;
  return allowed < total_out;
}

}  // namespace

extern "C" {

// On failure *out is null once both arguments are known to be there, and nothing is left for the
// caller to free.
qb_status qb_encoder_new(qb_encoder **out, const qb_encoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // Checked before any other field is read, since a shorter record may not contain them.
  if (options->struct_size < QB_ENCODER_OPTIONS_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  const qb_codec_vtable *v = qb_int_registry_lookup(options->codec_id);
  if (!v || !(v->flags & QB_CODEC_CAN_ENCODE)) return QB_ERR_UNSUPPORTED;
  if (!level_valid(v, options->level)) return QB_ERR_INVALID_ARGUMENT;

  // Zeroed memory is the start state: not finishing, not ended, no error, nothing pending.
  qb_encoder *e = static_cast<qb_encoder *>(std::calloc(1, sizeof *e));
  if (!e) return QB_ERR_MEMORY;
  e->vtable = v;
  // Only the part known here is copied from a longer record, and struct_size is then set to
  // describe the copy.
  std::memcpy(&e->options, options, QB_ENCODER_OPTIONS_SIZE);
  e->options.struct_size = QB_ENCODER_OPTIONS_SIZE;
  qb_status s = v->encoder_new(&e->state, &e->options);
  // The codec's encoder_free is not called here, so a codec that fails must release what it made
  // itself.
  if (s != QB_OK) {
    std::free(e);
    return s;
  }
  *out = e;
  return QB_OK;
}

// Runs one codec step. Argument and mode faults are returned without becoming sticky, so the
// caller can correct the call and go on; a failure from the codec step is kept.
qb_status qb_encoder_process(qb_encoder *e, qb_io *io, int32_t mode) {
  if (!e) return QB_ERR_INVALID_ARGUMENT;
  if (e->error) return e->error;
  qb_status s = check_io(io, mode);
  if (s != QB_OK) return s;
  if (e->ended)
    return io->src_pos < io->src_size ? QB_ERR_INVALID_ARGUMENT
                                      : QB_STREAM_END;
  s = check_mode(e->vtable, e->finishing, mode);
  if (s != QB_OK) return s;

  qb_status result;
  // The injected status is used up here, and the codec and the buffers stay untouched in this
  // call.
  if (e->pending) {
    result = e->pending;
    e->pending = 0;
  } else {
    result = e->vtable->encoder_process(e->state, io, mode);
  }
  // Set whatever the codec answered: after a QB_NEED_OUTPUT under QB_FINISH the caller must repeat
  // QB_FINISH and cannot return to QB_RUN.
  if (mode == QB_FINISH) e->finishing = 1;
  if (result == QB_STREAM_END) {
    e->ended = 1;
    return QB_STREAM_END;
  }
  if (QB_IS_PROGRESS(result)) return result;
  e->error = result;
  return result;
}

// Makes the encoder ready for a new stream with the same codec; null options repeat the current
// ones.
qb_status qb_encoder_reset(qb_encoder *e, const qb_encoder_options *options) {
  if (!e) return QB_ERR_INVALID_ARGUMENT;
  if (!options) options = &e->options;
  if (options->struct_size < QB_ENCODER_OPTIONS_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  qb_encoder_options next;
  // A local copy, because options may point at e->options, and that record must stay as it was
  // until the codec has accepted the new settings.
  std::memcpy(&next, options, QB_ENCODER_OPTIONS_SIZE);
  next.struct_size = QB_ENCODER_OPTIONS_SIZE;
  if (next.codec_id != e->options.codec_id) return QB_ERR_INVALID_ARGUMENT;
  if (!level_valid(e->vtable, next.level)) return QB_ERR_INVALID_ARGUMENT;
  if (!e->vtable->encoder_reset) return QB_ERR_UNSUPPORTED;
  qb_status r = e->vtable->encoder_reset(e->state, &next);
  // The old options stay, but the codec state can no longer be relied on, so process calls fail
  // until a later reset succeeds.
  if (r != QB_OK) {
    e->error = reset_failure(r);
    return e->error;
  }
  e->options = next;
  e->ended = 0;
  e->finishing = 0;
  e->error = 0;
  e->pending = 0;
  return QB_OK;
}

void qb_encoder_free(qb_encoder *e) {
  if (!e) return;
  if (e->vtable->encoder_free) e->vtable->encoder_free(e->state);
  std::free(e);
}

// The next process call that gets as far as the codec step returns this status instead. An encoder
// that has ended or failed answers earlier and does not deliver it.
void qb_int_encoder_inject(qb_encoder *e, qb_status status) {
  if (e) e->pending = status;
}

// Unlike the encoder, this accepts a shorter options record, down to the minimum size; the fields
// it lacks count as zero.
qb_status qb_decoder_new(qb_decoder **out, const qb_decoder_options *options) {
  if (!out || !options) return QB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (options->struct_size < QB_DECODER_OPTIONS_MIN_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  // A short record cannot be relied on to hold expected_size, so the flag that gives it meaning
  // needs the full record.
  if ((options->flags & QB_DECODE_EXPECTED_SIZE) &&
      options->struct_size < QB_DECODER_OPTIONS_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  const qb_codec_vtable *v = qb_int_registry_lookup(options->codec_id);
  if (!v || !(v->flags & QB_CODEC_CAN_DECODE)) return QB_ERR_UNSUPPORTED;

  qb_decoder *d = static_cast<qb_decoder *>(std::calloc(1, sizeof *d));
  if (!d) return QB_ERR_MEMORY;
  d->vtable = v;
  // The smaller of the two sizes, so the copy neither reads past the caller's record nor writes
  // past the part known here.
  uint32_t n = options->struct_size < QB_DECODER_OPTIONS_SIZE
                   ? options->struct_size
                   : QB_DECODER_OPTIONS_SIZE;
  std::memcpy(&d->options, options, n);
  d->options.struct_size = QB_DECODER_OPTIONS_SIZE;
  qb_status s = v->decoder_new(&d->state, &d->options);
  if (s != QB_OK) {
    std::free(d);
    return s;
  }
  *out = d;
  return QB_OK;
}

// Runs one codec step inside the output limits, then judges the totals. A limit that was broken
// outranks the codec's own answer and becomes sticky, though the bytes already written and the
// moved io positions remain.
qb_status qb_decoder_process(qb_decoder *d, qb_io *io, int32_t mode) {
  if (!d) return QB_ERR_INVALID_ARGUMENT;
  if (d->error) return d->error;
  qb_status s = check_io(io, mode);
  if (s != QB_OK) return s;
  const qb_decoder_options &o = d->options;
  // Later calls may still bring bytes after the end. The trailing policy judges them each time,
  // and here, unlike in the encoder, a refusal is sticky.
  if (d->ended) {
    s = qb_int_policy_trailing(o.flags, io->src_size - io->src_pos);
    if (s != QB_STREAM_END) d->error = s;
    return s;
  }
  s = check_mode(d->vtable, d->finishing, mode);
  if (s != QB_OK) return s;

  // Output cap: the caller's window is narrowed to what the limits allow for
  // the duration of the codec call only.  The ratio is judged after the call,
  // on the input consumed by then.
  const bool has_expected = (o.flags & QB_DECODE_EXPECTED_SIZE) != 0;
  const qb_int_allowance allowance =
      qb_int_policy_allowance(&o, d->total_out, 0);
  const uint64_t room = io->dst_size - io->dst_pos;
  // With 10 bytes still allowed and room for 4096, the window is 10 and narrowed is true; with
  // room for only 4 the caller's own buffer is the bound and narrowed is false.
  const bool narrowed = allowance.bounded && allowance.bytes < room;
  const uint64_t window = narrowed ? allowance.bytes : room;
  const qb_status excess = allowance.excess;

  qb_status result;
  uint64_t consumed = 0, produced = 0;
  if (d->pending) {
    result = d->pending;
    d->pending = 0;
  } else {
    const uint64_t src_before = io->src_pos, dst_before = io->dst_pos;
    const uint64_t caller_dst_size = io->dst_size;
    // dst_size counts from the start of the buffer, so the window is added to dst_pos: position
    // 100 and window 10 give 110.
    if (narrowed) io->dst_size = io->dst_pos + window;
    result = d->vtable->decoder_process(d->state, io, mode);
    // Restored before any return, so the caller never sees the narrowed size.
    io->dst_size = caller_dst_size;
    consumed = io->src_pos - src_before;
    produced = io->dst_pos - dst_before;
  }
  d->total_in += consumed;
  d->total_out += produced;

  qb_status fail = QB_OK;
  if (result != QB_ERR_OUTPUT_LIMIT) {
    // Judged first, so a stream that ends beyond the ratio reports the ratio and not its size or
    // trailing bytes.
    if (over_ratio(d->total_in, o.max_ratio, d->total_out)) {
      fail = QB_ERR_RATIO_LIMIT;
    } else if (result == QB_STREAM_END) {
      d->ended = 1;
      if (has_expected && d->total_out != o.expected_size)
        fail = QB_ERR_INVALID_DATA;
      else if (qb_int_policy_trailing(o.flags, io->src_size - io->src_pos) !=
               QB_STREAM_END)
        fail = QB_ERR_TRAILING;
    } else if (result == QB_NEED_OUTPUT && narrowed && produced == window) {
      // The codec filled all that the limits allow and still has output. Had the caller's room
      // been the smaller bound, QB_NEED_OUTPUT would simply go back to the caller.
      fail = excess;
    }
  }
  // A codec stopped by the withheld room with input left exceeds the cap.
  // Not so a decoder that asks for input and leaves a few bytes after a
  // frame that it cannot judge yet: they wait for the input after them.
  if (!fail && narrowed && window == 0 && io->src_pos < io->src_size &&
      result != QB_STREAM_END && result != QB_NEED_OUTPUT &&
      result != QB_NEED_INPUT)
    fail = excess;
  // A second check on the totals themselves: it also covers credited output and does not depend on
  // the codec having kept to its window.
  if (!fail) {
    if (o.max_output != 0 && d->total_out > o.max_output)
      fail = QB_ERR_OUTPUT_LIMIT;
    else if (has_expected && d->total_out > o.expected_size)
      fail = QB_ERR_INVALID_DATA;
  }

  if (mode == QB_FINISH) d->finishing = 1;
  if (fail) {
    d->error = fail;
    return fail;
  }
  if (QB_IS_PROGRESS(result)) return result;
  d->error = result;
  return result;
}

qb_status qb_decoder_reset(qb_decoder *d, const qb_decoder_options *options) {
  if (!d) return QB_ERR_INVALID_ARGUMENT;
  if (!options) options = &d->options;
  if (options->struct_size < QB_DECODER_OPTIONS_MIN_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  if ((options->flags & QB_DECODE_EXPECTED_SIZE) &&
      options->struct_size < QB_DECODER_OPTIONS_SIZE)
    return QB_ERR_INVALID_ARGUMENT;
  qb_decoder_options next;
  // Fields beyond a short record must read as zero, as calloc ensures in qb_decoder_new.
  std::memset(&next, 0, sizeof next);
  uint32_t n = options->struct_size < QB_DECODER_OPTIONS_SIZE
                   ? options->struct_size
                   : QB_DECODER_OPTIONS_SIZE;
  std::memcpy(&next, options, n);
  next.struct_size = QB_DECODER_OPTIONS_SIZE;
  if (next.codec_id != d->options.codec_id) return QB_ERR_INVALID_ARGUMENT;
  if (!d->vtable->decoder_reset) return QB_ERR_UNSUPPORTED;
  qb_status r = d->vtable->decoder_reset(d->state, &next);
  if (r != QB_OK) {
    d->error = reset_failure(r);
    return d->error;
  }
  d->options = next;
  d->ended = 0;
  d->finishing = 0;
  d->error = 0;
  d->pending = 0;
  // The limits apply to each stream anew, so credited bytes are forgotten too.
  d->total_in = 0;
  d->total_out = 0;
  return QB_OK;
}

void qb_decoder_free(qb_decoder *d) {
  if (!d) return;
  if (d->vtable->decoder_free) d->vtable->decoder_free(d->state);
  std::free(d);
}

void qb_int_decoder_inject(qb_decoder *d, qb_status status) {
  if (d) d->pending = status;
}

// Gives out the codec's state only while no bytes are counted and the stream has neither ended nor
// failed. Comparing the vtable address ensures the caller gets the kind of state it expects.
void *qb_int_decoder_fresh_state(qb_decoder *d, const qb_codec_vtable *v) {
  if (!d || d->vtable != v || d->total_in || d->total_out || d->ended ||
      d->error)
    return nullptr;
  return d->state;
}

// Settings beyond the options records.  The engine knows the built-in zstd
// descriptor by address; codecs without such a setting ignore the window and
// refuse threads.

qb_status qb_int_decoder_set_max_window(qb_decoder *d, uint64_t max_window) {
  // The range is checked before the codec, so a window beyond the limit is refused even where the
  // setting would be ignored.
  if (!d || max_window > QB_INT_MAX_WINDOW_LIMIT)
    return QB_ERR_INVALID_ARGUMENT;
  if (d->vtable != &qb_int_codec_zstd) return QB_OK;
  return qb_int_zstd_set_max_window(d->state, max_window);
}

// Raises what the ratio limit allows: with ratio 100, 8 credited bytes allow 800 more bytes of
// output.
void qb_int_decoder_credit_input(qb_decoder *d, uint64_t bytes) {
  if (d) d->total_in += bytes;
}

// Credited output counts against the output cap, the expected size and the ratio, as if the codec
// had produced it.
void qb_int_decoder_credit_output(qb_decoder *d, uint64_t bytes) {
  if (d) d->total_out += bytes;
}

uint64_t qb_int_decoder_window_refused(const qb_decoder *d) {
  if (!d || d->vtable != &qb_int_codec_zstd) return 0;
  return qb_int_zstd_window_refused(d->state);
}

// LZ4 frames take dictionaries for decoding only, which agrees with qb_int_encoder_set_dict
// refusing one for that codec.
int32_t qb_int_codec_takes_dicts(uint32_t codec_id, int32_t encode) {
  return codec_id == QB_CODEC_ZSTD || codec_id == QB_CODEC_LZ4_BLOCK ||
         (codec_id == QB_CODEC_LZ4_FRAME && !encode);
}

qb_status qb_int_encoder_set_dict(qb_encoder *e, qb_int_zdict *dict) {
  if (!e) return QB_ERR_INVALID_ARGUMENT;
  if (e->vtable == &qb_int_codec_lz4_block)
    return qb_int_lz4b_set_dict(e->state, dict);
  // Clearing a dictionary succeeds for codecs that have none, so callers can pass null without
  // asking which codec it is.
  if (e->vtable != &qb_int_codec_zstd) return dict ? QB_ERR_UNSUPPORTED : QB_OK;
  return qb_int_zstd_set_dict(e->state, dict);
}

qb_status qb_int_decoder_set_dicts(qb_decoder *d, const qb_int_zdicts *set) {
  if (!d) return QB_ERR_INVALID_ARGUMENT;
  // This codec takes a single dictionary: the first of the set is used, and a null or empty set
  // passes null.
  if (d->vtable == &qb_int_codec_lz4_block)
    return qb_int_lz4b_set_dict(d->state,
                                set && set->count ? set->items[0] : nullptr);
  if (d->vtable == &qb_int_codec_lz4_frame)
    return qb_int_lz4f_set_dicts(d->state, set);
  if (d->vtable != &qb_int_codec_zstd)
    return set && set->count ? QB_ERR_UNSUPPORTED : QB_OK;
  return qb_int_zstd_set_dicts(d->state, set);
}

uint64_t qb_int_decoder_dict_wanted(const qb_decoder *d) {
  if (!d) return 0;
  if (d->vtable == &qb_int_codec_lz4_frame)
    return qb_int_lz4f_dict_wanted(d->state);
  if (d->vtable != &qb_int_codec_zstd) return 0;
  return qb_int_zstd_dict_wanted(d->state);
}

qb_status qb_int_encoder_set_threads(qb_encoder *e, int threads) {
  if (!e) return QB_ERR_INVALID_ARGUMENT;
  // Tested before the count, so other codecs refuse even a single thread.
  if (e->vtable != &qb_int_codec_zstd) return QB_ERR_UNSUPPORTED;
  if (threads < 1) return QB_ERR_INVALID_ARGUMENT;
  return qb_int_zstd_set_threads(e->state, threads);
}

}  // extern "C"
