// Whole buffers of the deflate family: the capabilities the whole-buffer
// driver calls (encode a whole input, decode gzip into one flat buffer) and
// BGZF members in both directions.  With libdeflate (QB_HAVE_LIBDEFLATE) the
// deflate data of a whole input or a whole member goes through it; without
// it the streams serve every path, and only BGZF members are written here,
// by zlib in one call each.
//
// The framing stays the adapter's own in both builds: the zlib and gzip
// headers written are those of the stream encoders, gzip headers are read
// by the parser of gzip_header.cpp, and trailers are checked here.
//
// A flat gzip decode goes member by member into the room the driver gave
// (the sizes the members' ISIZE fields state), one library call per member.
// ISIZE is only a hint: output that outgrows the room is reported as
// QB_NEED_OUTPUT with nothing else, and the driver then decodes the input
// with the stream, from the start, into the same buffer.
//
// The gzip stream decoder is the judge of what is valid: with ISA-L
// (QB_HAVE_ISAL) a member's deflate data goes through ISA-L's inflate in one
// call, the stream's own engine, so a failure is reported at once with the
// stream's status (truncated when the input ends inside the member, invalid
// data otherwise) and the bytes produced before it.  libdeflate alone
// differs from ISA-L on what it accepts (ISA-L takes incomplete Huffman
// codes, which libdeflate and zlib refuse): there a member libdeflate does
// not decode is handed to the stream, which decodes the input again from
// its start and gives the answer.  That is the only second pass over data
// already known bad, and it happens only on failure.
#include <cstdlib>
#include <cstring>

#include "deflate/deflate.h"

#ifdef QB_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QB_HAVE_ISAL
#include <isa-l.h>
#include <isa-l/igzip_lib.h>
#endif

namespace {

constexpr int32_t kLevelDefault = 6;
constexpr uint64_t kGzipHeader = 10;  // the header the encoders write
constexpr uint64_t kBgzfHeader = 18;  // ... with the BC subfield
constexpr uint64_t kBgzfMaxBlock = 65536;

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t deflate_expansion(uint64_t n) {
  uint64_t m;  // deflate's largest ratio
  if (qb_int_mul(n, 1032, &m) != QB_OK || m + 65536 < m) return UINT64_MAX;
  return m + 65536;
}

// A gzip input's last four bytes: the size of its last member modulo 2^32,
// a hint only (several members, or 4 GiB and more, make it wrong).
qb_status gzip_hint(const uint8_t *in, uint64_t n, uint64_t *size) {
  if (n < 18 || in[0] != qb_int_magic_gzip[0] || in[1] != qb_int_magic_gzip[1])
    return QB_ERR_UNSUPPORTED;
  *size = get_le32(in + n - 4);
  return QB_OK;
}

// The codec state of the whole-buffer work (one per caller, or per worker).
struct Whole {
#ifdef QB_HAVE_LIBDEFLATE
  libdeflate_compressor *compressor;
  int32_t compressor_level;
  libdeflate_decompressor *decompressor;
#ifdef QB_HAVE_ISAL
  inflate_state *inflater;  // made on the first flat gzip decode
#endif
#else
  z_stream zs;
  int32_t zs_ready;
  int32_t zs_level;
#endif
};

Whole *whole_state(void **state) {
  if (!*state) *state = std::calloc(1, sizeof(Whole));
  return static_cast<Whole *>(*state);
}

void free_state(void *state) {
  Whole *w = static_cast<Whole *>(state);
  if (!w) return;
#ifdef QB_HAVE_LIBDEFLATE
  if (w->compressor) libdeflate_free_compressor(w->compressor);
  if (w->decompressor) libdeflate_free_decompressor(w->decompressor);
#ifdef QB_HAVE_ISAL
  std::free(w->inflater);
#endif
#else
  if (w->zs_ready) deflateEnd(&w->zs);
#endif
  std::free(w);
}

int32_t level_of(int32_t level) {
  return level == QB_LEVEL_DEFAULT ? kLevelDefault : level;
}

// The BGZF header, with the size of the whole member, before a member whose
// deflate data and trailer are already in place at dst + kBgzfHeader.
void bgzf_head(uint8_t *dst, uint64_t total) {
  // The header bgzip writes: FEXTRA, no time, XFL 0, OS unknown.
  const uint8_t head[kBgzfHeader] = {0x1f, 0x8b, 0x08, 0x04, 0, 0,    0,
                                     0,    0,    0xff, 0x06, 0, 0x42, 0x43,
                                     0x02, 0,    0,    0};
  std::memcpy(dst, head, kBgzfHeader);
  put_le(dst + 16, total - 1, 2);
}

void gzip_trailer(uint8_t *p, uint32_t crc, uint64_t n) {
  put_le(p, crc, 4);
  put_le(p + 4, n & 0xFFFFFFFFu, 4);
}

#ifdef QB_HAVE_LIBDEFLATE

// Inputs above this size at zlib's levels are left to the zlib stream,
// which looks for interrupts between its slices: one libdeflate call cannot
// be interrupted (64 MiB take about a second at level 6).  Levels 10 to 12
// exist only here and are always done here.
constexpr uint64_t kEncodeMax = UINT64_C(64) << 20;

// Output of a member after which a flat decode ticks.
constexpr uint64_t kTickOutput = UINT64_C(1) << 20;

libdeflate_compressor *compressor_for(Whole *w, int32_t level) {
  if (w->compressor && w->compressor_level == level) return w->compressor;
  if (w->compressor) libdeflate_free_compressor(w->compressor);
  w->compressor = libdeflate_alloc_compressor(level);
  w->compressor_level = level;
  return w->compressor;
}

// Raw deflate data of src into dst[0, cap): 0 when it does not fit.
uint64_t deflate_into(libdeflate_compressor *c, const uint8_t *src, uint64_t n,
                      uint8_t *dst, uint64_t cap) {
  static const uint8_t kEmpty = 0;
  return libdeflate_deflate_compress(c, src ? src : &kEmpty,
                                     static_cast<size_t>(n), dst,
                                     static_cast<size_t>(cap));
}

qb_status encode_format(void **state, int32_t format, int32_t level,
                        const uint8_t *src, uint64_t n, uint8_t *dst,
                        uint64_t cap, uint64_t *written) {
  *written = 0;
  Whole *w = whole_state(state);
  if (!w) return QB_ERR_MEMORY;
  libdeflate_compressor *c = compressor_for(w, level_of(level));
  if (!c) return QB_ERR_MEMORY;
  const uint64_t head = format == QB_DEFLATE_GZIP   ? kGzipHeader
                        : format == QB_DEFLATE_ZLIB ? 2
                                                    : 0;
  const uint64_t tail = format == QB_DEFLATE_GZIP   ? 8
                        : format == QB_DEFLATE_ZLIB ? 4
                                                    : 0;
  if (cap < head + tail) return QB_ERR_INTERNAL;
  const uint64_t body = deflate_into(c, src, n, dst + head, cap - head - tail);
  if (body == 0) return QB_ERR_INTERNAL;  // the bound is room enough
  uint8_t *t = dst + head + body;
  if (format == QB_DEFLATE_GZIP) {
    qb_int_gzip_write_header(dst);
    gzip_trailer(t, libdeflate_crc32(0, src, static_cast<size_t>(n)), n);
  } else if (format == QB_DEFLATE_ZLIB) {
    qb_int_deflate_zlib_header(dst, level_of(level));
    const uint32_t a = libdeflate_adler32(1, src, static_cast<size_t>(n));
    for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  }
  *written = head + body + tail;
  return QB_STREAM_END;
}

qb_status tick_now(const qb_int_tick *tick) {
  return tick && tick->check ? tick->check(tick->context) : QB_OK;
}

// The whole-input encoders of the three codecs: one library call, with a
// tick before and after it; QB_ERR_UNSUPPORTED sends large inputs to the
// stream.
template <int32_t Format>
qb_status encode(void **state, int32_t level, int32_t, uint32_t,
                 const uint8_t *src, uint64_t n, uint8_t *dst, uint64_t cap, uint64_t *written,
                 const qb_int_tick *tick) {
  *written = 0;
  if (n > kEncodeMax && level_of(level) <= 9) return QB_ERR_UNSUPPORTED;
  qb_status s = tick_now(tick);
  if (s != QB_OK) return s;
  s = encode_format(state, Format, level, src, n, dst, cap, written);
  if (s != QB_STREAM_END) return s;
  const qb_status c = tick_now(tick);
  return c == QB_OK ? s : c;
}

#ifdef QB_HAVE_ISAL

// A member's deflate data at body[0, left) into dst[0, room) with ISA-L's
// inflate: QB_OK with the input used (the bytes it read ahead past the end
// of the deflate data given back) and the output made; QB_NEED_OUTPUT when
// more output follows; else the stream's failure, with *produced the bytes
// made before it.
qb_status member_decode(Whole *w, const uint8_t *body, uint64_t left,
                        uint8_t *dst, uint64_t room, uint64_t *used,
                        uint64_t *produced) {
  if (!w->inflater) {
    w->inflater = static_cast<inflate_state *>(std::malloc(sizeof(inflate_state)));
    if (!w->inflater) return QB_ERR_MEMORY;
  }
  inflate_state *s = w->inflater;
  isal_inflate_init(s);
  s->crc_flag = ISAL_DEFLATE;  // the framing is read here
  s->hist_bits = 15;
  static uint8_t scratch = 0;
  uint8_t *out = dst ? dst : &scratch;
  const uint64_t chunk = UINT32_MAX;  // ISA-L's counts are 32 bits wide
  const uint8_t *in = body;
  uint64_t in_left = left, out_left = room;
  int r = ISAL_DECOMP_OK;
  for (;;) {
    const uint32_t give_in =
        static_cast<uint32_t>(in_left < chunk ? in_left : chunk);
    const uint32_t give_out =
        static_cast<uint32_t>(out_left < chunk ? out_left : chunk);
    s->next_in = const_cast<uint8_t *>(in);
    s->avail_in = give_in;
    s->next_out = out;
    s->avail_out = give_out;
    r = isal_inflate(s);
    // Counted from the positions, which stay right after a failure.
    const int64_t went_in = s->next_in - in, went_out = s->next_out - out;
    const uint64_t took =
        static_cast<uint64_t>(went_in < 0 ? 0 : went_in < give_in ? went_in : give_in);
    const uint64_t made = static_cast<uint64_t>(
        went_out < 0 ? 0 : went_out < give_out ? went_out : give_out);
    in += took;
    in_left -= took;
    out += made;
    out_left -= made;
    if (r < 0 || s->block_state == ISAL_BLOCK_FINISH) break;
    if (made == 0 && took == 0) break;  // no progress: out of input or room
  }
  *produced = room - out_left;
  if (r < 0) return QB_ERR_INVALID_DATA;
  if (s->block_state != ISAL_BLOCK_FINISH) {
    if (out_left > 0) return QB_ERR_TRUNCATED;  // the input ran out
    // The room is full: one byte more decides whether the data is over.
    uint8_t probe = 0;
    s->next_in = const_cast<uint8_t *>(in);
    s->avail_in = static_cast<uint32_t>(in_left < chunk ? in_left : chunk);
    s->next_out = &probe;
    s->avail_out = 1;
    r = isal_inflate(s);
    if (r < 0) return QB_ERR_INVALID_DATA;
    if (s->next_out != &probe) return QB_NEED_OUTPUT;
    const int64_t went_in = s->next_in - in;
    if (went_in > 0) {
      in += went_in;
      in_left -= static_cast<uint64_t>(went_in);
    }
    if (s->block_state != ISAL_BLOCK_FINISH) return QB_ERR_TRUNCATED;
  }
  // Whole bytes left in the bit buffer were read past the deflate data.
  const uint64_t ahead =
      s->read_in_length > 0 ? static_cast<uint64_t>(s->read_in_length) / 8 : 0;
  *used = static_cast<uint64_t>(in - body) - ahead;
  return QB_OK;
}

uint32_t member_crc(const uint8_t *p, uint64_t n) {
  return crc32_gzip_refl(0, p, n);
}

#else

// A member's deflate data with libdeflate: QB_OK with the input used and
// the output made, QB_ERR_MEMORY, or QB_NEED_OUTPUT for everything else:
// output beyond the room, and data libdeflate does not decode, which the
// stream then judges.
qb_status member_decode(Whole *w, const uint8_t *body, uint64_t left,
                        uint8_t *dst, uint64_t room, uint64_t *used,
                        uint64_t *produced) {
  if (!w->decompressor) {
    w->decompressor = libdeflate_alloc_decompressor();
    if (!w->decompressor) return QB_ERR_MEMORY;
  }
  static uint8_t scratch = 0;
  size_t in_used = 0, out_made = 0;
  const enum libdeflate_result r = libdeflate_deflate_decompress_ex(
      w->decompressor, body, static_cast<size_t>(left), dst ? dst : &scratch,
      static_cast<size_t>(room), &in_used, &out_made);
  *produced = 0;
  if (r != LIBDEFLATE_SUCCESS) return QB_NEED_OUTPUT;
  *used = in_used;
  *produced = out_made;
  return QB_OK;
}

uint32_t member_crc(const uint8_t *p, uint64_t n) {
  return libdeflate_crc32(0, p, static_cast<size_t>(n));
}

#endif  // QB_HAVE_ISAL

// gzip members, one after the other, into dst[0, cap).  QB_NEED_OUTPUT: the
// output outgrew cap (nothing else is known).
qb_status gzip_flat(void **state, const uint8_t *src, uint64_t n, uint8_t *dst,
                    uint64_t cap, int32_t, const qb_int_whole_limits *,
                    uint64_t *written, const qb_int_tick *tick) {
  *written = 0;
  Whole *w = whole_state(state);
  if (!w) return QB_ERR_MEMORY;
  uint64_t pos = 0, out = 0;
  for (uint64_t member = 0;; ++member) {
    qb_int_gzip_header header;
    qb_int_gzip_header_init(&header);
    int32_t done = 0;
    while (!done) {
      if (pos == n) return QB_ERR_TRUNCATED;
      const qb_status s = qb_int_gzip_header_feed(&header, src[pos++], &done);
      if (s != QB_OK) return s;
    }
    uint64_t used = 0, made = 0;
    qb_status s = member_decode(w, src + pos, n - pos, dst ? dst + out : dst,
                                cap - out, &used, &made);
    if (s != QB_OK) {
      if (s != QB_NEED_OUTPUT) *written = out + made;
      return s;
    }
    const uint32_t crc = member_crc(dst + out, made);
    out += made;
    pos += used;
    *written = out;
    if (n - pos < 8) return QB_ERR_TRUNCATED;
    if (get_le32(src + pos) != crc ||
        get_le32(src + pos + 4) != static_cast<uint32_t>(made))
      return QB_ERR_CHECKSUM;
    pos += 8;
    s = qb_int_policy_next(1, QB_FINISH, pos < n ? src + pos : nullptr,
                           n - pos, 2, qb_int_gzip_prefix);
    if (s == QB_STREAM_END) return pos == n ? QB_STREAM_END : QB_ERR_TRAILING;
    if (s != QB_OK) return s;
    // A tick after every large member, and every 64 small ones.
    if ((member & 63) == 63 || made >= kTickOutput) {
      s = tick_now(tick);
      if (s != QB_OK) return s;
    }
  }
}

// The size a gzip input states: the members' sizes when it is BGZF
// throughout (each member states its extent), else the last member's ISIZE.
// Either is checked by decoding; output beyond it goes to the stream.
qb_status gzip_declared(const uint8_t *src, uint64_t n,
                        const qb_int_whole_limits *limits,
                        qb_int_whole_size *out) {
  uint64_t hint = 0;
  if (gzip_hint(src, n, &hint) != QB_OK) return QB_ERR_UNSUPPORTED;
  qb_int_frames_batch batch;
  if (qb_int_frames_batch_plan(QB_CODEC_GZIP, limits, src, n, 0, 0, &batch) ==
          QB_OK &&
      batch.covered == n && !batch.unknown) {
    out->size = batch.size;
  } else {
    out->size = hint;
  }
  out->exact = 1;
  return QB_OK;
}

#endif  // QB_HAVE_LIBDEFLATE

}  // namespace

extern "C" {

qb_status qb_int_bgzf_encode(void **state, int32_t level, const uint8_t *src,
                             uint64_t n, uint8_t *dst, uint64_t cap,
                             uint64_t *written) {
  *written = 0;
  level = level_of(level);
  if (n > QB_INT_BGZF_MAX_INPUT || cap < kBgzfHeader + 8 || level < 0 ||
      level > QB_DEFLATE_LEVEL_MAX)
    return QB_ERR_INVALID_ARGUMENT;
  Whole *w = whole_state(state);
  if (!w) return QB_ERR_MEMORY;
  uint8_t *body = dst + kBgzfHeader;
  const uint64_t room = cap - kBgzfHeader - 8;
  uint64_t made = 0;
  uint32_t crc = 0;
#ifdef QB_HAVE_LIBDEFLATE
  libdeflate_compressor *c = compressor_for(w, level);
  if (!c) return QB_ERR_MEMORY;
  made = deflate_into(c, src, n, body, room);
  if (made == 0) return QB_ERR_INTERNAL;
  crc = libdeflate_crc32(0, src, static_cast<size_t>(n));
#else
  // zlib's streams at the level asked for (levels above 9 are 9's).
  const int zlevel = level > 9 ? 9 : level;
  if (w->zs_ready && w->zs_level != zlevel) {
    deflateEnd(&w->zs);
    w->zs_ready = 0;
  }
  if (!w->zs_ready) {
    std::memset(&w->zs, 0, sizeof w->zs);
    if (deflateInit2(&w->zs, zlevel, 8, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      return QB_ERR_MEMORY;
    w->zs_ready = 1;
    w->zs_level = zlevel;
  } else if (deflateReset(&w->zs) != Z_OK) {
    return QB_ERR_INTERNAL;
  }
  static const Bytef kEmpty = 0;
  w->zs.next_in = const_cast<Bytef *>(src ? src : &kEmpty);
  w->zs.avail_in = static_cast<uInt>(n);
  w->zs.next_out = body;
  w->zs.avail_out = static_cast<uInt>(room < kBgzfMaxBlock ? room : kBgzfMaxBlock);
  if (deflate(&w->zs, Z_FINISH) != Z_STREAM_END) return QB_ERR_INTERNAL;
  made = w->zs.total_out;
  crc = static_cast<uint32_t>(crc32(0L, src ? src : &kEmpty, static_cast<uInt>(n)));
#endif
  const uint64_t total = kBgzfHeader + made + 8;
  if (total > kBgzfMaxBlock) return QB_ERR_INTERNAL;
  bgzf_head(dst, total);
  gzip_trailer(body + made, crc, n);
  *written = total;
  return QB_OK;
}

const char *qb_int_libdeflate_version(void) {
#ifdef QB_HAVE_LIBDEFLATE
  // The library has no version call: the headers' version is the one.
  return LIBDEFLATE_VERSION_STRING;
#else
  return nullptr;
#endif
}

#ifdef QB_HAVE_LIBDEFLATE

const qb_int_whole_caps qb_int_whole_deflate_raw = {
    nullptr, nullptr, deflate_expansion, nullptr, encode<QB_DEFLATE_RAW>,
    nullptr, free_state, 0,
};

const qb_int_whole_caps qb_int_whole_deflate = {
    nullptr, nullptr, deflate_expansion, nullptr, encode<QB_DEFLATE_ZLIB>,
    nullptr, free_state, 0, 0, QB_INT_CHECKSUM_ALWAYS,
};

const qb_int_whole_caps qb_int_whole_gzip = {
    gzip_declared, gzip_hint, deflate_expansion, gzip_flat,
    encode<QB_DEFLATE_GZIP>, nullptr, free_state, 1, 0, QB_INT_CHECKSUM_ALWAYS,
};

#else

const qb_int_whole_caps qb_int_whole_deflate_raw = {
    nullptr, nullptr, deflate_expansion, nullptr, nullptr, nullptr, nullptr,
    0,
};

const qb_int_whole_caps qb_int_whole_deflate = {
    nullptr, nullptr, deflate_expansion, nullptr, nullptr, nullptr, nullptr,
    0, 0, QB_INT_CHECKSUM_ALWAYS,
};

// The state holds the BGZF encoder's zlib stream.
const qb_int_whole_caps qb_int_whole_gzip = {
    nullptr, gzip_hint, deflate_expansion, nullptr, nullptr, nullptr,
    free_state, 1, 0, QB_INT_CHECKSUM_ALWAYS,
};

#endif

}  // extern "C"
