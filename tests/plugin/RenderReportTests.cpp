// What quirelle-render tells about a render besides the WAV: the summary line, the status
// report every second of audio, the progress bar, the picture of the performance and the help.

#include "tests/plugin/support/ToolTestSupport.h"
#include "tests/support/Signals.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quirelle
{
namespace
{
using test::melody;
using test::ProgramRun;
using test::runRender;

// Lines ended by '\n' only: the progress bar's carriage returns stay inside its line.
std::vector<std::string> linesOf(const juce::String& output)
{
    const std::string text = output.toStdString();
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size())
    {
        const size_t end = std::min(text.find('\n', begin), text.size());
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

void writeMono(const juce::File& file, const std::vector<float>& x, double sampleRate)
{
    test::writeWav(file, {x}, sampleRate, 24);
}

class RenderReport : public test::TempFolderTest
{
protected:
    RenderReport() : TempFolderTest("quirelle-report-test") {}
};

const std::regex statusPattern{"Key: (learning\\.\\.\\.|[A-G][#b]? (major|minor))"
                               "   (\\(no sidechain\\)|Chord: ([A-G][#b]?m?|-))"
                               "   Tuning: (follow singer|grid)   [0-9.e+-]+ ms"};

TEST_F(RenderReport, ReportsTheStatusOncePerSecondThenSummarises)
{
    // 3.5 s at 44.1 kHz in blocks of 1000 samples: no block boundary falls on a whole second.
    constexpr double rate = 44100.0;
    writeMono(folder.getChildFile("lead.wav"), melody(rate, 3.5), rate);

    const ProgramRun run = runRender(
        {path("lead.wav"), path("out.wav"), "--report", "--block", "1000", "--set", "key=A"});
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const auto lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    const char* times[] = {"  1.0 s  ", "  2.0 s  ", "  3.0 s  "};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(lines[i].rfind(times[i], 0), 0u) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i].substr(9), statusPattern)) << lines[i];
        EXPECT_NE(lines[i].find("Key: A major"), std::string::npos) << lines[i];
    }

    const std::regex summary{"Rendered 3\\.5 s at [0-9.]+x real time   (.*)"};
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[3], match, summary)) << lines[3];
    EXPECT_TRUE(std::regex_match(match[1].str(), statusPattern)) << lines[3];
}

TEST_F(RenderReport, ForcedProgressBarCountsUpToTheWholeFileOnOneLine)
{
    constexpr double rate = 48000.0;
    writeMono(folder.getChildFile("lead.wav"), melody(rate, 2.0), rate);

    const ProgramRun run = runRender({path("lead.wav"), path("out.wav"), "--progress"});
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // The bar is redrawn in place with carriage returns and ends its line at 100%; then the
    // summary follows on a line of its own.
    const auto lines = linesOf(run.output);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    const std::string& bar = lines[0];
    EXPECT_EQ(bar.rfind("\rrendering [", 0), 0u) << bar;
    EXPECT_GE(std::count(bar.begin(), bar.end(), '\r'), 5) << bar;
    const std::string last = bar.substr(bar.rfind('\r') + 1);
    EXPECT_EQ(last, "rendering [##############################] 100%    2.0 / 2.0 s");
    EXPECT_EQ(lines[1].rfind("Rendered 2.0 s at ", 0), 0u) << lines[1];

    // Without --progress, and with standard error not a terminal, there is no bar.
    const ProgramRun quiet = runRender({path("lead.wav"), path("out.wav")});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.output;
    EXPECT_EQ(quiet.output.toStdString().find("rendering ["), std::string::npos) << quiet.output;
}

// Pixels of the picture near a colour, each channel within `tolerance`.
int pixelsNear(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour,
               int tolerance)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (std::abs(c.getRed() - colour.getRed()) <= tolerance &&
                std::abs(c.getGreen() - colour.getGreen()) <= tolerance &&
                std::abs(c.getBlue() - colour.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

TEST_F(RenderReport, PlotIsAReadablePictureOfThePerformance)
{
    constexpr double rate = 48000.0;
    writeMono(folder.getChildFile("lead.wav"), melody(rate, 4.0), rate);
    writeMono(folder.getChildFile("side.wav"), test::piano(rate, 2.0, 2.0), rate);

    const ProgramRun run =
        runRender({path("lead.wav"), path("out.wav"), "--sidechain", path("side.wav"), "--set",
                   "key=A", "--plot", path("performance.png")});
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const juce::Image image =
        juce::ImageFileFormat::loadFrom(folder.getChildFile("performance.png"));
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 1600);
    EXPECT_EQ(image.getHeight(), 900);

    // Drawn, not blank: many colours (curves, bars, shading, smoothed text) over the whole
    // picture, and a good part of the plot area covered.
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            colours.insert(image.getPixelAt(x, y).getARGB());
    EXPECT_GT(colours.size(), 200u);

    const juce::Rectangle<int> plotArea{100, 110, 1450, 520};
    const int white = pixelsNear(image, plotArea, juce::Colours::white, 0);
    EXPECT_LT(white, plotArea.getWidth() * plotArea.getHeight() * 8 / 10);

    // The lead's dark curve and at least two harmony voices in their own colours.
    EXPECT_GT(pixelsNear(image, plotArea, juce::Colour{0xff202124}, 24), 2000);
    int voicesDrawn = 0;
    for (const juce::uint32 voice : {0xffe8710au, 0xff1a9e77u, 0xff7b61d9u})
        voicesDrawn += pixelsNear(image, plotArea, juce::Colour{voice}, 40) > 300 ? 1 : 0;
    EXPECT_GE(voicesDrawn, 2);

    // Text: the title at the top left is dark ink on white, so a font was found.
    EXPECT_GT(pixelsNear(image, {20, 10, 600, 40}, juce::Colour{0xff202124}, 60), 300);

    // Only the WAV and the picture were written beside the inputs.
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles, "*"), 4);
}

TEST(RenderHelp, ExplainsEveryOptionWithAnExample)
{
    const ProgramRun run = runRender({"--help"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string output = run.output.toStdString();
    for (const char* option : {"--sidechain", "--set", "--block", "--mono-out", "--bundle",
                               "--status", "--report", "--plot", "--progress", "--help"})
        EXPECT_NE(output.find(option), std::string::npos) << option;
    for (const char* id :
         {"on", "singers", "voicing", "blend", "width", "character", "humanize", "tuning", "key"})
        EXPECT_NE(output.find(id), std::string::npos) << id;

    // Every option but --help shows a command using it.
    size_t examples = 0;
    for (const auto& line : linesOf(run.output))
        if (line.find("  quirelle-render vocal.wav") != std::string::npos)
            ++examples;
    EXPECT_GE(examples, 9u) << output;
}

} // namespace
} // namespace quirelle
