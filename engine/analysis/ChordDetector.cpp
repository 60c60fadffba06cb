#include "ChordDetector.h"

namespace quirelle
{

void normalise(double*) noexcept {}

void ChordDetector::prepare(double hostSampleRate)
{
    sampleRate = hostSampleRate;
    reset();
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

void ChordDetector::write(float) noexcept {}
void ChordDetector::analyse() noexcept {}
void ChordDetector::addPeaks(const std::complex<float>*, int, double, double, double*) noexcept {}
void ChordDetector::matchChord() noexcept {}

} // namespace quirelle
