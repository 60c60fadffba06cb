#pragma once

// Saved states a careless host or a damaged file hands over, and the check that the plug-in's
// parameters and its next saved state are still sound afterwards. Shared by the state tests and
// the state fuzzer.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quirelle::test
{

/** The nine parameter IDs with their ranges in real values. */
struct ParameterRange
{
    const char* id;
    double low, high;
};

inline const std::vector<ParameterRange>& parameterRanges()
{
    static const std::vector<ParameterRange> ranges = {
        {"on", 0, 1},          {"singers", 1, 3},    {"voicing", 0, 3},
        {"blend", -30, 6},     {"width", 0, 100},    {"character", 0, 100},
        {"humanize", 0, 100},  {"tuning", 0, 2},     {"key", 0, 24}};
    return ranges;
}

/** `text` in the framework's packed form with the given magic number and length field. */
inline juce::MemoryBlock packedState(const std::string& text, std::int32_t length,
                                     std::uint32_t magic = 0x21324356u)
{
    juce::MemoryBlock block;
    const auto le = [&block](std::uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 24)};
        block.append(b, 4);
    };
    le(magic);
    le(static_cast<std::uint32_t>(length));
    block.append(text.data(), text.size());
    block.append("", 1);
    return block;
}

inline juce::MemoryBlock packedState(const std::string& text)
{
    return packedState(text, static_cast<std::int32_t>(text.size()));
}

inline const std::string xmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

/** A state document in the documented form with `children` inside the root. */
inline std::string stateDocument(const std::string& children, const std::string& root = "PARAMS")
{
    return xmlDeclaration + "<" + root + ">" + children + "</" + root + ">";
}

inline std::string paramElement(const std::string& id, const std::string& value)
{
    return "<PARAM id=\"" + id + "\" value=\"" + value + "\"/>";
}

/** What is wrong with a saved state in the packed form, or empty when it is the documented
    form: the "PARAMS" root holding exactly the nine "PARAM" elements, each with only an id and
    a value that is a plain finite number within the parameter's range. */
inline std::string savedStateProblem(const void* data, size_t size)
{
    if (size <= 9)
        return "saved state of " + std::to_string(size) + " bytes";
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint32_t magic = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    const std::uint32_t length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
    if (magic != 0x21324356u || length + 9u > size || bytes[8 + length] != 0)
        return "saved state is not in the packed form";
    const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + 8),
                                             static_cast<int>(length));
    const auto xml = juce::parseXML(text); // our own output: the general parser is safe here
    if (xml == nullptr || xml->getTagName() != "PARAMS")
        return "saved state has no PARAMS root: " + text.toStdString();
    if (xml->getNumChildElements() != 9)
        return "saved state holds " + std::to_string(xml->getNumChildElements()) + " elements: "
               + text.toStdString();
    juce::StringArray seen;
    for (auto* child : xml->getChildIterator())
    {
        const auto id = child->getStringAttribute("id");
        const auto value = child->getStringAttribute("value");
        if (child->getTagName() != "PARAM" || child->getNumAttributes() != 2 || seen.contains(id))
            return "saved state holds a foreign element: " + text.toStdString();
        seen.add(id);
        const ParameterRange* range = nullptr;
        for (const auto& r : parameterRanges())
            if (id == r.id)
                range = &r;
        if (range == nullptr)
            return "saved state holds a foreign id: " + text.toStdString();
        if (value.isEmpty() || !value.containsOnly("0123456789.-+eE"))
            return "saved value is not a plain number: " + text.toStdString();
        const double v = value.getDoubleValue();
        if (!std::isfinite(v) || v < range->low || v > range->high)
            return "saved value out of range: " + text.toStdString();
    }
    return {};
}

/** What is wrong with a processor's parameters (their real values), or empty. */
inline std::string liveValueProblem(juce::AudioProcessorValueTreeState& parameters)
{
    for (const auto& r : parameterRanges())
    {
        const float v = parameters.getRawParameterValue(r.id)->load();
        if (!std::isfinite(v) || v < r.low || v > r.high)
            return std::string(r.id) + " holds " + std::to_string(v);
    }
    return {};
}

/** A generator of damaged states: the documented state cut, spliced, with bytes changed and
    with hostile pieces of markup and numbers put in, each in the packed form with a length
    field that is right, short, long or absurd. The same seed gives the same states. */
class HostileStateGenerator
{
public:
    explicit HostileStateGenerator(std::uint32_t seed) : random(seed) {}

    juce::MemoryBlock next()
    {
        std::string text = baseDocument();
        const int edits = pick(1, 6);
        for (int e = 0; e < edits; ++e)
            edit(text);

        std::int32_t length = static_cast<std::int32_t>(text.size());
        switch (pick(0, 9))
        {
        case 0: length = pick(-5, 0); break;
        case 1: length = static_cast<std::int32_t>(random()); break;
        case 2: length = static_cast<std::int32_t>(text.size()) - pick(1, 20); break;
        case 3: length = static_cast<std::int32_t>(text.size()) + pick(1, 20); break;
        default: break;
        }
        auto block = packedState(text, length, pick(0, 30) == 0 ? random() : 0x21324356u);
        if (pick(0, 12) == 0) // cut anywhere, the header too
            block.setSize(static_cast<size_t>(pick(0, static_cast<int>(block.getSize()))));
        return block;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    std::string baseDocument()
    {
        static const char* values[] = {"0", "1", "2", "3", "-8", "-30.0", "6", "70", "100",
                                       "nan", "NaN", "-nan", "inf", "-inf", "1e999", "-1e999",
                                       "1e-999", "500", "-500", "", " 12 ", "12abc", "0x10",
                                       "4294967296", "1e38", "3.5", "&#45;5", "&amp;"};
        std::string children;
        for (const auto& r : parameterRanges())
        {
            if (pick(0, 5) == 0)
                continue;
            const std::string v = pick(0, 2) == 0 ? values[pick(0, std::size(values) - 1)]
                                                  : std::to_string(pick(-40, 120));
            children += paramElement(r.id, v);
        }
        return stateDocument(children, pick(0, 8) == 0 ? "params" : "PARAMS");
    }

    void edit(std::string& text)
    {
        static const char* pieces[] = {
            "<?", "?>", "<?\?>", "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE a [<!ENTITY x \"y\">]>",
            "<a>", "</a>", "<a/>", "<PARAM id=\"blend\" value=\"nan\"/>", "<PARAM id=\"on\"/>",
            "<PARAM id=\"bogus\" value=\"3\"/>", "<PARAM id=\"width\" value=\"1e30\"/>",
            "<FOREIGN x=\"1\"><PARAM id=\"key\" value=\"5\"/></FOREIGN>", "<PARAMS>",
            "</PARAMS>", "<", ">", "/", "\"", "'", "=", "&", "&#0;", "&#x41;", "&bogus;",
            "\xff\xfe", "\xc3\x28", " ", "\n", "nan", "inf",
            "<-><?\?>o"};
        const auto at = static_cast<size_t>(pick(0, static_cast<int>(text.size())));
        switch (pick(0, 5))
        {
        case 0: // insert a piece
            text.insert(at, pieces[pick(0, std::size(pieces) - 1)]);
            break;
        case 1: // change a byte
            if (at < text.size())
                text[at] = static_cast<char>(pick(0, 255));
            break;
        case 2: // delete a run
            text.erase(at, static_cast<size_t>(pick(1, 12)));
            break;
        case 3: // duplicate a run
            text.insert(at, text.substr(static_cast<size_t>(pick(0, static_cast<int>(text.size()))),
                                        static_cast<size_t>(pick(1, 40))));
            break;
        case 4: // nest
        {
            const int depth = pick(1, 40);
            std::string open, close;
            for (int d = 0; d < depth; ++d)
            {
                open += "<n>";
                close += "</n>";
            }
            text.insert(at, open + close);
            break;
        }
        default: // cut
            text.resize(at);
            break;
        }
    }

    std::mt19937 random;
};

} // namespace quirelle::test
