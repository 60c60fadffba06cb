#!/usr/bin/env bash
# Measures what the engine costs on the audio thread: builds a Release build, counts with
# callgrind the instructions the engine's block calls take over 10 s of the demo song (48 kHz,
# blocks of 512, stereo lead) in each configuration, and prints millions of instructions per
# second of audio and how much the costliest block exceeds the average one, and the memory an
# instance holds at several rates; then runs the Google Benchmark suite, whose realtime_x
# counters are multiples of real time by the clock.
# Instruction counts repeat from run to run; the clock times on a shared machine do not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${QUIRELLE_BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target quirelle-cost quirelle_benchmarks
cost=$build_dir/benchmarks/quirelle-cost
seconds=10

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count ID LABEL ARGS...: runs the cost program under callgrind, one dump per engine block,
# and prints the configuration's line; leaves the millions per second of audio in $work/ID.
count() {
    local id=$1 label=$2
    shift 2
    valgrind --tool=callgrind --collect-atstart=no --dump-instr=no --dump-line=no \
        --callgrind-out-file="$work/$id.cg" "$cost" --seconds "$seconds" "$@" \
        >"$work/$id.log" 2>&1 || { cat "$work/$id.log" >&2; exit 1; }
    # Every numbered dump holds one block; the final dump (collection off) holds nothing.
    awk -v name="$label" -v seconds="$seconds" -v out="$work/$id" '
        /^(summary|totals):/ && !seen[FILENAME]++ { n = $2 + 0; if (n > 0) { sum += n; blocks++; if (n > worst) worst = n } }
        END {
            per_second = sum / seconds / 1e6
            printf "%-34s %8.1f M instructions per audio second   worst block / average %.2f (%d blocks)\n", name, per_second, worst / (sum / blocks), blocks
            print per_second > out
        }' "$work/$id".cg.*
}

echo "Instructions counted by callgrind, ${seconds} s of the demo song, blocks of 512:"
count full "3 singers + sidechain, 48 kHz" --singers 3 --sidechain
count three "3 singers, no sidechain, 48 kHz" --singers 3
count one "1 singer, 48 kHz" --singers 1
count full192 "3 singers + sidechain, 192 kHz" --singers 3 --sidechain --rate 192000
awk -v a="$(cat "$work/full192")" -v b="$(cat "$work/full")" \
    'BEGIN { printf "cost at 192 kHz / cost at 48 kHz:  %.2f\n", a / b }'

echo
for rate in 44100 48000 96000 192000; do
    printf '%6d Hz: ' "$rate"
    "$cost" --seconds 0.1 --rate "$rate" | grep '^memory per instance'
done

echo
echo "Google Benchmark (wall clock; realtime_x = multiple of real time):"
"$build_dir/benchmarks/quirelle_benchmarks" --benchmark_counters_tabular=true
