// Numbered tasks on worker threads: tasks 0 .. count-1 are claimed in
// order by up to `threads` workers, each running fn(context, i).  A task
// that fails stops the claiming of further tasks; the tasks claimed before
// it run to their end, so the failure reported is that of the lowest task
// that failed, as running them one after the other would report it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "core/frames/frames.h"
#include "core/quibra_int.h"

namespace {
constexpr int kMaxTaskWorkers = 64;
}

struct qb_int_tasks {
  qb_int_task_fn fn;
  void *context;
  uint64_t count;
  std::atomic<uint64_t> next{0};
  std::atomic<int> stop{0};
  std::mutex m;
  std::condition_variable cv;
  int live = 0;
  int started = 0;
  uint64_t failed_at = UINT64_MAX;
  qb_status failed = QB_OK;
  std::thread workers[kMaxTaskWorkers];
};

namespace {

void run(qb_int_tasks *t) {
  while (!t->stop.load()) {
    const uint64_t i = t->next.fetch_add(1);
    if (i >= t->count) break;
    const qb_status s = t->fn(t->context, i);
    if (s != QB_OK) {
      std::lock_guard<std::mutex> lock(t->m);
      if (i < t->failed_at) {
        t->failed_at = i;
        t->failed = s;
      }
      t->stop.store(1);
    }
  }
  std::lock_guard<std::mutex> lock(t->m);
  t->live -= 1;
  t->cv.notify_all();
}

void join(qb_int_tasks *t) {
  for (int i = 0; i < t->started; ++i)
    if (t->workers[i].joinable()) t->workers[i].join();
}

}  // namespace

extern "C" {

qb_int_tasks *qb_int_tasks_start(int32_t threads, uint64_t count,
                                 qb_int_task_fn fn, void *context,
                                 qb_status *status) {
  *status = QB_ERR_MEMORY;
  qb_int_tasks *t = new (std::nothrow) qb_int_tasks();
  if (!t) return nullptr;
  t->fn = fn;
  t->context = context;
  t->count = count;
  int want = threads < 1 ? 1 : threads > kMaxTaskWorkers ? kMaxTaskWorkers
                                                          : threads;
  if (static_cast<uint64_t>(want) > count) want = count ? static_cast<int>(count) : 1;
  t->live = want;
  for (int i = 0; i < want; ++i) {
    try {
      t->workers[i] = std::thread([t] { run(t); });
      t->started += 1;
    } catch (...) {
      std::lock_guard<std::mutex> lock(t->m);
      t->live -= want - i;
      break;
    }
  }
  if (t->started == 0) {
    delete t;
    return nullptr;
  }
  *status = QB_OK;
  return t;
}

qb_status qb_int_tasks_wait(qb_int_tasks *t, const qb_int_tick *tick) {
  for (;;) {
    // The tick first: it decides how often it looks (and may not return).
    if (tick && tick->check) {
      const qb_status c = tick->check(tick->context);
      if (c != QB_OK) return c;
    }
    std::unique_lock<std::mutex> lock(t->m);
    t->cv.wait_for(lock, std::chrono::milliseconds(20),
                   [t] { return t->live == 0; });
    if (t->live == 0) return QB_OK;
  }
}

qb_status qb_int_tasks_end(qb_int_tasks *t, uint64_t *failed_at) {
  if (failed_at) *failed_at = UINT64_MAX;
  if (!t) return QB_OK;
  join(t);
  const qb_status s = t->failed;
  if (failed_at) *failed_at = t->failed_at;
  delete t;
  return s;
}

void qb_int_tasks_cancel(qb_int_tasks *t) {
  if (!t) return;
  t->stop.store(1);
  join(t);
  delete t;
}

}  // extern "C"
