/*
 * units/index.h -- sources, the index of three kinds and the one way to an offset
 * (prefix qb_int_).  Part of the internal interface: quibra_int.h brings it
 * in where these declarations stand in the order of the subsystems, so this
 * header may be included on its own or through quibra_int.h alike.
 */
#include "core/quibra_int.h"

#ifndef QUIBRA_CORE_UNITS_INDEX_H
#define QUIBRA_CORE_UNITS_INDEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- seekable inputs (units/index.cpp) ------------------------------------ */

/* Where input bytes come from: read(context, offset, dst, n) reads exactly
 * n bytes at offset (offset + n <= size). */
typedef struct qb_int_source {
  qb_status (*read)(void *context, uint64_t offset, uint8_t *dst, uint64_t n);
  uint64_t size;
  void *context;
} qb_int_source;

/* A source over memory; `holder` is room for a pointer that lives as long
 * as the source. */
qb_int_source qb_int_source_memory(const uint8_t *data, uint64_t size,
                                   void *holder);
/* A file opened for reading (QB_ERR_INVALID_ARGUMENT when it cannot be; a failed read is QB_ERR_TRUNCATED); closed by
 * qb_int_source_file_close. */
qb_status qb_int_source_file_open(const char *path, qb_int_source *out);
void qb_int_source_file_close(qb_int_source *source);

/* qb_int_detect over a source: the content of leading skippable frames is
 * passed over by their sizes, never read.  Statuses as qb_int_detect, and
 * the source's own read failures. */
qb_status qb_int_detect_source(const qb_int_source *source, uint32_t *id);
/* A source over a file the caller holds open for reading (a FILE *), of
 * the file's size now; its reads move the file's position; the caller
 * closes the file (not qb_int_source_file_close). */
qb_status qb_int_source_file_held(void *file, qb_int_source *out);
/* Moves an open file (a FILE *) to offset: QB_OK, else QB_ERR_TRUNCATED. */
qb_status qb_int_file_seek(void *file, uint64_t offset);
/* The position of an open file (a FILE *): QB_OK, else QB_ERR_TRUNCATED. */
qb_status qb_int_file_tell(void *file, uint64_t *offset);

/* One frame of a seekable input: compressed and uncompressed offsets and
 * sizes. */
typedef struct qb_int_frame_entry {
  uint64_t c_off;
  uint64_t c_size;
  uint64_t d_off;
  uint64_t d_size;
} qb_int_frame_entry;

/* Called for each frame in order; non-zero stops the walk. */
typedef int (*qb_int_frame_visit)(void *context,
                                  const qb_int_frame_entry *frame);

/* The index of a seekable input: what kind of list it is and, once
 * opened, how many units it lists and the output they claim.  Entries are
 * checked against their units' own headers as they are first used;
 * `checked` counts those checked so far, from the first (a plain record:
 * the caller may keep it between calls on the same input). */
#define QB_INT_INDEX_SEEK_TABLE 1  /* zstd frames, seek table at the end  */
#define QB_INT_INDEX_BGZF 2        /* BGZF blocks, listed by their headers */
#define QB_INT_INDEX_CHECKPOINTS 3 /* checkpoints of a deflate stream, in an
                                      index from outside the input
                                      (deflate/checkpoints.h)             */
struct qb_int_ckpt_index;
typedef struct qb_int_index {
  int32_t kind;      /* QB_INT_INDEX_*, 0 when none                        */
  uint32_t codec;    /* the codec the units are written in                 */
  int32_t open;
  uint64_t units;    /* entries listed                                     */
  uint64_t claimed;  /* output the entries claim (unchecked)               */
  uint64_t checked;  /* entries checked against their units                */
  uint64_t entry;    /* seek table: bytes per entry, first entry, bytes of */
  uint64_t table;    /* the frames before the table                        */
  uint64_t data;
  const struct qb_int_ckpt_index *ckpt; /* checkpoints: the opened index,
                                           the caller's, checked against
                                           the input when opened         */
} qb_int_index;

/* An index of checkpoints (opened by qb_int_ckpt_open against the same
 * input, and living as long as `index`) as an index of this layer: its
 * units are the spans from one checkpoint to the next, and positioning
 * starts the decoder at the checkpoint. */
void qb_int_index_open_checkpoints(qb_int_index *index,
                                   const struct qb_int_ckpt_index *ckpt);

/* Opens the index of a source: QB_OK; QB_ERR_UNSUPPORTED when the input
 * carries none; QB_ERR_INVALID_DATA for an index that cannot be right
 * (the whole list is judged here, before any entry is used). */
qb_status qb_int_index_open(const qb_int_source *source, qb_int_index *index);
/* Visits the entries in order, as listed (unchecked). */
qb_status qb_int_index_visit(const qb_int_source *source,
                             const qb_int_index *index,
                             qb_int_frame_visit visit, void *context);
/* As qb_int_index_visit, each entry checked against its unit before it is
 * visited: QB_ERR_INVALID_DATA at the first that the unit contradicts. */
qb_status qb_int_index_visit_checked(const qb_int_source *source,
                                     qb_int_index *index,
                                     qb_int_frame_visit visit, void *context);
/* The unit holding output byte `offset` (units of no output passed over),
 * every entry up to it checked.  At or past the end of the output, *unit
 * is empty (both sizes 0), c_off the end of the units, d_off the output
 * size. */
qb_status qb_int_index_locate(const qb_int_source *source, qb_int_index *index,
                              uint64_t offset, qb_int_frame_entry *unit);

/* Input of a stream decoding a source forward: data[pos, len) are source
 * bytes that end before source byte `next`, where reading goes on. */
typedef struct qb_int_in_window {
  uint8_t *data;
  uint64_t cap;
  uint64_t len;
  uint64_t pos;
  uint64_t next;
} qb_int_in_window;

/* What positioning needs besides the stream it positions: the index of the
 * source, a stream and window of its own that decode one unit alone to
 * check its entry, and room for output that is dropped.  Owned by the
 * caller (a connection, a range reader) so that an unwinding check leaves
 * nothing without an owner; zeroed, then qb_int_seeker_init. */
typedef struct qb_int_seeker {
  qb_int_index index;
  qb_int_stream check;
  qb_int_in_window check_in;
  uint8_t *scratch;
  uint64_t scratch_cap;
  int32_t moved;  /* the last position closed the caller's stream */
} qb_int_seeker;
/* QB_OK, or QB_ERR_MEMORY (the seeker may then be freed). */
qb_status qb_int_seeker_init(qb_int_seeker *seeker);
void qb_int_seeker_free(qb_int_seeker *seeker);

/* The one way to an uncompressed offset of a seekable source: locates the
 * unit holding it (entries up to it checked; one that does not declare
 * its unit's output size is decoded once, alone, and must give it),
 * opens `stream` with `settings` at the unit's compressed offset and
 * decodes forward, dropping the output before the offset, in the memory of
 * the window and seeker.  seeker->index is opened at the first call.
 * Until the unit is found and checked, neither `stream` nor `in` is
 * touched: a refused position leaves the caller's stream as it was; then
 * the stream is closed and opened again.  On return the stream reads on
 * from the window and then the source at in->next.  At or past the end,
 * unit->d_size is 0 and the stream stays closed.  tick (optional) runs
 * between steps and may stop the work with its status or not return. */
qb_status qb_int_index_position(const qb_int_source *source,
                                qb_int_seeker *seeker, uint64_t offset,
                                qb_int_stream *stream,
                                const qb_int_stream_settings *settings,
                                qb_int_in_window *in, const qb_int_tick *tick,
                                qb_int_frame_entry *unit);
/* The bytes of output [offset, offset + length) that exist, from checked
 * entries only (those whose output begins before the end of the range;
 * units that do not declare their size decoded alone to check them). */
qb_status qb_int_index_size(const qb_int_source *source, qb_int_seeker *seeker,
                            uint64_t offset, uint64_t length,
                            const qb_int_tick *tick, uint64_t *n);
/* Reads on from a positioned stream: up to n bytes into dst, *got fewer
 * only at the end of the data. */
qb_status qb_int_index_read(const qb_int_source *source, qb_int_stream *stream,
                            qb_int_in_window *in, const qb_int_tick *tick,
                            uint8_t *dst, uint64_t n, uint64_t *got);
/* The index of a seekable stream the caller holds open at `source`,
 * opened once into seeker->index. */
qb_status qb_int_seeker_index(const qb_int_source *source,
                              qb_int_seeker *seeker);

/* A range of a seekable input read through the above, its source, index,
 * stream and buffers in one record that one free releases (an R caller's
 * cleanup). */
typedef struct qb_int_range_reader qb_int_range_reader;
qb_int_range_reader *qb_int_range_reader_new(void);
void qb_int_range_reader_free(qb_int_range_reader *reader);
/* Opens data[0, size), or the file at path when path is not null (only a
 * regular file: QB_ERR_INVALID_ARGUMENT otherwise, without waiting), and
 * its index. */
/* As qb_int_range_reader_open, through a checkpoint index (its stored
 * form, `size` bytes, which must outlive the reader), checked against the
 * input: the failures of qb_int_ckpt_open. */
qb_status qb_int_range_reader_open_checkpoints(qb_int_range_reader *reader,
                                               const uint8_t *data,
                                               uint64_t size, const char *path,
                                               const uint8_t *index,
                                               uint64_t index_size);
qb_status qb_int_range_reader_open(qb_int_range_reader *reader,
                                   const uint8_t *data, uint64_t size,
                                   const char *path);
uint32_t qb_int_range_reader_codec(const qb_int_range_reader *reader);
/* As qb_int_index_size. */
qb_status qb_int_range_reader_size(qb_int_range_reader *reader,
                                   uint64_t offset, uint64_t length,
                                   const qb_int_tick *tick, uint64_t *n);
/* Exactly n bytes of output from offset into dst (n from
 * qb_int_range_reader_size): QB_ERR_INVALID_DATA when the data ends
 * first. */
qb_status qb_int_range_reader_read(qb_int_range_reader *reader,
                                   uint64_t offset, uint8_t *dst, uint64_t n,
                                   const qb_int_tick *tick);

/* Opens the index and walks its entries checked (*codec: the units'
 * codec): QB_ERR_UNSUPPORTED for an input without an index;
 * QB_ERR_INVALID_DATA for an index or entry that cannot be right. */
qb_status qb_int_frames_visit(const qb_int_source *source, uint32_t *codec,
                              qb_int_frame_visit visit, void *context);
/* Opens the index and locates (qb_int_index_locate). */
qb_status qb_int_frames_locate(const qb_int_source *source, uint64_t offset,
                               uint32_t *codec, qb_int_frame_entry *frame);
/* Opens the index and checks every entry. */
qb_status qb_int_frames_verify(const qb_int_source *source);
/* With dst null, *out_length: the bytes of [offset, offset + length) that
 * exist; else exactly `length` of them (as the first call gave) into dst,
 * decoded forward from the unit holding offset. */
qb_status qb_int_frames_range(const qb_int_source *source, uint64_t offset,
                              uint64_t length, uint8_t *dst,
                              uint64_t *out_length);


#ifdef __cplusplus
}
#endif

#endif /* QUIBRA_CORE_UNITS_INDEX_H */
