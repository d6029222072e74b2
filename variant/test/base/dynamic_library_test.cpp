#include "base/dynamic_library.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/lapack.h"

namespace {

std::string messageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

TEST(DynamicLibrary, OpensBindsAndNamesWhatIsMissing)
{
    DynamicLibrary z("libz.so.1", "zlib1g");
    const char* (*version)() = nullptr;
    z.bind(version, "zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), zlibVersion());

    // The C library's environment as the program and the library both use
    // it (the program's own copy where it has one).
    DynamicLibrary c("libc.so.6", "libc6");
    EXPECT_EQ(c.variable("environ"), static_cast<void*>(&environ));

    const std::string noLibrary =
        messageOf([] { DynamicLibrary missing("libravelith-absent.so.7", "ravelith-absent"); });
    EXPECT_NE(noLibrary.find("libravelith-absent.so.7"), std::string::npos) << noLibrary;
    EXPECT_NE(noLibrary.find("ravelith-absent"), std::string::npos) << noLibrary;

    const std::string noSymbol = messageOf([&] { z.symbol("ravelith_absent_symbol"); });
    EXPECT_NE(noSymbol.find("ravelith_absent_symbol"), std::string::npos) << noSymbol;
    EXPECT_NE(noSymbol.find("libz.so.1"), std::string::npos) << noSymbol;
}

// The loaded LAPACK solves a small system: the table binds the right
// routines with the right argument order.
TEST(DynamicLibrary, LapackFactorisesThroughTheLoadedLibrary)
{
    // Symmetric positive definite, column-major: [[4, 2], [2, 3]].
    double a[4] = {4, 2, 2, 3};
    const int n = 2;
    int info = -1;
    lapack::dpotrf("L", &n, a, &n, &info);
    ASSERT_EQ(info, 0);
    EXPECT_DOUBLE_EQ(a[0], 2.0);            // L11 = sqrt(4)
    EXPECT_DOUBLE_EQ(a[1], 1.0);            // L21 = 2 / 2
    EXPECT_DOUBLE_EQ(a[3], std::sqrt(2.0)); // L22 = sqrt(3 - 1)

    double m[6] = {1, 0, 0, 0, 2, 0}; // 3 x 2, column-major: diag(1, 2) with a zero row
    double s[2], work[64];
    const int rows = 3, cols = 2, lwork = 64, one = 1;
    double u = 0, vt = 0;
    lapack::dgesvd("N", "N", &rows, &cols, m, &rows, s, &u, &one, &vt, &one, work, &lwork, &info);
    ASSERT_EQ(info, 0);
    EXPECT_NEAR(s[0], 2.0, 1e-12);
    EXPECT_NEAR(s[1], 1.0, 1e-12);
}

} // namespace
