// quirelle-render: runs a WAV file through the plug-in the way a host does and writes the
// result. By default the processor linked into this tool does the work; with --bundle a built
// VST3 bundle is loaded through the framework's VST3 host layer instead.

#include "BlockHost.h"
#include "CommandLine.h"
#include "ParameterSettings.h"
#include "plugin/QuirelleEditor.h"
#include "plugin/QuirelleProcessor.h"
#include "tools/common/ToolError.h"
#include "tools/common/WavFiles.h"

#include <algorithm>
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

void checkOutputPath(const juce::File& out, const juce::File& lead, const juce::File* sidechain)
{
    const std::string name = "'" + out.getFullPathName().toStdString() + "'";
    if (sameFile(out, lead))
        throw ToolError("output " + name + " is the lead file; choose another output");
    if (sidechain != nullptr && sameFile(out, *sidechain))
        throw ToolError("output " + name + " is the sidechain file; choose another output");
    if (out.isDirectory())
        throw ToolError("output " + name + " is a folder");
    if (!out.getParentDirectory().isDirectory())
        throw ToolError("the folder of output " + name + " does not exist");
}

std::unique_ptr<juce::AudioPluginInstance> loadBundle(const juce::File& bundle, double sampleRate,
                                                      int blockSize)
{
    const std::string name = "'" + bundle.getFullPathName().toStdString() + "'";
    if (!bundle.exists())
        throw ToolError("bundle " + name + " does not exist");

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
        throw ToolError("no VST3 plug-in found in " + name);

    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], sampleRate, blockSize, error);
    if (instance == nullptr)
        throw ToolError("cannot load " + name +
                        (error.isEmpty() ? "" : ": " + error.toStdString()));
    return instance;
}

int run(const RenderOptions& options)
{
    const juce::File leadFile = fileFromArgument(options.leadPath);
    const juce::File outFile = fileFromArgument(options.outPath);
    std::optional<juce::File> sideFile;
    if (!options.sidechainPath.empty())
        sideFile = fileFromArgument(options.sidechainPath);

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
    checkOutputPath(outFile, leadFile, sideFile ? &*sideFile : nullptr);

    const int leadChannels = lead.numChannels();
    const int sideChannels = side ? side->numChannels() : 0;
    const int outChannels = options.monoOut ? 1 : 2;
    if (leadChannels == 2 && outChannels == 1)
        throw ToolError("a stereo lead needs a stereo output; drop --mono-out");

    QuirelleProcessor linked;
    const auto values = resolveParameters(linked.parameters, options.sets);

    std::unique_ptr<juce::AudioPluginInstance> hosted;
    if (!options.bundlePath.empty())
    {
        hosted =
            loadBundle(fileFromArgument(options.bundlePath), lead.sampleRate, options.blockSize);
        applyToHosted(*hosted, values);
    }
    applyToLinked(values);

    // With a bundle the hosted instance renders the file. Its published status lives inside
    // the bundle, out of a host's reach, so for --status the linked-in processor runs the
    // same blocks beside it and its status is printed; their samples are compared as well.
    const bool runLinked = hosted == nullptr || options.printStatus;

    AudioClip out;
    out.sampleRate = lead.sampleRate;
    out.bitsPerSample = lead.bitsPerSample;
    out.isFloat = lead.isFloat;
    out.samples.setSize(outChannels, lead.numFrames());
    out.samples.clear();

    juce::AudioBuffer<float> linkedOut;
    std::optional<BlockHost> hostedHost, linkedHost;
    if (hosted != nullptr)
    {
        hostedHost.emplace(*hosted);
        hostedHost->prepare(leadChannels, sideChannels, outChannels, lead.sampleRate,
                            options.blockSize);
    }
    if (runLinked)
    {
        linkedHost.emplace(linked);
        linkedHost->prepare(leadChannels, sideChannels, outChannels, lead.sampleRate,
                            options.blockSize);
        if (hosted != nullptr)
            linkedOut.setSize(outChannels, lead.numFrames());
    }

    const juce::AudioBuffer<float>* sideSamples = side ? &side->samples : nullptr;
    for (int start = 0; start < lead.numFrames(); start += options.blockSize)
    {
        const int n = juce::jmin(options.blockSize, lead.numFrames() - start);
        if (hostedHost)
            hostedHost->processBlock(lead.samples, sideSamples, start, n, out.samples);
        if (linkedHost)
            linkedHost->processBlock(lead.samples, sideSamples, start, n,
                                     hostedHost ? linkedOut : out.samples);
    }

    if (hostedHost && linkedHost)
    {
        bool identical = true;
        for (int ch = 0; ch < outChannels && identical; ++ch)
            identical = std::equal(out.samples.getReadPointer(ch),
                                   out.samples.getReadPointer(ch) + lead.numFrames(),
                                   linkedOut.getReadPointer(ch));
        if (!identical)
            std::cerr << "quirelle-render: note: the bundle's samples differ from this tool's "
                         "own processor; the status line below is this tool's\n";
    }

    writeWavReplacing(outFile, out);

    if (options.printStatus)
        std::cout << formatStatusLine(StatusReading::take(linked.status)).toStdString()
                  << std::endl;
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
