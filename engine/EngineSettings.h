#pragma once

#include <algorithm>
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

/** The record with every field in its range, whatever a front end hands over: integers and
    floats clamped to their ranges, a float that is not finite replaced by its default, a
    `tuning` outside 0..2 taken as "Auto" (0) and a `key` outside -1..23 as automatic (-1). */
inline EngineSettings clampSettings(const EngineSettings& s) noexcept
{
    const EngineSettings defaults;
    const auto clampFloat = [](float v, float low, float high, float fallback)
    { return std::isfinite(v) ? std::clamp(v, low, high) : fallback; };

    EngineSettings r;
    r.on = s.on;
    r.singers = std::clamp(s.singers, 1, 3);
    r.voicing = std::clamp(s.voicing, 0, 3);
    r.blendDb = clampFloat(s.blendDb, -30.0f, 6.0f, defaults.blendDb);
    r.width = clampFloat(s.width, 0.0f, 1.0f, defaults.width);
    r.character = clampFloat(s.character, 0.0f, 1.0f, defaults.character);
    r.humanize = clampFloat(s.humanize, 0.0f, 1.0f, defaults.humanize);
    r.tuning = s.tuning >= 0 && s.tuning <= 2 ? s.tuning : defaults.tuning;
    r.key = s.key >= -1 && s.key <= 23 ? s.key : defaults.key;
    return r;
}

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
