/*
 * stream.h -- long-lived streams driven from R: the stream objects of
 * qb_encoder()/qb_decoder(), the compressed connections and the file
 * commands share the core's stream record and pump (src/core/stream.cpp).
 *
 * A stream record is plain heap memory owned by an R object with a
 * finalizer (an external pointer, or a connection of R's table), so an R
 * error or an interrupt in the middle of a call never leaks it.  Nothing in
 * here keeps an object with a destructor alive across a call into R.
 */
#ifndef QUIBRA_R_STREAM_H
#define QUIBRA_R_STREAM_H

#include "r/binding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings of a stream, read from the options list that the R functions
 * build in one place (R/stream.R, qb_stream_settings()).  The stream record
 * itself, its detection and the loop that drives it live in the core
 * (qb_int_stream, qb_int_pump_run); this side keeps only R's ownership. */
typedef qb_int_stream_settings qb_r_settings;

/* Fills settings from the options list; 0 on success, 1 on a bad value. */
int qb_r_settings_from_list(SEXP options, qb_r_settings *out);

/* Live native stream records of stream objects, connections and file
 * commands, for the leak tests. */
extern int32_t qb_r_stream_live;
extern int32_t qb_r_connection_live;

/* .Call routines */
SEXP quibra_stream_new(SEXP options);
SEXP quibra_stream_process(SEXP stream, SEXP input, SEXP finish);
SEXP quibra_stream_info(SEXP stream);
SEXP quibra_test_binding_live(void);
SEXP quibra_file_run(SEXP input, SEXP output, SEXP options, SEXP progress);
SEXP quibra_file_kind(SEXP path);
SEXP quibra_connection_file(SEXP description, SEXP mode, SEXP options,
                            SEXP write_options, SEXP encoding);
SEXP quibra_connection_wrap(SEXP con, SEXP mode, SEXP options,
                            SEXP write_options);
SEXP quibra_connection_set_index(SEXP con, SEXP index);
SEXP quibra_connection_index(SEXP con);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_R_STREAM_H */
