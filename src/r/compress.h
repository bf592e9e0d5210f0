/*
 * compress.h -- the routines behind qb_compress(), qb_decompress() and their
 * batch forms (compress.cpp).  Each returns R's NULL when the R function must
 * check the arguments itself.
 */
#ifndef QUIBRA_R_COMPRESS_H
#define QUIBRA_R_COMPRESS_H

#include <R.h>
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each routine checks its arguments once (r/args.h) and returns, when one
 * is refused, the reason list (arg, problem, codec, lo, hi, default) instead
 * of a result. */
/* The compressed raw vector, or list(status, bytes, output_bytes) of the
 * runner when compression failed.  threads: zstd worker threads, 1 for
 * none. */
SEXP quibra_r_compress(SEXP x, SEXP codec, SEXP level, SEXP threads,
                       SEXP frame_size, SEXP dict, SEXP checksum);
/* The decompressed raw vector, or the runner's failure list (status,
 * bytes, output_bytes).  trailing: "error" or "ignore" (or the default
 * vector of both); concatenated: TRUE or FALSE; max_ratio is judged on the
 * whole input; max_window: NULL or the largest zstd window in bytes (1024
 * to 2^31). */
SEXP quibra_r_decompress(SEXP x, SEXP codec, SEXP max_output, SEXP max_ratio,
                         SEXP expected_size, SEXP trailing, SEXP concatenated,
                         SEXP max_window, SEXP threads, SEXP dict);
/* A list with one result as above per element; NULL for elements that are
 * not raw vectors, a reason for one whose format "auto" did not detect. */
SEXP quibra_r_compress_each(SEXP x, SEXP codec, SEXP level, SEXP threads,
                            SEXP dict, SEXP checksum);
SEXP quibra_r_decompress_each(SEXP x, SEXP codec, SEXP max_output,
                              SEXP max_ratio, SEXP expected_size,
                              SEXP trailing, SEXP concatenated,
                              SEXP max_window, SEXP dict);
/* Test hooks. */
SEXP quibra_r_test_unwind_after(SEXP n);
SEXP quibra_r_blocks_live(void);

/* Seekable inputs (r/frames.cpp). */
SEXP quibra_r_read_range(SEXP x, SEXP offset, SEXP length,
                         SEXP max_output);
SEXP quibra_r_frames(SEXP x);
/* Checkpoint indexes (r/index.cpp). */
SEXP quibra_r_index_build(SEXP x, SEXP codec, SEXP spacing, SEXP gzi);
SEXP quibra_r_index_check(SEXP index, SEXP x);
SEXP quibra_r_index_gzi(SEXP index, SEXP x);
SEXP quibra_r_index_read(SEXP x, SEXP index, SEXP offset, SEXP length);
SEXP quibra_r_index_decode(SEXP x, SEXP index, SEXP threads, SEXP max_output,
                           SEXP max_ratio);
SEXP quibra_r_index_decode_file(SEXP input, SEXP output, SEXP index,
                                SEXP threads, SEXP max_output, SEXP max_ratio);
SEXP quibra_r_test_zstd_stable(SEXP on);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_R_COMPRESS_H */
