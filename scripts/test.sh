#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. The editor tests need a
# display, so the tests run under a virtual X server.
#
# Then the engine and its tests are built a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer (with its check of float-to-integer conversions, which
# hostile input would reach first) into "<build folder>-sanitize" and run there: any finding
# stops the test that met it and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${QUIRELLE_BUILD_DIR:-build}
(
    cd "$build_dir"
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 2 --timeout 900
)

sanitize_dir="${build_dir%/}-sanitize"
sanitize_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
QUIRELLE_BUILD_DIR="$sanitize_dir" scripts/build.sh \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUIRELLE_BUILD_PLUGIN=OFF -DQUIRELLE_BUILD_LV2=OFF -DQUIRELLE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_CXX_FLAGS="$sanitize_flags" -DCMAKE_C_FLAGS="$sanitize_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize_flags" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize_flags"
(
    cd "$sanitize_dir"
    export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    ctest --output-on-failure -j 2 --timeout 900
)
