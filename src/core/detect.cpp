// Detection of a stream's format, the same for a whole buffer and for bytes
// that arrive in pieces (see quibra_int.h).  Every decoding entry point asks
// this one function, so what one of them detects all of them detect.
#include <cstring>

#include "core/units/bytes.h"
#include "core/quibra_int.h"

namespace {

// A skippable frame: one byte 0x50..0x5F, then 2A 4D 18, then the size of
// its content (32-bit little endian).
constexpr uint32_t kSkippableHeader = 8;

bool skippable(const uint8_t *h) { return qb_int_skippable(h, 4); }

uint64_t le32(const uint8_t *p) { return qb_int_le32(p); }

// The signatures of the formats' old versions, which no registered codec
// claims: their decoders say why they cannot read them.
uint32_t old_version(const uint8_t *h, uint32_t n) {
  if (n < 4) return 0;
  if (h[0] == 0x02 && h[1] == 0x21 && h[2] == 0x4C && h[3] == 0x18)
    return QB_CODEC_LZ4_FRAME;
  if ((h[0] == 0x1E || (h[0] >= 0x22 && h[0] <= 0x27)) && h[1] == 0xB5 &&
      h[2] == 0x2F && h[3] == 0xFD)
    return QB_CODEC_ZSTD;
  return 0;
}

qb_status decide(const qb_int_detector *d, uint32_t *id) {
  if (d->skipped == 0) {
    if (d->head_len == 0) return QB_ERR_UNSUPPORTED;
    uint32_t found = 0;
    if (qb_sniff(d->head, d->head_len, &found) == QB_OK && found != 0) {
      *id = found;
      return QB_OK;
    }
    found = old_version(d->head, d->head_len);
    if (found == 0) return QB_ERR_UNSUPPORTED;
    *id = found;
    return QB_OK;
  }
  // After skippable frames only the two frame formats that know them.
  if (d->head_len == 0) {
    *id = QB_CODEC_ZSTD;
    return QB_OK;
  }
  uint32_t found = 0;
  if (qb_sniff(d->head, d->head_len, &found) == QB_OK &&
      (found == QB_CODEC_ZSTD || found == QB_CODEC_LZ4_FRAME)) {
    *id = found;
    return QB_OK;
  }
  return QB_ERR_UNSUPPORTED;
}

// Signatures of the formats of qb_int_foreign_format, at their offsets.
struct foreign_row {
  qb_int_foreign format;
  uint32_t offset;
  uint32_t length;
  const char *magic;
};

const foreign_row kForeign[] = {
    {{"a zip archive", "unz() reads one of its files, unzip() extracts them",
      nullptr}, 0, 4, "PK\x03\x04"},
    {{"a zip archive", "unz() reads one of its files, unzip() extracts them",
      nullptr}, 0, 4, "PK\x05\x06"},
    {{"a zip archive", "unz() reads one of its files, unzip() extracts them",
      nullptr}, 0, 4, "PK\x07\x08"},
    {{"a tar archive", "untar() extracts its files", nullptr}, 257, 5,
     "ustar"},
    {{"a 7z archive", "the 7z program extracts its files", nullptr}, 0, 6,
     "7z\xBC\xAF\x27\x1C"},
    {{"a RAR archive", "the unrar program extracts its files", nullptr}, 0, 6,
     "Rar!\x1A\x07"},
    {{"xz data",
      "quibra reads it once the package quibra.extra is loaded (base R's "
      "xzfile() too)", "xz"}, 0, 6, "\xFD" "7zXZ\x00"},
    {{"bzip2 data",
      "quibra reads it once the package quibra.extra is loaded (base R's "
      "bzfile() too)", "bzip2"}, 0, 3, "BZh"},
    {{"Snappy framed data",
      "quibra reads it once the package quibra.extra is loaded",
      "snappy-frame"}, 0, 10, "\xFF\x06\x00\x00sNaPpY"},
    {{"lzip data", "the lzip program decompresses it", nullptr}, 0, 5,
     "LZIP\x01"},
};

const qb_int_file_name kFileNames[] = {
    {"gz", "gzip", 1, nullptr},
    {"zst", "zstd", 1, nullptr},
    {"lz4", "lz4-frame", 1, nullptr},
    {"zz", "zlib", 1, nullptr},
    {"xz", "xz", 1, "quibra.extra"},
    {"bz2", "bzip2", 1, "quibra.extra"},
    {"br", "brotli", 1, "quibra.extra"},
    {"sz", "snappy-frame", 1, "quibra.extra"},
    {"snappy", "snappy-frame", 0, "quibra.extra"},
};

}  // namespace

extern "C" {

uint64_t qb_int_file_name_count(void) {
  return sizeof kFileNames / sizeof kFileNames[0];
}

const qb_int_file_name *qb_int_file_name_at(uint64_t index) {
  return index < qb_int_file_name_count() ? &kFileNames[index] : nullptr;
}

const qb_int_foreign *qb_int_foreign_format(const uint8_t *head, uint64_t n) {
  if (!head) return nullptr;
  for (const foreign_row &row : kForeign) {
    if (n < uint64_t{row.offset} + row.length) continue;
    if (std::memcmp(head + row.offset, row.magic, row.length) != 0) continue;
    // bzip2: the block size digit follows the signature.
    if (row.format.codec && std::strcmp(row.format.codec, "bzip2") == 0 &&
        (n < 4 || head[3] < '1' || head[3] > '9'))
      continue;
    return &row.format;
  }
  return nullptr;
}

void qb_int_detector_init(qb_int_detector *d) { std::memset(d, 0, sizeof *d); }

qb_status qb_int_detect_step(qb_int_detector *d, const uint8_t *data,
                             uint64_t n, int32_t finish, uint64_t *used,
                             uint32_t *id) {
  *used = 0;
  *id = 0;
  if (!data && n != 0) return QB_ERR_INVALID_ARGUMENT;
  uint64_t pos = 0;
  for (;;) {
    if (d->skip != 0) {
      const uint64_t take = n - pos < d->skip ? n - pos : d->skip;
      d->skip -= take;
      pos += take;
      if (d->skip != 0) break;  // input used up inside the frame
    }
    // Gather the head; stop at a complete skippable frame header.
    while (d->head_len < QB_INT_DETECT_HEAD && pos < n) {
      d->head[d->head_len++] = data[pos++];
      if (d->head_len == kSkippableHeader && skippable(d->head)) break;
    }
    if (d->head_len >= kSkippableHeader && skippable(d->head)) {
      if (d->skipped + 1 >= QB_INT_DETECT_MAX_SKIPPABLE) {
        // Enough: the decoder reads this frame and the rest itself.
        d->head_len = kSkippableHeader;
        break;
      }
      d->skip = le32(d->head + 4);
      d->skipped += 1;
      d->head_len = 0;
      continue;
    }
    break;
  }
  *used = pos;
  d->consumed += pos;
  const bool capped = d->skipped + 1 >= QB_INT_DETECT_MAX_SKIPPABLE &&
                      d->head_len == kSkippableHeader && skippable(d->head);
  if (capped) {
    *id = QB_CODEC_ZSTD;
    return QB_OK;
  }
  if (!finish && (d->skip != 0 || d->head_len < QB_INT_DETECT_HEAD))
    return QB_NEED_INPUT;
  return decide(d, id);
}

qb_status qb_int_detect(const uint8_t *data, uint64_t length, uint32_t *id) {
  if (!id) return QB_ERR_INVALID_ARGUMENT;
  *id = 0;
  if (!data && length != 0) return QB_ERR_INVALID_ARGUMENT;
  qb_int_detector d;
  qb_int_detector_init(&d);
  uint64_t used;
  return qb_int_detect_step(&d, data, length, 1, &used, id);
}

qb_status qb_int_detect_source(const qb_int_source *source, uint32_t *id) {
  if (!source || !id) return QB_ERR_INVALID_ARGUMENT;
  *id = 0;
  qb_int_detector d;
  qb_int_detector_init(&d);
  uint8_t buf[4096];
  uint64_t pos = 0;
  for (;;) {
    uint64_t n = source->size - pos;
    if (n > sizeof buf) n = sizeof buf;
    if (n != 0) {
      const qb_status st = source->read(source->context, pos, buf, n);
      if (st != QB_OK) return st;
    }
    const int32_t finish = pos + n >= source->size ? 1 : 0;
    uint64_t used = 0;
    const qb_status st = qb_int_detect_step(&d, buf, n, finish, &used, id);
    pos += used;
    if (st != QB_NEED_INPUT) return st;
    // Inside a skippable frame: its content is passed over, not read.
    const uint64_t left = source->size - pos;
    const uint64_t k = d.skip < left ? d.skip : left;
    pos += k;
    d.skip -= k;
  }
}

}  // extern "C"
