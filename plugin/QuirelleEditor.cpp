#include "QuirelleEditor.h"

#include "QuirelleProcessor.h"
#include "engine/KeyInfo.h"

#include <locale>
#include <sstream>

namespace quirelle
{

StatusReading StatusReading::take(const EngineStatus& s) noexcept
{
    StatusReading r;
    r.keyPitchClass = s.keyPitchClass.load();
    r.keyMinor = s.keyMinor.load();
    r.keyValid = s.keyValid.load();
    r.chordRoot = s.chordRoot.load();
    r.chordMinor = s.chordMinor.load();
    r.chordValid = s.chordValid.load();
    r.followSinger = s.followSinger.load();
    r.sidechainActive = s.sidechainActive.load();
    r.lagMs = s.lagMs.load();
    return r;
}

juce::String formatStatusLine(const StatusReading& r)
{
    juce::String key = "learning...";
    if (r.keyValid && r.keyPitchClass >= 0)
        key = juce::String(pitchNames[r.keyPitchClass % 12]) + (r.keyMinor ? " minor" : " major");

    juce::String sidechain = "   (no sidechain)";
    if (r.sidechainActive)
    {
        juce::String chord = "-";
        if (r.chordValid && r.chordRoot >= 0)
            chord = juce::String(pitchNames[r.chordRoot % 12]) + (r.chordMinor ? "m" : "");
        sidechain = "   Chord: " + chord;
    }

    const juce::String tuning = r.followSinger ? "follow singer" : "grid";

    // Six significant digits, trailing zeros dropped, a full stop whatever the locale. The
    // framework's own double-to-text fixes the locale of its buffer but formats through a stream
    // that takes the global C++ locale, so a host that sets a decimal-comma locale would see
    // "20,8333"; this stream is pinned to the classic locale itself.
    std::ostringstream lagText;
    lagText.imbue(std::locale::classic());
    lagText << static_cast<double>(r.lagMs);
    const juce::String lag(lagText.str());

    return "Key: " + key + sidechain + "   Tuning: " + tuning + "   " + lag + " ms";
}

QuirelleEditor::QuirelleEditor(QuirelleProcessor& p)
    : AudioProcessorEditor(p), processor(p), statusLabel({}, {}), genericEditor(p)
{
    statusLabel.setJustificationType(juce::Justification::centredLeft);
    statusLabel.setFont(juce::Font(15.0f, juce::Font::plain));
    addAndMakeVisible(statusLabel);
    addAndMakeVisible(genericEditor);
    setSize(460, 420);
    startTimer(125);
}

QuirelleEditor::~QuirelleEditor() = default;

void QuirelleEditor::paint(juce::Graphics& g)
{
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void QuirelleEditor::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int top = juce::jmin(h, 34);
    statusLabel.setBounds(10, 4, juce::jmax(0, w - 20), juce::jmax(0, top - 8));
    genericEditor.setBounds(0, top, w, h - top);
}

void QuirelleEditor::timerCallback()
{
    statusLabel.setText(formatStatusLine(StatusReading::take(processor.status)),
                        juce::dontSendNotification);
}

} // namespace quirelle
