/*
 * Checks one harmony voice in two ways: sample by sample through render, and by calling its grain
 * writer and mark lookups directly. VoiceRig plays the engine's part: in each step it writes a
 * lead sample into the history, publishes the marks that are due, then calls render, so history
 * and marks share one clock. GrainRig skips scheduling and writes a single grain over a ramp,
 * whose resampled values can be worked out by hand. The tests also read and set the voice's own
 * fields, such as nextGrainTime, markCursor and fadeGain, so changing what those fields mean
 * changes what is tested here.
 */
#include "engine/voices/HarmonyVoice.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace quirelle
{
namespace
{
constexpr double rate = 48000.0;
// Periods are in samples: 48000 / 93.5 is about 513.4.
constexpr double engineMaxPeriod = rate / 93.5;
constexpr double engineLag = 2.3 * engineMaxPeriod + 0.001 * rate;
constexpr double pi = 3.141592653589793;

/** A steady, fully trusted mark of a lead whose note sits exactly at 1 / period. */
PitchMark steadyMark(double position, double period, int segment)
{
    PitchMark m;
    m.position = position;
    m.period = period;
    m.weight = 1.0f;
    m.confidence = 1.0f;
    m.onsetGain = 1.0f;
    m.segmentId = segment;
    m.noteId = segment;
    m.midiNote = 55;
    // Cents relative to 440 Hz. A period of 240 samples is 200 Hz, which gives about -1365 cents,
    // 35 cents above the -1400 of MIDI note 55.
    m.centerCents = static_cast<float>(1200.0 * std::log2(rate / period / 440.0));
    return m;
}

/** One voice fed the way the engine feeds it: the lead enters the history sample by sample
    (cells not yet written hold NaN, so a grain reading the future shows up as NaN in the
    output), and each mark appears once the tracker could have placed it. Humanize is 0, so
    phrases bring no timing offset, detune or gain change. */
struct VoiceRig
{
    HarmonyVoice voice;
    InputHistory history;
    // Mark k lives in slot k & markRingMask, so an index keeps counting up while its slot is
    // reused.
    std::vector<PitchMark> ring = std::vector<PitchMark>(markRingSize);
    std::vector<PitchMark> pending;
    // Index of the next entry of pending to hand over; pending must therefore be in time order, as
    // the loop in step stops at the first mark that is not yet due.
    size_t published = 0;
    std::int64_t markCount = 0;
    std::vector<float> lead;
    std::vector<float> out;
    double lag = engineLag;
    double maxPeriod = engineMaxPeriod;
    // Puts all marks in the ring at the first step, ahead of their samples, so that the voice
    // itself has to hold back grains whose input has not arrived.
    bool publishAllAtOnce = false;
    int uncleared = 0; // output cells found non-zero right after being read

    explicit VoiceRig(double characterRatio = 1.0)
    {
        voice.prepare(rate, 0);
        voice.configure(4, characterRatio, 0.0f);
        history.historySize = 32768;
        // Has to stay historySize - 1 with a power-of-two size, because positions are wrapped by
        // masking.
        history.historyMask = 32767;
        history.inputHistory.assign(32768, std::numeric_limits<float>::quiet_NaN());
        history.lowpassHistory.assign(32768, 0.0f);
    }

    void addMarks(double first, double period, int count, int segment)
    {
        for (int k = 0; k < count; ++k)
            pending.push_back(steadyMark(first + k * period, period, segment));
    }

    float step(std::int64_t n)
    {
        const auto i = static_cast<size_t>(n);
        // Written before render so that sample n already counts as arrived. Past the end of the
        // lead the input is silence, not NaN, so a voice may run on after the lead has stopped.
        history.inputHistory[i & 32767] = i < lead.size() ? lead[i] : 0.0f;
        // A mark becomes visible 0.7 periods plus 4 samples after its position: with a period of
        // 240, the mark at 1000 appears at n = 1172. A rig started late publishes all overdue
        // marks in its first step.
        while (published < pending.size() &&
               (publishAllAtOnce ||
                pending[published].position + 0.7 * pending[published].period + 4.0 <=
                    static_cast<double>(n)))
        {
            ring[static_cast<size_t>(markCount & markRingMask)] = pending[published++];
            ++markCount;
        }
        const float y = voice.render(n, ring.data(), markCount, history, lag, maxPeriod);
        // render must zero the cell it has just returned; a leftover would sound again when the
        // ring comes round.
        if (voice.output[static_cast<size_t>(n & HarmonyVoice::outputMask)] != 0.0f)
            ++uncleared;
        // out is indexed by absolute time, so a run that starts at n = 5000 leaves zeros in front.
        if (out.size() <= i)
            out.resize(i + 1, 0.0f);
        out[i] = y;
        return y;
    }

    double margin() const
    {
        // A grain resampled by r lasts 1 / r as long, so both limits scale with it. With r = 1 the
        // result is min(515.4, 687.7) = 515.4; with a maximum period of 800 and r = 0.9 the 70 Hz
        // limit wins, min(890.9, 763.9) = 763.9.
        const double r = voice.characterRatio;
        return std::min(maxPeriod / r + 2.0, rate / 70.0 / r + 2.0);
    }
};

/** A 200 Hz lead with a few harmonics. */
std::vector<float> toneLead(size_t length)
{
    std::vector<float> x(length);
    for (size_t i = 0; i < length; ++i)
    {
        const double ph = 2.0 * pi * 200.0 * static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.4 * std::sin(ph) + 0.2 * std::sin(2 * ph + 0.3) +
                                  0.1 * std::sin(3 * ph + 1.1));
    }
    return x;
}

std::int64_t bruteNearest(const std::vector<PitchMark>& ring, std::int64_t markCount, double u)
{
    // The reference for both lookups: a plain scan over the last markWindow marks. The strict
    // comparison below keeps the earlier mark on a tie, and -1 comes back when there are no marks.
    std::int64_t best = -1;
    double bestDistance = 1e300;
    for (std::int64_t k = std::max<std::int64_t>(0, markCount - markWindow); k < markCount; ++k)
    {
        const double d = std::abs(ring[static_cast<size_t>(k & markRingMask)].position - u);
        if (d < bestDistance)
        {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------

struct VibratoCase
{
    int index;
    float rateHz, depthCents, delayMs;
    // Generator state expected right after prepare, which also pins down how many draws prepare
    // makes.
    std::uint32_t state;
};

TEST(HarmonyVoice, PrepareDrawsTheSameFixedVibratoForEachVoice)
{
    const VibratoCase cases[] = {{0, 5.1851f, 6.1514f, 332.78f, 0x69F55D62u},
                                 {1, 5.5718f, 7.1205f, 377.59f, 0xA3513B43u},
                                 {2, 5.3608f, 6.4326f, 272.08f, 0x1C442B16u}};
    for (const VibratoCase& c : cases)
    {
        SCOPED_TRACE(c.index);
        HarmonyVoice v;
        // The same object is prepared twice at different rates: the second call must start the
        // generator afresh, and none of the drawn values may depend on the sample rate.
        for (double sr : {44100.0, 48000.0})
        {
            v.prepare(sr, c.index);
            EXPECT_NEAR(v.vibratoRate, c.rateHz, 1.0e-4);
            EXPECT_NEAR(v.vibratoDepth, c.depthCents, 1.0e-4);
            // The table gives delays to two decimals, so rounding alone can account for 0.005 ms;
            // the tolerance sits just above that.
            EXPECT_NEAR(v.vibratoDelayMs, c.delayMs, 6.0e-3);
            EXPECT_EQ(v.rng, c.state);
        }
    }
}

TEST(HarmonyVoice, WithoutMarksIsExactlySilentAndHoldsTheClock)
{
    struct Case
    {
        double ratio, maxPeriod;
    };
    // The margin is the longest grain's half-length, unless that passes the horizon.
    for (const Case c : {Case{1.0, engineMaxPeriod}, Case{1.12, rate / 75.0}, Case{0.9, 800.0}})
    {
        SCOPED_TRACE(c.ratio);
        VoiceRig rig(c.ratio);
        rig.maxPeriod = c.maxPeriod;
        rig.lead = toneLead(3000);
        for (std::int64_t n = 100; n < 3000; ++n)
        {
            ASSERT_EQ(rig.step(n), 0.0f);
            // The next grain time is pushed along with every silent sample, so a mark arriving
            // later cannot start a grain closer than the margin. At n = 100 and ratio 1 it is 101
            // + 515.4 = 616.4.
            ASSERT_DOUBLE_EQ(rig.voice.nextGrainTime, static_cast<double>(n) + 1.0 + rig.margin());
        }
        EXPECT_FALSE(rig.voice.fading);
    }
}

TEST(HarmonyVoice, EveryOutputCellIsReadOnceAtItsTimeAndCleared)
{
    VoiceRig rig;
    rig.voice.output[(110) & HarmonyVoice::outputMask] = 0.25f;
    rig.voice.output[(2000) & HarmonyVoice::outputMask] = -0.5f;
    // Runs a full ring length further, so cells 110 and 2000 both come round a second time and
    // must then read zero.
    const std::int64_t end = 100 + HarmonyVoice::outputSize + 2000;
    for (std::int64_t n = 100; n < end; ++n)
    {
        const float y =
            rig.voice.render(n, rig.ring.data(), 0, rig.history, rig.lag, rig.maxPeriod);
        const float expected = n == 110 ? 0.25f : n == 2000 ? -0.5f : 0.0f;
        ASSERT_EQ(y, expected) << "at " << n;
    }
}

TEST(HarmonyVoice, SteadyLeadGivesAContinuousVoiceAndTheFirstGrainWaitsForTheMargin)
{
    VoiceRig rig;
    rig.lead = toneLead(20000);
    rig.addMarks(1000.0, 240.0, 75, 1);

    const std::int64_t start = 5000; // switched on while the lead is already sounding
    double firstCentre = -1.0;
    for (std::int64_t n = start; n < 20000; ++n)
    {
        rig.step(n);
        // By the time render returns, the grain's period has already been added to nextGrainTime,
        // so subtracting it gives back the centre of the first grain.
        if (firstCentre < 0.0 && rig.voice.lastMarkIndex >= 0)
            firstCentre = rig.voice.nextGrainTime - rig.voice.lastPeriod;
    }
    ASSERT_GE(firstCentre, 0.0);
    EXPECT_GE(firstCentre, static_cast<double>(start) + 1.0 + rig.margin() - 1.0e-9);
    EXPECT_EQ(rig.uncleared, 0);

    // A grain reaches one half-length, 240 samples here, before its centre; up to there the output
    // must be exactly zero.
    for (std::int64_t n = start; n < static_cast<std::int64_t>(firstCentre - 240.0); ++n)
        ASSERT_EQ(rig.out[static_cast<size_t>(n)], 0.0f);

    // Overlap-added raised cosines a period apart rebuild the 200 Hz tone at its own level.
    double e = 0.0, eLead = 0.0;
    // 6000 samples are 25 whole periods, so the energy does not depend on the phase shift between
    // voice and lead.
    for (size_t i = 8000; i < 14000; ++i)
    {
        ASSERT_TRUE(std::isfinite(rig.out[i]));
        e += rig.out[i] * rig.out[i];
        eLead += rig.lead[i] * rig.lead[i];
    }
    EXPECT_NEAR(10.0 * std::log10(e / eLead), 0.0, 0.5);
}

TEST(HarmonyVoice, GrainAmplitudeCompensatesOverlapWithinItsLimits)
{
    struct Case
    {
        double ratio;
        float weight;
        // H is the grain's half-length, 240 / ratio. At ratio 2, H = 120 and w / H = 2 is clamped
        // to 1.5, giving 1.5 * 0.5 = 0.75; at ratio 0.25, H = 960 and 0.25 is raised to 0.3,
        // giving 0.3 * 4 = 1.2. Between the limits the two factors cancel.
        double level; // weight * clamp(w / H, 0.3, 1.5) * H / w for w = 240
    };
    const Case cases[] = {{1.0, 1.0f, 1.0},
                          {1.0, 0.5f, 0.5},
                          {1.12, 1.0f, 1.0},
                          {2.0, 1.0f, 0.75},
                          {0.25, 1.0f, 1.2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ratio);
        VoiceRig rig(c.ratio);
        rig.lag = 4000.0; // longer than the restart margin of the slowest grains here
        // With a constant input of 1 the output is just the sum of the scaled windows, so its mean
        // is the level in the table.
        rig.lead.assign(22000, 1.0f);
        rig.addMarks(1000.0, 240.0, 80, 1);
        for (PitchMark& m : rig.pending)
            m.weight = c.weight;
        for (std::int64_t n = 0; n < 22000; ++n)
            rig.step(n);

        double sum = 0.0;
        float lo = 1e9f, hi = -1e9f;
        // Averages over 30 whole grain spacings, so the ripple left by half-lengths other than 240
        // cancels out.
        for (size_t i = 9000; i < 9000 + 240 * 30; ++i)
        {
            sum += rig.out[i];
            lo = std::min(lo, rig.out[i]);
            hi = std::max(hi, rig.out[i]);
        }
        EXPECT_NEAR(sum / (240 * 30), c.level, 0.01);
        if (c.ratio == 1.0)
        {
            // Raised cosines at their half-length add up to a flat line.
            EXPECT_LT(hi - lo, 0.005f * c.weight);
        }
    }
}

TEST(HarmonyVoice, IncompleteGrainFallsBackAtMostTwoMarksWithinTheSegment)
{
    // Marks every 240 samples up to 3160; the grain at t imitates u = 3150, nearest mark 9.
    // A grain needs its mark's next period plus 4 samples in the history.
    struct Case
    {
        const char* name;
        std::int64_t n;
        int otherSegment;  // mark put into another voiced segment, -1 = none
        std::int64_t used; // -1 = no grain
    };
    // Mark 9 at 3160 needs 3160 + 240 + 4 = 3404, mark 8 needs 3164 and mark 7 needs 2924. At n =
    // 2923 mark 6 would be complete, but it lies three back, so no grain is written.
    const Case cases[] = {{"nearest complete", 3404, -1, 9},
                          {"one back", 3403, -1, 8},
                          {"two back", 3163, -1, 7},
                          {"three back is too far", 2923, -1, -1},
                          {"not across a segment start", 3403, 8, -1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VoiceRig rig;
        rig.lead = toneLead(static_cast<size_t>(c.n) + 1);
        rig.addMarks(1000.0, 240.0, 10, 1);
        if (c.otherSegment >= 0)
            rig.pending[static_cast<size_t>(c.otherSegment)].segmentId = 2;
        rig.publishAllAtOnce = true;
        // Fills the history up to n - 1; step adds sample n, and everything later stays NaN.
        for (std::int64_t i = 0; i < c.n; ++i)
            rig.history.inputHistory[static_cast<size_t>(i)] = rig.lead[static_cast<size_t>(i)];

        // A voice in mid-phrase whose next grain, centred 100 samples ahead, is due now.
        HarmonyVoice& v = rig.voice;
        const double t = static_cast<double>(c.n) + 100.0;
        v.started = true;
        v.nextGrainTime = t;
        // Makes the imitated time t - lagSamples come out at 3150 in every case, whatever n is.
        v.lagSamples = t - 3150.0;
        v.segmentId = 1;
        v.gapSamples = 0.0;

        const float y = rig.step(c.n);
        EXPECT_TRUE(std::isfinite(y));
        EXPECT_EQ(v.lastMarkIndex, c.used);
        float written = 0.0f;
        for (float o : v.output)
        {
            ASSERT_TRUE(std::isfinite(o));
            written = std::max(written, std::abs(o));
        }
        EXPECT_EQ(written > 0.0f, c.used >= 0);
    }
}

TEST(HarmonyVoice, ShortLagNeverReadsSamplesThatHaveNotArrived)
{
    // Every mark is in the ring ahead of its samples; a grain reading past the newest sample
    // would bring NaN into the output. (Below the restart margin of 515 samples no grain
    // could ever start.)
    for (double lag : {300.0, 400.0, 600.0})
    {
        SCOPED_TRACE(lag);
        VoiceRig rig;
        rig.lag = lag;
        rig.publishAllAtOnce = true;
        rig.lead = toneLead(16000);
        // Five marks of 240 samples fill the 1200 between segment starts, so the marks stay evenly
        // spaced while the segment changes every fifth mark.
        for (int s = 0; s < 12; ++s)
            rig.addMarks(1000.0 + s * 1200.0, 240.0, 5, s + 1);

        int grains = 0;
        std::int64_t lastUsed = -1;
        for (std::int64_t n = 0; n < 16000; ++n)
        {
            ASSERT_TRUE(std::isfinite(rig.step(n))) << "at " << n;
            // Counts changes of mark, so a mark used for several grains in a row counts once.
            if (rig.voice.lastMarkIndex != lastUsed)
            {
                lastUsed = rig.voice.lastMarkIndex;
                ++grains;
                // Only 60 marks are published, so the index is also the slot and needs no mask.
                const PitchMark& used = rig.ring[static_cast<size_t>(lastUsed)];
                EXPECT_LE(used.position + used.period + 4.0, static_cast<double>(n));
            }
        }
        EXPECT_GT(grains, 10);
    }
}

// ---------------------------------------------------------------------------------------------
// Tail after the lead stops.

struct TailCase
{
    const char* name;
    // The last mark itself keeps full confidence in every case but is not a candidate; the search
    // begins one before it.
    float confidence[3]; // marks last - 1, last - 2, last - 3
    int segment[3];
    int repeated; // which of them the tail repeats (1..3), 0 = no tail
};

TEST(HarmonyVoice, TailRepeatsOneSteadyMarkAtMostSixTimes)
{
    const TailCase cases[] = {
        {"steady", {1.0f, 1.0f, 1.0f}, {1, 1, 1}, 1},
        {"skips a shaky mark", {0.5f, 0.95f, 1.0f}, {1, 1, 1}, 2},
        {"threshold is inclusive", {0.2f, 0.89f, 0.9f}, {1, 1, 1}, 3},
        {"none steady enough", {0.89f, 0.5f, 0.0f}, {1, 1, 1}, 0},
        {"last mark began a segment", {1.0f, 1.0f, 1.0f}, {0, 0, 0}, 0},
        {"segment start stops the search", {0.5f, 1.0f, 1.0f}, {1, 0, 0}, 0},
    };
    for (const TailCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        VoiceRig rig;
        rig.lead = toneLead(11000); // silent after the last mark's period
        const int count = 40;
        rig.addMarks(1000.0, 240.0, count, 1);
        for (int j = 0; j < 3; ++j)
        {
            PitchMark& m = rig.pending[static_cast<size_t>(count - 2 - j)];
            m.confidence = c.confidence[j];
            m.segmentId = c.segment[j];
        }
        const std::int64_t last = count - 1;

        int tailGrains = 0;
        std::int64_t tailMark = -1;
        for (std::int64_t n = 0; n < 16000; ++n)
        {
            const float before = rig.voice.fadeGain;
            rig.step(n);
            const HarmonyVoice& v = rig.voice;
            // Each tail grain lowers fadeGain within the step that writes it, which is how tail
            // grains are told apart from regular ones.
            if (v.fadeGain < before && v.gapSamples > 0.0)
            {
                ++tailGrains;
                if (tailMark < 0)
                    tailMark = v.tailMarkIndex;
                EXPECT_EQ(v.tailMarkIndex, tailMark);
                // The repeated mark is kept in tailMarkIndex; lastMarkIndex must stay on the last
                // regular mark throughout the tail.
                EXPECT_EQ(v.lastMarkIndex, last);
            }
        }
        EXPECT_EQ(rig.uncleared, 0);
        EXPECT_FALSE(rig.voice.fading);
        if (c.repeated > 0)
        {
            EXPECT_EQ(tailGrains, 6);
            EXPECT_EQ(tailMark, last - c.repeated);
            // Each repeat multiplies the gain by 0.55, so six leave about 0.028.
            EXPECT_NEAR(rig.voice.fadeGain, std::pow(0.55, 6), 1e-6);
        }
        else
        {
            EXPECT_EQ(tailGrains, 0);
        }

        // The last regular grain imitates the lead at most 0.6 periods after the last mark and
        // ends a period after its centre; each tail grain adds one period; then silence.
        const double regularEnd = rig.pending.back().position + 0.6 * 240.0 + engineLag + 240.0;
        size_t lastSound = 0;
        for (size_t i = 0; i < rig.out.size(); ++i)
            if (rig.out[i] != 0.0f)
                lastSound = i;
        const double tailLength = 240.0 * (c.repeated > 0 ? 6 : 0);
        EXPECT_LE(static_cast<double>(lastSound), regularEnd + tailLength);
        // The lower bound allows one and a half periods, since grain centres need not line up with
        // the latest possible time.
        EXPECT_GT(static_cast<double>(lastSound), regularEnd + tailLength - 240.0 * 1.5);
    }
}

TEST(HarmonyVoice, NewPhraseOnlyAtANewSegmentAfterMoreThan35msOfGap)
{
    struct Case
    {
        const char* name;
        double gapMs;
        bool newSegment;
        bool newPhrase;
    };
    const Case cases[] = {{"short breath", 20.0, true, false},
                          {"real gap", 80.0, true, true},
                          {"hole inside one segment", 80.0, false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VoiceRig rig;
        rig.lead = toneLead(20000);
        rig.addMarks(1000.0, 240.0, 30, 1);
        const double secondStart = rig.pending.back().position + c.gapMs * rate / 1000.0;
        rig.addMarks(secondStart, 240.0, 30, c.newSegment ? 2 : 1);

        // A phrase keeps the lag it started with; only a new phrase takes the engine's new lag.
        for (std::int64_t n = 0; n < 20000; ++n)
        {
            // Comes before the voice reaches the second run of marks: even after the short gap
            // that run starts at 8920 and is imitated about 1229 samples later, near 10149. A
            // wrongly started phrase would thus show the new lag.
            if (n == 9000)
                rig.lag = 1100.0;
            rig.step(n);
        }
        EXPECT_EQ(rig.voice.lastMarkIndex, 59) << "the voice sings the second segment";
        EXPECT_EQ(rig.voice.lagSamples, c.newPhrase ? 1100.0 : engineLag);
    }
}

// ---------------------------------------------------------------------------------------------
// Mark lookup.

TEST(HarmonyVoice, CursorWalkAndBisectionFindTheSameNearestAvailableMark)
{
    std::mt19937 random(1234);
    for (std::int64_t markCount : {1, 2, 3, 100, 9000})
    {
        SCOPED_TRACE(markCount);
        std::vector<PitchMark> ring(markRingSize);
        double position = 500.0;
        for (std::int64_t k = 0; k < markCount; ++k)
        {
            // Steps of 60 to 659 samples keep the positions strictly increasing, which bisection
            // relies on.
            position += static_cast<double>(60 + random() % 600);
            ring[static_cast<size_t>(k & markRingMask)].position = position;
        }
        const std::int64_t lo = std::max<std::int64_t>(0, markCount - markWindow);
        const std::int64_t hi = markCount - 1;
        auto pos = [&](std::int64_t k)
        { return ring[static_cast<size_t>(k & markRingMask)].position; };

        std::vector<double> queries;
        // Reaches 1000 samples beyond both ends, where the answer must be the first or last
        // available mark.
        std::uniform_real_distribution<double> anywhere(pos(lo) - 1000.0, pos(hi) + 1000.0);
        for (int q = 0; q < 300; ++q)
            queries.push_back(anywhere(random));
        for (int q = 0; q < 100; ++q)
        {
            const std::int64_t k = lo + static_cast<std::int64_t>(random() % (hi - lo + 1));
            queries.push_back(pos(k));
            if (k < hi)
                queries.push_back(0.5 * (pos(k) + pos(k + 1))); // exact tie
        }

        // Includes cursors that cannot be used as they are: unset, one past the newest mark and,
        // below, one that has just left the window.
        std::vector<std::int64_t> cursors = {-1, lo, hi, hi + 1, (lo + hi) / 2};
        if (lo > 0)
            cursors.push_back(lo - 1);
        HarmonyVoice v;
        for (double u : queries)
        {
            const std::int64_t expected = bruteNearest(ring, markCount, u);
            ASSERT_EQ(v.findNearestMark(ring.data(), markCount, u), expected) << u;
            for (std::int64_t cursor : cursors)
            {
                // Set again before each call so that an earlier lookup cannot decide where this
                // one starts.
                v.markCursor = cursor;
                ASSERT_EQ(v.lookupMark(ring.data(), markCount, u), expected)
                    << "u " << u << " cursor " << cursor;
            }
            // A cursor near the answer walks; one far away falls back to bisection.
            for (std::int64_t offset : {-70, -63, -3, 0, 1, 62, 64})
            {
                // Clamped to the available marks, so with short rings several offsets fall on the
                // same cursor; with one mark they are all 0.
                v.markCursor = std::clamp(expected + offset, lo, hi);
                ASSERT_EQ(v.lookupMark(ring.data(), markCount, u), expected);
            }
        }
    }
}

TEST(HarmonyVoice, LookupKeepsTheEarlierMarkOnATieAndOnlyOffersAvailableMarks)
{
    std::vector<PitchMark> ring(markRingSize);
    HarmonyVoice v;
    EXPECT_EQ(v.findNearestMark(ring.data(), 0, 100.0), -1);
    EXPECT_EQ(v.lookupMark(ring.data(), 0, 100.0), -1);

    ring[0].position = 100.0;
    ring[1].position = 200.0;
    // Starts on the later of the two marks, so on the tie at 150 the walk has to step back to mark
    // 0, while 150.001 has to stay on mark 1.
    v.markCursor = 1;
    EXPECT_EQ(v.lookupMark(ring.data(), 2, 150.0), 0);
    EXPECT_EQ(v.findNearestMark(ring.data(), 2, 150.0), 0);
    EXPECT_EQ(v.lookupMark(ring.data(), 2, 150.001), 1);

    // After 9000 marks, marks 808..839 still sit in their slots but no longer count.
    for (std::int64_t k = 0; k < 9000; ++k)
        ring[static_cast<size_t>(k & markRingMask)].position =
            1000.0 + 240.0 * static_cast<double>(k);
    // The position of mark 820, which has expired. The oldest mark that counts is 9000 -
    // markWindow = 840, so that is the nearest one on offer even when the cursor points straight
    // at 820.
    const double atOldMark = 1000.0 + 240.0 * 820;
    for (std::int64_t cursor : {-1, 820, 840, 900, 8999})
    {
        v.markCursor = cursor;
        EXPECT_EQ(v.lookupMark(ring.data(), 9000, atOldMark), 840) << cursor;
    }
    EXPECT_EQ(v.findNearestMark(ring.data(), 9000, atOldMark), 840);
}

// ---------------------------------------------------------------------------------------------
// One grain.

struct GrainRig
{
    HarmonyVoice voice;
    InputHistory history;
    PitchMark mark;

    explicit GrainRig(double ratio)
    {
        voice.prepare(rate, 0);
        voice.configure(4, ratio, 0.0f);
        history.historySize = 32768;
        history.historyMask = 32767;
        history.lowpassHistory.assign(32768, 0.0f);
        history.inputHistory.resize(32768);
        for (size_t i = 0; i < 32768; ++i)
            history.inputHistory[i] = ramp(static_cast<double>(i));
        // A fractional position makes the grain read between samples, so interpolation is tested
        // even at ratio 1.
        mark.position = 3000.7;
        mark.period = 240.0;
    }
    static double ramp(double i) { return 1.0e-4 * i - 0.5; }
};

TEST(HarmonyVoice, GrainIsARaisedCosineOverTwoPeriodsReadAtTheCharacterRatio)
{
    // Catmull-Rom reproduces a ramp exactly, so each sample must equal the lead at the
    // resampled source position times the window.
    for (double ratio : {1.0, 1.12, 0.9})
    {
        SCOPED_TRACE(ratio);
        GrainRig g(ratio);
        const double t = 5000.3, halfLength = g.mark.period / ratio;
        const float amplitude = 0.8f;
        // The current sample 4000 lies well before the grain's start, so no late fade is applied.
        g.voice.addGrain(4000, g.mark, t, halfLength, amplitude, g.history);

        // At ratio 1.12 the half-length is 214.3, so the grain covers 4787 to 5214; the source it
        // reads still spans one period on either side of the mark.
        const auto first = static_cast<std::int64_t>(std::ceil(t - halfLength));
        const auto last = static_cast<std::int64_t>(std::floor(t + halfLength));
        for (std::int64_t i = 4000; i < 6000; ++i)
        {
            const float y = g.voice.output[static_cast<size_t>(i)];
            if (i < first || i > last)
            {
                ASSERT_EQ(y, 0.0f) << i;
                continue;
            }
            const double d = static_cast<double>(i) - t;
            const double window = 0.5 + 0.5 * std::cos(pi * d / halfLength);
            const double expected =
                GrainRig::ramp(g.mark.position + d * ratio) * window * amplitude;
            ASSERT_NEAR(y, expected, 2.0e-5) << i;
        }
    }
}

TEST(HarmonyVoice, LateGrainFadesInOver1point5msFromTheCurrentSample)
{
    GrainRig g(1.0);
    const double t = 5000.3, halfLength = 240.0;
    const std::int64_t n = 4850; // the grain should have begun at 4761
    g.voice.addGrain(n, g.mark, t, halfLength, 1.0f, g.history);

    // 72 samples. The window already stands at about 0.31 at sample 4850, so without this fade the
    // grain would begin with a jump; the extra gain runs from 0 at 4850 to 1 at 4922.
    const double fadeSamples = 0.0015 * rate;
    for (std::int64_t i = 4700; i < 5300; ++i)
    {
        const float y = g.voice.output[static_cast<size_t>(i)];
        if (i < n || i > static_cast<std::int64_t>(t + halfLength))
        {
            ASSERT_EQ(y, 0.0f) << i;
            continue;
        }
        const double d = static_cast<double>(i) - t;
        const double window = (0.5 + 0.5 * std::cos(pi * d / halfLength)) *
                              std::min(static_cast<double>(i - n) / fadeSamples, 1.0);
        ASSERT_NEAR(y, GrainRig::ramp(g.mark.position + d) * window, 2.0e-5) << i;
    }
}

TEST(HarmonyVoice, GrainIsNeverWrittenAWholeRingAhead)
{
    GrainRig g(1.0);
    // The grain spans both sides of the ring's end: with n = 0, its samples from outputSize up to
    // outputSize + 340 would wrap onto cells 0 to 340.
    const double t = HarmonyVoice::outputSize + 100.0;
    g.voice.addGrain(0, g.mark, t, 240.0, 1.0f, g.history);
    // Samples 32768 onwards would land on cells that are due now.
    for (size_t i = 0; i < 400; ++i)
        ASSERT_EQ(g.voice.output[i], 0.0f) << i;
    // The part that still fits must be written: the grain is cut at the ring's end, not dropped.
    EXPECT_NE(g.voice.output[HarmonyVoice::outputSize - 1], 0.0f);
}

} // namespace
} // namespace quirelle
