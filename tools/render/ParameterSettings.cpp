/*
 * Turns --set texts into normalised values from 0 to 1 and sends them to a processor.
 * resolveParameters checks the texts against the linked-in processor's parameters and has to run
 * first; its result feeds applyToLinked and applyToHosted, so both kinds of processor receive the
 * same numbers. The resolved values hold plain pointers to the parameters they were checked
 * against, so those parameters must outlive them.
 */
#include "ParameterSettings.h"

#include "tools/common/ToolError.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace quirelle::render
{
using tools::ToolError;

namespace
{
// Accepts the text only when strtod uses all of it: -3 passes, 3dB does not. errno catches an
// overflow such as 1e999, and the isfinite test catches inf and nan, which strtod reads as
// numbers. On false, value may still have been overwritten.
bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(value);
}

// Stream formatting drops trailing zeros, so a limit reads -24 in a message where std::to_string
// would give -24.000000.
std::string numberText(float v)
{
    std::ostringstream text;
    text << v;
    return text.str();
}

std::string knownIds(juce::AudioProcessorValueTreeState& state)
{
    std::string ids;
    for (auto* p : state.processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p))
            ids += (ids.empty() ? "" : ", ") + ranged->getParameterID().toStdString();
    return ids;
}

// Whole-number parameters: the switch, the integer and the choices.
bool isStepped(const juce::RangedAudioParameter& p)
{
    // AudioParameterInt does not report itself as discrete, hence the cast.
    return p.isDiscrete() || p.isBoolean() ||
           dynamic_cast<const juce::AudioParameterInt*>(&p) != nullptr;
}

juce::String parameterIdOf(juce::AudioProcessorParameter& p)
{
    if (auto* hostedParameter = dynamic_cast<juce::HostedAudioProcessorParameter*>(&p))
        return hostedParameter->getParameterID();
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(&p))
        return withId->getParameterID();
    return {};
}

std::string joinedTexts(const juce::StringArray& texts)
{
    return texts.joinIntoString(", ").toStdString();
}

// Tries the text as a number first and as one of the parameter's texts second, so for a choice 2
// means index 2 even if one of its texts reads "2".
float normalisedFor(juce::RangedAudioParameter& p, const std::string& id, const std::string& text)
{
    const auto& range = p.getNormalisableRange();
    const std::string assignment = id + "=" + text;
    double value = 0.0;

    if (parseNumber(text, value))
    {
        const std::string span = numberText(range.start) + " to " + numberText(range.end);
        // convertTo0to1 snaps its argument to a legal value, so without this check and the next an
        // oversized number, or 1.5 for a choice, would quietly become another setting.
        if (value < range.start || value > range.end)
            throw ToolError(assignment + " is out of range (" + span + ")");
        if (isStepped(p) && value != std::floor(value))
            throw ToolError(assignment + ": " + id + " takes a whole number from " + span);
        return p.convertTo0to1(static_cast<float>(value));
    }

    if (const juce::StringArray texts = p.getAllValueStrings(); !texts.isEmpty())
    {
        const juce::String wanted = juce::String(text).trim();
        // The texts are in index order, so the position gives the value: with a range starting at
        // 0, the third text yields 0 + 2 = 2.
        for (int i = 0; i < texts.size(); ++i)
            if (texts[i].equalsIgnoreCase(wanted))
                return p.convertTo0to1(range.start + static_cast<float>(i));
        throw ToolError(assignment + " is neither a number nor one of: " + joinedTexts(texts));
    }

    throw ToolError(assignment + " is not a number");
}
} // namespace

// Sets nothing itself, so a bad pair throws before a single parameter has changed. An ID given
// twice is kept twice, and the later value wins when the list is applied in order.
std::vector<ParameterValue>
resolveParameters(juce::AudioProcessorValueTreeState& state,
                  const std::vector<std::pair<std::string, std::string>>& sets)
{
    std::vector<ParameterValue> values;
    for (const auto& [id, text] : sets)
    {
        auto* p = state.getParameter(id);
        if (p == nullptr)
            throw ToolError("unknown parameter '" + id + "' (known: " + knownIds(state) + ")");
        values.push_back({p, normalisedFor(*p, id, text)});
    }
    return values;
}

void applyToLinked(const std::vector<ParameterValue>& values)
{
    for (const auto& v : values)
        v.parameter->setValueNotifyingHost(v.normalised);
}

void applyToHosted(juce::AudioProcessor& hosted, const std::vector<ParameterValue>& values,
                   bool compareTexts)
{
    for (const auto& v : values)
    {
        const juce::String id = v.parameter->getParameterID();
        const juce::String name = v.parameter->getName(256);

        juce::AudioProcessorParameter* match = nullptr;
        // All IDs are searched before the names, so a matching ID beats a parameter that merely
        // shares the name.
        for (auto* p : hosted.getParameters())
            if (parameterIdOf(*p) == id)
            {
                match = p;
                break;
            }
        if (match == nullptr)
            for (auto* p : hosted.getParameters())
                if (p->getName(256) == name)
                {
                    match = p;
                    break;
                }

        if (match == nullptr)
            throw ToolError("the bundle has no parameter '" + id.toStdString() + "' ('" +
                            name.toStdString() + "')");

        // Both texts are asked for at the same normalised value without setting it, so a mismatch
        // throws before this parameter changes. Parameters earlier in the list have been sent by
        // then.
        const juce::String expected = v.parameter->getText(v.normalised, 256);
        const juce::String shown = match->getText(v.normalised, 256);
        if (compareTexts && shown != expected)
            throw ToolError("the bundle shows '" + shown.toStdString() + "' where this tool's " +
                            id.toStdString() + " shows '" + expected.toStdString() +
                            "'; is the bundle another version?");

        match->setValueNotifyingHost(v.normalised);
    }
}

} // namespace quirelle::render
