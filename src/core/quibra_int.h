/*
 * quibra_int.h -- functions and data the module exports for its own
 * subsystems and diagnostics (prefix qb_int_).  Not part of the function
 * table; C linkage so the names stay stable in the shared object.
 *
 * This header includes neither R's headers nor a codec library's.
 */
#ifndef QUIBRA_INT_H
#define QUIBRA_INT_H

#include "quibra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- checked size arithmetic (status.cpp) ------------------------------ */

/* a + b; QB_ERR_MEMORY on overflow, QB_ERR_INVALID_ARGUMENT for null out.
 * Nothing is stored on failure. */
qb_status qb_int_add(uint64_t a, uint64_t b, uint64_t *out);
/* a * b (0 when a is 0); QB_ERR_MEMORY on overflow. */
qb_status qb_int_mul(uint64_t a, uint64_t b, uint64_t *out);
/* Next capacity of a growing buffer: the largest of 4096, capacity + extra
 * and 2 * capacity (no doubling from 2^63 up). */
qb_status qb_int_grow(uint64_t capacity, uint64_t extra, uint64_t *out);

/* ---- descriptors and registry (registry.cpp) --------------------------- */

/* Effective fast and best levels of a descriptor. */
int32_t qb_int_vtable_level_fast(const qb_codec_vtable *vtable);
int32_t qb_int_vtable_level_best(const qb_codec_vtable *vtable);

/* One row of the declared codec table. */
typedef struct qb_int_declared {
  uint32_t id;
  const char *name;
  const char *token; /* null when the codec has no content-coding token */
} qb_int_declared;

uint64_t qb_int_declared_count(void);                     /* 10 */
const qb_int_declared *qb_int_declared_at(uint64_t index); /* null above 9 */
const qb_int_declared *qb_int_declared_for(uint32_t id);   /* or null */

uint64_t qb_int_registry_count(void);
const qb_codec_vtable *qb_int_registry_at(uint64_t index);
const qb_codec_vtable *qb_int_registry_lookup(uint32_t id);
uint64_t qb_int_registry_generation(void);

/* Registers the built-in codecs of the manifest in its order; stops at the
 * first failure and returns its status. */
qb_status qb_int_register_builtin_codecs(void);

/* ---- manifest of the built-in codecs (manifest.cpp) --------------------- */

typedef struct qb_int_whole_caps qb_int_whole_caps; /* below */

/* One built-in codec.  Registration, introspection, the fuzz targets and the
 * conformance tests all read this list. */
typedef struct qb_int_builtin {
  uint32_t id;
  const char *label;             /* the name as an identifier: "lz4_frame"  */
  const qb_codec_vtable *vtable; /* the descriptor                          */
  const char *library;           /* name of its qb_int_library, or null     */
  const qb_int_whole_caps *whole; /* whole-buffer capabilities, or null     */
  const struct qb_int_inspector *inspector; /* header inspection, or null */
  const struct qb_int_frames_kind *frames;  /* independent frames, or null */
} qb_int_builtin;

/* What a codec's independent frames are, for the frame writer, the
 * parallel planners, the argument checks and random access: the most input
 * one frame may hold, the frame size `frame_size = TRUE` picks, whether
 * frames may be appended to a file of them (readers go on past an end
 * marker), and the index that lists them (QB_INT_INDEX_*; 0: none, the
 * data is not seekable). */
typedef struct qb_int_frames_kind {
  uint64_t largest;
  uint64_t usual;
  int32_t appendable;
  int32_t index;
} qb_int_frames_kind;

/* The frames row of a built-in codec while the codec registered under its
 * id is the built-in one; else null (no independent frames). */
const qb_int_frames_kind *qb_int_frames_kind_for(uint32_t codec_id);

/* One codec library and its version getters. */
typedef struct qb_int_library {
  const char *name;            /* "zlib", "zstd", "lz4", "libdeflate"        */
  const char *version_macro;   /* the header's version macro, by name        */
  const char *(*linked)(void); /* version of the library linked              */
  const char *(*built)(void);  /* version the headers declared at build time */
} qb_int_library;

uint64_t qb_int_builtin_count(void);
const qb_int_builtin *qb_int_builtin_at(uint64_t index); /* null past end */
uint64_t qb_int_library_count(void);
const qb_int_library *qb_int_library_at(uint64_t index); /* null past end */

/* Signatures of the detectable built-in formats, as stored in the data. */
extern const uint8_t qb_int_magic_gzip[2];
extern const uint8_t qb_int_magic_zstd[4];
extern const uint8_t qb_int_magic_lz4_frame[4];

/* ---- engine test hooks (engine.cpp) ------------------------------------ */

/* The next process call that passes the entry checks returns status instead
 * of calling the codec (0 clears a pending status; null does nothing). */
void qb_int_encoder_inject(qb_encoder *encoder, qb_status status);
void qb_int_decoder_inject(qb_decoder *decoder, qb_status status);

/* The codec state of a decoder that has not processed anything yet, for its
 * codec's adapter to start it elsewhere than at the beginning (a checkpoint
 * of a deflate stream); null when it has, or for another codec than
 * `vtable`. */
void *qb_int_decoder_fresh_state(qb_decoder *decoder,
                                 const qb_codec_vtable *vtable);

/* ---- whole-buffer driver (driver.cpp) ---------------------------------- */

/* Output of one drive: the current block and what has been written to it.
 * The driver writes at data + length and never beyond capacity; `grow` may
 * replace the block (a larger copy, or a fresh block after the caller has
 * kept the full one), so only the caller knows where earlier bytes live.
 * `produced` counts every byte of the drive, across blocks. */
typedef struct qb_int_drive_out {
  uint8_t *data;
  uint64_t capacity;
  uint64_t length;
  uint64_t produced;
  uint64_t consumed; /* input bytes the stream took, set when the drive ends */
} qb_int_drive_out;

/* Rules that differ between the callers of the driver. */
#define QB_INT_DRIVE_STRICT_PROGRESS 1u /* one call without progress fails   */
#define QB_INT_DRIVE_FULL_IS_LIMIT 2u   /* QB_NEED_OUTPUT on a full fixed
                                           block: QB_ERR_OUTPUT_LIMIT         */
#define QB_INT_DRIVE_NO_EMPTY_ROOM 4u   /* a full fixed block before a call:
                                           QB_ERR_INTERNAL                    */
#define QB_INT_DRIVE_INPUT_RULE 8u      /* QB_NEED_INPUT with all input handed
                                           over and nothing produced:
                                           QB_ERR_INTERNAL                    */
#define QB_INT_DRIVE_REJECT_TRAILING 16u /* decoder ended before the last
                                            chunk was handed over:
                                            QB_ERR_TRAILING                    */
#define QB_INT_DRIVE_ANY_END 32u /* an encoder's end is success even with
                                    input left (else QB_ERR_INTERNAL)         */

/* One stream driven over an input in memory.  Exactly one of encoder and
 * decoder is set.
 * - chunk_size: most input bytes handed over at once; 0 = all of it.  A
 *   chunk is replaced only once the stream has taken all of it.
 * - output_step: room offered to each call; 0 = all the room the block has.
 *   With a step, `grow` (required) is asked for capacity >= length + step
 *   whenever the block has less.  Without one, `grow` is asked (when set)
 *   only when the block is full.
 * - flush_interval: 0 never; n: QB_FLUSH on iterations n, 2n, ... while
 *   input is still to be handed over.  The last chunk goes with QB_FINISH.
 * - check: called after every iteration that goes on, with its number
 *   (from 1); a status other than QB_OK ends the drive with it.  It may
 *   also not return (an R interrupt): the driver holds no resources.
 * Returns QB_STREAM_END on success, else the failing status; out keeps every
 * byte produced and `consumed`. */
typedef struct qb_int_drive {
  qb_encoder *encoder;
  qb_decoder *decoder;
  const uint8_t *input;
  uint64_t input_size;
  uint64_t chunk_size;
  uint64_t output_step;
  uint64_t flush_interval;
  uint32_t rules;
  qb_status (*grow)(void *context, qb_int_drive_out *out, uint64_t needed);
  qb_status (*check)(void *context, uint64_t iteration);
  void *context;
} qb_int_drive;

qb_status qb_int_drive_run(const qb_int_drive *drive, qb_int_drive_out *out);
/* ---- whole-buffer capabilities of a codec (whole.cpp, the adapters) ----- */

/* Whole-buffer work that a built-in codec can do better than its stream:
 * the input and a flat output are both in memory.  Every slot may be null;
 * a codec without the record (every codec another package registers) goes
 * through its stream in whole_decode / whole_encode below.  States are the
 * codec's own (made by the slots on first use, kept by the caller's
 * qb_int_whole record, freed by free_state); a call may be abandoned at any
 * tick (an R interrupt), so every begin resets the state it finds. */

/* Limits a flat decode must respect, with the ratio already turned into an
 * output cap on the whole input. */
typedef struct qb_int_whole_limits {
  uint64_t max_output; /* 0: none */
  uint64_t max_window; /* zstd window limit; 0: the default rule */
  int32_t has_expected;   /* 1: the output must be expected_size bytes */
  uint64_t expected_size;
} qb_int_whole_limits;

/* A periodic call from inside long library work (an interrupt check); a
 * status other than QB_OK stops the work with it.  It may not return. */
typedef struct qb_int_tick {
  qb_status (*check)(void *context);
  void *context;
} qb_int_tick;

/* What a codec knows of an input's output size before decoding it. */
typedef struct qb_int_whole_size {
  uint64_t size;  /* the output size, or the most output when !exact      */
  int32_t exact;  /* 1: every frame declares its size and they add up to
                     `size`; 0: `size` is room enough for a flat decode,
                     and more output is QB_ERR_OUTPUT_LIMIT              */
} qb_int_whole_size;

struct qb_int_whole_caps {
  /* The output size an input declares, when a flat decode applies to it
   * under the default trailing and concatenation rules (frames covering the
   * input exactly) and the limits; QB_ERR_UNSUPPORTED when it does not
   * (unknown sizes, damaged framing, frames the limits refuse): the stream
   * then decodes it.  Data that declares nothing (an LZ4 block) may take
   * the caller's expected size from the limits as its size. */
  qb_status (*declared_size)(const uint8_t *src, uint64_t n,
                             const qb_int_whole_limits *limits,
                             qb_int_whole_size *out);
  /* A likely output size, to be verified by decoding; QB_ERR_UNSUPPORTED
   * when there is none. */
  qb_status (*size_hint)(const uint8_t *src, uint64_t n, uint64_t *size);
  /* Most output n input bytes can decode to; 0 when unknown. */
  uint64_t (*expansion_bound)(uint64_t n);
  /* Decodes an input whose size declared_size gave (exact or not) into
   * dst[0, cap) under the limits: QB_STREAM_END with *written, or the
   * status the stream would give (*written: bytes produced before the
   * failure), or QB_NEED_OUTPUT when a declared size that is only a hint
   * (a gzip ISIZE) was too small: nothing is reported then, and the
   * stream decodes the input from its start. */
  qb_status (*decode_flat)(void **state, const uint8_t *src, uint64_t n,
                           uint8_t *dst, uint64_t cap, int32_t exact,
                           const qb_int_whole_limits *limits,
                           uint64_t *written, const qb_int_tick *tick);
  /* Encodes the whole input as one frame (the stream's bytes, plus the
   * content size, or another engine's) into dst, whose capacity is at least
   * the compress bound: QB_STREAM_END with *written, QB_ERR_UNSUPPORTED
   * (before any work) when the stream is to encode this input, or a
   * failure. */
  qb_status (*encode)(void **state, int32_t level, int32_t threads,
                      uint32_t flags, const uint8_t *src, uint64_t n,
                      uint8_t *dst,
                      uint64_t cap, uint64_t *written,
                      const qb_int_tick *tick);
  /* Bytes a state holds, to drop very large ones after a call. */
  uint64_t (*state_memory)(const void *state);
  void (*free_state)(void *state);
  /* 1 when output may be appended to earlier output of the codec: its
   * decoder reads the concatenation as one stream (files opened "a"). */
  int32_t appendable;
  /* 1 when the stream works on its input in one piece (a raw block, which
   * it gathers until QB_FINISH): the whole-buffer driver hands the input
   * over in one call, so the library reads the caller's buffer. */
  int32_t one_piece;
  /* The format's checksum of the content: QB_INT_CHECKSUM_NONE,
   * QB_INT_CHECKSUM_OPTIONAL (written unless QB_ENCODE_NO_CHECKSUM) or
   * QB_INT_CHECKSUM_ALWAYS. */
  int32_t checksum;
};
#define QB_INT_CHECKSUM_NONE 0
#define QB_INT_CHECKSUM_OPTIONAL 1
#define QB_INT_CHECKSUM_ALWAYS 2

/* The capabilities of a built-in codec (from the manifest), or null. */
const qb_int_whole_caps *qb_int_whole_caps_for(uint32_t codec_id);
/* 1 when output of the registered codec may be appended to earlier output
 * (its readers decode the concatenation): a built-in codec's manifest row
 * says so, another codec's descriptor by QB_CODEC_CAN_CONCATENATE. */
int32_t qb_int_codec_appendable(uint32_t codec_id);

extern const qb_int_whole_caps qb_int_whole_zstd;      /* zstd.cpp       */
extern const qb_int_whole_caps qb_int_whole_lz4_frame; /* lz4_frame.cpp  */
extern const qb_int_whole_caps qb_int_whole_gzip;      /* buffers.cpp    */
extern const qb_int_whole_caps qb_int_whole_deflate;   /* buffers.cpp: zlib */
extern const qb_int_whole_caps qb_int_whole_deflate_raw; /* buffers.cpp    */
extern const qb_int_whole_caps qb_int_whole_lz4_block; /* lz4_block.cpp  */
extern const qb_int_whole_caps qb_int_whole_identity;  /* identity.cpp   */

/* ---- whole-buffer driver (whole.cpp) ------------------------------------ */

/* Advises the system that a large buffer about to be written for the first
 * time be backed by large pages where it offers them (Linux's transparent
 * huge pages in "madvise" mode): the first touch of each small page is a
 * fault, and for outputs of many MiB the faults cost more than the codec's
 * work.  Buffers under 4 MiB are left alone; never fails. */
void qb_int_advise_large(void *data, uint64_t size);
/* The output cap of decoder options on an input of n bytes, the ratio
 * judged on the whole input: the smaller of max_output and max_ratio * n
 * (0: none; the ratio sets none for an empty input).  *by_ratio (when not
 * null): whether the ratio set it. */
uint64_t qb_int_output_cap(const qb_decoder_options *options, uint64_t n,
                           int32_t *by_ratio);
/* Gives the whole pages inside data[0, size) of a large heap buffer back
 * to the system (they read as zeros if touched again): bytes already copied
 * out cost no memory while the copy goes on.  A hint; never fails. */
void qb_int_release_pages(void *data, uint64_t size);
/* The process running (0 where there is no fork): worker threads belong to
 * the process that started them, and a forked child must leave them alone. */
uint64_t qb_int_process_id(void);

/* Kept contexts of one caller: engine encoders per codec, level and flags,
 * decoders per codec, codec states of the capabilities.  Not shared between
 * threads. */
typedef struct qb_int_whole qb_int_whole;

qb_int_whole *qb_int_whole_new(void); /* null when out of memory */
void qb_int_whole_free(qb_int_whole *whole);
/* For a call that did not return (its tick unwound): frees the codec
 * states, which may be in the middle of the call (a zstd context whose
 * workers still run a job is released by a thread of its own); the next
 * call makes new ones.  Never blocks; calls nothing of R's. */
void qb_int_whole_abandon(qb_int_whole *whole);
/* Streams of codecs that other packages register are made and freed in each
 * call unless keep is set (the R session's record keeps them). */
void qb_int_whole_keep_registered(qb_int_whole *whole, int32_t keep);

/* Where the output of a whole-buffer call goes.  `buffer` is asked for each
 * new buffer, with the bytes written into the previous one (0 for the
 * first); for a block it may offer more room than asked in *room (set to
 * `size` before the call):
 *   QB_INT_WHOLE_EXACT  the output is `size` bytes unless the call fails;
 *   QB_INT_WHOLE_FIRST  the output is probably at most `size` bytes;
 *   QB_INT_WHOLE_BLOCK  one more block of output of unknown size;
 *   QB_INT_WHOLE_AGAIN  the output is `size` bytes, in a buffer that takes
 *                       the place of the first one (a sink may refuse it
 *                       with null); that one stays valid until the call
 *                       returns, for the caller to copy from (its pages
 *                       may be given back as it goes).
 * Null means no memory.  It may not return (an R allocation error).  On
 * success the last buffer holds `last` bytes of the result (qb_int_whole_
 * result); earlier ones are full up to what was reported. */
#define QB_INT_WHOLE_EXACT 0
#define QB_INT_WHOLE_FIRST 1
#define QB_INT_WHOLE_BLOCK 2
#define QB_INT_WHOLE_AGAIN 3

typedef struct qb_int_whole_sink {
  uint8_t *(*buffer)(void *context, uint64_t previous, uint64_t size,
                     int32_t kind, uint64_t *room);
  qb_int_tick tick; /* check may be null */
  void *context;
} qb_int_whole_sink;

typedef struct qb_int_whole_result {
  qb_status status;   /* QB_STREAM_END, or the failure                     */
  uint64_t output;    /* bytes produced (on failure: before it)            */
  uint64_t last;      /* bytes in the last buffer asked for                */
} qb_int_whole_result;

/* Whole-input decompression with the decoder options (max_ratio judged on
 * the whole input, an output limit set by it reported as
 * QB_ERR_RATIO_LIMIT) and a zstd window limit (0: the default rule).  One
 * attempt: a failure is reported from the path that met it. */
qb_int_whole_result qb_int_whole_decode(qb_int_whole *whole,
                                        const qb_decoder_options *options,
                                        uint64_t max_window,
                                        const uint8_t *src, uint64_t n,
                                        const qb_int_whole_sink *sink);

/* The one-shot operations' forms: output into the caller's fixed buffer
 * (more output than it holds is QB_ERR_OUTPUT_LIMIT), options as given to
 * qb_decoder_new / qb_encoder_new (already checked), QB_OK on success. */
qb_status qb_int_whole_decode_into(qb_int_whole *whole,
                                   const qb_decoder_options *options,
                                   const uint8_t *src, uint64_t n,
                                   uint8_t *dst, uint64_t dst_size,
                                   uint64_t *written);
qb_status qb_int_whole_encode_into(qb_int_whole *whole,
                                   const qb_encoder_options *options,
                                   const uint8_t *src, uint64_t n,
                                   uint8_t *dst, uint64_t dst_size,
                                   uint64_t *written);

/* Whole-input compression into one frame; `flags` QB_ENCODE_* bits,
 * `threads` > 1 only for zstd.  The sink is asked once, for the compress
 * bound (QB_INT_WHOLE_FIRST). */
qb_int_whole_result qb_int_whole_encode(qb_int_whole *whole, uint32_t codec,
                                        int32_t level, uint32_t flags,
                                        int32_t threads, const uint8_t *src, uint64_t n,
                                        const qb_int_whole_sink *sink);

/* ---- decoding policy (policy.cpp) --------------------------------------- */

/* Output the next call of a decoder may produce, and the status to report
 * when the stream has more than that. */
typedef struct qb_int_allowance {
  int32_t bounded;  /* 0: no limit applies (bytes is UINT64_MAX)            */
  uint64_t bytes;   /* output still allowed                                  */
  qb_status excess; /* QB_ERR_OUTPUT_LIMIT (max_output), QB_ERR_INVALID_DATA
                       (expected size) or QB_ERR_RATIO_LIMIT (max_ratio)      */
} qb_int_allowance;

/* The allowance after total_out bytes of output.  The cap is the expected
 * size (when it is binding and max_output is 0 or not below it) or else
 * max_output.  ratio_input is the total input the whole output will be
 * judged against when that is already known (a codec that holds all of its
 * input); 0 leaves max_ratio to the check after each call.  A ratio
 * allowance strictly below the cap's wins. */
qb_int_allowance qb_int_policy_allowance(const qb_decoder_options *options,
                                         uint64_t total_out,
                                         uint64_t ratio_input);

/* 1 when the n bytes (1 <= n <= signature length) can begin a frame or
 * member that may follow the current one. */
typedef int32_t (*qb_int_prefix_fn)(const uint8_t *bytes, uint64_t n);

/* What happens to the bytes after the end of a frame or member.  A decoder
 * never consumes a byte here:
 *   QB_STREAM_END  the stream ends; what follows stays unconsumed and is
 *                  trailing input (see qb_int_policy_trailing);
 *   QB_OK          a following frame begins at src_pos (its whole signature
 *                  of signature_len bytes is in the input);
 *   QB_NEED_INPUT  the bytes so far begin like a signature but are too few to
 *                  tell; they stay unconsumed and must be offered again with
 *                  the input that follows them.
 * follow is non-zero when another frame may follow at all (concatenation
 * accepted, or the frame that ended was a skippable one). */
qb_status qb_int_policy_next(int32_t follow, int32_t mode,
                             const uint8_t *next, uint64_t avail,
                             uint64_t signature_len, qb_int_prefix_fn prefix);

/* Input left after the end of a stream: QB_ERR_TRAILING when left is
 * non-zero and the flags reject trailing bytes, else QB_STREAM_END. */
qb_status qb_int_policy_trailing(uint32_t flags, uint64_t left);

/* The largest window a Zstandard frame may use, for one frame. */
typedef struct qb_int_window {
  uint64_t limit;   /* frames asking for more are refused                    */
  int32_t log;      /* window-log maximum to give the library (>= limit)     */
  qb_status refuse; /* status of a refused frame                             */
} qb_int_window;

/* Window-log maximum derived from the output limit alone: 27 without a limit,
 * otherwise log2 of the limit taken upwards, within 23..27. */
int32_t qb_int_policy_base_window_log(uint64_t max_output);

/* The window rule.  max_window 0 is the default: 2^base (from max_output) --
 * refused as QB_ERR_OUTPUT_LIMIT when the output limit lowered it to 2^26 or
 * less, else as QB_ERR_UNSUPPORTED.  A non-zero max_window (up to 2^31) is
 * the limit itself, refused as QB_ERR_UNSUPPORTED.  Either way a regular
 * frame that declares a content size not above the limit may use any
 * window (the library then sizes its buffers by the content size). */
qb_int_window qb_int_policy_window(uint64_t max_output, uint64_t max_window,
                                   int32_t content_known,
                                   uint64_t content_size);

#define QB_INT_MAX_WINDOW_LIMIT (UINT64_C(1) << 31)

/* ---- internal stream settings (engine.cpp) ------------------------------- */

/* The largest Zstandard window (in bytes, at most 2^31) a stream may ask
 * for; 0 restores the default rule (2^27, lowered by max_output).  Applies
 * from the next frame header on and survives resets.  Decoders of other
 * codecs accept and ignore it.  QB_ERR_INVALID_ARGUMENT for a null decoder
 * or a value above 2^31. */
qb_status qb_int_decoder_set_max_window(qb_decoder *dec, uint64_t max_window);

/* Counts bytes as input of the decoder that it never saw (a stream record's
 * detection passed over them), so that the ratio limit judges the output
 * against all of the input.  A null decoder is ignored. */
void qb_int_decoder_credit_input(qb_decoder *dec, uint64_t bytes);

/* Window size (bytes) that the last refused Zstandard frame asked for; 0 when
 * no frame was refused since creation or the last reset (and for other
 * codecs). */
uint64_t qb_int_decoder_window_refused(const qb_decoder *dec);

/* Zstandard worker threads of an encoder: 1 = none (the default), n > 1 = n
 * workers compressing in the background of the process calls.  Only before
 * the first process call of a frame (after creation or a reset); it survives
 * resets.  QB_ERR_UNSUPPORTED for other codecs or a library built without
 * threads; QB_ERR_INVALID_ARGUMENT for a null encoder, threads < 1 or more
 * than the library allows, or a frame already begun. */
qb_status qb_int_encoder_set_threads(qb_encoder *enc, int threads);

/* The codec-side hooks behind the three entries above (zstd.cpp). */
qb_status qb_int_zstd_set_max_window(void *state, uint64_t max_window);
uint64_t qb_int_zstd_window_refused(const void *state);
qb_status qb_int_zstd_set_threads(void *state, int threads);

/* ---- zstd dictionaries (zstd_dict.cpp, zstd.cpp) ------------------------ */

/* A zstd dictionary: its bytes (the zstd format, magic 37 A4 30 EC with an
 * id and entropy tables, or raw content, whose id is 0) and its digested
 * forms.  Reference-counted: made with one reference, each stream that
 * uses it holds another; the last release frees it.  Not modified after
 * creation except for the digested compression dictionaries, which are
 * made under a lock. */
typedef struct qb_int_zdict qb_int_zdict;

#define QB_INT_ZDICT_MAX (UINT64_C(16) << 20) /* largest dictionary, bytes */

/* Copies and checks n bytes: QB_ERR_INVALID_ARGUMENT for none or more than
 * QB_INT_ZDICT_MAX, QB_ERR_INVALID_DATA for a damaged zstd-format one. */
qb_status qb_int_zdict_new(const uint8_t *bytes, uint64_t n,
                           qb_int_zdict **out);
void qb_int_zdict_retain(qb_int_zdict *dict);
void qb_int_zdict_release(qb_int_zdict *dict); /* null is ignored */
uint32_t qb_int_zdict_id(const qb_int_zdict *dict);
const uint8_t *qb_int_zdict_bytes(const qb_int_zdict *dict, uint64_t *size);

/* The dictionaries of one call or stream; a frame's is chosen by its id. */
typedef struct qb_int_zdicts {
  qb_int_zdict *const *items;
  uint32_t count;
} qb_int_zdicts;

const qb_int_zdict *qb_int_zdicts_find(const qb_int_zdicts *set, uint32_t id);

/* A codec state's own references to a set of dictionaries (*held, *count:
 * null and 0 at first): replaced by references to set's (null: none), the
 * old ones released.  QB_ERR_MEMORY leaves the held set as it was. */
qb_status qb_int_zdicts_hold(qb_int_zdict ***held, uint32_t *count,
                             const qb_int_zdicts *set);

/* Trains a dictionary of at most cap bytes (at least 256) on count samples
 * laid end to end, with entropy tables for level (QB_LEVEL_DEFAULT: the
 * trainer's own).  QB_ERR_INVALID_DATA when the samples do not suffice. */
qb_status qb_int_zdict_train(const uint8_t *samples, const uint64_t *sizes,
                             uint32_t count, int32_t level, uint8_t *dst,
                             uint64_t cap, uint64_t *written);

/* The same training on a worker thread, so that the caller may look for
 * interrupts while it waits.  qb_int_ztrain_new makes the job with room for
 * `total` bytes of samples and `count` sizes, which the caller fills
 * (qb_int_ztrain_samples, qb_int_ztrain_sizes) before qb_int_ztrain_start;
 * null when memory is short.  qb_int_ztrain_wait waits up to ms
 * milliseconds: 1 once the training has ended.  qb_int_ztrain_end (after
 * that) copies the dictionary to dst, frees the job and returns what
 * qb_int_zdict_train would.  qb_int_ztrain_abandon gives the job up at any
 * point (a cleanup: it never blocks and calls nothing of R's): a job not
 * yet started is freed at once, a worker still training frees the job when
 * it is done, the library's trainer being one call that cannot be stopped.
 * qb_int_ztrain_live counts the jobs not yet freed (tests). */
typedef struct qb_int_ztrain qb_int_ztrain;
qb_int_ztrain *qb_int_ztrain_new(uint64_t total, uint32_t count,
                                 int32_t level, uint64_t cap);
uint8_t *qb_int_ztrain_samples(qb_int_ztrain *job);
uint64_t *qb_int_ztrain_sizes(qb_int_ztrain *job);
qb_status qb_int_ztrain_start(qb_int_ztrain *job);
int32_t qb_int_ztrain_wait(qb_int_ztrain *job, uint32_t ms);
qb_status qb_int_ztrain_end(qb_int_ztrain *job, uint8_t *dst,
                            uint64_t *written);
void qb_int_ztrain_abandon(void *job);
int64_t qb_int_ztrain_live(void);

/* Whether a codec takes dictionaries to encode (encode set) or to decode:
 * zstd, which picks each frame's by its id, lz4-block, whose blocks name
 * none and which uses the bytes of the first dictionary given as the
 * history before the block, and, to decode, lz4-frame, which picks a
 * frame's by the id it names or takes the first. */
int32_t qb_int_codec_takes_dicts(uint32_t codec_id, int32_t encode);

/* Streams: the dictionary a zstd encoder compresses with (null: none) from
 * its next frame on, kept across resets; the dictionaries a zstd decoder
 * reads frames with (null or empty: none), copied, from the next frame on.
 * lz4-block: a copy of the (first) dictionary's last 64 KiB, from the next
 * block on, in both directions.  Other codecs: QB_ERR_UNSUPPORTED when a
 * dictionary is given, QB_OK for none.  A zstd decoder refuses a frame
 * whose dictionary it was not given with QB_ERR_UNSUPPORTED;
 * qb_int_decoder_dict_wanted then gives that frame's id plus one (0: no
 * such refusal since the last reset). */
qb_status qb_int_encoder_set_dict(qb_encoder *enc, qb_int_zdict *dict);
qb_status qb_int_decoder_set_dicts(qb_decoder *dec, const qb_int_zdicts *set);
uint64_t qb_int_decoder_dict_wanted(const qb_decoder *dec);
qb_status qb_int_zstd_set_dict(void *state, qb_int_zdict *dict);
qb_status qb_int_zstd_set_dicts(void *state, const qb_int_zdicts *set);
uint64_t qb_int_zstd_dict_wanted(const void *state);

/* Whole-buffer calls of this record use these dictionaries (zstd only)
 * until set again; null: none.  The caller keeps them alive meanwhile. */
void qb_int_whole_set_dicts(qb_int_whole *whole, const qb_int_zdicts *set);

/* ---- format detection (detect.cpp) -------------------------------------- */

/* Detection of a stream's format from its first bytes, the same whether the
 * bytes lie in one buffer or arrive in pieces.  Skippable frames at the
 * start (a pzstd file begins every frame with one) are passed over: what
 * follows them decides between zstd and lz4-frame; only skippable frames
 * (or one cut short) count as zstd.  Otherwise the first 16 bytes (fewer
 * when the data is shorter) go through qb_sniff, and the signatures of the
 * formats' old versions name the codec whose decoder explains the refusal.
 * Past 10000 skippable frames the zstd decoder judges the rest. */
#define QB_INT_DETECT_HEAD 16u

/* Formats that data can start like which quibra returns neither as content
 * nor decodes itself: archives (a tar archive is told by "ustar" at byte
 * 257 of its first header, so QB_INT_FOREIGN_HEAD bytes are needed to rule
 * it out) and the formats of codecs that another package registers.
 * `what` names the format for a message ("a zip archive"), `reader` says
 * what reads it; `codec` is the codec's name for the formats of codecs,
 * null for archives. */
#define QB_INT_FOREIGN_HEAD 262u
typedef struct qb_int_foreign {
  const char *what;
  const char *reader;
  const char *codec;
} qb_int_foreign;
/* The format the first n bytes of data show, or null. */
const qb_int_foreign *qb_int_foreign_format(const uint8_t *head, uint64_t n);

/* File name suffixes and the codec each stands for: the one table that
 * reading (a name that says a codec), writing (the codec a name asks for)
 * and default output names read.  `suffix` is lower case without the dot;
 * `usual` marks the suffix a file the codec writes gets; `provider` names
 * the package that registers the codec (null for built-in codecs). */
typedef struct qb_int_file_name {
  const char *suffix;
  const char *codec;
  int32_t usual;
  const char *provider;
} qb_int_file_name;
uint64_t qb_int_file_name_count(void);
const qb_int_file_name *qb_int_file_name_at(uint64_t index); /* or null */
#define QB_INT_DETECT_MAX_SKIPPABLE 10000u

typedef struct qb_int_detector {
  uint8_t head[QB_INT_DETECT_HEAD]; /* bytes after the skippable frames     */
  uint32_t head_len;
  uint64_t skip;     /* content bytes of the current skippable frame to pass */
  uint64_t skipped;  /* skippable frames passed over                         */
  uint64_t consumed; /* bytes taken in all                                   */
} qb_int_detector;

void qb_int_detector_init(qb_int_detector *detector);

/* Takes bytes from data[0..n) (all of them, or those up to the decision) and
 * sets *used.  QB_OK with *id once the format is known; QB_NEED_INPUT when
 * every byte was taken and more are needed (never with finish non-zero);
 * QB_ERR_UNSUPPORTED when the data is not of a detectable format (*id 0).
 * finish: no bytes follow these. */
qb_status qb_int_detect_step(qb_int_detector *detector, const uint8_t *data,
                             uint64_t n, int32_t finish, uint64_t *used,
                             uint32_t *id);

/* THE detection of every decoding entry point: the format of the data in
 * data[0..length), looking past leading skippable frames.  QB_OK with *id,
 * or QB_ERR_UNSUPPORTED with *id 0 (empty data included);
 * QB_ERR_INVALID_ARGUMENT for a null id, or null data with a length. */
qb_status qb_int_detect(const uint8_t *data, uint64_t length, uint32_t *id);

/* ---- stream record and pump (stream.cpp) ------------------------------- */

/* What a long-lived stream is: an encoder, a decoder of a named codec, or a
 * detecting decoder (codec_id 0). */
typedef struct qb_int_stream_settings {
  int32_t encode;      /* non-zero: encoder                                  */
  uint32_t codec_id;   /* 0: decoder detects the format from the first bytes */
  int32_t level;       /* encoders                                           */
  uint64_t max_output; /* decoders: 0 = no limit                             */
  uint32_t max_ratio;  /* decoders: 0 = no limit                             */
  uint32_t flags;      /* decoders: QB_DECODE_* bits; encoders: QB_ENCODE_*  */
  uint64_t expected_size;
  uint64_t max_window; /* decoders: largest zstd window; 0 = the default     */
  int32_t threads;     /* encoders: zstd worker threads; decoders: workers
                          decoding independent frames; 0 or 1 = none       */
  int32_t passthrough; /* detecting decoders: data that starts like no known
                          format (empty data included) passes through
                          unchanged, as identity; 0 = refused               */
  const struct qb_int_zdicts *dicts; /* zstd dictionaries (null: none): an
                          encoder's is the first; copied by the open call  */
  uint64_t frame_size; /* encoders: 0 = one stream; else independent frames
                          of frame_size input bytes (zstd, gzip, lz4-frame),
                          written by `threads` workers (frames/encoder.cpp) */
} qb_int_stream_settings;

/* The stream record behind stream objects, connections, file commands and
 * serialization.  A detecting decoder runs the detector first; the bytes it
 * kept (an empty skippable frame standing for those passed over, then the
 * head) are handed to the new decoder before any later input.  `pending`
 * also holds the few bytes a decoder leaves unconsumed after a frame because
 * they may begin another one, until the input after them arrives.  Errors
 * are sticky.  Plain memory: the owner frees it with qb_int_stream_close. */
typedef struct qb_int_stream {
  qb_int_stream_settings settings;
  qb_encoder *encoder;
  qb_decoder *decoder;
  qb_int_detector detector;
  uint8_t pending[40];
  uint32_t pending_len;
  uint32_t pending_pos;
  int32_t ended;      /* QB_STREAM_END seen                               */
  int32_t finishing;  /* a QB_FINISH call was made                        */
  qb_status error;    /* sticky failure of this record, 0 when none       */
  uint64_t total_in;  /* bytes taken from callers                         */
  uint64_t total_out; /* bytes produced                                   */
  struct qb_int_zdict **dicts; /* the record's references to its zstd
                                  dictionaries (settings.dicts is null)   */
  uint32_t dict_count;
  struct qb_int_frames_pump *frames; /* decoders with threads: the frame
                          workers in front of the decoder (frames/pump.cpp) */
  int32_t frames_tried;
  struct qb_int_frames_enc *frames_enc; /* encoder of independent frames, in
                          place of `encoder` (frame_size > 0; frames/encoder.cpp) */
  qb_int_tick wait;   /* the running pump's check, for long waits (may not
                         return); check null outside a pump run          */
} qb_int_stream;

/* Clears the record and creates the native stream (a detecting decoder
 * waits for its first bytes).  Returns the creation status (also sticky).
 * The record must be zeroed or closed before. */
qb_status qb_int_stream_open(qb_int_stream *stream,
                             const qb_int_stream_settings *settings);
/* Frees the native stream (stopping any worker threads); may be called
 * again; the record may then be opened again. */
void qb_int_stream_close(qb_int_stream *stream);
/* Gives up a stream whose call was abandoned (an interrupt): the record
 * fails from now on (QB_ERR_INTERNAL) and its native stream is released.
 * An encoder with worker threads is released by a thread of its own, since
 * that waits for the jobs already running; the caller goes on at once.
 * Never fails, never throws. */
void qb_int_stream_abandon(qb_int_stream *stream);
/* One process call under the engine's contract, detection in front. */
qb_status qb_int_stream_process(qb_int_stream *stream, qb_io *io,
                                int32_t mode);
/* The codec in use (0 while a detecting decoder has not decided). */
uint32_t qb_int_stream_codec(const qb_int_stream *stream);

/* The one loop that moves a stream between a source and a sink.
 *
 * Input is the window src[src_pos..src_size).  When it is used up and
 * src_end is 0, `refill` (required then) replaces it (src_pos 0) and sets
 * src_end when no input follows; a refill that brings nothing must set
 * src_end.  Once src_end is set the stream gets QB_FINISH when `finish` is
 * non-zero; otherwise the pump returns QB_NEED_INPUT when all input is taken
 * (more comes with a later run).
 *
 * Output goes to dst[dst_pos..dst_size).  When it is full, `flush` (if set)
 * must make room (emptying or growing it; dst_pos < dst_size afterwards);
 * without one the pump returns QB_NEED_OUTPUT.  `step` (0: no limit) caps the
 * room and `in_step` the input offered to one call, so that no single call
 * runs long; `check` (optional) runs between calls and may stop the run with
 * a status (or never return: the pump holds nothing of its own).
 *
 * Rules applied here, once: a call that takes and gives nothing twice in a
 * row, or asks for input under QB_FINISH without moving, is QB_ERR_INTERNAL;
 * when a decoder ends with its window used up, the source is asked whether
 * more bytes follow and they go to the ended decoder, whose trailing rule
 * judges them, wherever a read buffer happened to end.  A callback's failure
 * is returned as it is and is not made sticky; every other failure is.
 * Returns QB_STREAM_END, QB_NEED_INPUT, QB_NEED_OUTPUT or the failure. */
typedef struct qb_int_pump {
  qb_int_stream *stream;
  const uint8_t *src;
  uint64_t src_size;
  uint64_t src_pos;
  int32_t src_end;
  int32_t finish;
  uint64_t in_step;
  uint8_t *dst;
  uint64_t dst_size;
  uint64_t dst_pos;
  uint64_t step;
  qb_status (*refill)(void *context, struct qb_int_pump *pump);
  qb_status (*flush)(void *context, struct qb_int_pump *pump);
  qb_status (*check)(void *context);
  void *context;
  /* Optional: writes n output bytes of the stream's own straight to the
   * sink (decoded batches of frames, which then skip dst); called only
   * while dst holds nothing, with a multiple of dst_size short of the last
   * byte ready, so that the sink sees the bytes in order and at the points
   * that flushes would give. */
  qb_status (*write)(void *context, const uint8_t *p, uint64_t n);
} qb_int_pump;

qb_status qb_int_pump_run(qb_int_pump *pump);

/* Where a writer of many small pieces (R's serializer, R's connections)
 * meets an encoder: pieces under `direct` bytes are held in `held` (room
 * for `cap` bytes) and reach the encoder a buffer at a time; larger ones go
 * on after the held bytes, straight from the writer. */
typedef struct qb_int_gather {
  uint8_t *held;
  uint64_t len, cap, direct;
} qb_int_gather;
/* The encoder's side: n bytes of src into it; QB_OK or the failure. */
typedef qb_status (*qb_int_gather_run)(void *context, const uint8_t *src,
                                       uint64_t n);
/* Takes n bytes of src: held (*ran 0, QB_OK), or the held bytes and then,
 * when n >= direct, src went to run (*ran 1; the first failure is
 * returned). */
qb_status qb_int_gather_put(qb_int_gather *g, const uint8_t *src, uint64_t n,
                            qb_int_gather_run run, void *context,
                            int32_t *ran);
/* The held bytes to run (QB_OK at once when none are held). */
qb_status qb_int_gather_drain(qb_int_gather *g, qb_int_gather_run run,
                              void *context);

/* ---- decoding ahead of the reader (readahead.cpp) ------------------------ */

/* A thread of its own runs a copy of `pump` (its stream, source, refill and
 * context; dst, flush, step and check are its own) into a ring of blocks
 * of QB_INT_READAHEAD_BLOCK bytes (32 MiB ahead at most; the output of a
 * call that fails is not handed out), which the caller reads while the
 * thread decodes what follows: the decoding overlaps the caller's work.  Until qb_int_readahead_stop
 * has returned, the stream and the source belong to the thread, and the
 * refill callback runs there (it must not call R).  Fails with
 * QB_ERR_MEMORY when no thread can be had. */
typedef struct qb_int_readahead qb_int_readahead;
#define QB_INT_READAHEAD_BLOCK (UINT64_C(1) << 20)
qb_status qb_int_readahead_start(qb_int_readahead **out,
                                 const qb_int_pump *pump);
/* Copies up to n decoded bytes into dst, waiting at most wait_ms for the
 * first: QB_OK with *got > 0 (fewer than n when no more is ready yet),
 * QB_NEED_INPUT when none came within wait_ms, or once every byte has been
 * read, the pump's outcome: QB_STREAM_END or its failure. */
qb_status qb_int_readahead_read(qb_int_readahead *ra, uint8_t *dst,
                                uint64_t n, uint64_t *got, int32_t wait_ms);
/* As qb_int_readahead_read without the copy: *data and *n are the next
 * decoded bytes (all that is left of one block), lent to the caller until
 * its next call of take, read or stop. */
qb_status qb_int_readahead_take(qb_int_readahead *ra, const uint8_t **data,
                                uint64_t *n, int32_t wait_ms);
/* Stops the thread (after its current pump call: at most one block of
 * output), waits for it and frees the ring; the stream's totals are final.
 * Accepts null. */
void qb_int_readahead_stop(qb_int_readahead *ra);

/* ---- independent frames (core/frames/frames.h) ------------------------- */
#include "core/frames/frames.h"

/* ---- seekable inputs: sources, indexes, positioning (core/units/index.h) - */
#include "core/units/index.h"

/* ---- built-in descriptors ---------------------------------------------- */

extern const qb_codec_vtable qb_int_codec_identity;
extern const qb_codec_vtable qb_int_codec_deflate_raw;
extern const qb_codec_vtable qb_int_codec_zlib;
extern const qb_codec_vtable qb_int_codec_gzip;
extern const qb_codec_vtable qb_int_codec_zstd;
extern const qb_codec_vtable qb_int_codec_lz4_frame;
extern const qb_codec_vtable qb_int_codec_lz4_block;

/* ---- codec test hooks ---------------------------------------------------- */

/* Deflate family: the largest input or output offered to one zlib call. */
uint64_t qb_int_deflate_slice_max(void);
/* Sets the test slice (values above 2^31 - 1 store 0 = default) and returns
 * the previous test slice. */
uint64_t qb_int_deflate_set_test_slice(uint64_t slice);

/* LZ4 block dictionaries (see qb_int_encoder_set_dict): the adapter's hook,
 * whether a block of unknown size decodes with a dictionary (the linked
 * liblz4 has partial decoding with one, 1.9.4 and later; otherwise such a
 * decode is QB_ERR_UNSUPPORTED), and a test override that acts as a
 * library without it (returns the previous override). */
qb_status qb_int_lz4b_set_dict(void *state, qb_int_zdict *dict);
int32_t qb_int_lz4b_dict_any_size(void);
/* LZ4 frame decoders: the dictionaries frames may name (set between
 * streams), and the id + 1 of the one a refused frame named, 0 = none. */
qb_status qb_int_lz4f_set_dicts(void *state, const qb_int_zdicts *set);
uint64_t qb_int_lz4f_dict_wanted(const void *state);
int32_t qb_int_lz4b_set_test_no_partial_dict(int32_t missing);

/* LZ4 block: input ceilings and their overrides. */
uint64_t qb_int_lz4b_encode_in_max(void);
uint64_t qb_int_lz4b_decode_in_max(void);
void qb_int_lz4b_set_test_ceilings(uint64_t encode, uint64_t decode,
                                   uint64_t *previous);

/* ---- library versions ---------------------------------------------------- */

/* Version of each codec library: as linked (the library's own version call)
 * and as declared by the headers the module was compiled with. */
const char *qb_int_deflate_version_linked(void); /* zlibVersion()          */
const char *qb_int_deflate_version_built(void);  /* ZLIB_VERSION           */
const char *qb_int_zstd_version_linked(void);    /* ZSTD_versionString()   */
const char *qb_int_zstd_version_built(void);     /* ZSTD_VERSION_STRING    */
const char *qb_int_lz4_version_linked(void);     /* LZ4_versionString()    */
const char *qb_int_lz4_version_built(void);      /* LZ4_VERSION_STRING     */
/* libdeflate's version (it has no version call: that of its headers), or
 * null when the build does not use it. */
const char *qb_int_libdeflate_version(void);
/* ISA-L's version (from its headers), or null without it. */
const char *qb_int_isal_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_INT_H */
