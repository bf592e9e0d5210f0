// Streams that live across R calls: the stream objects of
// qb_encoder()/qb_decoder() and the file commands' constant-memory loop.
// The stream record and the loop are the core's (qb_int_stream,
// qb_int_pump_run); here every record belongs to an R external pointer with
// a finalizer from the moment it exists, and the callbacks of the loop look
// for interrupts through the one clock of interrupt.h.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "r/interrupt.h"
#include "r/stream.h"
#include "r/dict.h"
#include "r/args.h"

extern "C" {
int32_t qb_r_stream_live = 0;
int32_t qb_r_connection_live = 0;
}

namespace {

// Room offered to every process call of the stream objects.
constexpr uint64_t kStep = 65536;
// Input offered to one call, so that a slow level answers an interrupt soon.
constexpr uint64_t kSlice = 65536;
// A stream object keeps its output block between calls up to this size.
constexpr uint64_t kKeep = 1u << 20;
// Buffers of the file commands.
constexpr size_t kFileIn = 256 * 1024;
constexpr size_t kFileOut = 256 * 1024;

// ---- stream objects ---------------------------------------------------------

struct stream_object {
  qb_int_stream stream;
  uint8_t *out;  // output block reused between calls
  uint64_t capacity;
  int busy;      // inside a call; still set when one was abandoned
};

void stream_object_finalizer(SEXP owner) {
  stream_object *obj = static_cast<stream_object *>(R_ExternalPtrAddr(owner));
  if (!obj) return;
  R_ClearExternalPtr(owner);
  qb_int_stream_close(&obj->stream);
  std::free(obj->out);
  std::free(obj);
  qb_r_stream_live -= 1;
}

// Whether x is the pointer of a stream object (by its tag: another
// object's pointer may be handed in).
bool is_stream_pointer(SEXP x) {
  return TYPEOF(x) == EXTPTRSXP &&
         R_ExternalPtrTag(x) == qb_r_tag(QB_R_TAG_STREAM);
}

stream_object *stream_object_of(SEXP x) {
  if (!is_stream_pointer(x))
    Rf_error("%s", "quibra: not a stream object");
  stream_object *obj =
      static_cast<stream_object *>(qb_r_pointer(x, QB_R_TAG_STREAM));
  if (!obj)
    Rf_error("%s",
             "quibra: this stream object no longer exists (streams cannot be "
             "saved and restored); create a new one");
  return obj;
}

// The pump's context for a stream object: the object and the clock.
struct object_run {
  stream_object *obj;
  qb_r_clock clock;
};

// Makes room in the object's block: at least kStep more bytes.
qb_status object_grow(void *context, qb_int_pump *p) {
  stream_object *obj = static_cast<object_run *>(context)->obj;
  uint64_t capacity;
  qb_status st = qb_int_grow(obj->capacity, kStep, &capacity);
  if (st != QB_OK) return st;
  void *block = capacity > SIZE_MAX
                    ? nullptr
                    : std::realloc(obj->out, static_cast<size_t>(capacity));
  if (!block) return QB_ERR_MEMORY;  // the old block stays owned
  obj->out = static_cast<uint8_t *>(block);
  obj->capacity = capacity;
  p->dst = obj->out;
  p->dst_size = capacity;
  return QB_OK;
}

// R unwinds out of a call: the piece it was handling is lost, so the
// stream stops here (its worker threads with it) and refuses further use.
void object_abandon(void *data) {
  stream_object *obj = static_cast<stream_object *>(data);
  qb_int_stream_abandon(&obj->stream);
}

qb_status object_check(void *context) {
  object_run *run = static_cast<object_run *>(context);
  qb_r_clock_check(&run->clock, object_abandon, run->obj);
  return QB_OK;
}

// ---- file commands ----------------------------------------------------------

struct file_job {
  qb_int_stream stream;
  FILE *in;
  FILE *out;
  uint8_t *in_buf;
  uint8_t *out_buf;
  uint64_t read_total;
  uint64_t written;
  const char *io_what;  // a static text when reading or writing failed
  int io_errno;
  SEXP progress;        // R function or R_NilValue
  qb_r_clock clock;
};

void file_job_free(file_job *job) {
  qb_int_stream_close(&job->stream);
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

// Stops the stream (and its worker threads) when R unwinds; the owner
// closes the files and frees the rest.
void file_abandon(void *data) {
  qb_int_stream_abandon(&static_cast<file_job *>(data)->stream);
}

qb_status file_refill(void *context, qb_int_pump *p) {
  file_job *job = static_cast<file_job *>(context);
  const size_t got = std::fread(job->in_buf, 1, kFileIn, job->in);
  job->read_total += got;
  p->src = job->in_buf;
  p->src_size = got;
  p->src_pos = 0;
  if (got < kFileIn) {
    if (std::ferror(job->in)) {
      job->io_errno = errno;
      job->io_what = "cannot read the input file";
      return QB_ERR_INTERNAL;
    }
    p->src_end = 1;
  }
  return QB_OK;
}

qb_status file_flush(void *context, qb_int_pump *p) {
  file_job *job = static_cast<file_job *>(context);
  if (p->dst_pos &&
      std::fwrite(job->out_buf, 1, p->dst_pos, job->out) != p->dst_pos) {
    job->io_errno = errno;
    job->io_what = "cannot write the output file";
    return QB_ERR_INTERNAL;
  }
  job->written += p->dst_pos;
  p->dst_pos = 0;
  return QB_OK;
}

qb_status file_write(void *context, const uint8_t *p, uint64_t n) {
  file_job *job = static_cast<file_job *>(context);
  if (std::fwrite(p, 1, static_cast<size_t>(n), job->out) != n) {
    job->io_errno = errno;
    job->io_what = "cannot write the output file";
    return QB_ERR_INTERNAL;
  }
  job->written += n;
  return QB_OK;
}

qb_status file_check(void *context) {
  file_job *job = static_cast<file_job *>(context);
  const struct timespec before = job->clock.last;
  // May unwind; the owner then closes the files and frees all.
  qb_r_clock_check(&job->clock, file_abandon, job);
  const bool looked = job->clock.last.tv_sec != before.tv_sec ||
                      job->clock.last.tv_nsec != before.tv_nsec;
  if (looked && job->progress != R_NilValue) {
    SEXP call = Rf_protect(Rf_lang2(
        job->progress, Rf_ScalarReal(static_cast<double>(job->read_total))));
    Rf_eval(call, R_GlobalEnv);
    Rf_unprotect(1);
  }
  return QB_OK;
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

extern "C" {

int qb_r_settings_from_list(SEXP options, qb_r_settings *out) {
  // The list was built from checked arguments (quibra_r_settings); this
  // only reads it back.
  qb_r_args a;
  const int bad = qb_r_args_from_settings(options, &a);
  *out = qb_r_settings{a.encode,     a.codec_id,      a.level,
                       a.max_output, a.max_ratio,     a.flags,
                       a.expected_size, a.max_window, a.threads};
  out->frame_size = a.frame_size;
  // The zstd dictionaries ride along as the list's attribute "dict", in
  // memory of the current .Call: the stream record copies them at open.
  out->dicts = nullptr;
  SEXP dict = Rf_getAttrib(options, Rf_install("dict"));
  if (dict != R_NilValue) {
    qb_int_zdicts *set =
        reinterpret_cast<qb_int_zdicts *>(R_alloc(1, sizeof(qb_int_zdicts)));
    if (qb_r_dicts(dict, set) != QB_OK) return 1;
    out->dicts = set;
  }
  return bad;
}

// ---- .Call routines: stream objects -----------------------------------------

SEXP quibra_stream_new(SEXP options) {
  qb_r_settings settings;
  if (qb_r_settings_from_list(options, &settings))
    return qb_int_result_count(QB_ERR_INVALID_ARGUMENT, 0);
  SEXP owner = Rf_protect(
      R_MakeExternalPtr(nullptr, qb_r_tag(QB_R_TAG_STREAM), R_NilValue));
  R_RegisterCFinalizerEx(owner, stream_object_finalizer, TRUE);
  stream_object *obj =
      static_cast<stream_object *>(std::calloc(1, sizeof(stream_object)));
  if (!obj) {
    Rf_unprotect(1);
    return qb_int_result_count(QB_ERR_MEMORY, 0);
  }
  R_SetExternalPtrAddr(owner, obj);
  qb_r_stream_live += 1;
  qb_status status = qb_int_stream_open(&obj->stream, &settings);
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
  if (obj->busy) return qb_int_result_count(QB_ERR_INTERNAL, 0);
  const uint64_t n = static_cast<uint64_t>(Rf_xlength(input));
  object_run run;
  run.obj = obj;
  qb_r_clock_start(&run.clock);
  qb_int_pump pump;
  std::memset(&pump, 0, sizeof pump);
  pump.stream = &obj->stream;
  pump.src = n ? RAW(input) : nullptr;
  pump.src_size = n;
  pump.src_end = 1;
  pump.finish = Rf_asLogical(finish) == TRUE;
  pump.in_step = kSlice;
  pump.dst = obj->out;
  pump.dst_size = obj->capacity;
  pump.step = kStep;
  pump.flush = object_grow;
  pump.check = object_check;
  pump.context = &run;
  obj->busy = 1;
  const qb_status result = qb_int_pump_run(&pump);
  obj->busy = 0;
  if (!QB_IS_PROGRESS(result) && obj->stream.error == 0)
    obj->stream.error = result;  // out of memory for the block

  SEXP value = Rf_protect(qb_int_result(result, obj->out, pump.dst_pos));
  if (obj->capacity > kKeep) {
    std::free(obj->out);
    obj->out = nullptr;
    obj->capacity = 0;
  }
  Rf_unprotect(1);
  return value;
}

// NULL for what is not a stream object's pointer, which the R functions
// refuse as an argument.
SEXP quibra_stream_info(SEXP owner) {
  if (!is_stream_pointer(owner)) return R_NilValue;
  stream_object *obj = stream_object_of(owner);
  const qb_int_stream *s = &obj->stream;
  const char *names[] = {"encode", "codec", "ended", "finishing", "error",
                         "input_bytes", "output_bytes", "window_refused",
                         "abandoned", "dict_wanted", ""};
  SEXP info = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(info, 0, Rf_ScalarLogical(s->settings.encode != 0));
  const uint32_t id = qb_int_stream_codec(s);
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
  SET_VECTOR_ELT(info, 8, Rf_ScalarLogical(obj->busy != 0));
  // The id + 1 of a zstd frame refused for want of its dictionary, or 0.
  SET_VECTOR_ELT(info, 9, Rf_ScalarReal(static_cast<double>(
                              qb_int_decoder_dict_wanted(s->decoder))));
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
  job->progress = progress;

  qb_status result = qb_int_stream_open(&job->stream, &settings);
  if (result == QB_OK) {
    job->in_buf = static_cast<uint8_t *>(std::malloc(kFileIn));
    job->out_buf = static_cast<uint8_t *>(std::malloc(kFileOut));
    if (!job->in_buf || !job->out_buf) result = QB_ERR_MEMORY;
  }
  if (result == QB_OK) {
    job->in = std::fopen(in_path, "rb");
    if (!job->in) {
      job->io_errno = errno;
      job->io_what = "cannot open the input file";
    }
  }
  if (result == QB_OK && !job->io_what) {
    job->out = std::fopen(out_path, "wb");
    if (!job->out) {
      job->io_errno = errno;
      job->io_what = "cannot create the output file";
    }
  }

  if (result == QB_OK && !job->io_what) {
    qb_r_clock_start(&job->clock);
    qb_int_pump pump;
    std::memset(&pump, 0, sizeof pump);
    pump.stream = &job->stream;
    pump.finish = 1;
    pump.in_step = kSlice;
    pump.refill = file_refill;
    pump.dst = job->out_buf;
    pump.dst_size = kFileOut;
    pump.flush = file_flush;
    pump.write = file_write;
    pump.check = file_check;
    pump.context = job;
    result = qb_int_pump_run(&pump);
    if (result == QB_STREAM_END && file_flush(job, &pump) != QB_OK)
      result = QB_ERR_INTERNAL;
  }
  if (job->out) {
    int closed = std::fclose(job->out);
    job->out = nullptr;
    if (closed != 0 && !job->io_what) {
      job->io_errno = errno;
      job->io_what = "cannot write the output file";
    }
  }
  const uint32_t codec_id = qb_int_stream_codec(&job->stream);
  const double read_total = static_cast<double>(job->read_total);
  const double written = static_cast<double>(job->written);
  const char *io_what = job->io_what;
  const int io_errno = job->io_errno;
  R_ClearExternalPtr(owner);
  file_job_free(job);
  Rf_unprotect(1);
  if (io_what)
    return file_result(QB_ERR_INTERNAL, read_total, written, io_errno,
                       io_what, codec_id);
  return file_result(result, read_total, written, 0, nullptr, codec_id);
}

// What is at a path, without following a final symbolic link: "none",
// "regular", "link", "directory" or "other" (a device, a FIFO, a socket).
SEXP quibra_file_kind(SEXP path) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING)
    Rf_error("%s", "quibra: the path must be a single string");
  const char *name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  struct stat info;
#ifdef _WIN32
  if (stat(name, &info) != 0) return Rf_mkString("none");
#else
  if (lstat(name, &info) != 0) return Rf_mkString("none");
  if (S_ISLNK(info.st_mode)) return Rf_mkString("link");
#endif
  if (S_ISREG(info.st_mode)) return Rf_mkString("regular");
  if (S_ISDIR(info.st_mode)) return Rf_mkString("directory");
  return Rf_mkString("other");
}

}  // extern "C"
