#include "engine/analysis/KeyDetector.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace quirelle
{
namespace
{
using Chroma = std::array<double, 12>;

// Equal weight on each listed pitch class.
Chroma pitchSet(std::initializer_list<int> classes, double weight = 1.0)
{
    Chroma h{};
    for (int p : classes)
        h[static_cast<size_t>(p)] = weight;
    return h;
}

// A detector past learning whose histogram is exactly h (scaled to 12 s of note time).
KeyDetector detectorWith(const Chroma& h)
{
    KeyDetector d;
    double sum = 0.0;
    for (double v : h)
        sum += v;
    for (size_t i = 0; i < 12; ++i)
        d.histogram[i] = h[i] * 12.0 / sum;
    d.totalSeconds = 12.0;
    d.heardSeconds = 12.0;
    return d;
}

void setHistogram(KeyDetector& d, const Chroma& h)
{
    const KeyInfo held = d.key;
    const double hold = d.holdSeconds;
    d = detectorWith(h);
    d.key = held;
    d.holdSeconds = hold;
}

const Chroma cMajorScale = pitchSet({0, 2, 4, 5, 7, 9, 11});
const Chroma gMajorScale = pitchSet({7, 9, 11, 0, 2, 4, 6});
const Chroma dMajorScale = pitchSet({2, 4, 6, 7, 9, 11, 1});
const Chroma aMinorTriad = pitchSet({9, 0, 4});

// --- Matcher ---------------------------------------------------------------------------------

TEST(Correlation, PearsonOfTwelveValues)
{
    const double x[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    double y[12], z[12], flat[12];
    for (int i = 0; i < 12; ++i)
    {
        y[i] = 3.0 * x[i] - 7.0;
        z[i] = -0.5 * x[i];
        flat[i] = 2.0;
    }
    EXPECT_NEAR(correlation(x, y), 1.0, 1e-12);
    EXPECT_NEAR(correlation(x, z), -1.0, 1e-12);
    EXPECT_EQ(correlation(x, flat), 0.0);
    EXPECT_EQ(correlation(flat, flat), 0.0);

    // Against the major profile itself: C major correlates perfectly.
    EXPECT_NEAR(correlation(majorProfile, majorProfile), 1.0, 1e-12);
}

TEST(Correlation, KeyMatchScoresAreTheStraightforwardCorrelationsExactly)
{
    // matchKey works out each profile's terms once; its score and margin must be those of
    // correlating the chroma with every rotated profile, to the bit.
    std::uint32_t state = 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    for (int trial = 0; trial < 200; ++trial)
    {
        double chroma[12];
        for (double& c : chroma)
            c = trial % 5 == 0 ? std::floor(4.0 * next()) : 10.0 * next() * next();
        double value[24];
        for (int k = 0; k < 24; ++k)
        {
            const double* profile = k >= 12 ? minorProfile : majorProfile;
            double rotated[12];
            for (int j = 0; j < 12; ++j)
                rotated[j] = profile[(j - k % 12 + 12) % 12];
            value[k] = correlation(chroma, rotated);
        }
        int winner = 0;
        for (int k = 1; k < 24; ++k)
            if (value[k] > value[winner])
                winner = k;
        const int relative = winner >= 12 ? (winner + 3) % 12 : 12 + (winner + 9) % 12;
        double runnerUp = -1.0;
        for (int k = 0; k < 24; ++k)
            if (k != winner && k != relative && value[k] > runnerUp)
                runnerUp = value[k];

        const KeyMatch m = matchKey(chroma);
        ASSERT_EQ(m.pitchClass + (m.minor ? 12 : 0), winner) << "trial " << trial;
        ASSERT_EQ(m.score, value[winner]) << "trial " << trial;
        ASSERT_EQ(m.margin, value[winner] - runnerUp) << "trial " << trial;
    }
}

struct MatchCase
{
    const char* name;
    Chroma chroma;
    int pitchClass;
    bool minor;
    double score;
    double margin;        // expected margin, or a bound when marginBelow is set
    bool marginBelow;
    bool confident;
};

class MatchKey : public testing::TestWithParam<MatchCase>
{
};

TEST_P(MatchKey, WinnerScoreAndMargin)
{
    const MatchCase c = GetParam();
    const KeyMatch m = matchKey(c.chroma.data());
    EXPECT_EQ(m.pitchClass, c.pitchClass);
    EXPECT_EQ(m.minor, c.minor);
    EXPECT_NEAR(m.score, c.score, 0.005);
    if (c.marginBelow)
        EXPECT_LT(m.margin, c.margin);
    else
        EXPECT_NEAR(m.margin, c.margin, 0.005);
    EXPECT_EQ(m.score > 0.55 && m.margin > 0.03, c.confident);

    // The detector reports exactly the confident matches.
    KeyDetector d = detectorWith(c.chroma);
    d.update(0.25);
    const KeyInfo expected = c.confident ? KeyInfo{c.pitchClass, c.minor, true} : KeyInfo{};
    EXPECT_EQ(d.key, expected);
}

INSTANTIATE_TEST_SUITE_P(
    PitchSets, MatchKey,
    testing::Values(
        // A minor scores 0.712 here but is the relative key, so it is left out of the margin.
        MatchCase{"CMajorScale", cMajorScale, 0, false, 0.756, 0.079, false, true},
        // The same notes as E flat major, which wins with the same score.
        MatchCase{"CNaturalMinor", pitchSet({0, 2, 3, 5, 7, 8, 10}), 3, false, 0.756, 0.079,
                  false, true},
        MatchCase{"CMinorTriad", pitchSet({0, 3, 7}), 0, true, 0.889, 0.367, false, true},
        MatchCase{"AMinorTriad", aMinorTriad, 9, true, 0.889, 0.367, false, true},
        MatchCase{"GMajorScale", gMajorScale, 7, false, 0.756, 0.079, false, true},
        // A alone: A major just ahead of A minor, far from confident.
        MatchCase{"AAlone", pitchSet({9}), 9, false, 0.684, 0.001, true, false},
        // No variance: every correlation is 0 and C major wins the tie.
        MatchCase{"Flat", pitchSet({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 0, false, 0.0, 0.0,
                  false, false},
        MatchCase{"Empty", Chroma{}, 0, false, 0.0, 0.0, false, false}),
    [](const testing::TestParamInfo<MatchCase>& tpi) { return std::string(tpi.param.name); });

TEST(MatchKey, TransposingTheChromaTransposesTheKey)
{
    const Chroma cMinor = pitchSet({0, 2, 3, 5, 7, 8, 11}); // harmonic minor
    const KeyMatch reference = matchKey(cMinor.data());
    for (int shift = 0; shift < 12; ++shift)
    {
        Chroma h{};
        for (int p = 0; p < 12; ++p)
            h[static_cast<size_t>((p + shift) % 12)] = cMinor[static_cast<size_t>(p)];
        const KeyMatch m = matchKey(h.data());
        EXPECT_EQ(m.pitchClass, (reference.pitchClass + shift) % 12) << "shift " << shift;
        EXPECT_EQ(m.minor, reference.minor);
        EXPECT_NEAR(m.score, reference.score, 1e-12);
        EXPECT_NEAR(m.margin, reference.margin, 1e-12);
    }
    EXPECT_EQ(reference.pitchClass, 0);
    EXPECT_TRUE(reference.minor);
}

// --- Histogram -------------------------------------------------------------------------------

TEST(KeyDetector, ObserveForgetsWithA45SecondTimeConstant)
{
    KeyDetector d;
    d.observe(0, 1.0);
    d.observe(7, 0.5);
    const double decay = std::exp(-0.5 / 45.0);
    EXPECT_DOUBLE_EQ(d.histogram[0], decay);
    EXPECT_DOUBLE_EQ(d.histogram[7], 0.5);
    EXPECT_DOUBLE_EQ(d.totalSeconds, decay + 0.5);
    EXPECT_EQ(d.holdSeconds, 0.0);

    // 45 s of one note: the old observations have dropped to 1/e.
    for (int i = 0; i < 4500; ++i)
        d.observe(2, 0.01);
    EXPECT_NEAR(d.histogram[0], decay * std::exp(-1.0), 1e-9);
    double sum = 0.0;
    for (double h : d.histogram)
        sum += h;
    EXPECT_NEAR(d.totalSeconds, sum, 1e-9);
}

TEST(KeyDetector, ResetForgetsEverything)
{
    KeyDetector d = detectorWith(cMajorScale);
    d.update(0.25);
    ASSERT_TRUE(d.key.valid);
    d.holdSeconds = 1.0;
    d.reset();
    EXPECT_EQ(d.key, KeyInfo{});
    EXPECT_EQ(d.totalSeconds, 0.0);
    EXPECT_EQ(d.heardSeconds, 0.0);
    EXPECT_EQ(d.holdSeconds, 0.0);
    for (double h : d.histogram)
        EXPECT_EQ(h, 0.0);
    EXPECT_EQ(d.decaySeconds, 45.0);
    EXPECT_EQ(d.minimumSeconds, 6.0);
}

// --- Learning --------------------------------------------------------------------------------

TEST(KeyDetector, MatchingStartsAtExactlySixSeconds)
{
    KeyDetector d = detectorWith(cMajorScale);
    for (double& h : d.histogram)
        h *= 6.0 / 12.0;
    d.heardSeconds = std::nextafter(6.0, 0.0);
    d.update(0.25);
    EXPECT_FALSE(d.key.valid);

    d.heardSeconds = 6.0;
    d.update(0.25);
    EXPECT_EQ(d.key, (KeyInfo{0, false, true}));
}

TEST(KeyDetector, LearnsFromSungNotesOnceEnoughTimeIsHeld)
{
    // A C major scale, each note held 0.5 s, observed in steps of 1/64 s (exact in binary, so
    // the sums are too).
    KeyDetector d;
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    double sung = 0.0;
    int note = 0;
    while (!d.key.valid && sung < 20.0)
    {
        for (int step = 0; step < 32; ++step)
            d.observe(scale[note % 7], 1.0 / 64.0);
        sung += 0.5;
        ++note;
        d.update(0.25);
    }
    // The learning time is the note time heard, which the histogram's forgetting does not
    // shorten: the key comes with the 6th second of singing, though the decayed total is less.
    EXPECT_EQ(sung, 6.0);
    EXPECT_EQ(d.heardSeconds, 6.0);
    EXPECT_LT(d.totalSeconds, 5.7);
    EXPECT_EQ(d.key, (KeyInfo{0, false, true}));
}

TEST(KeyDetector, FlatHistogramGivesNoKey)
{
    KeyDetector d = detectorWith(pitchSet({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (int i = 0; i < 40; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, KeyInfo{});
}

// --- Hearing sung pitch -----------------------------------------------------------------------

// Feeds a detector pitch marks as the planner does: one per period of the sung pitch.
struct Singer
{
    KeyDetector d;
    double time = 0.0;

    // pitch(t) in cents from A4, t in seconds from the start of this stretch.
    template <typename Pitch>
    void sing(Pitch pitch, double seconds)
    {
        for (double t = 0.0; t < seconds;)
        {
            const double cents = pitch(t);
            const double period = 1.0 / (440.0 * std::pow(2.0, cents / 1200.0));
            d.hear(cents, time + t, period);
            t += period;
        }
        time += seconds;
    }
    void note(int midi, double seconds)
    {
        sing([midi](double) { return 100.0 * (midi - 69); }, seconds);
    }
    void rest(double seconds)
    {
        time += seconds;
        d.update(0.25);
    }
};

TEST(KeyDetectorHearing, WideVibratoCountsForTheNoteItCircles)
{
    // A3 with a vibrato of +-100 cents at 5.5 Hz from the onset, 1.5 s.
    Singer s;
    s.sing([](double t) { return -1200.0 + 100.0 * std::sin(2.0 * 3.141592653589793 * 5.5 * t); },
           1.5);
    EXPECT_NEAR(s.d.histogram[9], 1.5, 0.1);
    for (int pc = 0; pc < 12; ++pc)
        if (pc != 9)
        {
            EXPECT_LT(s.d.histogram[pc], 0.01) << "pitch class " << pc;
        }
}

TEST(KeyDetectorHearing, GlidesAndScoopsDoNotCountForThePitchesTheyPass)
{
    // A3 to C4 through a 150 ms glide, then a scoop up a whole tone into E4 after a rest.
    Singer s;
    s.note(57, 0.6);
    s.sing([](double t) { return -1200.0 + 300.0 * t / 0.15; }, 0.15);
    s.note(60, 0.6);
    s.rest(0.4);
    s.sing([](double t) { return -500.0 - 200.0 * (1.0 - t / 0.08); }, 0.08);
    s.note(64, 0.6);
    for (int pc : {10, 11, 2, 3})
        EXPECT_LT(s.d.histogram[pc], 0.03) << "pitch class " << pc;
    EXPECT_GT(s.d.histogram[9], 0.45);
    EXPECT_GT(s.d.histogram[0], 0.45);
    EXPECT_GT(s.d.histogram[4], 0.45);
}

// The same notes, A C E G with D and B, sung as C major or as A minor: phrases ending on C
// with B leading up to it, or ending on A with G sharp leading up to it.
TEST(KeyDetectorHearing, TheTonicTheTuneReturnsToDecidesBetweenRelativeKeys)
{
    auto tune = [](bool minor) {
        Singer s;
        const int home = minor ? 57 : 60, leading = minor ? 56 : 59;
        for (int phrase = 0; phrase < 4; ++phrase)
        {
            for (int midi : {57, 60, 64, 67, 64, 62, 60, 57})
                s.note(midi, 0.3);
            s.note(leading, 0.3);
            s.note(home, 0.9);
            s.rest(0.5);
        }
        return s.d.key;
    };
    EXPECT_EQ(tune(false), (KeyInfo{0, false, true}));
    EXPECT_EQ(tune(true), (KeyInfo{9, true, true}));
}

// --- Holding a key ---------------------------------------------------------------------------

class HeldKey : public testing::Test
{
protected:
    void SetUp() override
    {
        d = detectorWith(cMajorScale);
        d.update(0.25);
        ASSERT_EQ(d.key, cMajor);
    }

    KeyDetector d;
    const KeyInfo cMajor{0, false, true};
};

TEST_F(HeldKey, ChallengerTakesOverAfterMoreThanFourSeconds)
{
    setHistogram(d, gMajorScale);
    for (int i = 0; i < 16; ++i)
        d.update(0.25);
    // Exactly 4.0 s is not enough.
    EXPECT_EQ(d.holdSeconds, 4.0);
    EXPECT_EQ(d.key, cMajor);

    d.update(0.25);
    EXPECT_EQ(d.key, (KeyInfo{7, false, true}));
    EXPECT_EQ(d.holdSeconds, 0.0);
}

TEST_F(HeldKey, HeldKeyWinningAgainRestartsTheCount)
{
    setHistogram(d, gMajorScale);
    for (int i = 0; i < 12; ++i)
        d.update(0.25);
    EXPECT_EQ(d.holdSeconds, 3.0);

    setHistogram(d, cMajorScale);
    d.update(0.25);
    EXPECT_EQ(d.holdSeconds, 0.0);

    setHistogram(d, gMajorScale);
    for (int i = 0; i < 16; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, cMajor);
}

TEST_F(HeldKey, UnconfidentMatchRestartsTheCount)
{
    setHistogram(d, gMajorScale);
    for (int i = 0; i < 12; ++i)
        d.update(0.25);
    setHistogram(d, pitchSet({9})); // A major, far from confident
    d.update(0.25);
    EXPECT_EQ(d.holdSeconds, 0.0);
    EXPECT_EQ(d.key, cMajor);
}

TEST_F(HeldKey, ADifferentChallengerKeepsTheAccumulatedTime)
{
    setHistogram(d, gMajorScale);
    for (int i = 0; i < 8; ++i)
        d.update(0.25);
    setHistogram(d, dMajorScale);
    for (int i = 0; i < 8; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, cMajor);
    d.update(0.25);
    EXPECT_EQ(d.key, (KeyInfo{2, false, true}));
}

TEST_F(HeldKey, NeverGivesWayToItsRelativeMinor)
{
    setHistogram(d, aMinorTriad);
    const KeyMatch m = matchKey(d.histogram);
    ASSERT_EQ(m.pitchClass, 9);
    ASSERT_TRUE(m.minor);
    ASSERT_TRUE(m.score > 0.55 && m.margin > 0.03);

    for (int i = 0; i < 40; ++i)
    {
        d.update(0.25);
        EXPECT_EQ(d.holdSeconds, 0.0);
    }
    EXPECT_EQ(d.key, cMajor);
}

TEST_F(HeldKey, PhraseEndsElsewhereDoNotBringInACloseKey)
{
    // Every phrase now ends on G, the long notes are on G and the notes lean on it: G major
    // comes within 0.04 of C major in the profiles but does not win them, so C major stays.
    setHistogram(d, cMajorScale);
    d.histogram[7] += 0.5;
    d.phraseEndWeight[7] = 6.0;
    d.longNoteWeight[7] = 6.0;
    const KeyMatch m = matchKey(d.histogram);
    ASSERT_EQ(m.pitchClass, 0);
    ASSERT_FALSE(m.minor);
    for (int i = 0; i < 40; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, cMajor);
}

TEST(KeyDetector, HeldMinorKeyNeverGivesWayToItsRelativeMajor)
{
    KeyDetector d = detectorWith(aMinorTriad);
    d.update(0.25);
    ASSERT_EQ(d.key, (KeyInfo{9, true, true}));

    setHistogram(d, cMajorScale); // C major wins confidently
    for (int i = 0; i < 40; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, (KeyInfo{9, true, true}));

    // The parallel major is not the relative one: it takes over after the hold.
    setHistogram(d, pitchSet({9, 11, 1, 2, 4, 6, 8}));
    for (int i = 0; i < 17; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, (KeyInfo{9, false, true}));
}

} // namespace
} // namespace quirelle
