/*
 * frames.h -- the frame-sequence tracker shared by the Zstandard and LZ4
 * frame decoders.
 *
 * The libraries decode one frame at a time.  What may follow a frame, how a
 * decode step without progress is read, and whether a full output window hides
 * more output (the one-byte probe) is decided here, once for both formats.
 * The tracker never calls a library (the codec supplies the probe) and never
 * consumes a byte that does not belong to a frame: a few bytes that may begin
 * a signature stay in the caller's input until the input that follows them
 * arrives.
 */
#ifndef QUIBRA_FRAMES_H
#define QUIBRA_FRAMES_H

#include "core/quibra_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QB_INT_SEQ_ZSTD 0
#define QB_INT_SEQ_LZ4 1

#define QB_INT_SEQ_INSIDE 0 /* inside a frame                          */
#define QB_INT_SEQ_ENDED 1  /* a frame ended; what follows is open      */
#define QB_INT_SEQ_DONE 2   /* the stream has ended                      */

typedef struct qb_int_seq {
  int32_t state;           /* QB_INT_SEQ_INSIDE / _ENDED / _DONE        */
  int32_t kind;            /* QB_INT_SEQ_ZSTD or QB_INT_SEQ_LZ4      */
  uint32_t flags;          /* the decoder options' flags                   */
  int32_t after_skippable; /* current (or just ended) frame is skippable   */
  uint8_t probe_byte;      /* decoded byte not yet delivered               */
  int32_t probe_pending;   /* probe_byte is valid                          */
} qb_int_seq;

/* One library decode step with no input and one byte of output at dst:
 * produced receives 0 or 1, ended 1 when the library says the frame is
 * complete.  A status other than QB_OK is an already mapped library error. */
typedef qb_status (*qb_int_seq_probe_fn)(void *ctx, uint8_t *dst,
                                            uint64_t *produced,
                                            int32_t *ended);

void qb_int_seq_init(qb_int_seq *frames, int32_t kind, uint32_t flags);
void qb_int_seq_ended(qb_int_seq *frames);
/* After a frame: QB_OK when the next frame begins at src_pos, QB_STREAM_END
 * when the stream has ended (what follows stays unconsumed), QB_NEED_INPUT
 * when the bytes left (fewer than a signature, kept unconsumed) cannot tell
 * yet.  Consumes nothing. */
qb_status qb_int_seq_between(qb_int_seq *frames, qb_io *io, int32_t mode);
qb_status qb_int_seq_stalled(qb_int_seq *frames, uint64_t in_avail,
                                uint64_t out_avail, int32_t mode,
                                qb_int_seq_probe_fn probe, void *ctx);
/* 1 = go on; 0 = a probe byte waits and the output window has no room. */
int32_t qb_int_seq_pay(qb_int_seq *frames, qb_io *io);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_FRAMES_H */
