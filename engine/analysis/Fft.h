#pragma once

#include <complex>
#include <vector>

namespace quirelle
{

/** In-place forward complex FFT of a fixed power-of-two size (radix 2, decimation in time),
    single precision, with precomputed bit reversal and twiddles. Unnormalised:
    X[k] = sum x[n] e^(-2 pi i k n / N). */
class Fft
{
public:
    void prepare(int size);
    void forward(std::complex<float>* data) const noexcept;

    int size = 0;
    std::vector<int> bitReverse;
    std::vector<std::complex<float>> twiddle;
};

} // namespace quirelle
