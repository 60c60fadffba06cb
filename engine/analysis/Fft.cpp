#include "Fft.h"

#include <cmath>
#include <utility>

namespace quirelle
{

void Fft::prepare(int newSize)
{
    size = newSize;
    int bits = 0;
    while ((1 << bits) < size)
        ++bits;

    bitReverse.assign(static_cast<size_t>(size), 0);
    for (int j = 0; j < size; ++j)
    {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((j >> b) & 1) << (bits - 1 - b);
        bitReverse[static_cast<size_t>(j)] = r;
    }

    // The angle is rounded to single precision first and the cosine and sine are taken in
    // single precision, so the tables are the same on every platform with an IEEE libm.
    twiddle.assign(static_cast<size_t>(size / 2), {1.0f, 0.0f});
    for (int j = 0; j < size / 2; ++j)
    {
        const auto theta = static_cast<float>(-6.283185307179586 * j / size);
        twiddle[static_cast<size_t>(j)] = {std::cos(theta), std::sin(theta)};
    }
}

void Fft::forward(std::complex<float>* x) const noexcept
{
    const int n = size;
    const int* reverse = bitReverse.data();
    for (int i = 0; i < n; ++i)
    {
        const int r = reverse[i];
        if (i < r)
            std::swap(x[i], x[r]);
    }

    const std::complex<float>* w = twiddle.data();
    for (int length = 2; length <= n; length <<= 1)
    {
        const int half = length >> 1;
        const int step = n / length;
        for (int s = 0; s < n; s += length)
        {
            std::complex<float>* a = x + s;
            std::complex<float>* b = x + s + half;
            for (int k = 0; k < half; ++k)
            {
                // Written out by hand: std::complex's operator* checks for NaN and infinity
                // unless the compiler is allowed to ignore them.
                const std::complex<float> t = w[k * step];
                const float ur = t.real() * b[k].real() - t.imag() * b[k].imag();
                const float ui = t.real() * b[k].imag() + t.imag() * b[k].real();
                const std::complex<float> u{ur, ui};
                b[k] = a[k] - u;
                a[k] = a[k] + u;
            }
        }
    }
}

} // namespace quirelle
