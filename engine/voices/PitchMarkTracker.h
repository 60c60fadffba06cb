#pragma once

#include <cstdint>

namespace quirelle
{

class HarmonyEngine;
struct SlidingComparison;

/** Places one analysis mark per lead period while the lead is voiced, each at the same point
    of the waveform, with the local period, a confidence and a grain weight. Marks are found by
    normalised cross-correlation of the low-passed lead against the waveform one period
    earlier, biased towards the main peaks. Also keeps a slowly rising floor of the lead's
    pitch, from which come the longest period the voices handle and their lag behind the
    input.

    The tracker's state lives in the engine record; these are operations over it, all on the
    audio thread, none allocating except prepare(). */
struct PitchMarkTracker
{
    static void prepare(HarmonyEngine& engine);
    static void reset(HarmonyEngine& engine) noexcept;
    static void step(HarmonyEngine& engine) noexcept;

    static void recheckMarks(HarmonyEngine& engine) noexcept;
    static bool startSegment(HarmonyEngine& engine, double period) noexcept;
    static double refineMark(const HarmonyEngine& engine, double reference, double expected,
                             double period, double& correlation) noexcept;
    static void appendMark(HarmonyEngine& engine, double position, double period,
                           float confidence) noexcept;
    static double periodicity(const HarmonyEngine& engine, double a, double b,
                              double period) noexcept;
    /** periodicity for a caller that asks on consecutive samples: when both windows are those
        of the last call moved on by one sample, their sums are updated rather than taken
        again (within rounding of the sums taken in full). */
    static double slidingPeriodicity(const HarmonyEngine& engine, SlidingComparison& sums,
                                     double a, double b, double period) noexcept;

    /** refineMark scoring every candidate in full, where refineMark leaves aside those that
        provably cannot win: the two agree to the bit. */
    static double refineMarkInFull(const HarmonyEngine& engine, double reference,
                                   double expected, double period, double& correlation) noexcept;

    /** The same searches reading the ring sample by sample: the form the fast ones are checked
        against, and what serves periods too long for the scratch. */
    static double refineMarkFromRing(const HarmonyEngine& engine, double reference,
                                     double expected, double period, double& correlation) noexcept;
    static double periodicityFromRing(const HarmonyEngine& engine, double a, double b,
                                      double period) noexcept;

    /** True when the detector's period lies about a multiple away from the marks' own period
        and the lead repeats at the detector's period: the segment is on the wrong octave. */
    static bool onWrongMultiple(const HarmonyEngine& engine, double period) noexcept;

    /** True when the lead repeats at half the marks' period as well as the marks' period and
        its double predict for the lead's period. */
    static bool repeatsWithinMarkPeriod(const HarmonyEngine& engine, double period) noexcept;

    /** True when the previous segment, which followed about twice `period`, ended just now. */
    static bool justLeftTwicePeriod(const HarmonyEngine& engine, double period) noexcept;

    /** The period a new segment starts with: the detector's, or twice it when the newest
        waveform repeats clearly better there. */
    static double segmentPeriod(const HarmonyEngine& engine, double period) noexcept;

private:
    static double searchSpan(const HarmonyEngine& engine, double reference, double expected,
                             double period, double& correlation, bool prune) noexcept;
};

/** Maps a correlation to a confidence: 0.5 and below give 0, 0.8 and above give 1. */
float confidenceFromCorrelation(double correlation) noexcept;

} // namespace quirelle
