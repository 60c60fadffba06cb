// Every rate a host may prepare at, 8 kHz to 384 kHz: every filter the engine designs is
// stable, the sizes derived from the rate hold what they must, and a sung lead comes out with
// its harmony, finite and bounded.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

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
        EXPECT_LT(o.delaySamples, VoiceOutput::delaySize);
    }

    // The pitch analysis runs at 8 to 22 kHz (the host rate itself below 22 kHz) and
    // searches 70 to 1000 Hz.
    EXPECT_GE(e->analysisRate, 8000.0);
    EXPECT_LT(e->analysisRate, 22100.0);
    EXPECT_GE(e->pitchHop, 1);
    EXPECT_LT(e->pitchDetector.minLag, e->pitchDetector.maxLag);
    EXPECT_GE(e->pitchDetector.ringSize, 2 * e->pitchDetector.frameLength);

    // The histories hold 0.6 s; a voice's output ring holds its longest grain (two periods
    // of 70 Hz, stretched by the lowest character ratio) beyond its look-ahead.
    EXPECT_GE(e->history.historySize, static_cast<int>(0.6 * sr));
    EXPECT_GT(HarmonyVoice::outputSize, 4.0 * sr / 70.0 / 0.88);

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

INSTANTIATE_TEST_SUITE_P(Rates, SampleRate, ::testing::ValuesIn(rates),
                         [](const ::testing::TestParamInfo<double>& rate)
                         { return std::to_string(static_cast<int>(rate.param)) + "Hz"; });

} // namespace
} // namespace quirelle
