#include "KeyDetector.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{

constexpr double majorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                     2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr double minorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                     2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

namespace
{
// What correlation() derives from each key's rotated profile, worked out once, in the same
// operations and order, so that keyScores gives exactly what correlation() gives: the
// profile less its mean, and the sum of the squares of that.
struct ProfileTerms
{
    double centred[24][12] = {};
    double energy[24] = {};
};

constexpr ProfileTerms makeProfileTerms()
{
    ProfileTerms t;
    for (int k = 0; k < 24; ++k)
    {
        const double* profile = k >= 12 ? minorProfile : majorProfile;
        const int tonic = k % 12;
        double rotated[12] = {};
        double mean = 0.0;
        for (int j = 0; j < 12; ++j)
        {
            rotated[j] = profile[(j - tonic + 12) % 12];
            mean += rotated[j];
        }
        mean /= 12.0;
        for (int j = 0; j < 12; ++j)
        {
            t.centred[k][j] = rotated[j] - mean;
            t.energy[k] += t.centred[k][j] * t.centred[k][j];
        }
    }
    return t;
}

constexpr ProfileTerms profileTerms = makeProfileTerms();

// correlation(chroma, profile of key k) for the 24 keys (majors on 0 .. 11, then minors),
// with the chroma's own terms worked out once.
void keyScores(const double* chroma, double* value) noexcept
{
    double mean = 0.0;
    for (int i = 0; i < 12; ++i)
        mean += chroma[i];
    mean /= 12.0;
    double centred[12];
    double energy = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        centred[i] = chroma[i] - mean;
        energy += centred[i] * centred[i];
    }
    for (int k = 0; k < 24; ++k)
    {
        double num = 0.0;
        for (int i = 0; i < 12; ++i)
            num += centred[i] * profileTerms.centred[k][i];
        const double den = std::sqrt(energy * profileTerms.energy[k]);
        value[k] = den > 1e-12 ? num / den : 0.0;
    }
}
} // namespace

double correlation(const double* x, const double* y) noexcept
{
    double mx = 0.0, my = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        mx += x[i];
        my += y[i];
    }
    mx /= 12.0;
    my /= 12.0;

    double num = 0.0, sxx = 0.0, syy = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        const double dx = x[i] - mx, dy = y[i] - my;
        num += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double den = std::sqrt(sxx * syy);
    return den > 1e-12 ? num / den : 0.0;
}

namespace
{
// The best of the 24 key scores, and its margin.
KeyMatch bestOf(const double* value) noexcept
{
    int winner = 0;
    for (int i = 1; i < 24; ++i)
        if (value[i] > value[winner])
            winner = i;

    KeyMatch m;
    m.pitchClass = winner % 12;
    m.minor = winner >= 12;
    m.score = value[winner];

    // The relative key shares the winner's notes, so it is left out of the margin.
    const int relative = m.minor ? (m.pitchClass + 3) % 12 : 12 + (m.pitchClass + 9) % 12;
    double runnerUp = -1.0;
    for (int j = 0; j < 24; ++j)
        if (j != winner && j != relative && value[j] > runnerUp)
            runnerUp = value[j];
    m.margin = m.score - runnerUp;
    return m;
}
} // namespace

KeyMatch matchKey(const double* chroma) noexcept
{
    double value[24];
    keyScores(chroma, value);
    return bestOf(value);
}

namespace
{
int pitchClassOf(int semitoneFromA4) noexcept
{
    return ((semitoneFromA4 + 69) % 12 + 12) % 12;
}

// How strongly a channel of tonal-home evidence points at a key, as a share of the channel:
// its tonic counts fully, the third and the fifth of its triad by half.
double homeShare(const double* channel, int tonic, bool minor) noexcept
{
    double sum = 0.0;
    for (int i = 0; i < 12; ++i)
        sum += channel[i];
    if (sum < 1e-9)
        return 0.0;
    return (channel[tonic] + 0.5 * channel[(tonic + (minor ? 3 : 4)) % 12] +
            0.5 * channel[(tonic + 7) % 12]) /
           sum;
}

// Keys whose profile match comes within this of the best one are not told apart by the
// profiles, and the tonal home decides among them; one unit of home evidence is worth this
// much correlation.
constexpr double unclearGap = 0.1, homeWorth = 0.25;
// Between a major key and its relative minor the profiles decide alone only beyond this gap;
// within it the tonal home and the minor key's raised seventh (full weight from 3 % of the
// note time) count too.
constexpr double relativeUnclearGap = 0.4, relativeHomeWorth = 0.5, raisedSeventhWorth = 0.5,
                 raisedSeventhShare = 0.03;
// Grid weight: full within 30 cents of a semitone, none halfway to the next.
constexpr double gridFullCents = 30.0, gridNoneCents = 50.0;
// Pitch smoothing (two one-pole stages) and the shortest stretch that counts as a note.
constexpr double smoothSeconds = 0.05, shortestNoteSeconds = 0.15;
// Pitches passed between two notes for longer than this are wandering, not a glide.
constexpr double longestGlideSeconds = 0.3;
// Marks further apart than this start a new note; this long a gap ends a phrase.
constexpr double breakSeconds = 0.05, phraseGapSeconds = 0.2;
// A phrase's last note may be followed by this much of other pitches (release, reverberation).
constexpr double phraseTailSeconds = 0.3;
} // namespace

void KeyDetector::reset() noexcept
{
    for (double& h : histogram)
        h = 0.0;
    totalSeconds = 0.0;
    heardSeconds = 0.0;
    holdSeconds = 0.0;
    key = KeyInfo{};

    smoothCents1 = smoothCents2 = 0.0;
    lastHeardTime = -1.0e9;
    silentSeconds = 0.0;
    noteActive = false;
    noteSemitone = 0;
    noteSeconds = noteWeight = 0.0;
    noteCounted = false;
    previousValid = false;
    previousSemitone = 0;
    previousWeight = previousEnd = 0.0;
    glideSeconds = 0.0;
    glideFromValid = false;
    glideFromSemitone = 0;
    for (int i = 0; i < 12; ++i)
        phraseEndWeight[i] = longNoteWeight[i] = leadingToneWeight[i] = 0.0;
    for (double& s : semitoneSeconds)
        s = 0.0;
    evidenceClock = 0.0;
}

void KeyDetector::hear(double cents, double timeSeconds, double seconds) noexcept
{
    if (!std::isfinite(cents) || !std::isfinite(timeSeconds) || !(seconds > 0.0) ||
        seconds > 0.1)
        return;
    cents = std::clamp(cents, -6000.0, 6000.0);

    const double since = timeSeconds - lastHeardTime;
    if (!noteActive || since > breakSeconds || since < 0.0)
    {
        // A new stretch of singing: the smoother starts on the pitch itself.
        if (noteActive)
            finishNote(since > phraseGapSeconds || since < 0.0);
        smoothCents1 = smoothCents2 = cents;
        if (since > breakSeconds || since < 0.0)
        {
            glideSeconds = 0.0; // what follows a break is an onset, not a glide
            glideFromValid = false;
        }
    }
    else
    {
        const double a = 1.0 - std::exp(-seconds / smoothSeconds);
        smoothCents1 += a * (cents - smoothCents1);
        smoothCents2 += a * (smoothCents1 - smoothCents2);
    }

    lastHeardTime = timeSeconds;
    silentSeconds = 0.0;

    const auto semitone = static_cast<int>(std::lround(smoothCents2 / 100.0));
    if (noteActive && semitone != noteSemitone)
        finishNote(false);
    if (!noteActive)
    {
        noteActive = true;
        noteSemitone = semitone;
        noteSeconds = noteWeight = 0.0;
        noteCounted = false;
    }

    const double deviation = std::fabs(smoothCents2 - 100.0 * semitone);
    const double weight =
        seconds * std::clamp((gridNoneCents - deviation) / (gridNoneCents - gridFullCents), 0.0, 1.0);
    noteSeconds += seconds;
    noteWeight += weight;
    if (noteCounted)
    {
        observe(pitchClassOf(noteSemitone), weight);
    }
    else if (noteSeconds >= shortestNoteSeconds)
    {
        // Long enough to be a note: it counts from its start, and so does the glide or scoop
        // that led into it, shared with the note the glide came from.
        noteCounted = true;
        if (glideSeconds <= longestGlideSeconds)
        {
            double carried = glideSeconds;
            if (glideFromValid)
            {
                carried *= 0.5;
                observe(pitchClassOf(glideFromSemitone), carried);
            }
            noteWeight += carried;
        }
        glideSeconds = 0.0;
        observe(pitchClassOf(noteSemitone), noteWeight);
    }
}

void KeyDetector::finishNote(bool endsPhrase) noexcept
{
    if (noteActive && noteCounted)
    {
        const double forget = std::exp(-(heardSeconds - evidenceClock) / decaySeconds);
        for (int i = 0; i < 12; ++i)
        {
            phraseEndWeight[i] *= forget;
            longNoteWeight[i] *= forget;
            leadingToneWeight[i] *= forget;
        }
        for (double& s : semitoneSeconds)
            s *= forget;
        evidenceClock = heardSeconds;

        const int pc = pitchClassOf(noteSemitone);
        longNoteWeight[pc] += noteWeight * noteWeight;
        if (previousValid && noteSemitone - previousSemitone == 1)
            leadingToneWeight[pc] += std::min(noteWeight, 1.0);
        const int bin = noteSemitone + 69 - lowestMidi;
        if (bin >= 0 && bin < semitoneBins)
            semitoneSeconds[bin] += noteWeight;

        previousValid = true;
        previousSemitone = noteSemitone;
        previousWeight = noteWeight;
        previousEnd = lastHeardTime;
        glideSeconds = 0.0;
        glideFromValid = true;
        glideFromSemitone = noteSemitone;
    }
    else if (noteActive)
    {
        glideSeconds += noteSeconds;
    }
    noteActive = false;

    // The phrase ends on the last real note, even when a release or a room's tail left a
    // short stretch of other pitches after it.
    if (endsPhrase)
    {
        if (previousValid && lastHeardTime - previousEnd < phraseTailSeconds)
            phraseEndWeight[pitchClassOf(previousSemitone)] += previousWeight;
        previousValid = false;
        glideSeconds = 0.0;
        glideFromValid = false;
    }
}

void KeyDetector::observe(int pitchClass, double seconds) noexcept
{
    const double decay = std::exp(-seconds / decaySeconds);
    for (double& h : histogram)
        h *= decay;
    totalSeconds *= decay;
    histogram[pitchClass] += seconds;
    totalSeconds += seconds;
    heardSeconds += seconds;
}

double KeyDetector::homeEvidence(int tonic, bool minor) const noexcept
{
    // The lowest notes: every semitone within a fourth of the lowest one sung for a while.
    double low[12] = {};
    int lowest = 0;
    while (lowest < semitoneBins && semitoneSeconds[lowest] < 0.15)
        ++lowest;
    for (int b = lowest; b < std::min(lowest + 6, semitoneBins); ++b)
        low[(b + lowestMidi) % 12] += semitoneSeconds[b];

    // Resolutions a semitone up into the tonic.
    double leadSum = 0.0;
    for (double v : leadingToneWeight)
        leadSum += v;
    const double lead = leadSum > 1e-9 ? leadingToneWeight[tonic] / leadSum : 0.0;

    return homeShare(phraseEndWeight, tonic, minor) +
           0.5 * homeShare(longNoteWeight, tonic, minor) + 0.5 * homeShare(low, tonic, minor) +
           0.5 * lead;
}

KeyMatch KeyDetector::chooseHome(const KeyMatch& m, const double* value) const noexcept
{
    const int winner = m.pitchClass + (m.minor ? 12 : 0);
    int chosen = winner;
    double best = value[winner] + homeWorth * homeEvidence(m.pitchClass, m.minor);
    for (int k = 0; k < 24; ++k)
    {
        // Once a key is in force only the profiles bring a new one (below); the home decides
        // among close keys for the first key alone.
        if (key.valid || k == winner || value[k] < value[winner] - unclearGap)
            continue;
        const double combined = value[k] + homeWorth * homeEvidence(k % 12, k >= 12);
        if (combined > best)
        {
            best = combined;
            chosen = k;
        }
    }

    // A major key and its relative minor share their notes, so the profiles tell them apart
    // only by which notes are sung most. Between the two, the tonal home and the raised
    // seventh of the minor key (sung at all, it marks the minor key) weigh in.
    const int majorTonic = chosen >= 12 ? (chosen + 3) % 12 : chosen;
    const int minorTonic = (majorTonic + 9) % 12;
    const double gap = value[majorTonic] - value[12 + minorTonic];
    if (std::fabs(gap) < relativeUnclearGap)
    {
        const double raised =
            totalSeconds > 0.0 ? histogram[(minorTonic + 11) % 12] / totalSeconds : 0.0;
        const double decision =
            gap + relativeHomeWorth * (homeEvidence(majorTonic, false) - homeEvidence(minorTonic, true)) -
            raisedSeventhWorth * std::min(1.0, raised / raisedSeventhShare);
        if (decision > 0.0)
            chosen = majorTonic;
        else if (decision < 0.0)
            chosen = 12 + minorTonic;
    }

    KeyMatch c = m;
    c.pitchClass = chosen % 12;
    c.minor = chosen >= 12;
    return c;
}

void KeyDetector::update(double seconds) noexcept
{
    // A note that no mark has continued for half a second ended a phrase.
    silentSeconds += seconds;
    if (noteActive && silentSeconds >= 0.5)
        finishNote(true);

    if (minimumSeconds > heardSeconds)
    {
        key.valid = false; // still learning
        return;
    }

    double value[24];
    keyScores(histogram, value);
    const KeyMatch m = chooseHome(bestOf(value), value);
    const bool confident = m.score > 0.55 && m.margin > 0.03;

    if (key.valid && key.pitchClass >= 0)
    {
        if (m.pitchClass == key.pitchClass && m.minor == key.minor)
        {
            holdSeconds = 0.0;
            return;
        }
        // Never switch to the relative major or minor of the key in force.
        const int relativeOfMatch = m.minor ? (m.pitchClass + 3) % 12 : (m.pitchClass + 9) % 12;
        if (m.minor != key.minor && relativeOfMatch == key.pitchClass)
        {
            holdSeconds = 0.0;
            return;
        }
        if (!confident)
        {
            holdSeconds = 0.0;
            return;
        }
        holdSeconds += seconds;
        if (holdSeconds > 4.0)
        {
            key = KeyInfo{m.pitchClass, m.minor, true};
            holdSeconds = 0.0;
        }
        return;
    }

    if (confident)
    {
        key = KeyInfo{m.pitchClass, m.minor, true};
        holdSeconds = 0.0;
    }
}

} // namespace quirelle
