// Every rate a host may prepare at, 8 kHz to 384 kHz: every filter the engine designs is
// stable, the sizes derived from the rate hold what they must, and a sung lead comes out with
// its harmony, finite and bounded.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using namespace quirelle::test;

const double rates[] = {8000.0,  11025.0, 16000.0,  22050.0, 44100.0,
                        48000.0, 96000.0, 192000.0, 384000.0};

class SampleRate : public ::testing::TestWithParam<double>
{
};

/** Both poles of a section strictly inside the unit circle (the stability triangle of
    1 + a1 z^-1 + a2 z^-2), with a margin. */
void expectStable(const Biquad& f, const char* name)
{
    EXPECT_TRUE(std::isfinite(f.b0) && std::isfinite(f.b1) && std::isfinite(f.b2)) << name;
    EXPECT_LT(std::fabs(f.a2), 1.0 - 1.0e-9) << name;
    EXPECT_LT(std::fabs(f.a1), 1.0 + f.a2 - 1.0e-12) << name;
}

TEST_P(SampleRate, EveryFilterIsStableAndEverySizeFits)
{
    const double sr = GetParam();
    auto e = std::make_unique<HarmonyEngine>();
    e->prepare(sr);

    expectStable(e->leadLowpass1, "lead low-pass 1");
    expectStable(e->leadLowpass2, "lead low-pass 2");
    expectStable(e->historyLowpass, "history low-pass");
    expectStable(e->chordDetector.inputFilter1, "sidechain low-pass 1");
    expectStable(e->chordDetector.inputFilter2, "sidechain low-pass 2");
    for (const VoiceOutput& o : e->outputs)
    {
        expectStable(o.highpass, "voice high-pass");
        expectStable(o.shelf, "voice shelf");
        // The reflection's line holds the delay and a run beyond it.
        EXPECT_EQ(o.delayLine.size(), static_cast<size_t>(o.delayMask) + 1);
        EXPECT_EQ(o.delayLine.size() & static_cast<size_t>(o.delayMask), 0u);
        EXPECT_GT(o.delayMask, o.delaySamples + HarmonyEngine::runLength - 1);
    }

    // The pitch analysis runs at 8 to 22 kHz (the host rate itself below 22 kHz) and
    // searches 70 to 1000 Hz.
    EXPECT_GE(e->analysisRate, 8000.0);
    EXPECT_LT(e->analysisRate, 22100.0);
    EXPECT_GE(e->pitchHop, 1);
    EXPECT_LT(e->pitchDetector.minLag, e->pitchDetector.maxLag);
    EXPECT_GE(e->pitchDetector.ringSize, 2 * e->pitchDetector.frameLength);

    // Above 96 kHz the analysis and the voices run at a half or a quarter of the host's rate.
    EXPECT_EQ(e->sampleRate * e->rateFactor(), sr);
    EXPECT_LE(e->sampleRate, HarmonyEngine::maximumEngineRate);
    EXPECT_GE(e->sampleRate, std::min(sr, HarmonyEngine::maximumEngineRate / 2.0));

    // The histories hold 0.6 s; a voice's output ring holds its longest grain (two periods
    // of 70 Hz, stretched by the lowest character ratio) beyond its look-ahead.
    EXPECT_GE(e->history.historySize, static_cast<int>(0.6 * e->sampleRate));
    EXPECT_GT(HarmonyVoice::outputSize, 4.0 * e->sampleRate / 70.0 / 0.88);

    // The sidechain analysis: the chord bands lie inside its spectrum.
    const ChordDetector& c = e->chordDetector;
    EXPECT_GE(c.analysisRate, 8000.0);
    EXPECT_LT(c.analysisRate, 22100.0);
    EXPECT_LT(2000.0, c.analysisRate / 2.0);
    EXPECT_GT(c.analysisRate / c.ringSize, 0.0);
    EXPECT_LT(c.analysisRate / c.ringSize, 45.0 / 4.0) << "bass bins too coarse";
}

TEST_P(SampleRate, TheVoicesSingAndTheOutputStaysFiniteAndBounded)
{
    const double sr = GetParam();
    auto e = std::make_unique<HarmonyEngine>();
    e->prepare(sr);
    EngineSettings s;
    s.key = 0; // C major, so the voices harmonise at once
    e->applySettings(s);

    const std::vector<float> lead = sungMelody({{midiToHz(64), 1.2}, {midiToHz(60), 1.2}}, sr);
    std::vector<float> left(lead.size()), right(lead.size());
    const int block = 441;
    for (size_t done = 0; done < lead.size(); done += block)
    {
        const int n = static_cast<int>(std::min<size_t>(block, lead.size() - done));
        e->process(lead.data() + done, nullptr, nullptr, nullptr, left.data() + done,
                   right.data() + done, n);
    }

    std::vector<float> harmony(lead.size());
    for (size_t i = 0; i < lead.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << "sample " << i;
        ASSERT_LT(std::fabs(left[i]), 3.0f) << "sample " << i;
        ASSERT_LT(std::fabs(right[i]), 3.0f) << "sample " << i;
        harmony[i] = left[i] - lead[i];
    }

    // Through the held part of the second note the voices sing: the lead minus its dry copy
    // is well above silence, and the lead's own pitch is tracked.
    const auto at = [sr](double seconds) { return static_cast<size_t>(seconds * sr); };
    EXPECT_GT(rmsDb(harmony, at(1.7), at(2.3)), -30.0);
    EXPECT_TRUE(e->voiced);
    EXPECT_NEAR(centsBetween(e->pitchHz, midiToHz(60)), 0.0, 50.0) << e->pitchHz << " Hz";
    EXPECT_GT(e->markCount, 0);
    // "Classic": a third above and a third below, and a double.
    EXPECT_FALSE(e->voices[0].noHarmony);
    EXPECT_FALSE(e->voices[1].noHarmony);
}

TEST(SampleRate, ARateOutsideTheRangeOrNoRateAtAllNeverBreaksTheOutput)
{
    // Before any prepare only the dry lead passes; a rate of 0, below zero, not a number, or
    // far outside 8 kHz to 384 kHz is prepared as the nearest rate that works.
    const std::vector<float> lead = sungMelody({{midiToHz(64), 1.0}}, 48000.0);
    auto e = std::make_unique<HarmonyEngine>();
    std::vector<float> left(lead.size()), right(lead.size());
    e->process(lead.data(), nullptr, nullptr, nullptr, left.data(), right.data(), 512);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(left[i], lead[i]);
    e->process(lead.data(), nullptr, nullptr, nullptr, left.data(), nullptr, 512);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(left[i], lead[i]);

    for (const double sr : {0.0, -44100.0, std::nan(""), HUGE_VAL, 1000.0, 1.0e9})
    {
        e->prepare(sr);
        EXPECT_GE(e->sampleRate, HarmonyEngine::minimumSampleRate) << sr;
        EXPECT_LE(e->sampleRate, HarmonyEngine::maximumSampleRate) << sr;
        for (size_t done = 0; done < lead.size(); done += 512)
        {
            const int n = static_cast<int>(std::min<size_t>(512, lead.size() - done));
            e->process(lead.data() + done, nullptr, nullptr, nullptr, left.data() + done,
                       right.data() + done, n);
        }
        for (size_t i = 0; i < lead.size(); ++i)
        {
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << sr;
            ASSERT_LT(std::fabs(left[i]), 3.0f) << sr;
        }
    }
}

/** A rate above 96 kHz and the one the engine runs at there. */
struct HighRateCase
{
    double hostRate;
    double engineRate;
};

class HighRate : public ::testing::TestWithParam<HighRateCase>
{
};

/** The harmony of one voice (a third above in C major) over a sung phrase, at `rate`, in
    blocks of 500: the left output less the dry lead. */
std::vector<float> harmonyAt(const std::vector<Note>& notes, double rate)
{
    auto e = std::make_unique<HarmonyEngine>();
    e->prepare(rate);
    EngineSettings s;
    s.key = 0;
    s.singers = 1;
    e->applySettings(s);
    const std::vector<float> lead = sungMelody(notes, rate);
    std::vector<float> left(lead.size()), right(lead.size());
    for (size_t done = 0; done < lead.size(); done += 500)
    {
        const int n = static_cast<int>(std::min<size_t>(500, lead.size() - done));
        e->process(lead.data() + done, nullptr, nullptr, nullptr, left.data() + done,
                   right.data() + done, n);
    }
    for (size_t i = 0; i < lead.size(); ++i)
        left[i] -= lead[i];
    return left;
}

TEST_P(HighRate, TheVoicesSingAsAtTheEngineRate)
{
    // Above 96 kHz the engine sings at a half or a quarter of the host's rate: what comes out
    // must be what the same phrase gives at that rate, in pitch, level and timing.
    const HighRateCase& c = GetParam();
    const std::vector<Note> notes = {{0.0, 0.3},          {midiToHz(60), 0.7}, {midiToHz(64), 0.7},
                                     {midiToHz(67), 0.7}, {midiToHz(62), 0.7}, {0.0, 0.3}};
    const std::vector<float> low = harmonyAt(notes, c.engineRate);
    const std::vector<float> high = harmonyAt(notes, c.hostRate);
    const auto factor = static_cast<size_t>(std::lround(c.hostRate / c.engineRate));

    // The high-rate harmony brought down to the engine rate by averaging: the voices hold
    // nothing near the engine rate's Nyquist frequency that could fold back and matter here.
    std::vector<float> down(low.size(), 0.0f);
    for (size_t i = 0; i < down.size() && (i + 1) * factor <= high.size(); ++i)
    {
        for (size_t k = 0; k < factor; ++k)
            down[i] += high[i * factor + k];
        down[i] /= static_cast<float>(factor);
    }

    const auto at = [&](double seconds) { return static_cast<size_t>(seconds * c.engineRate); };
    for (int k = 0; k < 4; ++k)
    {
        const double from = 0.3 + 0.7 * k + 0.3, to = from + 0.35;
        const double lowHz = estimatePitch(low, at(from), at(0.04), c.engineRate);
        const double highHz = estimatePitch(down, at(from), at(0.04), c.engineRate);
        EXPECT_GT(lowHz, 0.0) << "note " << k;
        EXPECT_NEAR(centsBetween(highHz, lowHz), 0.0, 3.0) << "note " << k;
        EXPECT_NEAR(rmsDb(down, at(from), at(to)), rmsDb(low, at(from), at(to)), 0.3)
            << "note " << k;
    }

    // Timing: the two harmonies line up best within a fraction of a millisecond.
    const size_t begin = at(0.3), end = at(2.9);
    const int reach = static_cast<int>(0.002 * c.engineRate);
    int bestLag = 0;
    double best = -1.0, lowEnergy = 0.0, downEnergy = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        lowEnergy += static_cast<double>(low[i]) * low[i];
        downEnergy += static_cast<double>(down[i]) * down[i];
    }
    for (int lag = -reach; lag <= reach; ++lag)
    {
        double sum = 0.0;
        for (size_t i = begin; i < end; ++i)
            sum += static_cast<double>(low[i]) * down[static_cast<size_t>(static_cast<long>(i) + lag)];
        if (sum > best)
        {
            best = sum;
            bestLag = lag;
        }
    }
    EXPECT_LT(std::fabs(bestLag * 1000.0 / c.engineRate), 0.25);
    EXPECT_GT(best / std::sqrt(lowEnergy * downEnergy), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Rates, HighRate,
                         ::testing::Values(HighRateCase{176400.0, 88200.0},
                                           HighRateCase{192000.0, 96000.0},
                                           HighRateCase{384000.0, 96000.0}),
                         [](const ::testing::TestParamInfo<HighRateCase>& c)
                         { return std::to_string(static_cast<int>(c.param.hostRate)) + "Hz"; });

INSTANTIATE_TEST_SUITE_P(Rates, SampleRate, ::testing::ValuesIn(rates),
                         [](const ::testing::TestParamInfo<double>& rate)
                         { return std::to_string(static_cast<int>(rate.param)) + "Hz"; });

} // namespace
} // namespace quirelle
