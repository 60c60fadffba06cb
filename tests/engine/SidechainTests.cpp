// The sidechain path through the whole engine: piano-like chords on the sidechain, a silent
// lead, and what the engine makes of them (chord, presence, key, tuning decision).

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using test::PianoChord;

struct Triad
{
    int rootMidi;
    bool minor;
    int inversion;
    bool bassRoot; // a left-hand root below the triad
};

std::string chordName(const KeyInfo& k)
{
    if (!k.valid || k.pitchClass < 0)
        return "none";
    return std::string(pitchNames[k.pitchClass]) + (k.minor ? "m" : "");
}

KeyInfo triadChord(const Triad& t) { return KeyInfo{t.rootMidi % 12, t.minor, true}; }

// Runs the engine over `side`, given on both sidechain channels, with a silent lead, in blocks
// of 256; `afterBlock` gets the time in seconds at the end of every block.
template <typename Callback>
void runSidechain(HarmonyEngine& engine, const std::vector<float>& side, Callback afterBlock)
{
    constexpr int block = 256;
    std::vector<float> lead(block, 0.0f), left(block), right(block);
    for (size_t done = 0; done < side.size(); done += block)
    {
        const int n = static_cast<int>(std::min<size_t>(block, side.size() - done));
        engine.process(lead.data(), lead.data(), side.data() + done, side.data() + done,
                       left.data(), right.data(), n);
        afterBlock(static_cast<double>(done + static_cast<size_t>(n)) / engine.sampleRate);
    }
}

class SidechainChords : public testing::TestWithParam<double>
{
};

TEST_P(SidechainChords, TriadsAreFollowedWithin300msOfEachChange)
{
    const double rate = GetParam();
    // Closed-position inversions without a bass note, then root-position chords and
    // right-hand inversions over a left-hand root: twelve different chords. (A third or fifth
    // doubled low, in the 45 to 190 Hz bass band, earns the wrong root the bass bonus.)
    const std::vector<Triad> triads = {
        {57, true, 1, false}, {53, false, 2, false}, {52, true, 1, false}, {56, false, 1, false},
        {54, true, 2, false}, {60, false, 0, true},  {55, false, 0, true},  {62, false, 2, true},
        {58, false, 0, true}, {61, true, 0, true},   {59, true, 1, true},   {63, false, 0, true},
        {49, true, 0, true}};

    std::vector<PianoChord> chords;
    std::vector<double> starts;
    double t = 0.0;
    for (size_t i = 0; i < triads.size(); ++i)
    {
        // The first chord lasts long enough for the sidechain to count as present.
        const double seconds = i == 0 ? 1.6 : 1.0;
        chords.push_back(test::triadVoicing(triads[i].rootMidi, triads[i].minor,
                                            triads[i].inversion, triads[i].bassRoot, seconds));
        starts.push_back(t);
        t += seconds;
    }
    starts.push_back(t);
    const auto side = test::pianoChords(chords, rate);

    HarmonyEngine engine;
    engine.prepare(rate);
    int wrongBlocks = 0;
    std::string firstWrong;
    runSidechain(engine, side, [&](double now) {
        // Which chord sounds now, and is it more than 300 ms old (for the first one, is the
        // sidechain present yet)?
        size_t i = 0;
        while (i + 1 < triads.size() && now >= starts[i + 1])
            ++i;
        const double settle = i == 0 ? 1.3 : 0.3;
        if (now < starts[i] + settle)
            return;
        const KeyInfo expected = triadChord(triads[i]);
        if (engine.currentChord != expected)
        {
            if (wrongBlocks++ == 0)
                firstWrong = "at " + std::to_string(now) + " s: " + chordName(engine.currentChord)
                             + " instead of " + chordName(expected);
        }
    });
    EXPECT_EQ(wrongBlocks, 0) << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Rates, SidechainChords, testing::Values(48000.0, 44100.0),
                         [](const testing::TestParamInfo<double>& rate) {
                             return std::to_string(static_cast<int>(rate.param)) + "Hz";
                         });

TEST(SidechainPresence, ComesAfterASecondOfSignalAndGoesAfterTwoSecondsOfSilence)
{
    constexpr double rate = 48000.0;
    constexpr double playSeconds = 2.5;
    auto side = test::pianoChords({test::triadVoicing(60, false, 0, true, 1.25),
                                   test::triadVoicing(67, false, 0, true, 1.25)},
                                  rate);
    side.resize(static_cast<size_t>(6.0 * rate), 0.0f);

    HarmonyEngine engine;
    engine.prepare(rate); // tuning "Auto", key automatic
    ASSERT_EQ(engine.settings.tuning, 0);

    double activeFrom = -1.0, inactiveFrom = -1.0;
    bool gridWhileActive = true;
    runSidechain(engine, side, [&](double now) {
        const bool active = engine.sidechainActive();
        if (active && activeFrom < 0.0)
            activeFrom = now;
        if (!active && activeFrom >= 0.0 && inactiveFrom < 0.0)
            inactiveFrom = now;
        // The tuning decision is taken at the quarter-second ticks.
        if (active && activeFrom >= 0.0 && now > activeFrom + 0.26)
            gridWhileActive = gridWhileActive && !engine.followSinger;
        if (inactiveFrom >= 0.0)
        {
            EXPECT_FALSE(engine.currentChord.valid) << "at " << now << " s";
            if (now > inactiveFrom + 0.26)
            {
                EXPECT_TRUE(engine.followSinger) << "at " << now << " s";
            }
        }
    });

    // The first analysis needs one short frame (0.17 s), then activeSeconds must pass 1.0.
    EXPECT_GT(activeFrom, 1.0);
    EXPECT_LT(activeFrom, 1.3);
    EXPECT_TRUE(gridWhileActive) << "Auto tuning must lock to the grid while a sidechain plays";
    // Silence is seen once the short frame has emptied, and must last more than 2 s.
    ASSERT_GT(inactiveFrom, 0.0);
    EXPECT_GT(inactiveFrom - playSeconds, 2.0);
    EXPECT_LT(inactiveFrom - playSeconds, 2.4);
    EXPECT_FALSE(engine.chordDetector.chord.valid);
    EXPECT_EQ(engine.chordDetector.activeSeconds, 0.0);

    // The same music on the lead with no sidechain connected: nothing changes the tuning.
    HarmonyEngine alone;
    alone.prepare(rate);
    std::vector<float> out0(side.size()), out1(side.size());
    alone.process(side.data(), side.data(), nullptr, nullptr, out0.data(), out1.data(),
                  static_cast<int>(rate * playSeconds));
    EXPECT_FALSE(alone.sidechainActive());
    EXPECT_TRUE(alone.followSinger);
    EXPECT_FALSE(alone.currentChord.valid);
}

struct KeyCase
{
    const char* name;
    double rate;
    std::vector<Triad> cadence;
    KeyInfo key;
};

class SidechainKey : public testing::TestWithParam<KeyCase>
{
};

TEST_P(SidechainKey, CadencesSetTheSidechainKeyAndTheEngineKey)
{
    const KeyCase& c = GetParam();
    std::vector<PianoChord> chords;
    double seconds = 0.0;
    while (seconds < 12.0)
        for (const Triad& t : c.cadence)
        {
            chords.push_back(test::triadVoicing(t.rootMidi, t.minor, t.inversion, t.bassRoot, 0.7));
            seconds += 0.7;
        }
    const auto side = test::pianoChords(chords, c.rate);

    HarmonyEngine engine;
    engine.prepare(c.rate);
    ASSERT_EQ(engine.settings.key, -1);
    double keyFrom = -1.0;
    runSidechain(engine, side, [&](double now) {
        if (engine.chordDetector.sidechainKey.valid && keyFrom < 0.0)
            keyFrom = now;
    });

    // The key is looked for only once the history holds more than 4 s.
    EXPECT_GT(keyFrom, 4.0);
    EXPECT_EQ(engine.chordDetector.sidechainKey, c.key)
        << "found " << chordName(engine.chordDetector.sidechainKey);
    EXPECT_TRUE(engine.sidechainActive());
    EXPECT_EQ(engine.currentKey, c.key) << "found " << chordName(engine.currentKey);
}

// I-IV-V-vi-ii-V-I in D major; i-iv-V-i-VI-iv-V-i in E minor (with the raised seventh).
INSTANTIATE_TEST_SUITE_P(
    Keys, SidechainKey,
    testing::Values(KeyCase{"DMajor48k",
                            48000.0,
                            {{62, false, 0, true},
                             {55, false, 2, true},
                             {57, false, 1, true},
                             {59, true, 0, true},
                             {52, true, 1, true},
                             {57, false, 0, true},
                             {62, false, 0, true}},
                            KeyInfo{2, false, true}},
                    KeyCase{"EMinor44k",
                            44100.0,
                            {{52, true, 1, true},
                             {57, true, 0, true},
                             {59, false, 1, true},
                             {64, true, 0, true},
                             {60, false, 0, true},
                             {57, true, 2, true},
                             {59, false, 0, true},
                             {52, true, 0, true}},
                            KeyInfo{4, true, true}}),
    [](const testing::TestParamInfo<KeyCase>& key) { return std::string(key.param.name); });

} // namespace
} // namespace quirelle
