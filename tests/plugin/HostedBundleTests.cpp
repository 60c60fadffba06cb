// The built VST3 bundle as a host sees it, loaded through the framework's VST3 host layer:
// identity, parameters, buses, latency and tail, saved state and a processed block.

#include "tests/support/Signals.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{

// The rate and block size passed when an instance is created and again in prepareToPlay, so both
// stages agree. The tail tolerance and the analysis window below are derived from them too.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// Scans the bundle once for the suite and keeps its description, while the tests load their own
// instances, so parameter or layout changes in one test cannot reach the next. The shared state
// sits in static accessor functions because SetUpTestSuite runs without a fixture object.
class HostedBundle : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The array owns the descriptions found and deletes them on return, hence the copy made
        // below.
        juce::OwnedArray<juce::PluginDescription> types;
        format().findAllTypesForFile(types, QUIRELLE_VST3_BUNDLE);
        // With no type or several, the description stays null and only the count is recorded.
        // SetUp then reports that count for each test.
        if (types.size() == 1)
            description() = std::make_unique<juce::PluginDescription>(*types[0]);
        typesFound() = types.size();
    }

    static void TearDownTestSuite() { description().reset(); }

    // A fatal failure in SetUp makes GoogleTest skip the test body, so load() and the tests may
    // dereference description() without checking it.
    void SetUp() override
    {
        ASSERT_EQ(typesFound(), 1) << "plug-in types in " << QUIRELLE_VST3_BUNDLE;
    }

    // Creates a new instance on each call, owned by the caller. A failure is recorded here with
    // the framework's message and null is returned. ASSERT cannot be used in a function that
    // returns a value, so callers assert on the pointer themselves.
    static std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = format().createInstanceFromDescription(*description(), sampleRate,
                                                               blockSize, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    // Built on first use rather than during static initialisation, then shared by the scan and by
    // later loads.
    static juce::VST3PluginFormat& format()
    {
        static juce::VST3PluginFormat f;
        return f;
    }
    // Returned by reference because the suite's set-up assigns it and its tear-down empties it,
    // ahead of static destruction at program exit.
    static std::unique_ptr<juce::PluginDescription>& description()
    {
        static std::unique_ptr<juce::PluginDescription> d;
        return d;
    }
    // Starts at 0, so SetUp also fails if the scan never stored a count.
    static int& typesFound()
    {
        static int n = 0;
        return n;
    }
};

TEST_F(HostedBundle, DescribesAPitchShiftEffect)
{
    const juce::PluginDescription& d = *description();
    EXPECT_EQ(d.pluginFormatName, "VST3");
    EXPECT_EQ(d.name, "Quirelle");
    EXPECT_EQ(d.manufacturerName, "Ostravane");
    EXPECT_EQ(d.version, "1.0.1");
    // Substring checks, so the order and separators of the category text do not matter.
    EXPECT_TRUE(d.category.contains("Fx")) << d.category;
    EXPECT_TRUE(d.category.contains("Pitch Shift")) << d.category;
    EXPECT_FALSE(d.isInstrument);
    // The description counts the main buses only.
    EXPECT_EQ(d.numInputChannels, 2);
    EXPECT_EQ(d.numOutputChannels, 2);
}

TEST_F(HostedBundle, ReportsNoLatencyATenthOfASecondTailAndNoMidi)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Quirelle");
    EXPECT_FALSE(plugin->acceptsMidi());
    EXPECT_FALSE(plugin->producesMidi());
    EXPECT_TRUE(plugin->hasEditor());

    // Prepared first, so that latency and tail are read at a known sample rate.
    plugin->prepareToPlay(sampleRate, blockSize);
    EXPECT_EQ(plugin->getLatencySamples(), 0);
    // VST3 passes the tail as a whole number of samples, here 0.1 * 48000 = 4800. The tolerance of
    // one sample, about 21 microseconds, allows for rounding on the way back to seconds.
    EXPECT_NEAR(plugin->getTailLengthSeconds(), 0.1, 1.0 / sampleRate);
    plugin->releaseResources();
}

TEST_F(HostedBundle, DeclaresMainBusesAndADisabledSidechain)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    // Fatal checks, since getBus returns null for an index past the last bus and the lines below
    // dereference it.
    ASSERT_EQ(plugin->getBusCount(true), 2);
    ASSERT_EQ(plugin->getBusCount(false), 1);
    EXPECT_EQ(plugin->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(plugin->getBus(true, 1)->getName(), "Sidechain");
    EXPECT_EQ(plugin->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(plugin->getChannelLayoutOfBus(true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ(plugin->getChannelLayoutOfBus(false, 0), juce::AudioChannelSet::stereo());
    EXPECT_FALSE(plugin->getBus(true, 1)->isEnabled());
}

// --- Parameters ----------------------------------------------------------------------------

struct TextAt
{
    // Position in the host's 0 to 1 range, not the parameter's own unit.
    float normalised;
    const char* text;
};

// One expected row of the parameter list. The texts are pairs of host value and display text,
// chosen at the ends of a range, at list entries and around rounding points.
struct HostedParameter
{
    const char* name;
    const char* label;
    int steps; // 0: continuous to the host
    float defaultValue;
    const char* defaultText;
    std::vector<TextAt> texts;
};

// The row number is the host's parameter index, so a reordering fails even if the parameters
// themselves are unchanged. For a list of n entries the host value is index / (n - 1): in Key,
// 7/24 is entry 7, "F#", with "Auto" at 0. Blend maps linearly, so its default 22/36 gives -30 +
// 22 = -8.0 dB, and 0.04/36 gives -29.96, shown as "-30.0".
TEST_F(HostedBundle, ListsTheNineParametersInOrder)
{
    const std::vector<HostedParameter> expected = {
        {"Singers On", "", 2, 1.0f, "On", {{0.0f, "Off"}, {1.0f, "On"}}},
        // Three whole steps; a value between them shows the nearest.
        {"Singers", "", 3, 1.0f, "3", {{0.0f, "1"}, {0.2f, "1"}, {0.5f, "2"}, {1.0f, "3"}}},
        {"Voicing",
         "",
         4,
         0.0f,
         "Classic",
         {{0.0f, "Classic"}, {1.0f / 3, "High Stack"}, {2.0f / 3, "Low Stack"}, {1.0f, "Doubles"}}},
        // A 0.1 dB grid from -30 to +6.
        {"Blend",
         "dB",
         0,
         22.0f / 36.0f,
         "-8.0",
         {{0.0f, "-30.0"}, {1.0f, "6.0"}, {0.4f / 36, "-29.6"}, {0.04f / 36, "-30.0"}}},
        // Whole percent steps from 0 to 100.
        {"Width", "%", 0, 0.7f, "70", {{0.0f, "0"}, {1.0f, "100"}, {0.006f, "1"}, {0.004f, "0"}}},
        {"Character", "%", 0, 0.5f, "50", {{0.0f, "0"}, {1.0f, "100"}}},
        {"Humanize", "%", 0, 0.5f, "50", {{0.0f, "0"}, {1.0f, "100"}}},
        {"Tuning",
         "",
         3,
         0.0f,
         "Auto",
         {{0.0f, "Auto"}, {0.5f, "Follow Singer"}, {1.0f, "Lock to Grid"}}},
        {"Key",
         "",
         25,
         0.0f,
         "Auto",
         {{0.0f, "Auto"},
          {1.0f / 24, "C"},
          {7.0f / 24, "F#"},
          {12.0f / 24, "B"},
          {13.0f / 24, "Cm"},
          {15.0f / 24, "Dm"},
          {23.0f / 24, "Bbm"},
          {1.0f, "Bm"}}},
    };

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    const auto& parameters = plugin->getParameters();
    // At least nine rather than exactly nine, because a bypass parameter may follow. The check is
    // fatal because the loop indexes the first nine.
    ASSERT_GE(parameters.size(), 9);

    for (int i = 0; i < 9; ++i)
    {
        const HostedParameter& e = expected[static_cast<size_t>(i)];
        const auto* p = parameters[i];
        // Adds the parameter's name to any failure in this pass of the loop.
        SCOPED_TRACE(e.name);
        EXPECT_EQ(p->getName(100), e.name);
        EXPECT_EQ(p->getLabel(), e.label);
        EXPECT_TRUE(p->isAutomatable());
        if (e.steps > 0)
        {
            EXPECT_TRUE(p->isDiscrete());
            EXPECT_EQ(p->getNumSteps(), e.steps);
        }
        else
        {
            EXPECT_FALSE(p->isDiscrete());
        }
        // The instance is fresh, so its current value must equal the default as well.
        EXPECT_NEAR(p->getDefaultValue(), e.defaultValue, 1e-6f);
        EXPECT_NEAR(p->getValue(), e.defaultValue, 1e-6f);
        EXPECT_EQ(p->getCurrentValueAsText(), e.defaultText);
        for (const TextAt& t : e.texts)
            EXPECT_EQ(p->getText(t.normalised, 100), t.text) << "at " << t.normalised;
    }

    // Anything beyond the nine is the wrapper's own bypass switch.
    for (int i = 9; i < parameters.size(); ++i)
        EXPECT_EQ(parameters[i], plugin->getBypassParameter()) << parameters[i]->getName(100);
}

// --- Bus layouts ---------------------------------------------------------------------------

juce::AudioChannelSet channelSet(int channels)
{
    // Zero stands for a disabled bus. Any count other than 0, 1 or 2 yields 5.1, which the table
    // below uses, written as 6, for a layout that must be refused.
    switch (channels)
    {
    case 0: return juce::AudioChannelSet::disabled();
    case 1: return juce::AudioChannelSet::mono();
    case 2: return juce::AudioChannelSet::stereo();
    default: return juce::AudioChannelSet::create5point1();
    }
}

// The arguments run main input, output, sidechain, but the sidechain is added as the second input
// bus. The order of the add calls fixes the bus indices the tests ask for: input 0 is the main bus
// and input 1 the sidechain.
juce::AudioProcessor::BusesLayout layout(int in, int out, int side)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(channelSet(in));
    l.inputBuses.add(channelSet(side));
    l.outputBuses.add(channelSet(out));
    return l;
}

TEST_F(HostedBundle, AcceptsMonoAndStereoButNeverNarrowsStereoToMono)
{
    struct Case
    {
        int in, out, side;
        bool accepted;
    };
    // Mono to mono, mono to stereo and stereo to stereo are each tried with the sidechain off,
    // mono and stereo. Stereo to mono must be refused with the same three sidechains, and six
    // channels on any one bus must be refused too.
    const Case cases[] = {
        {1, 1, 0, true},  {1, 2, 0, true},  {2, 2, 0, true},  {1, 1, 1, true},
        {1, 2, 1, true},  {2, 2, 1, true},  {1, 1, 2, true},  {1, 2, 2, true},
        {2, 2, 2, true},  {2, 1, 0, false}, {2, 1, 1, false}, {2, 1, 2, false},
        {6, 6, 0, false}, {2, 6, 0, false}, {2, 2, 6, false},
    };

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    for (const Case& c : cases)
        EXPECT_EQ(plugin->checkBusesLayoutSupported(layout(c.in, c.out, c.side)), c.accepted)
            << c.in << " in, " << c.out << " out, sidechain " << c.side;

    // The loop above only asks; this applies a layout. One main channel and one sidechain channel
    // make the total of 2 input channels expected below.
    ASSERT_TRUE(plugin->setBusesLayout(layout(1, 2, 1)));
    EXPECT_EQ(plugin->getChannelLayoutOfBus(true, 0), juce::AudioChannelSet::mono());
    EXPECT_EQ(plugin->getChannelLayoutOfBus(true, 1), juce::AudioChannelSet::mono());
    EXPECT_EQ(plugin->getChannelLayoutOfBus(false, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 2);

    // A refused layout must leave the previous one in force, so the main buses still read mono in
    // and stereo out.
    EXPECT_FALSE(plugin->setBusesLayout(layout(2, 1, 0)));
    EXPECT_EQ(plugin->getChannelLayoutOfBus(true, 0), juce::AudioChannelSet::mono());
    EXPECT_EQ(plugin->getChannelLayoutOfBus(false, 0), juce::AudioChannelSet::stereo());

    // The sidechain was enabled by the mono layout above, so this also shows that it can be
    // switched off again.
    ASSERT_TRUE(plugin->setBusesLayout(layout(2, 2, 0)));
    EXPECT_FALSE(plugin->getBus(true, 1)->isEnabled());
}

// --- Saved state ---------------------------------------------------------------------------

juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& plugin, const char* name)
{
    // Takes the first parameter whose name matches.
    for (auto* p : plugin.getParameters())
        if (p->getName(100) == name)
            return p;
    // Records a failure before returning null, so a caller that skips a null pointer still ends in
    // a failed test.
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

TEST_F(HostedBundle, StateSavedByOneInstanceRestoresAnother)
{
    struct Change
    {
        const char* name;
        float normalised;
        const char* text;
    };
    // Each value differs from its default, so a restore that did nothing would fail on every row.
    // Blend at 17.7/36 is -30 + 17.7 = -12.3 dB, and Key at 19/24 is entry 19, "F#m".
    const Change changes[] = {
        {"Singers On", 0.0f, "Off"},        {"Singers", 0.5f, "2"},
        {"Voicing", 2.0f / 3, "Low Stack"}, {"Blend", 17.7f / 36, "-12.3"},
        {"Width", 0.35f, "35"},             {"Tuning", 1.0f, "Lock to Grid"},
        {"Key", 19.0f / 24, "F#m"},
    };

    juce::MemoryBlock state;
    {
        // The first instance is destroyed at the end of this scope, before the second is loaded,
        // so the saved bytes are what links the two.
        auto a = load();
        ASSERT_NE(a, nullptr);
        for (const Change& c : changes)
            if (auto* p = parameterNamed(*a, c.name))
                p->setValueNotifyingHost(c.normalised);
        a->getStateInformation(state);
    }
    // The framework's packed XML begins with a four-byte mark and a four-byte length, so eight
    // bytes or fewer could hold no document.
    ASSERT_GT(state.getSize(), 8u);

    // The host's envelope carries the plug-in's own packed XML.
    const auto envelope = juce::AudioProcessor::getXmlFromBinary(state.getData(),
                                                                 static_cast<int>(state.getSize()));
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(envelope->getTagName(), "VST3PluginState");
    const auto* component = envelope->getChildByName("IComponent");
    ASSERT_NE(component, nullptr);
    juce::MemoryBlock pluginBytes;
    // Two layers are unpacked: the host's XML holds base64 text, which decodes to the plug-in's
    // own packed XML. The inner length field says where that document ends, so bytes following it
    // do not disturb the parse.
    ASSERT_TRUE(pluginBytes.fromBase64Encoding(component->getAllSubText()));
    const auto inner = juce::AudioProcessor::getXmlFromBinary(
        pluginBytes.getData(), static_cast<int>(pluginBytes.getSize()));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->getTagName(), "PARAMS");
    // One element per parameter, including the two that were left at their defaults.
    EXPECT_EQ(inner->getNumChildElements(), 9);

    auto b = load();
    ASSERT_NE(b, nullptr);
    b->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    for (const Change& c : changes)
        if (auto* p = parameterNamed(*b, c.name))
        {
            EXPECT_NEAR(p->getValue(), c.normalised, 1e-4f) << c.name;
            EXPECT_EQ(p->getCurrentValueAsText(), c.text) << c.name;
        }
    // Not among the changes, so these two must come back at their default of 50.
    EXPECT_EQ(parameterNamed(*b, "Character")->getCurrentValueAsText(), "50");
    EXPECT_EQ(parameterNamed(*b, "Humanize")->getCurrentValueAsText(), "50");
}

// --- Processing ----------------------------------------------------------------------------

struct StereoOutput
{
    // One entry per processed sample. Both channels have the same length, a whole number of
    // blocks.
    std::vector<float> left, right;
};

/** Runs a stereo copy of `lead` through the hosted plug-in in blocks. */
StereoOutput processThrough(juce::AudioPluginInstance& plugin, const std::vector<float>& lead)
{
    // Samples that do not fill a last block are dropped: a lead of 1000 gives one block of 512 and
    // leaves out 488. Callers must compare against that shorter length.
    plugin.prepareToPlay(sampleRate, blockSize);
    // Two channels are enough because the sidechain bus is disabled by default.
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    StereoOutput out;
    for (size_t start = 0; start + blockSize <= lead.size(); start += blockSize)
    {
        // Refilled for each block, since processBlock writes its output over the input in the same
        // buffer.
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom(ch, 0, lead.data() + start, blockSize);
        plugin.processBlock(buffer, midi);
        out.left.insert(out.left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + blockSize);
        out.right.insert(out.right.end(), buffer.getReadPointer(1),
                         buffer.getReadPointer(1) + blockSize);
        // Otherwise any events left in the buffer would be handed to the next block.
        midi.clear();
    }
    plugin.releaseResources();
    return out;
}

/** Largest difference, or infinity when the lengths differ or a sample is not a number on
    one side only (std::max would pass over a NaN and report the outputs equal). */
float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    // Two empty vectors pass this and give 0, so callers that need real output check its length or
    // level separately.
    if (a.size() != b.size())
        return std::numeric_limits<float>::infinity();
    float largest = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (std::isnan(a[i]) != std::isnan(b[i]))
            return std::numeric_limits<float>::infinity();
        // Skipping equal samples also avoids subtracting two equal infinities, which would give a
        // NaN. A NaN on both sides counts as equal.
        if (!std::isnan(a[i]) && a[i] != b[i])
            largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

TEST_F(HostedBundle, VoicesOffPassTheInputThroughUnchanged)
{
    const std::vector<float> lead = test::sungMelody(
        {{test::midiToHz(57.0), 0.5}, {test::midiToHz(60.0), 0.5}, {test::midiToHz(64.0), 0.5}},
        sampleRate);
    // Integer division cuts the lead to whole blocks, as processThrough does: 72000 samples would
    // give 140 * 512 = 71680.
    const size_t processed = lead.size() / blockSize * blockSize;
    const std::vector<float> expected(lead.begin(), lead.begin() + static_cast<long>(processed));

    auto off = load();
    ASSERT_NE(off, nullptr);
    parameterNamed(*off, "Singers On")->setValueNotifyingHost(0.0f);
    const StereoOutput dry = processThrough(*off, lead);
    ASSERT_EQ(dry.left.size(), processed);
    // Compared with exactly zero: with the voices off, no gain, rounding or delay may touch the
    // signal.
    EXPECT_EQ(largestDifference(dry.left, expected), 0.0f);
    EXPECT_EQ(largestDifference(dry.right, expected), 0.0f);

    // With the voices on, the same lead gains harmonies: the path above really ran the engine.
    auto on = load();
    ASSERT_NE(on, nullptr);
    const StereoOutput sung = processThrough(*on, lead);
    EXPECT_GT(largestDifference(sung.left, expected), 0.01f);
}

TEST_F(HostedBundle, OneVoiceSingsAThirdAboveInTheKey)
{
    // A held E4 in C major: the third above is G, sung as a just minor third over the singer's
    // own pitch while the tuning follows the singer.
    test::VoiceShape shape;
    // A steady pitch, so the window measured below holds a single frequency.
    shape.vibratoCents = 0.0;
    const std::vector<float> lead = test::sungMelody({{test::midiToHz(64.0), 2.0}}, sampleRate, shape);

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    parameterNamed(*plugin, "Singers")->setValueNotifyingHost(0.0f);  // one voice
    parameterNamed(*plugin, "Humanize")->setValueNotifyingHost(0.0f);
    parameterNamed(*plugin, "Key")->setValueNotifyingHost(1.0f / 24); // C major
    const StereoOutput out = processThrough(*plugin, lead);

    // Subtracting the lead leaves the harmony alone, which relies on the dry lead coming through
    // at unity gain and without latency. The output is never longer than the lead, so the index
    // stays in range.
    std::vector<float> residual(out.left.size());
    for (size_t i = 0; i < residual.size(); ++i)
        residual[i] = out.left[i] - lead[i];
    // The window starts at sample 57600, well after the onset, and its 4096 samples last about 85
    // ms, ending inside the two-second note.
    const size_t from = static_cast<size_t>(1.2 * sampleRate), length = 4096;
    // A nearly silent residual would make the pitch estimate meaningless, so its level is required
    // first.
    ASSERT_GT(test::rmsDb(residual, from, from + length), -40.0);
    const double hz = test::estimatePitch(residual, from, length, sampleRate, 200.0, 800.0);
    // 315.64 cents is the ratio 6/5, so E4 at 329.63 Hz gives about 395.55 Hz. An equal-tempered
    // G, 300 cents up, lies 15.64 cents lower and just misses the 15-cent tolerance, so the test
    // tells the two tunings apart.
    const double expected = test::midiToHz(64.0) * std::pow(2.0, 315.64 / 1200.0);
    EXPECT_NEAR(test::centsBetween(hz, expected), 0.0, 15.0) << hz << " Hz";
}

} // namespace
} // namespace quirelle
