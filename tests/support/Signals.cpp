/*
 * Synthesises repeatable test audio and measures audio buffers. The sung voice is built in two
 * stages: notes become a pitch for each sample, with zero marking silence, and that track then
 * drives an envelope, a running phase and a sum of vowel-weighted harmonics. Random values come
 * from one integer generator whose state the caller holds locally, so no mutable state is shared
 * and a seed repeats its output. Tonal generators other than the plain sine scale the finished
 * buffer to the requested peak. Pitch limits in Hz are turned into lags for a single
 * autocorrelation search, where 0 means no pitch.
 */
#include "Signals.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quirelle::test
{
namespace
{
constexpr double twoPi = 6.283185307179586;

struct Formant
{
    double hz, bandwidth, gain;
};

// An open "ah" vowel.
constexpr Formant vowel[3] = {{700.0, 130.0, 1.0}, {1220.0, 150.0, 0.6}, {2600.0, 200.0, 0.25}};

// Each formant adds a bell that falls to half its gain at half a bandwidth from its centre: at 765
// Hz, x is 1 for the 700 Hz formant, which then adds 0.5. The 0.08 floor keeps harmonics between
// and above the formants from vanishing.
double formantGain(double hz)
{
    double g = 0.08;
    for (const auto& f : vowel)
    {
        const double x = (hz - f.hz) / (0.5 * f.bandwidth);
        g += f.gain / (1.0 + x * x);
    }
    return g;
}

// One xorshift step. Zero maps to zero for ever, so callers replace a zero seed with 1.
std::uint32_t nextState(std::uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void normalisePeak(std::vector<float>& x, float amplitude)
{
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    // A silent buffer stays as it is, which avoids dividing by zero.
    if (peak > 0.0f)
        for (float& v : x)
            v *= amplitude / peak;
}
} // namespace

std::vector<float> sine(double frequencyHz, double sampleRate, int numSamples, float amplitude,
                        double phase)
{
    std::vector<float> x(static_cast<size_t>(numSamples));
    for (int i = 0; i < numSamples; ++i)
        x[static_cast<size_t>(i)] =
            amplitude * static_cast<float>(std::sin(twoPi * frequencyHz * i / sampleRate + phase));
    return x;
}

std::vector<float> harmonicTone(double frequencyHz, double sampleRate, int numSamples,
                                int harmonics, float amplitude, float fundamentalGain)
{
    std::vector<float> x(static_cast<size_t>(numSamples), 0.0f);
    // Harmonics stop at 0.45 of the sample rate, a little below Nyquist, so none alias. At 48 kHz
    // the limit is 21600 Hz, so a 2000 Hz tone gets at most 10.
    for (int k = 1; k <= harmonics && k * frequencyHz < 0.45 * sampleRate; ++k)
    {
        const double a = (k == 1 ? fundamentalGain : 1.0f) / k;
        for (int i = 0; i < numSamples; ++i)
            x[static_cast<size_t>(i)] +=
                static_cast<float>(a * std::sin(twoPi * k * frequencyHz * i / sampleRate));
    }
    normalisePeak(x, amplitude);
    return x;
}

std::vector<double> sungMelodyPitch(const std::vector<Note>& notes, double sampleRate,
                                    const VoiceShape& shape)
{
    std::vector<double> pitch;
    double previousHz = 0.0;
    for (const Note& note : notes)
    {
        const int length = static_cast<int>(std::lround(note.seconds * sampleRate));
        for (int i = 0; i < length; ++i)
        {
            // A rest still emits one zero per sample, which keeps the track aligned with the audio
            // and marks silence for sungMelody().
            if (note.frequencyHz <= 0.0)
            {
                pitch.push_back(0.0);
                continue;
            }
            const double t = i / sampleRate;
            double cents = 0.0;
            if (previousHz > 0.0 && t < shape.glideSeconds)
            {
                // Glide in from the previous note, eased at both ends.
                const double from = 1200.0 * std::log2(previousHz / note.frequencyHz);
                // The weight falls from 1 to 0 over the glide, so the note starts exactly at the
                // old pitch. From 220 to 440 Hz, `from` is -1200 cents; halfway through, -600
                // cents remain, giving about 311 Hz.
                const double w = 0.5 + 0.5 * std::cos(3.141592653589793 * t / shape.glideSeconds);
                cents = from * w;
            }
            if (t > shape.vibratoDelay)
            {
                // The vibrato sine starts at zero phase and its depth grows over 0.2 s, so the
                // pitch does not step when it sets in.
                const double fade = std::min(1.0, (t - shape.vibratoDelay) / 0.2);
                cents += fade * shape.vibratoCents *
                         std::sin(twoPi * shape.vibratoHz * (t - shape.vibratoDelay));
            }
            pitch.push_back(note.frequencyHz * std::pow(2.0, cents / 1200.0));
        }
        // A rest stores 0 here, so the note after it starts on its own pitch without a glide.
        previousHz = note.frequencyHz;
    }
    return pitch;
}

std::vector<float> sungMelody(const std::vector<Note>& notes, double sampleRate,
                              const VoiceShape& shape)
{
    const std::vector<double> pitch = sungMelodyPitch(notes, sampleRate, shape);
    std::vector<float> x(pitch.size(), 0.0f);

    // Envelope: attack after silence, release before silence, legato between notes.
    std::vector<float> envelope(pitch.size(), 0.0f);
    {
        size_t start = 0;
        while (start < pitch.size())
        {
            if (pitch[start] <= 0.0)
            {
                ++start;
                continue;
            }
            size_t end = start;
            // The run spans every sounding sample up to the next rest, so several notes share one
            // attack and one release.
            while (end < pitch.size() && pitch[end] > 0.0)
                ++end;
            const double attack = shape.attackSeconds * sampleRate;
            const double release = shape.releaseSeconds * sampleRate;
            for (size_t i = start; i < end; ++i)
            {
                const double fromStart = static_cast<double>(i - start);
                const double toEnd = static_cast<double>(end - i);
                // The lowest of the three wins, so a run shorter than attack plus release peaks
                // below 1 instead of jumping. The floors of one sample prevent division by zero
                // when a time is 0.
                envelope[i] = static_cast<float>(
                    std::min({1.0, fromStart / std::max(1.0, attack), toEnd / std::max(1.0, release)}));
            }
            start = end;
        }
    }

    double phase = 0.0;
    std::uint32_t state = shape.seed != 0 ? shape.seed : 1u;
    for (size_t i = 0; i < pitch.size(); ++i)
    {
        const double f0 = pitch[i];
        if (f0 <= 0.0)
        {
            phase = 0.0;
            continue;
        }
        // Phase is accumulated from the momentary pitch, so glides and vibrato bend the wave
        // without clicks. Subtracting a whole turn leaves sin(k * phase) unchanged because k is an
        // integer.
        phase += twoPi * f0 / sampleRate;
        if (phase > twoPi)
            phase -= twoPi;
        double y = 0.0;
        for (int k = 1; k <= 40 && k * f0 < 0.45 * sampleRate; ++k)
            y += formantGain(k * f0) / (k * 0.6 + 0.4) * std::sin(k * phase);
        state = nextState(state);
        // The top 24 bits of the state give a value in [0, 1), which is stretched to [-1, 1). The
        // generator does not advance during rests.
        const double noise = (static_cast<double>(state >> 8) / 16777216.0) * 2.0 - 1.0;
        x[i] = static_cast<float>((y * 0.35 + noise * shape.noiseLevel) * envelope[i]);
    }
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    if (peak > 0.0f)
        for (float& v : x)
            v *= shape.amplitude / peak;
    return x;
}

std::vector<float> whiteNoise(int numSamples, float amplitude, std::uint32_t seed)
{
    std::vector<float> x(static_cast<size_t>(numSamples));
    std::uint32_t state = seed != 0 ? seed : 1u;
    for (float& v : x)
    {
        state = nextState(state);
        v = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

std::vector<float> glide(double fromHz, double toHz, double sampleRate, int numSamples,
                         int harmonics, float amplitude)
{
    std::vector<float> x(static_cast<size_t>(numSamples), 0.0f);
    double phase = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        // Equal times cover equal pitch ratios: from 100 to 400 Hz the midpoint is 200 Hz. The
        // last sample stops just short of `toHz`.
        const double f = fromHz * std::pow(toHz / fromHz, static_cast<double>(i) / numSamples);
        phase += twoPi * f / sampleRate;
        double y = 0.0;
        for (int k = 1; k <= harmonics && k * f < 0.45 * sampleRate; ++k)
            y += std::sin(k * phase) / k;
        x[static_cast<size_t>(i)] = static_cast<float>(y);
    }
    normalisePeak(x, amplitude);
    return x;
}

double midiToHz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

double centsBetween(double frequency, double reference)
{
    return 1200.0 * std::log2(frequency / reference);
}

double rmsDb(const std::vector<float>& x, std::size_t begin, std::size_t end)
{
    // An end past the buffer is clipped. An empty range and practical silence both give -300
    // instead of the logarithm of zero.
    end = std::min(end, x.size());
    if (end <= begin)
        return -300.0;
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    const double rms = std::sqrt(sum / static_cast<double>(end - begin));
    return rms > 1e-15 ? 20.0 * std::log10(rms) : -300.0;
}

float largestJump(const std::vector<float>& x, std::size_t begin, std::size_t end)
{
    end = std::min(end, x.size());
    float jump = 0.0f;
    // Starting at begin + 1 leaves out the step into the range from the sample before it; fewer
    // than two samples give 0.
    for (size_t i = begin + 1; i < end; ++i)
        jump = std::max(jump, std::fabs(x[i] - x[i - 1]));
    return jump;
}

double estimatePitch(const std::vector<float>& x, std::size_t begin, std::size_t length,
                     double sampleRate, double minHz, double maxHz)
{
    // Rounding outwards keeps both limits inside the search. At 48 kHz, 60 to 1200 Hz becomes lags
    // 40 to 800, so the buffer must reach at least 802 samples past the window.
    return periodPitch(x, begin, length, static_cast<int>(std::floor(sampleRate / maxHz)),
                       static_cast<int>(std::ceil(sampleRate / minHz)), sampleRate);
}

double periodPitch(const std::vector<float>& x, std::size_t begin, std::size_t length,
                   int minLag, int maxLag, double sampleRate)
{
    // The window is also read shifted by up to maxLag + 1, so a buffer too short for that returns
    // 0 rather than reading past its end.
    if (begin + length + static_cast<size_t>(maxLag) + 2 > x.size() || minLag < 2)
        return 0.0;

    // Normalised autocorrelation r(lag) over a fixed window.
    std::vector<double> r(static_cast<size_t>(maxLag + 2), 0.0);
    double xx = 0.0;
    for (size_t i = begin; i < begin + length; ++i)
        xx += static_cast<double>(x[i]) * x[i];
    // One extra lag on each side gives the peak test and the parabola their neighbours at the
    // limits. The energy yy is summed afresh for each lag, so a change of level along the signal
    // does not favour some lags.
    for (int lag = minLag - 1; lag <= maxLag + 1; ++lag)
    {
        double xy = 0.0, yy = 0.0;
        for (size_t i = begin; i < begin + length; ++i)
        {
            const double a = x[i], b = x[i + static_cast<size_t>(lag)];
            xy += a * b;
            yy += b * b;
        }
        r[static_cast<size_t>(lag)] = xx * yy > 1e-20 ? xy / std::sqrt(xx * yy) : 0.0;
    }

    // The first local maximum within 3 % of the global maximum: the shortest period that
    // explains the signal, so harmonics at multiples of the lag do not win.
    double best = -1.0;
    for (int lag = minLag; lag <= maxLag; ++lag)
        best = std::max(best, r[static_cast<size_t>(lag)]);
    // A best correlation below 0.5 counts as unpitched.
    if (best < 0.5)
        return 0.0;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        const double c = r[static_cast<size_t>(lag)];
        if (c >= best * 0.97 && c >= r[static_cast<size_t>(lag - 1)] &&
            c >= r[static_cast<size_t>(lag + 1)])
        {
            const double a = r[static_cast<size_t>(lag - 1)], b = r[static_cast<size_t>(lag + 1)];
            // A parabola through the three points places the peak between lags. With a = 0.90, c =
            // 0.98 and b = 0.94, den is -0.12 and delta about 0.17, so lag 240 at 48 kHz reads
            // 199.86 Hz instead of 200.
            const double den = a - 2.0 * c + b;
            const double delta = std::fabs(den) > 1e-12 ? 0.5 * (a - b) / den : 0.0;
            return sampleRate / (lag + std::clamp(delta, -0.5, 0.5));
        }
    }
    // Reached when r is still rising at a search limit and no lag near the maximum is a local
    // peak.
    return 0.0;
}

PianoChord triadVoicing(int rootMidi, bool minor, int inversion, bool bassRoot, double seconds)
{
    PianoChord chord{{rootMidi, rootMidi + (minor ? 3 : 4), rootMidi + 7}, seconds};
    // Each inversion lifts the next lowest note an octave, and values above 2 act as 2. A minor
    // triad on 60 in first inversion becomes 72, 63, 67, so the list is not sorted.
    for (int i = 0; i < inversion && i < 2; ++i)
        chord.midiNotes[static_cast<size_t>(i)] += 12;
    if (bassRoot)
    {
        int bass = rootMidi;
        // The two loops fold the root into 40 to 51: 64 goes to 52 and then 40, while 30 goes up
        // to 42.
        while (bass >= 52)
            bass -= 12;
        while (bass < 40)
            bass += 12;
        chord.midiNotes.push_back(bass);
    }
    return chord;
}

std::vector<float> pianoChords(const std::vector<PianoChord>& chords, double sampleRate,
                               float amplitude, std::uint32_t seed)
{
    size_t total = 0;
    for (const PianoChord& c : chords)
        total += static_cast<size_t>(std::lround(c.seconds * sampleRate));
    std::vector<float> x(total, 0.0f);
    std::uint32_t state = seed != 0 ? seed : 1u;
    // Draws happen in a fixed order, one level per note and then one phase per partial, so adding
    // or moving a draw changes all later notes for the same seed.
    auto draw = [&state] {
        state = nextState(state);
        return static_cast<double>(state >> 8) / 16777216.0;
    };

    const double attack = 0.004 * sampleRate;
    const double release = 0.03 * sampleRate;
    size_t start = 0;
    for (const PianoChord& c : chords)
    {
        const auto length = static_cast<size_t>(std::lround(c.seconds * sampleRate));
        // The release runs on under the next chord, whose samples are added to it. The last chord
        // has no room for a release, as the buffer ends with it.
        const size_t end = std::min(total, start + length + static_cast<size_t>(release));
        for (int midi : c.midiNotes)
        {
            const double f0 = midiToHz(midi);
            const double velocity = 0.8 + 0.2 * draw();
            for (int k = 1; k <= 12; ++k)
            {
                // A stiff string's partials run slightly sharp of the harmonic series.
                const double hz = k * f0 * std::sqrt(1.0 + 0.0001 * k * k);
                // Partials rise with k, so the first one over the limit ends the note's loop.
                if (hz >= 0.45 * sampleRate)
                    break;
                const double level = velocity / k;
                // The first partial decays at 1.15 per second and the twelfth at 5.0, so the tone
                // grows duller as it rings.
                const double decayPerSecond = 0.8 + 0.35 * k;
                // A decaying phasor: one complex multiplication per sample.
                std::complex<double> z = std::polar(level, twoPi * draw());
                const std::complex<double> turn =
                    std::polar(std::exp(-decayPerSecond / sampleRate), twoPi * hz / sampleRate);
                for (size_t i = start; i < end; ++i, z *= turn)
                {
                    const double n = static_cast<double>(i - start);
                    double env = std::min(1.0, n / attack);
                    if (n > static_cast<double>(length))
                        env *= std::max(0.0, 1.0 - (n - static_cast<double>(length)) / release);
                    x[i] += static_cast<float>(env * z.imag());
                }
            }
        }
        // Advances by the held length only, without the release, so the next chord overlaps the
        // tail.
        start += length;
    }
    normalisePeak(x, amplitude);
    return x;
}

} // namespace quirelle::test
