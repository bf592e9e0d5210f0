// Compressed connections: qb_file() over a file of its own and qb_con() over
// another R connection, built on R's interface for new connection classes.
//
// The connection's private record holds the stream, the file or the wrapped
// connection and two fixed buffers.  R's connection table owns the record:
// it is freed by the destroy callback, which R calls on close() and when the
// connection object is garbage-collected.  Reads decode straight into R's
// buffer; writes go through the encoder into a fixed buffer that is emptied
// into the sink after every step, so memory stays constant.
//
// Failures are raised as the same classed conditions as qb_decompress()
// through an R function of the package, at the call that finds them.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <R_ext/Riconv.h>

#include "r/interrupt.h"
#include "r/stream.h"

#include "r/rconnections.h"
// After the R headers, as every header of the core here.
#include "deflate/checkpoints.h"

namespace {

constexpr size_t kInCap = 128 * 1024;   // compressed bytes read at once
constexpr size_t kBufCap = 128 * 1024;  // decoded (fgetc) or encoded bytes
// Most output one decoding step may write, so that a large read still
// checks for interrupts every few MiB.
constexpr size_t kStepOut = 256 * 1024;
// Compressed bytes an appending connection collects before it ends the
// member on its own.
constexpr size_t kMemberCap = 8 * 1024 * 1024;

struct conn_state {
  qb_int_stream stream;
  qb_r_settings read_settings;
  qb_r_settings write_settings;  // codec_id 0: no codec for writing
  Rconnection con;
  char *path;     // qb_file: the file; null for a wrapped connection
  FILE *file;
  SEXP inner;     // qb_con: the wrapped connection, preserved
  void *inner_id; // its id in R's table, to notice that it was closed
  SEXP exit_guard;  // finishes an open write connection when R exits
  SEXP collect_guard;  // marks the record when the R object is collected
  int collected;    // closed by R's finalizer: close quietly
  int exiting;      // finished as R exits
  int writing;
  int active;     // the stream is open
  int src_eof;
  int busy;       // inside a read or write; still set when one was abandoned
  int abandoned;  // a read or write was abandoned: the stream lost bytes
  int sink_error; // errno of a failed write (-1: wrapped connection gone)
  int head_checked;  // the first bytes of the output were looked at
  uint8_t out_head[QB_INT_FOREIGN_HEAD];  // the first bytes of the output
  size_t out_head_len;
  char *named;  // the file's name says a codec that is not registered: why
                // reading is refused (null otherwise)
  SEXP progress;        // R function(bytes, final) of a progress bar, preserved
  uint64_t read_total;  // bytes read from the file since the open
  qb_r_clock progress_clock;
  qb_r_clock clock;  // one clock across calls: many small writes look too
  uint8_t *in;
  size_t in_len, in_pos;
  qb_int_gather gather;  // writing: the small writes, held in `in`
  uint8_t *buf;
  size_t buf_len, buf_pos;
  qb_status deferred;  // a failure after the bytes in buf, for the next read
  qb_int_zdict **dict_items;  // references to the zstd dictionaries, which
  qb_int_zdicts dicts;        // the settings point at (every open)
  uint64_t position;  // uncompressed bytes read or written since the open
                      // (or since the place a seek went to)
  int past_end;       // a seek went to the end of the data or beyond
  uint8_t *ckpt;      // a checkpoint index given with the file (its stored
  uint64_t ckpt_size; // form, checked against the file at every seek, and
  qb_int_ckpt_index ckpt_view;  // opened: the seeker's index)
  qb_int_seeker *seeker;  // the index and the tools of seeking, from the
                          // first look at the index to the close
  int record;         // index = TRUE: an index is recorded while reading
  qb_int_ckpt_build *rec;  // the recording, from the open to the next open
                           // or the destroy (an index of what was read)
  int rec_reading;    // reads come from the recording, which stands at the
                      // stream's place; else from the stream, up to it
  uint64_t decoded;   // output offset of the next byte decoded
  uint8_t *rec_drop;  // kBufCap bytes: output decoded to move forward
  // Writing: whether flush() may end a member or frame (the codec's
  // readers decode concatenations), the input taken since the current one
  // began, and whether one was ended before.  Appending collects each
  // member whole in `member` and adds it to the file in one write, so that
  // members of several connections appending to one file never interleave.
  int ends_members;
  int append;
  int members_ended;
  uint64_t member_in;
  uint8_t *member;
  size_t member_len, member_cap;
};

// The connection's own references to the dictionaries of its settings
// (those point into the memory of the creating call until then).
void keep_dicts(conn_state *st) {
  const qb_int_zdicts *from = st->read_settings.dicts
                                  ? st->read_settings.dicts
                                  : st->write_settings.dicts;
  st->read_settings.dicts = nullptr;
  st->write_settings.dicts = nullptr;
  if (!from || from->count == 0) return;
  st->dict_items = static_cast<qb_int_zdict **>(
      std::malloc(from->count * sizeof *st->dict_items));
  if (!st->dict_items) return;  // the streams then refuse the frames
  for (uint32_t i = 0; i < from->count; ++i) {
    st->dict_items[i] = from->items[i];
    qb_int_zdict_retain(st->dict_items[i]);
  }
  st->dicts.items = st->dict_items;
  st->dicts.count = from->count;
  st->read_settings.dicts = &st->dicts;
  st->write_settings.dicts = &st->dicts;
}

void drop_dicts(conn_state *st) {
  for (uint32_t i = 0; i < st->dicts.count; ++i)
    qb_int_zdict_release(st->dict_items[i]);
  std::free(st->dict_items);
  st->dict_items = nullptr;
  st->dicts.count = 0;
}

conn_state *state_of(Rconnection con) {
  return static_cast<conn_state *>(con->private_ptr);
}

const char *codec_name(uint32_t id) {
  qb_codec_info info;
  std::memset(&info, 0, sizeof info);
  info.struct_size = QB_CODEC_INFO_SIZE;
  if (id && qb_codec_get_info(id, &info) == QB_OK && info.name)
    return info.name;
  return nullptr;
}

// Raises the package's classed error; never returns.  Nothing with a
// destructor is alive in any caller.
[[noreturn]] void raise(conn_state *st, qb_status status,
                        const char *operation, const char *message) {
  st->busy = 0;
  const qb_r_settings &settings =
      st->writing ? st->write_settings : st->read_settings;
  const char *codec = codec_name(qb_int_stream_codec(&st->stream));
  if (!codec) codec = codec_name(settings.codec_id);
  SEXP ns = Rf_protect(R_FindNamespace(Rf_mkString("quibra")));
  SEXP fn = Rf_protect(Rf_findFun(Rf_install("qb_connection_abort"), ns));
  SEXP args = Rf_protect(Rf_allocVector(VECSXP, 12));
  SET_VECTOR_ELT(args, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(args, 1, codec ? Rf_mkString(codec)
                                : Rf_ScalarString(NA_STRING));
  SET_VECTOR_ELT(args, 2, Rf_mkString(operation));
  SET_VECTOR_ELT(args, 3, Rf_ScalarReal(
                              static_cast<double>(st->stream.total_out)));
  SET_VECTOR_ELT(args, 4, Rf_ScalarReal(
                              static_cast<double>(settings.max_output)));
  SET_VECTOR_ELT(args, 5, Rf_ScalarReal(
                              static_cast<double>(settings.max_ratio)));
  SET_VECTOR_ELT(args, 6, message ? Rf_mkString(message) : R_NilValue);
  SET_VECTOR_ELT(args, 7, Rf_ScalarReal(static_cast<double>(
                              qb_int_decoder_window_refused(st->stream.decoder))));
  SET_VECTOR_ELT(args, 8, Rf_ScalarReal(
                              static_cast<double>(settings.max_window)));
  // The dictionary a refused frame needed (its id plus one) and the ids of
  // those given, for the message.
  SET_VECTOR_ELT(args, 9, Rf_ScalarReal(static_cast<double>(
                              qb_int_decoder_dict_wanted(st->stream.decoder))));
  const qb_int_zdicts *dicts = settings.dicts;
  if (dicts && dicts->count) {
    SEXP ids = Rf_allocVector(REALSXP, dicts->count);
    SET_VECTOR_ELT(args, 10, ids);
    for (uint32_t i = 0; i < dicts->count; ++i)
      REAL(ids)[i] = static_cast<double>(qb_int_zdict_id(dicts->items[i]));
  }
  // The first bytes of the data, for what an unsupported format is.
  const qb_int_detector &d = st->stream.detector;
  SEXP head = Rf_allocVector(RAWSXP, d.head_len);
  SET_VECTOR_ELT(args, 11, head);
  if (d.head_len) std::memcpy(RAW(head), d.head, d.head_len);
  SEXP call = Rf_protect(Rf_lang3(fn, args,
                                  Rf_mkString(st->con->description)));
  Rf_eval(call, ns);
  Rf_unprotect(4);
  Rf_error("%s", "quibra: connection error");  // not reached
}

// A failure of the file itself (or of the wrapped connection): class io,
// with the path in the message.
// An argument the connection refuses once it knows how it opens: the
// error of the message table (R/errors.R).
[[noreturn]] void raise_reason(conn_state *st, const char *arg,
                               const char *problem, uint32_t codec_id) {
  st->busy = 0;
  const char *codec = codec_name(codec_id);
  SEXP ns = Rf_protect(R_FindNamespace(Rf_mkString("quibra")));
  SEXP fn = Rf_protect(Rf_findFun(Rf_install("qb_connection_refuse"), ns));
  SEXP call = Rf_protect(Rf_lang4(
      fn, Rf_mkString(arg), Rf_mkString(problem),
      codec ? Rf_mkString(codec) : Rf_ScalarString(NA_STRING)));
  Rf_eval(call, ns);
  Rf_unprotect(3);
  Rf_error("%s", "quibra: connection error");  // not reached
}

[[noreturn]] void raise_io(conn_state *st, const char *what, int err) {
  char message[1024];
  std::snprintf(message, sizeof message, "%s: %s", what,
                err ? std::strerror(err) : "I/O error");
  raise(st, QB_ERR_INTERNAL, std::strcmp(what, "cannot open the file") == 0
                                ? "opening file"
                                : (st->writing ? "writing" : "reading"),
        message);
}

// ---- the wrapped connection ---------------------------------------------

struct inner_lookup {
  SEXP sexp;
  Rconnection con;
};

SEXP lookup_inner(void *data) {
  inner_lookup *look = static_cast<inner_lookup *>(data);
  look->con = qb_r_connection_get(look->sexp);
  return R_NilValue;
}

SEXP ignore_error(SEXP, void *) { return R_NilValue; }

// The wrapped connection, or null when it has been closed meanwhile (its
// slot of R's table is empty or holds another connection).
Rconnection inner_connection(conn_state *st) {
  inner_lookup look = {st->inner, nullptr};
  R_tryCatchError(lookup_inner, &look, ignore_error, nullptr);
  if (!look.con || look.con->id != st->inner_id) return nullptr;
  return look.con;
}

SEXP close_inner(void *data) {
  SEXP inner = static_cast<SEXP>(data);
  SEXP call = Rf_protect(Rf_lang2(Rf_install("close"), inner));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(1);
  return R_NilValue;
}

// ---- source and sink ------------------------------------------------------

// Reads more compressed bytes into `in`; sets src_eof at the end.  The
// pump's source; raises on a read error (the connection keeps its record).
qb_status refill(void *context, qb_int_pump *p) {
  conn_state *st = static_cast<conn_state *>(context);
  st->in_pos = 0;
  st->in_len = 0;
  if (st->file) {
    st->in_len = std::fread(st->in, 1, kInCap, st->file);
    st->read_total += st->in_len;
    if (st->in_len < kInCap) {
      if (std::ferror(st->file)) raise_io(st, "cannot read the file", errno);
      st->src_eof = 1;
    }
  } else {
    Rconnection inner = inner_connection(st);
    if (!inner) {
      raise(st, QB_ERR_INVALID_ARGUMENT, "reading",
            "the wrapped connection has been closed");
    }
    st->in_len = qb_r_connection_read(inner, st->in, kInCap);
    if (st->in_len == 0) st->src_eof = 1;
  }
  p->src = st->in;
  p->src_size = st->in_len;
  p->src_pos = 0;
  p->src_end = st->src_eof;
  return QB_OK;
}

// R unwinds out of a read or write: stop the stream (and its worker
// threads); the busy mark makes the next use fail.
void abandon(void *data) {
  conn_state *st = static_cast<conn_state *>(data);
  st->abandoned = 1;
  qb_int_stream_abandon(&st->stream);
}

qb_status check(void *context) {
  conn_state *st = static_cast<conn_state *>(context);
  qb_r_clock_check(&st->clock, abandon, st);
  return QB_OK;
}

// Writes bytes to the file or the wrapped connection; 0 on success, else
// errno (or -1 when the wrapped connection is gone).  Raises nothing.
int sink_quiet(conn_state *st, const uint8_t *data, size_t n) {
  if (n == 0) return 0;
  if (st->append) {
    if (n > st->member_cap - st->member_len) {
      size_t cap = st->member_cap ? st->member_cap : kBufCap;
      while (cap - st->member_len < n) cap *= 2;
      uint8_t *grown = static_cast<uint8_t *>(std::realloc(st->member, cap));
      if (!grown) return ENOMEM;
      st->member = grown;
      st->member_cap = cap;
    }
    std::memcpy(st->member + st->member_len, data, n);
    st->member_len += n;
    return 0;
  }
  if (st->file) {
    if (std::fwrite(data, 1, n, st->file) != n) return errno ? errno : EIO;
    return 0;
  }
  Rconnection inner = inner_connection(st);
  if (!inner || !inner->isopen || !inner->canwrite) return -1;
  if (qb_r_connection_write(inner, data, n) != n) return EIO;
  return 0;
}

// ---- decoding -------------------------------------------------------------

// What a reading connection returns is content: data that turns out to be
// an archive (passed through, or decoded from a compressed file, as a
// .tar.gz is), or passed-through data in the format of a codec that is not
// registered, is refused with what the data is and what reads it.  The
// first bytes of the output are kept until there are enough to tell.
void check_output_head(conn_state *st, const uint8_t *out, size_t got,
                       bool at_end) {
  if (st->head_checked) return;
  size_t k = sizeof st->out_head - st->out_head_len;
  if (k > got) k = got;
  std::memcpy(st->out_head + st->out_head_len, out, k);
  st->out_head_len += k;
  if (st->out_head_len < QB_INT_FOREIGN_HEAD && !at_end) return;
  st->head_checked = 1;
  const qb_int_foreign *format =
      qb_int_foreign_format(st->out_head, st->out_head_len);
  if (!format) return;
  const bool passed = qb_int_stream_codec(&st->stream) == QB_CODEC_IDENTITY &&
                      st->read_settings.codec_id == 0;
  if (format->codec && !passed) return;  // decoded data: the codec's output
  char message[512];
  std::snprintf(message, sizeof message,
                "the %s %s, not text or data quibra returns: %s",
                passed ? "file is" : "decompressed data is", format->what,
                format->reader);
  if (format->codec)
    std::snprintf(message, sizeof message,
                  "the data starts like %s, which %s", format->what,
                  format->reader);
  st->stream.error = QB_ERR_UNSUPPORTED;
  raise(st, QB_ERR_UNSUPPORTED, "decompression", message);
}

// Tells the progress bar (if any) how much of the file was read, a few
// times a second, and once more when the connection closes.  An error of
// the bar is dropped: progress never stops a read.
SEXP call_progress(void *data) {
  SEXP call = static_cast<SEXP>(data);
  return Rf_eval(call, R_GlobalEnv);
}

void report_progress(conn_state *st, bool final) {
  if (st->progress == R_NilValue || !st->progress) return;
  if (!final) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double since =
        static_cast<double>(now.tv_sec - st->progress_clock.last.tv_sec) +
        1e-9 * static_cast<double>(now.tv_nsec - st->progress_clock.last.tv_nsec);
    if (since < 0.2) return;
    st->progress_clock.last = now;
  }
  SEXP call = Rf_protect(Rf_lang3(
      st->progress, Rf_ScalarReal(static_cast<double>(st->read_total)),
      Rf_ScalarLogical(final ? TRUE : FALSE)));
  R_tryCatchError(call_progress, call, ignore_error, nullptr);
  Rf_unprotect(1);
}

// ---- recording an index while reading ------------------------------------
//
// With index = TRUE a gzip, zlib or deflate file is read by the index
// builder's pass in steps, which keeps a checkpoint every 8 MiB of output
// as it goes.  A seek to an offset before the recording's end goes through
// the index recorded so far as any checkpoint index (seek_to); reads from
// there come from the stream up to where the recording stands, and then
// from the recording again.  A seek beyond it reads forward, recording.

// Bytes from the recording: up to n into dst, fewer only at the end.
size_t record_into(conn_state *st, uint8_t *dst, size_t n) {
  qb_int_source source;
  qb_status status = qb_int_source_file_held(st->file, &source);
  const qb_int_tick tick = {check, st};
  uint64_t got = 0;
  if (status == QB_OK)
    status = qb_int_ckpt_record_read(st->rec, &source, dst, n, &got, &tick);
  if (status != QB_OK) {
    st->stream.error = status;
    raise(st, status, "decompression", nullptr);
  }
  st->decoded += got;
  check_output_head(st, dst, static_cast<size_t>(got), got < n);
  return static_cast<size_t>(got);
}

// Moves the recording forward to output offset `to` (or the end), the
// output dropped.
void record_forward(conn_state *st, uint64_t to) {
  if (!st->rec_drop)
    st->rec_drop = static_cast<uint8_t *>(std::malloc(kBufCap));
  if (!st->rec_drop) raise(st, QB_ERR_MEMORY, "seeking", nullptr);
  st->rec_reading = 1;
  st->decoded = qb_int_ckpt_record_reached(st->rec);
  while (!qb_int_ckpt_record_done(st->rec) && st->decoded < to) {
    const uint64_t left = to - st->decoded;
    record_into(st, st->rec_drop, left < kBufCap ? left : kBufCap);
  }
}

// The index recorded so far as the connection's checkpoint index.
void record_snapshot(conn_state *st) {
  const uint64_t n = qb_int_ckpt_build_size(st->rec);
  uint8_t *copy = static_cast<uint8_t *>(std::realloc(st->ckpt, n));
  if (!copy) raise(st, QB_ERR_MEMORY, "seeking", nullptr);
  qb_int_ckpt_build_copy(st->rec, copy);
  st->ckpt = copy;
  st->ckpt_size = n;
}

size_t stream_into(conn_state *st, uint8_t *dst, size_t n);

// Decodes up to n bytes into dst; fewer only at the end of the data.
size_t decode_into(conn_state *st, uint8_t *dst, size_t n) {
  if (st->deferred) raise(st, st->deferred, "decompression", nullptr);
  if (!st->active || st->stream.ended || st->past_end) return 0;
  if (st->named) {
    st->stream.error = QB_ERR_UNSUPPORTED;
    raise(st, QB_ERR_UNSUPPORTED, "decompression", st->named);
  }
  if (!st->rec) return stream_into(st, dst, n);
  size_t got = 0;
  if (!st->rec_reading) {
    // From the stream, up to where the recording stands.
    const uint64_t reached = qb_int_ckpt_record_reached(st->rec);
    if (qb_int_ckpt_record_done(st->rec)) return stream_into(st, dst, n);
    const uint64_t room = reached - st->decoded;
    got = stream_into(st, dst, n < room ? n : static_cast<size_t>(room));
    if (st->decoded < reached || got == n) return got;
    st->rec_reading = 1;  // the stream is where the recording stands
  }
  return got + record_into(st, dst + got, n - got);
}

// Decodes up to n bytes into dst from the stream.
size_t stream_into(conn_state *st, uint8_t *dst, size_t n) {
  if (st->stream.ended || n == 0) return 0;
  qb_int_pump p;
  std::memset(&p, 0, sizeof p);
  p.stream = &st->stream;
  p.src = st->in_len ? st->in : nullptr;
  p.src_size = st->in_len;
  p.src_pos = st->in_pos;
  p.src_end = st->src_eof;
  p.finish = 1;
  p.dst = dst;
  p.dst_size = n;
  p.step = kStepOut;
  p.refill = refill;
  p.check = check;
  p.context = st;
  const qb_status status = qb_int_pump_run(&p);
  st->in_pos = static_cast<size_t>(p.src_pos);
  // Bytes decoded before a failure are handed out first; the failure is
  // raised by the next read (and every one after it).
  if (!QB_IS_PROGRESS(status)) {
    if (p.dst_pos == 0 || !st->head_checked || st->rec)
      raise(st, status, "decompression", nullptr);
    st->deferred = status;
  }
  report_progress(st, false);
  check_output_head(st, dst, static_cast<size_t>(p.dst_pos),
                    p.dst_pos < n);
  qb_r_clock_check(&st->clock, abandon, st);
  st->decoded += p.dst_pos;
  return static_cast<size_t>(p.dst_pos);
}

// A read or write abandoned by an interrupt (or an error of the wrapped
// connection) has lost the bytes it was handling: the stream cannot go on.
void enter(conn_state *st) {
  if (st->busy || st->abandoned) {
    st->abandoned = 1;
    st->stream.error = QB_ERR_INTERNAL;
    raise(st, QB_ERR_INTERNAL, st->writing ? "compression" : "decompression",
          "an earlier read or write was abandoned (interrupted, or the "
          "wrapped connection failed), so the position in the stream is "
          "lost; close the connection and open it again");
  }
  st->busy = 1;
}

// Refills the buffer of decoded bytes with up to cap of them (fewer only at
// the end of the data); emptied first, so that a failure leaves it empty.
void refill_decoded(conn_state *st, size_t cap) {
  st->buf_pos = 0;
  st->buf_len = 0;
  st->buf_len = decode_into(st, st->buf, cap);
}

size_t conn_read(void *ptr, size_t size, size_t nitems, Rconnection con) {
  conn_state *st = state_of(con);
  if (size == 0 || nitems == 0) return 0;
  const size_t n = size * nitems;
  // The common read of R's unserializer: a few bytes, decoded already.
  if (n <= st->buf_len - st->buf_pos && !st->busy && !st->abandoned) {
    std::memcpy(ptr, st->buf + st->buf_pos, n);
    st->buf_pos += n;
    st->position += n;
    return nitems;
  }
  enter(st);
  uint8_t *dst = static_cast<uint8_t *>(ptr);
  size_t got = 0;
  // The first bytes are judged before any of them is returned.
  if (!st->head_checked && st->buf_pos == st->buf_len &&
      n < QB_INT_FOREIGN_HEAD) {
    refill_decoded(st, QB_INT_FOREIGN_HEAD);
  }
  if (st->buf_pos < st->buf_len) {
    size_t k = st->buf_len - st->buf_pos;
    if (k > n) k = n;
    std::memcpy(dst, st->buf + st->buf_pos, k);
    st->buf_pos += k;
    got = k;
  }
  if (got < n && n - got < kBufCap / 8) {
    // A small read (R's unserializer asks for 4 or 8 bytes at a time)
    // refills the buffer, so that the decoder runs once per buffer and not
    // once per item.
    refill_decoded(st, kBufCap);
    size_t k = st->buf_len < n - got ? st->buf_len : n - got;
    std::memcpy(dst + got, st->buf, k);
    st->buf_pos = k;
    got += k;
  } else if (got < n) {
    got += decode_into(st, dst + got, n - got);
  }
  st->busy = 0;
  st->position += got;
  return got / size;
}

int conn_fgetc_internal(Rconnection con) {
  conn_state *st = state_of(con);
  // A wrapper over a connection open in binary mode is read as text by
  // whoever reads it a character at a time (readLines(), scan(), the head
  // read.table() takes before it pushes lines back): from then on it is a
  // text connection, which pushBack() needs.
  if (!con->text && st->inner && !st->writing) con->text = TRUE;
  if (st->buf_pos == st->buf_len) {
    enter(st);
    refill_decoded(st, kBufCap);
    st->busy = 0;
    if (st->buf_len == 0) return -1;  // end of data
  }
  st->position += 1;
  return st->buf[st->buf_pos++];
}

// ---- encoding -------------------------------------------------------------

qb_status sink_flush(void *context, qb_int_pump *p) {
  conn_state *st = static_cast<conn_state *>(context);
  const int err = sink_quiet(st, p->dst, static_cast<size_t>(p->dst_pos));
  p->dst_pos = 0;
  if (err) {
    st->sink_error = err;
    st->stream.error = QB_ERR_INTERNAL;
    return QB_ERR_INTERNAL;
  }
  return QB_OK;
}

// Runs the encoder over n bytes (mode QB_RUN) or finishes it (QB_FINISH),
// emptying the buffer into the sink whenever it fills and at the end.
// Returns a status; a failed sink leaves its error in st->sink_error (and
// in every later call).  Raises nothing except through the interrupt check.
qb_status encode_run(conn_state *st, const uint8_t *src, size_t n,
                     int32_t mode);

// The encoder's side of the gathered small writes: QB_OK or the failure.
qb_status gather_run(void *context, const uint8_t *src, uint64_t n) {
  const qb_status status = encode_run(static_cast<conn_state *>(context), src,
                                      static_cast<size_t>(n), QB_RUN);
  return QB_IS_PROGRESS(status) ? QB_OK : status;
}

// Encodes n bytes of src after the small writes held in st->in (the input
// buffer, which a write connection does not read into otherwise).
qb_status encode_from(conn_state *st, const uint8_t *src, size_t n,
                      int32_t mode) {
  const qb_status held = qb_int_gather_drain(&st->gather, gather_run, st);
  if (held != QB_OK) return held;
  return encode_run(st, src, n, mode);
}

qb_status encode_run(conn_state *st, const uint8_t *src, size_t n,
                     int32_t mode) {
  if (st->sink_error) return QB_ERR_INTERNAL;
  qb_int_pump p;
  std::memset(&p, 0, sizeof p);
  p.stream = &st->stream;
  p.src = n ? src : nullptr;
  p.src_size = n;
  p.src_end = 1;
  p.finish = mode == QB_FINISH;
  p.in_step = kInCap / 2;
  p.dst = st->buf;
  p.dst_size = kBufCap;
  p.flush = sink_flush;
  // No interrupt while R's collector or R's exit closes the connection.
  p.check = st->collected || st->exiting ? nullptr : check;
  p.context = st;
  qb_status status = qb_int_pump_run(&p);
  if (QB_IS_PROGRESS(status) && p.dst_pos && sink_flush(st, &p) != QB_OK)
    status = QB_ERR_INTERNAL;
  return status;
}

// Adds the collected member to the file (one write of a file opened for
// appending, so it lands whole after whatever other writers added) or to
// the wrapped connection.  0, or errno as sink_quiet gives it.
int write_member(conn_state *st) {
  const uint8_t *data = st->member;
  size_t left = st->member_len;
  st->member_len = 0;
  if (left == 0) return 0;
  if (st->file) {
    const int fd = fileno(st->file);
    while (left != 0) {
      const ssize_t put = ::write(fd, data, left);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return errno ? errno : EIO;
      data += put;
      left -= static_cast<size_t>(put);
    }
    return 0;
  }
  Rconnection inner = inner_connection(st);
  if (!inner || !inner->isopen || !inner->canwrite) return -1;
  if (qb_r_connection_write(inner, data, left) != left) return EIO;
  return 0;
}

// Ends the current member or frame and puts it where it goes whole; the
// stream then begins a new one.  Returns QB_STREAM_END or the failure (the
// sink's in st->sink_error).  Raises nothing except through the interrupt
// check.
qb_status end_member(conn_state *st) {
  qb_status status = encode_from(st, nullptr, 0, QB_FINISH);
  if (status != QB_STREAM_END) return status;
  if (st->append) {
    const int err = write_member(st);
    if (err) {
      st->sink_error = err;
      st->stream.error = QB_ERR_INTERNAL;
      return QB_ERR_INTERNAL;
    }
  } else if (st->file && std::fflush(st->file) != 0) {
    st->sink_error = errno ? errno : EIO;
    st->stream.error = QB_ERR_INTERNAL;
    return QB_ERR_INTERNAL;
  }
  st->members_ended = 1;
  st->member_in = 0;
  qb_int_stream_close(&st->stream);
  status = qb_int_stream_open(&st->stream, &st->write_settings);
  return status == QB_OK ? QB_STREAM_END : status;
}

[[noreturn]] void raise_encode(conn_state *st, qb_status status) {
  const int err = st->sink_error;
  if (err > 0) raise_io(st, "cannot write", err);
  if (err < 0)
    raise(st, QB_ERR_INVALID_ARGUMENT, "compression",
          "the wrapped connection is closed or not open for writing");
  raise(st, status, "compression", nullptr);
}

// After input reached the encoder: an appended member is held whole until
// it is written, so past a few MiB it ends here and memory stays bounded;
// many small writes add up, so the clock runs across calls.
void encoded(conn_state *st) {
  if (st->append && st->member_len >= kMemberCap) {
    const qb_status status = end_member(st);
    if (status != QB_STREAM_END) raise_encode(st, status);
  }
  qb_r_clock_check(&st->clock, abandon, st);
}

size_t conn_write(const void *ptr, size_t size, size_t nitems,
                  Rconnection con) {
  conn_state *st = state_of(con);
  if (!st->active) {
    raise(st, QB_ERR_INVALID_ARGUMENT, "compression",
          "the connection is not open for writing");
  }
  const size_t n = size * nitems;
  if (n == 0) return nitems;
  enter(st);
  // Small writes (R's serializer gives 4 or 8 bytes at a time) are held and
  // reach the encoder a buffer at a time.
  int32_t ran = 0;
  const qb_status status = qb_int_gather_put(
      &st->gather, static_cast<const uint8_t *>(ptr), n, gather_run, st, &ran);
  if (status != QB_OK) raise_encode(st, status);
  st->member_in += n;
  if (ran) encoded(st);
  st->busy = 0;
  st->position += n;
  return nitems;
}

// ---- encodings --------------------------------------------------------------

// Whether a connection in this mode is text to R.  R's readBin() and
// writeBin() look at it before they open a closed connection, so a closed
// one keeps the value of the mode it will open in.
Rboolean text_mode(const char *mode) {
  return (mode[0] == 'r' && !std::strchr(mode, 'b')) ? TRUE : FALSE;
}

bool is_native_encoding(const char *name) {
  return name[0] == '\0' || std::strcmp(name, "native.enc") == 0;
}

void clear_encoding(Rconnection con) {
  if (con->inconv) Riconv_close(con->inconv);
  if (con->outconv) Riconv_close(con->outconv);
  con->inconv = con->outconv = nullptr;
}

// Text in another encoding than the session's is re-encoded by R's
// connection code (reads through fgetc, writes through vfprintf) once the
// connection holds the converters, set up as R sets up its own file
// connections.  0, or 1 with the reason in message when the encoding is
// unknown.
int set_encoding(Rconnection con, char *message, size_t size) {
  clear_encoding(con);
  if (is_native_encoding(con->encname)) {
    con->UTF8out = FALSE;
    return 0;
  }
  const char *to = con->canread && con->UTF8out ? "UTF-8" : "";
  const bool bom = std::strcmp(con->encname, "UTF-8-BOM") == 0;
  const char *enc = bom ? "UTF-8" : con->encname;
  void *handle = con->canread ? Riconv_open(to, enc) : Riconv_open(enc, "");
  if (handle == reinterpret_cast<void *>(-1)) {
    std::snprintf(message, size,
                  "unsupported conversion from '%s' to '%s'",
                  con->canread ? con->encname : "native",
                  con->canread ? (to[0] ? to : "native") : con->encname);
    return 1;
  }
  if (con->canread) {
    con->inconv = handle;
    con->EOF_signalled = FALSE;
    size_t room = sizeof con->oconvbuff;
    char *out = con->oconvbuff;
    Riconv(handle, nullptr, nullptr, &out, &room);
    con->navail = static_cast<short>(sizeof con->oconvbuff - room);
    con->inavail = 0;
    // A byte order mark is dropped as R's own connections drop it.
    if (std::strcmp(enc, "UCS-2LE") == 0 || std::strcmp(enc, "UTF-16LE") == 0)
      con->inavail = -2;
    if (bom) con->inavail = -3;
  } else {
    con->outconv = handle;
    size_t room = sizeof con->init_out - 1;
    char *out = con->init_out;
    Riconv(handle, nullptr, nullptr, &out, &room);
    con->init_out[sizeof con->init_out - 1 - room] = '\0';
  }
  return 0;
}

// ---- seeking ----------------------------------------------------------------
//
// A qb_file() connection reading zstd data with a seek table or BGZF data
// moves to an uncompressed offset: the core finds the frame holding it from
// the seek table or the block headers, the stream record starts again at
// that frame's compressed offset, and the bytes of the frame before the
// offset are decoded and dropped.  Only the frames from there on are
// decoded.  Other connections report their position (the bytes read or
// written so far) and refuse to move.

// Whether the connection's file is one that seeking works in: a regular
// file holding zstd with a seek table or BGZF (a damaged index counts: the
// seek that reads it says what is wrong), read with the codec it is
// written in.  Leaves the file at its start.
Rboolean can_seek(conn_state *st) {
  if (!st->file) return FALSE;
  if (st->ckpt || st->rec) return TRUE;  // the seek says what is wrong
  struct stat info;
  if (fstat(fileno(st->file), &info) != 0 || !S_ISREG(info.st_mode))
    return FALSE;
  if (!st->seeker)
    st->seeker = static_cast<qb_int_seeker *>(std::calloc(1, sizeof(qb_int_seeker)));
  if (!st->seeker) return FALSE;
  qb_int_source source;
  qb_status status = qb_int_source_file_held(st->file, &source);
  if (status == QB_OK) status = qb_int_seeker_index(&source, st->seeker);
  if (qb_int_file_seek(st->file, 0) != QB_OK) status = QB_ERR_UNSUPPORTED;
  const uint32_t wanted = st->read_settings.codec_id;
  const uint32_t codec = st->seeker->index.codec;
  if (status == QB_OK) return wanted == 0 || wanted == codec ? TRUE : FALSE;
  const qb_int_frames_kind *kind = qb_int_frames_kind_for(wanted);
  return status == QB_ERR_INVALID_DATA &&
                 (wanted == 0 || (kind && kind->index != 0))
             ? TRUE
             : FALSE;
}

// R's text reading keeps state of its own ahead of the connection: lines
// pushed back, a character read after a carriage return, and the
// re-encoding buffers.  All of it belongs to the old position.
void restart_text(Rconnection con, uint64_t at) {
  for (int i = 0; i < con->nPushBack; ++i) std::free(con->PushBack[i]);
  if (con->nPushBack > 0) std::free(con->PushBack);
  con->PushBack = nullptr;
  con->nPushBack = 0;
  con->posPushBack = 0;
  con->save = -1000;
  con->save2 = -1000;
  if (!con->inconv) return;
  char reason[256];
  set_encoding(con, reason, sizeof reason);  // known to work: it did at open
  if (at != 0) con->inavail = 0;  // a byte order mark only at the start
}

[[noreturn]] void raise_seek(conn_state *st, qb_status status) {
  const char *message =
      status == QB_ERR_INVALID_DATA || status == QB_ERR_TRUNCATED
          ? "cannot seek: the seek table or a BGZF block header does not "
            "fit the data, or a frame does not decode to its listed size"
          : nullptr;
  raise(st, status == QB_ERR_TRUNCATED ? QB_ERR_INVALID_DATA : status,
        "seeking", message);
}

// The checkpoint index of the connection, checked against its file (the
// file left where it was); raises what is wrong.
qb_int_ckpt_index open_ckpt(conn_state *st, qb_int_source *source) {
  uint64_t was = 0;
  qb_int_ckpt_index ix;
  qb_status status = qb_int_file_tell(st->file, &was);
  if (status == QB_OK) status = qb_int_source_file_held(st->file, source);
  if (status == QB_OK)
    status = qb_int_ckpt_open(st->ckpt, st->ckpt_size, source, &ix);
  if (qb_int_file_seek(st->file, was) != QB_OK) {
    st->stream.error = QB_ERR_INTERNAL;  // the stream lost its place
    raise_io(st, "cannot seek in the file", errno);
  }
  if (status == QB_ERR_INVALID_ARGUMENT)
    raise(st, status, "seeking",
          "cannot seek: the index belongs to another file, or to this file "
          "before it changed");
  if (status != QB_OK)
    raise(st, status == QB_ERR_TRUNCATED ? QB_ERR_INVALID_DATA : status,
          "seeking", "cannot seek: the index is damaged or does not fit the file");
  return ix;
}

// The connection's checkpoint index as its seeker's index, checked
// against the file again (it may have changed since the last seek).
void use_ckpt(conn_state *st) {
  qb_int_source source;
  st->ckpt_view = open_ckpt(st, &source);
  if (!st->seeker)
    st->seeker =
        static_cast<qb_int_seeker *>(std::calloc(1, sizeof(qb_int_seeker)));
  if (!st->seeker) raise(st, QB_ERR_MEMORY, "seeking", nullptr);
  qb_int_index_open_checkpoints(&st->seeker->index, &st->ckpt_view);
}

// The file as a source read at offsets, and the seeker's tools.
qb_int_source seek_source(conn_state *st) {
  qb_int_source source;
  qb_status status = qb_int_source_file_held(st->file, &source);
  if (status == QB_OK && !st->seeker->scratch)
    status = qb_int_seeker_init(st->seeker);
  if (status != QB_OK) raise_seek(st, status);
  return source;
}

// The output size, from the index with every entry checked.  The file is
// back where the stream left it afterwards.
uint64_t output_size(conn_state *st) {
  uint64_t was = 0;
  if (qb_int_file_tell(st->file, &was) != QB_OK)
    raise_io(st, "cannot seek in the file", errno);
  qb_int_source source = seek_source(st);
  qb_int_frame_entry end;
  qb_status status = qb_int_seeker_index(&source, st->seeker);
  if (status == QB_OK)
    status = qb_int_index_locate(&source, &st->seeker->index, UINT64_MAX, &end);
  if (qb_int_file_seek(st->file, was) != QB_OK) {
    st->stream.error = QB_ERR_INTERNAL;  // the stream lost its place
    raise_io(st, "cannot seek in the file", errno);
  }
  if (status != QB_OK) raise_seek(st, status);
  return end.d_off;
}

// Positions the stream at `target` through the core's one way to an
// offset.  A seek refused before the stream moved leaves the connection as
// it was (the file back where the stream left it).  Inside enter().
void seek_to(conn_state *st, uint64_t target) {
  if (st->ckpt) use_ckpt(st);
  uint64_t was = 0;
  if (qb_int_file_tell(st->file, &was) != QB_OK)
    raise_io(st, "cannot seek in the file", errno);
  qb_int_source source = seek_source(st);
  qb_int_in_window in = {st->in, kInCap, 0, 0, 0};
  const qb_int_tick tick = {check, st};
  qb_int_frame_entry unit = {0, 0, 0, 0};
  const qb_status status = qb_int_index_position(
      &source, st->seeker, target, &st->stream, &st->read_settings, &in, &tick,
      &unit);
  if (status != QB_OK && !st->seeker->moved) {
    if (qb_int_file_seek(st->file, was) != QB_OK) {
      st->stream.error = QB_ERR_INTERNAL;
      raise_io(st, "cannot seek in the file", errno);
    }
    raise_seek(st, status);
  }
  // From here on the old position is gone.
  st->in_len = static_cast<size_t>(in.len);
  st->in_pos = static_cast<size_t>(in.pos);
  st->buf_len = st->buf_pos = 0;
  st->deferred = QB_OK;
  st->src_eof = in.next >= source.size;
  st->past_end = 0;
  st->position = target;
  if (status == QB_OK && qb_int_file_seek(st->file, in.next) != QB_OK) {
    st->stream.error = QB_ERR_INTERNAL;
    raise_io(st, "cannot seek in the file", errno);
  }
  if (status != QB_OK) {
    qb_int_stream_close(&st->stream);
    st->stream.error = status == QB_ERR_TRUNCATED ? QB_ERR_INVALID_DATA : status;
    raise_seek(st, status);
  }
  if (unit.d_size == 0) st->past_end = 1;  // at or past the end
  st->decoded = target;
  st->rec_reading = 0;
}

// A seek of a recording connection: forward by reading on, recording;
// back through the index recorded so far.  Inside enter().
void record_seek(conn_state *st, uint64_t target) {
  if (target > qb_int_ckpt_record_reached(st->rec))
    record_forward(st, target);
  if (target == qb_int_ckpt_record_reached(st->rec) &&
      !qb_int_ckpt_record_done(st->rec)) {
    st->rec_reading = 1;
    st->decoded = st->position = target;
    st->buf_len = st->buf_pos = 0;
    st->past_end = 0;
    return;
  }
  record_snapshot(st);
  seek_to(st, target);
}

// R's seek callback: the position before the call; `where` NA only asks.
// origin: 1 start, 2 current, 3 end.
double conn_seek(Rconnection con, double where, int origin, int) {
  conn_state *st = state_of(con);
  const double before = static_cast<double>(st->position);
  if (ISNAN(where)) return before;
  if (st->writing) {
    raise(st, QB_ERR_UNSUPPORTED, "seeking",
          "a connection open for writing cannot seek: compressed output is "
          "written in order");
  }
  if (!con->canseek) {
    raise(st, QB_ERR_UNSUPPORTED, "seeking",
          "cannot seek here: quibra can seek only in seekable zstd (written "
          "with frame_size) and BGZF files read with qb_file()");
  }
  double target = where;
  if (origin == 2) target += before;
  if (origin == 3 && st->rec) {  // the recording's end is the size
    enter(st);
    record_forward(st, UINT64_MAX);
    st->busy = 0;
    target += static_cast<double>(qb_int_ckpt_record_reached(st->rec));
  } else if (origin == 3) {  // from the output size
    if (st->ckpt) use_ckpt(st);
    target += static_cast<double>(output_size(st));
  }
  if (!std::isfinite(target) || target < 0 || target > 9007199254740992.0) {
    raise(st, QB_ERR_INVALID_ARGUMENT, "seeking",
          "cannot seek before the start of the data or to a position that "
          "is not a number of bytes");
  }
  enter(st);
  if (st->rec)
    record_seek(st, static_cast<uint64_t>(target));
  else
    seek_to(st, static_cast<uint64_t>(target));
  st->busy = 0;
  restart_text(con, st->position);
  return before;
}

// ---- open, close, destroy -------------------------------------------------

// Whether the file at path (if any) is zstd with a seek table at its end.
bool seekable_zstd(const char *path) {
  FILE *file = std::fopen(path, "rb");
  if (!file) return false;
  qb_int_source source;
  qb_int_index index;
  std::memset(&index, 0, sizeof index);
  qb_status status = qb_int_source_file_held(file, &source);
  if (status == QB_OK) status = qb_int_index_open(&source, &index);
  std::fclose(file);
  return status == QB_OK && index.kind == QB_INT_INDEX_SEEK_TABLE;
}

void release_stream(conn_state *st) {
  qb_int_stream_close(&st->stream);
  st->active = 0;
  std::free(st->in);
  std::free(st->buf);
  st->in = nullptr;
  st->buf = nullptr;
  st->in_len = st->in_pos = st->buf_len = st->buf_pos = 0;
  st->gather = qb_int_gather{};
  st->deferred = QB_OK;
  qb_int_seeker_free(st->seeker);
  std::free(st->seeker);
  st->seeker = nullptr;
}

// Ends the stream: a write connection finishes its frame and flushes it.
// Returns what went wrong without raising: the status, and the sink's
// error in st->sink_error.
qb_status finish_quietly(conn_state *st) {
  qb_status status = QB_STREAM_END;
  if (st->active && st->writing) {
    if (st->stream.error)
      status = st->stream.error;
    else if (st->members_ended && st->member_in == 0)
      status = QB_STREAM_END;  // nothing since the last flush: nothing added
    else
      status = encode_from(st, nullptr, 0, QB_FINISH);
    if (status == QB_STREAM_END && st->append) {
      const int err = write_member(st);
      if (err && !st->sink_error) st->sink_error = err;
    }
    if (st->file && std::fflush(st->file) != 0 && !st->sink_error)
      st->sink_error = errno ? errno : EIO;
  }
  std::free(st->member);
  st->member = nullptr;
  st->member_len = st->member_cap = 0;
  release_stream(st);
  if (st->file) {
    if (std::fclose(st->file) != 0 && st->writing && !st->sink_error)
      st->sink_error = errno ? errno : EIO;
    st->file = nullptr;
  }
  return status;
}

// A failed write is reported again, as the same failure, by close().  When
// R's finalizer closes a connection that was dropped unclosed, nothing is
// raised: an error there would stop R before it frees the connection's
// slot.  The failure stays in the record (sink_error, the stream's error).
void conn_close(Rconnection con) {
  conn_state *st = state_of(con);
  const int was_active = st->active;
  if (was_active && !st->writing && !st->collected && !st->exiting)
    report_progress(st, true);
  qb_status status = finish_quietly(st);
  con->isopen = FALSE;
  con->canseek = FALSE;
  con->text = text_mode(con->mode);
  clear_encoding(con);
  if (st->collected) return;
  if (was_active && st->writing &&
      (st->sink_error || status != QB_STREAM_END)) {
    if (st->abandoned && !st->sink_error) {
      raise(st, QB_ERR_INTERNAL, "compression",
            "an earlier write was abandoned (interrupted, or the wrapped "
            "connection failed), so the output is incomplete");
    }
    raise_encode(st, status);
  }
}

// The connection's R object has been collected.  R's own finalizer, which
// closes and destroys the connection, was registered before this one on
// an object that becomes unreachable at the same time; R runs the later
// registration first, so this mark is set when conn_close runs.
void conn_collected(SEXP guard) {
  conn_state *st = static_cast<conn_state *>(R_ExternalPtrAddr(guard));
  if (!st) return;
  R_ClearExternalPtr(guard);
  st->collected = 1;
  st->collect_guard = nullptr;
}

void conn_exit_finalizer(SEXP guard) {
  conn_state *st = static_cast<conn_state *>(R_ExternalPtrAddr(guard));
  if (!st) return;
  R_ClearExternalPtr(guard);
  if (!st->active || !st->writing) return;
  st->exiting = 1;
  qb_status status = finish_quietly(st);
  st->con->isopen = FALSE;
  if (st->sink_error || status != QB_STREAM_END)
    REprintf("quibra: could not finish '%s' at exit\n", st->con->description);
}

void conn_destroy(Rconnection con) {
  conn_state *st = state_of(con);
  if (!st) return;
  finish_quietly(st);
  if (st->collect_guard) R_ClearExternalPtr(st->collect_guard);
  if (st->exit_guard) {
    R_ClearExternalPtr(st->exit_guard);
    R_ReleaseObject(st->exit_guard);
  }
  if (st->inner) {
    if (inner_connection(st))
      R_tryCatchError(close_inner, st->inner, ignore_error, nullptr);
    R_ReleaseObject(st->inner);
  }
  std::free(st->path);
  std::free(st->named);
  if (st->progress) R_ReleaseObject(st->progress);
  std::free(st->ckpt);
  qb_int_ckpt_build_free(st->rec);
  std::free(st->rec_drop);
  drop_dicts(st);
  std::free(st);
  con->private_ptr = nullptr;
  qb_r_connection_live -= 1;
}

// A recording of its own for every open (the file may have changed),
// begun on the file just opened; raises what stops it.
void record_begin(conn_state *st) {
  qb_int_source source;
  qb_status rs = QB_ERR_MEMORY;
  qb_int_ckpt_build_free(st->rec);
  st->rec = nullptr;
  std::free(st->ckpt);
  st->ckpt = nullptr;
  st->ckpt_size = 0;
  if (qb_int_ckpt_build_new(&st->rec) == QB_OK) {
    rs = qb_int_source_file_held(st->file, &source);
    // The recorder refuses codecs other than the deflate family itself.
    if (rs == QB_OK)
      rs = qb_int_ckpt_record_begin(st->rec, &source,
                                    st->read_settings.codec_id, 0,
                                    st->read_settings.max_output,
                                    st->read_settings.max_ratio);
  }
  if (rs == QB_OK && qb_int_file_seek(st->file, 0) != QB_OK)
    rs = QB_ERR_INTERNAL;
  if (rs != QB_OK) {
    std::fclose(st->file);
    st->file = nullptr;
    release_stream(st);
    raise(st, rs, "opening",
          rs == QB_ERR_UNSUPPORTED
              ? "index = TRUE records checkpoints of gzip, zlib and deflate "
                "files only"
              : nullptr);
  }
  // The stream, when a seek goes back, reads the codec found.
  st->read_settings.codec_id = qb_int_ckpt_record_codec(st->rec);
  st->rec_reading = 1;
}

Rboolean conn_open(Rconnection con) {
  conn_state *st = state_of(con);
  const char *mode = con->mode;
  const int writing = mode[0] == 'w' || mode[0] == 'a';
  const int append = mode[0] == 'a';
  if (mode[0] != 'r' && !writing) {
    raise(st, QB_ERR_INVALID_ARGUMENT, "opening",
          "open must be \"r\", \"rt\", \"rb\", \"w\", \"wt\", \"wb\", \"a\" "
          "or \"ab\"");
  }
  st->writing = writing;
  const qb_r_settings &settings =
      writing ? st->write_settings : st->read_settings;
  if (writing && settings.codec_id == 0) {
    raise(st, QB_ERR_UNSUPPORTED, "compression",
          "cannot tell the codec from the file name: name the codec");
  }
  const int concatenates = qb_int_codec_appendable(settings.codec_id);
  if (append && !concatenates) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "cannot append %s data: its readers stop at the end of "
                  "the first stream, so what is appended would be lost",
                  codec_name(settings.codec_id) ? codec_name(settings.codec_id)
                                                : "this codec's");
    raise(st, QB_ERR_UNSUPPORTED, "compression", message);
  }
  if (append && settings.frame_size != 0 &&
      !qb_int_frames_appendable(settings.codec_id))
    raise_reason(st, "frame_size", "append", settings.codec_id);
  if (append && st->path && settings.codec_id == QB_CODEC_ZSTD &&
      seekable_zstd(st->path)) {
    raise(st, QB_ERR_UNSUPPORTED, "compression",
          "the file is seekable zstd (it ends with a seek table), and frames "
          "appended after the table would leave it unseekable: rewrite it "
          "whole with frame_size, or append to a file without a seek table");
  }
  if (st->inner) {
    Rconnection inner = inner_connection(st);
    if (!inner || !inner->isopen) {
      raise(st, QB_ERR_INVALID_ARGUMENT, "opening",
            "the wrapped connection is not open");
    }
    if (writing ? !inner->canwrite : !inner->canread) {
      raise(st, QB_ERR_INVALID_ARGUMENT, "opening",
            writing ? "the wrapped connection cannot be written"
                    : "the wrapped connection cannot be read");
    }
  }
  st->in = static_cast<uint8_t *>(std::malloc(kInCap));
  st->gather = qb_int_gather{st->in, 0, kInCap, kInCap / 8};
  st->buf = static_cast<uint8_t *>(std::malloc(kBufCap));
  if (!st->in || !st->buf) {
    release_stream(st);
    raise(st, QB_ERR_MEMORY, "opening", nullptr);
  }
  if (st->path) {
    st->file = std::fopen(st->path, writing ? (append ? "ab" : "wb") : "rb");
    if (!st->file) {
      const int err = errno;
      release_stream(st);
      raise_io(st, "cannot open the file", err);
    }
    // Appended members go out in one write each, past the stdio buffer.
    if (append) std::setvbuf(st->file, nullptr, _IONBF, 0);
  }
  if (st->record && !writing) record_begin(st);
  st->decoded = 0;
  st->append = append;
  st->ends_members = writing && concatenates && settings.frame_size == 0;
  st->members_ended = 0;
  st->member_in = 0;
  st->member_len = 0;
  qb_status status = qb_int_stream_open(&st->stream, &settings);
  if (status != QB_OK) {
    release_stream(st);
    if (st->file) std::fclose(st->file);
    st->file = nullptr;
    raise(st, status, "opening", nullptr);
  }
  st->active = 1;
  st->src_eof = 0;
  st->busy = 0;
  st->abandoned = 0;
  st->sink_error = 0;
  st->head_checked = 0;
  st->deferred = QB_OK;
  st->out_head_len = 0;
  st->read_total = 0;
  qb_r_clock_start(&st->progress_clock);
  st->position = 0;
  st->past_end = 0;
  qb_r_clock_start(&st->clock);
  con->isopen = TRUE;
  con->canread = writing ? FALSE : TRUE;
  con->canwrite = writing ? TRUE : FALSE;
  // A reading connection is text or binary as its mode says: text for
  // pushBack() and the readers built on it, binary for readBin().  A
  // writing one takes both kinds of write (writeBin() refuses text-mode
  // connections, and writers such as readr's use it whatever the mode);
  // its mode decides only whether text is re-encoded.
  con->text = text_mode(mode);
  con->save = -1000;
  con->canseek = writing ? FALSE : can_seek(st);
  char reason[256];
  if (!std::strchr(mode, 'b') && set_encoding(con, reason, sizeof reason)) {
    finish_quietly(st);
    con->isopen = FALSE;
    raise(st, QB_ERR_INVALID_ARGUMENT, "opening", reason);
  }
  if (writing && st->exit_guard)
    R_SetExternalPtrAddr(st->exit_guard, st);
  return TRUE;
}

// flush() on a write connection ends the current member or frame when the
// codec's readers decode concatenations, so that what was written so far is
// complete on disk for every reader; nothing new since the last flush adds
// nothing.  Other codecs only flush the file.
int conn_fflush(Rconnection con) {
  conn_state *st = state_of(con);
  if (st->active && st->writing && st->ends_members && st->member_in != 0) {
    enter(st);
    const qb_status status = end_member(st);
    if (status != QB_STREAM_END) raise_encode(st, status);
    st->busy = 0;
  } else if (st->active && st->writing && st->gather.len != 0) {
    enter(st);
    const qb_status status = qb_int_gather_drain(&st->gather, gather_run, st);
    if (status != QB_OK) raise_encode(st, status);
    st->busy = 0;
  }
  if (st->file) return std::fflush(st->file);
  // A wrapped connection's own buffer goes out too.
  Rconnection inner = st->inner ? inner_connection(st) : nullptr;
  if (inner && inner->isopen && inner->canwrite && inner->fflush)
    return inner->fflush(inner);
  return 0;
}

SEXP new_connection(const char *description, SEXP mode, SEXP options,
                    SEXP write_options, const char *encoding,
                    const char *class_name, const char *path, SEXP inner) {
  qb_r_settings read_settings, write_settings;
  if (qb_r_settings_from_list(options, &read_settings))
    Rf_error("%s", "quibra: bad read options");
  // Detecting connections read data of no known format as it is, as R's
  // gzfile() and gzcon() do.
  if (read_settings.codec_id == 0) read_settings.passthrough = 1;
  // A write codec of "auto" means the file name gave none.
  if (qb_r_settings_from_list(write_options, &write_settings))
    std::memset(&write_settings, 0, sizeof write_settings);
  if (TYPEOF(mode) != STRSXP || Rf_xlength(mode) != 1)
    Rf_error("%s", "quibra: the mode must be a string");
  const char *mode_text = CHAR(STRING_ELT(mode, 0));

  Rconnection con = nullptr;
  SEXP result = Rf_protect(
      qb_r_connection_new(description, mode_text, class_name, &con));
  conn_state *st =
      static_cast<conn_state *>(std::calloc(1, sizeof(conn_state)));
  if (!st) Rf_error("%s", "quibra: out of memory");
  con->private_ptr = st;
  qb_r_connection_live += 1;
  st->con = con;
  st->read_settings = read_settings;
  st->write_settings = write_settings;
  keep_dicts(st);
  con->open = conn_open;
  con->close = conn_close;
  con->destroy = conn_destroy;
  con->read = conn_read;
  con->write = conn_write;
  con->fgetc_internal = conn_fgetc_internal;
  con->fflush = conn_fflush;
  con->seek = conn_seek;
  con->canseek = FALSE;
  con->blocking = TRUE;
  con->isopen = FALSE;
  con->text = text_mode(mode_text);
  std::snprintf(con->encname, sizeof con->encname, "%s", encoding);
  if (path) {
    st->path = static_cast<char *>(std::malloc(std::strlen(path) + 1));
    if (!st->path) Rf_error("%s", "quibra: out of memory");
    std::strcpy(st->path, path);
  }
  SEXP progress = Rf_getAttrib(options, Rf_install("quibra_progress"));
  if (TYPEOF(progress) == CLOSXP) {
    R_PreserveObject(progress);
    st->progress = progress;
  }
  SEXP named = Rf_getAttrib(options, Rf_install("quibra_named"));
  if (TYPEOF(named) == STRSXP && Rf_xlength(named) == 1) {
    const char *why = CHAR(STRING_ELT(named, 0));
    st->named = static_cast<char *>(std::malloc(std::strlen(why) + 1));
    if (!st->named) Rf_error("%s", "quibra: out of memory");
    std::strcpy(st->named, why);
  }
  if (inner != R_NilValue) {
    R_PreserveObject(inner);
    st->inner = inner;
    st->inner_id = qb_r_connection_get(inner)->id;
  }
  SEXP guard = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(guard, conn_exit_finalizer, TRUE);
  R_PreserveObject(guard);
  st->exit_guard = guard;
  SEXP collect = Rf_protect(R_MakeExternalPtr(st, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(collect, conn_collected, FALSE);
  Rf_setAttrib(result, Rf_install("quibra_state"), collect);
  st->collect_guard = collect;
  Rf_unprotect(3);
  return result;
}

}  // namespace

extern "C" {

SEXP quibra_connection_file(SEXP description, SEXP mode, SEXP options,
                            SEXP write_options, SEXP encoding) {
  if (TYPEOF(description) != STRSXP || Rf_xlength(description) != 1)
    Rf_error("%s", "quibra: the file name must be a string");
  if (TYPEOF(encoding) != STRSXP || Rf_xlength(encoding) != 1)
    Rf_error("%s", "quibra: the encoding must be a string");
  char encname[101];
  std::snprintf(encname, sizeof encname, "%s",
                CHAR(STRING_ELT(encoding, 0)));
  const char *shown = Rf_translateChar(STRING_ELT(description, 0));
  const char *path = R_ExpandFileName(shown);
  char path_copy[4096];
  std::snprintf(path_copy, sizeof path_copy, "%s", path);
  return new_connection(shown, mode, options, write_options, encname,
                        "qb_file", path_copy, R_NilValue);
}

// Gives a closed qb_file() connection a checkpoint index of its file (a
// raw vector, copied): seek() then goes through it.  NULL.
SEXP quibra_connection_set_index(SEXP con, SEXP index) {
  Rconnection c = qb_r_connection_get(con);
  // Ours by its open callback, and over a file of its own.
  conn_state *st = c->open == conn_open ? state_of(c) : nullptr;
  if ((TYPEOF(index) != RAWSXP && TYPEOF(index) != LGLSXP) || !st ||
      !st->path)
    Rf_error("%s", "quibra: an index is for a qb_file() connection");
  if (c->isopen) Rf_error("%s", "quibra: the connection must be closed");
  if (TYPEOF(index) == LGLSXP) {  // TRUE: recorded while reading
    st->record = 1;
    return R_NilValue;
  }
  const uint64_t n = static_cast<uint64_t>(XLENGTH(index));
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(n ? n : 1));
  if (!copy) Rf_error("%s", "quibra: no memory for the index");
  if (n) std::memcpy(copy, RAW(index), n);
  std::free(st->ckpt);
  st->ckpt = copy;
  st->ckpt_size = n;
  return R_NilValue;
}

// The index a qb_file(index = TRUE) connection recorded: an open one reads
// the rest of the file for it (its own place kept).  A raw vector; NULL for
// a connection that records none, FALSE when it cannot be complete (not
// open).
SEXP quibra_connection_index(SEXP con) {
  Rconnection c = qb_r_connection_get(con);
  conn_state *st = c->open == conn_open ? state_of(c) : nullptr;
  if (!st || !st->record) return R_NilValue;
  if (!st->rec) return Rf_ScalarLogical(0);
  if (!qb_int_ckpt_record_done(st->rec)) {
    if (!c->isopen || !st->active || st->writing) return Rf_ScalarLogical(0);
    enter(st);
    const int was_recording = st->rec_reading;
    const uint64_t decoded = st->decoded, position = st->position;
    const size_t buf_len = st->buf_len, buf_pos = st->buf_pos;
    const int past_end = st->past_end;
    uint64_t file_at = 0;  // where the stream reads the file on
    if (qb_int_file_tell(st->file, &file_at) != QB_OK)
      raise_io(st, "cannot seek in the file", errno);
    record_forward(st, UINT64_MAX);
    if (was_recording) {  // back to where the reads stand
      record_snapshot(st);
      seek_to(st, decoded);
      st->position = position;
      st->buf_len = buf_len;
      st->buf_pos = buf_pos;
      st->past_end = past_end;
    } else {
      st->rec_reading = 0;
      st->decoded = decoded;
      if (qb_int_file_seek(st->file, file_at) != QB_OK) {
        st->stream.error = QB_ERR_INTERNAL;
        raise_io(st, "cannot seek in the file", errno);
      }
    }
    st->busy = 0;
  }
  const uint64_t n = qb_int_ckpt_build_size(st->rec);
  SEXP r = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
  qb_int_ckpt_build_copy(st->rec, RAW(r));
  Rf_unprotect(1);
  return r;
}

SEXP quibra_connection_wrap(SEXP con, SEXP mode, SEXP options,
                            SEXP write_options) {
  Rconnection inner = qb_r_connection_get(con);
  char description[1024];
  std::snprintf(description, sizeof description, "%s", inner->description);
  return new_connection(description, mode, options, write_options,
                        "native.enc", "qb_con", nullptr, con);
}

}  // extern "C"
