// Checkpoint indexes of deflate streams (checkpoints.h has the stored form).
//
// Building runs the ordinary decoder of the codec once over the file, with
// its checkpoint marks on: at every deflate block boundary it reports the
// input position (a byte and a bit), and the builder keeps one every
// `spacing` output bytes with the member's check value and output so far
// and the 32 KiB window before it, compressed with zlib.  Starting at a
// checkpoint primes a fresh decoder of the same codec: its raw inflate gets
// the bits of the byte before the position and the window as dictionary,
// and its trailer check resumes from the stored check value, so that a read
// that crosses a member's end still checks its CRC-32 (or Adler-32) and
// size.  Reading is that decoder fed from the checkpoint's input byte on.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "deflate/checkpoints.h"
#include "deflate/deflate.h"

namespace {

constexpr uint8_t kMagic[8] = {'Q', 'B', 'I', 'N', 'D', 'E', 'X', 0x1A};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeader = 64;
constexpr uint64_t kEntry = 48;
constexpr uint64_t kSum = 4;
constexpr uint64_t kProbe = 65536;   // bytes of the file's head and tail summed
constexpr uint32_t kWindow = 32768;  // deflate's largest distance
constexpr uint64_t kIn = 1u << 20;   // input read at once
constexpr uint64_t kOut = 1u << 20;  // output offered at once (>= kWindow)
constexpr uint64_t kMaxExpansion = 1032;  // deflate's largest output per input byte
constexpr int kWindowLevel = 6;

uint64_t get_le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t crc_of(const uint8_t *p, uint64_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n) {
    const uInt k = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    c = crc32(c, p, k);
    p += k;
    n -= k;
  }
  return static_cast<uint32_t>(c);
}

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

const qb_codec_vtable *vtable_of(uint32_t codec) {
  switch (codec) {
    case QB_CODEC_DEFLATE_RAW: return &qb_int_codec_deflate_raw;
    case QB_CODEC_ZLIB: return &qb_int_codec_zlib;
    case QB_CODEC_GZIP: return &qb_int_codec_gzip;
    default: return nullptr;
  }
}

// The check value of no output: CRC-32 for gzip, Adler-32 for zlib (and
// for raw deflate, whose decoder keeps it unchanged).
uint32_t initial_check(uint32_t codec) {
  return codec == QB_CODEC_GZIP ? 0u : 1u;
}

// CRC-32 of the file's head and tail; `scratch` holds kProbe bytes.
qb_status file_sums(const qb_int_source *f, uint8_t *scratch, uint32_t *head,
                    uint32_t *tail) {
  const uint64_t n = min64(kProbe, f->size);
  qb_status st = n ? f->read(f->context, 0, scratch, n) : QB_OK;
  if (st != QB_OK) return st;
  *head = crc_of(scratch, n);
  st = n ? f->read(f->context, f->size - n, scratch, n) : QB_OK;
  if (st != QB_OK) return st;
  *tail = crc_of(scratch, n);
  return QB_OK;
}

qb_status new_decoder(uint32_t codec, qb_decoder **out,
                      uint64_t max_output = 0, uint32_t max_ratio = 0) {
  qb_decoder_options o;
  std::memset(&o, 0, sizeof o);
  o.struct_size = sizeof o;
  o.codec_id = codec;
  o.max_output = max_output;
  o.max_ratio = max_ratio;
  o.flags = QB_DECODE_CONCATENATED | QB_DECODE_REJECT_TRAILING;
  return qb_decoder_new(out, &o);
}

// ---- building ----------------------------------------------------------------

struct Builder {
  // the index
  uint8_t *entries;
  uint64_t count, entries_cap;  // entries, bytes allocated
  uint8_t *windows;
  uint64_t windows_len, windows_cap;
  uint32_t codec, flags, head, tail;
  uint64_t file_size, output_size, spacing;
  // the pass, in steps (a recording: the builder's pass, or a reader's)
  uint8_t *in;       // kIn bytes: file bytes [in_base, in_base + in_len)
  uint64_t in_len, in_pos;
  uint64_t next;     // file offset read next
  int32_t mode;      // QB_FINISH once the input holds the end of the file
  int32_t need_read; // the input is used up
  int32_t done;      // the end of the data was decoded
  uint8_t *out;      // kOut bytes: the builder's output, dropped
  uint8_t *hist;     // kWindow bytes: the output before the current step's
  uint64_t hist_len; // (the last hist_len of them)
  uint8_t *win;      // kWindow bytes: a window put together
  uint8_t *dst;      // the current step's output
  uint8_t *packed;   // a compressed window
  uint64_t packed_cap;
  qb_decoder *dec;
  qb_int_deflate_marks marks;
  uint64_t in_base;  // file offset of in[0]
  uint64_t d_base;   // output offset of dst[0]
  uint64_t last_d;   // output offset of the last entry
  qb_status error;   // the failure that ended the pass
  uint64_t max_output;  // the recording's limits (0: none), as the
  uint32_t max_ratio;   // decoder's
  qb_status fail;    // a failure inside a mark
};

qb_status grow(uint8_t **p, uint64_t *cap, uint64_t need) {
  if (need <= *cap) return QB_OK;
  uint64_t next = 0;
  qb_status st = qb_int_grow(*cap, need - *cap, &next);
  if (st != QB_OK) return st;
  void *q = std::realloc(*p, next);
  if (!q) return QB_ERR_MEMORY;
  *p = static_cast<uint8_t *>(q);
  *cap = next;
  return QB_OK;
}

qb_status add_entry(Builder *b, const qb_int_ckpt_entry &e,
                    const uint8_t *window) {
  qb_status st = grow(&b->entries, &b->entries_cap, (b->count + 1) * kEntry);
  if (st != QB_OK) return st;
  uint64_t stored = 0;
  if (e.window) {
    uLongf n = static_cast<uLongf>(b->packed_cap);
    if (compress2(b->packed, &n, window, e.window, kWindowLevel) != Z_OK)
      return QB_ERR_INTERNAL;
    stored = n;
    st = grow(&b->windows, &b->windows_cap, b->windows_len + stored);
    if (st != QB_OK) return st;
    std::memcpy(b->windows + b->windows_len, b->packed, stored);
  }
  uint8_t *p = b->entries + b->count * kEntry;
  std::memset(p, 0, kEntry);
  put_le(p, e.c_off, 8);
  put_le(p + 8, e.d_off, 8);
  put_le(p + 16, e.member_out, 8);
  put_le(p + 24, e.check, 4);
  p[28] = static_cast<uint8_t>(e.bits);
  p[29] = static_cast<uint8_t>(e.kind);
  put_le(p + 32, e.window, 4);
  put_le(p + 36, stored, 4);
  put_le(p + 40, b->windows_len, 8);  // relative until the index is written
  b->windows_len += stored;
  b->count += 1;
  b->last_d = e.d_off;
  return QB_OK;
}

// The `size` bytes of output before dst[pos]: in the step's output, or
// with the end of the history before it.
const uint8_t *window_before(Builder *b, uint64_t pos, uint32_t size) {
  if (pos >= size) return b->dst + pos - size;
  const uint64_t older = size - pos;  // <= hist_len: size <= member output
  std::memcpy(b->win, b->hist + kWindow - older, older);
  if (pos) std::memcpy(b->win + older, b->dst, pos);
  return b->win;
}

void on_boundary(void *context, const qb_int_deflate_state *st,
                 const qb_io *io, int32_t bits) {
  Builder *b = static_cast<Builder *>(context);
  const uint64_t d = b->d_base + (io->dst_pos);
  if (b->fail || d - b->last_d < b->spacing) return;
  qb_int_ckpt_entry e = {};
  e.c_off = b->in_base + io->src_pos;
  e.d_off = d;
  // A raw deflate decoder counts nothing: its stream is all the output.
  e.member_out = b->codec == QB_CODEC_DEFLATE_RAW ? d : st->total;
  e.check = st->check;
  e.bits = static_cast<uint32_t>(bits);
  e.kind = 0;
  e.window = static_cast<uint32_t>(min64(kWindow, e.member_out));
  b->fail = add_entry(b, e, window_before(b, io->dst_pos, e.window));
}

void on_member(void *context, const qb_int_deflate_state *, const qb_io *io) {
  Builder *b = static_cast<Builder *>(context);
  const uint64_t d = b->d_base + io->dst_pos;
  if (b->fail || d - b->last_d < b->spacing) return;
  qb_int_ckpt_entry e = {};
  e.c_off = b->in_base + io->src_pos;
  e.d_off = d;
  e.check = initial_check(b->codec);
  e.kind = 1;
  b->fail = add_entry(b, e, nullptr);
}

void reset_index(Builder *b) {
  b->count = 0;
  b->windows_len = 0;
  b->flags = 0;
  b->output_size = 0;
  b->last_d = 0;
  b->fail = QB_OK;
  b->error = QB_OK;
  b->done = 0;
  b->hist_len = 0;
  b->d_base = 0;
}

qb_status first_entry(Builder *b) {
  qb_int_ckpt_entry e = {};
  e.kind = 1;
  e.check = initial_check(b->codec);
  return add_entry(b, e, nullptr);
}

// The pass of the decoder with marks, begun: the first entry and a
// decoder of b->codec that has read nothing.
qb_status record_start(Builder *b) {
  if (!b->in) b->in = static_cast<uint8_t *>(std::malloc(kIn));
  if (!b->hist) b->hist = static_cast<uint8_t *>(std::calloc(1, kWindow));
  if (!b->win) b->win = static_cast<uint8_t *>(std::malloc(kWindow));
  if (!b->in || !b->hist || !b->win) return QB_ERR_MEMORY;
  qb_decoder_free(b->dec);
  b->dec = nullptr;
  qb_status st = new_decoder(b->codec, &b->dec, b->max_output, b->max_ratio);
  if (st != QB_OK) return st;
  auto *ds = static_cast<qb_int_deflate_state *>(
      qb_int_decoder_fresh_state(b->dec, vtable_of(b->codec)));
  if (!ds) return QB_ERR_INTERNAL;
  // Checkpoints are zlib's (its bit position, its dictionary): the body is
  // decoded by zlib's inflate, not ISA-L's, which reads ahead.
  qb_int_isal_free(ds);
  b->marks.boundary = on_boundary;
  b->marks.member = on_member;
  b->marks.context = b;
  ds->marks = &b->marks;
  b->next = 0;
  b->in_len = b->in_pos = 0;
  b->need_read = 1;
  b->mode = QB_RUN;
  return first_entry(b);
}

// Keeps the last kWindow bytes of the output up to the end of dst[0, n).
void keep_history(Builder *b, const uint8_t *dst, uint64_t n) {
  if (n >= kWindow) {
    std::memcpy(b->hist, dst + n - kWindow, kWindow);
  } else if (n) {
    std::memmove(b->hist, b->hist + n, kWindow - n);
    std::memcpy(b->hist + kWindow - n, dst, n);
  }
  b->hist_len = min64(kWindow, b->hist_len + n);
}

// One step of the pass: up to n bytes of output into dst, fewer only at
// the end of the data (b->done).
qb_status record_step(Builder *b, const qb_int_source *f, uint8_t *dst,
                      uint64_t n, uint64_t *got, const qb_int_tick *tick) {
  *got = 0;
  if (b->error != QB_OK) return b->error;
  if (b->done || n == 0) return QB_OK;
  b->dst = dst;
  qb_io io = {b->in, b->in_len, b->in_pos, dst, n, 0};
  qb_status st = QB_OK;
  while (io.dst_pos < n) {
    if (b->need_read) {
      if (tick && tick->check) {
        st = tick->check(tick->context);
        if (st != QB_OK) break;
      }
      const uint64_t len = min64(kIn, f->size - b->next);
      st = len ? f->read(f->context, b->next, b->in, len) : QB_OK;
      if (st != QB_OK) break;
      b->in_base = b->next;
      b->in_len = len;
      b->mode = b->next + len == f->size ? QB_FINISH : QB_RUN;
      b->need_read = 0;
      io.src_size = len;
      io.src_pos = 0;
    }
    st = qb_decoder_process(b->dec, &io, b->mode);
    if (b->fail) {
      st = b->fail;
      break;
    }
    if (st == QB_STREAM_END) {
      st = io.src_pos != io.src_size || b->mode != QB_FINISH ? QB_ERR_TRAILING
                                                             : QB_OK;
      if (st == QB_OK) b->done = 1;
      break;
    }
    if (!QB_IS_PROGRESS(st)) break;
    if (st == QB_NEED_INPUT) {
      if (b->mode == QB_FINISH) {
        st = QB_ERR_TRUNCATED;
        break;
      }
      // Bytes the decoder left (the start of a member it cannot judge yet)
      // are read again with the next input.
      b->next = b->in_base + io.src_pos;
      b->need_read = 1;
    }
    st = QB_OK;
  }
  b->in_pos = io.src_pos;
  keep_history(b, dst, io.dst_pos);
  b->d_base += io.dst_pos;
  b->output_size = b->d_base;
  *got = io.dst_pos;
  if (st != QB_OK) b->error = st;
  return st;
}

struct BlockWalk {
  Builder *b;
  qb_status fail;
  uint64_t end;  // output offset after the last block
};

int block_visit(void *context, const qb_int_frame_entry *f) {
  BlockWalk *w = static_cast<BlockWalk *>(context);
  w->end = f->d_off + f->d_size;
  // The first entry is there already; an empty block (bgzip's end marker)
  // is no place to read from, and bgzip's .gzi files leave it out.
  if (f->c_off == 0 || f->d_size == 0) return 0;
  qb_int_ckpt_entry e = {};
  e.c_off = f->c_off;
  e.d_off = f->d_off;
  e.kind = 1;
  w->fail = add_entry(w->b, e, nullptr);
  return w->fail != QB_OK;
}

// A BGZF file's block list, from its headers: QB_ERR_UNSUPPORTED when the
// file is no BGZF.
qb_status block_pass(Builder *b, const qb_int_source *f) {
  uint32_t codec = 0;
  qb_status st = qb_int_frames_visit(
      f, &codec, [](void *, const qb_int_frame_entry *) { return 1; },
      nullptr);
  if (st != QB_OK) return st;
  if (codec != QB_CODEC_GZIP) return QB_ERR_UNSUPPORTED;
  b->codec = QB_CODEC_GZIP;
  st = first_entry(b);
  if (st != QB_OK) return st;
  BlockWalk w = {b, QB_OK, 0};
  st = qb_int_frames_visit(f, &codec, block_visit, &w);
  if (st != QB_OK) return st;
  if (w.fail != QB_OK) return w.fail;
  b->flags = QB_INT_CKPT_FLAG_BLOCKS;
  b->output_size = w.end;
  return QB_OK;
}

qb_status detect(const qb_int_source *f, uint8_t *scratch, uint32_t *codec) {
  const uint64_t n = min64(f->size, 64);
  qb_status st = n ? f->read(f->context, 0, scratch, n) : QB_OK;
  if (st != QB_OK) return st;
  uint32_t id = 0;
  st = qb_int_detect(scratch, n, &id);
  if (st == QB_OK && (id == QB_CODEC_GZIP || id == QB_CODEC_ZLIB)) {
    *codec = id;
    return QB_OK;
  }
  return QB_ERR_UNSUPPORTED;
}

// ---- opening -------------------------------------------------------------------

qb_int_ckpt_entry decode_entry(const uint8_t *p) {
  qb_int_ckpt_entry e;
  e.c_off = get_le(p, 8);
  e.d_off = get_le(p + 8, 8);
  e.member_out = get_le(p + 16, 8);
  e.check = static_cast<uint32_t>(get_le(p + 24, 4));
  e.bits = p[28];
  e.kind = p[29];
  e.window = static_cast<uint32_t>(get_le(p + 32, 4));
  e.stored = static_cast<uint32_t>(get_le(p + 36, 4));
  e.window_at = get_le(p + 40, 8);
  // bytes 30 and 31 must be zero: folded into kind
  if (p[30] || p[31]) e.kind = 0xFF;
  return e;
}

// Output bytes that `input` bytes of deflate data can hold at most.
uint64_t most_output(uint64_t input) {
  return input > UINT64_MAX / kMaxExpansion - 1 ? UINT64_MAX
                                                : (input + 1) * kMaxExpansion;
}

// Every entry in range and in order; QB_OK or QB_ERR_INVALID_DATA.
qb_status check_entries(const qb_int_ckpt_index *ix) {
  const uint64_t windows_at = kHeader + ix->count * kEntry;
  const uint64_t windows_end = ix->size - kSum;
  const uint32_t first_check = initial_check(ix->codec);
  qb_int_ckpt_entry prev = {};
  for (uint64_t i = 0; i < ix->count; ++i) {
    const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(ix, i);
    if (e.kind > 1 || e.bits > 7 || e.c_off > ix->file_size ||
        e.d_off > ix->output_size || e.member_out > e.d_off)
      return QB_ERR_INVALID_DATA;
    if (e.kind == 1) {
      if (e.bits || e.member_out || e.window || e.stored || e.window_at ||
          e.check != first_check)
        return QB_ERR_INVALID_DATA;
    } else {
      if ((ix->flags & QB_INT_CKPT_FLAG_BLOCKS) || e.c_off == 0 ||
          e.window != min64(kWindow, e.member_out) || e.stored == 0 ||
          e.window_at < windows_at || e.window_at > windows_end ||
          e.stored > windows_end - e.window_at)
        return QB_ERR_INVALID_DATA;
      if (ix->codec == QB_CODEC_DEFLATE_RAW &&
          (e.check != first_check || e.member_out != e.d_off))
        return QB_ERR_INVALID_DATA;
    }
    if (i == 0) {
      if (e.kind != 1 || e.c_off != 0 || e.d_off != 0)
        return QB_ERR_INVALID_DATA;
    } else {
      // Strictly later in the input, never earlier in the output, and no
      // more output between two entries than deflate can give.
      const uint64_t bit = e.c_off * 8 - e.bits;
      const uint64_t prev_bit = prev.c_off * 8 - prev.bits;
      if (bit <= prev_bit || e.d_off < prev.d_off ||
          e.d_off - prev.d_off > most_output(e.c_off - prev.c_off))
        return QB_ERR_INVALID_DATA;
    }
    prev = e;
  }
  if (ix->output_size - prev.d_off > most_output(ix->file_size - prev.c_off))
    return QB_ERR_INVALID_DATA;
  return QB_OK;
}

// ---- spans on worker threads ---------------------------------------------------

struct Par {
  const qb_int_ckpt_index *ix;
  const qb_int_source *file;
  std::mutex lock;      // around reads of the file
  qb_int_source locked; // the file through the lock
  uint8_t *out;         // output of the current batch, from output offset base
  uint64_t base;
  uint64_t first;       // entry of the batch's first span
  uint8_t *batch;       // memory of the batches (sink mode)
  uint64_t batch_cap;
  qb_int_tasks *tasks;  // while running
};

qb_status locked_read(void *context, uint64_t at, uint8_t *dst, uint64_t n) {
  Par *p = static_cast<Par *>(context);
  std::lock_guard<std::mutex> guard(p->lock);
  return p->file->read(p->file->context, at, dst, n);
}

// Output offset where span i ends.
uint64_t span_end(const qb_int_ckpt_index *ix, uint64_t i) {
  return i + 1 < ix->count ? qb_int_ckpt_entry_at(ix, i + 1).d_off
                           : ix->output_size;
}

// Span i: the input from its checkpoint to the next (or the end of the
// file), decoded and checked against the next checkpoint.
qb_status decode_span(Par *p, uint64_t i, uint8_t *in, qb_decoder *dec) {
  const qb_int_ckpt_index *ix = p->ix;
  const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(ix, i);
  const bool last = i + 1 == ix->count;
  const qb_int_ckpt_entry n = last ? e : qb_int_ckpt_entry_at(ix, i + 1);
  const uint64_t c_len = (last ? ix->file_size : n.c_off) - e.c_off;
  const uint64_t d_len = span_end(ix, i) - e.d_off;
  qb_status st = c_len ? p->locked.read(p->locked.context, e.c_off, in, c_len)
                       : QB_OK;
  if (st != QB_OK) return st;
  auto *ds = static_cast<qb_int_deflate_state *>(
      qb_int_decoder_fresh_state(dec, vtable_of(ix->codec)));
  st = qb_int_ckpt_start(ix, i, &p->locked, dec);
  if (st != QB_OK) return st;
  // A span that ends at a member start or at the end must end its member.
  const int32_t mode = last || n.kind == 1 ? QB_FINISH : QB_RUN;
  qb_io io = {in, c_len, 0, p->out + (e.d_off - p->base), d_len, 0};
  for (;;) {
    const uint64_t before_in = io.src_pos, before_out = io.dst_pos;
    st = qb_decoder_process(dec, &io, mode);
    if (!QB_IS_PROGRESS(st)) return st;
    if (st == QB_STREAM_END || st == QB_NEED_INPUT) break;
    if (io.dst_pos == io.dst_size &&
        (mode == QB_RUN ||
         (io.src_pos == before_in && io.dst_pos == before_out)))
      break;  // full; with FINISH, more output than the span holds
  }
  if (io.dst_pos != d_len) return QB_ERR_INVALID_DATA;
  if (mode == QB_FINISH)
    return st == QB_STREAM_END && io.src_pos == c_len ? QB_OK
                                                      : QB_ERR_INVALID_DATA;
  if (ix->codec != QB_CODEC_DEFLATE_RAW &&
      (ds->check != n.check || ds->total != n.member_out))
    return QB_ERR_CHECKSUM;
  return QB_OK;
}

qb_status span_task(void *context, uint64_t k) {
  Par *p = static_cast<Par *>(context);
  const uint64_t i = p->first + k;
  const qb_int_ckpt_index *ix = p->ix;
  const uint64_t c_end = i + 1 < ix->count
                             ? qb_int_ckpt_entry_at(ix, i + 1).c_off
                             : ix->file_size;
  const uint64_t c_len = c_end - qb_int_ckpt_entry_at(ix, i).c_off;
  uint8_t *in = static_cast<uint8_t *>(std::malloc(c_len ? c_len : 1));
  qb_decoder *dec = nullptr;
  qb_status st = in ? new_decoder(ix->codec, &dec) : QB_ERR_MEMORY;
  if (st == QB_OK) st = decode_span(p, i, in, dec);
  qb_decoder_free(dec);
  std::free(in);
  return st;
}

// The data from checkpoint i to the end through one ordinary decoder, its
// output dropped: what a single decoder reports from there.
qb_status decode_on(Par *p, uint64_t i, const qb_int_tick *tick) {
  uint8_t *in = static_cast<uint8_t *>(std::malloc(kIn));
  uint8_t *out = static_cast<uint8_t *>(std::malloc(kOut));
  qb_decoder *dec = nullptr;
  qb_status st = in && out ? new_decoder(p->ix->codec, &dec) : QB_ERR_MEMORY;
  if (st == QB_OK) st = qb_int_ckpt_start(p->ix, i, &p->locked, dec);
  uint64_t next = qb_int_ckpt_entry_at(p->ix, i).c_off;
  while (st == QB_OK) {
    if (tick && tick->check) {
      st = tick->check(tick->context);
      if (st != QB_OK) break;
    }
    const uint64_t len = min64(kIn, p->file->size - next);
    st = len ? p->locked.read(p->locked.context, next, in, len) : QB_OK;
    if (st != QB_OK) break;
    const int32_t mode = next + len == p->file->size ? QB_FINISH : QB_RUN;
    qb_io io = {in, len, 0, out, kOut, 0};
    do {
      io.dst_pos = 0;
      st = qb_decoder_process(dec, &io, mode);
    } while (st == QB_NEED_OUTPUT || st == QB_OK);
    if (st == QB_STREAM_END) {
      st = QB_OK;
      break;
    }
    if (st != QB_NEED_INPUT) break;
    st = mode == QB_FINISH ? QB_ERR_TRUNCATED : QB_OK;
    if (st != QB_OK) break;
    next += io.src_pos;
  }
  qb_decoder_free(dec);
  std::free(in);
  std::free(out);
  return st;
}

qb_status run_spans(Par *p, int32_t threads, uint64_t count,
                    const qb_int_tick *tick) {
  qb_status st = QB_OK;
  p->tasks = qb_int_tasks_start(threads, count, span_task, p, &st);
  if (!p->tasks) return st;
  st = qb_int_tasks_wait(p->tasks, tick);
  if (st != QB_OK) {
    qb_int_tasks_cancel(p->tasks);
    p->tasks = nullptr;
    return st;
  }
  uint64_t failed = 0;
  st = qb_int_tasks_end(p->tasks, &failed);
  p->tasks = nullptr;
  if (st == QB_OK || st == QB_ERR_MEMORY) return st;
  // The spans before it are sound, so a single decoder from the failed
  // span's checkpoint is where one thread would be: it says what is wrong
  // (or, when it finds nothing, the span's own finding stands: the index
  // does not fit the data).
  const qb_status one = decode_on(p, p->first + failed, tick);
  return one != QB_OK ? one : st;
}

}  // namespace

struct qb_int_ckpt_par {
  Par p;
};

struct qb_int_ckpt_build {
  Builder b;
};


extern "C" {

qb_int_ckpt_entry qb_int_ckpt_entry_at(const qb_int_ckpt_index *ix,
                                       uint64_t i) {
  return decode_entry(ix->data + kHeader + i * kEntry);
}

qb_status qb_int_ckpt_open(const uint8_t *data, uint64_t size,
                           const qb_int_source *file, qb_int_ckpt_index *ix) {
  if (!ix || !file || (!data && size)) return QB_ERR_INVALID_ARGUMENT;
  std::memset(ix, 0, sizeof *ix);
  if (size < kHeader + kEntry + kSum || std::memcmp(data, kMagic, 8) != 0)
    return QB_ERR_INVALID_DATA;
  if (get_le(data + 8, 4) != kVersion) return QB_ERR_INVALID_DATA;
  if (get_le(data + size - kSum, 4) != crc_of(data, size - kSum))
    return QB_ERR_INVALID_DATA;
  qb_int_ckpt_index v;
  v.data = data;
  v.size = size;
  v.codec = static_cast<uint32_t>(get_le(data + 12, 4));
  v.file_size = get_le(data + 16, 8);
  v.output_size = get_le(data + 32, 8);
  v.spacing = get_le(data + 40, 8);
  v.count = get_le(data + 48, 8);
  v.flags = static_cast<uint32_t>(get_le(data + 56, 4));
  if (!vtable_of(v.codec) || (v.flags & ~QB_INT_CKPT_FLAG_BLOCKS) ||
      get_le(data + 60, 4) != 0 || v.count == 0 ||
      v.count > (size - kHeader - kSum) / kEntry ||
      ((v.flags & QB_INT_CKPT_FLAG_BLOCKS) && v.codec != QB_CODEC_GZIP))
    return QB_ERR_INVALID_DATA;
  qb_status st = check_entries(&v);
  if (st != QB_OK) return st;
  // It is sound; is it this file's?
  if (v.file_size != file->size) return QB_ERR_INVALID_ARGUMENT;
  uint8_t *scratch = static_cast<uint8_t *>(std::malloc(kProbe));
  if (!scratch) return QB_ERR_MEMORY;
  uint32_t head = 0, tail = 0;
  st = file_sums(file, scratch, &head, &tail);
  std::free(scratch);
  if (st != QB_OK) return st;
  if (head != get_le(data + 24, 4) || tail != get_le(data + 28, 4))
    return QB_ERR_INVALID_ARGUMENT;
  *ix = v;
  return QB_OK;
}

uint64_t qb_int_ckpt_locate(const qb_int_ckpt_index *ix, uint64_t offset) {
  uint64_t lo = 0, hi = ix->count;  // entry lo has d_off <= offset
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (qb_int_ckpt_entry_at(ix, mid).d_off <= offset)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

qb_status qb_int_ckpt_start(const qb_int_ckpt_index *ix, uint64_t i,
                            const qb_int_source *file, qb_decoder *decoder) {
  if (!ix || i >= ix->count) return QB_ERR_INVALID_ARGUMENT;
  auto *st = static_cast<qb_int_deflate_state *>(
      qb_int_decoder_fresh_state(decoder, vtable_of(ix->codec)));
  if (!st) return QB_ERR_INVALID_ARGUMENT;
  const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(ix, i);
  if (e.kind == 1) return QB_OK;  // a fresh decoder is at a member's start
  uint8_t window[kWindow];
  uLongf n = kWindow;
  if (uncompress(window, &n, ix->data + e.window_at, e.stored) != Z_OK ||
      n != e.window)
    return QB_ERR_INVALID_DATA;
  uint8_t byte = 0;
  if (e.bits) {
    const qb_status s = file->read(file->context, e.c_off - 1, &byte, 1);
    if (s != QB_OK) return s;
  }
  const uint32_t value = e.bits ? byte >> (8 - e.bits) : 0;
  // The gzip decoder's ISA-L inflate where the build has it, else zlib's.
  const qb_status primed =
      qb_int_isal_prime(st, window, e.window, e.bits, value);
  if (primed != QB_OK && primed != QB_ERR_UNSUPPORTED) return primed;
  z_stream *zs = &st->stream;
  if (primed == QB_ERR_UNSUPPORTED) {
    if (inflateReset(zs) != Z_OK) return QB_ERR_INTERNAL;
    if (e.bits &&
        inflatePrime(zs, static_cast<int>(e.bits), static_cast<int>(value)) !=
            Z_OK)
      return QB_ERR_INTERNAL;
    if (e.window &&
        inflateSetDictionary(zs, window, static_cast<uInt>(e.window)) != Z_OK)
      return QB_ERR_INTERNAL;
  }
  st->phase = QB_PHASE_BODY;
  st->header_pos = st->header_len;
  st->check = e.check;
  st->total = e.member_out;
  return QB_OK;
}

qb_status qb_int_ckpt_start_stream(const qb_int_ckpt_index *ix, uint64_t i,
                                   const qb_int_source *file,
                                   qb_int_stream *stream,
                                   const qb_int_stream_settings *settings) {
  if (!ix || !stream || !settings || settings->encode)
    return QB_ERR_INVALID_ARGUMENT;
  qb_int_stream_close(stream);
  qb_int_stream_settings s = *settings;
  s.codec_id = ix->codec;
  s.threads = 1;
  s.passthrough = 0;
  qb_status st = qb_int_stream_open(stream, &s);
  if (st == QB_OK) st = qb_int_ckpt_start(ix, i, file, stream->decoder);
  if (st != QB_OK) qb_int_stream_close(stream);
  return st;
}

qb_status qb_int_ckpt_build_new(qb_int_ckpt_build **out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  auto *p = static_cast<qb_int_ckpt_build *>(std::calloc(1, sizeof **out));
  if (!p) return QB_ERR_MEMORY;
  *out = p;
  return QB_OK;
}

void qb_int_ckpt_build_free(qb_int_ckpt_build *p) {
  if (!p) return;
  Builder *b = &p->b;
  qb_decoder_free(b->dec);
  std::free(b->entries);
  std::free(b->windows);
  std::free(b->in);
  std::free(b->out);
  std::free(b->hist);
  std::free(b->win);
  std::free(b->packed);
  std::free(p);
}

// The start of every pass: the spacing, the buffers, the file's sums and
// its codec (0: from the first bytes).
static qb_status pass_begin(Builder *b, const qb_int_source *f, uint32_t *codec,
                           uint64_t spacing) {
  reset_index(b);
  if (*codec != 0 && !vtable_of(*codec)) return QB_ERR_UNSUPPORTED;
  b->spacing = spacing ? spacing : QB_INT_CKPT_SPACING_DEFAULT;
  if (b->spacing < QB_INT_CKPT_SPACING_MIN) return QB_ERR_INVALID_ARGUMENT;
  if (!b->in) b->in = static_cast<uint8_t *>(std::malloc(kIn));
  if (!b->packed) {
    b->packed_cap = compressBound(kWindow);
    b->packed = static_cast<uint8_t *>(std::malloc(b->packed_cap));
  }
  if (!b->in || !b->packed) return QB_ERR_MEMORY;
  b->file_size = f->size;
  qb_status st = file_sums(f, b->in, &b->head, &b->tail);
  if (st != QB_OK) return st;
  if (*codec == 0) {
    st = detect(f, b->in, codec);
    if (st != QB_OK) return st;
  }
  b->codec = *codec;
  return QB_OK;
}

qb_status qb_int_ckpt_build_run(qb_int_ckpt_build *p, const qb_int_source *f,
                                uint32_t codec, uint64_t spacing,
                                const qb_int_tick *tick) {
  if (!p || !f) return QB_ERR_INVALID_ARGUMENT;
  Builder *b = &p->b;
  qb_status st = pass_begin(b, f, &codec, spacing);
  if (st != QB_OK) return st;
  if (codec == QB_CODEC_GZIP) {
    // BGZF by its block headers; a file whose blocks do not hold together
    // is decoded as any gzip file, which says what is wrong with it.
    st = block_pass(b, f);
    if (st == QB_OK) {
      b->spacing = 0;
      return st;
    }
    if (st != QB_ERR_UNSUPPORTED && st != QB_ERR_INVALID_DATA) return st;
    reset_index(b);
  }
  if (!b->out) b->out = static_cast<uint8_t *>(std::malloc(kOut));
  b->max_output = 0;
  b->max_ratio = 0;
  st = b->out ? record_start(b) : QB_ERR_MEMORY;
  uint64_t got = 0;
  while (st == QB_OK && !b->done) st = record_step(b, f, b->out, kOut, &got, tick);
  qb_decoder_free(b->dec);
  b->dec = nullptr;
  return st;
}

qb_status qb_int_ckpt_record_begin(qb_int_ckpt_build *p,
                                   const qb_int_source *f, uint32_t codec,
                                   uint64_t spacing, uint64_t max_output,
                                   uint32_t max_ratio) {
  if (!p || !f) return QB_ERR_INVALID_ARGUMENT;
  Builder *b = &p->b;
  qb_status st = pass_begin(b, f, &codec, spacing);
  b->max_output = max_output;
  b->max_ratio = max_ratio;
  if (st == QB_OK) st = record_start(b);
  if (st != QB_OK) b->error = st;
  return st;
}

qb_status qb_int_ckpt_record_read(qb_int_ckpt_build *p,
                                  const qb_int_source *f, uint8_t *dst,
                                  uint64_t n, uint64_t *got,
                                  const qb_int_tick *tick) {
  if (!p || !f || !got || (!dst && n)) return QB_ERR_INVALID_ARGUMENT;
  Builder *b = &p->b;
  if (!b->dec && b->error == QB_OK && !b->done) return QB_ERR_INVALID_ARGUMENT;
  const qb_status st = record_step(b, f, dst, n, got, tick);
  if (b->done || st != QB_OK) {
    qb_decoder_free(b->dec);  // the pass is over
    b->dec = nullptr;
  }
  return st;
}

uint64_t qb_int_ckpt_record_reached(const qb_int_ckpt_build *p) {
  return p->b.d_base;
}

int32_t qb_int_ckpt_record_done(const qb_int_ckpt_build *p) {
  return p->b.done;
}

uint32_t qb_int_ckpt_record_codec(const qb_int_ckpt_build *p) {
  return p->b.codec;
}

qb_status qb_int_ckpt_build_gzi(qb_int_ckpt_build *p, const uint8_t *gzi,
                                uint64_t size, const qb_int_source *f) {
  if (!p || !f || (!gzi && size)) return QB_ERR_INVALID_ARGUMENT;
  Builder *b = &p->b;
  reset_index(b);
  b->spacing = 0;
  if (size < 8) return QB_ERR_INVALID_DATA;
  const uint64_t n = get_le(gzi, 8);
  if (n > (size - 8) / 16 || size != 8 + n * 16) return QB_ERR_INVALID_DATA;
  if (!b->in) b->in = static_cast<uint8_t *>(std::malloc(kIn));
  if (!b->in) return QB_ERR_MEMORY;
  b->file_size = f->size;
  qb_status st = file_sums(f, b->in, &b->head, &b->tail);
  if (st != QB_OK) return st;
  // The block list from the file's own headers; every .gzi entry must be
  // one of its blocks, at the same output offset.
  st = block_pass(b, f);
  if (st == QB_ERR_UNSUPPORTED) return QB_ERR_INVALID_DATA;
  if (st != QB_OK) return st;
  const uint64_t blocks = b->count;
  uint64_t j = 0;
  uint64_t prev_c = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = get_le(gzi + 8 + 16 * i, 8);
    const uint64_t d = get_le(gzi + 16 + 16 * i, 8);
    if (c <= prev_c) return QB_ERR_INVALID_DATA;
    prev_c = c;
    const uint8_t *e = nullptr;
    while (j < blocks && get_le(b->entries + j * kEntry, 8) < c) ++j;
    if (j < blocks) e = b->entries + j * kEntry;
    if (!e || get_le(e, 8) != c || get_le(e + 8, 8) != d)
      return QB_ERR_INVALID_DATA;
  }
  // Keep the .gzi's entries only (with the first block).
  uint64_t kept = 1;
  j = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = get_le(gzi + 8 + 16 * i, 8);
    while (get_le(b->entries + j * kEntry, 8) < c) ++j;
    std::memmove(b->entries + kept * kEntry, b->entries + j * kEntry, kEntry);
    ++kept;
  }
  b->count = kept;
  return QB_OK;
}

uint64_t qb_int_ckpt_build_size(const qb_int_ckpt_build *p) {
  const Builder *b = &p->b;
  return kHeader + b->count * kEntry + b->windows_len + kSum;
}

void qb_int_ckpt_build_copy(const qb_int_ckpt_build *p, uint8_t *dst) {
  const Builder *b = &p->b;
  std::memset(dst, 0, kHeader);
  std::memcpy(dst, kMagic, 8);
  put_le(dst + 8, kVersion, 4);
  put_le(dst + 12, b->codec, 4);
  put_le(dst + 16, b->file_size, 8);
  put_le(dst + 24, b->head, 4);
  put_le(dst + 28, b->tail, 4);
  put_le(dst + 32, b->output_size, 8);
  put_le(dst + 40, b->spacing, 8);
  put_le(dst + 48, b->count, 8);
  put_le(dst + 56, b->flags, 4);
  const uint64_t windows_at = kHeader + b->count * kEntry;
  uint8_t *e = dst + kHeader;
  if (b->count) std::memcpy(e, b->entries, b->count * kEntry);
  for (uint64_t i = 0; i < b->count; ++i, e += kEntry)
    if (get_le(e + 36, 4)) put_le(e + 40, get_le(e + 40, 8) + windows_at, 8);
  if (b->windows_len)
    std::memcpy(dst + windows_at, b->windows, b->windows_len);
  const uint64_t body = windows_at + b->windows_len;
  put_le(dst + body, crc_of(dst, body), 4);
}

qb_status qb_int_ckpt_gzi(const qb_int_ckpt_index *ix, uint8_t *dst,
                          uint64_t *size) {
  if (!ix || !size) return QB_ERR_INVALID_ARGUMENT;
  if (!(ix->flags & QB_INT_CKPT_FLAG_BLOCKS)) return QB_ERR_UNSUPPORTED;
  const uint64_t n = ix->count - 1;
  *size = 8 + 16 * n;
  if (!dst) return QB_OK;
  put_le(dst, n, 8);
  for (uint64_t i = 1; i <= n; ++i) {
    const qb_int_ckpt_entry e = qb_int_ckpt_entry_at(ix, i);
    put_le(dst + 8 + 16 * (i - 1), e.c_off, 8);
    put_le(dst + 16 + 16 * (i - 1), e.d_off, 8);
  }
  return QB_OK;
}

qb_status qb_int_ckpt_par_new(qb_int_ckpt_par **out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  *out = new (std::nothrow) qb_int_ckpt_par();
  return *out ? QB_OK : QB_ERR_MEMORY;
}

void qb_int_ckpt_par_free(qb_int_ckpt_par *q) {
  if (!q) return;
  qb_int_tasks_cancel(q->p.tasks);
  std::free(q->p.batch);
  delete q;
}

qb_status qb_int_ckpt_par_decode(qb_int_ckpt_par *q,
                                 const qb_int_ckpt_index *ix,
                                 const qb_int_source *file, int32_t threads,
                                 uint8_t *dst, qb_int_ckpt_sink sink,
                                 void *sink_context, const qb_int_tick *tick) {
  if (!q || !ix || !file || (!dst && !sink)) return QB_ERR_INVALID_ARGUMENT;
  Par *p = &q->p;
  p->ix = ix;
  p->file = file;
  p->locked = qb_int_source{locked_read, file->size, p};
  if (threads < 1) threads = 1;
  if (dst) {
    p->out = dst;
    p->base = 0;
    p->first = 0;
    return run_spans(p, threads, ix->count, tick);
  }
  const uint64_t per = 2 * static_cast<uint64_t>(threads);
  for (uint64_t first = 0; first < ix->count; first += per) {
    const uint64_t end = first + per < ix->count ? first + per : ix->count;
    p->base = qb_int_ckpt_entry_at(ix, first).d_off;
    const uint64_t n = span_end(ix, end - 1) - p->base;
    qb_status st = grow(&p->batch, &p->batch_cap, n ? n : 1);
    if (st != QB_OK) return st;
    p->out = p->batch;
    p->first = first;
    st = run_spans(p, threads, end - first, tick);
    if (st == QB_OK && n) st = sink(sink_context, p->batch, n);
    if (st != QB_OK) return st;
  }
  return QB_OK;
}

}  // extern "C"
