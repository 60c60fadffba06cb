// Sidechain chord detector cost at 48 kHz: one analysis step on a full ring (two transforms of
// 2048 and 4096 points, peak picking, matching), and write() per host sample with the analyses
// that fall due every 2048 host samples included.

#include "engine/analysis/ChordDetector.h"
#include "tests/support/Signals.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace
{
using namespace quirelle;

std::vector<float> chordSignal(double rate)
{
    return test::pianoChords({test::triadVoicing(57, true, 0, true, 1.0),
                              test::triadVoicing(53, false, 1, true, 1.0),
                              test::triadVoicing(60, false, 0, true, 1.0),
                              test::triadVoicing(55, false, 2, true, 1.0)},
                             rate);
}

void BM_ChordAnalyse(benchmark::State& state)
{
    constexpr double rate = 48000.0;
    const auto side = chordSignal(rate);
    ChordDetector detector;
    detector.prepare(rate);
    for (size_t i = 0; i < side.size() / 4; ++i)
        detector.write(side[i]);

    for (auto _ : state)
    {
        detector.analyse();
        benchmark::DoNotOptimize(detector.treble);
    }
    // Each analysis covers one hop (512 decimated samples, 42.7 ms): the rate of hops
    // analysed per second of processing is the multiple of real time.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * detector.hop
                               / detector.analysisRate,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChordAnalyse)->Unit(benchmark::kMicrosecond);

void BM_ChordWrite(benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    const auto side = chordSignal(rate);
    ChordDetector detector;
    detector.prepare(rate);

    size_t position = 0;
    double worstBlockSeconds = 0.0;
    for (auto _ : state)
    {
        if (position + block > side.size())
            position = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < block; ++i)
            detector.write(side[position + static_cast<size_t>(i)]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        worstBlockSeconds = std::max(worstBlockSeconds, took.count());
        benchmark::DoNotOptimize(detector.chord);
        position += block;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * block / rate, benchmark::Counter::kIsRate);
    state.counters["worst_block_us"] = worstBlockSeconds * 1e6;
}
BENCHMARK(BM_ChordWrite)->Unit(benchmark::kMicrosecond);

} // namespace
