// The built LV2 bundle as LV2 hosts see it, each shown the build's own bundle alone (its
// folder as LV2_PATH, an empty HOME), so that a copy the user installed changes nothing.
// Debian's lilv tools read and validate its description; the framework's LV2 host layer and
// Debian's file hosts (lv2apply, lv2file, lv2proc) run it with parameters and a sidechain and
// must give the render tool's samples.

#include "plugin/QuirelleProcessor.h"
#include "tests/plugin/support/ToolTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
constexpr double sampleRate = 48000.0;

using test::largestDifference;
using test::ProgramRun;
using test::runProgram;
using test::writeWav;

juce::File lv2Folder() { return juce::File(QUIRELLE_LV2_BUNDLE).getParentDirectory(); }

const juce::String lv2 = "http://lv2plug.in/ns/lv2core#";
const juce::String pluginUri = QUIRELLE_LV2_URI;

/** One port as lv2info prints it. */
struct Port
{
    juce::StringArray types, properties;
    std::map<float, juce::String> scalePoints;
    juce::String symbol, name, group, designation;
    std::optional<float> minimum, maximum, defaultValue;

    bool is(const char* lv2Class) const { return types.contains(lv2 + lv2Class); }
    bool has(const char* property) const { return properties.contains(lv2 + property); }
};

/** The "Port N:" blocks of lv2info's output, by index. A value line is "\t\tKey:  value"; a
    further value of the same key follows on a line of its own, indented with spaces; scale
    points follow "Scale Points:" one a line, as `value = "label"`. */
std::map<int, Port> parsePorts(const juce::String& lv2info)
{
    std::map<int, Port> ports;
    Port* port = nullptr;
    juce::StringArray* list = nullptr;
    bool inScalePoints = false;
    for (const auto& raw : juce::StringArray::fromLines(lv2info))
    {
        const juce::String line = raw.trim();
        if (raw.startsWith("\tPort ") && line.endsWith(":"))
        {
            port = &ports[line.fromFirstOccurrenceOf("Port ", false, false).getIntValue()];
            list = nullptr;
            inScalePoints = false;
            continue;
        }
        if (port == nullptr || line.isEmpty())
            continue;
        if (raw.startsWith("\t\t\t") && inScalePoints)
        {
            port->scalePoints[line.upToFirstOccurrenceOf(" = ", false, false).getFloatValue()] =
                line.fromFirstOccurrenceOf(" = ", false, false).unquoted();
            continue;
        }
        if (raw.startsWith("\t\t "))
        {
            if (list != nullptr)
                list->add(line);
            continue;
        }
        const juce::String key = line.upToFirstOccurrenceOf(":", false, false);
        const juce::String value = line.fromFirstOccurrenceOf(":", false, false).trim();
        list = nullptr;
        inScalePoints = key == "Scale Points";
        if (key == "Type")
            list = &port->types;
        else if (key == "Properties")
            list = &port->properties;
        else if (key == "Symbol")
            port->symbol = value;
        else if (key == "Name")
            port->name = value;
        else if (key == "Group")
            port->group = value;
        else if (key == "Designation")
            port->designation = value;
        else if (key == "Minimum")
            port->minimum = value.getFloatValue();
        else if (key == "Maximum")
            port->maximum = value.getFloatValue();
        else if (key == "Default")
            port->defaultValue = value.getFloatValue();
        if (list != nullptr)
            list->add(value);
    }
    return ports;
}

juce::StringArray symbolsOf(const std::map<int, Port>& ports, const char* kind,
                            const char* direction)
{
    juce::StringArray symbols;
    for (const auto& [index, port] : ports)
        if (port.is(kind) && port.is(direction))
            symbols.add(port.symbol);
    return symbols;
}

const Port* portWithSymbol(const std::map<int, Port>& ports, const juce::String& symbol)
{
    for (const auto& [index, port] : ports)
        if (port.symbol == symbol)
            return &port;
    return nullptr;
}

/** The unit of each port that has one, by symbol, from the description lilv writes out
    ("lv2info -p"): one block per port between "[" and "]". */
std::map<juce::String, juce::String> unitsBySymbol(const juce::String& turtle)
{
    std::map<juce::String, juce::String> units;
    juce::String symbol, unit;
    for (const auto& raw : juce::StringArray::fromLines(turtle))
    {
        const juce::String line = raw.trim();
        if (line.startsWith("lv2:symbol "))
            symbol = line.fromFirstOccurrenceOf("\"", false, false).upToFirstOccurrenceOf("\"", false, false);
        else if (line.contains("extensions/units#unit>"))
            unit = line.fromLastOccurrenceOf("units#", false, false).upToFirstOccurrenceOf(">", false, false);
        else if (line.startsWith("]"))
        {
            if (symbol.isNotEmpty() && unit.isNotEmpty())
                units[symbol] = unit;
            symbol.clear();
            unit.clear();
        }
    }
    return units;
}

/** The piano cut or padded to `length` samples. */
std::vector<float> piano(size_t length)
{
    auto x = test::piano(sampleRate, 1.0, 1.5);
    x.resize(length, 0.0f);
    return x;
}

class Lv2Test : public test::TempFolderTest
{
protected:
    Lv2Test() : TempFolderTest("quirelle-lv2-test") {}

    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_TRUE(file("home").createDirectory());
    }

    /** The environment of a host shown the built bundle alone. */
    std::vector<std::string> isolated()
    {
        return {"LV2_PATH=" + lv2Folder().getFullPathName().toStdString(),
                "HOME=" + path("home").toStdString()};
    }

    ProgramRun host(const std::vector<std::string>& args)
    {
        return runProgram(args, isolated(), file("host.log"), 120000);
    }

    /** The render tool on `lead` (and `side`) with `settings` as --set arguments. */
    juce::AudioBuffer<float> render(const char* lead, const char* side,
                                    const std::vector<std::string>& settings, int block,
                                    const char* out = "render.wav")
    {
        juce::StringArray args{path(lead), path(out), "--block", juce::String(block)};
        if (side != nullptr)
            args.addArray({"--sidechain", path(side)});
        for (const auto& s : settings)
            args.addArray({"--set", s});
        const ProgramRun run = test::runRender(args);
        EXPECT_TRUE(run.finished && run.exitCode == 0) << run.output;
        return test::readWav(file(out)).samples;
    }
};

TEST_F(Lv2Test, LilvShowsPortsSidechainScalePointsAndUnits)
{
    const ProgramRun listed = host({"lv2ls"});
    ASSERT_TRUE(listed.finished && listed.exitCode == 0) << listed.output;
    EXPECT_TRUE(juce::StringArray::fromLines(listed.output).contains(pluginUri)) << listed.output;

    const ProgramRun info = host({"lv2info", pluginUri.toStdString()});
    ASSERT_TRUE(info.finished && info.exitCode == 0) << info.output;
    const juce::String& text = info.output;
    EXPECT_TRUE(text.contains("Name:              Quirelle\n")) << text;
    EXPECT_TRUE(text.contains("Author Email:      mailto:support@ostravane.invalid")) << text;
    const juce::String binary =
        juce::URL(juce::File(QUIRELLE_LV2_BUNDLE).getChildFile("Quirelle.so")).toString(false);
    EXPECT_TRUE(text.contains("Binary:            " + binary)) << text;
    // Nothing is required of the host: any block length, no options, no atoms.
    EXPECT_TRUE(text.contains("Optional Features: " + lv2 + "hardRTCapable")) << text;
    EXPECT_FALSE(text.contains("Required Features")) << text;
    EXPECT_TRUE(text.contains("Has latency:       yes, reported by port 20")) << text;

    const auto ports = parsePorts(text);
    ASSERT_EQ(ports.size(), 21u);

    // Audio: the lead pair, the sidechain pair (marked as such), the output pair; each pair a
    // stereo port group.
    EXPECT_EQ(symbolsOf(ports, "AudioPort", "InputPort").joinIntoString(","),
              "lead_left,lead_right,sidechain_left,sidechain_right");
    EXPECT_EQ(symbolsOf(ports, "AudioPort", "OutputPort").joinIntoString(","),
              "out_left,out_right");
    for (const auto& [index, port] : ports)
    {
        if (!port.is("AudioPort"))
            continue;
        SCOPED_TRACE(port.symbol.toStdString());
        const bool sidechain = port.symbol.startsWith("sidechain");
        EXPECT_EQ(port.has("isSideChain"), sidechain);
        EXPECT_EQ(port.group, pluginUri + "#" +
                                  (sidechain                         ? "sidechain_in"
                                   : port.symbol.startsWith("lead") ? "lead_in"
                                                                    : "out"));
        EXPECT_EQ(port.designation, "http://lv2plug.in/ns/ext/port-groups#" +
                                        port.symbol.fromLastOccurrenceOf("_", false, false));
    }

    // One input control port per parameter, as the processor declares its parameters: the ID
    // as symbol, the name, the range and default in the parameter's own units, the choices as
    // scale points.
    QuirelleProcessor processor;
    juce::StringArray ids;
    for (auto* p : processor.getParameters())
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p);
        ASSERT_NE(parameter, nullptr);
        const juce::String id = parameter->getParameterID();
        ids.add(id);
        SCOPED_TRACE(id.toStdString());
        const Port* port = portWithSymbol(ports, id);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(port->is("ControlPort") && port->is("InputPort"));
        EXPECT_EQ(port->name, parameter->getName(100));
        const auto& range = parameter->getNormalisableRange();
        EXPECT_EQ(port->minimum, range.start);
        EXPECT_EQ(port->maximum, range.end);
        EXPECT_EQ(port->defaultValue, parameter->convertFrom0to1(parameter->getDefaultValue()));

        const bool isBool = dynamic_cast<juce::AudioParameterBool*>(parameter) != nullptr;
        const bool isInt = dynamic_cast<juce::AudioParameterInt*>(parameter) != nullptr;
        auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameter);
        EXPECT_EQ(port->has("toggled"), isBool);
        EXPECT_EQ(port->has("integer"), isInt || choice != nullptr);
        EXPECT_EQ(port->has("enumeration"), isInt || choice != nullptr);
        std::map<float, juce::String> expectedPoints;
        if (choice != nullptr)
            for (int i = 0; i < choice->choices.size(); ++i)
                expectedPoints[static_cast<float>(i)] = choice->choices[i];
        if (isInt)
            for (int i = static_cast<int>(range.start); i <= static_cast<int>(range.end); ++i)
                expectedPoints[static_cast<float>(i)] = juce::String(i);
        EXPECT_EQ(port->scalePoints, expectedPoints);
    }
    EXPECT_EQ(symbolsOf(ports, "ControlPort", "InputPort"), ids);

    // What the status line shows, then the latency.
    EXPECT_EQ(symbolsOf(ports, "ControlPort", "OutputPort").joinIntoString(","),
              "status_key,status_chord,status_sidechain,status_tuning,status_lag,latency");
    const Port* key = portWithSymbol(ports, "status_key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->scalePoints.size(), 25u);
    EXPECT_EQ(key->scalePoints.at(0.0f), "learning...");
    EXPECT_EQ(key->scalePoints.at(10.0f), "A major");
    EXPECT_EQ(key->scalePoints.at(23.0f), "Bb minor");
    const Port* chord = portWithSymbol(ports, "status_chord");
    ASSERT_NE(chord, nullptr);
    EXPECT_EQ(chord->scalePoints.at(15.0f), "Dm");
    EXPECT_TRUE(portWithSymbol(ports, "status_sidechain")->has("toggled"));
    const Port* latency = portWithSymbol(ports, "latency");
    EXPECT_EQ(latency->designation, lv2 + "latency");

    // Units, from the description as lilv read it.
    const ProgramRun written = host({"lv2info", "-p", path("plugin.ttl").toStdString(),
                                     pluginUri.toStdString()});
    ASSERT_TRUE(written.finished && written.exitCode == 0) << written.output;
    const auto units = unitsBySymbol(file("plugin.ttl").loadFileAsString());
    const std::map<juce::String, juce::String> expectedUnits{
        {"blend", "db"}, {"width", "pc"}, {"character", "pc"}, {"humanize", "pc"}, {"status_lag", "ms"}};
    EXPECT_EQ(units, expectedUnits);
}

TEST_F(Lv2Test, BundlePassesLv2Validate)
{
    if (!test::onPath("lv2_validate") || !test::onPath("sord_validate"))
        GTEST_SKIP() << "lv2_validate needs the Debian packages lv2-dev and sordi";
    const juce::File bundle{QUIRELLE_LV2_BUNDLE};
    const ProgramRun run = host({"lv2_validate",
                                 bundle.getChildFile("manifest.ttl").getFullPathName().toStdString(),
                                 bundle.getChildFile("quirelle.ttl").getFullPathName().toStdString()});
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_TRUE(run.output.contains("\nFound 0 errors")) << run.output;
    EXPECT_FALSE(run.output.contains("warning")) << run.output;
}

/** Sets an environment variable while it lives. */
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const juce::String& value) : variable(name)
    {
        if (const char* old = std::getenv(name))
            previous = old;
        setenv(name, value.toRawUTF8(), 1);
    }
    ~ScopedEnvironment()
    {
        if (previous)
            setenv(variable, previous->c_str(), 1);
        else
            unsetenv(variable);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* variable;
    std::optional<std::string> previous;
};

TEST_F(Lv2Test, FrameworkHostWithSidechainGivesTheRenderToolsSamples)
{
    const auto lead = test::melody(sampleRate, 3.0);
    const auto side = piano(lead.size());
    const auto sideRight = test::scaled(side, 0.7f);
    writeWav(file("lead.wav"), {lead, lead}, sampleRate, 32);
    writeWav(file("side.wav"), {side, sideRight}, sampleRate, 32);

    // The host layer reads LV2_PATH (or the user's and the system's folders) when it starts:
    // it is shown nothing, and then the build's folder.
    std::optional<juce::LV2PluginFormat> format;
    {
        ScopedEnvironment path("LV2_PATH", this->path("home"));
        ScopedEnvironment home("HOME", this->path("home"));
        format.emplace();
    }
    format->searchPathsForPlugins(juce::FileSearchPath(lv2Folder().getFullPathName()), false, false);
    juce::OwnedArray<juce::PluginDescription> types;
    format->findAllTypesForFile(types, QUIRELLE_LV2_URI);
    ASSERT_EQ(types.size(), 1);
    juce::String error;
    auto plugin = format->createInstanceFromDescription(*types[0], sampleRate, 512, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(plugin->getBusCount(true), 2);
    EXPECT_EQ(plugin->getBus(true, 1)->getName(), "Sidechain");

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(plugin->setBusesLayout(layout));

    // Parameters set the way a host's controls set them: by name, in normalised units over
    // the range the bundle declares. The host layer builds the plug-in afresh when it is
    // prepared, from the values its control ports held, so they are set after that.
    constexpr int block = 512;
    plugin->prepareToPlay(sampleRate, block);
    const std::map<juce::String, std::pair<float, std::pair<float, float>>> values{
        {"Voicing", {2.0f, {0.0f, 3.0f}}},
        {"Key", {10.0f, {0.0f, 24.0f}}},
        {"Humanize", {80.0f, {0.0f, 100.0f}}},
        {"Blend", {-3.5f, {-30.0f, 6.0f}}}};
    int set = 0;
    for (auto* parameter : plugin->getParameters())
    {
        const auto it = values.find(parameter->getName(100));
        if (it == values.end())
            continue;
        const auto [value, range] = it->second;
        parameter->setValueNotifyingHost((value - range.first) / (range.second - range.first));
        ++set;
    }
    ASSERT_EQ(set, 4);

    juce::AudioBuffer<float> hosted(2, static_cast<int>(lead.size()));
    juce::AudioBuffer<float> buffer(4, block);
    juce::MidiBuffer midi;
    for (size_t start = 0; start < lead.size(); start += block)
    {
        const int n = static_cast<int>(std::min<size_t>(block, lead.size() - start));
        buffer.setSize(4, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom(ch, 0, lead.data() + start, n);
        buffer.copyFrom(2, 0, side.data() + start, n);
        buffer.copyFrom(3, 0, sideRight.data() + start, n);
        plugin->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            hosted.copyFrom(ch, static_cast<int>(start), buffer, ch, 0, n);
    }
    plugin->releaseResources();

    const std::vector<std::string> settings{"voicing=2", "key=10", "humanize=80", "blend=-3.5"};
    const auto withSidechain = render("lead.wav", "side.wav", settings, block);
    EXPECT_EQ(largestDifference(hosted, withSidechain), 0.0f);

    // The sidechain reached the plug-in through its ports: without it the voices differ.
    const auto without = render("lead.wav", nullptr, settings, block);
    EXPECT_GT(largestDifference(hosted, without), 1e-3f);
}

// --- Debian's LV2 file hosts -----------------------------------------------------------------

struct FileHostCase
{
    const char* name;
    /** The command for input IN (four channels: lead pair, sidechain pair), output OUT and
        the control settings ID=VALUE. */
    std::vector<std::string> (*command)(const std::string& in, const std::string& out,
                                        const std::vector<std::string>& settings);
};

void PrintTo(const FileHostCase& c, std::ostream* os) { *os << c.name; }

std::string idOf(const std::string& setting) { return setting.substr(0, setting.find('=')); }
std::string valueOf(const std::string& setting) { return setting.substr(setting.find('=') + 1); }

class Lv2FileHost : public Lv2Test, public testing::WithParamInterface<FileHostCase>
{
};

TEST_P(Lv2FileHost, RunsThePluginWithItsSettingsLikeTheRenderTool)
{
    const FileHostCase& c = GetParam();
    if (!test::onPath(c.name))
        GTEST_SKIP() << c.name << " is not installed (Debian packages lilv-utils, lv2file, lv2proc)";
    const auto lead = test::melody(sampleRate, 2.0);
    const auto side = piano(lead.size());
    const auto sideRight = test::scaled(side, 0.7f);
    writeWav(file("lead.wav"), {lead, lead}, sampleRate, 32);
    writeWav(file("side.wav"), {side, sideRight}, sampleRate, 32);
    writeWav(file("in.wav"), {lead, lead, side, sideRight}, sampleRate, 32);

    const std::vector<std::string> settings{"singers=2", "voicing=1", "blend=-3.5", "width=40",
                                            "humanize=80", "tuning=2", "key=10"};
    const ProgramRun run = host(c.command(path("in.wav").toStdString(),
                                          path("out.wav").toStdString(), settings));
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.output;
    const auto out = test::readWav(file("out.wav")).samples;
    ASSERT_EQ(out.getNumChannels(), 2);

    // The host ran the plug-in in its own block sizes: the engine works sample by sample and
    // the settings never moved, so only the file's rounding could differ.
    const auto expected = render("lead.wav", "side.wav", settings, 512);
    EXPECT_LE(largestDifference(out, expected), 1e-6f);

    // The settings and the sidechain reached the plug-in.
    const auto defaults = render("lead.wav", "side.wav", {}, 512, "defaults.wav");
    EXPECT_GT(largestDifference(out, defaults), 1e-3f);
    const auto withoutSidechain = render("lead.wav", nullptr, settings, 512, "no-side.wav");
    EXPECT_GT(largestDifference(out, withoutSidechain), 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lv2FileHost,
    testing::Values(
        FileHostCase{"lv2apply",
                     [](const std::string& in, const std::string& out,
                        const std::vector<std::string>& settings) {
                         std::vector<std::string> args{"lv2apply", "-i", in, "-o", out};
                         for (const auto& s : settings)
                             args.insert(args.end(), {"-c", idOf(s), valueOf(s)});
                         args.push_back(QUIRELLE_LV2_URI);
                         return args;
                     }},
        FileHostCase{"lv2file",
                     [](const std::string& in, const std::string& out,
                        const std::vector<std::string>& settings) {
                         std::vector<std::string> args{"lv2file", "-i", in, "-o", out,
                                                       "--ignore-clipping"};
                         for (const auto& s : settings)
                             args.insert(args.end(), {"-p", idOf(s) + ":" + valueOf(s)});
                         args.push_back(QUIRELLE_LV2_URI);
                         return args;
                     }},
        FileHostCase{"lv2proc",
                     [](const std::string& in, const std::string& out,
                        const std::vector<std::string>& settings) {
                         std::vector<std::string> args{"lv2proc", "-i", in, "-o", out};
                         for (const auto& s : settings)
                             args.insert(args.end(), {"-c", idOf(s) + ":" + valueOf(s)});
                         args.push_back(QUIRELLE_LV2_URI);
                         return args;
                     }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace quirelle
