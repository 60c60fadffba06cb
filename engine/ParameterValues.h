#pragma once

#include "EngineSettings.h"

namespace quirelle
{

/** The range of one parameter in its own units, as a host's control shows it. `step` is the
    spacing of legal values (0 for none); `defaultValue` stands in for a value that is not a
    number. */
struct ParameterRange
{
    float minimum;
    float maximum;
    float step;
    float defaultValue;
};

/** The nine parameters' ranges, in the order the host lists them. The whole-number ones (the
    switch, the integer and the choices) have step 1 and count choices by index. */
namespace ParameterRanges
{
inline constexpr ParameterRange on{0.0f, 1.0f, 1.0f, 1.0f};
inline constexpr ParameterRange singers{1.0f, 3.0f, 1.0f, 3.0f};
inline constexpr ParameterRange voicing{0.0f, 3.0f, 1.0f, 0.0f};
inline constexpr ParameterRange blend{-30.0f, 6.0f, 0.1f, -8.0f};
inline constexpr ParameterRange width{0.0f, 100.0f, 1.0f, 70.0f};
inline constexpr ParameterRange character{0.0f, 100.0f, 1.0f, 50.0f};
inline constexpr ParameterRange humanize{0.0f, 100.0f, 1.0f, 50.0f};
inline constexpr ParameterRange tuning{0.0f, 2.0f, 1.0f, 0.0f};
inline constexpr ParameterRange key{0.0f, 24.0f, 1.0f, 0.0f};
} // namespace ParameterRanges

/** `value` made legal for `range`: a value that is not a number becomes the default, any
    other is snapped to the nearest step counted from the minimum (halves up) and clamped to
    the range, the way the framework's parameters store a value a host hands them. */
float legalParameterValue(float value, const ParameterRange& range) noexcept;

/** Nearest integer, halves away from zero; NaN or a value outside the int range gives 0. */
int roundParameter(float value) noexcept;

/** The engine snapshot for nine live values in parameter units, in table order. */
EngineSettings settingsFromValues(float on, float singers, float voicing, float blend,
                                  float width, float character, float humanize, float tuning,
                                  float key) noexcept;

} // namespace quirelle
