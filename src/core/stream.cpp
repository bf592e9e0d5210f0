// The stream record shared by stream objects, connections, file commands and
// serialization, and the one loop (the pump) that moves it between a source
// and a sink.  Nothing here knows R: the R side supplies the callbacks.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/quibra_int.h"

namespace {

qb_status fail(qb_int_stream *s, qb_status status) {
  s->error = status;
  return status;
}

// What every process call leaves in the record.
qb_status settle(qb_int_stream *s, int32_t mode, qb_status status) {
  if (mode == QB_FINISH) s->finishing = 1;
  if (status == QB_STREAM_END) s->ended = 1;
  if (!QB_IS_PROGRESS(status)) s->error = status;
  return status;
}

// Bytes a decoder leaves unconsumed under QB_RUN while it waits to see
// whether another frame begins (fewer than a signature) are the caller's to
// offer again, followed by the input after them.  The record keeps them and
// takes the caller's input: the next call hands them over first.
void keep_lookalike(qb_int_stream *s, qb_io *io, int32_t mode,
                    qb_status status) {
  if (mode == QB_FINISH || status != QB_NEED_INPUT) return;
  const uint64_t rest = io->src_size - io->src_pos;
  if (rest == 0 || rest > 4) return;
  std::memcpy(s->pending, io->src + io->src_pos, static_cast<size_t>(rest));
  s->pending_len = static_cast<uint32_t>(rest);
  s->pending_pos = 0;
  io->src_pos = io->src_size;
  s->total_in += rest;
}

// Hands the kept bytes to the decoder, joined with the start of the new
// input so that the decoder sees enough to decide.  Afterwards either every
// kept byte is consumed (io->src_pos advanced by the new bytes the decoder
// took), or the output is full, or the decoder waits for more input with
// the joined bytes kept again.
qb_status deliver_pending(qb_int_stream *s, qb_io *io, int32_t mode) {
  uint8_t joint[sizeof s->pending + 16];
  const uint32_t pending = s->pending_len - s->pending_pos;
  std::memcpy(joint, s->pending + s->pending_pos, pending);
  const uint64_t available = io->src_size - io->src_pos;
  const uint64_t room = sizeof joint - pending;
  const uint64_t take = available < room ? available : room;
  if (take) std::memcpy(joint + pending, io->src + io->src_pos, take);
  const bool all = take == available;
  const int32_t joint_mode = (mode == QB_FINISH && all) ? QB_FINISH : QB_RUN;
  qb_io j = {joint, pending + take, 0, io->dst, io->dst_size, io->dst_pos};
  qb_status status = qb_decoder_process(s->decoder, &j, joint_mode);
  s->total_out += j.dst_pos - io->dst_pos;
  io->dst_pos = j.dst_pos;
  if (!QB_IS_PROGRESS(status)) return status;
  if (j.src_pos >= pending) {
    // Every kept byte is in; some new ones may be too.
    const uint64_t used = j.src_pos - pending;
    s->pending_pos = s->pending_len = 0;
    io->src_pos += used;
    s->total_in += used;
    if (status == QB_STREAM_END && io->src_pos == io->src_size) s->ended = 1;
    if (all) keep_lookalike(s, io, mode, status);
    return status;
  }
  s->pending_pos += static_cast<uint32_t>(j.src_pos);
  if (status == QB_NEED_INPUT && all && joint_mode == QB_RUN) {
    // Still undecided: keep the joined bytes, take the new ones.
    const uint64_t rest = j.src_size - j.src_pos;
    if (rest > sizeof s->pending) return QB_ERR_INTERNAL;
    std::memmove(s->pending, joint + j.src_pos, static_cast<size_t>(rest));
    s->pending_len = static_cast<uint32_t>(rest);
    s->pending_pos = 0;
    io->src_pos = io->src_size;
    s->total_in += take;
  }
  return status;
}

qb_status create_decoder(qb_int_stream *s, uint32_t id) {
  qb_decoder_options options = {QB_DECODER_OPTIONS_SIZE, id,
                                s->settings.max_output, s->settings.max_ratio,
                                s->settings.flags, s->settings.expected_size};
  qb_status status = qb_decoder_new(&s->decoder, &options);
  if (status == QB_OK && s->settings.max_window != 0)
    status = qb_int_decoder_set_max_window(s->decoder, s->settings.max_window);
  if (status == QB_OK && s->dict_count != 0 && qb_int_codec_takes_dicts(id, 0)) {
    const qb_int_zdicts set = {s->dicts, s->dict_count};
    status = qb_int_decoder_set_dicts(s->decoder, &set);
  }
  return status;
}

// Runs the detector over the caller's input; once it has decided, creates
// the decoder and queues what the detector kept: an empty skippable frame
// for those passed over (declaring what is left of one cut short), then
// the head.  QB_OK when the decoder exists, QB_NEED_INPUT, or a failure.
qb_status detect(qb_int_stream *s, qb_io *io, int32_t mode) {
  qb_int_detector *d = &s->detector;
  uint64_t used = 0;
  uint32_t id = 0;
  qb_status st =
      qb_int_detect_step(d, io->src + io->src_pos, io->src_size - io->src_pos,
                         mode == QB_FINISH, &used, &id);
  io->src_pos += used;
  s->total_in += used;
  if (st == QB_NEED_INPUT) return st;
  // Data of no known format, when the owner asked for it, is read as it
  // is: with no skippable frame passed over, the head holds every byte
  // taken so far and goes to the identity decoder like any other head.
  if (st == QB_ERR_UNSUPPORTED && s->settings.passthrough &&
      d->skipped == 0) {
    id = QB_CODEC_IDENTITY;
    st = QB_OK;
  }
  if (st != QB_OK) return fail(s, st);
  const qb_status created = create_decoder(s, id);
  if (created != QB_OK) return fail(s, created);
  s->settings.codec_id = id;
  uint32_t n = 0;
  if (d->skipped != 0) {
    const uint8_t frame[8] = {0x50, 0x2A, 0x4D, 0x18,
                              static_cast<uint8_t>(d->skip),
                              static_cast<uint8_t>(d->skip >> 8),
                              static_cast<uint8_t>(d->skip >> 16),
                              static_cast<uint8_t>(d->skip >> 24)};
    std::memcpy(s->pending, frame, sizeof frame);
    n = sizeof frame;
    // The frames passed over count as input, less the stand-in.
    qb_int_decoder_credit_input(s->decoder,
                                d->consumed - d->head_len - sizeof frame);
  }
  std::memcpy(s->pending + n, d->head, d->head_len);
  s->pending_len = n + d->head_len;
  s->pending_pos = 0;
  return QB_OK;
}

}  // namespace

extern "C" {

qb_status qb_int_stream_open(qb_int_stream *s,
                             const qb_int_stream_settings *settings) {
  std::memset(s, 0, sizeof *s);
  s->settings = *settings;
  s->settings.dicts = nullptr;
  qb_status status = QB_OK;
  const qb_int_zdicts *dicts = settings->dicts;
  if (dicts && dicts->count != 0) {
    // The record's own references, for a decoder made after detection.
    s->dicts = static_cast<qb_int_zdict **>(
        std::malloc(dicts->count * sizeof *s->dicts));
    if (!s->dicts) status = QB_ERR_MEMORY;
    for (uint32_t i = 0; s->dicts && i < dicts->count; ++i) {
      s->dicts[i] = dicts->items[i];
      qb_int_zdict_retain(s->dicts[i]);
      s->dict_count = i + 1;
    }
  }
  if (status == QB_OK && settings->encode && settings->frame_size != 0) {
    // Independent frames are written without a dictionary.
    status = s->dict_count != 0
                 ? QB_ERR_INVALID_ARGUMENT
                 : qb_int_frames_enc_new(&s->frames_enc, settings->codec_id,
                                         settings->level, settings->flags,
                                         settings->threads,
                                         settings->frame_size);
  } else if (status == QB_OK && settings->encode) {
    qb_encoder_options options = {QB_ENCODER_OPTIONS_SIZE, settings->codec_id,
                                  settings->level, settings->flags};
    status = qb_encoder_new(&s->encoder, &options);
    if (status == QB_OK && settings->threads > 1)
      status = qb_int_encoder_set_threads(s->encoder, settings->threads);
    if (status == QB_OK && s->dict_count != 0 &&
        qb_int_codec_takes_dicts(settings->codec_id, 1))
      status = qb_int_encoder_set_dict(s->encoder, s->dicts[0]);
  } else if (status == QB_OK && settings->codec_id != 0) {
    status = create_decoder(s, settings->codec_id);
  }
  if (status != QB_OK) s->error = status;
  return status;
}

void qb_int_stream_close(qb_int_stream *s) {
  qb_int_frames_pump_free(s);
  qb_encoder_free(s->encoder);
  qb_decoder_free(s->decoder);
  qb_int_frames_enc_free(s->frames_enc);
  s->encoder = nullptr;
  s->decoder = nullptr;
  s->frames_enc = nullptr;
  for (uint32_t i = 0; i < s->dict_count; ++i) qb_int_zdict_release(s->dicts[i]);
  std::free(s->dicts);
  s->dicts = nullptr;
  s->dict_count = 0;
}

void qb_int_stream_abandon(qb_int_stream *s) {
  qb_encoder *encoder = s->encoder;
  s->encoder = nullptr;
  qb_int_frames_enc_abandon(s->frames_enc);
  s->frames_enc = nullptr;
  s->error = QB_ERR_INTERNAL;
  qb_int_stream_close(s);
  if (!encoder) return;
  if (s->settings.threads > 1) {
    // Releasing a context with workers waits for the jobs they are running,
    // which at slow levels can take many seconds: let a thread of its own
    // wait, and answer the caller now.  The encoder is no longer reachable
    // from anywhere else.
    try {
      std::thread([encoder] { qb_encoder_free(encoder); }).detach();
      return;
    } catch (...) {
      // No thread to be had: release it here.
    }
  }
  qb_encoder_free(encoder);
}

uint32_t qb_int_stream_codec(const qb_int_stream *s) {
  return s->settings.codec_id;
}

qb_status qb_int_stream_process(qb_int_stream *s, qb_io *io, int32_t mode) {
  if (s->error) return s->error;
  const uint64_t in_before = io->src_pos;
  const uint64_t out_before = io->dst_pos;
  qb_status status;
  if (s->settings.encode) {
    if (s->frames_enc)
      status = qb_int_frames_enc_process(s->frames_enc, io, mode, &s->wait);
    else if (!s->encoder)
      return fail(s, QB_ERR_INVALID_ARGUMENT);
    else
      status = qb_encoder_process(s->encoder, io, mode);
    s->total_in += io->src_pos - in_before;
    s->total_out += io->dst_pos - out_before;
  } else {
    if (!s->decoder) {
      if (s->settings.codec_id != 0) return fail(s, QB_ERR_INVALID_ARGUMENT);
      status = detect(s, io, mode);
      if (status != QB_OK) return status;
    }
    // Decoders with threads: the frame workers first, while they apply.
    if (!s->frames_tried) qb_int_frames_pump_open(s);
    if (s->frames) {
      status = qb_int_frames_pump_process(s, io, mode);
      if (s->frames || !QB_IS_PROGRESS(status) || status == QB_STREAM_END)
        return settle(s, mode, status);
    }
    if (s->pending_pos < s->pending_len) {
      status = deliver_pending(s, io, mode);
      if (!QB_IS_PROGRESS(status)) return fail(s, status);
      if (s->pending_pos < s->pending_len || io->src_pos == io->src_size) {
        if (mode == QB_FINISH && io->src_pos == io->src_size)
          s->finishing = 1;
        return status;
      }
    }
    const uint64_t in_mid = io->src_pos;
    const uint64_t out_mid = io->dst_pos;
    status = qb_decoder_process(s->decoder, io, mode);
    s->total_in += io->src_pos - in_mid;
    s->total_out += io->dst_pos - out_mid;
    keep_lookalike(s, io, mode, status);
  }
  return settle(s, mode, status);
}

static qb_status pump_loop(qb_int_pump *p) {
  qb_int_stream *s = p->stream;
  if (s->error) return s->error;
  bool stalled = false;
  for (;;) {
    if (p->src_pos == p->src_size && !p->src_end) {
      if (!p->refill) return fail(s, QB_ERR_INVALID_ARGUMENT);
      const qb_status r = p->refill(p->context, p);
      if (r != QB_OK) return r;
      if (p->src_pos == p->src_size && !p->src_end) {
        // A source that brings nothing must say that it has ended.
        return fail(s, QB_ERR_INTERNAL);
      }
    }
    if (p->dst_pos == p->dst_size) {
      if (!p->flush) return QB_NEED_OUTPUT;
      const qb_status r = p->flush(p->context, p);
      if (r != QB_OK) return r;
      if (p->dst_pos >= p->dst_size) return fail(s, QB_ERR_INTERNAL);
    }
    if (p->write && p->dst_pos == 0 && s->frames && !s->error) {
      // Output that lies decoded in place goes to the sink from there, in
      // whole multiples of dst's size and short of its last byte: the rest
      // goes through dst, so that the sink gets the same bytes at the same
      // points as through dst alone (flushed only when full, before the next
      // call), and a failure in the call that hands out the last of them
      // leaves the sink as it would have been.
      const uint8_t *ready;
      uint64_t n;
      qb_int_frames_pump_peek(s, &ready, &n);
      n = n == 0 ? 0 : (n - 1) / p->dst_size * p->dst_size;
      if (n != 0) {
        const qb_status r = p->write(p->context, ready, n);
        if (r != QB_OK) return r;
        qb_int_frames_pump_skip(s, n);
        if (p->check) {
          const qb_status c = p->check(p->context);
          if (c != QB_OK) return c;
        }
        continue;
      }
    }
    const bool last = p->src_end != 0;
    uint64_t in = p->src_size - p->src_pos;
    const bool sliced = p->in_step != 0 && in > p->in_step;
    if (sliced) in = p->in_step;
    const int32_t mode = (last && !sliced && p->finish) ? QB_FINISH : QB_RUN;
    uint64_t room = p->dst_size - p->dst_pos;
    if (p->step != 0 && room > p->step) room = p->step;
    qb_io io = {in ? p->src : nullptr, p->src_pos + in, p->src_pos,
                p->dst, p->dst_pos + room, p->dst_pos};
    if (!io.src) io.src_size = io.src_pos = 0;
    const uint64_t src_before = io.src_pos;
    const uint64_t dst_before = io.dst_pos;
    const qb_status st = qb_int_stream_process(s, &io, mode);
    if (in) p->src_pos = io.src_pos;
    p->dst_pos = io.dst_pos;
    const bool moved = io.src_pos != src_before || io.dst_pos != dst_before;

    if (st == QB_STREAM_END) {
      if (s->settings.encode) {
        if (p->src_pos != p->src_size || !p->src_end)
          return fail(s, QB_ERR_INTERNAL);  // ended with input left
        return st;
      }
      if (io.src_pos < io.src_size) return st;  // the engine judged them
      if (p->src_pos == p->src_size && p->src_end) return st;
      // The call's input ended with the frame (at the end of a slice or of
      // a read buffer): what follows, if anything, goes to the ended
      // decoder, whose trailing rule judges it.
      continue;
    }
    if (!QB_IS_PROGRESS(st)) return st;  // sticky in the record already
    if (!last && st == QB_NEED_INPUT && p->src_pos == p->src_size) {
      stalled = false;
      continue;  // refill
    }
    if (last && !p->finish && p->src_pos == p->src_size &&
        (st == QB_NEED_INPUT || io.dst_pos < io.dst_size))
      return QB_NEED_INPUT;  // all input taken; more comes with a later run
    if (!moved) {
      if (stalled || (mode == QB_FINISH && st == QB_NEED_INPUT))
        return fail(s, QB_ERR_INTERNAL);
      stalled = true;
    } else {
      stalled = false;
    }
    if (p->check) {
      const qb_status c = p->check(p->context);
      if (c != QB_OK) return c;
    }
  }
}

qb_status qb_int_pump_run(qb_int_pump *p) {
  if (!p->stream) return QB_ERR_INVALID_ARGUMENT;
  // Long waits inside a process call look for interrupts with the pump's
  // check while the pump runs.
  p->stream->wait = qb_int_tick{p->check, p->context};
  const qb_status st = pump_loop(p);
  p->stream->wait = qb_int_tick{nullptr, nullptr};
  return st;
}

qb_status qb_int_gather_drain(qb_int_gather *g, qb_int_gather_run run,
                              void *context) {
  if (g->len == 0) return QB_OK;
  const uint64_t n = g->len;
  g->len = 0;
  return run(context, g->held, n);
}

qb_status qb_int_gather_put(qb_int_gather *g, const uint8_t *src, uint64_t n,
                            qb_int_gather_run run, void *context,
                            int32_t *ran) {
  *ran = 0;
  if (n < g->direct && g->len + n <= g->cap) {
    if (n != 0) std::memcpy(g->held + g->len, src, static_cast<size_t>(n));
    g->len += n;
    return QB_OK;
  }
  *ran = 1;
  const qb_status st = qb_int_gather_drain(g, run, context);
  if (st != QB_OK) return st;
  if (n >= g->direct) return run(context, src, n);
  std::memcpy(g->held, src, static_cast<size_t>(n));
  g->len = n;
  return QB_OK;
}

}  // extern "C"
