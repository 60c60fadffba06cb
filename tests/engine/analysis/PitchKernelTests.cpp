// The fast kernels of the pitch analysis and the pitch-mark search against the straightforward
// forms they replace, on the sung material the engine is checked on, at several rates: the
// fast forms may move the last bits of a sum, never a decision.

#include "engine/Biquad.h"
#include "engine/HarmonyEngine.h"
#include "engine/analysis/DifferenceFunction.h"
#include "engine/voices/PitchMarkTracker.h"
#include "tests/support/Signals.h"
#include "tests/support/SungMelodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace quirelle
{
namespace
{
// The notes of a melody that begin within its first `seconds`.
std::vector<test::SungNote> opening(const std::vector<test::SungNote>& notes, double seconds)
{
    std::vector<test::SungNote> out;
    double at = 0.0;
    for (const auto& n : notes)
    {
        if (at >= seconds)
            break;
        out.push_back(n);
        at += n.seconds;
    }
    return out;
}

// The openings of every test melody.
std::vector<std::vector<float>> sungMaterial(double rate, double seconds)
{
    std::vector<std::vector<float>> out;
    for (const auto& m : test::testMelodies())
        out.push_back(test::singMelody(opening(m.notes, seconds), m.singer, rate));
    return out;
}

// What the engine hands the detector: the lead through its 2 kHz fourth-order low-pass, every
// decimation-th sample kept.
std::vector<float> detectorFeed(const std::vector<float>& x, double rate, int decimation)
{
    Biquad first, second;
    designLowpass(first, rate, 2000.0, 0.5411961);
    designLowpass(second, rate, 2000.0, 1.30656296);
    std::vector<float> out;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const float y = second.process(first.process(x[i]));
        if (i % static_cast<size_t>(decimation) == static_cast<size_t>(decimation - 1))
            out.push_back(y);
    }
    return out;
}

// Writes x into the engine's lead histories as the driver does, and calls `visit` every
// `every` samples.
void fillHistories(HarmonyEngine& e, const std::vector<float>& x, int every,
                   const std::function<void(HarmonyEngine&)>& visit)
{
    for (float v : x)
    {
        const auto slot = static_cast<std::uint64_t>(e.sampleCount) & e.history.historyMask;
        e.history.inputHistory[slot] = v;
        e.history.lowpassHistory[slot] = e.historyLowpass.process(v);
        if (++e.sampleCount % every == 0)
            visit(e);
    }
}

// Cumulative mean normalised difference of d[1 .. maxLag], as the detector forms it.
std::vector<double> normalised(const std::vector<float>& d, int maxLag)
{
    std::vector<double> dn(static_cast<size_t>(maxLag + 1), 1.0);
    double running = 0.0;
    for (int tau = 1; tau <= maxLag; ++tau)
    {
        running += d[static_cast<size_t>(tau)];
        dn[static_cast<size_t>(tau)] =
            running > 0.0 ? tau * static_cast<double>(d[static_cast<size_t>(tau)]) / running : 1.0;
    }
    return dn;
}

// The dip the detector starts from: the first lag below the threshold followed to its
// bottom, else the deepest lag.
int firstDip(const std::vector<double>& dn, int minLag, int maxLag, double threshold)
{
    for (int tau = minLag; tau < maxLag; ++tau)
    {
        if (dn[static_cast<size_t>(tau)] < threshold)
        {
            while (tau + 1 < maxLag && dn[static_cast<size_t>(tau + 1)] < dn[static_cast<size_t>(tau)])
                ++tau;
            return tau;
        }
    }
    return static_cast<int>(std::min_element(dn.begin() + minLag, dn.begin() + maxLag) - dn.begin());
}

class DifferenceKernel : public ::testing::TestWithParam<double>
{
};

TEST_P(DifferenceKernel, MatchesTheDoubleSumOnSungFrames)
{
    const double rate = GetParam();
    double worstRelative = 0.0, worstNormalised = 0.0;
    int frames = 0, dipsMoved = 0;
    for (const auto& x : sungMaterial(rate, 3.0))
    {
        const int decimation = std::max(1, static_cast<int>(std::floor(rate / 11000.0)));
        PitchDetector p;
        p.prepare(rate / decimation);
        const auto feed = detectorFeed(x, rate, decimation);
        for (size_t i = 0; i < feed.size(); ++i)
        {
            p.write(feed[i]);
            if (i % 48 != 47 || p.ringFill < p.frameLength)
                continue;
            p.copyNewestFrame();
            std::vector<float> fast(static_cast<size_t>(p.maxLag + 1), 0.0f), slow(fast);
            squaredDifference(p.frame.data(), p.window, p.maxLag, fast.data());
            squaredDifferenceReference(p.frame.data(), p.window, p.maxLag, slow.data());
            double energy = 0.0;
            for (int j = 0; j < p.window; ++j)
                energy += static_cast<double>(p.frame[static_cast<size_t>(j)]) * p.frame[static_cast<size_t>(j)];
            if (energy < 1e-12)
                continue;
            ++frames;
            for (int tau = 1; tau <= p.maxLag; ++tau)
            {
                const double s = slow[static_cast<size_t>(tau)], f = fast[static_cast<size_t>(tau)];
                worstRelative = std::max(worstRelative, std::fabs(f - s) / std::max(s, 1e-30));
            }
            const auto a = normalised(fast, p.maxLag), b = normalised(slow, p.maxLag);
            for (int tau = 1; tau <= p.maxLag; ++tau)
                worstNormalised = std::max(worstNormalised, std::fabs(a[static_cast<size_t>(tau)] - b[static_cast<size_t>(tau)]));
            if (firstDip(a, p.minLag, p.maxLag, p.threshold) != firstDip(b, p.minLag, p.maxLag, p.threshold))
                ++dipsMoved;
        }
    }
    EXPECT_GT(frames, 1000);
    // A few units in the last place of a float (2.2e-7 and 9e-7 measured).
    EXPECT_LT(worstRelative, 5e-7);
    EXPECT_LT(worstNormalised, 3e-6);
    EXPECT_EQ(dipsMoved, 0);
}

TEST(DifferenceKernel, OddWindowsAndLagCounts)
{
    // Windows and lag counts that leave remainders after the vector runs, on a decaying chirp.
    std::vector<float> x(700);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::exp(-0.003 * i) * std::sin(0.02 * i + 1e-4 * i * i));
    for (int window : {1, 3, 4, 63, 64, 65, 157, 172, 301})
        for (int maxLag : {1, 2, 3, 5, 158, 172, 301})
        {
            std::vector<float> fast(static_cast<size_t>(maxLag + 1), -1.0f), slow(fast);
            squaredDifference(x.data(), window, maxLag, fast.data());
            squaredDifferenceReference(x.data(), window, maxLag, slow.data());
            for (int tau = 1; tau <= maxLag; ++tau)
                ASSERT_NEAR(fast[static_cast<size_t>(tau)], slow[static_cast<size_t>(tau)],
                            5e-7 * slow[static_cast<size_t>(tau)] + 1e-30)
                    << "window " << window << ", lag " << tau << " of " << maxLag;
            EXPECT_EQ(fast[0], -1.0f) << "lag 0 is not written";
        }
}

class MarkSearchKernels : public ::testing::TestWithParam<double>
{
};

TEST_P(MarkSearchKernels, MatchTheRingReadingFormsOnSungMaterial)
{
    // At the sung period and at half and twice it (which at high rates reads with a stride),
    // through the ring's wrap, the fast searches land where the sample-by-sample ones do.
    const double rate = GetParam();
    double worstShift = 0.0, worstCorrelation = 0.0, worstPeriodicity = 0.0;
    int searches = 0;
    for (const auto& m : test::testMelodies())
    {
        const auto sung = opening(m.notes, 2.0);
        const auto x = test::singMelody(sung, m.singer, rate);
        const auto notes = test::sungNoteAt(sung, rate);
        HarmonyEngine engine;
        engine.prepare(rate);
        fillHistories(engine, x, static_cast<int>(rate / 50.0), [&](HarmonyEngine& e) {
            const int note = notes[static_cast<size_t>(e.sampleCount - 1)];
            if (note <= 0)
                return;
            for (double scale : {0.5, 1.0, 2.0})
            {
                const double period = scale * rate / test::midiToHz(note);
                const double from = static_cast<double>(e.sampleCount) - 1.6 * period - 0.3;
                double fastCorrelation = 0.0, slowCorrelation = 0.0;
                const double fast = PitchMarkTracker::refineMark(e, from - period, from, period, fastCorrelation);
                const double slow = PitchMarkTracker::refineMarkFromRing(e, from - period, from, period, slowCorrelation);
                worstShift = std::max(worstShift, std::fabs(fast - slow));
                worstCorrelation = std::max(worstCorrelation, std::fabs(fastCorrelation - slowCorrelation));
                worstPeriodicity = std::max(
                    worstPeriodicity,
                    std::fabs(PitchMarkTracker::periodicity(e, from, from - period, period) -
                              PitchMarkTracker::periodicityFromRing(e, from, from - period, period)));
                ++searches;
            }
        });
    }
    EXPECT_GT(searches, 100);
    EXPECT_LT(worstShift, 1e-6);
    EXPECT_LT(worstCorrelation, 1e-12);
    EXPECT_LT(worstPeriodicity, 1e-12);
}

TEST_P(MarkSearchKernels, MatchTheRingReadingFormsWhereANoteStopsDead)
{
    // A held note cut to digital silence: the searches go on at its period while the low-pass
    // rings out and after it has died away, where no correlation can be measured any more and
    // the fast searches skip measuring it.
    const double rate = GetParam();
    const double period = rate / 220.0;
    std::vector<float> x(static_cast<size_t>(0.5 * rate), 0.0f);
    for (size_t i = 0; i < x.size() / 2; ++i)
    {
        const double phase = 6.283185307179586 * static_cast<double>(i) / period;
        x[i] = static_cast<float>(0.3 * std::sin(phase) + 0.2 * std::sin(2.0 * phase + 0.4));
    }
    HarmonyEngine engine;
    engine.prepare(rate);
    double worstShift = 0.0, worstCorrelation = 0.0, worstPeriodicity = 0.0;
    int silentSearches = 0;
    fillHistories(engine, x, static_cast<int>(period / 7.0), [&](HarmonyEngine& e) {
        const double from = static_cast<double>(e.sampleCount) - 1.6 * period - 0.3;
        if (from - 2.0 * period < static_cast<double>(x.size() / 2) - 0.02 * rate)
            return; // only the last 20 ms of the note and what follows
        double fastCorrelation = 0.0, slowCorrelation = 0.0;
        const double fast = PitchMarkTracker::refineMark(e, from - period, from, period, fastCorrelation);
        const double slow = PitchMarkTracker::refineMarkFromRing(e, from - period, from, period, slowCorrelation);
        worstShift = std::max(worstShift, std::fabs(fast - slow));
        worstCorrelation = std::max(worstCorrelation, std::fabs(fastCorrelation - slowCorrelation));
        silentSearches += slowCorrelation == 0.0 ? 1 : 0;
        for (const double back : {period, 2.0 * period})
            worstPeriodicity = std::max(
                worstPeriodicity,
                std::fabs(PitchMarkTracker::periodicity(e, from, from - back, back) -
                          PitchMarkTracker::periodicityFromRing(e, from, from - back, back)));
    });
    EXPECT_GT(silentSearches, 20);
    EXPECT_LT(worstShift, 1e-6);
    // A candidate window in the fading tail gets its energy as the difference of two running
    // sums that still carry the loud note's rounding: a little further from the direct sum.
    EXPECT_LT(worstCorrelation, 1e-9);
    EXPECT_LT(worstPeriodicity, 1e-12);
}

std::string rateName(const ::testing::TestParamInfo<double>& info)
{
    return std::to_string(static_cast<int>(info.param)) + "Hz";
}

// The two analysis sizes: 11025 Hz (158 lags) and 12000 Hz (172 lags).
INSTANTIATE_TEST_SUITE_P(Rates, DifferenceKernel, ::testing::Values(44100.0, 48000.0), rateName);
// 96 kHz, the highest rate the marks are searched at (above it the engine runs at a half or a
// quarter of the host's rate): most windows are read with a stride.
INSTANTIATE_TEST_SUITE_P(Rates, MarkSearchKernels, ::testing::Values(48000.0, 96000.0), rateName);

} // namespace
} // namespace quirelle
