/*
 * Feeds audio held in memory through an audio processor block by block. prepare() must come first:
 * it negotiates the bus layout, passes on the rate and block size, and allocates the work buffer
 * that processBlock() reuses. Each processBlock() call lays the lead and any sidechain into that
 * buffer, runs the processor in place and copies the main output to the same position in the
 * result.
 */
#include "BlockHost.h"

#include "tools/common/ToolError.h"

namespace quirelle::render
{
using tools::ToolError;

namespace
{
juce::AudioChannelSet channelSet(int channels)
{
    return channels == 0   ? juce::AudioChannelSet::disabled()
           : channels == 1 ? juce::AudioChannelSet::mono()
                           : juce::AudioChannelSet::stereo();
}

const char* layoutName(int channels) { return channels == 1 ? "mono" : "stereo"; }

// A bus wider than the file (a mono file into a plug-in whose buses are fixed at stereo) gets
// the file's last channel again: a mono mix of two equal channels is the channel itself.
void copyFrames(const juce::AudioBuffer<float>& source, int start, int numFrames,
                juce::AudioBuffer<float>& dest)
{
    // With 1000 source samples, start 768 and a 512-frame block, 232 frames are copied and the
    // rest keeps the silence the block was cleared to. A start past the end gives 0.
    const int available = juce::jlimit(0, numFrames, source.getNumSamples() - start);
    if (available <= 0 || source.getNumChannels() == 0)
        return;
    for (int ch = 0; ch < dest.getNumChannels(); ++ch)
        dest.copyFrom(ch, 0, source, juce::jmin(ch, source.getNumChannels() - 1), start, available);
}
} // namespace

void BlockHost::prepare(int leadChannels, int sidechainChannels, int outputChannels,
                        double sampleRate, int blockSize)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channelSet(leadChannels));
    layout.outputBuses.add(channelSet(outputChannels));

    const int inputBuses = processor.getBusCount(true);
    if (sidechainChannels > 0 && inputBuses < 2)
        throw ToolError("the plug-in has no sidechain input");
    // setBusesLayout expects an entry for every bus the processor has, so unused ones are listed
    // as disabled; a sidechain count of 0 disables bus 1 as well.
    for (int bus = 1; bus < inputBuses; ++bus)
        layout.inputBuses.add(channelSet(bus == 1 ? sidechainChannels : 0));
    for (int bus = 1; bus < processor.getBusCount(false); ++bus)
        layout.outputBuses.add(juce::AudioChannelSet::disabled());

    if (!processor.setBusesLayout(layout))
    {
        std::string what = std::string(layoutName(leadChannels)) + " lead to " +
                           layoutName(outputChannels) + " output";
        if (sidechainChannels > 0)
            what += " with a " + std::string(layoutName(sidechainChannels)) + " sidechain";
        throw ToolError("the plug-in does not accept a " + what);
    }
    sidechainEnabled = sidechainChannels > 0;

    processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);

    // Inputs and outputs share one buffer, so it needs the larger total: a stereo lead with a mono
    // sidechain takes 3 channels even when the output is stereo.
    const int channels =
        juce::jmax(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    work.setSize(channels, blockSize);
    midi.ensureSize(0);
}

void BlockHost::processBlock(const juce::AudioBuffer<float>& lead,
                             const juce::AudioBuffer<float>* sidechain, int start, int numFrames,
                             juce::AudioBuffer<float>& output)
{
    // Refers to the memory of work without allocating, which lets a last block be shorter;
    // numFrames must not exceed the block size given to prepare().
    juce::AudioBuffer<float> block(work.getArrayOfWritePointers(), work.getNumChannels(),
                                   numFrames);
    block.clear();

    auto mainIn = processor.getBusBuffer(block, true, 0);
    copyFrames(lead, start, numFrames, mainIn);
    if (sidechainEnabled && sidechain != nullptr)
    {
        auto sideIn = processor.getBusBuffer(block, true, 1);
        copyFrames(*sidechain, start, numFrames, sideIn);
    }

    processor.processBlock(block, midi);
    // Drops events the processor may have left here, which would otherwise be its input in the
    // next block.
    midi.clear();

    const auto mainOut = processor.getBusBuffer(block, false, 0);
    // The caller sizes output: it needs room up to start + numFrames and no more channels than the
    // main output bus.
    for (int ch = 0; ch < output.getNumChannels(); ++ch)
        output.copyFrom(ch, start, mainOut, ch, 0, numFrames);
}

} // namespace quirelle::render
