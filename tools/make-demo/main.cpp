// quirelle-make-demo: writes a sung-like melody in A major (17 s, mono, 48 kHz, 24-bit) and,
// optionally, a piano-like accompaniment that plays the melody's chords, for trying the
// plug-in without a singer.

#include "tests/support/DemoSong.h"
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

// Used both to generate the samples and to label the file, so the two have to stay one value:
// samples made at 48000 Hz but labelled 44100 would play about 8 % slower and lower.
constexpr double sampleRate = 48000.0;
constexpr int bitsPerSample = 24;

void write(const juce::File& file, const std::vector<float>& samples)
{
    // isFloat keeps its default of false, which agrees with 24-bit integer samples.
    AudioClip clip;
    clip.sampleRate = sampleRate;
    clip.bitsPerSample = bitsPerSample;
    clip.samples.setSize(1, static_cast<int>(samples.size()));
    clip.samples.copyFrom(0, 0, samples.data(), static_cast<int>(samples.size()));
    tools::writeWavReplacing(file, clip);
}

// Rejects a path that cannot work before time is spent on synthesis. The folder must already exist
// because the writer puts its temporary file there; an existing target file passes and will be
// replaced.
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
    // weakly_canonical resolves the part of a path that exists and normalises the rest, so a.wav
    // and sub/../a.wav compare equal even before either file has been created.
    const auto ca = std::filesystem::weakly_canonical(a.getFullPathName().toStdString(), error);
    const auto cb = std::filesystem::weakly_canonical(b.getFullPathName().toStdString(), error);
    return !error && ca == cb;
}

int run(int argc, char** argv)
{
    // Help is recognised only as the sole argument; next to a file name, -h reaches the loop below
    // and is reported as an unknown option.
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
    // Both paths are checked before anything is written, so a bad second path does not leave a
    // lone melody file behind.
    if (argc == 3)
    {
        chordsFile = cwd.getChildFile(argv[2]);
        checkWritable(chordsFile);
        if (sameFile(melodyFile, chordsFile))
            throw ToolError("the melody and the chords cannot go to the same file");
    }

    const std::vector<float> lead = test::demoMelody(sampleRate);
    write(melodyFile, lead);
    if (argc == 3)
        write(chordsFile, test::demoChords(sampleRate, lead.size()));
    return 0;
}
} // namespace
} // namespace quirelle::demo

int main(int argc, char** argv)
{
    try
    {
        // Lives inside the try block, so JUCE has been shut down by the time the handler prints an
        // error.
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
