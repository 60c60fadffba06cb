#include "engine/EngineSettings.h"
#include "engine/ParameterValues.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace quirelle
{
namespace
{

TEST(EngineSettings, DefaultsAreTheParameterDefaultsInEngineUnits)
{
    const EngineSettings s;
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.singers, 3);
    EXPECT_EQ(s.voicing, 0);
    EXPECT_EQ(s.blendDb, -8.0f);
    EXPECT_EQ(s.width, 0.7f);
    EXPECT_EQ(s.character, 0.5f);
    EXPECT_EQ(s.humanize, 0.5f);
    EXPECT_EQ(s.tuning, 0);
    EXPECT_EQ(s.key, -1);
}

TEST(EngineSettings, ChangeTest)
{
    const EngineSettings base;
    EXPECT_TRUE(sameSettings(base, base));

    // Integers and the switch must match exactly.
    for (auto change : {+[](EngineSettings& s) { s.on = false; },
                        +[](EngineSettings& s) { s.singers = 2; },
                        +[](EngineSettings& s) { s.voicing = 3; },
                        +[](EngineSettings& s) { s.tuning = 2; },
                        +[](EngineSettings& s) { s.key = 0; }})
    {
        EngineSettings other = base;
        change(other);
        EXPECT_FALSE(sameSettings(base, other));
    }

    // Floats: strictly closer than 1e-6 counts as equal.
    EngineSettings close = base;
    close.width = base.width + 4.0e-7f;
    EXPECT_TRUE(sameSettings(base, close));

    EngineSettings step = base;
    step.blendDb = -7.9f; // one 0.1 dB step
    EXPECT_FALSE(sameSettings(base, step));

    // A difference of exactly 1e-6 (in single precision) differs.
    EngineSettings a, b;
    a.humanize = 0.0f;
    b.humanize = 1.0e-6f;
    EXPECT_FALSE(sameSettings(a, b));
    b.humanize = std::nextafter(1.0e-6f, 0.0f);
    EXPECT_TRUE(sameSettings(a, b));

    // NaN on either side differs, even from itself.
    EngineSettings nan = base;
    nan.character = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(sameSettings(base, nan));
    EXPECT_FALSE(sameSettings(nan, base));
    EXPECT_FALSE(sameSettings(nan, nan));
}

TEST(EngineSettings, ClampKeepsEveryFieldInRangeAndFinite)
{
    const EngineSettings defaults;
    EXPECT_TRUE(sameSettings(clampSettings(defaults), defaults));

    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float in, blendDb, unit; // unit: what width, character and humanize become
    };
    for (const Case c : {Case{nan, -8.0f, -1.0f}, Case{inf, -8.0f, -1.0f},
                         Case{-inf, -8.0f, -1.0f}, Case{1.0e30f, 6.0f, 1.0f},
                         Case{-1.0e30f, -30.0f, 0.0f}, Case{0.25f, 0.25f, 0.25f}})
    {
        EngineSettings s;
        s.blendDb = s.width = s.character = s.humanize = c.in;
        const EngineSettings r = clampSettings(s);
        EXPECT_EQ(r.blendDb, c.blendDb) << c.in;
        // -1 stands for "the field's own default".
        EXPECT_EQ(r.width, c.unit < 0.0f ? defaults.width : c.unit) << c.in;
        EXPECT_EQ(r.character, c.unit < 0.0f ? defaults.character : c.unit) << c.in;
        EXPECT_EQ(r.humanize, c.unit < 0.0f ? defaults.humanize : c.unit) << c.in;
    }

    struct Integers
    {
        int singers, voicing, tuning, key;
    };
    const Integers low{-5, -1, -1, -2}, high{4, 4, 3, 24};
    const Integers lowOut{1, 0, 0, -1}, highOut{3, 3, 0, -1};
    for (const auto& [in, out] : {std::pair{low, lowOut}, std::pair{high, highOut}})
    {
        EngineSettings s;
        s.singers = in.singers;
        s.voicing = in.voicing;
        s.tuning = in.tuning;
        s.key = in.key;
        const EngineSettings r = clampSettings(s);
        EXPECT_EQ(r.singers, out.singers);
        EXPECT_EQ(r.voicing, out.voicing);
        EXPECT_EQ(r.tuning, out.tuning);
        EXPECT_EQ(r.key, out.key);
    }
    EngineSettings off;
    off.on = false;
    off.key = 23;
    off.tuning = 2;
    EXPECT_TRUE(sameSettings(clampSettings(off), off));
}

TEST(ParameterValues, ControlValuesBecomeLegalParameterValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        ParameterRange range;
        float in, out;
    };
    const Case cases[] = {
        {ParameterRanges::blend, -8.0f, -8.0f},     // on the grid
        {ParameterRanges::blend, -3.37f, -3.4f},    // to the nearest 0.1 dB
        {ParameterRanges::blend, -3.35f, -3.3f},    // halves up
        {ParameterRanges::blend, 7.0f, 6.0f},       // clamped
        {ParameterRanges::blend, -inf, -30.0f},
        {ParameterRanges::blend, nan, -8.0f},       // not a number: the default
        {ParameterRanges::width, 70.4f, 70.0f},
        {ParameterRanges::width, inf, 100.0f},
        {ParameterRanges::width, 1.0e30f, 100.0f},
        {ParameterRanges::singers, -5.0f, 1.0f},
        {ParameterRanges::singers, 2.5f, 3.0f},
        {ParameterRanges::key, 99.0f, 24.0f},
        {ParameterRanges::key, nan, 0.0f},
        {ParameterRanges::on, 0.4f, 0.0f},
        {ParameterRanges::on, nan, 1.0f},
    };
    // The grid is counted from the minimum in single precision, as the processor's parameters
    // count it, so a grid value may lie an ulp off the decimal.
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(legalParameterValue(c.in, c.range), c.out) << c.in;

    // Legal values map to the engine's snapshot as the processor maps its parameters.
    const EngineSettings s = settingsFromValues(1.0f, 2.0f, 3.0f, -3.4f, 40.0f, 30.0f, 80.0f,
                                                2.0f, 10.0f);
    EXPECT_EQ(s.singers, 2);
    EXPECT_EQ(s.voicing, 3);
    EXPECT_EQ(s.width, 0.4f);
    EXPECT_EQ(s.key, 9);
}

} // namespace
} // namespace quirelle
