#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
// A sung melody given as MIDI notes (0 = a rest) of `beat` seconds each, scaled by the
// number of beats in `lengths`.
struct Melody
{
    const char* name;
    std::vector<int> midi;
    std::vector<double> beats;
    KeyInfo key;
};

struct Sounding
{
    int midi;
    std::int64_t start, end; // samples
};

constexpr double beat = 0.45;

// Tonic triad first, stepwise runs through the scale, a rest at the end of each phrase.
const Melody dMajor{
    "DMajor",
    {62, 66, 69, 66, 64, 62, 0, 69, 71, 69, 67, 66, 64, 0, 62, 64, 66, 67, 69, 71, 73, 74, 0,
     74, 69, 66, 67, 64, 66, 62, 0, 66, 64, 62, 69, 67, 66, 64, 62},
    {1, 1, 1, 1, 1, 2, 0.5, 1, 1, 1, 1, 1, 2, 0.5, 1, 1, 1, 1, 1, 1, 1, 2, 0.5,
     1, 1, 1, 1, 1, 1, 2, 0.5, 1, 1, 1, 1, 1, 1, 1, 3},
    {2, false, true}};

// A minor sung around A, C and E, with the raised seventh G# leading back to A. (It leaves
// out F4: on this vowel its second harmonic sits on the first formant, 15 dB above the
// fundamental, and the pitch detector takes the octave above.)
const Melody aMinor{
    "AMinor",
    {57, 60, 64, 60, 57, 56, 57, 0, 64, 62, 60, 59, 57, 0, 60, 64, 69, 68, 69, 64, 0,
     69, 64, 62, 60, 59, 56, 57, 0, 57, 60, 64, 60, 59, 56, 57},
    {1, 1, 1, 1, 1, 1, 2, 0.5, 1, 1, 1, 1, 2, 0.5, 1, 1, 1, 1, 2, 1, 0.5,
     1, 1, 1, 1, 1, 1, 2, 0.5, 1, 1, 1, 1, 1, 1, 3},
    {9, true, true}};

class SungMelody : public testing::TestWithParam<Melody>
{
};

TEST_P(SungMelody, KeyIsLearntAndEveryMarkCarriesTheSungNote)
{
    const Melody& melody = GetParam();
    const double rate = 48000.0;

    std::vector<test::Note> notes;
    std::vector<Sounding> sounding;
    std::int64_t at = 0;
    for (size_t i = 0; i < melody.midi.size(); ++i)
    {
        const double seconds = melody.beats[i] * beat;
        const int m = melody.midi[i];
        notes.push_back({m > 0 ? test::midiToHz(m) : 0.0, seconds});
        const std::int64_t length = std::lround(seconds * rate);
        if (m > 0)
            sounding.push_back({m, at, at + length});
        at += length;
    }
    ASSERT_GE(static_cast<double>(at) / rate, 10.0);
    const auto lead = test::sungMelody(notes, rate);

    auto engine = std::make_unique<HarmonyEngine>();
    engine->prepare(rate);
    std::vector<float> left(512), right(512);
    for (size_t start = 0; start < lead.size(); start += 512)
    {
        const int count = static_cast<int>(std::min<size_t>(512, lead.size() - start));
        engine->process(lead.data() + start, nullptr, nullptr, nullptr, left.data(),
                        right.data(), count);
    }

    EXPECT_EQ(engine->keyDetector.key, melody.key);
    EXPECT_EQ(engine->currentKey, melody.key)
        << "got " << engine->currentKey.pitchClass << (engine->currentKey.minor ? "m" : "");

    // Every mark well inside a note (after its glide and the 22 ms note decision, before its
    // release) is labelled with that note.
    const auto margin = static_cast<std::int64_t>(0.1 * rate);
    const auto release = static_cast<std::int64_t>(0.04 * rate);
    int checked = 0;
    for (std::int64_t k = std::max<std::int64_t>(0, engine->markCount - markWindow);
         k < engine->markCount; ++k)
    {
        const PitchMark& mark = engine->marks[static_cast<size_t>(k & markRingMask)];
        const auto position = static_cast<std::int64_t>(mark.position);
        for (const Sounding& s : sounding)
        {
            if (position >= s.start + margin && position < s.end - release)
            {
                EXPECT_EQ(mark.midiNote, s.midi) << "mark " << k << " at " << position;
                ++checked;
            }
        }
    }
    // One mark per period through every note: none missing where they were checked.
    double expected = 0.0;
    for (const Sounding& s : sounding)
        expected += static_cast<double>(s.end - release - s.start - margin) *
                    test::midiToHz(s.midi) / rate;
    EXPECT_GT(checked, 0.97 * expected);
    EXPECT_LT(checked, 1.03 * expected);
}

INSTANTIATE_TEST_SUITE_P(MajorAndMinor, SungMelody, testing::Values(dMajor, aMinor),
                         [](const testing::TestParamInfo<Melody>& m) {
                             return std::string(m.param.name);
                         });

} // namespace
} // namespace quirelle
