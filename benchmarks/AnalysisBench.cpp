// Cost of the lead analysers per call: one pitch analysis (every 4 ms on the audio thread)
// and one key decision (every quarter second).

#include "engine/Biquad.h"
#include "engine/analysis/KeyDetector.h"
#include "engine/analysis/PitchDetector.h"
#include "tests/support/Signals.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace quirelle;

// A sung 220 Hz note at 48 kHz, low-passed and decimated to 12 kHz as the engine does.
PitchDetector voicedDetector()
{
    const double host = 48000.0;
    const auto lead = test::sungMelody({{220.0, 0.5}}, host);
    Biquad first, second;
    designLowpass(first, host, 2000.0, 0.5411961);
    designLowpass(second, host, 2000.0, 1.30656296);

    PitchDetector d;
    d.prepare(12000.0);
    for (size_t i = 0; i < lead.size() / 2; ++i)
    {
        const float y = second.process(first.process(lead[i]));
        if (i % 4 == 3)
            d.write(y);
    }
    return d;
}

void BM_PitchAnalyse12k(benchmark::State& state)
{
    PitchDetector d = voicedDetector();
    const float hint = static_cast<float>(state.range(0));
    for (auto _ : state)
    {
        PitchEstimate e = d.analyse(hint);
        benchmark::DoNotOptimize(e);
    }
    const PitchEstimate e = d.analyse(hint);
    state.counters["frequency_hz"] = e.frequency;
    state.counters["aperiodicity"] = e.aperiodicity;
}
BENCHMARK(BM_PitchAnalyse12k)->Arg(0)->Arg(220)->Unit(benchmark::kNanosecond);

void BM_KeyUpdate(benchmark::State& state)
{
    // Past learning with a C major histogram and C major held: every update runs the full
    // 24-key match.
    KeyDetector d;
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    for (int i = 0; i < 1400; ++i)
        d.observe(scale[(i / 50) % 7], 0.01);
    d.update(0.25);
    for (auto _ : state)
    {
        d.update(0.25);
        benchmark::DoNotOptimize(d.key);
    }
    state.counters["key_valid"] = d.key.valid ? 1.0 : 0.0;
}
BENCHMARK(BM_KeyUpdate)->Unit(benchmark::kNanosecond);

} // namespace
