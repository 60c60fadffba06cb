#pragma once

namespace quirelle
{

/** A key or a chord: tonic (or root) pitch class 0..11 counted in semitones above C,
    minor or major, and whether it is known at all. The empty value is {-1, false, false}. */
struct KeyInfo
{
    int pitchClass = -1;
    bool minor = false;
    bool valid = false;

    friend bool operator==(const KeyInfo& a, const KeyInfo& b) noexcept
    {
        return a.pitchClass == b.pitchClass && a.minor == b.minor && a.valid == b.valid;
    }
    friend bool operator!=(const KeyInfo& a, const KeyInfo& b) noexcept { return !(a == b); }
};

/** Names of the twelve pitch classes, sharps above C and F, flats above D, G and A. */
inline constexpr const char* pitchNames[12] = {"C",  "C#", "D",  "Eb", "E",  "F",
                                               "F#", "G",  "Ab", "A",  "Bb", "B"};

} // namespace quirelle
