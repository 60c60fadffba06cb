#include "HarmonyVoice.h"

#include "HarmonyPlanner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace quirelle
{

void HarmonyVoice::prepare(double newSampleRate, int newIndex)
{
    sampleRate = newSampleRate;
    index = newIndex;
    output.assign(outputSize, 0.0f);

    // Fixed vibrato per voice, the same at every prepare.
    std::uint32_t state = 0xA71497A2u - static_cast<std::uint32_t>(newIndex) * 0x5A0EADC5u;
    const float u1 = drawUniform(state);
    const float u2 = drawUniform(state);
    const float u3 = drawUniform(state);
    vibratoRate = u1 * 0.9f + 4.7f;
    vibratoDepth = u2 * 6.0f + 6.0f;
    vibratoDelayMs = u3 * 200.0f + 250.0f;
    rng = state;

    reset();
}

void HarmonyVoice::configure(int newRole, double newCharacterRatio, float newHumanize) noexcept
{
    if (newRole != role)
        cachedNoteId = -1;
    role = newRole;
    characterRatio = newCharacterRatio;
    humanize = newHumanize;
    // The horizon, margin and grain lengths depend on these: look again at the next sample.
    quietUntil = std::numeric_limits<std::int64_t>::min();
    sliding = false;
}

void HarmonyVoice::reset() noexcept
{
    std::fill(output.begin(), output.end(), 0.0f);
    started = false;
    glideStarted = false;
    fading = false;
    noHarmony = true;
    segmentId = -1;
    cachedNoteId = cachedChordSerial = cachedKeyChanges = -1000;
    interval = 0;
    gapSamples = 1.0e9;
    quietUntil = std::numeric_limits<std::int64_t>::min();
    sliding = false;
    wanderCents = wanderTarget = 0.0f;
    wanderCountdown = 0.0;
    lastPeriod = sampleRate / 200.0;
}

namespace
{
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// The grain window 0.5 + 0.5 cos(pi u), -1 <= u <= 1, is the square of cos(pi u / 2), written
// (1 - u^2) P(u^2) so that it is exactly zero at the ends; P is fitted at Chebyshev nodes and
// stays within 2e-9 of the true window, well below float rounding.
constexpr float windowFit0 = 0.9999999991226091f;
constexpr float windowFit1 = -0.23370050625459182f;
constexpr float windowFit2 = 0.019968606206763852f;
constexpr float windowFit3 = -0.0008935355013861904f;
constexpr float windowFit4 = 2.3600689531733653e-05f;

float grainWindowAt(float u) noexcept
{
    const float z = u * u;
    const float p = (((windowFit4 * z + windowFit3) * z + windowFit2) * z + windowFit1) * z +
                    windowFit0;
    const float c = (1.0f - z) * p;
    return c * c;
}

/** The first sample after n at which `t > sample + span` no longer holds (it holds at n). */
std::int64_t firstReaching(double t, double span, std::int64_t n) noexcept
{
    const double from = std::floor(t - span) - 1.0;
    if (!(from < 1.0e15))
        return never;
    std::int64_t k = std::max(n + 1, static_cast<std::int64_t>(from));
    while (t > static_cast<double>(k) + span)
        ++k;
    return k;
}

/** The first sample k at which `level > k` no longer holds. */
std::int64_t firstAtOrAfter(double level) noexcept
{
    return level < 1.0e15 ? static_cast<std::int64_t>(std::ceil(level)) : never;
}

/** The first sample after n at which `k + 1 + margin > t` holds (it does not at n). */
std::int64_t firstPassing(double t, double margin, std::int64_t n) noexcept
{
    const double from = std::floor(t - margin) - 3.0;
    if (!(from < 1.0e15))
        return never;
    std::int64_t k = std::max(n + 1, static_cast<std::int64_t>(from));
    while (!(static_cast<double>(k) + 1.0 + margin > t))
        ++k;
    return k;
}
} // namespace

float HarmonyVoice::renderDue(std::int64_t n, const PitchMark* marks, std::int64_t markCount,
                              const InputHistory& history, double lag, double maxPeriod) noexcept
{
    const double r = characterRatio;
    // Grains are looked at up to `horizon` samples ahead; a restarted clock waits `margin`
    // samples, enough for the longest grain to lie wholly in the future.
    const double horizon = sampleRate / 70.0 / r + 2.0;
    const double margin = std::min(maxPeriod / r + 2.0, horizon);
    const double restartTime = static_cast<double>(n) + 1.0 + margin;

    sliding = false;
    quietUntil = n;
    quietMarkCount = -1;

    if (!started)
    {
        nextGrainTime = restartTime;
        newPhrase(lag);
        started = true;
    }

    const auto mark = [marks](std::int64_t k) -> const PitchMark&
    { return marks[k & markRingMask]; };

    for (int pass = 0; pass < 8; ++pass)
    {
        // Compared as t > n + D rather than t - D > n, so that a clock held at exactly the
        // horizon is not pushed out by rounding.
        const double t = nextGrainTime;
        if (t > static_cast<double>(n) + horizon)
        {
            // Nothing is looked at before the clock comes within the horizon.
            quietUntil = firstReaching(t, horizon, n);
            break;
        }

        // The first later sample at which a comparison made in this pass could turn out
        // otherwise (the marks staying as they are).
        std::int64_t wake = never;

        const double u = t - (timingOffset + lagSamples);
        std::int64_t c = lookupMark(marks, markCount, u);
        markCursor = c;
        const std::int64_t nearest = c;

        bool usable = c >= 0 && std::abs(mark(c).position - u) <= 0.6 * mark(c).period;
        const bool nearEnough = usable;

        // The grain reads one period past its mark; while those samples have not arrived,
        // fall back on at most two earlier marks of the same voiced segment.
        for (int stepsBack = 0; usable; ++stepsBack)
        {
            const double arrival = mark(c).position + mark(c).period + 4.0;
            if (!(arrival > static_cast<double>(n)))
                break;
            wake = std::min(wake, firstAtOrAfter(arrival));
            if (stepsBack == 2 || !markAvailable(c - 1, markCount) ||
                mark(c - 1).segmentId != mark(c).segmentId)
                usable = false;
            else
                --c;
        }

        if (!usable)
        {
            if (tailStep(n, marks, markCount, t, restartTime, history))
                continue;
            if (fading)
            {
                // A tail repeat waits for its start.
                wake = std::min(wake, firstReaching(t, mark(tailMarkIndex).period / r, n));
            }
            else if (restartTime > t)
            {
                // The held clock moves on every sample. Unless the nearest mark was turned
                // down only for samples yet to come, the marks have nothing to offer until the
                // imitated instant comes within reach of the first mark after it.
                if (!nearEnough)
                {
                    double limit = std::numeric_limits<double>::infinity();
                    if (nearest >= 0)
                    {
                        const std::int64_t next = mark(nearest).position > u ? nearest : nearest + 1;
                        if (markAvailable(next, markCount))
                            limit = mark(next).position > u
                                        ? mark(next).position - 0.6 * mark(next).period - 1.0
                                        : -std::numeric_limits<double>::infinity();
                    }
                    sliding = u < limit;
                    slideMarkCount = markCount;
                    slideMaxPeriod = maxPeriod;
                    slideLimit = limit;
                    slideHorizon = horizon;
                    slideMargin = margin;
                }
                break;
            }
            else
            {
                wake = std::min(wake, firstPassing(t, margin, n));
            }
            quietUntil = wake;
            quietMarkCount = markCount;
            break;
        }

        const PitchMark& m = mark(c);
        if (m.segmentId != segmentId)
        {
            segmentId = m.segmentId;
            if (gapSamples > 0.035 * sampleRate)
            {
                // A new voiced segment after a real gap is a new phrase: fresh timing,
                // detune, gain, scoop and vibrato phase, so the next pass looks again.
                newPhrase(lag);
                continue;
            }
        }

        refreshInterval(m);

        const double halfLength = m.period / r;
        if (t > static_cast<double>(n) + halfLength)
        {
            // Not due yet.
            quietUntil = std::min(wake, firstReaching(t, halfLength, n));
            quietMarkCount = markCount;
            break;
        }

        const double period = grainPeriod(m);
        // Grains spaced wider than their half-length overlap less; w / H keeps the level.
        const double density = std::clamp(period / halfLength, 0.3, 1.5);
        const float amplitude = static_cast<float>(density) * m.weight * gain;
        addGrain(n, m, t, halfLength, amplitude, history);

        lastPeriod = period;
        nextGrainTime = t + period;
        lastMarkIndex = c;
        tailMarkIndex = -1;
        fading = true;
        fadeGain = 1.0f;
        gapSamples = 0.0;
    }

    return takeOutput(n);
}

void HarmonyVoice::takeOutputs(std::int64_t n, int count, float* out) noexcept
{
    float* const ring = output.data();
    const auto cell = static_cast<int>(n & outputMask);
    const int first = std::min(count, outputSize - cell);
    std::copy_n(ring + cell, first, out);
    std::fill_n(ring + cell, first, 0.0f);
    std::copy_n(ring, count - first, out + first);
    std::fill_n(ring, count - first, 0.0f);
}

bool HarmonyVoice::tailStep(std::int64_t n, const PitchMark* marks, std::int64_t markCount,
                            double t, double restartTime, const InputHistory& history) noexcept
{
    // The tail repeats one steady mark from just before the last one used (the very last may
    // already sit on the decay), at the last synthesis period, each repeat 0.55 times softer.
    std::int64_t k = -1;
    if (fading && fadeGain > 0.05f)
    {
        if (tailMarkIndex >= 0)
        {
            if (markAvailable(tailMarkIndex, markCount))
                k = tailMarkIndex;
        }
        else if (markAvailable(lastMarkIndex, markCount))
        {
            const int lastSegment = marks[lastMarkIndex & markRingMask].segmentId;
            for (std::int64_t candidate = lastMarkIndex - 1; candidate >= lastMarkIndex - 3;
                 --candidate)
            {
                if (!markAvailable(candidate, markCount))
                    break;
                const PitchMark& m = marks[candidate & markRingMask];
                if (m.segmentId != lastSegment)
                    break;
                if (m.confidence >= 0.9f)
                {
                    tailMarkIndex = candidate;
                    k = candidate;
                    break;
                }
            }
        }
    }

    if (k >= 0)
    {
        const PitchMark& m = marks[k & markRingMask];
        const double halfLength = m.period / characterRatio;
        if (t > static_cast<double>(n) + halfLength)
            return false;

        fadeGain *= 0.55f;
        const double density = std::clamp(lastPeriod / halfLength, 0.3, 1.5);
        const float amplitude = static_cast<float>(density) * m.weight * gain * fadeGain;
        addGrain(n, m, t, halfLength, amplitude, history);
        gapSamples += lastPeriod;
        nextGrainTime += lastPeriod;
        return true;
    }

    // Nothing to repeat: hold the clock just far enough ahead for any grain to start whole.
    fading = false;
    if (restartTime > t)
    {
        gapSamples += restartTime - t;
        nextGrainTime = restartTime;
    }
    return false;
}

void HarmonyVoice::addGrain(std::int64_t n, const PitchMark& mark, double t, double halfLength,
                            float amplitude, const InputHistory& history) noexcept
{
    const auto first = static_cast<std::int64_t>(std::ceil(t - halfLength));
    const auto last = static_cast<std::int64_t>(std::floor(t + halfLength));
    const std::int64_t begin = std::max(first, n);
    const std::int64_t end = std::min(last, n + outputMask);
    // A grain that should have started already comes in over 1.5 ms instead of with a step.
    const bool late = first < n;

    // A run reads about runLength * r source samples.
    const double fit = (runSource - 8) / characterRatio;
    const int longest = fit >= runLength ? runLength : (fit >= 1.0 ? static_cast<int>(fit) : 1);
    for (std::int64_t i = begin; i <= end;)
    {
        const std::int64_t cell = i & outputMask;
        const auto count = static_cast<int>(std::min({static_cast<std::int64_t>(longest),
                                                      end - i + 1, outputSize - cell}));
        addGrainRun(n, i, count, static_cast<double>(i) - t, mark, halfLength, amplitude, late,
                    history);
        i += count;
    }
}

void HarmonyVoice::addGrainRun(std::int64_t n, std::int64_t begin, int count, double d0,
                               const PitchMark& mark, double halfLength, float amplitude,
                               bool late, const InputHistory& history) noexcept
{
    const double r = characterRatio;
    const double toWindow = 1.0 / halfLength;

    // Window and source positions step by constant increments. Source positions are taken
    // from `base`, two samples below the first one read, so that they stay small and
    // positive and truncation is the floor.
    const auto base = static_cast<std::int64_t>(std::floor(mark.position + d0 * r)) - 2;
    const double from = mark.position - static_cast<double>(base);

    // The lead samples the run reads, in one piece: in place unless they wrap around the
    // history ring.
    const double lastPosition = from + (d0 + static_cast<double>(count - 1)) * r;
    const int span = std::min(static_cast<int>(lastPosition) + 3, runSource);
    const auto slot = static_cast<std::uint64_t>(base) & history.historyMask;
    alignas(16) float copy[runSource];
    const float* source = history.inputHistory.data() + slot;
    if (slot + static_cast<std::uint64_t>(span) > static_cast<std::uint64_t>(history.historySize))
    {
        for (int q = 0; q < span; ++q)
            copy[q] = history.raw(base + q);
        source = copy;
    }

    float* out = output.data() + (begin & outputMask);
    const double fadeInSamples = 0.0015 * sampleRate;
    int s = 0;

#if defined(__SSE2__)
    // Four samples at a time; the same operations in the same order as the loop below, so
    // the result does not depend on where a run is split.
    if (!late)
    {
        const __m128d dStep = _mm_set1_pd(2.0);
        const __m128d scale = _mm_set1_pd(toWindow), ratio = _mm_set1_pd(r);
        const __m128d origin = _mm_set1_pd(from);
        const __m128 fit0 = _mm_set1_ps(windowFit0), fit1 = _mm_set1_ps(windowFit1);
        const __m128 fit2 = _mm_set1_ps(windowFit2), fit3 = _mm_set1_ps(windowFit3);
        const __m128 fit4 = _mm_set1_ps(windowFit4), one = _mm_set1_ps(1.0f);
        const __m128 half = _mm_set1_ps(0.5f), oneHalf = _mm_set1_ps(1.5f);
        const __m128 two = _mm_set1_ps(2.0f), twoHalf = _mm_set1_ps(2.5f);
        const __m128 level = _mm_set1_ps(amplitude);
        __m128d dLow = _mm_set_pd(d0 + 1.0, d0);
        for (; s + 4 <= count; s += 4)
        {
            const __m128d dHigh = _mm_add_pd(dLow, dStep);
            const __m128 u = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(dLow, scale)),
                                           _mm_cvtpd_ps(_mm_mul_pd(dHigh, scale)));
            const __m128d pLow = _mm_add_pd(origin, _mm_mul_pd(dLow, ratio));
            const __m128d pHigh = _mm_add_pd(origin, _mm_mul_pd(dHigh, ratio));
            dLow = _mm_add_pd(dHigh, dStep);

            // Whole parts as four int32, fractions as four floats.
            const __m128i jLow = _mm_cvttpd_epi32(pLow), jHigh = _mm_cvttpd_epi32(pHigh);
            const __m128i j = _mm_unpacklo_epi64(jLow, jHigh);
            const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(pLow, _mm_cvtepi32_pd(jLow))),
                                           _mm_cvtpd_ps(_mm_sub_pd(pHigh, _mm_cvtepi32_pd(jHigh))));

            // The four lead samples around each position; the indices are below 65536, so
            // they can be read as 16-bit lanes.
            __m128 ym1 = _mm_loadu_ps(source + _mm_extract_epi16(j, 0) - 1);
            __m128 y0 = _mm_loadu_ps(source + _mm_extract_epi16(j, 2) - 1);
            __m128 y1 = _mm_loadu_ps(source + _mm_extract_epi16(j, 4) - 1);
            __m128 y2 = _mm_loadu_ps(source + _mm_extract_epi16(j, 6) - 1);
            _MM_TRANSPOSE4_PS(ym1, y0, y1, y2);

            // The window, as grainWindowAt().
            const __m128 z = _mm_mul_ps(u, u);
            __m128 fit = _mm_add_ps(_mm_mul_ps(fit4, z), fit3);
            fit = _mm_add_ps(_mm_mul_ps(fit, z), fit2);
            fit = _mm_add_ps(_mm_mul_ps(fit, z), fit1);
            fit = _mm_add_ps(_mm_mul_ps(fit, z), fit0);
            const __m128 c = _mm_mul_ps(_mm_sub_ps(one, z), fit);
            const __m128 win = _mm_mul_ps(c, c);
            const __m128 q1 = _mm_mul_ps(half, _mm_sub_ps(y1, ym1));
            const __m128 q2 = _mm_sub_ps(
                _mm_add_ps(_mm_sub_ps(ym1, _mm_mul_ps(twoHalf, y0)), _mm_mul_ps(two, y1)),
                _mm_mul_ps(half, y2));
            const __m128 q3 = _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(y2, ym1)),
                                         _mm_mul_ps(oneHalf, _mm_sub_ps(y0, y1)));
            const __m128 value = _mm_add_ps(
                _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(q3, f), q2), f), q1), f),
                y0);
            _mm_storeu_ps(out + s, _mm_add_ps(_mm_loadu_ps(out + s),
                                              _mm_mul_ps(_mm_mul_ps(value, win), level)));
        }
    }
#endif

    for (; s < count; ++s)
    {
        const double d = d0 + static_cast<double>(s);
        float win = grainWindowAt(static_cast<float>(d * toWindow));
        if (late)
            win *= static_cast<float>(
                std::min(static_cast<double>(begin + s - n) / fadeInSamples, 1.0));

        // Catmull-Rom through the four lead samples around the source position.
        const double p = from + d * r;
        const auto j = static_cast<std::int32_t>(p);
        const auto f = static_cast<float>(p - static_cast<double>(j));
        const float* y = source + j;
        const float q1 = 0.5f * (y[1] - y[-1]);
        const float q2 = y[-1] - 2.5f * y[0] + 2.0f * y[1] - 0.5f * y[2];
        const float q3 = 0.5f * (y[2] - y[-1]) + 1.5f * (y[0] - y[1]);
        const float value = ((q3 * f + q2) * f + q1) * f + y[0];
        out[s] += value * win * amplitude;
    }
}

std::int64_t HarmonyVoice::findNearestMark(const PitchMark* marks, std::int64_t markCount,
                                           double u) const noexcept
{
    if (markCount <= 0)
        return -1;
    std::int64_t lo = std::max<std::int64_t>(0, markCount - markWindow);
    std::int64_t hi = markCount - 1;
    const auto position = [marks](std::int64_t k) { return marks[k & markRingMask].position; };

    if (position(lo) >= u)
        return lo;
    if (u >= position(hi))
        return hi;
    while (hi - lo > 1)
    {
        const std::int64_t mid = (lo + hi) / 2;
        if (u <= position(mid))
            hi = mid;
        else
            lo = mid;
    }
    return position(hi) - u >= u - position(lo) ? lo : hi;
}

std::int64_t HarmonyVoice::lookupMark(const PitchMark* marks, std::int64_t markCount,
                                      double u) const noexcept
{
    const std::int64_t lo = std::max<std::int64_t>(0, markCount - markWindow);
    const std::int64_t hi = markCount - 1;
    if (markCount <= 0 || markCursor < lo || markCursor > hi)
        return findNearestMark(marks, markCount, u);

    // Grains move through the marks in order, so a short walk from the last answer usually
    // finds the nearest mark; a long jump goes to bisection instead.
    const auto position = [marks](std::int64_t k) { return marks[k & markRingMask].position; };
    std::int64_t cursor = markCursor;
    int steps = 0;
    while (cursor < hi && u >= position(cursor + 1))
    {
        if (++steps > 63)
            return findNearestMark(marks, markCount, u);
        ++cursor;
    }
    while (cursor > lo && position(cursor) > u)
    {
        if (++steps > 63)
            return findNearestMark(marks, markCount, u);
        --cursor;
    }
    if (cursor < hi && u - position(cursor) > position(cursor + 1) - u)
        ++cursor;
    return cursor;
}

} // namespace quirelle
