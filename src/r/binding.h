/*
 * binding.h -- the R binding: the whole-buffer runner with its R-owned
 * streams and output blocks, the argument converters and result lists shared
 * by the routines, and the prototypes of every .Call routine.
 *
 * Everything here runs on R's main thread.  R errors and interrupts unwind
 * the C stack with a longjmp, so no function of the binding keeps an object
 * with a destructor, or heap memory that no R object owns, alive across a
 * call into R that can raise.
 */
#ifndef QUIBRA_R_BINDING_H
#define QUIBRA_R_BINDING_H

#include <R.h>
#include <Rinternals.h>

#include "core/quibra_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- whole-buffer runner (runner.cpp) ----------------------------------- */

/* One whole-buffer run, filled by the caller and only read by the runner. */
typedef struct qb_int_run_request {
  const uint8_t *input;    /* null only when input_size is 0                 */
  uint64_t input_size;
  int32_t encode;          /* non-zero: encode; 0: decode                     */
  uint32_t codec_id;
  int32_t level;           /* encoders; QB_LEVEL_DEFAULT for the default      */
  uint64_t max_output;     /* decoder options, as in qb_decoder_options       */
  uint32_t max_ratio;
  uint32_t flags;
  uint64_t expected_size;
  uint64_t chunk_size;     /* most input bytes handed over at once; > 0      */
  uint64_t output_step;    /* room offered to every process call; > 0        */
  uint64_t flush_interval; /* 0: never; n: QB_FLUSH on iterations n, 2n, ... */
  uint64_t max_window;     /* decoders: largest zstd window; 0 = the default  */
  int32_t threads;         /* encoders: zstd worker threads; 0 or 1 = none    */
} qb_int_run_request;

/* The growing output block of one run.  It lives in the caller's frame; the
 * block itself belongs to `owner` (an external pointer with a finalizer), so
 * an unwinding R call never leaks it.
 * Invariants: length <= capacity; while data is non-null the owner's address
 * is data. */
typedef struct qb_int_outbuf {
  SEXP owner;        /* from qb_int_outbuf_owner; protected by the caller */
  uint8_t *data;     /* heap block or null                                */
  uint64_t capacity; /* bytes allocated at data                           */
  uint64_t length;   /* bytes written at data                             */
  uint64_t consumed; /* input bytes the stream took (written by the run)  */
} qb_int_outbuf;

/* Creates the owner of outbuf's block (unarmed), stores it in outbuf->owner
 * and clears data, capacity and length.  The caller protects the result for
 * as long as it uses the record. */
SEXP qb_int_outbuf_owner(qb_int_outbuf *outbuf);

/* Disarms the owner and frees the block; length and consumed stay. */
void qb_int_outbuf_release(qb_int_outbuf *outbuf);

/* Drives one encoder or decoder over the whole input, appending everything
 * it produces to outbuf.  Returns QB_STREAM_END on success, otherwise the
 * failing status; the output produced before a failure stays in outbuf.
 * May unwind through R's interrupt check; the stream and the block are then
 * freed by their owners' finalizers. */
qb_status qb_int_run_whole(const qb_int_run_request *request,
                           qb_int_outbuf *outbuf);

/* Streams created by the runner and output blocks not yet freed. */
int32_t qb_int_stream_live_count(void);
int32_t qb_int_outbuf_live_count(void);

/* Finalizers of the owners: free what the pointer still holds, then clear
 * it (a second call finds nothing). */
void qb_int_outbuf_finalizer(SEXP owner);
void qb_int_encoder_finalizer(SEXP owner);
void qb_int_decoder_finalizer(SEXP owner);

/* ---- result lists and converters (whole.cpp) ----------------------------- */

/* list(status = <int>, bytes = <raw, `copy` bytes from `bytes`>,
 * output_bytes = <double count>).  Unprotected on return. */
SEXP qb_int_result_list(qb_status status, const uint8_t *bytes, uint64_t copy,
                        uint64_t count);
SEXP qb_int_result(qb_status status, const uint8_t *bytes, uint64_t n);
SEXP qb_int_result_count(qb_status status, uint64_t n);

/* Converters: write *out first, return 0 on success and 1 on refusal. */
int qb_int_level_from_sexp(SEXP x, int32_t *out);  /* NULL/empty: default  */
int qb_int_u64_from_real(double x, uint64_t *out); /* whole, 0..2^53       */
int qb_int_u32_from_int(int v, uint32_t *out);     /* not NA, >= 0         */
int qb_int_size_from_real(double x, uint64_t *out); /* 0..2^53, truncated  */

/* Tags of the external pointers that R objects of quibra hold (qb_dict,
 * stream objects).  A tag survives serialization, so a pointer handed back
 * is known by it before its address is used: any object may be forged. */
enum { QB_R_TAG_DICT = 0, QB_R_TAG_STREAM = 1 };
static inline SEXP qb_r_tag(int kind) {
  return Rf_install(kind == QB_R_TAG_DICT ? "quibra_dict" : "quibra_stream");
}
/* The address of x when it is an external pointer with the tag of `kind`;
 * null otherwise, and for a pointer restored from a serialization. */
static inline void *qb_r_pointer(SEXP x, int kind) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != qb_r_tag(kind))
    return NULL;
  return R_ExternalPtrAddr(x);
}

/* Argument checks shared by the routines; they raise an R error for values
 * of the wrong type, before any stream or buffer exists. */
void qb_int_check_raw(SEXP x, const char *what);
uint32_t qb_int_codec_id_from_sexp(SEXP codec);

/* Compress or decompress a raw vector as a whole; a result list. */
SEXP qb_int_r_whole(SEXP input, int32_t encode, SEXP codec, SEXP level,
                    double max_output, int max_ratio, uint32_t flags);

/* ---- .Call routines ------------------------------------------------------ */

/* whole.cpp */
SEXP quibra_compress(SEXP input, SEXP codec, SEXP level);
SEXP quibra_decompress(SEXP input, SEXP codec, SEXP max_output,
                       SEXP max_ratio);

/* introspect.cpp */
SEXP quibra_vendored(void);
SEXP quibra_all_status_strings(void);
SEXP quibra_abi_version(void);
SEXP quibra_codec_table(void);
SEXP quibra_codec_available(SEXP name);
SEXP quibra_status_codes(void);
SEXP quibra_registry_generation(void);
SEXP quibra_build_info(void);
SEXP quibra_detect(SEXP x);
SEXP quibra_detect_stream(SEXP x);
SEXP quibra_detect_file(SEXP path);
SEXP quibra_foreign_format(SEXP x);
SEXP quibra_file_names(void);
SEXP quibra_api_struct_size(void);
SEXP quibra_get_api_r(SEXP version);

/* diagnostics.cpp */
SEXP quibra_test_stream(SEXP input, SEXP codec, SEXP encode, SEXP chunk_size,
                        SEXP output_step, SEXP max_output, SEXP max_ratio,
                        SEXP flush_interval, SEXP level, SEXP reject_trailing,
                        SEXP concatenated, SEXP expected_size);
SEXP quibra_test_grow(SEXP overflow);
SEXP quibra_test_grow_edge(SEXP distance, SEXP extra);
SEXP quibra_test_encoder_reset(SEXP input, SEXP codec, SEXP first_level,
                               SEXP second_level);
SEXP quibra_test_decompress_one(SEXP input, SEXP codec, SEXP capacity,
                                SEXP expected_size);
SEXP quibra_test_compress_one(SEXP input, SEXP codec, SEXP level,
                              SEXP adjustment);
SEXP quibra_test_compress_bound(SEXP codec, SEXP level, SEXP size);
SEXP quibra_test_lz4b_ceilings(SEXP encode_ceiling, SEXP decode_ceiling);
SEXP quibra_test_deflate_slice(SEXP slice);
SEXP quibra_test_decoder_reset(SEXP first_input, SEXP second_input,
                               SEXP codec, SEXP max_output);
SEXP quibra_test_decoder_reset_codec(SEXP first_codec, SEXP second_codec);
SEXP quibra_test_vtable_levels(SEXP which);
SEXP quibra_test_outbuf_live(void);
SEXP quibra_test_stream_live(void);
SEXP quibra_test_sequence(SEXP input, SEXP codec, SEXP encode, SEXP steps,
                          SEXP max_output, SEXP max_ratio, SEXP flags,
                          SEXP expected_size, SEXP level);
SEXP quibra_test_info_short(SEXP codec, SEXP is_short);
SEXP quibra_test_api_table_identity(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_R_BINDING_H */
