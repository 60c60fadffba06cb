// The engine's spine: preparation at every rate, reconfiguration of the voices, the output mix,
// block-size independence, voice fades and the key decision.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quirelle
{
namespace
{

struct PrepareCase
{
    double rate;
    int rateFactor; // host samples per sample of the engine
    int decimation;
    double analysisRate;
    int pitchHop;
    int historySize;
    int delays[3];
    int delayLines[3]; // the delay and a run beyond it, rounded up to a power of two
    float rampStep;
};

class EnginePrepare : public testing::TestWithParam<PrepareCase>
{
};

TEST_P(EnginePrepare, DerivesEverySizeFromTheRate)
{
    const PrepareCase& c = GetParam();
    HarmonyEngine e;
    e.prepare(c.rate);

    EXPECT_EQ(e.hostRate(), c.rate);
    EXPECT_EQ(e.rateFactor(), c.rateFactor);
    EXPECT_EQ(e.sampleRate, c.rate / c.rateFactor);
    EXPECT_EQ(e.decimation, c.decimation);
    EXPECT_NEAR(e.analysisRate, c.analysisRate, 1e-6);
    EXPECT_EQ(e.pitchHop, c.pitchHop);
    EXPECT_EQ(e.history.historySize, c.historySize);
    EXPECT_EQ(e.history.historyMask, static_cast<std::uint64_t>(c.historySize - 1));
    EXPECT_EQ(e.history.inputHistory.size(), static_cast<size_t>(c.historySize));
    EXPECT_EQ(e.history.lowpassHistory.size(), static_cast<size_t>(c.historySize));
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(e.outputs[static_cast<size_t>(i)].delaySamples, c.delays[i]) << "voice " << i;
        EXPECT_EQ(e.outputs[static_cast<size_t>(i)].delayLine.size(),
                  static_cast<size_t>(c.delayLines[i]));
        EXPECT_EQ(e.outputs[static_cast<size_t>(i)].gain, 0.0f);
    }
    EXPECT_NEAR(e.rampStep, c.rampStep, c.rampStep * 1e-4);
    EXPECT_EQ(e.marks.size(), 8192u);

    // Reset state: no decisions, the starting lag of 25.6 ms, a 150 Hz period.
    EXPECT_EQ(e.sampleCount, 0);
    EXPECT_FALSE(e.currentKey.valid);
    EXPECT_FALSE(e.currentChord.valid);
    EXPECT_TRUE(e.followSinger);
    EXPECT_NEAR(e.lagSamples * 1000.0 / e.sampleRate, 25.6, 0.01);
    EXPECT_DOUBLE_EQ(e.periodSamples, e.sampleRate / 150.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EnginePrepare,
    testing::Values(
        PrepareCase{22050, 1, 2, 11025, 44, 16384, {243, 287, 198}, {512, 1024, 512}, 3.7793e-4f},
        PrepareCase{44100, 1, 4, 11025, 44, 32768, {485, 573, 397}, {1024, 1024, 1024}, 1.8896e-4f},
        PrepareCase{48000, 1, 4, 12000, 48, 32768, {528, 624, 432}, {1024, 1024, 1024}, 1.7361e-4f},
        PrepareCase{
            88200, 1, 8, 11025, 44, 65536, {970, 1147, 794}, {2048, 2048, 2048}, 9.4482e-5f},
        PrepareCase{
            96000, 1, 8, 12000, 48, 65536, {1056, 1248, 864}, {2048, 2048, 2048}, 8.6806e-5f},
        // Above 96 kHz the engine runs at half or a quarter of the host's rate.
        PrepareCase{
            176400, 2, 8, 11025, 44, 65536, {970, 1147, 794}, {2048, 2048, 2048}, 9.4482e-5f},
        PrepareCase{
            192000, 2, 8, 12000, 48, 65536, {1056, 1248, 864}, {2048, 2048, 2048}, 8.6806e-5f},
        PrepareCase{
            200000, 4, 4, 12500, 50, 32768, {550, 650, 450}, {1024, 1024, 1024}, 1.6667e-4f},
        PrepareCase{
            384000, 4, 8, 12000, 48, 65536, {1056, 1248, 864}, {2048, 2048, 2048}, 8.6806e-5f}),
    [](const auto& testCase) { return std::to_string(static_cast<int>(testCase.param.rate)); });

TEST(EnginePrepare, LagIs1228Point75SamplesAt48k)
{
    HarmonyEngine e;
    e.prepare(48000.0);
    EXPECT_NEAR(e.lagSamples, 1228.75, 0.01);
    EXPECT_DOUBLE_EQ(e.periodSamples, 320.0);
}

// --- Reconfiguration ----------------------------------------------------------------------

class EngineReconfigure : public testing::Test
{
protected:
    void SetUp() override { e.prepare(48000.0); }

    void apply(const EngineSettings& s) { e.applySettings(s); }

    void expectDirect(int v, float left, float right, float tolerance = 1e-4f)
    {
        EXPECT_NEAR(e.outputs[static_cast<size_t>(v)].directLeft, left, tolerance) << "voice " << v;
        EXPECT_NEAR(e.outputs[static_cast<size_t>(v)].directRight, right, tolerance) << "voice " << v;
    }

    HarmonyEngine e;
};

TEST_F(EngineReconfigure, DefaultSettings)
{
    apply(EngineSettings{});
    EXPECT_EQ(e.voices[0].role, 0);
    EXPECT_EQ(e.voices[1].role, 1);
    EXPECT_EQ(e.voices[2].role, 4);
    expectDirect(0, 0.9625f, 0.2714f);
    expectDirect(1, 0.2714f, 0.9625f);
    expectDirect(2, 0.6191f, 0.7853f);
    EXPECT_NEAR(e.voices[0].characterRatio, 1.047294, 1e-6);
    EXPECT_NEAR(e.voices[1].characterRatio, 0.960373, 1e-6);
    EXPECT_NEAR(e.voices[2].characterRatio, 1.005793, 1e-6);
    EXPECT_NEAR(e.blendGain, 0.3981f, 1e-4f);
    EXPECT_FLOAT_EQ(e.voices[0].humanize, 0.5f);
    EXPECT_EQ(e.voiceOn, (std::array<bool, 3>{true, true, true}));
}

TEST_F(EngineReconfigure, DoublesAtFullWidth)
{
    EngineSettings s;
    s.voicing = 3;
    s.width = 1.0f;
    apply(s);
    for (const auto& v : e.voices)
        EXPECT_EQ(v.role, 4);
    expectDirect(0, 1.0f, 0.0f, 1e-6f); // hard left
    expectDirect(1, 0.0f, 1.0f, 1e-6f); // hard right
    const float p2 = 0.1f / 0.7f;
    expectDirect(2, std::cos((p2 + 1.0f) * 0.25f * 3.1415927f),
                 std::sin((p2 + 1.0f) * 0.25f * 3.1415927f), 1e-6f);
    // The reflection of the hard-left voice sits at +0.6.
    EXPECT_NEAR(e.outputs[0].reflectLeft, 0.0216f, 1e-4f);
    EXPECT_NEAR(e.outputs[0].reflectRight, 0.0666f, 1e-4f);
}

TEST_F(EngineReconfigure, ZeroWidthCentresEverything)
{
    EngineSettings s;
    s.width = 0.0f;
    apply(s);
    for (int v = 0; v < 3; ++v)
    {
        expectDirect(v, 0.7071f, 0.7071f);
        EXPECT_NEAR(e.outputs[static_cast<size_t>(v)].reflectLeft, 0.0495f, 1e-4f);
        EXPECT_NEAR(e.outputs[static_cast<size_t>(v)].reflectRight, 0.0495f, 1e-4f);
    }
}

TEST_F(EngineReconfigure, ClampsAndSwitches)
{
    EngineSettings s;
    s.character = 0.0f;
    s.singers = 2;
    apply(s);
    for (const auto& v : e.voices)
        EXPECT_EQ(v.characterRatio, 1.0);
    EXPECT_EQ(e.voiceOn, (std::array<bool, 3>{true, true, false}));

    s.on = false;
    s.singers = 3;
    apply(s);
    EXPECT_EQ(e.voiceOn, (std::array<bool, 3>{false, false, false}));

    // Out-of-range settings are clamped: voicing 9 acts as Doubles, singers 0 as one,
    // character 2 as full, and blend at the ends of its range.
    s = EngineSettings{};
    s.voicing = 9;
    s.singers = 0;
    s.character = 2.0f;
    s.blendDb = 6.0f;
    apply(s);
    EXPECT_EQ(e.voices[1].role, 4);
    EXPECT_EQ(e.voiceOn, (std::array<bool, 3>{true, false, false}));
    EXPECT_NEAR(e.voices[0].characterRatio, std::pow(2.0, 0.35 / 12.0), 1e-6);
    EXPECT_NEAR(e.blendGain, 1.9953f, 1e-4f);
    s.blendDb = -30.0f;
    apply(s);
    EXPECT_NEAR(e.blendGain, 0.0316f, 1e-4f);
}

TEST_F(EngineReconfigure, OnlyAVoiceWhoseRoleChangesChoosesAfresh)
{
    for (auto& v : e.voices)
        v.cachedNoteId = 1000;
    EngineSettings s;
    s.voicing = 1; // High Stack: voice 1 becomes a fifth above
    apply(s);
    EXPECT_EQ(e.voices[0].cachedNoteId, 1000);
    EXPECT_EQ(e.voices[1].cachedNoteId, -1);
    EXPECT_EQ(e.voices[2].cachedNoteId, 1000);
    EXPECT_EQ(e.voices[1].role, 2);
}

TEST_F(EngineReconfigure, ManualKeyAndTuningTakeEffectAtOnce)
{
    const int changes = e.keyChanges;
    EngineSettings s;
    s.key = 14; // D minor
    apply(s);
    EXPECT_EQ(e.currentKey, (KeyInfo{2, true, true}));
    EXPECT_EQ(e.keyChanges, changes + 1);
    apply(s);
    EXPECT_EQ(e.keyChanges, changes + 1);

    s.tuning = 2;
    apply(s);
    EXPECT_FALSE(e.followSinger);
    s.tuning = 1;
    apply(s);
    EXPECT_TRUE(e.followSinger);
    s.tuning = 0; // Auto without a sidechain follows the singer
    apply(s);
    EXPECT_TRUE(e.followSinger);

    s.key = 40; // outside 0..23 acts as automatic: no key learnt yet
    apply(s);
    EXPECT_FALSE(e.currentKey.valid);
}

TEST(EngineKeyTick, ComesEvery11025SamplesAt44100)
{
    HarmonyEngine e;
    e.prepare(44100.0);
    // Enough note time on a C major scale for the learnt key to be decided at the next tick.
    for (int round = 0; round < 100; ++round)
        for (int pc : {0, 2, 4, 5, 7, 9, 11})
            e.keyDetector.observe(pc, 0.01);

    std::vector<float> silence(11025, 0.0f);
    e.process(silence.data(), nullptr, nullptr, nullptr, silence.data(), nullptr, 11024);
    EXPECT_FALSE(e.currentKey.valid);
    e.process(silence.data(), nullptr, nullptr, nullptr, silence.data(), nullptr, 1);
    EXPECT_EQ(e.currentKey, (KeyInfo{0, false, true}));
}

// --- The output mix -------------------------------------------------------------------------

// Runs a prepared engine over a lead that gives the voices no marks (very quiet noise), with
// known samples placed in each voice's output ring, so the voices' contributions are known
// without any pitch tracking.
struct MixRun
{
    std::vector<float> out0, out1;
};

MixRun runMix(const std::vector<float>& lead, bool stereoIn, bool stereoOut, int singers)
{
    HarmonyEngine e;
    e.prepare(48000.0);
    EngineSettings s;
    s.singers = singers;
    e.applySettings(s);
    const auto n = static_cast<int>(lead.size());
    for (size_t v = 0; v < 3; ++v)
    {
        const auto grain = test::sine(300.0 + 100.0 * static_cast<double>(v), 48000.0, n, 0.3f);
        std::copy(grain.begin(), grain.end(), e.voices[v].output.begin());
    }

    MixRun r;
    r.out0 = lead;
    r.out1 = lead;
    const std::vector<float> right = lead;
    e.process(r.out0.data(), stereoIn ? right.data() : nullptr, nullptr, nullptr, r.out0.data(),
              stereoOut ? r.out1.data() : nullptr, n);
    return r;
}

TEST(EngineMix, StereoMonoToStereoAndMonoOutAgree)
{
    const auto lead = test::whiteNoise(4800, 1e-5f);
    const MixRun stereo = runMix(lead, true, true, 3);
    const MixRun monoIn = runMix(lead, false, true, 3);
    const MixRun monoOut = runMix(lead, false, false, 3);

    double voiceEnergy = 0.0;
    for (size_t i = 0; i < lead.size(); ++i)
    {
        // The dry lead passes at unity; mono in gives both outputs the same dry lead and
        // the same voices as a stereo input carrying it twice.
        EXPECT_EQ(monoIn.out0[i], stereo.out0[i]);
        EXPECT_EQ(monoIn.out1[i], stereo.out1[i]);
        const float left = stereo.out0[i] - lead[i];
        const float right = stereo.out1[i] - lead[i];
        EXPECT_NEAR(monoOut.out0[i], (right + left) * 0.7071f + lead[i], 1e-6f);
        voiceEnergy += static_cast<double>(left) * left;
    }
    EXPECT_GT(voiceEnergy, 1.0);
}

TEST(EngineMix, OneVoicePansLeftUntilItsReflectionArrives)
{
    const auto lead = std::vector<float>(2000, 0.0f);
    const MixRun r = runMix(lead, true, true, 1);
    // Voice 0 sits at -0.65: left gain 0.9625, right 0.2714; its reflection comes 528 samples
    // later on the other side.
    for (size_t i = 100; i < 520; ++i)
    {
        if (std::fabs(r.out0[i]) > 1e-3f)
        {
            EXPECT_NEAR(r.out1[i] / r.out0[i], 0.2714f / 0.9625f, 1e-3f) << i;
        }
    }
}

TEST(EngineMix, SwitchedOffAndFadedTheOutputIsTheInput)
{
    HarmonyEngine e;
    e.prepare(48000.0);
    EngineSettings s;
    s.on = false;
    e.applySettings(s);
    const auto lead = test::sungMelody({{220.0, 0.5}, {330.0, 0.5}}, 48000.0);
    const auto right = test::sungMelody({{247.0, 0.5}, {294.0, 0.5}}, 48000.0);
    std::vector<float> out0(lead.size()), out1(lead.size());
    e.process(lead.data(), right.data(), nullptr, nullptr, out0.data(), out1.data(),
              static_cast<int>(lead.size()));
    EXPECT_EQ(out0, lead);
    EXPECT_EQ(out1, right);

    std::vector<float> mono(lead.size());
    e.process(lead.data(), nullptr, nullptr, nullptr, mono.data(), nullptr,
              static_cast<int>(lead.size()));
    EXPECT_EQ(mono, lead);
}

// --- Blocks ---------------------------------------------------------------------------------

TEST(EngineBlocks, OneSampleBlocksEqualOneLongBlockAndEmptyBlocksChangeNothing)
{
    const auto lead = test::sungMelody({{196.0, 0.4}, {220.0, 0.4}, {246.94, 0.4}}, 48000.0);
    const auto n = static_cast<int>(lead.size());

    HarmonyEngine a, b;
    for (HarmonyEngine* e : {&a, &b})
    {
        e->prepare(48000.0);
        EngineSettings s;
        s.key = 7; // G major, so the voices have something to sing
        e->applySettings(s);
    }

    std::vector<float> a0 = lead, a1 = lead, b0 = lead, b1 = lead;
    a.process(a0.data(), a1.data(), nullptr, nullptr, a0.data(), a1.data(), n);
    for (int i = 0; i < n; ++i)
    {
        b.process(b0.data() + i, b1.data() + i, nullptr, nullptr, b0.data() + i, b1.data() + i, 1);
        b.process(b0.data() + i, b1.data() + i, nullptr, nullptr, b0.data() + i, b1.data() + i, 0);
    }
    EXPECT_EQ(a.sampleCount, b.sampleCount);
    EXPECT_EQ(a.markCount, b.markCount);
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(a1, b1);
}

// --- Voice fades ----------------------------------------------------------------------------

TEST(EngineFades, VoicesFadeInAndOutIn120MsAndResetOnce)
{
    HarmonyEngine e;
    e.prepare(48000.0);
    EngineSettings s;
    s.singers = 1;
    e.applySettings(s);

    std::vector<float> buffer(48000, 0.0f);
    auto run = [&](int n) {
        e.process(buffer.data(), nullptr, nullptr, nullptr, buffer.data(), nullptr, n);
    };

    const int fade = static_cast<int>(std::ceil(0.12 * 48000.0));
    run(fade - 2);
    EXPECT_LT(e.outputs[0].gain, 1.0f);
    EXPECT_GT(e.outputs[0].gain, 0.99f);
    run(4);
    EXPECT_EQ(e.outputs[0].gain, 1.0f);
    EXPECT_TRUE(e.outputs[0].running);
    EXPECT_EQ(e.outputs[1].gain, 0.0f); // never switched on, never rendered
    EXPECT_FALSE(e.outputs[1].running);

    s.on = false;
    e.applySettings(s);
    run(fade - 2);
    EXPECT_GT(e.outputs[0].gain, 0.0f);
    EXPECT_TRUE(e.outputs[0].running);
    run(4);
    EXPECT_EQ(e.outputs[0].gain, 0.0f);
    EXPECT_FALSE(e.outputs[0].running);

    // Reset once: a value left in the voice's ring now is neither cleared nor read.
    const auto cell = static_cast<size_t>((e.sampleCount + 10) & HarmonyVoice::outputMask);
    e.voices[0].output[cell] = 0.5f;
    run(100);
    EXPECT_EQ(e.voices[0].output[cell], 0.5f);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(buffer[static_cast<size_t>(i)], 0.0f);

    // Switched on again it fades in from zero.
    s.on = true;
    e.applySettings(s);
    run(1);
    EXPECT_FLOAT_EQ(e.outputs[0].gain, e.rampStep);
}

TEST(EngineSidechain, AbsentSidechainLeavesChordNoneAndAutoFollowsTheSinger)
{
    HarmonyEngine e;
    e.prepare(48000.0);
    const auto lead = test::harmonicTone(220.0, 48000.0, 48000);
    std::vector<float> out(lead.size());
    e.process(lead.data(), nullptr, nullptr, nullptr, out.data(), nullptr,
              static_cast<int>(lead.size()));
    EXPECT_FALSE(e.sidechainActive());
    EXPECT_FALSE(e.currentChord.valid);
    EXPECT_EQ(e.chordShownSerial, -1);
    EXPECT_TRUE(e.followSinger);
}

} // namespace
} // namespace quirelle
