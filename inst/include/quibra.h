/*
 * quibra.h -- the native interface of the quibra R package.
 *
 * quibra compresses and decompresses byte buffers with several codecs
 * (identity, raw deflate, zlib, gzip, Zstandard, LZ4 frame, LZ4 block) behind
 * one status vocabulary and one buffer contract.  Other compiled R packages
 * reach it through a table of function pointers:
 *
 *     #include <quibra.h>              // LinkingTo: quibra
 *     typedef const qb_api *(*get_api_fn)(int32_t);
 *     get_api_fn get = (get_api_fn) R_GetCCallable("quibra", "quibra_get_api");
 *     const qb_api *api = get(QB_ABI_VERSION);   // null for unknown versions
 *
 * Stream contract
 * ---------------
 * A stream object (qb_encoder, qb_decoder) is created from an options record,
 * driven by repeated process calls, optionally reset, and freed.  Each process
 * call receives a qb_io record: it consumes bytes of src between src_pos and
 * src_size, writes bytes into dst between dst_pos and dst_size, and advances
 * the two positions by exactly what it consumed and produced.  The caller may
 * move, refill or replace the buffers between calls; the library keeps no
 * pointer into them.
 *
 * Modes: any number of QB_RUN and QB_FLUSH calls, then QB_FINISH calls until
 * QB_STREAM_END.  Once QB_FINISH has reached the codec only QB_FINISH is
 * accepted.  After QB_STREAM_END further calls return QB_STREAM_END, except
 * that an ended encoder offered more input answers QB_ERR_INVALID_ARGUMENT,
 * and an ended decoder offered more input while QB_DECODE_REJECT_TRAILING is
 * set fails with QB_ERR_TRAILING (sticky).
 *
 * Errors are sticky: once a process call has failed with an error produced by
 * the codec or by a decoder limit, every later process call returns the same
 * error without touching the buffers, until a successful reset.  Argument
 * errors found by the entry checks (null pointers, positions beyond sizes, a
 * bad mode, a flush the codec cannot do) are not sticky and leave the object
 * exactly as it was.
 *
 * Decoders protect their caller: an output limit (max_output), an expansion
 * ratio limit (max_ratio), an exact expected size, rejection of trailing
 * bytes, and continuation into concatenated frames or members only on request.
 *
 * Where src_pos stands after the end of a stream
 * ----------------------------------------------
 * A decoder consumes exactly the bytes of the frames or members it decoded
 * and never a byte after them.  When it returns QB_STREAM_END, src_pos is on
 * the first byte after the last frame or member (raw deflate: after the
 * byte that holds the end of the final block; LZ4 block and identity: all
 * input belongs to the stream).  The bytes from src_pos on are trailing
 * input: ignored, or QB_ERR_TRAILING with QB_DECODE_REJECT_TRAILING.  The
 * same holds however the input is split into calls: the consumed count and
 * the status do not depend on where the pieces end.
 *
 * With QB_DECODE_CONCATENATED (or after a skippable frame) a decoder looks at
 * the bytes after a frame to see whether another one begins.  When they are
 * fewer than a signature (gzip: 2 bytes, zstd and LZ4 frame: 4) and could
 * begin one, a QB_RUN or QB_FLUSH call returns QB_NEED_INPUT with those bytes
 * left unconsumed (src_pos < src_size): the caller offers them again in the
 * next call, followed by the input that comes after them.  Under QB_FINISH
 * they are trailing input.  Every other QB_NEED_INPUT consumes all input.
 *
 * Threads
 * -------
 * The registry is filled while the package loads (built-in codecs) and by
 * qb_register_codec; register codecs before other threads use the library,
 * and never concurrently with any other call.  After that, lookups,
 * detection, qb_codec_get_info, qb_compress_bound and the one-shot
 * operations may run on any number of threads at once.  A stream object
 * (qb_encoder, qb_decoder) belongs to one thread at a time: it may move
 * between threads, but two threads must never call it at once; distinct
 * objects share no mutable state.  The library starts threads of its own
 * only when a caller asks for Zstandard worker threads.
 *
 * All sizes, positions and counts are unsigned 64-bit.  Every operation
 * returns a qb_status; out-parameters are cleared first, after the null checks.
 */
#ifndef QUIBRA_H
#define QUIBRA_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                              */
/* ------------------------------------------------------------------------ */

/* The one list of statuses: value, name and message text.  Values 0 to 3 are
 * progress codes; every other value (read as unsigned 32-bit) is an error. */
#define QB_STATUS_LIST(X)                                                     \
  X(QB_OK, 0, "ok")                                                           \
  X(QB_NEED_INPUT, 1, "needs more input")                                     \
  X(QB_NEED_OUTPUT, 2, "needs more output space")                             \
  X(QB_STREAM_END, 3, "end of stream")                                        \
  X(QB_ERR_INVALID_ARGUMENT, 4, "invalid argument")                           \
  X(QB_ERR_UNSUPPORTED, 5, "unsupported codec or operation")                  \
  X(QB_ERR_INVALID_DATA, 6, "invalid compressed data")                        \
  X(QB_ERR_TRUNCATED, 7, "truncated input")                                   \
  X(QB_ERR_CHECKSUM, 8, "checksum mismatch")                                  \
  X(QB_ERR_TRAILING, 9, "unexpected trailing bytes")                          \
  X(QB_ERR_MEMORY, 10, "out of memory")                                       \
  X(QB_ERR_OUTPUT_LIMIT, 11, "output size limit exceeded")                    \
  X(QB_ERR_RATIO_LIMIT, 12, "compression ratio limit exceeded")               \
  X(QB_ERR_INTERNAL, 13, "internal error")

typedef int32_t qb_status;

enum {
#define QB_STATUS_ENUM_(name, value, text) name = value,
  QB_STATUS_LIST(QB_STATUS_ENUM_)
#undef QB_STATUS_ENUM_
  QB_STATUS_COUNT = 14
};

/* True for QB_OK, QB_NEED_INPUT, QB_NEED_OUTPUT and QB_STREAM_END. */
#define QB_IS_PROGRESS(s) ((uint32_t)(s) <= 3u)

/* Version of this interface (the qb_api table layout). */
#define QB_ABI_VERSION 1

/* ------------------------------------------------------------------------ */
/* Codec ids, levels, modes, flags                                           */
/* ------------------------------------------------------------------------ */

/* Declared codec ids.  Ids outside this list must be >= QB_CODEC_USER_MIN. */
#define QB_CODEC_NONE 0u
#define QB_CODEC_IDENTITY 1u
#define QB_CODEC_DEFLATE_RAW 2u
#define QB_CODEC_ZLIB 3u
#define QB_CODEC_GZIP 4u
#define QB_CODEC_BROTLI 16u
#define QB_CODEC_ZSTD 17u
#define QB_CODEC_LZ4_FRAME 18u
#define QB_CODEC_LZ4_BLOCK 19u
#define QB_CODEC_SNAPPY_FRAME 20u
#define QB_CODEC_SNAPPY_RAW 21u
#define QB_CODEC_USER_MIN 1024u

/* Selects the codec's level_default.  Bit pattern 0x80000000. */
#define QB_LEVEL_DEFAULT ((int32_t)(-2147483647 - 1))

/* Process modes. */
#define QB_RUN 0
#define QB_FLUSH 1
#define QB_FINISH 2

/* Capability flags of a codec descriptor. */
#define QB_CODEC_CAN_ENCODE 1u
#define QB_CODEC_CAN_DECODE 2u
#define QB_CODEC_CAN_FLUSH 4u
/* Separately encoded streams may be concatenated: the decoder, with
 * QB_DECODE_CONCATENATED, reads the concatenation as one stream (files
 * opened for appending need it). */
#define QB_CODEC_CAN_CONCATENATE 8u

/* Encoder flags (qb_encoder_options.flags).  0 gives every codec's usual
 * output; a codec ignores the bits it has no use for. */
#define QB_ENCODE_NO_CHECKSUM 1u /* leave out a checksum the format makes  */
                                 /* optional (zstd, LZ4 frame content)      */

/* Decoder flags (qb_decoder_options.flags). */
#define QB_DECODE_REJECT_TRAILING 1u /* bytes after the end are an error     */
#define QB_DECODE_CONCATENATED 2u    /* continue into following frames       */
#define QB_DECODE_EXPECTED_SIZE 4u   /* expected_size is binding             */

/* Minimum and full record sizes. */
#define QB_VTABLE_MIN_SIZE 152u
#define QB_VTABLE_SIZE 160u
#define QB_ENCODER_OPTIONS_SIZE 16u
#define QB_DECODER_OPTIONS_MIN_SIZE 24u
#define QB_DECODER_OPTIONS_SIZE 32u
#define QB_CODEC_INFO_MIN_SIZE 52u
#define QB_CODEC_INFO_LEVELS_SIZE 60u
#define QB_CODEC_INFO_SIZE 64u
#define QB_API_SIZE 168u

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/* The buffer record of every process call. */
typedef struct qb_io {
  const uint8_t *src; /* input bytes; may be null only when src_size is 0    */
  uint64_t src_size;  /* input bytes available at src                         */
  uint64_t src_pos;   /* consumed so far; 0 <= src_pos <= src_size            */
  uint8_t *dst;       /* output buffer; may be null only when dst_size is 0   */
  uint64_t dst_size;  /* capacity at dst                                      */
  uint64_t dst_pos;   /* written so far; 0 <= dst_pos <= dst_size             */
} qb_io;

/* Encoder options (16 bytes). */
typedef struct qb_encoder_options {
  uint32_t struct_size; /* >= 16                                              */
  uint32_t codec_id;
  int32_t level;  /* QB_LEVEL_DEFAULT or level_min..level_max of the codec    */
  uint32_t flags; /* QB_ENCODE_* bits, 0 for none; others are copied and     */
                  /* ignored (this field was reserved, to be set to 0)        */
} qb_encoder_options;

/* Decoder options (32 bytes; a 24-byte record, ending before expected_size,
 * is accepted when QB_DECODE_EXPECTED_SIZE is not set). */
typedef struct qb_decoder_options {
  uint32_t struct_size; /* >= 24; >= 32 with QB_DECODE_EXPECTED_SIZE          */
  uint32_t codec_id;
  uint64_t max_output;    /* largest total output; 0 = no limit              */
  uint32_t max_ratio;     /* largest total output / total input; 0 = none    */
  uint32_t flags;         /* QB_DECODE_* bits; others are copied and ignored */
  uint64_t expected_size; /* exact total output, with QB_DECODE_EXPECTED_SIZE */
} qb_decoder_options;

/* Operation slots of a codec.  "state" is the codec's own per-stream object. */
typedef int32_t (*qb_sniff_fn)(const uint8_t *data, uint64_t length);
typedef qb_status (*qb_encoder_new_fn)(void **out,
                                       const qb_encoder_options *options);
typedef qb_status (*qb_process_fn)(void *state, qb_io *io, int32_t mode);
typedef qb_status (*qb_encoder_reset_fn)(void *state,
                                         const qb_encoder_options *options);
typedef void (*qb_free_fn)(void *state);
typedef qb_status (*qb_decoder_new_fn)(void **out,
                                       const qb_decoder_options *options);
typedef qb_status (*qb_decoder_reset_fn)(void *state,
                                         const qb_decoder_options *options);
typedef qb_status (*qb_bound_fn)(int32_t level, uint64_t src_size,
                                 uint64_t *out);

/* Codec descriptor (160 bytes).  Registered by pointer: the record and every
 * text and byte string it points to must stay valid and unchanged for the
 * life of the process. */
typedef struct qb_codec_vtable {
  uint32_t struct_size;         /* >= 152; 160 to supply level_fast/best    */
  uint32_t id;                  /* non-zero                                  */
  const char *name;             /* required, unique, compared byte for byte  */
  const char *content_encoding; /* HTTP token or null; unique ignoring case  */
  const char *provider;         /* required                                  */
  int32_t level_min;
  int32_t level_max;
  int32_t level_default;
  uint32_t flags;          /* QB_CODEC_CAN_ENCODE | _DECODE | _FLUSH          */
  const uint8_t *magic;    /* signature bytes or null                         */
  uint64_t magic_len;      /* 0 disables the signature                        */
  uint64_t magic_offset;   /* position of the signature in the data           */
  qb_sniff_fn sniff;       /* recogniser used when no signature matched       */
  qb_encoder_new_fn encoder_new;
  qb_process_fn encoder_process;
  qb_encoder_reset_fn encoder_reset; /* may be null                         */
  qb_free_fn encoder_free;
  qb_decoder_new_fn decoder_new;
  qb_process_fn decoder_process;
  qb_decoder_reset_fn decoder_reset; /* may be null                         */
  qb_free_fn decoder_free;
  qb_bound_fn compress_bound; /* may be null                                 */
  int32_t level_fast;         /* read only when struct_size >= 160           */
  int32_t level_best;         /* read only when struct_size >= 160           */
} qb_codec_vtable;

/* Codec information (caller-allocated; texts point into the descriptor). */
typedef struct qb_codec_info {
  uint32_t struct_size; /* set by the caller: >= 52; 64 for the full record  */
  uint32_t id;
  const char *name;
  const char *content_encoding; /* may be null                               */
  const char *provider;
  int32_t level_min;
  int32_t level_max;
  int32_t level_default;
  uint32_t flags;
  int32_t has_detection; /* 1 with a signature or a recogniser              */
  int32_t level_fast;    /* filled only when struct_size >= 60              */
  int32_t level_best;    /* filled only when struct_size >= 60              */
} qb_codec_info;

typedef struct qb_encoder qb_encoder; /* opaque */
typedef struct qb_decoder qb_decoder; /* opaque */

/* ------------------------------------------------------------------------ */
/* Operations                                                                */
/* ------------------------------------------------------------------------ */

/* Static message text of a status, never null; "unrecognised status" for
 * values outside 0..13. */
const char *qb_status_string(qb_status status);

/* The interface version, 1. */
uint32_t qb_abi_version(void);

/* Registers a codec descriptor.  QB_ERR_INVALID_ARGUMENT for an invalid or
 * duplicate descriptor (id, name or token), QB_ERR_MEMORY when the registry's
 * 32 slots are full; the registry is unchanged on failure. */
qb_status qb_register_codec(const qb_codec_vtable *vtable);

/* Codec id by name (byte for byte; declared names first), 0 when unknown. */
uint32_t qb_codec_lookup(const char *name);

/* Codec id by HTTP content-coding token (ASCII case-insensitive), or 0. */
uint32_t qb_codec_from_content_encoding(const char *token);

/* 1 when a codec with this id is registered, else 0. */
int32_t qb_codec_available(uint32_t id);

/* Fills info for a registered codec; QB_ERR_UNSUPPORTED for unknown ids. */
qb_status qb_codec_get_info(uint32_t id, qb_codec_info *info);

/* Stores the number of registered codecs through count; with ids non-null
 * and capacity large enough also writes their ids in registration order
 * (QB_ERR_INVALID_ARGUMENT when capacity is too small). */
qb_status qb_codec_list(uint32_t *ids, uint64_t capacity, uint64_t *count);

/* Detects a format from leading bytes: the longest matching signature wins,
 * then recognisers in registration order.  QB_ERR_UNSUPPORTED (id 0) when
 * nothing matched. */
qb_status qb_sniff(const uint8_t *data, uint64_t length, uint32_t *id);

/* Encoders.  process returns QB_NEED_INPUT, QB_NEED_OUTPUT, QB_OK,
 * QB_STREAM_END or an error; after an error the encoder is failed (sticky)
 * until a successful reset.  reset with null options reuses the stored ones;
 * free accepts null. */
qb_status qb_encoder_new(qb_encoder **out, const qb_encoder_options *options);
qb_status qb_encoder_process(qb_encoder *encoder, qb_io *io, int32_t mode);
qb_status qb_encoder_reset(qb_encoder *encoder,
                           const qb_encoder_options *options);
void qb_encoder_free(qb_encoder *encoder);

/* Decoders.  Besides the codec's own errors, process reports
 * QB_ERR_OUTPUT_LIMIT, QB_ERR_RATIO_LIMIT, QB_ERR_INVALID_DATA (expected size
 * not met) and QB_ERR_TRAILING (bytes after the end, when rejected); all of
 * them are sticky until a successful reset, which also clears the counters. */
qb_status qb_decoder_new(qb_decoder **out, const qb_decoder_options *options);
qb_status qb_decoder_process(qb_decoder *decoder, qb_io *io, int32_t mode);
qb_status qb_decoder_reset(qb_decoder *decoder,
                           const qb_decoder_options *options);
void qb_decoder_free(qb_decoder *decoder);

/* Worst-case compressed size of src_size bytes for a codec and level. */
qb_status qb_compress_bound(uint32_t codec_id, int32_t level,
                            uint64_t src_size, uint64_t *out);

/* Whole-buffer operations: QB_OK on success (never QB_STREAM_END);
 * QB_ERR_OUTPUT_LIMIT when dst is too small.  written always receives the
 * number of bytes written to dst, also on failure. */
qb_status qb_compress_one(const qb_encoder_options *options,
                          const uint8_t *src, uint64_t src_size, uint8_t *dst,
                          uint64_t dst_size, uint64_t *written);
qb_status qb_decompress_one(const qb_decoder_options *options,
                            const uint8_t *src, uint64_t src_size,
                            uint8_t *dst, uint64_t dst_size,
                            uint64_t *written);

/* The exported function table (168 bytes).  Every slot is the very function
 * declared above under its own name.  The shared object exports none of these
 * names (only R's entry point): other packages call them through the table. */
typedef struct qb_api {
  uint32_t abi_version; /* 1   */
  uint32_t struct_size; /* 168 */
  uint32_t (*codec_lookup)(const char *name);
  uint32_t (*codec_from_content_encoding)(const char *token);
  int32_t (*codec_available)(uint32_t id);
  qb_status (*codec_get_info)(uint32_t id, qb_codec_info *info);
  qb_status (*codec_list)(uint32_t *ids, uint64_t capacity, uint64_t *count);
  qb_status (*sniff)(const uint8_t *data, uint64_t length, uint32_t *id);
  qb_status (*encoder_new)(qb_encoder **out, const qb_encoder_options *options);
  qb_status (*encoder_process)(qb_encoder *encoder, qb_io *io, int32_t mode);
  qb_status (*encoder_reset)(qb_encoder *encoder,
                             const qb_encoder_options *options);
  void (*encoder_free)(qb_encoder *encoder);
  qb_status (*decoder_new)(qb_decoder **out, const qb_decoder_options *options);
  qb_status (*decoder_process)(qb_decoder *decoder, qb_io *io, int32_t mode);
  qb_status (*decoder_reset)(qb_decoder *decoder,
                             const qb_decoder_options *options);
  void (*decoder_free)(qb_decoder *decoder);
  qb_status (*compress_bound)(uint32_t codec_id, int32_t level,
                              uint64_t src_size, uint64_t *out);
  qb_status (*compress_one)(const qb_encoder_options *options,
                            const uint8_t *src, uint64_t src_size,
                            uint8_t *dst, uint64_t dst_size,
                            uint64_t *written);
  qb_status (*decompress_one)(const qb_decoder_options *options,
                              const uint8_t *src, uint64_t src_size,
                              uint8_t *dst, uint64_t dst_size,
                              uint64_t *written);
  const char *(*status_string)(qb_status status);
  uint32_t (*abi)(void);
  qb_status (*register_codec)(const qb_codec_vtable *vtable);
} qb_api;

/* The table for version 1 (the same static record on every call, never to be
 * modified or freed); null for every other version.  Published to other
 * packages as R_GetCCallable("quibra", "quibra_get_api"). */
const qb_api *quibra_get_api(int32_t version);

/* ------------------------------------------------------------------------ */
/* Record sizes fixed by the interface (64-bit platforms)                    */
/* ------------------------------------------------------------------------ */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#ifdef __cplusplus
#define QB_STATIC_ASSERT_(cond, msg) static_assert(cond, msg)
#else
#define QB_STATIC_ASSERT_(cond, msg) _Static_assert(cond, msg)
#endif
QB_STATIC_ASSERT_(sizeof(qb_io) == 48, "qb_io is 48 bytes");
QB_STATIC_ASSERT_(sizeof(qb_encoder_options) == 16,
                  "qb_encoder_options is 16 bytes");
QB_STATIC_ASSERT_(sizeof(qb_decoder_options) == 32,
                  "qb_decoder_options is 32 bytes");
QB_STATIC_ASSERT_(offsetof(qb_decoder_options, expected_size) == 24,
                  "the short decoder options record ends at 24 bytes");
QB_STATIC_ASSERT_(sizeof(qb_codec_vtable) == 160,
                  "qb_codec_vtable is 160 bytes");
QB_STATIC_ASSERT_(offsetof(qb_codec_vtable, level_fast) == 152,
                  "the short descriptor ends after compress_bound");
QB_STATIC_ASSERT_(sizeof(qb_codec_info) == 64, "qb_codec_info is 64 bytes");
QB_STATIC_ASSERT_(offsetof(qb_codec_info, level_fast) == 52,
                  "the short information record ends at 52 bytes");
QB_STATIC_ASSERT_(sizeof(qb_api) == 168, "qb_api is 168 bytes");
#undef QB_STATIC_ASSERT_
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_H */
