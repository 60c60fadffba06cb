#include "tests/support/DemoSong.h"

#include "tests/support/Signals.h"

#include <iterator>

namespace quirelle::test
{
namespace
{
constexpr double barSeconds = 2.0;

// MIDI notes of the melody's range in A major.
enum Pitch
{
    rest = 0,
    A3 = 57,
    B3 = 59,
    Cs4 = 61,
    D4 = 62,
    E4 = 64,
    Fs4 = 66,
    Gs4 = 68,
    A4 = 69,
    B4 = 71
};

struct MelodyNote
{
    int midi;
    double beats; // a beat is a quarter of a bar
};

// Mostly chord tones, with passing notes, a held note for the vibrato and a closing rest.
// clang-format off
const MelodyNote melody[] = {
    {A3, 1}, {Cs4, 1}, {E4, 1.5}, {rest, 0.5},           // A
    {Fs4, 1}, {E4, 0.5}, {D4, 0.5}, {Fs4, 1}, {A4, 1},   // D
    {Gs4, 1}, {Fs4, 0.5}, {E4, 0.5}, {B3, 2},            // E
    {Cs4, 1}, {A3, 2}, {rest, 1},                        // A
    {Cs4, 1}, {Fs4, 1}, {A4, 1.5}, {rest, 0.5},          // F#m
    {A4, 1}, {Fs4, 1}, {D4, 1}, {E4, 1},                 // D
    {E4, 1}, {Gs4, 1}, {B4, 1}, {Gs4, 1},                // E
    {A4, 3}, {rest, 1},                                  // A
    {rest, 2},                                           // room for the voices to finish
};
// clang-format on

struct Chord
{
    int rootMidi;
    bool minor;
    int inversion;
};

// One chord a bar, voiced close around middle C with the root in the bass; the last chord
// rings on into the closing bar.
const Chord chords[] = {{57, false, 0}, {50, false, 2}, {52, false, 1}, {57, false, 0},
                        {54, true, 1},  {50, false, 2}, {52, false, 1}, {57, false, 0}};
} // namespace

std::vector<float> demoMelody(double sampleRate)
{
    std::vector<Note> notes;
    for (const MelodyNote& n : melody)
        notes.push_back({n.midi == rest ? 0.0 : midiToHz(n.midi), n.beats * barSeconds / 4.0});
    return sungMelody(notes, sampleRate);
}

std::vector<float> demoChords(double sampleRate, std::size_t length)
{
    std::vector<PianoChord> voicings;
    const int count = static_cast<int>(std::size(chords));
    for (int i = 0; i < count; ++i)
    {
        const double seconds = i + 1 < count ? barSeconds : 1.4 * barSeconds;
        voicings.push_back(triadVoicing(chords[i].rootMidi, chords[i].minor, chords[i].inversion,
                                        true, seconds));
    }
    voicings.push_back({{}, 0.5}); // room for the last chord's release
    std::vector<float> x = pianoChords(voicings, sampleRate, 0.4f);
    x.resize(length, 0.0f);
    return x;
}

} // namespace quirelle::test
