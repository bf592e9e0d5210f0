// Header inspection for R: walks the frames or members of a compressed raw
// vector with the adapters' inspectors and returns one column per field.
// The rows gather in a heap array owned by an external pointer, so an
// interrupt or a failed R allocation leaks nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/inspect.h"
#include "r/binding.h"
#include "r/interrupt.h"
#include "r/objects.h"

namespace {

// More units than this are not listed (hostile data can hold one empty
// skippable frame every 8 bytes).
constexpr uint64_t kMaxRows = 1000000;

struct Row {
  uint64_t offset;
  qb_int_unit_info info;
};

struct Rows {
  Row *rows;
  uint64_t count;
  uint64_t capacity;
};

void rows_free(Rows *rows) {
  if (!rows) return;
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

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Whether the bytes at data can begin another unit of the codec.
bool unit_follows(uint32_t id, const uint8_t *data, uint64_t size) {
  if (id == QB_CODEC_GZIP) return size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
  if (size < 4) return false;
  if (qb_int_is_skippable(data, size)) return true;
  const uint32_t magic = le32(data);
  if (id == QB_CODEC_ZSTD)
    return magic == 0xFD2FB528u || ((magic & 0xFFFFFF00u) == 0xFD2FB500u &&
                                    (data[0] == 0x1E || (data[0] >= 0x22 && data[0] <= 0x27)));
  return magic == 0x184D2204u || magic == 0x184C2102u;
}

}  // namespace

extern "C" {

SEXP quibra_info(SEXP input, SEXP codec) {
  qb_int_check_raw(input, "the input");
  const uint32_t id = qb_int_codec_id_from_sexp(codec);
  const uint64_t n = static_cast<uint64_t>(Rf_xlength(input));
  const uint8_t *data = n ? RAW(input) : nullptr;

  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, rows_finalizer, TRUE);
  Rows *rows = static_cast<Rows *>(std::calloc(1, sizeof(Rows)));
  if (!rows) Rf_error("%s", "quibra: out of memory");
  R_SetExternalPtrAddr(owner, rows);

  uint64_t pos = 0;
  uint64_t data_end = 0;
  int more = 0;
  qb_r_clock clock;
  qb_r_clock_start(&clock);
  qb_status failed = QB_OK;
  while (pos < n) {
    Row row;
    std::memset(&row, 0, sizeof(row));
    row.offset = pos;
    qb_int_unit_info *info = &row.info;
    const uint8_t *at = data + pos;
    const uint64_t left = n - pos;
    qb_status s = QB_OK;
    bool single = false;
    switch (id) {
      case QB_CODEC_ZSTD: s = qb_int_inspect_zstd(at, left, info); break;
      case QB_CODEC_LZ4_FRAME: s = qb_int_inspect_lz4_frame(at, left, info); break;
      case QB_CODEC_GZIP: s = qb_int_inspect_gzip(at, left, info); break;
      case QB_CODEC_ZLIB: s = qb_int_inspect_zlib(at, left, info); single = true; break;
      case QB_CODEC_DEFLATE_RAW:
        s = qb_int_inspect_deflate_raw(at, left, info);
        single = true;
        break;
      default:
        // identity, lz4-block and codecs of other packages: the whole input
        // is one unit that declares nothing (identity: its content is itself).
        info->kind = QB_INT_UNIT_OTHER;
        info->problem = QB_OK;
        info->complete = 1;
        info->size = left;
        info->block_checksum = -1;
        info->content_checksum = -1;
        if (id == QB_CODEC_IDENTITY) {
          info->has_content_size = 1;
          info->content_size = left;
        }
        single = true;
        break;
    }
    if (s != QB_OK) {
      failed = s;
      break;
    }
    s = rows_append(rows, row);
    if (s != QB_OK) {
      failed = s;
      break;
    }
    if (!info->complete) break;
    pos += info->size;
    data_end = pos;
    if (single || pos == n || !unit_follows(id, data + pos, n - pos)) break;
    if (rows->count == kMaxRows) {
      more = 1;
      break;
    }
    // May unwind; the owner frees the rows.
    qb_r_clock_check(&clock, nullptr, nullptr);
  }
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
    const char *base = reinterpret_cast<const char *>(data + r.offset);
    SET_STRING_ELT(cols[12], i,
                   u.has_name ? Rf_mkCharLenCE(base + u.name_offset,
                                               static_cast<int>(u.name_len), CE_LATIN1)
                              : NA_STRING);
    SET_STRING_ELT(cols[13], i,
                   u.has_comment
                       ? Rf_mkCharLenCE(base + u.comment_offset,
                                        static_cast<int>(u.comment_len), CE_LATIN1)
                       : NA_STRING);
  }
  SEXP extra = Rf_allocVector(REALSXP, 3);
  SET_VECTOR_ELT(result, ncol, extra);
  REAL(extra)[0] = static_cast<double>(data_end);
  REAL(extra)[1] = static_cast<double>(n);
  REAL(extra)[2] = more;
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
