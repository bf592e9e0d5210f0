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

#include "core/units/bytes.h"
#include "core/units/reader.h"
#include "core/quibra_int.h"

namespace {

uint32_t le32(const uint8_t *p) { return qb_int_le32(p); }

constexpr uint32_t kLz4Magic = QB_INT_MAGIC_LZ4_FRAME;
constexpr uint32_t kLz4LegacyMagic = QB_INT_MAGIC_LZ4_LEGACY;
constexpr uint32_t kZstdMagic = QB_INT_MAGIC_ZSTD;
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

// The largest content of one zstd block.
constexpr uint64_t kZstdBlockMax = 131072;

qb_status memory_read(void *context, uint64_t at, uint8_t *dst, uint64_t n) {
  std::memcpy(dst, static_cast<const uint8_t *>(context) + at, n);
  return QB_OK;
}

// Walks the block headers of the zstd frame whose header (h) begins at
// byte `at` of s, within `limit` bytes: the frame's extent (with its
// checksum) and the most content its blocks allow (a raw or RLE block
// states its size, a compressed one holds at most the block limit).
// Records a problem in info (QB_ERR_TRUNCATED, QB_ERR_INVALID_DATA) and
// returns false when the blocks do not hold together.
bool zstd_blocks(const qb_int_source *s, uint64_t at, uint64_t limit,
                 const qb_int_zstd_header &h, uint64_t *extent,
                 uint64_t *bound, qb_int_unit_info *info) {
  const uint64_t block_max =
      h.window_size < kZstdBlockMax ? h.window_size : kZstdBlockMax;
  uint64_t pos = h.header_size, sum = 0;
  for (;;) {
    uint8_t b3[3];
    if (pos > limit || limit - pos < 3) {
      info->problem = QB_ERR_TRUNCATED;
      return false;
    }
    if (s->read(s->context, at + pos, b3, 3) != QB_OK) {
      info->problem = QB_ERR_TRUNCATED;
      return false;
    }
    const uint64_t b = qb_int_le(b3, 3);
    const uint64_t type = (b >> 1) & 3, size = b >> 3;
    pos += 3;
    if (type == 3) {  // reserved
      info->problem = QB_ERR_INVALID_DATA;
      return false;
    }
    sum += type == 2 ? block_max : size;
    const uint64_t in = type == 1 ? 1 : size;
    if (limit - pos < in) {
      info->problem = QB_ERR_TRUNCATED;
      return false;
    }
    pos += in;
    if (b & 1) break;
  }
  if (h.checksum) {
    if (limit - pos < 4) {
      info->problem = QB_ERR_TRUNCATED;
      return false;
    }
    pos += 4;
  }
  *extent = pos;
  *bound = sum;
  return true;
}

// The header fields of a zstd frame into info; false with the problem
// recorded when the header is not one.
bool zstd_fields(const uint8_t *data, uint64_t size, qb_int_zstd_header *h,
                 qb_int_unit_info *info) {
  if (size >= 4 && le32(data) != kZstdMagic) {
    info->problem = QB_ERR_INVALID_DATA;
    return false;
  }
  const int64_t r = qb_int_zstd_read_header(data, size, h);
  if (r != 0) {  // not a header, or the header itself is cut short
    info->problem = r < 0 ? QB_ERR_INVALID_DATA : QB_ERR_TRUNCATED;
    return false;
  }
  if (h->size_known) {
    info->has_content_size = 1;
    info->content_size = h->content_size;
  }
  info->has_window = 1;
  info->window_size = h->window_size;
  info->content_checksum = h->checksum ? 1 : 0;
  if (h->dict_id != 0) {
    info->has_dict_id = 1;
    info->dict_id = h->dict_id;
  }
  return true;
}

// A whole zstd frame of `extent` bytes: the bound of its blocks when it
// declares no size; a frame that needs a dictionary is not one to decode
// here.
void zstd_complete(const qb_int_zstd_header &h, uint64_t extent,
                   uint64_t bound, qb_int_unit_info *info) {
  if (!h.size_known) {
    info->has_output_bound = 1;
    info->output_bound = bound;
  }
  info->complete = 1;
  info->size = extent;
  if (info->has_dict_id) info->problem = QB_ERR_UNSUPPORTED;
}

}  // namespace

extern "C" {

int32_t qb_int_is_skippable(const uint8_t *data, uint64_t size) {
  return qb_int_skippable(data, size);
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
  qb_int_zstd_header header;
  if (!zstd_fields(data, size, &header, info)) return QB_OK;
  const size_t n = ZSTD_findFrameCompressedSize(data, static_cast<size_t>(size));
  if (ZSTD_isError(n)) {
    info->problem = ZSTD_getErrorCode(n) == ZSTD_error_srcSize_wrong
                        ? QB_ERR_TRUNCATED
                        : QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  uint64_t bound = 0;
  if (!header.size_known) {
    const qb_int_source s = {memory_read, size,
                             const_cast<uint8_t *>(data)};
    uint64_t extent = 0;
    if (!zstd_blocks(&s, 0, size, header, &extent, &bound, info))
      return QB_OK;
  }
  zstd_complete(header, n, bound, info);
  return QB_OK;
}

qb_status qb_int_inspect_zstd_at(const qb_int_source *s, uint64_t at,
                                 uint64_t limit, qb_int_unit_info *info) {
  if (!s || !info || at > s->size) return QB_ERR_INVALID_ARGUMENT;
  if (limit > s->size - at) limit = s->size - at;
  uint8_t head[18];
  const uint64_t n = limit < sizeof head ? limit : sizeof head;
  if (n && s->read(s->context, at, head, n) != QB_OK) {
    clear(info);
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  if (n < 8 || zstd_legacy_magic(head, n))
    return qb_int_inspect_zstd(head, n, info);  // the header tells all
  clear(info);
  info->kind = QB_INT_UNIT_FRAME;
  if (qb_int_is_skippable(head, n)) {
    skippable(head, limit, info);  // reads the 8 bytes of its header only
    return QB_OK;
  }
  qb_int_zstd_header header;
  if (!zstd_fields(head, n, &header, info)) return QB_OK;
  uint64_t extent = 0, bound = 0;
  if (!zstd_blocks(s, at, limit, header, &extent, &bound, info)) return QB_OK;
  zstd_complete(header, extent, bound, info);
  return QB_OK;
}

}  // extern "C"

namespace {

// The LZ4 frame (or legacy frame, or skippable frame) at byte `at` of s,
// within `limit` bytes: its header read whole (at most 19 bytes), its
// blocks by their 4-byte lengths.
qb_status lz4_unit(const qb_int_source *s, uint64_t at, uint64_t limit,
                   qb_int_unit_info *info) {
  clear(info);
  info->kind = QB_INT_UNIT_FRAME;
  if (at > s->size) at = s->size;
  if (limit > s->size - at) limit = s->size - at;
  uint8_t data[19];
  const uint64_t size = limit < sizeof data ? limit : sizeof data;
  if (size && s->read(s->context, at, data, size) != QB_OK) {
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  if (qb_int_is_skippable(data, size)) {
    skippable(data, limit, info);  // reads the 8 bytes of its header only
    return QB_OK;
  }
  if (size < 4) {
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  uint8_t b4[4];
  auto length_at = [&](uint64_t pos) -> int64_t {
    if (s->read(s->context, at + pos, b4, 4) != QB_OK) return -1;
    return static_cast<int64_t>(le32(b4));
  };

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
    while (limit - pos >= 4) {
      const int64_t got = length_at(pos);
      if (got < 0) return QB_OK;
      const uint32_t n = static_cast<uint32_t>(got);
      if (n == kLz4Magic || n == kLz4LegacyMagic ||
          (n & QB_INT_MAGIC_SKIPPABLE_MASK) == QB_INT_MAGIC_SKIPPABLE)
        break;
      if (n > largest) break;  // not a block length: the frame ended before
      if (n > limit - pos - 4) return QB_OK;  // cut inside a block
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
    if (limit - pos < 4) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    const int64_t got = length_at(pos);
    if (got < 0) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    const uint64_t n = static_cast<uint64_t>(got) & 0x7FFFFFFFu;
    pos += 4;
    if (n == 0) break;
    if (n > info->block_size) {
      info->problem = QB_ERR_INVALID_DATA;
      return QB_OK;
    }
    const uint64_t step = n + (info->block_checksum == 1 ? 4 : 0);
    if (step > limit - pos) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    pos += step;
  }
  if (info->content_checksum == 1) {
    if (limit - pos < 4) {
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

}  // namespace

extern "C" {

qb_status qb_int_inspect_lz4_frame(const uint8_t *data, uint64_t size,
                                   qb_int_unit_info *info) {
  if (!data || !info) return QB_ERR_INVALID_ARGUMENT;
  const qb_int_source s = {memory_read, size, const_cast<uint8_t *>(data)};
  return lz4_unit(&s, 0, size, info);
}

qb_status qb_int_inspect_lz4_frame_at(const qb_int_source *s, uint64_t at,
                                      uint64_t limit, qb_int_unit_info *info) {
  if (!s || !info) return QB_ERR_INVALID_ARGUMENT;
  return lz4_unit(s, at, limit, info);
}

namespace {

// After a frame: another frame (old format versions included) or a
// skippable frame.
int32_t zstd_starts_unit(const uint8_t *data, uint64_t size) {
  if (size < 4) return 0;
  if (qb_int_is_skippable(data, size)) return 1;
  const uint32_t magic = le32(data);
  return magic == kZstdMagic || zstd_legacy_magic(data, size);
}

int32_t lz4_frame_starts_unit(const uint8_t *data, uint64_t size) {
  if (size < 4) return 0;
  if (qb_int_is_skippable(data, size)) return 1;
  const uint32_t magic = le32(data);
  return magic == kLz4Magic || magic == kLz4LegacyMagic;
}

}  // namespace

const qb_int_inspector qb_int_inspector_zstd = {
    qb_int_inspect_zstd, zstd_starts_unit, qb_int_inspect_zstd_at};
const qb_int_inspector qb_int_inspector_lz4_frame = {
    qb_int_inspect_lz4_frame, lz4_frame_starts_unit,
    qb_int_inspect_lz4_frame_at};

}  // extern "C"
