#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quirelle::tools
{

/** A whole WAV file in memory: its samples as floats and the format they came in. */
struct AudioClip
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    bool isFloat = false;

    int numChannels() const noexcept { return samples.getNumChannels(); }
    int numFrames() const noexcept { return samples.getNumSamples(); }
};

/** Reads a mono or stereo WAV file. Throws ToolError, naming the file, when it is missing, a
    folder, unreadable, not a WAV, in a sample format this tool cannot write back, or has more
    than two channels. `role` ("lead", "sidechain") goes into the messages. */
AudioClip readWav(const juce::File& file, const char* role);

/** Writes `clip` in its own rate, bit depth and sample type to a hidden temporary file beside
    `target`, reads the header back, and only then renames it over `target`. On any failure
    the temporary file is removed, `target` is left as it was, and ToolError is thrown. */
void writeWavReplacing(const juce::File& target, const AudioClip& clip);

} // namespace quirelle::tools
