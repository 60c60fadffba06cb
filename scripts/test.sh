#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. The editor tests need a
# display, so the tests run under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${QUIRELLE_BUILD_DIR:-build}
cd "$build_dir"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 2 --timeout 900
