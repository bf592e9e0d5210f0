// Module initialisation: the routine table, the built-in codecs and the
// function table published to other packages.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "core/quibra_int.h"
#include "r/args.h"
#include "r/binding.h"
#include "r/dict.h"
#include "r/compress.h"
#include "r/stream.h"
#include "r/objects.h"

// The .Call routines, in table order, with their argument counts.
#define QB_CALL_(name, n) {#name, reinterpret_cast<DL_FUNC>(name), n}

// Each row pairs a routine's name, made from the same token as its address, with the number of
// arguments R must pass to it. The cast to DL_FUNC drops the real signature, so the compiler
// cannot notice a wrong count: quibra_r_settings takes twelve SEXPs and must say 12 here. R finds
// the end of the table by the row of nulls, so new rows go above that one.
static const R_CallMethodDef kCallRoutines[] = {
    QB_CALL_(quibra_vendored, 0),
    QB_CALL_(quibra_all_status_strings, 0),
    QB_CALL_(quibra_abi_version, 0),
    QB_CALL_(quibra_codec_table, 0),
    QB_CALL_(quibra_codec_available, 1),
    QB_CALL_(quibra_status_codes, 0),
    QB_CALL_(quibra_test_stream, 12),
    QB_CALL_(quibra_test_grow, 1),
    QB_CALL_(quibra_test_grow_edge, 2),
    QB_CALL_(quibra_test_encoder_reset, 4),
    QB_CALL_(quibra_test_decompress_one, 4),
    QB_CALL_(quibra_registry_generation, 0),
    QB_CALL_(quibra_test_compress_one, 4),
    QB_CALL_(quibra_test_compress_bound, 3),
    QB_CALL_(quibra_test_lz4b_ceilings, 2),
    QB_CALL_(quibra_test_deflate_slice, 1),
    QB_CALL_(quibra_test_decoder_reset, 4),
    QB_CALL_(quibra_test_decoder_reset_codec, 2),
    QB_CALL_(quibra_test_vtable_levels, 1),
    QB_CALL_(quibra_test_outbuf_live, 0),
    QB_CALL_(quibra_test_stream_live, 0),
    QB_CALL_(quibra_test_sequence, 9),
    QB_CALL_(quibra_test_info_short, 2),
    QB_CALL_(quibra_compress, 3),
    QB_CALL_(quibra_decompress, 4),
    QB_CALL_(quibra_build_info, 0),
    QB_CALL_(quibra_detect, 1),
    QB_CALL_(quibra_api_struct_size, 0),
    QB_CALL_(quibra_get_api_r, 1),
    QB_CALL_(quibra_test_api_table_identity, 0),
    // Behind the R functions (not among the routines above).
    QB_CALL_(quibra_r_compress, 7),
    QB_CALL_(quibra_r_decompress, 10),
    QB_CALL_(quibra_r_compress_each, 6),
    QB_CALL_(quibra_r_decompress_each, 9),
    QB_CALL_(quibra_r_dict_make, 1),
    QB_CALL_(quibra_r_dict_check, 1),
    QB_CALL_(quibra_r_dict_train, 3),
    QB_CALL_(quibra_r_dict_lz4b, 1),
    QB_CALL_(quibra_test_train_live, 0),
    QB_CALL_(quibra_r_test_unwind_after, 1),
    QB_CALL_(quibra_r_blocks_live, 0),
    QB_CALL_(quibra_r_read_range, 4),
    QB_CALL_(quibra_r_frames, 1),
    QB_CALL_(quibra_r_index_build, 4),
    QB_CALL_(quibra_r_index_check, 2),
    QB_CALL_(quibra_r_index_gzi, 2),
    QB_CALL_(quibra_r_index_read, 4),
    QB_CALL_(quibra_r_index_decode, 5),
    QB_CALL_(quibra_r_index_decode_file, 6),
    QB_CALL_(quibra_r_test_zstd_stable, 1),
    // Streams, connections and file commands.
    QB_CALL_(quibra_stream_new, 1),
    QB_CALL_(quibra_stream_process, 3),
    QB_CALL_(quibra_stream_info, 1),
    QB_CALL_(quibra_test_binding_live, 0),
    QB_CALL_(quibra_file_run, 4),
    QB_CALL_(quibra_file_kind, 1),
    QB_CALL_(quibra_detect_stream, 1),
    QB_CALL_(quibra_detect_file, 1),
    QB_CALL_(quibra_foreign_format, 1),
    QB_CALL_(quibra_file_names, 0),
    QB_CALL_(quibra_connection_file, 5),
    QB_CALL_(quibra_connection_wrap, 4),
    QB_CALL_(quibra_connection_set_index, 2),
    QB_CALL_(quibra_connection_index, 1),
    QB_CALL_(quibra_serialize, 7),
    QB_CALL_(quibra_unserialize, 8),
    QB_CALL_(quibra_save, 8),
    QB_CALL_(quibra_read, 8),
    QB_CALL_(quibra_info, 2),
    // Arguments and constants.
    QB_CALL_(quibra_r_settings, 12),
    QB_CALL_(quibra_r_constants, 0),
    {nullptr, nullptr, 0},
};

#undef QB_CALL_

// R finds this function by its name, R_init_ followed by the library's name, when it loads the
// library. It needs C linkage to keep that name and must be visible outside the library.
extern "C" attribute_visible void R_init_quibra(DllInfo *dll) {
  // The null arguments are the tables for .C, .Fortran and .External, which have no entries here.
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  // A name that is not in the table is not searched for among the library's exported symbols.
  R_useDynamicSymbols(dll, FALSE);
  // R code must call through the registered symbol objects; .Call() with a routine's name as a
  // string fails.
  R_forceSymbols(dll, TRUE);
  // The codecs go in before the function table is published. Rf_error() does not return, so on
  // failure the load stops and quibra_get_api is never offered to other packages.
  if (qb_int_register_builtin_codecs() != QB_OK)
    Rf_error("quibra: failed to register built-in codecs");
  // Other packages fetch this pointer with R_GetCCallable() under the same two strings, and must
  // cast it back to the function's real type before calling it.
  R_RegisterCCallable("quibra", "quibra_get_api",
                      reinterpret_cast<DL_FUNC>(quibra_get_api));
}
