/*
 * interrupt.h -- the one interrupt check of every loop in the R binding that
 * can run long (whole-buffer calls, stream objects, connections, file
 * commands, serialization).
 *
 * A loop keeps a clock and calls qb_r_clock_check between steps.  R is asked
 * for a pending user interrupt (and for its time limits, setTimeLimit())
 * only when a twentieth of a second has passed since the last look, so the
 * check costs a clock read per step, whatever the size of the steps.
 *
 * When R unwinds (an interrupt, a time limit, an error), the caller's
 * cleanup runs first, with R's unwinding held, and the unwinding then goes
 * on: a loop that owns things R cannot free (worker threads to stop, a
 * stream to mark abandoned) passes a cleanup; a loop whose memory all
 * belongs to R objects passes none.
 */
#ifndef QUIBRA_R_INTERRUPT_H
#define QUIBRA_R_INTERRUPT_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qb_r_clock {
  struct timespec last; /* time of the last look (or of the start) */
} qb_r_clock;

/* Runs when R unwinds out of a check; it must not call R. */
typedef void (*qb_r_cleanup_fn)(void *data);

/* Starts the clock: the first look comes 50 ms later. */
void qb_r_clock_start(qb_r_clock *clock);

/* Looks for an interrupt or a time limit when 50 ms have passed since the
 * last look.  Returns when there is none; otherwise does not return: R
 * unwinds, after cleanup(data) when cleanup is not null. */
void qb_r_clock_check(qb_r_clock *clock, qb_r_cleanup_fn cleanup, void *data);

/* Test hook: when n > 0, the n-th look from now (counting every call of
 * qb_r_clock_check, due or not) raises an R error, as an interrupt would
 * unwind; 0 disarms.  Returns the previous setting. */
int64_t qb_r_clock_test_unwind_after(int64_t n);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUIBRA_R_INTERRUPT_H */
