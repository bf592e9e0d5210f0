/*
 * lz4_state.h -- the state record shared by the LZ4 frame and LZ4 block
 * codecs, in both directions, with the operations both codecs use: delivery
 * of staged output and release of a state.
 *
 * The frame encoder uses cctx, prefs, header_written, end_written, staging
 * and done; the frame decoder dctx, frames, capture, captured and the
 * fdicts fields; the block
 * codec staging, input, done, dict and the decoder limits.  Fields a codec
 * does not use stay zero.
 */
#ifndef QUIBRA_LZ4_STATE_H
#define QUIBRA_LZ4_STATE_H

#include <lz4.h>
#include <lz4frame.h>

#include "core/quibra_int.h"
#include "frame/sequence.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qb_int_lz4_state {
  int32_t encoder;          /* 1 in an encoder state, 0 in a decoder state   */
  int32_t level;            /* encoder level, QB_LEVEL_DEFAULT included      */
  uint32_t flags;           /* encoder: QB_ENCODE_* bits                     */
  LZ4F_cctx *cctx;          /* frame encoder: compression context            */
  LZ4F_dctx *dctx;          /* frame decoder: decompression context          */
  LZ4F_preferences_t prefs; /* frame encoder: preferences of the next begin  */
  int32_t header_written;   /* frame encoder: this frame's header produced   */
  int32_t end_written;      /* frame encoder: end mark and checksum produced */
  qb_int_seq frames;     /* frame decoder: frame-sequence tracker         */
  uint8_t capture[19];      /* frame decoder: the frame's header so far      */
  uint64_t captured;        /* frame decoder: bytes taken while the header
                               was incomplete                                */
  uint8_t *staging;         /* output waiting for room in the caller's dst   */
  uint64_t staging_cap;
  uint64_t pending_end;     /* staged bytes                                  */
  uint64_t pending_pos;     /* staged bytes already delivered                */
  uint8_t *input;           /* block codec: accumulated input                */
  uint64_t input_cap;
  uint64_t input_len;
  int32_t done;             /* the stream is complete                        */
  qb_decoder_options limits; /* block decoder: the options' limits and flags */
  uint8_t *dict;            /* block codec: copy of the dictionary's last
                               64 KiB, the history before every block (null:
                               none)                                         */
  uint64_t dict_size;
  qb_int_zdict *dict_of;    /* block codec: the dictionary copied (a
                               reference), to know it when set again        */
  LZ4_stream_t *dict_stream; /* block encoder: the copy loaded once, for
                               fast levels (made on first use)              */
  LZ4_stream_t *work_stream; /* block encoder: the stream it is attached to  */
  qb_int_zdict **fdicts;    /* frame decoder: dictionaries given (references) */
  uint32_t fdict_count;
  const qb_int_zdict *frame_dict; /* frame decoder: the current frame's      */
  uint64_t dict_wanted;     /* frame decoder: id + 1 of the dictionary the
                               frame names and was not given, 0 = none      */
  int32_t dict_missing;     /* frame decoder: the frame names a dictionary and
                               decodes without one (none was given)         */
} qb_int_lz4_state;

/* Copies as much staged output as dst has room for.  1 when nothing staged
 * remains (both positions are then 0), 0 while staged bytes are waiting. */
int32_t qb_int_lz4_deliver(qb_int_lz4_state *state, qb_io *io);

/* The preferences of every frame quibra writes: the content checksum unless
 * `flags` has QB_ENCODE_NO_CHECKSUM, the content size when it is known (0:
 * not declared), level 1 by default.  The
 * streaming encoder and the whole-buffer path share them, so both write the
 * same frame. */
void qb_int_lz4_frame_prefs(LZ4F_preferences_t *prefs, int32_t level,
                            uint32_t flags, uint64_t content_size);

/* A new frame compression context for one stream; null when none can be
 * created. */
LZ4F_cctx *qb_int_lz4_take_cctx(void);
/* Frees a context taken above; accepts null. */
void qb_int_lz4_give_cctx(LZ4F_cctx *cctx);

/* Frees the library contexts, the buffers and the state; null is
 * allowed. */
void qb_int_lz4_release(void *state);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_LZ4_STATE_H */
