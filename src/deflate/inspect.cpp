// Header inspection of the deflate family.  gzip and zlib headers are read
// field by field; a deflate body has no length field, so it is inflated into
// a small scratch buffer, whose content is thrown away, until its final block
// ends.  That costs the CPU time of decoding the body but only about 100 KB
// of memory whatever the size of the content.  BGZF blocks (blocked gzip, as
// bgzip writes) state their size in the extra field and are measured by it.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/units/bytes.h"
#include "core/units/reader.h"
#include "core/quibra_int.h"

namespace {

constexpr size_t kScratch = 65536;
// The largest slice handed to one inflate call (its counters are 32-bit).
constexpr uint64_t kSlice = 1u << 30;
// The slice read from a source at a time.
constexpr uint64_t kReadSlice = 65536;
// The most bytes a gzip header can take: the fixed fields, an extra field,
// a file name and a comment of the longest accepted, the header CRC.
constexpr uint64_t kHeaderMax = 10 + 2 + 65535 + 65536 + 65536 + 2;
constexpr uint64_t kHeaderUsual = 4096;
// gzip file names and comments longer than this are refused, as the
// decoder refuses them.
constexpr uint64_t kTextMax = 65535;

void clear(qb_int_unit_info *info) {
  std::memset(info, 0, sizeof(*info));
  info->problem = QB_OK;
  info->block_checksum = -1;
  info->content_checksum = -1;
}

// Where a unit's bytes come from: memory (data, size bytes available), or
// a source (the unit at byte `at`, at most `limit` bytes), read a slice at
// a time.
struct Unit {
  const uint8_t *data;
  uint64_t size;
  const qb_int_source *source;
  uint64_t at;
};

// Inflates the raw deflate data at unit byte `from` (to the unit's end) and
// stores in *used the number of bytes of its body.  QB_OK,
// QB_ERR_TRUNCATED, QB_ERR_INVALID_DATA or QB_ERR_MEMORY.
qb_status body_length(const Unit &u, uint64_t from, uint64_t *used) {
  *used = 0;
  const uint64_t size = u.size - from;
  const uint64_t slice = u.data ? kSlice : kReadSlice;
  uint8_t *scratch = static_cast<uint8_t *>(std::malloc(kScratch));
  uint8_t *in = u.data ? nullptr : static_cast<uint8_t *>(std::malloc(kReadSlice));
  if (!scratch || (!u.data && !in)) {
    std::free(scratch);
    std::free(in);
    return QB_ERR_MEMORY;
  }
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, -15) != Z_OK) {
    std::free(scratch);
    std::free(in);
    return QB_ERR_MEMORY;
  }
  static const uint8_t kEmpty[1] = {0};
  uint64_t pos = 0;
  qb_status result = QB_ERR_TRUNCATED;
  for (;;) {
    if (z.avail_in == 0) {
      const uint64_t left = size - pos;
      const uint64_t n = left < slice ? left : slice;
      const uint8_t *next = kEmpty;
      if (n && u.data) {
        next = u.data + from + pos;
      } else if (n) {
        if (u.source->read(u.source->context, u.at + from + pos, in, n) != QB_OK)
          break;  // the file ends early: truncated
        next = in;
      }
      z.next_in = const_cast<Bytef *>(next);
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    z.next_out = scratch;
    z.avail_out = static_cast<uInt>(kScratch);
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      *used = pos - z.avail_in;
      result = QB_OK;
      break;
    }
    if (r == Z_MEM_ERROR) {
      result = QB_ERR_MEMORY;
      break;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      result = QB_ERR_INVALID_DATA;
      break;
    }
    // No input left and nothing more to write: the data ends inside.
    if (z.avail_in == 0 && pos == size && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  std::free(scratch);
  std::free(in);
  return result;
}

// The 4 bytes at unit byte `off` as a little-endian number.
uint32_t le32_at(const Unit &u, uint64_t off) {
  if (u.data) return qb_int_le32(u.data + off);
  uint8_t b[4] = {0, 0, 0, 0};
  (void)u.source->read(u.source->context, u.at + off, b, 4);
  return qb_int_le32(b);
}

// A zero-terminated field at *pos: its offset and length, *pos after its
// zero.  false when the data ends first or it is too long.
bool text_field(const uint8_t *data, uint64_t size, uint64_t *pos,
                uint64_t *offset, uint64_t *len, qb_status *problem) {
  const uint64_t start = *pos;
  const uint64_t room = size - start;
  const uint64_t look = room < kTextMax + 1 ? room : kTextMax + 1;
  const void *zero = std::memchr(data + start, 0, static_cast<size_t>(look));
  if (!zero) {
    *problem = look == room ? QB_ERR_TRUNCATED : QB_ERR_INVALID_DATA;
    return false;
  }
  *offset = start;
  *len = static_cast<uint64_t>(static_cast<const uint8_t *>(zero) - (data + start));
  *pos = start + *len + 1;
  return true;
}

// The deflate body at unit byte pos followed by a trailer of `trailer`
// bytes: sets *found and *end (the byte after the trailer), or records the
// problem in info and leaves *found 0.  QB_ERR_MEMORY is the only failure.
qb_status body_and_trailer(const Unit &u, uint64_t pos, uint64_t trailer,
                           qb_int_unit_info *info, int32_t *found,
                           uint64_t *end) {
  *found = 0;
  uint64_t body;
  const qb_status s = body_length(u, pos, &body);
  if (s == QB_ERR_MEMORY) return s;
  if (s != QB_OK) {
    info->problem = s;
    return QB_OK;
  }
  pos += body;
  if (u.size - pos < trailer) {
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  *found = 1;
  *end = pos + trailer;
  return QB_OK;
}

// A unit's first bytes, up to `want`, contiguous: memory as it is, a
// source's read into *buffer (freed by the caller).  Null when out of
// memory or the read fails.
const uint8_t *head_of(const Unit &u, uint64_t want, uint64_t *n,
                       uint8_t **buffer) {
  *buffer = nullptr;
  *n = u.size < want ? u.size : want;
  if (u.data) return u.data;
  *buffer = static_cast<uint8_t *>(std::malloc(*n ? *n : 1));
  if (!*buffer) return nullptr;
  if (*n && u.source->read(u.source->context, u.at, *buffer, *n) != QB_OK) {
    std::free(*buffer);
    *buffer = nullptr;
    return nullptr;
  }
  return *buffer;
}

Unit memory_unit(const uint8_t *data, uint64_t size) {
  return Unit{data, size, nullptr, 0};
}

Unit source_unit(const qb_int_source *s, uint64_t at, uint64_t limit) {
  if (at > s->size) at = s->size;
  if (limit > s->size - at) limit = s->size - at;
  return Unit{nullptr, limit, s, at};
}

}  // namespace

extern "C" {

uint64_t qb_int_bgzf_block_size(const uint8_t *p, uint64_t n) {
  if (!p || n < 12 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 ||
      !(p[3] & 0x04))
    return 0;
  const uint64_t xlen = qb_int_le(p + 10, 2);
  if (n - 12 < xlen) return 0;
  const uint8_t *extra = p + 12;
  uint64_t at = 0;
  while (xlen - at >= 4) {
    const uint64_t len = qb_int_le(extra + at + 2, 2);
    if (xlen - at - 4 < len) return 0;  // a subfield past the extra field
    if (extra[at] == 'B' && extra[at + 1] == 'C' && len == 2) {
      const uint64_t block = qb_int_le(extra + at + 4, 2) + 1;
      return block >= 12 + xlen + 8 ? block : 0;
    }
    at += 4 + len;
  }
  return 0;
}

}  // extern "C"

namespace {

// The member header at data (size bytes of it at hand, all of it when the
// unit is shorter than the longest header), the body measured in the unit.
qb_status gzip_fields(const Unit &u, const uint8_t *data, uint64_t size,
                      qb_int_unit_info *info, int32_t *in_header) {
  *in_header = 1;
  const uint8_t flg = data[3];
  if (data[0] != 0x1F || data[1] != 0x8B || data[2] != 8 || (flg & 0xE0)) {
    info->problem = QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  const uint32_t mtime = qb_int_le32(data + 4);
  if (mtime != 0) {
    info->has_mtime = 1;
    info->mtime = mtime;
  }
  uint64_t pos = 10;
  uint64_t block = 0;  // BGZF: the whole block's size
  if (flg & 0x04) {  // FEXTRA
    if (size - pos < 2) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    const uint64_t xlen = data[pos] | (static_cast<uint64_t>(data[pos + 1]) << 8);
    pos += 2;
    if (size - pos < xlen) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    block = qb_int_bgzf_block_size(data, size);
    pos += xlen;
  }
  if (flg & 0x08) {  // FNAME
    if (!text_field(data, size, &pos, &info->name_offset, &info->name_len,
                    &info->problem))
      return QB_OK;
    info->has_name = 1;
  }
  if (flg & 0x10) {  // FCOMMENT
    if (!text_field(data, size, &pos, &info->comment_offset,
                    &info->comment_len, &info->problem))
      return QB_OK;
    info->has_comment = 1;
  }
  if (flg & 0x02) {  // FHCRC
    if (size - pos < 2) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    pos += 2;
  }
  *in_header = 0;
  int32_t found;
  uint64_t end;
  if (block != 0 && block >= pos + 8) {
    // A BGZF block states its size: it is measured without inflating (the
    // decoder still judges its body).
    if (block > u.size) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    found = 1;
    end = block;
  } else {
    const qb_status s = body_and_trailer(u, pos, 8, info, &found, &end);
    if (s != QB_OK || !found) return s;
  }
  // ISIZE: the content size modulo 2^32.
  info->has_content_size = 1;
  info->content_size = le32_at(u, end - 4);
  info->complete = 1;
  info->size = end;
  return QB_OK;
}

qb_status zlib_unit(const Unit &u, qb_int_unit_info *info) {
  clear(info);
  info->kind = QB_INT_UNIT_STREAM;
  info->content_checksum = 1;  // the Adler-32 of the trailer
  if (u.size < 2) {
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  uint64_t size = 0;
  uint8_t *buffer = nullptr;
  const uint8_t *head = head_of(u, 6, &size, &buffer);
  if (!head) return QB_ERR_MEMORY;
  uint8_t data[6] = {0, 0, 0, 0, 0, 0};
  std::memcpy(data, head, size);
  std::free(buffer);
  const uint8_t cmf = data[0];
  const uint8_t flg = data[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    info->problem = QB_ERR_INVALID_DATA;
    return QB_OK;
  }
  info->has_window = 1;
  info->window_size = static_cast<uint64_t>(1) << ((cmf >> 4) + 8);
  uint64_t pos = 2;
  if (flg & 0x20) {  // FDICT: a preset dictionary, named by its Adler-32
    if (size < 6) {
      info->problem = QB_ERR_TRUNCATED;
      return QB_OK;
    }
    info->has_dict_id = 1;
    info->dict_id = (static_cast<uint32_t>(data[2]) << 24) |
                    (static_cast<uint32_t>(data[3]) << 16) |
                    (static_cast<uint32_t>(data[4]) << 8) | data[5];
    // The body cannot be inflated without the dictionary.
    info->problem = QB_ERR_UNSUPPORTED;
    return QB_OK;
  }
  int32_t found;
  uint64_t end;
  const qb_status s = body_and_trailer(u, pos, 4, info, &found, &end);
  if (s != QB_OK || !found) return s;
  info->complete = 1;
  info->size = end;
  return QB_OK;
}

qb_status raw_unit(const Unit &u, qb_int_unit_info *info) {
  clear(info);
  info->kind = QB_INT_UNIT_STREAM;
  info->content_checksum = 0;
  int32_t found;
  uint64_t end;
  const qb_status s = body_and_trailer(u, 0, 0, info, &found, &end);
  if (s != QB_OK || !found) return s;
  info->complete = 1;
  info->size = end;
  return QB_OK;
}


qb_status gzip_unit(const Unit &u, qb_int_unit_info *info) {
  clear(info);
  info->kind = QB_INT_UNIT_MEMBER;
  info->content_checksum = 1;  // the CRC-32 of the trailer
  if (u.size < 10) {
    info->problem = QB_ERR_TRUNCATED;
    return QB_OK;
  }
  // Most headers are short: a few KiB are read first, all a header can
  // take when that cuts it.
  for (const uint64_t want : {kHeaderUsual, kHeaderMax}) {
    uint64_t size = 0;  // of the header's bytes at hand
    uint8_t *buffer = nullptr;
    const uint8_t *data = head_of(u, want, &size, &buffer);
    if (!data) return QB_ERR_MEMORY;
    int32_t in_header = 0;
    const qb_status s = gzip_fields(u, data, size, info, &in_header);
    std::free(buffer);
    if (s != QB_OK || !in_header || info->problem != QB_ERR_TRUNCATED ||
        size == u.size)
      return s;
    clear(info);
    info->kind = QB_INT_UNIT_MEMBER;
    info->content_checksum = 1;
  }
  return QB_OK;
}

}  // namespace

extern "C" {

qb_status qb_int_inspect_gzip(const uint8_t *data, uint64_t size,
                              qb_int_unit_info *info) {
  if (!data || !info) return QB_ERR_INVALID_ARGUMENT;
  return gzip_unit(memory_unit(data, size), info);
}

qb_status qb_int_inspect_zlib(const uint8_t *data, uint64_t size,
                              qb_int_unit_info *info) {
  if (!data || !info) return QB_ERR_INVALID_ARGUMENT;
  return zlib_unit(memory_unit(data, size), info);
}

qb_status qb_int_inspect_deflate_raw(const uint8_t *data, uint64_t size,
                                     qb_int_unit_info *info) {
  if (!data || !info) return QB_ERR_INVALID_ARGUMENT;
  return raw_unit(memory_unit(data, size), info);
}

qb_status qb_int_inspect_gzip_at(const qb_int_source *s, uint64_t at,
                                 uint64_t limit, qb_int_unit_info *info) {
  if (!s || !info) return QB_ERR_INVALID_ARGUMENT;
  return gzip_unit(source_unit(s, at, limit), info);
}

qb_status qb_int_inspect_zlib_at(const qb_int_source *s, uint64_t at,
                                 uint64_t limit, qb_int_unit_info *info) {
  if (!s || !info) return QB_ERR_INVALID_ARGUMENT;
  return zlib_unit(source_unit(s, at, limit), info);
}

qb_status qb_int_inspect_deflate_raw_at(const qb_int_source *s, uint64_t at,
                                        uint64_t limit, qb_int_unit_info *info) {
  if (!s || !info) return QB_ERR_INVALID_ARGUMENT;
  return raw_unit(source_unit(s, at, limit), info);
}

namespace {

int32_t gzip_starts_unit(const uint8_t *data, uint64_t size) {
  return size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

}  // namespace

// A gzip file is a sequence of members; zlib and raw deflate data is one
// stream.
const qb_int_inspector qb_int_inspector_gzip = {
    qb_int_inspect_gzip, gzip_starts_unit, qb_int_inspect_gzip_at};
const qb_int_inspector qb_int_inspector_zlib = {
    qb_int_inspect_zlib, nullptr, qb_int_inspect_zlib_at};
const qb_int_inspector qb_int_inspector_deflate_raw = {
    qb_int_inspect_deflate_raw, nullptr, qb_int_inspect_deflate_raw_at};

}  // extern "C"
