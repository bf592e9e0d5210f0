#!/usr/bin/env bash
# Builds libzstd VERSION from Debian's source package as a static library
# (position-independent, multithreaded, without the legacy formats, its
# symbols hidden) with its headers and pkg-config file under DIR/zstd-VERSION,
# once: a finished build is reused.  The source package's files are checked
# against the SHA-256 sums below.  Prints the prefix on its last line.
# Usage: tools/build-zstd.sh DIR VERSION
#
#   1.5.7  trixie    the oldest release that refuses the malformed frames of
#                    tests/testthat/test-zstd-defects.R; built when the
#                    system's library is older (tools/sound-deps.sh)
#   1.5.4  bookworm  the version of Debian 12, kept to compare against
#   1.4.8  bullseye  the oldest version quibra supports (make test-native-old-zstd)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "${1:?usage: $0 DIR VERSION}" && cd "$1" && pwd)
version=${2:?usage: $0 DIR VERSION}
case "$version" in
  1.5.7) suite=trixie debian_version=1.5.7+dfsg-1
         sums="0c092ef267edce57ba7f3f2645c861f72eaf5e76273c6c3632869423464b90a5
               5e88424d919941291f79e1bfada6cb1a6f748671d9de7d4b7d931f361f183a15" ;;
  1.5.4) suite=bookworm debian_version=1.5.4+dfsg2-5
         sums="8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953
               82ce911445772861d0838bd4545f93bc50658bc7f3cefdb17a307dfb8ffca5d8" ;;
  1.4.8) suite=bullseye debian_version=1.4.8+dfsg-2.1
         sums="1e8ce5c4880a6d5bd8d3186e4186607dd19b64fc98a3877fc13aeefd566d67c5
               cba8544590e59303277e3af2bb260fed32723a1084c9f4928956deca2c80032c" ;;
  *) echo "no Debian source package of libzstd $version is known here" >&2; exit 1 ;;
esac
prefix=$dir/zstd-$version
jobs=${JOBS:-2}

if [ -f "$prefix/lib/pkgconfig/libzstd.pc" ] && [ -f "$prefix/lib/libzstd.a" ]; then
  echo "libzstd $version already built in $prefix" >&2
  echo "$prefix"
  exit 0
fi

# shellcheck disable=SC2086
tree=$("$root/tools/debian-source.sh" "$dir" "$suite" "libzstd=$debian_version" $sums | tail -n 1)
log=$dir/zstd-$version-build.log
# Hidden symbols: a package that links the library exports none of them.
flags="-fPIC -DZSTD_MULTITHREAD -pthread -fvisibility=hidden -DZSTDLIB_VISIBLE= -DZSTDERRORLIB_VISIBLE= -DZDICTLIB_VISIBLE= -DZSTDLIB_VISIBILITY="
{ make -C "$tree/lib" -j "$jobs" libzstd.a ZSTD_LEGACY_SUPPORT=0 MOREFLAGS="$flags" &&
  make -C "$tree/lib" install-static install-includes install-pc PREFIX="$prefix" \
    ZSTD_LEGACY_SUPPORT=0 MOREFLAGS="$flags"; } > "$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
# The static library needs the thread library wherever it is linked.
sed -i -e 's/^Libs: \(.*\)$/Libs: \1 -pthread/' "$prefix/lib/pkgconfig/libzstd.pc"
rm -rf "$(dirname "$tree")"
echo "libzstd $version installed in $prefix" >&2
echo "$prefix"
