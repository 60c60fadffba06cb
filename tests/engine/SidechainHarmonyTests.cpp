// Chords on the sidechain steer the voices: with a chord in force and no key, a lead on a
// chord tone is harmonised with the next chord tones; without the sidechain the same lead
// only gets doubles. An active sidechain also puts "Auto" tuning on the grid.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

namespace quirelle
{
namespace
{
constexpr double rate = 48000.0;

struct Run
{
    HarmonyEngine engine;
    std::vector<float> residual; // output minus the dry lead, left channel
};

// A held E4 with a C major chord on the sidechain (or none), voicing "High Stack": voice 0 a
// third above, voice 1 a fifth above, voice 2 a double.
std::unique_ptr<Run> sing(bool withChord, int singers)
{
    auto run = std::make_unique<Run>();
    HarmonyEngine& e = run->engine;
    e.prepare(rate);
    EngineSettings s;
    s.voicing = 1;
    s.humanize = 0.0f;
    s.singers = singers;
    e.applySettings(s);

    test::VoiceShape shape;
    shape.vibratoCents = 0.0;
    const auto lead = test::sungMelody({{test::midiToHz(64), 3.0}}, rate, shape);
    const auto side = test::pianoChords({test::triadVoicing(48, false, 0, true, 3.0)}, rate);

    std::vector<float> out0(lead.size()), out1(lead.size());
    const float* sideData = withChord ? side.data() : nullptr;
    for (size_t done = 0; done < lead.size(); done += 512)
    {
        const int n = static_cast<int>(std::min<size_t>(512, lead.size() - done));
        e.process(lead.data() + done, lead.data() + done, sideData ? sideData + done : nullptr,
                  nullptr, out0.data() + done, out1.data() + done, n);
    }
    run->residual.resize(lead.size());
    for (size_t i = 0; i < lead.size(); ++i)
        run->residual[i] = out0[i] - lead[i];
    return run;
}

TEST(SidechainHarmony, ChordTonesAboveALeadOnAChordTone)
{
    const auto run = sing(true, 3);
    const HarmonyEngine& e = run->engine;
    ASSERT_TRUE(e.sidechainActive());
    EXPECT_EQ(e.currentChord, (KeyInfo{0, false, true}));
    EXPECT_FALSE(e.currentKey.valid) << "no key yet: the chord alone chooses";
    EXPECT_FALSE(e.followSinger) << "an active sidechain puts Auto on the grid";

    const PitchMark& last = e.marks[static_cast<size_t>((e.markCount - 1) & markRingMask)];
    EXPECT_EQ(last.midiNote, 64);
    EXPECT_EQ(last.chord, (KeyInfo{0, false, true}));
    EXPECT_FALSE(last.followSinger);

    // E over C major: a third above is G (+3), a fifth above is C (+8); the double stays.
    EXPECT_FALSE(e.voices[0].noHarmony);
    EXPECT_EQ(e.voices[0].interval, 3);
    EXPECT_EQ(e.voices[0].targetNote, 67);
    EXPECT_FALSE(e.voices[1].noHarmony);
    EXPECT_EQ(e.voices[1].interval, 8);
    EXPECT_EQ(e.voices[1].targetNote, 72);
    EXPECT_TRUE(e.voices[2].noHarmony);

}

TEST(SidechainHarmony, TheThirdAboveSoundsOnTheGrid)
{
    // One voice, a third above: once the chord is in, it sings an equal-tempered G4.
    const auto run = sing(true, 1);
    const size_t from = static_cast<size_t>(2.2 * rate), length = 4096;
    ASSERT_GT(test::rmsDb(run->residual, from, from + length), -40.0);
    const double hz = test::estimatePitch(run->residual, from, length, rate, 200.0, 800.0);
    EXPECT_NEAR(test::centsBetween(hz, test::midiToHz(67)), 0.0, 10.0) << hz << " Hz";
}

TEST(SidechainHarmony, WithoutChordOrKeyTheVoicesDouble)
{
    const auto run = sing(false, 3);
    const HarmonyEngine& e = run->engine;
    EXPECT_FALSE(e.sidechainActive());
    EXPECT_TRUE(e.followSinger);
    for (const HarmonyVoice& v : e.voices)
    {
        EXPECT_TRUE(v.noHarmony);
        EXPECT_EQ(v.interval, 0);
    }
}

} // namespace
} // namespace quirelle
