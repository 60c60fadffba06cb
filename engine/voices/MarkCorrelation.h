#pragma once

#include <cstdint>
#include <vector>

namespace quirelle
{

/** Working memory of the pitch-mark search. The searches correlate the same stretch of the
    lead many times over (about 25 candidate positions per mark), so the stretch is copied out
    of the ring once, as doubles, and every correlation then runs over plain arrays. Sized by
    prepare() for the longest period the rate allows; the searches fall back to reading the
    ring for anything longer. */
struct MarkSearchScratch
{
    void prepare(double sampleRate);

    /** Samples of a candidate span: every stride-th sample forms one row (one phase), so that
        a window read with that stride is contiguous. */
    std::vector<double> span;
    /** Running sums of the squares along each row of span, each row one longer and starting at
        zero, so that a window's energy is the difference of two of them. */
    std::vector<double> energy;
    /** A window of at most windowCapacity points (the reference, or periodicity's first). */
    std::vector<double> first;
    std::vector<double> second;

    static constexpr int windowCapacity = 336;
};

/** `count` samples of a ring history (size mask + 1), `stride` apart from `start`, as doubles. */
void gatherFromRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int stride, int count, double* out) noexcept;

/** Sum of x*y over n points. */
double dotProduct(const double* x, const double* y, int n) noexcept;

/** Running sums of the squares of x[0 .. n): out[0] = 0, out[k + 1] = out[k] + x[k]^2. */
void runningEnergy(const double* x, int n, double* out) noexcept;

/** Sums of x*y, x*x and y*y over n points. */
void dotAndEnergies(const double* x, const double* y, int n, double& xy, double& xx,
                    double& yy) noexcept;

} // namespace quirelle
