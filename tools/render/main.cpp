// quirelle-render: runs a WAV file through the plug-in the way a host does and writes the
// result. By default the processor linked into this tool does the work; with --bundle a built
// VST3 or LV2 bundle is loaded through the framework's host layer for its format instead.
// Along the way it can show progress, report the status line every second of audio and draw
// the performance (pitch, voices, key, chords) as a picture.

#include "BlockHost.h"
#include "BundleLoader.h"
#include "CommandLine.h"
#include "ParameterSettings.h"
#include "PerformancePlot.h"
#include "ProgressBar.h"
#include "plugin/QuirelleEditor.h"
#include "plugin/QuirelleProcessor.h"
#include "tools/common/ToolError.h"
#include "tools/common/WavFiles.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <memory>
#include <optional>

namespace quirelle::render
{
using tools::AudioClip;
using tools::readWav;
using tools::ToolError;
using tools::writeWavReplacing;

namespace
{
namespace fs = std::filesystem;

juce::File fileFromArgument(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
}

// True when `a` and `b` name the same file, through links, dots and relative parts alike.
bool sameFile(const juce::File& a, const juce::File& b)
{
    std::error_code error;
    const fs::path pa = a.getFullPathName().toStdString();
    const fs::path pb = b.getFullPathName().toStdString();
    if (fs::exists(pa, error) && fs::exists(pb, error) && fs::equivalent(pa, pb, error))
        return true;
    const fs::path ca = fs::weakly_canonical(pa, error);
    const fs::path cb = fs::weakly_canonical(pb, error);
    return !error && ca == cb;
}

/** Refuses to write `out` over one of the inputs, into a folder or into a missing folder.
    `what` ("output", "plot") names it in the messages. */
void checkOutputPath(const juce::File& out, const char* what, const juce::File& lead,
                     const juce::File* sidechain)
{
    const std::string name = std::string(what) + " '" + out.getFullPathName().toStdString() + "'";
    if (sameFile(out, lead))
        throw ToolError(name + " is the lead file; choose another name");
    if (sidechain != nullptr && sameFile(out, *sidechain))
        throw ToolError(name + " is the sidechain file; choose another name");
    if (out.isDirectory())
        throw ToolError(name + " is a folder");
    if (!out.getParentDirectory().isDirectory())
        throw ToolError("the folder of " + name + " does not exist");
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::string speedText(double audioSeconds, double processingSeconds)
{
    if (processingSeconds <= 0.0)
        return "more than 1000x real time";
    const double factor = audioSeconds / processingSeconds;
    char text[48];
    std::snprintf(text, sizeof text, factor >= 10.0 ? "%.0fx real time" : "%.1fx real time",
                  factor);
    return text;
}

/** Two samples count as the same when they are equal or both not a number. */
bool sameSample(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

/** The samples of a render that are not finite numbers: how many, and where the first is. */
struct NonFiniteSamples
{
    long count = 0;
    int channel = 0;
    int frame = 0;
};

NonFiniteSamples findNonFinite(const juce::AudioBuffer<float>& samples, int frames)
{
    NonFiniteSamples found;
    for (int ch = 0; ch < samples.getNumChannels(); ++ch)
    {
        const float* x = samples.getReadPointer(ch);
        for (int i = 0; i < frames; ++i)
        {
            if (std::isfinite(x[i]))
                continue;
            if (found.count == 0 || i < found.frame)
            {
                found.channel = ch;
                found.frame = i;
            }
            ++found.count;
        }
    }
    return found;
}

juce::String settingsText(const RenderOptions& options)
{
    juce::StringArray sets;
    for (const auto& [id, value] : options.sets)
        sets.add(juce::String(id) + "=" + juce::String(value));
    return sets.isEmpty() ? juce::String("default settings") : sets.joinIntoString(", ");
}

int run(const RenderOptions& options)
{
    const juce::File leadFile = fileFromArgument(options.leadPath);
    const juce::File outFile = fileFromArgument(options.outPath);
    std::optional<juce::File> sideFile, plotFile;
    if (!options.sidechainPath.empty())
        sideFile = fileFromArgument(options.sidechainPath);
    if (!options.plotPath.empty())
        plotFile = fileFromArgument(options.plotPath);

    const AudioClip lead = readWav(leadFile, "lead");
    std::optional<AudioClip> side;
    if (sideFile)
    {
        side = readWav(*sideFile, "sidechain");
        if (side->sampleRate != lead.sampleRate)
            throw ToolError("the sidechain runs at " +
                            juce::String(side->sampleRate).toStdString() + " Hz but the lead at " +
                            juce::String(lead.sampleRate).toStdString() +
                            " Hz; resample one of them");
    }
    const juce::File* sidePointer = sideFile ? &*sideFile : nullptr;
    checkOutputPath(outFile, "output", leadFile, sidePointer);
    if (plotFile)
    {
        checkOutputPath(*plotFile, "plot", leadFile, sidePointer);
        if (sameFile(*plotFile, outFile))
            throw ToolError("the plot and the output are the same file; choose another name");
    }

    const int leadChannels = lead.numChannels();
    const int sideChannels = side ? side->numChannels() : 0;
    const int outChannels = options.monoOut ? 1 : 2;
    if (leadChannels == 2 && outChannels == 1)
        throw ToolError("a stereo lead needs a stereo output; drop --mono-out");

    QuirelleProcessor linked;
    const auto values = resolveParameters(linked.parameters, options.sets);

    std::optional<LoadedBundle> bundle;
    juce::File bundleFile;
    if (!options.bundlePath.empty())
    {
        bundleFile = fileFromArgument(options.bundlePath);
        bundle = loadBundle(bundleFile, lead.sampleRate, options.blockSize);
        applyToHosted(*bundle->instance, values, bundle->format == BundleFormat::vst3);
    }
    applyToLinked(values);

    // An LV2 host fixes the plug-in's buses at what the bundle declares: a stereo lead, a
    // stereo sidechain and a stereo output, all required. A mono file goes to both channels of
    // its bus, which the engine mixes back to the same signal. The sidechain stays connected,
    // silent when there is no sidechain file, which the engine hears as no sidechain at all.
    int hostedLeadChannels = leadChannels;
    int hostedSideChannels = sideChannels;
    if (bundle && bundle->format == BundleFormat::lv2)
    {
        if (outChannels == 1)
            throw ToolError("an LV2 bundle has a stereo output only; drop --mono-out or use "
                            "the .vst3 bundle");
        hostedLeadChannels = 2;
        hostedSideChannels = 2;
    }

    AudioClip out;
    out.sampleRate = lead.sampleRate;
    out.bitsPerSample = lead.bitsPerSample;
    out.isFloat = lead.isFloat;
    out.samples.setSize(outChannels, lead.numFrames());
    out.samples.clear();

    // The linked-in processor always runs: its published status makes the summary, the
    // report and the plot. With a bundle it runs the same blocks beside it, since a bundle
    // keeps its status to itself, and the two outputs are compared.
    std::optional<BlockHost> hostedHost;
    BlockHost linkedHost(linked);
    juce::AudioBuffer<float> linkedOut;
    if (bundle)
    {
        hostedHost.emplace(*bundle->instance);
        hostedHost->prepare(hostedLeadChannels, hostedSideChannels, outChannels, lead.sampleRate,
                            options.blockSize);
        // The framework's LV2 host builds the plug-in afresh when it is prepared, with the
        // values its control ports held, and values set since it was loaded have not reached
        // those yet: they are set again, and reach the ports before the first block.
        if (bundle->format == BundleFormat::lv2)
            applyToHosted(*bundle->instance, values, false);
        linkedOut.setSize(outChannels, lead.numFrames());
    }
    linkedHost.prepare(leadChannels, sideChannels, outChannels, lead.sampleRate, options.blockSize);

    const double rate = lead.sampleRate;
    const double durationSeconds = lead.numFrames() / rate;
    std::optional<ProgressBar> progress;
    const bool onTerminal = stderrIsTerminal();
    if (options.forceProgress || (onTerminal && durationSeconds > 4.0))
        progress.emplace(std::cerr, durationSeconds, onTerminal);

    PerformanceTrace trace;
    int nextReportSecond = 1;
    const auto frameOfSecond = [rate](int second)
    { return static_cast<int>(std::llround(second * rate)); };

    const juce::AudioBuffer<float>* sideSamples = side ? &side->samples : nullptr;
    std::chrono::steady_clock::duration processingTime{};
    for (int start = 0; start < lead.numFrames();)
    {
        int n = juce::jmin(options.blockSize, lead.numFrames() - start);
        // For the report a block ends on each whole second, so each line shows the status
        // exactly at its time. The engine runs sample by sample: where blocks end changes
        // nothing in the sound.
        if (options.report && frameOfSecond(nextReportSecond) > start)
            n = juce::jmin(n, frameOfSecond(nextReportSecond) - start);

        const auto began = std::chrono::steady_clock::now();
        if (hostedHost)
            hostedHost->processBlock(lead.samples, sideSamples, start, n, out.samples);
        else
            linkedHost.processBlock(lead.samples, sideSamples, start, n, out.samples);
        processingTime += std::chrono::steady_clock::now() - began;
        if (hostedHost)
            linkedHost.processBlock(lead.samples, sideSamples, start, n, linkedOut);
        start += n;

        if (plotFile)
            trace.sample(linked.engine, start / rate);
        if (options.report && start == frameOfSecond(nextReportSecond))
        {
            if (progress)
                progress->erase();
            char time[32];
            std::snprintf(time, sizeof time, "%5.1f s  ", static_cast<double>(nextReportSecond));
            std::cout << time << formatStatusLine(StatusReading::take(linked.status)).toStdString()
                      << std::endl;
            ++nextReportSecond;
        }
        if (progress)
            progress->update(start / rate);
    }
    if (progress)
        progress->finish();

    if (hostedHost)
    {
        bool identical = true;
        for (int ch = 0; ch < outChannels && identical; ++ch)
            identical = std::equal(out.samples.getReadPointer(ch),
                                   out.samples.getReadPointer(ch) + lead.numFrames(),
                                   linkedOut.getReadPointer(ch), sameSample);
        if (!identical)
            std::cerr << "quirelle-render: note: the bundle's samples differ from this tool's "
                         "own processor; the status shown is this tool's\n";
    }

    // A render with samples that are not numbers is no render: nothing is written (an older
    // file of that name stays as it was), and the plot is not drawn either.
    if (const NonFiniteSamples bad = findNonFinite(out.samples, lead.numFrames()); bad.count > 0)
    {
        std::string inputs;
        if (const long inLead = findNonFinite(lead.samples, lead.numFrames()).count; inLead > 0)
            inputs += "; the lead itself holds " + std::to_string(inLead);
        if (side)
            if (const long inSide = findNonFinite(side->samples, side->numFrames()).count; inSide > 0)
                inputs += "; the sidechain itself holds " + std::to_string(inSide);
        throw ToolError("the output holds " + std::to_string(bad.count) +
                        " samples that are not finite numbers, the first at " +
                        secondsText(bad.frame / rate) + " s on channel " +
                        std::to_string(bad.channel + 1) + inputs + "; nothing was written");
    }

    writeWavReplacing(outFile, out);

    if (plotFile)
    {
        PlotLabels labels;
        labels.title =
            leadFile.getFileName() +
            (side ? " with " + sideFile->getFileName() + " on the sidechain" : juce::String());
        labels.subtitle = "Quirelle " +
                          juce::String(bundle ? "(" + bundleFile.getFileName() + ")"
                                              : juce::String("(linked in)")) +
                          " -> " + outFile.getFileName() + "   " + settingsText(options) + "   " +
                          juce::String(rate, 0) + " Hz, " + secondsText(durationSeconds) + " s";
        labels.hadSidechain = side.has_value();
        labels.durationSeconds = durationSeconds;
        writePlot(trace, labels, *plotFile);
    }

    const std::string status = formatStatusLine(StatusReading::take(linked.status)).toStdString();
    const double processingSeconds = std::chrono::duration<double>(processingTime).count();
    std::cout << "Rendered " << secondsText(durationSeconds) << " s"
              << (bundle ? " through " + bundleFile.getFileName().toStdString() : std::string())
              << " at " << speedText(durationSeconds, processingSeconds) << "   " << status
              << std::endl;
    if (options.printStatus)
        std::cout << status << std::endl;
    return 0;
}
} // namespace
} // namespace quirelle::render

int main(int argc, char** argv)
{
    using namespace quirelle::render;

    RenderOptions options;
    try
    {
        options = parseCommandLine(argc, argv);
    }
    catch (const ToolError& e)
    {
        std::cerr << "quirelle-render: " << e.what()
                  << (e.exitCode == 2 ? " (see quirelle-render --help)" : "") << "\n";
        return e.exitCode;
    }
    if (options.showHelp)
    {
        std::cout << usageText();
        return 0;
    }

    try
    {
        juce::ScopedJuceInitialiser_GUI framework;
        return run(options);
    }
    catch (const ToolError& e)
    {
        std::cerr << "quirelle-render: " << e.what() << "\n";
        return e.exitCode;
    }
    catch (const std::exception& e)
    {
        std::cerr << "quirelle-render: " << e.what() << "\n";
        return 1;
    }
}
