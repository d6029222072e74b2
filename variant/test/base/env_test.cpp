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

// Sizes (VCF_MAX_LEN, MAX_VCF_RECORD_SIZE, VCFCACHE_*): a whole number with at
// most one unit letter; anything else is no size (the setting is refused).
TEST(EnvSetting, SizeTexts)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t bytes;
    };
    const Case cases[] = {
        {"4096", true, 4096},      {"4k", true, 4096}, {"2M", true, 2097152},
        {"1g", true, 1073741824},  {"0", true, 0},     {"1Gxyz", false, 0},
        {"12Q", false, 0},         {"-5", false, 0},   {"", false, 0},
        {" 5", false, 0},          {"k", false, 0},    {"99999999999999999999", false, 0},
        {"9000000000G", false, 0},
    };
    for (const Case& c : cases) {
        int64_t got = -1;
        EXPECT_EQ(parseSizeSetting(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
}
