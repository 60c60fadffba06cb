#include "engine/analysis/ChordDetector.h"
#include "tests/support/DemoSong.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using Chroma = std::array<double, 12>;

Chroma notes(std::initializer_list<int> pitchClasses, double weight = 1.0)
{
    Chroma c{};
    for (int p : pitchClasses)
        c[static_cast<size_t>(p)] = weight;
    return c;
}

constexpr int C = 0, Eb = 3, E = 4, G = 7, A = 9;

// Treble leaning to A minor (A, C, E) but with a fair G: A minor fits with 0.945 and C major
// with 0.819, less than 0.2 behind.
Chroma closeAMinor()
{
    Chroma c = notes({C, E, A});
    c[G] = 0.6;
    return c;
}

void setChroma(ChordDetector& d, const Chroma& treble, const Chroma& bass)
{
    std::copy(treble.begin(), treble.end(), d.treble);
    std::copy(bass.begin(), bass.end(), d.bass);
}

std::string name(const KeyInfo& k)
{
    if (!k.valid)
        return "none";
    return std::string(pitchNames[k.pitchClass]) + (k.minor ? "m" : "");
}

// One call of the matcher from a given state.
struct MatchCase
{
    const char* name;
    Chroma treble;
    Chroma bass;
    KeyInfo current; // chord held before the analysis
    int pendingRoot;
    bool pendingMinor;
    int pendingCount;
    KeyInfo expected;
    bool accepted; // chordSerial went up
    int expectedPendingCount;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }


class MatchChord : public testing::TestWithParam<MatchCase>
{
};

TEST_P(MatchChord, ScoresTriadsAndAppliesTheHysteresis)
{
    const MatchCase& c = GetParam();
    ChordDetector d;
    d.reset();
    setChroma(d, c.treble, c.bass);
    d.chord = c.current;
    d.chordSerial = 5;
    d.pendingRoot = c.pendingRoot;
    d.pendingMinor = c.pendingMinor;
    d.pendingCount = c.pendingCount;

    d.matchChord();

    EXPECT_EQ(d.chord, c.expected) << name(d.chord) << " instead of " << name(c.expected);
    EXPECT_EQ(d.chordSerial, c.accepted ? 6 : 5);
    EXPECT_EQ(d.pendingCount, c.expectedPendingCount);
}

const KeyInfo none{};
const KeyInfo cMajor{C, false, true};
const KeyInfo cMinor{C, true, true};
const KeyInfo eMinor{E, true, true};
const KeyInfo aMinor{A, true, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchChord,
    testing::Values(
        // C, E and G alone: C major fits with 1.0, its neighbours with 2/3.
        MatchCase{"FirstChordIsTakenAtOnce", notes({C, E, G}), {}, none, -1, false, 1, cMajor,
                  true, 1},
        // Every triad fits a flat chroma with 0.5, below the 0.6 floor.
        MatchCase{"WeakMatchChangesNothing", notes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), {},
                  cMajor, A, true, 1, cMajor, false, 0},
        MatchCase{"EmptyTrebleChangesNothing", {}, notes({A}), cMajor, A, true, 1, cMajor,
                  false, 1},
        MatchCase{"TieFavoursMajorOverMinor", notes({C, Eb, E, G}), {}, none, -1, false, 0,
                  cMajor, true, 0},
        MatchCase{"TieFavoursTheLowerRoot", notes({C, E, G, A}), {}, none, -1, false, 0, cMajor,
                  true, 0},
        // C major 1.0 against A minor's 2/3: more than 0.2 ahead.
        MatchCase{"ClearChallengerIsTakenAtOnce", notes({C, E, G}), {}, aMinor, -1, false, 0,
                  cMajor, true, 0},
        // With the bass on C: C major 1.25 against C minor's 2/3 + 0.25.
        MatchCase{"BassOnTheRootCounts", notes({C, E, G}), notes({C}), cMinor, -1, false, 0,
                  cMajor, true, 0},
        // With the bass on E: E minor 2/3 + 0.25 keeps within 0.2 of C major's 1.0.
        MatchCase{"CloseChallengerWaits", notes({C, E, G}), notes({E}), eMinor, -1, false, 0,
                  eMinor, false, 1},
        MatchCase{"SecondConsecutiveWinIsAccepted", closeAMinor(), {}, cMajor, A, true, 1,
                  aMinor, true, 0},
        MatchCase{"ANewChallengerStartsAgain", closeAMinor(), {}, cMajor, E, true, 1, cMajor,
                  false, 1},
        MatchCase{"TheCurrentChordWinningClearsTheCount", notes({C, E, G}), {}, cMajor, A, true,
                  1, cMajor, false, 0}),
    [](const testing::TestParamInfo<MatchCase>& c) { return std::string(c.param.name); });

TEST(ChordHysteresis, ACloseChallengerNeedsTwoWinsInARow)
{
    ChordDetector d;
    d.reset();
    setChroma(d, notes({C, E, G}), {});
    d.matchChord();
    ASSERT_EQ(d.chord, cMajor);
    ASSERT_EQ(d.chordSerial, 1);

    // Challenger, current chord, challenger, challenger: the win in between starts the count
    // again, so only the fourth analysis changes the chord.
    const std::vector<std::pair<Chroma, KeyInfo>> steps = {
        {closeAMinor(), cMajor}, {notes({C, E, G}), cMajor}, {closeAMinor(), cMajor},
        {closeAMinor(), aMinor}};
    for (size_t i = 0; i < steps.size(); ++i)
    {
        setChroma(d, steps[i].first, {});
        d.matchChord();
        EXPECT_EQ(d.chord, steps[i].second) << "analysis " << i;
    }
    EXPECT_EQ(d.chordSerial, 2);
}

// A detector that has heard `seconds` of a chord at the host rate.
void feed(ChordDetector& d, const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, x.size());
    for (size_t i = from; i < to; ++i)
        d.write(x[i]);
}

double newestFrameEnergy(const ChordDetector& d)
{
    double e = 0.0;
    for (int i = 0; i < d.frameLength; ++i)
    {
        const float s = d.ring[static_cast<size_t>((d.ringWriteCount + i - d.frameLength)
                                                   & (d.ringSize - 1))];
        e += static_cast<double>(s) * s;
    }
    return e;
}

struct RateCase
{
    double rate;
    int decimation;
    int frameLength;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz"; }


class ChordDetectorRates : public testing::TestWithParam<RateCase>
{
};

TEST_P(ChordDetectorRates, APianoChordGivesItsNotesAndRoot)
{
    const RateCase& c = GetParam();
    ChordDetector d;
    d.prepare(c.rate);
    EXPECT_EQ(d.decimation, c.decimation);
    EXPECT_DOUBLE_EQ(d.analysisRate, c.rate / c.decimation);
    EXPECT_EQ(d.frameLength, c.frameLength);
    EXPECT_EQ(d.ringSize, 2 * c.frameLength);
    EXPECT_EQ(d.hop, c.frameLength / 4);

    // A minor over a bass A (110 Hz), then E major over E (82 Hz).
    const auto x = test::pianoChords(
        {test::triadVoicing(57, true, 0, true, 1.0), test::triadVoicing(64, false, 1, true, 1.0)},
        c.rate);
    for (int pass = 0; pass < 2; ++pass)
    {
        // The first chord after a reset is taken on the first analysis and counts as the first.
        int serialAtFirstChord = -1;
        for (size_t i = 0; i < x.size() / 2; ++i)
        {
            d.write(x[i]);
            if (serialAtFirstChord < 0 && d.chord.valid)
                serialAtFirstChord = d.chordSerial;
        }
        EXPECT_EQ(serialAtFirstChord, 1);
        EXPECT_EQ(d.chord, aMinor) << name(d.chord);

        std::array<int, 12> order{};
        for (int j = 0; j < 12; ++j)
            order[static_cast<size_t>(j)] = j;
        std::sort(order.begin(), order.end(), [&d](int a, int b) { return d.treble[a] > d.treble[b]; });
        std::sort(order.begin(), order.begin() + 3);
        EXPECT_EQ(order[0], C);
        EXPECT_EQ(order[1], E);
        EXPECT_EQ(order[2], A);
        EXPECT_EQ(std::max_element(d.bass, d.bass + 12) - d.bass, A);

        feed(d, x, x.size() / 2);
        EXPECT_EQ(d.chord, (KeyInfo{E, false, true})) << name(d.chord);
        EXPECT_EQ(std::max_element(d.bass, d.bass + 12) - d.bass, E);

        d.reset();
        EXPECT_EQ(d.chordSerial, 0);
        EXPECT_FALSE(d.chord.valid);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ChordDetectorRates,
                         testing::Values(RateCase{48000.0, 4, 2048}, RateCase{44100.0, 4, 2048},
                                         RateCase{96000.0, 8, 2048}, RateCase{8000.0, 1, 1024}),
                         [](const testing::TestParamInfo<RateCase>& c) {
                             return std::to_string(static_cast<int>(c.param.rate)) + "Hz";
                         });

// A 48 kHz detector whose ring holds a C major chord; its chroma state is whatever the chord
// left.
class PreparedDetector : public testing::Test
{
protected:
    void SetUp() override
    {
        d.prepare(48000.0);
        feed(d, test::pianoChords({test::triadVoicing(60, false, 0, true, 0.5)}, 48000.0));
        ASSERT_EQ(d.ringFill, d.ringSize);
    }

    ChordDetector d;
};

struct FrameCase
{
    const char* name;
    double energyRatio; // this frame's energy over the previous one's; 0: no previous frame
    bool fullRing;
    bool longTransform;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }


class ChordDetectorFrames : public PreparedDetector,
                            public testing::WithParamInterface<FrameCase>
{
};

TEST_P(ChordDetectorFrames, OnsetsAndAShortRingLeaveTheBassAlone)
{
    const FrameCase& c = GetParam();
    const double energy = newestFrameEnergy(d);
    d.previousEnergy = c.energyRatio > 0.0 ? energy / c.energyRatio : 0.0;
    if (!c.fullRing)
        d.ringFill = d.frameLength;
    Chroma bassBefore;
    for (int j = 0; j < 12; ++j)
        bassBefore[static_cast<size_t>(j)] = d.bass[j] = 0.05 * (j + 1);
    const Chroma trebleBefore = notes({1, 6}, 0.5);
    std::copy(trebleBefore.begin(), trebleBefore.end(), d.treble);
    // Only the long transform reaches the bins above the short one's.
    constexpr float marker = -7.0f;
    std::fill(d.spectrumRe.begin(), d.spectrumRe.end(), marker);

    d.analyse();

    EXPECT_EQ(d.previousEnergy, energy);
    EXPECT_NE(d.treble[C], trebleBefore[C]) << "the treble follows every sounding frame";
    const bool longUntouched =
        std::all_of(d.spectrumRe.begin() + d.frameLength / 2 + 1, d.spectrumRe.end(),
                    [](float v) { return v == marker; });
    EXPECT_EQ(longUntouched, !c.longTransform);

    const bool onset = c.energyRatio > 4.0;
    const double g = 1.0 - std::exp(-(d.hop / d.analysisRate) / 0.2);
    for (size_t j = 0; j < 12; ++j)
    {
        if (onset)
        {
            EXPECT_EQ(d.bass[j], bassBefore[j]) << "pitch class " << j;
        }
        else if (!c.fullRing)
        {
            // Nothing from the long transform: the bass chroma decays towards zero.
            EXPECT_DOUBLE_EQ(d.bass[j], bassBefore[j] - bassBefore[j] * g) << "pitch class " << j;
        }
    }
    if (c.longTransform)
    {
        EXPECT_GT(d.bass[C], bassBefore[C]) << "the bass C of the chord pulls the bass chroma";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChordDetectorFrames,
    testing::Values(FrameCase{"FirstFrame", 0.0, true, true},
                    FrameCase{"RiseOfExactlyFour", 4.0, true, true},
                    FrameCase{"RiseAboveFourIsAnOnset", 5.0, true, false},
                    FrameCase{"RingNotYetFull", 1.0, false, false}),
    [](const testing::TestParamInfo<FrameCase>& c) { return std::string(c.param.name); });

TEST_F(PreparedDetector, SilenceOnlyCountsUntilItDropsTheChordAfterTwoSeconds)
{
    ASSERT_TRUE(d.chord.valid);
    const int serial = d.chordSerial;
    d.sidechainKey = KeyInfo{7, false, true};

    Chroma treble, bass, history;
    double active = 0.0;
    auto snapshot = [&] {
        std::copy(d.treble, d.treble + 12, treble.begin());
        std::copy(d.bass, d.bass + 12, bass.begin());
        std::copy(d.chromaHistory, d.chromaHistory + 12, history.begin());
        active = d.activeSeconds;
    };
    snapshot();

    int silentAnalyses = 0;
    double lastSilent = 0.0;
    for (int i = 0; i < 3 * 48000; ++i)
    {
        const double activeBefore = d.activeSeconds;
        d.write(0.0f);
        if (d.activeSeconds != activeBefore && d.silentSeconds == 0.0)
        {
            // The filter and frame tail still sounds: an ordinary analysis.
            ASSERT_EQ(silentAnalyses, 0);
            snapshot();
            continue;
        }
        if (d.silentSeconds == lastSilent)
            continue;
        ++silentAnalyses;
        lastSilent = d.silentSeconds;
        const bool long_ = d.silentSeconds > 2.0;
        EXPECT_EQ(d.chord.valid, !long_) << "after " << d.silentSeconds << " s";
        EXPECT_EQ(d.activeSeconds, long_ ? 0.0 : active);
        EXPECT_EQ(d.chordSerial, serial);
        EXPECT_EQ(d.sidechainKey, (KeyInfo{7, false, true}));
        for (size_t j = 0; j < 12; ++j)
        {
            EXPECT_EQ(d.treble[j], treble[j]);
            EXPECT_EQ(d.bass[j], bass[j]);
            EXPECT_EQ(d.chromaHistory[j], history[j]);
        }
    }
    // About 2.8 s of silent frames at 42.7 ms each.
    EXPECT_GT(silentAnalyses, 60);
    EXPECT_FALSE(d.chord.valid);
    EXPECT_EQ(d.activeSeconds, 0.0);
}

// The value v next to `guess` for which f(v) lands exactly on `target`, if there is one.
template <typename F>
double exactlyOnto(double target, double guess, F f)
{
    double v = guess;
    for (int i = 0; i < 64 && f(v) != target; ++i)
        v = std::nextafter(v, f(v) < target ? 10.0 : -10.0);
    return v;
}

struct KeyTimingCase
{
    const char* name;
    bool timerPastHalfSecond;  // keyTimer after this analysis is just above 0.5, else exactly
    bool historyPastFour;      // chromaHistorySeconds just above 4.0, else exactly
    bool evaluated;            // the timer restarts
    bool keyFound;
};
void PrintTo(const KeyTimingCase& c, std::ostream* os) { *os << c.name; }


class ChordDetectorKeyTiming : public PreparedDetector,
                               public testing::WithParamInterface<KeyTimingCase>
{
};

TEST_P(ChordDetectorKeyTiming, KeyIsLookedForOnlyStrictlyPastBothBounds)
{
    const KeyTimingCase& c = GetParam();
    const double dt = d.hop / d.analysisRate;
    const double h = std::exp(-dt / 30.0);

    // A history that is plainly C major: the scale, tonic and fifth weighted up.
    const Chroma scale = notes({0, 2, 4, 5, 7, 9, 11}, 2.0);
    std::copy(scale.begin(), scale.end(), d.chromaHistory);
    d.chromaHistory[C] = d.chromaHistory[G] = 3.0;
    d.sidechainKey = KeyInfo{};

    double timer = exactlyOnto(0.5, 0.5 - dt, [dt](double v) { return v + dt; });
    ASSERT_EQ(timer + dt, 0.5);
    double history = exactlyOnto(4.0, (4.0 - dt) / h, [dt, h](double v) { return h * v + dt; });
    ASSERT_EQ(h * history + dt, 4.0);
    while (c.timerPastHalfSecond && timer + dt <= 0.5)
        timer = std::nextafter(timer, 1.0);
    while (c.historyPastFour && h * history + dt <= 4.0)
        history = std::nextafter(history, 10.0);
    d.keyTimer = timer;
    d.chromaHistorySeconds = history;

    d.analyse();

    EXPECT_EQ(d.keyTimer, c.evaluated ? 0.0 : 0.5);
    EXPECT_EQ(d.sidechainKey, c.keyFound ? cMajor : KeyInfo{}) << name(d.sidechainKey);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChordDetectorKeyTiming,
    testing::Values(KeyTimingCase{"TimerAtHalfSecond", false, true, false, false},
                    KeyTimingCase{"HistoryAtFourSeconds", true, false, true, false},
                    KeyTimingCase{"PastBoth", true, true, true, true}),
    [](const testing::TestParamInfo<KeyTimingCase>& c) { return std::string(c.param.name); });

// The real-input transforms against the straightforward complex ones (the reference): fed the
// same sidechain, the two detectors must agree on every decision at every sample, with
// chromas that differ only by rounding.
struct ReferenceCase
{
    const char* name;
    double rate;
    int material; // 0 the demo song's chords, 1 those chords under the sung demo melody,
                  // 2 every triad in every inversion, with and without a bass root
};
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> referenceMaterial(const ReferenceCase& c)
{
    if (c.material == 2)
    {
        std::vector<test::PianoChord> chords;
        for (int root = 0; root < 12; ++root)
            for (int inversion = 0; inversion < 3; ++inversion)
                chords.push_back(test::triadVoicing(55 + (root * 7) % 12, (root + inversion) % 2 == 1,
                                                    inversion, root % 3 != 0, 0.6));
        return test::pianoChords(chords, c.rate);
    }
    const auto melody = test::demoMelody(c.rate);
    auto x = test::demoChords(c.rate, melody.size());
    if (c.material == 1)
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.6f * x[i] + 0.5f * melody[i];
    return x;
}

class FastTransforms : public testing::TestWithParam<ReferenceCase>
{
};

TEST_P(FastTransforms, DecideExactlyAsTheReference)
{
    const ReferenceCase& c = GetParam();
    const auto x = referenceMaterial(c);
    ChordDetector fast, reference;
    fast.prepare(c.rate);
    reference.prepare(c.rate);
    reference.useReferenceTransforms();

    int analyses = 0, chords = 0;
    double chromaDifference = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double activeBefore = reference.activeSeconds;
        fast.write(x[i]);
        reference.write(x[i]);
        ASSERT_EQ(fast.chordSerial, reference.chordSerial) << "sample " << i;
        ASSERT_EQ(fast.chord, reference.chord) << "sample " << i;
        ASSERT_EQ(fast.sidechainKey, reference.sidechainKey) << "sample " << i;
        ASSERT_EQ(fast.activeSeconds, reference.activeSeconds) << "sample " << i;
        ASSERT_EQ(fast.silentSeconds, reference.silentSeconds) << "sample " << i;
        ASSERT_EQ(fast.pendingCount, reference.pendingCount) << "sample " << i;
        if (reference.activeSeconds != activeBefore)
            ++analyses;
        for (int j = 0; j < 12; ++j)
            chromaDifference = std::max({chromaDifference, std::fabs(fast.treble[j] - reference.treble[j]),
                                         std::fabs(fast.bass[j] - reference.bass[j])});
    }
    chords = reference.chordSerial;
    // Enough sounding analyses and chord changes that the comparison means something.
    EXPECT_GT(analyses, 100);
    EXPECT_GT(chords, 4);
    // Unit-length chromas: differences of a few single-precision roundings, nothing more.
    EXPECT_LT(chromaDifference, 1e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Material, FastTransforms,
    testing::Values(ReferenceCase{"DemoChords48k", 48000.0, 0},
                    ReferenceCase{"DemoChordsUnderSinging44k", 44100.0, 1},
                    ReferenceCase{"DemoChordsUnderSinging96k", 96000.0, 1},
                    ReferenceCase{"AllTriads48k", 48000.0, 2},
                    ReferenceCase{"AllTriads8k", 8000.0, 2},
                    ReferenceCase{"DemoChords8k", 8000.0, 0}),
    [](const testing::TestParamInfo<ReferenceCase>& c) { return std::string(c.param.name); });

} // namespace
} // namespace quirelle
