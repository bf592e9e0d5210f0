// The exported function table: every slot is the very function exported
// under its own name.
#include "core/quibra_int.h"

namespace {

const qb_api kApi = {
    QB_ABI_VERSION,
    static_cast<uint32_t>(sizeof(qb_api)),
    qb_codec_lookup,
    qb_codec_from_content_encoding,
    qb_codec_available,
    qb_codec_get_info,
    qb_codec_list,
    qb_sniff,
    qb_encoder_new,
    qb_encoder_process,
    qb_encoder_reset,
    qb_encoder_free,
    qb_decoder_new,
    qb_decoder_process,
    qb_decoder_reset,
    qb_decoder_free,
    qb_compress_bound,
    qb_compress_one,
    qb_decompress_one,
    qb_status_string,
    qb_abi_version,
    qb_register_codec,
};

}  // namespace

extern "C" const qb_api *quibra_get_api(int32_t version) {
  return version == QB_ABI_VERSION ? &kApi : nullptr;
}
