// The twelve pair-HMM engines against a straightforward forward recurrence
// written here: real reads of pysam's ex1.bam (a third given BI/BD tags)
// against their reference windows with 1 to 3 edits, simulated 150-base
// reads against 300-600-base haplotypes, and the engines' own edge cases.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/hapcall/pair_hmm.h"
#include "algo/hapcall/pair_hmm_engine.h"
#include "algo/hapcall/pair_hmm_model.h"
#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"
#include "pair_hmm_oracle.h"

namespace {

// ---- the independent recurrence: pair_hmm_oracle.h ---------------------------

using Quals = PairHmmOracleQuals;

// The independent recurrence's value, which each engine's compute() result is compared with.
double oracle(const std::string& read, const std::vector<Quals>& q, const std::string& hap)
{
    return pairHmmOracle(read, q, hap);
}

// Records what a model hands to an engine.
struct SpyEngine : PairHMM::Engine {
    std::vector<Quals> q;
    void setTransition(int, int pos, uint8_t b, uint8_t i, uint8_t d, uint8_t g) override
    {
        if (pos == 0) q.clear();
        q.push_back({b, i, d, g});
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
};

// Engines whose names contain "avx" or "sse" need those instruction sets; any other name runs on
// every processor.
bool canRun(const std::string& name)
{
    if (name.find("avx") != std::string::npos) return PairHMM::processorHasAVX();
    if (name.find("sse") != std::string::npos) return PairHMM::processorHasSSE41();
    return true;
}

// The engine a test of `name` checks.  Where the processor lacks the named
// engine's instructions, the named engine must be refused, the processor's
// own choice must not need them, and the plain engine of the same precision
// and order (what a run falls back to) is checked in its place.
std::unique_ptr<PairHMM::Engine> engineOnThisProcessor(const std::string& name)
{
    if (canRun(name)) return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name.c_str()));
    // Wrapped in delete so that, were createEngine to return instead of throwing, the engine would
    // still be freed before the expectation fails.
    EXPECT_THROW(delete PairHMM::createEngine(name.c_str()), RuntimeError) << name;
    EXPECT_TRUE(canRun(PairHMM::processorEngineName())) << PairHMM::processorEngineName();
    // The plain engine's name is the first three characters of the requested one.
    const std::string plain = name.substr(0, 3);
    EXPECT_TRUE(canRun(plain));
    return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(plain.c_str()));
}

// Names starting with 'd' are held to 1e-9, all others to 1e-4.
double toleranceOf(const std::string& name) { return name[0] == 'd' ? 1e-9 : 1e-4; }

// ---- test data -------------------------------------------------------------------

struct Case {
    // Held by pointer so that moving a Case into the vector leaves clip.read, which points at this
    // read, valid.
    std::unique_ptr<BAMRead> read;
    ReadClip clip;
    std::vector<std::string> haps; // reference window first
};

std::map<std::string, std::string> readFasta(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::string name;
    for (const std::string& line : testutil::lines(testutil::slurp(path))) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            // The name runs from after '>' to the first space or tab; with neither, find gives
            // npos, npos - 1 is huge and the rest of the line is taken.
            name = line.substr(1, line.find_first_of(" \t") - 1);
            continue;
        }
        // Sequence lines are upper-cased and appended to the current record, so line breaks and
        // blank lines do not matter.
        for (char c : line) out[name] += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// The window with n edits (substitution, insertion or deletion of 1-4
// bases) at random places.
std::string edit(std::string s, int n, std::mt19937& rng)
{
    static const char kBases[] = "ACGT";
    // Edits stop once the string is 8 bases or shorter.
    for (int e = 0; e < n && s.size() > 8; ++e) {
        // at lies in [1, size - 2], so the first and last bases are never the edit site.
        const size_t at = 1 + rng() % (s.size() - 2);
        const int kind = int(rng() % 3);
        const size_t len = 1 + rng() % 4;
        if (kind == 0) {
            char c = kBases[rng() % 4];
            while (c == s[at]) c = kBases[rng() % 4];
            s[at] = c;
        } else if (kind == 1) {
            std::string ins;
            for (size_t k = 0; k < len; ++k) ins += kBases[rng() % 4];
            s.insert(at, ins);
        } else {
            // The deletion is cut short to keep the last base: with 10 bases and at = 8, at most
            // one base goes.
            s.erase(at, std::min(len, s.size() - at - 1));
        }
    }
    return s;
}

class Ex1Reads {
public:
    Ex1Reads()
    {
        const std::vector<std::string> bams = testutil::packageFiles("/ex1.bam.gz");
        const std::vector<std::string> fas = testutil::packageFiles("/ex1.fa");
        // Without the package's files no cases are made and installed stays false, which the ex1
        // test turns into a skip.
        if (bams.empty() || fas.empty()) return;
        installed = true;
        const std::string bam = dir.file("ex1.bam");
        // A failed decompression leaves installed true with no cases, so the ex1 test's case count
        // reports it instead of skipping.
        if (testutil::run("gzip -dc " + testutil::shellQuote(bams[0]) + " > " + testutil::shellQuote(bam)) != 0) return;
        const auto ref = readFasta(fas[0]);
        std::unique_ptr<BAMHandle> in(openBAMHandle(bam.c_str(), nullptr, false));
        const bam1_header_t* h = in->getHeader();
        if (h == nullptr || in->rewind() < 0) return;
        std::vector<std::string> names;
        for (int i = 0; i < h->n_targets; ++i) names.push_back(h->target_name[i]);
        // Fixed seed: every run builds the same tags, mapping qualities and edits.
        std::mt19937 rng(33);
        bam1_t* b = bam1_init();
        int n = 0;
        while (cases.size() < 2000 && in->bam_read1(b) > 0) {
            // Unmapped, contig-less and empty reads are skipped without advancing n, so the
            // every-third and every-seventh choices count only reads that are used.
            if ((b->core.flag & BAM_FUNMAP) != 0 || b->core.tid < 0 || b->core.l_qseq == 0) continue;
            ++n;
            if (n % 3 == 0) {
                // Indel qualities of this read's own, as BI and BD tags.
                std::string bi, bd;
                for (int k = 0; k < b->core.l_qseq; ++k) {
                    // Each character is 33 plus a quality from 10 to 59, the phred+33 text form of
                    // BI and BD.
                    bi += char(33 + 10 + rng() % 50);
                    bd += char(33 + 10 + rng() % 50);
                }
                bam1_aux_append(b, "BI", 'Z', int(bi.size()) + 1, reinterpret_cast<const uint8_t*>(bi.c_str()));
                bam1_aux_append(b, "BD", 'Z', int(bd.size()) + 1, reinterpret_cast<const uint8_t*>(bd.c_str()));
            }
            Case c;
            c.read = std::make_unique<BAMRead>(b, nullptr, false);
            // Mapping quality is redrawn between 20 and 60 so the haplotype model's cap by mapping
            // quality varies from read to read.
            c.read->mapq = uint8_t(20 + rng() % 41);
            c.clip.read = c.read.get();
            c.clip.soff = 0;
            c.clip.eoff = c.read->len;
            c.clip.sloc = uint32_t(c.read->pos);
            c.clip.eloc = c.read->end;
            const std::string& contig = ref.at(names[size_t(b->core.tid)]);
            // The reference window reaches 20 bases past the read on each side, clamped at the
            // contig's ends.
            const size_t from = size_t(std::max(0, c.read->pos - 20));
            const size_t to = std::min(contig.size(), size_t(c.read->end) + 20);
            c.haps.push_back(contig.substr(from, to - from));
            // Three edited copies with the same number of edits, 1 to 3, giving each case four
            // haplotypes with the window first.
            const int edits = 1 + int(rng() % 3);
            for (int h = 0; h < 3; ++h) c.haps.push_back(edit(c.haps[0], edits, rng));
            // Every seventh used read gets an 'N' halfway along its last haplotype.
            if (n % 7 == 0) c.haps.back()[c.haps.back().size() / 2] = 'N';
            cases.push_back(std::move(c));
        }
        bam1_destroy(b);
    }

    testutil::TempDir dir{"rv_phmm"};
    bool installed = false; // the package's files are there
    std::vector<Case> cases;
};

const Ex1Reads& ex1()
{
    // Built on first use and then shared by every engine's test.
    static Ex1Reads data;
    return data;
}

// Simulated 150-base reads sampled, with errors, from 300-600-base
// haplotypes; each read is scored against its own haplotype family.
struct Simulated {
    std::vector<std::string> readBases;
    std::vector<std::vector<std::string>> haps;
    std::vector<std::vector<Quals>> quals;

    Simulated()
    {
        std::mt19937 rng(150);
        static const char kBases[] = "ACGT";
        for (int r = 0; r < 40; ++r) {
            const int H = 300 + int(rng() % 301);
            std::string hap;
            for (int k = 0; k < H; ++k) hap += kBases[rng() % 4];
            std::vector<std::string> family{hap};
            for (int h = 0; h < 3; ++h) family.push_back(edit(hap, 1 + int(rng() % 3), rng));
            // H is at least 300, so the offset stays below H - 150 and a 150-base slice fits the
            // unedited haplotype; an edited one may be shorter, which the next line's fallback
            // covers.
            const size_t at = rng() % size_t(H - 150);
            std::string read = family[size_t(r % 4)].substr(at, 150);
            if (read.size() < 150) read = hap.substr(0, 150);
            // Three substitutions at random places; a draw may repeat the base already there.
            for (int e = 0; e < 3; ++e) read[rng() % 150] = kBases[rng() % 4];
            std::vector<Quals> q;
            for (int k = 0; k < 150; ++k)
                q.push_back({int(10 + rng() % 31), int(20 + rng() % 30), int(20 + rng() % 30), 10});
            readBases.push_back(read);
            haps.push_back(family);
            quals.push_back(q);
        }
    }
};

// Sorting puts haplotypes with shared prefixes next to each other, so an engine's cached columns
// get reused.
std::vector<std::string> sortedHaps(std::vector<std::string> haps)
{
    std::sort(haps.begin(), haps.end());
    return haps;
}

// ---- the engines against the recurrence ---------------------------------------

class EveryEngine : public ::testing::TestWithParam<const char*> {};

// The models' qualities for every ex1 read and the recurrence's value for
// every read and haplotype, computed once for all engines.  Both models:
// the haplotype model caps qualities and limits indel qualities in
// repeats; the indel model reads BI/BD as given.
struct Ex1Expected {
    HaploModel haplo{HaploModel::CONSERVATIVE};
    IndelModel indel{45, 10};
    int maxRead = 0, maxHap = 0;
    // [model][read][hap], haplotypes in sorted order then as given.
    std::vector<std::vector<std::vector<double>>> want;

    // Index 0 is the haplotype model and 1 the indel model.
    const PairHMM::Model& model(int m) const
    {
        return m == 0 ? static_cast<const PairHMM::Model&>(haplo) : static_cast<const PairHMM::Model&>(indel);
    }

    explicit Ex1Expected(const Ex1Reads& data)
    {
        for (const Case& c : data.cases) {
            maxRead = std::max(maxRead, c.read->len);
            for (const std::string& h : c.haps) maxHap = std::max(maxHap, int(h.size()));
        }
        want.resize(2);
        for (int m = 0; m < 2; ++m) {
            SpyEngine spy;
            // Sized for the longest read and haplotype of all cases, as the engines are later.
            spy.init(maxRead, maxHap, model(m).paramSize(maxRead));
            for (const Case& c : data.cases) {
                // The model's qualities land in spy.q, which the recurrence then takes for every
                // haplotype of this read.
                model(m).prepareRead(c.clip, spy, false);
                const std::string read(c.read->bases(), size_t(c.read->len));
                std::vector<double> row;
                // The row's order, sorted then as given, must match the order in which the engine
                // test reads want back.
                for (const auto& haps : {sortedHaps(c.haps), c.haps})
                    for (const std::string& h : haps) row.push_back(oracle(read, spy.q, h));
                want[size_t(m)].push_back(row);
            }
        }
    }
};

TEST_P(EveryEngine, AgreesWithTheRecurrenceOnEx1Reads)
{
    const std::string name = GetParam();
    const Ex1Reads& data = ex1();
    if (!data.installed) GTEST_SKIP() << "python-pysam-tests' ex1.bam/ex1.fa not installed";
    ASSERT_EQ(data.cases.size(), 2000u) << "ex1.bam could not be read";
    // Static, so the recurrence runs once for all instantiations rather than once per engine.
    static const Ex1Expected expected(data);
    const double tol = toleranceOf(name);
    std::unique_ptr<PairHMM::Engine> engine = engineOnThisProcessor(name);
    ASSERT_TRUE(engine);
    int compared = 0, withIndelTags = 0;
    double worst = 0;
    for (int m = 0; m < 2; ++m) {
        const PairHMM::Model& model = expected.model(m);
        // Initialized again per model, as paramSize may differ between them.
        engine->init(expected.maxRead, expected.maxHap, model.paramSize(expected.maxRead));
        for (size_t r = 0; r < data.cases.size(); ++r) {
            const Case& c = data.cases[r];
            // Counted on the first model's pass only, so each read counts once; about a third of
            // the 2000 reads carry BI, hence the check for more than 600.
            withIndelTags += m == 0 && c.read->insQuals() != nullptr;
            model.prepareRead(c.clip, *engine, false);
            const std::string read(c.read->bases(), size_t(c.read->len));
            // Sorted (prefixes shared) and then in the given order.
            size_t k = 0;
            for (const auto& haps : {sortedHaps(c.haps), c.haps}) {
                for (const std::string& h : haps) {
                    const double want = expected.want[size_t(m)][r][k++];
                    const double got = engine->compute(int(read.size()), read.c_str(), int(h.size()), h.c_str(), false);
                    // A base of quality 0 read as 'N' has a match prior of 0: the
                    // likelihood is 0 whatever the haplotype.
                    const double d = std::isinf(want) && got == want ? 0 : std::fabs(got - want);
                    worst = std::max(worst, d);
                    ASSERT_LE(d, tol) << name << " read " << c.read->name << " hap " << h << ": " << got << " vs "
                                      << want;
                    ++compared;
                }
            }
        }
    }
    // 2 models times 2000 reads times 8 lookups: four haplotypes sorted, then the same four as
    // given.
    EXPECT_EQ(compared, 2 * 2000 * 8);
    EXPECT_GT(withIndelTags, 600);
    std::printf("%s: largest difference from the recurrence %.3g over %d ex1 read-haplotype pairs\n", name.c_str(),
                worst, compared);
}

TEST_P(EveryEngine, AgreesWithTheRecurrenceOnLongReads)
{
    const std::string name = GetParam();
    static const Simulated sim;
    std::unique_ptr<PairHMM::Engine> engine = engineOnThisProcessor(name);
    ASSERT_TRUE(engine);
    // 620 covers the longest haplotype: 600 bases plus at most three 4-base insertions is 612.
    engine->init(150, 620, 0);
    int compared = 0;
    for (size_t r = 0; r < sim.readBases.size(); ++r) {
        for (int p = 0; p < 150; ++p) {
            const Quals& q = sim.quals[r][size_t(p)];
            // The qualities go straight to the engine with no model in between.
            engine->setTransition(150, p, uint8_t(q.base), uint8_t(q.ins), uint8_t(q.del), uint8_t(q.gcp));
        }
        for (const std::string& h : sortedHaps(sim.haps[r])) {
            const double want = oracle(sim.readBases[r], sim.quals[r], h);
            const double got = engine->compute(150, sim.readBases[r].c_str(), int(h.size()), h.c_str(), false);
            // Single precision is only asked for above the twin's limit.
            if (name[0] == 'f' && want < -60) continue;
            ASSERT_NEAR(got, want, toleranceOf(name)) << name << " read " << r << " hap length " << h.size();
            ++compared;
        }
    }
    // Shows the single-precision skip did not leave the check empty; 40 reads with four haplotypes
    // each give at most 160.
    EXPECT_GT(compared, 40);
}

TEST_P(EveryEngine, ReusesSharedColumnsExactly)
{
    const std::string name = GetParam();
    std::unique_ptr<PairHMM::Engine> e = engineOnThisProcessor(name);
    ASSERT_TRUE(e);
    const std::string read = "ACGTTGCAACGTAGCTAGGATCCAGTACGATCGTAC";
    const std::string a = "TTACGTTGCAACGTAGCTAGGATCCAGTACGATCGTACGGA";
    std::string b = a;
    b.back() = 'C'; // differs only in its last base
    std::vector<Quals> q;
    e->init(int(read.size()), int(a.size()), 0);
    for (size_t p = 0; p < read.size(); ++p) {
        q.push_back({30, 40, 40, 10});
        e->setTransition(int(read.size()), int(p), 30, 40, 40, 10);
    }
    const double first = e->compute(int(read.size()), read.c_str(), int(a.size()), a.c_str(), false);
    // The same haplotype again computes nothing and returns the same bits.
    EXPECT_EQ(e->compute(int(read.size()), read.c_str(), int(a.size()), a.c_str(), false), first);
    // b shares all but its last base with a, so the engine may reuse a's columns; the value must
    // still match the recurrence.
    const double second = e->compute(int(read.size()), read.c_str(), int(b.size()), b.c_str(), false);
    EXPECT_NEAR(second, oracle(read, q, b), toleranceOf(name));
    EXPECT_NEAR(first, oracle(read, q, a), toleranceOf(name));
    // A new read starts without a cache even for the cached haplotype.
    for (size_t p = 0; p < read.size(); ++p) e->setTransition(int(read.size()), int(p), 20, 30, 30, 10);
    std::vector<Quals> q2(read.size(), Quals{20, 30, 30, 10});
    EXPECT_NEAR(e->compute(int(read.size()), read.c_str(), int(b.size()), b.c_str(), false), oracle(read, q2, b),
                toleranceOf(name));
}

TEST_P(EveryEngine, OneBaseReadIsPriorTimesGapToMatch)
{
    const std::string name = GetParam();
    std::unique_ptr<PairHMM::Engine> e = engineOnThisProcessor(name);
    ASSERT_TRUE(e);
    for (int maxHap : {1, 7, 500}) {
        // maxRead 4 exceeds the one-base read, and the haplotype maxima 1, 7 and 500 vary the
        // engine's sizes.
        e->init(4, maxHap, 0);
        // Each pair as a read of its own (the haplotype cache is per read).
        auto one = [&](const char* r, const char* h) {
            e->setTransition(1, 0, 30, 45, 45, 10);
            return e->compute(1, r, 1, h, false);
        };
        // Base quality 30 gives match prior 1 - 10^-3 and mismatch prior 10^-3 / 3; gap
        // continuation 10 gives gap-to-match 1 - 10^-1 = 0.9, so a one-base read scores log10 of
        // prior times 0.9.
        const double pm = 1 - std::pow(10.0, -3.0), px = std::pow(10.0, -3.0) / 3, gm = 1 - std::pow(10.0, -1.0);
        EXPECT_NEAR(one("A", "A"), std::log10(pm * gm), toleranceOf(name)) << maxHap;
        EXPECT_NEAR(one("A", "C"), std::log10(px * gm), toleranceOf(name));
        // 'N' takes the match prior on either side; lower case does not match.
        EXPECT_NEAR(one("N", "C"), std::log10(pm * gm), toleranceOf(name));
        EXPECT_NEAR(one("G", "N"), std::log10(pm * gm), toleranceOf(name));
        EXPECT_NEAR(one("A", "a"), std::log10(px * gm), toleranceOf(name));
    }
}

TEST_P(EveryEngine, LeavesTheFloatingPointControlStateAlone)
{
    const std::string name = GetParam();
    // MXCSR holds the SSE rounding and flush-to-zero settings; an engine that changed them would
    // alter later floating-point work on this thread.
    const unsigned before = _mm_getcsr();
    std::unique_ptr<PairHMM::Engine> e = engineOnThisProcessor(name);
    ASSERT_TRUE(e);
    e->init(8, 8, 0);
    for (int p = 0; p < 8; ++p) e->setTransition(8, p, 30, 45, 45, 10);
    e->compute(8, "ACGTACGT", 8, "ACGTTCGT", false);
    EXPECT_EQ(_mm_getcsr(), before);
    volatile double tiny = DBL_MIN;
    // DBL_MIN / 4 is subnormal, so it stays above 0 only while flush-to-zero is off.
    EXPECT_GT(tiny / 4, 0.0) << "denormal results must survive on this thread";
}

// One instantiation per name in kEngineNames, each named after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, EveryEngine, ::testing::ValuesIn(PairHMM::kEngineNames),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- table values -------------------------------------------------------------------

TEST(PairHMMEngine, MatchToMatchAtGivenQualities)
{
    pairhmm::EngineRH<double> rh;
    rh.init(2, 2, 0);
    rh.setTransition(2, 0, 30, 45, 45, 10);
    rh.setTransition(2, 1, 30, 0, 0, 10);
    // Insertion and deletion qualities of 45 each give 10^-4.5, so match-to-match is 1 - 2 *
    // 10^-4.5.
    EXPECT_NEAR(rh.trans[0], 1 - 2 * std::pow(10.0, -4.5), 1e-15);
    EXPECT_EQ(rh.trans[6], 0.0);
    pairhmm::EngineHR<float> hr;
    hr.init(2, 2, 0);
    hr.setTransition(2, 0, 30, 45, 45, 10);
    EXPECT_NEAR(hr.matchToMatch[0], 1 - 2 * std::pow(10.0, -4.5), 1e-7);
    // Gap continuation 10 gives 1 - 10^-1 = 0.9, and base quality 30 gives mismatch prior 10^-3 /
    // 3.
    EXPECT_NEAR(hr.gapToMatch[0], 0.9, 1e-7);
    EXPECT_NEAR(hr.priorMismatch[0], 1e-3 / 3, 1e-10);
}

TEST(PairHMMEngine, SplitReusesHalfOfAHaplotypeThatDiffersAtItsEnd)
{
    pairhmm::HapCache cache;
    pairhmm::HapSplit s;
    const std::string a = "ACGTACGTAC", b = "ACGTACGTAG";
    cache.split(a.c_str(), int(a.size()), s);
    EXPECT_EQ(s.P, 0);
    EXPECT_EQ(s.F, 5); // (10 + 1) / 2
    cache.split(b.c_str(), int(b.size()), s);
    // b differs from a only in its last base; for ten bases the expected values trace to 5 and 5 +
    // (10 - 5 + 1) / 2 = 8.
    EXPECT_EQ(s.P, 5);
    EXPECT_EQ(s.Q, 0);
    EXPECT_EQ(s.F, 5 + (10 - 5 + 1) / 2);
    cache.split(b.c_str(), int(b.size()), s);
    EXPECT_EQ(s.P + s.Q, 10);
    EXPECT_EQ(s.F, s.P);
}

} // namespace
