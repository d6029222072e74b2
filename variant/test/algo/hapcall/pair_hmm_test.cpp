// The pair-HMM facade: the engine choice by `phmm` or by the processor
// (with an injected processor probe), per-thread engines, the double twin
// of the single-precision engines, and the scoring of read ranges against
// alleles in the caller's order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/hapcall/pair_hmm.h"
#include "base/error.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"

namespace {

// ---- processor probes ---------------------------------------------------------------

unsigned gLeaf0 = 1, gEcx = 0;
// Values the fake probes report. probe() sets all three before installing the fakes, so each table
// row alone decides what the facade sees.
uint64_t gXcr0 = 0;
// Fills the registers in EAX, EBX, ECX, EDX order. Leaf 0 puts gLeaf0, the highest leaf, in EAX;
// leaf 1 puts the feature bits gEcx in ECX; every other register and leaf reads zero.
void fakeCpuid(unsigned leaf, unsigned regs[4])
{
    regs[0] = leaf == 0 ? gLeaf0 : 0;
    regs[1] = 0;
    regs[2] = leaf == 1 ? gEcx : 0;
    regs[3] = 0;
}
// Stands in for XGETBV. In the rows, 6 sets XCR0's SSE and AVX state bits, while 2 sets only the
// SSE one.
uint64_t fakeXgetbv() { return gXcr0; }

// Feature bits of CPUID leaf 1's ECX.
constexpr unsigned kSse41 = 1u << 19, kOsxsave = 1u << 27, kAvx = 1u << 28;

// Runs body with `phmm` set (or unset for null) and fresh thread engines.
class EngineChoice : public ::testing::Test {
protected:
    // Clears the injected probe and both settings, then drops this thread's engines, so no test
    // sees another's engine or environment.
    void TearDown() override
    {
        PairHMM::setCpuProbe(nullptr, nullptr);
        unsetenv("phmm");
        unsetenv("RAVELITH_PHMM");
        PairHMM::releaseThreadEngines();
    }
    // Engines are released before init so that initThreadEngines builds them from the new setting.
    static void choose(const char* phmm)
    {
        if (phmm != nullptr)
            setenv("phmm", phmm, 1);
        else
            unsetenv("phmm");
        PairHMM::releaseThreadEngines();
        PairHMM::initThreadEngines();
    }
    static void probe(unsigned leaf0, unsigned ecx, uint64_t xcr0)
    {
        gLeaf0 = leaf0;
        gEcx = ecx;
        gXcr0 = xcr0;
        PairHMM::setCpuProbe(&fakeCpuid, &fakeXgetbv);
    }
};

// Each row's main engine comes from the fake probe alone. The twin is the same engine in double:
// the leading f becomes d and the rest of the name stays.
TEST_F(EngineChoice, ProcessorPicksAvxThenSseThenPlain)
{
    struct Row {
        unsigned leaf0, ecx;
        uint64_t xcr0;
        const char* main;
        const char* twin;
    };
    // The fifth row gets AVX without the SSE4.1 bit, so the AVX pick does not depend on SSE4.1
    // here.
    const Row rows[] = {
        {1, kSse41 | kOsxsave | kAvx, 6, "fhravx", "dhravx"},
        {1, kSse41 | kOsxsave | kAvx, 2, "frhsse", "drhsse"}, // the system keeps AVX state off
        {1, kSse41 | kAvx, 6, "frhsse", "drhsse"},            // no OSXSAVE: XGETBV may not run
        {1, kSse41, 6, "frhsse", "drhsse"},
        {1, kOsxsave | kAvx, 6, "fhravx", "dhravx"},
        {1, 0, 0, "frh", "drh"},
        {0, kSse41 | kOsxsave | kAvx, 6, "frh", "drh"}, // no leaf 1
    };
    for (const Row& r : rows) {
        probe(r.leaf0, r.ecx, r.xcr0);
        EXPECT_STREQ(PairHMM::processorEngineName(), r.main);
        // Building an engine runs none of its instructions.
        choose(nullptr);
        EXPECT_EQ(PairHMM::threadEngineName(), r.main);
        EXPECT_EQ(PairHMM::threadTwinName(), r.twin);
    }
}

// XCR0 = 2 with OSXSAVE and AVX set, and no SSE4.1 bit, so the processor offers neither vector
// set. Every vector name throws, in both float and double.
TEST_F(EngineChoice, VectorEnginesRefuseProcessorsWithoutTheirInstructions)
{
    probe(1, kOsxsave | kAvx, 2);
    for (const char* name : {"drhavx", "frhavx", "dhravx", "fhravx"}) {
        try {
            delete PairHMM::createEngine(name);
            ADD_FAILURE() << name;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Error: AVX instructions are not supported");
        }
    }
    for (const char* name : {"drhsse", "frhsse", "dhrsse", "fhrsse"}) {
        try {
            delete PairHMM::createEngine(name);
            ADD_FAILURE() << name;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Error: SSE4.1 instructions are not supported");
        }
    }
    // A vector engine named by phmm fails both the check and the thread setup, and leaves the
    // thread with no engine.
    setenv("phmm", "frhsse", 1);
    EXPECT_THROW(PairHMM::checkEngineSetting(), RuntimeError);
    EXPECT_THROW(PairHMM::initThreadEngines(), RuntimeError);
    EXPECT_EQ(PairHMM::threadEngineName(), "");
    // The plain engines need nothing.
    for (const char* name : {"drh", "frh", "dhr", "fhr"}) delete PairHMM::createEngine(name);
}

// A double engine has no twin, so the name is empty. A float one gets the d-named double version.
TEST_F(EngineChoice, PhmmNamesTheEngineAndItsTwin)
{
    choose("dhr");
    EXPECT_EQ(PairHMM::threadEngineName(), "dhr");
    EXPECT_EQ(PairHMM::threadTwinName(), "");
    choose("fhr");
    EXPECT_EQ(PairHMM::threadTwinName(), "dhr");
    choose("frh");
    EXPECT_EQ(PairHMM::threadTwinName(), "drh");
    // Names are matched exactly: an upper-case or empty name gives null rather than an error.
    EXPECT_EQ(PairHMM::createEngine("FRH"), nullptr);
    EXPECT_EQ(PairHMM::createEngine(""), nullptr);
}

TEST_F(EngineChoice, RavelithPhmmWorksAndWinsOverPhmm)
{
    struct Row {
        const char* prefixed; // RAVELITH_PHMM, null: unset
        const char* old;      // phmm, null: unset
        const char* engine;
    };
    // The last row shows that an unknown phmm is ignored while RAVELITH_PHMM names a good engine.
    const Row rows[] = {
        {nullptr, "dhr", "dhr"}, {"fhr", nullptr, "fhr"}, {"fhr", "dhr", "fhr"}, {"drh", "fast", "drh"}};
    for (const Row& r : rows) {
        // Both variables are set or unset on each row, so no row inherits the last one's value.
        for (const auto& [name, value] : {std::pair{"RAVELITH_PHMM", r.prefixed}, std::pair{"phmm", r.old}}) {
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_NO_THROW(PairHMM::checkEngineSetting()) << r.engine;
        PairHMM::releaseThreadEngines();
        PairHMM::initThreadEngines();
        EXPECT_EQ(PairHMM::threadEngineName(), r.engine);
    }
    // A wrong prefixed value is checked even when phmm names a good engine.
    setenv("RAVELITH_PHMM", "fast", 1);
    setenv("phmm", "drh", 1);
    EXPECT_THROW(PairHMM::checkEngineSetting(), InvalidArgument);
}

// With the setting unknown and no engines, computeLikelihoods throws even for an empty read range.
// It does not score with no engine, and the thread stays without one.
TEST_F(EngineChoice, UnknownPhmmIsAnErrorNotAThreadWithoutEngine)
{
    setenv("phmm", "fast", 1);
    try {
        PairHMM::checkEngineSetting();
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Unknown pair-HMM engine phmm=fast"), std::string::npos) << e.what();
    }
    PairHMM::releaseThreadEngines();
    PairHMM hmm(PairHMM::IndelGaps{45, 10});
    std::vector<ReadClip> reads;
    std::vector<Allele> alleles{Allele("ACGT", 4, 1)};
    double row[1] = {0};
    EXPECT_THROW(hmm.computeLikelihoods(reads, alleles, row, 0, 0, 0), InvalidArgument);
    EXPECT_EQ(PairHMM::threadEngineName(), "");
    unsetenv("phmm");
    EXPECT_NO_THROW(PairHMM::checkEngineSetting());
}

TEST(PairHMMDriver, UnknownPhmmEndsTheRunWithStatusOne)
{
    const std::string src = RAVELITH_SOURCE_DIR;
    // Either name of the setting; the prefixed one wins over a good phmm.
    const std::vector<std::vector<std::string>> envs{
        {"phmm=vector"}, {"RAVELITH_PHMM=vector"}, {"RAVELITH_PHMM=vector", "phmm=frh"}};
    // The driver must exit with status 1 and report the value under the name phmm, whichever
    // variable held it. No output file may appear, so the setting fails the run before anything is
    // written.
    for (const auto& env : envs) {
        testutil::TempDir dir;
        const auto r = testutil::spawnProgram(RAVELITH_DRIVER,
                                              {"driver", "-r", src + "/example/ref.fa", "-i",
                                               src + "/example/reads.bam", "--algo", "ReadWriter", dir.file("out.bam")},
                                              &env);
        EXPECT_EQ(r.status, 1) << env[0] << r.err;
        EXPECT_NE(r.err.find("Unknown pair-HMM engine phmm=vector"), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(dir.file("out.bam")));
    }
}

// ---- scoring -------------------------------------------------------------------------

struct TestRead : Read {
    // seq and qual point into this object's own strings, so the read must outlive every clip made
    // from it. Each quality byte is q itself, not an offset character.
    explicit TestRead(const std::string& b, int q = 30) : text(b), qs(b.size(), char(q))
    {
        name = "r";
        seq = text.c_str();
        qual = qs.data();
        len = int32_t(text.size());
        mapq = 60;
    }
    std::string text, qs;
};

// The clip covers the whole read, at offsets 0..len and at positions 0..len.
ReadClip clipOf(const Read& r)
{
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = 0;
    c.eloc = uint32_t(r.len);
    return c;
}

// Reuses EngineChoice's TearDown, so each scoring test ends with no engines and no setting.
class Scoring : public EngineChoice {};

// all is 3 reads × 4 alleles, read-major, so cell = read·4 + allele; alleles 0 and 2 are the same
// haplotype.
TEST_F(Scoring, RowsInCallerOrderWithNaNRowsLeftAlone)
{
    const TestRead r1("ACGTTGCAAC"), r2("GGGTTGCAAA"), r3("ACGTTGCAACGT");
    const std::vector<ReadClip> reads{clipOf(r1), clipOf(r2), clipOf(r3)};
    const std::string h0 = "TTACGTTGCAACGTA", h1 = "TTACGTAGCAACGTA", h2 = "AAACGTTGCAACG";
    const std::vector<Allele> alleles{Allele(h0.c_str(), 15, 1), Allele(h1.c_str(), 15), Allele(h0.c_str(), 15),
                                      Allele(h2.c_str(), 13)};
    PairHMM hmm(PairHMM::IndelGaps{45, 10});
    std::vector<double> all(12, 0.0);
    all[0] = std::numeric_limits<double>::quiet_NaN(); // read 0 not wanted
    all[4] = 7;                                        // read 1 outside the range
    // Range [2,3) scores only read 2, cells 8–11, so read 1's marker in cell 4 survives.
    hmm.computeLikelihoods(reads, alleles, all.data(), 2, 3, 0);
    EXPECT_EQ(all[4], 7);
    hmm.computeLikelihoods(reads, alleles, all.data(), 0, 2, 0);
    // A NaN in a read's first cell marks it as not wanted: its whole row, cells 0–3, is left as it
    // was.
    EXPECT_TRUE(std::isnan(all[0]) && all[1] == 0 && all[2] == 0 && all[3] == 0);
    // Equal alleles score alike; each value belongs to its own allele.
    EXPECT_EQ(all[4], all[6]);
    EXPECT_EQ(all[8], all[10]);
    std::vector<double> single(1, 0.0);
    // Scoring read 1 alone against each allele, within 1e-4, shows each value sits in its own
    // allele's column.
    for (int a = 0; a < 4; ++a) {
        const std::vector<Allele> one{alleles[size_t(a)]};
        const std::vector<ReadClip> just{reads[1]};
        hmm.computeLikelihoods(just, one, single.data(), 0, 1, 0);
        EXPECT_NEAR(all[size_t(4 + a)], single[0], 1e-4) << a;
    }
    // Read 1 contains TTGCAA, which haplotype 0 has and haplotype 1, with A in place of T, does
    // not.
    EXPECT_GT(all[4], all[5]);
}

TEST_F(Scoring, EmptyInputsTouchNothing)
{
    PairHMM hmm(0);
    const TestRead r("ACGT");
    const std::vector<ReadClip> reads{clipOf(r)};
    double row[1] = {5};
    // Engines are built even when there is nothing to score: first with no alleles, then with the
    // empty range [1,1).
    PairHMM::releaseThreadEngines();
    hmm.computeLikelihoods(reads, {}, row, 0, 1, 0);
    EXPECT_EQ(row[0], 5);
    EXPECT_NE(PairHMM::threadEngineName(), ""); // engines made all the same
    PairHMM::releaseThreadEngines();
    const std::vector<Allele> alleles{Allele("ACGT", 4, 1)};
    hmm.computeLikelihoods(reads, alleles, row, 1, 1, 0);
    EXPECT_EQ(row[0], 5);
    EXPECT_NE(PairHMM::threadEngineName(), "");
}

TEST_F(Scoring, DebugSelectsOneReadAndOneAlleleLine)
{
    choose("drh");
    const TestRead r0("ACGTAC"), r1("CCGTAC");
    const std::vector<ReadClip> reads{clipOf(r0), clipOf(r1)};
    const std::vector<Allele> alleles{Allele("ACGTACG", 7, 1), Allele("TCGTACG", 7), Allele("GCGTACG", 7)};
    PairHMM hmm(PairHMM::IndelGaps{45, 10});
    std::vector<double> m(6, 0.0);
    ::testing::internal::CaptureStderr();
    // The debug value 5 with three alleles per read points at read 1, allele 1.
    hmm.computeLikelihoods(reads, alleles, m.data(), 0, 2, 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Read 1 is traced: its model line, three engine dumps; one allele line
    // (cell 4: read 1, allele 1).
    EXPECT_EQ(err.find("HAP\tTCGTACG\n") != std::string::npos, true) << err;
    EXPECT_EQ(err.find("REF\t"), std::string::npos) << err;
    size_t sums = 0;
    // Three "sum = " dumps are expected for the one traced read.
    for (size_t at = err.find("sum = "); at != std::string::npos; at = err.find("sum = ", at + 1)) ++sums;
    EXPECT_EQ(sums, 3u) << err;
    EXPECT_NE(err.find("r\t1-6\tCCGTAC\t"), std::string::npos) << err;
    // Lines carry the read name, the span 1-6 and the bases, so CCGTAC must appear and read 0's
    // ACGTAC must not.
    EXPECT_EQ(err.find("r\t1-6\tACGTAC\t"), std::string::npos) << err;
}

// Each base adds log10(10^-4/3) ≈ -4.48, about -672 over 150 bases, far below what a
// single-precision engine reaches alone.
TEST_F(Scoring, UnderflowingSinglePrecisionIsRecomputedInDouble)
{
    // 150 mismatching bases of quality 40: about -4.5 per base.
    std::string read(150, 'A'), hap(300, 'C');
    const TestRead r(read, 40);
    const std::vector<ReadClip> reads{clipOf(r)};
    const std::vector<Allele> alleles{Allele(hap.c_str(), 300, 1)};
    PairHMM hmm(PairHMM::IndelGaps{45, 10});
    double exact = 0, viaTwin = 0;
    choose("drh");
    hmm.computeLikelihoods(reads, alleles, &exact, 0, 1, 0);
    EXPECT_LT(exact, -100);
    for (const char* name : {"frh", "fhr", "frhsse", "fhrsse", "frhavx", "fhravx"}) {
        const std::string n = name;
        // Vector engines are skipped where the processor lacks their instructions, since
        // createEngine throws there.
        if (n.find("avx") != std::string::npos && !PairHMM::processorHasAVX()) continue;
        if (n.find("sse") != std::string::npos && !PairHMM::processorHasSSE41()) continue;
        choose(name);
        hmm.computeLikelihoods(reads, alleles, &viaTwin, 0, 1, 0);
        // Through the facade every float engine agrees with drh within 1e-9, so the result was
        // redone on the double twin.
        EXPECT_NEAR(viaTwin, exact, 1e-9) << name;
        // The engine alone cannot represent it.
        std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(name));
        e->init(150, 300, hmm.model->paramSize(150));
        hmm.model->prepareRead(reads[0], *e, false);
        EXPECT_LT(e->compute(150, read.c_str(), 300, hap.c_str(), false), -64.12) << name;
    }
}

TEST_F(Scoring, ThreadsKeepTheirOwnEngines)
{
    const TestRead r("ACGTTGCAACGTAGG");
    // 64 copies of one read, two cells each. Four threads take 16 reads apiece, so no two threads
    // write the same cell.
    const std::vector<ReadClip> reads(64, clipOf(r));
    const std::vector<Allele> alleles{Allele("TTACGTTGCAACGTAGGA", 18, 1), Allele("TTACGTTGCTACGTAGGA", 18)};
    PairHMM hmm(0);
    std::vector<double> m(reads.size() * 2, 0.0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { hmm.computeLikelihoods(reads, alleles, m.data(), t * 16, t * 16 + 16, 0); });
    for (auto& t : threads) t.join();
    for (size_t j = 0; j < reads.size(); ++j) {
        // Every row matches row 0, so each thread's engines give the same result.
        EXPECT_EQ(m[2 * j], m[0]);
        EXPECT_EQ(m[2 * j + 1], m[1]);
    }
    // Allele 0 holds the read exactly; allele 1 has a T where the read has A.
    EXPECT_GT(m[0], m[1]);
}

} // namespace
