#include "PitchDetector.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{

void PitchDetector::prepare(double rate)
{
    sampleRate = rate;
    minLag = std::max(2, static_cast<int>(std::floor(rate / 1000.0)));
    maxLag = static_cast<int>(std::ceil(rate / 70.0));
    window = maxLag;
    frameLength = 2 * maxLag + 2;
    ringSize = 1;
    while (ringSize < 2 * frameLength)
        ringSize *= 2;
    ringWriteCount = 0;
    ringFill = 0;
    ring.assign(static_cast<size_t>(ringSize), 0.0f);
    frame.assign(static_cast<size_t>(frameLength), 0.0f);
    difference.assign(static_cast<size_t>(maxLag + 2), 0.0f);
    cmnd.assign(static_cast<size_t>(maxLag + 2), 1.0f);
}

void PitchDetector::write(float sample) noexcept
{
    ring[static_cast<size_t>(ringWriteCount & (ringSize - 1))] = sample;
    ++ringWriteCount;
    if (ringFill < frameLength)
        ++ringFill;
}

PitchEstimate PitchDetector::analyse(float /*hintHz*/) noexcept
{
    return {};
}

} // namespace quirelle
