#include "engine/EngineSettings.h"

#include <gtest/gtest.h>

#include <limits>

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

} // namespace
} // namespace quirelle
