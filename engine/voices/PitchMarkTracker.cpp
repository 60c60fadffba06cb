#include "PitchMarkTracker.h"

#include "../HarmonyEngine.h"
#include "HarmonyPlanner.h"
#include "MarkCorrelation.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quirelle
{
namespace
{
// Nearest sample index to a fractional position, ties to even (default rounding mode).
std::int64_t nearestIndex(double position) noexcept
{
#if defined(__x86_64__) || defined(_M_X64)
    // The conversion rounds in the current mode, as nearbyint does, without a library call.
    return _mm_cvtsd_si64(_mm_set_sd(position));
#else
    return static_cast<std::int64_t>(std::nearbyint(position));
#endif
}

// Correlation window and search sizes for a period P. The stride keeps a window at 319
// points or fewer however long the period.
struct Sizes
{
    int halfWidth; // W
    int stride;    // s
    int span;      // S
    int coarse;    // c
};

Sizes sizesFor(double period) noexcept
{
    Sizes z{};
    z.halfWidth = std::max(8, static_cast<int>(period / 2.0));
    z.stride = std::max(1, static_cast<int>(period / 160.0));
    z.span = std::max(2, static_cast<int>(period / 8.0));
    z.coarse = std::max(1, z.span / 8);
    return z;
}

// Normalised correlation of the low-passed lead around `candidate` against the reference
// window, and the search score: the correlation plus a small bonus for a large waveform
// amplitude at the candidate itself, which pulls marks onto the main peaks.
struct Candidate
{
    double score;
    double correlation;
};

// The search's bonus for a candidate j samples from the expected mark: a large waveform
// amplitude there pulls marks onto the main peaks.
double bonusAt(const InputHistory& h, std::int64_t expected, int j, float peakLevel) noexcept
{
    return 0.08 * std::fabs(static_cast<double>(h.lowpass(expected + j))) /
           static_cast<double>(peakLevel);
}

Candidate scoreCandidate(const InputHistory& h, std::int64_t candidate, std::int64_t reference,
                         double referenceEnergy, float peakLevel, const Sizes& z) noexcept
{
    double sxy = 0.0, sxx = 0.0;
    for (int k = -z.halfWidth; k <= z.halfWidth; k += z.stride)
    {
        const double x = h.lowpass(candidate + k);
        const double y = h.lowpass(reference + k);
        sxy += x * y;
        sxx += x * x;
    }
    const double root = std::sqrt(sxx * referenceEnergy);
    const double rho = root > 1.0e-15 ? sxy / root : 0.0;
    const double bonus = bonusAt(h, candidate, 0, peakLevel);
    return {rho + bonus, rho};
}

// Number of correlation points of a window: k = -W, -W + s, ... up to W.
int pointsOf(const Sizes& z) noexcept
{
    return 2 * z.halfWidth / z.stride + 1;
}

// The candidates' samples copied once from the ring: row p of the scratch holds the samples
// p, p + s, p + 2s, ... of the span from the earliest candidate's window start, so that every
// candidate's window is one contiguous run of a row, and its energy the difference of two
// running sums along the row.
struct SpanLayout
{
    int length; // samples of the span
    int row;    // doubles per row
};

SpanLayout spanLayout(const Sizes& z) noexcept
{
    const int length = 2 * z.span + (pointsOf(z) - 1) * z.stride + 1;
    return {length, (length + z.stride - 1) / z.stride};
}

// Scores where no candidate window holds enough energy beside the reference's for a
// correlation to be measured (the lead has fallen silent, as after a note that stops dead):
// every correlation counts as 0, and only the bonuses weigh.
struct BonusScorer
{
    static constexpr bool grouped = false;
    const InputHistory& h;
    std::int64_t expected;
    float peakLevel;

    Candidate operator()(int j) const noexcept { return {bonusAt(h, expected, j, peakLevel), 0.0}; }
    bool scoreBelow(int j, double, Candidate& c) const noexcept
    {
        c = (*this)(j);
        return true;
    }
    void scoreGroup(const int* j, int count, double, Candidate* c, bool* scored) const noexcept
    {
        for (int k = 0; k < count; ++k)
        {
            c[k] = (*this)(j[k]);
            scored[k] = true;
        }
    }
};

// Scores a candidate j samples from the expected mark over the copied span.
struct SpanScorer
{
    static constexpr bool grouped = true; // scoreGroup correlates four candidates at once
    const InputHistory& h;
    const float* span;
    const double* energy;
    const float* reference;
    double referenceEnergy;
    // Energy of the reference from point 64 q to its end, for q = 1, 2, ...
    const double* referenceTail;
    std::int64_t expected;
    float peakLevel;
    Sizes z;
    int points;
    int row;

    Candidate operator()(int j) const noexcept
    {
        Candidate c{};
        scoreBelow(j, -1.0e300, c);
        return c;
    }

    // Scores candidate j into c and returns true, or returns false, having correlated only
    // part of its window, once the rest cannot lift the score to `threshold`: by
    // Cauchy-Schwarz the rest of the sum of products is at most the root of the product of
    // the two windows' remaining energies. The bound allows for the single-precision runs
    // many times over, so a candidate that could have reached the threshold is always scored,
    // and to the same bit as in one pass.
    bool scoreBelow(int j, double threshold, Candidate& c) const noexcept
    {
        const double bonus = bonusAt(h, expected, j, peakLevel);
        c = {bonus, 0.0};
        const int offset = j + z.span;
        const int phase = offset % z.stride, start = offset / z.stride;
        const float* window = span + phase * row + start;
        const double* sums = energy + phase * (row + 1) + start;
        const double sxx = sums[points] - sums[0];
        const double root = std::sqrt(sxx * referenceEnergy);
        if (!(root > 1.0e-15))
            return true;
        DotProductRuns runs;
        for (int q = 1; 64 * q + 64 <= points; ++q)
        {
            dotProductAdd(window, reference, points, 64 * q, runs);
            if (cannotReach(threshold, runs, sums, q, root, bonus))
                return false;
        }
        const double sxy = dotProductFinish(window, reference, points, runs);
        const double rho = sxy / root;
        c = {rho + bonus, rho};
        return true;
    }

    // True when a candidate whose correlation has been summed over its first 64 q points
    // (`runs`) cannot score `threshold`: the sum so far, plus at most the root of the product
    // of the energies still to come in the two windows (`sums`, its row's running energies
    // from its first point), with room for the rounding.
    bool cannotReach(double threshold, const DotProductRuns& runs, const double* sums, int q,
                     double root, double bonus) const noexcept
    {
        const double slack = 1.0e-12 * (sums[points] + referenceEnergy);
        const double rest = std::max(0.0, sums[points] - sums[64 * q]) + slack;
        const double most = runs.lanes[0] + runs.lanes[1] +
                            1.0001 * std::sqrt(rest * (referenceTail[q] + slack));
        return most / root + bonus < threshold - 1.0e-9;
    }

    // scoreBelow for up to four candidates, c[k] and scored[k] for j[k]. Four that all need a
    // correlation are correlated together, reading the reference once, and left aside only
    // when none of them can reach the threshold.
    void scoreGroup(const int* j, int count, double threshold, Candidate* c,
                    bool* scored) const noexcept
    {
        const float* windows[4] = {};
        const double* rows[4] = {};
        double roots[4] = {}, bonuses[4] = {};
        int open[4] = {};
        int opened = 0;
        for (int k = 0; k < count; ++k)
        {
            scored[k] = true;
            bonuses[k] = bonusAt(h, expected, j[k], peakLevel);
            c[k] = {bonuses[k], 0.0};
            const int offset = j[k] + z.span;
            const int phase = offset % z.stride, start = offset / z.stride;
            const double* sums = energy + phase * (row + 1) + start;
            const double root = std::sqrt((sums[points] - sums[0]) * referenceEnergy);
            if (!(root > 1.0e-15))
                continue;
            windows[opened] = span + phase * row + start;
            rows[opened] = sums;
            roots[opened] = root;
            open[opened++] = k;
        }
        if (opened < 4)
        {
            for (int o = 0; o < opened; ++o)
                scored[open[o]] = scoreBelow(j[open[o]], threshold, c[open[o]]);
            return;
        }

        DotProductRuns runs[4];
        for (int q = 1; 64 * q + 64 <= points; ++q)
        {
            dotProductAdd4(windows, reference, points, 64 * q, runs);
            bool any = false;
            for (int o = 0; o < 4 && !any; ++o)
                any = !cannotReach(threshold, runs[o], rows[o], q, roots[o], bonuses[open[o]]);
            if (!any)
            {
                for (int o = 0; o < 4; ++o)
                    scored[open[o]] = false;
                return;
            }
        }
        dotProductAdd4(windows, reference, points, points, runs);
        for (int o = 0; o < 4; ++o)
        {
            const double rho = dotProductFinish(windows[o], reference, points, runs[o]) / roots[o];
            c[open[o]] = {rho + bonuses[open[o]], rho};
        }
    }
};

// Every candidate scored in full: the search the pruned one must agree with.
template <typename Score>
struct InFull
{
    static constexpr bool grouped = false;
    const Score& score;
    Candidate operator()(int j) const noexcept { return score(j); }
    bool scoreBelow(int j, double, Candidate& c) const noexcept
    {
        c = score(j);
        return true;
    }
    void scoreGroup(const int* j, int count, double, Candidate* c, bool* scored) const noexcept
    {
        for (int k = 0; k < count; ++k)
        {
            c[k] = score(j[k]);
            scored[k] = true;
        }
    }
};

// The best-scoring candidate within S samples of the expected mark: a coarse pass every c
// samples, a fine one around its winner, and a parabola through the scores either side.
// A candidate whose score provably stays below the best one so far is left unscored (the
// coarse pass takes the candidate nearest the expected mark first, to have a best one early);
// the winner, its score and the parabola are those of scoring every candidate.
template <typename Scorer>
double searchMark(const Scorer& scorer, const Sizes& z, std::int64_t ie, double& correlation) noexcept
{
    // Scores taken in full, by offset from `known0`: the fine pass comes back to the coarse
    // winner, and the parabola to the winner's neighbours. Room for a coarse pass every sample
    // (spans under 16 samples) and for the fine pass of the longest period searched at 96 kHz;
    // a score without room is taken again.
    constexpr int capacity = 72;
    double known[capacity];
    bool isKnown[capacity] = {};
    int known0 = -z.span;
    auto remember = [&](int j, double score) {
        const int k = j - known0;
        if (k >= 0 && k < capacity)
        {
            known[k] = score;
            isKnown[k] = true;
        }
    };
    auto recall = [&](int j, double& score) {
        const int k = j - known0;
        if (k < 0 || k >= capacity || !isKnown[k])
            return false;
        score = known[k];
        return true;
    };

    int best = 0;
    Candidate bestCandidate{-1.0e9, 0.0};
    double threshold = -1.0e9;
    // Candidates are scored four at a time, and taken in order.
    int pending[4] = {};
    int pendingCount = 0;
    auto flush = [&]() {
        if (pendingCount == 0)
            return;
        Candidate c[4];
        bool scored[4];
        scorer.scoreGroup(pending, pendingCount, threshold, c, scored);
        for (int k = 0; k < pendingCount; ++k)
        {
            if (!scored[k])
                continue;
            remember(pending[k], c[k].score);
            threshold = std::max(threshold, c[k].score);
            if (c[k].score > bestCandidate.score)
            {
                bestCandidate = c[k];
                best = pending[k];
            }
        }
        pendingCount = 0;
    };
    auto consider = [&](int j) {
        if constexpr (!Scorer::grouped)
        {
            Candidate c{};
            if (!scorer.scoreBelow(j, threshold, c))
                return;
            remember(j, c.score);
            threshold = std::max(threshold, c.score);
            if (c.score > bestCandidate.score)
            {
                bestCandidate = c;
                best = j;
            }
            return;
        }
        pending[pendingCount++] = j;
        if (pendingCount == 4)
            flush();
    };

    // The grid candidate nearest the expected mark sets the first threshold; the pass then
    // runs in order, so that ties go to the earliest candidate as before.
    const int middle = -z.span + ((z.span + z.coarse / 2) / z.coarse) * z.coarse;
    Candidate middleCandidate = scorer(middle);
    threshold = middleCandidate.score;
    for (int j = -z.span; j <= z.span; j += z.coarse)
    {
        if (j == middle)
        {
            flush();
            if (middleCandidate.score > bestCandidate.score)
            {
                bestCandidate = middleCandidate;
                best = j;
            }
            remember(j, middleCandidate.score);
            continue;
        }
        consider(j);
    }
    flush();

    if (z.coarse > 1)
    {
        const int coarseBest = best;
        const int from = std::max(-z.span, best - z.coarse + 1);
        const int to = std::min(z.span, best + z.coarse - 1);
        const double coarseScore = bestCandidate.score;
        std::fill(isKnown, isKnown + capacity, false);
        known0 = from;
        remember(coarseBest, coarseScore);
        for (int j = from; j <= to; ++j)
            if (j != coarseBest)
                consider(j);
        flush();
    }

    // Parabola through the scores either side of the winner.
    double delta = 0.0;
    if (best > -z.span && best < z.span)
    {
        double s1 = 0.0, s2 = 0.0;
        if (!recall(best - 1, s1))
            s1 = scorer(best - 1).score;
        if (!recall(best + 1, s2))
            s2 = scorer(best + 1).score;
        const double den = s1 - 2.0 * bestCandidate.score + s2;
        if (std::fabs(den) > 1.0e-12)
            delta = std::clamp(0.5 * (s1 - s2) / den, -0.5, 0.5);
    }

    correlation = bestCandidate.correlation;
    return static_cast<double>(ie + best) + delta;
}
} // namespace

float confidenceFromCorrelation(double c) noexcept
{
    return static_cast<float>(std::clamp((c - 0.5) / 0.3, 0.0, 1.0));
}

void PitchMarkTracker::prepare(HarmonyEngine& engine)
{
    engine.marks.assign(markRingSize, PitchMark{});
    engine.markSearch.prepare(engine.sampleRate);
    engine.markCount = 0;
}

void PitchMarkTracker::reset(HarmonyEngine& engine) noexcept
{
    const double sr = engine.sampleRate;
    engine.markCount = 0;
    engine.tracking = false;
    engine.hasMark = false;
    engine.lastMarkPosition = -1.0e9;
    engine.lastMarkPeriod = sr / 150.0;
    engine.segmentCounter = 0;
    engine.marksInSegment = 0;
    engine.nextToRecheck = 0;
    engine.markSearch.doubled.valid = false;
    engine.markSearch.whole.valid = false;
    engine.pitchFloorHz = 110.0;
    // What appendMark would derive from a 110 Hz floor: 25.6 ms of lag at any rate.
    engine.maxPeriodSamples = sr / 93.5;
    engine.lagSamples = 2.3 * sr / 93.5 + 0.001 * sr;
}

void PitchMarkTracker::step(HarmonyEngine& e) noexcept
{
    recheckMarks(e);

    if (!e.voiced)
    {
        e.tracking = false;
        return;
    }

    const double period = e.periodSamples;
    const auto now = static_cast<double>(e.sampleCount);
    if (!e.tracking)
    {
        if (3.0 * period + 16.0 > now)
            return; // not enough history yet
        if (!startSegment(e, segmentPeriod(e, period)))
            return;
    }

    while (e.tracking)
    {
        // The detector's period only steers the search: it may move at most 12 % per mark.
        double expected = std::clamp(period, 0.88 * e.lastMarkPeriod, 1.12 * e.lastMarkPeriod);
        double predicted = e.lastMarkPosition + expected;
        if (0.7 * expected + predicted + 4.0 > now)
            return; // the samples after the next mark have not arrived yet

        if (onWrongMultiple(e, period))
        {
            // The next sample starts a segment at the detector's period.
            e.tracking = false;
            return;
        }
        if (repeatsWithinMarkPeriod(e, period))
        {
            // The marks span two periods of the lead (and so may the detector, which an
            // octave below a clear pitch keeps to it): the next mark comes one period on.
            expected = 0.5 * e.lastMarkPeriod;
            predicted = e.lastMarkPosition + expected;
        }

        double correlation = 0.0;
        double position = refineMark(e, e.lastMarkPosition, predicted, expected, correlation);
        if (correlation < 0.55)
        {
            e.tracking = false;
            return;
        }

        double measured = position - e.lastMarkPosition;
        if (measured < 0.8 * expected || measured > 1.25 * expected)
        {
            position = predicted;
            measured = expected;
        }

        const double c = periodicity(e, e.lastMarkPosition, position, measured);
        if (c < 0.4)
        {
            e.tracking = false;
            return;
        }
        appendMark(e, position, measured, confidenceFromCorrelation(c));
    }
}

bool PitchMarkTracker::onWrongMultiple(const HarmonyEngine& e, double period) noexcept
{
    // Marks follow their own period, moving at most 12 % per mark, so a segment that began on
    // the wrong octave would keep it for the whole note: on half the period when a strong
    // second harmonic was caught during the attack (every other grain then starts at another
    // point of the waveform, and the voices repeat only every two of their periods), or on
    // twice or more the period when the note before was still ringing in the room. Only a
    // detector at least 75 % above or 43 % below the marks' period raises the question, and
    // the lead's own repetition decides it: a longer period must repeat clearly better than
    // the marks' one (a shorter one repeats almost as well inside a longer true period), a
    // shorter period must repeat as well as the marks' one (a harmonic alone does not).
    const double ratio = period / e.lastMarkPeriod;
    if (ratio >= 0.57 && ratio <= 1.75)
        return false;
    // Later in a note, a waveform that repeats better at twice the period is a creaky or
    // rough voice, whose pitch is still the one the marks follow.
    if (ratio > 1.0 && e.marksInSegment * e.lastMarkPeriod > 0.1 * e.sampleRate)
        return false;
    const double at = e.lastMarkPosition;
    const double detector = periodicity(e, at, at - period, period);
    if (detector < 0.8)
        return false;
    const double marks = periodicity(e, at, at - e.lastMarkPeriod, e.lastMarkPeriod);
    // Compared by what is left over once a period is taken away.
    const double mismatchDetector = 1.0 - detector, mismatchMarks = 1.0 - marks;
    return ratio > 1.0 ? mismatchDetector < 0.5 * mismatchMarks - 0.001
                       : mismatchDetector < 1.5 * mismatchMarks + 0.002;
}

double PitchMarkTracker::segmentPeriod(const HarmonyEngine& e, double period) noexcept
{
    // The first analyses of a note are taken before the median has anything to work on, and
    // an attack whose second harmonic sits on a formant is often caught an octave high. The
    // newest waveform decides: twice the period if the lead repeats clearly better there.
    const double twice = 2.0 * period;
    if (twice > e.sampleRate / 70.0 || justLeftTwicePeriod(e, period))
        return period;
    const double at = static_cast<double>(e.sampleCount) - period - 2.0;
    // While a segment waits for room, this runs on consecutive samples over windows that move
    // on by one sample each time: their sums are carried over.
    MarkSearchScratch& scratch = e.markSearch;
    const double doubled = 1.0 - slidingPeriodicity(e, scratch.doubled, at, at - twice, twice);
    if (!(doubled < 0.2))
        return period;
    const double whole = 1.0 - slidingPeriodicity(e, scratch.whole, at, at - period, period);
    return doubled < 0.5 * whole - 0.001 ? twice : period;
}

bool PitchMarkTracker::justLeftTwicePeriod(const HarmonyEngine& e, double period) noexcept
{
    // A segment that has just been ended because its marks spanned two of the detector's
    // periods: doubling the period again would only bring back what was left.
    const double ratio = e.lastMarkPeriod / period;
    return e.hasMark && ratio > 1.75 && ratio < 2.3 &&
           static_cast<double>(e.sampleCount) - e.lastMarkPosition < 3.0 * e.lastMarkPeriod;
}

bool PitchMarkTracker::repeatsWithinMarkPeriod(const HarmonyEngine& e, double period) noexcept
{
    // Half the marks' period is the lead's period when the lead repeats there as well as the
    // marks' own period and its double predict. A pitch that moves (vibrato, a glide) spoils
    // a comparison over a longer distance more, by the square of the distance, so the two
    // longer ones measure that spoiling and what is left; a strong second harmonic alone
    // leaves the half period clearly worse than that.
    //
    // Only on a steady pitch, where the detector agrees with the marks (within a glide the
    // comparisons say more about the moving pitch than about the waveform), and only in the
    // first 300 ms of a note: a settled note does not move by an octave, and on a breathy
    // voice whose odd harmonics sink below the noise both periods repeat alike.
    const double whole = e.lastMarkPeriod;
    const double half = 0.5 * whole;
    if (std::fabs(period / whole - 1.0) > 0.04 || half < e.sampleRate / 1000.0 ||
        2.0 * whole > e.sampleRate / 40.0 ||
        e.lastMarkPosition - e.noteOnset > 0.3 * e.sampleRate)
        return false;
    const double at = e.lastMarkPosition;
    const double mismatchHalf = 1.0 - periodicity(e, at, at - half, half);
    if (mismatchHalf > 0.1)
        return false;
    const double mismatchWhole = 1.0 - periodicity(e, at, at - whole, whole);
    const double mismatchTwice = 1.0 - periodicity(e, at, at - 2.0 * whole, 2.0 * whole);
    if (mismatchTwice < mismatchWhole)
        return false; // cycles that alternate in shape: not a question of period
    const double drift = (mismatchTwice - mismatchWhole) / 12.0;
    const double rest = std::max(0.0, mismatchWhole - 4.0 * drift);
    return mismatchHalf < rest + drift;
}

void PitchMarkTracker::recheckMarks(HarmonyEngine& e) noexcept
{
    e.nextToRecheck = std::max(e.nextToRecheck, std::max<std::int64_t>(0, e.markCount - markWindow));
    const auto now = static_cast<double>(e.sampleCount);
    while (e.nextToRecheck <= e.markCount - 1)
    {
        PitchMark& m = e.marks[static_cast<size_t>(e.nextToRecheck & markRingMask)];
        if (m.position + m.period + 2.0 > now)
            return; // the period after the mark is not complete yet
        const double c = periodicity(e, m.position - m.period / 2.0, m.position + m.period / 2.0,
                                     m.period);
        m.confidence = std::min(confidenceFromCorrelation(c), m.confidence);
        m.weight = m.confidence * m.onsetGain;
        ++e.nextToRecheck;
    }
}

bool PitchMarkTracker::startSegment(HarmonyEngine& e, double period) noexcept
{
    const auto after = static_cast<std::int64_t>(std::ceil(0.7 * period));
    const std::int64_t end = e.sampleCount - after - 2;
    std::int64_t start = end - static_cast<std::int64_t>(period);
    if (e.hasMark)
    {
        // A new segment never starts within 0.6 periods after the previous one's last mark.
        const auto earliest =
            static_cast<std::int64_t>(std::ceil(e.lastMarkPosition + 0.6 * e.lastMarkPeriod));
        start = std::max(start, earliest);
    }
    if (start >= end)
        return false;

    // The first of the largest low-passed samples, read in one or two pieces of the ring.
    std::int64_t peak = start;
    float peakLevel = std::fabs(e.history.lowpass(start));
    const InputHistory& h = e.history;
    for (std::int64_t from = start + 1; from <= end;)
    {
        const auto slot = static_cast<std::uint64_t>(from) & h.historyMask;
        const auto count = static_cast<int>(
            std::min(end - from, static_cast<std::int64_t>(h.historyMask - slot)) + 1);
        float largest = 0.0f;
        const int k = firstLargestMagnitude(h.lowpassHistory.data() + slot, count, largest);
        if (largest > peakLevel)
        {
            peakLevel = largest;
            peak = from + k;
        }
        from += count;
    }

    ++e.segmentCounter;
    e.tracking = true;
    e.marksInSegment = 0;
    e.lastMarkPeriod = period;

    // Up to three marks before the peak, one period apart, so that the voices have grains
    // from the very start of the note. Kept only while they clearly repeat the waveform.
    double backward[3] = {};
    int found = 0;
    auto o = static_cast<double>(peak);
    const auto oldest = static_cast<double>(e.sampleCount - e.history.historySize + 8);
    while (found < 3)
    {
        if (oldest > o - 2.0 * period)
            break;
        if (e.hasMark && e.lastMarkPosition + 0.6 * e.lastMarkPeriod > o - period)
            break;
        double correlation = 0.0;
        const double r = refineMark(e, o, o - period, period, correlation);
        if (correlation < 0.8)
            break;
        backward[found++] = r;
        o = r;
    }
    for (int i = found - 1; i >= 0; --i)
        appendMark(e, backward[i], period, 1.0f);

    const auto t = static_cast<double>(peak);
    appendMark(e, t, period, confidenceFromCorrelation(periodicity(e, t, t - period, period)));
    return true;
}

double PitchMarkTracker::refineMark(const HarmonyEngine& e, double reference, double expected,
                                    double period, double& correlation) noexcept
{
    return searchSpan(e, reference, expected, period, correlation, true);
}

double PitchMarkTracker::refineMarkInFull(const HarmonyEngine& e, double reference,
                                          double expected, double period,
                                          double& correlation) noexcept
{
    return searchSpan(e, reference, expected, period, correlation, false);
}

double PitchMarkTracker::searchSpan(const HarmonyEngine& e, double reference, double expected,
                                    double period, double& correlation, bool prune) noexcept
{
    const InputHistory& h = e.history;
    const Sizes z = sizesFor(period);
    const std::int64_t ir = nearestIndex(reference);
    const std::int64_t ie = nearestIndex(expected);

    float peakLevel = 1.0e-9f;
    for (int j = -z.span; j <= z.span; ++j)
        peakLevel = std::max(peakLevel, std::fabs(h.lowpass(ie + j)));

    MarkSearchScratch& scratch = e.markSearch;
    const int points = pointsOf(z);
    const SpanLayout layout = spanLayout(z);
    if (points > MarkSearchScratch::windowCapacity ||
        static_cast<std::size_t>(layout.row) * static_cast<std::size_t>(z.stride) >
            scratch.span.size() ||
        static_cast<std::size_t>(layout.row + 1) * static_cast<std::size_t>(z.stride) >
            scratch.energy.size())
        return refineMarkFromRing(e, reference, expected, period, correlation);

    const std::uint64_t mask = h.historyMask;
    // The reference window, read in place where it lies in one piece of the ring.
    const auto refFirst = static_cast<std::uint64_t>(ir - z.halfWidth) & mask;
    const float* ref = h.lowpassHistory.data() + refFirst;
    if (z.stride != 1 || refFirst + static_cast<std::uint64_t>(points - 1) > mask)
    {
        gatherFromRing(h.lowpassHistory, mask, ir - z.halfWidth, z.stride, points,
                       scratch.reference.data());
        ref = scratch.reference.data();
    }
    const double referenceEnergy = energyOf(ref, points);

    // Below 1e-31 for the energies of the reference and of the candidates' row holding the
    // most, every correlation's root stays under the 1e-15 at which it counts as 0 (a
    // candidate's energy is part of its row's): the lead has fallen silent, as after a note
    // that stops dead, and the search only weighs the bonuses. Beside a reference this quiet,
    // the energy of the whole span (which no row's exceeds, but for rounding), read where it
    // lies, may already show it.
    const std::int64_t spanStart = ie - z.span - z.halfWidth;
    const BonusScorer bonuses{h, ie, peakLevel};
    if (referenceEnergy < 1.0e-10 &&
        referenceEnergy * energyInRing(h.lowpassHistory, mask, spanStart, layout.length) *
                1.000001 <
            1.0e-31)
        return searchMark(bonuses, z, ie, correlation);

    const auto rowOf = [&](int p) {
        return scratch.span.data() + static_cast<std::ptrdiff_t>(p) * layout.row;
    };
    const auto countOf = [&](int p) { return (layout.length - p + z.stride - 1) / z.stride; };
    for (int p = 0; p < z.stride; ++p)
        gatherFromRing(h.lowpassHistory, mask, spanStart + p, z.stride, countOf(p), rowOf(p));
    double largestRowEnergy = 0.0;
    for (int p = 0; p < z.stride; ++p)
    {
        double* sums = scratch.energy.data() + static_cast<std::ptrdiff_t>(p) * (layout.row + 1);
        runningEnergy(rowOf(p), countOf(p), sums);
        largestRowEnergy = std::max(largestRowEnergy, sums[countOf(p)]);
    }
    if (referenceEnergy * largestRowEnergy < 1.0e-31)
        return searchMark(bonuses, z, ie, correlation);

    // The reference's energy from each multiple of 64 points on, for the bound on the part of
    // a correlation still to come.
    double* tail = scratch.referenceTail.data();
    const int quarters = points / 64;
    tail[quarters] = energyOf(ref + 64 * quarters, points - 64 * quarters);
    for (int q = quarters - 1; q >= 1; --q)
        tail[q] = tail[q + 1] + energyOf(ref + 64 * q, 64);

    const SpanScorer score{h,       scratch.span.data(), scratch.energy.data(), ref,
                           referenceEnergy, tail,        ie,
                           peakLevel,       z,           points,
                           layout.row};
    if (prune)
        return searchMark(score, z, ie, correlation);
    return searchMark(InFull<SpanScorer>{score}, z, ie, correlation);
}

double PitchMarkTracker::refineMarkFromRing(const HarmonyEngine& e, double reference,
                                            double expected, double period,
                                            double& correlation) noexcept
{
    const InputHistory& h = e.history;
    const Sizes z = sizesFor(period);
    const std::int64_t ir = nearestIndex(reference);
    const std::int64_t ie = nearestIndex(expected);

    double referenceEnergy = 0.0;
    for (int k = -z.halfWidth; k <= z.halfWidth; k += z.stride)
    {
        const double y = h.lowpass(ir + k);
        referenceEnergy += y * y;
    }

    float peakLevel = 1.0e-9f;
    for (int j = -z.span; j <= z.span; ++j)
        peakLevel = std::max(peakLevel, std::fabs(h.lowpass(ie + j)));

    auto score = [&](int j) {
        return scoreCandidate(h, ie + j, ir, referenceEnergy, peakLevel, z);
    };
    return searchMark(InFull<decltype(score)>{score}, z, ie, correlation);
}

void PitchMarkTracker::appendMark(HarmonyEngine& e, double position, double period,
                                  float confidence) noexcept
{
    PitchMark m;
    m.position = position;
    m.period = period;
    m.weight = 0.0f; // final once the period after the mark has arrived (recheckMarks)
    m.confidence = confidence;
    m.onsetGain = e.marksInSegment == 0 ? 0.3f : (e.marksInSegment == 1 ? 0.65f : 1.0f);
    m.segmentId = e.segmentCounter;

    HarmonyPlanner::labelMark(e, m);

    m.key = e.currentKey;
    m.keyChanges = e.keyChanges;
    m.chord = e.currentChord;
    m.chordShownSerial = e.chordShownSerial;
    m.followSinger = e.followSinger;

    e.marks[static_cast<size_t>(e.markCount & markRingMask)] = m;
    ++e.markCount;
    ++e.marksInSegment;
    e.hasMark = true;
    e.lastMarkPosition = position;
    e.lastMarkPeriod = period;

    // The floor drops with the lead at once and rises only slowly (20 s time constant), so
    // the voices' lag stays long enough for the lowest notes sung lately.
    const double hz = e.sampleRate / period;
    if (e.pitchFloorHz > hz)
        e.pitchFloorHz = hz;
    else
        e.pitchFloorHz += (hz - e.pitchFloorHz) * period / (20.0 * e.sampleRate);

    e.maxPeriodSamples = e.sampleRate / std::clamp(0.85 * e.pitchFloorHz, 75.0, 260.0);
    e.lagSamples = 2.3 * e.maxPeriodSamples + 0.001 * e.sampleRate;
}

namespace
{
// Sums of products and squares of the two windows periodicity compares, of `points` points
// a stride apart (at most the scratch's capacity) from the samples a and b. A window that lies
// in one piece of the ring is read in place, any other one gathered.
void windowSums(const HarmonyEngine& e, const Sizes& z, int points, std::int64_t a,
                std::int64_t b, double& xy, double& xx, double& yy) noexcept
{
    const InputHistory& h = e.history;
    MarkSearchScratch& scratch = e.markSearch;
    const auto window = [&](std::int64_t start, std::vector<float>& copy) -> const float* {
        const auto first = static_cast<std::uint64_t>(start) & h.historyMask;
        if (z.stride == 1 && first + static_cast<std::uint64_t>(points - 1) <= h.historyMask)
            return h.inputHistory.data() + first;
        gatherFromRing(h.inputHistory, h.historyMask, start, z.stride, points, copy.data());
        return copy.data();
    };
    dotAndEnergies(window(a, scratch.first), window(b, scratch.second), points, xy, xx, yy);
}

// (A window of digital silence, as after a note that stopped dead, has no energy, and the
// correlation counts as 0.)
double correlationOf(double xy, double xx, double yy) noexcept
{
    const double root = std::sqrt(xx * yy);
    return root > 1.0e-15 ? xy / root : 0.0;
}

// True when either window (given by its first sample) lies wholly after the lead's last
// sound, among samples already written: it holds only zeros, and the correlation is 0 without
// reading it.
bool eitherWindowSilent(const HarmonyEngine& e, const Sizes& z, int points, std::int64_t first,
                        std::int64_t second) noexcept
{
    const auto silentFrom = [&](std::int64_t start) {
        const std::int64_t last = start + static_cast<std::int64_t>(points - 1) * z.stride;
        return start > e.history.lastSound && last < e.sampleCount;
    };
    return silentFrom(first) || silentFrom(second);
}
} // namespace

double PitchMarkTracker::periodicity(const HarmonyEngine& e, double a, double b,
                                     double period) noexcept
{
    const Sizes z = sizesFor(period);
    const int points = pointsOf(z);
    if (points > MarkSearchScratch::windowCapacity)
        return periodicityFromRing(e, a, b, period);
    const std::int64_t first = nearestIndex(a) - z.halfWidth;
    const std::int64_t second = nearestIndex(b) - z.halfWidth;
    if (eitherWindowSilent(e, z, points, first, second))
        return 0.0;
    double xy = 0.0, xx = 0.0, yy = 0.0;
    windowSums(e, z, points, first, second, xy, xx, yy);
    return correlationOf(xy, xx, yy);
}

double PitchMarkTracker::slidingPeriodicity(const HarmonyEngine& e, SlidingComparison& s,
                                            double a, double b, double period) noexcept
{
    const Sizes z = sizesFor(period);
    const int points = pointsOf(z);
    if (z.stride != 1 || points > MarkSearchScratch::windowCapacity)
    {
        s.valid = false;
        return periodicity(e, a, b, period);
    }
    const std::int64_t first = nearestIndex(a) - z.halfWidth;
    const std::int64_t second = nearestIndex(b) - z.halfWidth;
    if (eitherWindowSilent(e, z, points, first, second))
    {
        s.valid = false;
        return 0.0;
    }
    if (s.valid && s.points == points && first == s.first + 1 && second == s.second + 1 &&
        s.slides < 64)
    {
        // One sample leaves each window and one joins it. The products of two floats are
        // exact in double precision, so the sums drift only by double rounding; they are taken
        // again in full once a window has lost half its energy, before what they carry over
        // from the single-precision sums could weigh.
        const InputHistory& h = e.history;
        const double xo = h.raw(s.first), yo = h.raw(s.second);
        const double xn = h.raw(first + points - 1), yn = h.raw(second + points - 1);
        const double xx = s.xx + (xn * xn - xo * xo);
        const double yy = s.yy + (yn * yn - yo * yo);
        if (xx >= 0.5 * s.fullXx && yy >= 0.5 * s.fullYy)
        {
            s.xy += xn * yn - xo * yo;
            s.xx = xx;
            s.yy = yy;
            s.first = first;
            s.second = second;
            ++s.slides;
            return correlationOf(s.xy, s.xx, s.yy);
        }
    }
    windowSums(e, z, points, first, second, s.xy, s.xx, s.yy);
    s.valid = true;
    s.points = points;
    s.first = first;
    s.second = second;
    s.slides = 0;
    s.fullXx = s.xx;
    s.fullYy = s.yy;
    return correlationOf(s.xy, s.xx, s.yy);
}

double PitchMarkTracker::periodicityFromRing(const HarmonyEngine& e, double a, double b,
                                             double period) noexcept
{
    const InputHistory& h = e.history;
    const Sizes z = sizesFor(period);
    const std::int64_t ia = nearestIndex(a);
    const std::int64_t ib = nearestIndex(b);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (int k = -z.halfWidth; k <= z.halfWidth; k += z.stride)
    {
        const double x = h.raw(ia + k);
        const double y = h.raw(ib + k);
        sxy += x * y;
        sxx += x * x;
        syy += y * y;
    }
    const double root = std::sqrt(sxx * syy);
    return root > 1.0e-15 ? sxy / root : 0.0;
}

} // namespace quirelle
