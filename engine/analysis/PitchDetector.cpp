#include "PitchDetector.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{

void PitchDetector::prepare(double rate)
{
    sampleRate = rate;
    minLag = std::max(2, static_cast<int>(std::floor(rate / 1000.0)));
    maxLag = static_cast<int>(std::ceil(rate / 70.0));
    window = maxLag;
    frameLength = 2 * maxLag + 2;
    ringSize = 1;
    while (ringSize < 2 * frameLength)
        ringSize *= 2;
    ringWriteCount = 0;
    ringFill = 0;
    ring.assign(static_cast<size_t>(ringSize), 0.0f);
    frame.assign(static_cast<size_t>(frameLength), 0.0f);
    difference.assign(static_cast<size_t>(maxLag + 2), 0.0f);
    cmnd.assign(static_cast<size_t>(maxLag + 2), 1.0f);
    slidingDifference.prepare(window, maxLag);
}

void PitchDetector::write(float sample) noexcept
{
    ring[static_cast<size_t>(ringWriteCount & (ringSize - 1))] = sample;
    ++ringWriteCount;
    if (ringFill < frameLength)
        ++ringFill;
}

double PitchDetector::dipBottom(int lag) const noexcept
{
    // Vertex of the parabola through the lag and its two neighbours, when it lies between them.
    const double m = cmnd[static_cast<size_t>(lag)];
    if (lag < 2 || lag + 1 > maxLag)
        return m;
    const double a = cmnd[static_cast<size_t>(lag - 1)], c = cmnd[static_cast<size_t>(lag + 1)];
    const double den = a - 2.0 * m + c;
    if (den <= 1e-12)
        return m;
    const double delta = 0.5 * (a - c) / den;
    if (std::fabs(delta) >= 1.0)
        return m;
    return std::max(0.0, m - 0.25 * (a - c) * delta);
}

bool PitchDetector::lowerOctaveConfirmed(float candidateDip, float previousDip) noexcept
{
    // A waveform that repeats every period also repeats every two, so a good dip at the
    // previous, longer lag says little by itself: the previous octave is kept only where the
    // frame repeats clearly better there than at the candidate, as a voice whose second
    // harmonic outweighs its fundamental does. Otherwise the pitch rises, as it must when the
    // detector settled an octave low on a note whose predecessor still rang in the room.
    // When both lags repeat almost perfectly nothing tells the octaves apart and the previous
    // pitch stands.
    return previousDip < 0.5f * candidateDip + 0.005f;
}

void PitchDetector::copyNewestFrame() noexcept
{
    const auto first = static_cast<int>((ringWriteCount - frameLength) & (ringSize - 1));
    const int head = std::min(frameLength, ringSize - first);
    std::copy_n(ring.begin() + first, head, frame.begin());
    std::copy_n(ring.begin(), frameLength - head, frame.begin() + head);
}

PitchEstimate PitchDetector::analyse(float hintHz) noexcept
{
    PitchEstimate result; // {0 Hz, aperiodicity 1, level 0}: nothing found
    if (ringFill < frameLength)
        return result;

    // Linear copy of the newest frame, oldest first (at most two runs of the ring); the level
    // is the RMS of the window the difference function integrates over.
    copyNewestFrame();
    const int w = window;
    double energy = 0.0;
    for (int j = 0; j < w; ++j)
        energy += static_cast<double>(frame[static_cast<size_t>(j)]) *
                  static_cast<double>(frame[static_cast<size_t>(j)]);
    result.level = static_cast<float>(std::sqrt(energy / w));
    if (result.level < 1e-6f)
        return result;

    float* d = difference.data();
    float* dn = cmnd.data();

    // Squared-difference function d(tau) over a window of W samples; the frame starts at
    // stream sample ringWriteCount - frameLength, and what it shares with the frames before
    // is not worked out again.
    slidingDifference.compute(frame.data(), ringWriteCount - frameLength, d);

    // Cumulative mean normalised difference d'(tau) = tau d(tau) / sum of d(1..tau): it starts
    // at 1 and dips towards 0 at multiples of the period, without the bias towards lag 0.
    dn[0] = 1.0f;
    double running = 0.0;
    for (int tau = 1; tau <= maxLag; ++tau)
    {
        running += d[tau];
        dn[tau] = running > 0.0 ? static_cast<float>(tau * static_cast<double>(d[tau]) / running)
                                : 1.0f;
    }

    // First dip below the absolute threshold, followed down to its bottom.
    int b = -1;
    for (int tau = minLag; tau < maxLag; ++tau)
    {
        if (dn[tau] < threshold)
        {
            while (tau + 1 < maxLag && dn[tau + 1] < dn[tau])
                ++tau;
            b = tau;
            break;
        }
    }

    // Nothing below the threshold: the deepest dip, with its higher aperiodicity.
    if (b < 0)
    {
        double best = 10.0;
        for (int tau = minLag; tau < maxLag; ++tau)
        {
            if (dn[tau] < best)
            {
                best = dn[tau];
                b = tau;
            }
        }
        if (b < 0)
            return result;
    }

    // The deepest point of d' within two lags of a centre (the centre on a tie).
    const auto deepestNear = [dn](int centre)
    {
        int at = centre;
        for (int tau = centre - 2; tau <= centre + 2; ++tau)
            if (dn[tau] < dn[at])
                at = tau;
        return at;
    };

    // Sub-octave check: a dip at twice the lag that is far deeper than the first one means
    // the first dip was a near-repeat within a longer period, not the period. Both dips are
    // compared at their interpolated bottoms: on a high, harmonic-rich voice the dips are only
    // a few lags wide, and an integer lag up to half a lag off the bottom of the first dip
    // would otherwise look shallow next to a second dip that happens to fall on an integer
    // lag, turning clean high notes into octave-low estimates.
    bool movedDown = false;
    if (2 * b + 2 <= maxLag)
    {
        const double firstDip = dipBottom(b);
        if (firstDip > 0.05)
        {
            const int bestLag = deepestNear(2 * b);
            if (firstDip * 0.3 > dipBottom(bestLag))
            {
                b = bestLag;
                movedDown = true;
            }
        }
    }

    // Two notes at once: in a room the note before still rings under a new one, and two of
    // the new note's periods can repeat better than one when the old note's strongest partial
    // happens to repeat there too. A voice whose period is a lag L is in opposite phase at one
    // and a half and two and a half of them; when the frame repeats there about as well as at
    // L, or clearly better at two and a half (both notes repeat at such a common multiple:
    // five periods of a new note a major third above, four of the old), L holds two of the
    // lead's periods. The deepest dip may also lie at that common multiple itself, with the
    // new note's two and three periods, two and three fifths of the way there, repeating
    // almost as well.
    bool movedUp = false;
    float commonDip = 1.0f;
    const auto spansTwo = [&](int lag, float longer)
    {
        const float between = dn[deepestNear((3 * lag + 1) / 2)];
        return longer < 0.15f && (longer < dn[lag] - 0.03f ||
                                  (longer < dn[lag] + 0.03f && between < dn[lag] + 0.03f));
    };
    if (!movedDown && (2 * b) / 5 / 2 - 1 > minLag)
    {
        const int shorter = deepestNear((2 * b + 2) / 5);
        if (dn[shorter] < 0.35f && dn[deepestNear((3 * b + 2) / 5)] < 0.4f &&
            spansTwo(shorter, dn[b]))
        {
            commonDip = dn[b];
            b = shorter;
            movedUp = true;
        }
    }
    if (!movedDown && 5 * b + 4 <= 2 * maxLag && b / 2 - 1 > minLag)
    {
        const float longer = dn[deepestNear((5 * b + 1) / 2)];
        if (spansTwo(b, longer))
        {
            commonDip = std::min(commonDip, longer);
            b = deepestNear((b + 1) / 2);
            movedUp = true;
        }
    }

    // Octave jumps against the pitch accepted last: when the candidate sits about an octave
    // above or below it and the previous lag still holds a good dip, stay on the previous
    // octave. Not when this frame has just shown itself to repeat at twice the lag: a note
    // whose second harmonic sits on the first formant is often first caught an octave high
    // while its attack is still rising, and the previous pitch would then hold that octave
    // for the whole note. An octave above the previous pitch, the previous lag must also
    // repeat clearly better than the candidate (lowerOctaveConfirmed).
    if (hintHz > 0.0f && !movedDown && !movedUp)
    {
        const double hintLag = sampleRate / static_cast<double>(hintHz);
        const double r = b / hintLag;
        if (std::fabs(r - 0.5) < 0.06 || std::fabs(r - 2.0) < 0.2)
        {
            const int centre = static_cast<int>(std::lround(hintLag));
            double best = 10.0;
            int bestLag = -1;
            for (int tau = centre - 2; tau <= centre + 2; ++tau)
            {
                if (tau < minLag || tau >= maxLag)
                    continue;
                if (dn[tau] < best)
                {
                    best = dn[tau];
                    bestLag = tau;
                }
            }
            if (bestLag >= 0 && std::max(dn[b] + 0.1f, 0.2f) > best &&
                (r > 1.0 || lowerOctaveConfirmed(dn[b], best)))
                b = bestLag;
        }
    }

    // Parabolic interpolation of the dip for a lag finer than one sample.
    double t = b;
    if (b > 1 && b + 1 <= maxLag)
    {
        const double a = dn[b - 1], m = dn[b], c = dn[b + 1];
        const double den = a - 2.0 * m + c;
        if (std::fabs(den) > 1e-12)
        {
            const double delta = 0.5 * (a - c) / den;
            if (std::fabs(delta) < 1.0)
                t = b + delta;
        }
    }

    result.frequency = static_cast<float>(sampleRate / t);
    // Moved up to the lead's own period, the frame still repeats as well as at the common
    // multiple.
    result.aperiodicity = movedUp ? std::min(dn[b], commonDip) : dn[b];
    return result;
}

} // namespace quirelle
