/*
 * bytes.h -- little-endian fields and the magic numbers that frame
 * formats share, read in one place by every unit reader, walker and
 * writer.  No library header, no R header.
 */
#ifndef QUIBRA_BYTES_H
#define QUIBRA_BYTES_H

#include <stdint.h>

#define QB_INT_MAGIC_ZSTD 0xFD2FB528u
#define QB_INT_MAGIC_LZ4_FRAME 0x184D2204u
#define QB_INT_MAGIC_LZ4_LEGACY 0x184C2102u
/* Skippable frames (zstd and LZ4 share them): 0x184D2A50 to 0x184D2A5F. */
#define QB_INT_MAGIC_SKIPPABLE 0x184D2A50u
#define QB_INT_MAGIC_SKIPPABLE_MASK 0xFFFFFFF0u
/* The zstd seek table: a skippable frame of this magic at the end, whose
 * footer ends with QB_INT_MAGIC_SEEK_TABLE. */
#define QB_INT_MAGIC_SEEK_FRAME 0x184D2A5Eu
#define QB_INT_MAGIC_SEEK_TABLE 0x8F92EAB1u

/* The n (at most 8) bytes at p as a little-endian number. */
static inline uint64_t qb_int_le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

static inline uint32_t qb_int_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

static inline void qb_int_put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* Whether the first n bytes at p (n up to 4; more are ignored) may begin a
 * skippable frame: with n >= 4, whether they do. */
static inline int qb_int_skippable_prefix(const uint8_t *p, uint64_t n) {
  static const uint8_t tail[3] = {0x2A, 0x4D, 0x18};
  if (n == 0) return 1;
  if ((p[0] & 0xF0) != 0x50) return 0;
  for (uint64_t i = 1; i < n && i < 4; ++i)
    if (p[i] != tail[i - 1]) return 0;
  return 1;
}

/* 1 when the bytes (at least 4) begin a skippable frame. */
static inline int qb_int_skippable(const uint8_t *p, uint64_t n) {
  return p && n >= 4 && qb_int_skippable_prefix(p, 4);
}

#endif /* QUIBRA_BYTES_H */
