#pragma once

#include <cstdint>
#include <vector>

namespace quirelle
{

/** Working memory of the pitch-mark search. The searches correlate the same stretch of the
    lead many times over (about 25 candidate positions per mark), so the stretch is copied out
    of the ring once and every correlation then runs over plain arrays, in single precision,
    four products at a time (periodicity reads a window that lies in one piece of the ring in
    place and copies only the others). Sized by prepare()
    for the longest period the rate allows; the searches fall back to reading the ring for
    anything longer. */
struct MarkSearchScratch
{
    void prepare(double sampleRate);

    /** Samples of a candidate span: every stride-th sample forms one row (one phase), so that
        a window read with that stride is contiguous. */
    std::vector<float> span;
    /** The reference window the candidates are correlated with. */
    std::vector<float> reference;
    /** Running sums of the squares along each row of span, each row one longer and starting at
        zero, so that a window's energy is the difference of two of them. */
    std::vector<double> energy;
    /** Periodicity's two windows, of at most windowCapacity points. */
    std::vector<float> first;
    std::vector<float> second;

    static constexpr int windowCapacity = 336;
};

/** `count` samples of a ring history (size mask + 1), `stride` apart from `start`. */
void gatherFromRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int stride, int count, float* out) noexcept;

/** Sum of x*y over n points of single precision: the products and runs of up to 64 of them
    per lane in single precision, the runs added in double. */
double dotProduct(const float* x, const float* y, int n) noexcept;

/** Sum of x*x over n points, in double precision. */
double energyOf(const float* x, int n) noexcept;

/** Running sums of the squares of x[0 .. n) in double precision: out[0] = 0,
    out[k + 1] = out[k] + x[k]^2. */
void runningEnergy(const float* x, int n, double* out) noexcept;

/** Sums of x*y, x*x and y*y over n points: the products and runs of up to 68 points of them
    in single precision, the runs added in double (as dotProduct). */
void dotAndEnergies(const float* x, const float* y, int n, double& xy, double& xx,
                    double& yy) noexcept;

} // namespace quirelle
