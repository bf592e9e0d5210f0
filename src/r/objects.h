/*
 * objects.h -- .Call routines for R objects in compressed form
 * (serialize.cpp) and for inspecting compressed headers (info.cpp).
 */
#ifndef QUIBRA_R_OBJECTS_H
#define QUIBRA_R_OBJECTS_H

#include <R.h>
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* serialize.cpp: the serialization of object (R's XDR format when xdr is
 * TRUE, else its native one) compressed with codec at level (threads: zstd
 * workers, 1 for none; flags: the QB_ENCODE_* bits of the settings), as a
 * result list (status, bytes, output_bytes). */
SEXP quibra_serialize(SEXP object, SEXP codec, SEXP level, SEXP threads,
                      SEXP dict, SEXP xdr, SEXP flags);
/* serialize.cpp: the object stored in input.  Every failure is handed to
 * abort(status, output_bytes, reason), an R function that raises the error;
 * reason 0: the status says it, 1: decoded data follows the object,
 * 2: the decoded data ends inside the object; a fourth argument, a
 * string, is empty here.  max_window: the largest
 * zstd window in bytes, 0 for the default rule; threads: workers decoding
 * independent frames (1: none). */
SEXP quibra_unserialize(SEXP input, SEXP codec, SEXP max_output,
                        SEXP max_ratio, SEXP max_window, SEXP abort,
                        SEXP dict, SEXP threads);

/* serialize.cpp: as quibra_serialize, the compressed serialization written
 * to the file at path (created or truncated) in pieces; a result list
 * (status, no bytes, output_bytes: the bytes written), with an attribute
 * "io_error" (the text) when the file could not be written. */
SEXP quibra_save(SEXP object, SEXP path, SEXP codec, SEXP level, SEXP threads,
                 SEXP dict, SEXP xdr, SEXP flags);
/* serialize.cpp: as quibra_unserialize, the object read from the file at
 * path in pieces; abort gets a fourth argument, the text of a failure to
 * read the file (reason 3). */
SEXP quibra_read(SEXP path, SEXP codec, SEXP max_output, SEXP max_ratio,
                 SEXP max_window, SEXP abort, SEXP dict, SEXP threads);

/* info.cpp: the frames or members of input as read by codec, one column
 * per field plus "extent" (end of the last complete unit, input size, 1 when
 * the listing stopped at its row limit); an integer status when a working
 * buffer could not be had. */
SEXP quibra_info(SEXP input, SEXP codec);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_R_OBJECTS_H */
