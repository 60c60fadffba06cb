#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quirelle::render
{

/** Drives one AudioProcessor as a host does: sets a bus layout, prepares it, and runs a file
    through it in host-sized blocks. The same code drives the linked-in processor and a hosted
    VST3 instance, so both see identical buffers. */
class BlockHost
{
public:
    explicit BlockHost(juce::AudioProcessor& processorToRun) : processor(processorToRun) {}

    /** Sets the layout (`sidechainChannels` 0 leaves the sidechain disabled) and calls
        prepareToPlay. Throws ToolError when the processor refuses the layout. */
    void prepare(int leadChannels, int sidechainChannels, int outputChannels, double sampleRate,
                 int blockSize);

    /** Runs frames [start, start + numFrames) of `lead` (and of `sidechain`, where it is long
        enough; silence beyond its end) as one block, into the same frames of `output`. A bus
        with more channels than the file repeats the file's last channel. */
    void processBlock(const juce::AudioBuffer<float>& lead,
                      const juce::AudioBuffer<float>* sidechain, int start, int numFrames,
                      juce::AudioBuffer<float>& output);

private:
    juce::AudioProcessor& processor;
    juce::AudioBuffer<float> work;
    juce::MidiBuffer midi;
    bool sidechainEnabled = false;
};

} // namespace quirelle::render
