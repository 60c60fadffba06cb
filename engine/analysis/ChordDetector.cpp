#include "ChordDetector.h"

#include "KeyDetector.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QUIRELLE_CHORD_SSE2 1
#endif

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Hann window of n points, symmetric (zero at both ends).
void fillHann(std::vector<float>& window, int n)
{
    window.assign(static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i)
        window[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(twoPi * i / (n - 1)));
}

// `sum` plus the squares of x[0 .. n) in double precision, added one after the other in order
// (so the result does not depend on how the squares are formed). With SSE2 two squares are
// formed per instruction.
double addSquares(double sum, const float* x, int n) noexcept
{
    int i = 0;
#if QUIRELLE_CHORD_SSE2
    __m128d total = _mm_set_sd(sum);
    for (; i + 4 <= n; i += 4)
    {
        const __m128 v = _mm_loadu_ps(x + i);
        const __m128d low = _mm_cvtps_pd(v);
        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        const __m128d lowSquares = _mm_mul_pd(low, low);
        const __m128d highSquares = _mm_mul_pd(high, high);
        total = _mm_add_sd(total, lowSquares);
        total = _mm_add_sd(total, _mm_unpackhi_pd(lowSquares, lowSquares));
        total = _mm_add_sd(total, highSquares);
        total = _mm_add_sd(total, _mm_unpackhi_pd(highSquares, highSquares));
    }
    sum = _mm_cvtsd_f64(total);
#endif
    for (; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Fit of a triad on `root` (third 3 or 4 semitones up) to the treble chroma, as the cosine
// against a three-note template (c = sqrt(3) x |treble|), plus the bass bonus for the root.
double triadScore(const double* t, const double* b, int root, int third, double c) noexcept
{
    return (t[root] + t[(root + third) % 12] + t[(root + 7) % 12]) / c + 0.25 * b[root];
}
} // namespace

void normalise(double* v) noexcept
{
    double s = 0.0;
    for (int j = 0; j < 12; ++j)
        s += v[j] * v[j];
    if (s <= 0.0)
        return;
    const double length = std::sqrt(s);
    for (int j = 0; j < 12; ++j)
        v[j] /= length;
}

void ChordDetector::prepare(double hostSampleRate)
{
    sampleRate = hostSampleRate;
    decimation = std::max(1, static_cast<int>(std::floor(sampleRate / 11000.0)));
    analysisRate = sampleRate / decimation;

    // Two sections of a fourth-order Butterworth anti-alias low-pass at the host rate.
    const double cutoff = std::min(0.4 * analysisRate, 4500.0);
    designLowpass(inputFilter1, sampleRate, cutoff, 0.5411961);
    designLowpass(inputFilter2, sampleRate, cutoff, 1.30656296);
    inputFilter1.clear();
    inputFilter2.clear();

    frameLength = analysisRate >= 10000.0 ? 2048 : 1024;
    ringSize = 2 * frameLength;
    hop = frameLength / 4;

    fft.prepare(ringSize); // and frameLength, half of it
    shortReference = Fft{};
    longReference = Fft{};
    referenceBuffer = {};

    ring.assign(static_cast<size_t>(ringSize), 0.0f);
    fillHann(shortWindow, frameLength);
    fillHann(longWindow, ringSize);
    frame.assign(static_cast<size_t>(ringSize), 0.0f);
    spectrumRe.assign(static_cast<size_t>(ringSize / 2 + 1), 0.0f);
    spectrumIm.assign(spectrumRe.size(), 0.0f);

    reset();
}

void ChordDetector::useReferenceTransforms()
{
    shortReference.prepare(frameLength);
    longReference.prepare(ringSize);
    referenceBuffer.assign(static_cast<size_t>(ringSize), {0.0f, 0.0f});
}

void ChordDetector::reset() noexcept
{
    ringWriteCount = 0;
    decimationPhase = 0;
    hopPhase = 0;
    ringFill = 0;
    for (int j = 0; j < 12; ++j)
        treble[j] = bass[j] = chromaHistory[j] = 0.0;
    chromaHistorySeconds = 0.0;
    previousEnergy = 0.0;
    activeSeconds = 0.0;
    keyTimer = 0.0;
    silentSeconds = 10.0;
    sidechainKey = KeyInfo{};
    chord = KeyInfo{};
    chordSerial = 0;
    pendingRoot = -1;
    pendingCount = 0;
}

void ChordDetector::write(float sample) noexcept
{
    // The filters run on every host sample; only every decimation-th output is kept.
    const float filtered = inputFilter2.process(inputFilter1.process(sample));
    if (++decimationPhase < decimation)
        return;
    decimationPhase = 0;
    storeDecimated(filtered);
}

void ChordDetector::write(const float* samples, int count) noexcept
{
    // The filters run over a run of samples at a time; the same outputs as write(float) are
    // kept.
    constexpr int run = 256;
    float filtered[run];
    for (int done = 0; done < count;)
    {
        const int n = std::min(count - done, run);
        processSeries(inputFilter1, inputFilter2, samples + done, filtered, n);
        int i = std::max(0, decimation - 1 - decimationPhase);
        if (i >= n)
        {
            decimationPhase += n;
        }
        else
        {
            for (; i < n; i += decimation)
                storeDecimated(filtered[i]);
            decimationPhase = n - 1 - (i - decimation);
        }
        done += n;
    }
}

void ChordDetector::storeDecimated(float filtered) noexcept
{
    const auto mask = static_cast<std::int64_t>(ringSize - 1);
    ring[static_cast<size_t>(ringWriteCount & mask)] = filtered;
    ++ringWriteCount;
    if (ringFill < ringSize)
        ++ringFill;

    if (++hopPhase >= hop)
    {
        hopPhase = 0;
        if (ringFill >= frameLength)
            analyse();
    }
}

void ChordDetector::analyse() noexcept
{
    const double dt = hop / analysisRate;
    const auto mask = static_cast<std::int64_t>(ringSize - 1);

    // The energy of the short frame (the newest frameLength samples, in at most two runs of
    // the ring), that of the raw samples, not the windowed ones.
    const auto start = static_cast<int>((ringWriteCount - frameLength) & mask);
    const int first = std::min(frameLength, ringSize - start);
    const float* older = ring.data() + start;
    const float* newer = ring.data();
    const double energy = addSquares(addSquares(0.0, older, first), newer, frameLength - first);

    // Written so that an energy that is not a number counts as silence.
    if (!(std::sqrt(energy / frameLength) >= 0.001))
    {
        silentSeconds += dt;
        if (silentSeconds > 2.0)
        {
            activeSeconds = 0.0;
            chord.valid = false;
        }
        previousEnergy = energy;
        return;
    }

    activeSeconds += dt;
    silentSeconds = 0.0;
    // A sudden rise in level is a new attack: the long frame still holds the previous chord's
    // bass, so the bass chroma is left alone for this analysis.
    const bool onset = previousEnergy > 0.0 && energy > 4.0 * previousEnergy;
    previousEnergy = energy;

    double t[12] = {};
    double b[12] = {};

    float* re = spectrumRe.data();
    float* im = spectrumIm.data();
    transformNewest(frameLength, shortWindow.data(), shortReference, re, im);
    addPeaks(re, im, frameLength, 100.0, 2000.0, t);

    if (!onset && ringFill >= ringSize)
    {
        transformNewest(ringSize, longWindow.data(), longReference, re, im);
        addPeaks(re, im, ringSize, 45.0, 190.0, b);
    }

    normalise(t);
    normalise(b);

    const double a = 1.0 - std::exp(-dt / 0.06);
    const double g = 1.0 - std::exp(-dt / 0.2);
    for (int j = 0; j < 12; ++j)
        treble[j] += (t[j] - treble[j]) * a;
    if (!onset)
        for (int j = 0; j < 12; ++j)
            bass[j] += (b[j] - bass[j]) * g;

    // The key follows the raw chroma over about half a minute.
    const double h = std::exp(-dt / 30.0);
    for (int j = 0; j < 12; ++j)
        chromaHistory[j] = h * chromaHistory[j] + dt * t[j];
    chromaHistorySeconds = h * chromaHistorySeconds + dt;

    matchChord();

    keyTimer += dt;
    if (keyTimer > 0.5)
    {
        keyTimer = 0.0;
        if (chromaHistorySeconds > 4.0)
        {
            const KeyMatch m = matchKey(chromaHistory);
            if (m.score > 0.5)
                sidechainKey = KeyInfo{m.pitchClass, m.minor, true};
        }
    }
}

void ChordDetector::transformNewest(int length, const float* window, const Fft& reference,
                                    float* re, float* im) noexcept
{
    // The newest `length` samples sit in the ring in at most two runs.
    const auto mask = static_cast<std::int64_t>(ringSize - 1);
    const auto start = static_cast<int>((ringWriteCount - length) & mask);
    const int first = std::min(length, ringSize - start);
    const float* older = ring.data() + start;
    float* x = frame.data();
    for (int i = 0; i < first; ++i)
        x[i] = older[i] * window[i];
    const float* newer = ring.data();
    for (int i = first; i < length; ++i)
        x[i] = newer[i - first] * window[i];

    if (reference.size != length)
    {
        if (length == ringSize)
            fft.forward(x, re, im);
        else
            fft.forwardHalf(x, re, im);
        return;
    }
    std::complex<float>* z = referenceBuffer.data();
    for (int i = 0; i < length; ++i)
        z[i] = {x[i], 0.0f};
    reference.forward(z);
    for (int k = 0; k <= length / 2; ++k)
    {
        re[k] = z[k].real();
        im[k] = z[k].imag();
    }
}

void ChordDetector::addPeaks(const float* re, const float* im, int n, double lowHz,
                             double highHz, double* chroma) noexcept
{
    // The magnitude is the square root in double precision of the sum of the squares in double
    // precision, rounded to single: what hypot gives for finite single-precision values. The
    // largest magnitude is then that of the largest sum, so only the bins near the band need
    // their roots.
    const int half = n / 2;
    const double largestSquare = largestSquaredMagnitude(re, im, half + 1);
    const auto largest = static_cast<float>(std::sqrt(largestSquare));
    if (!(largest > 0.0f))
        return;

    const double binHz = analysisRate / n;
    const int lo = std::max(2, static_cast<int>(lowHz / binHz));
    const int hi = std::min(static_cast<int>(highHz / binHz), half - 2);
    const float peakFloor = 0.01f * largest;
    // The windowed frame has been transformed and is free until the next analysis.
    float* mag = frame.data();
    for (int k = lo - 1; k <= hi + 1; ++k)
    {
        const double r = re[k];
        const double i = im[k];
        mag[k] = static_cast<float>(std::sqrt(r * r + i * i));
    }

    for (int k = lo; k <= hi; ++k)
    {
        const float m = mag[k];
        if (!(m >= peakFloor && m >= mag[k - 1] && m >= mag[k + 1]))
            continue;

        // Parabola through the log magnitudes of the peak and its neighbours.
        const float l = std::log(mag[k - 1] + 1e-12f);
        const float w = std::log(m + 1e-12f);
        const float r = std::log(mag[k + 1] + 1e-12f);
        const float den = l - 2.0f * w + r;
        float delta = 0.0f;
        if (std::fabs(den) > 1e-12f)
            delta = std::clamp(0.5f * (l - r) / den, -0.5f, 0.5f);

        const double hz = (k + delta) * binHz;
        const double p = 12.0 * std::log2(hz / 440.0) + 69.0;
        const long note = std::lround(p);
        // Peaks between two semitones count less: a mistuned partial is weak evidence.
        const double weight =
            std::max(0.0, 1.0 - 1.6 * std::fabs(p - static_cast<double>(note))) * std::sqrt(m);
        chroma[((note % 12) + 12) % 12] += weight;
    }
}

void ChordDetector::matchChord() noexcept
{
    double sum = 0.0;
    for (int j = 0; j < 12; ++j)
        sum += treble[j] * treble[j];
    const double norm = std::sqrt(sum);
    if (norm <= 0.0)
        return;
    const double c = std::sqrt(3.0) * norm;

    double best = -1.0;
    int root = -1;
    bool minor = false;
    for (int i = 0; i < 12; ++i)
    {
        const double major = triadScore(treble, bass, i, 4, c);
        if (major > best)
        {
            best = major;
            root = i;
            minor = false;
        }
        const double minorScore = triadScore(treble, bass, i, 3, c);
        if (minorScore > best)
        {
            best = minorScore;
            root = i;
            minor = true;
        }
    }

    if (best < 0.6)
    {
        pendingCount = 0;
        return;
    }

    if (!chord.valid)
    {
        chord = KeyInfo{root, minor, true};
        ++chordSerial;
        return;
    }

    if (root == chord.pitchClass && minor == chord.minor)
    {
        pendingCount = 0;
        return;
    }

    // A challenger must win twice running, unless it clearly beats the current chord's fit.
    bool accept = false;
    if (root == pendingRoot && minor == pendingMinor)
    {
        ++pendingCount;
        accept = pendingCount >= 2;
    }
    else
    {
        pendingRoot = root;
        pendingMinor = minor;
        pendingCount = 1;
    }

    if (!accept)
    {
        const double current = triadScore(treble, bass, chord.pitchClass, chord.minor ? 3 : 4, c);
        accept = best > current + 0.2;
    }

    if (accept)
    {
        ++chordSerial;
        chord = KeyInfo{root, minor, true};
        pendingCount = 0;
    }
}

} // namespace quirelle
