// R's non-API connection calls, and nothing else (see rconnections.h).
#include "r/rconnections.h"

// The object comes back unprotected; the caller must protect it before R allocates again.
SEXP qb_r_connection_new(const char *description, const char *mode,
                         const char *class_name, Rconnection *out) {
  return R_new_custom_connection(description, mode, class_name, out);
}

Rconnection qb_r_connection_get(SEXP connection) {
  return R_GetConnection(connection);
}

// An unopened connection raises an R error, which unwinds past the caller.
size_t qb_r_connection_read(Rconnection con, void *buf, size_t n) {
  return R_ReadConnection(con, buf, n);
}

// R's prototype takes a non-const buffer, hence the cast.
size_t qb_r_connection_write(Rconnection con, const void *buf, size_t n) {
  return R_WriteConnection(con, const_cast<void *>(buf), n);
}
