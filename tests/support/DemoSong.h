#pragma once

// The demo song: a 17-second sung-like melody in A major with a piano part playing its chords
// (one a bar), as the demo, the cost benchmark and the tests use it.

#include <cstddef>
#include <vector>

namespace quirelle::test
{

/** The demo melody, mono, at `sampleRate`: two four-bar phrases over A, D, E, A and F#m, D,
    E, A, with breaths between them and two closing bars of silence. */
std::vector<float> demoMelody(double sampleRate);

/** The piano chords under the demo melody, padded or cut to `length` samples. */
std::vector<float> demoChords(double sampleRate, std::size_t length);

} // namespace quirelle::test
