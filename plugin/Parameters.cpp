#include "Parameters.h"

#include "engine/KeyInfo.h"

namespace quirelle
{
namespace
{
/** The integer parameter as hosts should see it: whole steps only. The framework hands an
    integer parameter to a VST3 host as continuous (no step count) unless it calls itself
    discrete. Its list of value texts stays empty, so the generic editor keeps its stepped
    slider rather than turning it into a menu. */
class SteppedIntParameter : public juce::AudioParameterInt
{
public:
    using AudioParameterInt::AudioParameterInt;
    bool isDiscrete() const override { return true; }
    juce::StringArray getAllValueStrings() const override { return {}; }
};
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using namespace juce;
    AudioProcessorValueTreeState::ParameterLayout layout;

    auto percent = [](const char* id, const char* name, float defaultValue) {
        return std::make_unique<AudioParameterFloat>(
            ParameterID{id, 1}, name, NormalisableRange<float>(0.0f, 100.0f, 1.0f, 1.0f),
            defaultValue, AudioParameterFloatAttributes().withLabel("%"));
    };

    StringArray keys{"Auto"};
    for (const char* name : pitchNames)
        keys.add(name);
    for (const char* name : pitchNames)
        keys.add(String(name) + "m");

    layout.add(std::make_unique<AudioParameterBool>(ParameterID{ParamIDs::on, 1}, "Singers On",
                                                    true),
               std::make_unique<SteppedIntParameter>(ParameterID{ParamIDs::singers, 1},
                                                     "Singers", 1, 3, 3),
               std::make_unique<AudioParameterChoice>(
                   ParameterID{ParamIDs::voicing, 1}, "Voicing",
                   StringArray{"Classic", "High Stack", "Low Stack", "Doubles"}, 0),
               std::make_unique<AudioParameterFloat>(
                   ParameterID{ParamIDs::blend, 1}, "Blend",
                   NormalisableRange<float>(-30.0f, 6.0f, 0.1f, 1.0f), -8.0f,
                   AudioParameterFloatAttributes().withLabel("dB")),
               percent(ParamIDs::width, "Width", 70.0f),
               percent(ParamIDs::character, "Character", 50.0f),
               percent(ParamIDs::humanize, "Humanize", 50.0f),
               std::make_unique<AudioParameterChoice>(
                   ParameterID{ParamIDs::tuning, 1}, "Tuning",
                   StringArray{"Auto", "Follow Singer", "Lock to Grid"}, 0),
               std::make_unique<AudioParameterChoice>(ParameterID{ParamIDs::key, 1}, "Key", keys,
                                                      0));
    return layout;
}

LiveParameters::LiveParameters(juce::AudioProcessorValueTreeState& state)
    : on(state.getRawParameterValue(ParamIDs::on)),
      singers(state.getRawParameterValue(ParamIDs::singers)),
      voicing(state.getRawParameterValue(ParamIDs::voicing)),
      blend(state.getRawParameterValue(ParamIDs::blend)),
      width(state.getRawParameterValue(ParamIDs::width)),
      character(state.getRawParameterValue(ParamIDs::character)),
      humanize(state.getRawParameterValue(ParamIDs::humanize)),
      tuning(state.getRawParameterValue(ParamIDs::tuning)),
      key(state.getRawParameterValue(ParamIDs::key))
{
    jassert(on && singers && voicing && blend && width && character && humanize && tuning && key);
}

EngineSettings LiveParameters::read() const noexcept
{
    return settingsFromValues(on->load(), singers->load(), voicing->load(), blend->load(),
                              width->load(), character->load(), humanize->load(), tuning->load(),
                              key->load());
}

} // namespace quirelle
