/*
 * deflate.h -- internal header of the deflate family (deflate-raw, zlib,
 * gzip): the gzip member header parser and the one state record that every
 * encoder and decoder of the three codecs uses.
 *
 * zlib is driven for raw deflate only (window bits -15): the zlib header and
 * Adler-32 trailer and the gzip header and CRC-32/ISIZE trailer are written
 * and read here, never by zlib.
 */
#ifndef QUIBRA_DEFLATE_H
#define QUIBRA_DEFLATE_H

#include <zlib.h>

#include "core/quibra_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- gzip member header (gzip_header.cpp) ------------------------------ */

/* Parser states. */
enum {
  QB_GZH_FIXED = 0,   /* ID1 ID2 CM FLG MTIME(4) XFL OS */
  QB_GZH_XLEN = 1,    /* two bytes, least significant first */
  QB_GZH_EXTRA = 2,   /* XLEN bytes, skipped */
  QB_GZH_NAME = 3,    /* up to a zero byte */
  QB_GZH_COMMENT = 4, /* up to a zero byte */
  QB_GZH_HCRC = 5,    /* two bytes, least significant first */
  QB_GZH_COMPLETE = 6
};

/* FLG bits. */
#define QB_GZ_FTEXT 0x01u
#define QB_GZ_FHCRC 0x02u
#define QB_GZ_FEXTRA 0x04u
#define QB_GZ_FNAME 0x08u
#define QB_GZ_FCOMMENT 0x10u
#define QB_GZ_FRESERVED 0xE0u

/* Longest file name or comment accepted, without its terminating zero. */
#define QB_GZ_TEXT_MAX 65535u

/* Incremental parser of one member header.  Keeps counters only, never the
 * optional fields themselves, so its size is fixed whatever the header. */
typedef struct qb_int_gzip_header {
  uint32_t state;       /* QB_GZH_*                                         */
  uint8_t fixed[10];    /* the fixed part as read                           */
  uint64_t fixed_count; /* fixed-part bytes read, 0..10                     */
  uint8_t flg;          /* FLG, once accepted                               */
  uint16_t xlen;        /* XLEN, assembled least significant byte first     */
  uint64_t xlen_count;  /* XLEN bytes read, 0..2                            */
  uint64_t extra_count; /* extra-field bytes skipped                        */
  uint64_t text_len;    /* non-zero bytes of the current name or comment    */
  uint8_t hcrc[2];      /* header CRC bytes as read                         */
  uint64_t hcrc_count;  /* header CRC bytes read, 0..2                      */
  uint32_t crc;         /* CRC-32 of every byte fed except the CRC bytes    */
} qb_int_gzip_header;

/* Writes the fixed ten-byte header (no optional fields, no time stamp,
 * XFL 0, OS 255) at the start of buf. */
void qb_int_gzip_write_header(uint8_t *buf);

/* Clears a parser: every field zero, state QB_GZH_FIXED. */
void qb_int_gzip_header_init(qb_int_gzip_header *parser);

/* Feeds one header byte (the low eight bits of byte).  *done is set to 0 on
 * entry and to 1 when this byte completed the header; the next byte is the
 * first byte of the deflate data.  Returns QB_OK, QB_ERR_INVALID_DATA (bad
 * magic, method, reserved flag bit, over-long name or comment),
 * QB_ERR_CHECKSUM (header CRC) or QB_ERR_INTERNAL (fed after completion or
 * with a null argument).  After an error the parser is not fed again. */
qb_status qb_int_gzip_header_feed(qb_int_gzip_header *parser, int32_t byte,
                                  int32_t *done);

/* Whether bytes (n of them, at least 1) begin like a gzip member: 1F, then
 * 8B when there is a second byte (inflate.cpp). */
int32_t qb_int_gzip_prefix(const uint8_t *bytes, uint64_t n);

/* ---- the shared state record (deflate.cpp, inflate.cpp) ----------------- */

/* The highest level of the three codecs: libdeflate's 12 when it is linked
 * (the whole-buffer work then uses it; streams write 10 to 12 as 9), else
 * zlib's 9. */
#ifdef QB_HAVE_LIBDEFLATE
#define QB_DEFLATE_LEVEL_MAX 12
#else
#define QB_DEFLATE_LEVEL_MAX 9
#endif

/* The two zlib header bytes an encoder writes for a level. */
void qb_int_deflate_zlib_header(uint8_t *out, int32_t level);

/* Format kinds. */
enum { QB_DEFLATE_RAW = 0, QB_DEFLATE_ZLIB = 1, QB_DEFLATE_GZIP = 2 };

/* Phases. */
enum {
  QB_PHASE_HEADER = 0,
  QB_PHASE_BODY = 1,
  QB_PHASE_TRAILER = 2,
  QB_PHASE_MEMBER_END = 3, /* decoders only */
  QB_PHASE_DONE = 4
};

/* Bytes of output an encoder's flush step writes through `stage` when the
 * caller's window (or the slice) is smaller: zlib repeats its sync-flush
 * marker whenever a flush call ends with no output space left, so flush
 * steps need room for a whole marker to be able to finish. */
#define QB_DEFLATE_STAGE 16u

struct qb_int_deflate_state;

/* Checkpoint marks of a decoder (the checkpoint index, index.cpp): with
 * `marks` set, zlib stops at every deflate block boundary, and the decoder
 * says where decoding could resume.  `boundary` comes after a block that is
 * not the last of its stream, with io->src_pos the next input byte and
 * `bits` the bits of the byte before it still to decode; `member` comes
 * when another gzip member begins at io->src_pos. */
typedef struct qb_int_deflate_marks {
  void (*boundary)(void *context, const struct qb_int_deflate_state *st,
                   const qb_io *io, int32_t bits);
  void (*member)(void *context, const struct qb_int_deflate_state *st,
                 const qb_io *io);
  void *context;
} qb_int_deflate_marks;

typedef struct qb_int_deflate_state {
  z_stream stream;      /* raw deflate; only next/avail fields are used     */
  int32_t initialized;  /* the zlib stream must be ended on release         */
  int32_t encoder;      /* 1 encoder, 0 decoder                             */
  int32_t format;       /* QB_DEFLATE_*                                     */
  int32_t phase;        /* QB_PHASE_*                                       */
  int32_t level;        /* encoders: level in force, never QB_LEVEL_DEFAULT */
  uint8_t header[12];   /* encoder: bytes to write; zlib decoder: as read   */
  uint64_t header_len;  /* 0 raw, 2 zlib, 10 gzip                           */
  uint64_t header_pos;
  uint8_t trailer[8];   /* encoder: built at the end; decoder: as read      */
  uint64_t trailer_len; /* 0 raw, 4 zlib, 8 gzip                            */
  uint64_t trailer_pos;
  uint32_t check; /* Adler-32 (zlib) or CRC-32 (gzip) of the uncompressed data
                     of the current stream or member                          */
  uint64_t total; /* uncompressed bytes counted into check                  */
  qb_int_gzip_header gzip_header; /* gzip decoders                          */
  uint32_t flags;         /* decoder flags as last given; 0 for encoders    */
  uint8_t held_byte;      /* decoder: byte taken out by the end probe       */
  int32_t held;           /* held_byte is valid                             */
  int32_t held_end;       /* the deflate data ended with the held byte      */
  uint8_t stage[QB_DEFLATE_STAGE]; /* encoder: flush output not yet copied  */
  uint32_t stage_len;
  uint32_t stage_pos;
  int32_t stage_flushed; /* the flush behind the staged bytes is complete   */
  const qb_int_deflate_marks *marks; /* decoders: checkpoint marks, or null */
  struct qb_int_isal *isal; /* gzip decoders with ISA-L: its inflate state  */
} qb_int_deflate_state;

/* One zlib step of the body phase, shared by both directions: offers at most
 * one slice of the caller's input and output, folds the checksum, advances
 * the positions.  With stage non-null the output goes to that buffer
 * (stage_size bytes) instead of the caller's.  *progress receives whether
 * anything was consumed or produced.  Returns zlib's result code. */
int qb_int_deflate_step(qb_int_deflate_state *st, qb_io *io, int32_t mode,
                        uint8_t *stage, uint32_t stage_size,
                        int32_t *progress);

/* Status of a zlib result that is a failure (not Z_OK, Z_BUF_ERROR or
 * Z_STREAM_END). */
qb_status qb_int_deflate_map(int zret);

/* Folds n bytes into the record's checksum and total (zlib and gzip). */
void qb_int_deflate_fold(qb_int_deflate_state *st, const uint8_t *data,
                         uint64_t n);

/* The end of the deflate data: raw deflate goes to phase done and answers
 * QB_STREAM_END; zlib and gzip go to phase trailer and answer QB_OK (the
 * caller goes on). */
qb_status qb_int_deflate_data_end(qb_int_deflate_state *st);

/* Re-arms a decoder for a new stream or gzip member (zlib reset, fresh
 * checksum, header phase); flags are kept. */
qb_status qb_int_deflate_rearm_decoder(qb_int_deflate_state *st);

/* ISA-L's inflate for the body of gzip decoders (QB_HAVE_ISAL; inflate.cpp):
 * made with the decoder, re-armed with it, freed on release.  Without ISA-L
 * the state is never made and zlib decodes every body. */
qb_status qb_int_isal_new(qb_int_deflate_state *st);
void qb_int_isal_reset(qb_int_deflate_state *st);
void qb_int_isal_free(qb_int_deflate_state *st);
/* Starts ISA-L's inflate inside deflate data, after a block: `window` (size
 * bytes, at most 32 KiB) as its history and the `bits` low bits of value as
 * the first bits of input.  QB_ERR_UNSUPPORTED when the state has no ISA-L
 * inflate (the caller primes zlib's instead). */
qb_status qb_int_isal_prime(qb_int_deflate_state *st, const uint8_t *window,
                            uint32_t size, uint32_t bits, uint32_t value);

/* Decoder direction of the shared process operation (inflate.cpp). */
qb_status qb_int_deflate_decode(qb_int_deflate_state *st, qb_io *io,
                                int32_t mode);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_DEFLATE_H */
