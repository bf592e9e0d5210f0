/*
 * units/reader.h -- what a compressed frame or member declares, read from its
 * header (and, where the format gives no length, from its block structure)
 * without producing its content.  Each codec adapter inspects one frame at a
 * time; the caller walks the sequence.
 *
 * This header includes neither R's headers nor a codec library's.
 */
#ifndef QUIBRA_INSPECT_H
#define QUIBRA_INSPECT_H

#include "quibra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What kind of unit was found. */
enum {
  QB_INT_UNIT_FRAME = 0,     /* zstd or LZ4 frame                          */
  QB_INT_UNIT_SKIPPABLE = 1, /* skippable frame (zstd and LZ4 share it)    */
  QB_INT_UNIT_LEGACY = 2,    /* a frame of an old format version           */
  QB_INT_UNIT_MEMBER = 3,    /* gzip member                                */
  QB_INT_UNIT_STREAM = 4,    /* zlib or raw deflate stream                 */
  QB_INT_UNIT_OTHER = 5      /* a codec without a container                */
};

/* One frame or member.  Optional fields come with a has_ flag (0 or 1);
 * tri-state flags are -1 when the format does not say. */
typedef struct qb_int_unit_info {
  int32_t kind;            /* QB_INT_UNIT_*                                */
  qb_status problem;       /* QB_OK, or why the unit cannot be used:
                            * QB_ERR_TRUNCATED (the data ends inside it),
                            * QB_ERR_INVALID_DATA, QB_ERR_CHECKSUM (LZ4
                            * header checksum), QB_ERR_UNSUPPORTED (an old
                            * format version, a dictionary)              */
  int32_t complete;        /* 1 when size is the unit's exact length      */
  uint64_t size;           /* bytes of the unit, when complete            */
  int32_t has_content_size;
  uint64_t content_size;   /* declared decompressed size                  */
  int32_t has_window;
  uint64_t window_size;    /* bytes of history the decoder must keep      */
  int32_t has_block_size;
  uint64_t block_size;     /* largest block (LZ4)                         */
  int32_t has_output_bound;
  uint64_t output_bound;   /* most content its blocks allow, for a zstd
                            * frame that does not declare its size       */
  int32_t block_checksum;  /* -1, 0, 1                                    */
  int32_t content_checksum;/* -1, 0, 1                                    */
  int32_t has_dict_id;
  uint32_t dict_id;        /* dictionary the unit needs                   */
  int32_t has_mtime;
  uint32_t mtime;          /* gzip MTIME, seconds since 1970              */
  int32_t has_name;
  uint64_t name_offset;    /* gzip FNAME: bytes within the unit, without  */
  uint64_t name_len;       /* the terminating zero                        */
  int32_t has_comment;
  uint64_t comment_offset; /* gzip FCOMMENT, likewise                     */
  uint64_t comment_len;
} qb_int_unit_info;

/* Inspect the unit that begins at data (size bytes available from there).
 * The record is cleared first.  Returns QB_OK when the record was filled
 * (problems of the data are reported in info->problem), QB_ERR_MEMORY when
 * a working buffer could not be had, QB_ERR_INVALID_ARGUMENT for null
 * pointers. */
qb_status qb_int_inspect_zstd(const uint8_t *data, uint64_t size,
                              qb_int_unit_info *info);
qb_status qb_int_inspect_lz4_frame(const uint8_t *data, uint64_t size,
                                   qb_int_unit_info *info);
/* The deflate family inflates the body into a small scratch buffer, which
 * is discarded, to find where it ends: the cost of a decode without its
 * memory. */
qb_status qb_int_inspect_gzip(const uint8_t *data, uint64_t size,
                              qb_int_unit_info *info);
qb_status qb_int_inspect_zlib(const uint8_t *data, uint64_t size,
                              qb_int_unit_info *info);
qb_status qb_int_inspect_deflate_raw(const uint8_t *data, uint64_t size,
                                     qb_int_unit_info *info);

/* As qb_int_inspect_zstd for the frame at byte `at` of a source, which
 * may extend over at most `limit` bytes from there: its header and block
 * headers are read from the source, a few bytes at a time, never its
 * content.  The extent is measured by the block headers. */
struct qb_int_source;
qb_status qb_int_inspect_zstd_at(const struct qb_int_source *source,
                                 uint64_t at, uint64_t limit,
                                 qb_int_unit_info *info);
qb_status qb_int_inspect_lz4_frame_at(const struct qb_int_source *source,
                                      uint64_t at, uint64_t limit,
                                      qb_int_unit_info *info);
qb_status qb_int_inspect_gzip_at(const struct qb_int_source *source,
                                 uint64_t at, uint64_t limit,
                                 qb_int_unit_info *info);
qb_status qb_int_inspect_zlib_at(const struct qb_int_source *source,
                                 uint64_t at, uint64_t limit,
                                 qb_int_unit_info *info);
qb_status qb_int_inspect_deflate_raw_at(const struct qb_int_source *source,
                                        uint64_t at, uint64_t limit,
                                        qb_int_unit_info *info);

/* 1 when the bytes (at least 4) begin a skippable frame. */
int32_t qb_int_is_skippable(const uint8_t *data, uint64_t size);

/* The whole size of the BGZF block (blocked gzip) whose member header
 * begins at p, n bytes available: BSIZE + 1 of the BC subfield, wherever
 * it stands in the extra field; 0 when the header is no BGZF header, the
 * extra field or a subfield ends past the n bytes, or the size cannot hold
 * the header and trailer.  Reads only p[0, n). */
uint64_t qb_int_bgzf_block_size(const uint8_t *p, uint64_t n);

/* How a codec's data is inspected: `inspect` reads the unit at data;
 * `starts_unit` says whether the bytes after a unit begin another one (null:
 * the data is one unit, as zlib and raw deflate streams are). */
typedef struct qb_int_inspector {
  qb_status (*inspect)(const uint8_t *data, uint64_t size,
                       qb_int_unit_info *info);
  int32_t (*starts_unit)(const uint8_t *data, uint64_t size);
  /* The same record for the unit at byte `at` of a source, which may
   * extend over at most `limit` bytes from there: headers are read a few
   * bytes at a time, a deflate body a slice at a time, never whole. */
  qb_status (*inspect_at)(const struct qb_int_source *source, uint64_t at,
                          uint64_t limit, qb_int_unit_info *info);
} qb_int_inspector;

extern const qb_int_inspector qb_int_inspector_zstd;      /* frame/inspect.cpp */
extern const qb_int_inspector qb_int_inspector_lz4_frame; /* frame/inspect.cpp */
extern const qb_int_inspector qb_int_inspector_gzip;      /* deflate/inspect.cpp */
extern const qb_int_inspector qb_int_inspector_zlib;      /* deflate/inspect.cpp */
extern const qb_int_inspector qb_int_inspector_deflate_raw;
extern const qb_int_inspector qb_int_inspector_identity;  /* core/identity.cpp */

/* The inspector of a built-in codec (from the manifest) while the codec
 * registered under its id is the built-in one; else null. */
const qb_int_inspector *qb_int_inspector_for(uint32_t codec_id);

/* Called for each unit in order, with its offset; a status other than
 * QB_OK stops the walk with that status.  It may also never return (the
 * walk holds nothing of its own). */
typedef qb_status (*qb_int_unit_visit)(void *context, uint64_t offset,
                                       const qb_int_unit_info *info);

/* Walks the units of data[0, size) as codec_id lays them out, one after
 * another while each is complete and another begins after it.  A codec
 * without an inspector (lz4-block, codecs of other packages) gives one unit
 * of kind QB_INT_UNIT_OTHER that declares nothing.  *data_end: the end of
 * the last complete unit.  Returns QB_OK, an inspector's failure
 * (QB_ERR_MEMORY) or the visitor's status. */
qb_status qb_int_inspect_walk(uint32_t codec_id, const uint8_t *data,
                              uint64_t size, qb_int_unit_visit visit,
                              void *context, uint64_t *data_end);
/* The same walk over a source (a file read at offsets), each unit read by
 * its reader's inspect_at: the memory it takes does not grow with the
 * units. */
qb_status qb_int_inspect_walk_source(uint32_t codec_id,
                                     const struct qb_int_source *source,
                                     qb_int_unit_visit visit, void *context,
                                     uint64_t *data_end);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_INSPECT_H */
