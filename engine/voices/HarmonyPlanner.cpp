#include "HarmonyPlanner.h"

#include "../HarmonyEngine.h"
#include "PitchMark.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quirelle
{
namespace
{
constexpr double twoPi = 6.283185307;

// Scale membership by semitones above the tonic.
constexpr bool majorScale[12] = {true,  false, true,  false, true,  true,
                                 false, true,  false, true,  false, true};
constexpr bool minorScale[12] = {true, false, true, true,  false, true,
                                 false, true, true, false, true,  false};

int pitchClassOf(int x) noexcept
{
    return ((x % 12) + 12) % 12;
}

bool inScale(int note, const KeyInfo& key) noexcept
{
    const int degree = pitchClassOf(note - key.pitchClass);
    return key.minor ? minorScale[degree] : majorScale[degree];
}

bool isChordTone(int note, const KeyInfo& chord) noexcept
{
    const int rel = pitchClassOf(note - chord.pitchClass);
    return rel == 0 || rel == 7 || rel == (chord.minor ? 3 : 4);
}
// Distance to the `wanted`-th tone of `chord` at least a minor third from `note` in
// `direction`, or 0 if none lies within 14 semitones.
int chordToneStep(int note, int wanted, int direction, const KeyInfo& chord) noexcept
{
    int found = 0;
    for (int distance = 3; distance <= 14; ++distance)
    {
        const int candidate = note + direction * distance;
        if (isChordTone(candidate, chord) && ++found == wanted)
            return candidate - note;
    }
    return 0;
}
} // namespace

const double justCents[12] = {0.0,    111.73, 203.91, 315.64, 386.31,  498.04,
                              590.22, 701.96, 813.69, 884.36, 1017.60, 1088.27};

void HarmonyPlanner::reset(HarmonyEngine& e) noexcept
{
    // fastCents is seeded by the first mark of every note before it is read.
    e.currentNote = 0;
    e.noteCounter = 0;
    e.noteOnset = 0.0;
    e.offPitchSamples = 0.0;
    e.settleSum = 0.0;
    e.settleCount = 0;
    e.noteSettled = false;
    e.slowCents1 = 0.0;
    e.slowCents2 = 0.0;
    e.centerCents = 0.0;
    e.vibratoVariance = 0.0;
    e.driftCents = 0.0;
}

void HarmonyPlanner::labelMark(HarmonyEngine& e, PitchMark& mark) noexcept
{
    const double period = mark.period;
    const double fs = e.sampleRate;

    const double cents = 1200.0 * std::log2(fs / period / 440.0);
    const double offset = e.followSinger ? e.driftCents : 0.0;
    const auto nearest = static_cast<int>(std::round((cents - offset) / 100.0));

    // A new note needs the pitch to stay more than 65 cents away for over 22 ms, so scoops,
    // vibrato peaks and short slips stay inside the note.
    bool newNote = false;
    if (e.marksInSegment == 0)
    {
        newNote = true;
    }
    else if (std::fabs(cents - offset - 100.0 * e.currentNote) > 65.0)
    {
        e.offPitchSamples += period;
        newNote = e.offPitchSamples > 0.022 * fs;
    }
    else
    {
        e.offPitchSamples = 0.0;
    }

    if (newNote)
    {
        ++e.noteCounter;
        e.currentNote = nearest;
        e.noteOnset = mark.position;
        e.noteSettled = false;
        e.offPitchSamples = 0.0;
        e.settleSum = 0.0;
        e.settleCount = 0;
        e.fastCents = cents;
    }

    const double ageMs = (mark.position - e.noteOnset) * 1000.0 / fs;
    e.fastCents += (1.0 - std::exp(-period / (0.015 * fs))) * (cents - e.fastCents);

    // Centre pitch: the fast smoother through the onset, then the running mean from 35 ms,
    // and once the note has lasted 300 ms a slow two-stage smoother seeded with that mean.
    const bool wasSettled = e.noteSettled;
    if (!wasSettled)
    {
        if (ageMs >= 35.0)
        {
            e.settleSum += cents;
            ++e.settleCount;
        }
        if (ageMs > 300.0 && e.settleCount > 0)
        {
            const double mean = e.settleSum / e.settleCount;
            e.noteSettled = true;
            e.slowCents1 = mean;
            e.slowCents2 = mean;
            e.centerCents = mean;
        }
        else
        {
            e.centerCents = e.settleCount > 0 ? e.settleSum / e.settleCount : e.fastCents;
        }
    }
    else
    {
        const double a = 1.0 - std::exp(-period / (0.15 * fs));
        e.slowCents1 += a * (cents - e.slowCents1);
        e.slowCents2 += a * (e.slowCents1 - e.slowCents2);
        e.centerCents = e.slowCents2;
        const double b = 1.0 - std::exp(-period / (0.5 * fs));
        const double deviation = cents - e.slowCents2;
        e.vibratoVariance += b * (deviation * deviation - e.vibratoVariance);
    }

    // The singer's own grid: how far their held notes sit from equal temperament, learnt
    // with a 4 s time constant.
    if (e.followSinger && ageMs > 120.0)
    {
        e.driftCents += (cents - (100.0 * e.currentNote + e.driftCents)) * period / (4.0 * fs);
        e.driftCents = std::clamp(e.driftCents, -45.0, 45.0);
    }

    // The key detector follows the sung pitch on the singer's grid itself, with its own
    // vibrato-proof smoothing, rather than these notes: a wide vibrato or a slow glide splits
    // them.
    e.keyDetector.hear(cents - offset, mark.position / fs, period / fs);

    mark.noteId = e.noteCounter;
    mark.midiNote = e.currentNote + 69;
    mark.centerCents = static_cast<float>(e.centerCents);
    mark.noteAgeMs = static_cast<float>(ageMs);
    // A sine's peak deviation is sqrt(2) times its RMS.
    mark.vibratoCents = static_cast<float>(1.414 * std::sqrt(std::max(e.vibratoVariance, 0.0)));
}

int chooseInterval(int leadMidi, int role, const KeyInfo& key, const KeyInfo& chord,
                   bool& noHarmony) noexcept
{
    noHarmony = false;
    if (role == 4)
    {
        noHarmony = true;
        return 0;
    }

    const bool up = role == 0 || role == 2;
    const int wanted = (role == 2 || role == 3) ? 2 : 1;
    const int direction = up ? 1 : -1;

    // On a chord tone, the next chord tones at least a minor third away.
    if (chord.valid && isChordTone(leadMidi, chord))
    {
        const int r = chordToneStep(leadMidi, wanted, direction, chord);
        if (r != 0)
            return r;
    }

    if (key.valid)
    {
        if (wanted == 1)
            return scaleStep(leadMidi, 2 * direction, key);
        // The raised seventh of a minor key is the third of the dominant chord. Counted from
        // the natural seventh it was snapped to, a fifth would land a semitone outside the
        // key (over G# in A minor: D# above, C# below); the dominant's own tones stay in it
        // (E above, B below).
        if (key.minor && pitchClassOf(leadMidi - key.pitchClass) == 11)
            return chordToneStep(leadMidi, wanted, direction,
                                 KeyInfo{pitchClassOf(key.pitchClass + 7), false, true});
        int r = scaleStep(leadMidi, 4 * direction, key);
        if (std::abs(r) == 6) // a tritone: take the fourth instead
            r = scaleStep(leadMidi, 3 * direction, key);
        return r;
    }

    noHarmony = true;
    return 0;
}

int scaleStep(int note, int steps, const KeyInfo& key) noexcept
{
    int snapped = note + 1;
    if (inScale(note, key))
        snapped = note;
    else if (inScale(note - 1, key))
        snapped = note - 1;

    if (steps == 0)
        return 0;

    const int direction = steps > 0 ? 1 : -1;
    int e = snapped;
    for (int i = 0; i < std::abs(steps); ++i)
    {
        e += direction;
        int misses = 0;
        while (!inScale(e, key))
        {
            if (++misses >= 3)
                break; // no scale leaves such a gap; a guard only
            e += direction;
        }
    }
    return e - snapped;
}

void HarmonyVoice::refreshInterval(const PitchMark& mark) noexcept
{
    if (mark.noteId != cachedNoteId || mark.chordShownSerial != cachedChordSerial ||
        mark.keyChanges != cachedKeyChanges)
    {
        interval = chooseInterval(mark.midiNote, role, mark.key, mark.chord, noHarmony);
        targetNote = mark.midiNote + interval;
        cachedNoteId = mark.noteId;
        cachedChordSerial = mark.chordShownSerial;
        cachedKeyChanges = mark.keyChanges;
    }
}

void HarmonyVoice::newPhrase(double lag) noexcept
{
    const double fs = sampleRate;
    const float h = humanize;
    lagSamples = lag;

    // Doubles come in a little late, like a second singer; harmonies anywhere up to 22 ms.
    const double low = role == 4 ? 4.0 : 0.0;
    const double high = role == 4 ? 30.0 : 22.0;

    const float u1 = drawUniform(rng);
    const float u2 = drawUniform(rng);
    const float u3 = drawUniform(rng);
    const float u4 = drawUniform(rng);
    const float u5 = drawUniform(rng);
    timingOffset = (low + u1 * (high - low)) * h * fs / 1000.0;
    detune = 2.0f * u2 - 1.0f;
    gain = std::pow(10.0f, (2.0f * u3 - 1.0f) * 2.0f * h / 20.0f); // up to +-2 dB
    scoopCents = u4 * 20.0f * h;
    vibratoPhase = u5 * static_cast<float>(twoPi);
    glideStarted = false;
}

double HarmonyVoice::grainPeriod(const PitchMark& mark) noexcept
{
    const double fs = sampleRate;
    const float h = humanize;
    const double step = lastPeriod;

    double base = 0.0;
    double detuneScale = 0.0;
    if (noHarmony)
    {
        base = mark.centerCents;
        detuneScale = 10.0;
    }
    else if (mark.followSinger)
    {
        // A just interval above or below the singer's own centre pitch.
        const int size = std::abs(interval);
        const double just = 1200.0 * (size / 12) + justCents[size % 12];
        base = mark.centerCents + (interval > 0 ? just : (interval < 0 ? -just : 0.0));
        detuneScale = 5.0;
    }
    else
    {
        base = (targetNote - 69) * 100.0;
        detuneScale = 8.0;
    }

    const double staticDetune = static_cast<double>(detune) * detuneScale * h;

    wanderCountdown -= step;
    if (wanderCountdown <= 0.0)
    {
        wanderTarget = (2.0f * drawUniform(rng) - 1.0f) * 3.0f * h;
        wanderCountdown = (0.15 + 0.2 * drawUniform(rng)) * fs;
    }
    wanderCents += static_cast<float>(1.0 - std::exp(-step / (0.4 * fs))) *
                   (wanderTarget - wanderCents);

    const double depth = noHarmony
                             ? std::min(mark.vibratoCents, 35.0f) * (0.4f * h + 0.6f)
                             : (0.7f * h + 0.3f) * vibratoDepth;
    const double fade = std::clamp((mark.noteAgeMs - vibratoDelayMs) / 300.0, 0.0, 1.0);

    vibratoPhase += static_cast<float>(twoPi * vibratoRate * step / fs);
    if (vibratoPhase > static_cast<float>(twoPi))
        vibratoPhase -= static_cast<float>(twoPi);

    const double value =
        std::sin(vibratoPhase) * fade * depth + base + staticDetune + wanderCents;

    // A new phrase scoops up from below; every later change of target glides in with a
    // 30 ms time constant.
    if (!glideStarted)
    {
        glideStarted = true;
        glideCents = value - scoopCents;
    }
    glideCents += (1.0 - std::exp(-step / (0.03 * fs))) * (value - glideCents);

    const double period = fs / (440.0 * std::pow(2.0, glideCents / 1200.0));
    return std::clamp(period, fs / 1500.0, fs / 50.0);
}

} // namespace quirelle
