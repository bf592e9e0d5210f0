#!/usr/bin/env bash
# Fetches and unpacks a Debian source package (upstream tarball plus Debian's
# patches) through an apt configuration of its own under DIR/apt: the
# system's apt sources are not changed.  The mirror is the one the machine's
# own apt sources name (DEBIAN_MIRROR overrides it).
#
# Usage: tools/debian-source.sh DIR SUITE PACKAGE=VERSION [SHA256...]
#   Prints the unpacked tree's path on its last line.  Every file is checked
#   against the SHA-256 sum of apt's signed index; files named by the SHA256
#   arguments (the sums a build script pins) must match one of them as well.
set -euo pipefail

dir=$(mkdir -p "${1:?usage: $0 DIR SUITE PACKAGE=VERSION [SHA256...]}" && cd "$1" && pwd)
suite=${2:?suite}
wanted=${3:?PACKAGE=VERSION}
shift 3
pinned=("$@")
package=${wanted%%=*}
version=${wanted#*=}

# The first Debian mirror in the machine's apt sources (one-line .list files
# and deb822 .sources files), leaving out the security archive.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk '
      /^[[:space:]]*#/ { next }
      /^deb(-src)?[[:space:]]/ {
        for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i, $(i + 1); break }
        next
      }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { suites = $2 }
      /^[[:space:]]*$/ { if (uri != "") print uri, suites; uri = ""; suites = "" }
      END { if (uri != "") print uri, suites }
    ' "$f"
  done | awk '$2 !~ /security/ && $2 ~ /^(buster|bullseye|bookworm|trixie|forky|sid|stable|testing|unstable)/ { print $1; exit }'
}

mirror=${DEBIAN_MIRROR:-$(debian_mirror)}
if [ -z "$mirror" ]; then
  echo "no Debian mirror in the apt sources; set DEBIAN_MIRROR" >&2
  exit 1
fi

apt=$dir/apt-$suite
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
  > "$apt/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt/sources.list"
      -o "Dir::Etc::SourceParts=$apt/none"
      -o "Dir::State::Lists=$apt/lists"
      -o "Dir::Cache=$apt/cache"
      -o "Debug::NoLocking=1")
if [ ! -f "$apt/updated" ]; then
  apt-get -qq "${opts[@]}" update >&2
  touch "$apt/updated"
fi

src=$dir/src-$package-$version
rm -rf "$src"
mkdir -p "$src"
apt-get -qq "${opts[@]}" source --print-uris "$package=$version" 2>/dev/null |
  grep "^'" > "$src/uris" || { echo "$package $version is not in $suite" >&2; exit 1; }
while read -r url file _ sum; do
  url=${url//\'/}
  sum=${sum#SHA256:}
  case "$file" in *.dsc|*.asc) continue ;; esac
  curl -fsSL -o "$src/$file" "$url"
  echo "$sum  $src/$file" | sha256sum -c --quiet - >&2
  if [ ${#pinned[@]} -gt 0 ] && [[ " ${pinned[*]} " != *" $sum "* ]]; then
    echo "$file: SHA-256 $sum is not the one expected" >&2
    exit 1
  fi
done < "$src/uris"

upstream=${version%-*}
upstream=${upstream#*:}
tar -xf "$src"/*.orig.tar.* -C "$src"
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if ls "$src"/*.debian.tar.* > /dev/null 2>&1; then
  tar -xf "$src"/*.debian.tar.* -C "$tree"
  if [ -f "$tree/debian/patches/series" ]; then
    while read -r patch _; do
      case "$patch" in ''|'#'*) continue ;; esac
      patch -d "$tree" -p1 -s --forward < "$tree/debian/patches/$patch" >&2
    done < "$tree/debian/patches/series"
  fi
fi
echo "$package $version ($upstream) from $suite unpacked" >&2
echo "$tree"
