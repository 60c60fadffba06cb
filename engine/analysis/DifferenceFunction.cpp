#include "DifferenceFunction.h"

#include <algorithm>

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

#if defined(__SSE2__)
namespace
{
// The four lanes of a float vector widened and added into a double vector.
inline void widenInto(__m128 v, __m128d& sum) noexcept
{
    sum = _mm_add_pd(sum, _mm_cvtps_pd(v));
    sum = _mm_add_pd(sum, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
}

inline double total(__m128d v) noexcept
{
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

// Float partial sums hold this many terms per lane before they move into double precision.
constexpr int runLength = 64;

// d[tau .. tau + 3]: every load of x serves four lags.
void fourLags(const float* x, int window, int tau, float* d) noexcept
{
    const float* s = x + tau;
    __m128d sum0 = _mm_setzero_pd(), sum1 = sum0, sum2 = sum0, sum3 = sum0;
    const int vectorEnd = window & ~3;
    int i = 0;
    while (i < vectorEnd)
    {
        const int end = std::min(vectorEnd, i + runLength);
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; i < end; i += 4)
        {
            // x[i + tau] - x[i], the same square as the other way round, and no copy of xi.
            const __m128 xi = _mm_loadu_ps(x + i);
            const __m128 e0 = _mm_sub_ps(_mm_loadu_ps(s + i), xi);
            const __m128 e1 = _mm_sub_ps(_mm_loadu_ps(s + i + 1), xi);
            const __m128 e2 = _mm_sub_ps(_mm_loadu_ps(s + i + 2), xi);
            const __m128 e3 = _mm_sub_ps(_mm_loadu_ps(s + i + 3), xi);
            a0 = _mm_add_ps(a0, _mm_mul_ps(e0, e0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(e1, e1));
            a2 = _mm_add_ps(a2, _mm_mul_ps(e2, e2));
            a3 = _mm_add_ps(a3, _mm_mul_ps(e3, e3));
        }
        widenInto(a0, sum0);
        widenInto(a1, sum1);
        widenInto(a2, sum2);
        widenInto(a3, sum3);
    }
    double t0 = total(sum0), t1 = total(sum1), t2 = total(sum2), t3 = total(sum3);
    for (; i < window; ++i)
    {
        const double e0 = x[i] - s[i], e1 = x[i] - s[i + 1];
        const double e2 = x[i] - s[i + 2], e3 = x[i] - s[i + 3];
        t0 += e0 * e0;
        t1 += e1 * e1;
        t2 += e2 * e2;
        t3 += e3 * e3;
    }
    d[tau] = static_cast<float>(t0);
    d[tau + 1] = static_cast<float>(t1);
    d[tau + 2] = static_cast<float>(t2);
    d[tau + 3] = static_cast<float>(t3);
}
// d[tau] alone, in the same way.
void oneLag(const float* x, int window, int tau, float* d) noexcept
{
    const float* s = x + tau;
    __m128d sum = _mm_setzero_pd();
    const int vectorEnd = window & ~3;
    int i = 0;
    while (i < vectorEnd)
    {
        const int end = std::min(vectorEnd, i + runLength);
        __m128 a = _mm_setzero_ps();
        for (; i < end; i += 4)
        {
            const __m128 e = _mm_sub_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(s + i));
            a = _mm_add_ps(a, _mm_mul_ps(e, e));
        }
        widenInto(a, sum);
    }
    double t = total(sum);
    for (; i < window; ++i)
    {
        const double e = x[i] - s[i];
        t += e * e;
    }
    d[tau] = static_cast<float>(t);
}
} // namespace

void squaredDifference(const float* x, int window, int maxLag, float* d) noexcept
{
    int tau = 1;
    for (; tau + 3 <= maxLag; tau += 4)
        fourLags(x, window, tau, d);
    for (; tau <= maxLag; ++tau)
        oneLag(x, window, tau, d);
}
#else
void squaredDifference(const float* x, int window, int maxLag, float* d) noexcept
{
    squaredDifferenceReference(x, window, maxLag, d);
}
#endif

} // namespace quirelle
