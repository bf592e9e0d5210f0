// zstd dictionaries: the bytes of a dictionary (the zstd format, with its
// magic, id and entropy tables, or raw content of id 0), its digested
// decompression dictionary, and its digested compression dictionaries, one
// per level used, made on first use.  A dictionary is reference-counted:
// every stream that uses it holds a reference, so that it outlives the
// owner that made it for as long as a stream may still need it.
//
// Training goes through the library's stable trainer (zdict.h).
#include <zdict.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "zstd_dict.h"

namespace {

constexpr int kLevels = 32;  // levels digested per dictionary, at most

const uint8_t kDictMagic[4] = {0x37, 0xA4, 0x30, 0xEC};

}  // namespace

struct qb_int_zdict {
  std::atomic<int32_t> refs;
  uint8_t *bytes;
  uint64_t size;
  uint32_t id;
  ZSTD_DDict *ddict;
  std::mutex lock;  // guards the compression dictionaries
  int32_t levels[kLevels];
  ZSTD_CDict *cdicts[kLevels];
};

ZSTD_CDict *qb_zdict_cdict(qb_int_zdict *d, int32_t level) {
  if (!d) return nullptr;
  if (level == QB_LEVEL_DEFAULT) level = ZSTD_CLEVEL_DEFAULT;
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) return nullptr;
  std::lock_guard<std::mutex> guard(d->lock);
  int slot = -1;
  for (int i = 0; i < kLevels; ++i) {
    if (d->cdicts[i] && d->levels[i] == level) return d->cdicts[i];
    if (!d->cdicts[i] && slot < 0) slot = i;
  }
  // Streams refer to the digested dictionaries they use, so none is ever
  // dropped: past kLevels levels a dictionary digests no more, and the
  // encoder loads the bytes into its own context instead.
  if (slot < 0) return nullptr;
  d->cdicts[slot] =
      ZSTD_createCDict(d->bytes, static_cast<size_t>(d->size), level);
  d->levels[slot] = level;
  return d->cdicts[slot];
}

ZSTD_DDict *qb_zdict_ddict(const qb_int_zdict *d) {
  return d ? d->ddict : nullptr;
}

const uint8_t *qb_zdict_bytes(const qb_int_zdict *d, uint64_t *size) {
  *size = d ? d->size : 0;
  return d ? d->bytes : nullptr;
}

extern "C" {

qb_status qb_int_zdict_new(const uint8_t *bytes, uint64_t n,
                           qb_int_zdict **out) {
  if (!out) return QB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!bytes || n == 0 || n > QB_INT_ZDICT_MAX) return QB_ERR_INVALID_ARGUMENT;
  const bool formatted = n >= 4 && std::memcmp(bytes, kDictMagic, 4) == 0;
  uint32_t id = 0;
  if (formatted) {
    id = ZDICT_getDictID(bytes, static_cast<size_t>(n));
    if (id == 0) return QB_ERR_INVALID_DATA;
  }
  void *mem = std::malloc(sizeof(qb_int_zdict));
  if (!mem) return QB_ERR_MEMORY;
  qb_int_zdict *d = new (mem) qb_int_zdict;
  d->refs.store(1);
  d->size = n;
  d->id = id;
  d->ddict = nullptr;
  for (int i = 0; i < kLevels; ++i) {
    d->levels[i] = 0;
    d->cdicts[i] = nullptr;
  }
  d->bytes = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(n)));
  if (!d->bytes) {
    qb_int_zdict_release(d);
    return QB_ERR_MEMORY;
  }
  std::memcpy(d->bytes, bytes, static_cast<size_t>(n));
  // The library checks a formatted dictionary's tables as it digests them;
  // raw content is taken as it is.
  d->ddict = ZSTD_createDDict(d->bytes, static_cast<size_t>(n));
  if (!d->ddict) {
    qb_int_zdict_release(d);
    return formatted ? QB_ERR_INVALID_DATA : QB_ERR_MEMORY;
  }
  if (formatted && ZSTD_getDictID_fromDDict(d->ddict) != id) {
    qb_int_zdict_release(d);
    return QB_ERR_INVALID_DATA;
  }
  // The compression side reads the tables with its own checks.
  if (formatted && !qb_zdict_cdict(d, QB_LEVEL_DEFAULT)) {
    qb_int_zdict_release(d);
    return QB_ERR_INVALID_DATA;
  }
  *out = d;
  return QB_OK;
}

void qb_int_zdict_retain(qb_int_zdict *d) {
  if (d) d->refs.fetch_add(1);
}

void qb_int_zdict_release(qb_int_zdict *d) {
  if (!d || d->refs.fetch_sub(1) != 1) return;
  for (int i = 0; i < kLevels; ++i) ZSTD_freeCDict(d->cdicts[i]);
  ZSTD_freeDDict(d->ddict);
  std::free(d->bytes);
  d->~qb_int_zdict();
  std::free(d);
}

uint32_t qb_int_zdict_id(const qb_int_zdict *d) { return d ? d->id : 0; }

const uint8_t *qb_int_zdict_bytes(const qb_int_zdict *d, uint64_t *size) {
  *size = d ? d->size : 0;
  return d ? d->bytes : nullptr;
}

const qb_int_zdict *qb_int_zdicts_find(const qb_int_zdicts *set,
                                       uint32_t id) {
  if (!set) return nullptr;
  for (uint32_t i = 0; i < set->count; ++i)
    if (set->items[i] && set->items[i]->id == id) return set->items[i];
  return nullptr;
}

qb_status qb_int_zdicts_hold(qb_int_zdict ***held, uint32_t *count,
                             const qb_int_zdicts *set) {
  const uint32_t n = set ? set->count : 0;
  if (n == *count &&
      (n == 0 || std::memcmp(*held, set->items, n * sizeof **held) == 0))
    return QB_OK;
  qb_int_zdict **copy = nullptr;
  if (n > 0) {
    copy = static_cast<qb_int_zdict **>(std::malloc(n * sizeof *copy));
    if (!copy) return QB_ERR_MEMORY;
    for (uint32_t i = 0; i < n; ++i) {
      copy[i] = set->items[i];
      qb_int_zdict_retain(copy[i]);
    }
  }
  for (uint32_t i = 0; i < *count; ++i) qb_int_zdict_release((*held)[i]);
  std::free(*held);
  *held = copy;
  *count = n;
  return QB_OK;
}

qb_status qb_int_zdict_train(const uint8_t *samples, const uint64_t *sizes,
                             uint32_t count, int32_t level, uint8_t *dst,
                             uint64_t cap, uint64_t *written) {
  *written = 0;
  if (!dst || cap < 256 || count == 0 || !samples)
    return QB_ERR_INVALID_ARGUMENT;
  size_t *lengths =
      static_cast<size_t *>(std::malloc(sizeof(size_t) * count));
  if (!lengths) return QB_ERR_MEMORY;
  for (uint32_t i = 0; i < count; ++i)
    lengths[i] = static_cast<size_t>(sizes[i]);
  size_t r = ZDICT_trainFromBuffer(dst, static_cast<size_t>(cap), samples,
                                   lengths, count);
  if (!ZDICT_isError(r) && level != QB_LEVEL_DEFAULT) {
    // Entropy tables for the level asked for, over the same content.
    const size_t header = ZDICT_getDictHeaderSize(dst, r);
    uint8_t *content = ZDICT_isError(header)
                           ? nullptr
                           : static_cast<uint8_t *>(std::malloc(r - header));
    if (!content) {
      r = static_cast<size_t>(-1);
    } else {
      std::memcpy(content, dst + header, r - header);
      ZDICT_params_t params;
      std::memset(&params, 0, sizeof params);
      params.compressionLevel = level;
      r = ZDICT_finalizeDictionary(dst, static_cast<size_t>(cap), content,
                                   r - header, samples, lengths, count,
                                   params);
      std::free(content);
    }
  }
  std::free(lengths);
  if (ZDICT_isError(r)) return QB_ERR_INVALID_DATA;  // too few samples
  *written = r;
  return QB_OK;
}

}  // extern "C"

// ---- training on a worker -----------------------------------------------------

struct qb_int_ztrain {
  std::mutex m;
  std::condition_variable cv;
  int32_t done;       // the worker has finished
  int32_t abandoned;  // nobody waits: the worker frees the job
  int32_t started;    // a worker has the job (set before it runs)
  int32_t level;
  uint32_t count;
  uint64_t cap;
  uint8_t *samples;
  uint64_t *sizes;
  uint8_t *out;
  uint64_t written;
  qb_status status;
};

namespace {

std::atomic<int64_t> g_ztrain_live{0};

void ztrain_free(qb_int_ztrain *job) {
  g_ztrain_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(job->samples);
  std::free(job->sizes);
  std::free(job->out);
  delete job;
}

void ztrain_work(qb_int_ztrain *job) {
  job->status = qb_int_zdict_train(job->samples, job->sizes, job->count,
                                   job->level, job->out, job->cap,
                                   &job->written);
  bool free_it;
  {
    std::lock_guard<std::mutex> lock(job->m);
    job->done = 1;
    free_it = job->abandoned != 0;
    job->cv.notify_all();
  }
  if (free_it) ztrain_free(job);
}

}  // namespace

extern "C" {

qb_int_ztrain *qb_int_ztrain_new(uint64_t total, uint32_t count,
                                 int32_t level, uint64_t cap) {
  if (total >= SIZE_MAX || cap > SIZE_MAX || count == 0) return nullptr;
  qb_int_ztrain *job = new (std::nothrow) qb_int_ztrain();
  if (!job) return nullptr;
  g_ztrain_live.fetch_add(1, std::memory_order_relaxed);
  job->level = level;
  job->count = count;
  job->cap = cap;
  job->samples = static_cast<uint8_t *>(std::malloc(total + 1));
  job->sizes = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * count));
  job->out = static_cast<uint8_t *>(std::malloc(cap ? cap : 1));
  if (!job->samples || !job->sizes || !job->out) {
    ztrain_free(job);
    return nullptr;
  }
  return job;
}

uint8_t *qb_int_ztrain_samples(qb_int_ztrain *job) { return job->samples; }

uint64_t *qb_int_ztrain_sizes(qb_int_ztrain *job) { return job->sizes; }

qb_status qb_int_ztrain_start(qb_int_ztrain *job) {
  job->started = 1;
  try {
    std::thread([job] { ztrain_work(job); }).detach();
  } catch (...) {
    // No thread: the training runs here.
    ztrain_work(job);
  }
  return QB_OK;
}

int32_t qb_int_ztrain_wait(qb_int_ztrain *job, uint32_t ms) {
  std::unique_lock<std::mutex> lock(job->m);
  job->cv.wait_for(lock, std::chrono::milliseconds(ms),
                   [job] { return job->done != 0; });
  return job->done;
}

qb_status qb_int_ztrain_end(qb_int_ztrain *job, uint8_t *dst,
                            uint64_t *written) {
  // The worker's last touch of the job is under the lock, where it sets
  // `done`: once that is seen here, the job is the caller's alone.
  while (!qb_int_ztrain_wait(job, 1000)) {
  }
  const qb_status st = job->status;
  *written = st == QB_OK ? job->written : 0;
  if (st == QB_OK && job->written) std::memcpy(dst, job->out, job->written);
  ztrain_free(job);
  return st;
}

void qb_int_ztrain_abandon(void *data) {
  qb_int_ztrain *job = static_cast<qb_int_ztrain *>(data);
  if (!job) return;
  bool free_it;
  {
    std::lock_guard<std::mutex> lock(job->m);
    job->abandoned = 1;
    free_it = job->done != 0 || job->started == 0;
  }
  if (free_it) ztrain_free(job);
}

int64_t qb_int_ztrain_live(void) {
  return g_ztrain_live.load(std::memory_order_relaxed);
}

}  // extern "C"
