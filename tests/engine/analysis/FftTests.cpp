#include "engine/analysis/Fft.h"
#include "engine/analysis/RealFft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

namespace quirelle
{
namespace
{
// Straightforward O(N^2) transform in double precision, with exact twiddles.
std::vector<std::complex<double>> referenceDft(const std::vector<std::complex<float>>& x)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> roots(n);
    for (size_t j = 0; j < n; ++j)
        roots[j] = std::polar(1.0, -6.283185307179586 * static_cast<double>(j) / n);
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k)
    {
        std::complex<double> sum = 0.0;
        size_t root = 0; // k t mod n, stepped rather than divided
        for (size_t t = 0; t < n; ++t)
        {
            sum += std::complex<double>(x[t]) * roots[root];
            root += k;
            if (root >= n)
                root -= n;
        }
        out[k] = sum;
    }
    return out;
}

std::vector<std::complex<float>> seededSignal(int n, std::uint32_t seed)
{
    std::vector<std::complex<float>> x(static_cast<size_t>(n));
    auto draw = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    };
    // A noise floor plus a few strong partials, off-bin, so that every bin and every
    // twiddle matters.
    for (int i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / n;
        const double tones = 3.0 * std::sin(6.283185307179586 * 37.3 * t)
                             + 1.5 * std::cos(6.283185307179586 * 201.7 * t + 0.4);
        x[static_cast<size_t>(i)] = {static_cast<float>(tones) + draw(), draw()};
    }
    return x;
}

class FftAgainstDft : public testing::TestWithParam<int>
{
};

TEST_P(FftAgainstDft, MatchesReferenceToSinglePrecision)
{
    const int n = GetParam();
    Fft fft;
    fft.prepare(n);
    ASSERT_EQ(fft.size, n);

    for (std::uint32_t seed : {1u, 99u})
    {
        auto x = seededSignal(n, seed);
        const auto expected = referenceDft(x);

        double signalEnergy = 0.0;
        for (const auto& v : x)
            signalEnergy += std::norm(std::complex<double>(v));

        fft.forward(x.data());

        double errorEnergy = 0.0;
        double worstBin = 0.0;
        for (int k = 0; k < n; ++k)
        {
            const double e = std::abs(std::complex<double>(x[static_cast<size_t>(k)])
                                      - expected[static_cast<size_t>(k)]);
            errorEnergy += e * e;
            worstBin = std::max(worstBin, e);
        }

        // A radix-2 transform in single precision keeps the RMS error below epsilon x log2 N
        // relative to the spectrum's norm, which is sqrt(N) x |x| (measured: about a tenth of
        // that), while any slip in the butterflies or tables gives errors of order one.
        const double eps = std::numeric_limits<float>::epsilon();
        const double spectrumNorm = std::sqrt(static_cast<double>(n) * signalEnergy);
        const double bound = eps * std::log2(static_cast<double>(n)) * spectrumNorm;
        EXPECT_LT(std::sqrt(errorEnergy), bound) << "size " << n << ", seed " << seed;
        // No single bin may carry the whole error budget either.
        EXPECT_LT(worstBin, bound / 4.0) << "size " << n << ", seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftAgainstDft, testing::Values(1024, 2048, 4096),
                         [](const testing::TestParamInfo<int>& size) {
                             return "N" + std::to_string(size.param);
                         });

// The fast real-input transform against the straightforward complex one on the same real data:
// every bin within single-precision rounding of the spectrum's scale, at every size the
// chord analysis uses and at the smallest the fast form takes, both as a transform's own size
// and as the half size of one prepared twice as long (the chord analysis's short frame).
class RealFftAgainstComplex : public testing::TestWithParam<int>
{
};

TEST_P(RealFftAgainstComplex, GivesTheSameBinsWithinRounding)
{
    const int n = GetParam();
    Fft reference;
    reference.prepare(n);
    RealFft own, twiceAsLong;
    own.prepare(n);
    twiceAsLong.prepare(2 * n);
    ASSERT_EQ(own.size, n);

    for (const bool half : {false, true})
        for (std::uint32_t seed : {3u, 4711u})
        {
            const auto noisy = seededSignal(n, seed);
            std::vector<float> x(static_cast<size_t>(n));
            std::vector<std::complex<float>> z(static_cast<size_t>(n));
            double energy = 0.0;
            for (size_t i = 0; i < x.size(); ++i)
            {
                x[i] = noisy[i].real();
                z[i] = {x[i], 0.0f};
                energy += static_cast<double>(x[i]) * x[i];
            }
            const std::vector<float> input = x;
            std::vector<float> re(static_cast<size_t>(n / 2 + 1), -1.0f), im(re.size(), -1.0f);
            reference.forward(z.data());
            if (half)
                twiceAsLong.forwardHalf(x.data(), re.data(), im.data());
            else
                own.forward(x.data(), re.data(), im.data());
            EXPECT_EQ(x, input) << "the input is left alone";

            // Both forms round; the bound is the one the complex form keeps against exact
            // values.
            const double eps = std::numeric_limits<float>::epsilon();
            const double bound = eps * std::log2(static_cast<double>(n))
                                 * std::sqrt(static_cast<double>(n) * energy) / 4.0;
            double worst = 0.0;
            for (int k = 0; k <= n / 2; ++k)
            {
                const std::complex<float> expected = z[static_cast<size_t>(k)];
                const std::complex<float> got{re[static_cast<size_t>(k)],
                                              im[static_cast<size_t>(k)]};
                worst = std::max(worst, static_cast<double>(std::abs(got - expected)));
            }
            EXPECT_LT(worst, bound) << "size " << n << ", seed " << seed << ", half " << half;
            EXPECT_EQ(im[0], 0.0f);
            EXPECT_EQ(im[static_cast<size_t>(n / 2)], 0.0f);
        }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealFftAgainstComplex, testing::Values(16, 32, 1024, 2048, 4096),
                         [](const testing::TestParamInfo<int>& size) {
                             return "N" + std::to_string(size.param);
                         });

TEST(Fft, ImpulseAndSingleBinHaveExactSpectra)
{
    constexpr int n = 1024;
    Fft fft;
    fft.prepare(n);

    // A unit impulse at 0 gives a flat spectrum of ones.
    std::vector<std::complex<float>> x(n, {0.0f, 0.0f});
    x[0] = {1.0f, 0.0f};
    fft.forward(x.data());
    for (const auto& v : x)
        EXPECT_EQ(v, std::complex<float>(1.0f, 0.0f));

    // e^(2 pi i 5 n / N) lands in bin 5 alone, with magnitude N.
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = std::polar(1.0f, static_cast<float>(6.283185307179586 * 5 * i / n));
    fft.forward(x.data());
    for (int k = 0; k < n; ++k)
        EXPECT_NEAR(std::abs(x[static_cast<size_t>(k)]), k == 5 ? n : 0.0, 2e-3) << "bin " << k;
}

} // namespace
} // namespace quirelle
