#include "Biquad.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Angular frequency of a design's corner, the corner held at 0.4 of the rate (0.8 of
// Nyquist): at a low host rate a corner at or above Nyquist puts the poles outside the unit
// circle. At 22 kHz and above every corner here lies below that limit and is kept as asked.
double cornerRadians(double frequency, double sampleRate) noexcept
{
    return std::min(frequency, 0.4 * sampleRate) * twoPi / sampleRate;
}
} // namespace

void designLowpass(Biquad& filter, double sampleRate, double frequency, double q) noexcept
{
    const double w0 = cornerRadians(frequency, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    filter.b0 = (1.0 - c) * 0.5 / a0;
    filter.b1 = (1.0 - c) / a0;
    filter.b2 = filter.b0;
    filter.a1 = -2.0 * c / a0;
    filter.a2 = (1.0 - alpha) / a0;
}

void designHighpass(Biquad& filter, double sampleRate) noexcept
{
    const double w0 = cornerRadians(150.0, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / 1.4142;         // q 0.7071
    const double a0 = 1.0 + alpha;
    filter.b0 = (1.0 + c) * 0.5 / a0;
    filter.b1 = -(1.0 + c) / a0;
    filter.b2 = filter.b0;
    filter.a1 = -2.0 * c / a0;
    filter.a2 = (1.0 - alpha) / a0;
}

void designHighShelf(Biquad& filter, double sampleRate) noexcept
{
    // A is the amplitude factor of a shelf whose top gain is A^2, that is -2.5 dB.
    const double A = std::pow(10.0, -0.0625);
    const double w0 = cornerRadians(5500.0, sampleRate);
    const double c = std::cos(w0);
    const double s = std::sin(w0);
    const double alpha = s / 2.0 * std::sqrt(2.0); // shelf slope 1
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) - (A - 1.0) * c + k;
    filter.b0 = A * ((A + 1.0) + (A - 1.0) * c + k) / a0;
    filter.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0;
    filter.b2 = A * ((A + 1.0) + (A - 1.0) * c - k) / a0;
    filter.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0;
    filter.a2 = ((A + 1.0) - (A - 1.0) * c - k) / a0;
}

} // namespace quirelle
