#include "HalfbandFilter.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quirelle
{
namespace
{
// Elliptic half-band, transition band from 1/8 to 3/8 of the higher rate; the first chain
// takes the even-numbered coefficients, the second the odd-numbered ones.
constexpr float coefficients[6] = {0.033549102f, 0.128269005f, 0.269741311f,
                                   0.442899874f, 0.640098604f, 0.867526713f};

// Lane layout: lanes 0 and 1 (channels A and B) run the second chain, lanes 2 and 3 the first.
// Decimating, the second chain takes the even input samples and the first the odd ones, so
// that a pair of input samples of both channels loads straight into the lanes.
constexpr float laneCoefficient(int section, int lane)
{
    return coefficients[2 * section + (lane < 2 ? 1 : 0)];
}
} // namespace

void HalfbandPair::clear() noexcept
{
    for (auto& lanes : state)
        for (float& s : lanes)
            s = 0.0f;
}

#if defined(__SSE2__) || defined(_M_X64)

namespace
{
struct Chains
{
    __m128 a[HalfbandPair::sectionsPerChain];
    __m128 s[HalfbandPair::sectionsPerChain + 1];

    explicit Chains(const float (*state)[4]) noexcept
    {
        for (int k = 0; k < HalfbandPair::sectionsPerChain; ++k)
            a[k] = _mm_setr_ps(laneCoefficient(k, 0), laneCoefficient(k, 1),
                               laneCoefficient(k, 2), laneCoefficient(k, 3));
        for (int k = 0; k <= HalfbandPair::sectionsPerChain; ++k)
            s[k] = _mm_loadu_ps(state[k]);
    }

    void store(float (*state)[4]) const noexcept
    {
        for (int k = 0; k <= HalfbandPair::sectionsPerChain; ++k)
            _mm_storeu_ps(state[k], s[k]);
    }

    // One sample through every section: y = a (x - y') + x', where x' and y' are the
    // section's previous input and output (the previous section's output is this one's input).
    __m128 step(__m128 x) noexcept
    {
        const __m128 t1 = _mm_add_ps(_mm_mul_ps(a[0], _mm_sub_ps(x, s[1])), s[0]);
        s[0] = x;
        const __m128 t2 = _mm_add_ps(_mm_mul_ps(a[1], _mm_sub_ps(t1, s[2])), s[1]);
        s[1] = t1;
        const __m128 t3 = _mm_add_ps(_mm_mul_ps(a[2], _mm_sub_ps(t2, s[3])), s[2]);
        s[2] = t2;
        s[3] = t3;
        return t3;
    }
};
static_assert(HalfbandPair::sectionsPerChain == 3, "Chains::step() is written out for three");
} // namespace

void HalfbandPair::decimate(const float* inA, const float* inB, float* outA, float* outB,
                            int count) noexcept
{
    Chains c(state);
    const __m128 half = _mm_set1_ps(0.5f);
    for (int m = 0; m < count; ++m)
    {
        // [A even, A odd] and [B even, B odd] interleave to [A even, B even, A odd, B odd].
        const __m128 y = c.step(_mm_setr_ps(inA[2 * m], inB[2 * m], inA[2 * m + 1], inB[2 * m + 1]));
        const __m128 sum = _mm_mul_ps(_mm_add_ps(y, _mm_movehl_ps(y, y)), half);
        outA[m] = _mm_cvtss_f32(sum);
        outB[m] = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, 1));
    }
    c.store(state);
}

void HalfbandPair::interpolate(const float* inA, const float* inB, float* outA, float* outB,
                               int count) noexcept
{
    Chains c(state);
    for (int m = 0; m < count; ++m)
    {
        const __m128 x = _mm_unpacklo_ps(_mm_load_ss(inA + m), _mm_load_ss(inB + m));
        const __m128 y = c.step(_mm_movelh_ps(x, x));
        // The first chain (lanes 2, 3) gives the even output sample, the second the odd one:
        // [A even, A odd, B even, B odd].
        // Stored lane by lane: the outputs are float arrays, aligned for floats only.
        float pairs[4];
        _mm_storeu_ps(pairs, _mm_shuffle_ps(y, y, _MM_SHUFFLE(1, 3, 0, 2)));
        outA[2 * m] = pairs[0];
        outA[2 * m + 1] = pairs[1];
        outB[2 * m] = pairs[2];
        outB[2 * m + 1] = pairs[3];
    }
    c.store(state);
}

#else

namespace
{
// The same steps lane by lane.
void step(float (*s)[4], float* x) noexcept
{
    for (int lane = 0; lane < 4; ++lane)
    {
        float in = x[lane];
        for (int k = 0; k < HalfbandPair::sectionsPerChain; ++k)
        {
            const float out = laneCoefficient(k, lane) * (in - s[k + 1][lane]) + s[k][lane];
            s[k][lane] = in;
            in = out;
        }
        s[HalfbandPair::sectionsPerChain][lane] = in;
        x[lane] = in;
    }
}
} // namespace

void HalfbandPair::decimate(const float* inA, const float* inB, float* outA, float* outB,
                            int count) noexcept
{
    for (int m = 0; m < count; ++m)
    {
        float x[4] = {inA[2 * m], inB[2 * m], inA[2 * m + 1], inB[2 * m + 1]};
        step(state, x);
        outA[m] = (x[0] + x[2]) * 0.5f;
        outB[m] = (x[1] + x[3]) * 0.5f;
    }
}

void HalfbandPair::interpolate(const float* inA, const float* inB, float* outA, float* outB,
                               int count) noexcept
{
    for (int m = 0; m < count; ++m)
    {
        float x[4] = {inA[m], inB[m], inA[m], inB[m]};
        step(state, x);
        outA[2 * m] = x[2];
        outA[2 * m + 1] = x[0];
        outB[2 * m] = x[3];
        outB[2 * m + 1] = x[1];
    }
}

#endif

} // namespace quirelle
