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

} // namespace quirelle
