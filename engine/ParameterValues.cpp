/*
 * Cleans up raw parameter numbers and packs nine of them into an engine snapshot, which does not
 * itself apply the range snapping.
 */
#include "ParameterValues.h"

#include <algorithm>
#include <cmath>

namespace quirelle
{

float legalParameterValue(float value, const ParameterRange& range) noexcept
{
    if (std::isnan(value))
        return range.defaultValue;
    float v = value;
    // For blend, -8.04 is 219.6 steps above -30, so it becomes step 220, or -8.0. Infinities skip
    // this and take an end of the range below.
    if (range.step > 0.0f && std::isfinite(v))
        v = range.minimum + range.step * std::floor((v - range.minimum) / range.step + 0.5f);
    if (v <= range.minimum)
        return range.minimum;
    return v >= range.maximum ? range.maximum : v;
}

int roundParameter(float value) noexcept
{
    // The float literal rounds to 2147483648, so the largest value passed on is 2147483520, which
    // fits an int.
    if (!(std::fabs(value) < 2147483647.0f)) // NaN, infinities and values beyond int
        return 0;
    return static_cast<int>(std::lround(value));
}

EngineSettings settingsFromValues(float on, float singers, float voicing, float blend,
                                  float width, float character, float humanize, float tuning,
                                  float key) noexcept
{
    EngineSettings s;
    s.on = on > 0.5f;
    // A NaN rounds to 0 and so becomes one singer.
    s.singers = std::clamp(roundParameter(singers), 1, 3);
    s.voicing = roundParameter(voicing);
    s.blendDb = blend;
    s.width = width / 100.0f;
    s.character = character / 100.0f;
    s.humanize = humanize / 100.0f;
    s.tuning = roundParameter(tuning);
    // Choice 0 becomes -1, and choices 1 to 24 become 0 to 23.
    s.key = roundParameter(key) - 1;
    return s;
}

} // namespace quirelle
