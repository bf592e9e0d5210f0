// Header inspection for R: walks the frames or members of a compressed raw
// vector, or of a file read at offsets, with the adapters' unit readers and
// returns one column per field.  The rows (and the open file) belong to an
// external pointer, so an interrupt or a failed R allocation leaks
// nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/units/reader.h"
#include "r/binding.h"
#include "r/interrupt.h"
#include "r/objects.h"

namespace {

// More units than this are not listed (hostile data can hold one empty
// skippable frame every 8 bytes); the rest are walked and counted.
constexpr uint64_t kMaxRows = 1000000;

struct Row {
  uint64_t offset;
  qb_int_unit_info info;
};

struct Rows {
  Row *rows;
  uint64_t count;
  uint64_t capacity;
  qb_int_source file;  // a file walked at offsets (context null: none)
};

void rows_free(Rows *rows) {
  if (!rows) return;
  qb_int_source_file_close(&rows->file);
  std::free(rows->rows);
  std::free(rows);
}

void rows_finalizer(SEXP owner) {
  Rows *rows = static_cast<Rows *>(R_ExternalPtrAddr(owner));
  if (!rows) return;
  R_ClearExternalPtr(owner);
  rows_free(rows);
}

qb_status rows_append(Rows *rows, const Row &row) {
  if (rows->count == rows->capacity) {
    const uint64_t capacity = rows->capacity ? 2 * rows->capacity : 16;
    void *block = std::realloc(rows->rows, static_cast<size_t>(capacity) * sizeof(Row));
    if (!block) return QB_ERR_MEMORY;
    rows->rows = static_cast<Row *>(block);
    rows->capacity = capacity;
  }
  rows->rows[rows->count++] = row;
  return QB_OK;
}

// The walk's visitor: rows up to the limit, then counts; looks for
// interrupts between units (an unwind leaves the rows to their owner).
struct Walk {
  Rows *rows;
  uint64_t unlisted;      // units walked past the row limit
  int unlisted_complete;  // whether the last of them ends within the input
  qb_r_clock clock;
};

qb_status visit_unit(void *context, uint64_t offset,
                     const qb_int_unit_info *info) {
  Walk *w = static_cast<Walk *>(context);
  if (w->rows->count < kMaxRows) {
    Row row;
    row.offset = offset;
    row.info = *info;
    const qb_status s = rows_append(w->rows, row);
    if (s != QB_OK) return s;
  } else {
    ++w->unlisted;
    w->unlisted_complete = info->complete;
  }
  qb_r_clock_check(&w->clock, nullptr, nullptr);
  return QB_OK;
}

// A gzip file name or comment at byte `at` of the input (in memory, or in
// the file, read into a buffer while R makes the string).
SEXP text_of(Rows *rows, const uint8_t *data, uint64_t at, uint64_t len) {
  if (data)
    return Rf_mkCharLenCE(reinterpret_cast<const char *>(data + at),
                          static_cast<int>(len), CE_LATIN1);
  static char buffer[65536];  // names and comments are at most 65535 bytes
  if (len > sizeof buffer ||
      rows->file.read(rows->file.context, at, reinterpret_cast<uint8_t *>(buffer),
                      len) != QB_OK)
    return NA_STRING;
  return Rf_mkCharLenCE(buffer, static_cast<int>(len), CE_LATIN1);
}

}  // namespace

extern "C" {

// input: a raw vector, or a file's path (one string: a regular file, read
// at offsets; QB_ERR_INVALID_ARGUMENT when it cannot be opened so).
SEXP quibra_info(SEXP input, SEXP codec) {
  const bool path = TYPEOF(input) == STRSXP;
  if (!path) qb_int_check_raw(input, "the input");
  const uint32_t id = qb_int_codec_id_from_sexp(codec);

  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, rows_finalizer, TRUE);
  Rows *rows = static_cast<Rows *>(std::calloc(1, sizeof(Rows)));
  if (!rows) Rf_error("%s", "quibra: out of memory");
  R_SetExternalPtrAddr(owner, rows);
  if (path && (XLENGTH(input) != 1 || STRING_ELT(input, 0) == NA_STRING ||
               qb_int_source_file_open(
                   R_ExpandFileName(Rf_translateChar(STRING_ELT(input, 0))),
                   &rows->file) != QB_OK)) {
    R_ClearExternalPtr(owner);
    rows_free(rows);
    Rf_unprotect(1);
    return Rf_ScalarInteger(QB_ERR_INVALID_ARGUMENT);
  }
  const uint64_t n = path ? rows->file.size
                          : static_cast<uint64_t>(Rf_xlength(input));
  const uint8_t *data = !path && n ? RAW(input) : nullptr;

  Walk walk = {rows, 0, 1, {}};
  qb_r_clock_start(&walk.clock);
  uint64_t data_end = 0;
  const qb_status failed =
      path ? qb_int_inspect_walk_source(id, &rows->file, visit_unit, &walk,
                                        &data_end)
           : qb_int_inspect_walk(id, data, n, visit_unit, &walk, &data_end);
  const uint64_t unlisted = walk.unlisted;
  const int unlisted_complete = walk.unlisted_complete;
  if (failed != QB_OK) {
    R_ClearExternalPtr(owner);
    rows_free(rows);
    Rf_unprotect(1);
    return Rf_ScalarInteger(failed);
  }

  const R_xlen_t count = static_cast<R_xlen_t>(rows->count);
  static const char *const kNames[] = {
      "offset", "kind", "problem", "complete", "size", "content_size",
      "window_size", "block_size", "block_checksum", "content_checksum",
      "dictionary_id", "mtime", "name", "comment"};
  const int ncol = sizeof(kNames) / sizeof(kNames[0]);
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, ncol + 1));
  const SEXPTYPE types[] = {REALSXP, INTSXP,  INTSXP,  LGLSXP,  REALSXP,
                            REALSXP, REALSXP, REALSXP, LGLSXP,  LGLSXP,
                            REALSXP, REALSXP, STRSXP,  STRSXP};
  SEXP cols[sizeof(types) / sizeof(types[0])];
  for (int j = 0; j < ncol; ++j) {
    cols[j] = Rf_allocVector(types[j], count);
    SET_VECTOR_ELT(result, j, cols[j]);
  }
  for (R_xlen_t i = 0; i < count; ++i) {
    const Row &r = rows->rows[i];
    const qb_int_unit_info &u = r.info;
    REAL(cols[0])[i] = static_cast<double>(r.offset);
    INTEGER(cols[1])[i] = u.kind;
    INTEGER(cols[2])[i] = u.problem;
    LOGICAL(cols[3])[i] = u.complete ? TRUE : FALSE;
    REAL(cols[4])[i] = u.complete ? static_cast<double>(u.size) : NA_REAL;
    REAL(cols[5])[i] = u.has_content_size ? static_cast<double>(u.content_size) : NA_REAL;
    REAL(cols[6])[i] = u.has_window ? static_cast<double>(u.window_size) : NA_REAL;
    REAL(cols[7])[i] = u.has_block_size ? static_cast<double>(u.block_size) : NA_REAL;
    LOGICAL(cols[8])[i] = u.block_checksum < 0 ? NA_LOGICAL : u.block_checksum;
    LOGICAL(cols[9])[i] = u.content_checksum < 0 ? NA_LOGICAL : u.content_checksum;
    REAL(cols[10])[i] = u.has_dict_id ? static_cast<double>(u.dict_id) : NA_REAL;
    REAL(cols[11])[i] = u.has_mtime ? static_cast<double>(u.mtime) : NA_REAL;
    // gzip texts are ISO 8859-1 by definition.
    SET_STRING_ELT(cols[12], i,
                   u.has_name ? text_of(rows, data, r.offset + u.name_offset,
                                        u.name_len)
                              : NA_STRING);
    SET_STRING_ELT(cols[13], i,
                   u.has_comment
                       ? text_of(rows, data, r.offset + u.comment_offset,
                                 u.comment_len)
                       : NA_STRING);
  }
  // data_end, the input's size, the units past the row limit, and whether
  // the last of those is complete.
  SEXP extra = Rf_allocVector(REALSXP, 4);
  SET_VECTOR_ELT(result, ncol, extra);
  REAL(extra)[0] = static_cast<double>(data_end);
  REAL(extra)[1] = static_cast<double>(n);
  REAL(extra)[2] = static_cast<double>(unlisted);
  REAL(extra)[3] = unlisted_complete;
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncol + 1));
  for (int j = 0; j < ncol; ++j) SET_STRING_ELT(names, j, Rf_mkChar(kNames[j]));
  SET_STRING_ELT(names, ncol, Rf_mkChar("extent"));
  Rf_setAttrib(result, R_NamesSymbol, names);

  R_ClearExternalPtr(owner);
  rows_free(rows);
  Rf_unprotect(3);
  return result;
}

}  // extern "C"
