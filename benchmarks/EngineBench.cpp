// Whole-engine cost: 48 kHz stereo, blocks of 512, three voices singing over a sung lead.
// Items are samples, so items_per_second / 48000 is the real-time factor.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace
{
using namespace quirelle;

// The engine is prepared once and keeps its state from iteration to iteration, so the timing
// covers a running engine and not its start.
void BM_EngineStereo48k(benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    const std::vector<test::Note> melody = {{220.0, 0.6}, {246.94, 0.6}, {261.63, 0.6},
                                            {293.66, 0.6}, {329.63, 0.6}, {0.0, 0.2}};
    const auto lead = test::sungMelody(melody, rate);

    HarmonyEngine engine;
    engine.prepare(rate);
    EngineSettings settings;
    settings.key = 0; // C major: harmonies from the first note
    engine.applySettings(settings);

    std::vector<float> left(block), right(block);
    size_t position = 0;
    double worstBlockSeconds = 0.0;
    for (auto _ : state)
    {
        // Wraps before a block could read past the end. A remainder shorter than one block is
        // skipped, so each call gets a full 512 samples.
        if (position + block > lead.size())
            position = 0;
        // The engine writes its output over these buffers, so each pass needs a fresh copy of the
        // lead, or the harmonies would be fed back in. The copy counts in the benchmark's mean
        // time but not in the worst block.
        std::copy_n(lead.begin() + static_cast<long>(position), block, left.begin());
        std::copy_n(lead.begin() + static_cast<long>(position), block, right.begin());
        const auto start = std::chrono::steady_clock::now();
        engine.process(left.data(), right.data(), nullptr, nullptr, left.data(), right.data(),
                       block);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        worstBlockSeconds = std::max(worstBlockSeconds, took.count());
        benchmark::DoNotOptimize(left.data());
        position += block;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
    // Seconds of audio, which kIsRate divides by the elapsed time: 1000 iterations are 10.67 s of
    // audio, and done in 0.1 s they give about 107.
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * block / rate, benchmark::Counter::kIsRate);
    state.counters["worst_block_us"] = worstBlockSeconds * 1e6;
}
BENCHMARK(BM_EngineStereo48k)->Unit(benchmark::kMicrosecond);

} // namespace
