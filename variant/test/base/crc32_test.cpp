#include "base/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

namespace {

bool probeNo() { return false; }

std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

uint32_t zlibCrc(uint32_t crc, const uint8_t* p, size_t n) { return uint32_t(crc32_z(crc, p, n)); }

// The built-in probe (true) or one that denies the folding path (false).
// With the built-in probe the dispatcher must choose what this processor
// can run: the folding path where it has the instructions, the library
// path elsewhere, so the checks below hold on any machine.
class Crc32Paths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { crc32detail::setProcessorProbe(GetParam() ? nullptr : probeNo); }
    void TearDown() override { crc32detail::setProcessorProbe(nullptr); }
    crc32detail::CRCFunction expected() const
    {
        return GetParam() && crc32detail::processorHasFolding() ? crc32detail::crc32Folding : crc32detail::crc32Library;
    }
};

} // namespace

TEST_P(Crc32Paths, DispatchChoosesThePathTheProbeAllows)
{
    static const char digits[] = "123456789";
    EXPECT_EQ(crc32Fast(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32detail::chosenFunction(), expected());
}

TEST_P(Crc32Paths, ZeroLengthReturnsStartWithoutDispatch)
{
    EXPECT_EQ(crc32Fast(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32Fast(0xdeadbeefu, "x", 0), 0xdeadbeefu);
    EXPECT_EQ(crc32detail::chosenFunction(), nullptr);
}

TEST_P(Crc32Paths, MatchesZlibOverLengthsAlignmentsAndSplits)
{
    auto data = randomBytes(70000 + 16, 7);
    for (size_t align = 0; align < 16; ++align) {
        for (size_t len = 1; len <= 200; ++len) {
            const uint8_t* p = data.data() + align;
            ASSERT_EQ(crc32Fast(0, p, len), zlibCrc(0, p, len)) << "align " << align << " len " << len;
        }
    }
    // Block-sized inputs, and one checksum in two calls equals one call.
    for (size_t len : {255u, 256u, 1000u, 4095u, 65280u, 65536u, 70000u}) {
        const uint8_t* p = data.data() + (len % 7);
        uint32_t whole = zlibCrc(0, p, len);
        EXPECT_EQ(crc32Fast(0, p, len), whole) << len;
        size_t cut = len / 3;
        EXPECT_EQ(crc32Fast(crc32Fast(0, p, cut), p + cut, len - cut), whole) << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Crc32, Crc32Paths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Processor" : "Library"; });

TEST(Crc32Fast, ConcurrentFirstCallsAgree)
{
    crc32detail::setProcessorProbe(nullptr);
    auto data = randomBytes(100000, 3);
    uint32_t want = zlibCrc(0, data.data(), data.size());
    std::vector<uint32_t> got(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = crc32Fast(0, data.data(), data.size()); });
    for (auto& t : ts) t.join();
    for (uint32_t g : got) EXPECT_EQ(g, want);
}
