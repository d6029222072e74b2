#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

TEST(FormatError, PrefixesAndFormats)
{
    std::string m = format_error("Failed to open file %s: %s\n", "/x/y.bam", "No such file");
    EXPECT_EQ(m, "Error: Failed to open file /x/y.bam: No such file\n");
    EXPECT_EQ(std::string(format_error("100%% done")), "Error: 100% done");
}

TEST(FormatError, ExceptionsCarryMessage)
{
    try {
        throw InvalidArgument(format_error("%s: Missing reference", "Algo"));
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error: Algo: Missing reference");
    }
}
