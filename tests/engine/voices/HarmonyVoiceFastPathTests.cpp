/*
 * Compares the grains of HarmonyVoice with a plain model that looks for a due grain on every call.
 * The model runs on a HarmonyVoice object of its own and keeps its clock, fade and output ring
 * there, so both states can be compared field by field. A usable mark becomes a grain summed into
 * the ring; without one, the tail step repeats an earlier mark at falling gain or holds the clock.
 * One test compares single grains, the other whole sung passages with marks from a running
 * HarmonyEngine. The model must be called for consecutive n, as each call hands out and clears one
 * ring cell.
 */
#include "engine/HarmonyEngine.h"
#include "engine/voices/HarmonyVoice.h"
#include "tests/support/DemoSong.h"
#include "tests/support/SungMelodies.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The voice schedules its grains instead of looking for one at every sample, and writes them
// in runs from a contiguous stretch of the lead. The straightforward forms below are what it
// must keep to: the same grains at the same samples from the same marks, and output equal
// within float rounding.

namespace quirelle
{
namespace
{
// ---------------------------------------------------------------------------------------------
// The straightforward forms.

void referenceAddGrain(HarmonyVoice& v, std::int64_t n, const PitchMark& mark, double t,
                       double halfLength, float amplitude, const InputHistory& history)
{
    const double r = v.characterRatio;
    const auto first = static_cast<std::int64_t>(std::ceil(t - halfLength));
    const auto last = static_cast<std::int64_t>(std::floor(t + halfLength));
    // Cells before n have already been handed out, so a grain that should have started earlier is
    // cut at n. The upper limit keeps a long grain from wrapping round onto cells it has already
    // written.
    const std::int64_t begin = std::max(first, n);
    const std::int64_t end = std::min(last, n + HarmonyVoice::outputMask);
    const bool late = first < n;
    const double fadeInSamples = 0.0015 * v.sampleRate;

    for (std::int64_t i = begin; i <= end; ++i)
    {
        const double d = static_cast<double>(i) - t;

        // A Hann window: 1 at the grain's centre t and 0 at halfLength to either side.
        auto win = static_cast<float>(0.5 + 0.5 * std::cos(3.141592653589793 * d / halfLength));
        // A grain cut at n would start with a step, so it ramps up over 1.5 ms (72 samples at 48
        // kHz), from 0 at i == n.
        if (late)
            win *= static_cast<float>(std::min(static_cast<double>(i - n) / fadeInSamples, 1.0));

        // The lead is read r times as fast as the output runs. With r = 1.12 and a half length of
        // 260, the grain covers 291.2 lead samples on each side of the mark.
        const double p = mark.position + d * r;
        const double floorP = std::floor(p);
        const auto j = static_cast<std::int64_t>(floorP);
        const auto f = static_cast<float>(p - floorP);
        // Four-point cubic interpolation between y0 and y1: it gives y0 at f = 0 and approaches y1
        // as f nears 1. It reads two samples past floor(p), which is why the lead must reach
        // beyond the grain's last position.
        const float ym1 = history.raw(j - 1);
        const float y0 = history.raw(j);
        const float y1 = history.raw(j + 1);
        const float y2 = history.raw(j + 2);
        const float q1 = 0.5f * (y1 - ym1);
        const float q2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        const float q3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
        const float value = ((q3 * f + q2) * f + q1) * f + y0;

        v.output[static_cast<size_t>(i & HarmonyVoice::outputMask)] += value * win * amplitude;
    }
}

// Handles a grain time t for which the lead offers no usable mark. Returns true after writing a
// tail grain and moving the clock on, so the caller tries the next time. Returns false when the
// tail grain is not yet due, or when the tail is over and the clock is held.
bool referenceTailStep(HarmonyVoice& v, std::int64_t n, const PitchMark* marks,
                       std::int64_t markCount, double t, double restartTime,
                       const InputHistory& history)
{
    std::int64_t k = -1;
    // fadeGain starts at 1 and is multiplied by 0.55 per tail grain: 0.55, 0.30, 0.17, 0.09,
    // 0.0503, 0.028. The fifth value still passes this test, so a tail has at most six grains.
    if (v.fading && v.fadeGain > 0.05f)
    {
        // A mark once chosen serves the whole tail. If it is no longer available, k stays -1 and
        // the tail ends.
        if (v.tailMarkIndex >= 0)
        {
            if (markAvailable(v.tailMarkIndex, markCount))
                k = v.tailMarkIndex;
        }
        else if (markAvailable(v.lastMarkIndex, markCount))
        {
            const int lastSegment = marks[v.lastMarkIndex & markRingMask].segmentId;
            // The mark of the last grain may lie on the decaying edge of the note, so the search
            // starts one before it. It takes the nearest of three earlier marks with confidence of
            // at least 0.9 and stays inside the same segment; if none qualifies, there is no tail.
            for (std::int64_t candidate = v.lastMarkIndex - 1; candidate >= v.lastMarkIndex - 3;
                 --candidate)
            {
                if (!markAvailable(candidate, markCount))
                    break;
                const PitchMark& m = marks[candidate & markRingMask];
                if (m.segmentId != lastSegment)
                    break;
                if (m.confidence >= 0.9f)
                {
                    v.tailMarkIndex = candidate;
                    k = candidate;
                    break;
                }
            }
        }
    }

    if (k >= 0)
    {
        const PitchMark& m = marks[k & markRingMask];
        const double halfLength = m.period / v.characterRatio;
        // The grain would start after n, so clock and fade stay as they are and a later call tries
        // again.
        if (t > static_cast<double>(n) + halfLength)
            return false;

        v.fadeGain *= 0.55f;
        // Hann grains spaced P apart with half length H add up to about H / P, so scaling by P / H
        // keeps the level even. A period of 160 with a half length of 200 gives 0.8.
        const double density = std::clamp(v.lastPeriod / halfLength, 0.3, 1.5);
        const float amplitude = static_cast<float>(density) * m.weight * v.gain * v.fadeGain;
        referenceAddGrain(v, n, m, t, halfLength, amplitude, history);
        // Tail grains count as gap too: the gap measures the time since the last grain taken from
        // a live mark.
        v.gapSamples += v.lastPeriod;
        v.nextGrainTime += v.lastPeriod;
        return true;
    }

    v.fading = false;
    // Holding moves a clock that has fallen behind up to restartTime and adds the same distance to
    // the gap, so the gap keeps growing while the lead is silent.
    if (restartTime > t)
    {
        v.gapSamples += restartTime - t;
        v.nextGrainTime = restartTime;
    }
    return false;
}

// Returns output sample n after adding the grains that fall due at it.
float referenceRender(HarmonyVoice& v, std::int64_t n, const PitchMark* marks,
                      std::int64_t markCount, const InputHistory& history, double lag,
                      double maxPeriod)
{
    const double r = v.characterRatio;
    // No grain centred beyond the horizon is considered; it is the half length for a 70 Hz lead,
    // about 688 samples at 48 kHz with r = 1. The restart margin covers the longest current
    // period, up to that horizon, so a grain sung after a hold can begin on time instead of being
    // cut at n.
    const double horizon = v.sampleRate / 70.0 / r + 2.0;
    const double margin = std::min(maxPeriod / r + 2.0, horizon);
    const double restartTime = static_cast<double>(n) + 1.0 + margin;

    if (!v.started)
    {
        v.nextGrainTime = restartTime;
        v.newPhrase(lag);
        v.started = true;
    }

    const auto mark = [marks](std::int64_t k) -> const PitchMark&
    { return marks[k & markRingMask]; };

    // Several grains can fall due at one sample, and a new phrase uses up a pass without writing;
    // eight passes bound the work.
    for (int pass = 0; pass < 8; ++pass)
    {
        const double t = v.nextGrainTime;
        if (t > static_cast<double>(n) + horizon)
            break;

        // Converts output time to lead time. With t = 5000, a timing offset of 480 and a lag of
        // 1000, the mark nearest 3520 is wanted.
        const double u = t - (v.timingOffset + v.lagSamples);
        std::int64_t c = v.lookupMark(marks, markCount, u);
        v.markCursor = c;

        bool usable = c >= 0 && std::abs(mark(c).position - u) <= 0.6 * mark(c).period;
        // A grain reads one period past its mark plus the interpolation points, so that much lead
        // must have arrived: a mark at 3000 with period 200 can be used from n = 3204. A newer
        // mark is swapped for one of the two before it in the same segment, otherwise the tail
        // step takes over.
        for (int stepsBack = 0;
             usable && mark(c).position + mark(c).period + 4.0 > static_cast<double>(n);
             ++stepsBack)
        {
            if (stepsBack == 2 || !markAvailable(c - 1, markCount) ||
                mark(c - 1).segmentId != mark(c).segmentId)
                usable = false;
            else
                --c;
        }

        if (!usable)
        {
            if (referenceTailStep(v, n, marks, markCount, t, restartTime, history))
                continue;
            break;
        }

        const PitchMark& m = mark(c);
        // A new segment starts a new phrase only after a gap above 35 ms, 1680 samples at 48 kHz.
        // newPhrase draws a new timing offset, so the mark has to be looked up again; segmentId is
        // stored first, which lets the next pass go on to sing.
        if (m.segmentId != v.segmentId)
        {
            v.segmentId = m.segmentId;
            if (v.gapSamples > 0.035 * v.sampleRate)
            {
                v.newPhrase(lag);
                continue;
            }
        }

        v.refreshInterval(m);

        const double halfLength = m.period / r;
        if (t > static_cast<double>(n) + halfLength)
            break;

        // Asked for only once the grain is due, because the glide advances by one grain with each
        // call. lastPeriod still holds the previous grain's period here and is replaced
        // afterwards.
        const double period = v.grainPeriod(m);
        const double density = std::clamp(period / halfLength, 0.3, 1.5);
        const float amplitude = static_cast<float>(density) * m.weight * v.gain;
        referenceAddGrain(v, n, m, t, halfLength, amplitude, history);

        v.lastPeriod = period;
        v.nextGrainTime = t + period;
        // A live grain rearms the tail: full gain, no tail mark chosen yet, and the gap back at
        // zero.
        v.lastMarkIndex = c;
        v.tailMarkIndex = -1;
        v.fading = true;
        v.fadeGain = 1.0f;
        v.gapSamples = 0.0;
    }

    float& cell = v.output[static_cast<size_t>(n & HarmonyVoice::outputMask)];
    const float y = cell;
    // The cell is reused for a later sample and grains are added to it, so it must be empty by
    // then.
    cell = 0.0f;
    return y;
}

// ---------------------------------------------------------------------------------------------
// Grain writing.

TEST(HarmonyVoiceFastPath, GrainsEqualTheStraightforwardFormWithinFloatRounding)
{
    constexpr double rate = 48000.0;
    const std::vector<float> sung = test::demoMelody(rate);

    InputHistory history;
    history.historySize = 32768;
    history.historyMask = 32767;
    history.inputHistory.assign(sung.begin() + 20000, sung.begin() + 20000 + 32768);
    history.lowpassHistory.assign(32768, 0.0f);

    struct Case
    {
        const char* what;
        double ratio, halfLength, t, position;
        std::int64_t n;
    };
    // In the late case the grain would begin at 4761 but n is 4850, so its first 89 samples are
    // dropped. In the lead wrap case reading goes on to about 32991, past the 32768 samples of
    // history. The tiny grain covers just the five samples 2998 to 3002.
    const Case cases[] = {
        {"ordinary grain", 1.059, 200.3, 5000.37, 3000.71, 4790},
        {"lower character", 0.933, 311.9, 9000.5, 8200.25, 8600},
        {"on whole samples", 1.0, 240.0, 5000.0, 3000.0, 4700},
        {"late, fades in", 1.0, 240.0, 5000.3, 3000.7, 4850},
        {"lead wraps around the history", 1.12, 260.0, 40000.6, 32700.4, 39700},
        {"output wraps around the ring", 0.9, 250.0, 32767.2, 20000.9, 32500},
        {"long grain", 0.9, 7600.0, 20000.3, 12000.1, 12400},
        {"tiny grain", 1.05, 2.5, 3000.4, 1000.6, 2990},
        {"extreme character", 3.0, 150.0, 9000.2, 2000.3, 8800},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        HarmonyVoice fast, reference;
        fast.prepare(rate, 0);
        reference.prepare(rate, 0);
        fast.configure(0, c.ratio, 0.5f);
        reference.configure(0, c.ratio, 0.5f);
        PitchMark mark;
        mark.position = c.position;
        // Inverts halfLength = period / ratio, the relation the renderer uses.
        mark.period = c.halfLength * c.ratio;

        // Two overlapping grains, the second at another amplitude, summed in the same order.
        for (const double shift : {0.0, 0.55 * c.halfLength})
        {
            const float amplitude = shift == 0.0 ? 0.9f : 0.6f;
            fast.addGrain(c.n, mark, c.t + shift, c.halfLength, amplitude, history);
            referenceAddGrain(reference, c.n, mark, c.t + shift, c.halfLength, amplitude, history);
        }

        double largest = 0.0, level = 0.0;
        int written = 0;
        for (size_t i = 0; i < fast.output.size(); ++i)
        {
            // Both must write exactly the same cells. A grain one sample too long would add a
            // value close to zero at the window's edge, which the difference limit below could
            // miss.
            ASSERT_EQ(fast.output[i] == 0.0f, reference.output[i] == 0.0f) << "cell " << i;
            largest = std::max(largest, std::abs(static_cast<double>(fast.output[i]) -
                                                 reference.output[i]));
            level = std::max(level, std::abs(static_cast<double>(reference.output[i])));
            written += reference.output[i] != 0.0f ? 1 : 0;
        }
        EXPECT_GT(written, 2) << "the case writes a grain";
        EXPECT_GT(level, 0.01);
        EXPECT_LT(largest, 1.0e-6); // -120 dBFS
    }
}

// ---------------------------------------------------------------------------------------------
// Scheduling, on the marks the engine places on sung material.

struct VoicePair
{
    HarmonyVoice fast, reference;
};

// Compares exactly, without tolerance: a grain placed even slightly differently would shift all
// later ones. Equal rng values also show that both voices have made the same random draws. A
// failed ASSERT leaves only this function, so the caller has to check for it.
void expectSameState(const HarmonyVoice& a, const HarmonyVoice& b, std::int64_t n)
{
    // Everything but the lookup cursor, which only speeds up the search.
    ASSERT_EQ(a.nextGrainTime, b.nextGrainTime) << "at " << n;
    ASSERT_EQ(a.gapSamples, b.gapSamples) << "at " << n;
    ASSERT_EQ(a.lastMarkIndex, b.lastMarkIndex) << "at " << n;
    ASSERT_EQ(a.tailMarkIndex, b.tailMarkIndex) << "at " << n;
    ASSERT_EQ(a.segmentId, b.segmentId) << "at " << n;
    ASSERT_EQ(a.interval, b.interval) << "at " << n;
    ASSERT_EQ(a.targetNote, b.targetNote) << "at " << n;
    ASSERT_EQ(a.noHarmony, b.noHarmony) << "at " << n;
    ASSERT_EQ(a.fading, b.fading) << "at " << n;
    ASSERT_EQ(a.fadeGain, b.fadeGain) << "at " << n;
    ASSERT_EQ(a.rng, b.rng) << "at " << n;
    ASSERT_EQ(a.timingOffset, b.timingOffset) << "at " << n;
    ASSERT_EQ(a.lastPeriod, b.lastPeriod) << "at " << n;
    ASSERT_EQ(a.glideCents, b.glideCents) << "at " << n;
    ASSERT_EQ(a.started, b.started) << "at " << n;
}

struct Material
{
    std::string name;
    // An empty side means that the engine gets no side input.
    std::vector<float> lead, side;
    double rate;
    float humanize;
};

TEST(HarmonyVoiceFastPath, ScheduledGrainsMatchPollingEverySampleOnSungMaterial)
{
    std::vector<Material> materials;
    {
        const double rate = 48000.0;
        std::vector<float> lead = test::demoMelody(rate);
        lead.resize(static_cast<size_t>(6.0 * rate));
        std::vector<float> side = test::demoChords(rate, lead.size());
        materials.push_back({"demo song with chords", lead, side, rate, 0.5f});
    }
    const std::vector<test::TestMelody> melodies = test::testMelodies();
    const struct
    {
        int melody;
        double rate;
        float humanize;
    } sung[] = {{2, 44100.0, 0.5f}, {4, 96000.0, 1.0f}, {7, 48000.0, 0.0f}, {1, 48000.0, 0.5f}};
    for (const auto& s : sung)
    {
        const test::TestMelody& m = melodies[static_cast<size_t>(s.melody)];
        std::vector<float> lead = test::singMelody(m.notes, m.singer, s.rate);
        // Cuts long melodies to 5 s but does not pad short ones with silence.
        lead.resize(std::min(lead.size(), static_cast<size_t>(5.0 * s.rate)));
        materials.push_back({m.name, lead, {}, s.rate, s.humanize});
    }

    for (const Material& material : materials)
    {
        SCOPED_TRACE(material.name);
        const double rate = material.rate;
        // The engine is run for its marks, history, lag and longest period; its own audio output
        // is ignored.
        HarmonyEngine engine;
        engine.prepare(rate);
        EngineSettings settings;
        settings.singers = 1;
        settings.humanize = material.humanize;
        engine.applySettings(settings);

        // Roles and character ratios as three engine voices have them by default.
        const struct
        {
            int role;
            double shift;
        } roles[] = {{0, 0.8}, {1, -0.7}, {4, 0.175}};
        std::vector<VoicePair> pairs(3);
        for (size_t v = 0; v < 3; ++v)
        {
            const double ratio = std::pow(2.0, roles[v].shift / 12.0);
            for (HarmonyVoice* voice : {&pairs[v].fast, &pairs[v].reference})
            {
                // Both voices of a pair get the same arguments, so their random draws can agree.
                voice->prepare(rate, static_cast<int>(v));
                voice->configure(roles[v].role, ratio, material.humanize);
            }
        }

        const auto length = static_cast<std::int64_t>(material.lead.size());
        double largest = 0.0;
        int grains = 0, heldSamples = 0;
        for (std::int64_t n = 0; n < length; ++n)
        {
            const auto i = static_cast<size_t>(n);
            float left = material.lead[i], right = left;
            float sideLeft = material.side.empty() ? 0.0f : material.side[i];
            // One sample per call, so that at sample n the voices see just the marks known by
            // then. A larger block would show them marks from its later samples.
            engine.process(&left, &right, material.side.empty() ? nullptr : &sideLeft, nullptr,
                           &left, &right, 1);

            // A third of the way through, the first voice takes a lower character (its grains
            // grow longer and fall due sooner); at two thirds the second is switched off and
            // on again, as the engine does with a voice that fades out.
            if (n == length / 3)
            {
                pairs[0].fast.configure(0, std::pow(2.0, -2.0 / 12.0), material.humanize);
                pairs[0].reference.configure(0, std::pow(2.0, -2.0 / 12.0), material.humanize);
            }
            if (n == 2 * length / 3)
            {
                pairs[1].fast.reset();
                pairs[1].reference.reset();
            }

            for (VoicePair& p : pairs)
            {
                const std::int64_t lastMark = p.reference.lastMarkIndex;
                const double clock = p.reference.nextGrainTime;
                const float a = p.fast.render(n, engine.marks.data(), engine.markCount,
                                              engine.history, engine.lagSamples,
                                              engine.maxPeriodSamples);
                const float b = referenceRender(p.reference, n, engine.marks.data(),
                                                engine.markCount, engine.history,
                                                engine.lagSamples, engine.maxPeriodSamples);
                largest = std::max(largest, std::abs(static_cast<double>(a) - b));
                expectSameState(p.fast, p.reference, n);
                // Stops at the first difference, which would otherwise be reported again at every
                // following sample.
                if (HasFatalFailure())
                    return;
                // Counts changes of mark, so successive grains from the same mark count once.
                grains += p.reference.lastMarkIndex != lastMark ? 1 : 0;
                // A live grain sets fading, so a clock that moved while fading is off was set by a
                // hold or by the voice's first start.
                heldSamples += !p.reference.fading && p.reference.nextGrainTime != clock ? 1 : 0;
            }
        }
        EXPECT_LT(largest, 1.0e-6) << "-120 dBFS";
        // The material exercises both singing and held clocks.
        EXPECT_GT(grains, 600);
        EXPECT_GT(heldSamples, 1000);
    }
}

} // namespace
} // namespace quirelle
