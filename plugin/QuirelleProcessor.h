#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "EngineStatus.h"
#include "Parameters.h"
#include "engine/HarmonyEngine.h"

namespace quirelle
{

/** The channel pointers one block hands to the engine; null where a channel is absent. */
struct EngineChannels
{
    const float* in0 = nullptr;
    const float* in1 = nullptr;
    const float* side0 = nullptr;
    const float* side1 = nullptr;
    float* out0 = nullptr;
    float* out1 = nullptr;
};

/** The plug-in object the host talks to: parameters, buses, block processing through the
    harmony engine, the published status, and the saved state. */
class QuirelleProcessor : public juce::AudioProcessor
{
public:
    QuirelleProcessor();
    ~QuirelleProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** The nine live values as one engine snapshot. Lock-free, allocation-free. */
    EngineSettings readSettings() const noexcept;

    /** Views of the block's main and sidechain channels for the current bus layout. */
    EngineChannels engineChannels(juce::AudioBuffer<float>& buffer);

    juce::AudioProcessorValueTreeState parameters;
    EngineStatus status;
    HarmonyEngine engine;
    EngineSettings lastSettings;
    bool lastSettingsValid = false;

private:
    static BusesProperties makeBuses();
    void publishStatus() noexcept;
    void passDryLead(juce::AudioBuffer<float>& buffer) noexcept;

    LiveParameters live;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuirelleProcessor)
};

} // namespace quirelle
