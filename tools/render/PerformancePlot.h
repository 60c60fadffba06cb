#pragma once

#include "engine/HarmonyEngine.h"
#include "engine/KeyInfo.h"

#include <array>
#include <juce_core/juce_core.h>
#include <vector>

namespace quirelle::render
{

/** What the engine was doing at one instant, read between two blocks. Pitches are MIDI note
    numbers (fractional for the lead); a negative value means silent. */
struct TraceFrame
{
    double seconds = 0.0;
    float leadNote = -1.0f;
    std::array<float, 3> voiceNotes{{-1.0f, -1.0f, -1.0f}};
    KeyInfo key;
    KeyInfo chord; // valid only while the sidechain counts as carrying a signal
};

/** The performance over time, sampled from the linked-in processor's engine by the tool's own
    render loop between blocks (never from a host's audio thread). */
class PerformanceTrace
{
public:
    /** Reads the engine as it stands after the block ending at `seconds`. */
    void sample(const HarmonyEngine& engine, double seconds);

    const std::vector<TraceFrame>& frames() const noexcept { return recorded; }

private:
    std::vector<TraceFrame> recorded;
    double lastVoicedSeconds = -1.0e9;
};

/** Texts around the picture. */
struct PlotLabels
{
    juce::String title;    // the lead file's name
    juce::String subtitle; // what was rendered, and how
    bool hadSidechain = false;
    double durationSeconds = 0.0;
};

/** Draws the trace as a PNG picture with the framework's software renderer (no display
    needed): the lead's pitch curve and the notes of each harmony voice on a pitch axis in
    note names, the notes of the key in force shaded behind them, and lanes for the key and
    the sidechain chords along the time axis, with a legend and a title. Writes to a hidden
    file beside `target` and renames it into place; throws ToolError on failure. */
void writePlot(const PerformanceTrace& trace, const PlotLabels& labels, const juce::File& target);

/** "A major", "F# minor"; "learning..." for no key. */
juce::String keyName(const KeyInfo& key);

/** "A", "F#m"; "-" for no chord. */
juce::String chordName(const KeyInfo& chord);

} // namespace quirelle::render
