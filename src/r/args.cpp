// The R functions' arguments, unpacked once (see args.h).  The ranges and
// the checks are the core's; here R values become numbers and texts.  Only
// accessors that cannot raise are used before a reason is returned.
#include "r/args.h"

#include <cmath>
#include <cstring>

namespace {

// A plain numeric scalar (integer or double without a class) as a double;
// false for anything else, integer NA included (a double NA reads as NaN,
// which every range refuses).
bool number_of(SEXP x, double *out) {
  // A factor is an integer vector with a class, so the class test keeps its codes from passing as
  // numbers. Rf_xlength() takes any R value, which matters because the type is not known yet.
  if (Rf_isObject(x) || Rf_xlength(x) != 1) return false;  // NULL: length 0
  if (TYPEOF(x) == INTSXP) {
    // NA_INTEGER is the smallest int, so without this test it would go on as -2147483648.
    if (INTEGER(x)[0] == NA_INTEGER) return false;
    *out = INTEGER(x)[0];
    return true;
  }
  if (TYPEOF(x) == REALSXP) {
    *out = REAL(x)[0];
    return true;
  }
  // Logicals end here too, so TRUE is not read as 1; qb_r_args_frames() relies on that to treat
  // TRUE as a case of its own.
  return false;
}

// One string (not NA); null otherwise.
const char *text_of(SEXP x) {
  // The type is tested first because the string accessors need a character vector. The pointer
  // returned points into R's own string and is good only while `x` is alive.
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) return nullptr;
  SEXP s = STRING_ELT(x, 0);
  return s == NA_STRING ? nullptr : CHAR(s);
}

// Callers return this result as their own refusal, so it has to be non-zero.
int refuse(qb_int_arg arg, qb_int_arg_reason *why) {
  return qb_int_arg_refuse(arg, QB_ARG_BAD_VALUE, why);
}

// A number checked by its kind (LIMIT through qb_int_arg_limit).
int numeric(qb_int_arg arg, SEXP x, bool limit, uint64_t *out,
            qb_int_arg_reason *why) {
  double v;
  // `*out` is set to 0 on this path so that it holds a defined value after a refusal. A double NaN
  // is a number here and is left to the core's range check.
  if (!number_of(x, &v)) {
    *out = 0;
    return refuse(arg, why);
  }
  return limit ? qb_int_arg_limit(arg, v, out, why)
               : qb_int_arg_whole(arg, v, out, why);
}

// A codec name: one non-empty string.  A string marked as bytes is never a
// codec name (the R function shows its bytes).
int codec_of(SEXP codec, int32_t encode, uint32_t *id,
             qb_int_arg_reason *why) {
  const char *name = text_of(codec);
  if (!name || name[0] == '\0') {
    *id = 0;
    return refuse(QB_ARG_CODEC, why);
  }
  // text_of() has already shown that `codec` is a character vector of length one, so its element 0
  // can be read.
  if (Rf_getCharCE(STRING_ELT(codec, 0)) == CE_BYTES) {
    *id = 0;
    return qb_int_arg_refuse(QB_ARG_CODEC, QB_ARG_UNKNOWN, why);
  }
  return qb_int_arg_codec(name, encode, id, why);
}

// `trailing`: "error", "ignore", or the default vector of both.
int trailing_of(SEXP x, bool *reject, qb_int_arg_reason *why) {
  *reject = true;
  // An untouched default vector counts as its first choice, "error", so `*reject` stays true. Only
  // this order matches: c("ignore", "error") falls through, text_of() gives null for its two
  // elements, and it is refused.
  if (TYPEOF(x) == STRSXP && XLENGTH(x) == 2 && !Rf_isObject(x) &&
      STRING_ELT(x, 0) != NA_STRING && STRING_ELT(x, 1) != NA_STRING &&
      std::strcmp(CHAR(STRING_ELT(x, 0)), "error") == 0 &&
      std::strcmp(CHAR(STRING_ELT(x, 1)), "ignore") == 0)
    return 0;
  const char *t = text_of(x);
  if (t && std::strcmp(t, "error") == 0) return 0;
  if (t && std::strcmp(t, "ignore") == 0) {
    *reject = false;
    return 0;
  }
  return refuse(QB_ARG_TRAILING, why);
}

int flag_of(qb_int_arg arg, SEXP x, bool *out, qb_int_arg_reason *why) {
  // NA is stored as a non-zero int and would read as true below, so it is refused first. `*out` is
  // not written on refusal.
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 ||
      LOGICAL(x)[0] == NA_LOGICAL)
    return refuse(arg, why);
  *out = LOGICAL(x)[0] != 0;
  return 0;
}

const char *codec_name(uint32_t id) {
  // The registry is asked first and the declared codecs second, so a codec without a registered
  // vtable can still be named in a reason.
  const qb_codec_vtable *v = id ? qb_int_registry_lookup(id) : nullptr;
  if (v) return v->name;
  const qb_int_declared *d = qb_int_declared_for(id);
  return d ? d->name : nullptr;
}

SEXP scalar_text(const char *text) {
  // Both branches allocate, so the caller must store or protect the result before its next
  // allocation.
  return text ? Rf_mkString(text) : Rf_ScalarString(NA_STRING);
}

}  // namespace

extern "C" {

int qb_r_args_encode(SEXP codec, SEXP level, SEXP threads, SEXP checksum,
                     qb_r_args *out, qb_int_arg_reason *why) {
  std::memset(out, 0, sizeof *out);
  out->encode = 1;
  out->level = QB_LEVEL_DEFAULT;
  out->threads = 1;
  // The codec comes first because the checks of level, threads and checksum all depend on its id.
  // With several bad arguments, the first in this order is the one reported.
  if (codec_of(codec, 1, &out->codec_id, why)) return 1;
  // Level: NULL, a preset, or a number.
  double v = std::nan("");
  qb_int_level_preset preset = QB_PRESET_NONE;
  const bool is_default = level == R_NilValue;
  bool bad_preset = false;
  if (TYPEOF(level) == STRSXP) {
    preset = qb_int_level_preset_of(text_of(level));
    // A string that names no preset looks to the core like a number that is NaN. This flag
    // remembers the difference for the reason.
    bad_preset = preset == QB_PRESET_NONE;
  } else if (!is_default && !number_of(level, &v)) {
    v = std::nan("");
  }
  if (qb_int_arg_level(out->codec_id, is_default, preset, v, &out->level,
                       why)) {
    // Only the problem is replaced; the argument, codec and range that the core put in the reason
    // stay.
    if (bad_preset) why->problem = QB_ARG_BAD_PRESET;
    return 1;
  }
  double t;
  if (!number_of(threads, &t)) return refuse(QB_ARG_THREADS, why);
  if (qb_int_arg_threads(out->codec_id, t, &out->threads, why)) return 1;
  bool sum;
  if (flag_of(QB_ARG_CHECKSUM, checksum, &sum, why)) return 1;
  return qb_int_arg_checksum(out->codec_id, sum ? 1 : 0, &out->flags, why);
}

int qb_r_args_frames(SEXP codec, SEXP level, SEXP threads, SEXP checksum,
                     SEXP frame_size, qb_r_args *out, uint64_t *frame_out,
                     qb_int_arg_reason *why) {
  *frame_out = 0;
  // The encoder's checks get a thread count of 1, so the codec's own rule for worker threads is
  // not applied to the user's value. That value is checked below by the rule for frames.
  SEXP one = Rf_protect(Rf_ScalarInteger(1));
  const int refused = qb_r_args_encode(codec, level, one, checksum, out, why);
  // Unprotecting before the test keeps the protect stack balanced on both ways out.
  Rf_unprotect(1);
  if (refused) return 1;
  // TRUE is passed on separately because number_of() refuses logicals. FALSE and NA match neither
  // form and reach the core as NaN.
  const bool is_true = TYPEOF(frame_size) == LGLSXP &&
                       XLENGTH(frame_size) == 1 && !Rf_isObject(frame_size) &&
                       LOGICAL(frame_size)[0] == TRUE;
  double fs = std::nan(""), t = std::nan("");
  if (!is_true && !number_of(frame_size, &fs)) fs = std::nan("");
  if (!number_of(threads, &t)) t = std::nan("");
  // This replaces the 1 in out->threads with the checked count. The size goes only to
  // `*frame_out`; the caller must copy it into out->frame_size itself.
  return qb_int_arg_frames(out->codec_id, is_true ? 1 : 0, fs, t, frame_out,
                           &out->threads, why);
}

int qb_r_args_threads(SEXP threads, int32_t *out, qb_int_arg_reason *why) {
  uint64_t t = 1;
  *out = 1;
  if (numeric(QB_ARG_THREADS, threads, false, &t, why)) return 1;
  *out = static_cast<int32_t>(t);
  return 0;
}

int qb_r_args_decode(SEXP x, int32_t list, SEXP codec, SEXP max_output,
                     SEXP max_ratio, SEXP expected_size, SEXP trailing,
                     SEXP concatenated, SEXP max_window, qb_r_args *out,
                     qb_int_arg_reason *why) {
  std::memset(out, 0, sizeof *out);
  out->level = QB_LEVEL_DEFAULT;
  out->threads = 1;
  bool reject, concat;
  // Both flags are read before they are used below: a refusal by either returns at once, so
  // neither is ever read unset.
  if (trailing_of(trailing, &reject, why) ||
      flag_of(QB_ARG_CONCATENATED, concatenated, &concat, why))
    return 1;
  out->flags = (reject ? QB_DECODE_REJECT_TRAILING : 0u) |
               (concat ? QB_DECODE_CONCATENATED : 0u);
  // The data is checked before the codec because detection at the end needs `x` to be a raw
  // vector. A `list` of -1 skips the check.
  if (list >= 0 && qb_r_args_data(x, list, why)) return 1;
  // numeric() writes 64 bits and the field has 32, so the ratio passes through a local.
  uint64_t ratio;
  if (numeric(QB_ARG_MAX_OUTPUT, max_output, true, &out->max_output, why) ||
      numeric(QB_ARG_MAX_RATIO, max_ratio, true, &ratio, why))
    return 1;
  out->max_ratio = static_cast<uint32_t>(ratio);
  if (expected_size != R_NilValue) {
    if (numeric(QB_ARG_EXPECTED_SIZE, expected_size, false,
                &out->expected_size, why))
      return 1;
    // The flag tells an expected size of 0 from none given, since the field is 0 in both cases.
    out->flags |= QB_DECODE_EXPECTED_SIZE;
  }
  if (max_window != R_NilValue &&
      numeric(QB_ARG_MAX_WINDOW, max_window, false, &out->max_window, why))
    return 1;
  const char *name = text_of(codec);
  if (name && std::strcmp(name, "auto") == 0) {
    // With a list or no data yet there is no single input to look at, so codec_id stays 0. The
    // reason is still filled, with QB_ARG_OK, although nothing is refused.
    if (list != 0) {
      qb_int_arg_refuse(QB_ARG_CODEC, QB_ARG_OK, why);
      return 0;
    }
    return qb_r_args_detect(x, out, why);
  }
  return codec_of(codec, 0, &out->codec_id, why);
}

int qb_r_args_detect(SEXP input, qb_r_args *out, qb_int_arg_reason *why) {
  uint32_t id = 0;
  if (TYPEOF(input) != RAWSXP ||
      qb_int_detect(RAW(input), static_cast<uint64_t>(XLENGTH(input)), &id) !=
          QB_OK)
    return qb_int_arg_refuse(QB_ARG_CODEC, QB_ARG_NOT_DETECTED, why);
  out->codec_id = id;
  // The detected codec goes through the same decoding check as one the user names, so it can still
  // be refused here. out->codec_id is already set by then.
  return qb_int_arg_codec(codec_name(id), 0, &id, why);
}

int qb_r_args_data(SEXP x, int32_t list, qb_int_arg_reason *why) {
  qb_int_arg_refuse(QB_ARG_X, QB_ARG_OK, why);
  // A data frame is a list with a class and is refused. The raw case tests only the type.
  if (list ? (TYPEOF(x) == VECSXP && !Rf_isObject(x)) : TYPEOF(x) == RAWSXP)
    return 0;
  return refuse(QB_ARG_X, why);
}

SEXP qb_r_reason(const qb_int_arg_reason *why) {
  static const char *const names[] = {"arg", "problem", "codec",
                                      "lo",  "hi",      "default"};
  // The list is protected while its elements are allocated; each new element is stored at once and
  // needs no protection of its own. The order of the slots must match `names`.
  SEXP r = Rf_protect(Rf_allocVector(VECSXP, 6));
  SET_VECTOR_ELT(r, 0, scalar_text(qb_int_arg_name(why->arg)));
  SET_VECTOR_ELT(r, 1, scalar_text(qb_int_arg_problem_name(why->problem)));
  SET_VECTOR_ELT(r, 2, scalar_text(codec_name(why->codec_id)));
  SET_VECTOR_ELT(r, 3, Rf_ScalarReal(why->lo));
  SET_VECTOR_ELT(r, 4, Rf_ScalarReal(why->hi));
  // The default level means something only for a known codec; without one R gets NA.
  SET_VECTOR_ELT(r, 5, Rf_ScalarInteger(why->codec_id ? why->level_default
                                                      : NA_INTEGER));
  SEXP n = Rf_protect(Rf_allocVector(STRSXP, 6));
  for (int i = 0; i < 6; ++i) SET_STRING_ELT(n, i, Rf_mkChar(names[i]));
  Rf_setAttrib(r, R_NamesSymbol, n);
  // The class lets R code tell a refusal from a settings list, which has none, as
  // quibra_r_settings() can return either.
  Rf_setAttrib(r, R_ClassSymbol, Rf_mkString("quibra_reason"));
  Rf_unprotect(2);
  return r;
}

SEXP qb_r_args_settings(const qb_r_args *a, SEXP codec) {
  static const char *const names[] = {
      "encode",        "codec",      "level",  "max_output", "max_ratio",
      "flags",         "expected_size", "max_window", "threads",
      "frame_size"};
  // A new list starts with NULL in each slot. Slots 2 and 6 keep it for a default level and for no
  // expected size, and qb_r_args_from_settings() reads NULL the same way.
  SEXP s = Rf_protect(Rf_allocVector(VECSXP, 10));
  SET_VECTOR_ELT(s, 0, Rf_ScalarLogical(a->encode != 0));
  SET_VECTOR_ELT(s, 1, codec);
  if (a->level != QB_LEVEL_DEFAULT)
    SET_VECTOR_ELT(s, 2, Rf_ScalarInteger(a->level));
  // R has no 64-bit integer, so sizes travel as doubles, which are exact up to 2^53
  // (9007199254740992).
  SET_VECTOR_ELT(s, 3, Rf_ScalarReal(static_cast<double>(a->max_output)));
  SET_VECTOR_ELT(s, 4, Rf_ScalarInteger(static_cast<int>(a->max_ratio)));
  SET_VECTOR_ELT(s, 5, Rf_ScalarInteger(static_cast<int>(a->flags)));
  if (a->flags & QB_DECODE_EXPECTED_SIZE)
    SET_VECTOR_ELT(s, 6,
                   Rf_ScalarReal(static_cast<double>(a->expected_size)));
  SET_VECTOR_ELT(s, 7, Rf_ScalarReal(static_cast<double>(a->max_window)));
  SET_VECTOR_ELT(s, 8, Rf_ScalarInteger(a->threads));
  SET_VECTOR_ELT(s, 9, Rf_ScalarReal(static_cast<double>(a->frame_size)));
  SEXP n = Rf_protect(Rf_allocVector(STRSXP, 10));
  for (int i = 0; i < 10; ++i) SET_STRING_ELT(n, i, Rf_mkChar(names[i]));
  Rf_setAttrib(s, R_NamesSymbol, n);
  Rf_unprotect(2);
  return s;
}

// Slots are read by position, not by name, so the order must stay that of qb_r_args_settings(). A
// return of 1 carries no reason and may leave `out` partly filled.
int qb_r_args_from_settings(SEXP s, qb_r_args *out) {
  std::memset(out, 0, sizeof *out);
  out->level = QB_LEVEL_DEFAULT;
  out->threads = 1;
  if (TYPEOF(s) != VECSXP || XLENGTH(s) != 10) return 1;
  SEXP encode = VECTOR_ELT(s, 0), codec = VECTOR_ELT(s, 1),
       level = VECTOR_ELT(s, 2), max_output = VECTOR_ELT(s, 3),
       max_ratio = VECTOR_ELT(s, 4), flags = VECTOR_ELT(s, 5),
       expected = VECTOR_ELT(s, 6), window = VECTOR_ELT(s, 7),
       threads = VECTOR_ELT(s, 8), frame_size = VECTOR_ELT(s, 9);
  const char *name = text_of(codec);
  // Type and length are tested before any value is read, because REAL() or INTEGER() on the wrong
  // type raises an R error instead of returning.
  if (TYPEOF(encode) != LGLSXP || XLENGTH(encode) != 1 || !name ||
      TYPEOF(max_output) != REALSXP || TYPEOF(max_ratio) != INTSXP ||
      TYPEOF(flags) != INTSXP || TYPEOF(window) != REALSXP ||
      TYPEOF(threads) != INTSXP || TYPEOF(frame_size) != REALSXP ||
      XLENGTH(frame_size) != 1 || XLENGTH(max_output) != 1 ||
      XLENGTH(max_ratio) != 1 || XLENGTH(flags) != 1 ||
      XLENGTH(window) != 1 || XLENGTH(threads) != 1)
    return 1;
  out->encode = LOGICAL(encode)[0] == TRUE;
  if (std::strcmp(name, "auto") != 0) {
    out->codec_id = qb_codec_lookup(name);
    if (out->codec_id == 0) return 1;
  } else if (out->encode) {
    // "auto" leaves codec_id at 0, which only a decoder can settle later from its input.
    return 1;
  }
  if (level != R_NilValue) {
    if (TYPEOF(level) != INTSXP || XLENGTH(level) != 1) return 1;
    out->level = INTEGER(level)[0];
  }
  out->max_output = static_cast<uint64_t>(REAL(max_output)[0]);
  out->max_ratio = static_cast<uint32_t>(INTEGER(max_ratio)[0]);
  out->flags = static_cast<uint32_t>(INTEGER(flags)[0]);
  if (expected != R_NilValue) {
    if (TYPEOF(expected) != REALSXP || XLENGTH(expected) != 1) return 1;
    out->expected_size = static_cast<uint64_t>(REAL(expected)[0]);
    // A size in slot 6 is enough to set the bit, whatever the flags in slot 5 say.
    out->flags |= QB_DECODE_EXPECTED_SIZE;
  }
  out->max_window = static_cast<uint64_t>(REAL(window)[0]);
  out->threads = INTEGER(threads)[0];
  out->frame_size = static_cast<uint64_t>(REAL(frame_size)[0]);
  return 0;
}

// The settings of a stream from the user's arguments: the settings list,
// or the reason for refusing one.  `direction` is "encode" or "decode".
SEXP quibra_r_settings(SEXP direction, SEXP codec, SEXP level, SEXP threads,
                       SEXP max_output, SEXP max_ratio, SEXP expected_size,
                       SEXP trailing, SEXP concatenated, SEXP max_window,
                       SEXP frame_size, SEXP checksum) {
  const char *d = text_of(direction);
  // Anything but "encode", NA included, is taken as decoding.
  const bool encode = d && std::strcmp(d, "encode") == 0;
  // The record needs no initial value, as the unpackers called below clear it before they fill it.
  qb_r_args args;
  qb_int_arg_reason why;
  uint64_t fs = 0;
  // An encoder with a frame size writes independent frames, as
  // qb_compress() does: the same checks, `threads` for any codec with them.
  int refused =
      encode && frame_size != R_NilValue
          ? qb_r_args_frames(codec, level, threads, checksum, frame_size,
                             &args, &fs, &why)
      : encode ? qb_r_args_encode(codec, level, threads, checksum, &args, &why)
             : qb_r_args_decode(R_NilValue, -1, codec, max_output,
                                max_ratio, expected_size, trailing,
                                concatenated, max_window, &args, &why);
  // A decoder's threads decode independent frames, whatever the codec.
  if (!refused && !encode)
    refused = qb_r_args_threads(threads, &args.threads, &why);
  // This must follow the unpacking, which clears the whole record. `fs` is still 0, meaning one
  // stream, for a decoder or an encoder without a frame size.
  args.frame_size = fs;
  return refused ? qb_r_reason(&why) : qb_r_args_settings(&args, codec);
}

// The constants R code needs from the native interface, by name.
SEXP quibra_r_constants(void) {
  static const struct {
    const char *name;
    int value;
  } rows[] = {
      {"ok", QB_OK},
      {"stream_end", QB_STREAM_END},
      {"decode_reject_trailing", QB_DECODE_REJECT_TRAILING},
      {"decode_concatenated", QB_DECODE_CONCATENATED},
      {"decode_expected_size", QB_DECODE_EXPECTED_SIZE},
  };
  // The count follows the table, five rows now, so a new constant needs only a new row.
  const int n = sizeof rows / sizeof rows[0];
  SEXP v = Rf_protect(Rf_allocVector(INTSXP, n));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    INTEGER(v)[i] = rows[i].value;
    SET_STRING_ELT(names, i, Rf_mkChar(rows[i].name));
  }
  Rf_setAttrib(v, R_NamesSymbol, names);
  Rf_unprotect(2);
  return v;
}

}  // extern "C"
