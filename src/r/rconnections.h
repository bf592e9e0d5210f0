/*
 * rconnections.h -- the one place where quibra reaches R's interface for new
 * connection classes, which R documents as subject to change (version 1 of
 * R_ext/Connections.h).  The connection record's layout comes from R's
 * header; the four calls go through the wrappers of rconnections.cpp, so the
 * day R changes them there is one file to look at.
 */
#ifndef QUIBRA_R_RCONNECTIONS_H
#define QUIBRA_R_RCONNECTIONS_H

#include <stddef.h>

#include <R.h>
#include <Rinternals.h>

// The connection header names two fields with C++ keywords.
// clang-format off
#define class class_name
#define private private_ptr
#include <R_ext/Connections.h>
#undef class
#undef private
// clang-format on

#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "quibra's connections need version 1 of R's connection interface"
#endif

/* A new connection of class `class_name`: the R object, and its record in
 * *out. */
SEXP qb_r_connection_new(const char *description, const char *mode,
                         const char *class_name, Rconnection *out);
/* The record of a connection object (raises an R error for anything
 * else). */
Rconnection qb_r_connection_get(SEXP connection);
/* Reads up to n bytes; the number read, 0 at the end. */
size_t qb_r_connection_read(Rconnection con, void *buf, size_t n);
/* Writes n bytes; the number written. */
size_t qb_r_connection_write(Rconnection con, const void *buf, size_t n);

#endif /* QUIBRA_R_RCONNECTIONS_H */
