#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets with the real gzip, zstd and lz4
# programs (and pigz for zlib, when present).  Seeds are build products: they
# are made afresh into OUTDIR and never committed.
#
# Usage: tests/fuzz/make-seeds.sh OUTDIR
# Creates OUTDIR/fuzz_decode, OUTDIR/fuzz_roundtrip, OUTDIR/fuzz_sniff_gzip_header.
set -euo pipefail

out=${1:?usage: make-seeds.sh OUTDIR}
rm -rf "$out"
mkdir -p "$out/fuzz_decode" "$out/fuzz_roundtrip" "$out/fuzz_sniff_gzip_header"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Payloads: empty, short, text, numbers, zeros, pseudo-random bytes.
: > "$work/p-empty"
printf 'hello\n' > "$work/p-hello"
for i in $(seq 1 40); do echo "the quick brown fox jumps over the lazy dog $i"; done > "$work/p-text"
seq 1 600 > "$work/p-numbers"
head -c 4096 /dev/zero > "$work/p-zeros"
awk 'BEGIN { srand(7); for (i = 0; i < 1500; i++) printf "%c", int(rand() * 256) }' \
  LC_ALL=C > "$work/p-random" 2>/dev/null || head -c 1500 /dev/urandom > "$work/p-random"

# Codec indexes of the fuzz inputs (order of the built-in table).
IDX_IDENTITY=0 IDX_RAW=1 IDX_ZLIB=2 IDX_GZIP=3 IDX_ZSTD=4 IDX_LZ4F=5 IDX_LZ4B=6

# LZ4 block: the first block of an LZ4 frame made with independent blocks,
# when it is stored compressed.
lz4_first_block() {
  local f=$1 flg pos size
  flg=$(od -An -tu1 -j4 -N1 "$f" | tr -d ' ')
  pos=7
  if (( flg & 8 )); then pos=$((pos + 8)); fi
  size=$(od -An -tu4 -j"$pos" -N4 "$f" | tr -d ' ')
  if (( size == 0 || size >= 2147483648 )); then return 1; fi
  tail -c +$((pos + 5)) "$f" | head -c "$size"
}

n=0
add_stream() {  # codec-index file
  local idx=$1 f=$2 seed
  n=$((n + 1))
  cp "$f" "$out/fuzz_sniff_gzip_header/s$n"
  # whole data, no limits; both trailing flags; a small output limit;
  # a ratio limit; byte-by-byte chunks and one-byte windows.
  seed=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) 7 $((n * 3 & 255)) 1)
  { printf "\\x$(printf %02x "$idx")\\x00\\x00\\x00\\x00\\x00\\x00\\x00$seed"; cat "$f"; } > "$out/fuzz_decode/d$n-plain"
  { printf "\\x$(printf %02x "$idx")\\x03\\x00\\x00\\x00\\x00\\x00\\x00$seed"; cat "$f"; } > "$out/fuzz_decode/d$n-strict"
  { printf "\\x$(printf %02x "$idx")\\x03\\x01\\x64\\x00\\x00\\x00\\x00$seed"; cat "$f"; } > "$out/fuzz_decode/d$n-limit"
  { printf "\\x$(printf %02x "$idx")\\x03\\x00\\x00\\x00\\x04\\x00\\x00$seed"; cat "$f"; } > "$out/fuzz_decode/d$n-ratio"
  { printf "\\x$(printf %02x "$idx")\\x07\\x08\\x00\\x00\\x00\\x00\\x01$seed"; cat "$f"; } > "$out/fuzz_decode/d$n-expected"
}

for p in "$work"/p-*; do
  name=$(basename "$p")
  # Round trip: every codec, default level and level picks.
  for idx in 0 1 2 3 4 5 6; do
    { printf "\\x$(printf %02x $idx)\\x80\\x00\\x00\\x01\\x02\\x03\\x00"; cat "$p"; } > "$out/fuzz_roundtrip/r$idx-$name"
    { printf "\\x$(printf %02x $idx)\\x00\\x01\\x05\\x06\\x07\\x08\\x03"; cat "$p"; } > "$out/fuzz_roundtrip/r$idx-top-$name"
  done
  # With the round trip's dictionary: zstd and lz4-block, default and top
  # (high-compression) levels.
  for idx in $IDX_ZSTD $IDX_LZ4B; do
    { printf "\\x$(printf %02x $idx)\\x80\\x00\\x00\\x01\\x02\\x03\\x04"; cat "$p"; } > "$out/fuzz_roundtrip/r$idx-dict-$name"
    { printf "\\x$(printf %02x $idx)\\x00\\x03\\x05\\x06\\x07\\x08\\x07"; cat "$p"; } > "$out/fuzz_roundtrip/r$idx-dict-top-$name"
  done
  add_stream $IDX_IDENTITY "$p"

  gzip -n -c "$p" > "$work/$name.gz"
  add_stream $IDX_GZIP "$work/$name.gz"
  # Raw deflate: the body of a gzip member without header (10) and trailer (8).
  size=$(stat -c %s "$work/$name.gz")
  head -c $((size - 8)) "$work/$name.gz" | tail -c +11 > "$work/$name.raw"
  add_stream $IDX_RAW "$work/$name.raw"
  cp "$p" "$work/named-file.txt"
  gzip -9 -c "$work/named-file.txt" > "$work/$name.named.gz"
  add_stream $IDX_GZIP "$work/$name.named.gz"
  cat "$work/$name.gz" "$work/$name.gz" > "$work/$name.two.gz"
  add_stream $IDX_GZIP "$work/$name.two.gz"
  if command -v pigz > /dev/null; then
    pigz -z -c "$p" > "$work/$name.zz"
    add_stream $IDX_ZLIB "$work/$name.zz"
    pigz -c --comment "seed comment" "$p" > "$work/$name.comment.gz" 2>/dev/null &&
      add_stream $IDX_GZIP "$work/$name.comment.gz"
  fi

  zstd -q -c "$p" > "$work/$name.zst"
  add_stream $IDX_ZSTD "$work/$name.zst"
  zstd -q -c --no-check < "$p" > "$work/$name.nocheck.zst"
  add_stream $IDX_ZSTD "$work/$name.nocheck.zst"
  cat "$work/$name.zst" "$work/$name.nocheck.zst" > "$work/$name.two.zst"
  add_stream $IDX_ZSTD "$work/$name.two.zst"
  { printf '\x50\x2a\x4d\x18\x04\x00\x00\x00skip'; cat "$work/$name.zst"; } > "$work/$name.skip.zst"
  add_stream $IDX_ZSTD "$work/$name.skip.zst"

  lz4 -q -c "$p" > "$work/$name.lz4"
  add_stream $IDX_LZ4F "$work/$name.lz4"
  lz4 -q -c --content-size -BX -BD "$p" > "$work/$name.cs.lz4"
  add_stream $IDX_LZ4F "$work/$name.cs.lz4"
  lz4 -q -c --no-frame-crc < "$p" > "$work/$name.nocrc.lz4"
  add_stream $IDX_LZ4F "$work/$name.nocrc.lz4"
  lz4 -q -c -l "$p" > "$work/$name.legacy.lz4"
  add_stream $IDX_LZ4F "$work/$name.legacy.lz4"
  { printf '\x5f\x2a\x4d\x18\x02\x00\x00\x00sk'; cat "$work/$name.lz4"; } > "$work/$name.skip.lz4"
  add_stream $IDX_LZ4F "$work/$name.skip.lz4"
  if lz4 -q -c -BI -B4 "$p" > "$work/$name.bi.lz4" &&
     lz4_first_block "$work/$name.bi.lz4" > "$work/$name.block" 2>/dev/null; then
    add_stream $IDX_LZ4B "$work/$name.block"
  fi
done
# Frames of zstd -D with the dictionary fuzz_decode loads (bit 5 of the
# second header byte), alone and concatenated with a frame without one.
fixtures=$(cd "$(dirname "$0")/../testthat/fixtures/dict" && pwd)
for f in "$fixtures"/cli-50[1-3].zst; do
  name=$(basename "$f" .zst)
  { printf '\x04\x23\x00\x00\x00\x00\x00\x00\x11\x07\x05\x01'; cat "$f"; } > "$out/fuzz_decode/dict-$name"
  { printf '\x04\x23\x00\x00\x00\x00\x00\x00\x21\x07\x09\x01'; cat "$f" "$work/p-hello.zst"; } > "$out/fuzz_decode/dict-two-$name"
done
# LZ4 blocks whose history is that dictionary's bytes (lz4-block takes the
# first dictionary of bit 5): made by python3-lz4 (fixtures), and the first
# block of a frame of lz4 -D; without and with the expected size.
for f in "$fixtures"/lz4-cli-50[1-3].lz4b; do
  name=$(basename "$f" .lz4b)
  { printf '\x06\x20\x00\x00\x00\x00\x00\x00\x13\x07\x05\x01'; cat "$f"; } > "$out/fuzz_decode/dict-$name"
  { printf '\x06\x24\x08\x00\x00\x00\x00\x01\x23\x07\x09\x01'; cat "$f"; } > "$out/fuzz_decode/dict-sized-$name"
done
if lz4 -q -c -BI -D "$fixtures/zstd-cli.dict" "$work/p-text" > "$work/dict-text.lz4" &&
   lz4_first_block "$work/dict-text.lz4" > "$work/dict-text.block" 2>/dev/null; then
  { printf '\x06\x20\x00\x00\x00\x00\x00\x00\x31\x07\x05\x01'; cat "$work/dict-text.block"; } > "$out/fuzz_decode/dict-lz4-cli-text"
fi
echo "seeds: $(ls "$out/fuzz_decode" | wc -l) decode, $(ls "$out/fuzz_roundtrip" | wc -l) round trip, $(ls "$out/fuzz_sniff_gzip_header" | wc -l) detection"
