#pragma once

#include <cmath>

namespace quirelle
{

/** The nine parameters in engine units: one plain snapshot, taken once per audio block.
    The defaults are the parameters' defaults. */
struct EngineSettings
{
    bool on = true;
    int singers = 3;         // 1..3 harmony voices
    int voicing = 0;         // 0 Classic, 1 High Stack, 2 Low Stack, 3 Doubles
    float blendDb = -8.0f;   // level of each voice, dB
    float width = 0.7f;      // 0..1 stereo spread
    float character = 0.5f;  // 0..1 formant character
    float humanize = 0.5f;   // 0..1
    int tuning = 0;          // 0 Auto, 1 Follow Singer, 2 Lock to Grid
    int key = -1;            // -1 automatic, 0..11 major on that tonic, 12..23 minor on key - 12
};

/** The change test: integers must match, floats must lie strictly closer than 1e-6.
    A NaN on either side makes the snapshots differ, so the engine hears about it. */
inline bool sameSettings(const EngineSettings& a, const EngineSettings& b) noexcept
{
    auto close = [](float x, float y) { return std::fabs(x - y) < 1.0e-6f; };
    return a.on == b.on && a.singers == b.singers && a.voicing == b.voicing
           && a.tuning == b.tuning && a.key == b.key && close(a.blendDb, b.blendDb)
           && close(a.width, b.width) && close(a.character, b.character)
           && close(a.humanize, b.humanize);
}

inline bool operator==(const EngineSettings& a, const EngineSettings& b) noexcept
{
    return sameSettings(a, b);
}
inline bool operator!=(const EngineSettings& a, const EngineSettings& b) noexcept
{
    return !sameSettings(a, b);
}

} // namespace quirelle
