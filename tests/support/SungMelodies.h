#pragma once

// Sung-like melodies that stress pitch tracking the way real voices do, and a measurement of
// how far a rendered harmony voice strays from the note it should sing. Every generator is
// deterministic for its arguments.

#include <cstdint>
#include <string>
#include <vector>

namespace quirelle::test
{

/** One vocal-tract resonance. */
struct Resonance
{
    double hz = 700.0;
    double bandwidth = 130.0;
    double gain = 1.0;
};

/** The vowels the singer can use; a note may change vowel on the way (a diphthong). */
enum class Vowel
{
    ah,
    oh,
    ee,
    oo,
    eh
};

/** One sung note: a MIDI note (0 = a rest), its length, its vowel, and whether the vowel moves
    to a second one during the note. */
struct SungNote
{
    int midi = 60;
    double seconds = 0.5;
    Vowel vowel = Vowel::ah;
    Vowel vowelTo = Vowel::ah; // reached over the note's second half
};

/** The singer and the room. */
struct Singer
{
    float amplitude = 0.4f;
    double formantScale = 1.0;    // 1 for a male tract, about 1.15 to 1.2 for a female one
    double tiltPerOctave = 0.5;   // source amplitude ratio per octave of harmonic number
    float fundamentalGain = 1.0f; // below 1 for a weak fundamental
    double vibratoHz = 5.5;
    double vibratoCents = 30.0; // peak deviation
    double vibratoDelay = 0.25; // seconds into a note
    double glideSeconds = 0.05; // portamento between legato notes
    double attackSeconds = 0.04;
    double releaseSeconds = 0.12;  // fade at a phrase end
    double releaseFallCents = 0.0; // pitch fall over the release
    double jitter = 0.0;           // relative period deviation from cycle to cycle
    double shimmer = 0.0;          // relative amplitude deviation from cycle to cycle
    double endCreak = 0.0;         // alternate cycles this much softer during the release
    float breath = 0.01f;          // noise, relative to the voice
    double roomSeconds = 0.0;      // reverberation time (RT60); 0 = dry
    double roomMix = 0.0;          // level of the reverberation against the voice
    std::uint32_t seed = 1;
};

/** The lead signal of `notes` sung by `singer`. Rests are silent apart from the room. */
std::vector<float> singMelody(const std::vector<SungNote>& notes, const Singer& singer,
                              double sampleRate);

/** MIDI note being sung at each sample of singMelody() (0 in rests). */
std::vector<int> sungNoteAt(const std::vector<SungNote>& notes, double sampleRate);

/** A test melody: the notes, the singer, and the key it is in (0..11 major, 12..23 minor, as
    the "key" parameter counts). */
struct TestMelody
{
    std::string name;
    std::vector<SungNote> notes;
    Singer singer;
    int key = 0;
};

/** The sung material the voices are checked on: strong second harmonics on an "ah", weak
    fundamentals of a low tenor, a reverberant room, long notes with wide vibrato, phrase ends
    with falls and creak, high female voices and vowel changes within notes. */
std::vector<TestMelody> testMelodies();

/** How a rendered voice compares with the notes it should sing. */
struct VoiceAccuracy
{
    double sungSeconds = 0.0;  // time the lead sings
    double offSeconds = 0.0;   // time the voice is 600 cents or more from every note it may be on
    double longestOffMs = 0.0; // longest such span
    double heldMedianCents = 0.0; // median absolute deviation on held notes
    int heldWindows = 0;
    std::vector<double> offSpanStarts; // output times (seconds) where off spans begin
    std::vector<double> offSpanMs;     // and their lengths
    double offShare() const { return sungSeconds > 0.0 ? offSeconds / sungSeconds : 0.0; }
};

/** Measures a voice's own output (the engine's output minus the dry lead, one voice sounding)
    against `intendedHz`, the pitch the voice should sing at each input sample (0 where the lead
    rests). The voice runs up to `maxDelaySeconds` behind the input, so at each instant it may
    be on any note intended within that much earlier. For a voice that copies the lead (a
    double), `copiedLead` is the lead: where the lead itself sounds, or all but sounds, 600
    cents or more from every note within that delay, the copy is not judged. */
VoiceAccuracy measureVoice(const std::vector<float>& voice, const std::vector<double>& intendedHz,
                           double sampleRate, double maxDelaySeconds,
                           const std::vector<float>* copiedLead = nullptr);

/** Pitch of x around sample `centre` by normalised autocorrelation over lags from a quarter to
    three times the period of `expectedHz`: the first peak within 3 % of the strongest, so a
    signal that repeats only every two periods reads an octave low. 0 when nothing periodic is
    found. */
double pitchNear(const std::vector<float>& x, std::size_t centre, double expectedHz,
                 double sampleRate);

} // namespace quirelle::test
