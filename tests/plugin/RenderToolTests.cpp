// quirelle-render run as a child process, the way the demo script and a user run it: the
// linked-in processor and the built VST3 and LV2 bundles must agree sample for sample, the output
// keeps the lead's format, and every bad input is refused with one line, touching no file.

#include "tests/plugin/support/ToolTestSupport.h"
#include "tests/support/Signals.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <vector>

namespace quirelle
{
namespace
{
using test::melody;
using test::ProgramRun;
using test::readWav;
using test::runRender;
using test::sameSamples;
using test::WavFile;
using test::writeWav;

// The fixture under all the suites here. Each test writes its input files into the temporary
// folder, runs the tool on them, and judges it by its exit code, its output text and the files it
// leaves. The parameterised suites derive from it and add only their case type.
class RenderToolTest : public test::TempFolderTest
{
protected:
    RenderToolTest() : TempFolderTest("quirelle-render-test") {}

    /** Every file in the folder with its bytes. */
    std::map<juce::String, juce::MemoryBlock> contents() const
    {
        // The map is keyed by file name, so two snapshots compare equal only if the same names
        // hold the same bytes. The search does not descend: a subfolder such as "sub" and whatever
        // lies in it do not appear.
        std::map<juce::String, juce::MemoryBlock> files;
        for (const auto& f : folder.findChildFiles(juce::File::findFiles, false, "*",
                                                   juce::File::FollowSymlinks::no))
        {
            // Declared inside the loop because loadFileAsData appends to the block it is given;
            // one shared block would carry the bytes of earlier files into later entries.
            juce::MemoryBlock bytes;
            f.loadFileAsData(bytes);
            files[f.getFileName()] = bytes;
        }
        return files;
    }
};

/** The last line of a run's output: the bare status line that --status adds. */
juce::String lastLine(const juce::String& output)
{
    // Without trimEnd the newline that ends the output would count as one more, empty line, and
    // that would be returned instead of the status. Empty output gives an empty string.
    return juce::StringArray::fromLines(output.trimEnd()).strings.getLast();
}

struct BundleCase
{
    // Also used as the last part of the test's name, so it must be unique in its table and hold
    // only characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    const char* bundle;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages; without it the struct would be shown as raw bytes. It has to stay in the same
// namespace as the struct.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class RenderToolBundles : public RenderToolTest, public testing::WithParamInterface<BundleCase>
{
};

// Renders the same lead twice with the same options, once through the linked-in processor and once
// through the bundle of the case, then compares the two files sample by sample. Only the output
// path and --bundle differ between the two command lines, so a difference in the sound can come
// only from how the plug-in is hosted.
TEST_P(RenderToolBundles, BundleAndLinkedInProcessorGiveIdenticalSamples)
{
    constexpr double rate = 48000.0;
    const auto lead = melody(rate, 3.0);
    writeWav(file("lead.wav"), {lead}, rate, 32);

    // A stereo sidechain two seconds long: the rest of the lead runs with a silent sidechain.
    const auto piano = test::piano(rate, 1.0, 1.0);
    // The right channel is a quieter copy of the left, so the two sidechain channels are not
    // interchangeable.
    writeWav(file("side.wav"), {piano, test::scaled(piano, 0.7f)}, rate, 24);

    // The empty second entry keeps the place of the output path, which each run fills in with
    // set(1, ...). If arguments are added in front of it, that index must move too. The block size
    // of 333 does not divide the lead evenly: three seconds at 48 kHz are 144000 samples, which is
    // 432 blocks and a rest of 144.
    const juce::StringArray common{path("lead.wav"), "",
                                   "--sidechain",    path("side.wav"),
                                   "--set",          "voicing=High Stack",
                                   "--set",          "blend=-3",
                                   "--set",          "key=10",
                                   "--set",          "singers=2",
                                   "--set",          "humanize=80",
                                   "--block",        "333",
                                   "--status"};
    auto linkedArgs = common;
    linkedArgs.set(1, path("linked.wav"));
    auto bundleArgs = common;
    bundleArgs.set(1, path("bundle.wav"));
    bundleArgs.addArray({"--bundle", GetParam().bundle});

    const ProgramRun linked = runRender(linkedArgs);
    ASSERT_EQ(linked.exitCode, 0) << linked.output;
    const ProgramRun bundle = runRender(bundleArgs);
    ASSERT_EQ(bundle.exitCode, 0) << bundle.output;

    // A summary, then the bare status line naming the key that was set; nothing else (no
    // note that the samples differ).
    EXPECT_EQ(juce::StringArray::fromLines(linked.output.trimEnd()).size(), 2) << linked.output;
    EXPECT_EQ(juce::StringArray::fromLines(bundle.output.trimEnd()).size(), 2) << bundle.output;
    // Ties the index to its meaning: key=10 in the arguments must be reported as A major. The line
    // is matched only at its start, while the next check requires the whole line to be the same
    // for both runs.
    EXPECT_TRUE(lastLine(linked.output).startsWith("Key: A major")) << linked.output;
    EXPECT_EQ(lastLine(linked.output), lastLine(bundle.output));
    // Shows that --bundle took effect. Had the option been ignored, both files would come from the
    // linked-in processor and the comparison below would hold without testing the bundle.
    EXPECT_TRUE(
        bundle.output.contains("through " + juce::File(GetParam().bundle).getFileName() + " at "))
        << bundle.output;

    const WavFile a = readWav(file("linked.wav"));
    const WavFile b = readWav(file("bundle.wav"));
    ASSERT_EQ(a.samples.getNumChannels(), 2);
    ASSERT_EQ(b.samples.getNumChannels(), 2);
    // The render must be exactly as long as the lead. This also keeps the index in the subtraction
    // loop below within the output's samples.
    ASSERT_EQ(a.samples.getNumSamples(), static_cast<int>(lead.size()));
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(sameSamples(a.samples, ch, b.samples, ch)) << "channel " << ch;

    // The voices are there: the output is not just the dry lead.
    std::vector<float> added(lead.size());
    // Subtracting the lead leaves what the processor added. An output equal to the lead would
    // leave silence, far below the limit of -40 dB, which is an amplitude ratio of 0.01. The lead
    // was written as a 32-bit float file, so rounding to integer samples plays no part in the
    // difference.
    for (size_t i = 0; i < lead.size(); ++i)
        added[i] = a.samples.getSample(0, static_cast<int>(i)) - lead[i];
    EXPECT_GT(test::rmsDb(added, 0, added.size()), -40.0);
}

// Without a sidechain file, and with the LV2 bundle's buses fixed at stereo: a mono lead, no
// sidechain, a block size that does not divide the file.
TEST_P(RenderToolBundles, MonoLeadWithoutSidechainMatchesTheLinkedInProcessor)
{
    constexpr double rate = 44100.0;
    writeWav(file("lead.wav"), {melody(rate, 2.0)}, rate, 16);

    // Two seconds at 44.1 kHz are 88200 samples, so blocks of 1000 leave a last one of 200. No
    // --mono-out is given, and the mono lead must therefore still give two output channels.
    const ProgramRun linked = runRender({path("lead.wav"), path("linked.wav"), "--block", "1000"});
    ASSERT_EQ(linked.exitCode, 0) << linked.output;
    const ProgramRun bundle = runRender(
        {path("lead.wav"), path("bundle.wav"), "--block", "1000", "--bundle", GetParam().bundle});
    ASSERT_EQ(bundle.exitCode, 0) << bundle.output;
    EXPECT_FALSE(bundle.output.contains("differ")) << bundle.output;

    const WavFile a = readWav(file("linked.wav"));
    const WavFile b = readWav(file("bundle.wav"));
    ASSERT_EQ(a.samples.getNumChannels(), 2);
    ASSERT_EQ(b.samples.getNumChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(sameSamples(a.samples, ch, b.samples, ch)) << "channel " << ch;
}

// The LV2 host layer reads the user's ~/.lv2 first and keeps the first bundle it finds for a
// plug-in URI: an installed copy (here a broken one) must not stand in for the bundle named.
TEST_F(RenderToolTest, Lv2BundleIsLoadedFromItsOwnFolderNotFromAnInstalledCopy)
{
    const juce::File built{QUIRELLE_LV2_BUNDLE};
    const juce::File home = file("home");
    const juce::File installed = home.getChildFile(".lv2").getChildFile("Quirelle.lv2");
    ASSERT_TRUE(installed.createDirectory());
    // The copied descriptions make the installed folder announce the same plug-in as the built
    // one, so a search by URI can find either. Only the library differs, and as plain text it
    // cannot be loaded.
    for (const char* ttl : {"manifest.ttl", "quirelle.ttl"})
        ASSERT_TRUE(built.getChildFile(ttl).copyFileTo(installed.getChildFile(ttl)));
    ASSERT_TRUE(installed.getChildFile("Quirelle.so").replaceWithText("not a library"));

    constexpr double rate = 48000.0;
    writeWav(file("lead.wav"), {melody(rate, 1.0)}, rate, 24);

    // HOME is changed in the test process for the child to inherit, and put back straight after
    // the run, before any check. Keep statements that can leave the test early out of this
    // stretch, or later tests would run with the temporary home.
    const juce::String previousHome = juce::SystemStats::getEnvironmentVariable("HOME", {});
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    const ProgramRun run =
        runRender({path("lead.wav"), path("out.wav"), "--bundle", QUIRELLE_LV2_BUNDLE});
    setenv("HOME", previousHome.toRawUTF8(), 1);

    // The exit code is what tells the copies apart: both folders are called Quirelle.lv2, so the
    // name in the summary fits either, but the installed one has no library that could render.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.output.startsWith("Rendered 1.0 s through Quirelle.lv2")) << run.output;
    EXPECT_FALSE(run.output.contains("differ")) << run.output;
}

// Runs both parameterised tests above for each bundle, four tests in all. The last argument names
// them, so that a failure reads as .../Vst3 or .../Lv2 and not as an index.
INSTANTIATE_TEST_SUITE_P(Formats, RenderToolBundles,
                         testing::Values(BundleCase{"Vst3", QUIRELLE_VST3_BUNDLE},
                                         BundleCase{"Lv2", QUIRELLE_LV2_BUNDLE}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct FormatCase
{
    const char* name;
    double sampleRate;
    int bitsPerSample;
    int channels;
    // Adds --mono-out. Set it only together with one channel, because the tool refuses that option
    // for a stereo lead, as the StereoLeadMonoOut case below checks.
    bool monoOut;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class RenderToolFormats : public RenderToolTest, public testing::WithParamInterface<FormatCase>
{
};

// With on=0 the processor must pass the lead through unchanged, so the output can be compared with
// the input exactly at every bit depth in the table.
TEST_P(RenderToolFormats, KeepsFormatRateAndTheDrySignal)
{
    const FormatCase& c = GetParam();
    const auto left = melody(c.sampleRate, 1.0);
    // Noise, unlike the melody on the left, so swapped or mixed channels cannot pass the
    // comparison.
    auto right = test::whiteNoise(static_cast<int>(left.size()), 0.2f, 11);
    std::vector<std::vector<float>> channels{left};
    if (c.channels == 2)
        channels.push_back(right);
    writeWav(file("lead.wav"), channels, c.sampleRate, c.bitsPerSample);
    ASSERT_TRUE(file("out.wav").replaceWithText("an older render"));

    juce::StringArray args{path("lead.wav"), path("out.wav"), "--set", "on=0", "--block", "1000"};
    if (c.monoOut)
        args.add("--mono-out");
    const ProgramRun run = runRender(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // One summary line with the length of the file.
    EXPECT_TRUE(run.output.startsWith("Rendered 1.0 s at ")) << run.output;
    EXPECT_EQ(juce::StringArray::fromLines(run.output.trimEnd()).size(), 1) << run.output;

    // The reference is the lead as read back from disk, not the generated vector: at 8, 16 or 24
    // bits writing has already rounded the samples, and the output can match only the rounded
    // ones.
    const WavFile in = readWav(file("lead.wav"));
    const WavFile out = readWav(file("out.wav"));
    EXPECT_EQ(out.sampleRate, c.sampleRate);
    EXPECT_EQ(out.bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(out.isFloat, in.isFloat);
    ASSERT_EQ(out.samples.getNumChannels(), c.monoOut ? 1 : 2);
    // Maps each output channel to the lead channel it must repeat. With a mono lead, channels - 1
    // is 0, so outputs 0 and 1 are both compared with channel 0; with a stereo lead each is
    // compared with its own.
    for (int ch = 0; ch < out.samples.getNumChannels(); ++ch)
        EXPECT_TRUE(sameSamples(out.samples, ch, in.samples, juce::jmin(ch, c.channels - 1)))
            << "output channel " << ch;

    // The old file was replaced and nothing else is left beside it.
    EXPECT_EQ(contents().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, RenderToolFormats,
                         testing::Values(FormatCase{"Stereo16Bit44k", 44100.0, 16, 2, false},
                                         FormatCase{"Mono24Bit48k", 48000.0, 24, 1, false},
                                         FormatCase{"MonoFloat96kMonoOut", 96000.0, 32, 1, true},
                                         FormatCase{"Mono8Bit22k", 22050.0, 8, 1, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// --- Bad input -------------------------------------------------------------------------------

struct BadInputCase
{
    const char* name;
    std::vector<const char*> args; // "@x" is the file x in the test folder
    // In the table below, 2 stands for a command line that cannot be understood (unknown option,
    // missing file name or value) and 1 for one that is understood but whose files or values are
    // refused.
    int exitCode;
    const char* message; // a part of the one-line error
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class RenderToolBadInput : public RenderToolTest, public testing::WithParamInterface<BadInputCase>
{
};

// Every case gets the same set of files, whichever of them it uses, so a snapshot before and after
// the run shows anything the tool wrote, changed or left behind.
TEST_P(RenderToolBadInput, RefusesWithOneLineAndTouchesNoFile)
{
    const BadInputCase& c = GetParam();
    constexpr double rate = 48000.0;
    const auto lead = melody(rate, 0.5);
    writeWav(file("lead.wav"), {lead}, rate, 24);
    writeWav(file("stereo.wav"), {lead, lead}, rate, 16);
    writeWav(file("side44k.wav"), {lead}, 44100.0, 16);
    writeWav(file("three.wav"), {lead, lead, lead}, rate, 16);
    // Half a second at 48 kHz is 24000 samples, so both indexes lie inside the lead. The file has
    // to be 32-bit float, as integer samples cannot hold NaN or infinity.
    auto broken = lead; // a float file with a few samples that are not numbers
    broken[1000] = std::numeric_limits<float>::quiet_NaN();
    broken[2000] = std::numeric_limits<float>::infinity();
    writeWav(file("nan.wav"), {broken}, rate, 32);
    ASSERT_TRUE(file("text.wav").replaceWithText("not a sound"));
    ASSERT_TRUE(file("existing.wav").replaceWithText("an older render"));
    // Serves as a lead that is a folder, and also lets "@sub/../lead.wav" resolve: that path names
    // the lead in other words, so comparing path texts would not notice it.
    ASSERT_TRUE(file("sub").createDirectory());
    ASSERT_TRUE(file("empty.lv2").createDirectory());
    // A second name for the lead. Writing to link.wav would overwrite the lead itself, which the
    // OutputLinksToTheLead case expects to be refused.
    ASSERT_TRUE(file("lead.wav").createSymbolicLink(file("link.wav"), true));
    // Taken after the last input has been created; a file added below this line would count as one
    // the tool left behind.
    const auto before = contents();

    juce::StringArray args;
    for (const char* a : c.args)
        args.add(a[0] == '@' ? folder.getFullPathName() + "/" + (a + 1) : juce::String(a));
    const ProgramRun run = runRender(args);

    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    const juce::String line = run.output.trimEnd();
    EXPECT_TRUE(line.startsWith("quirelle-render: ")) << line;
    EXPECT_FALSE(line.containsChar('\n')) << line;
    EXPECT_TRUE(line.contains(c.message)) << line;
    EXPECT_TRUE(contents() == before) << "a file was written, changed or left behind";
    // Unlike contents(), exists() also notices a folder of that name.
    EXPECT_FALSE(file("new.wav").exists());
}

// Cases that name @existing.wav as output check that an older file survives the refusal, those
// with @new.wav that none is created. "nan" has its own case beside "wide" because the usual C
// number parsers accept it as a number.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderToolBadInput,
    testing::Values(
        BadInputCase{"MissingLead", {"@missing.wav", "@new.wav"}, 1, "does not exist"},
        BadInputCase{"LeadIsAFolder", {"@sub", "@new.wav"}, 1, "is a folder"},
        BadInputCase{"LeadIsNotAWav", {"@text.wav", "@existing.wav"}, 1, "not a readable WAV"},
        BadInputCase{"OutputWithSamplesThatAreNotNumbers",
                     {"@nan.wav", "@existing.wav", "--plot", "@plot.png"},
                     1,
                     "samples that are not finite numbers"},
        BadInputCase{"ThreeChannels", {"@three.wav", "@new.wav"}, 1, "3 channels"},
        BadInputCase{"MissingSidechain",
                     {"@lead.wav", "@existing.wav", "--sidechain", "@nothing.wav"},
                     1,
                     "does not exist"},
        BadInputCase{"SidechainAtAnotherRate",
                     {"@lead.wav", "@existing.wav", "--sidechain", "@side44k.wav"},
                     1,
                     "sidechain runs at 44100 Hz"},
        BadInputCase{"UnknownParameter",
                     {"@lead.wav", "@existing.wav", "--set", "pitch=2"},
                     1,
                     "unknown parameter 'pitch'"},
        BadInputCase{"ValueAboveRange",
                     {"@lead.wav", "@existing.wav", "--set", "blend=6.5"},
                     1,
                     "out of range (-30 to 6)"},
        BadInputCase{"ChoiceBelowRange",
                     {"@lead.wav", "@new.wav", "--set", "key=-1"},
                     1,
                     "out of range (0 to 24)"},
        BadInputCase{"NotANumber",
                     {"@lead.wav", "@existing.wav", "--set", "width=wide"},
                     1,
                     "is not a number"},
        BadInputCase{
            "NaN", {"@lead.wav", "@existing.wav", "--set", "width=nan"}, 1, "is not a number"},
        BadInputCase{"UnknownChoiceText",
                     {"@lead.wav", "@new.wav", "--set", "voicing=Jazz"},
                     1,
                     "Classic, High Stack, Low Stack, Doubles"},
        BadInputCase{"FractionOfAStep",
                     {"@lead.wav", "@new.wav", "--set", "singers=2.5"},
                     1,
                     "whole number"},
        BadInputCase{"OutputIsTheLead", {"@lead.wav", "@sub/../lead.wav"}, 1, "is the lead file"},
        BadInputCase{"OutputLinksToTheLead", {"@lead.wav", "@link.wav"}, 1, "is the lead file"},
        BadInputCase{"OutputIsTheSidechain",
                     {"@lead.wav", "@stereo.wav", "--sidechain", "@stereo.wav"},
                     1,
                     "is the sidechain file"},
        BadInputCase{"OutputFolderMissing", {"@lead.wav", "@nowhere/out.wav"}, 1, "does not exist"},
        BadInputCase{
            "StereoLeadMonoOut", {"@stereo.wav", "@new.wav", "--mono-out"}, 1, "drop --mono-out"},
        BadInputCase{"ZeroBlock", {"@lead.wav", "@existing.wav", "--block", "0"}, 1, "--block"},
        BadInputCase{"TextBlock", {"@lead.wav", "@existing.wav", "--block", "12x"}, 1, "--block"},
        BadInputCase{"MissingBundle",
                     {"@lead.wav", "@existing.wav", "--bundle", "@none.vst3"},
                     1,
                     "does not exist"},
        BadInputCase{"NotABundle",
                     {"@lead.wav", "@existing.wav", "--bundle", "@text.wav"},
                     1,
                     "takes a .vst3 bundle or an .lv2 bundle folder"},
        BadInputCase{"Lv2FolderWithoutManifest",
                     {"@lead.wav", "@existing.wav", "--bundle", "@empty.lv2"},
                     1,
                     "has no manifest.ttl"},
        BadInputCase{"Lv2MonoOut",
                     {"@lead.wav", "@new.wav", "--mono-out", "--bundle", QUIRELLE_LV2_BUNDLE},
                     1,
                     "stereo output only"},
        BadInputCase{"PlotNotPng", {"@lead.wav", "@new.wav", "--plot", "@plot.jpg"}, 1, ".png"},
        BadInputCase{"PlotIsTheOutput",
                     {"@lead.wav", "@new.png", "--plot", "@new.png"},
                     1,
                     "the plot and the output are the same file"},
        BadInputCase{"PlotFolderMissing",
                     {"@lead.wav", "@new.wav", "--plot", "@nowhere/p.png"},
                     1,
                     "does not exist"},
        BadInputCase{"UnknownOption", {"@lead.wav", "@new.wav", "--fast"}, 2, "unknown option"},
        BadInputCase{"NoOutput", {"@lead.wav"}, 2, "expected LEAD.wav and OUT.wav"},
        BadInputCase{"SetWithoutValue", {"@lead.wav", "@new.wav", "--set", "blend"}, 2, "ID=VALUE"},
        BadInputCase{"FlagWithoutValue", {"@lead.wav", "@new.wav", "--block"}, 2, "needs a value"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Renders once with choices given as text and once with their indexes, and expects the same
// samples. Choices count from 0, so in the list Classic, High Stack, Low Stack, Doubles the index
// 2 is Low Stack. The text is written in lower case on purpose: case must not matter.
TEST_F(RenderToolTest, AcceptsChoiceTextsAndIndexesAlike)
{
    constexpr double rate = 48000.0;
    writeWav(file("lead.wav"), {melody(rate, 1.0)}, rate, 24);
    const ProgramRun byText = runRender({path("lead.wav"), path("text.wav"), "--set",
                                      "voicing=low stack", "--set", "key=F#m", "--set", "on=On"});
    ASSERT_EQ(byText.exitCode, 0) << byText.output;
    const ProgramRun byIndex = runRender({path("lead.wav"), path("index.wav"), "--set", "voicing=2",
                                       "--set", "key=19", "--set", "on=1"});
    ASSERT_EQ(byIndex.exitCode, 0) << byIndex.output;

    const WavFile a = readWav(file("text.wav"));
    const WavFile b = readWav(file("index.wav"));
    ASSERT_EQ(a.samples.getNumChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(sameSamples(a.samples, ch, b.samples, ch));
}

} // namespace
} // namespace quirelle
