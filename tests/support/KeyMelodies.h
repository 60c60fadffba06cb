#pragma once

// Sung melodies in known keys for judging the key the engine learns: twelve tunes in twelve
// keys, six major and six minor (with the raised seventh), several of them leaning on the
// relative key's tonic, sung with vibrato, glides and breath in a noisy room.

#include "Signals.h"
#include "engine/KeyInfo.h"

#include <vector>

namespace quirelle::test
{

/** One note of a tune: semitones above the tonic (negative below it), or a rest. */
struct MelodyStep
{
    int offset = 0;
    double beats = 1.0;
};

/** A rest in a tune's steps. */
constexpr int melodyRest = 100;

/** A tune in a known key and the way it is sung. */
struct KeyMelody
{
    const char* name = "";
    KeyInfo key;
    int tonicMidi = 60;
    double beatSeconds = 0.45;
    std::vector<MelodyStep> steps;
    double sampleRate = 48000.0;
    VoiceShape shape;
    float breathLevel = 0.0f;   // breathy onset at each phrase start, relative to the voice
    float roomNoiseLevel = 0.0f; // the room's noise floor, relative to full scale
    double roomSeconds = 0.0;    // reverberation time of the room (-60 dB), 0 = dry
};

/** The twelve test tunes, one per key: C, D, E, F, G and B flat major; A, B, F sharp,
    C sharp, E flat and A flat minor. */
const std::vector<KeyMelody>& keyMelodies();

/** The tune as notes for sungMelody(). */
std::vector<Note> melodyNotes(const KeyMelody& melody);

/** The tune sung: the voice, its breathy onsets, the room's reverberation and noise. */
std::vector<float> renderKeyMelody(const KeyMelody& melody);

/** How the engine's learnt key went while the tune was sung through it. */
struct KeyTrial
{
    KeyInfo firstKey;            // the first key the detector reported
    KeyInfo finalKey;            // the key at the end
    double singingToKey = -1.0;  // seconds of singing (rests left out) until the first key
    double singingSeconds = 0.0; // seconds of singing in the whole tune
    int keyChanges = 0;          // changes of the reported key after the first
    bool relativeFlip = false;   // a change between a key and its relative major or minor
};

/** Sings the tune through a freshly prepared engine (automatic key, no sidechain) in blocks
    of `blockSize` samples and follows the detector's key after every block. */
KeyTrial runKeyTrial(const KeyMelody& melody, int blockSize = 512);

/** True when `a` and `b` are a major key and its relative minor. */
bool areRelativeKeys(const KeyInfo& a, const KeyInfo& b);

} // namespace quirelle::test
