#include "HarmonyEngine.h"

#include "SampleGuard.h"
#include "voices/PitchMarkTracker.h"

#include <algorithm>
#include <limits>

namespace quirelle
{
namespace
{
// Takes a run's inputs: the dry channels as they came (a mono input on both), and the mono
// lead and, where there is a sidechain, the mono sidechain as the analysis and the voices read
// them, through the guard.
void takeInputs(const float* in0, const float* in1, const float* side0, const float* side1,
                float* dryLeft, float* dryRight, float* lead, float* side, int n) noexcept
{
    std::copy_n(in0, n, dryLeft);
    std::copy_n(in1 != nullptr ? in1 : in0, n, dryRight);
    for (int i = 0; i < n; ++i)
        lead[i] = (dryRight[i] + dryLeft[i]) * 0.5f;
    analysisSamples(lead, lead, n);
    if (side0 == nullptr)
        return;
    if (side1 != nullptr)
        for (int i = 0; i < n; ++i)
            side[i] = (side0[i] + side1[i]) * 0.5f;
    else
        std::copy_n(side0, n, side);
    analysisSamples(side, side, n);
}

// The harmony added to the dry lead: on two outputs side by side, on one output both harmony
// channels folded at equal power.
void addToDry(const float* wetLeft, const float* wetRight, const float* dryLeft,
              const float* dryRight, float* out0, float* out1, int n) noexcept
{
    if (out1 != nullptr)
    {
        for (int i = 0; i < n; ++i)
        {
            out0[i] = wetLeft[i] + dryLeft[i];
            out1[i] = wetRight[i] + dryRight[i];
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
            out0[i] = (wetRight[i] + wetLeft[i]) * 0.7071f + dryLeft[i];
    }
}
} // namespace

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

    const int factor = rateFactor();
    const int hostRun = runLength * factor;
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(numSamples - done, hostRun);
        const float* const i1 = in1 != nullptr ? in1 + done : nullptr;
        const float* const s0 = side0 != nullptr ? side0 + done : nullptr;
        const float* const s1 = side1 != nullptr ? side1 + done : nullptr;
        float* const o1 = out1 != nullptr ? out1 + done : nullptr;
        if (factor == 1)
            processRun(in0 + done, i1, s0, s1, out0 + done, o1, n);
        else
            processConvertedRun(in0 + done, i1, s0, s1, out0 + done, o1, n);
        done += n;
    }
}

void HarmonyEngine::processRun(const float* in0, const float* in1, const float* side0,
                               const float* side1, float* out0, float* out1, int n) noexcept
{
    // Every input of the run is read first: outputs may alias the inputs, and with a mono main
    // input the second output is the first sidechain channel. The analysis and the voices
    // read the lead only through the guard; the dry samples go to the output as they came.
    float* const dryLeft = row(dryLeftRow);
    float* const dryRight = row(dryRightRow);
    float* const lead = row(leadRow);
    float* const side = side0 != nullptr ? row(sideRow) : nullptr;
    takeInputs(in0, in1, side0, side1, dryLeft, dryRight, lead, side, n);

    runEngine(lead, side, n);

    addToDry(row(mixLeftRow), row(mixRightRow), dryLeft, dryRight, out0, out1, n);
}

void HarmonyEngine::processConvertedRun(const float* in0, const float* in1, const float* side0,
                                        const float* side1, float* out0, float* out1,
                                        int n) noexcept
{
    // As in processRun(), every input is read before any output is written. The new host
    // samples of the lead and sidechain go after the ones held from the last run.
    RateConversion& c = *conversion;
    const int f = c.factor;
    float* const dryLeft = c.row(RateConversion::dryLeft);
    float* const dryRight = c.row(RateConversion::dryRight);
    float* const hostLead = c.row(RateConversion::lead);
    float* const hostSide = c.row(RateConversion::side);
    float* const newSide = hostSide + c.heldInput;
    takeInputs(in0, in1, side0, side1, dryLeft, dryRight, hostLead + c.heldInput, newSide, n);
    if (side0 == nullptr)
    {
        // The sidechain's half-bands keep step with the lead's; the chord analysis does not
        // hear these samples.
        std::fill_n(newSide, n, 0.0f);
    }

    // Down to the engine's rate, lead and sidechain side by side, each stage but the last in
    // place; the host samples short of a whole engine sample wait for the next run.
    const int available = c.heldInput + n;
    const int k = available / f;
    float* const lead = row(leadRow);
    float* const side = row(sideRow);
    for (int s = 0; s < c.stages; ++s)
    {
        const bool last = s == c.stages - 1;
        c.halfbands[static_cast<size_t>(s)].decimate(hostLead, hostSide, last ? lead : hostLead,
                                                     last ? side : hostSide,
                                                     k << (c.stages - 1 - s));
    }
    const int used = k * f;
    const int wetWaiting = f - c.heldInput;
    c.heldInput = available - used;
    for (int i = 0; i < c.heldInput; ++i)
    {
        hostLead[i] = hostLead[used + i];
        hostSide[i] = hostSide[used + i];
    }

    if (k > 0)
        runEngine(lead, side0 != nullptr ? side : nullptr, k);

    // The harmony back up to the host's rate, after the samples that wait from the last run.
    float* const wetLeft = c.row(RateConversion::wetLeft);
    float* const wetRight = c.row(RateConversion::wetRight);
    const float* fromLeft = row(mixLeftRow);
    const float* fromRight = row(mixRightRow);
    for (int s = 0; s < c.stages; ++s)
    {
        const bool last = s == c.stages - 1;
        float* const toLeft = last ? wetLeft + wetWaiting : c.row(RateConversion::midLeft);
        float* const toRight = last ? wetRight + wetWaiting : c.row(RateConversion::midRight);
        c.halfbands[static_cast<size_t>(c.stages + s)].interpolate(fromLeft, fromRight, toLeft,
                                                                   toRight, k << s);
        fromLeft = toLeft;
        fromRight = toRight;
    }

    addToDry(wetLeft, wetRight, dryLeft, dryRight, out0, out1, n);

    // What is left over waits for the next run: f - heldInput samples, at most f.
    const int wetLeftOver = wetWaiting + used - n;
    for (int i = 0; i < wetLeftOver; ++i)
    {
        wetLeft[i] = wetLeft[n + i];
        wetRight[i] = wetRight[n + i];
    }
}

void HarmonyEngine::runEngine(const float* lead, const float* side, int n) noexcept
{
    // The histories take the whole run at once: nothing reads a sample before its turn, and
    // nothing reads back as far as the run reaches round the ring. The anti-alias filters run
    // on every host sample so that they see the continuous signal; only every decimation-th
    // output reaches the detector.
    float* const lowpassed = row(lowpassRow);
    float* const toDetector = row(detectorRow);
    processBesideSeries(historyLowpass, leadLowpass1, leadLowpass2, lead, lowpassed, toDetector,
                        n);
    history.writeRun(sampleCount, lead, lowpassed, n);

    // The fade ramps do not depend on what happens during the run: each voice renders a
    // leading part of it (all of it unless it is fading out).
    int rendered[3];
    for (int v = 0; v < 3; ++v)
    {
        rendered[v] = voiceRamp(v, n, row(gainRow0 + v));
        if (rendered[v] > 0)
            outputs[static_cast<size_t>(v)].running = true;
    }
    float* const voiceRows[3] = {row(voiceRow0), row(voiceRow0 + 1), row(voiceRow0 + 2)};

    // Sample by sample: the pitch decisions at the detector's hops, the marks, the status and
    // key ticks, and the voices, which read the marks as they are written.
    const int keyTickLength = static_cast<int>(sampleRate * 0.25);
    int chordWritten = 0;
    const auto writeChord = [&](int upTo)
    {
        if (side != nullptr && upTo > chordWritten)
        {
            chordDetector.write(side + chordWritten, upTo - chordWritten);
            chordWritten = upTo;
        }
    };

    // A voice that waits for its next grain, or slides its held clock along, only reads its
    // output ring, whose cells nothing writes once their sample has passed (grains reach at
    // most two of the longest periods ahead, far less than the ring less a run): such samples
    // are copied out in one piece when the voice next has work to do, or at the end of the
    // run. The voices are looked at only from the first sample at which one of their waits
    // ends, and at a new mark.
    const std::int64_t runStart = sampleCount;
    int taken[3] = {0, 0, 0};
    std::int64_t voicesDue = std::numeric_limits<std::int64_t>::min();
    std::int64_t voicesMarkCount = markCount;
    const auto renderVoices = [&](int i)
    {
        if (sampleCount < voicesDue && markCount == voicesMarkCount)
            return;
        voicesDue = std::numeric_limits<std::int64_t>::max();
        voicesMarkCount = markCount;
        for (int v = 0; v < 3; ++v)
        {
            if (i >= rendered[v])
                continue;
            HarmonyVoice& voice = voices[static_cast<size_t>(v)];
            if (!voice.quietAt(sampleCount, markCount) &&
                !voice.slideOn(sampleCount, markCount, maxPeriodSamples))
            {
                float* const out = voiceRows[v];
                if (i > taken[v])
                    voice.takeOutputs(runStart + taken[v], i - taken[v], out + taken[v]);
                out[i] = voice.renderDue(sampleCount, marks.data(), markCount, history,
                                         lagSamples, maxPeriodSamples);
                taken[v] = i + 1;
            }
            voicesDue = std::min(voicesDue, voice.quietUntil);
        }
    };

    for (int i = 0; i < n;)
    {
        // The samples before the next one on which any counter fires need only the marks and
        // the voices.
        const int quiet = std::max(0, std::min({decimation - decimationPhase,
                                                64 - statusTickPhase,
                                                keyTickLength - keyTickPhase, n - i}) - 1);
        for (const int end = i + quiet; i < end; ++i)
        {
            PitchMarkTracker::step(*this);
            renderVoices(i);
            ++sampleCount;
        }
        decimationPhase += quiet;
        statusTickPhase += quiet;
        keyTickPhase += quiet;

        if (++decimationPhase >= decimation)
        {
            decimationPhase = 0;
            pitchDetector.write(toDetector[i]);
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
            writeChord(i + 1);
            publishChord();
        }

        if (++keyTickPhase >= keyTickLength)
        {
            keyTickPhase = 0;
            writeChord(i + 1);
            refreshKey();
        }

        renderVoices(i);
        ++sampleCount;
        ++i;
    }
    writeChord(n);
    for (int v = 0; v < 3; ++v)
        if (rendered[v] > taken[v])
            voices[static_cast<size_t>(v)].takeOutputs(runStart + taken[v], rendered[v] - taken[v],
                                                       voiceRows[v] + taken[v]);

    float* const left = row(mixLeftRow);
    float* const right = row(mixRightRow);
    std::fill_n(left, n, 0.0f);
    std::fill_n(right, n, 0.0f);
    voiceFilters(voiceRows, rendered);
    for (int v = 0; v < 3; ++v)
    {
        VoiceOutput& o = outputs[static_cast<size_t>(v)];
        voiceOutput(v, voiceRows[v], rendered[v], row(gainRow0 + v), left, right);
        if (rendered[v] < n && o.running)
        {
            // Faded out: reset once, then a silent voice costs nothing.
            voices[static_cast<size_t>(v)].reset();
            o.running = false;
        }
    }
}

int HarmonyEngine::voiceRamp(int v, int n, float* gains) noexcept
{
    VoiceOutput& o = outputs[static_cast<size_t>(v)];
    if (voiceOn[static_cast<size_t>(v)])
    {
        int i = 0;
        for (; i < n && o.gain < 1.0f; ++i)
        {
            o.gain = std::min(o.gain + rampStep, 1.0f);
            gains[i] = blendGain * o.gain;
        }
        std::fill(gains + i, gains + n, blendGain * o.gain);
        return n;
    }

    // Fading out: the voice renders while its gain stays above zero.
    int i = 0;
    while (i < n && o.gain > 0.0f)
    {
        o.gain = std::max(o.gain - rampStep, 0.0f);
        if (!(o.gain > 0.0f))
            break;
        gains[i++] = blendGain * o.gain;
    }
    return i;
}

void HarmonyEngine::voiceFilters(float* const* voiceRows, const int* rendered) noexcept
{
    // The first two voices share a pair of double lanes while both render.
    const int paired = std::min(rendered[0], rendered[1]);
    if (paired > 0)
        processSeriesPair(outputs[0].highpass, outputs[0].shelf, voiceRows[0],
                          outputs[1].highpass, outputs[1].shelf, voiceRows[1], paired);
    for (int v = 0; v < 3; ++v)
    {
        const int from = v < 2 ? paired : 0;
        VoiceOutput& o = outputs[static_cast<size_t>(v)];
        if (rendered[v] > from)
            processSeries(o.highpass, o.shelf, voiceRows[v] + from, voiceRows[v] + from,
                          rendered[v] - from);
    }
}

void HarmonyEngine::voiceOutput(int v, float* voice, int rendered, const float* gains,
                                float* left, float* right) noexcept
{
    if (rendered <= 0)
        return;
    VoiceOutput& o = outputs[static_cast<size_t>(v)];

    // The reflection: the run goes into the delay line first, then the delayed samples come
    // out (the delay is at least one sample, and far shorter than the line less a run).
    float* const line = o.delayLine.data();
    const int writeAt = o.writeIndex;
    const int firstPart = std::min(rendered, o.delayMask + 1 - writeAt);
    std::copy_n(voice, firstPart, line + writeAt);
    std::copy_n(voice + firstPart, rendered - firstPart, line);
    o.writeIndex = (writeAt + rendered) & o.delayMask;

    float* const reflection = row(reflectionRow);
    const int readAt = (writeAt - o.delaySamples) & o.delayMask;
    const int firstRead = std::min(rendered, o.delayMask + 1 - readAt);
    std::copy_n(line + readAt, firstRead, reflection);
    std::copy_n(line, rendered - firstRead, reflection + firstRead);

    const float directLeft = o.directLeft, directRight = o.directRight;
    const float reflectLeft = o.reflectLeft, reflectRight = o.reflectRight;
    for (int i = 0; i < rendered; ++i)
    {
        const float y = voice[i], r = reflection[i], g = gains[i];
        left[i] += (y * directLeft + r * reflectLeft) * g;
        right[i] += (y * directRight + r * reflectRight) * g;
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

void InputHistory::writeRun(std::int64_t start, const float* rawSamples,
                            const float* lowpassSamples, int n) noexcept
{
    const auto slot = static_cast<int>(static_cast<std::uint64_t>(start) & historyMask);
    const int beforeWrap = std::min(n, historySize - slot);
    std::copy_n(rawSamples, beforeWrap, inputHistory.data() + slot);
    std::copy_n(rawSamples + beforeWrap, n - beforeWrap, inputHistory.data());
    std::copy_n(lowpassSamples, beforeWrap, lowpassHistory.data() + slot);
    std::copy_n(lowpassSamples + beforeWrap, n - beforeWrap, lowpassHistory.data());
    for (int i = n - 1; i >= 0; --i)
        if (rawSamples[i] != 0.0f)
        {
            lastSound = start + i;
            break;
        }
}

} // namespace quirelle
