#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/EngineSettings.h"
#include "engine/ParameterValues.h"

#include <atomic>

namespace quirelle
{

/** Parameter IDs, in the order the host and the generic editor list them. */
namespace ParamIDs
{
inline constexpr const char* on = "on";
inline constexpr const char* singers = "singers";
inline constexpr const char* voicing = "voicing";
inline constexpr const char* blend = "blend";
inline constexpr const char* width = "width";
inline constexpr const char* character = "character";
inline constexpr const char* humanize = "humanize";
inline constexpr const char* tuning = "tuning";
inline constexpr const char* key = "key";
} // namespace ParamIDs

/** The nine automatable parameters. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** Live values of the nine parameters, fetched once from the container. */
struct LiveParameters
{
    std::atomic<float>* on = nullptr;
    std::atomic<float>* singers = nullptr;
    std::atomic<float>* voicing = nullptr;
    std::atomic<float>* blend = nullptr;
    std::atomic<float>* width = nullptr;
    std::atomic<float>* character = nullptr;
    std::atomic<float>* humanize = nullptr;
    std::atomic<float>* tuning = nullptr;
    std::atomic<float>* key = nullptr;

    explicit LiveParameters(juce::AudioProcessorValueTreeState& state);

    /** One lock-free snapshot in engine units; every field finite and within its range, a
        live value that is not a number giving the field's default. */
    EngineSettings read() const noexcept;
};

} // namespace quirelle
