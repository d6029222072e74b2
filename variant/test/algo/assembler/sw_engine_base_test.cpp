// The seven engines and the AR family's stitched batch against each other:
// identical score, CIGAR and ends on seeded random and mutated pairs for
// every strategy and the callers' scoring sets, and the documented
// differences, each shown once.
#include "algo/assembler/sw_engine_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/assembler/sw_engine_orig.h"
#include "base/error.h"
#include "support/test_util.h"

using namespace SMITHWATERMAN;

namespace {

const Parameters kSets[] = {Parameters(200, -150, -260, -11), Parameters(25, -50, -110, -6), Parameters(1, -4, -6, -1)};
const OVERHANG_STRATEGY kStrategies[] = {CLIP_OVERHANG, END_TO_END, ANCHOR_START, KEEP_OVERHANG, LOCAL_CUTOFF};

struct Aligned {
    std::string cigar;
    int score = 0, refStart = 0, refEnd = 0, altEnd = 0;
    bool operator==(const Aligned&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Aligned& a)
{
    return os << a.cigar << " score " << a.score << " refStart " << a.refStart << " refEnd " << a.refEnd << " altEnd "
              << a.altEnd;
}

Aligned pairwise(SWEngine& e, const std::string& ref, const std::string& alt, const Parameters& p, OVERHANG_STRATEGY s)
{
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    r.reset();
    e.alignWithReference(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, s);
    return {c.toString(), r.score, r.refStart, r.refEnd, r.altEnd};
}

Aligned batched(SWEngine& e, const std::string& alt, int nextSharedFrom = -1)
{
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    r.reset();
    e.align(alt.data(), int(alt.size()), r, nextSharedFrom);
    return {c.toString(), r.score, r.refStart, r.refEnd, r.altEnd};
}

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

std::string mutate(std::mt19937& rng, const std::string& s)
{
    std::string t = s;
    const int edits = 1 + int(rng() % 5);
    for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % (t.size() + 1);
        const size_t len = 1 + rng() % 6;
        switch (rng() % 3) {
        case 0:
            if (at < t.size()) t[at] = "ACGT"[rng() % 4];
            break;
        case 1:
            t.insert(at, randomBases(rng, len));
            break;
        default:
            if (t.size() > len) t.erase(std::min(at, t.size() - len), len);
            break;
        }
    }
    return t;
}

std::vector<std::unique_ptr<SWEngine>> allEngines()
{
    std::vector<std::unique_ptr<SWEngine>> v;
    v.emplace_back(new SWEngineOrig());
    v.emplace_back(new SWEngineRA());
    v.emplace_back(new SWEngineRASSE2());
    v.emplace_back(new SWEngineAR());
    v.emplace_back(new SWEngineARSSE2());
    if (processorHasSse4()) {
        v.emplace_back(new SWEngineRASSE4());
        v.emplace_back(new SWEngineARSSE4());
    }
    return v;
}

const char* const kNames[] = {"orig", "base-ra", "sse2-ra", "base-ar", "sse2-ar", "sse4-ra", "sse4-ar"};

class StitchModeTest : public ::testing::Test {
protected:
    void TearDown() override { stitchMode = saved_; }
    int saved_ = stitchMode;
};

TEST(SwEnginesTest, AllEnginesAgreeOnRandomAndMutatedPairs)
{
    std::mt19937 rng(424242);
    auto engines = allEngines();
    for (int k = 0; k < 400; ++k) {
        // Mostly short pairs (lengths under 8 and around block edges), some up to 600.
        const size_t len = k % 10 == 0 ? 1 + rng() % 600 : 1 + rng() % 40;
        const std::string ref = randomBases(rng, len);
        const std::string alt = k % 3 == 0 ? randomBases(rng, 1 + rng() % (len + 8)) : mutate(rng, ref);
        const Parameters& p = kSets[k % 3];
        for (OVERHANG_STRATEGY s : kStrategies) {
            const Aligned want = pairwise(*engines[0], ref, alt, p, s);
            for (size_t e = 1; e < engines.size(); ++e)
                ASSERT_EQ(pairwise(*engines[e], ref, alt, p, s), want)
                    << kNames[e] << " strategy " << int(s) << "\nref " << ref << "\nalt " << alt;
        }
    }
}

// Batches as the haplotype alignment makes them: alts sorted by their bases,
// sharing prefixes and suffixes.
TEST_F(StitchModeTest, BatchesEqualPairwiseAlignment)
{
    std::mt19937 rng(99);
    SWEngineOrig orig;
    for (int mode : {0, 1, 2}) {
        stitchMode = mode;
        for (int batch = 0; batch < 60; ++batch) {
            const std::string ref = randomBases(rng, 1 + rng() % (batch % 5 == 0 ? 600 : 60));
            std::vector<std::string> alts;
            const int n = 2 + int(rng() % 20);
            for (int k = 0; k < n; ++k)
                alts.push_back(k % 7 == 6 ? randomBases(rng, 1 + rng() % 30) : mutate(rng, ref));
            std::sort(alts.begin(), alts.end());
            size_t maxLen = 0;
            for (const std::string& a : alts) maxLen = std::max(maxLen, a.size());
            // The callers' sets, and one full of ties (gaps as dear as
            // mismatches, free extension).
            static const Parameters ties(2, -2, -2, 0);
            const Parameters& p = batch % 4 == 3 ? ties : kSets[batch % 4];
            for (OVERHANG_STRATEGY s : kStrategies) {
                for (auto& engine : allEngines()) {
                    if (dynamic_cast<SWEngineAR*>(engine.get()) == nullptr) continue;
                    engine->init(ref.data(), int(ref.size()), int(maxLen), &p, s);
                    for (size_t k = 0; k < alts.size(); ++k) {
                        // nextSharedFrom carries no meaning for the result: any value.
                        const int next = int(rng() % (alts[k].size() + 2)) - 1;
                        ASSERT_EQ(batched(*engine, alts[k], next), pairwise(orig, ref, alts[k], p, s))
                            << "stitch " << mode << " strategy " << int(s) << " alt " << k << "\nref " << ref
                            << "\nalt " << alts[k];
                    }
                }
            }
        }
    }
}

// Every ref and alt of up to three bases, in sorted batches split at every
// row: ties between paths and between end cells resolve in the batch as in
// the pairwise alignment.
TEST_F(StitchModeTest, TiesResolveAsInPairwiseAlignment)
{
    std::vector<std::string> all;
    for (int len = 1; len <= 3; ++len)
        for (int code = 0; code < (1 << (2 * len)); ++code) {
            std::string s;
            for (int k = 0; k < len; ++k) s += "ACGT"[(code >> (2 * k)) & 3];
            all.push_back(s);
        }
    std::sort(all.begin(), all.end());
    SWEngineOrig orig;
    SWEngineAR ar;
    SWEngineARSSE2 sse2;
    stitchMode = 1;
    for (const Parameters& p : kSets)
        for (OVERHANG_STRATEGY s : {CLIP_OVERHANG, END_TO_END, ANCHOR_START, KEEP_OVERHANG})
            for (const std::string& ref : all)
                for (int split = -1; split <= 4; ++split)
                    for (SWEngine* e : {static_cast<SWEngine*>(&ar), static_cast<SWEngine*>(&sse2)}) {
                        if (e == &ar && split > -1) continue; // the scalar batch has no split
                        e->init(ref.data(), int(ref.size()), 3, &p, s);
                        for (const std::string& alt : all)
                            ASSERT_EQ(batched(*e, alt, split), pairwise(orig, ref, alt, p, s))
                                << "strategy " << int(s) << " ref " << ref << " alt " << alt << " split " << split;
                    }
}

TEST_F(StitchModeTest, BatchEdges)
{
    stitchMode = 1;
    const Parameters& p = kSets[0];
    SWEngineOrig orig;
    SWEngineARSSE2 ar;
    // No shared base at all under clipping: the empty alignment, as pairwise.
    ar.init("AAAA", 4, 6, &p, CLIP_OVERHANG);
    EXPECT_EQ(batched(ar, "CCCCC"), pairwise(orig, "AAAA", "CCCCC", p, CLIP_OVERHANG));
    EXPECT_EQ(batched(ar, "CCCCC").cigar, "5S");
    EXPECT_EQ(batched(ar, "CCCCC").score, 0);
    for (int split : {-1, 0, 2, 5, 9}) {
        ar.init("AAAA", 4, 6, &p, CLIP_OVERHANG);
        EXPECT_EQ(batched(ar, "CCCCC", split), (Aligned{"5S", 0, 4, 4, 0})) << split;
        EXPECT_EQ(batched(ar, "CCCCC", split), pairwise(orig, "AAAA", "CCCCC", p, CLIP_OVERHANG)) << split;
        ar.init("AAAA", 4, 6, &p, KEEP_OVERHANG);
        EXPECT_EQ(batched(ar, "CCCCC", split), pairwise(orig, "AAAA", "CCCCC", p, KEEP_OVERHANG)) << split;
    }
    // One alt a prefix, then a suffix, then a copy of the one before: the
    // kept rows meet and nothing is computed.
    {
        const std::string ref = "GATTACAGGCATTGACCAGT";
        ar.init(ref.data(), int(ref.size()), 30, &p, CLIP_OVERHANG);
        for (const char* alt : {"GATTACAGCATTGACCAGT", "GATTACAGCATT", "GATTACAGCATTGACCAGT", "TTGACCAGT", "TTGACCAGT",
                                "GATTACATGCATTGACCAGT", "ATTACATGCATTGACCAGT"})
            for (int split : {-1, 3, 12})
                EXPECT_EQ(batched(ar, alt, split), pairwise(orig, ref, alt, p, CLIP_OVERHANG)) << alt << " " << split;
    }
    ar.init("AAAA", 4, 6, &p, CLIP_OVERHANG);
    // An alt of exactly the announced length, and one beyond it (made whole).
    EXPECT_EQ(batched(ar, "AAAAAC"), pairwise(orig, "AAAA", "AAAAAC", p, CLIP_OVERHANG));
    EXPECT_EQ(batched(ar, "AAAAACCA"), pairwise(orig, "AAAA", "AAAAACCA", p, CLIP_OVERHANG));
    // A pairwise alignment between two aligns of a batch leaves the batch valid.
    ar.init("ACGTTGCAAC", 10, 12, &p, END_TO_END);
    EXPECT_EQ(batched(ar, "ACGTTGCA"), pairwise(orig, "ACGTTGCAAC", "ACGTTGCA", p, END_TO_END));
    pairwise(ar, "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", "GGGGGGGGGGGGGGGGGGGGGGGG", p, CLIP_OVERHANG);
    EXPECT_EQ(batched(ar, "ACGTTGCAACGT"), pairwise(orig, "ACGTTGCAAC", "ACGTTGCAACGT", p, END_TO_END));
    // Local alignment never batches: the pairwise engine.
    ar.init("ACGTTGCAAC", 10, 12, &p, LOCAL_CUTOFF);
    EXPECT_EQ(batched(ar, "GGTTGCG"), pairwise(orig, "ACGTTGCAAC", "GGTTGCG", p, LOCAL_CUTOFF));
    // A batch without init is refused.
    SWEngineAR fresh;
    EXPECT_THROW(batched(fresh, "ACGT"), RuntimeError);
}

// The table-driven engines fold case and unknown letters through the
// alphabet; the reference engine compares bytes.  RA folds the reference
// base, AR the alt base.
TEST(SwEnginesTest, LettersFoldPerFamily)
{
    const Parameters& p = kSets[0];
    SWEngineOrig orig;
    SWEngineRA ra;
    SWEngineAR ar;
    struct Case {
        const char *ref, *alt;
        int origScore, raScore, arScore;
    };
    const Case cases[] = {
        {"a", "A", -150, 200, -150}, {"A", "a", -150, -150, 200}, {"R", "N", -150, 200, -150},
        {"N", "R", -150, -150, 200}, {"N", "N", 200, 200, 200},   {"c", "c", 200, -150, -150},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pairwise(orig, c.ref, c.alt, p, END_TO_END).score, c.origScore) << c.ref << c.alt;
        EXPECT_EQ(pairwise(ra, c.ref, c.alt, p, END_TO_END).score, c.raScore) << c.ref << c.alt;
        EXPECT_EQ(pairwise(ar, c.ref, c.alt, p, END_TO_END).score, c.arScore) << c.ref << c.alt;
    }
}

// Where 16 bits cannot hold the scores, or the prefix maximum is not the
// recurrence (opening cheaper than extending), the vectorised engines take
// their family's 32-bit path and still agree with the reference engine.
TEST(SwEnginesTest, VectorEnginesFallBackOutsideSixteenBits)
{
    std::mt19937 rng(8);
    const Parameters wide(20000, -15000, -26000, -1100);
    const Parameters cheapOpen(5, -4, -2, -6);
    auto engines = allEngines();
    for (int k = 0; k < 60; ++k) {
        const std::string ref = randomBases(rng, 1 + rng() % 200);
        const std::string alt = mutate(rng, ref);
        for (const Parameters* p : {&wide, &cheapOpen})
            for (OVERHANG_STRATEGY s : kStrategies) {
                const Aligned want = pairwise(*engines[0], ref, alt, *p, s);
                for (size_t e = 1; e < engines.size(); ++e)
                    ASSERT_EQ(pairwise(*engines[e], ref, alt, *p, s), want) << kNames[e] << " " << int(s);
            }
    }
    // Long identical sequences: scores far beyond 16 bits in absolute value.
    const std::string longSeq = randomBases(rng, 600);
    for (size_t e = 1; e < engines.size(); ++e)
        EXPECT_EQ(pairwise(*engines[e], longSeq, longSeq, kSets[0], END_TO_END).score, 600 * 200) << kNames[e];
}

// KEEP_OVERHANG counts the trailing alt bases into the last M, as the
// reference engine does, so the CIGAR covers the whole alt.
TEST(SwEnginesTest, KeepOverhangCoversTheWholeAlt)
{
    for (auto& e : allEngines()) {
        const Aligned a = pairwise(*e, "TTACGTTGCA", "ACGTTGCAGGG", kSets[0], KEEP_OVERHANG);
        EXPECT_EQ(a, (Aligned{"11M", 1600, 2, 10, 8})) << typeid(*e).name();
    }
}

TEST(SwEnginesTest, TracebackLinesWithSwdbg)
{
    const testutil::ChildRun r = testutil::runInChild([] {
        swVerbose = 1;
        SWEngineARSSE2 ar;
        Cigar c;
        SWPairwiseAlignmentResult res(&c);
        res.reset();
        ar.alignWithReference(res, "ACGT", 4, "AGT", 3, kSets[0], END_TO_END);
        return c.toString() == "1M1D2M" ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    // One line per step from the end cell: alt index, reference index, state,
    // then the decoded moves inside a deletion, inside an insertion and at H.
    EXPECT_EQ(r.err, "    2,  3 0 M|M|M\n    1,  2 0 M|M|M\n    0,  1 0 D|M|D\n    0,  0 2 M|M|M\n") << r.err;
}

// A batch split inside the alt prints its optimal joins ('>'), the search
// over the optimal moves with the ends it reaches ('*'), the chosen ends
// ('<', the reference-end row then the alt-end column) and then the
// traceback, which walks the cells and states of the pairwise traceback.
TEST_F(StitchModeTest, TraceLinesOfASplitBatchWithSwdbg)
{
    const std::string ref = "GATTACAGGCATTGACCAGT", alt = "GATTACAGGGCATTGACAGT";
    const Parameters& p = kSets[0];
    auto trace = [&](bool batch) {
        return testutil::runInChild([&] {
            swVerbose = 1;
            stitchMode = 1;
            SWEngineARSSE2 ar;
            SWEngineOrig orig;
            const Aligned want = pairwise(orig, ref, alt, p, END_TO_END);
            if (!batch) return pairwise(ar, ref, alt, p, END_TO_END) == want ? 0 : 1;
            ar.init(ref.data(), int(ref.size()), int(alt.size()), &p, END_TO_END);
            return batched(ar, alt, 3) == want && want.cigar == "7M1I8M1D4M" ? 0 : 1;
        });
    };
    const testutil::ChildRun whole = trace(false), split = trace(true);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(split.status, 0) << split.err;
    const std::vector<std::string> wholeLines = testutil::lines(whole.err), lines = testutil::lines(split.err);
    // Sections in order: joins, search, one end line, traceback.
    size_t k = 0;
    while (k < lines.size() && lines[k][0] == '>') ++k;
    EXPECT_EQ(k, 1u) << split.err;
    EXPECT_EQ(lines[0], ">   3   3 0 3280");
    size_t ends = 0;
    while (k < lines.size() && lines[k][0] != '<') {
        ends += lines[k][0] == '*';
        EXPECT_TRUE(lines[k][0] == '*' || lines[k].size() == 21) << lines[k];
        ++k;
    }
    EXPECT_EQ(ends, 1u) << split.err;
    ASSERT_LT(k, lines.size()) << split.err;
    EXPECT_EQ(lines[k], "<  -1  19 0 3280");
    // The traceback: the pairwise lines' cells and states, one for one.
    ASSERT_EQ(lines.size() - k - 1, wholeLines.size()) << split.err << "\n" << whole.err;
    for (size_t t = 0; t < wholeLines.size(); ++t)
        EXPECT_EQ(lines[k + 1 + t].substr(0, 12), wholeLines[t].substr(0, 12)) << t;
}

} // namespace
