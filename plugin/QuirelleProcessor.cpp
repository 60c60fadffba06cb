#include "QuirelleProcessor.h"

#include "QuirelleEditor.h"
#include "SavedState.h"

namespace quirelle
{
namespace
{
bool isMonoOrStereo(const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}
} // namespace

juce::AudioProcessor::BusesProperties QuirelleProcessor::makeBuses()
{
    using juce::AudioChannelSet;
    return BusesProperties()
        .withInput("Input", AudioChannelSet::stereo(), true)
        .withOutput("Output", AudioChannelSet::stereo(), true)
        .withInput("Sidechain", AudioChannelSet::stereo(), false);
}

QuirelleProcessor::QuirelleProcessor()
    : AudioProcessor(makeBuses()),
      parameters(*this, nullptr, "PARAMS", createParameterLayout()),
      live(parameters)
{
}

QuirelleProcessor::~QuirelleProcessor() = default;

const juce::String QuirelleProcessor::getName() const { return "Quirelle"; }

void QuirelleProcessor::prepareToPlay(double sampleRate, int /*maximumExpectedSamplesPerBlock*/)
{
    {
        // Hosts may prepare on one thread while their audio thread still runs blocks or
        // prepares too (Ardour 7 at every session start: its editor thread activates the
        // plug-in while the process thread re-activates it and processes). The engine's
        // buffers are built under the callback lock, which the wrappers hold around every
        // block and processBlock tries for itself, so no block ever runs on half-built
        // buffers and no two preparations build them at once.
        const juce::ScopedLock lock(getCallbackLock());
        engine.prepare(sampleRate);
        lastSettingsValid = false;
    }
    // The dry lead is not delayed; the voices' lag is only shown in the status line.
    setLatencySamples(0);
}

void QuirelleProcessor::releaseResources() {}

EngineSettings QuirelleProcessor::readSettings() const noexcept { return live.read(); }

void QuirelleProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Never waits: inside a wrapper the lock is already this thread's; while another thread
    // is preparing (or before the first preparation), the block passes the dry lead alone.
    const juce::ScopedTryLock preparing(getCallbackLock());
    if (!preparing.isLocked() || !engine.isPrepared())
    {
        passDryLead(buffer);
        return;
    }

    juce::ScopedNoDenormals noDenormals;

    const EngineSettings snapshot = readSettings();
    if (!lastSettingsValid || !sameSettings(snapshot, lastSettings))
    {
        engine.applySettings(snapshot);
        lastSettings = snapshot;
        lastSettingsValid = true;
    }

    const EngineChannels c = engineChannels(buffer);
    engine.process(c.in0, c.in1, c.side0, c.side1, c.out0, c.out1, buffer.getNumSamples());
    publishStatus();
}

void QuirelleProcessor::passDryLead(juce::AudioBuffer<float>& buffer) noexcept
{
    // The main output shares its first channels with the main input; a mono lead into a
    // stereo output is copied to the second channel.
    const int ins = getMainBusNumInputChannels();
    const int outs = getMainBusNumOutputChannels();
    if (ins == 1 && outs >= 2 && buffer.getNumChannels() >= 2)
        buffer.copyFrom(1, 0, buffer, 0, 0, buffer.getNumSamples());
}

EngineChannels QuirelleProcessor::engineChannels(juce::AudioBuffer<float>& buffer)
{
    // Bus buffers are views into the host's buffer: nothing is copied.
    EngineChannels c;
    auto input = getBusBuffer(buffer, true, 0);
    auto output = getBusBuffer(buffer, false, 0);
    c.in0 = input.getReadPointer(0);
    c.in1 = input.getNumChannels() >= 2 ? input.getReadPointer(1) : nullptr;
    c.out0 = output.getWritePointer(0);
    c.out1 = output.getNumChannels() >= 2 ? output.getWritePointer(1) : nullptr;

    if (getBusCount(true) > 1)
    {
        const auto* sidechainBus = getBus(true, 1);
        if (sidechainBus != nullptr && sidechainBus->getNumberOfChannels() > 0)
        {
            auto sidechain = getBusBuffer(buffer, true, 1);
            c.side0 = sidechain.getReadPointer(0);
            if (sidechain.getNumChannels() >= 2)
                c.side1 = sidechain.getReadPointer(1);
        }
    }
    return c;
}

void QuirelleProcessor::publishStatus() noexcept
{
    status.keyPitchClass.store(engine.currentKey.pitchClass);
    status.keyMinor.store(engine.currentKey.minor);
    status.keyValid.store(engine.currentKey.valid);
    status.chordRoot.store(engine.currentChord.pitchClass);
    status.chordMinor.store(engine.currentChord.minor);
    status.chordValid.store(engine.currentChord.valid);
    status.followSinger.store(engine.followSinger);
    status.sidechainActive.store(engine.sidechainActive());
    status.lagMs.store(static_cast<float>(engine.lagSamples * 1000.0 / engine.sampleRate));
}

double QuirelleProcessor::getTailLengthSeconds() const { return 0.1; }
bool QuirelleProcessor::acceptsMidi() const { return false; }
bool QuirelleProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* QuirelleProcessor::createEditor()
{
    return new QuirelleEditor(*this);
}

bool QuirelleProcessor::hasEditor() const { return true; }
int QuirelleProcessor::getNumPrograms() { return 1; }
int QuirelleProcessor::getCurrentProgram() { return 0; }
void QuirelleProcessor::setCurrentProgram(int) {}

// The VST3 wrapper always publishes a program list, and hosts and validators reject a
// program without a name, so the one program is called "Default".
const juce::String QuirelleProcessor::getProgramName(int index)
{
    return index == 0 ? "Default" : juce::String();
}

void QuirelleProcessor::changeProgramName(int, const juce::String&) {}

void QuirelleProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void QuirelleProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Whatever a host or a file hands over is read by our own reader, never by a general XML
    // parser, and becomes a fresh tree of exactly the nine parameters, each finite and within
    // its range; a parameter the state lacks, or holds no number for, goes to its default.
    if (sizeInBytes <= 0)
        return;
    const auto values = readSavedState(data, static_cast<std::size_t>(sizeInBytes));
    if (!values)
        return;

    // The container keeps its parameters in the order of their IDs; so does the new tree, so
    // that a restored state saves the same bytes as before.
    constexpr std::size_t byId[] = {3, 5, 6, 8, 0, 1, 7, 2, 4};
    static_assert(std::size(byId) == stateParameterIds.size());
    juce::ValueTree tree(parameters.state.getType());
    for (const std::size_t i : byId)
    {
        const char* id = stateParameterIds[i];
        auto* parameter = parameters.getParameter(id);
        jassert(parameter != nullptr);
        const auto& range = parameter->getNormalisableRange();
        const float value =
            (*values)[i] ? parameter->convertFrom0to1(parameter->convertTo0to1(static_cast<float>(
                               std::clamp(*(*values)[i], static_cast<double>(range.start),
                                          static_cast<double>(range.end)))))
                         : parameter->convertFrom0to1(parameter->getDefaultValue());
        tree.appendChild(juce::ValueTree("PARAM", {{"id", id}, {"value", value}}), nullptr);
    }
    parameters.replaceState(tree);
}

bool QuirelleProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto mainOut = layouts.getMainOutputChannelSet();
    const auto mainIn = layouts.getMainInputChannelSet();
    if (!isMonoOrStereo(mainOut) || !isMonoOrStereo(mainIn))
        return false;
    if (mainIn == juce::AudioChannelSet::stereo() && mainOut == juce::AudioChannelSet::mono())
        return false;

    if (layouts.inputBuses.size() > 1)
    {
        const auto& sidechain = layouts.inputBuses.getReference(1);
        if (!sidechain.isDisabled() && !isMonoOrStereo(sidechain))
            return false;
    }
    return true;
}

} // namespace quirelle

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new quirelle::QuirelleProcessor();
}
