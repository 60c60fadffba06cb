#pragma once

#include "../InputHistory.h"
#include "PitchMark.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quirelle
{

/** One harmony voice, made by pitch-synchronous overlap-add of two-period grains of the lead.
    A synthesis clock places one raised-cosine grain per target period; each grain is cut from
    the lead around the mark nearest to the instant it imitates (lag plus a per-phrase timing
    offset behind the input), read with Catmull-Rom interpolation and resampled by the
    character ratio, which moves the formants while the grain spacing sets the pitch. When the
    marks stop the voice rings out with at most six decaying repeats of one grain.

    The note and pitch of each grain (interval choice, detune, wander, vibrato, glide) are
    worked out by refreshInterval(), newPhrase() and grainPeriod(). Audio thread, except
    prepare().

    Between grains nothing changes from one sample to the next unless a mark arrives or the
    sample reaches the instant at which the next grain, a tail repeat or a changed choice of
    mark falls due, so render() works out that instant once and until then only reads the
    output ring; while the marks give nothing to sing, the held clock is moved along without
    searching the marks again until the clock comes near the next one. This relies on marks
    being only ever appended: once counted in markCount, a mark's position, period, segment
    and note stay as they are (its weight and confidence may still be rechecked). */
class HarmonyVoice
{
public:
    static constexpr int outputSize = 32768;
    static constexpr std::int64_t outputMask = outputSize - 1;

    void prepare(double sampleRate, int index);
    void configure(int role, double characterRatio, float humanize) noexcept;
    void reset() noexcept;

    /** The voice's output at sample n (called once per sample, n rising by one). */
    float render(std::int64_t n, const PitchMark* marks, std::int64_t markCount,
                 const InputHistory& history, double lag, double maxPeriod) noexcept
    {
        if (quietAt(n, markCount) || slideOn(n, markCount, maxPeriod))
            return takeOutput(n);
        return renderDue(n, marks, markCount, history, lag, maxPeriod);
    }

    /** True while render(n, ...) would only read the output ring: the next grain is not yet
        due and nothing the voice looks at has changed. */
    bool quietAt(std::int64_t n, std::int64_t markCount) const noexcept
    {
        return n < quietUntil && (markCount == quietMarkCount || quietMarkCount < 0);
    }

    /** While the clock is held and the marks have nothing to offer, moves it on for sample n
        and returns true: render() then only reads the output ring. */
    bool slideOn(std::int64_t n, std::int64_t markCount, double maxPeriod) noexcept
    {
        if (!sliding || markCount != slideMarkCount || maxPeriod != slideMaxPeriod)
            return false;
        const double t = nextGrainTime;
        if (t > static_cast<double>(n) + slideHorizon ||
            !(t - (timingOffset + lagSamples) < slideLimit))
            return false;
        const double restartTime = static_cast<double>(n) + 1.0 + slideMargin;
        if (restartTime > t)
        {
            gapSamples += restartTime - t;
            nextGrainTime = restartTime;
        }
        return true;
    }

    /** render() for a sample at which the voice is neither quiet nor sliding. */
    float renderDue(std::int64_t n, const PitchMark* marks, std::int64_t markCount,
                    const InputHistory& history, double lag, double maxPeriod) noexcept;

    /** The outputs of samples [n, n + count), all of them quiet, into `out`: what `count`
        calls of render() would return. Grains are only ever added at or after the sample
        being rendered, so the cells of quiet samples already passed can be read later in one
        piece, as long as no grain reaches a whole ring ahead of them. */
    void takeOutputs(std::int64_t n, int count, float* out) noexcept;

    void addGrain(std::int64_t n, const PitchMark& mark, double t, double halfLength,
                  float amplitude, const InputHistory& history) noexcept;
    std::int64_t findNearestMark(const PitchMark* marks, std::int64_t markCount,
                                 double u) const noexcept;
    std::int64_t lookupMark(const PitchMark* marks, std::int64_t markCount,
                            double u) const noexcept;

    // Pitch of the voice, grain by grain.
    void refreshInterval(const PitchMark& mark) noexcept;
    void newPhrase(double lag) noexcept;
    double grainPeriod(const PitchMark& mark) noexcept;

    double sampleRate = 48000.0;
    int index = 0;
    int role = 4;
    double characterRatio = 1.0;
    float humanize = 0.5f;
    std::vector<float> output;
    std::uint32_t rng = 0x9e3779b9u;
    bool started = false;
    double nextGrainTime = 0.0;
    double lagSamples = 0.0;
    double timingOffset = 0.0;
    double lastPeriod = 240.0;
    double gapSamples = 1.0e9;
    float detune = 0.0f;
    float gain = 1.0f;
    float scoopCents = 0.0f;
    float wanderCents = 0.0f;
    float wanderTarget = 0.0f;
    double wanderCountdown = 0.0;
    float vibratoRate = 5.2f;
    float vibratoDepth = 8.0f;
    float vibratoDelayMs = 300.0f;
    float vibratoPhase = 0.0f;
    bool glideStarted = false;
    double glideCents = 0.0;
    int segmentId = -1;
    int cachedNoteId = -1000;
    int cachedChordSerial = -1000;
    int cachedKeyChanges = -1000;
    int interval = 0;
    int targetNote = 60;
    bool noHarmony = true;
    bool fading = false;
    float fadeGain = 0.0f;
    std::int64_t lastMarkIndex = -1;
    std::int64_t tailMarkIndex = -1;
    std::int64_t markCursor = -1;

    // Until sample quietUntil the grain clock waits and nothing it looks at changes, as long
    // as the mark count stays quietMarkCount (any count when that is negative).
    std::int64_t quietUntil = std::numeric_limits<std::int64_t>::min();
    std::int64_t quietMarkCount = -1;
    // Held clock: while the marks and the longest period stay as they are, it moves on by the
    // margin each sample until the imitated instant reaches slideLimit.
    bool sliding = false;
    std::int64_t slideMarkCount = -1;
    double slideMaxPeriod = 0.0;
    double slideLimit = 0.0;
    // The horizon and margin of renderDue() while sliding.
    double slideHorizon = 0.0;
    double slideMargin = 0.0;

private:
    float takeOutput(std::int64_t n) noexcept
    {
        float& cell = output[static_cast<std::size_t>(n & outputMask)];
        const float y = cell;
        cell = 0.0f;
        return y;
    }

    /** Grains are written in runs of at most runLength output samples, whose source span
        (at most runSource samples) is read from one contiguous stretch of the lead. */
    static constexpr int runLength = 256;
    static constexpr int runSource = 2 * runLength + 8;

    /** Adds output samples [begin, begin + count) of a grain; they do not wrap around the
        output ring, and d0 = begin - t. */
    void addGrainRun(std::int64_t n, std::int64_t begin, int count, double d0,
                     const PitchMark& mark, double halfLength, float amplitude, bool late,
                     const InputHistory& history) noexcept;

    /** No usable mark for the grain at t: places the next tail grain and returns true, or
        ends the tail, holds the clock at restartTime and returns false. */
    bool tailStep(std::int64_t n, const PitchMark* marks, std::int64_t markCount, double t,
                  double restartTime, const InputHistory& history) noexcept;
};

} // namespace quirelle
