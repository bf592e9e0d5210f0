// The frames of a seekable input, and reading a range of its output by
// decoding only the frames that cover it.
//
// Two layouts are indexed without decoding anything:
// - zstd with a seek table: a skippable frame at the end lists each frame's
//   compressed and decompressed size (and a checksum), then the number of
//   frames, a descriptor and the magic number 0x8F92EAB1;
// - BGZF: gzip members whose BC extra subfield holds the member's size less
//   one, each ending with its output size (ISIZE).
// A table or member that does not hold together (sizes past the end, sizes
// that do not add up to the input, a count the input cannot hold, an output
// size the format does not allow) is QB_ERR_INVALID_DATA, found before
// anything is allocated from it.  The input is read through a source: a
// buffer in memory or a file read at offsets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quibra_int.h"

namespace {

constexpr uint32_t kSkippableSeek = 0x184D2A5Eu;
constexpr uint32_t kSeekMagic = 0x8F92EAB1u;
constexpr uint64_t kFooter = 9;
constexpr uint64_t kBgzfMaxOutput = 65536;
constexpr uint64_t kBgzfMinBlock = 18 + 8;

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

qb_status read_exact(const qb_int_source *s, uint64_t at, uint8_t *dst,
                     uint64_t n) {
  if (at > s->size || n > s->size - at) return QB_ERR_TRUNCATED;
  return s->read(s->context, at, dst, n);
}

// ---- zstd seek table -------------------------------------------------------

struct SeekTable {
  uint64_t count;
  uint64_t entry;   // 8 or 12 bytes
  uint64_t at;      // offset of the first entry
  uint64_t data;    // bytes of the frames before the table
};

// QB_OK with the table's place; QB_ERR_UNSUPPORTED when the input does not
// end with a seek table; QB_ERR_INVALID_DATA when it does but the table
// cannot be right.
qb_status seek_table(const qb_int_source *s, SeekTable *t) {
  uint8_t foot[kFooter];
  if (s->size < 8 + kFooter) return QB_ERR_UNSUPPORTED;
  qb_status st = read_exact(s, s->size - kFooter, foot, kFooter);
  if (st != QB_OK) return st;
  if (le(foot + 5, 4) != kSeekMagic) return QB_ERR_UNSUPPORTED;
  const uint8_t descriptor = foot[4];
  if (descriptor & 0x7C) return QB_ERR_INVALID_DATA;  // reserved bits
  t->count = le(foot, 4);
  t->entry = (descriptor & 0x80) ? 12 : 8;
  uint64_t body;
  if (qb_int_mul(t->count, t->entry, &body) != QB_OK ||
      body > s->size - 8 - kFooter)
    return QB_ERR_INVALID_DATA;
  const uint64_t frame = 8 + body + kFooter;
  uint8_t head[8];
  st = read_exact(s, s->size - frame, head, 8);
  if (st != QB_OK) return st;
  if (le(head, 4) != kSkippableSeek || le(head + 4, 4) != body + kFooter)
    return QB_ERR_INVALID_DATA;
  t->at = s->size - frame + 8;
  t->data = s->size - frame;
  return QB_OK;
}

// Visits the frames of a seek table in order, entries read in batches.
qb_status visit_table(const qb_int_source *s, const SeekTable *t,
                      qb_int_frame_visit visit, void *context) {
  uint8_t batch[12 * 256];
  uint64_t c_off = 0, d_off = 0;
  for (uint64_t i = 0; i < t->count;) {
    const uint64_t k = t->count - i < 256 ? t->count - i : 256;
    qb_status st = read_exact(s, t->at + i * t->entry, batch, k * t->entry);
    if (st != QB_OK) return st;
    for (uint64_t j = 0; j < k; ++j, ++i) {
      const uint8_t *e = batch + j * t->entry;
      qb_int_frame_entry f = {c_off, le(e, 4), d_off, le(e + 4, 4)};
      if (f.c_size == 0 || f.c_size > t->data - c_off ||
          f.d_size > QB_INT_SEEKABLE_MAX_FRAME)
        return QB_ERR_INVALID_DATA;
      c_off += f.c_size;
      d_off += f.d_size;
      if (visit && visit(context, &f)) return QB_OK;
    }
  }
  // The frames must fill the input up to the table.
  return c_off == t->data ? QB_OK : QB_ERR_INVALID_DATA;
}

// ---- BGZF ------------------------------------------------------------------

// The size of the member whose header is at p (0 when it is not a BGZF
// member header).
uint64_t bgzf_block(const uint8_t *p, uint64_t n) {
  if (n < 18 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || !(p[3] & 4))
    return 0;
  const uint64_t xlen = le(p + 10, 2);
  // The BC subfield first, as every BGZF writer puts it.
  if (xlen < 6 || p[12] != 'B' || p[13] != 'C' || le(p + 14, 2) != 2)
    return 0;
  return le(p + 16, 2) + 1;
}

qb_status visit_bgzf(const qb_int_source *s, qb_int_frame_visit visit,
                     void *context) {
  uint8_t buf[4 + 18];
  uint64_t c_off = 0, d_off = 0;
  qb_status st = read_exact(s, 0, buf + 4, s->size < 18 ? s->size : 18);
  if (st != QB_OK) return st;
  while (c_off < s->size) {
    const uint64_t left = s->size - c_off;
    const uint64_t block = bgzf_block(buf + 4, left < 18 ? left : 18);
    if (block < kBgzfMinBlock) return QB_ERR_INVALID_DATA;
    if (block > left) return QB_ERR_TRUNCATED;  // the data is cut short
    // This member's ISIZE and the next member's header in one read.
    const uint64_t more = left - block < 18 ? left - block : 18;
    st = read_exact(s, c_off + block - 4, buf, 4 + more);
    if (st != QB_OK) return st;
    qb_int_frame_entry f = {c_off, block, d_off, le(buf, 4)};
    if (f.d_size > kBgzfMaxOutput) return QB_ERR_INVALID_DATA;
    c_off += block;
    d_off += f.d_size;
    if (visit && visit(context, &f)) return QB_OK;
  }
  return QB_OK;
}

// ---- sources -----------------------------------------------------------------

struct Memory {
  const uint8_t *data;
};

qb_status memory_read(void *context, uint64_t at, uint8_t *dst, uint64_t n) {
  if (n) std::memcpy(dst, static_cast<Memory *>(context)->data + at, n);
  return QB_OK;
}

qb_status file_read(void *context, uint64_t at, uint8_t *dst, uint64_t n) {
  FILE *f = static_cast<FILE *>(context);
  if (qb_int_file_seek(f, at) != QB_OK) return QB_ERR_TRUNCATED;
  return std::fread(dst, 1, n, f) == n ? QB_OK : QB_ERR_TRUNCATED;
}

// ---- a range -----------------------------------------------------------------

struct Cover {
  uint64_t offset, end;  // the range asked for
  uint64_t total;        // output of every frame visited
  uint64_t frames;       // frames decoded
  uint64_t copied;       // bytes of the range written
  uint8_t *dst;          // null: sizing only
  const qb_int_source *source;
  uint32_t codec;
  qb_status status;
  void *state;
  qb_decoder *dec;
};

// One frame of the range: read, decoded whole, its part copied.
qb_status cover_frame(Cover *c, const qb_int_frame_entry *f) {
  uint8_t *in = static_cast<uint8_t *>(std::malloc(f->c_size));
  uint8_t *out = static_cast<uint8_t *>(std::malloc(f->d_size ? f->d_size : 1));
  qb_status st = in && out ? QB_OK : QB_ERR_MEMORY;
  if (st == QB_OK) st = read_exact(c->source, f->c_off, in, f->c_size);
  if (st == QB_OK && c->codec == QB_CODEC_ZSTD) {
    // A frame that declares another size than its entry: the table lies.
    qb_int_zstd_header h;
    if (qb_int_zstd_read_header(in, f->c_size, &h) == 0 && !h.skippable &&
        h.size_known && h.content_size != f->d_size)
      st = QB_ERR_INVALID_DATA;
  }
  if (st == QB_OK)
    st = qb_int_frame_decode(c->codec, nullptr, nullptr, &c->state, &c->dec, in,
                             f->c_size, out, f->d_size);
  if (st == QB_OK) {
    const uint64_t from = c->offset > f->d_off ? c->offset - f->d_off : 0;
    const uint64_t to =
        c->end < f->d_off + f->d_size ? c->end - f->d_off : f->d_size;
    std::memcpy(c->dst + (f->d_off + from - c->offset), out + from, to - from);
    c->frames += 1;
    c->copied += to - from;
  }
  std::free(in);
  std::free(out);
  return st;
}

// ---- the frame holding an offset ---------------------------------------------

struct Locate {
  uint64_t offset;
  qb_int_frame_entry found;  // the frame, or the end of the frames
  int hit;
};

int locate_visit(void *context, const qb_int_frame_entry *f) {
  Locate *l = static_cast<Locate *>(context);
  const uint64_t end = f->d_off + f->d_size;
  if (f->d_size != 0 && l->offset < end) {
    l->found = *f;
    l->hit = 1;
    return 1;
  }
  l->found = qb_int_frame_entry{f->c_off + f->c_size, 0, end, 0};
  return 0;
}

// A zstd frame must hold what its entry says: a frame that declares
// another size (or is no data frame) shows a table that does not fit.
qb_status check_declared(const qb_int_source *s, const qb_int_frame_entry *f) {
  uint8_t head[18];
  const uint64_t n = f->c_size < sizeof head ? f->c_size : sizeof head;
  qb_status st = read_exact(s, f->c_off, head, n);
  if (st != QB_OK) return st;
  qb_int_zstd_header h;
  if (qb_int_zstd_read_header(head, n, &h) != 0 || h.skippable ||
      (h.size_known && h.content_size != f->d_size))
    return QB_ERR_INVALID_DATA;
  return QB_OK;
}

struct Verify {
  const qb_int_source *source;
  const uint32_t *codec;  // known before the first frame is visited
  qb_status status;
};

int verify_visit(void *context, const qb_int_frame_entry *f) {
  Verify *v = static_cast<Verify *>(context);
  if (*v->codec != QB_CODEC_ZSTD) return 0;
  v->status = check_declared(v->source, f);
  return v->status != QB_OK;
}

int cover_visit(void *context, const qb_int_frame_entry *f) {
  Cover *c = static_cast<Cover *>(context);
  c->total = f->d_off + f->d_size;
  if (f->d_off >= c->end && c->dst) return 1;  // past the range
  if (!c->dst || f->d_size == 0 || f->d_off + f->d_size <= c->offset)
    return 0;
  c->status = cover_frame(c, f);
  return c->status != QB_OK;
}

}  // namespace

extern "C" {

qb_int_source qb_int_source_memory(const uint8_t *data, uint64_t size,
                                   void *holder) {
  Memory *m = static_cast<Memory *>(holder);
  m->data = data;
  return qb_int_source{memory_read, size, m};
}

qb_status qb_int_file_seek(void *file, uint64_t offset) {
  FILE *f = static_cast<FILE *>(file);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return QB_ERR_TRUNCATED;
#ifdef _WIN32
  const bool ok = _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  const bool ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
  return ok ? QB_OK : QB_ERR_TRUNCATED;
}

qb_status qb_int_file_tell(void *file, uint64_t *offset) {
  FILE *f = static_cast<FILE *>(file);
#ifdef _WIN32
  const long long at = _ftelli64(f);
#else
  const long long at = static_cast<long long>(ftello(f));
#endif
  if (at < 0) return QB_ERR_TRUNCATED;
  *offset = static_cast<uint64_t>(at);
  return QB_OK;
}

qb_status qb_int_source_file_held(void *file, qb_int_source *out) {
  FILE *f = static_cast<FILE *>(file);
#ifdef _WIN32
  const bool ok = _fseeki64(f, 0, SEEK_END) == 0;
  const long long size = ok ? _ftelli64(f) : -1;
#else
  const bool ok = fseeko(f, 0, SEEK_END) == 0;
  const long long size = ok ? static_cast<long long>(ftello(f)) : -1;
#endif
  if (size < 0) return QB_ERR_TRUNCATED;
  *out = qb_int_source{file_read, static_cast<uint64_t>(size), f};
  return QB_OK;
}

qb_status qb_int_source_file_open(const char *path, qb_int_source *out) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return QB_ERR_INVALID_ARGUMENT;
  const qb_status st = qb_int_source_file_held(f, out);
  if (st != QB_OK) std::fclose(f);
  return st;
}

void qb_int_source_file_close(qb_int_source *source) {
  if (source->context) std::fclose(static_cast<FILE *>(source->context));
  source->context = nullptr;
}

qb_status qb_int_frames_visit(const qb_int_source *s, uint32_t *codec,
                              qb_int_frame_visit visit, void *context) {
  *codec = 0;
  SeekTable t;
  qb_status st = seek_table(s, &t);
  if (st == QB_OK) {
    *codec = QB_CODEC_ZSTD;
    return visit_table(s, &t, visit, context);
  }
  if (st != QB_ERR_UNSUPPORTED) return st;
  uint8_t head[18];
  if (s->size < 18 || read_exact(s, 0, head, 18) != QB_OK ||
      bgzf_block(head, 18) == 0)
    return QB_ERR_UNSUPPORTED;
  *codec = QB_CODEC_GZIP;
  return visit_bgzf(s, visit, context);
}

qb_status qb_int_frames_locate(const qb_int_source *s, uint64_t offset,
                               uint32_t *codec, qb_int_frame_entry *frame) {
  Locate l = {};
  l.offset = offset;
  qb_status st = qb_int_frames_visit(s, codec, locate_visit, &l);
  if (st != QB_OK) return st;
  if (l.hit && *codec == QB_CODEC_ZSTD) {
    st = check_declared(s, &l.found);
    if (st != QB_OK) return st;
  }
  *frame = l.found;
  return QB_OK;
}

qb_status qb_int_frames_verify(const qb_int_source *s) {
  uint32_t codec = 0;
  Verify v = {s, &codec, QB_OK};
  const qb_status st = qb_int_frames_visit(s, &codec, verify_visit, &v);
  return st != QB_OK ? st : v.status;
}

qb_status qb_int_frames_range(const qb_int_source *s, uint64_t offset,
                              uint64_t length, uint8_t *dst,
                              uint64_t *out_length, uint64_t *frames) {
  Cover c = {};
  c.offset = offset;
  c.source = s;
  c.status = QB_OK;
  // The output size: the range cut at the end of the output.
  c.end = UINT64_MAX;
  qb_status st = qb_int_frames_visit(s, &c.codec, cover_visit, &c);
  if (st != QB_OK) return st;
  const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX
                                                    : offset + length;
  const uint64_t stop = end < c.total ? end : c.total;
  *out_length = offset < stop ? stop - offset : 0;
  if (frames) *frames = 0;
  if (!dst || *out_length == 0) return QB_OK;
  c.end = offset + *out_length;
  c.dst = dst;
  c.total = 0;
  st = qb_int_frames_visit(s, &c.codec, cover_visit, &c);
  const qb_int_whole_caps *caps = qb_int_whole_caps_for(c.codec);
  if (c.state && caps && caps->free_state) caps->free_state(c.state);
  qb_decoder_free(c.dec);
  if (frames) *frames = c.frames;
  if (st != QB_OK) return st;
  if (c.status != QB_OK) return c.status;
  return c.copied == *out_length ? QB_OK : QB_ERR_INVALID_DATA;
}

}  // extern "C"
