// Walking the frames or members of compressed data with the codec's unit
// reader, for header inspection: where each unit starts, what it declares,
// and where the data the codec reads ends; over bytes in memory, or over a
// source read at offsets (a file), a few bytes or a slice at a time.
#include <cstring>

#include "inspect.h"
#include "quibra_int.h"

extern "C" qb_status qb_int_inspect_walk(uint32_t codec_id,
                                         const uint8_t *data, uint64_t size,
                                         qb_int_unit_visit visit,
                                         void *context, uint64_t *data_end) {
  if (!visit || !data_end || (!data && size)) return QB_ERR_INVALID_ARGUMENT;
  *data_end = 0;
  const qb_int_inspector *inspector = qb_int_inspector_for(codec_id);
  uint64_t pos = 0;
  while (pos < size) {
    qb_int_unit_info info;
    const uint8_t *at = data + pos;
    const uint64_t left = size - pos;
    if (inspector) {
      const qb_status s = inspector->inspect(at, left, &info);
      if (s != QB_OK) return s;
    } else {
      // A codec without a container: the whole input is one unit that
      // declares nothing.
      std::memset(&info, 0, sizeof info);
      info.kind = QB_INT_UNIT_OTHER;
      info.complete = 1;
      info.size = left;
      info.block_checksum = -1;
      info.content_checksum = -1;
    }
    const qb_status s = visit(context, pos, &info);
    if (s != QB_OK) return s;
    if (!info.complete || info.size == 0) break;
    pos += info.size;
    *data_end = pos;
    if (!inspector || !inspector->starts_unit || pos == size ||
        !inspector->starts_unit(data + pos, size - pos))
      break;
  }
  return QB_OK;
}

extern "C" qb_status qb_int_inspect_walk_source(uint32_t codec_id,
                                                const qb_int_source *s,
                                                qb_int_unit_visit visit,
                                                void *context,
                                                uint64_t *data_end) {
  if (!visit || !data_end || !s) return QB_ERR_INVALID_ARGUMENT;
  *data_end = 0;
  const qb_int_inspector *inspector = qb_int_inspector_for(codec_id);
  uint64_t pos = 0;
  while (pos < s->size) {
    qb_int_unit_info info;
    const uint64_t left = s->size - pos;
    if (inspector && inspector->inspect_at) {
      const qb_status st = inspector->inspect_at(s, pos, left, &info);
      if (st != QB_OK) return st;
    } else {
      std::memset(&info, 0, sizeof info);
      info.kind = QB_INT_UNIT_OTHER;
      info.complete = 1;
      info.size = left;
      info.block_checksum = -1;
      info.content_checksum = -1;
    }
    const qb_status st = visit(context, pos, &info);
    if (st != QB_OK) return st;
    if (!info.complete || info.size == 0) break;
    pos += info.size;
    *data_end = pos;
    if (!inspector || !inspector->starts_unit || pos == s->size) break;
    uint8_t head[16];
    const uint64_t n = s->size - pos < sizeof head ? s->size - pos : sizeof head;
    if (s->read(s->context, pos, head, n) != QB_OK ||
        !inspector->starts_unit(head, n))
      break;
  }
  return QB_OK;
}
