#pragma once

#include <cstdint>
#include <vector>

namespace quirelle
{

/** The sums of the last pair of windows a periodicity compared, to be moved on by a sample. */
struct SlidingComparison
{
    bool valid = false;
    int points = 0;
    int slides = 0;          // updates since the sums were last taken in full
    std::int64_t first = 0;  // the windows' first samples
    std::int64_t second = 0;
    double xy = 0.0, xx = 0.0, yy = 0.0;
    double fullXx = 0.0, fullYy = 0.0; // the energies when last taken in full
};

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
    /** The reference window the candidates are correlated with, where it cannot be read in
        place (read with a stride, or across the end of the ring). */
    std::vector<float> reference;
    /** Running sums of the squares along each row of span, each row one longer and starting at
        zero, so that a window's energy is the difference of two of them. */
    std::vector<double> energy;
    /** The reference's energy from each multiple of 64 points to its end (entry q from point
        64 q). */
    std::vector<double> referenceTail;
    /** Periodicity's two windows, of at most windowCapacity points. */
    std::vector<float> first;
    std::vector<float> second;

    /** A new segment's two comparisons, asked again on every sample while it waits for room. */
    SlidingComparison doubled;
    SlidingComparison whole;

    static constexpr int windowCapacity = 336;
};

/** `count` samples of a ring history (size mask + 1), `stride` apart from `start`. */
void gatherFromRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int stride, int count, float* out) noexcept;

/** The index of the first of the largest magnitudes among x[0 .. n), n > 0 finite values,
    and that magnitude in `largest`. */
int firstLargestMagnitude(const float* x, int n, float& largest) noexcept;

/** Sum of the squares of `count` consecutive samples of a ring history from `start`, in
    double precision, read in place (in two pieces across the end of the ring). */
double energyInRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int count) noexcept;

/** The sum of x*y over n points of single precision, taken in pieces that come out the same
    to the bit however they are cut: the products and runs of up to 64 of them per lane in
    single precision, the runs added in double. Start from a zero DotProductRuns, take the
    runs up to any multiple of 64 points with dotProductAdd, as often as wanted, and the rest
    with dotProductFinish. lanes[0] + lanes[1] is the sum of the points done so far. */
struct DotProductRuns
{
    double lanes[2] = {0.0, 0.0};
    int done = 0; // points summed so far
};
void dotProductAdd(const float* x, const float* y, int n, int upTo, DotProductRuns& runs) noexcept;

inline double dotProductFinish(const float* x, const float* y, int n,
                               DotProductRuns& runs) noexcept
{
    if (runs.done < (n & ~7))
        dotProductAdd(x, y, n, n, runs);
    // The points after the last whole group of eight, one by one in double precision.
    double sum = runs.lanes[0] + runs.lanes[1];
    for (int i = runs.done; i < n; ++i)
        sum += static_cast<double>(x[i]) * y[i];
    return sum;
}

/** dotProductAdd for four windows x[k] against the same y, their runs all at the same point:
    each sum comes out as dotProductAdd gives it, with y read once for the four. */
void dotProductAdd4(const float* const x[4], const float* y, int n, int upTo,
                    DotProductRuns runs[4]) noexcept;

/** Sum of x*x over n points, in double precision. */
double energyOf(const float* x, int n) noexcept;

/** Running sums of the squares of x[0 .. n) in double precision: out[0] = 0,
    out[k + 1] = out[k] + x[k]^2. */
void runningEnergy(const float* x, int n, double* out) noexcept;

/** Sums of x*y, x*x and y*y over n points: the products and runs of up to 68 points of them
    in single precision, the runs added in double (as DotProductRuns). */
void dotAndEnergies(const float* x, const float* y, int n, double& xy, double& xx,
                    double& yy) noexcept;

} // namespace quirelle
