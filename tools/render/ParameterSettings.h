#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <string>
#include <utility>
#include <vector>

namespace quirelle::render
{

/** One --set, resolved against the plug-in's own parameter: the value the host sends. */
struct ParameterValue
{
    juce::RangedAudioParameter* parameter = nullptr; // the linked-in processor's parameter
    float normalised = 0.0f;
};

/** Resolves ID=VALUE pairs against `state`. A value is a number in the parameter's own unit
    (a choice or the switch by index), or for a choice or the switch one of its texts, in any
    letter case. Throws ToolError for an unknown ID, a value that is not a number or a known
    text, a fraction on a stepped parameter, or a value outside the parameter's range. */
std::vector<ParameterValue>
resolveParameters(juce::AudioProcessorValueTreeState& state,
                  const std::vector<std::pair<std::string, std::string>>& sets);

/** Sets the resolved values on the linked-in processor. */
void applyToLinked(const std::vector<ParameterValue>& values);

/** Sets the resolved values on a hosted instance, finding each parameter by its ID or, as the
    VST3 layer numbers its parameters, by its name. Throws ToolError when the instance lacks
    one or, with `compareTexts`, shows a different text for the same value (a bundle of
    another version). The LV2 layer shows choice texts from the bundle's scale points, which
    the framework's LV2 wrapper writes on another scale than the values, so its texts are not
    compared. */
void applyToHosted(juce::AudioProcessor& hosted, const std::vector<ParameterValue>& values,
                   bool compareTexts);

} // namespace quirelle::render
