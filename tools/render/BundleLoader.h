#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <memory>

namespace quirelle::render
{

/** The plug-in formats a built bundle can come in. */
enum class BundleFormat
{
    vst3,
    lv2
};

/** A built bundle loaded through the framework's host layer for its format. */
struct LoadedBundle
{
    BundleFormat format = BundleFormat::vst3;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

/** Loads the plug-in in `bundle`: a .vst3 bundle, or an .lv2 bundle folder. An LV2 bundle is
    loaded from that folder alone, never from a copy of the same plug-in installed elsewhere
    for this user. Throws ToolError naming the bundle when it is missing, of another kind,
    holds no plug-in or cannot be instantiated. */
LoadedBundle loadBundle(const juce::File& bundle, double sampleRate, int blockSize);

} // namespace quirelle::render
