// process() works in runs of samples: the lead and sidechain filters, the histories and the
// voices' output stages go over arrays, and only the marks, the pitch decisions and the voices'
// rendering step sample by sample. The driver below is the plain sample-by-sample form of the
// same engine; the two must agree to the bit, decisions and marks included. Above the highest
// engine rate it converts the rate one engine sample at a time, where process() converts
// whole runs, holding the odd host samples between blocks.

#include "engine/HarmonyEngine.h"
#include "engine/SampleGuard.h"
#include "engine/voices/PitchMarkTracker.h"
#include "tests/support/DemoSong.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace quirelle
{
namespace
{

// One voice's output stage for one sample: fade ramp, render, high-pass, shelf, reflection,
// pan.
void referenceVoiceStep(HarmonyEngine& e, int v, float& left, float& right)
{
    VoiceOutput& o = e.outputs[static_cast<size_t>(v)];
    const bool wanted = e.voiceOn[static_cast<size_t>(v)];

    if (wanted)
        o.gain = std::min(o.gain + e.rampStep, 1.0f);
    else if (o.gain > 0.0f)
        o.gain = std::max(o.gain - e.rampStep, 0.0f);

    if (o.gain > 0.0f || wanted)
    {
        o.running = true;
        const float x = e.voices[static_cast<size_t>(v)].render(
            e.sampleCount, e.marks.data(), e.markCount, e.history, e.lagSamples,
            e.maxPeriodSamples);
        const float y = o.shelf.process(o.highpass.process(x));

        o.delayLine[static_cast<size_t>(o.writeIndex)] = y;
        const float r =
            o.delayLine[static_cast<size_t>((o.writeIndex - o.delaySamples) & o.delayMask)];
        o.writeIndex = (o.writeIndex + 1) & o.delayMask;

        const float g = e.blendGain * o.gain;
        left += (y * o.directLeft + r * o.reflectLeft) * g;
        right += (y * o.directRight + r * o.reflectRight) * g;
    }
    else if (o.running)
    {
        e.voices[static_cast<size_t>(v)].reset();
        o.running = false;
    }
}

// One sample at the engine's rate, from the guarded lead (and sidechain, when there is one)
// to the harmony.
void referenceEngineStep(HarmonyEngine& e, float lead, const float* side, float& left,
                         float& right)
{
    const int keyTickLength = static_cast<int>(e.sampleRate * 0.25);
    if (side != nullptr)
        e.chordDetector.write(*side);

    e.history.write(e.sampleCount, lead, e.historyLowpass.process(lead));

    const float filtered = e.leadLowpass2.process(e.leadLowpass1.process(lead));
    if (++e.decimationPhase >= e.decimation)
    {
        e.decimationPhase = 0;
        e.pitchDetector.write(filtered);
        if (++e.pitchHopPhase >= e.pitchHop)
        {
            e.pitchHopPhase = 0;
            e.pitchDecision(e.pitchDetector.analyse(e.voiced ? e.pitchHz : 0.0f));
        }
    }

    PitchMarkTracker::step(e);

    if (++e.statusTickPhase >= 64)
    {
        e.statusTickPhase = 0;
        e.publishChord();
    }
    if (++e.keyTickPhase >= keyTickLength)
    {
        e.keyTickPhase = 0;
        e.refreshKey();
    }

    left = 0.0f;
    right = 0.0f;
    for (int v = 0; v < 3; ++v)
        referenceVoiceStep(e, v, left, right);
    ++e.sampleCount;
}

// Above the highest engine rate, one engine sample at a time: rateFactor host samples of the
// lead and sidechain down through the half-band stages, the engine, its harmony up through
// them, rateFactor host samples late.
struct ReferenceConversion
{
    explicit ReferenceConversion(int factor)
        : stages(factor == 4 ? 2 : factor == 2 ? 1 : 0), down(stages), up(stages),
          wetLeft(static_cast<size_t>(factor), 0.0f), wetRight(wetLeft)
    {
    }

    int stages;
    std::vector<HalfbandPair> down, up;
    std::vector<float> lead, side;
    std::deque<float> wetLeft, wetRight;
};

void referenceProcess(HarmonyEngine& e, ReferenceConversion& c, const float* in0,
                      const float* in1, const float* side0, const float* side1, float* out0,
                      float* out1, int numSamples)
{
    for (int i = 0; i < numSamples; ++i)
    {
        const float a = in0[i];
        const float b = in1 != nullptr ? in1[i] : a;
        const float lead = analysisSample((b + a) * 0.5f);
        float side = 0.0f;
        if (side0 != nullptr)
            side = analysisSample(side1 != nullptr ? (side0[i] + side1[i]) * 0.5f : side0[i]);
        const float* const sidePresent = side0 != nullptr ? &side : nullptr;

        float left = 0.0f, right = 0.0f;
        if (c.stages == 0)
        {
            referenceEngineStep(e, lead, sidePresent, left, right);
        }
        else
        {
            c.lead.push_back(lead);
            c.side.push_back(side);
            if (static_cast<int>(c.lead.size()) == e.rateFactor())
            {
                for (HalfbandPair& h : c.down)
                {
                    const int count = static_cast<int>(c.lead.size()) / 2;
                    h.decimate(c.lead.data(), c.side.data(), c.lead.data(), c.side.data(), count);
                    c.lead.resize(static_cast<size_t>(count));
                    c.side.resize(static_cast<size_t>(count));
                }
                float wet[2][4] = {};
                referenceEngineStep(e, c.lead[0], sidePresent != nullptr ? c.side.data() : nullptr,
                                    wet[0][0], wet[1][0]);
                int count = 1;
                for (HalfbandPair& h : c.up)
                {
                    float up[2][4];
                    h.interpolate(wet[0], wet[1], up[0], up[1], count);
                    count *= 2;
                    std::copy_n(up[0], count, wet[0]);
                    std::copy_n(up[1], count, wet[1]);
                }
                c.wetLeft.insert(c.wetLeft.end(), wet[0], wet[0] + count);
                c.wetRight.insert(c.wetRight.end(), wet[1], wet[1] + count);
                c.lead.clear();
                c.side.clear();
            }
            left = c.wetLeft.front();
            right = c.wetRight.front();
            c.wetLeft.pop_front();
            c.wetRight.pop_front();
        }

        if (out1 != nullptr)
        {
            out0[i] = left + a;
            out1[i] = right + b;
        }
        else
        {
            out0[i] = (right + left) * 0.7071f + a;
        }
    }
}

struct RunCase
{
    const char* name;
    double rate;
    bool stereo;       // stereo lead and output, else mono in and out
    int sideChannels;  // 0, 1 or 2
};

class ProcessRuns : public testing::TestWithParam<RunCase>
{
};

TEST_P(ProcessRuns, AgreeWithTheSampleBySampleDriver)
{
    const RunCase& c = GetParam();
    const std::vector<float> melody = test::demoMelody(c.rate);
    const auto length = static_cast<std::size_t>(5.0 * c.rate);
    std::vector<float> lead(melody.begin(), melody.begin() + static_cast<long>(length));
    // A slightly different right channel, and a few broken samples for the guard.
    std::vector<float> leadRight = lead;
    for (std::size_t i = 0; i < length; i += 7)
        leadRight[i] *= 0.9f;
    lead[length / 3] = 40.0f;
    leadRight[length / 3 + 1] = -1.0e30f;
    std::vector<float> side = test::demoChords(c.rate, length);
    std::vector<float> sideRight = side;
    for (std::size_t i = 0; i < length; i += 5)
        sideRight[i] *= -0.5f;

    HarmonyEngine fast, plain;
    for (HarmonyEngine* e : {&fast, &plain})
        e->prepare(c.rate);
    ReferenceConversion conversion(plain.rateFactor());

    std::vector<float> fastLeft(length), fastRight(length), plainLeft(length), plainRight(length);
    // Block sizes that cross the run length, the hops and the ticks at odd places.
    const int blocks[] = {512, 1, 37, 1000, 255, 4096, 3};
    EngineSettings settings;
    std::size_t at = 0;
    for (int k = 0; at < length; ++k)
    {
        // Voices fade out and back in: three singers, then one, then two.
        if (k == 40 || k == 80)
        {
            settings.singers = k == 40 ? 1 : 2;
            fast.applySettings(settings);
            plain.applySettings(settings);
        }
        const int n = static_cast<int>(std::min<std::size_t>(blocks[k % 7], length - at));
        const float* in1 = c.stereo ? leadRight.data() + at : nullptr;
        const float* s0 = c.sideChannels > 0 ? side.data() + at : nullptr;
        const float* s1 = c.sideChannels > 1 ? sideRight.data() + at : nullptr;
        fast.process(lead.data() + at, in1, s0, s1, fastLeft.data() + at,
                     c.stereo ? fastRight.data() + at : nullptr, n);
        referenceProcess(plain, conversion, lead.data() + at, in1, s0, s1, plainLeft.data() + at,
                         c.stereo ? plainRight.data() + at : nullptr, n);
        at += static_cast<std::size_t>(n);

        ASSERT_EQ(fast.markCount, plain.markCount) << "block " << k;
        ASSERT_EQ(fast.voiced, plain.voiced) << "block " << k;
        ASSERT_EQ(fast.currentChord, plain.currentChord) << "block " << k;
        ASSERT_EQ(fast.currentKey, plain.currentKey) << "block " << k;
        ASSERT_EQ(fast.chordDetector.chordSerial, plain.chordDetector.chordSerial);
    }
    EXPECT_EQ(fast.sampleCount, plain.sampleCount);
    EXPECT_EQ(fast.decimationPhase, plain.decimationPhase);
    EXPECT_EQ(fast.chordDetector.decimationPhase, plain.chordDetector.decimationPhase);
    for (int v = 0; v < 3; ++v)
    {
        EXPECT_EQ(fast.outputs[static_cast<size_t>(v)].running,
                  plain.outputs[static_cast<size_t>(v)].running);
        EXPECT_EQ(fast.outputs[static_cast<size_t>(v)].writeIndex,
                  plain.outputs[static_cast<size_t>(v)].writeIndex);
    }
    EXPECT_EQ(fastLeft, plainLeft);
    EXPECT_EQ(fastRight, plainRight);
    EXPECT_EQ(fast.history.lowpassHistory, plain.history.lowpassHistory);
}

INSTANTIATE_TEST_SUITE_P(Rates, ProcessRuns,
                         testing::Values(RunCase{"Stereo44100Sidechain", 44100.0, true, 2},
                                         RunCase{"Mono192000MonoSidechain", 192000.0, false, 1},
                                         RunCase{"Stereo384000Sidechain", 384000.0, true, 2},
                                         RunCase{"Stereo8000", 8000.0, true, 0}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace quirelle
