#!/usr/bin/env bash
# Builds the C one-shot module and runs bench/whole.R.
# Usage: bench/whole.sh RLIB OUT CORPUS [COMPANION_DIRECT_SO]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rlib=$(cd "$1" && pwd)
out=$2
corpus=$3
direct=${4:-}
mkdir -p "$out/whole-oneshot"
cp "$root/bench/whole/oneshot.c" "$out/whole-oneshot/"
(cd "$out/whole-oneshot" &&
  PKG_CPPFLAGS="-I$rlib/quibra/include" R CMD SHLIB -o oneshot.so oneshot.c > build.log 2>&1) ||
  { cat "$out/whole-oneshot/build.log"; exit 1; }
# The companion's direct libbrotli calls, when it and libbrotli are there.
src="$root/companion/quibra.extra/tools/bench-direct.c"
if [ -z "$direct" ] || [ ! -f "$direct" ]; then
  direct=""
  if [ -f "$src" ] && pkg-config --exists libbrotlidec libbrotlienc; then
    cp "$src" "$out/whole-oneshot/"
    (cd "$out/whole-oneshot" &&
      PKG_LIBS="$(pkg-config --libs libbrotlienc libbrotlidec)" \
      PKG_CPPFLAGS="$(pkg-config --cflags libbrotlienc libbrotlidec)" \
      R CMD SHLIB -o direct.so bench-direct.c > direct-build.log 2>&1) &&
      direct="$out/whole-oneshot/direct.so"
  fi
fi
R_LIBS="$rlib" Rscript "$root/bench/whole.R" "$out" "$corpus" "$out/whole-oneshot/oneshot.so" "$direct"
