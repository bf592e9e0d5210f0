// Header inspection of Zstandard and LZ4 frames: what a frame declares, and
// where it ends, without decoding its blocks.  zstd frames are measured by
// the library (ZSTD_findFrameCompressedSize walks the block headers); LZ4
// frames by walking their block sizes here.
#include <zstd.h>
#include <zstd_errors.h>
#define LZ4F_STATIC_LINKING_ONLY  // LZ4F_getErrorCode and the error enum
#include <lz4.h>
#include <lz4frame.h>

#include <cstring>

#include "core/inspect.h"
#include "core/quibra_int.h"

namespace {

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint32_t kLz4Magic = 0x184D2204u;
constexpr uint32_t kLz4LegacyMagic = 0x184C2102u;
constexpr uint32_t kZstdMagic = 0xFD2FB528u;
// A legacy LZ4 frame is a sequence of blocks of up to 8 MiB of content.
constexpr uint64_t kLz4LegacyBlock = 8u << 20;

void clear(qb_int_unit_info *info) {
  std::memset(info, 0, sizeof(*info));
  info->problem = QB_OK;
  info->block_checksum = -1;
  info->content_checksum = -1;
}

// A skippable frame: magic, 4-byte length, that many bytes.
void skippable(const uint8_t *data, uint64_t size, qb_int_unit_info *info) {
  info->kind = QB_INT_UNIT_SKIPPABLE;
  if (size < 8) {
    info->problem = QB_ERR_TRUNCATED;
    return;
  }
  const uint64_t total = 8 + static_cast<uint64_t>(le32(data + 4));
  if (total > size) {
    info->problem = QB_ERR_TRUNCATED;
    return;
  }
  info->complete = 1;
  info->size = total;
}

bool zstd_legacy_magic(const uint8_t *data, uint64_t size) {
  if (size < 4) return false;
  const uint8_t b = data[0];
  return (b == 0x1E || (b >= 0x22 && b <= 0x27)) && data[1] == 0xB5 &&
         data[2] == 0x2F && data[3] == 0xFD;
}

}  // namespace

extern "C" {

int32_t qb_int_is_skippable(const uint8_t *data, uint64_t size) {
  if (!data || size < 4) return 0;
  return (le32(data) & 0xFFFFFFF0u) == 0x184D2A50u;
}

qb_status qb_int_inspect_zstd(const uint8_t *data, uint64_t size,
                              qb_int_unit_info *info) {
  if (!data || !info) return QB_ERR_INVALID_ARGUMENT;
  clear(info);
  info->kind = QB_INT_UNIT_FRAME;
  if (qb_int_is_skippable(data, size)) {
    skippable(data, size, info);
    return QB_OK;
  }
  if (zstd_legacy_magic(data, size)) {
    info->kind = QB_INT_UNIT_LEGACY;
    info->problem = QB_ERR_UNSUPPORTED;
    return QB_OK;
  }
  if (size >= 4 && le32(data) != kZstdMagic) {
    info->problem = QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  qb_int_zstd_header header;
  const int64_t r = qb_int_zstd_read_header(data, size, &header);
  if (r < 0) {
    info->problem = QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  if (r > 0) {  // the header itself is cut short
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  if (header.size_known) {
    info->has_content_size = 1;
    info->content_size = header.content_size;
  }
  info->has_window = 1;
  info->window_size = header.window_size;
  info->content_checksum = header.checksum ? 1 : 0;
  if (header.dict_id != 0) {
    info->has_dict_id = 1;
    info->dict_id = header.dict_id;
  }
  const size_t n = ZSTD_findFrameCompressedSize(data, static_cast<size_t>(size));
  if (ZSTD_isError(n)) {
    info->problem = ZSTD_getErrorCode(n) == ZSTD_error_srcSize_wrong
                        ? QB_ERR_TRUNCATED
                        : QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  info->complete = 1;
  info->size = n;
  if (info->has_dict_id) info->problem = QB_ERR_UNSUPPORTED;
  return QB_OK;
}

qb_status qb_int_inspect_lz4_frame(const uint8_t *data, uint64_t size,
                                   qb_int_unit_info *info) {
  if (!data || !info) return QB_ERR_INVALID_ARGUMENT;
  clear(info);
  info->kind = QB_INT_UNIT_FRAME;
  if (qb_int_is_skippable(data, size)) {
    skippable(data, size, info);
    return QB_OK;
  }
  if (size < 4) {
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }

  if (le32(data) == kLz4LegacyMagic) {
    // Blocks of compressed length + data until the input ends or another
    // frame's magic number takes the place of a length.
    info->kind = QB_INT_UNIT_LEGACY;
    info->problem = QB_ERR_UNSUPPORTED;
    info->has_block_size = 1;
    info->block_size = kLz4LegacyBlock;
    const uint64_t largest =
        static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(kLz4LegacyBlock)));
    uint64_t pos = 4;
    while (size - pos >= 4) {
      const uint32_t n = le32(data + pos);
      if (n == kLz4Magic || n == kLz4LegacyMagic || qb_int_is_skippable(data + pos, 4))
        break;
      if (n > largest) break;  // not a block length: the frame ended before
      if (n > size - pos - 4) return QB_OK;  // cut inside a block
      pos += 4 + static_cast<uint64_t>(n);
    }
    info->complete = 1;
    info->size = pos;
    return QB_OK;
  }
  if (le32(data) != kLz4Magic) {
    info->problem = QB_ERR_INVALID_DATA;
    return QB_OK;
  }

  LZ4F_dctx *dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
    return QB_ERR_MEMORY;
  LZ4F_frameInfo_t frame;
  std::memset(&frame, 0, sizeof(frame));
  size_t header_size = static_cast<size_t>(size);
  const size_t r = LZ4F_getFrameInfo(dctx, &frame, data, &header_size);
  LZ4F_freeDecompressionContext(dctx);
  if (LZ4F_isError(r)) {
    const LZ4F_errorCodes code = LZ4F_getErrorCode(r);
    info->problem = code == LZ4F_ERROR_frameHeader_incomplete ? QB_ERR_TRUNCATED
                    : code == LZ4F_ERROR_headerChecksum_invalid ? QB_ERR_CHECKSUM
                                                                : QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  if (frame.contentSize != 0) {
    // A declared size of 0 is indistinguishable from none in the library's
    // record: read the flag itself.
    info->has_content_size = 1;
    info->content_size = frame.contentSize;
  } else if (data[4] & 0x08) {
    info->has_content_size = 1;
    info->content_size = 0;
  }
  info->has_block_size = 1;
  switch (frame.blockSizeID) {
    case LZ4F_max256KB: info->block_size = 256u << 10; break;
    case LZ4F_max1MB: info->block_size = 1u << 20; break;
    case LZ4F_max4MB: info->block_size = 4u << 20; break;
    default: info->block_size = 64u << 10; break;
  }
  info->block_checksum = frame.blockChecksumFlag == LZ4F_blockChecksumEnabled;
  info->content_checksum =
      frame.contentChecksumFlag == LZ4F_contentChecksumEnabled;
  if (frame.dictID != 0 || (data[4] & 0x01)) {
    info->has_dict_id = 1;
    info->dict_id = frame.dictID;
  }

  // Blocks: 4-byte length (high bit: stored uncompressed), data, optional
  // 4-byte checksum; a zero length ends the frame, then the optional
  // content checksum.
  uint64_t pos = header_size;
  for (;;) {
    if (size - pos < 4) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    const uint64_t n = le32(data + pos) & 0x7FFFFFFFu;
    pos += 4;
    if (n == 0) break;
    if (n > info->block_size) {
      info->problem = QB_ERR_INVALID_DATA;
      return QB_OK;
    }
    const uint64_t step = n + (info->block_checksum == 1 ? 4 : 0);
    if (step > size - pos) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    pos += step;
  }
  if (info->content_checksum == 1) {
    if (size - pos < 4) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    pos += 4;
  }
  info->complete = 1;
  info->size = pos;
  if (info->has_dict_id) info->problem = QB_ERR_UNSUPPORTED;
  return QB_OK;
}

namespace {

uint32_t magic_at(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// After a frame: another frame (old format versions included) or a
// skippable frame.
int32_t zstd_starts_unit(const uint8_t *data, uint64_t size) {
  if (size < 4) return 0;
  if (qb_int_is_skippable(data, size)) return 1;
  const uint32_t magic = magic_at(data);
  return magic == 0xFD2FB528u ||
         ((magic & 0xFFFFFF00u) == 0xFD2FB500u &&
          (data[0] == 0x1E || (data[0] >= 0x22 && data[0] <= 0x27)));
}

int32_t lz4_frame_starts_unit(const uint8_t *data, uint64_t size) {
  if (size < 4) return 0;
  if (qb_int_is_skippable(data, size)) return 1;
  const uint32_t magic = magic_at(data);
  return magic == 0x184D2204u || magic == 0x184C2102u;
}

}  // namespace

const qb_int_inspector qb_int_inspector_zstd = {qb_int_inspect_zstd,
                                                zstd_starts_unit};
const qb_int_inspector qb_int_inspector_lz4_frame = {
    qb_int_inspect_lz4_frame, lz4_frame_starts_unit};

}  // extern "C"
