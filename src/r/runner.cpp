// The whole-buffer runner: one encoder or decoder driven over an input in
// memory, its output gathered in one growing heap block.  Both the stream and
// the block are owned by R external pointers with finalizers while R code can
// unwind (interrupt checks, R allocations), so an abandoned call leaks
// nothing; on the normal path they are disarmed and freed here.
#include <cstdint>
#include <cstdlib>

#include "r/binding.h"
#include "r/interrupt.h"

namespace {

// Process-wide, touched only on R's main thread (finalizers run there too).
int32_t g_stream_live = 0;
int32_t g_outbuf_live = 0;

// An unarmed owner: null address, NULL tag and protected value, finalizer
// run at exit as well.  Returned unprotected.
SEXP new_owner(R_CFinalizer_t finalizer) {
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, finalizer, TRUE);
  Rf_unprotect(1);
  return owner;
}

// Growth of the runner's block: the growth rule, then a reallocation that
// keeps the bytes written; the owner follows the block.  On failure the old
// block stays in the record, still owned.
// What the driver's callbacks see: the block and the interrupt clock.
struct run_context {
  qb_int_outbuf *outbuf;
  qb_r_clock clock;
};

qb_status grow_outbuf(void *context, qb_int_drive_out *out, uint64_t needed) {
  qb_int_outbuf *outbuf = static_cast<run_context *>(context)->outbuf;
  uint64_t capacity;
  qb_status s = qb_int_grow(outbuf->capacity, needed - outbuf->capacity,
                            &capacity);
  if (s != QB_OK) return s;
  if (capacity > SIZE_MAX) return QB_ERR_MEMORY;
  void *block = std::realloc(outbuf->data, static_cast<size_t>(capacity));
  if (!block) return QB_ERR_MEMORY;
  if (!outbuf->data) g_outbuf_live += 1;
  outbuf->data = static_cast<uint8_t *>(block);
  outbuf->capacity = capacity;
  R_SetExternalPtrAddr(outbuf->owner, block);
  out->data = outbuf->data;
  out->capacity = capacity;
  return QB_OK;
}

// Lets R look for a user interrupt by the clock; R then unwinds and the
// owners free the stream and the block.
qb_status check_interrupt(void *context, uint64_t) {
  qb_r_clock_check(&static_cast<run_context *>(context)->clock, nullptr,
                   nullptr);
  return QB_OK;
}

}  // namespace

extern "C" {

int32_t qb_int_stream_live_count(void) { return g_stream_live; }
int32_t qb_int_outbuf_live_count(void) { return g_outbuf_live; }

void qb_int_outbuf_finalizer(SEXP owner) {
  void *block = R_ExternalPtrAddr(owner);
  if (!block) return;
  R_ClearExternalPtr(owner);
  std::free(block);
  g_outbuf_live -= 1;
}

void qb_int_encoder_finalizer(SEXP owner) {
  qb_encoder *encoder = static_cast<qb_encoder *>(R_ExternalPtrAddr(owner));
  if (!encoder) return;
  R_ClearExternalPtr(owner);
  qb_encoder_free(encoder);
  g_stream_live -= 1;
}

void qb_int_decoder_finalizer(SEXP owner) {
  qb_decoder *decoder = static_cast<qb_decoder *>(R_ExternalPtrAddr(owner));
  if (!decoder) return;
  R_ClearExternalPtr(owner);
  qb_decoder_free(decoder);
  g_stream_live -= 1;
}

SEXP qb_int_outbuf_owner(qb_int_outbuf *outbuf) {
  SEXP owner = Rf_protect(new_owner(qb_int_outbuf_finalizer));
  outbuf->owner = owner;
  outbuf->data = nullptr;
  outbuf->capacity = 0;
  outbuf->length = 0;
  Rf_unprotect(1);
  return owner;
}

void qb_int_outbuf_release(qb_int_outbuf *outbuf) {
  if (outbuf->owner) R_ClearExternalPtr(outbuf->owner);
  if (outbuf->data) {
    std::free(outbuf->data);
    g_outbuf_live -= 1;
  }
  outbuf->data = nullptr;
  outbuf->capacity = 0;
}

qb_status qb_int_run_whole(const qb_int_run_request *request,
                           qb_int_outbuf *outbuf) {
  if (!request || !outbuf || request->chunk_size == 0 ||
      request->output_step == 0)
    return QB_ERR_INVALID_ARGUMENT;
  const bool encode = request->encode != 0;

  // The owner exists before the stream, so a failed R allocation here has
  // nothing to leak.
  SEXP stream_owner = Rf_protect(new_owner(
      encode ? qb_int_encoder_finalizer : qb_int_decoder_finalizer));

  qb_encoder *encoder = nullptr;
  qb_decoder *decoder = nullptr;
  qb_status created;
  if (encode) {
    qb_encoder_options options = {QB_ENCODER_OPTIONS_SIZE, request->codec_id,
                                  request->level, 0};
    created = qb_encoder_new(&encoder, &options);
    if (created == QB_OK && request->threads > 1) {
      created = qb_int_encoder_set_threads(encoder, request->threads);
      if (created != QB_OK) {
        qb_encoder_free(encoder);
        encoder = nullptr;
      }
    }
  } else {
    qb_decoder_options options = {QB_DECODER_OPTIONS_SIZE, request->codec_id,
                                  request->max_output,     request->max_ratio,
                                  request->flags,          request->expected_size};
    created = qb_decoder_new(&decoder, &options);
    if (created == QB_OK && request->max_window != 0) {
      created = qb_int_decoder_set_max_window(decoder, request->max_window);
      if (created != QB_OK) {
        qb_decoder_free(decoder);
        decoder = nullptr;
      }
    }
  }
  if (created != QB_OK) {
    Rf_unprotect(1);
    return created;
  }
  R_SetExternalPtrAddr(stream_owner, encode ? static_cast<void *>(encoder)
                                            : static_cast<void *>(decoder));
  g_stream_live += 1;

  qb_status result = QB_ERR_INVALID_ARGUMENT;
  uint64_t consumed = 0;
  if (outbuf->owner) {
    qb_int_drive drive = {};
    drive.encoder = encoder;
    drive.decoder = decoder;
    drive.input = request->input;
    drive.input_size = request->input_size;
    drive.chunk_size = request->chunk_size;
    drive.output_step = request->output_step;
    drive.flush_interval = request->flush_interval;
    drive.rules = QB_INT_DRIVE_INPUT_RULE;
    if (request->flags & QB_DECODE_REJECT_TRAILING)
      drive.rules |= QB_INT_DRIVE_REJECT_TRAILING;
    run_context run;
    run.outbuf = outbuf;
    qb_r_clock_start(&run.clock);
    drive.grow = grow_outbuf;
    drive.check = check_interrupt;
    drive.context = &run;
    qb_int_drive_out out = {outbuf->data, outbuf->capacity, outbuf->length, 0,
                            0};
    result = qb_int_drive_run(&drive, &out);
    outbuf->length = out.length;
    consumed = out.consumed;
  }

  outbuf->consumed = consumed;
  R_ClearExternalPtr(stream_owner);
  Rf_unprotect(1);
  qb_encoder_free(encoder);
  qb_decoder_free(decoder);
  g_stream_live -= 1;
  return result;
}

}  // extern "C"
