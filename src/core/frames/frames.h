/*
 * frames/frames.h -- independent frames: the frame pump, the worker jobs, writing and planning,
 * numbered tasks, and frames written in pieces by a stream encoder
 * (prefix qb_int_).  Part of the internal interface: quibra_int.h brings it
 * in where these declarations stand in the order of the subsystems, so this
 * header may be included on its own or through quibra_int.h alike.
 */
#include "core/quibra_int.h"

#ifndef QUIBRA_CORE_FRAMES_H
#define QUIBRA_CORE_FRAMES_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- decoding streams by frames (frames/pump.cpp) ------------------------ */

/* A decoder record with threads > 1 buffers its input, decodes batches of
 * whole independent frames by several workers and hands their output out
 * through the process contract, the next batch decoding (on workers kept
 * for the record) while the caller takes the current one's output: two
 * batches in flight at most, and a batch judged only once every byte
 * before it is handed out.  A process call may return with the next batch
 * at work; closing the record stops it.  The record's own decoder decodes the first
 * frame, is credited with each batch (so that its limits, expected size and
 * end rules judge the whole stream), and takes over for good, from the
 * first byte of a batch, whenever a batch cannot be planned, a frame in it
 * fails, or a limit could be reached: output, totals and statuses are those
 * of one thread (the output before a failure inside a zstd frame may differ
 * by a block, as it does with other input pieces).  Not used with dictionaries, max_ratio (judged on the
 * caller's input slices), without concatenation, or for other codecs. */
typedef struct qb_int_frames_pump qb_int_frames_pump;
/* Puts the workers in front of the record's decoder when they apply (the
 * record has its decoder and has produced nothing yet); takes the bytes the
 * record keeps.  Quietly does nothing otherwise. */
void qb_int_frames_pump_open(qb_int_stream *stream);
/* One process call of the record through the workers.  When the record's
 * decoder has taken over, stream->frames is null on return and the call's
 * remaining input belongs to the ordinary path. */
qb_status qb_int_frames_pump_process(qb_int_stream *stream, qb_io *io,
                                     int32_t mode);
/* Stops the workers and frees everything (never fails). */
void qb_int_frames_pump_free(qb_int_stream *stream);
/* The output of a decoded batch not yet handed out that lies in one piece
 * at its place: *n bytes at *p (0 when none), valid until the next call on
 * the record.  A caller that writes them out itself, instead of having them
 * copied by a process call, counts them with qb_int_frames_pump_skip. */
void qb_int_frames_pump_peek(qb_int_stream *stream, const uint8_t **p,
                             uint64_t *n);
/* Counts the first n bytes of what qb_int_frames_pump_peek gave as handed
 * out. */
void qb_int_frames_pump_skip(qb_int_stream *stream, uint64_t n);
/* Counts bytes as output of the decoder that it never produced (a batch
 * decoded by the workers). */
void qb_int_decoder_credit_output(qb_decoder *dec, uint64_t bytes);

/* Whether the zstd adapter uses the library's experimental API (the library
 * found at run time is the version built against); the test hook forces the
 * stable API (1) or restores the check (0), returning the previous setting. */
int32_t qb_int_zstd_experimental(void);
int32_t qb_int_zstd_force_stable(int32_t on);

/* A Zstandard frame header as the adapter reads it (the library's parser or
 * the stable reading of the format, as above): 0 when complete, the bytes
 * needed when more are needed, -1 when it is not a valid header. */
typedef struct qb_int_zstd_header {
  int32_t skippable;
  int32_t size_known;    /* a regular frame declaring its content size */
  uint64_t content_size;
  uint64_t window_size;
  uint64_t header_size;
  uint32_t dict_id;
  int32_t checksum;
} qb_int_zstd_header;
int64_t qb_int_zstd_read_header(const uint8_t *p, uint64_t n,
                                qb_int_zstd_header *out);

/* ---- independent frames (frames/parallel.cpp) ------------------------------------ */

/* Writing an input as independent frames of frame_size input bytes each:
 * zstd frames then a seek table (a skippable frame listing each frame's
 * compressed and decompressed size and checksum), gzip as BGZF members then
 * the empty end member, LZ4 frames declaring their content size.  Decoding
 * an input made of frames whose extents and output sizes are known before
 * decoding (a seek table is not needed: zstd and LZ4 frames that declare
 * their size, BGZF members) by several workers. */
#define QB_INT_BGZF_MAX_INPUT 65280u        /* input bytes of a BGZF member */
#define QB_INT_SEEKABLE_MAX_FRAME 0x40000000u /* input bytes of a zstd frame */
#define QB_INT_SEEKABLE_MAX_FRAMES 0x8000000u
#define QB_INT_SEEK_ENTRY 12u /* bytes of a frame's entry in a seek table */

/* Bytes of a frame's seek entry written with the QB_ENCODE_* `flags`: its
 * sizes, and the low 32 bits of its content checksum unless the frames are
 * written without one (QB_ENCODE_NO_CHECKSUM: 8 bytes, and the table's
 * descriptor says so). */
uint64_t qb_int_seek_entry(uint32_t flags);

typedef struct qb_int_par qb_int_par;

/* QB_ERR_UNSUPPORTED for a codec without independent frames (other than
 * zstd, gzip, lz4-frame); QB_ERR_INVALID_ARGUMENT for 0 or a frame size
 * above the format's largest. */
qb_status qb_int_frames_check(uint32_t codec, uint64_t frame_size);
/* Output room an encode of n bytes needs. */
qb_status qb_int_frames_room(uint32_t codec, int32_t level, uint32_t flags,
                             uint64_t frame_size, uint64_t n, uint64_t *room);
/* Starts `threads` workers encoding src into dst (room bytes, at least
 * qb_int_frames_room), each frame with the QB_ENCODE_* `flags`; null with
 * *status when nothing was started. */
qb_int_par *qb_int_frames_encode_start(uint32_t codec, int32_t level,
                                       uint32_t flags, int32_t threads, uint64_t frame_size,
                                       const uint8_t *src, uint64_t n,
                                       uint8_t *dst, uint64_t room,
                                       qb_status *status);
/* Writes src[0, n) as independent frames into the sink, the bytes
 * qb_int_frames_encode_start writes: an input whose slots would take more
 * than a few hundred MiB is written in batches of frames whose slots take
 * about 64 MiB, each batch's frames appended to the sink (in blocks of
 * kind QB_INT_WHOLE_BLOCK, which must not fail by leaving), so memory
 * grows with the frames written, not with the frames of the input.  tick
 * (optional) runs between slices of waiting and may stop the work with its
 * status or leave: while the call runs *running holds the job, which owns
 * every buffer of the work, so that a tick that leaves gives it up with
 * qb_int_par_cancel; null once the call returns. */
qb_int_whole_result qb_int_frames_encode_whole(
    uint32_t codec, int32_t level, uint32_t flags, int32_t threads,
    uint64_t frame_size,
    const uint8_t *src, uint64_t n, const qb_int_whole_sink *sink,
    const qb_int_tick *tick, qb_int_par **running);
/* Room a batch of frames written in pieces needs: the frames of n bytes
 * without the tail, each slot sized for min(slot_input, frame_size) bytes
 * (slot_input: the stream's input so far, this batch included). */
qb_status qb_int_frames_batch_room(uint32_t codec, int32_t level,
                                   uint32_t flags, uint64_t frame_size, uint64_t n,
                                   uint64_t slot_input, uint64_t *room);
/* As qb_int_frames_encode_start for one batch of a stream's frames: no tail;
 * qb_int_par_end moves the frames together and, for zstd, writes each
 * frame's seek entry (qb_int_seek_entry(flags) bytes) to entries (required
 * for zstd, unused otherwise). */
qb_int_par *qb_int_frames_encode_batch(uint32_t codec, int32_t level,
                                       uint32_t flags, int32_t threads, uint64_t frame_size,
                                       const uint8_t *src, uint64_t n,
                                       uint64_t slot_input, uint8_t *dst,
                                       uint64_t room, uint8_t *entries,
                                       qb_status *status);
/* Whether independent frames may be appended to a file of them: 1 for
 * BGZF (readers go on after an end member) and LZ4 frames, 0 for zstd (the
 * seek table must end the file). */
int32_t qb_int_frames_appendable(uint32_t codec);
/* Writes the codec's tail after `count` frames into dst and returns its
 * size (dst null: the size only): zstd's seek table from the frames' seek
 * entries (qb_int_seek_entry(flags) bytes each; they may already stand at
 * dst + 8), BGZF's empty end member, nothing for LZ4. */
uint64_t qb_int_frames_tail(uint32_t codec, uint32_t flags,
                            const uint8_t *entries,
                            uint64_t count, uint8_t *dst);
/* Whether an input decodes by frames: QB_OK with the output size (and the
 * number of data frames) when it is made of at least two frames of known
 * sizes covering it exactly, under the default trailing and concatenation
 * rules, with the output within the options' limits (max_ratio judged on
 * the whole input) and the expected size; else QB_ERR_UNSUPPORTED (the
 * serial path decodes it and reports what it finds). */
qb_status qb_int_frames_decode_plan(const qb_decoder_options *options,
                                    uint64_t max_window, const uint8_t *src,
                                    uint64_t n, uint64_t *size,
                                    uint64_t *frames, int32_t *unknown);
/* Starts the workers decoding into dst[0, size), size from the plan.  When
 * the plan found zstd frames that do not declare their size (*unknown set,
 * size 0; pzstd writes such frames), dst is not used: the frames decode
 * into room of the job's own at the places their bounds give, and
 * qb_int_par_end reports QB_NEED_OUTPUT with the output size, keeping the
 * job for qb_int_par_copy. */
qb_int_par *qb_int_frames_decode_start(const qb_decoder_options *options,
                                       uint64_t max_window, int32_t threads,
                                       const uint8_t *src, uint64_t n,
                                       uint8_t *dst, uint64_t size,
                                       qb_status *status);
/* The whole-buffer decoding of qb_decompress(threads =): an input of at
 * least two frames of known extents (qb_int_frames_decode_plan) decoded by
 * `threads` workers into the sink, frames that declare their sizes
 * straight into the result.  Frames that do not are placed by their
 * bounds: the last ones decode first, and when their output says that the
 * others fill their bounds (pzstd's do) those decode straight into a
 * result of that size (QB_INT_WHOLE_FIRST); else, or when one of them then
 * comes out short, their output is copied from the places of their bounds
 * into a result of the exact size (QB_INT_WHOLE_EXACT, or
 * QB_INT_WHOLE_AGAIN after a result asked for first) while the pages
 * copied from go back.  QB_ERR_UNSUPPORTED when
 * the input is not planned (or fewer than 2 threads); another failure
 * means a frame failed or memory ran out: the caller decodes the input on
 * its serial path, which reports.  tick and *running as for
 * qb_int_frames_encode_whole; a call of the sink's buffer may leave while
 * *running holds the job. */
qb_int_whole_result qb_int_frames_decode_whole(
    const qb_decoder_options *options, uint64_t max_window, int32_t threads,
    const uint8_t *src, uint64_t n, const qb_int_whole_sink *sink,
    const qb_int_tick *tick, qb_int_par **running);
/* The whole frames at the start of an input held in part (a stream's
 * buffer): the bytes they cover, their data frames, their output size
 * (0 with `unknown` set when some frame does not declare it), and the room
 * their output takes while decoded (the size, or with `unknown` the sum of
 * each frame's bound: its blocks' most output). */
typedef struct qb_int_frames_batch {
  uint64_t covered;
  uint64_t frames;
  uint64_t size;
  uint64_t room;
  int32_t unknown;
} qb_int_frames_batch;
/* Walks src[0, n) from its start while it holds whole frames of known
 * extents (zstd, lz4-frame, BGZF; skippable frames included), judged by
 * `limits` (the decoder's max_output and max_window), taking at most
 * max_frames data frames and max_out bytes of room (0: no cap; the first
 * data frame is always taken): QB_OK with *batch, or
 * QB_ERR_UNSUPPORTED when no data frame starts there. */
qb_status qb_int_frames_batch_plan(uint32_t codec,
                                   const qb_int_whole_limits *limits,
                                   const uint8_t *src, uint64_t n,
                                   uint64_t max_frames, uint64_t max_out,
                                   qb_int_frames_batch *batch);
/* Worker threads kept for a caller's jobs, one job at a time (a stream's
 * batches), so that a batch starts no threads of its own: null when none
 * could start.  Freed (never fails) only when no job of it is running; the
 * threads belong to the process that made them (after a fork the crew is
 * left alone, never freed). */
typedef struct qb_int_crew qb_int_crew;
qb_int_crew *qb_int_crew_new(int32_t threads);
void qb_int_crew_free(qb_int_crew *crew);
/* Starts `threads` workers (or the crew's, when not null) decoding the
 * planned frames of src into dst[0, batch->room): each frame at its place,
 * a frame of unknown size at the start of room for its bound
 * (qb_int_par_end then reports QB_NEED_OUTPUT with the output size, keeping
 * the job for qb_int_par_read).  Null with *status when nothing was
 * started. */
qb_int_par *qb_int_frames_batch_start(uint32_t codec,
                                      const qb_int_whole_limits *limits,
                                      uint64_t out_cap, int32_t threads,
                                      const uint8_t *src,
                                      const qb_int_frames_batch *batch,
                                      uint8_t *dst, qb_int_crew *crew,
                                      qb_status *status);
/* Waits up to ms milliseconds: 1 when every worker has stopped. */
int32_t qb_int_par_wait(qb_int_par *job, uint32_t ms);
/* Waits for every worker in slices of 20 ms, calling the tick's check (if
 * any) between them: QB_OK, or the check's failure with the job cancelled
 * and *job cleared.  The check may also never return: *job is where the
 * caller's cleanup finds the job to stop. */
qb_status qb_int_par_wait_checked(qb_int_par **job, const qb_int_tick *tick);
/* Waits for the workers, frees the job: QB_STREAM_END with the bytes of
 * output (an encode's frames moved together, the tail appended), or the
 * first failure a worker met (a decode then belongs to the serial path);
 * QB_NEED_OUTPUT as above, the job kept. */
qb_status qb_int_par_end(qb_int_par *job, uint64_t *written);
/* Stops the workers after their current frame and frees the job (a
 * cleanup: never fails, calls nothing of R's). */
void qb_int_par_cancel(void *job);
/* Stops the workers, keeping the job's memory for qb_int_par_cancel. */
void qb_int_par_stop(void *job);
/* The output of a job that ended with QB_NEED_OUTPUT, into dst. */
void qb_int_par_copy(qb_int_par *job, uint8_t *dst);
/* Bytes [at, at + n) of that output into dst[0, n). */
void qb_int_par_read(const qb_int_par *job, uint64_t at, uint8_t *dst,
                     uint64_t n);
/* Where byte `at` of that output lies, and in *n how many bytes follow it
 * in one piece (0 past the end). */
const uint8_t *qb_int_par_piece(const qb_int_par *job, uint64_t at,
                                uint64_t *n);

/* Decodes one frame or member of codec (zstd, lz4-frame, gzip) that must
 * give exactly `size` bytes into dst: QB_OK, QB_ERR_INVALID_DATA when it
 * gives another size, or the codec's failure (or the tick's: null for
 * none).  limits null: none.  *state
 * (the codec's whole-buffer state) and *dec (a stream decoder) are made on
 * first use and kept for the next frame; the caller frees them. */
qb_status qb_int_frame_decode(uint32_t codec,
                              const qb_int_whole_limits *limits,
                              const qb_int_tick *tick, void **state,
                              qb_decoder **dec, const uint8_t *src,
                              uint64_t n, uint8_t *dst, uint64_t size);

/* One BGZF member of n bytes (at most QB_INT_BGZF_MAX_INPUT) at a level,
 * written by the deflate adapter into dst (cap bytes: the gzip compress
 * bound of n plus 8): QB_OK with *written, or a failure.  *state is the
 * gzip codec's whole-buffer state, made on first use (the caller frees it
 * through the codec's capabilities). */
qb_status qb_int_bgzf_encode(void **state, int32_t level, const uint8_t *src,
                             uint64_t n, uint8_t *dst, uint64_t cap,
                             uint64_t *written);

/* ---- numbered tasks on worker threads (frames/tasks.cpp) ------------------------ */

/* A task: QB_OK, or a failure that stops the claiming of further tasks. */
typedef qb_status (*qb_int_task_fn)(void *context, uint64_t i);
typedef struct qb_int_tasks qb_int_tasks;

/* Starts up to `threads` workers running tasks 0 .. count-1, claimed in
 * order.  Null with *status QB_ERR_MEMORY when no worker could start. */
qb_int_tasks *qb_int_tasks_start(int32_t threads, uint64_t count,
                                 qb_int_task_fn fn, void *context,
                                 qb_status *status);
/* Waits for the workers to end, calling tick between looks (it may not
 * return: the caller's cleanup then cancels).  QB_OK, or the tick's status
 * (the workers still run: cancel them). */
qb_status qb_int_tasks_wait(qb_int_tasks *tasks, const qb_int_tick *tick);
/* After the wait: frees the tasks; the failure of the lowest task that
 * failed (its number in *failed_at when not null), else QB_OK. */
qb_status qb_int_tasks_end(qb_int_tasks *tasks, uint64_t *failed_at);
/* Stops claiming, waits for the tasks running and frees (null: nothing). */
void qb_int_tasks_cancel(qb_int_tasks *tasks);

/* ---- independent frames written in pieces (frames/encoder.cpp) ---------- */

/* An encoder under the engine's contract whose output is, for any way of
 * cutting the input into calls, the bytes qb_int_frames_encode_start writes
 * for the whole input: the input is cut into frames of exactly frame_size
 * bytes, compressed a batch of up to `threads` frames at a time by the
 * workers of frames/parallel.cpp, and QB_FINISH ends with the codec's tail.
 * Memory: about threads x (frame_size + its bound), plus 12 bytes per zstd
 * frame for the seek table.  Output that does not fit the caller's room is
 * kept for the next calls.  QB_FLUSH acts as QB_RUN (a frame ends only at
 * frame_size bytes, or at the end). */
typedef struct qb_int_frames_enc qb_int_frames_enc;

/* QB_OK with *out; the failure of qb_int_frames_check, or QB_ERR_MEMORY. */
qb_status qb_int_frames_enc_new(qb_int_frames_enc **out, uint32_t codec,
                                int32_t level, uint32_t flags, int32_t threads,
                                uint64_t frame_size);
/* One call.  While the workers compress a batch it waits in slices of
 * 20 ms, calling wait->check (when wait and its check are set) between
 * them: a status other than QB_OK stops the batch and fails the encoder
 * with it; a check that does not return leaves the encoder to
 * qb_int_frames_enc_free or qb_int_frames_enc_abandon. */
qb_status qb_int_frames_enc_process(qb_int_frames_enc *enc, qb_io *io,
                                    int32_t mode, const qb_int_tick *wait);
/* Stops the workers (after their current frame) and frees; null is fine. */
void qb_int_frames_enc_free(qb_int_frames_enc *enc);
/* As qb_int_frames_enc_free, but a batch still at work is stopped and freed
 * by a thread of its own: the caller goes on at once.  Never fails. */
void qb_int_frames_enc_abandon(qb_int_frames_enc *enc);

#ifdef __cplusplus
}
#endif

#endif /* QUIBRA_CORE_FRAMES_H */
