#pragma once

#include "../Biquad.h"
#include "../KeyInfo.h"
#include "Fft.h"
#include "RealFft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace quirelle
{

/** Scales a twelve-value chroma vector to unit length; a zero vector stays as it is. */
void normalise(double* v) noexcept;

/** Finds the chord played on the sidechain (a major or minor triad with its root) and the key
    of the sidechain's harmony over the last half minute, and whether a sidechain signal is
    present at all.

    The sidechain is decimated to about 11 to 12 kHz; every hop (about 43 ms) a short frame
    (about 0.17 s) gives a treble chroma from spectral peaks between 100 and 2000 Hz and a long
    one (about 0.34 s) a bass chroma from peaks between 45 and 190 Hz. Both are smoothed; the
    chord is the best-fitting triad with a bonus for a bass note on its root, behind a
    confidence floor and a change hysteresis. The key is the 24-key match of a 30 s decaying
    history of the treble chroma. Audio thread only; prepare() is the only call that
    allocates. */
class ChordDetector
{
public:
    void prepare(double hostSampleRate);
    void reset() noexcept;
    void write(float sample) noexcept;
    /** write() over `count` samples. */
    void write(const float* samples, int count) noexcept;

    /** One analysis of the newest samples in the ring; write() runs it every hop. */
    void analyse() noexcept;
    /** Folds the spectral peaks of a transform of size n (bins 0 .. n/2 in re and im) between
        lowHz and highHz into a twelve-value chroma, each weighted by the square root of its
        magnitude and by how close it lies to an equal-tempered note. */
    void addPeaks(const float* re, const float* im, int n, double lowHz, double highHz,
                  double* chroma) noexcept;
    /** From now on the analysis takes its spectra from the straightforward complex transform
        (Fft, on the windowed real samples) instead of the real-input one: the reference the
        tests hold the fast form to. Allocates; call it after prepare(). */
    void useReferenceTransforms();
    /** Scores the 24 triads against treble and bass and updates chord, with its hysteresis. */
    void matchChord() noexcept;
    /** Windows the newest `length` samples of the ring into frame and writes bins
        0 .. length/2 of their spectrum to re and im. */
    void transformNewest(int length, const float* window, const Fft& reference, float* re,
                         float* im) noexcept;
    /** Takes one decimated sample into the ring; runs analyse() every hop. */
    void storeDecimated(float filtered) noexcept;

    double sampleRate = 48000.0;
    double analysisRate = 12000.0;
    int decimation = 4;
    int decimationPhase = 0;
    Biquad inputFilter1;
    Biquad inputFilter2;
    int frameLength = 2048;
    int ringSize = 4096;
    int hop = 512;
    int hopPhase = 0;
    int ringFill = 0;
    std::int64_t ringWriteCount = 0;
    RealFft fft; // the long frame's transform, and the short frame's (half its length)
    std::vector<float> ring;
    std::vector<float> shortWindow;
    std::vector<float> longWindow;
    std::vector<float> frame;      // the newest samples, windowed, oldest first; then the
                                   // magnitudes of the bins a peak search reads
    std::vector<float> spectrumRe; // bins 0 .. n/2 of the frame analysed last (n points)
    std::vector<float> spectrumIm;
    Fft shortReference;            // empty unless useReferenceTransforms() was called
    Fft longReference;
    std::vector<std::complex<float>> referenceBuffer;
    double treble[12] = {};
    double bass[12] = {};
    double chromaHistory[12] = {};
    double chromaHistorySeconds = 0.0;
    double previousEnergy = 0.0;
    double activeSeconds = 0.0;
    double silentSeconds = 10.0;
    double keyTimer = 0.0;
    KeyInfo sidechainKey;
    KeyInfo chord;
    int chordSerial = 0;
    int pendingRoot = -1;
    bool pendingMinor = false;
    int pendingCount = 0;
};

} // namespace quirelle
