#pragma once

#include "DifferenceFunction.h"

#include <cstdint>
#include <vector>

namespace quirelle
{

/** Result of one pitch analysis. */
struct PitchEstimate
{
    float frequency = 0.0f;    // Hz, 0 = none found
    float aperiodicity = 1.0f; // normalised difference at the chosen lag: ~0 periodic, ~1 noise
    float level = 0.0f;        // RMS of the analysis window
};

/** Fundamental frequency of the decimated lead by the YIN method (de Cheveigne and Kawahara,
    2002): squared-difference function, cumulative mean normalised difference, absolute
    threshold with a walk to the bottom of the dip, parabolic interpolation. Two octave guards
    sit on top: a sub-octave check, and a check against the pitch accepted last (the hint).

    Runs at about 11 to 12 kHz on the audio thread; searches 70 to 1000 Hz. prepare() is the
    only call that allocates. */
class PitchDetector
{
public:
    void prepare(double rate);
    void write(float sample) noexcept;
    PitchEstimate analyse(float hintHz) noexcept;

    /** Whether a frame whose candidate dip is `candidateDip` deep, an octave above the pitch
        accepted last, repeats clearly enough better at the previous lag (`previousDip`) to
        keep the previous octave. */
    static bool lowerOctaveConfirmed(float candidateDip, float previousDip) noexcept;

    /** Copies the newest frameLength samples of the ring into frame, oldest first. */
    void copyNewestFrame() noexcept;

    /** Depth of the dip of cmnd at `lag`, refined by a parabola through its neighbours. */
    double dipBottom(int lag) const noexcept;

    float threshold = 0.15f;
    double sampleRate = 12000.0;
    int minLag = 12;
    int maxLag = 172;
    int window = 172;
    int frameLength = 346;
    int ringSize = 1024;
    std::int64_t ringWriteCount = 0;
    int ringFill = 0;
    std::vector<float> ring;
    std::vector<float> frame;
    std::vector<float> difference;
    std::vector<float> cmnd;
    SlidingDifference slidingDifference;
};

} // namespace quirelle
