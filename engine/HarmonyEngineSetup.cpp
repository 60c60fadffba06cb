// Preparation, reset and reconfiguration of the engine: everything that runs outside the
// per-sample driver.

#include "HarmonyEngine.h"
#include "voices/HarmonyPlanner.h"
#include "voices/PitchMarkTracker.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{
namespace
{
// Which role each voice takes per voicing: 0 third above, 1 third below, 2 fifth above,
// 3 fifth below, 4 double.
constexpr int roleTable[4][3] = {{0, 1, 4}, {0, 2, 4}, {1, 3, 4}, {4, 4, 4}};

// Formant shift of each role at full character, semitones; doubles differ per voice.
constexpr float roleShift[4] = {1.6f, -1.4f, 2.0f, -1.8f};
constexpr float doubleShift[3] = {0.35f, -0.35f, 0.2f};

// Stereo position of each voice at 70 % width.
constexpr float panTable[4][3] = {
    {-0.65f, 0.65f, 0.15f}, {-0.65f, 0.65f, 0.15f}, {-0.65f, 0.65f, 0.15f}, {-0.7f, 0.7f, 0.1f}};

// Reflection delays, ms.
constexpr double reflectionMs[3] = {11.0, 13.0, 9.0};

constexpr float quarterPi = 0.25f * 3.1415927f;
} // namespace

void HarmonyEngine::prepare(double newSampleRate)
{
    // Every design and size below holds from 8 kHz to 384 kHz; a rate outside that range is
    // prepared as the nearer end of it, and one that is not a number at all as 48 kHz.
    const double host = std::isfinite(newSampleRate) && newSampleRate > 0.0
                            ? std::clamp(newSampleRate, minimumSampleRate, maximumSampleRate)
                            : 48000.0;
    const int factor = host > 2.0 * maximumEngineRate ? 4 : host > maximumEngineRate ? 2 : 1;
    conversion = factor > 1 ? std::make_unique<RateConversion>(factor) : nullptr;
    const double sr = host / factor;
    sampleRate = sr;
    decimation = std::max(1, static_cast<int>(std::floor(sr / 11000.0)));
    analysisRate = sr / decimation;

    // Two sections of a fourth-order Butterworth low-pass before decimation.
    designLowpass(leadLowpass1, sr, 2000.0, 0.5411961);
    designLowpass(leadLowpass2, sr, 2000.0, 1.30656296);
    designLowpass(historyLowpass, sr, 1800.0, 0.7071);

    pitchDetector.prepare(analysisRate);
    pitchHop = std::max(1, static_cast<int>(std::lround(analysisRate * 0.004)));

    const int minimumHistory = static_cast<int>(sr * 0.6);
    int size = 1;
    while (size < minimumHistory)
        size *= 2;
    history.historySize = size;
    history.historyMask = static_cast<std::uint64_t>(size - 1);
    history.inputHistory.assign(static_cast<size_t>(size), 0.0f);
    history.lowpassHistory.assign(static_cast<size_t>(size), 0.0f);

    scratch.assign(static_cast<size_t>(scratchRows * runLength), 0.0f);

    PitchMarkTracker::prepare(*this);
    chordDetector.prepare(sr);

    for (int i = 0; i < 3; ++i)
    {
        voices[static_cast<size_t>(i)].prepare(sr, i);
        VoiceOutput& o = outputs[static_cast<size_t>(i)];
        designHighpass(o.highpass, sr);
        designHighShelf(o.shelf, sr);
        o.delaySamples = static_cast<int>(std::lround(sr * reflectionMs[i] / 1000.0));
        int lineSize = 1;
        while (lineSize <= o.delaySamples + runLength)
            lineSize *= 2;
        o.delayLine.assign(static_cast<size_t>(lineSize), 0.0f);
        o.delayMask = lineSize - 1;
        o.writeIndex = 0;
        o.gain = 0.0f;
    }

    rampStep = static_cast<float>(1.0 / (sr * 0.12));

    reset();
    reconfigure();
}

HarmonyEngine::RateConversion::RateConversion(int rateFactor)
    : factor(rateFactor), stages(rateFactor == 4 ? 2 : 1),
      rowLength(rateFactor * (HarmonyEngine::runLength + 1)),
      storage(static_cast<size_t>(rows * rowLength), 0.0f)
{
    reset();
}

void HarmonyEngine::RateConversion::reset() noexcept
{
    for (HalfbandPair& h : halfbands)
        h.clear();
    heldInput = 0;
    // The harmony starts factor host samples late, with silence.
    std::fill_n(row(wetLeft), factor, 0.0f);
    std::fill_n(row(wetRight), factor, 0.0f);
}

void HarmonyEngine::reset() noexcept
{
    leadLowpass1.clear();
    leadLowpass2.clear();
    historyLowpass.clear();

    PitchMarkTracker::reset(*this);
    chordDetector.reset();
    keyDetector.reset();

    recentPitch = {0.0f, 0.0f, 0.0f};
    currentKey = KeyInfo{};
    currentChord = KeyInfo{};

    if (conversion != nullptr)
        conversion->reset();

    sampleCount = 0;
    history.lastSound = -1;
    decimationPhase = 0;
    pitchHopPhase = 0;
    voiced = false;
    pitchHz = 0.0f;
    levelPeak = 0.0f;

    HarmonyPlanner::reset(*this);

    keyChanges = 0;
    chordShownSerial = -1;
    followSinger = true;
    keyTickPhase = 0;
    statusTickPhase = 0;

    periodSamples = sampleRate / 150.0;

    for (size_t i = 0; i < 3; ++i)
    {
        voices[i].reset();
        VoiceOutput& o = outputs[i];
        o.gain = 0.0f;
        o.running = false;
        o.highpass.clear();
        o.shelf.clear();
        std::fill(o.delayLine.begin(), o.delayLine.end(), 0.0f);
    }
}

void HarmonyEngine::reconfigure() noexcept
{
    const int v = std::clamp(settings.voicing, 0, 3);
    const int n = std::clamp(settings.singers, 1, 3);

    blendGain = std::pow(10.0f, settings.blendDb / 20.0f);

    const float c = std::clamp(settings.character, 0.0f, 1.0f);
    const float h = std::clamp(settings.humanize, 0.0f, 1.0f);

    for (int i = 0; i < 3; ++i)
    {
        const int role = roleTable[v][i];
        const float shift = role == 4 ? doubleShift[i] : roleShift[role];
        const float shiftAtCharacter = shift * c;
        const double ratio = std::pow(2.0, static_cast<double>(shiftAtCharacter) / 12.0);
        voices[static_cast<size_t>(i)].configure(role, ratio, h);

        // Equal-power pan; the reflection sits on the other side, 0.6 times as far out.
        const float p = std::clamp(panTable[v][i] * settings.width / 0.7f, -1.0f, 1.0f);
        const float theta = (p + 1.0f) * quarterPi;
        VoiceOutput& o = outputs[static_cast<size_t>(i)];
        o.directLeft = std::cos(theta);
        o.directRight = std::sin(theta);

        const float q = -0.6f * p;
        const float phi = (q + 1.0f) * quarterPi;
        o.reflectLeft = 0.07f * std::cos(phi);
        o.reflectRight = 0.07f * std::sin(phi);

        voiceOn[static_cast<size_t>(i)] = settings.on && i < n;
    }

    refreshKey();
}

} // namespace quirelle
