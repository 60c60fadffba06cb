#include "HarmonyVoice.h"

#include "HarmonyPlanner.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quirelle
{

const float* HarmonyVoice::grainWindow() noexcept
{
    // Raised cosine over two periods, 2049 points; a function-local static is initialised
    // once and thread-safely, and prepare() touches it first so the audio thread never
    // builds it.
    static const std::array<float, 2049> table = []
    {
        std::array<float, 2049> w{};
        for (int k = 0; k <= 2048; ++k)
            w[static_cast<size_t>(k)] =
                static_cast<float>(0.5 + 0.5 * std::cos(3.141592653589793 * (k / 1024.0 - 1.0)));
        return w;
    }();
    return table.data();
}

void HarmonyVoice::prepare(double newSampleRate, int newIndex)
{
    grainWindow();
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
    wanderCents = wanderTarget = 0.0f;
    wanderCountdown = 0.0;
    lastPeriod = sampleRate / 200.0;
}

float HarmonyVoice::render(std::int64_t n, const PitchMark* marks, std::int64_t markCount,
                           const InputHistory& history, double lag, double maxPeriod) noexcept
{
    const double r = characterRatio;
    // Grains are looked at up to `horizon` samples ahead; a restarted clock waits `margin`
    // samples, enough for the longest grain to lie wholly in the future.
    const double horizon = sampleRate / 70.0 / r + 2.0;
    const double margin = std::min(maxPeriod / r + 2.0, horizon);
    const double restartTime = static_cast<double>(n) + 1.0 + margin;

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
            break;

        const double u = t - (timingOffset + lagSamples);
        std::int64_t c = lookupMark(marks, markCount, u);
        markCursor = c;

        bool usable = c >= 0 && std::abs(mark(c).position - u) <= 0.6 * mark(c).period;

        // The grain reads one period past its mark; while those samples have not arrived,
        // fall back on at most two earlier marks of the same voiced segment.
        for (int stepsBack = 0;
             usable && mark(c).position + mark(c).period + 4.0 > static_cast<double>(n);
             ++stepsBack)
        {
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
            break; // not due yet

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

    float& cell = output[static_cast<size_t>(n & outputMask)];
    const float y = cell;
    cell = 0.0f;
    return y;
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
    const float* window = grainWindow();
    const double r = characterRatio;
    const auto first = static_cast<std::int64_t>(std::ceil(t - halfLength));
    const auto last = static_cast<std::int64_t>(std::floor(t + halfLength));
    const std::int64_t begin = std::max(first, n);
    const std::int64_t end = std::min(last, n + outputMask);
    // A grain that should have started already comes in over 1.5 ms instead of with a step.
    const bool late = first < n;
    const double fadeInSamples = 0.0015 * sampleRate;

    for (std::int64_t i = begin; i <= end; ++i)
    {
        const double d = static_cast<double>(i) - t;

        const double x = std::clamp((d / halfLength + 1.0) * 1024.0, 0.0, 2047.999999999);
        const auto k = static_cast<int>(x);
        float win = window[k] + static_cast<float>(x - k) * (window[k + 1] - window[k]);
        if (late)
            win *= static_cast<float>(std::min(static_cast<double>(i - n) / fadeInSamples, 1.0));

        // Catmull-Rom through the four lead samples around the source position.
        const double p = mark.position + d * r;
        const double floorP = std::floor(p);
        const auto j = static_cast<std::int64_t>(floorP);
        const auto f = static_cast<float>(p - floorP);
        const float ym1 = history.raw(j - 1);
        const float y0 = history.raw(j);
        const float y1 = history.raw(j + 1);
        const float y2 = history.raw(j + 2);
        const float q1 = 0.5f * (y1 - ym1);
        const float q2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        const float q3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
        const float value = ((q3 * f + q2) * f + q1) * f + y0;

        output[static_cast<size_t>(i & outputMask)] += value * win * amplitude;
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
