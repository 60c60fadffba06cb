#include "engine/HarmonyEngine.h"
#include "engine/voices/HarmonyPlanner.h"
#include "engine/voices/HarmonyVoice.h"
#include "engine/voices/PitchMarkTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307179586;
const KeyInfo none{};
const KeyInfo cMajor{0, false, true};
const KeyInfo aMinor{9, true, true};
const KeyInfo cMajorChord{0, false, true};
const KeyInfo aMinorChord{9, true, true};

double hzToCents(double hz)
{
    return 1200.0 * std::log2(hz / 440.0);
}

struct IntervalCase
{
    const char* what;
    KeyInfo key;
    KeyInfo chord;
    int lead;
    int intervals[4]; // roles 0 (third above) to 3 (fifth below)
};

TEST(ChooseInterval, ScaleStepsInTheKeyAndChordTonesOverAChord)
{
    const IntervalCase cases[] = {
        {"C major, lead C", cMajor, none, 60, {4, -3, 7, -7}},
        {"C major, lead E", cMajor, none, 64, {3, -4, 7, -7}},
        {"C major, lead F: a fourth below, not a tritone", cMajor, none, 65, {4, -3, 7, -5}},
        {"C major, lead B: a fourth above, not a tritone", cMajor, none, 71, {3, -4, 5, -7}},
        {"C major, lead C#: moves in parallel with C, a third above is F", cMajor, none, 61,
         {4, -3, 7, -7}},
        {"A minor, lead A", aMinor, none, 57, {3, -4, 7, -7}},
        {"A minor, lead B: a fourth above, not a tritone", aMinor, none, 59, {3, -4, 5, -7}},
        {"C major chord, lead E", cMajor, cMajorChord, 64, {3, -4, 8, -9}},
        {"C major chord, lead G", cMajor, cMajorChord, 67, {5, -3, 9, -7}},
        {"C major chord, lead D is no chord tone: the key decides", cMajor, cMajorChord, 62,
         {3, -3, 7, -7}},
        {"C major chord without a key, lead C", none, cMajorChord, 60, {4, -5, 7, -8}},
        {"A minor chord, lead C", cMajor, aMinorChord, 72, {4, -3, 9, -8}},
    };
    for (const IntervalCase& c : cases)
    {
        for (int role = 0; role < 4; ++role)
        {
            bool noHarmony = true;
            EXPECT_EQ(chooseInterval(c.lead, role, c.key, c.chord, noHarmony), c.intervals[role])
                << c.what << ", role " << role;
            EXPECT_FALSE(noHarmony) << c.what << ", role " << role;
        }
    }
}

TEST(ChooseInterval, DoublesWithoutKeyOrChordAndAlwaysForTheDoublingRole)
{
    for (int lead = 48; lead < 72; ++lead)
    {
        for (int role = 0; role < 4; ++role)
        {
            bool noHarmony = false;
            EXPECT_EQ(chooseInterval(lead, role, none, none, noHarmony), 0);
            EXPECT_TRUE(noHarmony);
        }
        // A chord that the lead does not belong to and no key: still nothing to sing.
        bool noHarmony = false;
        if (lead % 12 == 2)
        {
            EXPECT_EQ(chooseInterval(lead, 0, none, cMajorChord, noHarmony), 0);
            EXPECT_TRUE(noHarmony);
        }
        for (const KeyInfo& chord : {none, cMajorChord, aMinorChord})
        {
            noHarmony = false;
            EXPECT_EQ(chooseInterval(lead, 4, cMajor, chord, noHarmony), 0);
            EXPECT_TRUE(noHarmony);
        }
    }
}

TEST(ChooseInterval, EveryRoleOverEveryHarmonicMinorDegreeStaysInTheKey)
{
    // Intervals for each degree of the harmonic-minor scale, roles 0 to 4, in every minor key
    // and three octaves. The
    // raised seventh is snapped to the natural seventh for thirds (moving in parallel with
    // it, both land in the key), while its fifths take the dominant chord's tones.
    struct DegreeCase
    {
        int degree; // semitones above the tonic
        int intervals[5];
    };
    const DegreeCase table[] = {
        {0, {3, -4, 7, -7, 0}},  {2, {3, -4, 5, -7, 0}}, {3, {4, -3, 7, -7, 0}},
        {5, {3, -3, 7, -7, 0}},  {7, {3, -4, 7, -7, 0}}, {8, {4, -3, 7, -5, 0}},
        {11, {4, -3, 8, -9, 0}}, // G#: E above and B below, from E major
    };
    // The key's notes: the natural-minor scale and the raised seventh.
    constexpr bool inKey[12] = {true,  false, true, true,  false, true,
                                false, true,  true, false, true,  true};

    for (int tonic = 0; tonic < 12; ++tonic)
    {
        const KeyInfo key{tonic, true, true};
        for (const DegreeCase& c : table)
        {
            for (int octave = 3; octave <= 5; ++octave)
            {
                const int lead = 12 * (octave + 1) + tonic + c.degree;
                for (int role = 0; role <= 4; ++role)
                {
                    bool noHarmony = false;
                    const int interval = chooseInterval(lead, role, key, none, noHarmony);
                    EXPECT_EQ(interval, c.intervals[role])
                        << "tonic " << tonic << ", degree " << c.degree << ", role " << role;
                    EXPECT_EQ(noHarmony, role == 4);
                    const int sung = ((lead + interval - tonic) % 12 + 12) % 12;
                    EXPECT_TRUE(inKey[sung])
                        << "tonic " << tonic << ", degree " << c.degree << ", role " << role
                        << " sings " << sung << " semitones above the tonic";
                }
            }
        }
    }

    // The cases heard: in A minor over G#4, E5 and B3; in D minor over C#4, A4 and E3.
    bool noHarmony = false;
    EXPECT_EQ(68 + chooseInterval(68, 2, aMinor, none, noHarmony), 76);
    EXPECT_EQ(68 + chooseInterval(68, 3, aMinor, none, noHarmony), 59);
    const KeyInfo dMinor{2, true, true};
    EXPECT_EQ(61 + chooseInterval(61, 2, dMinor, none, noHarmony), 69);
    EXPECT_EQ(61 + chooseInterval(61, 3, dMinor, none, noHarmony), 52);

    // Over a chord the lead belongs to, the chord still decides: G# over E major.
    const KeyInfo eMajorChord{4, false, true};
    EXPECT_EQ(chooseInterval(68, 2, aMinor, eMajorChord, noHarmony), 8);
    EXPECT_EQ(chooseInterval(68, 3, aMinor, eMajorChord, noHarmony), -9);
}

TEST(ScaleStep, MeasuresFromTheSnappedNote)
{
    EXPECT_EQ(scaleStep(61, 2, cMajor), 4);   // C# snaps to C; C to E
    EXPECT_EQ(scaleStep(63, -2, cMajor), -3); // Eb snaps to D; D to B
    EXPECT_EQ(scaleStep(60, 0, cMajor), 0);
    EXPECT_EQ(scaleStep(57, 7, aMinor), 12);  // a whole octave of steps
    EXPECT_EQ(scaleStep(57, -7, aMinor), -12);
}

// Writes marks through the tracker's appendMark, which labels them, at a pitch given per
// mark; positions advance by the period.
struct Labeller
{
    HarmonyEngine engine;
    double position = 10000.0;

    Labeller() { engine.prepare(48000.0); }

    const PitchMark& mark(double hz)
    {
        const double period = engine.sampleRate / hz;
        position += period;
        PitchMarkTracker::appendMark(engine, position, period, 1.0f);
        return engine.marks[static_cast<size_t>((engine.markCount - 1) & markRingMask)];
    }

    // Marks for `seconds` of a pitch that may move with time since the call.
    void sing(const std::function<double(double)>& hzAt, double seconds,
              const std::function<void(const PitchMark&)>& check = {})
    {
        const double start = position;
        while (position - start < seconds * engine.sampleRate)
        {
            const PitchMark& m = mark(hzAt((position - start) / engine.sampleRate));
            if (check)
                check(m);
        }
    }
};

TEST(LabelMark, AnExcursionOf22MsOrLessDoesNotStartANote)
{
    // At 48 kHz, B3 marks are 194.4 samples apart: five of them (972 samples, 20.3 ms) stay
    // inside the note, the sixth (24.3 ms) starts a new one on B3.
    const double a3 = 220.0, away = 220.0 * std::pow(2.0, 2.0 / 12.0);
    struct Case
    {
        const char* what;
        std::vector<int> awayRuns; // away marks, with one mark back on A3 between runs
        bool newNote;
    };
    const Case cases[] = {
        {"five marks away", {5}, false},
        {"six marks away", {6}, true},
        {"five away, one back, five away", {5, 5}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Labeller l;
        l.sing([&](double) { return a3; }, 0.2);
        const int note = l.engine.noteCounter;
        EXPECT_EQ(note, 1);
        int last = 57;
        for (size_t r = 0; r < c.awayRuns.size(); ++r)
        {
            if (r > 0)
                last = l.mark(a3).midiNote;
            for (int k = 0; k < c.awayRuns[r]; ++k)
                last = l.mark(away).midiNote;
        }
        EXPECT_EQ(l.engine.noteCounter, c.newNote ? 2 : 1);
        EXPECT_EQ(last, c.newNote ? 59 : 57);
    }
}

TEST(LabelMark, SettlesOnTheNoteCentreAndMeasuresItsVibrato)
{
    // A3 sung 12 cents sharp with a 30-cent vibrato from the onset.
    Labeller l;
    l.engine.followSinger = false; // keep the grid fixed for this test
    const double mean = hzToCents(220.0) + 12.0;
    std::vector<PitchMark> marks;
    l.sing(
        [&](double t) {
            return 440.0 * std::pow(2.0, (mean + 30.0 * std::sin(twoPi * 5.5 * t)) / 1200.0);
        },
        1.5, [&](const PitchMark& m) { marks.push_back(m); });

    for (const PitchMark& m : marks)
    {
        EXPECT_EQ(m.noteId, 1);
        EXPECT_EQ(m.midiNote, 57);
        // From the first third of a second on, the centre is a mean over whole vibrato cycles
        // or the slow smoother: within a few cents of the sung centre.
        if (m.noteAgeMs > 340.0)
        {
            EXPECT_NEAR(m.centerCents, mean, 4.0) << "at " << m.noteAgeMs << " ms";
        }
    }
    EXPECT_NEAR(marks.back().noteAgeMs, 1500.0, 10.0);
    EXPECT_NEAR(marks.back().vibratoCents, 30.0, 6.0);

    // The key detector heard A for the whole note (a note counts from its onset), and nothing
    // else.
    const KeyDetector& k = l.engine.keyDetector;
    EXPECT_NEAR(k.histogram[9], 1.5, 0.03);
    for (int pc = 0; pc < 12; ++pc)
        if (pc != 9)
        {
            EXPECT_EQ(k.histogram[pc], 0.0);
        }
}

TEST(LabelMark, LearnsTheSingersDriftWithinBoundsAndOnlyWhenFollowingThem)
{
    const double a3 = hzToCents(220.0);
    auto at = [](double cents) {
        return [cents](double) { return 440.0 * std::pow(2.0, cents / 1200.0); };
    };

    // 30 cents sharp: the drift approaches 30 cents with a time constant of 4 s.
    Labeller l;
    l.sing(at(a3 + 30.0), 4.12);
    EXPECT_NEAR(l.engine.driftCents, 30.0 * (1.0 - std::exp(-1.0)), 1.0);
    l.sing(at(a3 + 30.0), 20.0);
    EXPECT_NEAR(l.engine.driftCents, 30.0, 0.2);

    // 48 cents sharp (still closest to A): the drift stops at 45.
    Labeller sharp;
    double highest = 0.0;
    sharp.sing(at(a3 + 48.0), 30.0,
               [&](const PitchMark&) { highest = std::max(highest, sharp.engine.driftCents); });
    EXPECT_EQ(sharp.engine.driftCents, 45.0);
    EXPECT_LE(highest, 45.0);
    EXPECT_EQ(sharp.engine.noteCounter, 1);

    // "Lock to Grid": the drift holds still whatever the singer does.
    sharp.engine.followSinger = false;
    sharp.sing(at(a3 - 20.0), 5.0);
    EXPECT_EQ(sharp.engine.driftCents, 45.0);
}

TEST(LabelMark, NewSegmentStartsANoteAndTheDriftShiftsTheGrid)
{
    Labeller l;
    l.engine.driftCents = 40.0;
    // 80 cents above A3 is 40 cents above it on a grid shifted by 40 cents: A3, not Bb3.
    l.sing([](double) { return 220.0 * std::pow(2.0, 80.0 / 1200.0); }, 0.1);
    EXPECT_EQ(l.engine.currentNote + 69, 57);

    // A new voiced segment always starts a new note, on the shifted grid.
    l.engine.marksInSegment = 0;
    const PitchMark& m = l.mark(220.0 * std::pow(2.0, 160.0 / 1200.0));
    EXPECT_EQ(m.noteId, 2);
    EXPECT_EQ(m.midiNote, 58); // 160 - 40 cents above A3 is nearest to Bb3

    // Without following the singer the plain grid decides.
    Labeller plain;
    plain.engine.driftCents = 40.0;
    plain.engine.followSinger = false;
    EXPECT_EQ(plain.mark(220.0 * std::pow(2.0, 160.0 / 1200.0)).midiNote, 59);
}

// A voice prepared at 48 kHz, stepped grain by grain the way the renderer does.
struct VoiceRig
{
    HarmonyVoice voice;

    VoiceRig(int role, float humanize)
    {
        voice.prepare(48000.0, 0);
        voice.configure(role, 1.0, humanize);
        voice.newPhrase(1000.0);
    }

    // One grain: the interval for the mark, then its period; returns the pitch in cents.
    double grain(const PitchMark& mark)
    {
        voice.refreshInterval(mark);
        const double w = voice.grainPeriod(mark);
        voice.lastPeriod = w;
        return hzToCents(voice.sampleRate / w);
    }
};

PitchMark leadMark(int midi, int noteId, bool followSinger, double centreOffsetCents = 0.0)
{
    PitchMark m;
    m.midiNote = midi;
    m.noteId = noteId;
    m.centerCents = static_cast<float>((midi - 69) * 100 + centreOffsetCents);
    m.key = cMajor;
    m.followSinger = followSinger;
    return m;
}

TEST(HarmonyVoicePitch, RefreshIntervalHoldsANoteAndFollowsKeyAndChordChanges)
{
    VoiceRig rig(0, 0.5f);
    HarmonyVoice& v = rig.voice;
    PitchMark m = leadMark(60, 1, false);
    v.refreshInterval(m);
    EXPECT_EQ(v.interval, 4);
    EXPECT_EQ(v.targetNote, 64);
    EXPECT_FALSE(v.noHarmony);

    // Same note, same key serial: the lead's pitch label may move, the interval does not.
    m.midiNote = 62;
    v.refreshInterval(m);
    EXPECT_EQ(v.targetNote, 64);

    m.keyChanges = 1; // a new key decision
    m.key = KeyInfo{2, false, true};
    v.refreshInterval(m);
    EXPECT_EQ(v.targetNote, 66); // D to F# in D major

    m.chordShownSerial = 5;
    m.chord = KeyInfo{2, true, true}; // D minor chord
    v.refreshInterval(m);
    EXPECT_EQ(v.targetNote, 65);

    m.noteId = 2;
    m.midiNote = 69; // A, the fifth of D minor
    v.refreshInterval(m);
    EXPECT_EQ(v.targetNote, 74);

    m.key = none;
    m.chord = none;
    m.keyChanges = 2;
    m.chordShownSerial = -1;
    v.refreshInterval(m);
    EXPECT_TRUE(v.noHarmony);
    EXPECT_EQ(v.interval, 0);
}

TEST(HarmonyVoicePitch, HumanizeZeroAddsNoRandomOffsets)
{
    struct Case
    {
        int role;
        bool followSinger;
        double expectedCents; // relative to A4, for a lead on C4 sung 7 cents sharp
    };
    const double lead = -900.0 + 7.0;
    const Case cases[] = {
        {0, true, lead + 386.31}, // a just major third above the singer
        {0, false, -500.0},       // E4 on the grid
        {3, true, lead - 701.96}, // a just fifth below the singer
        {3, false, -1600.0},      // F3 on the grid
        {4, true, lead},          // doubles sing the singer's pitch in both modes
        {4, false, lead},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "role " << c.role << " follow " << c.followSinger);
        VoiceRig rig(c.role, 0.0f);
        EXPECT_EQ(rig.voice.timingOffset, 0.0);
        EXPECT_EQ(rig.voice.gain, 1.0f);
        EXPECT_EQ(rig.voice.scoopCents, 0.0f);
        const PitchMark m = leadMark(60, 1, c.followSinger, 7.0);
        for (int g = 0; g < 2000; ++g) // about 7 s of grains, several wander periods
        {
            const double cents = rig.grain(m);
            if (g > 100)
            {
                ASSERT_NEAR(cents, c.expectedCents, 1e-6) << "grain " << g;
            }
        }
        EXPECT_EQ(rig.voice.wanderCents, 0.0f);
    }
}

TEST(HarmonyVoicePitch, VibratoDepthAtHumanizeZero)
{
    // A harmony voice sings 0.3 of its own vibrato depth; a double 0.6 of the lead's, which
    // is capped at 35 cents.
    for (const int role : {0, 4})
    {
        VoiceRig rig(role, 0.0f);
        PitchMark m = leadMark(60, 1, false);
        m.noteAgeMs = 2000.0f; // well past the vibrato delay and fade-in
        m.vibratoCents = 50.0f;
        double lowest = 1e9, highest = -1e9;
        for (int g = 0; g < 3000; ++g)
        {
            const double cents = rig.grain(m);
            if (g > 300)
            {
                lowest = std::min(lowest, cents);
                highest = std::max(highest, cents);
            }
        }
        // The 30 ms glide smooths the vibrato like a one-pole low-pass.
        const double smoothing =
            1.0 / std::sqrt(1.0 + std::pow(twoPi * rig.voice.vibratoRate * 0.03, 2.0));
        const double expected =
            (role == 4 ? 0.6 * 35.0 : 0.3 * rig.voice.vibratoDepth) * smoothing;
        EXPECT_NEAR(0.5 * (highest - lowest), expected, 0.1 * expected) << "role " << role;
    }
}

TEST(HarmonyVoicePitch, PhrasesScoopInAndNewTargetsGlideWithA30MsTimeConstant)
{
    // Humanize 0: a jump of two semitones on the grid is left to the glide alone.
    {
        VoiceRig rig(0, 0.0f);
        const PitchMark first = leadMark(60, 1, false);
        for (int g = 0; g < 200; ++g)
            rig.grain(first);
        const PitchMark second = leadMark(62, 2, false); // D: a third above is F, +100 cents
        double elapsed = 0.0;
        double cents = 0.0;
        while (elapsed < 0.03 * 48000.0)
        {
            elapsed += rig.voice.lastPeriod; // the time step of this grain's glide update
            cents = rig.grain(second);
        }
        const double remaining = -400.0 - cents;
        EXPECT_NEAR(remaining, 100.0 * std::exp(-elapsed / (0.03 * 48000.0)), 1.0);
    }

    // Full humanize: each phrase starts its scoop cents below its target and rises into it.
    VoiceRig rig(0, 1.0f);
    for (int phrase = 0; phrase < 5; ++phrase)
    {
        rig.voice.newPhrase(1000.0);
        const float scoop = rig.voice.scoopCents;
        EXPECT_GE(scoop, 0.0f);
        EXPECT_LT(scoop, 20.0f);
        const PitchMark m = leadMark(60, phrase + 1, false);
        const double step = rig.voice.lastPeriod;
        const double firstCents = rig.grain(m);
        double settled = 0.0;
        for (int g = 0; g < 60; ++g)
            settled = rig.grain(m);
        // The wander may move up to 3 cents meanwhile.
        EXPECT_NEAR(settled - firstCents, scoop * std::exp(-step / (0.03 * 48000.0)), 3.0)
            << "phrase " << phrase;
    }
}

TEST(HarmonyVoicePitch, NewPhraseDrawsWithinItsWindows)
{
    for (const int role : {0, 4})
    {
        VoiceRig rig(role, 1.0f);
        const double low = role == 4 ? 4.0 : 0.0, high = role == 4 ? 30.0 : 22.0;
        double earliest = 1e9, latest = -1e9;
        for (int p = 0; p < 300; ++p)
        {
            rig.voice.newPhrase(123.0);
            const double ms = rig.voice.timingOffset / 48.0;
            earliest = std::min(earliest, ms);
            latest = std::max(latest, ms);
            EXPECT_GE(rig.voice.detune, -1.0f);
            EXPECT_LT(rig.voice.detune, 1.0f);
            EXPECT_NEAR(20.0 * std::log10(rig.voice.gain), 0.0, 2.0);
            EXPECT_FALSE(rig.voice.glideStarted);
            EXPECT_EQ(rig.voice.lagSamples, 123.0);
        }
        EXPECT_GE(earliest, low);
        EXPECT_LT(earliest, low + 1.0);
        EXPECT_LE(latest, high);
        EXPECT_GT(latest, high - 1.0);
    }
}

TEST(HarmonyVoicePitch, PeriodStaysBetween50And1500Hz)
{
    for (const double centre : {hzToCents(20.0), hzToCents(5000.0)})
    {
        VoiceRig rig(4, 0.0f);
        PitchMark m = leadMark(60, 1, true);
        m.centerCents = static_cast<float>(centre);
        double w = 0.0;
        for (int g = 0; g < 400; ++g)
        {
            w = rig.voice.grainPeriod(m);
            rig.voice.lastPeriod = w;
            ASSERT_GE(w, 48000.0 / 1500.0);
            ASSERT_LE(w, 48000.0 / 50.0);
        }
        EXPECT_DOUBLE_EQ(w, centre < 0.0 ? 48000.0 / 50.0 : 48000.0 / 1500.0);
    }
}

} // namespace
} // namespace quirelle
