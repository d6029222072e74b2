// The engines against an independent aligner (parasail) on seeded random
// and mutated pairs: the score of each mode equals parasail's, and every
// CIGAR re-scored gives the reported score.
#include <gtest/gtest.h>
#include <parasail.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "algo/assembler/smith_waterman.h"
#include "algo/assembler/sw_engine_base.h"
#include "algo/assembler/sw_engine_orig.h"

using namespace SMITHWATERMAN;

namespace {

// Each base is picked by taking one generator output modulo 4, so the string has exactly n bases
// and n = 0 gives an empty one.
std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A copy of s with a few substitutions, insertions and deletions.
std::string mutate(std::mt19937& rng, const std::string& s)
{
    std::string t = s;
    // One to six edits are applied in turn, each at a position of the string as it stands, so a
    // later edit can land inside an earlier insertion.
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
        const size_t at = t.empty() ? 0 : rng() % t.size();
        // Insertions and deletions span 1 to 8 bases, while a substitution changes a single base.
        const size_t len = 1 + rng() % 8;
        switch (rng() % 3) {
        case 0:
            if (!t.empty()) t[at] = "ACGT"[rng() % 4];
            break;
        case 1:
            t.insert(at, randomBases(rng, len));
            break;
        default:
            // A deletion runs only while more than len bases remain, so it never empties the
            // string; near the tail, erase stops at the end and removes fewer than len bases.
            if (t.size() > len) t.erase(at, len);
            break;
        }
    }
    // The aligners are always given at least one base, so an empty result becomes a single A.
    return t.empty() ? "A" : t;
}

// The score of a CIGAR of alt against ref from refStart, as the strategy
// counts it: clipped bases are free, gaps cost open + (L - 1) extend.
long rescore(const Cigar& c, int refStart, const std::string& ref, const std::string& alt, const Parameters& p)
{
    long score = 0;
    // r walks the reference from refStart and a walks alt from its first base, so the CIGAR has to
    // account for every alt base, soft clips included, which the checks after the loop enforce.
    int r = refStart, a = 0;
    for (uint32_t e : c) {
        const int n = int(Cigar::getLength(e));
        switch (Cigar::getOp(e)) {
        case CigarOperator::M:
            // Each M column is scored with the strategy's own substitution score, so matches and
            // mismatches come out of p.score rather than from a separate count.
            for (int k = 0; k < n; ++k) score += p.score(uint8_t(ref[size_t(r + k)]), uint8_t(alt[size_t(a + k)]));
            r += n;
            a += n;
            break;
        case CigarOperator::I:
            score += p.w_open + long(n - 1) * p.w_extend;
            a += n;
            break;
        case CigarOperator::D:
            score += p.w_open + long(n - 1) * p.w_extend;
            r += n;
            break;
        case CigarOperator::S:
            a += n;
            break;
        default:
            // The check keeps walking after an unexpected operation, so one bad CIGAR can report
            // several failures.
            ADD_FAILURE() << "unexpected operation in " << c.toString();
        }
    }
    // Every alt base must be consumed exactly once, while the alignment may stop before the end of
    // the reference.
    EXPECT_EQ(a, int(alt.size())) << c.toString();
    EXPECT_LE(r, int(ref.size())) << c.toString();
    return score;
}

// Owns one parasail substitution matrix built from a Parameters set: the matrix is created in the
// constructor and freed in the destructor.
struct Parasail {
    explicit Parasail(const Parameters& p) : p(p), matrix(parasail_matrix_create("ACGT", p.w_match, p.w_mismatch)) {}
    ~Parasail() { parasail_matrix_free(matrix); }
    int score(OVERHANG_STRATEGY s, const std::string& ref, const std::string& alt) const
    {
        using Fn = parasail_result_t* (*)(const char*, int, const char*, int, int, int, const parasail_matrix_t*);
        // Local maps to sw and end-to-end to nw, ANCHOR_START to a semi-global variant and the
        // rest to plain semi-global; KEEP_OVERHANG never gets here because the caller skips it.
        Fn fn = s == LOCAL_CUTOFF   ? parasail_sw
                : s == END_TO_END   ? parasail_nw
                : s == ANCHOR_START ? parasail_sg_de
                                    : parasail_sg;
        parasail_result_t* r =
            fn(alt.data(), int(alt.size()), ref.data(), int(ref.size()), -p.w_open, -p.w_extend, matrix);
        const int v = parasail_result_get_score(r);
        parasail_result_free(r);
        return v;
    }
    // p is held by reference, so the Parameters passed in must outlive the oracle; the kSets
    // entries do.
    const Parameters& p;
    parasail_matrix_t* matrix;
};

// The scoring sets the callers use.
const Parameters kSets[] = {Parameters(200, -150, -260, -11), Parameters(25, -50, -110, -6), Parameters(1, -4, -6, -1)};

void checkAgainstParasail(SWEngine& engine, int pairs, unsigned seed, int maxLen)
{
    std::mt19937 rng(seed);
    const OVERHANG_STRATEGY modes[] = {LOCAL_CUTOFF, END_TO_END, ANCHOR_START, CLIP_OVERHANG, KEEP_OVERHANG};
    for (int k = 0; k < pairs; ++k) {
        // Pairs cycle through the three scoring sets, and every fourth pair (k = 0, 4, 8, ...)
        // pairs ref with an unrelated random alt instead of a mutated copy, so both dissimilar and
        // similar pairs are tried.
        const Parameters& p = kSets[k % 3];
        const Parasail oracle(p);
        const std::string ref = randomBases(rng, 1 + rng() % size_t(maxLen));
        const std::string alt = k % 4 == 0 ? randomBases(rng, 1 + rng() % size_t(maxLen)) : mutate(rng, ref);
        // modes lists CLIP_OVERHANG before KEEP_OVERHANG, so clipScore is set before the
        // KEEP_OVERHANG check reads it.
        int clipScore = 0;
        for (OVERHANG_STRATEGY s : modes) {
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            r.reset();
            engine.alignWithReference(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, s);
            const std::string what = "pair " + std::to_string(k) + " strategy " + std::to_string(int(s)) + "\nref " +
                                     ref + "\nalt " + alt + "\ncigar " + c.toString();
            if (s == KEEP_OVERHANG) {
                // The same alignment as with clipping; the clipped bases count as M.
                EXPECT_EQ(r.score, clipScore) << what;
                // Even with overhangs kept, the CIGAR has to cover every alt base.
                EXPECT_EQ(c.getReadLength(), int(alt.size())) << what;
                continue;
            }
            const int want = oracle.score(s, ref, alt);
            if (s == LOCAL_CUTOFF || s == CLIP_OVERHANG) {
                // A pair with no positive cell ends at the empty alignment (score 0).
                ASSERT_EQ(r.score, std::max(want, 0)) << what;
            } else if (s == ANCHOR_START) {
                // The whole alt inserted before the reference is an end parasail does not offer.
                ASSERT_EQ(r.score, std::max(want, p.w_open + int(alt.size() - 1) * p.w_extend)) << what;
            } else {
                // For example, with set (1, -4, -6, -1) and a 10-base alt, the ANCHOR_START floor
                // above is -6 + 9 * -1 = -15.
                ASSERT_EQ(r.score, want) << what;
            }
            if (s == CLIP_OVERHANG) clipScore = r.score;
            // Re-scoring the CIGAR from refStart checks the traceback against the reported table
            // score.
            ASSERT_EQ(rescore(c, r.refStart, ref, alt, p), r.score) << what;
            if (s == END_TO_END) {
                // A global alignment must consume the whole reference.
                EXPECT_EQ(c.getReferenceLength(), int(ref.size())) << what;
            }
        }
    }
}

TEST(SmithWatermanOracleTest, ReferenceEngineMatchesParasail)
{
    SWEngineOrig orig;
    // The fixed seed makes any failing pair reproducible; the reference engine gets 10000 pairs of
    // up to 160 bases.
    checkAgainstParasail(orig, 10000, 20261212u, 160);
}

TEST(SmithWatermanOracleTest, TableEnginesMatchParasail)
{
    for (const char* name : {"base-ra", "base-ar", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar"}) {
        setenv("swimpl", name, 1);
        std::unique_ptr<SWEngine> e(SWEngine::create());
        // The engine name is attached to every failure raised in this loop iteration.
        SCOPED_TRACE(name);
        checkAgainstParasail(*e, 1500, 77u, 300);
    }
    // The variable is removed after the loop, so later code sees no leftover engine choice.
    unsetenv("swimpl");
}

} // namespace
