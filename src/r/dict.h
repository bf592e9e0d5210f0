/*
 * dict.h -- zstd dictionaries as R objects: a qb_dict list holds the
 * dictionary's bytes and an external pointer to the core's digested
 * dictionary (src/frame/zstd_dict.cpp), made again from the bytes when the
 * object comes back from serialization.
 */
#ifndef QUIBRA_R_DICT_H
#define QUIBRA_R_DICT_H

#include "core/quibra_int.h"
#include "r/binding.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The dictionaries of a `dict` argument, R_NilValue or a list of qb_dict
 * objects (checked in R by quibra_r_dict_check, with the same rules): their
 * addresses, in memory of the current .Call (R_alloc).  QB_OK;
 * QB_ERR_INVALID_ARGUMENT for an element that is not a dictionary's object
 * (a forged one), or the status of a dictionary that could not be made
 * again.  May allocate; holds nothing across R calls. */
qb_status qb_r_dicts(SEXP dict, qb_int_zdicts *out);

SEXP quibra_r_dict_make(SEXP bytes);
SEXP quibra_r_dict_check(SEXP dict);
SEXP quibra_r_dict_train(SEXP samples, SEXP capacity, SEXP level);
SEXP quibra_r_dict_lz4b(SEXP pretend_missing);
SEXP quibra_test_train_live(void);

#ifdef __cplusplus
}
#endif

#endif /* QUIBRA_R_DICT_H */
