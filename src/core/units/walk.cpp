// Walking the frames or members of compressed data with the codec's unit
// reader, for header inspection: where each unit starts, what it declares,
// and where the data the codec reads ends; over bytes in memory, or over a
// source read at offsets (a file), a few bytes or a slice at a time.
#include <cstring>

#include "core/units/reader.h"
#include "core/quibra_int.h"

namespace {

// The one walk: `unit(pos, left, info)` reads the unit at pos,
// `follows(pos, left)` says whether another begins there.
template <typename Unit, typename Follows>
qb_status walk(const qb_int_inspector *inspector, uint64_t size, Unit unit,
               Follows follows, qb_int_unit_visit visit, void *context,
               uint64_t *data_end) {
  *data_end = 0;
  uint64_t pos = 0;
  while (pos < size) {
    qb_int_unit_info info;
    const uint64_t left = size - pos;
    if (inspector) {
      const qb_status s = unit(pos, left, &info);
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
        !follows(pos, size - pos))
      break;
  }
  return QB_OK;
}

}  // namespace

extern "C" qb_status qb_int_inspect_walk(uint32_t codec_id,
                                         const uint8_t *data, uint64_t size,
                                         qb_int_unit_visit visit,
                                         void *context, uint64_t *data_end) {
  if (!visit || !data_end || (!data && size)) return QB_ERR_INVALID_ARGUMENT;
  const qb_int_inspector *inspector = qb_int_inspector_for(codec_id);
  return walk(
      inspector, size,
      [&](uint64_t pos, uint64_t left, qb_int_unit_info *info) {
        return inspector->inspect(data + pos, left, info);
      },
      [&](uint64_t pos, uint64_t left) {
        return inspector->starts_unit(data + pos, left) != 0;
      },
      visit, context, data_end);
}

extern "C" qb_status qb_int_inspect_walk_source(uint32_t codec_id,
                                                const qb_int_source *s,
                                                qb_int_unit_visit visit,
                                                void *context,
                                                uint64_t *data_end) {
  if (!visit || !data_end || !s) return QB_ERR_INVALID_ARGUMENT;
  const qb_int_inspector *inspector = qb_int_inspector_for(codec_id);
  if (inspector && !inspector->inspect_at) inspector = nullptr;
  return walk(
      inspector, s->size,
      [&](uint64_t pos, uint64_t left, qb_int_unit_info *info) {
        return inspector->inspect_at(s, pos, left, info);
      },
      [&](uint64_t pos, uint64_t left) {
        uint8_t head[16];
        const uint64_t n = left < sizeof head ? left : sizeof head;
        return s->read(s->context, pos, head, n) == QB_OK &&
               inspector->starts_unit(head, n) != 0;
      },
      visit, context, data_end);
}
