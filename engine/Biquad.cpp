#include "Biquad.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Angular frequency of a design's corner, the corner held at 0.4 of the rate (0.8 of
// Nyquist): at a low host rate a corner at or above Nyquist puts the poles outside the unit
// circle. At 22 kHz and above every corner here lies below that limit and is kept as asked.
double cornerRadians(double frequency, double sampleRate) noexcept
{
    return std::min(frequency, 0.4 * sampleRate) * twoPi / sampleRate;
}

#if defined(__SSE2__) || defined(_M_X64)
// Two sections' coefficients side by side in a pair of double lanes, `low` in lane 0; step()
// is process() in both lanes at once, with exactly its arithmetic.
struct SectionLanes
{
    SectionLanes(const Biquad& low, const Biquad& high) noexcept
        : b0(_mm_set_pd(high.b0, low.b0)), b1(_mm_set_pd(high.b1, low.b1)),
          b2(_mm_set_pd(high.b2, low.b2)), a1(_mm_set_pd(high.a1, low.a1)),
          a2(_mm_set_pd(high.a2, low.a2))
    {
    }

    __m128d step(__m128d x, __m128d& z1, __m128d& z2) const noexcept
    {
        const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), z1);
        z1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, x), _mm_mul_pd(a1, y)), z2);
        z2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
        return y;
    }

    __m128d b0, b1, b2, a1, a2;
};

// Lane 0 to `low`, lane 1 to `high`.
void storeLanes(__m128d v, double& low, double& high) noexcept
{
    double z[2];
    _mm_storeu_pd(z, v);
    low = z[0];
    high = z[1];
}
#endif
} // namespace

void processSeries(Biquad& first, Biquad& second, const float* input, float* output,
                   int count) noexcept
{
    if (count <= 0)
        return;
#if defined(__SSE2__) || defined(_M_X64)
    // The two sections share one pair of double lanes, the second running one sample behind
    // the first: lane 1 takes sample i through the first section while lane 0 takes the first
    // section's rounded output of sample i - 1 through the second. Each lane does exactly the
    // scalar arithmetic of process().
    const SectionLanes lanes(second, first);

    // Sample 0 through the first section alone.
    const double x0 = input[0];
    const double y0 = first.b0 * x0 + first.z1;
    __m128d s1 = _mm_set_pd(first.b1 * x0 - first.a1 * y0 + first.z2, second.z1);
    __m128d s2 = _mm_set_pd(first.b2 * x0 - first.a2 * y0, second.z2);
    // Lane 0: the rounded first-section output waiting for the second section.
    __m128d rounded = _mm_set_sd(static_cast<float>(y0));

    for (int i = 1; i < count; ++i)
    {
        const __m128d x = _mm_shuffle_pd(rounded, _mm_set_sd(input[i]), 0);
        const __m128d y = lanes.step(x, s1, s2);
        const __m128 f = _mm_cvtpd_ps(y); // lane 0: output i - 1, lane 1: first section, i
        _mm_store_ss(output + i - 1, f);
        rounded = _mm_unpackhi_pd(_mm_cvtps_pd(f), _mm_setzero_pd());
    }

    // The last sample through the second section alone.
    storeLanes(s1, second.z1, first.z1);
    storeLanes(s2, second.z2, first.z2);
    output[count - 1] = second.process(static_cast<float>(_mm_cvtsd_f64(rounded)));
#else
    for (int i = 0; i < count; ++i)
        output[i] = second.process(first.process(input[i]));
#endif
}

void processSeriesPair(Biquad& firstA, Biquad& secondA, float* a, Biquad& firstB,
                       Biquad& secondB, float* b, int count) noexcept
{
#if defined(__SSE2__) || defined(_M_X64)
    // Lane 0 carries `a`, lane 1 `b`; both pass through their first section, round to float,
    // and pass through their second, each lane with exactly the scalar arithmetic of process().
    const SectionLanes firsts(firstA, firstB);
    const SectionLanes seconds(secondA, secondB);
    __m128d s1 = _mm_set_pd(firstB.z1, firstA.z1);
    __m128d s2 = _mm_set_pd(firstB.z2, firstA.z2);
    __m128d t1 = _mm_set_pd(secondB.z1, secondA.z1);
    __m128d t2 = _mm_set_pd(secondB.z2, secondA.z2);

    const auto step = [&](__m128d x)
    {
        const __m128d m = _mm_cvtps_pd(_mm_cvtpd_ps(firsts.step(x, s1, s2)));
        return _mm_cvtpd_ps(seconds.step(m, t1, t2));
    };

    int i = 0;
    for (; i + 2 <= count; i += 2)
    {
        // a[i], b[i], a[i + 1], b[i + 1]
        const __m128 x = _mm_castpd_ps(
            _mm_unpacklo_pd(_mm_castps_pd(_mm_unpacklo_ps(_mm_load_ss(a + i), _mm_load_ss(b + i))),
                            _mm_castps_pd(_mm_unpacklo_ps(_mm_load_ss(a + i + 1),
                                                          _mm_load_ss(b + i + 1)))));
        const __m128 y0 = step(_mm_cvtps_pd(x));
        const __m128 y1 = step(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
        // a[i], a[i + 1], b[i], b[i + 1]
        const __m128 y = _mm_movelh_ps(y0, y1);
        const __m128 out = _mm_shuffle_ps(y, y, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storel_pi(reinterpret_cast<__m64*>(a + i), out);
        _mm_storeh_pi(reinterpret_cast<__m64*>(b + i), out);
    }
    if (i < count)
    {
        const __m128 y = step(_mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(a + i), _mm_load_ss(b + i))));
        _mm_store_ss(a + i, y);
        _mm_store_ss(b + i, _mm_shuffle_ps(y, y, 1));
    }

    storeLanes(s1, firstA.z1, firstB.z1);
    storeLanes(s2, firstA.z2, firstB.z2);
    storeLanes(t1, secondA.z1, secondB.z1);
    storeLanes(t2, secondA.z2, secondB.z2);
#else
    for (int i = 0; i < count; ++i)
    {
        a[i] = secondA.process(firstA.process(a[i]));
        b[i] = secondB.process(firstB.process(b[i]));
    }
#endif
}

void processBesideSeries(Biquad& beside, Biquad& first, Biquad& second, const float* input,
                         float* besideOutput, float* seriesOutput, int count) noexcept
{
#if defined(__SSE2__) || defined(_M_X64)
    // `beside` in lane 0 and `first` in lane 1 take the same sample; `second` follows alone.
    const SectionLanes lanes(beside, first);
    __m128d s1 = _mm_set_pd(first.z1, beside.z1);
    __m128d s2 = _mm_set_pd(first.z2, beside.z2);
    const double e0 = second.b0, e1 = second.b1, e2 = second.b2, f1 = second.a1, f2 = second.a2;
    double t1 = second.z1, t2 = second.z2;

    for (int i = 0; i < count; ++i)
    {
        const __m128 f = _mm_cvtpd_ps(lanes.step(_mm_set1_pd(input[i]), s1, s2));
        _mm_store_ss(besideOutput + i, f);

        const double m = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
        const double w = e0 * m + t1;
        t1 = e1 * m - f1 * w + t2;
        t2 = e2 * m - f2 * w;
        seriesOutput[i] = static_cast<float>(w);
    }

    storeLanes(s1, beside.z1, first.z1);
    storeLanes(s2, beside.z2, first.z2);
    second.z1 = t1;
    second.z2 = t2;
#else
    for (int i = 0; i < count; ++i)
    {
        besideOutput[i] = beside.process(input[i]);
        seriesOutput[i] = second.process(first.process(input[i]));
    }
#endif
}

void designLowpass(Biquad& filter, double sampleRate, double frequency, double q) noexcept
{
    const double w0 = cornerRadians(frequency, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    filter.b0 = (1.0 - c) * 0.5 / a0;
    filter.b1 = (1.0 - c) / a0;
    filter.b2 = filter.b0;
    filter.a1 = -2.0 * c / a0;
    filter.a2 = (1.0 - alpha) / a0;
}

void designHighpass(Biquad& filter, double sampleRate) noexcept
{
    const double w0 = cornerRadians(150.0, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / 1.4142;         // q 0.7071
    const double a0 = 1.0 + alpha;
    filter.b0 = (1.0 + c) * 0.5 / a0;
    filter.b1 = -(1.0 + c) / a0;
    filter.b2 = filter.b0;
    filter.a1 = -2.0 * c / a0;
    filter.a2 = (1.0 - alpha) / a0;
}

void designHighShelf(Biquad& filter, double sampleRate) noexcept
{
    // A is the amplitude factor of a shelf whose top gain is A^2, that is -2.5 dB.
    const double A = std::pow(10.0, -0.0625);
    const double w0 = cornerRadians(5500.0, sampleRate);
    const double c = std::cos(w0);
    const double s = std::sin(w0);
    const double alpha = s / 2.0 * std::sqrt(2.0); // shelf slope 1
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) - (A - 1.0) * c + k;
    filter.b0 = A * ((A + 1.0) + (A - 1.0) * c + k) / a0;
    filter.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0;
    filter.b2 = A * ((A + 1.0) + (A - 1.0) * c - k) / a0;
    filter.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0;
    filter.a2 = ((A + 1.0) - (A - 1.0) * c - k) / a0;
}

} // namespace quirelle
