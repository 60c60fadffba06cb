#include "SungMelodies.h"

#include "Signals.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quirelle::test
{
namespace
{
constexpr double twoPi = 6.283185307179586;

using Formants = std::array<Resonance, 4>;

// Formants of a male tract; a female tract scales the frequencies.
Formants formantsOf(Vowel v)
{
    switch (v)
    {
    case Vowel::ah:
        return {{{700, 110, 1.0}, {1220, 120, 0.6}, {2600, 160, 0.25}, {3400, 250, 0.1}}};
    case Vowel::oh:
        return {{{500, 90, 1.0}, {860, 110, 0.55}, {2500, 160, 0.15}, {3300, 250, 0.08}}};
    case Vowel::ee:
        return {{{290, 70, 1.0}, {2250, 140, 0.35}, {2900, 180, 0.3}, {3500, 250, 0.15}}};
    case Vowel::oo:
        return {{{330, 70, 1.0}, {870, 100, 0.35}, {2250, 160, 0.1}, {3200, 250, 0.05}}};
    case Vowel::eh:
        return {{{530, 90, 1.0}, {1840, 130, 0.5}, {2480, 160, 0.3}, {3400, 250, 0.1}}};
    }
    return formantsOf(Vowel::ah);
}

// Magnitude of the vocal tract at `hz`: resonators in cascade, each of unit gain at 0 Hz,
// peaking by about its frequency over its bandwidth; `gain` below 1 flattens a resonance.
double tractGain(const Formants& f, double hz)
{
    double g = 1.0;
    for (const Resonance& r : f)
    {
        const double b2 = 0.25 * r.bandwidth * r.bandwidth;
        const double peak = (r.hz * r.hz + b2) / std::sqrt(((hz - r.hz) * (hz - r.hz) + b2) *
                                                           ((hz + r.hz) * (hz + r.hz) + b2));
        g *= std::pow(peak, r.gain);
    }
    return g;
}

Formants blend(const Formants& a, const Formants& b, double w, double scale)
{
    Formants out{};
    for (size_t i = 0; i < out.size(); ++i)
    {
        out[i].hz = scale * (a[i].hz + w * (b[i].hz - a[i].hz));
        out[i].bandwidth = scale * (a[i].bandwidth + w * (b[i].bandwidth - a[i].bandwidth));
        out[i].gain = a[i].gain + w * (b[i].gain - a[i].gain);
    }
    return out;
}

struct Random
{
    std::uint32_t state;
    explicit Random(std::uint32_t seed) : state(seed != 0 ? seed : 1u) {}
    // Uniform in [-1, 1).
    double next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

double midiHz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

/** A small Schroeder room: four damped combs in parallel, two all-passes in series. */
std::vector<float> reverberate(const std::vector<float>& x, double sampleRate, double rt60)
{
    const double combMs[4] = {29.7, 37.1, 41.1, 43.7};
    const double allpassMs[2] = {5.0, 1.7};
    std::vector<double> wet(x.size(), 0.0);
    for (double ms : combMs)
    {
        const auto d = static_cast<size_t>(std::lround(ms * 0.001 * sampleRate));
        const double g = std::pow(10.0, -3.0 * (ms * 0.001) / rt60);
        std::vector<double> line(d, 0.0);
        double damp = 0.0;
        size_t p = 0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double out = line[p];
            damp = 0.7 * out + 0.3 * damp; // high frequencies die sooner
            line[p] = x[i] + g * damp;
            p = (p + 1) % d;
            wet[i] += 0.25 * out;
        }
    }
    for (double ms : allpassMs)
    {
        const auto d = static_cast<size_t>(std::lround(ms * 0.001 * sampleRate));
        std::vector<double> line(d, 0.0);
        size_t p = 0;
        for (double& v : wet)
        {
            const double delayed = line[p];
            const double in = v + 0.7 * delayed;
            line[p] = in;
            v = delayed - 0.7 * in;
            p = (p + 1) % d;
        }
    }
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<float>(wet[i]);
    return out;
}

double energy(const std::vector<float>& x)
{
    double s = 0.0;
    for (float v : x)
        s += static_cast<double>(v) * v;
    return s;
}
} // namespace

std::vector<int> sungNoteAt(const std::vector<SungNote>& notes, double sampleRate)
{
    std::vector<int> midi;
    for (const SungNote& n : notes)
        midi.insert(midi.end(), static_cast<size_t>(std::lround(n.seconds * sampleRate)), n.midi);
    return midi;
}

std::vector<float> singMelody(const std::vector<SungNote>& notes, const Singer& s,
                              double sampleRate)
{
    size_t total = 0;
    for (const SungNote& n : notes)
        total += static_cast<size_t>(std::lround(n.seconds * sampleRate));
    std::vector<float> x(total, 0.0f);
    Random random(s.seed);

    double cyclePhase = 0.0; // in cycles of the fundamental
    double periodFactor = 1.0, cycleGain = 1.0;
    long cycle = 0;
    size_t at = 0;
    for (size_t k = 0; k < notes.size(); ++k)
    {
        const SungNote& note = notes[k];
        const auto length = static_cast<size_t>(std::lround(note.seconds * sampleRate));
        if (note.midi <= 0)
        {
            at += length;
            cyclePhase = 0.0;
            continue;
        }
        const bool legatoIn = k > 0 && notes[k - 1].midi > 0;
        const bool phraseEnd = k + 1 == notes.size() || notes[k + 1].midi <= 0;
        const double hz = midiHz(note.midi);
        const double fromCents = legatoIn ? 100.0 * (notes[k - 1].midi - note.midi) : 0.0;
        const Formants a = formantsOf(note.vowel), b = formantsOf(note.vowelTo);
        const double seconds = static_cast<double>(length) / sampleRate;

        for (size_t i = 0; i < length; ++i)
        {
            const double t = static_cast<double>(i) / sampleRate;
            double cents = 0.0;
            if (legatoIn && t < s.glideSeconds)
                cents += fromCents * (0.5 + 0.5 * std::cos(3.141592653589793 * t / s.glideSeconds));
            if (t > s.vibratoDelay)
                cents += std::min(1.0, (t - s.vibratoDelay) / 0.2) * s.vibratoCents *
                         std::sin(twoPi * s.vibratoHz * (t - s.vibratoDelay));

            double envelope = 1.0;
            if (!legatoIn)
                envelope = std::min(1.0, t / s.attackSeconds);
            double release = 0.0; // 0 .. 1 through the release of a phrase's last note
            if (phraseEnd && seconds - t < s.releaseSeconds)
            {
                release = 1.0 - (seconds - t) / s.releaseSeconds;
                envelope *= 1.0 - release;
                cents -= s.releaseFallCents * release * release;
            }

            const double f0 = hz * std::pow(2.0, cents / 1200.0) * periodFactor;
            cyclePhase += f0 / sampleRate;
            if (cyclePhase >= 1.0)
            {
                // A new glottal cycle: its own small period and amplitude deviations, and
                // during a creaky release every second cycle comes out softer.
                cyclePhase -= 1.0;
                ++cycle;
                periodFactor = 1.0 + s.jitter * std::sqrt(3.0) * random.next();
                cycleGain = 1.0 + s.shimmer * std::sqrt(3.0) * random.next();
                if ((cycle & 1) != 0)
                    cycleGain *= 1.0 - s.endCreak * release;
            }

            const double w =
                note.vowel == note.vowelTo ? 0.0 : std::clamp((t / seconds - 0.4) / 0.3, 0.0, 1.0);
            const Formants f = blend(a, b, w, s.formantScale);
            double y = 0.0;
            for (int h = 1; h <= 40 && h * f0 < 0.45 * sampleRate; ++h)
            {
                double source = std::pow(static_cast<double>(h), std::log2(s.tiltPerOctave));
                if (h == 1)
                    source *= s.fundamentalGain;
                y += source * tractGain(f, h * f0) * std::sin(twoPi * h * cyclePhase);
            }
            const double noise = random.next() * s.breath;
            x[at + i] = static_cast<float>((y * cycleGain + noise) * envelope);
        }
        at += length;
    }

    if (s.roomSeconds > 0.0 && s.roomMix > 0.0)
    {
        const std::vector<float> wet = reverberate(x, sampleRate, s.roomSeconds);
        const double scale = s.roomMix * std::sqrt(energy(x) / std::max(energy(wet), 1e-30));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += static_cast<float>(scale * wet[i]);
    }

    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    if (peak > 0.0f)
        for (float& v : x)
            v *= s.amplitude / peak;
    return x;
}

std::vector<TestMelody> testMelodies()
{
    using V = Vowel;
    std::vector<TestMelody> m;

    {
        // An alto's "ah": F4's second harmonic sits on the 700 Hz formant, and every phrase
        // starts there.
        TestMelody t{"alto ah, F4 second harmonic on the formant", {}, {}, 5};
        t.notes = {{0, 0.3},  {65, 0.6}, {67, 0.4}, {69, 0.6}, {65, 0.8}, {0, 0.35}, {65, 0.5},
                   {72, 0.5}, {69, 0.5}, {70, 0.4}, {67, 0.5}, {65, 1.0}, {0, 0.4}};
        t.singer.formantScale = 1.0;
        t.singer.tiltPerOctave = 0.45;
        t.singer.fundamentalGain = 0.5f;
        t.singer.seed = 11;
        m.push_back(t);
    }
    {
        // A tenor's low notes with a weak fundamental on "oh" and "ah".
        TestMelody t{"low tenor, weak fundamental", {}, {}, 9 + 12};
        t.notes = {{0, 0.3},         {45, 0.9, V::oh}, {48, 0.6, V::ah}, {47, 0.6, V::oh},
                   {45, 1.2, V::ah}, {0, 0.3},         {52, 0.6, V::ah}, {50, 0.6, V::oh},
                   {48, 0.6, V::ah}, {47, 0.5, V::ah}, {45, 1.4, V::oh}, {0, 0.4}};
        t.singer.fundamentalGain = 0.12f;
        t.singer.tiltPerOctave = 0.6;
        t.singer.vibratoCents = 25.0;
        t.singer.jitter = 0.004;
        t.singer.shimmer = 0.04;
        t.singer.seed = 12;
        m.push_back(t);
    }
    {
        // An alto in a reverberant room: the previous note rings under the next.
        TestMelody t{"alto in a room", {}, {}, 7};
        t.notes = {{0, 0.3},  {67, 0.5}, {71, 0.5}, {74, 0.7}, {62, 0.6}, {0, 0.15}, {67, 0.5},
                   {66, 0.4}, {64, 0.4}, {62, 0.5}, {59, 0.5}, {67, 1.2}, {0, 0.8}};
        t.singer.formantScale = 1.12;
        t.singer.tiltPerOctave = 0.45;
        t.singer.fundamentalGain = 0.6f;
        t.singer.roomSeconds = 1.2;
        t.singer.roomMix = 0.4;
        t.singer.seed = 13;
        m.push_back(t);
    }
    {
        // Long held notes with a wide, slow vibrato, down into a baritone's low range.
        TestMelody t{"held notes, wide vibrato", {}, {}, 2};
        t.notes = {{0, 0.3}, {57, 2.4}, {54, 2.2}, {50, 2.8, V::ah, V::oh}, {0, 0.4}};
        t.singer.vibratoCents = 50.0;
        t.singer.vibratoHz = 4.8;
        t.singer.vibratoDelay = 0.4;
        t.singer.fundamentalGain = 0.4f;
        t.singer.jitter = 0.003;
        t.singer.shimmer = 0.05;
        t.singer.seed = 14;
        m.push_back(t);
    }
    {
        // Short phrases, each ending in a falling, creaky release.
        TestMelody t{"phrase ends, falls and creak", {}, {}, 0};
        t.notes = {{0, 0.3},  {60, 0.4}, {64, 0.4}, {67, 0.7}, {0, 0.3},  {69, 0.4},
                   {67, 0.4}, {64, 0.8}, {0, 0.3},  {62, 0.4}, {60, 0.9}, {0, 0.5}};
        t.singer.releaseSeconds = 0.3;
        t.singer.releaseFallCents = 250.0;
        t.singer.endCreak = 0.6;
        t.singer.breath = 0.03f;
        t.singer.fundamentalGain = 0.5f;
        t.singer.seed = 15;
        m.push_back(t);
    }
    {
        // A high female voice: second harmonic on a raised first formant, jitter, shimmer and
        // breath.
        TestMelody t{"female, high and breathy", {}, {}, 4};
        t.notes = {{0, 0.3},         {68, 0.6, V::ah}, {71, 0.5, V::ah}, {73, 0.6, V::eh},
                   {76, 0.9, V::ah}, {0, 0.25},        {75, 0.5, V::ah}, {73, 0.5, V::oh},
                   {71, 0.5, V::ah}, {68, 1.1, V::ah}, {0, 0.5}};
        t.singer.formantScale = 1.2;
        t.singer.tiltPerOctave = 0.4;
        t.singer.fundamentalGain = 0.45f;
        t.singer.jitter = 0.006;
        t.singer.shimmer = 0.08;
        t.singer.breath = 0.04f;
        t.singer.releaseFallCents = 150.0;
        t.singer.releaseSeconds = 0.2;
        t.singer.seed = 16;
        m.push_back(t);
    }
    {
        // Vowels changing within notes, quick notes and leaps, as synthesised singing does.
        TestMelody t{"vowel changes and leaps", {}, {}, 12 + 2};
        t.notes = {{0, 0.3},
                   {62, 0.45, V::ee, V::ah},
                   {69, 0.45, V::oo, V::ah},
                   {65, 0.3, V::ah, V::ee},
                   {64, 0.3, V::eh, V::oh},
                   {61, 0.6, V::ah, V::oo},
                   {62, 0.9, V::oh, V::ah},
                   {0, 0.2},
                   {57, 0.4, V::ah, V::eh},
                   {69, 0.4, V::eh, V::ah},
                   {74, 0.5, V::ah, V::oh},
                   {62, 1.0, V::oo, V::ah},
                   {0, 0.4}};
        t.singer.vibratoCents = 15.0;
        t.singer.glideSeconds = 0.03;
        t.singer.attackSeconds = 0.02;
        t.singer.fundamentalGain = 0.7f;
        t.singer.seed = 17;
        m.push_back(t);
    }
    {
        // A tenor in a room on weak-fundamental low notes, a phrase end ringing on.
        TestMelody t{"tenor in a room, low notes", {}, {}, 7 + 12};
        t.notes = {{0, 0.3}, {55, 0.6}, {50, 0.6}, {51, 0.6}, {53, 0.5}, {55, 1.0},
                   {0, 0.2}, {58, 0.5}, {55, 0.5}, {50, 1.2}, {0, 0.8}};
        t.singer.fundamentalGain = 0.2f;
        t.singer.roomSeconds = 1.0;
        t.singer.roomMix = 0.35;
        t.singer.releaseFallCents = 120.0;
        t.singer.releaseSeconds = 0.2;
        t.singer.endCreak = 0.4;
        t.singer.jitter = 0.003;
        t.singer.seed = 18;
        m.push_back(t);
    }
    return m;
}

namespace
{
// Pitch within 150 cents of `expectedHz` around `centre`, for held-note accuracy.
double finePitch(const std::vector<float>& x, std::size_t centre, double expectedHz,
                 double sampleRate)
{
    const double lag = sampleRate / expectedHz;
    const auto length = static_cast<size_t>(std::max(0.03 * sampleRate, 2.0 * lag));
    if (centre < length / 2)
        return 0.0;
    return periodPitch(x, centre - length / 2, length,
                           static_cast<int>(std::floor(lag * 0.917)),
                           static_cast<int>(std::ceil(lag * 1.091)), sampleRate);
}
// Whether x around `centre` sings 600 cents or more away from every candidate pitch, judged
// by its normalised autocorrelation r against r at the candidates' periods (within 100 cents,
// or at any period within 600 cents that is not twice a shorter one the voice repeats at).
// Lower: x repeats clearly better at two or three times a candidate's period (a voice that
// repeats only every two of its periods), and not about as well at a half, third or quarter
// of that lag within 600 cents of a candidate: a pitch a fifth or a fourth above a candidate
// also repeats at two or three of its periods, as a voice gliding between two notes an octave
// apart does halfway. Higher: x repeats about as well at half a candidate's period and at one
// and a half of it, or at a third and two thirds of it, where that shorter period lies 600
// cents or more from every candidate (half the lower note's period is the upper note's own
// when the notes are an octave apart); a voice whose second or third harmonic is strong
// repeats well at half or a third of its period, but not at those odd multiples.
// With `slack`, every comparison is eased by that much: whether x comes that close to
// repeating off pitch.
bool repeatsOffPitch(const std::vector<float>& x, std::size_t centre, const double* candidates,
                     int count, double sampleRate, double slack = 0.0)
{
    double longest = 0.0;
    for (int k = 0; k < count; ++k)
        longest = std::max(longest, sampleRate / candidates[k]);
    const int maxLag = static_cast<int>(std::ceil(longest * 3.3));
    const auto length = static_cast<size_t>(std::max(0.03 * sampleRate, 2.0 * longest));
    if (centre < length / 2)
        return false;
    const size_t begin = centre - length / 2;
    if (begin + length + static_cast<size_t>(maxLag) + 2 > x.size())
        return false;

    // r is computed only at the lags asked for, once each.
    std::vector<double> r(static_cast<size_t>(maxLag + 1), 2.0);
    double xx = 0.0;
    for (size_t i = begin; i < begin + length; ++i)
        xx += static_cast<double>(x[i]) * x[i];
    auto at = [&](int lag)
    {
        double& v = r[static_cast<size_t>(lag)];
        if (v > 1.5)
        {
            double xy = 0.0, yy = 0.0;
            for (size_t i = begin; i < begin + length; ++i)
            {
                const double b = x[i + static_cast<size_t>(lag)];
                xy += x[i] * b;
                yy += b * b;
            }
            v = xx * yy > 1e-24 ? xy / std::sqrt(xx * yy) : 0.0;
        }
        return v;
    };
    // Best r within `tolerance` (relative) of a lag.
    auto near = [&](double lag, double tolerance)
    {
        const int from = std::max(2, static_cast<int>(std::floor(lag * (1.0 - tolerance))));
        const int to = std::min(maxLag, static_cast<int>(std::ceil(lag * (1.0 + tolerance))));
        double best = -1.0;
        for (int l = from; l <= to; ++l)
            best = std::max(best, at(l));
        return best;
    };

    // Whether a period lies within 600 cents of a candidate's.
    auto nearCandidate = [&](double lag)
    {
        for (int k = 0; k < count; ++k)
        {
            const double ratio = lag * candidates[k] / sampleRate;
            if (ratio > 0.7072 && ratio < 1.414)
                return true;
        }
        return false;
    };

    // How well x repeats at a candidate's period, or at any period within 600 cents of one
    // that is not two of a shorter period (a voice following a falling release, or a third
    // away from its note, repeats there and nowhere near the candidates' own periods).
    double inside = -1.0;
    for (int k = 0; k < count; ++k)
    {
        const double lag = sampleRate / candidates[k];
        inside = std::max(inside, near(lag, 0.06));
        const int from = std::max(4, static_cast<int>(std::ceil(lag / 1.414)));
        const int to = std::min(maxLag, static_cast<int>(std::floor(lag * 1.414)));
        for (int l = from; l <= to; ++l)
            if (at(l) > inside && near(l / 2.0, 0.03) < at(l) - 0.05)
                inside = at(l);
    }
    double longer = -1.0;
    for (int k = 0; k < count; ++k)
        for (double multiple : {2.0, 3.0})
        {
            const double lag = multiple * sampleRate / candidates[k];
            if (lag <= 1.42 * longest)
                continue;
            const double repeat = near(lag, 0.03);
            bool shorter = false;
            for (double part : {2.0, 3.0, 4.0})
                shorter = shorter ||
                          (nearCandidate(lag / part) && near(lag / part, 0.03) > repeat - 0.05);
            if (!shorter)
                longer = std::max(longer, repeat);
        }
    if (std::max(inside, longer) < 0.5)
        return false; // nothing periodic to judge
    if (longer > inside + 0.15 - slack)
        return true;
    for (int k = 0; k < count; ++k)
    {
        const double lag = sampleRate / candidates[k];
        if (!nearCandidate(lag / 2.0) && near(lag / 2.0, 0.03) > inside - 0.03 - slack &&
            near(1.5 * lag, 0.03) > inside - 0.05 - slack)
            return true;
        if (!nearCandidate(lag / 3.0) && near(lag / 3.0, 0.03) > inside - 0.03 - slack &&
            near(2.0 * lag / 3.0, 0.03) > inside - 0.05 - slack &&
            near(4.0 * lag / 3.0, 0.03) > inside - 0.05 - slack)
            return true;
    }
    return false;
}

/** x low-passed (a windowed sinc at 0.4 of the lower rate) and every d-th sample taken. */
std::vector<float> decimatedForOctaves(const std::vector<float>& x, int d)
{
    std::vector<float> low;
    const int half = 16 * d;
    const double cutoff = 0.4 / d; // of the full rate
    std::vector<double> taps(static_cast<size_t>(2 * half + 1));
    double sum = 0.0;
    for (int k = -half; k <= half; ++k)
    {
        const double sinc =
            k == 0 ? 2.0 * cutoff : std::sin(twoPi * cutoff * k) / (3.141592653589793 * k);
        const double w = 0.42 + 0.5 * std::cos(3.141592653589793 * k / half) +
                         0.08 * std::cos(twoPi * k / half);
        taps[static_cast<size_t>(k + half)] = sinc * w;
        sum += sinc * w;
    }
    for (size_t i = 0; i < x.size(); i += static_cast<size_t>(d))
    {
        double y = 0.0;
        for (int k = -half; k <= half; ++k)
        {
            const auto j = static_cast<std::int64_t>(i) + k;
            if (j >= 0 && j < static_cast<std::int64_t>(x.size()))
                y += taps[static_cast<size_t>(k + half)] * x[static_cast<size_t>(j)];
        }
        low.push_back(static_cast<float>(y / sum));
    }
    return low;
}
} // namespace

double pitchNear(const std::vector<float>& x, std::size_t centre, double expectedHz,
                 double sampleRate)
{
    const double lag = sampleRate / expectedHz;
    const auto length = static_cast<size_t>(std::max(0.03 * sampleRate, 2.0 * lag));
    if (centre < length / 2)
        return 0.0;
    return periodPitch(x, centre - length / 2, length,
                           std::max(2, static_cast<int>(std::floor(lag / 4.0))),
                           static_cast<int>(std::ceil(lag * 3.0)), sampleRate);
}

VoiceAccuracy measureVoice(const std::vector<float>& voice, const std::vector<double>& intendedHz,
                           double sampleRate, double maxDelaySeconds,
                           const std::vector<float>* copiedLead)
{
    VoiceAccuracy a;
    for (double hz : intendedHz)
        if (hz > 0.0)
            a.sungSeconds += 1.0 / sampleRate;

    // Octave decisions on a copy at about 12 kHz.
    const int d = std::max(1, static_cast<int>(std::lround(sampleRate / 12000.0)));
    const double rate = sampleRate / d;
    const std::vector<float> low = decimatedForOctaves(voice, d);
    const std::vector<float> leadLow =
        copiedLead != nullptr ? decimatedForOctaves(*copiedLead, d) : std::vector<float>{};

    // Loudness gate: windows more than 40 dB below the loudest are not judged.
    const auto hop = static_cast<size_t>(std::lround(0.005 * rate));
    const auto gateHalf = static_cast<size_t>(std::lround(0.01 * rate));
    std::vector<double> level;
    double loudest = 0.0;
    for (size_t c = 0; c < low.size(); c += hop)
    {
        double s = 0.0;
        const size_t from = c > gateHalf ? c - gateHalf : 0,
                     to = std::min(low.size(), c + gateHalf);
        for (size_t i = from; i < to; ++i)
            s += static_cast<double>(low[i]) * low[i];
        level.push_back(std::sqrt(s / std::max<size_t>(1, to - from)));
        loudest = std::max(loudest, level.back());
    }

    // The last pitch intended at or before each input sample, so that a voice still ringing
    // after the lead's last note is judged against that note.
    std::vector<double> lastIntended(intendedHz.size(), 0.0);
    for (size_t i = 0; i < intendedHz.size(); ++i)
        lastIntended[i] = intendedHz[i] > 0.0 ? intendedHz[i] : (i > 0 ? lastIntended[i - 1] : 0.0);

    const auto delay = static_cast<size_t>(maxDelaySeconds * sampleRate);
    const auto settle = static_cast<size_t>(0.3 * sampleRate);

    // A voice that copies the lead (a double) sounds as the lead does. Where the lead itself,
    // at some moment within the delay before, repeats off every note or comes within 0.02 of
    // it in each comparison (a voice whose second harmonic has all but taken over, as in a
    // room once the fundamental of a fading note has died away), the copy is not judged: a
    // copy a shade cleaner than the lead crosses the line the lead sits on.
    const auto lowDelay = static_cast<size_t>(maxDelaySeconds * rate);
    const auto leadNearlyOff = [&](size_t c, const double* candidates, int count) {
        if (copiedLead == nullptr)
            return false;
        for (size_t back = 0; back <= lowDelay && back <= c; back += hop)
            if (repeatsOffPitch(leadLow, c - back, candidates, count, rate, 0.02))
                return true;
        return false;
    };
    const auto step = static_cast<size_t>(0.001 * sampleRate);
    double run = 0.0;
    std::vector<double> held;
    for (size_t w = 0; w < level.size(); ++w)
    {
        const size_t c = w * hop;                    // at the low rate
        const size_t n = c * static_cast<size_t>(d); // at the full rate
        if (n >= intendedHz.size() || level[w] < loudest * 0.01)
        {
            run = 0.0;
            continue;
        }

        // The notes the voice may be on: everything intended within the delay before now.
        double candidates[64];
        int count = 0;
        bool constant = true;
        const size_t from = n > delay + settle ? n - delay - settle : 0;
        for (size_t i = n > delay ? n - delay : 0; i <= n && count < 64; i += step)
        {
            const double hz = intendedHz[i] > 0.0 ? intendedHz[i] : lastIntended[i];
            if (hz > 0.0 && (count == 0 || candidates[count - 1] != hz))
                candidates[count++] = hz;
        }
        for (size_t i = from; i <= n && constant; i += step)
            constant = intendedHz[i] > 0.0 && intendedHz[i] == intendedHz[n];
        if (count == 0)
        {
            run = 0.0;
            continue;
        }

        if (repeatsOffPitch(low, c, candidates, count, rate) &&
            !leadNearlyOff(c, candidates, count))
        {
            if (run == 0.0)
            {
                a.offSpanStarts.push_back(static_cast<double>(n) / sampleRate);
                a.offSpanMs.push_back(0.0);
            }
            a.offSeconds += 0.005;
            run += 5.0;
            a.offSpanMs.back() = run;
            a.longestOffMs = std::max(a.longestOffMs, run);
            continue;
        }
        run = 0.0;

        // Held notes: a fine measurement at the full rate near the intended pitch.
        if (constant && n > delay + settle)
        {
            const double fine = finePitch(voice, n, intendedHz[n], sampleRate);
            if (fine > 0.0)
            {
                const double cents = 1200.0 * std::log2(fine / intendedHz[n]);
                if (std::fabs(cents) < 300.0)
                    held.push_back(std::fabs(cents));
            }
        }
    }
    if (!held.empty())
    {
        std::nth_element(held.begin(), held.begin() + static_cast<long>(held.size() / 2),
                         held.end());
        a.heldMedianCents = held[held.size() / 2];
    }
    a.heldWindows = static_cast<int>(held.size());
    return a;
}

} // namespace quirelle::test
