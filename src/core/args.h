/*
 * args.h -- the arguments of the R functions: one table of their names and
 * ranges, and the checks of their values.
 *
 * The checks take plain numbers and texts (the R binding, src/r/args.cpp,
 * turns R values into them) and either store the value the stream settings
 * use or describe what is wrong in a reason: which argument, what kind of
 * problem, and the bounds that apply.  The R functions build every argument
 * message from that reason, so one argument has one range and one message
 * wherever it is taken.
 */
#ifndef QUIBRA_CORE_ARGS_H
#define QUIBRA_CORE_ARGS_H

#include <stdint.h>

#include "core/quibra_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The arguments: X(constant, name, kind, lo, hi).  Kinds: WHOLE, a whole
 * number from lo to hi; LIMIT, Inf (no limit) or a whole number from lo to
 * hi; OPTIONAL, NULL or a whole number from lo to hi; LEVEL, the codec's
 * range (lo and hi unused); CHOICE, TEXT, FLAG, DATA: checked by kind alone. */
#define QB_INT_ARG_LIST(X)                                                  \
  X(QB_ARG_X, "x", DATA, 0, 0)                                              \
  X(QB_ARG_CODEC, "codec", TEXT, 0, 0)                                      \
  X(QB_ARG_LEVEL, "level", LEVEL, 0, 0)                                     \
  X(QB_ARG_THREADS, "threads", WHOLE, 1, 200)                               \
  X(QB_ARG_MAX_OUTPUT, "max_output", LIMIT, 1, 9007199254740992.0)          \
  X(QB_ARG_MAX_RATIO, "max_ratio", LIMIT, 1, 2147483647.0)                  \
  X(QB_ARG_EXPECTED_SIZE, "expected_size", OPTIONAL, 0, 9007199254740992.0) \
  X(QB_ARG_MAX_WINDOW, "max_window", OPTIONAL, 1024, 2147483648.0)          \
  X(QB_ARG_TRAILING, "trailing", CHOICE, 0, 0)                              \
  X(QB_ARG_CONCATENATED, "concatenated", FLAG, 0, 0)                        \
  X(QB_ARG_FRAME_SIZE, "frame_size", OPTIONAL, 1, 9007199254740992.0)     \
  X(QB_ARG_CHECKSUM, "checksum", FLAG, 0, 0)

typedef enum qb_int_arg {
#define QB_INT_ARG_ENUM_(id, name, kind, lo, hi) id,
  QB_INT_ARG_LIST(QB_INT_ARG_ENUM_)
#undef QB_INT_ARG_ENUM_
  QB_ARG_COUNT
} qb_int_arg;

/* What is wrong with an argument: X(constant, name). */
#define QB_INT_ARG_PROBLEM_LIST(X)                                          \
  X(QB_ARG_OK, "ok")                   /* nothing                        */ \
  X(QB_ARG_BAD_VALUE, "value")         /* wrong type, length or range    */ \
  X(QB_ARG_NO_LEVELS, "no_levels")     /* a number for a codec without   */ \
  X(QB_ARG_BAD_PRESET, "preset")       /* text that names no preset      */ \
  X(QB_ARG_NEEDS_ZSTD, "needs_zstd")   /* threads > 1 with another codec */ \
  X(QB_ARG_UNKNOWN, "unknown")         /* a name no codec has            */ \
  X(QB_ARG_UNAVAILABLE, "unavailable") /* declared but not registered    */ \
  X(QB_ARG_CANNOT_ENCODE, "cannot_encode")                                  \
  X(QB_ARG_CANNOT_DECODE, "cannot_decode")                                  \
  X(QB_ARG_NOT_DETECTED, "not_detected") /* "auto" found no format       */ \
  X(QB_ARG_NO_FRAMES, "no_frames")     /* a codec without independent    */ \
                                       /* frames                         */ \
  X(QB_ARG_FRAME_MAX, "frame_max")     /* above the format's largest     */ \
  X(QB_ARG_ALWAYS, "always")           /* a checksum the format always   */ \
                                       /* has                            */

typedef enum qb_int_arg_problem {
#define QB_INT_ARG_PROBLEM_ENUM_(id, name) id,
  QB_INT_ARG_PROBLEM_LIST(QB_INT_ARG_PROBLEM_ENUM_)
#undef QB_INT_ARG_PROBLEM_ENUM_
  QB_ARG_PROBLEM_COUNT
} qb_int_arg_problem;

/* Why an argument was refused.  `lo` and `hi` are the accepted range (for
 * `level`, the codec's), `level_default` the codec's default level, and
 * `codec_id` the codec the range belongs to (0 when none). */
typedef struct qb_int_arg_reason {
  uint32_t arg;     /* qb_int_arg                                   */
  uint32_t problem; /* qb_int_arg_problem; QB_ARG_OK when accepted  */
  uint32_t codec_id;
  int32_t level_default;
  double lo;
  double hi;
} qb_int_arg_reason;

/* The name of an argument ("max_output") or of a problem ("value"); null
 * for a value outside the tables. */
const char *qb_int_arg_name(uint32_t arg);
const char *qb_int_arg_problem_name(uint32_t problem);

/* The accepted range of a numeric argument (WHOLE, LIMIT, OPTIONAL). */
void qb_int_arg_range(qb_int_arg arg, double *lo, double *hi);

/* Each check returns 0 and stores its result, or returns 1 with `why`
 * filled in (every check sets `why` to "accepted" first).  Doubles come as
 * the user gave them: NaN, infinities and fractions are refused here. */

/* A refusal of `arg` for its kind, with its table range. */
int qb_int_arg_refuse(qb_int_arg arg, uint32_t problem,
                      qb_int_arg_reason *why);

/* WHOLE and OPTIONAL arguments: a whole number within the range. */
int qb_int_arg_whole(qb_int_arg arg, double v, uint64_t *out,
                     qb_int_arg_reason *why);

/* LIMIT arguments: +Inf gives 0 (no limit); else a whole number within the
 * range.  0 is refused, not read as "no limit". */
int qb_int_arg_limit(qb_int_arg arg, double v, uint64_t *out,
                     qb_int_arg_reason *why);

/* A codec name for encoding (`encode` non-zero) or decoding: known,
 * registered and able to do it.  The name "auto" is not handled here. */
int qb_int_arg_codec(const char *name, int32_t encode, uint32_t *id,
                     qb_int_arg_reason *why);

/* Level presets. */
typedef enum qb_int_level_preset {
  QB_PRESET_NONE = 0,
  QB_PRESET_FAST,
  QB_PRESET_DEFAULT,
  QB_PRESET_BEST
} qb_int_level_preset;

/* The preset a text names, QB_PRESET_NONE for any other text. */
qb_int_level_preset qb_int_level_preset_of(const char *text);

/* The level of registered codec `id`: `preset` when it is not
 * QB_PRESET_NONE, else the number `v` (`is_default` non-zero: the codec's
 * default, as for R's NULL).  A codec without levels (range 0 to 0) takes
 * the default and the presets only.  Stores QB_LEVEL_DEFAULT for the
 * default. */
int qb_int_arg_level(uint32_t id, int32_t is_default,
                     qb_int_level_preset preset, double v, int32_t *out,
                     qb_int_arg_reason *why);

/* Worker threads for codec `id`: a whole number within the range; more than
 * one only for zstd. */
int qb_int_arg_threads(uint32_t id, double v, int32_t *out,
                       qb_int_arg_reason *why);

/* Independent frames of codec `id`: `frame_size` TRUE (`is_true` non-zero)
 * for the format's usual size (gzip: the largest member, others 4 MiB), or
 * a whole number of input bytes up to the format's largest (the reason's
 * `hi`); then `threads` (any codec with frames may use several). */
#define QB_INT_FRAME_SIZE_USUAL (UINT64_C(4) << 20)
int qb_int_arg_frames(uint32_t id, int32_t is_true, double frame_size,
                      double threads, uint64_t *frame_out,
                      int32_t *threads_out, qb_int_arg_reason *why);

/* `checksum` of codec `id` (`checksum` non-zero: TRUE) as QB_ENCODE_* bits
 * in *flags: FALSE leaves out a checksum the format makes optional (zstd,
 * LZ4 frame), asks nothing of a format without one, and is refused for a
 * format whose checksum is part of it (zlib, gzip).  Codecs of other
 * packages get the bit and decide. */
int qb_int_arg_checksum(uint32_t id, int32_t checksum, uint32_t *flags,
                        qb_int_arg_reason *why);

#ifdef __cplusplus
}
#endif

#endif /* QUIBRA_CORE_ARGS_H */
