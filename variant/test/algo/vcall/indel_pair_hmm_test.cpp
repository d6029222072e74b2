// The indel pair-HMM engine, driven by the indel model, against an
// independent sum over every alignment path (a top-down recursion over the
// three states), the one-base case and long reads.
#include "algo/vcall/indel_pair_hmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/hapcall/pair_hmm_model.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace {

double E(int q) { return std::pow(10.0, -q / 10.0); }

// A read of bases and qualities, with BI/BD text when given.
struct TestRead : Read {
    std::string b, q, bi, bd;
    TestRead(const std::string& bases, const std::vector<int>& quals, const std::string& ins = "",
             const std::string& del = "")
        : b(bases), bi(ins), bd(del)
    {
        for (int x : quals) q.push_back((char)x);
        seq = b.c_str();
        qual = q.data();
        len = (int32_t)b.size();
    }
    const char* bases() const override { return b.c_str(); }
    const char* insQuals() const override { return bi.empty() ? nullptr : bi.c_str(); }
    const char* delQuals() const override { return bd.empty() ? nullptr : bd.c_str(); }
};

// Probability of emitting read[i..] given the state entered at read
// position i (already emitted i bases) and haplotype position j, summed over
// all paths: the forward model written backwards as a recursion.
struct Oracle {
    std::string r, h;
    std::vector<double> pm, pmis, mm, gm, mi, ii, md, dd;
    // State after emitting read base i-1 at haplotype position j-1 (M),
    // after an insertion (X) or a deletion (Y) of haplotype base j-1.
    double fromM(int i, int j) const
    {
        if (i == (int)r.size()) return 1; // read done
        double s = 0;
        if (j < (int)h.size()) s += mm[i] * emit(i, j) * fromM(i + 1, j + 1);
        s += mi[i] * fromX(i + 1, j);
        if (i > 0 && j < (int)h.size()) s += md[i - 1] * fromY(i, j + 1);
        return s;
    }
    double fromX(int i, int j) const
    {
        if (i == (int)r.size()) return 1;
        double s = 0;
        if (j < (int)h.size()) s += gm[i] * emit(i, j) * fromM(i + 1, j + 1);
        s += ii[i] * fromX(i + 1, j);
        return s;
    }
    double fromY(int i, int j) const
    { // i read bases emitted (i >= 1)
        double s = 0;
        if (j < (int)h.size()) s += gm[i] * emit(i, j) * fromM(i + 1, j + 1);
        if (j < (int)h.size()) s += dd[i - 1] * fromY(i, j + 1);
        return s;
    }
    double emit(int i, int j) const
    {
        return (r[(size_t)i] == h[(size_t)j] || r[(size_t)i] == 'N' || h[(size_t)j] == 'N') ? pm[(size_t)i]
                                                                                            : pmis[(size_t)i];
    }
    // Any start position of the haplotype, weight 1/H; the read starts with
    // a match after a "deletion" state.
    double total() const
    {
        double s = 0;
        for (int j = 0; j < (int)h.size(); ++j) s += gm[0] * emit(0, j) * fromM(1, j + 1);
        return std::log10(s / (double)h.size());
    }
};

Oracle oracle(const std::string& r, const std::vector<int>& q, const std::string& h, const IndelModel& model)
{
    Oracle o;
    o.r = r;
    o.h = h;
    const size_t L = r.size();
    for (size_t i = 0; i < L;) {
        size_t j = i + 1;
        while (j < L && r[j] == r[i]) ++j;
        for (size_t k = i; k < j; ++k) {
            const int g = model.gapOpenByRun[j - i < 20 ? j - i : 19];
            const double s = std::log10(E(g) + E(g));
            o.pm.push_back(1 - E(q[k]));
            o.pmis.push_back(E(q[k]) / 3);
            o.mm.push_back(1 - std::pow(10.0, s));
            o.gm.push_back(1 - E(10));
            o.mi.push_back(E(g));
            o.ii.push_back(E(10));
            o.md.push_back(E(g));
            o.dd.push_back(E(10));
        }
        i = j;
    }
    return o;
}

// The oracle of a read whose insertion and deletion gap-open qualities are
// given per position.
Oracle oracleWithGaps(const std::string& r, const std::vector<int>& q, const std::vector<int>& ins,
                      const std::vector<int>& del, const std::string& h)
{
    Oracle o;
    o.r = r;
    o.h = h;
    for (size_t k = 0; k < r.size(); ++k) {
        o.pm.push_back(1 - E(q[k]));
        o.pmis.push_back(E(q[k]) / 3);
        o.mm.push_back(1 - E(ins[k]) - E(del[k]));
        o.gm.push_back(1 - E(10));
        o.mi.push_back(E(ins[k]));
        o.ii.push_back(E(10));
        o.md.push_back(E(del[k]));
        o.dd.push_back(E(10));
    }
    return o;
}

// The model prepares query bases [soff, eoff) of a read; the engine scores
// them against haplotypes.
struct Scorer {
    IndelModel model{45, 10};
    IndelPairHMM engine;
    const Read* read = nullptr;
    int soff = 0, eoff = 0;
    void prepare(const Read& r, int from, int to, int maxHap)
    {
        read = &r;
        soff = from;
        eoff = to;
        ReadClip clip;
        clip.read = &r;
        clip.soff = from;
        clip.eoff = to;
        engine.init(to - from, maxHap, model.paramSize(to - from));
        model.prepareRead(clip, engine, false);
    }
    double score(const std::string& hap)
    {
        return engine.compute(eoff - soff, read->bases() + soff, (int)hap.size(), hap.data(), false);
    }
};

TEST(IndelPairHMM, AgreesWithEveryPathSummed)
{
    Scorer s;
    struct Case {
        std::string read, hap;
    } cases[] = {
        {"A", "A"},        {"A", "C"},        {"ACGT", "ACGT"},           {"ACGT", "AGT"},
        {"ACGT", "ACCGT"}, {"AAAAC", "AAAC"}, {"AAAC", "AAAAAC"},         {"GATTACA", "GATACA"},
        {"CNGT", "CAGTT"}, {"TTTT", "GGGG"},  {"ACGTTGCA", "TACGTTGCAT"},
    };
    for (const Case& c : cases) {
        std::vector<int> q;
        for (size_t i = 0; i < c.read.size(); ++i) q.push_back(20 + (int)(i * 7) % 21);
        TestRead r(c.read, q);
        s.prepare(r, 0, r.len, 4); // the rows grow for longer haplotypes
        const double got = s.score(c.hap);
        const double want = oracle(c.read, q, c.hap, s.model).total();
        EXPECT_NEAR(got, want, 1e-9) << c.read << " vs " << c.hap;
    }
    // Part of a read: the query range [1, 4) of "TACGT" is "ACG".
    std::vector<int> q = {30, 30, 30, 30, 30};
    TestRead r("TACGT", q);
    s.prepare(r, 1, 4, 5);
    EXPECT_NEAR(s.score("AACGA"), oracle("ACG", {30, 30, 30}, "AACGA", s.model).total(), 1e-9);
}

TEST(IndelPairHMM, TakesTheReadsOwnIndelQualities)
{
    // Insertions cheap and deletions dear, then the other way round: the
    // engine must keep the two apart.
    const std::string read = "ACGTTGCA";
    const std::vector<int> q(8, 30);
    for (const bool cheapInsertions : {true, false}) {
        std::vector<int> ins(8, cheapInsertions ? 12 : 40), del(8, cheapInsertions ? 40 : 12);
        std::string bi, bd;
        for (size_t k = 0; k < 8; ++k) {
            bi.push_back(char(ins[k] + 33));
            bd.push_back(char(del[k] + 33));
        }
        TestRead r(read, q, bi, bd);
        Scorer s;
        for (const std::string hap : {"ACGTGCA", "ACGTTTGCA", "TACGTTGCAT"}) {
            s.prepare(r, 0, r.len, 4);
            EXPECT_NEAR(s.score(hap), oracleWithGaps(read, q, ins, del, hap).total(), 1e-9) << hap;
        }
    }
}

TEST(IndelPairHMM, OneBaseAndLongReads)
{
    Scorer s;
    TestRead one("G", {30});
    s.prepare(one, 0, 1, 1);
    EXPECT_NEAR(s.score("G"), std::log10((1 - E(30)) * (1 - E(10))), 1e-12);
    // A long read that differs everywhere stays finite (rows are rescaled).
    // Unscaled, every path of this read underflows double precision.
    std::string read(800, 'A'), hap(800, 'C');
    TestRead lr(read, std::vector<int>(800, 40));
    s.prepare(lr, 0, 800, 800);
    const double v = s.score(hap);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LT(v, -750);
    // The true haplotype beats one with a base deleted in the middle.
    std::string ref = "ACGTACGGTCAGTTCAGGACTTACGATCGATCGGATCCAGT";
    std::string del = ref.substr(0, 20) + ref.substr(21);
    TestRead rr(ref.substr(5, 30), std::vector<int>(30, 35));
    s.prepare(rr, 0, 30, (int)ref.size());
    EXPECT_GT(s.score(ref), s.score(del) + 2);
}

} // namespace
