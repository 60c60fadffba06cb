/*
 * Renders synthetic sung tunes in known keys and measures how HarmonyEngine's key detector follows
 * them. Each tune is a table of semitone steps above a tonic; melodyNotes turns it into timed
 * frequencies, and renderKeyMelody sings those and adds breath, room echo and a noise floor, in
 * that order. runKeyTrial streams the result through a fresh engine block by block and records the
 * first key, later changes and the final key. It measures time in sung samples, so the pitch track
 * must come from the same notes, rate and shape as the audio.
 */
#include "KeyMelodies.h"

#include "engine/HarmonyEngine.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace quirelle::test
{
namespace
{
// Shortens the tables below. It stands in the offset position of a step, so its value must stay
// distinct from every real offset; the tunes use -5 to 12.
constexpr int R = melodyRest;

// Tunes are written in semitones above the tonic. Major: 1 = 0, 2 = 2, 3 = 4, 4 = 5, 5 = 7,
// 6 = 9, 7 = 11. Minor: 1 = 0, 2 = 2, flat 3 = 3, 4 = 5, 5 = 7, flat 6 = 8, raised 7 = 11
// (natural 7 = 10).
KeyMelody tune(const char* name, int tonicPc, bool minor, int tonicMidi, double beat,
               std::vector<MelodyStep> steps)
{
    // tonicPc and tonicMidi state the same tonic twice and nothing checks that they agree:
    // tonicMidi % 12 must equal tonicPc, as with 58 % 12 = 10 for B flat. Otherwise the tune would
    // sound in one key and be labelled with another. Fields not set here keep the defaults of
    // KeyMelody until makeMelodies overrides them.
    KeyMelody m;
    m.name = name;
    m.key = KeyInfo{tonicPc, minor, true};
    m.tonicMidi = tonicMidi;
    m.beatSeconds = beat;
    m.steps = std::move(steps);
    return m;
}

VoiceShape shape(double vibratoCents, double vibratoHz, double glideSeconds, float noise,
                 std::uint32_t seed)
{
    // The seed reaches further than the voice: renderKeyMelody also derives its breath and room
    // noise from it, so changing a tune's seed changes all of its noise.
    VoiceShape s;
    s.vibratoCents = vibratoCents;
    s.vibratoHz = vibratoHz;
    s.glideSeconds = glideSeconds;
    s.noiseLevel = noise;
    s.seed = seed;
    return s;
}

std::vector<KeyMelody> makeMelodies()
{
    // Each step is an offset and a length in beats: {9, 2} over tonic 60 at 0.42 s a beat is MIDI
    // note 69 held for 0.84 s. The all.back() lines adjust the tune pushed last, so they must stay
    // between its push_back and the next one.
    std::vector<KeyMelody> all;

    // C major leaning on its sixth (A) and ending phrases on the third once it has found its
    // tonic: the tune that sounds most like A minor.
    all.push_back(tune("CMajorOnTheSixth", 0, false, 60, 0.42,
                       {{0, 1}, {2, 1}, {4, 1}, {7, 1}, {9, 2}, {7, 1}, {4, 1}, {2, 1}, {0, 2}, {R, 1},
                        {7, 1}, {9, 1}, {9, 1}, {7, 1}, {4, 1}, {9, 1}, {7, 1}, {4, 2}, {R, 1},
                        {9, 1}, {9, 1}, {7, 1}, {4, 1}, {5, 1}, {4, 1}, {2, 1}, {4, 2}, {R, 1},
                        {7, 1}, {9, 1}, {12, 1}, {11, 1}, {9, 1}, {7, 1}, {4, 1}, {2, 1}, {-1, 1},
                        {0, 3}, {R, 1}}));
    all.back().shape = shape(60.0, 5.6, 0.06, 0.02f, 11);
    all.back().roomNoiseLevel = 0.004f;
    all.back().roomSeconds = 0.5;
    all.back().breathLevel = 0.15f;

    // D major, a low voice, phrases ending on the third.
    all.push_back(tune("DMajorEndsOnTheThird", 2, false, 50, 0.45,
                       {{7, 1}, {9, 1}, {7, 1}, {5, 1}, {4, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 2}, {R, 1},
                        {0, 1}, {4, 1}, {7, 1}, {4, 1}, {5, 1}, {4, 1}, {2, 1}, {4, 2}, {R, 1},
                        {4, 1}, {7, 1}, {12, 1}, {11, 1}, {9, 1}, {7, 1}, {5, 1}, {4, 2}, {R, 1},
                        {2, 1}, {4, 1}, {5, 1}, {7, 1}, {9, 1}, {11, 1}, {12, 3}, {R, 1}}));
    all.back().sampleRate = 44100.0;
    all.back().shape = shape(100.0, 5.2, 0.08, 0.02f, 12);
    all.back().roomNoiseLevel = 0.006f;
    all.back().roomSeconds = 0.6;
    all.back().breathLevel = 0.2f;

    // E major, a plain folk tune.
    all.push_back(tune("EMajorFolk", 4, false, 64, 0.4,
                       {{0, 1}, {0, 1}, {7, 1}, {7, 1}, {9, 1}, {9, 1}, {7, 2}, {R, 1},
                        {5, 1}, {5, 1}, {4, 1}, {4, 1}, {2, 1}, {2, 1}, {0, 2}, {R, 1},
                        {7, 1}, {7, 1}, {5, 1}, {5, 1}, {4, 1}, {4, 1}, {2, 2}, {R, 1},
                        {7, 1}, {7, 1}, {5, 1}, {5, 1}, {4, 1}, {4, 1}, {2, 2}, {R, 1},
                        {0, 1}, {0, 1}, {7, 1}, {7, 1}, {9, 1}, {9, 1}, {7, 2}, {R, 1},
                        {5, 1}, {5, 1}, {4, 1}, {4, 1}, {2, 1}, {2, 1}, {0, 3}, {R, 1}}));
    all.back().shape = shape(40.0, 6.0, 0.04, 0.015f, 13);
    all.back().roomNoiseLevel = 0.003f;
    all.back().roomSeconds = 0.3;

    // F major dwelling on D, the relative minor's tonic, ending phrases on it and on the third,
    // and down to it as the lowest note.
    all.push_back(tune("FMajorOnTheSixth", 5, false, 53, 0.45,
                       {{0, 1}, {4, 1}, {7, 1}, {9, 2}, {7, 1}, {4, 1}, {0, 2}, {R, 1},
                        {9, 1}, {7, 1}, {4, 1}, {0, 1}, {2, 1}, {4, 3}, {R, 1},
                        {4, 1}, {9, 1}, {9, 1}, {7, 1}, {9, 1}, {12, 1}, {9, 2}, {R, 1},
                        {4, 1}, {2, 1}, {0, 1}, {-3, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().sampleRate = 44100.0;
    all.back().shape = shape(50.0, 5.4, 0.1, 0.03f, 14);
    all.back().roomNoiseLevel = 0.005f;
    all.back().roomSeconds = 0.5;
    all.back().breathLevel = 0.25f;

    // G major, arpeggios and steps.
    all.push_back(tune("GMajorArpeggios", 7, false, 55, 0.42,
                       {{0, 1}, {2, 1}, {4, 1}, {0, 1}, {7, 2}, {4, 1}, {0, 1}, {R, 1},
                        {5, 1}, {4, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 1}, {2, 2}, {R, 1},
                        {4, 1}, {5, 1}, {7, 1}, {9, 1}, {7, 1}, {5, 1}, {4, 1}, {2, 1}, {0, 3}, {R, 1},
                        {7, 1}, {4, 1}, {0, 1}, {-5, 1}, {-3, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().shape = shape(100.0, 5.8, 0.05, 0.02f, 15);
    all.back().roomNoiseLevel = 0.004f;
    all.back().roomSeconds = 0.4;

    // B flat major around its sixth and third.
    all.push_back(tune("BbMajorAroundTheSixth", 10, false, 58, 0.44,
                       {{0, 1}, {2, 1}, {4, 1}, {5, 1}, {7, 1}, {5, 1}, {4, 1}, {2, 1}, {0, 2}, {R, 1},
                        {7, 1}, {4, 1}, {7, 1}, {9, 1}, {7, 1}, {4, 2}, {R, 1},
                        {9, 1}, {9, 1}, {12, 1}, {9, 1}, {7, 1}, {4, 1}, {2, 1}, {4, 2}, {R, 1},
                        {4, 1}, {2, 1}, {0, 1}, {2, 1}, {4, 1}, {2, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().sampleRate = 44100.0;
    all.back().shape = shape(70.0, 5.0, 0.07, 0.02f, 16);
    all.back().roomNoiseLevel = 0.006f;
    all.back().roomSeconds = 0.7;
    all.back().breathLevel = 0.2f;

    // A minor with the raised seventh leading home.
    all.push_back(tune("AMinorLeadingTone", 9, true, 57, 0.44,
                       {{0, 1}, {3, 1}, {7, 1}, {3, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 2}, {R, 1},
                        {7, 1}, {8, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 2}, {R, 1},
                        {3, 1}, {5, 1}, {7, 1}, {12, 1}, {11, 1}, {12, 1}, {7, 2}, {R, 1},
                        {5, 1}, {3, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().shape = shape(50.0, 5.5, 0.05, 0.02f, 17);
    all.back().roomNoiseLevel = 0.004f;
    all.back().roomSeconds = 0.5;
    all.back().breathLevel = 0.15f;

    // B minor dwelling on D, the relative major's tonic, and ending a phrase there.
    all.push_back(tune("BMinorOnTheThird", 11, true, 59, 0.45,
                       {{0, 1}, {2, 1}, {3, 1}, {5, 1}, {7, 1}, {3, 1}, {0, 2}, {R, 1},
                        {3, 1}, {3, 1}, {2, 1}, {3, 1}, {7, 1}, {5, 1}, {3, 2}, {R, 1},
                        {8, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 1}, {-1, 1}, {0, 2}, {R, 1},
                        {3, 1}, {7, 1}, {12, 1}, {11, 1}, {12, 1}, {7, 1}, {3, 1}, {0, 3}, {R, 1}}));
    all.back().sampleRate = 44100.0;
    all.back().shape = shape(100.0, 5.3, 0.08, 0.03f, 18);
    all.back().roomNoiseLevel = 0.006f;
    all.back().roomSeconds = 0.6;
    all.back().breathLevel = 0.25f;

    // F sharp minor, from the fifth below up through the scale.
    all.push_back(tune("FSharpMinorFromTheFifth", 6, true, 54, 0.42,
                       {{-5, 1}, {0, 1}, {3, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 2}, {R, 1},
                        {3, 1}, {7, 1}, {8, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 2}, {R, 1},
                        {0, 1}, {2, 1}, {3, 1}, {0, 1}, {-1, 1}, {0, 1}, {2, 1}, {3, 2}, {R, 1},
                        {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().shape = shape(60.0, 5.7, 0.06, 0.02f, 19);
    all.back().roomNoiseLevel = 0.005f;
    all.back().roomSeconds = 0.4;
    all.back().breathLevel = 0.2f;

    // C sharp minor, a phrase ending on its third.
    all.push_back(tune("CSharpMinorEndsOnTheThird", 1, true, 61, 0.4,
                       {{0, 1}, {7, 1}, {8, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 2}, {R, 1},
                        {3, 1}, {5, 1}, {7, 1}, {3, 1}, {2, 1}, {-1, 1}, {0, 2}, {R, 1},
                        {7, 1}, {12, 1}, {11, 1}, {8, 1}, {7, 1}, {5, 1}, {3, 2}, {R, 1},
                        {2, 1}, {3, 1}, {5, 1}, {2, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().sampleRate = 44100.0;
    all.back().shape = shape(40.0, 6.2, 0.04, 0.015f, 20);
    all.back().roomNoiseLevel = 0.003f;
    all.back().roomSeconds = 0.3;

    // E flat minor, a high voice circling the leading tone.
    all.push_back(tune("EbMinorHighVoice", 3, true, 63, 0.43,
                       {{3, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 1}, {2, 1}, {3, 2}, {R, 1},
                        {3, 1}, {7, 1}, {3, 1}, {0, 1}, {5, 1}, {3, 1}, {2, 2}, {R, 1},
                        {7, 1}, {8, 1}, {11, 1}, {12, 1}, {11, 1}, {8, 1}, {7, 2}, {R, 1},
                        {5, 1}, {3, 1}, {2, 1}, {0, 1}, {-5, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().shape = shape(100.0, 5.9, 0.06, 0.025f, 21);
    all.back().roomNoiseLevel = 0.005f;
    all.back().roomSeconds = 0.5;
    all.back().breathLevel = 0.2f;

    // A flat minor on its third (C flat), with the natural seventh on the way down.
    all.push_back(tune("AbMinorOnTheThird", 8, true, 56, 0.45,
                       {{3, 1}, {3, 1}, {7, 1}, {3, 1}, {2, 1}, {3, 1}, {0, 2}, {R, 1},
                        {7, 1}, {8, 1}, {11, 1}, {12, 1}, {7, 1}, {3, 1}, {0, 2}, {R, 1},
                        {3, 1}, {5, 1}, {7, 1}, {10, 1}, {7, 1}, {5, 1}, {3, 2}, {R, 1},
                        {3, 1}, {2, 1}, {0, 1}, {-1, 1}, {0, 3}, {R, 1}}));
    all.back().sampleRate = 44100.0;
    all.back().shape = shape(80.0, 5.1, 0.1, 0.03f, 22);
    all.back().roomNoiseLevel = 0.006f;
    all.back().roomSeconds = 0.7;
    all.back().breathLevel = 0.25f;

    return all;
}

std::uint32_t nextState(std::uint32_t x)
{
    // A 32-bit xorshift step. Zero maps to zero, so a zero state would stay stuck and noiseSample
    // would return -1 for good; a non-zero state never reaches zero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Uniform in [-1, 1).
double noiseSample(std::uint32_t& state)
{
    // Dropping the low 8 bits leaves 24, from 0 to 16777215. Dividing by 2^23 gives 0 to just
    // under 2, and the subtraction centres that on zero.
    state = nextState(state);
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
}

// A small room: four parallel feedback combs into two allpasses (a Schroeder reverberator),
// the comb feedback set for the room's -60 dB time, mixed in 10 dB below the direct sound.
void addRoom(std::vector<float>& x, double sampleRate, double rt60)
{
    // A time of zero means a dry signal, and returning here also keeps rt60 out of the division
    // below.
    if (rt60 <= 0.0)
        return;
    const double combMs[4] = {29.7, 37.1, 41.1, 43.7};
    const double allpassMs[2] = {5.0, 1.7};
    std::vector<std::vector<double>> combs, allpasses;
    double feedback[4];
    for (int c = 0; c < 4; ++c)
    {
        // The delay in whole samples, rounded down: 29.7 ms at 44100 Hz is 1309. It must not be
        // zero, because the read position is taken modulo this length.
        const auto length = static_cast<size_t>(combMs[c] * 0.001 * sampleRate);
        combs.emplace_back(length, 0.0);
        // A sound passes through the comb rt60 / delay times in rt60 seconds and must lose a
        // factor of 1000 in all. For 29.7 ms and 0.5 s this gives 10^-0.178, about 0.66; the 43.7
        // ms comb gets about 0.55, so that the long and short combs die away at the same pace.
        feedback[c] = std::pow(10.0, -3.0 * combMs[c] * 0.001 / rt60);
    }
    for (double ms : allpassMs)
        allpasses.emplace_back(static_cast<size_t>(ms * 0.001 * sampleRate), 0.0);
    std::vector<size_t> combAt(4, 0), allpassAt(2, 0);

    // 0.316 is -10 dB as an amplitude, and the quarter averages the four combs that are summed
    // below.
    const double wet = 0.316 / 4.0;
    for (float& sample : x)
    {
        const double in = sample;
        double sum = 0.0;
        for (size_t c = 0; c < 4; ++c)
        {
            // The slot holds what was written one full buffer length ago. It has to be read before
            // it is overwritten, since slot is a reference into the buffer.
            double& slot = combs[c][combAt[c]];
            const double out = slot;
            slot = in + feedback[c] * out;
            combAt[c] = (combAt[c] + 1) % combs[c].size();
            sum += out;
        }
        for (size_t a = 0; a < 2; ++a)
        {
            double& slot = allpasses[a][allpassAt[a]];
            const double delayed = slot;
            // The second line needs the slot's new value, so these two cannot be swapped. Together
            // they give 0.75 * delayed - 0.5 * input: an impulse of 1 comes out as -0.5, then
            // 0.75, 0.375 and so on, whose squares add up to 1, so the echoes are smeared without
            // changing the overall level.
            slot = sum + 0.5 * delayed;
            sum = delayed - 0.5 * slot;
            allpassAt[a] = (allpassAt[a] + 1) % allpasses[a].size();
        }
        // Written in place, and x is not lengthened, so the reverberation still ringing at the end
        // is cut off there.
        sample = static_cast<float>(in + wet * sum);
    }
}
} // namespace

const std::vector<KeyMelody>& keyMelodies()
{
    // Built on the first call and kept for the rest of the program, so callers may hold references
    // to the melodies.
    static const std::vector<KeyMelody> melodies = makeMelodies();
    return melodies;
}

std::vector<Note> melodyNotes(const KeyMelody& melody)
{
    std::vector<Note> notes;
    for (const MelodyStep& step : melody.steps)
    {
        // A frequency of 0 marks a rest, which still takes up its time in the melody.
        const double seconds = step.beats * melody.beatSeconds;
        notes.push_back({step.offset == melodyRest ? 0.0 : midiToHz(melody.tonicMidi + step.offset),
                         seconds});
    }
    return notes;
}

std::vector<float> renderKeyMelody(const KeyMelody& melody)
{
    const std::vector<Note> notes = melodyNotes(melody);
    const double rate = melody.sampleRate;
    std::vector<float> x = sungMelody(notes, rate, melody.shape);

    // Breathy onsets: 80 ms of rising then falling aspiration noise leading into each phrase,
    // through a one-pole high-pass so that it hisses rather than rumbles.
    std::uint32_t state = melody.shape.seed * 2654435761u + 1u;
    // The breath and the noise floor draw from the same generator state in turn, so switching the
    // breath on or off also changes the noise floor's samples.
    if (melody.breathLevel > 0.0f)
    {
        // Made from the same notes, rate and shape as x, so that index i means the same moment in
        // both.
        const std::vector<double> pitch = sungMelodyPitch(notes, rate, melody.shape);
        const auto burst = static_cast<size_t>(0.08 * rate);
        for (size_t i = 1; i < pitch.size(); ++i)
        {
            // An onset is a step from an unpitched sample to a pitched one. Notes that follow each
            // other without an unpitched gap belong to one phrase and get a single burst.
            if (!(pitch[i] > 0.0 && pitch[i - 1] <= 0.0))
                continue;
            // Centres the burst on the onset: at 44100 Hz it is 3528 samples long, so an onset at
            // 10000 gets 8236 up to 11764. Near the start of the signal the unsigned subtraction
            // would wrap, so the burst begins at 0 instead and keeps its full length.
            const size_t from = i > burst / 2 ? i - burst / 2 : 0;
            double previous = 0.0;
            for (size_t k = from; k < std::min(x.size(), from + burst); ++k)
            {
                const double n = noiseSample(state);
                // The difference of neighbouring samples is the high-pass: it cancels steady and
                // slow parts. It can reach almost 2 in size, which the factor 0.5 below brings
                // back to 1.
                const double hiss = n - previous;
                previous = n;
                // Runs from 0 to just under 1, so the half sine starts at zero and ends close to
                // it, and the burst has no click at its edges.
                const double t = static_cast<double>(k - from) / static_cast<double>(burst);
                x[k] += static_cast<float>(melody.breathLevel * melody.shape.amplitude * 0.5 *
                                           std::sin(3.141592653589793 * t) * hiss);
            }
        }
    }

    // Placed after the breath, so that the room echoes it with the voice, and before the noise
    // floor, which is added without echo.
    addRoom(x, rate, melody.roomSeconds);

    // The room's noise floor: low-passed (warm) noise plus a little hiss.
    if (melody.roomNoiseLevel > 0.0f)
    {
        double warm = 0.0;
        // The coefficient of a one-pole low-pass at 400 Hz, about 0.055 at 44100 Hz. It leaves
        // roughly 0.17 of the noise's RMS level, which the factor 3 below raises to about half.
        const double a = 1.0 - std::exp(-2.0 * 3.141592653589793 * 400.0 / rate);
        for (float& v : x)
        {
            const double n = noiseSample(state);
            warm += a * (n - warm);
            v += static_cast<float>(melody.roomNoiseLevel * (3.0 * warm + 0.3 * n));
        }
    }
    return x;
}

bool areRelativeKeys(const KeyInfo& a, const KeyInfo& b)
{
    // Relative keys differ in mode, so two majors or two minors are ruled out here, as is a key
    // compared with itself.
    if (!a.valid || !b.valid || a.minor == b.minor)
        return false;
    const KeyInfo& major = a.minor ? b : a;
    const KeyInfo& minor = a.minor ? a : b;
    // The relative minor lies nine semitones above the major tonic: C major (0) gives A minor (9),
    // and F major (5) gives 14 % 12 = 2, D minor. Sorting the pair first makes the order of the
    // arguments irrelevant.
    return (major.pitchClass + 9) % 12 == minor.pitchClass;
}

KeyTrial runKeyTrial(const KeyMelody& melody, int blockSize)
{
    const std::vector<Note> notes = melodyNotes(melody);
    const std::vector<double> pitch = sungMelodyPitch(notes, melody.sampleRate, melody.shape);
    const std::vector<float> lead = renderKeyMelody(melody);

    // A new engine for each trial, so that nothing heard in one melody influences the key found in
    // another.
    auto engine = std::make_unique<HarmonyEngine>();
    engine->prepare(melody.sampleRate);
    // The harmony output is overwritten by each block and never examined. blockSize must be
    // positive, because the loop below advances by it and would never end at 0.
    std::vector<float> left(static_cast<size_t>(blockSize)), right(static_cast<size_t>(blockSize));

    KeyTrial trial;
    // The last valid key seen. The loop relies on a default KeyInfo being invalid to recognise the
    // first one.
    KeyInfo shown;
    std::int64_t sungSamples = 0;
    for (size_t start = 0; start < lead.size(); start += static_cast<size_t>(blockSize))
    {
        // The last block may be shorter: 1000 samples in blocks of 256 end with one of 232.
        const auto count = static_cast<int>(std::min(static_cast<size_t>(blockSize), lead.size() - start));
        engine->process(lead.data() + start, nullptr, nullptr, nullptr, left.data(), right.data(),
                        count);
        // Counted before the key is read, so the time to the first key includes the block that
        // produced it and is only as fine as one block. Rests add nothing, and neither do samples
        // beyond the end of the pitch track.
        for (size_t i = start; i < start + static_cast<size_t>(count); ++i)
            if (i < pitch.size() && pitch[i] > 0.0)
                ++sungSamples;

        // A block without a valid key leaves shown alone. If the same key then returns, that is no
        // change; a different one counts as a single change.
        const KeyInfo key = engine->keyDetector.key;
        if (!key.valid)
            continue;
        if (!shown.valid)
        {
            trial.firstKey = key;
            trial.singingToKey = static_cast<double>(sungSamples) / melody.sampleRate;
        }
        else if (key != shown)
        {
            // Each departure counts, so C major to A minor and back makes two changes. The
            // relative flag stays set once raised, even if the detector returns to the first key.
            ++trial.keyChanges;
            if (areRelativeKeys(key, shown))
                trial.relativeFlip = true;
        }
        shown = key;
    }
    // This is the last valid key, even if the detector had none at the very end. If it never found
    // one, firstKey, finalKey and singingToKey keep their default values.
    trial.finalKey = shown;
    trial.singingSeconds = static_cast<double>(sungSamples) / melody.sampleRate;
    return trial;
}

} // namespace quirelle::test
