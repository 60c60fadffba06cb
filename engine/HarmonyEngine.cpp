#include "HarmonyEngine.h"

#include "SampleGuard.h"
#include "voices/PitchMarkTracker.h"

#include <algorithm>

namespace quirelle
{

void HarmonyEngine::applySettings(const EngineSettings& newSettings) noexcept
{
    // Whatever the front end passes, the engine keeps and uses only values in range.
    settings = clampSettings(newSettings);
    reconfigure();
}

bool HarmonyEngine::sidechainActive() const noexcept
{
    return chordDetector.activeSeconds > 1.0 && chordDetector.silentSeconds < 2.0;
}

void HarmonyEngine::process(const float* in0, const float* in1, const float* side0,
                            const float* side1, float* out0, float* out1,
                            int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    if (history.inputHistory.empty())
    {
        // Not prepared: nothing to analyse with, so only the dry lead comes out.
        for (int i = 0; i < numSamples; ++i)
        {
            const float a = in0[i];
            const float b = in1 != nullptr ? in1[i] : a;
            out0[i] = a;
            if (out1 != nullptr)
                out1[i] = b;
        }
        return;
    }

    const int keyTickLength = static_cast<int>(sampleRate * 0.25);

    for (int i = 0; i < numSamples; ++i)
    {
        // Read every input of this sample first: outputs may alias the inputs, and with a
        // mono main input the second output is the first sidechain channel.
        // The analysis and the voices read the lead only through the guard; the dry samples
        // a and b go to the output as they came.
        const float a = in0[i];
        const float b = in1 != nullptr ? in1[i] : a;
        const float lead = analysisSample((b + a) * 0.5f);

        if (side0 != nullptr)
        {
            float s = side0[i];
            if (side1 != nullptr)
                s = (s + side1[i]) * 0.5f;
            chordDetector.write(analysisSample(s));
        }

        const auto slot = static_cast<std::uint64_t>(sampleCount) & history.historyMask;
        history.inputHistory[slot] = lead;
        history.lowpassHistory[slot] = historyLowpass.process(lead);

        // The anti-alias filters run on every host sample so that they see the continuous
        // signal; only every decimation-th output reaches the detector.
        const float filtered = leadLowpass2.process(leadLowpass1.process(lead));
        if (++decimationPhase >= decimation)
        {
            decimationPhase = 0;
            pitchDetector.write(filtered);
            if (++pitchHopPhase >= pitchHop)
            {
                pitchHopPhase = 0;
                pitchDecision(pitchDetector.analyse(voiced ? pitchHz : 0.0f));
            }
        }

        PitchMarkTracker::step(*this);

        if (++statusTickPhase >= 64)
        {
            statusTickPhase = 0;
            publishChord();
        }

        if (++keyTickPhase >= keyTickLength)
        {
            keyTickPhase = 0;
            refreshKey();
        }

        float left = 0.0f, right = 0.0f;
        for (int v = 0; v < 3; ++v)
            voiceStep(v, left, right);

        if (out1 != nullptr)
        {
            out0[i] = left + a;
            out1[i] = right + b;
        }
        else
        {
            out0[i] = (right + left) * 0.7071f + a;
        }

        ++sampleCount;
    }
}

void HarmonyEngine::pitchDecision(const PitchEstimate& e) noexcept
{
    // The level gate is relative to a slowly decaying peak (it halves in about 5.5 s), so a
    // lead more than 40 dB below its own recent level counts as unvoiced. The peak is held to
    // full scale: a burst above it would otherwise gate a normal lead for many seconds.
    levelPeak = std::min(std::max(levelPeak * 0.9995f, e.level), 1.0f);
    const bool loud = e.level > 0.0015f && e.level > levelPeak * 0.01f;

    // Hysteresis: a voiced lead stays voiced through rougher frames than it takes to start.
    const float limit = voiced ? 0.35f : 0.2f;
    voiced = loud && e.frequency > 0.0f && e.aperiodicity < limit;

    if (voiced)
    {
        recentPitch[0] = recentPitch[1];
        recentPitch[1] = recentPitch[2];
        recentPitch[2] = e.frequency;
        if (recentPitch[0] > 0.0f && recentPitch[1] > 0.0f)
        {
            const float p0 = recentPitch[0], p1 = recentPitch[1], p2 = recentPitch[2];
            pitchHz = std::max(std::min(p0, p1), std::min(std::max(p0, p1), p2));
        }
        else
        {
            pitchHz = e.frequency;
        }
        periodSamples = sampleRate / pitchHz;
    }
    else
    {
        recentPitch = {0.0f, 0.0f, 0.0f};
    }
}

void HarmonyEngine::publishChord() noexcept
{
    const int serial = sidechainActive() ? chordDetector.chordSerial : -1;
    if (serial != chordShownSerial)
    {
        chordShownSerial = serial;
        currentChord = serial >= 0 ? chordDetector.chord : KeyInfo{};
    }
}

void HarmonyEngine::refreshKey() noexcept
{
    keyDetector.update(0.25);
    const bool sidechain = sidechainActive();

    KeyInfo candidate;
    if (settings.key >= 0 && settings.key <= 23)
        candidate = KeyInfo{settings.key % 12, settings.key >= 12, true};
    else if (sidechain && chordDetector.sidechainKey.valid)
        candidate = chordDetector.sidechainKey;
    else
        candidate = keyDetector.key;

    if (candidate != currentKey)
    {
        ++keyChanges;
        currentKey = candidate;
    }

    if (settings.tuning == 1)
        followSinger = true;
    else if (settings.tuning == 2)
        followSinger = false;
    else
        followSinger = !sidechain;
}

void HarmonyEngine::voiceStep(int v, float& left, float& right) noexcept
{
    VoiceOutput& o = outputs[static_cast<size_t>(v)];
    const bool wanted = voiceOn[static_cast<size_t>(v)];

    if (wanted)
        o.gain = std::min(o.gain + rampStep, 1.0f);
    else if (o.gain > 0.0f)
        o.gain = std::max(o.gain - rampStep, 0.0f);

    if (o.gain > 0.0f || wanted)
    {
        o.running = true;
        const float x = voices[static_cast<size_t>(v)].render(
            sampleCount, marks.data(), markCount, history, lagSamples, maxPeriodSamples);
        const float y = o.shelf.process(o.highpass.process(x));

        o.delayLine[static_cast<size_t>(o.writeIndex)] = y;
        const float r =
            o.delayLine[static_cast<size_t>((o.writeIndex - o.delaySamples) & VoiceOutput::delayMask)];
        o.writeIndex = (o.writeIndex + 1) & VoiceOutput::delayMask;

        const float g = blendGain * o.gain;
        left += (y * o.directLeft + r * o.reflectLeft) * g;
        right += (y * o.directRight + r * o.reflectRight) * g;
    }
    else if (o.running)
    {
        // Faded out: reset once, then a silent voice costs nothing.
        voices[static_cast<size_t>(v)].reset();
        o.running = false;
    }
}

} // namespace quirelle
