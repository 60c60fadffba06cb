#pragma once

namespace quirelle
{

/** One second-order section in transposed direct form II. Coefficients (already divided by
    a0) and state are double precision; samples enter and leave in single precision, while the
    state keeps the unrounded output. A default section passes its input through. */
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    float process(float input) noexcept
    {
        const double x = input;
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return static_cast<float>(y);
    }

    /** Runs `count` samples from `input` to `output` (which may be the same array), each
        exactly as process() would, with the state held in registers for the run. */
    void process(const float* input, float* output, int count) noexcept
    {
        const double c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
        double s1 = z1, s2 = z2;
        for (int i = 0; i < count; ++i)
        {
            const double x = input[i];
            const double y = c0 * x + s1;
            s1 = c1 * x - d1 * y + s2;
            s2 = c2 * x - d2 * y;
            output[i] = static_cast<float>(y);
        }
        z1 = s1;
        z2 = s2;
    }

    void clear() noexcept { z1 = z2 = 0.0; }
};

/** Two sections in series over `count` samples, the second taking the first one's output
    rounded to float, as first.process() then second.process() per sample would, to the bit.
    `input` and `output` may be the same array. */
void processSeries(Biquad& first, Biquad& second, const float* input, float* output,
                   int count) noexcept;

/** Two independent series pairs, each as processSeries() would run it, to the bit: `a` through
    firstA then secondA and `b` through firstB then secondB, in place, `count` samples each. */
void processSeriesPair(Biquad& firstA, Biquad& secondA, float* a, Biquad& firstB,
                       Biquad& secondB, float* b, int count) noexcept;

/** `beside` and `first` over the same input, and `second` after `first` (taking its output
    rounded to float): per sample, besideOutput = beside.process(x) and
    seriesOutput = second.process(first.process(x)), to the bit. */
void processBesideSeries(Biquad& beside, Biquad& first, Biquad& second, const float* input,
                         float* besideOutput, float* seriesOutput, int count) noexcept;

// Audio EQ Cookbook designs. They set the coefficients only; the owner clears the state.

/** Low-pass at `frequency` with quality `q`. */
void designLowpass(Biquad& filter, double sampleRate, double frequency, double q) noexcept;

/** High-pass at 150 Hz, q 0.7071: takes the rumble out of a rendered voice. */
void designHighpass(Biquad& filter, double sampleRate) noexcept;

/** High shelf at 5500 Hz, slope 1, -2.5 dB above it: softens the top of a rendered voice. */
void designHighShelf(Biquad& filter, double sampleRate) noexcept;

} // namespace quirelle
