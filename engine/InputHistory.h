#pragma once

#include <cstdint>
#include <vector>

namespace quirelle
{

/** The two ring histories of the mono lead at the host rate, indexed by the masked 64-bit
    sample count: the raw lead (read by the grains) and the 1800 Hz low-passed lead (read by
    the pitch-mark search). */
struct InputHistory
{
    int historySize = 0;
    std::uint64_t historyMask = 0;
    std::vector<float> inputHistory;
    std::vector<float> lowpassHistory;

    float raw(std::int64_t index) const noexcept
    {
        return inputHistory[static_cast<std::uint64_t>(index) & historyMask];
    }
    float lowpass(std::int64_t index) const noexcept
    {
        return lowpassHistory[static_cast<std::uint64_t>(index) & historyMask];
    }
};

} // namespace quirelle
