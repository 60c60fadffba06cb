#include "HarmonyPlanner.h"

#include "../HarmonyEngine.h"
#include "PitchMark.h"

namespace quirelle
{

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

void HarmonyPlanner::labelMark(HarmonyEngine&, PitchMark&) noexcept {}

int chooseInterval(int, int, const KeyInfo&, const KeyInfo&, bool& noHarmony) noexcept
{
    noHarmony = true;
    return 0;
}

int scaleStep(int, int, const KeyInfo&) noexcept { return 0; }

void HarmonyVoice::refreshInterval(const PitchMark&) noexcept {}
void HarmonyVoice::newPhrase(double lag) noexcept { lagSamples = lag; }
double HarmonyVoice::grainPeriod(const PitchMark&) noexcept { return lastPeriod; }

} // namespace quirelle
