#include "Parameters.h"

#include "engine/KeyInfo.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace quirelle
{
namespace
{
/** One of the framework's parameter classes that never keeps a value outside 0..1 or a
    value that is not a number. The framework's classes keep whatever a host writes when it
    is NaN (their range clamp passes NaN through), and the boolean keeps any value between
    0 and 1; such a value is put right at once, before anyone reads it: NaN gives back the
    last good value, a boolean snaps to off or on. */
template <typename Base, typename Value>
class FiniteParameter : public Base
{
public:
    template <typename... Args>
    explicit FiniteParameter(Args&&... args) : Base(std::forward<Args>(args)...)
    {
        lastGood.store(asParameter().getDefaultValue());
    }

protected:
    void valueChanged(Value) override
    {
        auto& parameter = asParameter();
        const float stored = parameter.getValue();
        float good = stored;
        if (!std::isfinite(stored))
            good = lastGood.load();
        else if (std::is_same_v<Value, bool>)
            good = stored >= 0.5f ? 1.0f : 0.0f;
        else
            good = juce::jlimit(0.0f, 1.0f, stored);

        if (good != stored)
            parameter.setValue(good); // comes back here once with a good value
        else
            lastGood.store(stored);
    }

private:
    juce::AudioProcessorParameter& asParameter() { return *this; }

    std::atomic<float> lastGood{0.0f};
};

using FloatParameter = FiniteParameter<juce::AudioParameterFloat, float>;
using BoolParameter = FiniteParameter<juce::AudioParameterBool, bool>;
using IntParameter = FiniteParameter<juce::AudioParameterInt, int>;
using ChoiceParameter = FiniteParameter<juce::AudioParameterChoice, int>;

/** The integer parameter as hosts should see it: whole steps only. The framework hands an
    integer parameter to a VST3 host as continuous (no step count) unless it calls itself
    discrete. Its list of value texts stays empty, so the generic editor keeps its stepped
    slider rather than turning it into a menu. */
class SteppedIntParameter : public IntParameter
{
public:
    using IntParameter::IntParameter;
    bool isDiscrete() const override { return true; }
    juce::StringArray getAllValueStrings() const override { return {}; }
};

/** A live value the engine can take: NaN becomes the default, anything else, infinities
    too, is clamped to the range (a value already in range passes unchanged). */
float usable(float value, const ParameterRange& range) noexcept
{
    return std::isnan(value) ? range.defaultValue
                             : std::clamp(value, range.minimum, range.maximum);
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using namespace juce;
    AudioProcessorValueTreeState::ParameterLayout layout;

    auto percent = [](const char* id, const char* name, float defaultValue) {
        return std::make_unique<FloatParameter>(
            ParameterID{id, 1}, name, NormalisableRange<float>(0.0f, 100.0f, 1.0f, 1.0f),
            defaultValue, AudioParameterFloatAttributes().withLabel("%"));
    };

    StringArray keys{"Auto"};
    for (const char* name : pitchNames)
        keys.add(name);
    for (const char* name : pitchNames)
        keys.add(String(name) + "m");

    layout.add(std::make_unique<BoolParameter>(ParameterID{ParamIDs::on, 1}, "Singers On", true),
               std::make_unique<SteppedIntParameter>(ParameterID{ParamIDs::singers, 1},
                                                     "Singers", 1, 3, 3),
               std::make_unique<ChoiceParameter>(
                   ParameterID{ParamIDs::voicing, 1}, "Voicing",
                   StringArray{"Classic", "High Stack", "Low Stack", "Doubles"}, 0),
               std::make_unique<FloatParameter>(
                   ParameterID{ParamIDs::blend, 1}, "Blend",
                   NormalisableRange<float>(-30.0f, 6.0f, 0.1f, 1.0f), -8.0f,
                   AudioParameterFloatAttributes().withLabel("dB")),
               percent(ParamIDs::width, "Width", 70.0f),
               percent(ParamIDs::character, "Character", 50.0f),
               percent(ParamIDs::humanize, "Humanize", 50.0f),
               std::make_unique<ChoiceParameter>(
                   ParameterID{ParamIDs::tuning, 1}, "Tuning",
                   StringArray{"Auto", "Follow Singer", "Lock to Grid"}, 0),
               std::make_unique<ChoiceParameter>(ParameterID{ParamIDs::key, 1}, "Key", keys, 0));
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
    // Every field ends finite and within its range whatever the live values hold.
    namespace r = ParameterRanges;
    return settingsFromValues(usable(on->load(), r::on), usable(singers->load(), r::singers),
                              usable(voicing->load(), r::voicing), usable(blend->load(), r::blend),
                              usable(width->load(), r::width),
                              usable(character->load(), r::character),
                              usable(humanize->load(), r::humanize),
                              usable(tuning->load(), r::tuning), usable(key->load(), r::key));
}

} // namespace quirelle
