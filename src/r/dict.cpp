// R glue of the dictionaries (zstd, and the lz4-block prefix): making one
// from bytes, training one, whether lz4-block can use one everywhere, and
// reading the `dict` argument of the other routines.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "r/dict.h"
#include "r/interrupt.h"

namespace {

void dict_finalizer(SEXP ptr) {
  qb_int_zdict *d = static_cast<qb_int_zdict *>(R_ExternalPtrAddr(ptr));
  if (!d) return;
  R_ClearExternalPtr(ptr);
  qb_int_zdict_release(d);
}

// An external pointer that owns a new dictionary of these bytes, or the
// status as an integer.
SEXP make(SEXP bytes) {
  SEXP ptr = Rf_protect(R_MakeExternalPtr(nullptr, qb_r_tag(QB_R_TAG_DICT),
                                          R_NilValue));
  R_RegisterCFinalizerEx(ptr, dict_finalizer, TRUE);
  qb_int_zdict *d = nullptr;
  const uint64_t n = static_cast<uint64_t>(XLENGTH(bytes));
  qb_status st = qb_int_zdict_new(n ? RAW(bytes) : nullptr, n, &d);
  if (st != QB_OK) {
    Rf_unprotect(1);
    return Rf_ScalarInteger(st);
  }
  R_SetExternalPtrAddr(ptr, d);
  Rf_unprotect(1);
  return ptr;
}

// The digested dictionary of one qb_dict object, as the R function made it:
// list(pointer, bytes, ...), the pointer tagged as a dictionary's.  A pointer
// restored from a serialization has no address: the dictionary is made again
// from the bytes (a pointer saved before pointers were tagged has no tag
// either).  Anything else, such as another object's pointer, is refused.
qb_status dict_of(SEXP obj, qb_int_zdict **out) {
  *out = nullptr;
  if (TYPEOF(obj) != VECSXP || XLENGTH(obj) < 2) return QB_ERR_INVALID_ARGUMENT;
  SEXP ptr = VECTOR_ELT(obj, 0);
  if (TYPEOF(ptr) != EXTPTRSXP) return QB_ERR_INVALID_ARGUMENT;
  SEXP tag = R_ExternalPtrTag(ptr);
  const bool ours = tag == qb_r_tag(QB_R_TAG_DICT);
  qb_int_zdict *d = static_cast<qb_int_zdict *>(R_ExternalPtrAddr(ptr));
  if (d) {
    if (!ours) return QB_ERR_INVALID_ARGUMENT;
    *out = d;
    return QB_OK;
  }
  if (!ours && tag != R_NilValue) return QB_ERR_INVALID_ARGUMENT;
  SEXP bytes = VECTOR_ELT(obj, 1);
  if (TYPEOF(bytes) != RAWSXP) return QB_ERR_INVALID_ARGUMENT;
  R_SetExternalPtrTag(ptr, qb_r_tag(QB_R_TAG_DICT));
  R_RegisterCFinalizerEx(ptr, dict_finalizer, TRUE);
  const uint64_t len = static_cast<uint64_t>(XLENGTH(bytes));
  qb_status st = qb_int_zdict_new(len ? RAW(bytes) : nullptr, len, &d);
  if (st != QB_OK) return st;
  R_SetExternalPtrAddr(ptr, d);
  *out = d;
  return QB_OK;
}

// The owner of a training job: gives it up (never waits for the worker).
void train_finalizer(SEXP owner) {
  void *job = R_ExternalPtrAddr(owner);
  R_ClearExternalPtr(owner);
  qb_int_ztrain_abandon(job);
}

void train_cleanup(void *owner) { train_finalizer(static_cast<SEXP>(owner)); }

// The passes over the samples look for interrupts after each slice of at
// most this many samples or bytes (a few milliseconds of work).
constexpr R_xlen_t kSliceSamples = 65536;
constexpr uint64_t kSliceBytes = uint64_t{4} << 20;

}  // namespace

extern "C" {

qb_status qb_r_dicts(SEXP dict, qb_int_zdicts *out) {
  out->items = nullptr;
  out->count = 0;
  if (dict == R_NilValue) return QB_OK;
  if (TYPEOF(dict) != VECSXP) return QB_ERR_INVALID_ARGUMENT;
  const R_xlen_t n = XLENGTH(dict);
  if (n == 0) return QB_OK;
  qb_int_zdict **items =
      reinterpret_cast<qb_int_zdict **>(R_alloc(n, sizeof(qb_int_zdict *)));
  for (R_xlen_t i = 0; i < n; ++i) {
    qb_status st = dict_of(VECTOR_ELT(dict, i), &items[i]);
    if (st != QB_OK) return st;
  }
  out->items = items;
  out->count = static_cast<uint32_t>(n);
  return QB_OK;
}

// The check of a `dict` argument (a list of objects of class qb_dict) for
// the R functions: 0 when every element is a working dictionary, otherwise
// the position of the first that is not.
SEXP quibra_r_dict_check(SEXP dict) {
  if (TYPEOF(dict) != VECSXP) return Rf_ScalarInteger(1);
  const R_xlen_t n = XLENGTH(dict);
  for (R_xlen_t i = 0; i < n; ++i) {
    qb_int_zdict *d = nullptr;
    if (dict_of(VECTOR_ELT(dict, i), &d) != QB_OK)
      return Rf_ScalarInteger(static_cast<int>(i + 1));
  }
  return Rf_ScalarInteger(0);
}

// The dictionary of `bytes` (a raw vector): list(pointer, id), or the
// status of a refusal as an integer.
SEXP quibra_r_dict_make(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) return Rf_ScalarInteger(QB_ERR_INVALID_ARGUMENT);
  SEXP ptr = Rf_protect(make(bytes));
  if (TYPEOF(ptr) != EXTPTRSXP) {
    Rf_unprotect(1);
    return ptr;
  }
  const uint32_t id =
      qb_int_zdict_id(static_cast<qb_int_zdict *>(R_ExternalPtrAddr(ptr)));
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, ptr);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(id)));
  Rf_unprotect(2);
  return out;
}

// A trained dictionary of at most `capacity` bytes from a list of raw
// samples, or the status as an integer (-1: an element is not a raw
// vector).  The samples are laid end to end in memory of the training job,
// which trains on a worker while this waits with an eye on interrupts; an
// external pointer owns the job, so that an interrupt or a time limit gives
// it up (the worker then frees it).  The passes over the samples (their
// sizes, then the copy, which may be a hundred megabytes from a million
// vectors) look for interrupts too, a slice at a time; only this thread
// reads the samples, and the worker starts once they are copied.
SEXP quibra_r_dict_train(SEXP samples, SEXP capacity, SEXP level) {
  if (TYPEOF(samples) != VECSXP) return Rf_ScalarInteger(-1);
  const R_xlen_t count = XLENGTH(samples);
  const double cap = Rf_asReal(capacity);
  if (count == 0 || count > UINT32_MAX || !(cap >= 256) ||
      cap > static_cast<double>(QB_INT_ZDICT_MAX))
    return Rf_ScalarInteger(QB_ERR_INVALID_ARGUMENT);
  qb_r_clock clock;
  qb_r_clock_start(&clock);
  uint64_t total = 0;
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP s = VECTOR_ELT(samples, i);
    if (TYPEOF(s) != RAWSXP) return Rf_ScalarInteger(-1);
    total += static_cast<uint64_t>(XLENGTH(s));
    if ((i + 1) % kSliceSamples == 0 || i + 1 == count)
      qb_r_clock_check(&clock, nullptr, nullptr);
  }
  const uint64_t room = static_cast<uint64_t>(cap);
  const int32_t lv = Rf_isNull(level) ? QB_LEVEL_DEFAULT : Rf_asInteger(level);
  SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(room)));
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, train_finalizer, TRUE);
  qb_int_ztrain *job =
      qb_int_ztrain_new(total, static_cast<uint32_t>(count), lv, room);
  if (!job) {
    Rf_unprotect(2);
    return Rf_ScalarInteger(QB_ERR_MEMORY);
  }
  R_SetExternalPtrAddr(owner, job);
  uint8_t *joined = qb_int_ztrain_samples(job);
  uint64_t *sizes = qb_int_ztrain_sizes(job);
  uint64_t at = 0;
  uint64_t slice_bytes = 0;
  R_xlen_t slice_count = 0;
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP s = VECTOR_ELT(samples, i);
    const uint64_t n =
        TYPEOF(s) == RAWSXP ? static_cast<uint64_t>(XLENGTH(s)) : UINT64_MAX;
    if (n > total - at) {  // the list changed under a look: not the samples
      train_finalizer(owner);
      Rf_unprotect(2);
      return Rf_ScalarInteger(-1);
    }
    sizes[i] = n;
    if (n) std::memcpy(joined + at, RAW(s), n);
    at += n;
    slice_bytes += n;
    if (++slice_count == kSliceSamples || slice_bytes >= kSliceBytes ||
        i + 1 == count) {
      slice_count = 0;
      slice_bytes = 0;
      qb_r_clock_check(&clock, train_cleanup, owner);
    }
  }
  qb_int_ztrain_start(job);
  do {
    qb_r_clock_check(&clock, train_cleanup, owner);
  } while (!qb_int_ztrain_wait(job, 20));
  R_ClearExternalPtr(owner);
  uint64_t written = 0;
  qb_status st = qb_int_ztrain_end(job, RAW(out), &written);
  if (st != QB_OK) {
    Rf_unprotect(2);
    return Rf_ScalarInteger(st);
  }
  out = Rf_xlengthgets(out, static_cast<R_xlen_t>(written));
  Rf_unprotect(2);
  return out;
}

// The training jobs not yet freed (tests: an abandoned call leaves none
// once its worker is done).
SEXP quibra_test_train_live(void) {
  return Rf_ScalarReal(static_cast<double>(qb_int_ztrain_live()));
}

// Whether lz4-block decodes a block of unknown size with a dictionary (the
// linked liblz4 can).  A logical `pretend_missing` (tests) first sets the
// override that acts as a library that cannot; the answer is then the one
// before.
SEXP quibra_r_dict_lz4b(SEXP pretend_missing) {
  if (TYPEOF(pretend_missing) == LGLSXP && XLENGTH(pretend_missing) == 1) {
    const int32_t before = qb_int_lz4b_dict_any_size();
    qb_int_lz4b_set_test_no_partial_dict(LOGICAL(pretend_missing)[0] == TRUE);
    return Rf_ScalarLogical(before);
  }
  return Rf_ScalarLogical(qb_int_lz4b_dict_any_size());
}

}  // extern "C"
