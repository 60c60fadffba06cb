#pragma once

#include "../InputHistory.h"
#include "PitchMark.h"

#include <cstdint>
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
    prepare(). */
class HarmonyVoice
{
public:
    static constexpr int outputSize = 32768;
    static constexpr std::int64_t outputMask = outputSize - 1;

    void prepare(double sampleRate, int index);
    void configure(int role, double characterRatio, float humanize) noexcept;
    void reset() noexcept;

    float render(std::int64_t n, const PitchMark* marks, std::int64_t markCount,
                 const InputHistory& history, double lag, double maxPeriod) noexcept;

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

    /** The shared raised-cosine grain window, 2049 points; built once by prepare(). */
    static const float* grainWindow() noexcept;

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

private:
    /** No usable mark for the grain at t: places the next tail grain and returns true, or
        ends the tail, holds the clock at restartTime and returns false. */
    bool tailStep(std::int64_t n, const PitchMark* marks, std::int64_t markCount, double t,
                  double restartTime, const InputHistory& history) noexcept;
};

} // namespace quirelle
