#!/usr/bin/env bash
# Runs COMMAND against codec libraries recent enough:
#   libzstd 1.5.7: older releases decode some malformed frames to garbage
#     (offset 0, bytes after a sequence count of zero) and refuse a valid one
#     (tests/testthat/test-zstd-defects.R);
#   liblz4 1.10.0: older releases clear 192 KiB for every new frame context,
#     which triples the cost of a 1 KiB frame.
# When the system's library is older, the newer one is built once into DIR
# (tools/build-zstd.sh, tools/build-lz4.sh) and COMMAND runs with
# PKG_CONFIG_PATH pointing at it, which quibra's configure and the CMake
# builds both follow.  QB_SYSTEM_LIBS=1 keeps the system's libraries.
# Usage: tools/with-sound-deps.sh DIR COMMAND [ARG...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: $0 DIR COMMAND [ARG...]}
shift

# The version number a header declares (0 without the header).
header_version() {
  printf '#include <%s>\n%s\n' "$1" "$2" |
    ${CC:-cc} -E -P -x c - 2>/dev/null | tail -n 1 | tr -dc '0-9()*+ ' | sed 's/^ *$/0/'
}

# use SCRIPT VERSION: builds (or finds) the library and puts it first; on a
# machine where it cannot be built, the system's library stays in use.
use() {
  local prefix
  if prefix=$("$root/tools/$1" "$dir" "$2" | tail -n 1) && [ -d "$prefix" ]; then
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  else
    echo "warning: $1 $2 failed; building against the system's library" >&2
  fi
}

if [ "${QB_SYSTEM_LIBS:-0}" != 1 ]; then
  if [ $(($(header_version zstd.h ZSTD_VERSION_NUMBER))) -lt 10507 ]; then
    use build-zstd.sh 1.5.7
  fi
  if [ $(($(header_version lz4.h LZ4_VERSION_NUMBER))) -lt 11000 ]; then
    use build-lz4.sh 1.10.0
  fi
fi
exec "$@"
