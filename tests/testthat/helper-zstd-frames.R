# zstd frames written byte by byte from the format description, for the
# decoder cases that some libzstd releases get wrong (the same frames as
# tests/native/helpers/zstd_frames.h).  No frame declares its content size
# or carries a checksum (1 KiB window).

# Frame header, a raw block holding `raw` when not empty, and a last,
# compressed block holding `body`.
zstd_frame <- function(raw, body) {
  block <- function(last, type, content) {
    h <- last + type * 2 + length(content) * 8
    c(as.raw(c(h %% 256, (h %/% 256) %% 256, h %/% 65536)), content)
  }
  c(as.raw(c(0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00)),
    if (length(raw)) block(0, 0, raw), block(1, 2, body))
}

# A raw literals section of up to 31 bytes.
zstd_raw_literals <- function(lit) c(as.raw(length(lit) * 8), lit)

# A Huffman-compressed literals section of one 16-byte stream declaring
# `regenerated` literals (127 is what the stream holds).  The tree lists one
# weight (symbol 0, weight 1); symbol 1 takes the remaining weight 1, so both
# codes are one bit, read from the top of the last byte down below the
# marker bit: 0,0,0,0,1,1,1 then 0,0,0,0,1,1,1,1 fifteen times.
zstd_huff_literals <- function(regenerated) {
  h <- 2 + regenerated * 16 + (2 + 16) * 16384
  c(as.raw(c(h %% 256, (h %/% 256) %% 256, h %/% 65536, 0x80, 0x10)),
    as.raw(c(rep(0x0F, 15), 0x87)))
}
zstd_huff_symbols <- as.raw(c(0, 0, 0, 0, 1, 1, 1, rep(c(0, 0, 0, 0, 1, 1, 1, 1), 15)))

# name, frame, and the content of a valid frame (NULL: must be an error).
zstd_defect_cases <- function() {
  abcd <- charToRaw("abcd")
  # Every symbol in RLE mode: one sequence of literal length 0, match length
  # 3, offset code 1 with extra bit 1 (offset value 3), which after zero
  # literals means repeat offset 1 minus one: 0.
  offset_zero <- as.raw(c(0x01, 0x54, 0x00, 0x01, 0x00, 0x03))
  list(
    list(name = "a sequence with offset 0",
         frame = zstd_frame(abcd, c(zstd_raw_literals(abcd), offset_zero)),
         content = NULL),
    list(name = "a Huffman stream that ends before the declared literals",
         frame = zstd_frame(raw(), c(zstd_huff_literals(128), as.raw(0))),
         content = NULL),
    list(name = "bytes after a sequence count of zero",
         frame = zstd_frame(raw(), c(zstd_raw_literals(abcd), as.raw(c(0x00, 0x54, 0x00, 0x01, 0x00)))),
         content = NULL),
    list(name = "bytes after a two-byte sequence count of zero",
         frame = zstd_frame(raw(), c(zstd_raw_literals(abcd), as.raw(c(0x80, 0x00, 0x54, 0x00, 0x01, 0x00)))),
         content = NULL),
    list(name = "a sequence count of zero written in two bytes",
         frame = zstd_frame(raw(), c(zstd_raw_literals(abcd), as.raw(c(0x80, 0x00)))),
         content = abcd),
    list(name = "a Huffman stream that holds exactly the declared literals",
         frame = zstd_frame(raw(), c(zstd_huff_literals(127), as.raw(0))),
         content = zstd_huff_symbols)
  )
}
