#!/usr/bin/env bash
# Builds liblz4 VERSION from Debian's source package as a static,
# position-independent library (its symbols hidden) with its headers and
# pkg-config file under DIR/lz4-VERSION, once: a finished build is reused.  The source package's
# files are checked against the SHA-256 sums below.  Prints the prefix on its
# last line.
# Usage: tools/build-lz4.sh DIR VERSION
#
#   1.10.0  trixie    a fresh frame context no longer clears 192 KiB: a
#                     1 KiB LZ4 frame costs a third of 1.9.4's CPU time
#   1.9.4   bookworm  the version of Debian 12, kept to compare against
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "${1:?usage: $0 DIR VERSION}" && cd "$1" && pwd)
version=${2:?usage: $0 DIR VERSION}
case "$version" in
  1.10.0) suite=trixie debian_version=1.10.0-4
          sums="537512904744b35e232912055ccf8ec66d768639ff3abe5788d90d792ec5f48b
                8d276c3254182c2c9cf319b9a6504cf257c56b441f37d3db8ad97d33d46a0911" ;;
  1.9.4)  suite=bookworm debian_version=1.9.4-1
          sums="0b0e3aa07c8c063ddf40b082bdf7e37a1562bda40a0ff5272957f3e987e0e54b
                47ceec5b95f42598f7b9280b03df9659f2ee6852720ec181488e83bd643f0e5f" ;;
  *) echo "no Debian source package of liblz4 $version is known here" >&2; exit 1 ;;
esac
prefix=$dir/lz4-$version
jobs=${JOBS:-2}

if [ -f "$prefix/lib/pkgconfig/liblz4.pc" ] && [ -f "$prefix/lib/liblz4.a" ]; then
  echo "liblz4 $version already built in $prefix" >&2
  echo "$prefix"
  exit 0
fi

# shellcheck disable=SC2086
tree=$("$root/tools/debian-source.sh" "$dir" "$suite" "lz4=$debian_version" $sums | tail -n 1)
log=$dir/lz4-$version-build.log
make -C "$tree/lib" -j "$jobs" install PREFIX="$prefix" BUILD_SHARED=no \
  CFLAGS="-O3 -fPIC -fvisibility=hidden -DLZ4LIB_VISIBILITY= -DLZ4FLIB_VISIBILITY=" > "$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
rm -rf "$(dirname "$tree")"
echo "liblz4 $version installed in $prefix" >&2
echo "$prefix"
