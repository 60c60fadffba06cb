// Hostile audio on the lead or the sidechain: non-finite samples, absurd bursts, DC and
// subnormals. The dry lead passes untouched, the output stays finite wherever the input is,
// and one second after the input is normal again the voices sing, the lead is tracked and
// heard by the key learning, and the sidechain's chord is followed again.

#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using namespace quirelle::test;

constexpr double rate = 48000.0;
constexpr double faultStart = 2.5; // seconds
constexpr double totalSeconds = 5.0;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

size_t at(double seconds) { return static_cast<size_t>(std::lround(seconds * rate)); }

/** One kind of damage: what replaces (or is added to) a clean sample i samples into it, and
    for how long. */
struct Damage
{
    const char* name;
    double seconds; // 0: a single sample
    float (*sample)(size_t i, float clean);
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

std::string describe(const KeyInfo& k)
{
    if (!k.valid)
        return "none";
    return std::to_string(k.pitchClass) + (k.minor ? " minor" : " major");
}

// A square at 100 Hz between -a and a.
float square(size_t i, float a) { return (i / 240) % 2 == 0 ? a : -a; }

const Damage damages[] = {
    {"NanSample", 0.0, [](size_t, float) { return nan; }},
    {"PlusInfSample", 0.0, [](size_t, float) { return inf; }},
    {"MinusInfSample", 0.0, [](size_t, float) { return -inf; }},
    {"NanBurst", 0.5, [](size_t, float) { return nan; }},
    {"InfBurst", 0.1, [](size_t i, float) { return square(i, inf); }},
    {"Square1000", 0.5, [](size_t i, float) { return square(i, 1000.0f); }},
    {"Burst1e30", 0.01, [](size_t i, float) { return square(i, 1.0e30f); }},
    {"FltMax", 0.01, [](size_t, float) { return FLT_MAX; }},
    {"FltMaxSquare", 0.01, [](size_t i, float) { return square(i, FLT_MAX); }},
    {"DcOffset", 0.5, [](size_t, float x) { return x + 1.0f; }},
    {"Subnormals", 0.5,
     [](size_t i, float) { return (i * 2654435761u) % 3 == 0 ? -1.0e-40f : 3.0e-41f; }},
};

enum class Input
{
    Lead,
    Sidechain
};

void PrintTo(Input input, std::ostream* os)
{
    *os << (input == Input::Lead ? "lead" : "sidechain");
}

/** A lead of one-second notes in C major, peaking at -20 dB, and piano chords struck every second on the
    sidechain: C major until 3 s, then A minor. */
struct Signals
{
    std::vector<float> lead;
    std::vector<double> leadPitch;
    std::vector<float> side;
};

const Signals& cleanSignals()
{
    static const Signals s = []
    {
        const std::vector<Note> notes{{midiToHz(60), 1.0}, {midiToHz(64), 1.0},
                                      {midiToHz(67), 1.0}, {midiToHz(64), 1.0},
                                      {midiToHz(69), 1.0}, {midiToHz(67), 1.0}};
        // The lead peaks at -20 dB, a usual recording level, which a level gate still
        // holding a burst's peak would take for a far-away bleed.
        VoiceShape shape;
        shape.amplitude = 0.1f;
        Signals r;
        r.lead = sungMelody(notes, rate, shape);
        r.leadPitch = sungMelodyPitch(notes, rate, shape);
        std::vector<PianoChord> chords;
        for (int k = 0; k < 3; ++k)
            chords.push_back(triadVoicing(60, false, 0, true, 1.0));
        for (int k = 0; k < 3; ++k)
            chords.push_back(triadVoicing(57, true, 0, true, 1.0));
        r.side = pianoChords(chords, rate);
        r.lead.resize(at(totalSeconds));
        r.side.resize(at(totalSeconds));
        return r;
    }();
    return s;
}

/** What the engine showed at one moment. */
struct Snapshot
{
    bool voiced = false;
    float pitchHz = 0.0f;
    double keySeconds = 0.0;
    bool sidechainActive = false;
    KeyInfo chord;
};

struct Rendered
{
    std::vector<float> lead, side, out0, out1;
    std::vector<Snapshot> snapshots; // at each of the requested moments
};

/** Runs lead and sidechain through a fresh engine in blocks of 480, stereo out, and takes a
    snapshot at each of `moments` (seconds). */
Rendered render(std::vector<float> lead, std::vector<float> side, const std::vector<double>& moments)
{
    auto engine = std::make_unique<HarmonyEngine>();
    engine->prepare(rate);
    engine->applySettings(EngineSettings{});

    Rendered r;
    r.out0.assign(lead.size(), 0.0f);
    r.out1.assign(lead.size(), 0.0f);
    size_t next = 0;
    for (size_t done = 0; done < lead.size();)
    {
        size_t end = std::min(lead.size(), done + 480);
        if (next < moments.size())
            end = std::min(end, at(moments[next]));
        engine->process(lead.data() + done, nullptr, side.data() + done, nullptr,
                        r.out0.data() + done, r.out1.data() + done,
                        static_cast<int>(end - done));
        done = end;
        while (next < moments.size() && at(moments[next]) <= done)
        {
            r.snapshots.push_back({engine->voiced, engine->pitchHz,
                                   engine->keyDetector.totalSeconds, engine->sidechainActive(),
                                   engine->currentChord});
            ++next;
        }
    }
    r.lead = std::move(lead);
    r.side = std::move(side);
    return r;
}

std::vector<float> residual(const Rendered& r)
{
    std::vector<float> x(r.lead.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = r.out0[i] - r.lead[i];
    return x;
}

class HostileAudio : public ::testing::TestWithParam<std::tuple<Damage, Input>>
{
};

TEST_P(HostileAudio, DryUntouchedOutputFiniteAndAllBackWithinOneSecond)
{
    const Damage& damage = std::get<0>(GetParam());
    const Input input = std::get<1>(GetParam());
    const Signals& clean = cleanSignals();

    const size_t from = at(faultStart);
    const size_t length = std::max<size_t>(1, at(damage.seconds));
    // Everything must be back one second after the fault, taken on a 10 ms grid.
    const double faultEnd = std::ceil(static_cast<double>(from + length) / rate * 100.0) / 100.0;
    const double back = faultEnd + 1.0;
    const std::vector<double> moments{back, back + 0.5};

    std::vector<float> lead = clean.lead, side = clean.side;
    std::vector<float>& damaged = input == Input::Lead ? lead : side;
    for (size_t i = 0; i < length; ++i)
        damaged[from + i] = damage.sample(i, damaged[from + i]);

    // An undamaged run, looked at every 10 ms.
    static const Rendered reference = []
    {
        std::vector<double> grid;
        for (int k = 1; k <= 500; ++k)
            grid.push_back(k / 100.0);
        return render(cleanSignals().lead, cleanSignals().side, grid);
    }();
    const auto undamaged = [](double seconds) -> const Snapshot&
    { return reference.snapshots[static_cast<size_t>(std::lround(seconds * 100.0)) - 1]; };
    const Rendered run = render(lead, side, moments);

    // Finite wherever the lead is finite; the dry lead is there untouched (the harmony beside
    // it stays within a sane bound, so a finite dry sample never turns into a huge sum).
    for (size_t i = 0; i < lead.size(); ++i)
    {
        if (!std::isfinite(lead[i]))
            continue;
        ASSERT_TRUE(std::isfinite(run.out0[i]) && std::isfinite(run.out1[i]))
            << "sample " << i << " (" << static_cast<double>(i) / rate << " s)";
        const double harmony = static_cast<double>(run.out0[i]) - lead[i];
        if (std::fabs(lead[i]) < 100.0f)
        {
            ASSERT_LT(std::fabs(harmony), 20.0) << "sample " << i;
        }
    }

    // The lead is tracked again, on its own pitch.
    const Snapshot& s = run.snapshots[0];
    ASSERT_TRUE(undamaged(back).voiced);
    ASSERT_TRUE(s.voiced) << "lead not voiced one second after the fault";
    const double sung = clean.leadPitch[at(back) - 1];
    EXPECT_NEAR(centsBetween(s.pitchHz, sung), 0.0, 100.0) << s.pitchHz << " Hz";

    // The key learning hears the lead's notes again.
    EXPECT_GT(run.snapshots[1].keySeconds, s.keySeconds);

    // The voices sing at about their usual level.
    const std::vector<float> x = residual(run), y = residual(reference);
    const double level = rmsDb(x, at(back), at(back + 0.5));
    const double usual = rmsDb(y, at(back), at(back + 0.5));
    EXPECT_GT(level, usual - 10.0);
    EXPECT_LT(level, usual + 6.0);

    // The sidechain is followed again: it counts as present and shows the same chord as an
    // undamaged run does at that moment.
    EXPECT_TRUE(s.sidechainActive);
    for (size_t k = 0; k < moments.size(); ++k)
    {
        const KeyInfo expected = undamaged(moments[k]).chord;
        ASSERT_TRUE(expected.valid);
        EXPECT_EQ(describe(run.snapshots[k].chord), describe(expected)) << "at " << moments[k] << " s";
    }
}

std::string caseName(const ::testing::TestParamInfo<HostileAudio::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Input::Lead ? "OnLead" : "OnSidechain");
}

INSTANTIATE_TEST_SUITE_P(Damages, HostileAudio,
                         ::testing::Combine(::testing::ValuesIn(damages),
                                            ::testing::Values(Input::Lead, Input::Sidechain)),
                         caseName);

TEST(HostileAudio, ASidechainThatFallsSilentAfterNonFiniteSamplesIsNoLongerActive)
{
    // The sidechain plays, turns to NaN (or infinity) for half a second and then falls
    // silent: after the usual two seconds of silence it no longer counts as present.
    for (const float bad : {nan, inf})
    {
        const Signals& clean = cleanSignals();
        std::vector<float> side = clean.side;
        for (size_t i = at(1.5); i < side.size(); ++i)
            side[i] = i < at(2.0) ? bad : 0.0f;
        const Rendered run = render(clean.lead, side, {1.4, 4.5});
        EXPECT_TRUE(run.snapshots[0].sidechainActive);
        EXPECT_FALSE(run.snapshots[1].sidechainActive) << bad;
        EXPECT_EQ(describe(run.snapshots[1].chord), "none") << bad;
    }
}

/** One hostile settings record: what a front end might pass through a broken parameter. */
struct HostileSettings
{
    const char* name;
    void (*change)(EngineSettings&);
};

const HostileSettings hostileSettings[] = {
    {"BlendNan", [](EngineSettings& s) { s.blendDb = nan; }},
    {"BlendInf", [](EngineSettings& s) { s.blendDb = inf; }},
    {"BlendHuge", [](EngineSettings& s) { s.blendDb = 1.0e30f; }},
    {"WidthNan", [](EngineSettings& s) { s.width = nan; }},
    {"WidthMinusInf", [](EngineSettings& s) { s.width = -inf; }},
    {"CharacterNan", [](EngineSettings& s) { s.character = nan; }},
    {"CharacterInf", [](EngineSettings& s) { s.character = inf; }},
    {"HumanizeNan", [](EngineSettings& s) { s.humanize = nan; }},
    {"HumanizeHuge", [](EngineSettings& s) { s.humanize = -1.0e30f; }},
    {"AllNanAndIntegersOutOfRange",
     [](EngineSettings& s)
     {
         s.blendDb = s.width = s.character = s.humanize = nan;
         s.singers = -7;
         s.voicing = 1 << 30;
         s.tuning = -3;
         s.key = 99;
     }},
};

TEST(HostileAudio, SettingsOutOfRangeOrNotANumberNeverSilenceOrBreakTheVoices)
{
    // Each hostile record runs for 1.5 s, then the defaults come back for 1.5 s: both halves
    // are finite and bounded, and the voices sing in both.
    const Signals& clean = cleanSignals();
    const size_t half = at(1.5);
    for (const HostileSettings& h : hostileSettings)
    {
        SCOPED_TRACE(h.name);
        auto engine = std::make_unique<HarmonyEngine>();
        engine->prepare(rate);
        EngineSettings s;
        h.change(s);
        engine->applySettings(s);

        const EngineSettings& kept = engine->settings;
        EXPECT_TRUE(std::isfinite(kept.blendDb) && std::isfinite(kept.width) &&
                    std::isfinite(kept.character) && std::isfinite(kept.humanize));

        std::vector<float> out0(2 * half), out1(2 * half);
        for (size_t done = 0; done < 2 * half; done += 480)
        {
            if (done == half)
                engine->applySettings(EngineSettings{});
            engine->process(clean.lead.data() + done, nullptr, nullptr, nullptr,
                            out0.data() + done, out1.data() + done, 480);
        }

        std::vector<float> harmony(2 * half);
        size_t broken[2] = {0, 0}; // samples not finite or out of bounds, in each half
        for (size_t i = 0; i < harmony.size(); ++i)
        {
            harmony[i] = out0[i] - clean.lead[i];
            if (!(std::isfinite(out1[i]) && std::fabs(harmony[i]) < 4.0f))
                ++broken[i / half];
        }
        EXPECT_EQ(broken[0], 0u) << "with the hostile settings";
        EXPECT_EQ(broken[1], 0u) << "after the defaults came back";
        EXPECT_GT(rmsDb(harmony, at(1.0), half), -45.0);
        EXPECT_GT(rmsDb(harmony, half + at(1.0), 2 * half), -45.0);
    }
}

} // namespace
} // namespace quirelle
