// Decoding ahead of the reader: a thread of its own runs a pump over a
// stream into a ring of blocks, while the caller reads what came before
// (R's unserializer turning bytes into objects, which takes longer than the
// decoding).  The stream, its source and its refill callback belong to the
// thread until qb_int_readahead_stop has returned.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/quibra_int.h"

namespace {

// Blocks of the size a reader of small pieces asks the pump for, so that a
// failure comes where it would without the thread: the output of the call
// that fails is never handed out.  A block holds a whole frame of the
// object writer's size, which the decoder then writes in place in one pass.
// The ring holds more than a batch of the stream's frame workers, so that
// the thread hands a batch out at once and starts the next while the
// reader is still on the last.
constexpr int kBlocks = 32;
constexpr uint64_t kBlock = QB_INT_READAHEAD_BLOCK;

}  // namespace

struct qb_int_readahead {
  qb_int_pump pump;  // the caller's, run by the thread
  qb_status (*refill)(void *context, qb_int_pump *pump);
  void *context;
  std::mutex m;
  std::condition_variable ready;  // a block was filled, or the end
  std::condition_variable room;   // a block was emptied, or stop
  uint8_t *data[kBlocks];
  uint64_t len[kBlocks];
  int head;   // the block being read
  int count;  // filled blocks, from head
  uint64_t pos;  // read position in the head block
  bool lent;     // the head block is lent to the reader (take)
  bool done;     // the thread has stopped filling: `last` says why
  bool stop;
  qb_status last;
  std::thread *worker;
};

namespace {

qb_status ra_check(void *context) {
  qb_int_readahead *ra = static_cast<qb_int_readahead *>(context);
  std::lock_guard<std::mutex> lock(ra->m);
  return ra->stop ? QB_ERR_INTERNAL : QB_OK;
}

qb_status ra_refill(void *context, qb_int_pump *p) {
  qb_int_readahead *ra = static_cast<qb_int_readahead *>(context);
  return ra->refill(ra->context, p);
}

void run(qb_int_readahead *ra) {
  qb_status st = QB_OK;
  for (;;) {
    int slot;
    {
      std::unique_lock<std::mutex> lock(ra->m);
      ra->room.wait(lock, [ra] { return ra->stop || ra->count < kBlocks; });
      if (ra->stop) {
        st = QB_ERR_INTERNAL;
        break;
      }
      slot = (ra->head + ra->count) % kBlocks;
    }
    if (!ra->data[slot]) {
      ra->data[slot] = static_cast<uint8_t *>(std::malloc(kBlock));
      if (!ra->data[slot]) {
        st = QB_ERR_MEMORY;
        break;
      }
    }
    qb_int_pump &p = ra->pump;
    p.dst = ra->data[slot];
    p.dst_size = kBlock;
    p.dst_pos = 0;
    st = qb_int_pump_run(&p);
    std::lock_guard<std::mutex> lock(ra->m);
    ra->len[slot] = p.dst_pos;
    if (p.dst_pos != 0 && QB_IS_PROGRESS(st)) ra->count += 1;
    if (st != QB_NEED_OUTPUT) {
      ra->done = true;
      ra->last = st;
      ra->ready.notify_one();
      return;
    }
    ra->ready.notify_one();
  }
  std::lock_guard<std::mutex> lock(ra->m);
  ra->done = true;
  ra->last = st;
  ra->ready.notify_one();
}

// The block lent by qb_int_readahead_take comes back to the ring.
void give_back(qb_int_readahead *ra) {
  std::lock_guard<std::mutex> lock(ra->m);
  ra->lent = false;
  ra->pos = 0;
  ra->head = (ra->head + 1) % kBlocks;
  ra->count -= 1;
  ra->room.notify_one();
}

// Lends the head block, waiting at most wait_ms for it.  (Nothing here
// throws: no unwinding path keeps an out-of-line copy of the lock's code.)
qb_status lend(qb_int_readahead *ra, const uint8_t **data, uint64_t *n,
               int32_t wait_ms) noexcept {
  std::unique_lock<std::mutex> lock(ra->m);
  if (ra->count == 0 && !ra->done)
    ra->ready.wait_for(lock, std::chrono::milliseconds(wait_ms),
                       [ra] { return ra->count > 0 || ra->done; });
  if (ra->count == 0) return ra->done ? ra->last : QB_NEED_INPUT;
  // The reader's until the next call: the thread fills other blocks.
  ra->lent = true;
  *data = ra->data[ra->head] + ra->pos;
  *n = ra->len[ra->head] - ra->pos;
  return QB_OK;
}

void ra_free(qb_int_readahead *ra) {
  for (int i = 0; i < kBlocks; ++i) std::free(ra->data[i]);
  delete ra;
}

}  // namespace

extern "C" {

qb_status qb_int_readahead_start(qb_int_readahead **out,
                                 const qb_int_pump *pump) {
  *out = nullptr;
  if (!pump || !pump->stream || pump->flush || pump->write)
    return QB_ERR_INVALID_ARGUMENT;
  qb_int_readahead *ra = new (std::nothrow) qb_int_readahead();
  if (!ra) return QB_ERR_MEMORY;
  ra->pump = *pump;
  ra->refill = pump->refill;
  ra->context = pump->context;
  ra->pump.refill = pump->refill ? ra_refill : nullptr;
  ra->pump.check = ra_check;
  ra->pump.context = ra;
  ra->pump.step = 0;
  try {
    ra->worker = new std::thread([ra] { run(ra); });
  } catch (...) {
    ra->worker = nullptr;
  }
  if (!ra->worker) {
    ra_free(ra);
    return QB_ERR_MEMORY;
  }
  *out = ra;
  return QB_OK;
}

qb_status qb_int_readahead_read(qb_int_readahead *ra, uint8_t *dst,
                                uint64_t n, uint64_t *got, int32_t wait_ms) {
  *got = 0;
  if (ra->lent) give_back(ra);
  for (;;) {
    int b;
    uint64_t k, at;
    {
      std::unique_lock<std::mutex> lock(ra->m);
      if (ra->count == 0) {
        if (ra->done) return *got != 0 ? QB_OK : ra->last;
        if (*got != 0) return QB_OK;
        if (!ra->ready.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [ra] { return ra->count > 0 || ra->done; }))
          return QB_NEED_INPUT;
        continue;
      }
      b = ra->head;
      at = ra->pos;
      k = ra->len[b] - at;
      if (k > n - *got) k = n - *got;
    }
    // The head block is the reader's until it is given back: the copy runs
    // without the lock.
    std::memcpy(dst + *got, ra->data[b] + at, static_cast<size_t>(k));
    *got += k;
    {
      std::lock_guard<std::mutex> lock(ra->m);
      ra->pos = at + k;
      if (ra->pos == ra->len[b]) {
        ra->pos = 0;
        ra->head = (ra->head + 1) % kBlocks;
        ra->count -= 1;
        ra->room.notify_one();
      }
    }
    if (*got == n) return QB_OK;
  }
}

qb_status qb_int_readahead_take(qb_int_readahead *ra, const uint8_t **data,
                                uint64_t *n, int32_t wait_ms) {
  *data = nullptr;
  *n = 0;
  if (ra->lent) give_back(ra);
  return lend(ra, data, n, wait_ms);
}

void qb_int_readahead_stop(qb_int_readahead *ra) {
  if (!ra) return;
  {
    std::lock_guard<std::mutex> lock(ra->m);
    ra->stop = true;
    ra->room.notify_one();
  }
  ra->worker->join();
  delete ra->worker;
  ra_free(ra);
}

}  // extern "C"
