#include "KeyDetector.h"

#include <cmath>

namespace quirelle
{

const double majorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
const double minorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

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

KeyMatch matchKey(const double* chroma) noexcept
{
    double value[24];
    for (int tonic = 0; tonic < 12; ++tonic)
    {
        double major[12], minor[12];
        for (int j = 0; j < 12; ++j)
        {
            major[j] = majorProfile[(j - tonic + 12) % 12];
            minor[j] = minorProfile[(j - tonic + 12) % 12];
        }
        value[tonic] = correlation(chroma, major);
        value[12 + tonic] = correlation(chroma, minor);
    }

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

void KeyDetector::reset() noexcept
{
    for (double& h : histogram)
        h = 0.0;
    totalSeconds = 0.0;
    holdSeconds = 0.0;
    key = KeyInfo{};
}

void KeyDetector::observe(int pitchClass, double seconds) noexcept
{
    const double decay = std::exp(-seconds / decaySeconds);
    for (double& h : histogram)
        h *= decay;
    totalSeconds *= decay;
    histogram[pitchClass] += seconds;
    totalSeconds += seconds;
}

void KeyDetector::update(double seconds) noexcept
{
    if (minimumSeconds > totalSeconds)
    {
        key.valid = false; // still learning
        return;
    }

    const KeyMatch m = matchKey(histogram);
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
