#include "RealFft.h"

#include <cmath>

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

// Separates Z, the transform of z[n] = x[2n] + i x[2n+1], into X[k] = E[k] + W^k O[k] for
// 0 < k < points, with E and O the transforms of the even and odd samples:
// E[k] = (Z[k] + conj Z[points - k]) / 2, O[k] = (Z[k] - conj Z[points - k]) / 2i.
inline void split(const float* __restrict zr, const float* __restrict zi, float* __restrict re,
                  float* __restrict im, const float* __restrict c, const float* __restrict s,
                  int points) noexcept
{
    for (int k = 1; k < points; ++k)
    {
        const float ar = zr[k], ai = zi[k];
        const float br = zr[points - k], bi = zi[points - k];
        const float er = 0.5f * (ar + br);
        const float ei = 0.5f * (ai - bi);
        const float odr = 0.5f * (ai + bi);
        const float odi = 0.5f * (br - ar);
        re[k] = er + (c[k] * odr - s[k] * odi);
        im[k] = ei + (c[k] * odi + s[k] * odr);
    }
}
} // namespace

void RealFft::prepare(int newSize)
{
    size = newSize;
    points = size / 2;
    int bits = 0;
    while ((1 << bits) < points)
        ++bits;

    // Decimation in time wants the input in bit-reversed order. Position 4g + q then holds
    // point reverse(4g + q) = reverse(q) x points/4 + reverse(g) (over bits - 2 bits): each
    // group of four is the four points p, p + points/2, p + points/4, p + 3 points/4.
    const int groups = points / 4;
    groupSource.assign(static_cast<size_t>(groups), 0);
    for (int g = 0; g < groups; ++g)
    {
        int r = 0;
        for (int b = 0; b < bits - 2; ++b)
            r |= ((g >> b) & 1) << (bits - 3 - b);
        groupSource[static_cast<size_t>(g)] = r;
    }

    // Twiddles of the stages of length 8 .. points, each stage's half length of them in a row
    // (4 + 8 + ... + points/2 = points - 4 in all), rounded from double precision.
    stageCos.assign(static_cast<size_t>(points > 4 ? points - 4 : 0), 1.0f);
    stageSin.assign(stageCos.size(), 0.0f);
    for (int half = 4; half < points; half <<= 1)
        for (int k = 0; k < half; ++k)
        {
            const double theta = -twoPi * k / (2 * half);
            stageCos[static_cast<size_t>(half - 4 + k)] = static_cast<float>(std::cos(theta));
            stageSin[static_cast<size_t>(half - 4 + k)] = static_cast<float>(std::sin(theta));
        }

    splitCos.assign(static_cast<size_t>(points), 1.0f);
    splitSin.assign(static_cast<size_t>(points), 0.0f);
    for (int k = 0; k < points; ++k)
    {
        const double theta = -twoPi * k / size;
        splitCos[static_cast<size_t>(k)] = static_cast<float>(std::cos(theta));
        splitSin[static_cast<size_t>(k)] = static_cast<float>(std::sin(theta));
    }

    workRe.assign(static_cast<size_t>(points), 0.0f);
    workIm.assign(static_cast<size_t>(points), 0.0f);
}

void RealFft::forward(const float* input, float* re, float* im) noexcept
{
    const int n = points;
    const int quarter = n / 4;
    float* zr = workRe.data();
    float* zi = workIm.data();

    // Bit reversal and the first two stages (twiddles 1 and -i) in one pass over the input.
    const int* source = groupSource.data();
    for (int g = 0; g < quarter; ++g)
    {
        const int p = source[g];
        const float* x0 = input + 2 * p;
        const float* x1 = input + 2 * (p + 2 * quarter);
        const float* x2 = input + 2 * (p + quarter);
        const float* x3 = input + 2 * (p + 3 * quarter);
        const float s0r = x0[0] + x1[0], s0i = x0[1] + x1[1];
        const float d0r = x0[0] - x1[0], d0i = x0[1] - x1[1];
        const float s1r = x2[0] + x3[0], s1i = x2[1] + x3[1];
        const float d1r = x2[0] - x3[0], d1i = x2[1] - x3[1];
        float* r = zr + 4 * g;
        float* i = zi + 4 * g;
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

    // The remaining stages (half lengths 4 .. n/2) two at a time, after a single one if their
    // number is odd.
    int stages = 0;
    for (int h = 4; h < n; h <<= 1)
        ++stages;
    int half = 4;
    if (stages % 2 != 0)
    {
        for (int s = 0; s < n; s += 8)
            butterflies(zr + s, zi + s, zr + s + 4, zi + s + 4, stageCos.data(),
                        stageSin.data(), 4);
        half = 8;
    }
    for (; half < n; half <<= 2)
    {
        const float* ur = stageCos.data() + (half - 4);
        const float* ui = stageSin.data() + (half - 4);
        const float* vr = stageCos.data() + (2 * half - 4);
        const float* vi = stageSin.data() + (2 * half - 4);
        for (int s = 0; s < n; s += 4 * half)
            butterflyPairs(zr + s, zi + s, zr + s + half, zi + s + half, zr + s + 2 * half,
                           zi + s + 2 * half, zr + s + 3 * half, zi + s + 3 * half, ur, ui, vr,
                           vi, half);
    }

    // Bins 0 and points are real: the sum and the difference of the even and odd samples.
    re[0] = zr[0] + zi[0];
    im[0] = 0.0f;
    re[n] = zr[0] - zi[0];
    im[n] = 0.0f;
    split(zr, zi, re, im, splitCos.data(), splitSin.data(), n);
}

} // namespace quirelle
