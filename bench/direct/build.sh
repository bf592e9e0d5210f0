#!/usr/bin/env bash
# Builds the benchmarks' direct library calls (direct.c) into OUTDIR/direct.so
# against the libraries the installed package was built with: the flags are
# read from src/Makevars as configure wrote it, or from the install log.
# Usage: bench/direct/build.sh OUTDIR [INSTALL_LOG]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: $0 OUTDIR [INSTALL_LOG]}
log=${2:-$root/build/install.log}
mkdir -p "$out"
libs=$(sed -n 's/^quibra: PKG_LIBS = //p' "$log" | head -n 1)
cppflags=$(sed -n 's/^quibra: PKG_CPPFLAGS = //p' "$log" | head -n 1)
[ -n "$libs" ] || libs="-lz -lzstd -llz4"
defs=""
case " $libs " in *" -ldeflate "*) defs="$defs -DQB_BENCH_LIBDEFLATE" ;; esac
case " $libs " in *" -lisal "*) defs="$defs -DQB_BENCH_ISAL" ;; esac
incs=""
for l in $libs; do
  case $l in -L*/lib) incs="$incs -I${l#-L}/../include" ;; esac
done
rpath=""
for l in $libs; do
  case $l in -L*) rpath="$rpath -Wl,-rpath,${l#-L}" ;; esac
done
cd "$out"
cp "$here/direct.c" direct.c
PKG_CPPFLAGS="$incs $defs" PKG_LIBS="$libs $rpath" \
  R CMD SHLIB -o direct.so direct.c > direct-build.log 2>&1 ||
  { cat direct-build.log; exit 1; }
echo "$out/direct.so"
