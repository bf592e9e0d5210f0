// Streams that live across R calls: the shared stream record with format
// detection, the stream objects of qb_encoder()/qb_decoder(), and the file
// commands' constant-memory loop.  Every record belongs to an R external
// pointer with a finalizer from the moment it exists.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "r/stream.h"
#include "r/args.h"

extern "C" {
int32_t qb_r_stream_live = 0;
int32_t qb_r_connection_live = 0;
}

namespace {

// Room offered to every process call of the stream objects.
constexpr uint64_t kStep = 65536;
// A stream object keeps its output block between calls up to this size.
constexpr uint64_t kKeep = 1u << 20;
// Buffers of the file commands.
constexpr size_t kFileIn = 256 * 1024;
constexpr size_t kFileOut = 256 * 1024;

qb_status fail(qb_r_stream *s, qb_status status) {
  s->error = status;
  return status;
}

// ---- stream objects ---------------------------------------------------------

struct stream_object {
  qb_r_stream stream;
  uint8_t *out;  // output block reused between calls
  uint64_t capacity;
};

void stream_object_finalizer(SEXP owner) {
  stream_object *obj = static_cast<stream_object *>(R_ExternalPtrAddr(owner));
  if (!obj) return;
  R_ClearExternalPtr(owner);
  qb_r_stream_close(&obj->stream);
  std::free(obj->out);
  std::free(obj);
  qb_r_stream_live -= 1;
}

stream_object *stream_object_of(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP)
    Rf_error("%s", "quibra: not a stream object");
  stream_object *obj = static_cast<stream_object *>(R_ExternalPtrAddr(x));
  if (!obj)
    Rf_error("%s",
             "quibra: this stream object no longer exists (streams cannot be "
             "saved and restored); create a new one");
  return obj;
}

// ---- file commands ----------------------------------------------------------

struct file_job {
  qb_r_stream stream;
  FILE *in;
  FILE *out;
  uint8_t *in_buf;
  uint8_t *out_buf;
};

void file_job_free(file_job *job) {
  qb_r_stream_close(&job->stream);
  if (job->in) std::fclose(job->in);
  if (job->out) std::fclose(job->out);
  std::free(job->in_buf);
  std::free(job->out_buf);
  std::free(job);
  qb_r_stream_live -= 1;
}

void file_job_finalizer(SEXP owner) {
  file_job *job = static_cast<file_job *>(R_ExternalPtrAddr(owner));
  if (!job) return;
  R_ClearExternalPtr(owner);
  file_job_free(job);
}

SEXP file_result(qb_status status, double in, double out, int io_errno,
                 const char *io_what, uint32_t codec_id = 0) {
  const char *names[] = {"status", "input_bytes", "output_bytes", "io_error",
                         "codec", ""};
  SEXP result = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(in));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(out));
  if (io_what) {
    char message[512];
    std::snprintf(message, sizeof message, "%s: %s", io_what,
                  io_errno ? std::strerror(io_errno) : "I/O error");
    SET_VECTOR_ELT(result, 3, Rf_mkString(message));
  }
  qb_codec_info info;
  std::memset(&info, 0, sizeof info);
  info.struct_size = QB_CODEC_INFO_SIZE;
  if (codec_id && qb_codec_get_info(codec_id, &info) == QB_OK && info.name)
    SET_VECTOR_ELT(result, 4, Rf_mkString(info.name));
  Rf_unprotect(1);
  return result;
}

}  // namespace

namespace {

// Bytes a decoder leaves unconsumed under QB_RUN while it waits to see
// whether another frame begins (fewer than a signature) are the caller's to
// offer again, followed by the input after them.  The record keeps them in
// `head` and takes the caller's input: the next call hands them over first.
void keep_lookalike(qb_r_stream *s, qb_io *io, int32_t mode,
                    qb_status status) {
  if (mode == QB_FINISH || status != QB_NEED_INPUT) return;
  const uint64_t rest = io->src_size - io->src_pos;
  if (rest == 0 || rest > sizeof s->head) return;
  std::memcpy(s->head, io->src + io->src_pos, static_cast<size_t>(rest));
  s->head_len = static_cast<uint32_t>(rest);
  s->head_pos = 0;
  io->src_pos = io->src_size;
  s->total_in += rest;
}

// Hands the kept bytes to the decoder, joined with the start of the new
// input so that the decoder sees enough to decide.  Afterwards either every
// kept byte is consumed (io->src_pos advanced by the new bytes the decoder
// took), or the output is full, or the decoder waits for more input with
// the joined bytes kept again.
qb_status deliver_pending(qb_r_stream *s, qb_io *io, int32_t mode) {
  uint8_t joint[16];
  const uint32_t pending = s->head_len - s->head_pos;
  std::memcpy(joint, s->head + s->head_pos, pending);
  const uint64_t available = io->src_size - io->src_pos;
  const uint64_t room = sizeof joint - pending;
  const uint64_t take = available < room ? available : room;
  if (take) std::memcpy(joint + pending, io->src + io->src_pos, take);
  const bool all = take == available;
  const int32_t joint_mode = (mode == QB_FINISH && all) ? QB_FINISH : QB_RUN;
  qb_io j = {joint, pending + take, 0, io->dst, io->dst_size, io->dst_pos};
  qb_status status = qb_decoder_process(s->decoder, &j, joint_mode);
  s->total_out += j.dst_pos - io->dst_pos;
  io->dst_pos = j.dst_pos;
  if (!QB_IS_PROGRESS(status)) return status;
  if (j.src_pos >= pending) {
    // Every kept byte is in; some new ones may be too.
    const uint64_t used = j.src_pos - pending;
    s->head_pos = s->head_len = 0;
    io->src_pos += used;
    s->total_in += used;
    if (status == QB_STREAM_END && io->src_pos == io->src_size) s->ended = 1;
    if (all) keep_lookalike(s, io, mode, status);
    return status;
  }
  s->head_pos += static_cast<uint32_t>(j.src_pos);
  if (status == QB_NEED_INPUT && all && joint_mode == QB_RUN) {
    // Still undecided: keep the joined bytes, take the new ones.
    const uint64_t rest = j.src_size - j.src_pos;
    if (rest > sizeof s->head) return QB_ERR_INTERNAL;
    std::memmove(s->head, joint + j.src_pos, static_cast<size_t>(rest));
    s->head_len = static_cast<uint32_t>(rest);
    s->head_pos = 0;
    io->src_pos = io->src_size;
    s->total_in += take;
  }
  return status;
}

}  // namespace

extern "C" {

int qb_r_settings_from_list(SEXP options, qb_r_settings *out) {
  // The list was built from checked arguments (quibra_r_settings); this
  // only reads it back.
  qb_r_args a;
  const int bad = qb_r_args_from_settings(options, &a);
  *out = qb_r_settings{a.encode,     a.codec_id,      a.level,
                       a.max_output, a.max_ratio,     a.flags,
                       a.expected_size, a.max_window, a.threads};
  return bad;
}

static qb_status create_decoder(qb_r_stream *s, uint32_t id) {
  qb_decoder_options options = {QB_DECODER_OPTIONS_SIZE, id,
                                s->settings.max_output, s->settings.max_ratio,
                                s->settings.flags, s->settings.expected_size};
  qb_status status = qb_decoder_new(&s->decoder, &options);
  if (status == QB_OK && s->settings.max_window != 0)
    status = qb_int_decoder_set_max_window(s->decoder, s->settings.max_window);
  return status;
}

qb_status qb_r_stream_open(qb_r_stream *s, const qb_r_settings *settings) {
  qb_r_stream_close(s);
  std::memset(s, 0, sizeof *s);
  s->settings = *settings;
  qb_status status = QB_OK;
  if (settings->encode) {
    qb_encoder_options options = {QB_ENCODER_OPTIONS_SIZE, settings->codec_id,
                                  settings->level, 0};
    status = qb_encoder_new(&s->encoder, &options);
    if (status == QB_OK && settings->threads > 1)
      status = qb_int_encoder_set_threads(s->encoder, settings->threads);
  } else if (settings->codec_id != 0) {
    status = create_decoder(s, settings->codec_id);
  }
  if (status != QB_OK) s->error = status;
  return status;
}

void qb_r_stream_close(qb_r_stream *s) {
  qb_encoder_free(s->encoder);
  qb_decoder_free(s->decoder);
  s->encoder = nullptr;
  s->decoder = nullptr;
}

uint32_t qb_r_stream_codec(const qb_r_stream *s) {
  if (s->settings.codec_id || s->settings.encode) return s->settings.codec_id;
  return 0;
}

qb_status qb_r_stream_process(qb_r_stream *s, qb_io *io, int32_t mode) {
  if (s->error) return s->error;
  const uint64_t in_before = io->src_pos;
  const uint64_t out_before = io->dst_pos;
  qb_status status;
  if (s->settings.encode) {
    if (!s->encoder) return fail(s, QB_ERR_INVALID_ARGUMENT);
    status = qb_encoder_process(s->encoder, io, mode);
  } else {
    if (!s->decoder) {
      // Detection: gather up to four leading bytes, however they arrive.
      while (s->head_len < sizeof s->head && io->src_pos < io->src_size)
        s->head[s->head_len++] = io->src[io->src_pos++];
      s->total_in += io->src_pos - in_before;
      if (s->head_len < sizeof s->head && mode != QB_FINISH)
        return QB_NEED_INPUT;
      uint32_t id = 0;
      if (s->head_len == 0 || qb_sniff(s->head, s->head_len, &id) != QB_OK ||
          id == 0)
        return fail(s, QB_ERR_UNSUPPORTED);
      qb_status created = create_decoder(s, id);
      if (created != QB_OK) return fail(s, created);
      s->settings.codec_id = id;
    }
    if (s->head_pos < s->head_len) {
      status = deliver_pending(s, io, mode);
      if (!QB_IS_PROGRESS(status)) return fail(s, status);
      if (s->head_pos < s->head_len || io->src_pos == io->src_size) {
        if (mode == QB_FINISH && io->src_pos == io->src_size)
          s->finishing = 1;
        return status;
      }
    }
    const uint64_t in_mid = io->src_pos;
    const uint64_t out_mid = io->dst_pos;
    status = qb_decoder_process(s->decoder, io, mode);
    s->total_in += io->src_pos - in_mid;
    s->total_out += io->dst_pos - out_mid;
    keep_lookalike(s, io, mode, status);
    if (mode == QB_FINISH) s->finishing = 1;
    if (status == QB_STREAM_END) s->ended = 1;
    if (!QB_IS_PROGRESS(status)) s->error = status;
    return status;
  }
  s->total_in += io->src_pos - in_before;
  s->total_out += io->dst_pos - out_before;
  if (mode == QB_FINISH) s->finishing = 1;
  if (status == QB_STREAM_END) s->ended = 1;
  if (!QB_IS_PROGRESS(status)) s->error = status;
  return status;
}

// ---- .Call routines: stream objects -----------------------------------------

SEXP quibra_stream_new(SEXP options) {
  qb_r_settings settings;
  if (qb_r_settings_from_list(options, &settings))
    return qb_int_result_count(QB_ERR_INVALID_ARGUMENT, 0);
  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, stream_object_finalizer, TRUE);
  stream_object *obj =
      static_cast<stream_object *>(std::calloc(1, sizeof(stream_object)));
  if (!obj) {
    Rf_unprotect(1);
    return qb_int_result_count(QB_ERR_MEMORY, 0);
  }
  R_SetExternalPtrAddr(owner, obj);
  qb_r_stream_live += 1;
  qb_status status = qb_r_stream_open(&obj->stream, &settings);
  if (status != QB_OK) {
    stream_object_finalizer(owner);
    Rf_unprotect(1);
    return qb_int_result_count(status, 0);
  }
  Rf_unprotect(1);
  return owner;
}

SEXP quibra_stream_process(SEXP owner, SEXP input, SEXP finish) {
  stream_object *obj = stream_object_of(owner);
  qb_int_check_raw(input, "the input");
  qb_r_stream *s = &obj->stream;
  const int32_t mode = Rf_asLogical(finish) == TRUE ? QB_FINISH : QB_RUN;
  const uint64_t n = static_cast<uint64_t>(Rf_xlength(input));
  qb_io io = {n ? RAW(input) : nullptr, n, 0, nullptr, 0, 0};
  uint64_t length = 0;
  qb_status result = QB_OK;
  bool stalled = false;

  for (uint64_t i = 1;; ++i) {
    uint64_t needed;
    qb_status st = qb_int_add(length, kStep, &needed);
    if (st == QB_OK && obj->capacity < needed) {
      uint64_t capacity;
      st = qb_int_grow(obj->capacity, needed - obj->capacity, &capacity);
      if (st == QB_OK) {
        void *block = capacity > SIZE_MAX
                          ? nullptr
                          : std::realloc(obj->out, static_cast<size_t>(capacity));
        if (!block) {
          st = QB_ERR_MEMORY;
        } else {
          obj->out = static_cast<uint8_t *>(block);
          obj->capacity = capacity;
        }
      }
    }
    if (st != QB_OK) {
      result = st;
      break;
    }
    io.dst = obj->out + length;
    io.dst_size = kStep;
    io.dst_pos = 0;
    const uint64_t src_before = io.src_pos;
    st = qb_r_stream_process(s, &io, mode);
    length += io.dst_pos;
    result = st;
    if (st == QB_STREAM_END || !QB_IS_PROGRESS(st)) break;
    const bool room_left = io.dst_pos < kStep;
    if (mode == QB_RUN && io.src_pos == io.src_size && room_left) break;
    if (io.dst_pos == 0 && io.src_pos == src_before) {
      if (stalled || (mode == QB_FINISH && st == QB_NEED_INPUT)) {
        result = QB_ERR_INTERNAL;
        s->error = result;
        break;
      }
      stalled = true;
    } else {
      stalled = false;
    }
    // May unwind; the owner then frees the stream and its block.
    if ((i & 63) == 0) R_CheckUserInterrupt();
  }

  SEXP value = Rf_protect(qb_int_result(result, obj->out, length));
  if (obj->capacity > kKeep) {
    std::free(obj->out);
    obj->out = nullptr;
    obj->capacity = 0;
  }
  Rf_unprotect(1);
  return value;
}

SEXP quibra_stream_info(SEXP owner) {
  stream_object *obj = stream_object_of(owner);
  const qb_r_stream *s = &obj->stream;
  const char *names[] = {"encode", "codec", "ended", "finishing", "error",
                         "input_bytes", "output_bytes", "window_refused", ""};
  SEXP info = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(info, 0, Rf_ScalarLogical(s->settings.encode != 0));
  const uint32_t id = qb_r_stream_codec(s);
  qb_codec_info ci;
  std::memset(&ci, 0, sizeof ci);
  ci.struct_size = QB_CODEC_INFO_SIZE;
  SEXP codec = (id && qb_codec_get_info(id, &ci) == QB_OK && ci.name)
                   ? Rf_mkString(ci.name)
                   : Rf_ScalarString(NA_STRING);
  SET_VECTOR_ELT(info, 1, codec);
  SET_VECTOR_ELT(info, 2, Rf_ScalarLogical(s->ended != 0));
  SET_VECTOR_ELT(info, 3, Rf_ScalarLogical(s->finishing != 0));
  SET_VECTOR_ELT(info, 4, Rf_ScalarInteger(s->error));
  SET_VECTOR_ELT(info, 5, Rf_ScalarReal(static_cast<double>(s->total_in)));
  SET_VECTOR_ELT(info, 6, Rf_ScalarReal(static_cast<double>(s->total_out)));
  SET_VECTOR_ELT(info, 7, Rf_ScalarReal(static_cast<double>(
                              qb_int_decoder_window_refused(s->decoder))));
  Rf_unprotect(1);
  return info;
}

SEXP quibra_test_binding_live(void) {
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = qb_r_stream_live;
  REAL(out)[1] = qb_r_connection_live;
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("streams"));
  SET_STRING_ELT(names, 1, Rf_mkChar("connections"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(2);
  return out;
}

// ---- .Call routine: file commands -------------------------------------------

// Streams the file `input` through the stream described by `options` into
// the file `output`, with constant memory.  `progress` is NULL or an R
// function called with the input bytes done so far, now and then.
SEXP quibra_file_run(SEXP input, SEXP output, SEXP options, SEXP progress) {
  qb_r_settings settings;
  if (qb_r_settings_from_list(options, &settings))
    return file_result(QB_ERR_INVALID_ARGUMENT, 0, 0, 0, nullptr);
  if (TYPEOF(input) != STRSXP || TYPEOF(output) != STRSXP ||
      Rf_xlength(input) != 1 || Rf_xlength(output) != 1)
    Rf_error("%s", "quibra: file names must be single strings");
  const char *in_name = R_ExpandFileName(Rf_translateChar(STRING_ELT(input, 0)));
  char in_path[4096];
  std::snprintf(in_path, sizeof in_path, "%s", in_name);
  const char *out_name =
      R_ExpandFileName(Rf_translateChar(STRING_ELT(output, 0)));
  char out_path[4096];
  std::snprintf(out_path, sizeof out_path, "%s", out_name);

  SEXP owner = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(owner, file_job_finalizer, TRUE);
  file_job *job = static_cast<file_job *>(std::calloc(1, sizeof(file_job)));
  if (!job) {
    Rf_unprotect(1);
    return file_result(QB_ERR_MEMORY, 0, 0, 0, nullptr);
  }
  R_SetExternalPtrAddr(owner, job);
  qb_r_stream_live += 1;

  qb_status result = qb_r_stream_open(&job->stream, &settings);
  const char *io_what = nullptr;
  int io_errno = 0;
  uint64_t read_total = 0, written = 0;
  if (result == QB_OK) {
    job->in_buf = static_cast<uint8_t *>(std::malloc(kFileIn));
    job->out_buf = static_cast<uint8_t *>(std::malloc(kFileOut));
    if (!job->in_buf || !job->out_buf) result = QB_ERR_MEMORY;
  }
  if (result == QB_OK) {
    job->in = std::fopen(in_path, "rb");
    if (!job->in) {
      io_errno = errno;
      io_what = "cannot open the input file";
    }
  }
  if (result == QB_OK && !io_what) {
    job->out = std::fopen(out_path, "wb");
    if (!job->out) {
      io_errno = errno;
      io_what = "cannot create the output file";
    }
  }

  if (result == QB_OK && !io_what) {
    size_t in_len = 0, in_pos = 0;
    bool eof = false, stalled = false;
    result = QB_ERR_INTERNAL;
    for (uint64_t i = 1;; ++i) {
      if (in_pos == in_len && !eof) {
        in_len = std::fread(job->in_buf, 1, kFileIn, job->in);
        in_pos = 0;
        read_total += in_len;
        if (in_len < kFileIn) {
          if (std::ferror(job->in)) {
            io_errno = errno;
            io_what = "cannot read the input file";
            break;
          }
          eof = true;
        }
      }
      const int32_t mode = eof ? QB_FINISH : QB_RUN;
      qb_io io = {in_len ? job->in_buf : nullptr, in_len, in_pos,
                  job->out_buf, kFileOut, 0};
      qb_status st = qb_r_stream_process(&job->stream, &io, mode);
      const bool moved = io.dst_pos != 0 || io.src_pos != in_pos;
      in_pos = static_cast<size_t>(io.src_pos);
      if (io.dst_pos &&
          std::fwrite(job->out_buf, 1, io.dst_pos, job->out) != io.dst_pos) {
        io_errno = errno;
        io_what = "cannot write the output file";
        break;
      }
      written += io.dst_pos;
      if (st == QB_STREAM_END) {
        // Bytes the decoder never saw follow the end of its data.
        const bool left = in_pos < in_len || !eof;
        if (left && !settings.encode &&
            (settings.flags & QB_DECODE_REJECT_TRAILING))
          result = QB_ERR_TRAILING;
        else
          result = left && settings.encode ? QB_ERR_INTERNAL : QB_STREAM_END;
        break;
      }
      if (!QB_IS_PROGRESS(st)) {
        result = st;
        break;
      }
      if (!moved && in_pos == in_len && eof) {
        result = QB_ERR_INTERNAL;
        break;
      }
      if (!moved && !(in_pos == in_len && !eof)) {
        if (stalled) {
          result = QB_ERR_INTERNAL;
          break;
        }
        stalled = true;
      } else {
        stalled = false;
      }
      if ((i & 63) == 0) {
        // Both may unwind; the owner then closes the files and frees all.
        R_CheckUserInterrupt();
        if (progress != R_NilValue) {
          SEXP call = Rf_protect(Rf_lang2(
              progress, Rf_ScalarReal(static_cast<double>(read_total))));
          Rf_eval(call, R_GlobalEnv);
          Rf_unprotect(1);
        }
      }
    }
  }
  if (job->out) {
    int closed = std::fclose(job->out);
    job->out = nullptr;
    if (closed != 0 && !io_what) {
      io_errno = errno;
      io_what = "cannot write the output file";
    }
  }
  const uint32_t codec_id = qb_r_stream_codec(&job->stream);
  R_ClearExternalPtr(owner);
  file_job_free(job);
  Rf_unprotect(1);
  if (io_what)
    return file_result(QB_ERR_INTERNAL, static_cast<double>(read_total),
                       static_cast<double>(written), io_errno, io_what,
                       codec_id);
  return file_result(result, static_cast<double>(read_total),
                     static_cast<double>(written), 0, nullptr, codec_id);
}

}  // extern "C"
