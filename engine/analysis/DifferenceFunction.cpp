#include "DifferenceFunction.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quirelle
{

void squaredDifferenceReference(const float* x, int window, int maxLag, float* d) noexcept
{
    for (int tau = 1; tau <= maxLag; ++tau)
    {
        const float* shifted = x + tau;
        double sum = 0.0;
        for (int i = 0; i < window; ++i)
        {
            const double e = x[i] - shifted[i];
            sum += e * e;
        }
        d[tau] = static_cast<float>(sum);
    }
}

namespace
{
#if defined(__SSE2__)
// Adds the terms of one stream position to V vectors of lags: a[v] += (s[4v ..] - xi)^2.
template <int V> inline void addPosition(__m128 (&a)[V], const float* s, __m128 xi) noexcept
{
    for (int v = 0; v < V; ++v)
    {
        const __m128 e = _mm_sub_ps(_mm_loadu_ps(s + 4 * v), xi);
        a[v] = _mm_add_ps(a[v], _mm_mul_ps(e, e));
    }
}

// row[tau - 1 .. tau + 4V - 2] for the 4V lags from tau on; see accumulateBlock.
template <int V> void accumulateLags(const float* x, int from, int to, int tau, float* row) noexcept
{
    float* out = row + tau - 1;
    __m128 a[V];
    for (int v = 0; v < V; ++v)
        a[v] = from == 0 ? _mm_setzero_ps() : _mm_loadu_ps(out + 4 * v);
    const float* s = x + tau;
    for (int i = from; i < to; ++i)
        addPosition<V>(a, s + i, _mm_set1_ps(x[i]));
    for (int v = 0; v < V; ++v)
        _mm_storeu_ps(out + 4 * v, a[v]);
}
#endif

// row[tau - 1] += the sum over from <= i < to of (x[i + tau] - x[i])^2 for tau = 1 .. maxLag,
// in single precision, term after term in the order of i, each lag in its own lane; row is
// taken as zero when from is 0. A block summed in several calls thus rounds exactly as one
// summed in one go.
void accumulateBlock(const float* x, int from, int to, int maxLag, float* row) noexcept
{
    int tau = 1;
#if defined(__SSE2__)
    for (; tau + 31 <= maxLag; tau += 32)
        accumulateLags<8>(x, from, to, tau, row);
    // The lags left over, in one pass over the positions.
    using Lags = void (*)(const float*, int, int, int, float*);
    static constexpr Lags leftOver[] = {nullptr,           accumulateLags<1>, accumulateLags<2>,
                                        accumulateLags<3>, accumulateLags<4>, accumulateLags<5>,
                                        accumulateLags<6>, accumulateLags<7>};
    if (const int vectors = (maxLag - tau + 1) / 4; vectors > 0)
    {
        leftOver[vectors](x, from, to, tau, row);
        tau += 4 * vectors;
    }
#endif
    for (; tau <= maxLag; ++tau)
    {
        float a = from == 0 ? 0.0f : row[tau - 1];
        for (int i = from; i < to; ++i)
        {
            const float e = x[i + tau] - x[i];
            a += e * e;
        }
        row[tau - 1] = a;
    }
}

#if defined(__SSE2__)
// d[tau .. tau + 4V - 1] from the rows; see addRows.
template <int V> void addLags(const float* const* rows, int count, int tau, float* d) noexcept
{
    __m128d low[V], high[V];
    for (int v = 0; v < V; ++v)
        low[v] = high[v] = _mm_setzero_pd();
    for (int r = 0; r < count; ++r)
    {
        const float* row = rows[r] + tau - 1;
        for (int v = 0; v < V; ++v)
        {
            const __m128 f = _mm_loadu_ps(row + 4 * v);
            low[v] = _mm_add_pd(low[v], _mm_cvtps_pd(f));
            high[v] = _mm_add_pd(high[v], _mm_cvtps_pd(_mm_movehl_ps(f, f)));
        }
    }
    for (int v = 0; v < V; ++v)
        _mm_storeu_ps(d + tau + 4 * v, _mm_movelh_ps(_mm_cvtpd_ps(low[v]), _mm_cvtpd_ps(high[v])));
}
#endif

// d[tau] = the double-precision sum of rows[0 .. count)[tau - 1], rounded once to a float.
void addRows(const float* const* rows, int count, int maxLag, float* d) noexcept
{
    int tau = 1;
#if defined(__SSE2__)
    for (; tau + 15 <= maxLag; tau += 16)
        addLags<4>(rows, count, tau, d);
    for (; tau + 3 <= maxLag; tau += 4)
        addLags<1>(rows, count, tau, d);
#endif
    for (; tau <= maxLag; ++tau)
    {
        double sum = 0.0;
        for (int r = 0; r < count; ++r)
            sum += rows[r][tau - 1];
        d[tau] = static_cast<float>(sum);
    }
}
} // namespace

void SlidingDifference::prepare(int newWindow, int newMaxLag)
{
    window = std::max(1, newWindow);
    maxLag = std::max(1, newMaxLag);
    stride = (maxLag + 3) & ~3;
    // The blocks a window touches, the one it ends in included.
    slots = window / blockLength + 1;
    blockSums.assign(static_cast<size_t>(slots * stride), 0.0f);
    blockOfSlot.assign(static_cast<size_t>(slots), -1);
    positionsSummed.assign(static_cast<size_t>(slots), 0);
    headSums.assign(static_cast<size_t>(stride), 0.0f);
    rows.assign(static_cast<size_t>(slots + 1), nullptr);
    reset();
}

void SlidingDifference::reset() noexcept
{
    std::fill(blockOfSlot.begin(), blockOfSlot.end(), -1);
    gridOffset = 0;
    lastStart = 0;
}

const float* SlidingDifference::block(const float* x, std::int64_t start, std::int64_t k,
                                      int positions) noexcept
{
    const auto slot = static_cast<size_t>(k % slots);
    float* row = blockSums.data() + slot * static_cast<size_t>(stride);
    if (blockOfSlot[slot] != k || positionsSummed[slot] > positions)
    {
        blockOfSlot[slot] = k;
        positionsSummed[slot] = 0;
    }
    if (positionsSummed[slot] < positions)
    {
        const float* at = x + (gridOffset + k * blockLength - start);
        accumulateBlock(at, positionsSummed[slot], positions, maxLag, row);
        positionsSummed[slot] = positions;
    }
    return row;
}

void SlidingDifference::compute(const float* x, std::int64_t start, float* d) noexcept
{
    // A frame from before the last one belongs to another stream.
    if (start < lastStart)
        reset();
    lastStart = start;

    // The whole blocks [first, last) of the window on the present grid, and the block `last`
    // that the window ends in.
    const std::int64_t end = start + window;
    std::int64_t first = (start - gridOffset + blockLength - 1) / blockLength;
    std::int64_t last = (end - gridOffset) / blockLength;
    bool anyKept = false;
    for (std::int64_t k = first; k <= last && !anyKept; ++k)
        anyKept = blockOfSlot[static_cast<size_t>(k % slots)] == k;
    if (!anyKept)
    {
        // Nothing to reuse: the grid moves to this window's start, so that frames that follow
        // it by whole blocks have no ragged head.
        std::fill(blockOfSlot.begin(), blockOfSlot.end(), -1);
        gridOffset = start;
        first = 0;
        last = window / blockLength;
    }

    int count = 0;
    const std::int64_t firstLine = gridOffset + first * blockLength;
    if (last < first)
    {
        // The window lies inside one block.
        accumulateBlock(x, 0, window, maxLag, headSums.data());
        rows[static_cast<size_t>(count++)] = headSums.data();
    }
    else
    {
        // The end of the block before the first whole one: summed afresh, since the block was
        // summed from its beginning.
        if (firstLine > start)
        {
            accumulateBlock(x, 0, static_cast<int>(firstLine - start), maxLag, headSums.data());
            rows[static_cast<size_t>(count++)] = headSums.data();
        }
        for (std::int64_t k = first; k < last; ++k)
            rows[static_cast<size_t>(count++)] = block(x, start, k, blockLength);
        // The beginning of the block the window ends in, which the next frames go on summing.
        const auto tail = static_cast<int>(end - (gridOffset + last * blockLength));
        if (tail > 0)
            rows[static_cast<size_t>(count++)] = block(x, start, last, tail);
    }
    addRows(rows.data(), count, maxLag, d);
}

} // namespace quirelle
