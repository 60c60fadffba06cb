#pragma once

#include <vector>

namespace quirelle
{

/** Forward FFT of a fixed power-of-two number of real samples (at least 16), single
    precision, unnormalised: X[k] = sum x[n] e^(-2 pi i k n / N) for k = 0 .. N/2, the bins a
    real signal has (the rest are their mirror images).

    The even and odd samples go in as the real and imaginary parts of one complex transform of
    N/2 points, which a split step then separates into the spectrum; the complex transform is
    radix 2, decimation in time, on separate real and imaginary arrays with a contiguous table
    of twiddles per stage, so that its butterflies run four at a time in vector registers. The
    result equals Fft's on the same real data within single-precision rounding. prepare() is
    the only call that allocates. */
class RealFft
{
public:
    /** Prepares the transforms of `size` and of `size` / 2 samples; they share the stage
        twiddles and the working memory. */
    void prepare(int size);
    /** Transforms `size` real samples into bins 0 .. size/2 of re and im (size/2 + 1 values
        each). `input` is left as it is. */
    void forward(const float* input, float* re, float* im) noexcept;
    /** The same for size / 2 samples (bins 0 .. size/4); size is then at least 32. */
    void forwardHalf(const float* input, float* re, float* im) noexcept;

    int size = 0;

private:
    // What depends on the length of the transform.
    struct Layout
    {
        void prepare(int length);
        int points = 0;                 // complex points, length / 2
        std::vector<int> groupSource;   // first input point of each group of four, bit reversed
        std::vector<float> splitCos;    // cos(2 pi k / length), k <= points / 2
        std::vector<float> splitSin;    // -sin(2 pi k / length)
    };
    void transform(const Layout& layout, const float* input, float* re, float* im) noexcept;

    Layout full;
    Layout half;
    std::vector<float> stageCos;        // per stage from length 8 on: cos(2 pi k / length)
    std::vector<float> stageSin;        // and -sin(2 pi k / length), k < length / 2
    std::vector<float> workRe;          // the complex transform, in place
    std::vector<float> workIm;
};

/** The largest re[k]^2 + im[k]^2 over k < count, the squares and their sum in double
    precision (0 if there is none larger). Its root rounded to single precision is the largest
    of the magnitudes std::hypot gives for finite single-precision values. */
double largestSquaredMagnitude(const float* re, const float* im, int count) noexcept;

} // namespace quirelle
