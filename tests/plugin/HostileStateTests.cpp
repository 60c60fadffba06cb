// Saved state and parameter values a host or a damaged file hands over: nothing may hang or
// crash the host, leave a parameter without a number or out of range, or come back in the
// next saved state. Tried on the processor itself and on the built VST3 bundle through the
// framework's VST3 host layer, where the wrapper's own trailer is read too.

#include "plugin/QuirelleProcessor.h"
#include "plugin/SavedState.h"
#include "tests/plugin/support/HostileStates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using test::packedState;
using test::paramElement;
using test::stateDocument;

// Builds the deeply nested documents below: 26000 copies of a three-character tag make 78000
// characters, reserved in one go. Zero gives an empty string. A negative count would turn into a
// huge size in the reserve call.
std::string repeat(const std::string& s, int n)
{
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

/** A hostile state and what the parameters read afterwards: nothing when the state must be
    ignored, else the expected real values of blend, width and on. */
struct StateCase
{
    // Printed with each failure, as the cases run in one loop.
    const char* name;
    juce::MemoryBlock data;
    // False means the whole state is refused and the parameters keep what they held before.
    bool accepted;
    // The initial values are the parameters' defaults. An accepted state resets whatever it does
    // not supply, so a row names only the values that differ. Rows are filled by position, so a
    // row that names "on" must give blend and width first.
    float blend = -8.0f, width = 70.0f, on = 1.0f;
};

std::vector<StateCase> hostileStates()
{
    // One unreadable number must not spoil its neighbours: blend falls back to -8 while width is
    // read as 35.
    const std::string nan = paramElement("blend", "nan") + paramElement("width", "35");
    return {
        {"processing instruction after the root", packedState("<-><?\?>o"), false},
        {"unclosed processing instruction", packedState(stateDocument("") + "<?"), false},
        {"26000 levels deep",
         packedState(stateDocument(repeat("<a>", 26000) + repeat("</a>", 26000))), false},
        {"5000 levels deep within the size limit",
         packedState(stateDocument(repeat("<a>", 5000) + repeat("</a>", 5000))), false},
        {"document type with an entity",
         packedState(R"(<!DOCTYPE PARAMS [<!ENTITY v "-20">]>)"
                     + stateDocument(paramElement("blend", "&v;"))),
         false},
        {"unclosed root", packedState(test::xmlDeclaration + "<PARAMS>" + paramElement("blend", "-20")),
         false},
        {"mismatched end tag", packedState(test::xmlDeclaration + "<PARAMS><a></b></PARAMS>"), false},
        {"text after the root", packedState(stateDocument("") + "junk"), false},
        {"length field beyond the data", packedState(stateDocument(""), 1 << 30), true},
        {"nan", packedState(stateDocument(nan)), true, -8.0f, 35.0f},
        {"NaN, -nan, inf and overflow",
         packedState(stateDocument(paramElement("on", "NaN") + paramElement("blend", "-nan")
                                   + paramElement("width", "inf") + paramElement("humanize", "1e999"))),
         true},
        {"out of range", packedState(stateDocument(paramElement("blend", "500") + paramElement("width", "-50")
                                                   + paramElement("on", "0.3"))),
         true, 6.0f, 0.0f, 0.0f},
        {"partial", packedState(stateDocument(paramElement("blend", "-20"))), true, -20.0f},
        {"parameter without a value", packedState(stateDocument("<PARAM id=\"on\"/>" + paramElement("blend", "-20"))),
         true, -20.0f},
        {"foreign elements and ids",
         packedState(stateDocument("<FOREIGN a=\"1\"><PARAM id=\"width\" value=\"10\"/></FOREIGN>"
                                   + paramElement("bogus", "3") + paramElement("blend", "-20")
                                   + "<!-- note --><![CDATA[<PARAM id=\"width\" value=\"1\"/>]]>")),
         true, -20.0f},
        {"duplicate ids: the first counts",
         packedState(stateDocument(paramElement("blend", "-20") + paramElement("blend", "-1"))), true,
         -20.0f},
        {"single quotes, attribute order, spaces and references",
         packedState(stateDocument("<PARAM  value = '&#45;20' id='blend' />\n")), true, -20.0f},
        {"lower-case root", packedState(stateDocument(paramElement("blend", "-20"), "params")), true,
         -20.0f},
        {"processing instruction after a PARAMS root",
         packedState(stateDocument(paramElement("blend", "-20")) + "<?\?>"), true, -20.0f},
    };
}

// --- The processor -------------------------------------------------------------------------

std::string problems(QuirelleProcessor& p)
{
    // Returns an empty string when nothing is wrong. Live values are judged first and the saved
    // bytes only if those pass, so the message names the first problem found.
    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    auto problem = test::liveValueProblem(p.parameters);
    if (problem.empty())
        problem = test::savedStateProblem(saved.getData(), saved.getSize());
    return problem;
}

// Takes the parameter's own unit and goes through the host's notifying path. For blend, -12 dB
// becomes (-12 + 30) / 36 = 0.5.
void setReal(juce::AudioProcessorValueTreeState& parameters, const char* id, float value)
{
    auto* parameter = parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

// Reads the live value in the parameter's own unit, not the host's 0 to 1 range.
float real(QuirelleProcessor& p, const char* id) { return p.parameters.getRawParameterValue(id)->load(); }

TEST(HostileState, ProcessorReadsOnlyWhatItCanAndSavesTheDocumentedForm)
{
    for (const auto& c : hostileStates())
    {
        // A new processor for each case, so no case depends on the one before it.
        QuirelleProcessor p;
        // Neither value is a default, which separates two outcomes: a refused state leaves -12 and
        // 20, while an accepted one that omits them gives -8 and 70.
        setReal(p.parameters, "blend", -12.0f);
        setReal(p.parameters, "width", 20.0f);
        p.setStateInformation(c.data.getData(), static_cast<int>(c.data.getSize()));

        EXPECT_EQ(real(p, "blend"), c.accepted ? c.blend : -12.0f) << c.name;
        EXPECT_EQ(real(p, "width"), c.accepted ? c.width : 20.0f) << c.name;
        EXPECT_EQ(real(p, "on"), c.accepted ? c.on : 1.0f) << c.name;
        if (c.accepted)
        {
            // None of the cases names this parameter, so any accepted state must leave it at its
            // default of 3.
            EXPECT_EQ(real(p, "singers"), 3.0f) << c.name << ": a parameter not in the state";
        }
        EXPECT_EQ(problems(p), "") << c.name;
        // The engine's view is checked as well as the parameters, since readSettings converts the
        // live values once more.
        const EngineSettings s = p.readSettings();
        EXPECT_TRUE(std::isfinite(s.blendDb) && std::isfinite(s.width) && std::isfinite(s.humanize))
            << c.name;
    }
}

TEST(HostileState, GeneratedStatesLeaveSoundParameters)
{
    // One processor takes the whole series, so each state arrives on top of whatever the previous
    // ones left behind.
    QuirelleProcessor p;
    test::HostileStateGenerator generate(11);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i)
    {
        const auto data = generate.next();
        juce::MemoryBlock before;
        p.getStateInformation(before);
        p.setStateInformation(data.getData(), static_cast<int>(data.getSize()));
        // Fatal, because the following cases would start from the parameters already found broken.
        ASSERT_EQ(problems(p), "") << "case " << i;
        juce::MemoryBlock after;
        p.getStateInformation(after);
        // Counts states that changed the saved bytes. One that was read but held the current
        // values is not counted, so the total is a lower bound on the states read.
        accepted += after != before ? 1 : 0;
    }
    // The generator keeps enough of the documented form for many states to be read.
    EXPECT_GT(accepted, 50);
}

TEST(HostileState, ReaderRefusesNumbersThatAreNotPlainAndFinite)
{
    struct NumberCase
    {
        const char* text;
        std::optional<double> value;
    };
    // The whole text must form a number, apart from spaces around it, so "12abc", "1e" and "1,5"
    // give nothing. A number too small to represent becomes 0, whereas one too large is refused.
    // Only the first entry names its type, which is enough for the list's element type to be
    // deduced.
    for (const NumberCase c : {NumberCase{"-12.3", -12.3}, {" 70 ", 70.0}, {"+5", 5.0}, {"1e2", 100.0},
                               {".5", 0.5}, {"5.", 5.0}, {"1e-999", 0.0}, {"nan", std::nullopt},
                               {"-nan", std::nullopt}, {"inf", std::nullopt}, {"1e999", std::nullopt},
                               {"12abc", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt},
                               {"-", std::nullopt}, {"1e", std::nullopt}, {"1,5", std::nullopt}})
    {
        // Passes the length without the terminating zero. The comparison is exact, so "-12.3" must
        // give the same double as the literal, and an empty result equals only std::nullopt.
        EXPECT_EQ(readStateNumber(c.text, std::strlen(c.text)), c.value) << c.text;
    }
}

TEST(HostileState, HostValuesThatAreNotNumbersNeverReachAParameter)
{
    QuirelleProcessor p;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& r : test::parameterRanges())
    {
        auto* parameter = p.parameters.getParameter(r.id);
        // Kept for two uses: the value a parameter must hold on to, and the value put back at the
        // end of the pass.
        const float before = parameter->getValue();
        // A continuous parameter or the switch keeps its value; the framework's integer and
        // choice parameters round a NaN to their first value themselves.
        const bool keeps = dynamic_cast<juce::AudioParameterFloat*>(parameter) != nullptr
                           || dynamic_cast<juce::AudioParameterBool*>(parameter) != nullptr;
        // Both signs, as a NaN carries a sign bit that must make no difference.
        for (const float bad : {nan, -nan})
        {
            parameter->setValueNotifyingHost(bad);
            // A NaN fails both comparisons, so this line rejects it as well as values out of
            // range.
            EXPECT_TRUE(parameter->getValue() >= 0.0f && parameter->getValue() <= 1.0f) << r.id;
            if (keeps)
            {
                EXPECT_EQ(parameter->getValue(), before) << r.id;
            }
            parameter->setValue(bad); // a host writing without notifying
            EXPECT_TRUE(parameter->getValue() >= 0.0f && parameter->getValue() <= 1.0f) << r.id;
            if (keeps)
            {
                EXPECT_EQ(parameter->getValue(), before) << r.id;
            }
            EXPECT_EQ(test::liveValueProblem(p.parameters), "");
        }
        // Unlike a NaN, infinity has a direction and is limited to the top of the range.
        parameter->setValueNotifyingHost(std::numeric_limits<float>::infinity());
        EXPECT_EQ(parameter->getValue(), 1.0f) << r.id;
        // Needed for the check after the loop, which expects the settings a fresh processor would
        // have.
        parameter->setValueNotifyingHost(before);
    }
    EXPECT_EQ(test::liveValueProblem(p.parameters), "");
    // Also ties the defaults of EngineSettings to those of the parameters: a change to one alone
    // fails here.
    EXPECT_TRUE(sameSettings(p.readSettings(), EngineSettings{}));

    // The switch snaps to off or on whatever lies between.
    auto* on = p.parameters.getParameter("on");
    // Checked both as the host's value and as the live value the engine reads.
    on->setValueNotifyingHost(0.3f);
    EXPECT_EQ(on->getValue(), 0.0f);
    EXPECT_EQ(real(p, "on"), 0.0f);
    on->setValueNotifyingHost(0.7f);
    EXPECT_EQ(on->getValue(), 1.0f);
}

TEST(HostileState, SnapshotsAreFiniteAndInRangeWhateverTheLiveValues)
{
    // Live values written past the parameters, as nothing else can put them there.
    QuirelleProcessor p;
    // Writes straight to the atomics behind the parameters, past the limiting that a normal set
    // goes through. What remains under test is readSettings alone.
    auto setLive = [&p](float v) {
        for (const auto& r : test::parameterRanges())
            p.parameters.getRawParameterValue(r.id)->store(v);
    };
    const float inf = std::numeric_limits<float>::infinity();

    setLive(std::numeric_limits<float>::quiet_NaN());
    // A NaN has no nearest limit, so each setting falls back to its default.
    EXPECT_TRUE(sameSettings(p.readSettings(), EngineSettings{}));

    // Infinity must land on the upper limit of each setting. Singers is a count, so its limit is
    // 3, while voicing and tuning are indices from zero, giving 3 for four entries and 2 for
    // three.
    setLive(inf);
    const EngineSettings high = p.readSettings();
    EXPECT_TRUE(high.on);
    EXPECT_EQ(high.singers, 3);
    EXPECT_EQ(high.voicing, 3);
    EXPECT_EQ(high.blendDb, 6.0f);
    // Settings carry the percentages as fractions, so 100 percent reads as 1.
    EXPECT_EQ(high.width, 1.0f);
    EXPECT_EQ(high.character, 1.0f);
    EXPECT_EQ(high.humanize, 1.0f);
    EXPECT_EQ(high.tuning, 2);
    // The key list has 25 entries with "Auto" first. The setting is the entry's index minus one,
    // so the last entry, 24, reads as 23 and "Auto" as -1.
    EXPECT_EQ(high.key, 23);

    // Finite but far below each range, so a test for finite numbers alone would let it through to
    // the integer conversions.
    setLive(-1e30f);
    const EngineSettings low = p.readSettings();
    EXPECT_FALSE(low.on);
    EXPECT_EQ(low.singers, 1);
    EXPECT_EQ(low.voicing, 0);
    EXPECT_EQ(low.blendDb, -30.0f);
    EXPECT_EQ(low.width, 0.0f);
    EXPECT_EQ(low.humanize, 0.0f);
    EXPECT_EQ(low.tuning, 0);
    EXPECT_EQ(low.key, -1);
}

// --- The built VST3 bundle -----------------------------------------------------------------

/** The bundle loaded once through the framework's VST3 host layer. States go in and come out
    in the host layer's envelope, whose "IComponent" text carries the wrapper's bytes: ours,
    then the wrapper's private-data trailer. */
class HostileStateInBundle : public testing::Test
{
protected:
    // GoogleTest calls this before each test, so a test starts with its own instance at the
    // defaults. A failed assertion here skips the body, which may therefore use the plugin pointer
    // unchecked.
    void SetUp() override
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile(types, QUIRELLE_VST3_BUNDLE);
        ASSERT_EQ(types.size(), 1) << QUIRELLE_VST3_BUNDLE;
        juce::String error;
        plugin = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
        ASSERT_NE(plugin, nullptr) << error;
    }

    /** Hands `componentBytes` to the plug-in as a host restoring a project does. */
    void restore(const juce::MemoryBlock& componentBytes)
    {
        // Rebuilds the envelope by hand instead of editing a saved one, so any bytes at all can be
        // put in the component's place, with or without the wrapper's trailer.
        juce::XmlElement envelope("VST3PluginState");
        envelope.createNewChildElement("IComponent")->addTextElement(componentBytes.toBase64Encoding());
        juce::MemoryBlock state;
        juce::AudioProcessor::copyXmlToBinary(envelope, state);
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }

    /** The wrapper's bytes of the plug-in's current state. */
    juce::MemoryBlock componentBytes()
    {
        // The reverse of restore(). The result stays empty if the envelope cannot be read or has
        // no component element.
        juce::MemoryBlock state, bytes;
        plugin->getStateInformation(state);
        const auto envelope = juce::AudioProcessor::getXmlFromBinary(state.getData(),
                                                                     static_cast<int>(state.getSize()));
        if (envelope != nullptr)
            if (const auto* component = envelope->getChildByName("IComponent"))
                bytes.fromBase64Encoding(component->getAllSubText());
        return bytes;
    }

    // The bundle's counterpart of the processor check: first the values the host reads, then the
    // state the plug-in would save. An empty string means neither shows a problem.
    std::string problems()
    {
        for (auto* parameter : plugin->getParameters())
        {
            const float v = parameter->getValue();
            // Written as a negated range check because a NaN fails both comparisons. Testing for v
            // < 0 or v > 1 would let it pass.
            if (!(v >= 0.0f && v <= 1.0f))
                return parameter->getName(64).toStdString() + " holds " + std::to_string(v);
        }
        const auto bytes = componentBytes();
        return test::savedStateProblem(bytes.getData(), bytes.getSize());
    }

    // Turns the host's value back into decibels: 10/36 gives -30 + 10 = -20. If the parameter is
    // missing, the NaN returned fails the comparisons made with it.
    float blend()
    {
        for (auto* parameter : plugin->getParameters())
            if (parameter->getName(64) == "Blend")
                return -30.0f + 36.0f * parameter->getValue();
        return std::numeric_limits<float>::quiet_NaN();
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

TEST_F(HostileStateInBundle, HostileAndGeneratedStatesLeaveSoundParameters)
{
    // One instance takes the whole list. A refused state leaves whatever an earlier case set, so
    // blend is compared only for accepted ones.
    for (const auto& c : hostileStates())
    {
        restore(c.data);
        ASSERT_EQ(problems(), "") << c.name;
        if (c.accepted)
        {
            // The value has passed through the host's 0 to 1 range as a float, hence a tolerance
            // where the processor test compares exactly.
            EXPECT_NEAR(blend(), c.blend, 1e-4f) << c.name;
        }
    }
    test::HostileStateGenerator generate(12);
    for (int i = 0; i < 300; ++i)
    {
        restore(generate.next());
        ASSERT_EQ(problems(), "") << "generated case " << i;
    }
}

TEST_F(HostileStateInBundle, ParameterValuesThatAreNotNumbersNeverReachTheSoundOrTheState)
{
    plugin->prepareToPlay(48000.0, 512);
    // The buffer is shared by input and output. The two extra channels guarantee room for the
    // stereo output however many input channels are enabled.
    juce::AudioBuffer<float> buffer(plugin->getTotalNumInputChannels() + 2, 512);
    juce::MidiBuffer midi;
    // Kept outside the lambda so the 220 Hz sine runs on without a jump from block to block.
    double phase = 0.0;
    // The assertion inside returns from this lambda only. The test then carries on to its later
    // checks, but is already marked as failed.
    auto runBlocks = [&](int count) {
        for (int b = 0; b < count; ++b)
        {
            // Removes the previous block's output, including anything in the channels the sine
            // does not fill.
            buffer.clear();
            for (int i = 0; i < 512; ++i, phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / 48000.0)
                for (int c = 0; c < 2; ++c)
                    buffer.setSample(c, i, 0.3f * static_cast<float>(std::sin(phase)));
            plugin->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    ASSERT_TRUE(std::isfinite(buffer.getSample(c, i))) << "block " << b;
        }
    };
    // Twenty blocks, about 0.2 s, so the engine is already running on real audio when the bad
    // values arrive.
    runBlocks(20);
    // As a host's automation does: the values reach the plug-in with the next block.
    for (auto* parameter : plugin->getParameters())
        parameter->setValue(std::numeric_limits<float>::quiet_NaN());
    // A hundred blocks, just over a second, give a NaN that got into the engine's state time to
    // reach the output.
    runBlocks(100);
    plugin->releaseResources();
    // The host layer keeps the values it sent; the plug-in's own state holds none of them,
    // and once restored from it the host reads back only numbers.
    const auto bytes = componentBytes();
    // Looks at the saved bytes alone. problems() would first read the host layer's values, which
    // are still the NaNs set above.
    EXPECT_EQ(test::savedStateProblem(bytes.getData(), bytes.getSize()), "");
    restore(bytes);
    EXPECT_EQ(problems(), "");
}

TEST_F(HostileStateInBundle, DamagedPrivateDataTrailersAreSurvived)
{
    // A genuine state with blend at -20: our bytes, a zero word, the wrapper's private data,
    // its size and the "JUCEPrivateData" mark.
    restore(packedState(stateDocument(paramElement("blend", "-20"))));
    ASSERT_NEAR(blend(), -20.0f, 1e-4f);
    // The pattern from which the damaged copies below are made. The check before it makes sure
    // that it really holds -20.
    const juce::MemoryBlock good = componentBytes();
    const std::string mark = "JUCEPrivateData";
    // Keeps the subtraction below from wrapping around zero.
    ASSERT_GT(good.getSize(), mark.size() + 16);
    // Counted from the end: 15 characters of mark, then 8 bytes of size before it. In a state of
    // 1000 bytes the size field would start at 977.
    const size_t sizeField = good.getSize() - mark.size() - 8;
    ASSERT_EQ(std::memcmp(static_cast<const char*>(good.getData()) + good.getSize() - mark.size(),
                          mark.data(), mark.size()),
              0);
    // Copied byte by byte because the field may sit at an unaligned offset.
    std::uint64_t privateSize = 0;
    std::memcpy(&privateSize, static_cast<const char*>(good.getData()) + sizeField, 8);
    // The private data lies directly before its size field, so it must be smaller than that
    // offset. The start computed further down relies on this.
    ASSERT_LT(privateSize, sizeField);

    // Blend at -5 is neither the good state's -20 nor the default -8. The value read afterwards
    // therefore tells whether a damaged state was read, ignored, or left the parameter reset.
    const juce::MemoryBlock neutral = packedState(stateDocument(paramElement("blend", "-5")));
    // A fixed seed, and an engine whose sequence the C++ standard defines, so a failing case
    // number means the same bytes on each run.
    std::mt19937_64 random(8);
    std::vector<juce::MemoryBlock> cases;
    // Changes the eight size bytes and nothing else, so our own bytes and the mark stay intact.
    auto withSize = [&](std::uint64_t size) {
        juce::MemoryBlock b = good;
        std::memcpy(static_cast<char*>(b.getData()) + sizeField, &size, 8);
        cases.push_back(b);
    };
    // One size for each bit of the field, from 1 to 2^63, covering sizes that fit, overshoot or
    // overflow.
    for (int bit = 0; bit < 64; ++bit)
        withSize(std::uint64_t{1} << bit);
    // Sizes close to the true one on both sides, where an error of a few bytes would show. The
    // std::min stops the lower side at 0 instead of wrapping. With k at 0 both calls give the true
    // size.
    for (std::uint64_t k = 0; k < 120; ++k)
        withSize(privateSize + k), withSize(privateSize - std::min(privateSize, k));
    for (int i = 0; i < 150; ++i)
        withSize(random());
    // The largest possible size, which wraps as soon as anything is added to it.
    withSize(~std::uint64_t{0});
    // Claims everything in front of the size field as private data, leaving nothing for our bytes.
    // The next case leaves just eight.
    withSize(sizeField);
    withSize(sizeField - 8);
    for (int i = 0; i < 100; ++i) // the private data itself damaged
    {
        juce::MemoryBlock b = good;
        auto* bytes = static_cast<unsigned char*>(b.getData());
        const size_t first = sizeField - static_cast<size_t>(privateSize);
        // Damages one to four bytes, at positions that stay within the private data.
        for (int n = 0; n < 1 + i % 4; ++n)
            bytes[first + random() % privateSize] = static_cast<unsigned char>(random());
        cases.push_back(b);
    }
    // The loops give 64 + 240 + 150 + 3 + 100 = 557 cases. The check guards against a loop being
    // cut short unnoticed.
    ASSERT_GE(cases.size(), 500u);

    int restored = 0;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Puts blend back to -5 before each case, so a -20 can only come from the damaged state
        // just handed in.
        restore(neutral);
        restore(cases[i]);
        ASSERT_EQ(problems(), "") << "damaged trailer " << i;
        const float b = blend();
        // All or nothing: the damaged state is either read in full or leaves the previous one
        // untouched. The default of -8 would fail here.
        EXPECT_TRUE(std::abs(b - -20.0f) < 1e-4f || std::abs(b - -5.0f) < 1e-4f) << "case " << i;
        // Counted so that the test cannot pass by having each damaged state ignored.
        restored += std::abs(b - -20.0f) < 1e-4f ? 1 : 0;
    }
    // The size fields that still fit leave our bytes readable.
    EXPECT_GT(restored, 0);
}

} // namespace
} // namespace quirelle
