/*
 * args.h -- the R functions' arguments, unpacked once: R values in, one
 * options record or a reason out.
 *
 * The ranges and the checks are the core's (core/args.h); this file only
 * reads R values.  The unpackers make no call into R that can raise or
 * allocate, so they are safe anywhere in a routine; qb_r_reason() and
 * qb_r_args_settings() allocate (protect their results).
 *
 * A routine that refuses an argument returns qb_r_reason(&why) to R, a list
 * (arg, problem, codec, lo, hi, default) that the R function turns into the
 * message and the condition (R/errors.R, qb_arg_abort()).
 */
#ifndef QUIBRA_R_ARGS_H
#define QUIBRA_R_ARGS_H

#include "core/args.h"
#include "r/binding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One call's options, as the engine takes them. */
typedef struct qb_r_args {
  int32_t encode;         /* non-zero: the encoding arguments were read      */
  uint32_t codec_id;      /* 0 only for a decoder of "auto" not yet detected */
  int32_t level;          /* encoders: QB_LEVEL_DEFAULT for the default      */
  int32_t threads;        /* encoders: 1 = no worker threads                 */
  uint64_t max_output;    /* decoders: 0 = no limit                          */
  uint32_t max_ratio;     /* decoders: 0 = no limit                          */
  uint32_t flags;         /* decoders: QB_DECODE_* bits; encoders:
                             QB_ENCODE_* bits                               */
  uint64_t expected_size; /* with QB_DECODE_EXPECTED_SIZE                    */
  uint64_t max_window;    /* decoders: largest zstd window; 0 = the default  */
  uint64_t frame_size;    /* encoders: input bytes per independent frame;
                             0 = one stream                                 */
} qb_r_args;

/* Encoding: `codec`, then `level` (NULL, a preset or a number), then
 * `threads`, then `checksum` (TRUE or FALSE) into out->flags.  0 with `out`
 * filled, or 1 with `why`. */
int qb_r_args_encode(SEXP codec, SEXP level, SEXP threads, SEXP checksum,
                     qb_r_args *out, qb_int_arg_reason *why);

/* Decoding: `trailing`, `concatenated`, the data `x`, `max_output`,
 * `max_ratio`, `expected_size`, `max_window`, then `codec`.  `x` must be a
 * raw vector (`list` 0) or a list (`list` 1); with `list` -1 there is no
 * data yet and `x` is not read.  For codec "auto" a raw `x` is detected;
 * otherwise codec_id stays 0 (the format is found later, per element or from a
 * stream's first bytes).  `trailing` may be the default choice vector
 * c("error", "ignore"). */
int qb_r_args_decode(SEXP x, int32_t list, SEXP codec, SEXP max_output,
                     SEXP max_ratio, SEXP expected_size, SEXP trailing,
                     SEXP concatenated, SEXP max_window, qb_r_args *out,
                     qb_int_arg_reason *why);

/* Detection for a decoder of "auto": the codec of `input`, or 1 with a
 * QB_ARG_NOT_DETECTED reason. */
int qb_r_args_detect(SEXP input, qb_r_args *out, qb_int_arg_reason *why);

/* Encoding into independent frames: as qb_r_args_encode, then `frame_size`
 * (TRUE or a number; not NULL) into *frame_size, `threads` for any codec
 * that writes frames. */
int qb_r_args_frames(SEXP codec, SEXP level, SEXP threads, SEXP checksum,
                     SEXP frame_size, qb_r_args *out, uint64_t *frame_out,
                     qb_int_arg_reason *why);

/* `threads` of a decoding (any codec; 1 decodes serially). */
int qb_r_args_threads(SEXP threads, int32_t *out, qb_int_arg_reason *why);

/* `x`: 0 when it is a raw vector (a list with `list` non-zero). */
int qb_r_args_data(SEXP x, int32_t list, qb_int_arg_reason *why);

/* The reason as the R list the R functions read. */
SEXP qb_r_reason(const qb_int_arg_reason *why);

/* The settings list of a stream (encode, codec, level, max_output,
 * max_ratio, flags, expected_size, max_window, threads, frame_size), the form
 * qb_stream_settings() returns, and back. */
SEXP qb_r_args_settings(const qb_r_args *args, SEXP codec);
int qb_r_args_from_settings(SEXP settings, qb_r_args *out);

/* .Call routines */
SEXP quibra_r_settings(SEXP direction, SEXP codec, SEXP level, SEXP threads,
                       SEXP max_output, SEXP max_ratio, SEXP expected_size,
                       SEXP trailing, SEXP concatenated, SEXP max_window,
                       SEXP frame_size, SEXP checksum);
SEXP quibra_r_constants(void);

#ifdef __cplusplus
}
#endif

#endif /* QUIBRA_R_ARGS_H */
