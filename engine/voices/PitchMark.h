#pragma once

#include "../KeyInfo.h"

#include <cstdint>

namespace quirelle
{

/** One analysis mark of the lead: a point of the waveform, one per lead period, with the
    period there, how far it can be trusted, the sung note it belongs to and a snapshot of the
    key, chord and tuning decision in force when it was written. */
struct PitchMark
{
    double position = 0.0;    // on the input timeline, host samples
    double period = 0.0;      // lead period at the mark, host samples
    float weight = 1.0f;      // grain amplitude; 0 until rechecked, then confidence * onsetGain
    float confidence = 1.0f;  // 0..1
    float onsetGain = 1.0f;   // 0.3, 0.65, then 1.0 through a voiced segment
    int segmentId = -1;       // voiced segment the mark belongs to
    int noteId = -1;          // sung note number
    int midiNote = 60;        // sung note
    float centerCents = 0.0f; // smoothed pitch of the note, cents from A4
    float noteAgeMs = 0.0f;   // time since the note began
    float vibratoCents = 0.0f;
    KeyInfo key;
    int keyChanges = 0;
    KeyInfo chord;
    int chordShownSerial = -1;
    bool followSinger = true;
};

/** The mark ring: mark k lives at slot k & markRingMask. Only the newest markWindow marks
    count as available, so that a reader never meets a slot that is being overwritten. */
inline constexpr int markRingSize = 8192;
inline constexpr std::int64_t markRingMask = markRingSize - 1;
inline constexpr std::int64_t markWindow = 8160;

inline bool markAvailable(std::int64_t k, std::int64_t markCount) noexcept
{
    return k >= 0 && k >= markCount - markWindow && k <= markCount - 1;
}

} // namespace quirelle
