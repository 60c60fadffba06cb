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
    /** The newest sample of the raw lead that is not zero, of those written through write()
        and writeRun() since the engine's reset (-1: none). Every sample after it, up to the
        newest written, is zero. */
    std::int64_t lastSound = -1;

    /** Stores sample `index` of the raw and the low-passed lead. */
    void write(std::int64_t index, float rawSample, float lowpassSample) noexcept
    {
        const auto slot = static_cast<std::uint64_t>(index) & historyMask;
        inputHistory[slot] = rawSample;
        lowpassHistory[slot] = lowpassSample;
        if (rawSample != 0.0f)
            lastSound = index;
    }

    /** Stores samples `start` .. `start` + n - 1 (n at most the ring's size). */
    void writeRun(std::int64_t start, const float* rawSamples, const float* lowpassSamples,
                  int n) noexcept;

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
