// The manifest of the built-in codecs: the one list that registration, the
// R binding's introspection, the fuzz targets and the conformance tests read,
// with each codec's whole-buffer capabilities, header inspector (its unit
// reader) and what its independent frames are; the codec libraries with their version getters, and the signatures of the
// built-in formats.  A new built-in codec adds its row here (and its source
// files to src/Makevars.in, src/Makevars.win and src/sources.cmake).
#include "args.h"
#include "core/units/reader.h"
#include "core/quibra_int.h"

extern "C" {

const uint8_t qb_int_magic_gzip[2] = {0x1F, 0x8B};
const uint8_t qb_int_magic_zstd[4] = {0x28, 0xB5, 0x2F, 0xFD};
const uint8_t qb_int_magic_lz4_frame[4] = {0x04, 0x22, 0x4D, 0x18};

}  // extern "C"

namespace {

const qb_int_frames_kind kBgzf = {QB_INT_BGZF_MAX_INPUT, QB_INT_BGZF_MAX_INPUT,
                                  1, QB_INT_INDEX_BGZF};
const qb_int_frames_kind kSeekable = {QB_INT_SEEKABLE_MAX_FRAME, QB_INT_FRAME_SIZE_USUAL, 0,
                                      QB_INT_INDEX_SEEK_TABLE};
// LZ4 frames that declare their content size: the format's size field has
// room for any frame.
const qb_int_frames_kind kLz4Frames = {UINT64_MAX, QB_INT_FRAME_SIZE_USUAL, 1, 0};

// In registration order.
const qb_int_builtin kBuiltins[] = {
    {QB_CODEC_IDENTITY, "identity", &qb_int_codec_identity, nullptr,
     &qb_int_whole_identity, &qb_int_inspector_identity, nullptr},
    {QB_CODEC_DEFLATE_RAW, "deflate_raw", &qb_int_codec_deflate_raw, "zlib",
     &qb_int_whole_deflate_raw, &qb_int_inspector_deflate_raw, nullptr},
    {QB_CODEC_ZLIB, "zlib", &qb_int_codec_zlib, "zlib", &qb_int_whole_deflate,
     &qb_int_inspector_zlib, nullptr},
    {QB_CODEC_GZIP, "gzip", &qb_int_codec_gzip, "zlib", &qb_int_whole_gzip,
     &qb_int_inspector_gzip, &kBgzf},
    {QB_CODEC_ZSTD, "zstd", &qb_int_codec_zstd, "zstd", &qb_int_whole_zstd,
     &qb_int_inspector_zstd, &kSeekable},
    {QB_CODEC_LZ4_FRAME, "lz4_frame", &qb_int_codec_lz4_frame, "lz4",
     &qb_int_whole_lz4_frame, &qb_int_inspector_lz4_frame, &kLz4Frames},
    {QB_CODEC_LZ4_BLOCK, "lz4_block", &qb_int_codec_lz4_block, "lz4",
     &qb_int_whole_lz4_block, nullptr, nullptr},
};

const qb_int_library kLibraries[] = {
    {"zlib", "ZLIB_VERSION", qb_int_deflate_version_linked,
     qb_int_deflate_version_built},
    {"zstd", "ZSTD_VERSION_STRING", qb_int_zstd_version_linked,
     qb_int_zstd_version_built},
    {"lz4", "LZ4_VERSION_STRING", qb_int_lz4_version_linked,
     qb_int_lz4_version_built},
    // Optional: only when the build links it (its version is null if not).
    {"libdeflate", "LIBDEFLATE_VERSION_STRING", qb_int_libdeflate_version,
     qb_int_libdeflate_version},
    {"isa-l", "ISAL_VERSION", qb_int_isal_version, qb_int_isal_version},
};

template <typename T, uint64_t N>
constexpr uint64_t count_of(const T (&)[N]) {
  return N;
}

}  // namespace

extern "C" {

uint64_t qb_int_builtin_count(void) { return count_of(kBuiltins); }

const qb_int_builtin *qb_int_builtin_at(uint64_t index) {
  return index < count_of(kBuiltins) ? &kBuiltins[index] : nullptr;
}

// Libraries the build does not link have no row.
uint64_t qb_int_library_count(void) {
  uint64_t n = 0;
  for (const qb_int_library &lib : kLibraries) n += lib.linked() ? 1 : 0;
  return n;
}

const qb_int_library *qb_int_library_at(uint64_t index) {
  for (const qb_int_library &lib : kLibraries) {
    if (!lib.linked()) continue;
    if (index == 0) return &lib;
    index -= 1;
  }
  return nullptr;
}

}  // extern "C"

extern "C" const qb_int_whole_caps *qb_int_whole_caps_for(uint32_t codec_id) {
  // Only while the registered codec of that id is the built-in one.
  const qb_codec_vtable *registered = qb_int_registry_lookup(codec_id);
  for (const qb_int_builtin &b : kBuiltins)
    if (b.id == codec_id) return registered == b.vtable ? b.whole : nullptr;
  return nullptr;
}

extern "C" const qb_int_frames_kind *qb_int_frames_kind_for(uint32_t codec_id) {
  const qb_codec_vtable *registered = qb_int_registry_lookup(codec_id);
  for (const qb_int_builtin &b : kBuiltins)
    if (b.id == codec_id) return registered == b.vtable ? b.frames : nullptr;
  return nullptr;
}

extern "C" const qb_int_inspector *qb_int_inspector_for(uint32_t codec_id) {
  const qb_codec_vtable *registered = qb_int_registry_lookup(codec_id);
  for (const qb_int_builtin &b : kBuiltins)
    if (b.id == codec_id) return registered == b.vtable ? b.inspector : nullptr;
  return nullptr;
}

extern "C" int32_t qb_int_codec_appendable(uint32_t codec_id) {
  const qb_codec_vtable *registered = qb_int_registry_lookup(codec_id);
  if (!registered) return 0;
  for (const qb_int_builtin &b : kBuiltins)
    if (b.id == codec_id && registered == b.vtable)
      return b.whole && b.whole->appendable ? 1 : 0;
  return (registered->flags & QB_CODEC_CAN_CONCATENATE) != 0 ? 1 : 0;
}
