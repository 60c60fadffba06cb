#include "BundleLoader.h"

#include "tools/common/ToolError.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace quirelle::render
{
using tools::ToolError;

namespace
{
std::string quoted(const juce::File& file)
{
    return "'" + file.getFullPathName().toStdString() + "'";
}

std::unique_ptr<juce::AudioPluginInstance> instantiate(juce::AudioPluginFormat& format,
                                                       const juce::PluginDescription& description,
                                                       const juce::File& bundle, double sampleRate,
                                                       int blockSize)
{
    juce::String error;
    auto instance = format.createInstanceFromDescription(description, sampleRate, blockSize, error);
    if (instance == nullptr)
        throw ToolError("cannot load " + quoted(bundle) +
                        (error.isEmpty() ? "" : ": " + error.toStdString()));
    return instance;
}

LoadedBundle loadVst3(const juce::File& bundle, double sampleRate, int blockSize)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
        throw ToolError("no VST3 plug-in found in " + quoted(bundle));
    return {BundleFormat::vst3, instantiate(format, *types[0], bundle, sampleRate, blockSize)};
}

// The URI of the first plug-in the bundle's manifest declares ("<uri> a lv2:Plugin").
std::string pluginUriInManifest(const juce::File& bundle)
{
    const juce::File manifest = bundle.getChildFile("manifest.ttl");
    if (!manifest.existsAsFile())
        throw ToolError(quoted(bundle) + " is not an LV2 bundle (it has no manifest.ttl)");

    juce::String subject;
    for (const auto& rawLine : juce::StringArray::fromLines(manifest.loadFileAsString()))
    {
        const juce::String line = rawLine.trim();
        if (line.startsWithChar('<') && line.containsChar('>'))
            subject = line.substring(1, line.indexOfChar('>'));
        else if (subject.isNotEmpty() && line.startsWith("a lv2:Plugin"))
            return subject.toStdString();
    }
    throw ToolError("the LV2 bundle " + quoted(bundle) + " declares no plug-in");
}

/** Points HOME at an empty folder while it lives. The LV2 host layer reads every bundle in
    the user's ~/.lv2 when it starts, and of two bundles with the same plug-in URI it keeps the
    first it read: an installed copy would silently stand in for the bundle asked for. */
class HomeHidden
{
public:
    explicit HomeHidden(const juce::File& emptyFolder)
    {
        if (const char* home = std::getenv("HOME"))
            previous = home;
        setenv("HOME", emptyFolder.getFullPathName().toRawUTF8(), 1);
    }
    ~HomeHidden()
    {
        if (previous)
            setenv("HOME", previous->c_str(), 1);
        else
            unsetenv("HOME");
    }
    HomeHidden(const HomeHidden&) = delete;
    HomeHidden& operator=(const HomeHidden&) = delete;

private:
    std::optional<std::string> previous;
};

LoadedBundle loadLv2(const juce::File& bundle, double sampleRate, int blockSize)
{
    if (!bundle.isDirectory())
        throw ToolError("an LV2 bundle is a folder; " + quoted(bundle) + " is a file");
    const std::string uri = pluginUriInManifest(bundle);

    // The host layer reads whole folders of bundles, so the bundle is shown to it alone,
    // through a link in a scratch folder that goes when this function returns: the plug-in's
    // binary stays loaded by the instance.
    // Named uniquely: renders running side by side must not share (and delete) one folder.
    const juce::File scratch = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                   .getChildFile("quirelle-lv2-" + juce::Uuid().toString());
    if (!scratch.createDirectory() || !scratch.getChildFile("home").createDirectory())
        throw ToolError("cannot create a scratch folder in " +
                        quoted(scratch.getParentDirectory()));
    struct Cleanup
    {
        juce::File folder;
        ~Cleanup() { folder.deleteRecursively(); }
    } cleanup{scratch};

    const juce::File link = scratch.getChildFile("bundles").getChildFile(bundle.getFileName());
    if (!link.getParentDirectory().createDirectory() || !bundle.createSymbolicLink(link, true))
        throw ToolError("cannot link " + quoted(bundle) + " into " + quoted(scratch));

    std::optional<HomeHidden> hidden;
    hidden.emplace(scratch.getChildFile("home"));
    juce::LV2PluginFormat format;
    hidden.reset();

    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, uri);
    if (!types.isEmpty())
        throw ToolError("a copy of <" + uri + "> installed in a system LV2 folder hides " +
                        quoted(bundle) + "; remove that copy");

    format.searchPathsForPlugins(juce::FileSearchPath(link.getParentDirectory().getFullPathName()),
                                 false, false);
    format.findAllTypesForFile(types, uri);
    if (types.isEmpty())
        throw ToolError("the LV2 host could not read the plug-in <" + uri + "> in " +
                        quoted(bundle));
    return {BundleFormat::lv2, instantiate(format, *types[0], bundle, sampleRate, blockSize)};
}
} // namespace

LoadedBundle loadBundle(const juce::File& bundle, double sampleRate, int blockSize)
{
    if (!bundle.exists())
        throw ToolError("bundle " + quoted(bundle) + " does not exist");

    const juce::String name = bundle.getFileName();
    if (name.endsWithIgnoreCase(".vst3"))
        return loadVst3(bundle, sampleRate, blockSize);
    if (name.endsWithIgnoreCase(".lv2"))
        return loadLv2(bundle, sampleRate, blockSize);
    throw ToolError("--bundle takes a .vst3 bundle or an .lv2 bundle folder, got " +
                    quoted(bundle));
}

} // namespace quirelle::render
