#include "engine/HarmonyEngine.h"
#include "tests/support/KeyMelodies.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace quirelle
{
namespace
{
std::string keyName(const KeyInfo& k)
{
    if (!k.valid)
        return "none";
    return std::string(pitchNames[k.pitchClass]) + (k.minor ? " minor" : " major");
}

// Twelve sung tunes in twelve keys through the whole engine: the detector must name the tune's
// key (tonic and mode) from its first report to the end for at least eleven, within 8 s of
// singing for at least nine, and never move between a key and its relative once it has one.
TEST(SungKeys, TwelveTunesInTwelveKeys)
{
    const auto& melodies = test::keyMelodies();
    ASSERT_EQ(melodies.size(), 12u);

    int right = 0, rightSoon = 0, minors = 0;
    bool keysDiffer = true;
    std::ostringstream table;
    for (size_t i = 0; i < melodies.size(); ++i)
    {
        const test::KeyMelody& m = melodies[i];
        minors += m.key.minor ? 1 : 0;
        for (size_t j = 0; j < i; ++j)
            keysDiffer = keysDiffer && melodies[j].key != m.key;

        const test::KeyTrial t = test::runKeyTrial(m);
        const bool ok = t.firstKey == m.key && t.finalKey == m.key && t.keyChanges == 0;
        right += ok ? 1 : 0;
        rightSoon += (ok && t.singingToKey <= 8.0) ? 1 : 0;
        EXPECT_FALSE(t.relativeFlip) << m.name;
        table << m.name << ": " << keyName(m.key) << ", first " << keyName(t.firstKey)
              << ", final " << keyName(t.finalKey) << " after " << t.singingToKey
              << " s of singing\n";
    }
    EXPECT_TRUE(keysDiffer);
    EXPECT_EQ(minors, 6);
    EXPECT_GE(right, 11) << table.str();
    EXPECT_GE(rightSoon, 9) << table.str();
}

// A key the user sets is in force at the next key tick, whatever the detector has learnt.
TEST(SungKeys, AUserKeyOverridesTheLearntOneAtOnce)
{
    const test::KeyMelody& m = test::keyMelodies().front();
    const auto lead = test::renderKeyMelody(m);
    auto engine = std::make_unique<HarmonyEngine>();
    engine->prepare(m.sampleRate);
    std::vector<float> out(512);
    size_t at = 0;
    for (; at + 512 <= lead.size() && !engine->currentKey.valid; at += 512)
        engine->process(lead.data() + at, nullptr, nullptr, nullptr, out.data(), nullptr, 512);
    ASSERT_EQ(engine->currentKey, m.key);

    EngineSettings s = engine->settings;
    s.key = 12 + 6; // F sharp minor
    engine->applySettings(s);
    EXPECT_EQ(engine->currentKey, (KeyInfo{6, true, true}));
    engine->process(lead.data() + at, nullptr, nullptr, nullptr, out.data(), nullptr, 512);
    EXPECT_EQ(engine->currentKey, (KeyInfo{6, true, true}));
    EXPECT_EQ(engine->keyDetector.key, m.key); // still learning underneath
}

} // namespace
} // namespace quirelle
