#include "engine/HarmonyEngine.h"
#include "engine/voices/HarmonyPlanner.h"
#include "tests/support/SungMelodies.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using namespace quirelle::test;

// Roles of the three voices per voicing (Classic, High Stack, Low Stack).
constexpr int roles[3][3] = {{0, 1, 4}, {0, 2, 4}, {1, 3, 4}};

/** The voice's output alone: the engine renders with only `voice` sounding (the voices share
    nothing but the lead's marks, so the others do not change it), and the sum of both output
    channels minus the dry lead is what it adds. */
std::vector<float> renderVoice(const std::vector<float>& lead, double rate,
                               const EngineSettings& settings, int voice)
{
    auto engine = std::make_unique<HarmonyEngine>();
    engine->prepare(rate);
    engine->applySettings(settings);
    for (int v = 0; v < 3; ++v)
        engine->voiceOn[static_cast<size_t>(v)] = v == voice;

    std::vector<float> out(lead.size(), 0.0f), left(512), right(512);
    for (size_t start = 0; start < lead.size(); start += 512)
    {
        const int count = static_cast<int>(std::min<size_t>(512, lead.size() - start));
        engine->process(lead.data() + start, nullptr, nullptr, nullptr, left.data(), right.data(),
                        count);
        for (size_t i = 0; i < static_cast<size_t>(count); ++i)
            out[start + i] = left[i] + right[i] - 2.0f * lead[start + i];
    }
    return out;
}

/** What a voice of `role` should sing over each sample of the melody: the planner's interval
    on the sung note, as a just interval from the singer's pitch (the engine follows the singer
    without a sidechain). */
std::vector<double> intendedPitch(const TestMelody& m, int role, double rate)
{
    const std::vector<int> midi = sungNoteAt(m.notes, rate);
    const KeyInfo key{m.key % 12, m.key >= 12, true};
    std::vector<double> hz(midi.size(), 0.0);
    for (size_t i = 0; i < midi.size(); ++i)
    {
        if (midi[i] <= 0)
            continue;
        bool noHarmony = false;
        const int interval = chooseInterval(midi[i], role, key, KeyInfo{}, noHarmony);
        const int size = std::abs(interval);
        const double cents =
            (interval < 0 ? -1.0 : 1.0) * (1200.0 * (size / 12) + justCents[size % 12]);
        hz[i] = 440.0 * std::pow(2.0, (midi[i] - 69 + cents / 100.0) / 12.0);
    }
    return hz;
}

struct Condition
{
    double rate;
    float humanize;
    int singers;
};

// The voices run up to 31.7 ms (the lag) plus 22 ms (30 ms for doubles) of humanized timing
// behind the lead, and glide 30 ms into a new note; the measuring window adds 15 ms.
constexpr double maxDelaySeconds = 0.1;

// Every voice on every melody: under 0.5 % of the sung time 600 cents or more off its note,
// and no such span over 50 ms. A double is judged against the notes except where the lead it
// copies sounds, or all but sounds, off them itself (measureVoice).
constexpr double maxOffShare = 0.005;
constexpr double maxOffSpanMs = 50.0;

/** A tone of eight 1/h harmonics following `hz` sample by sample (silent where it is 0). */
std::vector<float> toneFollowing(const std::vector<double>& hz, double rate)
{
    std::vector<float> x(hz.size(), 0.0f);
    double phase = 0.0;
    for (size_t i = 0; i < hz.size(); ++i)
    {
        phase += hz[i] / rate;
        phase -= std::floor(phase);
        double y = 0.0;
        for (int h = 1; h <= 8; ++h)
            y += std::sin(6.283185307179586 * h * phase) / h;
        x[i] = hz[i] > 0.0 ? static_cast<float>(0.2 * y) : 0.0f;
    }
    return x;
}

TEST(SungMelodyVoices, MeasurementCountsOnlyNotesFarFromEveryIntendedOne)
{
    // The intended note leaps down an octave halfway; the voice follows it in different ways.
    // Within the delay after the leap either note may sound, a glide between them passes
    // within 600 cents of one or the other, and a third away is not off either; an octave or a
    // fifth away from every note the voice may be on is.
    const double rate = 48000.0, upper = 698.46, lower = upper / 2.0;
    const size_t length = 48000, leap = length / 2;
    std::vector<double> intended(length, upper);
    std::fill(intended.begin() + static_cast<long>(leap), intended.end(), lower);

    enum class Way
    {
        glide,    // 40 ms late, then a 30 ms glide as the voices make
        lateStep, // 60 ms late, in one step
        thirdLow, // 200 ms a minor third low, as over a falling release
        octaveLow,
        octaveHigh,
        fifthHigh
    };
    struct Case
    {
        Way way;
        double minOffMs, maxOffMs;
    };
    const Case cases[] = {{Way::glide, 0.0, 10.0},
                          {Way::lateStep, 0.0, 0.0},
                          {Way::thirdLow, 0.0, 10.0},
                          {Way::octaveLow, 150.0, 260.0},
                          {Way::octaveHigh, 150.0, 260.0},
                          {Way::fifthHigh, 150.0, 260.0}};
    for (const Case& c : cases)
    {
        std::vector<double> sung(length);
        double glide = upper;
        for (size_t i = 0; i < length; ++i)
        {
            const double t = static_cast<double>(i) / rate, tLeap = static_cast<double>(leap) / rate;
            double hz = intended[i];
            switch (c.way)
            {
            case Way::glide:
                if (t > tLeap + 0.04)
                    glide += (1.0 - std::exp(-1.0 / (0.03 * rate))) * (lower - glide);
                hz = glide;
                break;
            case Way::lateStep:
                hz = t < tLeap + 0.06 ? upper : lower;
                break;
            case Way::thirdLow:
            case Way::octaveLow:
            case Way::octaveHigh:
            case Way::fifthHigh:
                if (t > tLeap + 0.2 && t < tLeap + 0.4)
                    hz *= c.way == Way::thirdLow    ? 0.8409
                          : c.way == Way::octaveLow ? 0.5
                          : c.way == Way::octaveHigh ? 2.0
                                                     : 1.5;
                break;
            }
            sung[i] = hz;
        }
        const VoiceAccuracy a = measureVoice(toneFollowing(sung, rate), intended, rate, 0.1);
        SCOPED_TRACE(static_cast<int>(c.way));
        EXPECT_GE(a.offSeconds * 1000.0, c.minOffMs);
        EXPECT_LE(a.offSeconds * 1000.0, c.maxOffMs);
    }
}

TEST(SungMelodyVoices, ADoubleIsNotJudgedWhereTheLeadItselfSoundsOff)
{
    // A lead that sounds an octave up for 200 ms (as a room's tail does once its fundamental
    // has died away), and a double 40 ms behind it: the copy is judged off only against the
    // notes, not against the lead. A double an octave off while the lead is on its note counts
    // in full either way.
    const double rate = 48000.0, hz = 392.0;
    const size_t length = 48000;
    const auto late = static_cast<size_t>(0.04 * rate);
    const std::vector<double> intended(length, hz);
    const auto octaveUpBetween = [&](double from, double to) {
        std::vector<double> sung(length, hz);
        for (size_t i = static_cast<size_t>(from * rate); i < static_cast<size_t>(to * rate); ++i)
            sung[i] = 2.0 * hz;
        return toneFollowing(sung, rate);
    };
    const std::vector<float> leadOff = octaveUpBetween(0.3, 0.5);
    std::vector<float> copy(length, 0.0f);
    std::copy(leadOff.begin(), leadOff.end() - static_cast<long>(late),
              copy.begin() + static_cast<long>(late));
    const std::vector<float> leadOn = toneFollowing(intended, rate);
    const std::vector<float> doubleOff = octaveUpBetween(0.34, 0.54);

    EXPECT_GE(measureVoice(copy, intended, rate, 0.1).offSeconds, 0.15);
    EXPECT_EQ(measureVoice(copy, intended, rate, 0.1, &leadOff).offSeconds, 0.0);
    EXPECT_GE(measureVoice(doubleOff, intended, rate, 0.1, &leadOn).offSeconds, 0.15);
}

TEST(SungMelodyVoices, NoVoiceSingsAnOctaveOffForLong)
{
    // Every rate, humanize amount and singer count meets every other once.
    const Condition conditions[] = {
        {44100.0, 0.0f, 1}, {48000.0, 0.5f, 1}, {44100.0, 0.5f, 3}, {48000.0, 0.0f, 3}};
    std::printf("%-44s %6s %4s %5s %8s %10s %10s\n", "melody", "rate", "hum", "voice", "off %",
                "longest ms", "held cents");
    const std::vector<TestMelody> melodies = testMelodies();
    for (size_t k = 0; k < melodies.size(); ++k)
    {
        const TestMelody& m = melodies[k];
        for (const Condition& s : conditions)
        {
            const std::vector<float> lead = singMelody(m.notes, m.singer, s.rate);
            EngineSettings settings;
            settings.singers = s.singers;
            settings.voicing = static_cast<int>(k % 3);
            settings.key = m.key;
            settings.humanize = s.humanize;
            for (int v = 0; v < s.singers; ++v)
            {
                const int role = roles[k % 3][v];
                const std::vector<float> voice = renderVoice(lead, s.rate, settings, v);
                const VoiceAccuracy a =
                    measureVoice(voice, intendedPitch(m, role, s.rate), s.rate, maxDelaySeconds,
                                 role == 4 ? &lead : nullptr);
                std::printf("%-44s %6.0f %4.1f %3d/%d %8.2f %10.0f %10.2f\n", m.name.c_str(),
                            s.rate, static_cast<double>(s.humanize), v, role, 100.0 * a.offShare(),
                            a.longestOffMs, a.heldMedianCents);
                SCOPED_TRACE(m.name + ", " + std::to_string(static_cast<int>(s.rate)) +
                             " Hz, humanize " + std::to_string(s.humanize) + ", voice " +
                             std::to_string(v));
                EXPECT_LT(a.offShare(), maxOffShare);
                EXPECT_LE(a.longestOffMs, maxOffSpanMs);
                // Held notes sit within a few cents (doubles carry their own detune and
                // the lead's vibrato).
                EXPECT_GT(a.heldWindows, 50);
                EXPECT_LT(a.heldMedianCents, role == 4 ? 15.0 : 5.0);
            }
        }
    }
}

} // namespace
} // namespace quirelle
