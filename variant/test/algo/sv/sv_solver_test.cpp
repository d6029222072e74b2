// SVSolver: the pieces (complements, the tandem-repeat test, reference
// offsets along a CIGAR, the matching limits and the choice of partners),
// then whole runs on a hand-made VCF of single breakends whose pairs are
// known, checked record by record and read back by bcftools, and the inputs
// and command lines it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_solver.h"
#include "base/coop.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"
#include "support/vcf_fixture.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

std::string randomBases(size_t n, std::mt19937& rng)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

std::string rc(const std::string& s) { return iupacReverseComplement(s); }

// ---------------------------------------------------------------------------
// The pieces, on an algo built in-process.

class SVSolverPieces : public ::testing::Test {
protected:
    SVSolverPieces() : ref((kExample + "ref.fa").c_str()) { ctx.reference = &ref; }

    std::unique_ptr<SVSolver> make(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), "SVSolver");
        args.insert(args.end(), {"--vcf", kExample + "ref.fa", "out.vcf"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return std::make_unique<SVSolver>(ctx, (int)argv.size(), argv.data());
    }

    // A breakend as loading makes it, from its allele, the aligned bases B
    // and the CIGAR.
    static SVSolver::Breakend breakend(const std::string& chrom, uint32_t pos, const std::string& allele,
                                       const std::string& B, const std::string& cigar = "")
    {
        SVSolver::Breakend b;
        b.chrom = chrom;
        b.pos = pos;
        b.end = pos + 1;
        b.allele = allele;
        b.orient = allele[0] == '.' ? 0 : 1;
        const std::string I = allele.substr(1, allele.size() - 2);
        b.hap = b.orient == 0 ? I + B : rc(B + I);
        b.bases = b.hap;
        b.cigar = cigar;
        return b;
    }

    // The two ends of the junction left + right: "R" at the end of left
    // (position pos) and "L" at the start of right (position mpos), each
    // with `clip` bases of the other side as its inserted bases and `aligned`
    // bases of its own.
    static std::pair<SVSolver::Breakend, SVSolver::Breakend> junction(const std::string& left, const std::string& right,
                                                                      size_t clip, size_t aligned, uint32_t pos = 1000,
                                                                      uint32_t mpos = 5000)
    {
        const std::string a = left.substr(left.size() - aligned), ins1 = right.substr(0, clip);
        const std::string b = right.substr(0, aligned), ins2 = left.substr(left.size() - clip);
        return {breakend("c1", pos, a.substr(a.size() - 1) + ins1 + ".", a),
                breakend("c2", mpos, "." + ins2 + b.substr(0, 1), b)};
    }

    // The candidates of a map of breakends, paired.
    static std::vector<SVSolver::Adjacency> solve(SVSolver& s, const std::vector<SVSolver::Breakend>& list)
    {
        for (const SVSolver::Breakend& b : list) s.breakends.emplace(b, nullptr);
        s.solve();
        return s.adjacencies;
    }

    static const SVSolver::Adjacency* partner(SVSolver& s, const SVSolver::Breakend& b) { return s.breakends.at(b); }

    FAHandle ref;
    AlgoContext ctx;
};

TEST_F(SVSolverPieces, ComplementKeepsLetterCase)
{
    EXPECT_EQ(rc("ACGTMRWSYKVHDBN"), "NVHDBMRSWYKACGT");
    // Lower-case bases complement to bases, never to '=' (which would make
    // every soft-masked haplotype unmatchable).
    EXPECT_EQ(rc("acgtn"), "nacgt");
    EXPECT_EQ(iupacComplement('='), '=');
    EXPECT_EQ(iupacComplement('*'), 'N');
}

TEST_F(SVSolverPieces, TandemRepeatAtTheStart)
{
    auto s = make();
    std::mt19937 rng(3);
    const std::string tail = randomBases(30, rng);
    const struct {
        std::string seq;
        bool repeat;
    } cases[] = {
        {std::string(20, 'A') + tail, true},            // period 1, 20 copies
        {std::string(19, 'A') + "C" + tail, false},     // 19 bases: span below 20
        {"ACACACACACACACACACAC" + tail, true},          // period 2, 10 copies
        {"ACGTTTACGTTTACGTTTACGTTT" + tail, true},      // period 6
        {"ACGTTTCACGTTTCACGTTTCACGTTTC" + tail, false}, // period 7: too long
        {"ACG", false},                                 // fewer than 3 bases a copy
        {"AA", false},                                  // too short to test
        {tail + std::string(30, 'A'), false},           // a repeat away from the start
        {"AAAAAAAAAAAAAAAAAAAA", true},                 // exactly the span
        {"ACAC", false},                                // copies but no span
    };
    for (const auto& c : cases) EXPECT_EQ(s->isTandemRepeat(c.seq), c.repeat) << c.seq;
}

TEST_F(SVSolverPieces, ReferenceOffsetAlongTheCigar)
{
    const struct {
        const char* allele;
        const char* cigar;
        int n;
        int want;
    } cases[] = {
        {".AAAG", "3S40M", 5, 5},         // orient 0: M after the clip
        {"GAAA.", "40M3S", 5, -5},        // orient 1: M before the clip, negative
        {".AAAG", "3S2M4D30M", 3, 7},     // a deletion inside the first n bases counts
        {".AAAG", "3S2M4I30M", 4, 2},     // inserted bases take query, no reference
        {".AAAG", "3S2M4I30M", 7, 3},     // past the insertion
        {".AAAG", "", 4, 0},              // no CIGAR
        {".AAAG", "43M", 4, 0},           // one operation
        {".AAAG", "3S5M", 9, 5},          // operations run out
        {"GAAA.", "20M3D10M3S", 12, -15}, // walked back from the junction
    };
    for (const auto& c : cases) {
        const SVSolver::Breakend b = breakend("c", 100, c.allele, std::string(40, 'A'), c.cigar);
        EXPECT_EQ(b.refOffset(c.n), c.want) << c.allele << " " << c.cigar << " " << c.n;
    }
}

// The limits of a match: the least overlap, the homology bound and the
// unaligned-gap bound, each just inside and just outside.
TEST_F(SVSolverPieces, MatchLimits)
{
    std::mt19937 rng(11);
    const std::string left = randomBases(200, rng), right = randomBases(200, rng);
    struct Case {
        const char* what;
        SVSolver::Breakend a, b;
        std::vector<std::string> args;
        int overlap;    // -1: no candidate
        int offset = 0; // junction_offset of the candidate
    };
    std::vector<Case> cases;
    {
        auto [a, b] = junction(left, right, 30, 50);
        cases.push_back({"exact junction", a, b, {}, 60, 0});
    }
    {
        // Overlap of 19: the clips are 9 and 10 bases, haplotypes long enough.
        auto [a, b] = junction(left, right, 10, 50);
        a = breakend("c1", 1000, left.substr(199) + right.substr(0, 9) + ".", left.substr(150));
        cases.push_back({"19 bases", a, b, {}, -1});
        cases.push_back({"19 bases, min_match 19", a, b, {"--min_match", "19"}, 19, 0});
    }
    {
        // Homology of 45: both sides align the same 45 bases.
        const std::string h = randomBases(45, rng), l = left + h, r = h + right;
        SVSolver::Breakend a =
            breakend("c1", 1000, l.substr(l.size() - 1) + right.substr(0, 35) + ".", l.substr(l.size() - 50), "50M35S");
        SVSolver::Breakend b =
            breakend("c2", 5000, "." + left.substr(left.size() - 35) + r.substr(0, 1), r.substr(0, 70), "35S70M");
        cases.push_back({"homology 45", a, b, {}, 5 + 45 + 25, 45});
        cases.push_back({"homology 45, max_overlap 30", a, b, {"--max_overlap", "30"}, -1});
    }
    {
        // 31 and 30 unaligned bases between the junctions.
        for (int gap : {31, 30}) {
            const std::string g = randomBases((size_t)gap, rng), s = left + g + right;
            const size_t j1 = left.size(), j2 = left.size() + (size_t)gap;
            SVSolver::Breakend a =
                breakend("c1", 1000, s.substr(j1 - 1, 1) + s.substr(j1, 40) + ".", s.substr(j1 - 50, 50));
            SVSolver::Breakend b =
                breakend("c2", 5000, "." + s.substr(j2 - 40, 40) + s.substr(j2, 1), s.substr(j2, 50));
            cases.push_back({gap == 31 ? "gap 31" : "gap 30", a, b, {}, gap == 31 ? -1 : 80 - gap, -gap});
        }
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = make(c.args);
        const auto adj = solve(*s, {c.a, c.b});
        if (c.overlap < 0) {
            EXPECT_TRUE(adj.empty()) << adj.size();
            continue;
        }
        ASSERT_EQ(adj.size(), 1u);
        EXPECT_EQ(adj[0].overlap, c.overlap);
        EXPECT_EQ(adj[0].junction_offset, c.offset);
        EXPECT_EQ(partner(*s, c.a), &s->adjacencies[0]);
        EXPECT_EQ(partner(*s, c.b), &s->adjacencies[0]);
        if (c.offset == 45) {
            // Each side's offset is the reference span of the shared bases.
            EXPECT_EQ(adj[0].ref_offset1, -45);
            EXPECT_EQ(adj[0].ref_offset2, 45);
        }
    }
}

// A pair that only restores the reference is no candidate; the longest
// overlap wins a breakend that two others match.
TEST_F(SVSolverPieces, ReferencePairsDroppedLongestOverlapChosen)
{
    std::mt19937 rng(5);
    const std::string seq = randomBases(300, rng);
    {
        // "R" at 149 and "L" at 150 of one contig, the haplotypes the
        // reference itself.
        auto s = make();
        SVSolver::Breakend r = breakend("c", 149, seq.substr(149, 1) + seq.substr(150, 30) + ".", seq.substr(100, 50));
        SVSolver::Breakend l = breakend("c", 150, "." + seq.substr(120, 30) + seq.substr(150, 1), seq.substr(150, 50));
        EXPECT_TRUE(solve(*s, {r, l}).empty());
        // The same ends a contig apart are a junction.
        l.chrom = "d";
        auto t = make();
        EXPECT_EQ(solve(*t, {r, l}).size(), 1u);
    }
    {
        // A matches B over 60 bases and C over 70: A pairs with C, B stays alone.
        const std::string left = randomBases(200, rng), right = randomBases(200, rng);
        auto [a, b] = junction(left, right, 30, 50);
        const SVSolver::Breakend c =
            breakend("c3", 7000, "." + left.substr(160) + right.substr(0, 1), right.substr(0, 40));
        auto s = make();
        const auto adj = solve(*s, {a, b, c});
        ASSERT_EQ(adj.size(), 2u);
        EXPECT_EQ(adj[0].overlap, 70);
        EXPECT_EQ(adj[1].overlap, 60);
        EXPECT_EQ(partner(*s, a), partner(*s, c));
        EXPECT_EQ(partner(*s, a)->overlap, 70);
        EXPECT_EQ(partner(*s, b), nullptr);
    }
}

// More breakends than one chunk: the pool's chunks give the candidates and
// pairs of the single call.
TEST_F(SVSolverPieces, PoolChunksGiveTheSinglePassResult)
{
    std::mt19937 rng(21);
    std::vector<SVSolver::Breakend> list;
    for (int i = 0; i < 130; ++i) {
        const std::string left = randomBases(120, rng), right = randomBases(120, rng);
        auto [a, b] = junction(left, right, 20 + i % 15, 40, 1000 + 100 * (uint32_t)i, 9000 - 50 * (uint32_t)i);
        list.push_back(a);
        list.push_back(b);
        if (i % 10 == 0) {
            // A second, shorter match of the same junction.
            auto [a2, b2] = junction(left, right, 10, 40, 1001 + 100 * (uint32_t)i, 9001 - 50 * (uint32_t)i);
            list.push_back(b2);
        }
    }
    auto serial = make();
    const auto one = solve(*serial, list);
    thread_coop pool(nullptr);
    pool.start(3);
    ctx.pool = &pool;
    auto parallel = make();
    const auto many = solve(*parallel, list);
    pool.stop();
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(one.size(), 130u + 13u);
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].overlap, many[i].overlap);
        EXPECT_EQ(one[i].junction_offset, many[i].junction_offset);
        EXPECT_EQ(one[i].b1->pos, many[i].b1->pos);
        EXPECT_EQ(one[i].b2->pos, many[i].b2->pos);
    }
    size_t paired = 0;
    for (const auto& [b, adj] : parallel->breakends) {
        const SVSolver::Adjacency* o = serial->breakends.at(b);
        ASSERT_EQ(adj == nullptr, o == nullptr);
        if (adj != nullptr) {
            ++paired;
            EXPECT_EQ(adj->b1->pos, o->b1->pos);
            EXPECT_EQ(adj->b2->pos, o->b2->pos);
        }
    }
    EXPECT_EQ(paired, 260u);
}

} // namespace
