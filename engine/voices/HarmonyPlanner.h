#pragma once

#include "../KeyInfo.h"

#include <cstdint>

namespace quirelle
{

class HarmonyEngine;
struct PitchMark;

/** Note labelling of the lead, mark by mark: note segmentation with hysteresis, the note's
    settled and smoothed centre pitch, vibrato depth, the singer's drift from the grid, and the
    sung-note feed of the key detector. Its state lives in the engine record. Audio thread. */
struct HarmonyPlanner
{
    static void reset(HarmonyEngine& engine) noexcept;
    static void labelMark(HarmonyEngine& engine, PitchMark& mark) noexcept;
};

/** Interval in semitones that a voice of `role` sings against `leadMidi`: chord tones when a
    chord is known and the lead sits on one, else scale steps in the key. With neither (or for
    the doubling role 4) `noHarmony` is set and 0 returned. */
int chooseInterval(int leadMidi, int role, const KeyInfo& key, const KeyInfo& chord,
                   bool& noHarmony) noexcept;

/** Moves `steps` scale degrees of `key` from `note` (snapped into the scale first) and returns
    the distance in semitones from the snapped note. */
int scaleStep(int note, int steps, const KeyInfo& key) noexcept;

/** Five-limit just interval sizes in cents for interval classes 0..11. */
extern const double justCents[12];

/** 32-bit xorshift (13, 17, 5): one step. */
inline std::uint32_t xorshiftStep(std::uint32_t x) noexcept
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

/** One draw in [0, 1) from a xorshift state: the top 24 bits of the next state. */
inline float drawUniform(std::uint32_t& state) noexcept
{
    state = xorshiftStep(state);
    return static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
}

} // namespace quirelle
