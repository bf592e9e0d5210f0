// The whole-buffer driver: one encoder or decoder driven over an input that
// lies in memory.  Every caller that runs a stream over a buffer (the
// one-shot operations, the R runner, the diagnostics, the benchmark) goes
// through this loop; they differ only in where the output goes (`grow`),
// when to look for an interrupt (`check`) and a few rules (QB_INT_DRIVE_*).
//
// The loop holds no resources of its own, so a `check` or `grow` callback
// that never returns (an R interrupt unwinding the stack) leaks nothing the
// caller does not own.
#include "core/quibra_int.h"

extern "C" qb_status qb_int_drive_run(const qb_int_drive *drive,
                                      qb_int_drive_out *out) {
  if (!drive || !out) return QB_ERR_INVALID_ARGUMENT;
  if ((drive->encoder == nullptr) == (drive->decoder == nullptr))
    return QB_ERR_INVALID_ARGUMENT;
  if (drive->output_step != 0 && !drive->grow) return QB_ERR_INVALID_ARGUMENT;
  if (!drive->input && drive->input_size != 0) return QB_ERR_INVALID_ARGUMENT;
  if (out->length > out->capacity || (!out->data && out->capacity != 0))
    return QB_ERR_INVALID_ARGUMENT;

  const bool encode = drive->encoder != nullptr;
  const uint32_t rules = drive->rules;
  const uint64_t step = drive->output_step;
  const uint64_t chunk = drive->chunk_size ? drive->chunk_size
                                           : drive->input_size;
  qb_io io = {nullptr, 0, 0, nullptr, 0, 0};
  uint64_t fed = 0;
  bool previous_stalled = false;
  qb_status result = QB_ERR_INTERNAL;

  qb_status last = QB_OK;
  for (uint64_t i = 1;; ++i) {
    // Hand over the next chunk once the stream has taken all of the current
    // one, or asks for input while leaving a few bytes it cannot judge alone
    // (the start of what may be another frame): the chunk then follows them.
    if (fed < drive->input_size &&
        (io.src_pos == io.src_size || last == QB_NEED_INPUT)) {
      const uint64_t start = fed - (io.src_size - io.src_pos);
      const uint64_t left = drive->input_size - fed;
      const uint64_t add = left < chunk ? left : chunk;
      io.src = drive->input + start;
      io.src_size = fed - start + add;
      io.src_pos = 0;
      fed += add;
    }
    int32_t mode = QB_RUN;
    if (fed == drive->input_size)
      mode = QB_FINISH;
    else if (drive->flush_interval != 0 && i % drive->flush_interval == 0)
      mode = QB_FLUSH;

    // Room for this call.
    uint64_t room;
    if (step != 0) {
      uint64_t needed;
      qb_status s = qb_int_add(out->length, step, &needed);
      if (s != QB_OK) {
        result = s;
        break;
      }
      if (out->capacity < needed) {
        s = drive->grow(drive->context, out, needed);
        if (s != QB_OK) {
          result = s;
          break;
        }
        if (out->length > out->capacity || out->capacity - out->length < step) {
          result = QB_ERR_INTERNAL;  // the callback did not make room
          break;
        }
      }
      room = step;
    } else {
      if (out->length == out->capacity && drive->grow) {
        qb_status s = drive->grow(drive->context, out, out->length + 1);
        if (s != QB_OK) {
          result = s;
          break;
        }
        if (out->length > out->capacity) {
          result = QB_ERR_INTERNAL;
          break;
        }
      }
      room = out->capacity - out->length;
      if (room == 0 && (rules & QB_INT_DRIVE_NO_EMPTY_ROOM)) {
        result = QB_ERR_INTERNAL;
        break;
      }
    }
    io.dst = room ? out->data + out->length : nullptr;
    io.dst_size = room;
    io.dst_pos = 0;
    const uint64_t src_before = io.src_pos;

    const qb_status s = encode ? qb_encoder_process(drive->encoder, &io, mode)
                               : qb_decoder_process(drive->decoder, &io, mode);
    last = s;
    out->length += io.dst_pos;
    out->produced += io.dst_pos;

    if (s == QB_STREAM_END) {
      if (encode) {
        const bool all_taken =
            fed == drive->input_size && io.src_pos == io.src_size;
        result = (all_taken || (rules & QB_INT_DRIVE_ANY_END))
                     ? QB_STREAM_END
                     : QB_ERR_INTERNAL;  // ended with input left
      } else if (fed < drive->input_size &&
                 (rules & QB_INT_DRIVE_REJECT_TRAILING)) {
        result = QB_ERR_TRAILING;  // input never handed over remains
      } else {
        // Bytes left inside the last chunk are the decoder's to judge.
        result = QB_STREAM_END;
      }
      break;
    }
    if (!QB_IS_PROGRESS(s)) {
      result = s;
      break;
    }
    if ((rules & QB_INT_DRIVE_FULL_IS_LIMIT) && s == QB_NEED_OUTPUT &&
        step == 0 && !drive->grow && out->length == out->capacity) {
      result = QB_ERR_OUTPUT_LIMIT;  // the destination is too small
      break;
    }

    bool stalled = false;
    if (io.dst_pos == 0) {
      if ((rules & QB_INT_DRIVE_INPUT_RULE) && fed == drive->input_size &&
          s == QB_NEED_INPUT) {
        // All input is there under QB_FINISH and the stream asks for more.
        result = QB_ERR_INTERNAL;
        break;
      }
      if (io.src_pos == src_before) {
        if (previous_stalled || (rules & QB_INT_DRIVE_STRICT_PROGRESS)) {
          result = QB_ERR_INTERNAL;
          break;
        }
        stalled = true;
      }
    }

    if (drive->check) {
      const qb_status c = drive->check(drive->context, i);
      if (c != QB_OK) {
        result = c;
        break;
      }
    }
    previous_stalled = stalled;
  }

  out->consumed = fed - (io.src_size - io.src_pos);
  return result;
}
