#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "EngineStatus.h"

namespace quirelle
{

class QuirelleProcessor;

/** One reading of the published status, as the editor's timer takes it. */
struct StatusReading
{
    int keyPitchClass = -1;
    bool keyMinor = false;
    bool keyValid = false;
    int chordRoot = -1;
    bool chordMinor = false;
    bool chordValid = false;
    bool followSinger = true;
    bool sidechainActive = false;
    float lagMs = 0.0f;

    static StatusReading take(const EngineStatus& status) noexcept;
};

/** The status line: key, sidechain chord, tuning decision and the voices' lag. */
juce::String formatStatusLine(const StatusReading& reading);

/** The plug-in window: the framework's generic parameter controls, and above them one status
    line rebuilt from the processor's published status every 125 ms. Message thread only; it
    reads the status atomics and touches nothing else of the processor. */
class QuirelleEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit QuirelleEditor(QuirelleProcessor& processor);
    ~QuirelleEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    const juce::Label& getStatusLabel() const noexcept { return statusLabel; }
    const juce::Component& getGenericEditor() const noexcept { return genericEditor; }

    void timerCallback() override;

private:
    QuirelleProcessor& processor;
    juce::Label statusLabel;
    juce::GenericAudioProcessorEditor genericEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuirelleEditor)
};

} // namespace quirelle
