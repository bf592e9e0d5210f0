/*
 * checkpoints.h -- random access into deflate streams that were not written
 * for it (gzip with any number of members, zlib, raw deflate): an index of
 * checkpoints, each holding what a decoder needs to resume there (the input
 * bit, the output offset, the member's check value and output so far, and
 * the 32 KiB of output before it), built in one pass of the ordinary
 * decoder.  BGZF files are indexed by their block starts instead (no
 * windows), from their headers or from bgzip's .gzi files.
 *
 * An index is one block of bytes (its stored form, below); nothing is kept
 * beside it, so the caller owns it as it likes (an R raw vector).  It is
 * checked in full against the file it describes (qb_int_ckpt_open) before
 * anything is read or sized from it.  No codec library header here.
 *
 * Stored form, all integers little-endian:
 *
 *   offset  size  field
 *        0     8  magic "QBINDEX" 0x1A
 *        8     4  version, 1
 *       12     4  codec id: 2 deflate-raw, 3 zlib, 4 gzip
 *       16     8  size of the indexed file in bytes
 *       24     4  CRC-32 of the file's first min(65536, size) bytes
 *       28     4  CRC-32 of the file's last min(65536, size) bytes
 *       32     8  output size of the whole file
 *       40     8  spacing asked for (output bytes between checkpoints)
 *       48     8  count of entries, at least 1
 *       56     4  flags: 1 = BGZF block list (every entry at a member start)
 *       60     4  zero
 *       64  48 n  entries, in order of input position:
 *                   0  8  c_off: the input byte decoding resumes at
 *                   8  8  d_off: the output offset there
 *                  16  8  output of the current member before d_off
 *                  24  4  CRC-32 (gzip) or Adler-32 (zlib) of that output
 *                  28  1  bits of byte c_off - 1 still to decode, 0..7
 *                  29  1  kind: 0 inside deflate data, 1 at a member
 *                         header (the start of a stream)
 *                  30  2  zero
 *                  32  4  window bytes: min(32768, member output) for kind
 *                         0, 0 for kind 1
 *                  36  4  stored bytes of the window (zlib stream)
 *                  40  8  offset of the stored window in the index
 *        .     .  stored windows
 *      n-4     4  CRC-32 of every byte before it
 *
 * The first entry is (0, 0) of kind 1.  Entries are strictly increasing in
 * input bit position and non-decreasing in output offset; every field is
 * range-checked when an index is opened.
 */
#ifndef QUIBRA_DEFLATE_CHECKPOINTS_H
#define QUIBRA_DEFLATE_CHECKPOINTS_H

#include "core/quibra_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Output bytes between checkpoints when the caller does not say. */
#define QB_INT_CKPT_SPACING_DEFAULT (8u << 20) /* 0.4 % of gzip -6 text */
/* Smallest spacing accepted (a window per 64 KiB is already 1/2 of text). */
#define QB_INT_CKPT_SPACING_MIN (1u << 16)
#define QB_INT_CKPT_FLAG_BLOCKS 1u

/* An opened index: a view over its stored form (which must outlive it),
 * checked against its file. */
typedef struct qb_int_ckpt_index {
  const uint8_t *data;
  uint64_t size;
  uint32_t codec;
  uint32_t flags;
  uint64_t file_size;
  uint64_t output_size;
  uint64_t spacing;
  uint64_t count;
} qb_int_ckpt_index;

/* One entry, as stored. */
typedef struct qb_int_ckpt_entry {
  uint64_t c_off, d_off, member_out;
  uint32_t check, bits, kind, window, stored;
  uint64_t window_at;
} qb_int_ckpt_entry;

/* Checks an index in full and against `file` (its size and the checksums of
 * its head and tail).  QB_OK with *ix; QB_ERR_INVALID_DATA for bytes that
 * are no index or a damaged or truncated one (every field is checked);
 * QB_ERR_INVALID_ARGUMENT for a sound index of another file (or of this
 * file before it changed); read failures of the source as they come. */
qb_status qb_int_ckpt_open(const uint8_t *data, uint64_t size,
                           const qb_int_source *file, qb_int_ckpt_index *ix);

/* Entry i (< ix->count) of an opened index. */
qb_int_ckpt_entry qb_int_ckpt_entry_at(const qb_int_ckpt_index *ix,
                                       uint64_t i);

/* The last entry at or before output byte `offset` (0 for offset 0). */
uint64_t qb_int_ckpt_locate(const qb_int_ckpt_index *ix, uint64_t offset);

/* Starts a decoder that has processed nothing (of the index's codec, made
 * with the caller's flags) at entry i: the caller then feeds it the file
 * from the entry's c_off on, and its output begins at the entry's d_off.
 * QB_ERR_INVALID_DATA when the stored window does not decode to its size;
 * QB_ERR_INVALID_ARGUMENT for a decoder of another codec or one that has
 * begun. */
qb_status qb_int_ckpt_start(const qb_int_ckpt_index *ix, uint64_t i,
                            const qb_int_source *file, qb_decoder *decoder);

/* The stream record opened with `settings` (a decoder; its codec and
 * threads replaced by the index's codec and none) and started at entry i,
 * as qb_int_ckpt_start: the caller feeds it the file from the entry's c_off
 * on.  This is the start step of a seek through a checkpoint index.  On
 * failure the record is closed. */
qb_status qb_int_ckpt_start_stream(const qb_int_ckpt_index *ix, uint64_t i,
                                   const qb_int_source *file,
                                   qb_int_stream *stream,
                                   const qb_int_stream_settings *settings);

/* ---- building ------------------------------------------------------------ */

typedef struct qb_int_ckpt_build qb_int_ckpt_build;

/* A builder (plain memory, freed by qb_int_ckpt_build_free, which accepts
 * null). */
qb_status qb_int_ckpt_build_new(qb_int_ckpt_build **out);
void qb_int_ckpt_build_free(qb_int_ckpt_build *b);

/* Decodes `file` once with the ordinary decoder of `codec` (deflate-raw,
 * zlib or gzip; 0: gzip or zlib from the first bytes) and keeps a
 * checkpoint every `spacing` output bytes (0: the default).  A BGZF file
 * (gzip named or detected) is indexed by its block starts from the block
 * headers instead, without decoding.  Failures are the decoder's (a file
 * that does not decode has no index); `tick` is called between steps and
 * may not return. */
qb_status qb_int_ckpt_build_run(qb_int_ckpt_build *b, const qb_int_source *file,
                                uint32_t codec, uint64_t spacing,
                                const qb_int_tick *tick);

/* The same pass in steps, for a reader that decodes forward and records
 * as it goes (a connection): begun on `file` (codec and spacing as above;
 * no BGZF block list: every file is decoded; the decoder's limits
 * max_output and max_ratio, 0 for none), then each read decodes the
 * next output, up to n bytes into dst (fewer only at the end of the data),
 * and keeps checkpoints as the one-pass build does, so that a recording
 * run to the end is the index qb_int_ckpt_build_run gives.  A failure ends
 * the recording and is returned again by every later read.  Before the
 * end, the stored form (qb_int_ckpt_build_size/copy) is an index of the
 * output decoded so far: its output size is qb_int_ckpt_record_reached. */
qb_status qb_int_ckpt_record_begin(qb_int_ckpt_build *b,
                                   const qb_int_source *file, uint32_t codec,
                                   uint64_t spacing, uint64_t max_output,
                                   uint32_t max_ratio);
qb_status qb_int_ckpt_record_read(qb_int_ckpt_build *b,
                                  const qb_int_source *file, uint8_t *dst,
                                  uint64_t n, uint64_t *got,
                                  const qb_int_tick *tick);
/* Output decoded so far; whether the end of the data was reached; the
 * codec read. */
uint64_t qb_int_ckpt_record_reached(const qb_int_ckpt_build *b);
int32_t qb_int_ckpt_record_done(const qb_int_ckpt_build *b);
uint32_t qb_int_ckpt_record_codec(const qb_int_ckpt_build *b);

/* A BGZF block list from bgzip's .gzi file (entry count, then pairs of
 * compressed and uncompressed offsets of every block but the first, all
 * uint64 little-endian), each entry checked against the block header and
 * ISIZE of `file`: QB_ERR_INVALID_DATA for a .gzi that is damaged or does
 * not fit the file. */
qb_status qb_int_ckpt_build_gzi(qb_int_ckpt_build *b, const uint8_t *gzi,
                                uint64_t size, const qb_int_source *file);

/* The stored form of the last index built: its size, and a copy. */
uint64_t qb_int_ckpt_build_size(const qb_int_ckpt_build *b);
void qb_int_ckpt_build_copy(const qb_int_ckpt_build *b, uint8_t *dst);

/* The .gzi form of an opened BGZF block list: with dst null only *size;
 * QB_ERR_UNSUPPORTED for an index of checkpoints. */
qb_status qb_int_ckpt_gzi(const qb_int_ckpt_index *ix, uint8_t *dst,
                          uint64_t *size);

/* Reading a range goes through the core's range reader with the index as
 * its checkpoint kind (qb_int_range_reader_open_checkpoints), and seeking
 * through its one way to an offset (qb_int_index_position), whose start
 * step is qb_int_ckpt_start_stream. */

/* ---- decoding on several threads ------------------------------------------- */

/* The output of a whole file, decoded span by span (from each checkpoint to
 * the next) on worker threads.  Each span is checked where it meets the
 * next one: there the decoder's check value and member output must be the
 * next checkpoint's (else QB_ERR_CHECKSUM, as the member's trailer would
 * say) and its output must fill the span exactly (else
 * QB_ERR_INVALID_DATA); a span that ends at a member start or at the end
 * of the file must end the member there, trailer checked.  The failure
 * reported is that of the first span that fails.  The source is read
 * under a lock: one FILE can serve every worker. */
typedef struct qb_int_ckpt_par qb_int_ckpt_par;

/* Receives the output in order; a failure stops the decoding with it. */
typedef qb_status (*qb_int_ckpt_sink)(void *context, const uint8_t *data,
                                      uint64_t n);

qb_status qb_int_ckpt_par_new(qb_int_ckpt_par **out);
/* Cancels running workers (waiting for them) and frees; null accepted. */
void qb_int_ckpt_par_free(qb_int_ckpt_par *p);

/* With dst non-null (ix->output_size bytes) the spans are decoded into it
 * at once; else in batches of two spans per thread, each batch handed to
 * sink.  `tick` is called while waiting and may not return (the owner then
 * frees `p`, which stops the workers first). */
qb_status qb_int_ckpt_par_decode(qb_int_ckpt_par *p,
                                 const qb_int_ckpt_index *ix,
                                 const qb_int_source *file, int32_t threads,
                                 uint8_t *dst, qb_int_ckpt_sink sink,
                                 void *sink_context, const qb_int_tick *tick);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_DEFLATE_CHECKPOINTS_H */
