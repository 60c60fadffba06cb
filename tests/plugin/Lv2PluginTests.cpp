// The built LV2 binary opened in this process, as a host opens it, against the framework
// processor: the same stream, settings and block boundaries must give the same samples and
// the same status, whatever the blocks, the sidechain's connection and the control values.

#include "plugin/QuirelleProcessor.h"
#include "tests/plugin/support/Lv2Binary.h"
#include "tests/plugin/support/ToolTestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace quirelle
{
namespace
{
using test::Lv2Binary;
using test::Lv2Controls;
using test::Lv2Plugin;
namespace Ports = test::Lv2Ports;

// runProcessor prepares with this rate and runLv2 opens the plug-in with it, so a stream meant for
// either must be made at the same rate. The supported-rates test goes through neither and passes
// its own rates.
constexpr double sampleRate = 48000.0;

/** How the sidechain reaches the plug-in. */
enum class Sidechain
{
    stereo,      // both ports carry the piano (the right one quieter)
    mono,        // only the left port is connected
    // Both runners still offer a stereo sidechain here, one that carries zeros, and the status
    // must come out inactive just as with no sidechain at all.
    silent,      // both connected to silence
    unconnected  // both ports left null
};

/** A settings change before block `block`: control `control` (port order) to `value`. */
struct Change
{
    // Counted from 0 over all blocks, empty ones included, so it is also the running index into
    // blockPattern before the modulo.
    int block;
    int control;
    float value;
};

/** Block lengths a host may use, one after the other: tiny, odd, empty, long. */
const std::vector<int> blockPattern{512, 1, 7, 0, 4096, 33, 100, 1000};

struct Stream
{
    // All three have the same length: the runners take it from `lead` alone and index the others
    // with the same position.
    std::vector<float> lead, side, sideRight;
};

// The piano is padded with silence, or cut, to the lead's length so that no block reads past its
// end. The right side is the left at 0.7, so a swap or a doubling of the two sidechain channels
// changes the input.
Stream makeStream(double rate, double seconds)
{
    Stream s;
    s.lead = test::melody(rate, seconds);
    s.side = test::piano(rate, seconds * 0.4, seconds * 0.6);
    s.side.resize(s.lead.size(), 0.0f);
    s.sideRight = test::scaled(s.side, 0.7f);
    return s;
}

struct Result
{
    // Two channels as long as the lead, or empty when runLv2 could not open the plug-in.
    juce::AudioBuffer<float> out;
    // In the order of the plug-in's output ports, so that two results compare element by element.
    std::array<float, 6> status{}; // key, chord, sidechain, tuning, lag, latency
};

/** The framework processor over the stream, blocks and changes, with `controls` in the
    parameters' own units set the way the host's controls set them. */
Result runProcessor(const Stream& s, Sidechain sidechain, const Lv2Controls& controls,
                    const std::vector<Change>& changes)
{
    QuirelleProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    // A missing port in the LV2 host corresponds to a smaller bus here: no right port makes the
    // sidechain mono, no ports at all disable it.
    const auto sideSet = sidechain == Sidechain::unconnected ? juce::AudioChannelSet::disabled()
                         : sidechain == Sidechain::mono      ? juce::AudioChannelSet::mono()
                                                             : juce::AudioChannelSet::stereo();
    layout.inputBuses.add(juce::AudioChannelSet::stereo(), sideSet);
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(p.setBusesLayout(layout));
    // `control` indexes the parameter list directly, which works because the parameters stand in
    // the order of the control ports. The value goes in normalised to 0..1, the form the host-side
    // setter takes.
    auto set = [&](int control, float value) {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p.getParameters()[control]);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    };
    for (int i = 0; i < 9; ++i)
        set(i, controls[static_cast<size_t>(i)]);
    // 4096 is the longest entry of blockPattern, so no block exceeds what was announced. A longer
    // entry there needs this number, the buffers here and those in runLv2 raised with it.
    p.prepareToPlay(sampleRate, 4096);

    const int length = static_cast<int>(s.lead.size());
    const int channels = 2 + sideSet.size();
    Result r;
    r.out.setSize(2, length);
    juce::AudioBuffer<float> buffer(channels, 4096);
    juce::MidiBuffer midi;
    int start = 0;
    // Ends by samples, not by blocks: an empty block leaves `start` where it is while `b` moves
    // on, so the next length in the pattern follows. One pass of eight blocks covers 5749 samples.
    for (int b = 0; start < length; ++b)
    {
        // Changes take effect before the block is processed, even an empty one. Several may name
        // the same block; they are applied in list order.
        for (const Change& c : changes)
            if (c.block == b)
                set(c.control, c.value);
        const int n = std::min(blockPattern[static_cast<size_t>(b) % blockPattern.size()],
                               length - start);
        // The last argument keeps the memory allocated for 4096 samples while the visible length
        // follows the block, so a long block after a short one finds its space again.
        buffer.setSize(channels, n, false, false, true);
        // The buffer still holds the previous block's data. For the silent sidechain nothing is
        // written to channels 2 and 3 below, so this is what makes them zero.
        buffer.clear();
        const auto at = static_cast<size_t>(start);
        for (int i = 0; i < n; ++i)
        {
            buffer.setSample(0, i, s.lead[at + static_cast<size_t>(i)]);
            buffer.setSample(1, i, s.lead[at + static_cast<size_t>(i)]);
            if (sidechain == Sidechain::stereo || sidechain == Sidechain::mono)
                buffer.setSample(2, i, s.side[at + static_cast<size_t>(i)]);
            if (sidechain == Sidechain::stereo)
                buffer.setSample(3, i, s.sideRight[at + static_cast<size_t>(i)]);
        }
        // Works in place: channels 0 and 1 go in as the lead and come back as the output that is
        // copied next.
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            r.out.copyFrom(ch, start, buffer, ch, 0, n);
        start += n;
    }

    const auto& st = p.status;
    // Packs a key or chord into one number: 0 for none, 1 to 12 for major, 13 to 24 for minor.
    // Pitch class 9 in minor gives 1 + 9 + 12 = 22.
    auto index = [](bool valid, int pitchClass, bool minor) {
        return valid && pitchClass >= 0 ? static_cast<float>(1 + pitchClass + (minor ? 12 : 0))
                                        : 0.0f;
    };
    // Without an active sidechain the chord is reported as 0, whatever chord the processor last
    // stored.
    const bool active = st.sidechainActive.load();
    r.status = {index(st.keyValid, st.keyPitchClass, st.keyMinor),
                active ? index(st.chordValid, st.chordRoot, st.chordMinor) : 0.0f,
                active ? 1.0f : 0.0f,
                st.followSinger.load() ? 1.0f : 0.0f,
                st.lagMs.load(),
                0.0f};
    return r;
}

/** The LV2 binary over the same; `inPlace` has the host hand the lead's buffers as the
    output buffers. */
Result runLv2(const Lv2Binary& binary, const Stream& s, Sidechain sidechain,
              const Lv2Controls& controls, const std::vector<Change>& changes,
              bool inPlace = false)
{
    Lv2Plugin plugin(binary, sampleRate);
    EXPECT_TRUE(plugin.valid());
    Result r;
    if (!plugin.valid())
        return r;
    plugin.controls = controls;
    // A status port that the plug-in never writes keeps -1, a value no flag or key index takes, so
    // the comparison with the processor's status shows it.
    plugin.outputs.fill(-1.0f);

    std::vector<float> leadLeft(4096), leadRight(4096), sideLeft(4096), sideRight(4096),
        outLeft(4096), outRight(4096);
    plugin.connect(Ports::leadLeft, leadLeft.data());
    plugin.connect(Ports::leadRight, leadRight.data());
    plugin.connect(Ports::sidechainLeft,
                   sidechain == Sidechain::unconnected ? nullptr : sideLeft.data());
    plugin.connect(Ports::sidechainRight,
                   sidechain == Sidechain::unconnected || sidechain == Sidechain::mono
                       ? nullptr
                       : sideRight.data());
    // In place, input and output ports share memory, so a plug-in that wrote its output before it
    // had read the matching input would spoil its own lead.
    plugin.connect(Ports::outLeft, inPlace ? leadLeft.data() : outLeft.data());
    plugin.connect(Ports::outRight, inPlace ? leadRight.data() : outRight.data());
    plugin.activate();

    const int length = static_cast<int>(s.lead.size());
    r.out.setSize(2, length);
    int start = 0;
    for (int b = 0; start < length; ++b)
    {
        for (const Change& c : changes)
            if (c.block == b)
                plugin.controls[static_cast<size_t>(c.control)] = c.value;
        // Must stay the same calculation as in runProcessor: the samples are compared exactly, and
        // changes are tied to block numbers, so different boundaries would move them to other
        // samples.
        const int n = std::min(blockPattern[static_cast<size_t>(b) % blockPattern.size()],
                               length - start);
        const auto at = static_cast<size_t>(start);
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
        {
            // Refilled for every block, which the in-place run depends on, since the last run left
            // its output in these buffers.
            leadLeft[i] = leadRight[i] = s.lead[at + i];
            sideLeft[i] = sidechain == Sidechain::silent ? 0.0f : s.side[at + i];
            sideRight[i] = sidechain == Sidechain::silent ? 0.0f : s.sideRight[at + i];
        }
        plugin.run(static_cast<std::uint32_t>(n));
        r.out.copyFrom(0, start, inPlace ? leadLeft.data() : outLeft.data(), n);
        r.out.copyFrom(1, start, inPlace ? leadRight.data() : outRight.data(), n);
        start += n;
    }
    // Read once after the last block, so the status compared is the one at the end of the stream,
    // as in runProcessor.
    for (size_t i = 0; i < r.status.size(); ++i)
        r.status[i] = plugin.outputs[i];
    return r;
}

class Lv2InProcess : public testing::Test
{
protected:
    // A fatal failure here keeps GoogleTest from running the test body, so the tests may use
    // `binary` without checking that it loaded.
    void SetUp() override { ASSERT_NE(binary.descriptor(), nullptr) << binary.error(); }
    Lv2Binary binary;
};

TEST_F(Lv2InProcess, ClampsControlsLikeTheProcessorsParameters)
{
    // The binary clamps and snaps its control values with the ranges the processor's
    // parameters have.
    QuirelleProcessor p;
    // Listed in control port order, because the loop pairs each entry with the parameter of the
    // same index.
    const ParameterRange ranges[] = {ParameterRanges::on,       ParameterRanges::singers,
                                     ParameterRanges::voicing,  ParameterRanges::blend,
                                     ParameterRanges::width,    ParameterRanges::character,
                                     ParameterRanges::humanize, ParameterRanges::tuning,
                                     ParameterRanges::key};
    ASSERT_EQ(p.getParameters().size(), 9);
    for (int i = 0; i < 9; ++i)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p.getParameters()[i]);
        SCOPED_TRACE(parameter->getParameterID());
        const auto& range = parameter->getNormalisableRange();
        EXPECT_EQ(ranges[i].minimum, range.start);
        EXPECT_EQ(ranges[i].maximum, range.end);
        // An interval of 0 means that the parameter's range sets no step; the binary's table is
        // then expected to hold 1.
        EXPECT_EQ(ranges[i].step, range.interval > 0.0f ? range.interval : 1.0f);
        EXPECT_EQ(ranges[i].defaultValue, parameter->convertFrom0to1(parameter->getDefaultValue()));
        EXPECT_EQ(ranges[i].defaultValue, test::lv2Defaults[static_cast<size_t>(i)]);
        // Both ends, and a point 70% of the way up that need not lie on a step: in a range of 0 to
        // 24 it is 16.8, which a step of 1 must round to 17.
        for (const float v : {range.start, range.end, 0.3f * range.start + 0.7f * range.end})
            EXPECT_EQ(legalParameterValue(v, ranges[i]), range.snapToLegalValue(v)) << v;
    }
}

struct SameAsProcessorCase
{
    const char* name;
    Sidechain sidechain;
    bool inPlace;
};

void PrintTo(const SameAsProcessorCase& c, std::ostream* os) { *os << c.name; }

// Takes only the parameter interface from GoogleTest, because Lv2InProcess already derives from
// testing::Test and TestWithParam would bring in a second copy of that base.
class Lv2SameAsProcessor : public Lv2InProcess, public testing::WithParamInterface<SameAsProcessorCase>
{
};

TEST_P(Lv2SameAsProcessor, GivesTheProcessorsSamplesAndStatus)
{
    const Stream s = makeStream(sampleRate, 4.0);
    // Away from the defaults, then moved between blocks: voices off and on again, another
    // voicing, a key, a blend step.
    const Lv2Controls controls{1.0f, 2.0f, 2.0f, -3.5f, 40.0f, 30.0f, 80.0f, 0.0f, 0.0f};
    // Block 40 starts after five passes of the pattern, at sample 28745 or about 0.6 s, and block
    // 150 at sample 108131, about 2.25 s. A shorter stream or longer blocks could end before the
    // later changes apply.
    const std::vector<Change> changes{{40, 0, 0.0f}, {60, 0, 1.0f}, {60, 2, 1.0f},
                                      {90, 8, 10.0f}, {120, 3, -3.4f}, {150, 7, 2.0f}};

    const Result lv2 = runLv2(binary, s, GetParam().sidechain, controls, changes, GetParam().inPlace);
    const Result processor = runProcessor(s, GetParam().sidechain, controls, changes);
    // Exact equality, with no tolerance: both sides must do the same arithmetic on the same
    // blocks.
    EXPECT_EQ(test::largestDifference(lv2.out, processor.out), 0.0f);
    EXPECT_EQ(lv2.status, processor.status);
    EXPECT_EQ(lv2.status[5], 0.0f) << "latency";
    EXPECT_GT(lv2.status[4], 5.0f) << "lag in ms";

    // The sidechain's chords reached the status only when the piano was connected.
    const bool heard = GetParam().sidechain == Sidechain::stereo ||
                       GetParam().sidechain == Sidechain::mono;
    EXPECT_EQ(lv2.status[2], heard ? 1.0f : 0.0f);
    EXPECT_EQ(lv2.status[1] > 0.0f, heard);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lv2SameAsProcessor,
    testing::Values(SameAsProcessorCase{"stereo_sidechain", Sidechain::stereo, false},
                    SameAsProcessorCase{"stereo_sidechain_in_place", Sidechain::stereo, true},
                    SameAsProcessorCase{"mono_sidechain", Sidechain::mono, false},
                    SameAsProcessorCase{"silent_sidechain", Sidechain::silent, false},
                    SameAsProcessorCase{"unconnected_sidechain", Sidechain::unconnected, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Lv2InProcess, AbsurdControlValuesActAsTheNearestLegalOnes)
{
    const Stream s = makeStream(sampleRate, 2.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Not a number takes the default; anything else is clamped to its range and snapped.
    const Lv2Controls absurd{7.0f, -5.0f, nan, nan, inf, -inf, 1.0e30f, 2.6f, 99.0f};
    // Entry by entry, the two NaNs become the defaults 0 and -8, the infinities the ends 100 and
    // 0, and 2.6 the upper limit 2. The later change to -1.0e9 likewise meets -30 on the
    // processor's side.
    const Lv2Controls legal{1.0f, 1.0f, 0.0f, -8.0f, 100.0f, 0.0f, 100.0f, 2.0f, 24.0f};
    const Result lv2 = runLv2(binary, s, Sidechain::stereo, absurd, {{10, 3, -1.0e9f}});
    const Result processor = runProcessor(s, Sidechain::stereo, legal, {{10, 3, -30.0f}});
    EXPECT_EQ(test::largestDifference(lv2.out, processor.out), 0.0f);
}

TEST_F(Lv2InProcess, UnconnectedLeadOrOutputNeitherCrashesNorStopsTheAnalysis)
{
    // A host that leaves main ports unconnected (against the description) gets silence in and
    // drops what has no port, and the sidechain's chord is still found.
    const Stream s = makeStream(sampleRate, 3.0);
    Lv2Plugin plugin(binary, sampleRate);
    ASSERT_TRUE(plugin.valid());
    std::vector<float> side(s.side), out(s.side.size(), 1.0f);
    plugin.connect(Ports::sidechainLeft, side.data());
    plugin.connect(Ports::outRight, out.data());
    plugin.activate();
    for (size_t start = 0; start < side.size(); start += 1000)
    {
        const auto n = static_cast<std::uint32_t>(std::min<size_t>(1000, side.size() - start));
        // The ports are connected anew before each run, so the plug-in must follow a buffer that
        // moves between blocks; a pointer kept from the first run would read the first 1000
        // samples again.
        plugin.connect(Ports::sidechainLeft, side.data() + start);
        plugin.connect(Ports::outRight, out.data() + start);
        plugin.run(n);
    }
    for (float v : out)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(plugin.outputs[2], 1.0f) << "sidechain active";
    EXPECT_GT(plugin.outputs[1], 0.0f) << "a chord";
}

TEST_F(Lv2InProcess, RunsAtEverySupportedRateAndRefusesOthers)
{
    for (const double rate : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 88200.0,
                              96000.0, 176400.0, 192000.0, 352800.0, 384000.0})
    {
        SCOPED_TRACE(rate);
        const Stream s = makeStream(rate, 2.0);
        Lv2Plugin plugin(binary, rate);
        ASSERT_TRUE(plugin.valid());
        std::vector<float> lead(s.lead), side(s.side), left(lead.size()), right(lead.size());
        plugin.connect(Ports::leadLeft, lead.data());
        plugin.connect(Ports::leadRight, lead.data());
        plugin.connect(Ports::sidechainLeft, side.data());
        plugin.connect(Ports::sidechainRight, side.data());
        plugin.connect(Ports::outLeft, left.data());
        plugin.connect(Ports::outRight, right.data());
        plugin.activate();
        // The whole stream goes in as a single block, far longer than the 4096 samples the other
        // tests stay within.
        plugin.run(static_cast<std::uint32_t>(lead.size()));
        double voices = 0.0;
        size_t firstBad = lead.size();
        // Stops at the first sample that is not finite, so `firstBad` names it; a value still
        // equal to the length means that none was found.
        for (size_t i = 0; i < lead.size() && firstBad == lead.size(); ++i)
        {
            if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                firstBad = i;
            // Sums what the left output adds to the dry lead. A plug-in that only passed the lead
            // through would give 0 and fail the check below.
            voices += std::abs(left[i] - lead[i]);
        }
        EXPECT_EQ(firstBad, lead.size()) << "the first sample that is not a number";
        EXPECT_GT(voices, 1.0) << "the voices sing";
    }
    // Beyond the engine's range the voices would sing at the wrong pitch: such hosts are refused.
    for (const double rate : {0.0, -48000.0, 100.0, 7999.0, 384001.0, 768000.0, 1.0e9,
                              std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(Lv2Plugin(binary, rate).valid()) << rate;
}

} // namespace
} // namespace quirelle
