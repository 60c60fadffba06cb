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
    own relative major or minor.

    The sung notes come mark by mark through hear(): the pitch is smoothed over about a tenth
    of a second, which leaves a wide vibrato a few cents wide and lets the short stretches a
    glide or a scoop passes through drop out, and a note counts with the time it is held,
    each moment weighted by how near the grid the smoothed pitch sits. Finished notes also
    leave the marks of a tonal home: the note that ends a phrase, long notes, the lowest notes
    sung and a leading tone resolving a semitone up. When the profiles do not separate a major
    key from its relative minor clearly, these decide between the two.

    Audio thread only; allocates nothing. */
class KeyDetector
{
public:
    void reset() noexcept;

    /** One pitch mark of the lead: its pitch in cents from A4 on the singer's grid, its time on
        the input timeline and the time it stands for, both in seconds. */
    void hear(double cents, double timeSeconds, double seconds) noexcept;

    /** Adds `seconds` of held-note time to a pitch class of the histogram. */
    void observe(int pitchClass, double seconds) noexcept;

    void update(double seconds) noexcept;

    /** How much the finished notes treat a key's tonic as home: phrase ends, long notes, the
        lowest notes (each on the tonic, or by half on the third or fifth of its triad) and
        resolutions into the tonic a semitone up. 0 without evidence. */
    double homeEvidence(int tonic, bool minor) const noexcept;

    double decaySeconds = 45.0;
    double minimumSeconds = 6.0;
    double histogram[12] = {};
    double totalSeconds = 0.0; // decayed sum of the histogram
    double heardSeconds = 0.0; // note time heard since reset, not forgotten: the learning time
    double holdSeconds = 0.0;
    KeyInfo key;

    // The note being heard: smoothed pitch (cents), its semitone from A4, how long it has
    // lasted, its grid-weighted time, and whether it has been long enough to count.
    double smoothCents1 = 0.0, smoothCents2 = 0.0;
    double lastHeardTime = -1.0e9;
    double silentSeconds = 0.0;
    bool noteActive = false;
    int noteSemitone = 0;
    double noteSeconds = 0.0;
    double noteWeight = 0.0;
    bool noteCounted = false;
    bool previousValid = false; // the last counted note of the phrase: leading tones, phrase end
    int previousSemitone = 0;
    double previousWeight = 0.0;
    double previousEnd = 0.0;
    double glideSeconds = 0.0;    // time since the last note spent on pitches too short to count
    bool glideFromValid = false;  // that time is a glide from a note just sung
    int glideFromSemitone = 0;

    // Tonal-home evidence per pitch class, forgetting like the histogram, and the time sung
    // on each semitone for the lowest notes (MIDI notes lowestMidi and up).
    static constexpr int lowestMidi = 24;
    static constexpr int semitoneBins = 84;
    double phraseEndWeight[12] = {};
    double longNoteWeight[12] = {};
    double leadingToneWeight[12] = {};
    double semitoneSeconds[semitoneBins] = {};
    double evidenceClock = 0.0; // heardSeconds when the evidence was last forgotten

private:
    void finishNote(bool endsPhrase) noexcept;
    // The key the profiles' best match `m` and the tonal home point to together; `value` holds
    // the 24 key scores of the histogram.
    KeyMatch chooseHome(const KeyMatch& m, const double* value) const noexcept;
};

} // namespace quirelle
