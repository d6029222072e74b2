// Read-backed phasing: links of calls that split the candidate haplotypes
// alike (cis and trans), unsplit calls, the conflict that leaves a sample
// unphased, which sites are entered, PID/PGT/PS texts and the phase span.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/annotator/phaser.h"
#include "readdata/vcf/vcf_header.h"

namespace {

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// A region of candidate haplotypes; each call is a SNP record at pos with
// the given carriers of its alternate.
struct Region {
    Region(int haps, int ref, bool ps = false) : phaser(haps, ref, &records, ps), numHaps(haps) { records.reserve(64); }
    void call(int pos, std::vector<int> carriers, std::vector<Allele> alts = {Allele("G", 1)})
    {
        VCFRecord r;
        r.pos = pos;
        r.ref = Allele("A", 1);
        for (const Allele& a : alts)
            if (a.length != 0) r.alt.push_back(a);
        records.push_back(r);
        std::vector<std::vector<int>> allelehaps(alts.size() + 1);
        for (int h = 0; h < numHaps; ++h) {
            bool carries = false;
            for (int c : carriers) carries = carries || c == h;
            // Every alternate of the site gets the same carriers.
            for (size_t a = 0; a < alts.size(); ++a)
                if (carries) allelehaps[a + 1].push_back(h);
            if (!carries) allelehaps[0].push_back(h);
        }
        phaser.add(alts, allelehaps);
    }
    std::string f(size_t i, const char* key, const char* sample = "S") const
    {
        return join(formatValues(records[i], sample, key));
    }

    std::vector<VCFRecord> records;
    HaplotypeSplitPhaser phaser;
    int numHaps;
};

TEST(HaplotypeSplitPhaser, CisTransAndUnsplitLinks)
{
    // Candidates 0 (reference), 1, 2: the pivot is 1.
    Region r(3, 0);
    r.call(10000, {1});    // A
    r.call(10010, {1});    // B: same split, same side: cis
    r.call(10020, {2});    // C: same split, other side: trans
    r.call(10030, {1, 2}); // D: unsplit, linked with everything
    r.phaser.phase("S");
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.f(i, "PID"), "10001_A_G") << i;
    EXPECT_EQ(r.f(0, "PGT"), "0|1");
    EXPECT_EQ(r.f(1, "PGT"), "0|1");
    EXPECT_EQ(r.f(2, "PGT"), "1|0");
    EXPECT_EQ(r.f(3, "PGT"), "0|1");
    EXPECT_EQ(r.f(0, "PS"), "");
    EXPECT_EQ(r.phaser.phaseSpan, 30);

    // A second sample gets the same values; the spans add up again.
    r.phaser.phase("T");
    EXPECT_EQ(r.f(2, "PGT", "T"), "1|0");
    EXPECT_EQ(r.phaser.phaseSpan, 60);
}

TEST(HaplotypeSplitPhaser, ConflictLeavesTheSampleUnphased)
{
    // Four candidates, 0 the reference: X {2} and U {1,2,3} are grouped
    // first; then Y {3} meets U already grouped while Y is not.
    Region r(4, 0);
    r.call(100, {2});
    r.call(200, {3});
    r.call(300, {1, 2, 3});
    r.phaser.phase("S");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.f(i, "PID") + r.f(i, "PGT"), "") << i;
    EXPECT_EQ(r.phaser.phaseSpan, 0);
}

TEST(HaplotypeSplitPhaser, WhichSitesAreEntered)
{
    Region r(3, 0);
    r.call(100, {1}, {Allele("G", 1), Allele("T", 1)});  // two real alternates: not entered
    r.call(200, {1}, {NON_REF_ALLELE});                  // only <NON_REF>: not entered
    r.call(300, {1}, {SPAN_DEL_ALLELE, NON_REF_ALLELE}); // "*" is real
    r.call(400, {1}, {Allele("C", 0), Allele("G", 1)});  // the alternate not emitted is skipped
    EXPECT_EQ(r.phaser.siteBits.size(), 2u);
    EXPECT_EQ(r.phaser.siteRefs, (std::vector<int32_t>{3, 4}));
    r.phaser.phase("S");
    EXPECT_EQ(r.f(0, "PGT") + r.f(1, "PGT"), "");
    EXPECT_EQ(r.f(2, "PID"), "301_A_*");
    EXPECT_EQ(r.f(3, "PGT"), "0|1");
}

TEST(HaplotypeSplitPhaser, NothingToLinkAndPhaseSets)
{
    Region one(3, 0);
    one.call(100, {1});
    one.phaser.phase("S");
    EXPECT_EQ(one.f(0, "PID"), "");
    Region apart(3, 0);
    apart.call(100, {1});
    apart.call(200, {1, 2});
    apart.records[0].alt.clear(); // a first record without ALT
    apart.phaser.setEmitPhaseSet(true);
    apart.phaser.phase("S");
    EXPECT_EQ(apart.f(0, "PID"), "101_A_");
    EXPECT_EQ(apart.f(1, "PS"), "101");
    // Carried by the reference candidate too: the same split as without it.
    Region withRef(3, 0);
    withRef.call(1000, {0, 1});
    withRef.call(1100, {1});
    EXPECT_EQ(withRef.phaser.siteBits[0], withRef.phaser.siteBits[1]);
    // No reference candidate: the pivot is candidate 0, no bit is cleared.
    Region noRef(3, -1, true);
    noRef.call(1000, {0});
    noRef.call(1100, {1, 2});
    noRef.phaser.phase("S");
    EXPECT_EQ(noRef.f(0, "PGT") + noRef.f(1, "PGT"), "0|11|0");
    EXPECT_EQ(noRef.f(1, "PS"), "1001");
}

} // namespace
