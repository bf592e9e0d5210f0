#!/usr/bin/env bash
# Benchmark of quibra.extra's brotli codec through quibra's R functions,
# against CRAN's brotli package and direct libbrotli calls, in one R
# process, interleaved, on CPU time.  Writes <out>/companion.md.
# Usage: bench.sh RLIB PEERS OUT     (QB_BENCH_QUICK=1: sizes up to 1 MiB)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rlib=$1
peers=$2
out=$3
mkdir -p "$out" "$peers"

# CRAN's brotli package, installed into the build folder when missing.
if ! R_LIBS="$peers" Rscript -e 'quit(status = !requireNamespace("brotli", quietly = TRUE))'; then
  echo "bench-companion: installing CRAN's brotli package into $peers"
  # From the repositories of R's `repos` option.
  Rscript -e "repos <- getOption('repos'); repos <- repos[!is.na(repos) & repos != '@CRAN@']
    if (!length(repos)) stop('no package repository: set options(repos = ...), e.g. in ~/.Rprofile')
    install.packages('brotli', lib = '$peers', repos = repos, quiet = TRUE)" ||
    echo "bench-companion: CRAN's brotli package could not be installed; its columns stay empty"
fi

echo "bench-companion: building the direct-call module"
mkdir -p "$out/companion-direct"
cp "$here/bench-direct.c" "$out/companion-direct/"
(cd "$out/companion-direct" &&
  PKG_LIBS="$(pkg-config --libs libbrotlienc libbrotlidec)" \
  PKG_CPPFLAGS="$(pkg-config --cflags libbrotlienc libbrotlidec)" \
  R CMD SHLIB -o direct.so bench-direct.c > build.log 2>&1) || { cat "$out/companion-direct/build.log"; exit 1; }

R_LIBS="$rlib:$peers" Rscript "$here/bench.R" "$out/companion-direct/direct.so" "$out"
