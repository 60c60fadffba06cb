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
    static const std::array<float, 2049> table = [] {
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

float HarmonyVoice::render(std::int64_t n, const PitchMark*, std::int64_t, const InputHistory&,
                           double, double) noexcept
{
    float& cell = output[static_cast<size_t>(n & outputMask)];
    const float y = cell;
    cell = 0.0f;
    return y;
}

void HarmonyVoice::addGrain(std::int64_t, const PitchMark&, double, double, float,
                            const InputHistory&) noexcept
{
}

std::int64_t HarmonyVoice::findNearestMark(const PitchMark*, std::int64_t, double) const noexcept
{
    return -1;
}

std::int64_t HarmonyVoice::lookupMark(const PitchMark*, std::int64_t, double) const noexcept
{
    return -1;
}

} // namespace quirelle
