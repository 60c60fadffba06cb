// quirelle-make-demo: writes a sung-like melody in A major (17 s, mono, 48 kHz, 24-bit) and,
// optionally, a piano-like accompaniment that plays the melody's chords, for trying the
// plug-in without a singer.

#include "tests/support/Signals.h"
#include "tools/common/ToolError.h"
#include "tools/common/WavFiles.h"

#include <filesystem>
#include <iostream>
#include <juce_events/juce_events.h>

namespace quirelle::demo
{
namespace
{
using tools::AudioClip;
using tools::ToolError;
using tools::UsageError;

constexpr double sampleRate = 48000.0;
constexpr int bitsPerSample = 24;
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

// Two four-bar phrases over A, D, E, A and F#m, D, E, A, with breaths between them; mostly
// chord tones, with passing notes, a held note for the vibrato and a closing rest.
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

std::vector<float> makeMelody()
{
    std::vector<test::Note> notes;
    for (const MelodyNote& n : melody)
        notes.push_back(
            {n.midi == rest ? 0.0 : test::midiToHz(n.midi), n.beats * barSeconds / 4.0});
    return test::sungMelody(notes, sampleRate);
}

std::vector<float> makeChords(std::size_t length)
{
    std::vector<test::PianoChord> voicings;
    const int count = static_cast<int>(std::size(chords));
    for (int i = 0; i < count; ++i)
    {
        const double seconds = i + 1 < count ? barSeconds : 1.4 * barSeconds;
        voicings.push_back(test::triadVoicing(chords[i].rootMidi, chords[i].minor,
                                              chords[i].inversion, true, seconds));
    }
    voicings.push_back({{}, 0.5}); // room for the last chord's release
    std::vector<float> x = test::pianoChords(voicings, sampleRate, 0.4f);
    x.resize(length, 0.0f);
    return x;
}

void write(const juce::File& file, const std::vector<float>& samples)
{
    AudioClip clip;
    clip.sampleRate = sampleRate;
    clip.bitsPerSample = bitsPerSample;
    clip.samples.setSize(1, static_cast<int>(samples.size()));
    clip.samples.copyFrom(0, 0, samples.data(), static_cast<int>(samples.size()));
    tools::writeWavReplacing(file, clip);
}

void checkWritable(const juce::File& file)
{
    const std::string name = "'" + file.getFullPathName().toStdString() + "'";
    if (file.isDirectory())
        throw ToolError(name + " is a folder");
    if (!file.getParentDirectory().isDirectory())
        throw ToolError("the folder of " + name + " does not exist");
}

bool sameFile(const juce::File& a, const juce::File& b)
{
    std::error_code error;
    const auto ca = std::filesystem::weakly_canonical(a.getFullPathName().toStdString(), error);
    const auto cb = std::filesystem::weakly_canonical(b.getFullPathName().toStdString(), error);
    return !error && ca == cb;
}

int run(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))
    {
        std::cout << "usage: quirelle-make-demo MELODY.wav [CHORDS.wav]\n"
                     "  writes a sung-like melody in A major and, if asked, its piano chords\n"
                     "  (17 s, mono, 48000 Hz, 24-bit)\n";
        return 0;
    }
    if (argc < 2 || argc > 3)
        throw UsageError("expected MELODY.wav and optionally CHORDS.wav");
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-')
            throw UsageError("unknown option '" + std::string(argv[i]) + "'");

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const juce::File melodyFile = cwd.getChildFile(argv[1]);
    checkWritable(melodyFile);
    juce::File chordsFile;
    if (argc == 3)
    {
        chordsFile = cwd.getChildFile(argv[2]);
        checkWritable(chordsFile);
        if (sameFile(melodyFile, chordsFile))
            throw ToolError("the melody and the chords cannot go to the same file");
    }

    const std::vector<float> lead = makeMelody();
    write(melodyFile, lead);
    if (argc == 3)
        write(chordsFile, makeChords(lead.size()));
    return 0;
}
} // namespace
} // namespace quirelle::demo

int main(int argc, char** argv)
{
    try
    {
        juce::ScopedJuceInitialiser_GUI framework;
        return quirelle::demo::run(argc, argv);
    }
    catch (const quirelle::tools::ToolError& e)
    {
        std::cerr << "quirelle-make-demo: " << e.what()
                  << (e.exitCode == 2 ? " (see quirelle-make-demo --help)" : "") << "\n";
        return e.exitCode;
    }
}
