#include "engine/analysis/KeyDetector.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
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
    d.totalSeconds = std::nextafter(6.0, 0.0);
    d.update(0.25);
    EXPECT_FALSE(d.key.valid);

    d.totalSeconds = 6.0;
    d.update(0.25);
    EXPECT_EQ(d.key, (KeyInfo{0, false, true}));
}

TEST(KeyDetector, LearnsFromSungNotesOnceEnoughTimeIsHeld)
{
    // A C major scale, each note held 0.5 s, observed in 10 ms steps as the planner does.
    KeyDetector d;
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    double sung = 0.0;
    int note = 0;
    while (d.totalSeconds < 6.0)
    {
        for (int step = 0; step < 50; ++step)
            d.observe(scale[note % 7], 0.01);
        sung += 0.5;
        ++note;
        d.update(0.25);
        if (d.totalSeconds < 6.0)
        {
            EXPECT_FALSE(d.key.valid) << "after " << sung << " s";
        }
    }
    // Forgetting makes it take a little more than 6 s of singing.
    EXPECT_GT(sung, 6.0);
    EXPECT_LT(sung, 7.0);
    EXPECT_EQ(d.key, (KeyInfo{0, false, true}));
}

TEST(KeyDetector, FlatHistogramGivesNoKey)
{
    KeyDetector d = detectorWith(pitchSet({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (int i = 0; i < 40; ++i)
        d.update(0.25);
    EXPECT_EQ(d.key, KeyInfo{});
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
