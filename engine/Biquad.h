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

    void clear() noexcept { z1 = z2 = 0.0; }
};

// Audio EQ Cookbook designs. They set the coefficients only; the owner clears the state.

/** Low-pass at `frequency` with quality `q`. */
void designLowpass(Biquad& filter, double sampleRate, double frequency, double q) noexcept;

/** High-pass at 150 Hz, q 0.7071: takes the rumble out of a rendered voice. */
void designHighpass(Biquad& filter, double sampleRate) noexcept;

/** High shelf at 5500 Hz, slope 1, -2.5 dB above it: softens the top of a rendered voice. */
void designHighShelf(Biquad& filter, double sampleRate) noexcept;

} // namespace quirelle
