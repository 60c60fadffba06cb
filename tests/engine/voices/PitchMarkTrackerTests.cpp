#include "engine/HarmonyEngine.h"
#include "engine/voices/PitchMarkTracker.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Feeds the tracker the way the driver does, without the pitch detector: the sample goes into
// both histories, the voicing decision and period are set by the test, then one tracker step
// and the sample counter moves on.
struct TrackerRig
{
    HarmonyEngine engine;

    explicit TrackerRig(double sampleRate) { engine.prepare(sampleRate); }

    void feed(float x, bool voiced, double periodSamples)
    {
        HarmonyEngine& e = engine;
        e.history.write(e.sampleCount, x, e.historyLowpass.process(x));
        e.voiced = voiced;
        e.periodSamples = periodSamples;
        PitchMarkTracker::step(e);
        ++e.sampleCount;
    }

    // Feeds x with a detector that sees a constant period and declares the lead voiced from
    // sample `voicedFrom` on (relative to the start of x).
    void feedTone(const std::vector<float>& x, double periodSamples, size_t voicedFrom = 0)
    {
        for (size_t i = 0; i < x.size(); ++i)
            feed(x[i], i >= voicedFrom, periodSamples);
    }

    std::vector<PitchMark> allMarks() const
    {
        std::vector<PitchMark> out;
        for (std::int64_t k = std::max<std::int64_t>(0, engine.markCount - markWindow);
             k < engine.markCount; ++k)
            out.push_back(engine.marks[static_cast<size_t>(k & markRingMask)]);
        return out;
    }
};

// Phase of a position within a waveform of period T, 0..1.
double phaseOf(double position, double period)
{
    const double p = std::fmod(position / period, 1.0);
    return p < 0.0 ? p + 1.0 : p;
}

// Circular distance of two phases, 0..0.5.
double phaseDistance(double a, double b)
{
    const double d = std::fabs(a - b);
    return std::min(d, 1.0 - d);
}

struct ToneCase
{
    double sampleRate;
    double hz;
};

class MarksOnTone : public testing::TestWithParam<ToneCase>
{
};

TEST_P(MarksOnTone, OneMarkPerPeriodAtOnePhaseWithWeightsFinalAPeriodLater)
{
    const auto [sampleRate, hz] = GetParam();
    TrackerRig rig(sampleRate);
    const double period = sampleRate / hz;
    const auto x = test::harmonicTone(hz, sampleRate, static_cast<int>(sampleRate), 12, 0.5f);

    // Step by step: a mark's weight stays 0 until the period after it is complete, and is
    // final from the next step on (marks written in this step wait for the next one).
    for (size_t i = 0; i < x.size(); ++i)
    {
        const std::int64_t before = rig.engine.markCount;
        rig.feed(x[i], true, period);
        const auto now = static_cast<double>(rig.engine.sampleCount - 1);
        for (std::int64_t k = std::max<std::int64_t>(0, rig.engine.markCount - 6);
             k < rig.engine.markCount; ++k)
        {
            const PitchMark& m = rig.engine.marks[static_cast<size_t>(k & markRingMask)];
            if (k >= before || m.position + m.period + 2.0 > now)
                ASSERT_EQ(m.weight, 0.0f) << "mark " << k << " at sample " << now;
            else
                ASSERT_FLOAT_EQ(m.weight, m.confidence * m.onsetGain) << "mark " << k;
        }
    }

    const auto marks = rig.allMarks();
    EXPECT_EQ(rig.engine.segmentCounter, 1);
    // The tone lasts one second: after the start-up about hz marks, the last 0.7 period short.
    EXPECT_NEAR(static_cast<double>(marks.size()), hz, 3.0);
    ASSERT_GT(marks.size(), 50u);
    EXPECT_FLOAT_EQ(marks[0].onsetGain, 0.3f);
    EXPECT_FLOAT_EQ(marks[1].onsetGain, 0.65f);
    EXPECT_FLOAT_EQ(marks[2].onsetGain, 1.0f);

    // Every mark repeats the phase of the marks before it. The search reads its reference
    // window at the nearest whole sample, so a mark may land up to about a sample off the
    // ideal spacing, and at short periods the phase creeps by a fraction of a sample per mark
    // until the peak bonus holds it: bounded over ten marks, and the mean spacing over the
    // second within 0.1 % of the period.
    const double tolerance = std::max(0.005 * period, 1.0);
    for (size_t k = 1; k < marks.size(); ++k)
    {
        const double spacing = marks[k].position - marks[k - 1].position;
        EXPECT_NEAR(spacing, period, tolerance) << "mark " << k;
        if (k >= 5)
        {
            EXPECT_NEAR(marks[k].period, spacing, 1e-9);
        }
        if (k >= 10)
        {
            EXPECT_LT(phaseDistance(phaseOf(marks[k].position, period),
                                    phaseOf(marks[k - 10].position, period)),
                      0.03)
                << "mark " << k;
        }
        EXPECT_EQ(marks[k].segmentId, 1);
    }
    const double meanSpacing =
        (marks.back().position - marks.front().position) / static_cast<double>(marks.size() - 1);
    EXPECT_NEAR(meanSpacing, period, 0.001 * period);
    // Except for the last mark or so, every weight is final and the tone is fully trusted.
    for (size_t k = 0; k + 2 < marks.size(); ++k)
        EXPECT_FLOAT_EQ(marks[k].weight, marks[k].onsetGain) << "mark " << k;
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndPitches, MarksOnTone,
    testing::Values(ToneCase{44100.0, 100.0}, ToneCase{44100.0, 220.0}, ToneCase{44100.0, 440.0},
                    ToneCase{48000.0, 100.0}, ToneCase{48000.0, 220.0},
                    ToneCase{48000.0, 440.0}),
    [](const testing::TestParamInfo<ToneCase>& tone) {
        return std::to_string(static_cast<int>(tone.param.sampleRate)) + "Hz_" +
               std::to_string(static_cast<int>(tone.param.hz)) + "Hz";
    });

TEST(PitchMarkTracker, SilenceWritesNoMarksAndKeepsTheResetLag)
{
    for (double sampleRate : {44100.0, 48000.0})
    {
        TrackerRig rig(sampleRate);
        EXPECT_NEAR(rig.engine.lagSamples / sampleRate * 1000.0, 25.6, 0.01);
        for (int i = 0; i < static_cast<int>(sampleRate / 2); ++i)
            rig.feed(0.0f, false, sampleRate / 150.0);
        EXPECT_EQ(rig.engine.markCount, 0);
        EXPECT_FALSE(rig.engine.tracking);
        EXPECT_NEAR(rig.engine.lagSamples / sampleRate * 1000.0, 25.6, 0.01);
        EXPECT_DOUBLE_EQ(rig.engine.maxPeriodSamples, sampleRate / 93.5);
    }
}

TEST(PitchMarkTracker, FirstSegmentWaitsForThreePeriodsOfHistory)
{
    const double sampleRate = 48000.0;
    const double period = sampleRate / 100.0;
    TrackerRig rig(sampleRate);
    const auto x = test::harmonicTone(100.0, sampleRate, 3000);
    for (size_t i = 0; i < x.size(); ++i)
    {
        rig.feed(x[i], true, period);
        if (rig.engine.markCount > 0)
        {
            EXPECT_GE(static_cast<double>(i), 3.0 * period + 16.0);
            return;
        }
    }
    FAIL() << "no segment started";
}

TEST(PitchMarkTracker, NewSegmentAfterAGapGetsBackwardMarksAndTheOnsetRamp)
{
    const double sampleRate = 48000.0;
    const double hz = 220.0;
    const double period = sampleRate / hz;
    TrackerRig rig(sampleRate);

    const auto tone = test::harmonicTone(hz, sampleRate, 24000);
    rig.feedTone(tone, period);
    const std::int64_t firstSegmentMarks = rig.engine.markCount;
    const double lastOfFirst = rig.engine.lastMarkPosition;

    for (int i = 0; i < 4800; ++i) // 100 ms gap
        rig.feed(0.0f, false, period);
    EXPECT_EQ(rig.engine.markCount, firstSegmentMarks);

    // The detector recognises the returning tone 40 ms late: the marks before its first
    // decision are found backwards from the first peak.
    rig.feedTone(tone, period, 1920);
    EXPECT_EQ(rig.engine.segmentCounter, 2);

    const auto marks = rig.allMarks();
    const auto second = std::find_if(marks.begin(), marks.end(),
                                     [](const PitchMark& m) { return m.segmentId == 2; });
    ASSERT_NE(second, marks.end());
    const auto k0 = static_cast<size_t>(second - marks.begin());
    ASSERT_GT(marks.size(), k0 + 6);

    const double resumedAt = 24000.0 + 4800.0;
    EXPECT_GT(marks[k0].position, lastOfFirst);
    EXPECT_GE(marks[k0].position, resumedAt);
    const float gains[] = {0.3f, 0.65f, 1.0f, 1.0f};
    for (size_t k = 0; k < 4; ++k)
    {
        const PitchMark& m = marks[k0 + k];
        EXPECT_FLOAT_EQ(m.onsetGain, gains[k]) << "mark " << k;
        EXPECT_DOUBLE_EQ(m.period, period) << "mark " << k;
        if (k > 0)
        {
            EXPECT_NEAR(m.position - marks[k0 + k - 1].position, period, 0.01 * period);
        }
    }
    // Three backward marks, then the peak mark the segment was found from: the peak mark
    // lies within the detector's first search window, 0.7 to 1.7 periods before it.
    const double firstDecision = resumedAt + 1920.0;
    EXPECT_LT(marks[k0 + 3].position, firstDecision - 0.7 * period);
    EXPECT_GE(marks[k0 + 3].position, firstDecision - 1.7 * period - 3.0);
    EXPECT_LT(marks[k0 + 2].position, firstDecision - 1.7 * period);
    // The same phase as the first segment: the tone restarted at a whole number of samples,
    // so compare phases relative to each tone's start.
    EXPECT_LT(phaseDistance(phaseOf(marks[k0].position - resumedAt, period),
                            phaseOf(marks[3].position, period)),
              0.01);
}

TEST(PitchMarkTracker, ResumedSegmentKeepsClearOfThePreviousLastMark)
{
    // The detector drops out for one analysis in the middle of a steady tone: the new segment
    // starts at least 0.6 periods after the old one's last mark and positions keep rising.
    const double sampleRate = 44100.0;
    const double period = sampleRate / 180.0;
    TrackerRig rig(sampleRate);
    const auto x = test::harmonicTone(180.0, sampleRate, 22050);
    for (size_t i = 0; i < x.size(); ++i)
        rig.feed(x[i], i < 10000 || i >= 10010, period);

    EXPECT_EQ(rig.engine.segmentCounter, 2);
    const auto marks = rig.allMarks();
    for (size_t k = 1; k < marks.size(); ++k)
    {
        EXPECT_GT(marks[k].position, marks[k - 1].position);
        if (marks[k].segmentId != marks[k - 1].segmentId)
        {
            EXPECT_GE(marks[k].position - marks[k - 1].position, 0.6 * period);
        }
    }
}

// Feeds a tone with an instantaneous frequency given per sample; the detector's period is
// the true one, updated every 4 ms as the pitch decisions do.
void feedModulated(TrackerRig& rig, const std::function<double(double)>& hzAt, double seconds,
                   std::vector<double>& truePeriod)
{
    const double sr = rig.engine.sampleRate;
    const int n = static_cast<int>(seconds * sr);
    const int hop = static_cast<int>(0.004 * sr);
    double phase = 0.0;
    double detectorPeriod = sr / hzAt(0.0);
    truePeriod.assign(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
    {
        const double hz = hzAt(i / sr);
        truePeriod[static_cast<size_t>(i)] = sr / hz;
        phase += twoPi * hz / sr;
        double y = 0.0;
        for (int k = 1; k <= 10; ++k)
            y += std::sin(k * phase) / k;
        if (i % hop == 0)
            detectorPeriod = sr / hz;
        rig.feed(static_cast<float>(0.3 * y), i > hop, detectorPeriod);
    }
}

TEST(PitchMarkTracker, FollowsAGlideAndAVibratoWithoutLosingTrack)
{
    const double sampleRate = 48000.0;
    struct Case
    {
        const char* name;
        std::function<double(double)> hz;
    };
    const Case cases[] = {
        {"octave glide up", [](double t) { return 150.0 * std::pow(2.0, t / 1.5); }},
        {"octave glide down", [](double t) { return 400.0 * std::pow(2.0, -t / 1.5); }},
        {"vibrato 60 cents at 6 Hz",
         [](double t) { return 250.0 * std::pow(2.0, 0.6 / 12.0 * std::sin(twoPi * 6.0 * t)); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TrackerRig rig(sampleRate);
        std::vector<double> truePeriod;
        feedModulated(rig, c.hz, 1.5, truePeriod);
        EXPECT_EQ(rig.engine.segmentCounter, 1);
        const auto marks = rig.allMarks();
        ASSERT_GT(marks.size(), 200u);
        double worst = 0.0;
        for (size_t k = 3; k < marks.size(); ++k)
        {
            // The period between two marks is the mean of the true period over that span.
            const double middle = marks[k].position - 0.5 * marks[k].period;
            const double expected = truePeriod[static_cast<size_t>(std::lround(middle))];
            worst = std::max(worst, std::fabs(marks[k].period / expected - 1.0));
            EXPECT_GT(marks[k].confidence, 0.9f) << "mark " << k;
        }
        EXPECT_LT(worst, 0.01);
    }
}

TEST(PitchMarkTracker, DetectorOctaveSlipsDoNotLoseTheWaveform)
{
    // For 8 ms the detector reports the octave below, or above. The expected period moves at
    // most 12 % per mark: a slip down still lets the search reach the true next period, so
    // the marks do not move; a slip up bends a mark or two inwards, and the marks are back on
    // the waveform's phase within three marks of its end. Neither ends the segment.
    const double sampleRate = 44100.0;
    const double period = sampleRate / 200.0;
    const auto x = test::harmonicTone(200.0, sampleRate, 22050);
    const size_t slipFrom = 10000, slipTo = 10353;
    for (const double factor : {2.0, 0.5})
    {
        SCOPED_TRACE(factor);
        TrackerRig rig(sampleRate);
        for (size_t i = 0; i < x.size(); ++i)
        {
            const bool slip = i >= slipFrom && i < slipTo;
            rig.feed(x[i], true, slip ? period * factor : period);
        }
        EXPECT_EQ(rig.engine.segmentCounter, 1);
        const auto marks = rig.allMarks();
        const double referencePhase = phaseOf(marks[3].position, period);
        for (size_t k = 1; k < marks.size(); ++k)
        {
            const bool disturbed = factor < 1.0 && marks[k].position > slipFrom - period &&
                                   marks[k].position < slipTo + 3.0 * period;
            if (disturbed)
                continue;
            EXPECT_NEAR(marks[k].position - marks[k - 1].position, period, 0.005 * period)
                << "mark " << k;
            EXPECT_LT(phaseDistance(phaseOf(marks[k].position, period), referencePhase), 0.01)
                << "mark " << k;
        }
    }
}

TEST(PitchMarkTracker, ASegmentBegunAnOctaveHighMovesToTheWaveformsPeriod)
{
    // A tone whose second harmonic is far stronger than its fundamental, as on an "ah" with a
    // formant near twice the pitch. The detector reports twice the pitch for the first 50 ms
    // (an attack caught an octave high), then the pitch: the marks settle on one period of
    // the waveform within a few periods instead of keeping to half of it for the whole note.
    const double sampleRate = 48000.0;
    const double hz = 220.0, period = sampleRate / hz;
    const auto x = test::harmonicTone(hz, sampleRate, 24000, 12, 0.5f, 0.15f);
    TrackerRig rig(sampleRate);
    for (size_t i = 0; i < x.size(); ++i)
        rig.feed(x[i], true, i < 2400 ? 0.5 * period : period);
    int checked = 0;
    for (const PitchMark& m : rig.allMarks())
    {
        if (m.position > 4800.0)
        {
            EXPECT_NEAR(m.period, period, 0.02 * period) << "mark at " << m.position;
            ++checked;
        }
    }
    EXPECT_GT(checked, 80);
}

TEST(PitchMarkTracker, ACreakyEndKeepsItsMarksOnThePitch)
{
    // Late in a note every other cycle grows softer, so the waveform repeats best over two
    // periods and the detector reports the octave below: the pitch heard is still the note's.
    const double sampleRate = 44100.0;
    const double hz = 196.0, period = sampleRate / hz;
    auto x = test::harmonicTone(hz, sampleRate, 22050);
    for (size_t i = 11025; i < x.size(); ++i)
    {
        const auto cycle = static_cast<long>(static_cast<double>(i) / period);
        if (cycle % 2 == 1)
            x[i] *= 0.5f;
    }
    TrackerRig rig(sampleRate);
    for (size_t i = 0; i < x.size(); ++i)
        rig.feed(x[i], true, i < 11025 ? period : 2.0 * period);
    EXPECT_EQ(rig.engine.segmentCounter, 1);
    for (const PitchMark& m : rig.allMarks())
        EXPECT_NEAR(m.period, period, 0.13 * period) << "mark at " << m.position;
}

TEST(PitchMarkTracker, TrackingEndsWhenTheLeadTurnsToNoise)
{
    const double sampleRate = 48000.0;
    const double period = sampleRate / 220.0;
    TrackerRig rig(sampleRate);
    rig.feedTone(test::harmonicTone(220.0, sampleRate, 9600), period);
    ASSERT_TRUE(rig.engine.tracking);
    const std::int64_t before = rig.engine.markCount;

    // A detector stuck on "voiced" over noise: tracking stops within a couple of periods and
    // any marks placed on the noise get low weights once rechecked.
    const auto noise = test::whiteNoise(4800, 0.3f, 11);
    for (size_t i = 0; i < noise.size(); ++i)
    {
        rig.feed(noise[i], true, period);
        if (i == 1000)
        {
            EXPECT_FALSE(rig.engine.tracking && rig.engine.segmentCounter == 1);
        }
    }
    for (std::int64_t k = before + 2; k < rig.engine.markCount - 1; ++k)
        EXPECT_LT(rig.engine.marks[static_cast<size_t>(k & markRingMask)].weight, 0.5f)
            << "mark " << k;
}

TEST(PitchMarkTracker, FloorFallsAtOnceRisesSlowlyAndBoundsTheLag)
{
    const double sr = 48000.0;
    TrackerRig rig(sr);
    HarmonyEngine& e = rig.engine;
    auto lagMs = [&] { return e.lagSamples / sr * 1000.0; };

    // A low note pulls the floor straight down; below 75 / 0.85 Hz the longest period stops
    // at sampleRate / 75 and the lag at 31.7 ms.
    PitchMarkTracker::appendMark(e, 1000.0, sr / 80.0, 1.0f);
    EXPECT_DOUBLE_EQ(e.pitchFloorHz, 80.0);
    EXPECT_DOUBLE_EQ(e.maxPeriodSamples, sr / 75.0);
    EXPECT_NEAR(lagMs(), 31.67, 0.01);

    // 20 s of marks at 300 Hz: the floor closes 1 - 1/e of the distance.
    const double period = sr / 300.0;
    double position = 2000.0;
    const int marksIn20s = static_cast<int>(20.0 * 300.0);
    for (int k = 0; k < marksIn20s; ++k)
        PitchMarkTracker::appendMark(e, position += period, period, 1.0f);
    EXPECT_NEAR(e.pitchFloorHz, 300.0 - 220.0 * std::exp(-1.0), 0.5);
    EXPECT_DOUBLE_EQ(e.maxPeriodSamples, sr / (0.85 * e.pitchFloorHz));
    EXPECT_NEAR(e.lagSamples, 2.3 * e.maxPeriodSamples + 0.001 * sr, 1e-9);

    // A high floor: the longest period stops at sampleRate / 260, the lag at 9.8 ms.
    e.pitchFloorHz = 400.0;
    PitchMarkTracker::appendMark(e, position += sr / 500.0, sr / 500.0, 1.0f);
    EXPECT_DOUBLE_EQ(e.maxPeriodSamples, sr / 260.0);
    EXPECT_NEAR(lagMs(), 9.85, 0.01);

    // Falling again is immediate.
    PitchMarkTracker::appendMark(e, position += sr / 150.0, sr / 150.0, 1.0f);
    EXPECT_DOUBLE_EQ(e.pitchFloorHz, 150.0);
    EXPECT_DOUBLE_EQ(e.maxPeriodSamples, sr / (0.85 * 150.0));
}

TEST(PitchMarkTracker, RingKeepsTheNewest8160MarksAvailable)
{
    TrackerRig rig(48000.0);
    HarmonyEngine& e = rig.engine;
    const double period = 200.0;
    for (int k = 0; k < 9000; ++k)
        PitchMarkTracker::appendMark(e, 1000.0 + k * period, period, 1.0f);
    EXPECT_EQ(e.markCount, 9000);
    EXPECT_FALSE(markAvailable(9000 - 8161, e.markCount));
    EXPECT_TRUE(markAvailable(9000 - 8160, e.markCount));
    EXPECT_TRUE(markAvailable(8999, e.markCount));
    EXPECT_FALSE(markAvailable(9000, e.markCount));
    EXPECT_DOUBLE_EQ(e.marks[static_cast<size_t>(8999 & markRingMask)].position,
                     1000.0 + 8999 * period);

    // Rechecking starts at the oldest available mark, never inside the stale slots.
    e.sampleCount = 1000 + 9000 * 200 + 1000;
    PitchMarkTracker::recheckMarks(e);
    EXPECT_EQ(e.nextToRecheck, 9000);
    EXPECT_EQ(e.marks[static_cast<size_t>((9000 - 8161) & markRingMask)].weight, 0.0f);
}

TEST(PitchMarkTracker, PeriodicityAndRefinementOnAKnownWaveform)
{
    const double sr = 48000.0;
    TrackerRig rig(sr);
    const double period = 218.3; // not a whole number of samples
    const auto x = test::harmonicTone(sr / period, sr, 4800);
    rig.feedTone(x, period, x.size()); // histories only: never voiced
    const HarmonyEngine& e = rig.engine;

    EXPECT_NEAR(PitchMarkTracker::periodicity(e, 2000.0, 2000.0 + period, period), 1.0, 0.01);
    EXPECT_LT(PitchMarkTracker::periodicity(e, 2000.0, 2000.0 + period / 2, period), 0.5);

    // Searching one period on from a reference finds the same phase to a fraction of a
    // sample, even from a guess 20 samples off.
    double corr = 0.0;
    const double found = PitchMarkTracker::refineMark(e, 2000.0, 2000.0 + period + 20.0, period,
                                                      corr);
    EXPECT_GT(corr, 0.99);
    EXPECT_NEAR(found, 2000.0 + period, 0.5);
}

} // namespace
} // namespace quirelle
