// The lead's pitch analysis as the engine runs it: low-pass, decimation, the detector every
// 4 ms and the voicing and smoothing decision on its estimates.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
// The engine's state right after one pitch decision.
struct Decision
{
    std::size_t sample; // host sample on which the decision ran
    bool voiced;
    float pitchHz;
};

// Runs a stereo lead through a freshly prepared engine in blocks of one pitch hop, so that
// every block ends with a pitch decision, and records each decision.
std::vector<Decision> runLead(HarmonyEngine& engine, double rate, const std::vector<float>& lead)
{
    engine.prepare(rate);
    const int block = engine.decimation * engine.pitchHop;
    std::vector<float> right(lead.size());
    for (size_t i = 0; i < lead.size(); ++i)
        right[i] = 0.8f * lead[i];
    std::vector<float> out0(static_cast<size_t>(block)), out1(static_cast<size_t>(block));

    std::vector<Decision> decisions;
    for (size_t pos = 0; pos + static_cast<size_t>(block) <= lead.size();
         pos += static_cast<size_t>(block))
    {
        engine.process(lead.data() + pos, right.data() + pos, nullptr, nullptr, out0.data(),
                       out1.data(), block);
        decisions.push_back({pos + static_cast<size_t>(block) - 1, engine.voiced, engine.pitchHz});
    }
    return decisions;
}

// How far behind the input a decision's pitch lies, in host samples: the detector's best lag
// describes the middle of its window plus one period, which ends (frameLength - (window + lag)
// / 2) decimated samples before the newest one, and the median of three estimates holds the
// middle one, a hop older.
double analysisDelay(const HarmonyEngine& engine, float pitchHz)
{
    const PitchDetector& d = engine.pitchDetector;
    const double lag = d.sampleRate / pitchHz;
    return engine.decimation * (d.frameLength - (d.window + lag) / 2.0 + engine.pitchHop);
}

// --- A sung lead through the engine ----------------------------------------------------------

struct SungCase
{
    double rate;
    double noteHz;
};

void PrintTo(const SungCase& c, std::ostream* os)
{
    *os << c.noteHz << " Hz at " << c.rate << " Hz";
}

class SungNote : public testing::TestWithParam<SungCase>
{
};

TEST_P(SungNote, VoicedSoonAfterOnsetAndFollowedWithinTenCents)
{
    const SungCase c = GetParam();
    const std::vector<test::Note> notes = {{0.0, 0.3}, {c.noteHz, 1.0}, {0.0, 0.3}};
    const auto lead = test::sungMelody(notes, c.rate);
    const auto truth = test::sungMelodyPitch(notes, c.rate);
    const auto onset = static_cast<size_t>(std::lround(0.3 * c.rate));
    const auto end = onset + static_cast<size_t>(std::lround(1.0 * c.rate));

    HarmonyEngine engine;
    const std::vector<Decision> decisions = runLead(engine, c.rate, lead);

    size_t firstVoiced = 0;
    int compared = 0;
    for (const Decision& d : decisions)
    {
        if (d.sample < onset)
        {
            EXPECT_FALSE(d.voiced) << "before the note, at sample " << d.sample;
            continue;
        }
        if (d.sample >= end)
            break;
        if (firstVoiced == 0 && d.voiced)
            firstVoiced = d.sample;
        if (firstVoiced == 0)
            continue;

        // Once voiced, the note stays voiced to its end.
        ASSERT_TRUE(d.voiced) << "dropped out at sample " << d.sample;

        if (d.sample >= onset + static_cast<size_t>(0.04 * c.rate))
        {
            const double delay = analysisDelay(engine, d.pitchHz);
            const auto at = std::max(onset, static_cast<size_t>(d.sample - delay));
            EXPECT_NEAR(test::centsBetween(d.pitchHz, truth[at]), 0.0, 10.0)
                << "at sample " << d.sample;
            ++compared;
        }
    }
    ASSERT_GT(firstVoiced, 0u) << "never voiced";
    EXPECT_LE(static_cast<double>(firstVoiced - onset) / c.rate, 0.040);
    EXPECT_GT(compared, 200);

    // The trailing rest is long past the analysis frame by the end.
    EXPECT_FALSE(decisions.back().voiced);
}

std::vector<SungCase> sungCases()
{
    std::vector<SungCase> cases;
    for (double rate : {44100.0, 48000.0})
        // F4 puts its second harmonic on the vowel's first formant (700 Hz), so its attack is
        // first caught an octave high.
        for (double hz : {110.0, 164.8, 220.0, 329.6, 349.2, 493.9, 659.3, 880.0})
            cases.push_back({rate, hz});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Notes, SungNote, testing::ValuesIn(sungCases()),
                         [](const testing::TestParamInfo<SungCase>& tpi) {
                             return std::to_string(static_cast<int>(tpi.param.rate)) + "Hz_" +
                                    std::to_string(static_cast<int>(tpi.param.noteHz)) + "Hz";
                         });

class LeadAtRate : public testing::TestWithParam<double>
{
};

TEST_P(LeadAtRate, LegatoMelodyStaysVoicedAndFollowsEachNote)
{
    const double rate = GetParam();
    const std::vector<test::Note> notes = {{0.0, 0.2},    {196.0, 0.5},  {246.94, 0.5},
                                           {293.66, 0.5}, {392.0, 0.5},  {329.63, 0.5},
                                           {261.63, 0.6}, {0.0, 0.2}};
    const auto lead = test::sungMelody(notes, rate);
    const auto truth = test::sungMelodyPitch(notes, rate);

    HarmonyEngine engine;
    const std::vector<Decision> decisions = runLead(engine, rate, lead);

    // Note boundaries in samples.
    std::vector<size_t> starts;
    size_t position = 0;
    for (const test::Note& n : notes)
    {
        starts.push_back(position);
        position += static_cast<size_t>(std::lround(n.seconds * rate));
    }
    const size_t sungFrom = starts[1] + static_cast<size_t>(0.04 * rate);
    const size_t sungTo = starts.back();

    int compared = 0;
    for (const Decision& d : decisions)
    {
        if (d.sample < sungFrom || d.sample >= sungTo)
            continue;
        ASSERT_TRUE(d.voiced) << "dropped out at sample " << d.sample;

        // Away from the glides between notes, within 10 cents of what was sung.
        const double delay = analysisDelay(engine, d.pitchHz);
        const auto at = static_cast<size_t>(d.sample - delay);
        bool nearChange = false;
        for (size_t k = 2; k + 1 < starts.size(); ++k)
            nearChange = nearChange || (at + static_cast<size_t>(0.01 * rate) >= starts[k] &&
                                        at < starts[k] + static_cast<size_t>(0.07 * rate));
        if (nearChange || at < starts[1])
            continue;
        EXPECT_NEAR(test::centsBetween(d.pitchHz, truth[at]), 0.0, 10.0)
            << "at sample " << d.sample;
        ++compared;
    }
    EXPECT_GT(compared, 600);
}

TEST_P(LeadAtRate, SilenceAndNoiseStayUnvoiced)
{
    const double rate = GetParam();
    const auto samples = static_cast<int>(rate);

    HarmonyEngine engine;
    for (const Decision& d : runLead(engine, rate, std::vector<float>(static_cast<size_t>(samples))))
        ASSERT_FALSE(d.voiced) << "silence voiced at sample " << d.sample;
    EXPECT_EQ(engine.levelPeak, 0.0f);
    EXPECT_EQ(engine.pitchHz, 0.0f);

    for (std::uint32_t seed : {3u, 4u})
    {
        const auto noise = test::whiteNoise(samples, 0.3f, seed);
        for (const Decision& d : runLead(engine, rate, noise))
            ASSERT_FALSE(d.voiced) << "noise voiced at sample " << d.sample;
        // Loud enough for the level gate: only its aperiodicity keeps it unvoiced.
        EXPECT_GT(engine.levelPeak, 0.01f);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LeadAtRate, testing::Values(44100.0, 48000.0),
                         [](const testing::TestParamInfo<double>& tpi) {
                             return std::to_string(static_cast<int>(tpi.param)) + "Hz";
                         });

// --- The pitch decision on given estimates ---------------------------------------------------

class PitchDecision : public testing::Test
{
protected:
    void SetUp() override { engine.prepare(48000.0); }

    void feed(float hz, float aperiodicity = 0.05f, float level = 0.1f)
    {
        engine.pitchDecision(PitchEstimate{hz, aperiodicity, level});
    }

    HarmonyEngine engine;
};

TEST_F(PitchDecision, MedianOfThreeFromTheThirdVoicedAnalysis)
{
    feed(200.0f);
    EXPECT_TRUE(engine.voiced);
    EXPECT_EQ(engine.pitchHz, 200.0f);
    EXPECT_DOUBLE_EQ(engine.periodSamples, 240.0);

    feed(400.0f); // only two estimates: taken raw
    EXPECT_EQ(engine.pitchHz, 400.0f);
    EXPECT_DOUBLE_EQ(engine.periodSamples, 120.0);

    feed(210.0f); // median of 200, 400, 210
    EXPECT_EQ(engine.pitchHz, 210.0f);
    EXPECT_DOUBLE_EQ(engine.periodSamples, 48000.0 / 210.0f);

    feed(205.0f); // median of 400, 210, 205
    EXPECT_EQ(engine.pitchHz, 210.0f);

    // An unvoiced analysis forgets the history: the next two are raw again.
    feed(0.0f);
    EXPECT_FALSE(engine.voiced);
    EXPECT_EQ(engine.pitchHz, 210.0f);
    EXPECT_DOUBLE_EQ(engine.periodSamples, 48000.0 / 210.0f);
    EXPECT_EQ(engine.recentPitch[0], 0.0f);
    EXPECT_EQ(engine.recentPitch[2], 0.0f);
    feed(300.0f);
    EXPECT_EQ(engine.pitchHz, 300.0f);
    feed(150.0f);
    EXPECT_EQ(engine.pitchHz, 150.0f);
    feed(320.0f);
    EXPECT_EQ(engine.pitchHz, 300.0f);
}

TEST_F(PitchDecision, AperiodicityLimitHasHysteresis)
{
    feed(220.0f, 0.3f); // 0.3 does not start a voiced lead
    EXPECT_FALSE(engine.voiced);
    feed(220.0f, 0.2f); // the start limit is strict
    EXPECT_FALSE(engine.voiced);
    feed(220.0f, 0.19f);
    EXPECT_TRUE(engine.voiced);
    feed(230.0f, 0.3f); // but 0.3 keeps a voiced lead voiced
    EXPECT_TRUE(engine.voiced);
    EXPECT_EQ(engine.pitchHz, 230.0f);
    feed(230.0f, 0.35f); // the keep limit is strict too
    EXPECT_FALSE(engine.voiced);
    EXPECT_EQ(engine.pitchHz, 230.0f);
    feed(230.0f, 0.3f);
    EXPECT_FALSE(engine.voiced);
}

TEST_F(PitchDecision, NoFrequencyIsUnvoiced)
{
    feed(220.0f);
    ASSERT_TRUE(engine.voiced);
    feed(0.0f, 0.0f);
    EXPECT_FALSE(engine.voiced);
}

TEST_F(PitchDecision, LevelGateIsAbsoluteAndRelativeToTheDecayingPeak)
{
    feed(220.0f, 0.05f, 0.0015f); // the absolute floor is strict
    EXPECT_FALSE(engine.voiced);
    feed(220.0f, 0.05f, 0.0016f);
    EXPECT_TRUE(engine.voiced);

    feed(220.0f, 0.05f, 0.5f);
    EXPECT_TRUE(engine.voiced);
    EXPECT_EQ(engine.levelPeak, 0.5f);

    // 40 dB below the peak is unvoiced however periodic: 0.004 < 0.5 x 0.9995 x 0.01.
    feed(220.0f, 0.0f, 0.004f);
    EXPECT_FALSE(engine.voiced);

    // The peak decays by 0.9995 per analysis: 0.004 is within 40 dB again once it has fallen
    // below 0.4, after about 446 analyses (1.8 s).
    int analyses = 1;
    while (!engine.voiced && analyses < 1000)
    {
        feed(220.0f, 0.0f, 0.004f);
        ++analyses;
    }
    EXPECT_NEAR(analyses, 447, 2);
    EXPECT_LT(engine.levelPeak, 0.4f);
    EXPECT_GT(engine.levelPeak, 0.399f);
}

TEST_F(PitchDecision, PeakHalvesIn1386Analyses)
{
    feed(220.0f, 0.05f, 0.5f);
    for (int i = 0; i < 1386; ++i)
        feed(0.0f, 1.0f, 0.0f);
    EXPECT_NEAR(engine.levelPeak, 0.25f, 0.001f);
}

} // namespace
} // namespace quirelle
