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
    /** A window of at most windowCapacity points (the reference, or periodicity's first). */
    std::vector<double> first;
    std::vector<double> second;

    static constexpr int windowCapacity = 336;
};

/** `count` samples of a ring history (size mask + 1), `stride` apart from `start`, as doubles. */
void gatherFromRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int stride, int count, double* out) noexcept;

/** Sums of x*y and x*x over n points. */
void dotAndEnergy(const double* x, const double* y, int n, double& xy, double& xx) noexcept;

/** Sums of x*y, x*x and y*y over n points. */
void dotAndEnergies(const double* x, const double* y, int n, double& xy, double& xx,
                    double& yy) noexcept;

} // namespace quirelle
