#include "PitchMarkTracker.h"

#include "../HarmonyEngine.h"
#include "HarmonyPlanner.h"

#include <algorithm>

namespace quirelle
{

float confidenceFromCorrelation(double c) noexcept
{
    return static_cast<float>(std::clamp((c - 0.5) / 0.3, 0.0, 1.0));
}

void PitchMarkTracker::prepare(HarmonyEngine& engine)
{
    engine.marks.assign(markRingSize, PitchMark{});
    engine.markCount = 0;
}

void PitchMarkTracker::reset(HarmonyEngine& engine) noexcept
{
    const double sr = engine.sampleRate;
    engine.markCount = 0;
    engine.tracking = false;
    engine.hasMark = false;
    engine.lastMarkPosition = -1.0e9;
    engine.lastMarkPeriod = sr / 150.0;
    engine.segmentCounter = 0;
    engine.marksInSegment = 0;
    engine.nextToRecheck = 0;
    engine.pitchFloorHz = 110.0;
    // What appendMark would derive from a 110 Hz floor: 25.6 ms of lag at any rate.
    engine.maxPeriodSamples = sr / 93.5;
    engine.lagSamples = 2.3 * sr / 93.5 + 0.001 * sr;
}

void PitchMarkTracker::step(HarmonyEngine&) noexcept {}
void PitchMarkTracker::recheckMarks(HarmonyEngine&) noexcept {}
bool PitchMarkTracker::startSegment(HarmonyEngine&, double) noexcept { return false; }
double PitchMarkTracker::refineMark(const HarmonyEngine&, double, double expected, double,
                                    double& correlation) noexcept
{
    correlation = 0.0;
    return expected;
}
void PitchMarkTracker::appendMark(HarmonyEngine&, double, double, float) noexcept {}
double PitchMarkTracker::periodicity(const HarmonyEngine&, double, double, double) noexcept
{
    return 0.0;
}

} // namespace quirelle
