#pragma once

#include <cmath>

namespace quirelle
{

/** How far above full scale a host sample may reach before what the analysis and the voices
    read of it is held: 8, that is 18 dB of headroom over full scale. */
inline constexpr float analysisHeadroom = 8.0f;

/** What the analysis and the voices read of a host sample: the sample itself within the
    headroom, the nearer limit beyond it, and silence for a NaN. A broken sample then never
    reaches a filter's state or a decision, and an absurd burst sounds no louder there than a
    very hot lead. The dry signal never passes through here. */
inline float analysisSample(float x) noexcept
{
    if (std::fabs(x) <= analysisHeadroom)
        return x;
    if (x > 0.0f)
        return analysisHeadroom;
    if (x < 0.0f)
        return -analysisHeadroom;
    return 0.0f; // NaN
}

/** analysisSample() over `count` samples, written without branches so that it vectorises:
    the clamp keeps every number (signed zeros included) as analysisSample() does, and the
    comparison x == x sends a NaN to silence. */
inline void analysisSamples(const float* input, float* output, int count) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        const float x = input[i];
        const float held = x < -analysisHeadroom ? -analysisHeadroom
                           : x > analysisHeadroom ? analysisHeadroom
                                                  : x;
        output[i] = x == x ? held : 0.0f;
    }
}

} // namespace quirelle
