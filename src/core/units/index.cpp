// The index of a seekable input, and the one way to an uncompressed offset
// of it.
//
// Two kinds of index list the units of an input without decoding them:
// - the zstd seek table: a skippable frame at the end lists each frame's
//   compressed and decompressed size (and a checksum), then the number of
//   frames, a descriptor and the magic number;
// - the BGZF block list: gzip members whose extra field holds a BC
//   subfield with the member's size less one, each ending with its output
//   size (ISIZE).
// An index that does not hold together (sizes past the end, sizes that do
// not add up to the input, a count the input cannot hold, an output size
// the format does not allow) is QB_ERR_INVALID_DATA when it is opened.  An
// entry is then checked against its unit's own header, by the codec's unit
// reader, before anything is sized or decoded from it: a zstd frame must
// begin where its entry says, extend over its compressed size and declare
// its output size (or, when it declares none, allow it by its blocks).
//
// A position is reached one way: the unit holding the offset is found, a
// stream opens at its compressed offset and decodes forward, dropping the
// bytes before the offset, in memory bounded by two buffers whatever the
// sizes of the units.  The input is read through a source: a buffer in
// memory or a file read at offsets.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/units/bytes.h"
#include "core/units/reader.h"
#include "core/quibra_int.h"
#include "core/units/index.h"
#include "deflate/checkpoints.h"

namespace {

constexpr uint64_t kFooter = 9;
constexpr uint64_t kBgzfMaxOutput = 65536;
constexpr uint64_t kGzipFixed = 12;        // gzip header up to XLEN
constexpr uint64_t kWindowIn = 128 * 1024;   // compressed bytes read at once
constexpr uint64_t kWindowOut = 64 * 1024;   // output dropped at once

uint64_t le(const uint8_t *p, int n) { return qb_int_le(p, n); }

qb_status read_exact(const qb_int_source *s, uint64_t at, uint8_t *dst,
                     uint64_t n) {
  if (at > s->size || n > s->size - at) return QB_ERR_TRUNCATED;
  return n ? s->read(s->context, at, dst, n) : QB_OK;
}

// ---- zstd seek table -------------------------------------------------------

// QB_OK with the table's place in ix; QB_ERR_UNSUPPORTED when the input
// does not end with a seek table; QB_ERR_INVALID_DATA when it does but the
// table cannot be right.
qb_status seek_table(const qb_int_source *s, qb_int_index *ix) {
  uint8_t foot[kFooter];
  if (s->size < 8 + kFooter) return QB_ERR_UNSUPPORTED;
  qb_status st = read_exact(s, s->size - kFooter, foot, kFooter);
  if (st != QB_OK) return st;
  if (le(foot + 5, 4) != QB_INT_MAGIC_SEEK_TABLE) return QB_ERR_UNSUPPORTED;
  const uint8_t descriptor = foot[4];
  if (descriptor & 0x7C) return QB_ERR_INVALID_DATA;  // reserved bits
  ix->units = le(foot, 4);
  ix->entry = (descriptor & 0x80) ? 12 : 8;
  uint64_t body;
  if (qb_int_mul(ix->units, ix->entry, &body) != QB_OK ||
      body > s->size - 8 - kFooter)
    return QB_ERR_INVALID_DATA;
  const uint64_t frame = 8 + body + kFooter;
  uint8_t head[8];
  st = read_exact(s, s->size - frame, head, 8);
  if (st != QB_OK) return st;
  if (le(head, 4) != QB_INT_MAGIC_SEEK_FRAME || le(head + 4, 4) != body + kFooter)
    return QB_ERR_INVALID_DATA;
  ix->table = s->size - frame + 8;
  ix->data = s->size - frame;
  return QB_OK;
}

// Visits the frames of a seek table in order, entries read in batches; the
// table is judged whole only when every entry was visited.
qb_status visit_table(const qb_int_source *s, const qb_int_index *ix,
                      qb_int_frame_visit visit, void *context) {
  uint8_t batch[12 * 256];
  uint64_t c_off = 0, d_off = 0;
  for (uint64_t i = 0; i < ix->units;) {
    const uint64_t k = ix->units - i < 256 ? ix->units - i : 256;
    qb_status st = read_exact(s, ix->table + i * ix->entry, batch, k * ix->entry);
    if (st != QB_OK) return st;
    for (uint64_t j = 0; j < k; ++j, ++i) {
      const uint8_t *e = batch + j * ix->entry;
      qb_int_frame_entry f = {c_off, le(e, 4), d_off, le(e + 4, 4)};
      if (f.c_size == 0 || f.c_size > ix->data - c_off ||
          f.d_size > QB_INT_SEEKABLE_MAX_FRAME)
        return QB_ERR_INVALID_DATA;
      c_off += f.c_size;
      d_off += f.d_size;
      if (visit && visit(context, &f)) return QB_OK;
    }
  }
  // The frames must fill the input up to the table.
  return c_off == ix->data ? QB_OK : QB_ERR_INVALID_DATA;
}

// ---- BGZF ------------------------------------------------------------------

// The size of the BGZF block at byte `at` (0: no BGZF block header there),
// read by the gzip unit reader from the member's header with its whole
// extra field.
qb_status bgzf_block_at(const qb_int_source *s, uint64_t at, uint8_t *head,
                        uint64_t *block) {
  *block = 0;
  const uint64_t left = s->size - at;
  if (left < kGzipFixed) return QB_OK;
  qb_status st = read_exact(s, at, head, kGzipFixed);
  if (st != QB_OK) return st;
  const uint64_t xlen = (head[3] & 0x04) ? le(head + 10, 2) : 0;
  const uint64_t n = kGzipFixed + xlen <= left ? kGzipFixed + xlen : left;
  st = read_exact(s, at + kGzipFixed, head + kGzipFixed, n - kGzipFixed);
  if (st != QB_OK) return st;
  *block = qb_int_bgzf_block_size(head, n);
  return QB_OK;
}

qb_status visit_bgzf(const qb_int_source *s, qb_int_frame_visit visit,
                     void *context) {
  uint8_t *head = static_cast<uint8_t *>(std::malloc(kGzipFixed + 65535));
  if (!head) return QB_ERR_MEMORY;
  uint64_t c_off = 0, d_off = 0;
  qb_status st = QB_OK;
  while (st == QB_OK && c_off < s->size) {
    uint64_t block = 0;
    st = bgzf_block_at(s, c_off, head, &block);
    if (st != QB_OK) break;
    if (block == 0 || block > s->size - c_off) {
      st = QB_ERR_INVALID_DATA;
      break;
    }
    uint8_t isize[4];
    st = read_exact(s, c_off + block - 4, isize, 4);
    if (st != QB_OK) break;
    qb_int_frame_entry f = {c_off, block, d_off, le(isize, 4)};
    if (f.d_size > kBgzfMaxOutput) {
      st = QB_ERR_INVALID_DATA;
      break;
    }
    c_off += block;
    d_off += f.d_size;
    if (visit && visit(context, &f)) break;
  }
  std::free(head);
  return st;
}

// ---- entries against their units -------------------------------------------

// Whether the unit at an entry's place is the one the entry describes.
// *declared: the unit states its output size (else only its blocks bound
// it, and decoding it is the check).
qb_status check_entry(const qb_int_source *s, const qb_int_index *ix,
                      const qb_int_frame_entry *f, int32_t *declared) {
  *declared = 1;
  if (ix->kind != QB_INT_INDEX_SEEK_TABLE) return QB_OK;  // read from the units
  qb_int_unit_info info;
  const qb_status st = qb_int_inspect_zstd_at(s, f->c_off, f->c_size, &info);
  if (st != QB_OK) return st;
  if (info.kind != QB_INT_UNIT_FRAME || !info.complete ||
      info.size != f->c_size ||
      (info.problem != QB_OK && info.problem != QB_ERR_UNSUPPORTED))
    return QB_ERR_INVALID_DATA;
  if (info.has_content_size)
    return info.content_size == f->d_size ? QB_OK : QB_ERR_INVALID_DATA;
  *declared = 0;
  return info.has_output_bound && f->d_size <= info.output_bound
             ? QB_OK
             : QB_ERR_INVALID_DATA;
}

qb_status check_by_decoding(const qb_int_source *s, qb_int_seeker *k,
                            const qb_int_frame_entry *f,
                            const qb_int_tick *tick);

// Visits entries, each checked against its unit first (those already
// checked, ix->checked from the first, are not read again).  With a
// seeker, a unit that does not declare its output size is decoded alone to
// check its entry: an entry that only its blocks bound could move every
// offset after it.  Without one such entries are judged by that bound
// only, and are not counted as checked.
struct Checked {
  const qb_int_source *source;
  qb_int_index *index;
  qb_int_seeker *seeker;
  const qb_int_tick *tick;
  uint64_t seen;
  qb_int_frame_visit visit;
  void *context;
  qb_status status;
};

int checked_visit(void *context, const qb_int_frame_entry *f) {
  Checked *c = static_cast<Checked *>(context);
  const uint64_t i = c->seen++;
  if (i >= c->index->checked) {
    int32_t declared = 1;
    c->status = check_entry(c->source, c->index, f, &declared);
    if (c->status == QB_OK && !declared && c->seeker)
      c->status = check_by_decoding(c->source, c->seeker, f, c->tick);
    if (c->status != QB_OK) return 1;
    if (i == c->index->checked && (declared || c->seeker))
      c->index->checked = i + 1;
  }
  return c->visit ? c->visit(c->context, f) : 0;
}

qb_status visit_checked(const qb_int_source *s, qb_int_index *ix,
                        qb_int_frame_visit visit, void *context,
                        qb_int_seeker *seeker = nullptr,
                        const qb_int_tick *tick = nullptr) {
  Checked c = {s, ix, seeker, tick, 0, visit, context, QB_OK};
  const qb_status st = qb_int_index_visit(s, ix, checked_visit, &c);
  return st != QB_OK ? st : c.status;
}

// The unit holding an offset, every entry up to it checked.
qb_status locate(const qb_int_source *s, qb_int_index *ix, uint64_t offset,
                 qb_int_frame_entry *unit, qb_int_seeker *seeker,
                 const qb_int_tick *tick);

// The unit holding an offset, or the end of the units.
struct Locate {
  uint64_t offset;
  qb_int_frame_entry found;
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

qb_status locate(const qb_int_source *s, qb_int_index *ix, uint64_t offset,
                 qb_int_frame_entry *unit, qb_int_seeker *seeker,
                 const qb_int_tick *tick) {
  Locate l = {};
  l.offset = offset;
  const qb_status st = visit_checked(s, ix, locate_visit, &l, seeker, tick);
  if (st != QB_OK) return st;
  *unit = l.found;
  return QB_OK;
}

// ---- decoding forward ----------------------------------------------------------

// The pump's source: the window refilled from the source up to `end`.
struct Feed {
  const qb_int_source *source;
  qb_int_in_window *in;
  uint64_t end;
  const qb_int_tick *tick;
};

qb_status feed_refill(void *context, qb_int_pump *p) {
  Feed *f = static_cast<Feed *>(context);
  qb_int_in_window *in = f->in;
  const uint64_t left = f->end > in->next ? f->end - in->next : 0;
  const uint64_t n = left < in->cap ? left : in->cap;
  const qb_status st = read_exact(f->source, in->next, in->data, n);
  if (st != QB_OK) return st;
  in->len = n;
  in->pos = 0;
  in->next += n;
  p->src = in->data;
  p->src_size = n;
  p->src_pos = 0;
  p->src_end = in->next >= f->end;
  return QB_OK;
}

qb_status feed_check(void *context) {
  const qb_int_tick *t = static_cast<Feed *>(context)->tick;
  return t && t->check ? t->check(t->context) : QB_OK;
}

// Decodes up to n bytes into dst (null: dropped through seeker->scratch), input
// from the window and then the source up to `end`.  *got: the bytes
// produced; QB_STREAM_END when the stream ended, QB_OK when n were
// produced first, or the failure.
qb_status forward(const qb_int_source *s, qb_int_stream *stream,
                  qb_int_in_window *in, uint64_t end, const qb_int_tick *tick,
                  uint8_t *dst, uint64_t n, uint64_t *got,
                  qb_int_seeker *seeker = nullptr) {
  *got = 0;
  Feed feed = {s, in, end, tick};
  while (*got < n) {
    if (stream->ended) return QB_STREAM_END;
    qb_int_pump p;
    std::memset(&p, 0, sizeof p);
    p.stream = stream;
    p.src = in->len ? in->data : nullptr;
    p.src_size = in->len;
    p.src_pos = in->pos;
    p.src_end = in->next >= end;
    p.finish = 1;
    const uint64_t want = n - *got;
    if (dst) {
      p.dst = dst + *got;
      p.dst_size = want;
    } else {
      p.dst = seeker->scratch;
      p.dst_size = want < seeker->scratch_cap ? want : seeker->scratch_cap;
    }
    p.step = kWindowOut * 4;
    p.refill = feed_refill;
    p.check = feed_check;
    p.context = &feed;
    const qb_status st = qb_int_pump_run(&p);
    in->pos = p.src_pos;
    *got += p.dst_pos;
    if (st == QB_STREAM_END) return *got < n ? QB_STREAM_END : QB_OK;
    if (!QB_IS_PROGRESS(st)) return st;
    if (st == QB_NEED_INPUT) return QB_ERR_TRUNCATED;
  }
  return QB_OK;
}

// Decodes one unit alone and compares its output with its entry.
qb_status check_by_decoding(const qb_int_source *s, qb_int_seeker *k,
                            const qb_int_frame_entry *f,
                            const qb_int_tick *tick) {
  qb_int_stream_settings set;
  std::memset(&set, 0, sizeof set);
  set.codec_id = k->index.codec;
  set.flags = QB_DECODE_REJECT_TRAILING;
  qb_int_stream_close(&k->check);
  qb_status st = qb_int_stream_open(&k->check, &set);
  k->check_in.len = k->check_in.pos = 0;
  k->check_in.next = f->c_off;
  uint64_t got = 0;
  if (st == QB_OK)
    st = forward(s, &k->check, &k->check_in, f->c_off + f->c_size, tick,
                 nullptr, f->d_size + 1, &got, k);
  qb_int_stream_close(&k->check);
  if (st != QB_STREAM_END && st != QB_OK) return st;
  return st == QB_STREAM_END && got == f->d_size ? QB_OK : QB_ERR_INVALID_DATA;
}

}  // namespace

namespace {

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
  // Only a regular file is read at offsets: opening a pipe without a writer
  // would wait for one.
  struct stat info;
  if (!path || stat(path, &info) != 0 || !S_ISREG(info.st_mode))
    return QB_ERR_INVALID_ARGUMENT;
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


qb_status qb_int_index_open(const qb_int_source *s, qb_int_index *ix) {
  std::memset(ix, 0, sizeof *ix);
  qb_status st = seek_table(s, ix);
  if (st == QB_OK) {
    ix->kind = QB_INT_INDEX_SEEK_TABLE;
    ix->codec = QB_CODEC_ZSTD;
  } else if (st == QB_ERR_UNSUPPORTED) {
    uint8_t *head = static_cast<uint8_t *>(std::malloc(kGzipFixed + 65535));
    if (!head) return QB_ERR_MEMORY;
    uint64_t block = 0;
    st = bgzf_block_at(s, 0, head, &block);
    std::free(head);
    if (st != QB_OK) return st;
    if (block == 0) return QB_ERR_UNSUPPORTED;
    ix->kind = QB_INT_INDEX_BGZF;
    ix->codec = QB_CODEC_GZIP;
  } else {
    return st;
  }
  // The whole index holds together before any entry is used.
  struct Sum {
    uint64_t units, output;
  } sum = {0, 0};
  st = qb_int_index_visit(
      s, ix,
      [](void *c, const qb_int_frame_entry *f) {
        Sum *m = static_cast<Sum *>(c);
        m->units += 1;
        m->output = f->d_off + f->d_size;
        return 0;
      },
      &sum);
  if (st != QB_OK) return st;
  ix->units = sum.units;
  ix->claimed = sum.output;
  ix->open = 1;
  return QB_OK;
}

void qb_int_index_open_checkpoints(qb_int_index *ix,
                                   const qb_int_ckpt_index *ckpt) {
  std::memset(ix, 0, sizeof *ix);
  ix->kind = QB_INT_INDEX_CHECKPOINTS;
  ix->codec = ckpt->codec;
  ix->units = ckpt->count;
  ix->claimed = ckpt->output_size;
  ix->checked = ckpt->count;  // every entry, when it was opened
  ix->ckpt = ckpt;
  ix->open = 1;
}

qb_status qb_int_index_visit(const qb_int_source *s, const qb_int_index *ix,
                             qb_int_frame_visit visit, void *context) {
  if (ix->kind == QB_INT_INDEX_CHECKPOINTS) {
    // The spans between checkpoints.
    const qb_int_ckpt_index *v = ix->ckpt;
    for (uint64_t i = 0; i < v->count; ++i) {
      const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(v, i);
      const bool last = i + 1 == v->count;
      const qb_int_ckpt_entry n = last ? e : qb_int_ckpt_entry_at(v, i + 1);
      const qb_int_frame_entry f = {
          e.c_off, (last ? v->file_size : n.c_off) - e.c_off, e.d_off,
          (last ? v->output_size : n.d_off) - e.d_off};
      if (visit && visit(context, &f)) break;
    }
    return QB_OK;
  }
  if (ix->kind == QB_INT_INDEX_SEEK_TABLE)
    return visit_table(s, ix, visit, context);
  if (ix->kind == QB_INT_INDEX_BGZF) return visit_bgzf(s, visit, context);
  return QB_ERR_UNSUPPORTED;
}

qb_status qb_int_index_visit_checked(const qb_int_source *s, qb_int_index *ix,
                                     qb_int_frame_visit visit, void *context) {
  return visit_checked(s, ix, visit, context);
}

qb_status qb_int_index_locate(const qb_int_source *s, qb_int_index *ix,
                              uint64_t offset, qb_int_frame_entry *unit) {
  return locate(s, ix, offset, unit, nullptr, nullptr);
}

qb_status qb_int_index_size(const qb_int_source *s, qb_int_seeker *k,
                            uint64_t offset, uint64_t length,
                            const qb_int_tick *tick, uint64_t *n) {
  *n = 0;
  qb_status st0 = qb_int_seeker_index(s, k);
  if (st0 != QB_OK) return st0;
  qb_int_index *ix = &k->index;
  const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX
                                                    : offset + length;
  // Every entry whose output begins before the end of the range is checked
  // before its size counts.
  struct Reach {
    uint64_t end, total;
  } r = {end, 0};
  const qb_status st = visit_checked(
      s, ix,
      [](void *c, const qb_int_frame_entry *f) {
        Reach *m = static_cast<Reach *>(c);
        if (f->d_off >= m->end && f->d_size != 0) return 1;
        m->total = f->d_off + f->d_size;
        return 0;
      },
      &r, k, tick);
  if (st != QB_OK) return st;
  const uint64_t stop = end < r.total ? end : r.total;
  *n = offset < stop ? stop - offset : 0;
  return QB_OK;
}

qb_status qb_int_seeker_init(qb_int_seeker *k) {
  k->check_in.data = static_cast<uint8_t *>(std::malloc(kWindowIn));
  k->check_in.cap = kWindowIn;
  k->scratch = static_cast<uint8_t *>(std::malloc(kWindowOut));
  k->scratch_cap = kWindowOut;
  return k->check_in.data && k->scratch ? QB_OK : QB_ERR_MEMORY;
}

void qb_int_seeker_free(qb_int_seeker *k) {
  if (!k) return;
  qb_int_stream_close(&k->check);
  std::free(k->check_in.data);
  std::free(k->scratch);
  k->check_in.data = nullptr;
  k->scratch = nullptr;
}

qb_status qb_int_seeker_index(const qb_int_source *s, qb_int_seeker *k) {
  return k->index.open ? QB_OK : qb_int_index_open(s, &k->index);
}

qb_status qb_int_index_position(const qb_int_source *s, qb_int_seeker *k,
                                uint64_t offset, qb_int_stream *stream,
                                const qb_int_stream_settings *settings,
                                qb_int_in_window *in, const qb_int_tick *tick,
                                qb_int_frame_entry *unit) {
  k->moved = 0;
  qb_status st = qb_int_seeker_index(s, k);
  if (st != QB_OK) return st;
  qb_int_index *ix = &k->index;
  qb_int_frame_entry f;
  st = locate(s, ix, offset, &f, k, tick);
  if (st != QB_OK) return st;
  qb_int_stream_close(stream);
  k->moved = 1;
  in->len = in->pos = 0;
  in->next = f.c_off;
  *unit = f;
  if (f.d_size == 0) return QB_OK;  // at or past the end: nothing to read
  if (ix->kind == QB_INT_INDEX_CHECKPOINTS) {
    // The decoder starts at the checkpoint, not at a unit's header.
    const uint64_t i = qb_int_ckpt_locate(ix->ckpt, f.d_off);
    const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(ix->ckpt, i);
    st = e.c_off == f.c_off && e.d_off == f.d_off
             ? qb_int_ckpt_start_stream(ix->ckpt, i, s, stream, settings)
             : QB_ERR_INVALID_DATA;
  } else {
    st = qb_int_stream_open(stream, settings);
  }
  if (st != QB_OK) return st;
  uint64_t got = 0;
  st = forward(s, stream, in, s->size, tick, nullptr, offset - f.d_off, &got,
               k);
  if (st == QB_STREAM_END) return QB_ERR_INVALID_DATA;  // ends before it
  return st;
}

qb_status qb_int_index_read(const qb_int_source *s, qb_int_stream *stream,
                            qb_int_in_window *in, const qb_int_tick *tick,
                            uint8_t *dst, uint64_t n, uint64_t *got) {
  const qb_status st = forward(s, stream, in, s->size, tick, dst, n, got);
  return st == QB_STREAM_END ? QB_OK : st;
}

// ---- the reader of a range --------------------------------------------------

struct qb_int_range_reader {
  qb_int_source source;
  int32_t file;  // the source is a file this reader opened
  void *holder;
  qb_int_seeker seeker;
  qb_int_stream stream;
  qb_int_in_window in;
  qb_int_ckpt_index checkpoints;  // when read through a checkpoint index
};

qb_int_range_reader *qb_int_range_reader_new(void) {
  qb_int_range_reader *r = static_cast<qb_int_range_reader *>(
      std::calloc(1, sizeof(qb_int_range_reader)));
  if (!r) return nullptr;
  r->in.data = static_cast<uint8_t *>(std::malloc(kWindowIn));
  r->in.cap = kWindowIn;
  if (!r->in.data || qb_int_seeker_init(&r->seeker) != QB_OK) {
    qb_int_range_reader_free(r);
    return nullptr;
  }
  return r;
}

void qb_int_range_reader_free(qb_int_range_reader *r) {
  if (!r) return;
  qb_int_stream_close(&r->stream);
  qb_int_seeker_free(&r->seeker);
  if (r->file) qb_int_source_file_close(&r->source);
  std::free(r->in.data);
  std::free(r);
}

// The reader's source: the file at path, or the bytes in memory.
static qb_status reader_source(qb_int_range_reader *r, const uint8_t *data,
                               uint64_t size, const char *path) {
  if (path) {
    const qb_status st = qb_int_source_file_open(path, &r->source);
    if (st != QB_OK) return st;
    r->file = 1;
  } else {
    r->source = qb_int_source_memory(data, size, &r->holder);
  }
  return QB_OK;
}

qb_status qb_int_range_reader_open(qb_int_range_reader *r, const uint8_t *data,
                                   uint64_t size, const char *path) {
  const qb_status st = reader_source(r, data, size, path);
  if (st != QB_OK) return st;
  return qb_int_index_open(&r->source, &r->seeker.index);
}

qb_status qb_int_range_reader_open_checkpoints(qb_int_range_reader *r,
                                               const uint8_t *data,
                                               uint64_t size, const char *path,
                                               const uint8_t *index,
                                               uint64_t index_size) {
  qb_status st = reader_source(r, data, size, path);
  if (st != QB_OK) return st;
  st = qb_int_ckpt_open(index, index_size, &r->source, &r->checkpoints);
  if (st != QB_OK) return st;
  qb_int_index_open_checkpoints(&r->seeker.index, &r->checkpoints);
  return QB_OK;
}

uint32_t qb_int_range_reader_codec(const qb_int_range_reader *r) {
  return r->seeker.index.codec;
}

qb_status qb_int_range_reader_size(qb_int_range_reader *r, uint64_t offset,
                                   uint64_t length, const qb_int_tick *tick,
                                   uint64_t *n) {
  return qb_int_index_size(&r->source, &r->seeker, offset, length, tick, n);
}

qb_status qb_int_range_reader_read(qb_int_range_reader *r, uint64_t offset,
                                   uint8_t *dst, uint64_t n,
                                   const qb_int_tick *tick) {
  if (n == 0) return QB_OK;
  qb_int_stream_settings set;
  std::memset(&set, 0, sizeof set);
  set.codec_id = r->seeker.index.codec;
  set.flags = QB_DECODE_REJECT_TRAILING | QB_DECODE_CONCATENATED;
  qb_int_frame_entry unit;
  qb_status st = qb_int_index_position(&r->source, &r->seeker, offset,
                                       &r->stream, &set, &r->in, tick, &unit);
  if (st != QB_OK) return st;
  if (unit.d_size == 0) return QB_ERR_INVALID_DATA;  // sized past the end
  uint64_t got = 0;
  st = qb_int_index_read(&r->source, &r->stream, &r->in, tick, dst, n, &got);
  if (st != QB_OK) return st;
  // The units ended before the output their entries promise.
  return got == n ? QB_OK : QB_ERR_INVALID_DATA;
}

// ---- the older entry points ---------------------------------------------------

qb_status qb_int_frames_visit(const qb_int_source *s, uint32_t *codec,
                              qb_int_frame_visit visit, void *context) {
  *codec = 0;
  qb_int_index ix;
  qb_status st = qb_int_index_open(s, &ix);
  if (st != QB_OK) return st;
  *codec = ix.codec;
  return visit_checked(s, &ix, visit, context);
}

qb_status qb_int_frames_locate(const qb_int_source *s, uint64_t offset,
                               uint32_t *codec, qb_int_frame_entry *frame) {
  qb_int_index ix;
  qb_status st = qb_int_index_open(s, &ix);
  if (st != QB_OK) return st;
  *codec = ix.codec;
  return qb_int_index_locate(s, &ix, offset, frame);
}

qb_status qb_int_frames_verify(const qb_int_source *s) {
  qb_int_index ix;
  qb_status st = qb_int_index_open(s, &ix);
  if (st != QB_OK) return st;
  return visit_checked(s, &ix, nullptr, nullptr);
}

qb_status qb_int_frames_range(const qb_int_source *s, uint64_t offset,
                              uint64_t length, uint8_t *dst,
                              uint64_t *out_length) {
  qb_int_range_reader *r = qb_int_range_reader_new();
  if (!r) return QB_ERR_MEMORY;
  r->source = *s;
  qb_status st = qb_int_index_open(&r->source, &r->seeker.index);
  if (st == QB_OK) {
    if (!dst) {
      st = qb_int_range_reader_size(r, offset, length, nullptr, out_length);
    } else {
      *out_length = length;
      st = qb_int_range_reader_read(r, offset, dst, length, nullptr);
    }
  }
  qb_int_range_reader_free(r);
  return st;
}

}  // extern "C"
