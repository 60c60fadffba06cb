#include "Fft.h"

namespace quirelle
{

void Fft::prepare(int newSize)
{
    size = newSize;
    bitReverse.assign(static_cast<size_t>(size), 0);
    twiddle.assign(static_cast<size_t>(size / 2), {1.0f, 0.0f});
}

void Fft::forward(std::complex<float>*) const noexcept {}

} // namespace quirelle
