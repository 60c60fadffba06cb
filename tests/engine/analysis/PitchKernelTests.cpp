// The fast kernels of the pitch analysis and the pitch-mark search against the straightforward
// forms they replace, on the sung material the engine is checked on, at several rates: the
// fast forms may move the last bits of a sum, never a decision.

#include "engine/Biquad.h"
#include "engine/HarmonyEngine.h"
#include "engine/analysis/DifferenceFunction.h"
#include "engine/analysis/PitchDetector.h"
#include "engine/voices/MarkCorrelation.h"
#include "engine/voices/PitchMarkTracker.h"
#include "tests/support/Signals.h"
#include "tests/support/SungMelodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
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
        e.history.write(e.sampleCount, v, e.historyLowpass.process(v));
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

// How the sliding difference function of a detector fed `feed` compares with the reference,
// frame by frame, with the engine's hop between frames.
struct DifferenceErrors
{
    int frames = 0;
    double worstRelative = 0.0;   // of d
    double worstNormalised = 0.0; // of the cumulative mean normalised difference
    int dipsMoved = 0;
};

void compareFrames(PitchDetector& p, const std::vector<float>& feed, int hop,
                   DifferenceErrors& errors, size_t countFrom = 0)
{
    std::vector<float> slow(static_cast<size_t>(p.maxLag + 1));
    for (size_t i = 0; i < feed.size(); ++i)
    {
        p.write(feed[i]);
        if (p.ringWriteCount % hop != 0)
            continue;
        // The detector leaves out frames whose level is below 1e-6 RMS.
        if (p.analyse(0.0f).level < 1e-6f || i < countFrom)
            continue;
        squaredDifferenceReference(p.frame.data(), p.window, p.maxLag, slow.data());
        const std::vector<float> fast(p.difference.begin(), p.difference.begin() + p.maxLag + 1);
        ++errors.frames;
        for (int tau = 1; tau <= p.maxLag; ++tau)
        {
            const double s = slow[static_cast<size_t>(tau)], f = fast[static_cast<size_t>(tau)];
            errors.worstRelative =
                std::max(errors.worstRelative, std::fabs(f - s) / std::max(s, 1e-30));
        }
        const auto a = normalised(fast, p.maxLag), b = normalised(slow, p.maxLag);
        for (int tau = 1; tau <= p.maxLag; ++tau)
            errors.worstNormalised =
                std::max(errors.worstNormalised,
                         std::fabs(a[static_cast<size_t>(tau)] - b[static_cast<size_t>(tau)]));
        if (firstDip(a, p.minLag, p.maxLag, p.threshold) !=
            firstDip(b, p.minLag, p.maxLag, p.threshold))
            ++errors.dipsMoved;
    }
}

int decimationAt(double rate) { return std::max(1, static_cast<int>(std::floor(rate / 11000.0))); }

// The engine's pitch hop at the detector's rate: 4 ms.
int hopAt(double analysisRate)
{
    return std::max(1, static_cast<int>(std::lround(analysisRate * 0.004)));
}

class DifferenceKernel : public ::testing::TestWithParam<double>
{
};

TEST_P(DifferenceKernel, MatchesTheDoubleSumOnSungFrames)
{
    // Each melody's opening through a detector of its own, as the engine feeds it.
    const double rate = GetParam();
    const int decimation = decimationAt(rate);
    DifferenceErrors errors;
    for (const auto& x : sungMaterial(rate, 3.0))
    {
        PitchDetector p;
        p.prepare(rate / decimation);
        compareFrames(p, detectorFeed(x, rate, decimation), hopAt(p.sampleRate), errors);
    }
    EXPECT_GT(errors.frames, 1000);
    // A few units in the last place of a float (2.1e-7 and 9e-7 measured).
    EXPECT_LT(errors.worstRelative, 5e-7);
    EXPECT_LT(errors.worstNormalised, 3e-6);
    EXPECT_EQ(errors.dipsMoved, 0);
}

TEST(DifferenceKernel, NoDriftOverALongStreamNorAfterALoudPassage)
{
    // One detector through a melody sung over and over for more than a minute, then once at the
    // engine's input ceiling of +-8, a second of silence and once more 100 dB down: nothing may
    // build up over the long run, and blocks kept from the loud passage must leave nothing
    // behind in the quiet one.
    const double rate = 48000.0;
    const int decimation = decimationAt(rate);
    const auto melodies = test::testMelodies();
    const auto& m = melodies.front();
    const auto sung = test::singMelody(m.notes, m.singer, rate);
    std::vector<float> ending;
    for (float v : sung)
        ending.push_back(std::clamp(40.0f * v, -8.0f, 8.0f));
    ending.resize(ending.size() + static_cast<size_t>(rate), 0.0f);
    const size_t quietFrom = ending.size() / static_cast<size_t>(decimation);
    for (float v : sung)
        ending.push_back(1e-5f * v);

    const auto once = detectorFeed(sung, rate, decimation);
    const auto last = detectorFeed(ending, rate, decimation);
    PitchDetector p;
    p.prepare(rate / decimation);
    const int hop = hopAt(p.sampleRate);
    std::vector<float> feed;
    while (feed.size() < static_cast<size_t>(60.0 * p.sampleRate))
        feed.insert(feed.end(), once.begin(), once.end());
    DifferenceErrors longRun, loud, quiet;
    compareFrames(p, feed, hop, longRun, feed.size() - once.size());
    compareFrames(p, std::vector<float>(last.begin(), last.begin() + static_cast<long>(quietFrom)),
                  hop, loud);
    compareFrames(p, std::vector<float>(last.begin() + static_cast<long>(quietFrom), last.end()),
                  hop, quiet);
    ASSERT_GT(p.ringWriteCount, static_cast<std::int64_t>(60.0 * p.sampleRate));
    for (const auto& e : {longRun, loud, quiet})
    {
        EXPECT_GT(e.frames, 500);
        EXPECT_LT(e.worstRelative, 5e-7);
        EXPECT_LT(e.worstNormalised, 3e-6);
        EXPECT_EQ(e.dipsMoved, 0);
    }
}

TEST(DifferenceKernel, HostileSamplesAndIrregularFrames)
{
    // Windows and lag counts that leave remainders everywhere, frames that move by odd steps,
    // repeat, leap ahead and jump back, over a stream holding a square wave at the input
    // ceiling, a sample that is not a number, an infinity, values near the float limits and a
    // decaying chirp. Wherever the reference is finite the sliding form must agree with it,
    // and where the reference is spoiled, so must it be, for exactly as long.
    std::vector<float> stream(6000);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<float>(std::exp(-0.0005 * i) * std::sin(0.02 * i + 1e-5 * i * i));
    for (size_t i = 500; i < 1100; ++i)
        stream[i] = (i / 37) % 2 == 0 ? 8.0f : -8.0f;
    stream[1700] = std::numeric_limits<float>::quiet_NaN();
    stream[2600] = std::numeric_limits<float>::infinity();
    for (size_t i = 3200; i < 3400; ++i)
        stream[i] = 1e-21f * static_cast<float>(i % 7);
    for (size_t i = 3600; i < 3700; ++i)
        stream[i] = i % 2 == 0 ? 1e18f : -1e18f;

    std::uint32_t seed = 7;
    const auto next = [&seed](int n)
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
    };
    const std::pair<int, int> sizes[] = {{1, 1},     {3, 2},     {16, 5},    {17, 33}, {63, 31},
                                         {158, 158}, {172, 172}, {229, 229}, {301, 7}, {40, 301}};
    for (const auto& [window, maxLag] : sizes)
    {
        SlidingDifference sliding;
        sliding.prepare(window, maxLag);
        std::vector<float> fast(static_cast<size_t>(maxLag + 2)), slow(fast);
        const auto last = static_cast<std::int64_t>(stream.size()) - window - maxLag;
        std::int64_t start = 0;
        for (int frame = 0; frame < 1500; ++frame)
        {
            const int move = next(20);
            if (move == 0)
                start -= next(300);
            else if (move == 1)
                start += 150 + next(400);
            else if (move > 2)
                start += 1 + next(2 * window);
            start = std::clamp<std::int64_t>(start, 0, last);
            fast.front() = fast.back() = -1.0f;
            sliding.compute(stream.data() + start, start, fast.data());
            squaredDifferenceReference(stream.data() + start, window, maxLag, slow.data());
            for (int tau = 1; tau <= maxLag; ++tau)
            {
                const float f = fast[static_cast<size_t>(tau)], s = slow[static_cast<size_t>(tau)];
                const auto where = ::testing::Message()
                                   << "window " << window << ", lag " << tau << " of " << maxLag
                                   << ", frame at " << start;
                if (std::isfinite(s))
                    ASSERT_NEAR(f, s, 5e-7 * s + 1e-37) << where;
                else
                    ASSERT_EQ(std::isnan(f), std::isnan(s)) << where;
            }
            ASSERT_EQ(fast.front(), -1.0f) << "lag 0 is not written";
            ASSERT_EQ(fast.back(), -1.0f) << "nothing is written past the last lag";
        }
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
    int searches = 0, prunedSearchesThatDiffer = 0;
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
                double fullCorrelation = 0.0;
                const double full = PitchMarkTracker::refineMarkInFull(e, from - period, from, period, fullCorrelation);
                prunedSearchesThatDiffer += fast != full || fastCorrelation != fullCorrelation ? 1 : 0;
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
    // Leaving aside the candidates that cannot win changes nothing, to the bit.
    EXPECT_EQ(prunedSearchesThatDiffer, 0);
    // The fast search and periodicity correlate in single precision (runs of 64 products per
    // lane, added in double): their correlations sit within about 1e-7 of the double sums, and
    // a mark moves by thousandths of a sample at most (4e-4 measured where a window's samples
    // are a stride apart and the scores' parabola is flattest).
    EXPECT_LT(worstShift, 2e-3);
    EXPECT_LT(worstCorrelation, 1e-6);
    EXPECT_LT(worstPeriodicity, 1e-6);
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
    int silentSearches = 0, prunedSearchesThatDiffer = 0;
    fillHistories(engine, x, static_cast<int>(period / 7.0), [&](HarmonyEngine& e) {
        const double from = static_cast<double>(e.sampleCount) - 1.6 * period - 0.3;
        if (from - 2.0 * period < static_cast<double>(x.size() / 2) - 0.02 * rate)
            return; // only the last 20 ms of the note and what follows
        double fastCorrelation = 0.0, slowCorrelation = 0.0;
        const double fast = PitchMarkTracker::refineMark(e, from - period, from, period, fastCorrelation);
        const double slow = PitchMarkTracker::refineMarkFromRing(e, from - period, from, period, slowCorrelation);
        double fullCorrelation = 0.0;
        const double full = PitchMarkTracker::refineMarkInFull(e, from - period, from, period, fullCorrelation);
        prunedSearchesThatDiffer += fast != full || fastCorrelation != fullCorrelation ? 1 : 0;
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
    EXPECT_EQ(prunedSearchesThatDiffer, 0);
    // Single-precision correlations, as on the sung material.
    EXPECT_LT(worstShift, 2e-3);
    EXPECT_LT(worstCorrelation, 1e-6);
    EXPECT_LT(worstPeriodicity, 1e-6);
}

TEST_P(MarkSearchKernels, SlidingComparisonsFollowTheFullOnesSampleBySample)
{
    // A new segment asks on every sample whether the lead repeats at one or two periods; the
    // carried sums must answer as the full comparison would, through sung notes, a note that
    // stops dead and the silence after it, and a period that changes on the way. (Windows read
    // with a stride are always compared in full: at 96 kHz the two-period one.)
    const double rate = GetParam();
    const double period = rate / 440.0;
    const auto sung = test::singMelody(opening(test::testMelodies().front().notes, 1.0),
                                       test::testMelodies().front().singer, rate);
    std::vector<float> x = sung;
    x.resize(x.size() + static_cast<size_t>(0.3 * rate), 0.0f);
    const size_t held = x.size();
    for (size_t i = 0; i < static_cast<size_t>(0.2 * rate); ++i)
    {
        const double phase = 6.283185307179586 * static_cast<double>(i) / period;
        x.push_back(static_cast<float>(0.3 * std::sin(phase) + 0.2 * std::sin(2.0 * phase + 0.4)));
    }
    x.resize(x.size() + static_cast<size_t>(0.1 * rate), 0.0f);

    HarmonyEngine engine;
    engine.prepare(rate);
    SlidingComparison doubled, whole;
    double worst = 0.0;
    int slid = 0, compared = 0;
    fillHistories(engine, x, 1, [&](HarmonyEngine& e) {
        const auto n = static_cast<size_t>(e.sampleCount);
        // The detector's period: the held note's, or one that jumps every 50 ms.
        const double p = n > held ? period : period * (1.0 + 0.1 * static_cast<double>((n / 2400) % 3));
        const double at = static_cast<double>(e.sampleCount) - p - 2.0;
        if (at - 3.0 * p < 0.0)
            return;
        for (auto [sums, back] : {std::pair{&doubled, 2.0 * p}, std::pair{&whole, p}})
        {
            const int before = sums->slides;
            const double carried = PitchMarkTracker::slidingPeriodicity(e, *sums, at, at - back, back);
            const double full = PitchMarkTracker::periodicity(e, at, at - back, back);
            worst = std::max(worst, std::fabs(carried - full));
            slid += sums->slides > before ? 1 : 0;
            ++compared;
        }
    });
    EXPECT_GT(slid, compared / 4);
    EXPECT_LT(worst, 1e-6);
}

TEST(MarkSearchKernels, FirstLargestMagnitudeIsTheFirstOfTheLargest)
{
    // The first of equal largest magnitudes wins, whatever their signs, their lane or whether
    // they lie in the last few values after the whole groups of four.
    struct Case
    {
        std::vector<float> x;
        int index;
        float largest;
    };
    const Case cases[] = {
        {{0.0f}, 0, 0.0f},
        {{-0.0f, 0.0f, -0.0f}, 0, 0.0f},
        {{0.1f, -0.3f, 0.2f, 0.3f, -0.3f}, 1, 0.3f},
        {{0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.2f, 0.1f, -0.5f, 0.5f}, 7, 0.5f},
        {{0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.2f, 0.1f, -0.7f}, 9, 0.7f},
        {{-0.9f, 0.2f, 0.9f, 0.2f, 0.1f, 0.2f, 0.9f}, 0, 0.9f},
        {{1e-30f, -2e-30f, 1e-30f, 0.0f, 0.0f}, 1, 2e-30f},
    };
    for (const Case& c : cases)
    {
        float largest = -1.0f;
        EXPECT_EQ(firstLargestMagnitude(c.x.data(), static_cast<int>(c.x.size()), largest), c.index)
            << "case with " << c.x.size() << " values";
        EXPECT_EQ(largest, c.largest);
    }
}

std::string rateName(const ::testing::TestParamInfo<double>& info)
{
    return std::to_string(static_cast<int>(info.param)) + "Hz";
}

// The two usual analysis sizes, 11025 Hz (158 lags, a hop of 44) and 12000 Hz (172 lags, a hop
// of 48), and 16 kHz undecimated (229 lags, a hop of 64).
INSTANTIATE_TEST_SUITE_P(Rates, DifferenceKernel, ::testing::Values(44100.0, 48000.0, 16000.0),
                         rateName);
// 96 kHz, the highest rate the marks are searched at (above it the engine runs at a half or a
// quarter of the host's rate): most windows are read with a stride.
INSTANTIATE_TEST_SUITE_P(Rates, MarkSearchKernels, ::testing::Values(48000.0, 96000.0), rateName);

} // namespace
} // namespace quirelle
