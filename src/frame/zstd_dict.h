// Digested zstd dictionaries, for the zstd adapter (zstd.cpp) only: the
// public side of a dictionary is qb_int_zdict in quibra_int.h.
#ifndef QUIBRA_FRAME_ZSTD_DICT_H
#define QUIBRA_FRAME_ZSTD_DICT_H

#include <zstd.h>

#include "core/quibra_int.h"

// The digested compression dictionary for a level (QB_LEVEL_DEFAULT: the
// default level), made on first use and kept with the dictionary; null when
// out of memory or the level is out of range.
ZSTD_CDict *qb_zdict_cdict(qb_int_zdict *d, int32_t level);
// The digested decompression dictionary, made with the dictionary.
ZSTD_DDict *qb_zdict_ddict(const qb_int_zdict *d);
/* The dictionary's bytes, for a context that loads them itself. */
const uint8_t *qb_zdict_bytes(const qb_int_zdict *d, uint64_t *size);

#endif
