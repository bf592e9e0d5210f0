// zstd frames written byte by byte from the format description, for the
// decoder cases that some libzstd releases get wrong.  No frame declares its
// content size or carries a checksum (1 KiB window).
// tests/testthat/helper-zstd-frames.R writes the same frames.
#ifndef QB_TEST_ZSTD_FRAMES_H
#define QB_TEST_ZSTD_FRAMES_H

#include <cstdint>
#include <vector>

namespace qbt {

using ZBytes = std::vector<uint8_t>;

// Frame header (magic, descriptor 0, window descriptor 0), a raw block
// holding `raw` when it is not empty, and a last, compressed block holding
// `body`.
inline ZBytes ZstdFrame(const ZBytes &raw, const ZBytes &body) {
  ZBytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00};
  auto block = [&f](uint32_t last, uint32_t type, const ZBytes &content) {
    const uint32_t h = last | (type << 1) | (static_cast<uint32_t>(content.size()) << 3);
    f.push_back(h & 0xFF);
    f.push_back((h >> 8) & 0xFF);
    f.push_back((h >> 16) & 0xFF);
    f.insert(f.end(), content.begin(), content.end());
  };
  if (!raw.empty()) block(0, 0, raw);
  block(1, 2, body);
  return f;
}

// A raw literals section of up to 31 bytes.
inline ZBytes ZstdRawLiterals(const ZBytes &lit) {
  ZBytes s = {static_cast<uint8_t>(lit.size() << 3)};
  s.insert(s.end(), lit.begin(), lit.end());
  return s;
}

// One Huffman stream of the two-symbol tree below: `bits` one-bit codes,
// read from the top of the last byte down; the marker bit sits above them.
// Holds 8 * bytes - 1 symbols: 0,0,0,0,1,1,1, then 0,0,0,0,1,1,1,1 repeated.
inline ZBytes ZstdHuffStream(int bytes) {
  ZBytes s(bytes, 0x0F);
  s.back() = 0x87;
  return s;
}

// The literals those streams decode to.
inline ZBytes ZstdHuffStreamSymbols(int bytes) {
  ZBytes out = {0, 0, 0, 0, 1, 1, 1};
  for (int i = 1; i < bytes; ++i) out.insert(out.end(), {0, 0, 0, 0, 1, 1, 1, 1});
  return out;
}

// A Huffman-compressed literals section of one 16-byte stream declaring
// `regenerated` literals: 127 is exactly what the stream holds, more makes it
// end early.  The tree lists one weight directly (symbol 0, weight 1); symbol
// 1 takes the remaining weight 1, so both codes are one bit long.
inline ZBytes ZstdHuffLiterals(uint32_t regenerated) {
  const uint32_t compressed = 2 + 16;
  const uint32_t h = 2u | (regenerated << 4) | (compressed << 14);
  ZBytes s = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
              static_cast<uint8_t>(h >> 16), 0x80, 0x10};
  const ZBytes st = ZstdHuffStream(16);
  s.insert(s.end(), st.begin(), st.end());
  return s;
}

struct ZstdDefectCase {
  const char *name;
  ZBytes frame;
  bool valid;
  ZBytes content;  // the decoded bytes of a valid frame
};

inline std::vector<ZstdDefectCase> ZstdDefectCases() {
  const ZBytes abcd = {'a', 'b', 'c', 'd'};
  auto cat = [](ZBytes a, const ZBytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Sequences with every symbol in RLE mode: one sequence of literal length
  // 0, match length 3 and offset code 1 with extra bit 1 (offset value 3):
  // after zero literals that means repeat offset 1 minus one, which is 0.
  // The raw block before it gives the match bytes to (wrongly) copy.
  const ZBytes offset_zero = {0x01, 0x54, 0x00, 0x01, 0x00, 0x03};
  const ZBytes none;
  return {
      {"a sequence with offset 0",
       ZstdFrame(abcd, cat(ZstdRawLiterals(abcd), offset_zero)), false, {}},
      {"a Huffman stream that ends before the declared literals",
       ZstdFrame(none, cat(ZstdHuffLiterals(128), {0x00})), false, {}},
      {"bytes after a sequence count of zero",
       ZstdFrame(none, cat(ZstdRawLiterals(abcd), {0x00, 0x54, 0x00, 0x01, 0x00})),
       false, {}},
      {"bytes after a two-byte sequence count of zero",
       ZstdFrame(none, cat(ZstdRawLiterals(abcd), {0x80, 0x00, 0x54, 0x00, 0x01, 0x00})),
       false, {}},
      {"a sequence count of zero written in two bytes",
       ZstdFrame(none, cat(ZstdRawLiterals(abcd), {0x80, 0x00})), true, abcd},
      {"a Huffman stream that holds exactly the declared literals",
       ZstdFrame(none, cat(ZstdHuffLiterals(127), {0x00})), true,
       ZstdHuffStreamSymbols(16)},
  };
}

}  // namespace qbt

#endif
