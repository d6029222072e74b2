#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

void put(const char* name, const char* value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

} // namespace

TEST(EnvSetting, PrefixedNameFirstThenTheOldName)
{
    struct Case {
        const char* prefixed; // value of RAVELITH_RV_ENV_PROBE, null: unset
        const char* old;      // value of rv_env_probe, null: unset
        bool passOld;         // the caller names the old spelling
        const char* want;     // null: not set
    };
    const Case cases[] = {
        {nullptr, nullptr, true, nullptr},
        {nullptr, "7", true, "7"},
        {"9", nullptr, true, "9"},
        {"9", "7", true, "9"},
        {"", "7", true, ""}, // set to nothing is still set
        {nullptr, "7", false, nullptr},
        {"9", "7", false, "9"},
    };
    for (const Case& c : cases) {
        put("RAVELITH_RV_ENV_PROBE", c.prefixed);
        put("rv_env_probe", c.old);
        const char* got = envSetting("RV_ENV_PROBE", c.passOld ? "rv_env_probe" : nullptr);
        const std::string label = std::string(c.prefixed ? c.prefixed : "-") + "/" + (c.old ? c.old : "-");
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << label;
        else
            EXPECT_STREQ(got, c.want) << label;
    }
    unsetenv("RAVELITH_RV_ENV_PROBE");
    unsetenv("rv_env_probe");
}
