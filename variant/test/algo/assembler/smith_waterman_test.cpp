/*
 * Tests the Smith-Waterman front end, starting with how SWEngine::create picks an engine from the
 * swimpl environment variable and a replaceable CPUID function. It also covers how the driver
 * program rejects a bad setting before any run, the start-up tables and default scores, and
 * alphabet folding. Further tests check the reference engine's results under each overhang
 * strategy, per-thread engines and when they are freed, and the capture output. Tests that change
 * swimpl or the CPUID function restore them, so later tests see the real processor and an unset
 * variable. Child processes keep driver runs and capture levels apart from the test process.
 */
#include "algo/assembler/smith_waterman.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "algo/assembler/sw_engine_base.h"
#include "algo/assembler/sw_engine_orig.h"
#include "base/error.h"
#include "algo/assembler/sw_capture_util.h"
#include "support/test_util.h"

using namespace SMITHWATERMAN;

namespace {

// Processors for the engine choice: SSE4.1 and SSSE3, SSE4.1 alone, neither,
// and one whose CPUID reports no leaf 1.
unsigned fakeEcx = 0;
unsigned fakeMaxLeaf = 1;
// Leaf 0 reports fakeMaxLeaf in the first register and leaf 1 reports fakeEcx in the third; every
// other register and leaf reads 0.
void fakeCpuid(unsigned leaf, unsigned regs[4])
{
    regs[0] = leaf == 0 ? fakeMaxLeaf : 0;
    regs[1] = 0;
    regs[2] = leaf == 1 ? fakeEcx : 0;
    regs[3] = 0;
}
// These are the CPUID leaf 1 ECX feature bits for SSE4.1 (bit 19) and SSSE3 (bit 9).
constexpr unsigned kSse41 = 1u << 19, kSsse3 = 1u << 9;

class EngineChoiceTest : public ::testing::Test {
protected:
    // Restores the real CPUID and clears swimpl so that no later test inherits the fake processor
    // or a setting.
    void TearDown() override
    {
        setCpuidFunction(nullptr);
        unsetenv("swimpl");
    }
    void cpu(unsigned ecx, unsigned maxLeaf = 1)
    {
        fakeEcx = ecx;
        fakeMaxLeaf = maxLeaf;
        setCpuidFunction(&fakeCpuid);
    }
    // typeid of the dereferenced engine gives its dynamic type, so the name identifies which
    // derived engine create built.
    static std::string made(const char* swimpl)
    {
        if (swimpl != nullptr)
            setenv("swimpl", swimpl, 1);
        else
            unsetenv("swimpl");
        // create reads swimpl and the CPUID at each call, which is why every case sets both first.
        SWEngine* e = SWEngine::create();
        const std::string name = typeid(*e).name();
        delete e;
        return name;
    }
};

template <class T>
std::string nameOf()
{
    return typeid(T).name();
}

TEST_F(EngineChoiceTest, ChosenBySwimplOrProcessor)
{
    struct Case {
        unsigned ecx, maxLeaf;
        const char* swimpl;
        std::string engine;
    };
    // An SSE4 engine is chosen only when both bits are set and leaf 1 can be queried; otherwise
    // the same family's SSE2 engine is used.
    const Case cases[] = {
        {kSse41 | kSsse3, 1, nullptr, nameOf<SWEngineARSSE4>()},
        {kSse41, 1, nullptr, nameOf<SWEngineARSSE2>()}, // SSE4.1 without SSSE3
        {kSsse3, 1, nullptr, nameOf<SWEngineARSSE2>()},
        {kSse41 | kSsse3, 0, nullptr, nameOf<SWEngineARSSE2>()}, // no leaf 1 to ask
        {0, 1, "orig", nameOf<SWEngineOrig>()},
        {kSse41 | kSsse3, 1, "orig", nameOf<SWEngineOrig>()},
        {0, 1, "base-ra", nameOf<SWEngineRA>()},
        {0, 1, "base-ar", nameOf<SWEngineAR>()},
        {0, 1, "sse2-ra", nameOf<SWEngineRASSE2>()},
        {0, 1, "sse2-ar", nameOf<SWEngineARSSE2>()},
        {kSse41 | kSsse3, 1, "sse4-ra", nameOf<SWEngineRASSE4>()},
        {kSse41 | kSsse3, 1, "sse4-ar", nameOf<SWEngineARSSE4>()},
        // Never an engine the processor cannot run: the SSE2 one of the family.
        {kSse41, 1, "sse4-ra", nameOf<SWEngineRASSE2>()},
        {0, 1, "sse4-ar", nameOf<SWEngineARSSE2>()},
    };
    for (const Case& c : cases) {
        cpu(c.ecx, c.maxLeaf);
        EXPECT_EQ(made(c.swimpl), c.engine) << (c.swimpl ? c.swimpl : "(unset)") << " ecx " << c.ecx;
    }
}

TEST_F(EngineChoiceTest, UnknownNamesAreErrors)
{
    cpu(kSse41 | kSsse3);
    // Names must match exactly in case and spacing; an empty value is an error, unlike an unset
    // variable, and "base" alone names no engine.
    for (const char* bad : {"ORIG", "orig ", "sse3-ar", "", "base"}) {
        setenv("swimpl", bad, 1);
        try {
            delete SWEngine::create();
            ADD_FAILURE() << "no error for '" << bad << "'";
        } catch (const InvalidArgument& e) {
            // The message quotes the setting as swimpl=value.
            EXPECT_NE(std::string(e.what()).find(std::string("swimpl=") + bad), std::string::npos) << e.what();
        }
        EXPECT_THROW(checkEngineSetting(), InvalidArgument) << bad;
    }
    for (const char* good : kEngineNames) {
        setenv("swimpl", good, 1);
        EXPECT_NO_THROW(checkEngineSetting()) << good;
    }
    unsetenv("swimpl");
    EXPECT_NO_THROW(checkEngineSetting());
    // An explicit SSE4 engine on a processor without SSSE3 is refused at run start.
    cpu(kSse41);
    setenv("swimpl", "sse4-ar", 1);
    EXPECT_THROW(checkEngineSetting(), InvalidArgument);
    setenv("swimpl", "sse2-ar", 1);
    EXPECT_NO_THROW(checkEngineSetting());
}

TEST(SmithWatermanDriverTest, BadSwimplStopsTheRunAtStart)
{
    testutil::TempDir dir;
    // The environment carries only the bad setting and PATH, so nothing else can change the engine
    // choice.
    const std::vector<std::string> env = {"swimpl=sse5-ar", "PATH=/usr/bin:/bin"};
    const auto r = testutil::spawnProgram(RAVELITH_DRIVER, {"driver", "--algo", "ReadWriter", dir / "out.bam"}, &env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("swimpl=sse5-ar"), std::string::npos) << r.err;
    // The text "cmdline:" is absent, which shows the driver stopped before starting the run.
    EXPECT_EQ(r.err.find("cmdline:"), std::string::npos) << "the run started: " << r.err;
}

// The start-up checks of the families run in a fixed order: with both engine
// settings wrong the Smith-Waterman one is reported, and nothing else runs.
TEST(SmithWatermanDriverTest, SwimplIsCheckedBeforePhmm)
{
    testutil::TempDir dir;
    const std::vector<std::string> env = {"swimpl=sse5-ar", "phmm=vector", "PATH=/usr/bin:/bin"};
    const auto r = testutil::spawnProgram(RAVELITH_DRIVER, {"driver", "--algo", "ReadWriter", dir / "out.bam"}, &env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("swimpl=sse5-ar"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("phmm=vector"), std::string::npos) << r.err;
}

TEST(SmithWatermanTest, StartUpTables)
{
    const uint8_t a[16] = {0x24, 0x26, 0x25, 0x25, 0x21, 0x21, 0x22, 0x20,
                           0x00, 0x02, 0x01, 0x01, 0x05, 0x05, 0x06, 0x04};
    const uint8_t b[16] = {0x24, 0x25, 0x26, 0x26, 0x22, 0x22, 0x21, 0x20,
                           0x00, 0x01, 0x02, 0x02, 0x06, 0x06, 0x05, 0x04};
    EXPECT_EQ(0, std::memcmp(directionTableA, a, 16));
    EXPECT_EQ(0, std::memcmp(directionTableB, b, 16));
    // baseCodeTable maps A, C, G and T in either case to 0..3 and every other byte to 4. The c !=
    // 0 test is needed because strchr finds the terminator for byte 0.
    for (int c = 0; c < 256; ++c) {
        const char* pos = std::strchr("ACGT", std::toupper(c));
        const int want = c != 0 && pos != nullptr ? int(pos - "ACGT") : 4;
        EXPECT_EQ(baseCodeTable[c], want) << c;
    }
    EXPECT_EQ(defaultParameters.w_match, 200);
    EXPECT_EQ(defaultParameters.w_mismatch, -150);
    EXPECT_EQ(defaultParameters.w_open, -260);
    EXPECT_EQ(defaultParameters.w_extend, -11);
    setenv("rv_sw_test_int", "42", 1);
    // With only the lower-case variable set its value 42 is returned; with neither set, the
    // default 7.
    EXPECT_EQ(getenvInt("RV_SW_TEST_INT", "rv_sw_test_int", 7), 42);
    unsetenv("rv_sw_test_int");
    EXPECT_EQ(getenvInt("RV_SW_TEST_INT", "rv_sw_test_int", 7), 7);
}

TEST(SmithWatermanTest, AlphabetAndRawByteScoring)
{
    Parameters p(1, -1, -2, -1);
    p.setAlphabet("ACGT");
    // dim is the alphabet size plus one; index 4 takes every byte outside the alphabet, such as N
    // or 0xff.
    EXPECT_EQ(p.dim, 5);
    EXPECT_EQ(p.letterIndex['a'], p.letterIndex['A']);
    EXPECT_EQ(p.letterIndex['t'], 3);
    EXPECT_EQ(p.letterIndex['N'], 4);
    EXPECT_EQ(p.letterIndex[0xff], 4);
    Parameters copy = p;
    // The copy holds its own letterIndex table, not the original's pointer.
    EXPECT_NE(copy.letterIndex, p.letterIndex);
    EXPECT_EQ(copy.letterIndex['g'], 2);
    // A null alphabet leaves dim 0 and no table.
    p.setAlphabet(nullptr);
    EXPECT_EQ(p.dim, 0);
    EXPECT_EQ(p.letterIndex, nullptr);

    // Without a matrix the reference engine compares raw bytes.
    SWEngineOrig orig;
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    r.reset();
    orig.alignWithReference(r, "A", 1, "a", 1, defaultParameters, END_TO_END);
    // 'A' and 'a' differ as bytes, so the only cell is a mismatch of -150.
    EXPECT_EQ(r.score, -150);
    // With a matrix, case folds through the alphabet.
    const int32_t m[25] = {5, -4, -4, -4, 0, -4, 5, -4, -4, 0, -4, -4, 5, -4, 0, -4, -4, -4, 5, 0, 0, 0, 0, 0, 0};
    Parameters pm(0, 0, -10, -1);
    pm.setAlphabet("ACGT");
    pm.w_matrix = m;
    c.clear();
    r.reset();
    orig.alignWithReference(r, "ACGT", 4, "acgN", 4, pm, END_TO_END);
    EXPECT_EQ(r.score, 15);
}

struct Aligned {
    std::string cigar;
    int score, refStart, refEnd, altEnd;
    // The defaulted == compares all five fields, and the operator<< below lets EXPECT_EQ print
    // both sides.
    bool operator==(const Aligned&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Aligned& a)
{
    return os << a.cigar << " score " << a.score << " ref " << a.refStart << ".." << a.refEnd << " alt end "
              << a.altEnd;
}

// Every call uses a fresh Cigar and a reset result, so nothing carries over between cases.
Aligned alignWith(SWEngine& e, const std::string& ref, const std::string& alt, OVERHANG_STRATEGY s,
                  const Parameters& p = defaultParameters)
{
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    r.reset();
    e.alignWithReference(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, s);
    return {c.toString(), r.score, r.refStart, r.refEnd, r.altEnd};
}

// The reference engine's cases per strategy; the table-driven engines give
// the same (their own differences are tested with them).
TEST(SmithWatermanTest, EdgeCasesPerStrategy)
{
    const std::string core = "ACGTTGCA";
    // The match 2 plus a one-base deletion costing -2 gives 0, the same as other paths, so the
    // case shows which move wins a tie.
    const Parameters tie(2, -1, -2, -2);
    const Parameters gapTie(1, -100, -1, -1);
    struct Case {
        const char* what;
        std::string ref, alt;
        OVERHANG_STRATEGY s;
        const Parameters* p;
        Aligned want;
    };
    // A gap of length L costs w_open + (L-1)*w_extend. For example, 2I8M scores 8*200 - 260 - 11 =
    // 1329, and 3I scores -260 - 2*11 = -282, which beats one mismatch plus a two-base insertion
    // (-150 - 271 = -421).
    const Case cases[] = {
        {"identical", core, core, CLIP_OVERHANG, &defaultParameters, {"8M", 1600, 0, 8, 8}},
        {"alt overhangs the start", core, "TT" + core, CLIP_OVERHANG, &defaultParameters, {"2S8M", 1600, 0, 8, 10}},
        {"alt overhangs the start", core, "TT" + core, KEEP_OVERHANG, &defaultParameters, {"10M", 1600, -2, 8, 10}},
        {"alt overhangs the start", core, "TT" + core, END_TO_END, &defaultParameters, {"2I8M", 1329, 0, 8, 10}},
        {"alt overhangs the start", core, "TT" + core, ANCHOR_START, &defaultParameters, {"2I8M", 1329, 0, 8, 10}},
        {"ref starts earlier", "TT" + core, core, END_TO_END, &defaultParameters, {"2D8M", 1329, 0, 10, 8}},
        {"ref starts earlier", "TT" + core, core, ANCHOR_START, &defaultParameters, {"2D8M", 1329, 0, 10, 8}},
        {"ref starts earlier", "TT" + core, core, CLIP_OVERHANG, &defaultParameters, {"8M", 1600, 2, 10, 8}},
        {"alt overhangs the end", core, core + "GG", CLIP_OVERHANG, &defaultParameters, {"8M2S", 1600, 0, 8, 8}},
        {"alt overhangs the end", core, core + "GG", KEEP_OVERHANG, &defaultParameters, {"10M", 1600, 0, 8, 8}},
        {"alt overhangs the end", core, core + "GG", ANCHOR_START, &defaultParameters, {"8M2I", 1329, 0, 8, 10}},
        {"diagonal wins a tie with a gap", "AA", "A", END_TO_END, &tie, {"1D1M", 0, 0, 2, 1}},
        {"insertion wins a tie with a deletion", "A", "C", END_TO_END, &gapTie, {"1D1I", -2, 0, 1, 1}},
        {"local: nearer the diagonal",
         "ACGTTTTTTTACGT",
         "GGGGGGACGT",
         LOCAL_CUTOFF,
         &defaultParameters,
         {"6S4M", 800, 10, 14, 10}},
        {"local: no positive cell", "A", "C", LOCAL_CUTOFF, &defaultParameters, {"1S", 0, 0, 0, 0}},
        {"local: clipped both sides",
         "TTTTACGTTTTT",
         "GGACGTGG",
         LOCAL_CUTOFF,
         &defaultParameters,
         {"2S4M2S", 800, 4, 8, 6}},
        {"clip: every cell negative, ref shorter", "A", "CC", CLIP_OVERHANG, &defaultParameters, {"2S", 0, 1, 1, 0}},
        {"clip: every cell negative, ref longer", "AA", "C", CLIP_OVERHANG, &defaultParameters, {"1S", 0, 0, 0, 1}},
        {"anchor: all worse than the boundary", "A", "CCC", ANCHOR_START, &defaultParameters, {"3I", -282, 0, 0, 3}},
    };
    SWEngineOrig orig;
    for (const Case& c : cases)
        EXPECT_EQ(alignWith(orig, c.ref, c.alt, c.s, *c.p), c.want) << c.what << " strategy " << int(c.s);
}

TEST(SmithWatermanTest, FrontEndsShareTheThreadEngine)
{
    setenv("swimpl", "orig", 1);
    // swimpl is set before the thread starts, and the engine made in that thread is the reference
    // one.
    std::thread([] {
        SWPairwiseAlignment clip(CLIP_OVERHANG), anchor(ANCHOR_START);
        EXPECT_EQ(clip.engine, anchor.engine);
        EXPECT_EQ(clip.engine, threadEngine());
        EXPECT_NE(dynamic_cast<SWEngineOrig*>(clip.engine), nullptr);
        const std::string ref = "ACGTTGCA", alt = "ACGTTGCAGG";
        Cigar c1, c2;
        SWPairwiseAlignmentResult r1(&c1), r2(&c2);
        r1.reset();
        r2.reset();
        clip.align(r1, ref.data(), 8, alt.data(), 10, defaultParameters);
        anchor.align(r2, ref.data(), 8, alt.data(), 10, defaultParameters);
        // For the same two trailing bases GG, clipping soft-clips them while anchoring makes them
        // an insertion.
        EXPECT_EQ(c1.toString(), "8M2S");
        EXPECT_EQ(c2.toString(), "8M2I");
        SWEngine* mine = threadEngine();
        SWEngine* other = nullptr;
        // A second thread gets an engine distinct from this thread's.
        std::thread([&] { other = threadEngine(); }).join();
        EXPECT_NE(other, mine);
        // clone builds a new engine object of the same dynamic type.
        SWEngine* cloned = mine->clone();
        EXPECT_EQ(typeid(*cloned), typeid(*mine));
        EXPECT_NE(cloned, mine);
        delete cloned;
    }).join();
    unsetenv("swimpl");
}

size_t heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    // With glibc, uordblks counts bytes in use from the main heap and hblkhd counts bytes in
    // mmapped blocks; together they give the live heap.
    return m.uordblks + m.hblkhd;
}

TEST(SmithWatermanTest, EnginesEndWithTheirThreads)
{
    // Each thread's engine grows a work buffer of about 4 MB; were the
    // engines of ended threads kept, 40 threads would hold 160 MB.
    setenv("swimpl", "base-ar", 1);
    std::mt19937 rng(5);
    std::string ref(2000, 'A'), alt(2000, 'A');
    for (char& ch : ref) ch = "ACGT"[rng() % 4];
    for (char& ch : alt) ch = "ACGT"[rng() % 4];
    auto work = [&] {
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        r.reset();
        SWPairwiseAlignment(CLIP_OVERHANG).align(r, ref.data(), 2000, alt.data(), 2000, defaultParameters);
        EXPECT_FALSE(c.empty());
    };
    // A warm-up thread runs first so that one-time allocations are not counted in the measurement.
    std::thread(work).join();
    const size_t before = heapInUse();
    for (int k = 0; k < 40; ++k) std::thread(work).join();
    const size_t after = heapInUse();
    // The 32 MB margin lies far below the 160 MB that 40 retained engines would hold.
    EXPECT_LT(after, before + (32u << 20)) << before << " -> " << after;
    unsetenv("swimpl");
}

TEST(SmithWatermanTest, CaptureWritesTheFirstAlts)
{
    // Level 2 writes the reference record and records for only the first two of the three alts.
    const std::string out = swCaptured("2", [] {
        SWEngineOrig orig;
        const std::string ref = "ACGTACGTAC";
        // The 12 passed here appears as the last field of the reference record.
        orig.init(ref.data(), 10, 12, &defaultParameters, CLIP_OVERHANG);
        for (const char* alt : {"ACGTAC", "CGTACG", "GTACGT"}) {
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            r.reset();
            orig.align(alt, 6, r, -1);
        }
    });
    // The four numbers of an alt record read refStart, score, refEnd, altEnd. In the direct record
    // below, 67D3M gives 0,-386,70,3, since 600 - 260 - 66*11 = -386.
    EXPECT_EQ(out, ">ref 0 200,-150,-260,-11 12\nACGTACGTAC\n"
                   ">seq1 6M 4,1200,10,6\nACGTAC\n"
                   ">seq2 6M 1,1200,7,6\nCGTACG\n");
    // A direct pairwise call writes its own reference record (altLen as the
    // longest alt); lines of 60 bases.
    const std::string ref(70, 'A');
    const std::string direct = swCaptured("1", [&] {
        SWEngineOrig orig;
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        r.reset();
        orig.alignWithReference(r, ref.data(), 70, "AAA", 3, defaultParameters, END_TO_END);
    });
    EXPECT_EQ(direct, ">ref 1 200,-150,-260,-11 3\n" + std::string(60, 'A') + "\n" + std::string(10, 'A') +
                          "\n>seq1 67D3M 0,-386,70,3\nAAA\n");
}

} // namespace
