/*
 * Checks second-order filter sections in two ways: designs by the frequency response of their
 * coefficients, and processing against recurrences written out by hand or the sample-by-sample
 * form. Comparisons of processed samples and filter state are exact, so a faster block form may
 * not change even the last bit of rounding; tolerances appear only in checks on the designs. The
 * last test holds the block form of the sample guard to its single-sample form in the same way.
 */
#include "engine/Biquad.h"
#include "engine/SampleGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace quirelle
{
namespace
{
// Magnitude response of a section at `hz`.
double gainAt(const Biquad& f, double hz, double sampleRate)
{
    // This is the unit delay, z to the power -1 in the usual notation, hence the negative angle.
    // It is 1 at 0 Hz and -1 at half the sample rate.
    const std::complex<double> z = std::polar(1.0, -6.283185307179586 * hz / sampleRate);
    const auto num = f.b0 + f.b1 * z + f.b2 * z * z;
    // The leading 1.0 means coefficients are stored already divided by a0. With a1 and a2 added
    // here, the time-domain recurrence has to subtract them.
    const auto den = 1.0 + f.a1 * z + f.a2 * z * z;
    return std::abs(num / den);
}

// Exact equality means a fresh section must have a gain of exactly one and add nothing from its
// state; a float survives the trip through double unchanged.
TEST(Biquad, DefaultPassesInputThroughRoundedToFloat)
{
    Biquad f;
    for (float x : {0.0f, 1.0f, -0.25f, 1.0e-7f, 123.456f})
        EXPECT_EQ(f.process(x), x);
}

TEST(Biquad, ProcessIsTransposedDirectFormTwoWithUnroundedState)
{
    Biquad f;
    f.b0 = 0.1;
    f.b1 = 0.2;
    f.b2 = 0.3;
    f.a1 = -0.4;
    f.a2 = 0.05;
    double z1 = 0.0, z2 = 0.0;
    for (float x : {1.0f, 0.5f, -0.3f, 0.0f, 0.7f})
    {
        // For the first input 1.0, y is 0.1, z1 becomes 0.2 + 0.04 = 0.24 and z2 becomes 0.3 -
        // 0.005 = 0.295, so the next input 0.5 gives 0.05 + 0.24 = 0.29. z1 must be updated before
        // z2, because it uses the old z2.
        const double y = 0.1 * x + z1;
        z1 = 0.2 * x + 0.4 * y + z2;
        z2 = 0.3 * x - 0.05 * y;
        // Only the returned sample is rounded to float. Feeding the rounded value back would make
        // the state comparisons below fail.
        EXPECT_EQ(f.process(x), static_cast<float>(y));
        EXPECT_EQ(f.z1, z1);
        EXPECT_EQ(f.z2, z2);
    }
    f.clear();
    EXPECT_EQ(f.z1, 0.0);
    EXPECT_EQ(f.z2, 0.0);
}

struct ResponseCase
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*design)(Biquad&, double);
    double dcGain;
    double nyquistGain;
};

class DesignResponse : public testing::TestWithParam<std::tuple<ResponseCase, double>>
{
};

TEST_P(DesignResponse, DcAndNyquistGains)
{
    const auto& [c, sampleRate] = GetParam();
    Biquad f;
    c.design(f, sampleRate);
    EXPECT_NEAR(gainAt(f, 0.0, sampleRate), c.dcGain, 1e-9);
    EXPECT_NEAR(gainAt(f, sampleRate / 2.0, sampleRate), c.nyquistGain, 1e-9);
}

// The shelf's gain at half the sample rate, 10 to the power -0.125, is about 0.75, or -2.5 dB.
const ResponseCase responseCases[] = {
    {"Lowpass2000", [](Biquad& f, double fs) { designLowpass(f, fs, 2000.0, 0.7071); }, 1.0, 0.0},
    {"Highpass150", [](Biquad& f, double fs) { designHighpass(f, fs); }, 0.0, 1.0},
    {"HighShelf5500", [](Biquad& f, double fs) { designHighShelf(f, fs); }, 1.0,
     std::pow(10.0, -0.125)},
};

// Three designs at four rates give twelve tests.
INSTANTIATE_TEST_SUITE_P(Designs, DesignResponse,
                         testing::Combine(testing::ValuesIn(responseCases),
                                          testing::Values(22050.0, 44100.0, 48000.0, 96000.0)),
                         [](const auto& testCase) {
                             // Gives names such as "Lowpass2000_48000". The cast to int drops the
                             // decimal point that to_string would write for a double, which a test
                             // name may not contain.
                             return std::string(std::get<0>(testCase.param).name) + "_" +
                                    std::to_string(static_cast<int>(std::get<1>(testCase.param)));
                         });

TEST(Biquad, LowpassCoefficientsSatisfyUnityDcIdentity)
{
    Biquad f;
    designLowpass(f, 48000.0, 2000.0, 0.7071);
    // At 0 Hz the response is (b0 + b1 + b2) / (1 + a1 + a2), so equal sums mean a gain of one.
    EXPECT_NEAR(f.b0 + f.b1 + f.b2, 1.0 + f.a1 + f.a2, 1e-15);
    // Numerator weights in the ratio 1:2:1 put a double zero at half the sample rate.
    EXPECT_EQ(f.b0, f.b2);
    EXPECT_EQ(f.b1, 2.0 * f.b0);
}

TEST(Biquad, ButterworthPairIsThreeDecibelsDownAtCutoff)
{
    Biquad a, b;
    designLowpass(a, 48000.0, 2000.0, 0.5411961);
    designLowpass(b, 48000.0, 2000.0, 1.30656296);
    const double g = gainAt(a, 2000.0, 48000.0) * gainAt(b, 2000.0, 48000.0);
    // A second-order low-pass has a gain equal to its Q at the cut-off. The two Q values multiply
    // to 0.7071, which is -3.0103 dB.
    EXPECT_NEAR(20.0 * std::log10(g), -3.0103, 0.01);
    // Fourth order: 24 dB per octave well above the cut-off.
    const double g8k = gainAt(a, 8000.0, 48000.0) * gainAt(b, 8000.0, 48000.0);
    // 8000 Hz is two octaves above 2000 Hz, so about -48 dB is expected and the bound leaves some
    // room.
    EXPECT_LT(20.0 * std::log10(g8k), -45.0);
}

// Coefficients can thus be changed while a filter runs; clearing the state would make its output
// jump.
TEST(Biquad, DesignLeavesStateAlone)
{
    Biquad f;
    f.z1 = 0.5;
    f.z2 = -0.25;
    designHighShelf(f, 44100.0);
    EXPECT_EQ(f.z1, 0.5);
    EXPECT_EQ(f.z2, -0.25);
}

TEST(Biquad, SeriesSectionsSeeTheFirstOutputRoundedToFloat)
{
    // The second section takes the first one's float output. Feeding it the unrounded double
    // instead gives slightly different samples, which is why the rounding is part of the
    // contract.
    Biquad a1, b1, a2, b2;
    for (Biquad* f : {&a1, &a2})
        designLowpass(*f, 48000.0, 2000.0, 0.5411961);
    for (Biquad* f : {&b1, &b2})
        designLowpass(*f, 48000.0, 2000.0, 1.30656296);

    int differing = 0;
    for (int i = 0; i < 2000; ++i)
    {
        const float x = static_cast<float>(std::sin(i * 0.05) * 0.7 + std::sin(i * 0.71) * 0.2);
        // Rounded twice, once after each section. The path below rounds only y2, so the two differ
        // in nothing but the rounding between the sections.
        const float rounded = b1.process(a1.process(x));

        // Unrounded path: run the first section by hand in double.
        const double xd = x;
        const double y = a2.b0 * xd + a2.z1;
        a2.z1 = a2.b1 * xd - a2.a1 * y + a2.z2;
        a2.z2 = a2.b2 * xd - a2.a2 * y;
        const double y2 = b2.b0 * y + b2.z1;
        b2.z1 = b2.b1 * y - b2.a1 * y2 + b2.z2;
        b2.z2 = b2.b2 * y - b2.a2 * y2;

        differing += rounded != static_cast<float>(y2);
    }
    // One differing sample in 2000 is enough to show that the intermediate rounding can be heard
    // in the result's bits.
    EXPECT_GT(differing, 0);
}

TEST(Biquad, BlockFormsMatchTheSampleBySampleForms)
{
    // A loud, busy signal through the engine's filters at a high rate, where the poles sit
    // nearest the unit circle.
    std::vector<float> x(3001);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(i * 0.031) * 0.8 + std::sin(i * 1.3) * 0.3 +
                                  (i % 97 == 0 ? 2.0 : 0.0));

    Biquad single, singleRef, first, second, firstRef, secondRef;
    designHighpass(single, 192000.0);
    // Each reference is copied after the design and before any processing, so both start with the
    // same coefficients and state.
    singleRef = single;
    designLowpass(first, 192000.0, 2000.0, 0.5411961);
    designHighShelf(second, 192000.0);
    firstRef = first;
    secondRef = second;

    // Beside a series pair: the history low-pass beside the lead's anti-alias pair.
    Biquad beside, besideFirst, besideSecond;
    designLowpass(beside, 192000.0, 1800.0, 0.7071);
    designLowpass(besideFirst, 192000.0, 2000.0, 0.5411961);
    designLowpass(besideSecond, 192000.0, 2000.0, 1.30656296);
    Biquad besideRef = beside, besideFirstRef = besideFirst, besideSecondRef = besideSecond;

    // Two series pairs side by side: a voice's high-pass and shelf beside another design.
    Biquad pairFirstA, pairSecondA, pairFirstB, pairSecondB;
    designHighpass(pairFirstA, 192000.0);
    designHighShelf(pairSecondA, 192000.0);
    designLowpass(pairFirstB, 192000.0, 1800.0, 0.7071);
    designHighpass(pairSecondB, 192000.0);
    Biquad pairFirstARef = pairFirstA, pairSecondARef = pairSecondA;
    Biquad pairFirstBRef = pairFirstB, pairSecondBRef = pairSecondB;

    std::vector<float> one(x.size()), two(x.size()), three(x.size()), four(x.size());
    // processSeriesPair works in place, so its buffers start as the inputs. The second is the
    // signal reversed, so that mixing up the two sides would show.
    std::vector<float> five(x), six(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        six[i] = x[x.size() - 1 - i];
    // In runs of uneven length, the series forms in place.
    two = x;
    for (std::size_t at = 0, k = 0; at < x.size(); ++k)
    {
        // The runs are 1, 700, 700, 1, 700, 700, 1 and 198 samples, which add up to 3001. State
        // must therefore carry over between calls, including calls of a single sample.
        const int n = static_cast<int>(std::min<std::size_t>(k % 3 == 0 ? 1 : 700, x.size() - at));
        single.process(x.data() + at, one.data() + at, n);
        processSeries(first, second, two.data() + at, two.data() + at, n);
        processBesideSeries(beside, besideFirst, besideSecond, x.data() + at, three.data() + at,
                            four.data() + at, n);
        processSeriesPair(pairFirstA, pairSecondA, five.data() + at, pairFirstB, pairSecondB,
                          six.data() + at, n);
        at += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        // The references advance inside these assertions, so each must be run exactly once per
        // sample and in order.
        ASSERT_EQ(one[i], singleRef.process(x[i])) << i;
        ASSERT_EQ(two[i], secondRef.process(firstRef.process(x[i]))) << i;
        ASSERT_EQ(three[i], besideRef.process(x[i])) << i;
        ASSERT_EQ(four[i], besideSecondRef.process(besideFirstRef.process(x[i]))) << i;
        ASSERT_EQ(five[i], pairSecondARef.process(pairFirstARef.process(x[i]))) << i;
        ASSERT_EQ(six[i], pairSecondBRef.process(pairFirstBRef.process(x[x.size() - 1 - i])))
            << i;
    }
    // Equal float outputs could hide a small difference in the double state, which would surface
    // only in later samples.
    EXPECT_EQ(pairFirstA.z1, pairFirstARef.z1);
    EXPECT_EQ(pairSecondA.z2, pairSecondARef.z2);
    EXPECT_EQ(pairFirstB.z2, pairFirstBRef.z2);
    EXPECT_EQ(pairSecondB.z1, pairSecondBRef.z1);
    EXPECT_EQ(beside.z1, besideRef.z1);
    EXPECT_EQ(besideFirst.z2, besideFirstRef.z2);
    EXPECT_EQ(besideSecond.z1, besideSecondRef.z1);
    EXPECT_EQ(single.z1, singleRef.z1);
    EXPECT_EQ(single.z2, singleRef.z2);
    EXPECT_EQ(second.z1, secondRef.z1);
    EXPECT_EQ(second.z2, secondRef.z2);
}

TEST(SampleGuard, BlockFormMatchesTheSampleForm)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Covers both zeros, 8 and the next float above it in both signs, subnormal and huge values,
    // infinities and NaN.
    const std::vector<float> x = {0.0f, -0.0f, 1.0f, -1.0f, 8.0f, -8.0f, 8.000001f, -8.000001f,
                                  1.0e-40f, -1.0e-40f, 1.0e30f, -1.0e30f, inf, -inf,
                                  std::numeric_limits<float>::quiet_NaN(),
                                  -std::numeric_limits<float>::quiet_NaN(), 0.3f, 7.99f};
    std::vector<float> y(x.size());
    analysisSamples(x.data(), y.data(), static_cast<int>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const float expected = analysisSample(x[i]);
        // NaN never equals NaN, so this also requires both forms to return a number for the NaN
        // inputs.
        EXPECT_EQ(y[i], expected) << x[i];
        // 0.0f and -0.0f compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(y[i]), std::signbit(expected)) << x[i];
    }
}

} // namespace
} // namespace quirelle
