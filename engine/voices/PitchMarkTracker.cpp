#include "PitchMarkTracker.h"

#include "../HarmonyEngine.h"
#include "HarmonyPlanner.h"
#include "MarkCorrelation.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{
namespace
{
// Nearest sample index to a fractional position, ties to even (default rounding mode).
std::int64_t nearestIndex(double position) noexcept
{
    return static_cast<std::int64_t>(std::nearbyint(position));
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
    const double bonus = 0.08 * std::fabs(static_cast<double>(h.lowpass(candidate))) /
                         static_cast<double>(peakLevel);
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

// Scores a candidate j samples from the expected mark over the copied span.
struct SpanScorer
{
    const InputHistory& h;
    const float* span;
    const double* energy;
    const float* reference;
    double referenceEnergy;
    std::int64_t expected;
    float peakLevel;
    Sizes z;
    int points;
    int row;

    // Set when no candidate window holds enough energy beside the reference's for a
    // correlation to be measured: every one is 0 then, as computed below.
    bool silent;

    Candidate operator()(int j) const noexcept
    {
        const double bonus = 0.08 * std::fabs(static_cast<double>(h.lowpass(expected + j))) /
                             static_cast<double>(peakLevel);
        if (silent)
            return {bonus, 0.0};
        const int offset = j + z.span;
        const int phase = offset % z.stride, start = offset / z.stride;
        const double sxy = dotProduct(span + phase * row + start, reference, points);
        const double* sums = energy + phase * (row + 1) + start;
        const double sxx = sums[points] - sums[0];
        const double root = std::sqrt(sxx * referenceEnergy);
        const double rho = root > 1.0e-15 ? sxy / root : 0.0;
        return {rho + bonus, rho};
    }
};

// The best-scoring candidate within S samples of the expected mark: a coarse pass every c
// samples, a fine one around its winner, and a parabola through the scores either side.
template <typename Score>
double searchMark(const Score& score, const Sizes& z, std::int64_t ie, double& correlation) noexcept
{
    int best = 0;
    Candidate bestCandidate{-1.0e9, 0.0};
    auto consider = [&](int j) {
        const Candidate c = score(j);
        if (c.score > bestCandidate.score)
        {
            bestCandidate = c;
            best = j;
        }
    };

    for (int j = -z.span; j <= z.span; j += z.coarse)
        consider(j);

    if (z.coarse > 1)
    {
        const int from = std::max(-z.span, best - z.coarse + 1);
        const int to = std::min(z.span, best + z.coarse - 1);
        for (int j = from; j <= to; ++j)
            consider(j);
    }

    // Parabola through the scores either side of the winner.
    double delta = 0.0;
    if (best > -z.span && best < z.span)
    {
        const double s1 = score(best - 1).score;
        const double s2 = score(best + 1).score;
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
    const double doubled = 1.0 - periodicity(e, at, at - twice, twice);
    if (!(doubled < 0.2))
        return period;
    const double whole = 1.0 - periodicity(e, at, at - period, period);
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

    std::int64_t peak = start;
    float peakLevel = std::fabs(e.history.lowpass(start));
    for (std::int64_t i = start + 1; i <= end; ++i)
    {
        const float level = std::fabs(e.history.lowpass(i));
        if (level > peakLevel)
        {
            peakLevel = level;
            peak = i;
        }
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
    float* ref = scratch.reference.data();
    gatherFromRing(h.lowpassHistory, mask, ir - z.halfWidth, z.stride, points, ref);
    const double referenceEnergy = energyOf(ref, points);

    const std::int64_t spanStart = ie - z.span - z.halfWidth;
    double largestRowEnergy = 0.0;
    for (int p = 0; p < z.stride; ++p)
    {
        const int count = (layout.length - p + z.stride - 1) / z.stride;
        float* row = scratch.span.data() + static_cast<std::ptrdiff_t>(p) * layout.row;
        double* sums = scratch.energy.data() + static_cast<std::ptrdiff_t>(p) * (layout.row + 1);
        gatherFromRing(h.lowpassHistory, mask, spanStart + p, z.stride, count, row);
        runningEnergy(row, count, sums);
        largestRowEnergy = std::max(largestRowEnergy, sums[count]);
    }
    // A candidate's energy is part of its row's (the running sums only grow), so below this
    // every correlation's root stays under the 1e-15 at which it counts as 0: the lead has
    // fallen silent, as after a note that stops dead, and the search only weighs the bonuses.
    const bool silent = referenceEnergy * largestRowEnergy < 1.0e-31;

    const SpanScorer score{h,       scratch.span.data(), scratch.energy.data(), ref,
                           referenceEnergy, ie,          peakLevel,             z,
                           points,  layout.row,          silent};
    return searchMark(score, z, ie, correlation);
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
    return searchMark(score, z, ie, correlation);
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

double PitchMarkTracker::periodicity(const HarmonyEngine& e, double a, double b,
                                     double period) noexcept
{
    const InputHistory& h = e.history;
    const Sizes z = sizesFor(period);
    const int points = pointsOf(z);
    if (points > MarkSearchScratch::windowCapacity)
        return periodicityFromRing(e, a, b, period);
    // A window that lies in one piece of the ring is read in place, any other one gathered.
    // (A window of digital silence, as after a note that stopped dead, has no energy, and the
    // correlation counts as 0.)
    MarkSearchScratch& scratch = e.markSearch;
    const auto window = [&](double centre, std::vector<float>& copy) -> const float* {
        const std::int64_t start = nearestIndex(centre) - z.halfWidth;
        const auto first = static_cast<std::uint64_t>(start) & h.historyMask;
        if (z.stride == 1 && first + static_cast<std::uint64_t>(points - 1) <= h.historyMask)
            return h.inputHistory.data() + first;
        gatherFromRing(h.inputHistory, h.historyMask, start, z.stride, points, copy.data());
        return copy.data();
    };
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    dotAndEnergies(window(a, scratch.first), window(b, scratch.second), points, sxy, sxx, syy);
    const double root = std::sqrt(sxx * syy);
    return root > 1.0e-15 ? sxy / root : 0.0;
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
