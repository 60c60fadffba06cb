#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QUIRELLE_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QUIRELLE_BUILD_DIR:-build}
# Paths below the checkout are hashed relative to it, so every build folder shares ccache's
# entries for the framework's modules.
export CCACHE_BASEDIR="$PWD"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
