#include "engine/Biquad.h"
#include "engine/HarmonyEngine.h"
#include "engine/analysis/PitchDetector.h"
#include "tests/support/Signals.h"
#include "tests/support/SungMelodies.h"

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
constexpr double twoPi = 6.283185307179586;

PitchDetector preparedAt(double rate)
{
    PitchDetector d;
    d.prepare(rate);
    return d;
}

// Writes every sample of x, then runs one analysis.
PitchEstimate analyseAfter(PitchDetector& d, const std::vector<float>& x, float hintHz = 0.0f)
{
    for (float v : x)
        d.write(v);
    return d.analyse(hintHz);
}

// What the engine hands the detector: a signal at four times the analysis rate through the
// lead's 2 kHz fourth-order low-pass, every fourth sample kept.
std::vector<float> engineFeed(const std::vector<float>& hostSignal, double hostRate)
{
    Biquad first, second;
    designLowpass(first, hostRate, 2000.0, 0.5411961);
    designLowpass(second, hostRate, 2000.0, 1.30656296);
    std::vector<float> out;
    out.reserve(hostSignal.size() / 4);
    for (size_t i = 0; i < hostSignal.size(); ++i)
    {
        const float y = second.process(first.process(hostSignal[i]));
        if (i % 4 == 3)
            out.push_back(y);
    }
    return out;
}

// Sawtooth-like tone whose pitch swings by +-cents around centreHz at vibratoHz. The
// instantaneous frequency of sample i is written to `pitch`.
std::vector<float> vibratoTone(double centreHz, double rate, int numSamples, double cents,
                               double vibratoHz, std::vector<double>& pitch)
{
    std::vector<float> x(static_cast<size_t>(numSamples));
    pitch.assign(static_cast<size_t>(numSamples), 0.0);
    double phase = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        const double f =
            centreHz * std::pow(2.0, cents * std::sin(twoPi * vibratoHz * i / rate) / 1200.0);
        pitch[static_cast<size_t>(i)] = f;
        phase += twoPi * f / rate;
        double y = 0.0;
        for (int k = 1; k <= 40 && k * f < 5000.0; ++k)
            y += std::sin(k * phase) / k;
        x[static_cast<size_t>(i)] = static_cast<float>(0.3 * y);
    }
    return x;
}

// --- Preparation -----------------------------------------------------------------------------

struct PrepareCase
{
    double hostRate;
    double analysisRate;
    int minLag, maxLag, frameLength, ringSize, pitchHop;
};

class PitchDetectorPrepare : public testing::TestWithParam<PrepareCase>
{
};

TEST_P(PitchDetectorPrepare, SizesFollowTheDecimatedRate)
{
    const PrepareCase c = GetParam();
    HarmonyEngine engine;
    engine.prepare(c.hostRate);
    const PitchDetector& d = engine.pitchDetector;

    EXPECT_EQ(engine.analysisRate, c.analysisRate);
    EXPECT_EQ(engine.pitchHop, c.pitchHop);
    EXPECT_EQ(d.sampleRate, c.analysisRate);
    EXPECT_EQ(d.minLag, c.minLag);
    EXPECT_EQ(d.maxLag, c.maxLag);
    EXPECT_EQ(d.window, c.maxLag);
    EXPECT_EQ(d.frameLength, c.frameLength);
    EXPECT_EQ(d.ringSize, c.ringSize);
    EXPECT_EQ(d.ringWriteCount, 0);
    EXPECT_EQ(d.ringFill, 0);
    EXPECT_EQ(d.threshold, 0.15f);
    ASSERT_EQ(d.ring.size(), static_cast<size_t>(c.ringSize));
    ASSERT_EQ(d.frame.size(), static_cast<size_t>(c.frameLength));
    ASSERT_EQ(d.difference.size(), static_cast<size_t>(c.maxLag + 2));
    ASSERT_EQ(d.cmnd.size(), static_cast<size_t>(c.maxLag + 2));
    for (float v : d.cmnd)
        EXPECT_EQ(v, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    HostRates, PitchDetectorPrepare,
    testing::Values(PrepareCase{44100.0, 11025.0, 11, 158, 318, 1024, 44},
                    PrepareCase{88200.0, 11025.0, 11, 158, 318, 1024, 44},
                    PrepareCase{176400.0, 11025.0, 11, 158, 318, 1024, 44},
                    PrepareCase{48000.0, 12000.0, 12, 172, 346, 1024, 48},
                    PrepareCase{96000.0, 12000.0, 12, 172, 346, 1024, 48},
                    PrepareCase{32000.0, 16000.0, 16, 229, 460, 1024, 64},
                    PrepareCase{8000.0, 8000.0, 8, 115, 232, 512, 32}),
    [](const testing::TestParamInfo<PrepareCase>& tpi) {
        return std::to_string(static_cast<int>(tpi.param.hostRate)) + "Hz";
    });

TEST(PitchDetector, PrepareEmptiesAFilledDetector)
{
    PitchDetector d = preparedAt(12000.0);
    ASSERT_GT(analyseAfter(d, test::sine(220.0, 12000.0, 600)).frequency, 0.0f);

    d.prepare(12000.0);
    EXPECT_EQ(d.ringFill, 0);
    const PitchEstimate e = d.analyse(0.0f);
    EXPECT_EQ(e.frequency, 0.0f);
    EXPECT_EQ(e.aperiodicity, 1.0f);
    EXPECT_EQ(e.level, 0.0f);
}

// --- Nothing to find -------------------------------------------------------------------------

TEST(PitchDetector, TooFewSamplesGiveNothing)
{
    PitchDetector unprepared;
    PitchEstimate e = unprepared.analyse(0.0f);
    EXPECT_EQ(e.frequency, 0.0f);
    EXPECT_EQ(e.aperiodicity, 1.0f);
    EXPECT_EQ(e.level, 0.0f);

    PitchDetector d = preparedAt(12000.0);
    e = analyseAfter(d, test::sine(220.0, 12000.0, d.frameLength - 1), 220.0f);
    EXPECT_EQ(e.frequency, 0.0f);
    EXPECT_EQ(e.aperiodicity, 1.0f);
    EXPECT_EQ(e.level, 0.0f);

    d.write(0.1f); // the frame is now full
    EXPECT_GT(d.analyse(0.0f).frequency, 0.0f);
}

TEST(PitchDetector, SilenceGivesNoFrequencyAndZeroLevel)
{
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, std::vector<float>(1000, 0.0f), 220.0f);
    EXPECT_EQ(e.frequency, 0.0f);
    EXPECT_EQ(e.aperiodicity, 1.0f);
    EXPECT_EQ(e.level, 0.0f);
}

TEST(PitchDetector, LevelIsTheRmsOfTheOldestWindowOfTheFrame)
{
    // Loud samples only in the newest half of the frame: the level ignores them.
    PitchDetector d = preparedAt(12000.0);
    std::vector<float> x(static_cast<size_t>(d.frameLength), 0.0f);
    for (size_t i = static_cast<size_t>(d.window); i < x.size(); ++i)
        x[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    EXPECT_EQ(analyseAfter(d, x).level, 0.0f);

    d.prepare(12000.0);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i < static_cast<size_t>(d.window) ? 0.25f : 0.0f;
    EXPECT_FLOAT_EQ(analyseAfter(d, x).level, 0.25f);
}

TEST(PitchDetector, WhiteNoiseIsAperiodic)
{
    PitchDetector d = preparedAt(12000.0);
    const std::vector<float> noise = test::whiteNoise(12000, 0.3f, 11);
    float lowest = 10.0f;
    for (size_t i = 0; i < noise.size(); ++i)
    {
        d.write(noise[i]);
        if (i >= static_cast<size_t>(d.frameLength) && i % 48 == 0)
        {
            const PitchEstimate e = d.analyse(0.0f);
            EXPECT_GT(e.level, 0.1f);
            lowest = std::min(lowest, e.aperiodicity);
        }
    }
    // Well above the 0.35 that keeps a voiced lead voiced.
    EXPECT_GT(lowest, 0.5f);
}

// --- Worked examples -------------------------------------------------------------------------

TEST(PitchDetector, Sine220FoundInTheFirstDipBelowThreshold)
{
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, test::sine(220.0, 12000.0, 1000, 0.5f));
    EXPECT_NEAR(e.frequency, 220.0f, 0.1f);
    EXPECT_LT(e.aperiodicity, 0.01f);
    EXPECT_NEAR(e.level, 0.35f, 0.01f);

    // The first lag whose normalised difference falls below the threshold lies in the dip
    // around 12000 / 220 = 54.5, not at a later multiple of the period.
    int first = -1;
    for (int tau = d.minLag; tau < d.maxLag && first < 0; ++tau)
        if (d.cmnd[static_cast<size_t>(tau)] < d.threshold)
            first = tau;
    EXPECT_GE(first, 50);
    EXPECT_LE(first, 55);
}

TEST(PitchDetector, DifferenceAndNormalisedDifferenceOfASine)
{
    PitchDetector d = preparedAt(12000.0);
    analyseAfter(d, test::sine(200.0, 12000.0, 700, 0.5f));
    // d(tau) at one full period (lag 60) vanishes; cmnd starts at 1 and is 1 at lag 1 by
    // construction (tau d / sum of the single term).
    EXPECT_EQ(d.cmnd[0], 1.0f);
    EXPECT_FLOAT_EQ(d.cmnd[1], 1.0f);
    EXPECT_LT(d.difference[60], 1e-6f);
    EXPECT_LT(d.cmnd[60], 1e-5f);
    // Half a period apart a sine is inverted: the difference is at its largest there.
    EXPECT_GT(d.cmnd[30], 1.5f);
}

struct HintCase
{
    float hintHz;
    float expectedHz;
    float toleranceHz;
};

class PitchDetectorHint : public testing::TestWithParam<HintCase>
{
};

TEST_P(PitchDetectorHint, Sine400AgainstThePitchAcceptedLast)
{
    const HintCase c = GetParam();
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, test::sine(400.0, 12000.0, 1000, 0.5f), c.hintHz);
    EXPECT_NEAR(e.frequency, c.expectedHz, c.toleranceHz);
    EXPECT_LT(e.aperiodicity, 0.01f);
}

// Hint 200 Hz: lag 60 lies in a deep dip of the 400 Hz sine (two periods), so the detector
// stays an octave down. Hint 800 Hz: lags 13 to 17 sit near a maximum, so 400 Hz stands.
// Hint 400 Hz: the candidate is not an octave away, nothing changes.
INSTANTIATE_TEST_SUITE_P(Hints, PitchDetectorHint,
                         testing::Values(HintCase{0.0f, 400.0f, 0.5f},
                                         HintCase{200.0f, 200.0f, 0.1f},
                                         HintCase{800.0f, 400.0f, 0.5f},
                                         HintCase{400.0f, 400.0f, 0.5f},
                                         HintCase{-200.0f, 400.0f, 0.5f}),
                         [](const testing::TestParamInfo<HintCase>& tpi) {
                             const int hz = static_cast<int>(tpi.param.hintHz);
                             return "Hint" + (hz < 0 ? "Minus" + std::to_string(-hz)
                                                     : std::to_string(hz));
                         });

TEST(PitchDetector, HintOnlyPullsTowardsAGoodDip)
{
    // A sawtooth at 300 Hz (lag 40) with a hint of 150 Hz (lag 80): the frame does repeat at
    // lag 80, so the hint wins. With a hint of 600 Hz (lag 20, half a period of a sawtooth)
    // the difference there is large and the estimate stays at 300 Hz.
    PitchDetector d = preparedAt(12000.0);
    const auto saw = test::harmonicTone(300.0, 12000.0, 1000);
    EXPECT_NEAR(analyseAfter(d, saw, 150.0f).frequency, 150.0f, 0.75f);
    d.prepare(12000.0);
    EXPECT_NEAR(analyseAfter(d, saw, 600.0f).frequency, 300.0f, 1.5f);
    // A hint a little off the octave still finds the dip within two lags of its own lag:
    // 152 Hz is lag 78.9, the frame repeats at lag 80.
    d.prepare(12000.0);
    EXPECT_NEAR(analyseAfter(d, saw, 152.0f).frequency, 150.0f, 0.75f);
    // Off by more than two lags (158 Hz, lag 75.9, r = 0.53): nothing there, 300 Hz stands.
    d.prepare(12000.0);
    EXPECT_NEAR(analyseAfter(d, saw, 158.0f).frequency, 300.0f, 1.5f);
    // Too far off (r = 0.4 from a 120 Hz hint): the candidate is not treated as a jump.
    d.prepare(12000.0);
    EXPECT_NEAR(analyseAfter(d, saw, 120.0f).frequency, 300.0f, 1.5f);
}

TEST(PitchDetector, HintLetsThePitchRiseAnOctaveWhenTheLowerOneRepeatsNoBetter)
{
    // A harmonic tone gliding up through 400 Hz, 60 cents over the analysed frame: it repeats
    // at about lag 30, and worse at lag 60 (a moving pitch spoils a comparison over twice the
    // distance four times as much). Nothing in the frame speaks for 200 Hz, so a 200 Hz hint
    // does not hold the octave below; the steady sine of the hint cases above, which repeats
    // perfectly at both lags, still keeps it.
    std::vector<float> glide(1000);
    double phase = 0.0;
    for (size_t i = 0; i < glide.size(); ++i)
    {
        const double hz =
            400.0 * std::pow(2.0, 0.6 / 12.0 * (static_cast<double>(i) - 827.0) / 346.0);
        phase += twoPi * hz / 12000.0;
        glide[i] = static_cast<float>(0.3 * std::sin(phase) + 0.15 * std::sin(2.0 * phase) +
                                      0.1 * std::sin(3.0 * phase));
    }
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, glide, 200.0f);
    const float near30 = std::min({d.cmnd[29], d.cmnd[30], d.cmnd[31]});
    const float near60 = std::min({d.cmnd[58], d.cmnd[59], d.cmnd[60], d.cmnd[61], d.cmnd[62]});
    EXPECT_LT(near30, d.threshold);
    EXPECT_GT(near60, 0.5f * near30);
    EXPECT_NEAR(e.frequency, 400.0f, 4.0f);
    // Without the hint the same frame gives the same pitch.
    EXPECT_NEAR(d.analyse(0.0f).frequency, e.frequency, 0.01f);
}

TEST(PitchDetector, InARoomTheNewNoteIsFoundUnderTheOneStillRinging)
{
    // An alto sings G4 then B4 in a reverberant room; G4's second harmonic sits on the first
    // formant, and its ringing makes two of B4's periods repeat better than one, while the
    // whole repeats best at five of B4's periods (four of G4's). From 60 to 250 ms into B4,
    // with the pitch found last as the hint, a good share of the hops find B4 (the engine's
    // median of three and the marks do the rest).
    test::Singer alto;
    for (const test::TestMelody& m : test::testMelodies())
        if (m.name == "alto in a room")
            alto = m.singer;
    ASSERT_GT(alto.roomSeconds, 0.0);
    const double rate = 48000.0;
    const auto lead = engineFeed(test::singMelody({{0, 0.3}, {67, 0.5}, {71, 0.5}}, alto, rate), rate);
    PitchDetector d = preparedAt(12000.0);
    const auto onset = static_cast<size_t>(0.8 * 12000.0);
    float hint = 0.0f;
    int frames = 0, onB4 = 0;
    for (size_t i = 0; i < lead.size(); ++i)
    {
        d.write(lead[i]);
        if (i % 48 != 47)
            continue;
        const PitchEstimate e = d.analyse(hint);
        hint = e.aperiodicity < 0.35f ? e.frequency : 0.0f;
        if (i + 1 < onset + 720 || i + 1 > onset + 3000)
            continue;
        ++frames;
        if (std::fabs(e.frequency / 493.88f - 1.0f) < 0.03f)
            ++onB4;
    }
    // The rest go to B3 or to 98 Hz; before the new note was looked for under the common
    // multiple, every one did.
    EXPECT_GE(onB4, frames * 2 / 5);
}

// A strong component at 400 Hz over a weak one at 200 Hz: the frame repeats only every
// 60 lags, but at lag 30 it almost repeats. With the weak part at 0.25 of the strong one the
// first dip below the threshold is at lag 30 and deep enough that YIN alone would report
// 400 Hz; the sub-octave check moves it to lag 60.
std::vector<float> octaveAmbiguous(float weakGain)
{
    const auto strong = test::sine(400.0, 12000.0, 1000, 0.4f);
    const auto weak = test::sine(200.0, 12000.0, 1000, 0.4f * weakGain, 0.3);
    std::vector<float> x(strong.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = strong[i] + weak[i];
    return x;
}

TEST(PitchDetector, SubOctaveCheckReportsTheLowerOctave)
{
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, octaveAmbiguous(0.25f));
    // The conditions for the check: a first dip near lag 30 above 0.05 that falls below the
    // threshold, and a dip at twice the lag below 30 % of it.
    const float first = d.cmnd[30];
    EXPECT_GT(first, 0.05f);
    EXPECT_LT(first, d.threshold);
    EXPECT_LT(d.cmnd[60], 0.3f * first);

    EXPECT_NEAR(e.frequency, 200.0f, 0.5f);
    EXPECT_EQ(e.aperiodicity, d.cmnd[60]);
}

TEST(PitchDetector, HintDoesNotUndoTheSubOctaveCheck)
{
    // The lead was taken at 400 Hz, but this frame repeats far better at lag 60 than at 30:
    // the lower octave stands, so an estimate caught an octave high can come down.
    for (float hint : {400.0f, 200.0f})
    {
        PitchDetector d = preparedAt(12000.0);
        EXPECT_NEAR(analyseAfter(d, octaveAmbiguous(0.25f), hint).frequency, 200.0f, 0.5f)
            << "hint " << hint;
    }
    // Without the sub-octave evidence the hint still holds the octave (the 400 Hz sine at
    // lag 30 with a 200 Hz hint, above, goes the other way).
    PitchDetector d = preparedAt(12000.0);
    EXPECT_NEAR(analyseAfter(d, octaveAmbiguous(0.08f), 200.0f).frequency, 200.0f, 0.5f);
}

TEST(PitchDetector, SubOctaveCheckLeavesAClearFirstDipAlone)
{
    // A weaker 200 Hz part makes the lag-30 dip deeper than 0.05: the check is skipped.
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, octaveAmbiguous(0.08f));
    EXPECT_LT(d.cmnd[30], 0.05f);
    EXPECT_NEAR(e.frequency, 400.0f, 2.0f);
}

TEST(PitchDetector, SubOctaveCheckNeedsTwiceTheLagInRange)
{
    // 125 Hz over a weak 62.5 Hz: lag 96 at 12 kHz, 2b + 2 > maxLag, so the estimate stays at
    // 125 Hz even though the frame really repeats at 62.5 Hz.
    const auto strong = test::sine(125.0, 12000.0, 1000, 0.4f);
    const auto weak = test::sine(62.5, 12000.0, 1000, 0.14f, 0.3);
    std::vector<float> x(strong.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = strong[i] + weak[i];
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, x);
    EXPECT_NEAR(e.frequency, 125.0f, 1.5f);
    EXPECT_GT(e.aperiodicity, 0.05f);
}

TEST(PitchDetector, FallsBackToTheDeepestDipAboveTheThreshold)
{
    // A periodic tone buried in noise: nothing falls below 0.15, yet the deepest dip still
    // lies on a multiple of the period, and its value is the reported aperiodicity.
    const auto tone = test::harmonicTone(250.0, 12000.0, 1000, 6, 0.3f);
    const auto noise = test::whiteNoise(1000, 0.35f, 5);
    std::vector<float> x(tone.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = tone[i] + noise[i];
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, x);

    float deepest = 10.0f;
    for (int tau = d.minLag; tau < d.maxLag; ++tau)
        deepest = std::min(deepest, d.cmnd[static_cast<size_t>(tau)]);
    EXPECT_GE(deepest, d.threshold);
    EXPECT_EQ(e.aperiodicity, deepest);
    ASSERT_GT(e.frequency, 0.0f);
    const double periods = 250.0 / e.frequency;
    EXPECT_NEAR(periods, std::round(periods), 0.03);
}

TEST(PitchDetector, SubOctaveCheckComparesDipBottomsNotIntegerLags)
{
    // A 650 Hz tone with a weak fundamental as the engine delivers it at 12 kHz: the period is
    // 18.46 lags, so lag 18 sits on the side of a narrow dip while lag 37 falls almost on the
    // bottom of the dip at two periods. Compared lag by lag the second dip looks more than
    // three times deeper; at their interpolated bottoms both vanish and 650 Hz stands.
    const double host = 48000.0;
    const auto x = engineFeed(test::harmonicTone(650.0, host, 9600, 7, 0.5f, 0.2f), host);
    PitchDetector d = preparedAt(12000.0);
    const PitchEstimate e = analyseAfter(d, x);

    ASSERT_GT(d.cmnd[18], 0.05f);
    float secondDip = 10.0f;
    for (int tau = 34; tau <= 38; ++tau)
        secondDip = std::min(secondDip, d.cmnd[static_cast<size_t>(tau)]);
    ASSERT_GT(d.cmnd[18] * 0.3f, secondDip);

    EXPECT_NEAR(e.frequency, 650.0f, 650.0f * 0.005f);
    EXPECT_LT(d.dipBottom(18), 0.05);
}

// --- Accuracy over the range -----------------------------------------------------------------

enum class Shape
{
    sine,
    sawtooth,
    weakFundamental,
    vibrato
};

struct AccuracyCase
{
    Shape shape;
    double rate;
    double hz;
};

std::string shapeName(Shape s)
{
    switch (s)
    {
    case Shape::sine: return "Sine";
    case Shape::sawtooth: return "Sawtooth";
    case Shape::weakFundamental: return "WeakFundamental";
    case Shape::vibrato: return "Vibrato";
    }
    return "";
}

void PrintTo(const AccuracyCase& c, std::ostream* os)
{
    *os << shapeName(c.shape) << " " << c.hz << " Hz at " << c.rate << " Hz";
}

class PitchDetectorAccuracy : public testing::TestWithParam<AccuracyCase>
{
};

TEST_P(PitchDetectorAccuracy, WithinHalfAPercentOnEveryHop)
{
    // Generated at four times the analysis rate and fed through the engine's low-pass, as in
    // the plug-in; partials up to 5 kHz, beyond which the low-pass leaves nothing.
    const AccuracyCase c = GetParam();
    const double host = 4.0 * c.rate;
    const int n = static_cast<int>(0.4 * host);
    const int partials = std::max(1, std::min(40, static_cast<int>(5000.0 / c.hz)));
    std::vector<float> x;
    std::vector<double> truth(static_cast<size_t>(n), c.hz);
    switch (c.shape)
    {
    case Shape::sine: x = test::sine(c.hz, host, n, 0.5f, 0.7); break;
    case Shape::sawtooth: x = test::harmonicTone(c.hz, host, n, partials); break;
    case Shape::weakFundamental:
        x = test::harmonicTone(c.hz, host, n, partials, 0.5f, 0.2f);
        break;
    case Shape::vibrato: x = vibratoTone(c.hz, host, n, 40.0, 5.5, truth); break;
    }
    const std::vector<float> fed = engineFeed(x, host);

    PitchDetector d = preparedAt(c.rate);
    const int hop = static_cast<int>(std::lround(0.004 * c.rate));
    int analyses = 0;
    for (size_t i = 0; i < fed.size(); ++i)
    {
        d.write(fed[i]);
        const int written = static_cast<int>(i) + 1;
        if (written < d.frameLength || written % hop != 0)
            continue;
        const PitchEstimate e = d.analyse(0.0f);
        // The lag that matches best is the mean period over the window and one period beyond
        // it; under vibrato compare with the pitch in the middle of that stretch.
        const double lag = c.rate / c.hz;
        const int centre = written - d.frameLength + static_cast<int>((d.window + lag) / 2.0);
        const double expected = truth[static_cast<size_t>(4 * centre + 3)];
        ASSERT_NEAR(e.frequency, expected, expected * 0.005) << "after " << written;
        EXPECT_LT(e.aperiodicity, 0.15f) << "after " << written;
        ++analyses;
    }
    EXPECT_GT(analyses, 50);
}

std::vector<AccuracyCase> accuracyCases()
{
    std::vector<AccuracyCase> cases;
    for (Shape s : {Shape::sine, Shape::sawtooth, Shape::weakFundamental, Shape::vibrato})
        for (double rate : {11025.0, 12000.0})
            for (double hz : {80.0, 98.0, 130.8, 175.0, 220.0, 311.1, 440.0, 557.0, 615.0, 665.7,
                               740.0, 811.5, 878.4, 900.0})
                cases.push_back({s, rate, hz});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Range, PitchDetectorAccuracy, testing::ValuesIn(accuracyCases()),
                         [](const testing::TestParamInfo<AccuracyCase>& tpi) {
                             const AccuracyCase& c = tpi.param;
                             return shapeName(c.shape) + "_" +
                                    std::to_string(static_cast<int>(c.rate)) + "_" +
                                    std::to_string(static_cast<int>(std::lround(c.hz * 10))) +
                                    "dHz";
                         });

} // namespace
} // namespace quirelle
