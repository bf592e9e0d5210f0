// The codecs of quibra.extra and the small pieces they share.  Nothing here
// includes R's headers: the codecs are plain descriptors of quibra's codec
// contract, registered through quibra's function table by init.cpp (or by
// the native tests, which link quibra's engine directly).
#ifndef QBX_CODECS_H
#define QBX_CODECS_H

#include <quibra.h>

#include <cstddef>
#include <cstdint>

// Codecs outside quibra's declared table take ids from QB_CODEC_USER_MIN.
#define QBX_CODEC_XZ (QB_CODEC_USER_MIN + 0u)
#define QBX_CODEC_BZIP2 (QB_CODEC_USER_MIN + 1u)

// Appended streams are read as one (xz and bzip2 files may be appended
// to); a quibra without the flag just does not offer appending.
#ifdef QB_CODEC_CAN_CONCATENATE
#define QBX_CAN_CONCATENATE QB_CODEC_CAN_CONCATENATE
#else
#define QBX_CAN_CONCATENATE 0u
#endif

// Descriptors, registered in this order.
extern const qb_codec_vtable qbx_brotli_codec;
extern const qb_codec_vtable qbx_snappy_frame_codec;
extern const qb_codec_vtable qbx_snappy_raw_codec;
extern const qb_codec_vtable qbx_xz_codec;
extern const qb_codec_vtable qbx_bzip2_codec;

constexpr int kQbxCodecCount = 5;
extern const qb_codec_vtable *const qbx_codecs[kQbxCodecCount];

// Registers one descriptor through the table.  A codec already registered
// from this very descriptor (the same module loaded before) counts as
// registered: QB_OK.  An id, name or token held by another provider gives
// QB_ERR_INVALID_ARGUMENT, as quibra's own check does.
qb_status qbx_register(const qb_api *api, const qb_codec_vtable *codec);

// CRC-32C (Castagnoli), continued from crc (0 to start); hardware
// instructions where the processor has them.
uint32_t qbx_crc32c(uint32_t crc, const uint8_t *data, size_t n);
// The same without the hardware instruction (for the tests).
uint32_t qbx_crc32c_portable(uint32_t crc, const uint8_t *data, size_t n);

// The checksum stored in framed Snappy streams: CRC-32C rotated and offset
// so that checksums of data holding checksums stay well distributed.
inline uint32_t qbx_masked_crc32c(const uint8_t *data, size_t n) {
  uint32_t crc = qbx_crc32c(0, data, n);
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

// A heap buffer that grows: the codecs gather input in it and stage output
// in it.  Plain memory, released by qbx_buffer_free; zero-filled states hold
// an empty one.
struct QbxBuffer {
  uint8_t *data;
  uint64_t len;  // bytes in use
  uint64_t cap;  // bytes allocated
};

// Makes room for at least `size` bytes (contents kept).  QB_ERR_MEMORY when
// the allocation fails.
qb_status qbx_buffer_reserve(QbxBuffer *b, uint64_t size);
// Appends n bytes, growing by at least doubling; QB_ERR_MEMORY when the
// allocation fails.  Callers check their own ceilings first.
qb_status qbx_buffer_append(QbxBuffer *b, const uint8_t *src, uint64_t n);
void qbx_buffer_free(QbxBuffer *b);

// Staged output: bytes [pos, end) of a buffer still to be handed to the
// caller.  Copies what fits into the window; true when nothing is left.
bool qbx_deliver(const uint8_t *staged, uint64_t *pos, uint64_t *end,
                 qb_io *io);

// After the end of a stream: whether another one begins at io's input.
// `prefix` says whether n bytes (at most sig_len) can begin a stream.
// QB_OK: a stream begins there (its whole signature is at hand); QB_STREAM_END:
// none does, or `concatenated` is 0 (what follows is trailing input);
// QB_NEED_INPUT: too few bytes to tell under QB_RUN or QB_FLUSH, left
// unconsumed for the caller to offer again with what follows them.
qb_status qbx_next_stream(const qb_io *io, int32_t mode, int concatenated,
                          uint64_t sig_len,
                          bool (*prefix)(const uint8_t *p, uint64_t n));

// Stands in for a null pointer when a library is handed an empty buffer.
extern uint8_t qbx_empty[1];

#endif  // QBX_CODECS_H
