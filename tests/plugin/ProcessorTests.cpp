// The plug-in shell as a host meets it: layouts, the channels handed to the engine, settings
// snapshots, status publication and saved state.

#include "plugin/QuirelleProcessor.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quirelle
{
namespace
{
using juce::AudioChannelSet;

// Plays the host against a QuirelleProcessor and compares its answers and its public members with
// tables of expected values. Bus layouts come first, built by small helpers that the layout and
// channel tests share. The fixture tests then use a processor already prepared at 48 kHz, write
// marks straight into its engine and run blocks to see which marks survive or reach the status.
// The state tests save from one processor and load into another, or build the stored bytes by
// hand, so that both the format and the rejection of damaged data are pinned down.
AudioChannelSet channelSet(int channels)
{
    switch (channels)
    {
    case 0: return AudioChannelSet::disabled();
    case 1: return AudioChannelSet::mono();
    case 2: return AudioChannelSet::stereo();
    default: return AudioChannelSet::discreteChannels(channels);
    }
}

// The order of the two add calls on the input side matters: bus 0 is the main input and bus 1 the
// sidechain. A side of 0 still adds the second bus, only disabled, so that the layout always has
// two input buses.
juce::AudioProcessor::BusesLayout layout(int in, int out, int side)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(channelSet(in));
    l.inputBuses.add(channelSet(side));
    l.outputBuses.add(channelSet(out));
    return l;
}

struct LayoutCase
{
    int in, out, side;
    bool accepted;
};

class ProcessorLayouts : public testing::TestWithParam<LayoutCase>
{
};

TEST_P(ProcessorLayouts, AcceptsOnlyMonoAndStereoWithoutNarrowing)
{
    const LayoutCase& c = GetParam();
    QuirelleProcessor p;
    // The processor is only asked here, nothing is applied. The table accepts one or two channels
    // each way as long as the output is not narrower than the input, so 1 in 2 out passes and 2 in
    // 1 out fails. The sidechain may have 0, 1 or 2 channels whatever the main width is.
    EXPECT_EQ(p.checkBusesLayoutSupported(layout(c.in, c.out, c.side)), c.accepted)
        << c.in << " in, " << c.out << " out, sidechain " << c.side;
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessorLayouts,
                         testing::Values(LayoutCase{1, 1, 0, true}, LayoutCase{1, 2, 0, true},
                                         LayoutCase{2, 2, 0, true}, LayoutCase{2, 2, 1, true},
                                         LayoutCase{2, 2, 2, true}, LayoutCase{1, 2, 2, true},
                                         LayoutCase{1, 1, 1, true}, LayoutCase{2, 1, 0, false},
                                         LayoutCase{3, 3, 0, false}, LayoutCase{2, 3, 0, false},
                                         LayoutCase{0, 2, 0, false}, LayoutCase{2, 0, 0, false},
                                         LayoutCase{2, 2, 3, false}, LayoutCase{1, 2, 6, false}));

// --- Channels handed to the engine ---------------------------------------------------------

struct ChannelCase
{
    // The sidechain channels follow the main input in the buffer, so side0 is expected at index
    // `in`. Outputs count from channel 0 again and share memory with the inputs.
    int in, out, side;
    // Buffer channel each engine pointer refers to, -1 for null.
    int in0, in1, side0, side1, out0, out1;
};

class ProcessorChannels : public testing::TestWithParam<ChannelCase>
{
};

TEST_P(ProcessorChannels, PointersAreViewsIntoTheHostBuffer)
{
    const ChannelCase& c = GetParam();
    QuirelleProcessor p;
    // The layout has to be in place before prepareToPlay and engineChannels, since the expected
    // pointers depend on it. The assertion stops the case if the layout is refused.
    ASSERT_TRUE(p.setBusesLayout(layout(c.in, c.out, c.side)));
    p.prepareToPlay(48000.0, 64);

    // One buffer serves input and output, so it needs the larger of the two counts. With 1 in, 2
    // out and a stereo sidechain that is max(1 + 2, 2) = 3 channels; without the sidechain it is
    // max(1, 2) = 2.
    juce::AudioBuffer<float> buffer(std::max(c.in + c.side, c.out), 64);
    const EngineChannels e = p.engineChannels(buffer);
    auto at = [&](int channel) -> const float* {
        return channel < 0 ? nullptr : buffer.getReadPointer(channel);
    };
    // Addresses are compared, not samples, so a processor that copied the audio elsewhere would
    // fail even with equal contents.
    EXPECT_EQ(e.in0, at(c.in0));
    EXPECT_EQ(e.in1, at(c.in1));
    EXPECT_EQ(e.side0, at(c.side0));
    EXPECT_EQ(e.side1, at(c.side1));
    EXPECT_EQ(e.out0, at(c.out0));
    EXPECT_EQ(e.out1, at(c.out1));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcessorChannels,
    testing::Values(ChannelCase{2, 2, 0, 0, 1, -1, -1, 0, 1}, ChannelCase{2, 2, 1, 0, 1, 2, -1, 0, 1},
                    ChannelCase{2, 2, 2, 0, 1, 2, 3, 0, 1}, ChannelCase{1, 2, 0, 0, -1, -1, -1, 0, 1},
                    // With a mono input the second output is the first sidechain channel.
                    ChannelCase{1, 2, 2, 0, -1, 1, 2, 0, 1}, ChannelCase{1, 1, 0, 0, -1, -1, -1, 0, -1},
                    ChannelCase{1, 1, 1, 0, -1, 1, -1, 0, -1}));

// --- Blocks, settings and status ----------------------------------------------------------

class ProcessorBlocks : public testing::Test
{
protected:
    void SetUp() override { p.prepareToPlay(48000.0, 512); }

    void block(int samples)
    {
        // Two channels suit the layout the fixture uses, which it never changes. The samples are
        // cleared because a new AudioBuffer holds undefined values.
        juce::AudioBuffer<float> buffer(2, samples);
        buffer.clear();
        juce::MidiBuffer midi;
        p.processBlock(buffer, midi);
    }

    void setParameter(const char* id, float realValue)
    {
        auto* parameter = p.parameters.getParameter(id);
        // setValueNotifyingHost expects a normalised value from 0 to 1, so the real value is
        // converted first.
        parameter->setValueNotifyingHost(parameter->convertTo0to1(realValue));
    }

    // The test framework builds a new fixture for each test, so parameters and engine marks do not
    // carry over from one test to the next.
    QuirelleProcessor p;
};

TEST_F(ProcessorBlocks, StatusStartsEmpty)
{
    // A separate processor is used because the fixture's own has already been through
    // prepareToPlay. Here the values come from construction alone, with -1 standing for no pitch
    // class.
    QuirelleProcessor fresh;
    EXPECT_EQ(fresh.status.keyPitchClass.load(), -1);
    EXPECT_FALSE(fresh.status.keyMinor.load());
    EXPECT_FALSE(fresh.status.keyValid.load());
    EXPECT_EQ(fresh.status.chordRoot.load(), -1);
    EXPECT_FALSE(fresh.status.chordMinor.load());
    EXPECT_FALSE(fresh.status.chordValid.load());
    EXPECT_TRUE(fresh.status.followSinger.load());
    EXPECT_FALSE(fresh.status.sidechainActive.load());
    EXPECT_EQ(fresh.status.lagMs.load(), 0.0f);
}

TEST_F(ProcessorBlocks, SettingsAreAppliedOnTheFirstBlockAndThenOnlyOnChange)
{
    // Marks in the engine's copy show whether the processor handed settings over.
    p.engine.settings.blendDb = 99.0f;
    block(0); // a block of no samples still applies the settings
    // 99 lies above the parameter's upper limit of 6, so it can only be the mark; seeing the
    // default of -8 proves that the settings were written over it.
    EXPECT_EQ(p.engine.settings.blendDb, -8.0f);
    EXPECT_TRUE(p.lastSettingsValid);

    p.engine.settings.blendDb = 99.0f;
    block(64);
    // The mark survives because the comparison is with the last snapshot taken from the
    // parameters, not with the engine's own copy. A change made directly in the engine is
    // therefore not noticed.
    EXPECT_EQ(p.engine.settings.blendDb, 99.0f);

    setParameter("blend", -7.9f);
    block(64);
    // The value went to the 0 to 1 range and back, which can cost a little float precision, hence
    // the tolerance.
    EXPECT_NEAR(p.engine.settings.blendDb, -7.9f, 1e-5f);

    // A new prepare hands the settings over again even though nothing moved.
    p.prepareToPlay(44100.0, 512);
    // The mark is set after the prepare, so only the following block can have replaced it.
    p.engine.settings.blendDb = 99.0f;
    block(64);
    EXPECT_NEAR(p.engine.settings.blendDb, -7.9f, 1e-5f);
}

TEST_F(ProcessorBlocks, ReadSettingsMapsParameterValues)
{
    // Ties the parameter defaults to the defaults of EngineSettings; changing one without the
    // other fails here.
    EXPECT_TRUE(sameSettings(p.readSettings(), EngineSettings{}));

    struct KeyCase
    {
        int index, key;
    };
    // Choice 0 gives -1 and the other choices give their index minus one, so choice 1 becomes 0
    // and choice 24 becomes 23.
    for (const KeyCase c : {KeyCase{0, -1}, {1, 0}, {12, 11}, {13, 12}, {24, 23}})
    {
        setParameter("key", static_cast<float>(c.index));
        EXPECT_EQ(p.readSettings().key, c.key) << "key choice " << c.index;
    }
    setParameter("on", 0.0f);
    EXPECT_FALSE(p.readSettings().on);
    setParameter("on", 1.0f);
    EXPECT_TRUE(p.readSettings().on);
    setParameter("width", 70.0f);
    // The parameter is in percent and the engine takes a fraction, so 70 becomes 0.7.
    EXPECT_EQ(p.readSettings().width, 70.0f / 100.0f);
    setParameter("singers", 2.0f);
    setParameter("voicing", 3.0f);
    setParameter("tuning", 2.0f);
    const EngineSettings s = p.readSettings();
    EXPECT_EQ(s.singers, 2);
    EXPECT_EQ(s.voicing, 3);
    EXPECT_EQ(s.tuning, 2);

    // Values the host pushes beyond a range are clamped by the parameter.
    setParameter("blend", 50.0f);
    EXPECT_EQ(p.readSettings().blendDb, 6.0f);
}

TEST(ProcessorSettingsMapping, RoundsHalvesAwayAndGuardsNaN)
{
    EXPECT_EQ(roundParameter(2.5f), 3);
    EXPECT_EQ(roundParameter(-1.5f), -2);
    // Converting NaN, or a float outside the range of int, is undefined in C++. Both must give 0,
    // so 1.0e12 is not clamped to the largest int.
    EXPECT_EQ(roundParameter(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(roundParameter(1.0e12f), 0);
    // The first two arguments are the on switch and the number of singers. Singers are held to 1
    // to 3, so 7 gives 3 here and -4 gives 1 in the last check.
    const EngineSettings s = settingsFromValues(0.5f, 7.0f, 2.0f, -8.0f, 70.0f, 50.0f, 50.0f,
                                                0.0f, 0.0f);
    EXPECT_FALSE(s.on);       // strictly above 0.5
    EXPECT_EQ(s.singers, 3);  // clamped
    EXPECT_EQ(settingsFromValues(1, -4, 0, 0, 0, 0, 0, 0, 0).singers, 1);
}

TEST_F(ProcessorBlocks, PublishesLagInMilliseconds)
{
    // Gets the first handover of settings done before engine members are set by hand. The later
    // empty blocks process no audio but still publish the status.
    block(0);
    p.engine.lagSamples = 1000.0;
    block(0);
    // 1000 samples at 48000 Hz are about 20.83 ms. The sum is done in double and narrowed to float
    // once at the end, as the exact comparison requires.
    EXPECT_EQ(p.status.lagMs.load(), static_cast<float>(1000.0 * 1000.0 / 48000.0));

    p.engine.currentKey = KeyInfo{9, true, true};
    block(0);
    EXPECT_EQ(p.status.keyPitchClass.load(), 9);
    EXPECT_TRUE(p.status.keyMinor.load());
    EXPECT_TRUE(p.status.keyValid.load());
}

TEST_F(ProcessorBlocks, ReportsWhatAHostAsks)
{
    EXPECT_EQ(p.getName(), "Quirelle");
    EXPECT_EQ(p.getTailLengthSeconds(), 0.1);
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    // The fixture has already prepared the processor, so this is the latency a host sees when it
    // is ready to play.
    EXPECT_EQ(p.getLatencySamples(), 0);
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_TRUE(p.getProgramName(0).isNotEmpty());
}

// --- Saved state ---------------------------------------------------------------------------

juce::MemoryBlock saved(QuirelleProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

void setReal(QuirelleProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

float real(QuirelleProcessor& p, const char* id)
{
    // The raw value is in the parameter's own units, not normalised, so it can be compared
    // directly with what setReal was given.
    return p.parameters.getRawParameterValue(id)->load();
}

TEST(ProcessorState, RoundTripRestoresEveryParameter)
{
    QuirelleProcessor a;
    // A load that did nothing would show up: blend and width, for example, default to -8 and 70
    // but are stored as -12.3 and 35.
    const std::pair<const char*, float> values[] = {
        {"on", 0.0f},        {"singers", 2.0f},   {"voicing", 2.0f},
        {"blend", -12.3f},   {"width", 35.0f},    {"character", 80.0f},
        {"humanize", 10.0f}, {"tuning", 2.0f},    {"key", 19.0f}};
    for (const auto& [id, value] : values)
        setReal(a, id, value);

    const auto state = saved(a);
    QuirelleProcessor b;
    b.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    for (const auto& [id, value] : values)
        EXPECT_NEAR(real(b, id), value, 1e-4f) << id;
}

TEST(ProcessorState, StoredBytesArePackedXmlOfTheParameterTree)
{
    QuirelleProcessor p;
    setReal(p, "blend", -12.3f);
    const auto state = saved(p);
    const auto* bytes = static_cast<const unsigned char*>(state.getData());
    // Eight header bytes and one closing byte make 9, so anything larger has at least one byte of
    // text and the header can be read.
    ASSERT_GT(state.getSize(), 9u);

    // Puts the number together byte by byte, so the check holds on any host byte order. The casts
    // come before the shifts so that the top byte is not shifted into the sign bit of an int.
    auto le32 = [&](size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    EXPECT_EQ(le32(0), 0x21324356u);
    const auto length = le32(4);
    // Must be an assertion that stops the test, because the next check and the text conversion
    // index the data by this length.
    ASSERT_EQ(state.getSize(), 8u + length + 1u);
    EXPECT_EQ(bytes[8 + length], 0);

    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + 8),
                                                     static_cast<int>(length));
    EXPECT_TRUE(text.startsWith("<?xml"));
    EXPECT_FALSE(text.containsChar('\n'));

    const auto xml = juce::parseXML(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PARAMS");
    EXPECT_EQ(xml->getNumChildElements(), 9);
    juce::StringArray ids;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ(child->getTagName(), "PARAM");
        ids.add(child->getStringAttribute("id"));
        if (child->getStringAttribute("id") == "blend")
        {
            EXPECT_NEAR(child->getDoubleAttribute("value"), -12.3, 1e-4); // real, not 0..1
        }
        if (child->getStringAttribute("id") == "width")
        {
            // Width was never set, so this shows that parameters still at their default are stored
            // too.
            EXPECT_EQ(child->getDoubleAttribute("value"), 70.0);
        }
    }
    // Sorting makes the check independent of the order in which the tree holds its children.
    ids.sort(false);
    EXPECT_EQ(ids.joinIntoString(","), "blend,character,humanize,key,on,singers,tuning,voicing,width");
}

// The length is passed separately from the text so that a case can state a wrong one. Both numbers
// are copied in the machine's byte order, which matches the stored format on little-endian
// machines.
juce::MemoryBlock packed(std::uint32_t magic, std::int32_t length, const std::string& text)
{
    juce::MemoryBlock block;
    block.append(&magic, 4);
    block.append(&length, 4);
    block.append(text.data(), text.size());
    block.append("", 1);
    return block;
}

TEST(ProcessorState, IgnoresStateItCannotRead)
{
    const std::string good =
        R"(<?xml version="1.0" encoding="UTF-8"?><PARAMS><PARAM id="blend" value="-20.0"/></PARAMS>)";
    const auto len = static_cast<std::int32_t>(good.size());
    struct Case
    {
        const char* name;
        juce::MemoryBlock data;
        bool accepted;
    };
    const std::string lower =
        R"(<?xml version="1.0" encoding="UTF-8"?><params><PARAM id="blend" value="-20.0"/></params>)";
    const std::string other =
        R"(<?xml version="1.0" encoding="UTF-8"?><OTHER><PARAM id="blend" value="-20.0"/></OTHER>)";
    // The rejected entries here each spoil one thing. "not xml!!" really is 9 characters long, so
    // its header is right and only the parsing can fail. The lower-case root shows that the root
    // tag is matched without regard to case.
    std::vector<Case> cases = {
        {"good", packed(0x21324356u, len, good), true},
        {"lower-case root", packed(0x21324356u, static_cast<std::int32_t>(lower.size()), lower), true},
        {"wrong magic", packed(0x21324357u, len, good), false},
        {"zero length", packed(0x21324356u, 0, good), false},
        {"negative length", packed(0x21324356u, -5, good), false},
        {"not xml", packed(0x21324356u, 9, "not xml!!"), false},
        {"other root", packed(0x21324356u, static_cast<std::int32_t>(other.size()), other), false},
    };
    juce::MemoryBlock eight;
    // Keeps just the header of a good block, so the length promises text that does not follow.
    eight.append(packed(0x21324356u, len, good).getData(), 8);
    cases.push_back({"eight bytes", eight, false});

    for (const auto& c : cases)
    {
        // A new processor for each case keeps an accepted -20 from being mistaken for the result
        // of the next one.
        QuirelleProcessor p;
        p.setStateInformation(c.data.getData(), static_cast<int>(c.data.getSize()));
        EXPECT_EQ(real(p, "blend"), c.accepted ? -20.0f : -8.0f) << c.name;
        // No case stores a width, so it must stay at its default even when the state is accepted.
        EXPECT_EQ(real(p, "width"), 70.0f) << c.name;
    }
}

} // namespace
} // namespace quirelle
