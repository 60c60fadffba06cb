#pragma once

// Seeded test signals and measurements. Every generator is deterministic for its arguments.

#include <cstdint>
#include <vector>

namespace quirelle::test
{

/** A sine of `frequencyHz`. */
std::vector<float> sine(double frequencyHz, double sampleRate, int numSamples,
                        float amplitude = 0.5f, double phase = 0.0);

/** A periodic tone with `harmonics` partials of amplitude 1/k (sawtooth-like); the
    fundamental's own amplitude is scaled by `fundamentalGain` (below 1 for a weak
    fundamental). Peak normalised to `amplitude`. */
std::vector<float> harmonicTone(double frequencyHz, double sampleRate, int numSamples,
                                int harmonics = 12, float amplitude = 0.5f,
                                float fundamentalGain = 1.0f);

/** One note of a sung-like melody: its pitch in Hz, and how long it lasts. */
struct Note
{
    double frequencyHz = 220.0; // 0 = a rest
    double seconds = 0.5;
};

/** Options of the sung-like voice. */
struct VoiceShape
{
    float amplitude = 0.4f;
    double vibratoHz = 5.5;
    double vibratoCents = 30.0;   // peak deviation
    double vibratoDelay = 0.25;   // seconds into a note before vibrato sets in
    double glideSeconds = 0.04;   // portamento between notes
    double attackSeconds = 0.03;
    double releaseSeconds = 0.04;
    float noiseLevel = 0.01f;     // breath, relative to amplitude
    std::uint32_t seed = 1;
};

/** A sung-like lead: a glottal-pulse-like harmonic source (about 30 partials with a -12 dB per
    octave tilt) through three fixed vowel formants, with vibrato, glides, attack and release
    envelopes and a little breath noise. Rests are silent. */
std::vector<float> sungMelody(const std::vector<Note>& notes, double sampleRate,
                              const VoiceShape& shape = {});

/** The instantaneous fundamental (Hz) that sungMelody() used at each sample (0 in rests). */
std::vector<double> sungMelodyPitch(const std::vector<Note>& notes, double sampleRate,
                                    const VoiceShape& shape = {});

/** White noise, uniform in [-amplitude, amplitude). */
std::vector<float> whiteNoise(int numSamples, float amplitude, std::uint32_t seed = 7);

/** A tone gliding exponentially from `fromHz` to `toHz`. */
std::vector<float> glide(double fromHz, double toHz, double sampleRate, int numSamples,
                         int harmonics = 8, float amplitude = 0.5f);

/** Frequency in Hz of MIDI note `midi`. */
double midiToHz(double midi);

/** Cents from `reference` to `frequency`. */
double centsBetween(double frequency, double reference);

/** RMS in dB (full scale 1.0) of samples [begin, end). */
double rmsDb(const std::vector<float>& x, std::size_t begin, std::size_t end);

/** Largest absolute difference between neighbouring samples in [begin, end). */
float largestJump(const std::vector<float>& x, std::size_t begin, std::size_t end);

/** An independent pitch estimate of x[begin, begin + length): the lag of the strongest
    normalised autocorrelation peak between minHz and maxHz, refined by parabolic
    interpolation; returns 0 when nothing periodic is found. */
double estimatePitch(const std::vector<float>& x, std::size_t begin, std::size_t length,
                     double sampleRate, double minHz = 60.0, double maxHz = 1200.0);

/** The same estimate with the search given as periods in samples, minLag .. maxLag. */
double periodPitch(const std::vector<float>& x, std::size_t begin, std::size_t length,
                   int minLag, int maxLag, double sampleRate);

/** A chord voicing for pianoChords(): MIDI notes struck together, held for `seconds`. */
struct PianoChord
{
    std::vector<int> midiNotes;
    double seconds = 1.0;
};

/** A major or minor triad on `rootMidi` in closed position, in the given inversion (0 root
    position, 1 first: the third lowest, 2 second: the fifth lowest). With `bassRoot` a left
    hand adds the root between MIDI 40 and 51 (82 to 147 Hz) below it. */
PianoChord triadVoicing(int rootMidi, bool minor, int inversion, bool bassRoot, double seconds);

/** A piano-like accompaniment: every note a struck string with 12 slightly stretched
    partials (1/k amplitudes, the higher ones dying faster), a 4 ms attack, an exponential
    decay and a 30 ms release when the next chord is struck. Note levels and partial phases
    are drawn from `seed`. Peak normalised to `amplitude`. */
std::vector<float> pianoChords(const std::vector<PianoChord>& chords, double sampleRate,
                               float amplitude = 0.4f, std::uint32_t seed = 3);

} // namespace quirelle::test
