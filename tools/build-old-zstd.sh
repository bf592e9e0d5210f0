#!/usr/bin/env bash
# Builds libzstd 1.4.8, the version of Debian 11 (bullseye) and the oldest
# quibra supports, as a static library with its headers and pkg-config file
# under DIR/zstd-1.4.8 (tools/build-zstd.sh), so that the native tests can be
# built against it.
# Usage: tools/build-old-zstd.sh DIR
set -euo pipefail
exec "$(dirname "$0")/build-zstd.sh" "${1:?usage: $0 DIR}" 1.4.8
