// Runs a body in a child process with the Smith-Waterman capture level set
// and returns what it wrote to
// standard output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "algo/assembler/sw_engine_orig.h"
#include "support/test_util.h"

inline std::string swCaptured(const char* level, const std::function<void()>& body)
{
    const testutil::ChildRun r = testutil::runInChild([&] {
        SMITHWATERMAN::swCaptureLevel = std::atoi(level);
        std::fflush(stdout);
        dup2(2, 1);
        body();
        std::fflush(stdout);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    return r.err;
}
