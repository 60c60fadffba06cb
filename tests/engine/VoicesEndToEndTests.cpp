#include "engine/HarmonyEngine.h"
#include "tests/support/Signals.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using namespace quirelle::test;

constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586;

/** One sung note of the lead with the harmonies the voice should sing against it in C major
    (a third above by scale steps, a third below). */
struct LeadNote
{
    int midi;
    int thirdAbove;
    int thirdBelow;
};

// C E G F D C: every interval both ways is a major or a minor third.
const LeadNote phrase[] = {{60, 4, -3}, {64, 3, -4}, {67, 4, -3},
                           {65, 4, -3}, {62, 3, -3}, {60, 4, -3}};
constexpr double leadIn = 0.3; // silence before the phrase, seconds
constexpr double noteLength = 0.7;
constexpr double tailRest = 0.6; // silence after it

struct Render
{
    std::vector<float> lead;
    std::vector<float> residual; // left output minus the dry lead: voice 0 alone
    double voiceLagSamples = 0.0;
    double timingOffset = 0.0;
    double lastPeriod = 0.0;
    int role = -1;
};

/** Runs the lead through an engine at 48 kHz in blocks of 512, mono in, stereo out. */
Render renderThroughEngine(const std::vector<float>& lead, const EngineSettings& settings)
{
    auto engine = std::make_unique<HarmonyEngine>();
    engine->prepare(rate);
    engine->applySettings(settings);

    Render r;
    r.lead = lead;
    r.residual.assign(lead.size(), 0.0f);
    std::vector<float> left(512), right(512);
    for (size_t start = 0; start < lead.size(); start += 512)
    {
        const int count = static_cast<int>(std::min<size_t>(512, lead.size() - start));
        engine->process(lead.data() + start, nullptr, nullptr, nullptr, left.data(), right.data(),
                        count);
        for (int i = 0; i < count; ++i)
            r.residual[start + static_cast<size_t>(i)] =
                left[static_cast<size_t>(i)] - lead[start + static_cast<size_t>(i)];
    }
    const HarmonyVoice& v = engine->voices[0];
    r.voiceLagSamples = v.lagSamples;
    r.timingOffset = v.timingOffset;
    r.lastPeriod = v.lastPeriod;
    r.role = v.role;
    return r;
}

std::vector<Note> phraseNotes()
{
    std::vector<Note> notes{{0.0, leadIn}};
    for (const LeadNote& n : phrase)
        notes.push_back({midiToHz(n.midi), noteLength});
    notes.push_back({0.0, tailRest});
    return notes;
}

/** A sung phrase whose loudness also swells and dips within the notes, so that the voice's
    envelope can be matched against the lead's. */
std::vector<float> swellingLead(const VoiceShape& shape)
{
    std::vector<float> x = sungMelody(phraseNotes(), rate, shape);
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        x[i] *= static_cast<float>(1.0 + 0.35 * std::sin(twoPi * 3.1 * t) +
                                   0.2 * std::sin(twoPi * 7.7 * t + 0.5));
    }
    return x;
}

size_t sampleAt(double seconds) { return static_cast<size_t>(std::lround(seconds * rate)); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

/** Pitch of the residual through the held part of note `k`, as the median of short windows. */
double heldPitch(const std::vector<float>& residual, int k)
{
    const double noteStart = leadIn + noteLength * k;
    std::vector<double> estimates;
    for (double at = noteStart + 0.3; at + 0.045 < noteStart + noteLength; at += 0.04)
    {
        const double hz = estimatePitch(residual, sampleAt(at), 2048, rate);
        if (hz > 0.0)
            estimates.push_back(hz);
    }
    return median(estimates);
}

/** Moving RMS every 8 samples over 5 ms. */
std::vector<double> envelope(const std::vector<float>& x)
{
    std::vector<double> sums(x.size() + 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        sums[i + 1] = sums[i] + static_cast<double>(x[i]) * x[i];
    const size_t half = 120;
    std::vector<double> env;
    for (size_t i = half; i + half < x.size(); i += 8)
        env.push_back(std::sqrt((sums[i + half] - sums[i - half]) / (2 * half)));
    return env;
}

/** Delay in samples of b's envelope behind a's over [from, to) seconds, from the peak of their
    correlation between 0 and 60 ms. */
double envelopeDelay(const std::vector<float>& a, const std::vector<float>& b, double from,
                     double to)
{
    const std::vector<double> ea = envelope(a), eb = envelope(b);
    const size_t begin = sampleAt(from) / 8, end = sampleAt(to) / 8;
    const int maxLag = static_cast<int>(0.06 * rate / 8);
    std::vector<double> score(static_cast<size_t>(maxLag + 1));
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        const double count = static_cast<double>(end - begin);
        for (size_t k = begin; k < end; ++k)
        {
            const double x = ea[k], y = eb[k + static_cast<size_t>(lag)];
            sa += x;
            sb += y;
            saa += x * x;
            sbb += y * y;
            sab += x * y;
        }
        const double cov = sab - sa * sb / count;
        const double den = std::sqrt((saa - sa * sa / count) * (sbb - sb * sb / count));
        score[static_cast<size_t>(lag)] = den > 0.0 ? cov / den : 0.0;
    }
    const auto best =
        static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
    double delta = 0.0;
    if (best > 0 && best < maxLag)
    {
        const double l = score[static_cast<size_t>(best - 1)], c = score[static_cast<size_t>(best)],
                     r = score[static_cast<size_t>(best + 1)];
        const double den = l - 2.0 * c + r;
        if (std::abs(den) > 1e-12)
            delta = std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
    }
    return (best + delta) * 8.0;
}

/** Pitch in Hz that voice 0 should sing against lead note `n`: in "Lock to Grid" the
    equal-tempered target note, otherwise the just third (5/4 or 6/5) from the singer's pitch;
    a double sings the lead's own pitch. */
double expectedVoiceHz(const LeadNote& n, int role, bool lockToGrid)
{
    const int interval = role == 0 ? n.thirdAbove : role == 1 ? n.thirdBelow : 0;
    if (lockToGrid)
        return midiToHz(n.midi + interval);
    const double ratio = std::abs(interval) == 4   ? 5.0 / 4.0
                         : std::abs(interval) == 3 ? 6.0 / 5.0
                                                   : 1.0;
    return interval >= 0 ? midiToHz(n.midi) * ratio : midiToHz(n.midi) / ratio;
}

struct VoiceCase
{
    const char* name;
    int voicing; // voice 0 takes role 0 in "Classic", 1 in "Low Stack", 4 in "Doubles"
    int role;
    int tuning; // 0 Auto (no sidechain: follows the singer), 2 Lock to Grid
    float humanize;
};

class VoicesEndToEnd : public ::testing::TestWithParam<VoiceCase>
{
};

TEST_P(VoicesEndToEnd, OneVoiceSingsItsIntervalBehindTheLeadAndStopsWithIt)
{
    const VoiceCase c = GetParam();
    EngineSettings settings;
    settings.singers = 1;
    settings.voicing = c.voicing;
    settings.key = 0; // C major
    settings.tuning = c.tuning;
    settings.humanize = c.humanize;

    VoiceShape shape;
    shape.vibratoCents = 20.0;
    const Render r = renderThroughEngine(swellingLead(shape), settings);
    ASSERT_EQ(r.role, c.role);

    // Pitch on the held part of every note.
    const bool grid = c.tuning == 2;
    for (int k = 0; k < 6; ++k)
    {
        SCOPED_TRACE(k);
        const double expected = expectedVoiceHz(phrase[k], c.role, grid);
        const double sung = heldPitch(r.residual, k);
        ASSERT_GT(sung, 0.0);
        EXPECT_LT(std::abs(centsBetween(sung, expected)), grid ? 10.0 : 15.0)
            << "sung " << sung << " Hz, expected " << expected << " Hz";
    }

    // Lag of the phrase: the engine's lag (from the lead's pitch floor, 9.8 to 31.7 ms) plus a
    // random offset up to 22 ms (doubles 4 to 30 ms) times humanize.
    const double ms = rate / 1000.0;
    EXPECT_GE(r.voiceLagSamples, 9.8 * ms);
    EXPECT_LE(r.voiceLagSamples, 31.7 * ms);
    const double low = c.role == 4 ? 4.0 : 0.0, high = c.role == 4 ? 30.0 : 22.0;
    EXPECT_GE(r.timingOffset, low * c.humanize * ms - 1e-9);
    EXPECT_LE(r.timingOffset, high * c.humanize * ms + 1e-9);

    // The voice's loudness follows the lead's swells that much later. Each grain copies the
    // lead around the mark nearest to the instant it imitates, so the delay holds to half a
    // lead period (C4: 92 samples), plus 1 ms for the measurement.
    const double phraseEnd = leadIn + noteLength * 6;
    const double delay = envelopeDelay(r.lead, r.residual, leadIn + 0.2, phraseEnd - 0.2);
    EXPECT_NEAR(delay, r.voiceLagSamples + r.timingOffset, 0.5 * rate / midiToHz(60) + ms);

    // Once the lead has stopped, the voice is silent after the lag and six of its periods.
    const size_t silentFrom =
        sampleAt(phraseEnd) +
        static_cast<size_t>(std::ceil(r.voiceLagSamples + r.timingOffset + 6.0 * r.lastPeriod));
    EXPECT_LT(rmsDb(r.residual, silentFrom, silentFrom + sampleAt(0.1)), -100.0);

    // A sane level and no clicks.
    float leadPeak = 0.0f, voicePeak = 0.0f;
    for (size_t i = 0; i < r.lead.size(); ++i)
    {
        leadPeak = std::max(leadPeak, std::abs(r.lead[i]));
        voicePeak = std::max(voicePeak, std::abs(r.residual[i]));
    }
    EXPECT_GT(voicePeak, 0.05f * leadPeak);
    EXPECT_LT(voicePeak, leadPeak);
    EXPECT_LE(largestJump(r.residual, 0, r.residual.size()),
              4.0f * largestJump(r.lead, 0, r.lead.size()));
}

INSTANTIATE_TEST_SUITE_P(SungPhraseInCMajor, VoicesEndToEnd,
                         ::testing::Values(VoiceCase{"ThirdAboveFollowingSinger", 0, 0, 0, 0.0f},
                                           VoiceCase{"ThirdAboveOnGrid", 0, 0, 2, 0.0f},
                                           VoiceCase{"ThirdBelowFollowingSinger", 2, 1, 0, 0.0f},
                                           VoiceCase{"ThirdBelowOnGrid", 2, 1, 2, 0.0f},
                                           VoiceCase{"Double", 3, 4, 0, 0.0f},
                                           VoiceCase{"ThirdAboveOnGridHumanized", 0, 0, 2, 0.6f},
                                           VoiceCase{"ThirdBelowFollowingSingerFullyHumanized", 2,
                                                     1, 0, 1.0f},
                                           VoiceCase{"DoubleFullyHumanized", 3, 4, 0, 1.0f}),
                         [](const ::testing::TestParamInfo<VoiceCase>& param)
                         { return std::string(param.param.name); });

} // namespace
} // namespace quirelle
