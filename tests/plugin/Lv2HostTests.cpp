// The built LV2 bundle as LV2 hosts see it. Debian's lilv tools read its description; the
// framework's LV2 host layer runs it with parameters and a sidechain and must give the render
// tool's samples exactly; Debian's file hosts (lv2apply, lv2file) are tried, and where they
// refuse the plug-in the test shows which part of the bundle's description they cannot meet.

#include "plugin/QuirelleProcessor.h"
#include "tests/plugin/support/ToolTestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <map>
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

std::string lv2PathEntry() { return "LV2_PATH=" + lv2Folder().getFullPathName().toStdString(); }

/** One port as lv2info prints it. */
struct Port
{
    juce::StringArray types, properties;
    juce::String symbol, name, group, designation;

    bool is(const char* lv2Class) const { return types.contains(lv2Class); }
};

/** The "Port N:" blocks of lv2info's output, by index. A value line is "\t\tKey:  value"; a
    further value of the same key follows on a line of its own, indented with spaces. */
std::map<int, Port> parsePorts(const juce::String& lv2info)
{
    std::map<int, Port> ports;
    Port* port = nullptr;
    juce::StringArray* list = nullptr;
    for (const auto& raw : juce::StringArray::fromLines(lv2info))
    {
        const juce::String line = raw.trim();
        if (raw.startsWith("\tPort ") && line.endsWith(":"))
        {
            port = &ports[line.fromFirstOccurrenceOf("Port ", false, false).getIntValue()];
            list = nullptr;
            continue;
        }
        if (port == nullptr || line.isEmpty())
            continue;
        if (raw.startsWith("\t\t "))
        {
            if (list != nullptr)
                list->add(line);
            continue;
        }
        const juce::String key = line.upToFirstOccurrenceOf(":", false, false);
        const juce::String value = line.fromFirstOccurrenceOf(":", false, false).trim();
        list = nullptr;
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
        if (list != nullptr)
            list->add(value);
    }
    return ports;
}

const char* const audioPort = "http://lv2plug.in/ns/lv2core#AudioPort";
const char* const controlPort = "http://lv2plug.in/ns/lv2core#ControlPort";
const char* const atomPort = "http://lv2plug.in/ns/ext/atom#AtomPort";
const char* const inputPort = "http://lv2plug.in/ns/lv2core#InputPort";
const char* const outputPort = "http://lv2plug.in/ns/lv2core#OutputPort";
const char* const optional = "http://lv2plug.in/ns/lv2core#connectionOptional";

juce::StringArray symbolsOf(const std::map<int, Port>& ports, const char* kind,
                            const char* direction)
{
    juce::StringArray symbols;
    for (const auto& [index, port] : ports)
        if (port.is(kind) && port.is(direction))
            symbols.add(port.symbol);
    return symbols;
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

    ProgramRun lilv(const std::vector<std::string>& args)
    {
        return runProgram(args, {lv2PathEntry()}, file("tool.log"));
    }

    /** The render tool on `lead` (and `side`) with `settings` as --set arguments. */
    juce::AudioBuffer<float> render(const char* lead, const char* side,
                                    const std::vector<std::string>& settings, int block)
    {
        juce::StringArray args{path(lead), path("render.wav"), "--block", juce::String(block)};
        if (side != nullptr)
            args.addArray({"--sidechain", path(side)});
        for (const auto& s : settings)
            args.addArray({"--set", s});
        const ProgramRun run = test::runRender(args);
        EXPECT_TRUE(run.finished && run.exitCode == 0) << run.output;
        return test::readWav(file("render.wav")).samples;
    }
};

TEST_F(Lv2Test, LilvFindsThePluginWithItsPortsParametersAndSidechain)
{
    const juce::String uri = QUIRELLE_LV2_URI;
    const ProgramRun listed = lilv({"lv2ls"});
    ASSERT_TRUE(listed.finished && listed.exitCode == 0) << listed.output;
    EXPECT_TRUE(juce::StringArray::fromLines(listed.output).contains(uri)) << listed.output;

    const ProgramRun info = lilv({"lv2info", uri.toStdString()});
    ASSERT_TRUE(info.finished && info.exitCode == 0) << info.output;
    EXPECT_TRUE(info.output.contains("Name:              Quirelle\n")) << info.output;
    const juce::String binary =
        juce::URL(juce::File(QUIRELLE_LV2_BUNDLE).getChildFile("libQuirelle.so")).toString(false);
    EXPECT_TRUE(info.output.contains("Binary:            " + binary)) << info.output;

    // Audio: the main pair, the sidechain pair, one output pair; each pair a port group. The
    // framework's wrapper reads every audio port it declares, so none may be optional: a host
    // leaving the sidechain unconnected would crash the plug-in.
    const auto ports = parsePorts(info.output);
    EXPECT_EQ(symbolsOf(ports, audioPort, inputPort).joinIntoString(","),
              "audio_in_1,audio_in_2,audio_in_3,audio_in_4");
    EXPECT_EQ(symbolsOf(ports, audioPort, outputPort).joinIntoString(","),
              "audio_out_1,audio_out_2");
    for (const auto& [index, port] : ports)
    {
        if (!port.is(audioPort))
            continue;
        const bool sidechain = port.symbol == "audio_in_3" || port.symbol == "audio_in_4";
        const juce::String group = port.is(outputPort) ? "output_group_1"
                                   : sidechain         ? "input_group_2"
                                                       : "input_group_1";
        EXPECT_EQ(port.group, uri + ":" + group) << port.symbol;
        EXPECT_FALSE(port.properties.contains(optional)) << port.symbol;
    }

    // The framework publishes the nine parameters as LV2 parameters (set through the atom
    // port "in"), not as control ports: the only control ports are its own.
    EXPECT_EQ(symbolsOf(ports, controlPort, inputPort).joinIntoString(","), "freeWheeling,enabled");
    EXPECT_EQ(symbolsOf(ports, controlPort, outputPort).joinIntoString(","), "latency");
    EXPECT_EQ(symbolsOf(ports, atomPort, inputPort).joinIntoString(","), "in");
    EXPECT_EQ(symbolsOf(ports, atomPort, outputPort).joinIntoString(","), "out");

    const juce::String dsp =
        juce::File(QUIRELLE_LV2_BUNDLE).getChildFile("dsp.ttl").loadFileAsString();
    QuirelleProcessor processor;
    juce::StringArray writable;
    for (auto* p : processor.getParameters())
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p);
        ASSERT_NE(parameter, nullptr);
        const juce::String id = parameter->getParameterID();
        const auto& range = parameter->getNormalisableRange();
        const juce::String block =
            "plug:" + id + "\n\ta lv2:Parameter ;\n\trdfs:label \"" + parameter->getName(100) +
            "\" ;\n\trdfs:range atom:Float ;\n" + "\tlv2:default " +
            juce::String(parameter->convertFrom0to1(parameter->getDefaultValue())) +
            " ;\n\tlv2:minimum " + juce::String(range.start) + " ;\n\tlv2:maximum " +
            juce::String(range.end);
        EXPECT_TRUE(dsp.contains(block)) << block;
        writable.add("plug:" + id);
    }
    EXPECT_EQ(writable.size(), 9);
    EXPECT_TRUE(dsp.contains("\tpatch:writable\n\t\t" + writable.joinIntoString(" ,\n\t\t") + " ;"))
        << dsp;
    EXPECT_TRUE(
        dsp.contains("plug:input_group_2\n\ta pg:InputGroup ;\n\tlv2:name \"Sidechain\" ;"));
}

/** The framework's LV2 host layer, shown the built bundle alone. */
std::unique_ptr<juce::AudioPluginInstance> loadThroughLv2Host(juce::LV2PluginFormat& format,
                                                              juce::String& error)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, QUIRELLE_LV2_URI);
    if (!types.isEmpty())
    {
        error = "another copy of the plug-in is installed in a system or user LV2 folder";
        return nullptr;
    }
    format.searchPathsForPlugins(juce::FileSearchPath(lv2Folder().getFullPathName()), false, false);
    format.findAllTypesForFile(types, QUIRELLE_LV2_URI);
    if (types.size() != 1)
    {
        error = "the LV2 host layer did not find the plug-in";
        return nullptr;
    }
    return format.createInstanceFromDescription(*types[0], sampleRate, 512, error);
}

TEST_F(Lv2Test, FrameworkHostWithSidechainGivesTheRenderToolsSamples)
{
    const auto lead = test::melody(sampleRate, 3.0);
    const auto side = piano(lead.size());
    const auto sideRight = test::scaled(side, 0.7f);
    writeWav(file("lead.wav"), {lead, lead}, sampleRate, 32);
    writeWav(file("side.wav"), {side, sideRight}, sampleRate, 32);

    juce::LV2PluginFormat format;
    juce::String error;
    auto plugin = loadThroughLv2Host(format, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(plugin->getBusCount(true), 2);
    EXPECT_EQ(plugin->getBus(true, 1)->getName(), "Sidechain");

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(plugin->setBusesLayout(layout));

    // Parameters set the way a host's controls set them: by name, in normalised units over
    // the range the bundle declares.
    const std::map<juce::String, float> realValues{
        {"Voicing", 2.0f}, {"Key", 10.0f}, {"Humanize", 80.0f}};
    const std::map<juce::String, std::pair<float, float>> ranges{
        {"Voicing", {0.0f, 3.0f}}, {"Key", {0.0f, 24.0f}}, {"Humanize", {0.0f, 100.0f}}};
    int set = 0;
    for (auto* parameter : plugin->getParameters())
    {
        const juce::String name = parameter->getName(100);
        if (realValues.count(name) == 0)
            continue;
        const auto [low, high] = ranges.at(name);
        parameter->setValueNotifyingHost((realValues.at(name) - low) / (high - low));
        ++set;
    }
    ASSERT_EQ(set, 3);

    constexpr int block = 512;
    plugin->prepareToPlay(sampleRate, block);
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

    const std::vector<std::string> settings{"voicing=2", "key=10", "humanize=80"};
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
    /** The command for input IN (four channels: lead pair, sidechain pair) and output OUT. */
    std::vector<std::string> (*command)(const std::string& in, const std::string& out);
    const char* refusal; // what the host prints when it will not run the plug-in
    const char* why;     // what in the bundle's description it cannot meet
};

void PrintTo(const FileHostCase& c, std::ostream* os) { *os << c.name; }

class Lv2FileHost : public Lv2Test, public testing::WithParamInterface<FileHostCase>
{
};

TEST_P(Lv2FileHost, RunsThePluginLikeTheRenderToolOrNamesWhatItCannotMeet)
{
    const FileHostCase& c = GetParam();
    const auto lead = test::melody(sampleRate, 1.0);
    const auto side = piano(lead.size());
    writeWav(file("lead.wav"), {lead, lead}, sampleRate, 32);
    writeWav(file("side.wav"), {side, side}, sampleRate, 32);
    writeWav(file("in.wav"), {lead, lead, side, side}, sampleRate, 32);

    const ProgramRun host =
        lilv(c.command(path("in.wav").toStdString(), path("out.wav").toStdString()));
    ASSERT_TRUE(host.finished) << host.output;
    if (host.exitCode == 0)
    {
        // The host ran the plug-in with its parameters at their defaults, in its own block
        // sizes: the engine works sample by sample, so only rounding may differ.
        const auto expected = render("lead.wav", "side.wav", {}, 1);
        EXPECT_LE(largestDifference(test::readWav(file("out.wav")).samples, expected), 1e-6f);
        return;
    }

    EXPECT_TRUE(host.output.contains(c.refusal)) << host.output;
    const ProgramRun info = lilv({"lv2info", QUIRELLE_LV2_URI});
    ASSERT_TRUE(info.finished && info.exitCode == 0) << info.output;
    const juce::String dsp =
        juce::File(QUIRELLE_LV2_BUNDLE).getChildFile("dsp.ttl").loadFileAsString();
    if (juce::String(c.why) == "atom")
    {
        // The framework's wrapper takes parameter changes through a required atom port.
        const auto ports = parsePorts(info.output);
        ASSERT_EQ(ports.count(6), 1u);
        EXPECT_TRUE(ports.at(6).is(atomPort) && ports.at(6).is(inputPort));
        EXPECT_FALSE(ports.at(6).properties.contains(optional));
    }
    else
    {
        // The wrapper refuses to start without the bounded-block-length feature.
        EXPECT_TRUE(info.output.contains("http://lv2plug.in/ns/ext/buf-size#boundedBlockLength"))
            << info.output;
    }
    GTEST_SKIP() << c.name << " cannot host the framework's LV2 wrapper: " << host.output.trim();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lv2FileHost,
    testing::Values(FileHostCase{"lv2apply",
                                 [](const std::string& in, const std::string& out) {
                                     return std::vector<std::string>{
                                         "lv2apply", "-i", in, "-o", out, QUIRELLE_LV2_URI};
                                 },
                                 "Port 6 has unsupported type", "atom"},
                    FileHostCase{"lv2file",
                                 [](const std::string& in, const std::string& out)
                                 {
                                     return std::vector<std::string>{"lv2file",
                                                                     "-i",
                                                                     in,
                                                                     "-o",
                                                                     out,
                                                                     "--ignore-clipping",
                                                                     "-c",
                                                                     "1:audio_in_1",
                                                                     "-c",
                                                                     "2:audio_in_2",
                                                                     "-c",
                                                                     "3:audio_in_3",
                                                                     "-c",
                                                                     "4:audio_in_4",
                                                                     QUIRELLE_LV2_URI};
                                 },
                                 "Failed to instantiate plugin!", "features"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace quirelle
