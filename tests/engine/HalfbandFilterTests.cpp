// The half-band stages that take the lead down to the engine's rate above 96 kHz and bring the
// harmony back up: flat where anything is heard, deaf where it would fold back or image.

#include "engine/HalfbandFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{

constexpr double twoPi = 6.283185307179586;

/** A sine at `cycles` per sample of the higher rate (0 to 0.5), channel B in opposite phase. */
void sinePair(double cycles, int count, std::vector<float>& a, std::vector<float>& b)
{
    a.resize(static_cast<size_t>(count));
    b.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        a[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(twoPi * cycles * i));
        b[static_cast<size_t>(i)] = -a[static_cast<size_t>(i)];
    }
}

/** Gain in dB of x[from, end) over a sine of amplitude 0.5: from the RMS. */
double gainDb(const std::vector<float>& x, size_t from)
{
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    const double rms = std::sqrt(sum / static_cast<double>(x.size() - from));
    return 20.0 * std::log10(rms / (0.5 / std::sqrt(2.0)));
}

struct BandCase
{
    double cycles;  // per sample of the higher rate
    double lowDb;   // the gain lies in [lowDb, highDb]
    double highDb;
};

class Halfband : public testing::TestWithParam<BandCase>
{
};

TEST_P(Halfband, DecimatingKeepsThePassbandAndRejectsWhatWouldFoldBack)
{
    const BandCase& c = GetParam();
    std::vector<float> a, b;
    sinePair(c.cycles, 16384, a, b);
    HalfbandPair h;
    // In uneven calls, in place, as the engine calls it.
    int done = 0;
    for (const int count : {1, 255, 3, 4000, 3933})
    {
        h.decimate(a.data() + 2 * done, b.data() + 2 * done, a.data() + done, b.data() + done,
                   count);
        done += count;
    }
    a.resize(static_cast<size_t>(done));
    b.resize(static_cast<size_t>(done));
    EXPECT_GE(gainDb(a, 1000), c.lowDb);
    EXPECT_LE(gainDb(a, 1000), c.highDb);
    // Channel B carries the same tone inverted: the same gain in its own lanes.
    EXPECT_NEAR(gainDb(b, 1000), gainDb(a, 1000), 1e-3);
}

TEST(HalfbandInterpolation, KeepsThePassbandAndRejectsTheImages)
{
    // A sine at the lower rate comes up at unity gain; its image, mirrored about a quarter of
    // the higher rate, is as far down as a folded tone is when decimating.
    for (const double cycles : {0.01, 0.05, 0.1, 0.125})
    {
        std::vector<float> a, b;
        sinePair(2.0 * cycles, 8192, a, b);
        std::vector<float> upA(2 * a.size()), upB(2 * b.size());
        HalfbandPair h;
        h.interpolate(a.data(), b.data(), upA.data(), upB.data(), 100);
        h.interpolate(a.data() + 100, b.data() + 100, upA.data() + 200, upB.data() + 200,
                      static_cast<int>(a.size()) - 100);
        EXPECT_NEAR(gainDb(upA, 2000), 0.0, 0.01) << cycles;
        EXPECT_NEAR(gainDb(upB, 2000), 0.0, 0.01) << cycles;

        // What is left after taking the tone itself out (by least squares on its sine and
        // cosine) is its image.
        double ss = 0.0, sc = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
        for (size_t i = 2000; i < upA.size(); ++i)
        {
            const double s = std::sin(twoPi * cycles * i), k = std::cos(twoPi * cycles * i);
            ss += s * s;
            sc += s * k;
            cc += k * k;
            xs += upA[i] * s;
            xc += upA[i] * k;
        }
        const double det = ss * cc - sc * sc;
        const double p = (xs * cc - xc * sc) / det, q = (xc * ss - xs * sc) / det;
        double residual = 0.0;
        for (size_t i = 2000; i < upA.size(); ++i)
        {
            const double e =
                upA[i] - p * std::sin(twoPi * cycles * i) - q * std::cos(twoPi * cycles * i);
            residual += e * e;
        }
        const double count = static_cast<double>(upA.size() - 2000);
        EXPECT_LT(10.0 * std::log10(residual / count / 0.125 + 1e-30), -105.0) << cycles;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, Halfband,
    // Through the passband (to 24 kHz of 192 kHz) within a hundredth of a dB (the measure's own
    // error; the design is flat to a millionth); from 3/8 of the
    // rate up, where a tone would fold back below 24 kHz, at least 105 dB down (float
    // rounding included).
    testing::Values(BandCase{0.01, -0.01, 0.01}, BandCase{0.05, -0.01, 0.01},
                    BandCase{0.1, -0.01, 0.01}, BandCase{0.125, -0.01, 0.01},
                    BandCase{0.375, -300.0, -105.0}, BandCase{0.41, -300.0, -105.0},
                    BandCase{0.49, -300.0, -105.0}),
    [](const auto& testCase)
    { return "cycles" + std::to_string(static_cast<int>(testCase.param.cycles * 1000)); });

} // namespace
} // namespace quirelle
