#include "RealFft.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QUIRELLE_FFT_SSE2 1
#endif

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// One row of radix-2 butterflies: b is rotated by the twiddle, then sum and difference. The
// arrays do not overlap, so the loop runs in vector registers.
inline void butterflies(float* __restrict ar, float* __restrict ai, float* __restrict br,
                        float* __restrict bi, const float* __restrict wr,
                        const float* __restrict wi, int count) noexcept
{
    for (int k = 0; k < count; ++k)
    {
        const float tr = wr[k] * br[k] - wi[k] * bi[k];
        const float ti = wr[k] * bi[k] + wi[k] * br[k];
        const float pr = ar[k];
        const float pi = ai[k];
        ar[k] = pr + tr;
        ai[k] = pi + ti;
        br[k] = pr - tr;
        bi[k] = pi - ti;
    }
}

// Two radix-2 stages at once (half lengths h and 2h) on the four quarters of groups of 4h
// points: the first pairs quarter 0 with 1 and 2 with 3 under the twiddle u, the second pairs
// 0 with 2 under v and 1 with 3 under -i v. Each point is loaded and stored once for both
// stages.
inline void butterflyPairs(float* __restrict r0, float* __restrict i0, float* __restrict r1,
                           float* __restrict i1, float* __restrict r2, float* __restrict i2,
                           float* __restrict r3, float* __restrict i3,
                           const float* __restrict ur, const float* __restrict ui,
                           const float* __restrict vr, const float* __restrict vi,
                           int count) noexcept
{
    for (int k = 0; k < count; ++k)
    {
        const float t1r = ur[k] * r1[k] - ui[k] * i1[k];
        const float t1i = ur[k] * i1[k] + ui[k] * r1[k];
        const float t3r = ur[k] * r3[k] - ui[k] * i3[k];
        const float t3i = ur[k] * i3[k] + ui[k] * r3[k];
        const float a0r = r0[k] + t1r, a0i = i0[k] + t1i;
        const float a1r = r0[k] - t1r, a1i = i0[k] - t1i;
        const float a2r = r2[k] + t3r, a2i = i2[k] + t3i;
        const float a3r = r2[k] - t3r, a3i = i2[k] - t3i;
        const float b2r = vr[k] * a2r - vi[k] * a2i;
        const float b2i = vr[k] * a2i + vi[k] * a2r;
        const float b3r = vr[k] * a3r - vi[k] * a3i;
        const float b3i = vr[k] * a3i + vi[k] * a3r;
        // -i (b3r + i b3i) = b3i - i b3r
        r0[k] = a0r + b2r;
        i0[k] = a0i + b2i;
        r2[k] = a0r - b2r;
        i2[k] = a0i - b2i;
        r1[k] = a1r + b3i;
        i1[k] = a1i - b3r;
        r3[k] = a1r - b3i;
        i3[k] = a1i + b3r;
    }
}

// The bit reversal and the first two stages (twiddles 1 and -i) in one pass over the input:
// group g of four outputs comes from the points p, p + 2q, p + q and p + 3q, p = source[g],
// q = quarter, with point p = input[2p] + i input[2p + 1].
inline void firstGroup(const float* input, int p, int quarter, float* r, float* i) noexcept
{
    const float* x0 = input + 2 * p;
    const float* x1 = x0 + 4 * quarter;
    const float* x2 = x0 + 2 * quarter;
    const float* x3 = x0 + 6 * quarter;
    const float s0r = x0[0] + x1[0], s0i = x0[1] + x1[1];
    const float d0r = x0[0] - x1[0], d0i = x0[1] - x1[1];
    const float s1r = x2[0] + x3[0], s1i = x2[1] + x3[1];
    const float d1r = x2[0] - x3[0], d1i = x2[1] - x3[1];
    r[0] = s0r + s1r;
    i[0] = s0i + s1i;
    r[2] = s0r - s1r;
    i[2] = s0i - s1i;
    // -i (d1r + i d1i) = d1i - i d1r
    r[1] = d0r + d1i;
    i[1] = d0i - d1r;
    r[3] = d0r - d1i;
    i[3] = d0i + d1r;
}

#if QUIRELLE_FFT_SSE2
// The points of four groups at one offset, as a vector of real parts and one of imaginary
// parts (lane j: group j).
inline void gatherPoints(const float* input, const int* p, int offset, __m128& re,
                         __m128& im) noexcept
{
    const auto pair = [input, offset](int point) {
        return reinterpret_cast<const __m64*>(input + 2 * (point + offset));
    };
    const __m128 zero = _mm_setzero_ps();
    const __m128 low = _mm_loadh_pi(_mm_loadl_pi(zero, pair(p[0])), pair(p[1]));
    const __m128 high = _mm_loadh_pi(_mm_loadl_pi(zero, pair(p[2])), pair(p[3]));
    re = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
}
#endif

// firstGroup for every group. With SSE2 four groups at a time, one per lane: the same
// arithmetic, with the points gathered into lanes and the results transposed back.
inline void firstStages(const float* input, const int* source, int quarter, float* zr,
                        float* zi) noexcept
{
    int g = 0;
#if QUIRELLE_FFT_SSE2
    for (; g + 4 <= quarter; g += 4)
    {
        const int* p = source + g;
        __m128 x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
        gatherPoints(input, p, 0, x0r, x0i);
        gatherPoints(input, p, 2 * quarter, x1r, x1i);
        gatherPoints(input, p, quarter, x2r, x2i);
        gatherPoints(input, p, 3 * quarter, x3r, x3i);
        const __m128 s0r = _mm_add_ps(x0r, x1r), s0i = _mm_add_ps(x0i, x1i);
        const __m128 d0r = _mm_sub_ps(x0r, x1r), d0i = _mm_sub_ps(x0i, x1i);
        const __m128 s1r = _mm_add_ps(x2r, x3r), s1i = _mm_add_ps(x2i, x3i);
        const __m128 d1r = _mm_sub_ps(x2r, x3r), d1i = _mm_sub_ps(x2i, x3i);
        __m128 r0 = _mm_add_ps(s0r, s1r), i0 = _mm_add_ps(s0i, s1i);
        __m128 r2 = _mm_sub_ps(s0r, s1r), i2 = _mm_sub_ps(s0i, s1i);
        __m128 r1 = _mm_add_ps(d0r, d1i), i1 = _mm_sub_ps(d0i, d1r);
        __m128 r3 = _mm_sub_ps(d0r, d1i), i3 = _mm_add_ps(d0i, d1r);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
        float* r = zr + 4 * g;
        float* i = zi + 4 * g;
        _mm_storeu_ps(r, r0);
        _mm_storeu_ps(r + 4, r1);
        _mm_storeu_ps(r + 8, r2);
        _mm_storeu_ps(r + 12, r3);
        _mm_storeu_ps(i, i0);
        _mm_storeu_ps(i + 4, i1);
        _mm_storeu_ps(i + 8, i2);
        _mm_storeu_ps(i + 12, i3);
    }
#endif
    for (; g < quarter; ++g)
        firstGroup(input, source[g], quarter, zr + 4 * g, zi + 4 * g);
}

// Separates Z, the transform of z[n] = x[2n] + i x[2n+1], into X[k] = E[k] + W^k O[k] for
// 0 < k < points, with E and O the transforms of the even and odd samples:
// E[k] = (Z[k] + conj Z[points - k]) / 2, O[k] = (Z[k] - conj Z[points - k]) / 2i. Bins k and
// points - k share E and O up to conjugation and W^(points - k) = -conj W^k, so that
// X[points - k] = conj(E[k] - W^k O[k]): one pass over the lower half gives both.
inline void split(const float* __restrict zr, const float* __restrict zi, float* __restrict re,
                  float* __restrict im, const float* __restrict c, const float* __restrict s,
                  int points) noexcept
{
    const int middle = points / 2;
    for (int k = 1; k < middle; ++k)
    {
        const float ar = zr[k], ai = zi[k];
        const float br = zr[points - k], bi = zi[points - k];
        const float er = 0.5f * (ar + br);
        const float ei = 0.5f * (ai - bi);
        const float odr = 0.5f * (ai + bi);
        const float odi = 0.5f * (br - ar);
        const float tr = c[k] * odr - s[k] * odi;
        const float ti = c[k] * odi + s[k] * odr;
        re[k] = er + tr;
        im[k] = ei + ti;
        re[points - k] = er - tr;
        im[points - k] = ti - ei;
    }
    // The middle bin is its own partner: E = Re Z, O = Im Z.
    re[middle] = zr[middle] + c[middle] * zi[middle];
    im[middle] = s[middle] * zi[middle];
}
} // namespace

void RealFft::prepare(int newSize)
{
    size = newSize;
    full.prepare(newSize);
    half.prepare(newSize / 2);

    // Twiddles of the stages of length 8 .. points, each stage's half length of them in a row
    // (4 + 8 + ... + points/2 = points - 4 in all), rounded from double precision. A stage's
    // twiddles depend on its length only, so the transform of half the size reads the front
    // of the same table.
    const int points = full.points;
    stageCos.assign(static_cast<size_t>(points > 4 ? points - 4 : 0), 1.0f);
    stageSin.assign(stageCos.size(), 0.0f);
    for (int h = 4; h < points; h <<= 1)
        for (int k = 0; k < h; ++k)
        {
            const double theta = -twoPi * k / (2 * h);
            stageCos[static_cast<size_t>(h - 4 + k)] = static_cast<float>(std::cos(theta));
            stageSin[static_cast<size_t>(h - 4 + k)] = static_cast<float>(std::sin(theta));
        }

    workRe.assign(static_cast<size_t>(points), 0.0f);
    workIm.assign(static_cast<size_t>(points), 0.0f);
}

void RealFft::Layout::prepare(int length)
{
    points = length / 2;
    int bits = 0;
    while ((1 << bits) < points)
        ++bits;

    // Decimation in time wants the input in bit-reversed order. Position 4g + q then holds
    // point reverse(4g + q) = reverse(q) x points/4 + reverse(g) (over bits - 2 bits): each
    // group of four is the four points p, p + points/2, p + points/4, p + 3 points/4.
    const int groups = points / 4;
    groupSource.assign(static_cast<size_t>(std::max(groups, 0)), 0);
    for (int g = 0; g < groups; ++g)
    {
        int r = 0;
        for (int b = 0; b < bits - 2; ++b)
            r |= ((g >> b) & 1) << (bits - 3 - b);
        groupSource[static_cast<size_t>(g)] = r;
    }

    // The split step forms bins k and points - k together, so it needs k <= points / 2 only.
    splitCos.assign(static_cast<size_t>(points / 2 + 1), 1.0f);
    splitSin.assign(splitCos.size(), 0.0f);
    for (int k = 0; k <= points / 2; ++k)
    {
        const double theta = -twoPi * k / length;
        splitCos[static_cast<size_t>(k)] = static_cast<float>(std::cos(theta));
        splitSin[static_cast<size_t>(k)] = static_cast<float>(std::sin(theta));
    }
}

void RealFft::forward(const float* input, float* re, float* im) noexcept
{
    transform(full, input, re, im);
}

void RealFft::forwardHalf(const float* input, float* re, float* im) noexcept
{
    transform(half, input, re, im);
}

void RealFft::transform(const Layout& layout, const float* input, float* re,
                        float* im) noexcept
{
    const int n = layout.points;
    float* zr = workRe.data();
    float* zi = workIm.data();

    firstStages(input, layout.groupSource.data(), n / 4, zr, zi);

    // The remaining stages (half lengths 4 .. n/2) two at a time, after a single one if their
    // number is odd.
    int stages = 0;
    for (int h = 4; h < n; h <<= 1)
        ++stages;
    int h = 4;
    if (stages % 2 != 0)
    {
        for (int s = 0; s < n; s += 8)
            butterflies(zr + s, zi + s, zr + s + 4, zi + s + 4, stageCos.data(),
                        stageSin.data(), 4);
        h = 8;
    }
    for (; h < n; h <<= 2)
    {
        const float* ur = stageCos.data() + (h - 4);
        const float* ui = stageSin.data() + (h - 4);
        const float* vr = stageCos.data() + (2 * h - 4);
        const float* vi = stageSin.data() + (2 * h - 4);
        for (int s = 0; s < n; s += 4 * h)
            butterflyPairs(zr + s, zi + s, zr + s + h, zi + s + h, zr + s + 2 * h,
                           zi + s + 2 * h, zr + s + 3 * h, zi + s + 3 * h, ur, ui, vr, vi, h);
    }

    // Bins 0 and points are real: the sum and the difference of the even and odd samples.
    re[0] = zr[0] + zi[0];
    im[0] = 0.0f;
    re[n] = zr[0] - zi[0];
    im[n] = 0.0f;
    split(zr, zi, re, im, layout.splitCos.data(), layout.splitSin.data(), n);
}

} // namespace quirelle

namespace quirelle
{

double largestSquaredMagnitude(const float* re, const float* im, int count) noexcept
{
    // The comparison keeps the larger so far when a square is not a number, like std::max.
    double largest = 0.0;
    int k = 0;
#if QUIRELLE_FFT_SSE2
    __m128d low = _mm_setzero_pd();
    __m128d high = _mm_setzero_pd();
    for (; k + 4 <= count; k += 4)
    {
        const __m128 r = _mm_loadu_ps(re + k);
        const __m128 i = _mm_loadu_ps(im + k);
        const __m128d rl = _mm_cvtps_pd(r);
        const __m128d il = _mm_cvtps_pd(i);
        const __m128d rh = _mm_cvtps_pd(_mm_movehl_ps(r, r));
        const __m128d ih = _mm_cvtps_pd(_mm_movehl_ps(i, i));
        // max_pd(a, b) is a > b ? a : b, lane by lane.
        low = _mm_max_pd(_mm_add_pd(_mm_mul_pd(rl, rl), _mm_mul_pd(il, il)), low);
        high = _mm_max_pd(_mm_add_pd(_mm_mul_pd(rh, rh), _mm_mul_pd(ih, ih)), high);
    }
    double lanes[4];
    _mm_storeu_pd(lanes, low);
    _mm_storeu_pd(lanes + 2, high);
    for (const double v : lanes)
        largest = v > largest ? v : largest;
#endif
    for (; k < count; ++k)
    {
        const double r = re[k];
        const double i = im[k];
        const double square = r * r + i * i;
        largest = square > largest ? square : largest;
    }
    return largest;
}

} // namespace quirelle
