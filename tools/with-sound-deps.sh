#!/usr/bin/env bash
# Runs COMMAND against a libzstd that refuses malformed frames.  libzstd
# releases before 1.5.7 decode some of them to garbage (offset 0, bytes after
# a sequence count of zero) and refuse a valid one (tests/testthat/
# test-zstd-defects.R).  When the system's library is older, 1.5.7 is built
# once into DIR (tools/build-zstd.sh) and COMMAND runs with PKG_CONFIG_PATH
# (CMake builds) and INCLUDE_DIR/LIB_DIR (quibra's configure) pointing at it.
# QB_SYSTEM_ZSTD=1 keeps the system's library whatever its version.
# Usage: tools/with-sound-deps.sh DIR COMMAND [ARG...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: $0 DIR COMMAND [ARG...]}
shift
sound=10507

system_version() {
  printf '#include <zstd.h>\nZSTD_VERSION_NUMBER\n' |
    ${CC:-cc} -E -P -x c - 2>/dev/null | tail -n 1 | tr -dc '0-9()*+ '
}

if [ "${QB_SYSTEM_ZSTD:-0}" != 1 ]; then
  have=$(system_version)
  if [ -z "$have" ] || [ $((have)) -lt "$sound" ]; then
    prefix=$("$root/tools/build-zstd.sh" "$dir" 1.5.7 | tail -n 1)
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
    export INCLUDE_DIR="$prefix/include" LIB_DIR="$prefix/lib"
  fi
fi
exec "$@"
