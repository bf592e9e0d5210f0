#!/usr/bin/env bash
# Builds R 4.5 from Debian's source package (r-base, trixie) under DIR once,
# then runs R CMD check --as-cran of quibra and of the companion package with
# it.  The packages those checks need (testthat, knitr, rmarkdown) come from
# Debian's site library.  Logs: DIR/check-quibra.log, DIR/check-companion.log.
# Usage: tools/check-current-r.sh DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "${1:?usage: $0 DIR}" && cd "$1" && pwd)
suite=trixie
debian_version=4.5.0-3
# r-base_4.5.0.orig.tar.gz and r-base_4.5.0-3.debian.tar.xz
sums=(3b33ea113e0d1ddc9793874d5949cec2c7386f66e4abfb1cef9aec22846c3ce1
      acbde33497a5ebffb529d91dd09e98d833c4cd46b8bbbda13143b1e34bc83d4d)
prefix=$dir/r-$debian_version
jobs=${JOBS:-2}
R=$prefix/bin/R

# Rebuilt when an earlier build lacks cairo (the vignettes' figures need it).
if [ -x "$R" ] && ! "$R" -s -e 'quit(status = !capabilities("cairo"))' > /dev/null 2>&1 &&
   [ "${QB_CHECK_VIGNETTES:-1}" = 1 ]; then
  rm -rf "$prefix"
fi
if [ ! -x "$R" ]; then
  tree=$("$root/tools/debian-source.sh" "$dir" "$suite" "r-base=$debian_version" "${sums[@]}" | tail -n 1)
  echo "building R $debian_version in $prefix (several minutes)"
  (cd "$tree" &&
     ./configure --prefix="$prefix" --without-x --without-recommended-packages \
       --with-cairo --disable-java --without-tcltk --enable-R-shlib=no > "$dir/r-configure.log" 2>&1 &&
     make -j "$jobs" > "$dir/r-build.log" 2>&1 &&
     make install > "$dir/r-install.log" 2>&1) ||
    { tail -n 30 "$dir"/r-*.log; exit 1; }
fi
"$R" --version | head -n 1

# The checks run offline: no look-ups in a package registry.
export _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_URLS_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
site=/usr/lib/R/site-library:/usr/share/R/library
lib=$dir/rlib
status=0

# QB_CHECK_VIGNETTES=0 leaves the vignettes out (an R built without cairo).
build_opts=() check_opts=()
if [ "${QB_CHECK_VIGNETTES:-1}" != 1 ]; then
  build_opts=(--no-build-vignettes) check_opts=(--ignore-vignettes)
fi

# check PACKAGE_DIR NAME LOG
#   When the vignettes cannot be rebuilt (Debian 12's knitr and rmarkdown
#   predate R 4.5), the check goes on without them and says so.
check() {
  local work=$dir/check-$2 opts=("${check_opts[@]}")
  rm -rf "$work" && mkdir -p "$work"
  if ! (cd "$work" && R_LIBS="$lib:$site" "$R" CMD build "${build_opts[@]}" "$1" > "$3" 2>&1); then
    echo "$2: the vignettes could not be rebuilt with R 4.5 (see $3); checking without them"
    opts=(--ignore-vignettes)
    (cd "$work" && R_LIBS="$lib:$site" "$R" CMD build --no-build-vignettes "$1" >> "$3" 2>&1) ||
      { status=1; return; }
  fi
  (cd "$work" && R_LIBS="$lib:$site" "$R" CMD check --as-cran --no-manual "${opts[@]}" "$2"_*.tar.gz >> "$3" 2>&1) ||
    status=1
  grep -E "^Status:|(WARNING|ERROR|NOTE)$" "$3" || true
  (cd "$root" && ./cleanup)
}

rm -rf "$lib" && mkdir -p "$lib"
check "$root" quibra "$dir/check-quibra.log"
"$R" CMD INSTALL --no-test-load --library="$lib" "$dir"/check-quibra/quibra_*.tar.gz \
  > "$dir/install-quibra.log" 2>&1 || { cat "$dir/install-quibra.log"; exit 1; }
check "$root/companion/quibra.extra" quibra.extra "$dir/check-companion.log"
echo "R CMD check --as-cran with $("$R" --version | head -n 1): logs in $dir"
exit "$status"
