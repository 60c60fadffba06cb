/*
 * Supplies the arithmetic for comparing windows of a recorded signal: copying samples out of a
 * power-of-two ring, finding a peak, and summing products and squares. Ring samples are either
 * gathered into a plain array or, for an energy, summed in place in up to two pieces. The dot
 * products keep their progress in a DotProductRuns, so a caller can stop part way and resume
 * later; the other sums are taken in one call. Where SSE2 is present the loops work on groups of
 * lanes and scalar loops finish the remainder, otherwise the scalar loops do all the work. Loads
 * are unaligned, so windows may start at any sample.
 */
#include "MarkCorrelation.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quirelle
{
namespace
{
#if defined(__SSE2__)
double horizontalSum(__m128d v) noexcept
{
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

// A run's four single-precision lane sums moved into the two double-precision ones.
void addRunToTotal(__m128d& total, __m128 run) noexcept
{
    // The conversion widens only the two low lanes, so the high pair is moved down and added by a
    // second step. Lanes 0 and 2 end up in the first double, lanes 1 and 3 in the second.
    total = _mm_add_pd(total, _mm_cvtps_pd(run));
    total = _mm_add_pd(total, _mm_cvtps_pd(_mm_movehl_ps(run, run)));
}
#endif
} // namespace

void MarkSearchScratch::prepare(double sampleRate)
{
    // A search spans its candidates' window (a period) and the candidates themselves (a quarter
    // of a period), split into stride rows that may each end one sample long. Periods reach
    // the detector's longest (70 Hz) and a margin beyond it for marks that stretch.
    const auto longest = static_cast<int>(std::ceil(1.6 * sampleRate / 70.0));
    // At 48000 Hz longest is 1098, so span gets 1098 + 274 + 64 = 1436 points.
    span.assign(static_cast<size_t>(longest + longest / 4 + 64), 0.0f);
    // Each row of running sums needs one entry more than its samples; the extra 64 entries cover
    // up to 64 rows over a full span.
    energy.assign(span.size() + 64, 0.0);
    reference.assign(static_cast<size_t>(windowCapacity), 0.0f);
    // With a capacity of 336 this is six entries, for the tails starting at points 0, 64, 128,
    // 192, 256 and 320.
    referenceTail.assign(static_cast<size_t>(windowCapacity / 64 + 1), 0.0);
    first.assign(static_cast<size_t>(windowCapacity), 0.0);
    second.assign(static_cast<size_t>(windowCapacity), 0.0);
}

void gatherFromRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int stride, int count, float* out) noexcept
{
    // Must come before the wrap test, where count - 1 is converted to unsigned and would become
    // huge for a count of zero.
    if (count <= 0)
        return;
    // The mask has to be a power of two minus one. A negative start then still lands on the right
    // slot, because the unsigned conversion wraps modulo 2^64.
    const auto first = static_cast<std::uint64_t>(start) & mask;
    const float* data = ring.data();
    if (first + static_cast<std::uint64_t>(count - 1) * static_cast<std::uint64_t>(stride) <= mask)
    {
        // The usual case: the samples do not wrap around the end of the ring.
        const float* from = data + first;
        if (stride == 1)
            std::copy_n(from, count, out);
        else
            for (int i = 0; i < count; ++i)
                out[i] = from[static_cast<std::ptrdiff_t>(i) * stride];
        return;
    }
    // Across the end of the ring: the points before it, then the rest from the ring's start.
    const std::uint64_t size = mask + 1;
    // Rounds up the number of points that fit before the end. With 8 slots, first = 5 and stride 2
    // this is (3 + 1) / 2 = 2 points, at slots 5 and 7; the rest start at 5 + 4 - 8 = slot 1,
    // keeping the stride's phase. Since the test above failed, before is less than count.
    const auto before = static_cast<int>((size - first + static_cast<std::uint64_t>(stride) - 1) /
                                         static_cast<std::uint64_t>(stride));
    const float* from = data + first;
    for (int i = 0; i < before; ++i)
        out[i] = from[static_cast<std::ptrdiff_t>(i) * stride];
    from = data + (first + static_cast<std::uint64_t>(before) * static_cast<std::uint64_t>(stride) - size);
    for (int i = before; i < count; ++i)
        out[i] = from[static_cast<std::ptrdiff_t>(i - before) * stride];
}

int firstLargestMagnitude(const float* x, int n, float& largest) noexcept
{
    // The largest magnitude first, four lanes at a time, then where it first occurs.
    int i = 0;
    float most = 0.0f;
#if defined(__SSE2__)
    // Clearing the sign bit gives the absolute value, the same result as std::fabs in the scalar
    // loops.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 lanes = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
        lanes = _mm_max_ps(lanes, _mm_and_ps(_mm_loadu_ps(x + i), magnitude));
    lanes = _mm_max_ps(lanes, _mm_movehl_ps(lanes, lanes));
    lanes = _mm_max_ss(lanes, _mm_shuffle_ps(lanes, lanes, 1));
    most = _mm_cvtss_f32(lanes);
#endif
    for (; i < n; ++i)
        most = std::max(most, std::fabs(x[i]));
    largest = most;
    // The exact comparison is sound because most is an unaltered copy of one of the magnitudes.
    // For {1, -3, 3} it returns index 1 with largest = 3; for all zeros it returns index 0.
    for (int k = 0; k < n; ++k)
        if (std::fabs(x[k]) == most)
            return k;
    return 0;
}

double energyInRing(const std::vector<float>& ring, std::uint64_t mask, std::int64_t start,
                    int count) noexcept
{
    const auto first = static_cast<std::uint64_t>(start) & mask;
    // A window that does not reach the end of the ring leaves count - before at zero, and energyOf
    // then adds nothing. The count must not be negative, as the unsigned cast would turn it into a
    // huge one.
    const auto before = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), mask + 1 - first));
    return energyOf(ring.data() + first, before) + energyOf(ring.data(), count - before);
}

void dotProductAdd(const float* x, const float* y, int n, int upTo, DotProductRuns& runs) noexcept
{
    int i = runs.done;
#if defined(__SSE2__)
    // Two four-lane sums, so that the additions do not wait on each other, moved into double
    // precision every 64 points.
    constexpr int run = 64;
    // Stops at whole groups of eight and leaves up to seven points to dotProductFinish. For n =
    // 150 the runs cover 0-63, 64-127 and 128-143, and points 144 to 149 remain. An upTo of 64 or
    // 128 cuts between runs; a cut inside one would shift the later run boundaries and could
    // change the rounding.
    const int end = std::min(upTo, n & ~7);
    if (i >= end)
        return;
    __m128d total = _mm_loadu_pd(runs.lanes);
    while (i < end)
    {
        const int runEnd = std::min(end, i + run);
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        for (; i < runEnd; i += 8)
        {
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_loadu_ps(y + i + 4)));
        }
        // Each of the eight single-precision lanes has gathered at most eight products by now,
        // which limits the rounding error before the sum goes on in double.
        addRunToTotal(total, _mm_add_ps(a0, a1));
    }
    _mm_storeu_pd(runs.lanes, total);
#else
    // Without SSE2 the points go up to n itself and into the first lane only, so dotProductFinish
    // may find nothing left to add.
    const int end = std::min(upTo, n);
    for (; i < end; ++i)
        runs.lanes[0] += static_cast<double>(x[i]) * y[i];
#endif
    runs.done = std::max(runs.done, i);
}

void dotProductAdd4(const float* const x[4], const float* y, int n, int upTo,
                    DotProductRuns runs[4]) noexcept
{
    // Only the first entry's progress is read, so the four runs must stand at the same point on
    // entry; they are set to a common point again at the end.
    int i = runs[0].done;
#if defined(__SSE2__)
    // dotProductAdd's runs for four windows at once, each with its own two four-lane sums.
    constexpr int run = 64;
    const int end = std::min(upTo, n & ~7);
    if (i >= end)
        return;
    const float* x0 = x[0];
    const float* x1 = x[1];
    const float* x2 = x[2];
    const float* x3 = x[3];
    __m128d t0 = _mm_loadu_pd(runs[0].lanes), t1 = _mm_loadu_pd(runs[1].lanes);
    __m128d t2 = _mm_loadu_pd(runs[2].lanes), t3 = _mm_loadu_pd(runs[3].lanes);
    while (i < end)
    {
        const int runEnd = std::min(end, i + run);
        __m128 a0 = _mm_setzero_ps(), b0 = _mm_setzero_ps();
        __m128 a1 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
        __m128 a2 = _mm_setzero_ps(), b2 = _mm_setzero_ps();
        __m128 a3 = _mm_setzero_ps(), b3 = _mm_setzero_ps();
        for (; i < runEnd; i += 8)
        {
            const __m128 ylow = _mm_loadu_ps(y + i), yhigh = _mm_loadu_ps(y + i + 4);
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x0 + i), ylow));
            b0 = _mm_add_ps(b0, _mm_mul_ps(_mm_loadu_ps(x0 + i + 4), yhigh));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x1 + i), ylow));
            b1 = _mm_add_ps(b1, _mm_mul_ps(_mm_loadu_ps(x1 + i + 4), yhigh));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(x2 + i), ylow));
            b2 = _mm_add_ps(b2, _mm_mul_ps(_mm_loadu_ps(x2 + i + 4), yhigh));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(x3 + i), ylow));
            b3 = _mm_add_ps(b3, _mm_mul_ps(_mm_loadu_ps(x3 + i + 4), yhigh));
        }
        // The two halves are added in the same order as in dotProductAdd, which keeps each
        // window's sum identical to the bit with the single version.
        addRunToTotal(t0, _mm_add_ps(a0, b0));
        addRunToTotal(t1, _mm_add_ps(a1, b1));
        addRunToTotal(t2, _mm_add_ps(a2, b2));
        addRunToTotal(t3, _mm_add_ps(a3, b3));
    }
    _mm_storeu_pd(runs[0].lanes, t0);
    _mm_storeu_pd(runs[1].lanes, t1);
    _mm_storeu_pd(runs[2].lanes, t2);
    _mm_storeu_pd(runs[3].lanes, t3);
    for (int k = 0; k < 4; ++k)
        runs[k].done = i;
#else
    for (int k = 0; k < 4; ++k)
        dotProductAdd(x[k], y, n, upTo, runs[k]);
    (void) i;
#endif
}

double energyOf(const float* x, int n) noexcept
{
    int i = 0;
    double sum = 0.0;
#if defined(__SSE2__)
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4)
    {
        const __m128 four = _mm_loadu_ps(x + i);
        // The product of two floats is exact in double, so only the additions round here.
        const __m128d low = _mm_cvtps_pd(four), high = _mm_cvtps_pd(_mm_movehl_ps(four, four));
        s0 = _mm_add_pd(s0, _mm_mul_pd(low, low));
        s1 = _mm_add_pd(s1, _mm_mul_pd(high, high));
    }
    sum = horizontalSum(_mm_add_pd(s0, s1));
#endif
    for (; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Writes n + 1 entries, so out needs one more place than x. For {1, 2, 3} it holds 0, 1, 5, 14,
// and the energy of the last two points is 14 - 1 = 13.
void runningEnergy(const float* x, int n, double* out) noexcept
{
    double sum = 0.0;
    out[0] = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double v = x[i];
        sum += v * v;
        out[i + 1] = sum;
    }
}

// Up to three points are left to the scalar loop here, against seven in dotProductAdd, so xy need
// not match dotProductFinish to the bit: for n = 12 all twelve products are single precision here,
// but only eight there.
void dotAndEnergies(const float* x, const float* y, int n, double& xy, double& xx,
                    double& yy) noexcept
{
    int i = 0;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
#if defined(__SSE2__)
    // As dotProductAdd: two four-lane sums per product, moved into double precision every 64
    // points; a last group of four joins the final run.
    constexpr int run = 64;
    __m128d txy = _mm_setzero_pd(), txx = _mm_setzero_pd(), tyy = _mm_setzero_pd();
    const int pairEnd = n & ~7;
    const int vectorEnd = n & ~3;
    while (i < vectorEnd)
    {
        const int end = std::min(pairEnd, i + run);
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        __m128 b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
        __m128 c0 = _mm_setzero_ps(), c1 = _mm_setzero_ps();
        for (; i < end; i += 8)
        {
            const __m128 x0 = _mm_loadu_ps(x + i), y0 = _mm_loadu_ps(y + i);
            const __m128 x1 = _mm_loadu_ps(x + i + 4), y1 = _mm_loadu_ps(y + i + 4);
            a0 = _mm_add_ps(a0, _mm_mul_ps(x0, y0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(x1, y1));
            b0 = _mm_add_ps(b0, _mm_mul_ps(x0, x0));
            b1 = _mm_add_ps(b1, _mm_mul_ps(x1, x1));
            c0 = _mm_add_ps(c0, _mm_mul_ps(y0, y0));
            c1 = _mm_add_ps(c1, _mm_mul_ps(y1, y1));
        }
        // Taken only in the final run, once the groups of eight are used up. For n = 70 the first
        // run covers 64 points, this adds points 64 to 67, and the scalar loop takes 68 and 69. It
        // also brings i to vectorEnd, without which the outer loop would not end when n has a
        // spare group of four.
        if (i == pairEnd && i < vectorEnd)
        {
            const __m128 x0 = _mm_loadu_ps(x + i), y0 = _mm_loadu_ps(y + i);
            a0 = _mm_add_ps(a0, _mm_mul_ps(x0, y0));
            b0 = _mm_add_ps(b0, _mm_mul_ps(x0, x0));
            c0 = _mm_add_ps(c0, _mm_mul_ps(y0, y0));
            i += 4;
        }
        addRunToTotal(txy, _mm_add_ps(a0, a1));
        addRunToTotal(txx, _mm_add_ps(b0, b1));
        addRunToTotal(tyy, _mm_add_ps(c0, c1));
    }
    sxy = horizontalSum(txy);
    sxx = horizontalSum(txx);
    syy = horizontalSum(tyy);
#endif
    for (; i < n; ++i)
    {
        const double xi = x[i], yi = y[i];
        sxy += xi * yi;
        sxx += xi * xi;
        syy += yi * yi;
    }
    xy = sxy;
    xx = sxx;
    yy = syy;
}

} // namespace quirelle
