#pragma once

#include "../KeyInfo.h"

namespace quirelle
{

/** Winner of the 24-key matcher. */
struct KeyMatch
{
    int pitchClass = 0;
    bool minor = false;
    double score = 0.0;  // correlation of the winner
    double margin = 0.0; // lead over the best key other than the winner's relative
};

/** Pearson correlation of two twelve-value vectors; 0 when either is flat. */
double correlation(const double* x, const double* y) noexcept;

/** Correlates a pitch-class weight vector with the Krumhansl-Kessler probe-tone profiles of
    the 24 major and minor keys. Ties go to the lowest index: major before minor, lower tonic
    first. */
KeyMatch matchKey(const double* chroma) noexcept;

/** Krumhansl-Kessler key profiles (Krumhansl, Cognitive Foundations of Musical Pitch, 1990),
    indexed by semitones above the tonic. */
extern const double majorProfile[12];
extern const double minorProfile[12];

/** Learns the key from the sung notes: a pitch-class histogram of held-note time that forgets
    with a 45 s time constant, matched against the 24 keys every quarter second. A key is
    reported after 6 s of note time when the match is strong and clearly ahead; a held key
    gives way only to a confident challenger that has won for more than 4 s, and never to its
    own relative major or minor. Audio thread only; allocates nothing. */
class KeyDetector
{
public:
    void reset() noexcept;
    void observe(int pitchClass, double seconds) noexcept;
    void update(double seconds) noexcept;

    double decaySeconds = 45.0;
    double minimumSeconds = 6.0;
    double histogram[12] = {};
    double totalSeconds = 0.0;
    double holdSeconds = 0.0;
    KeyInfo key;
};

} // namespace quirelle
