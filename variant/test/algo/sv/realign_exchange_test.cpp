// The aligner exchange: read names (contig names holding '_' included), the
// FASTQ file, reading the aligner's SAM back (errors, name checks, the hit
// rules per list), the records written from the hits, and a round trip
// through Debian's bwa mem.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/realign_exchange.h"
#include "base/error.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

PointMtStruct make(PackPool& pool, char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                   double meanMapq = 60, uint32_t support = 4)
{
    PointMtStruct r;
    r.side = side;
    r.pos = pos;
    r.end = int32_t(pos + 2);
    r.support = support;
    r.mapqSum = uint32_t(support * meanMapq);
    EXPECT_TRUE(packBreakpoint(r, clip, anchor, pool));
    return r;
}

std::string written(const std::function<void(FILE*)>& f)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string samLine(const std::string& name, int flag, const std::string& rname, int pos, int mapq = 60)
{
    return name + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" +
           std::to_string(mapq) + "\t30M\t*\t0\t0\tACGT\tIIII\n";
}

class ExchangeTest : public TempDirTest {
protected:
    std::vector<CoverageReader> readers;
    std::vector<std::string> prefixes;

    int parse(RealignExchange& ex, const std::string& sam, size_t samples = 1, bool relax = true)
    {
        const std::string file = path("hits.sam");
        writeFile(file, "@HD\tVN:1.6\n" + sam);
        return ParseRealignedHits(file, ex, readers, prefixes, samples, 1000000, relax);
    }
};

} // namespace

TEST(ExchangeNames, SplitOnlyAtFirstAndLastUnderscore)
{
    struct Case {
        const char* name;
        bool ok;
        const char* prefix;
        const char* middle;
        long index;
    };
    const Case cases[] = {
        {"RS_chr1_12", true, "RS", "chr1", 12},
        {"RS_chrUn_gl000220_7", true, "RS", "chrUn_gl000220", 7},
        {"IS_HLA-A*01:01:01:01_0", true, "IS", "HLA-A*01:01:01:01", 0},
        {"ID_L_3", true, "ID", "L", 3},
        {"DS__5", true, "DS", "", 5},
        {"RS12", false, "", "", 0},
        {"RS_chr1", false, "", "", 0},
        {"RS_chr1_", false, "", "", 0},
        {"RS_chr1_1a", false, "", "", 0},
        {"RS_chr1_-1", false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeName n;
        ASSERT_EQ(splitExchangeName(c.name, n), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(n.prefix, c.prefix);
        EXPECT_EQ(n.middle, c.middle);
        EXPECT_EQ(n.index, c.index);
        EXPECT_EQ(makeExchangeName(c.prefix, c.middle, c.index), c.name);
    }
}

TEST(ExchangeFastq, ListsInOrderAndRescueThresholds)
{
    PackPool pool;
    std::vector<PMUGroup> groups;
    BreakpointTable table;
    std::vector<PointMtStruct> rs{make(pool, 'L', 1000, randomBases(30, 1), randomBases(40, 2), 60),
                                  make(pool, 'L', 2000, randomBases(30, 3), randomBases(40, 4), 4.9),
                                  make(pool, 'R', 3000, randomBases(12, 5), randomBases(40, 6), 60)};
    RealignExchange ex;
    ex.is.resize(1);
    ex.is[0].seq = "ACGTACGT";
    ex.is[0].contig = "chrUn_x";
    ex.id.resize(4);
    for (auto& c : ex.id) c.seq = "AAAA", c.seq2 = "CCCC";
    ex.id[3].seq = "GATTACA";
    ex.id[3].seq2 = "TTAGG";
    ex.ds.resize(1);
    ex.ds[0].seq = "TTTT";
    ex.ds[0].contig = "chr2";
    ex.rescueSources["chrUn_x"] = {&rs[0], &rs[1], &rs[2]};
    const std::string fq = written([&](FILE* f) { writeExchangeFastq(ex, f, groups, table, 20, 3, 100, 100); });
    const std::vector<std::string> l = lines(fq);
    ASSERT_EQ(l.size() % 4, 0u) << fq;
    std::vector<std::string> names;
    for (size_t i = 0; i < l.size(); i += 4) {
        names.push_back(l[i]);
        EXPECT_EQ(l[i + 1], l[i + 3]) << "quality repeats the bases";
        EXPECT_EQ(l[i + 2], "+");
    }
    const std::vector<std::string> want{"@IS_chrUn_x_0", "@ID_L_0", "@ID_R_0", "@ID_L_1",    "@ID_R_1",      "@ID_L_2",
                                        "@ID_R_2",       "@ID_L_3", "@ID_R_3", "@DS_chr2_0", "@RS_chrUn_x_0"};
    EXPECT_EQ(names, want);
    EXPECT_NE(fq.find("@ID_L_3\nGATTACA\n+\nGATTACA\n@ID_R_3\nTTAGG\n"), std::string::npos);
    // The rescue read is the clip; a mean mapping quality of 4.9 or a clip of
    // 12 (not above 20) stays out, and every breakpoint has an unset hit.
    EXPECT_NE(fq.find("@RS_chrUn_x_0\n" + clipSequence(rs[0]) + "\n"), std::string::npos);
    ASSERT_EQ(ex.rescueHits["chrUn_x"].size(), 3u);
    for (const RescueHit& h : ex.rescueHits["chrUn_x"]) EXPECT_EQ(h.position, RescueHit::kNoHit);
    EXPECT_EQ(ex.rescueHits["chrUn_x"][0].support, 4);
    EXPECT_EQ(ex.namesSent.size(), want.size());
}

TEST_F(ExchangeTest, UnreadableOrMalformedOutputIsAnError)
{
    RealignExchange ex;
    ex.ds.resize(1);
    ex.ds[0].contig = "chr1";
    ex.namesSent.insert("DS_chr1_0");
    // No file at all: the aligner never wrote it.
    EXPECT_EQ(ParseRealignedHits(path("missing.sam"), ex, readers, prefixes, 1, 1000000, true), -1);
    // A directory in its place cannot be read.
    EXPECT_EQ(ParseRealignedHits(tmp_.path, ex, readers, prefixes, 1, 1000000, true), -1);
    EXPECT_EQ(parse(ex, ""), 0) << "header lines only";
    EXPECT_EQ(parse(ex, "DS_chr1_0\t0\tchr1\t100\n"), -1) << "fewer than 11 fields";
    // A malformed name: its '_'-separated parts, each after a blank.
    const struct {
        const char* name;
        const char* message;
    } names[] = {
        {"DSchr1", "Wrong Qname: DSchr1\n"},
        {"DS_chr1", "Wrong Qname: DS chr1\n"},
        {"DS_chr1_x", "Wrong Qname: DS chr1 x\n"},
        {"DS_chr_1_", "Wrong Qname: DS chr 1 \n"},
    };
    for (const auto& n : names) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(ex, samLine(n.name, 0, "chr1", 100)), -1) << n.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), n.message);
    }
    EXPECT_EQ(parse(ex, samLine("DS_chr1_1", 0, "chr1", 100)), -1) << "a name never sent";
    EXPECT_EQ(parse(ex, samLine("DS_chr1_0", 0, "chr1", 100)), 0);
    // Unmapped lines are skipped before their names are looked at; unknown
    // prefixes only skip their line.
    EXPECT_EQ(parse(ex, samLine("garbage", 4, "*", 0) + samLine("XX_chr1_0", 0, "chr1", 5)), 0);
}

TEST_F(ExchangeTest, HitRulesPerList)
{
    PackPool pool;
    std::vector<PointMtStruct> rs{make(pool, 'L', 1000, randomBases(30, 1), randomBases(40, 2))};
    RealignExchange ex;
    ex.rescueSources["chrUn_a"] = {&rs[0]};
    ex.rescueHits["chrUn_a"].resize(1);
    ex.ds.resize(1);
    ex.ds[0].contig = "chr1";
    ex.ds[0].pos1 = 5000;
    ex.ds[0].pos2 = 4000;
    for (const char* n : {"RS_chrUn_a_0", "DS_chr1_0"}) ex.namesSent.insert(n);
    // Rescue: a first hit on another contig, then a farther one on the named
    // contig replaces it; a closer one replaces that; a tie keeps the earlier.
    ASSERT_EQ(
        parse(ex, samLine("RS_chrUn_a_0", 0, "chr9", 1001, 11) + samLine("RS_chrUn_a_0", 16, "chrUn_a", 9000, 12) +
                      samLine("RS_chrUn_a_0", 0, "chrUn_a", 1500, 13) + samLine("RS_chrUn_a_0", 0, "chrUn_a", 500, 14)),
        0);
    const RescueHit& h = ex.rescueHits["chrUn_a"][0];
    EXPECT_EQ(h.contig, "chrUn_a");
    EXPECT_EQ(h.position, 1500);
    EXPECT_EQ(h.mapq, 13);
    EXPECT_FALSE(h.reverse);
    // A closer hit on the reverse strand is kept as reversed.
    ASSERT_EQ(parse(ex, samLine("RS_chrUn_a_0", 16, "chrUn_a", 1200, 15)), 0);
    EXPECT_EQ(h.position, 1200);
    EXPECT_TRUE(h.reverse);
    // Deletion side: reverse-strand hits and hits on another contig are
    // ignored; the hit closest to the fixed position wins.
    ASSERT_EQ(parse(ex, samLine("DS_chr1_0", 16, "chr1", 4999) + samLine("DS_chr1_0", 0, "chr2", 4999) +
                            samLine("DS_chr1_0", 0, "chr1", 4500) + samLine("DS_chr1_0", 0, "chr1", 3000)),
              0);
    EXPECT_EQ(ex.ds[0].pos2, 4500u);
}

TEST_F(ExchangeTest, HitsOutsideTheirContigAreSkippedAndCounted)
{
    // chr1 is 10000 bases; the hit's SEQ (samLine) is 4 bases long.
    struct Case {
        const char* why;
        std::string rname, pos;
        bool taken;
    };
    const Case cases[] = {
        {"inside", "chr1", "4500", true},
        {"last base that holds the whole read", "chr1", "9997", true},
        {"read runs past the end", "chr1", "9998", false},
        {"past the end", "chr1", "10001", false},
        {"would wrap to 0 in 32 bits", "chr1", "4294967296", false},
        {"would wrap to 4500 in 32 bits", "chr1", "4294971796", false},
        {"position 0", "chr1", "0", false},
        {"negative", "chr1", "-5", false},
        {"contig the reference does not have", "chrZ", "4500", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RealignExchange ex;
        ex.contigLengths["chr1"] = 10000;
        ex.ds.resize(1);
        ex.ds[0].contig = "chr1";
        ex.ds[0].pos1 = 9000;
        ex.ds[0].pos2 = 100;
        ex.namesSent.insert("DS_chr1_0");
        const std::string line = "DS_chr1_0\t0\t" + c.rname + "\t" + c.pos + "\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
        ASSERT_EQ(parse(ex, line), 0);
        EXPECT_EQ(ex.refusedHits, c.taken ? 0u : 1u);
        if (c.rname == "chr1") {
            EXPECT_EQ(ex.ds[0].pos2, c.taken ? uint32_t(std::stoul(c.pos)) : 100u);
        }
    }
}

TEST_F(ExchangeTest, InversionSpanAndTwoSidedPairing)
{
    RealignExchange ex;
    ex.is.resize(1);
    ex.is[0].contig = "chr1";
    ex.is[0].pos1 = 20000; // refined
    ex.is[0].pos2 = 10000; // fixed
    ex.is[0].offset = 10;
    ex.is[0].kind = 1;
    ex.id.resize(2);
    for (RealignCandidate& c : ex.id) {
        c.contig = "chr1";
        c.seq = std::string(50, 'A');
        c.seq2 = std::string(50, 'C');
        c.offset = 20;
        c.offset2 = 20;
        c.pos1 = 1000;
        c.pos2 = 9000;
    }
    for (const char* n : {"IS_chr1_0", "ID_L_0", "ID_R_0", "ID_L_1", "ID_R_1"}) ex.namesSent.insert(n);
    // A hit that would make the span negative is ignored.
    ASSERT_EQ(parse(ex, samLine("IS_chr1_0", 0, "chr1", 5000)), 0);
    EXPECT_EQ(ex.is[0].pos1, 20000u);
    ASSERT_EQ(parse(ex, samLine("IS_chr1_0", 0, "chr1", 12000)), 0);
    EXPECT_EQ(ex.is[0].pos1, 12010u);
    // Candidate 0: its "L" hit at 2000 (+20) and "R" at 4000 (+20) narrow
    // 1000..9000 to 2020..4020.  Candidate 1 must not see candidate 0's "L"
    // hit: its own "R" hit alone finds no partner and it keeps its span.
    ASSERT_EQ(parse(ex, samLine("ID_L_0", 0, "chr1", 2000) + samLine("ID_R_0", 0, "chr1", 4000) +
                            samLine("ID_L_1", 0, "chr2", 2000) + samLine("ID_R_1", 0, "chr1", 2500)),
              0);
    EXPECT_EQ(ex.id[0].pos1, 2020u);
    EXPECT_EQ(ex.id[0].pos2, 4020u);
    EXPECT_EQ(ex.id[1].pos1, 1000u);
    EXPECT_EQ(ex.id[1].pos2, 9000u);
}

TEST(ExchangeRecords, PairingNeverWidensAndRescueRecords)
{
    std::vector<CoverageReader> readers;
    std::vector<std::string> prefixes;
    RealignCandidate c;
    c.pos1 = 1000;
    c.pos2 = 1100;
    c.contig = "chr1";
    EndPositions pos;
    pos["chr2"][1] = {500};
    pairEndsOneSample(c, pos, 900, 1, readers, prefixes, "chr2");
    EXPECT_EQ(c.pos1, 1000u) << "a pair 400 apart never replaces one 100 apart";
    pos["chr2"][1] = {850};
    pairEndsOneSample(c, pos, 900, 1, readers, prefixes, "chr2");
    EXPECT_EQ(c.pos1, 850u);
    EXPECT_EQ(c.pos2, 900u);
    EXPECT_EQ(c.contig, "chr2");

    // An 'L' breakpoint at 1000 whose 30-base clip maps at 500: DEL 530..999.
    PackPool pool;
    const std::string clip = randomBases(30, 8);
    std::vector<PointMtStruct> bp{make(pool, 'L', 1000, clip, randomBases(40, 9)),
                                  make(pool, 'R', 7000, randomBases(30, 10), randomBases(40, 11))};
    RescueSourceTable src{{"chr1", {&bp[0], &bp[1]}}, {"chrX", {}}};
    RescueHitTable hits;
    hits["chr1"].resize(2);
    hits["chr1"][0].contig = "chr1";
    hits["chr1"][0].position = 500;
    hits["chr1"][1].contig = "chr5";
    hits["chr1"][1].position = 100;
    std::vector<PMUGroup> groups;
    JunctionList junctions;
    int counter = 0;
    testing::internal::CaptureStderr();
    const std::string vcf =
        written([&](FILE* f) { writeRescueRecords(src, hits, f, counter, junctions, groups, 50, 100000, false); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to find hit record for chrX"), std::string::npos);
    const std::string deletion = "chr1\t530\t.\t" + clip.substr(0, 1) +
                                 "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=470;SOMATIC;CIEND=-100,"
                                 "100;END=1000\tGT\t./.\t./.\n";
    EXPECT_EQ(vcf, deletion);
    EXPECT_EQ(counter, 1);
    // The fusion hit writes nothing without writeFusions, yet both
    // breakpoints are used up and their sequences join the junction list.
    EXPECT_EQ(junctions.size(), 2u);
    EXPECT_FALSE(isActive(bp[0], groups));
    EXPECT_FALSE(isActive(bp[1], groups));

    // The same clip aligned reversed writes the same deletion: the strand
    // of the hit is not looked at.
    std::vector<PointMtStruct> inv{make(pool, 'L', 1000, clip, randomBases(40, 9))};
    RescueSourceTable invSrc{{"chr1", {&inv[0]}}};
    RescueHitTable invHits;
    invHits["chr1"].resize(1);
    invHits["chr1"][0].contig = "chr1";
    invHits["chr1"][0].position = 500;
    invHits["chr1"][0].reverse = true;
    counter = 0;
    EXPECT_EQ(written([&](FILE* f) {
                  writeRescueRecords(invSrc, invHits, f, counter, junctions, groups, 50, 100000, false);
              }),
              deletion);
    EXPECT_EQ(counter, 1);
}

// A breakpoint whose junction a call already explains (in either strand) is
// not sent to the aligner; others are.
TEST(ExchangeRecords, ExplainedJunctions)
{
    PackPool pool;
    const std::string clip = randomBases(30, 21), anchor = randomBases(40, 22);
    const PointMtStruct r = make(pool, 'L', 1000, clip, anchor);
    const std::string flankL = randomBases(15, 23), flankR = randomBases(25, 24);
    auto rc = [](std::string s) {
        std::reverse(s.begin(), s.end());
        for (char& c : s) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
        return s;
    };
    const std::string joined = flankL + clip + anchor + flankR;
    struct Case {
        const char* why;
        JunctionList list;
        bool explained;
    };
    const Case cases[] = {
        {"no junction", {}, false},
        {"the same junction inside a longer join", {{joined, int(flankL.size() + clip.size())}}, true},
        {"the other strand", {{rc(joined), int(anchor.size() + flankR.size())}}, true},
        {"an unrelated junction", {{randomBases(100, 25), 50}}, false},
        {"a join of the anchor alone", {{anchor + flankR, int(anchor.size())}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(explainedJunction(r, c.list), c.explained);
    }
}

TEST(ExchangeRecords, DeletionAndInversionCandidates)
{
    std::vector<RealignCandidate> dels(2), invs(1);
    dels[0].contig = "chr1";
    dels[0].pos1 = 1000; // fixed 'R' side
    dels[0].pos2 = 1600; // refined 'L' side
    dels[0].ref = 'G';
    dels[1] = dels[0];
    dels[1].pos2 = 1020; // too short
    invs[0].contig = "chr1";
    invs[0].pos1 = 5000;
    invs[0].pos2 = 4000;
    invs[0].ref = 'T';
    int counter = 0;
    const std::string vcf = written([&](FILE* f) {
        writeDelDups(dels, f, counter, 50, 100000);
        writeInversions(invs, f, counter, 50, 100000);
    });
    const std::vector<std::string> l = lines(vcf);
    ASSERT_EQ(l.size(), 2u) << vcf;
    EXPECT_NE(l[0].find("chr1\t1001\t.\tG\t<DUP>"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("chr1\t4000\t.\tT\t<INV>"), std::string::npos) << l[1];
    EXPECT_NE(l[1].find("SVLEN=1001;"), std::string::npos) << l[1];
    EXPECT_EQ(counter, 2);
}

TEST_F(ExchangeTest, AlignerRunFailures)
{
    EXPECT_THROW(runAligner({"/nonexistent/aligner"}, path("a.sam")), RuntimeError);
    EXPECT_THROW(runAligner({"false"}, path("b.sam")), RuntimeError);
    EXPECT_THROW(runAligner({}, path("c.sam")), RuntimeError);
    runAligner({"echo", "a;b", "$HOME"}, path("d.sam"));
    EXPECT_EQ(slurp(path("d.sam")), "a;b $HOME\n") << "arguments reach the program as given, no shell";
}

// The whole round trip through bwa mem: contig names holding '_' survive,
// rescue clips and deletion sides land where they came from.
TEST_F(ExchangeTest, RoundTripThroughBwa)
{
    requireSetup(missingTools({"bwa"}), "");
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string a = randomBases(20000, 21), b = randomBases(15000, 22);
    const std::string ref = path("ref.fa");
    writeFile(ref, ">chrUn_gl000220_1 extra\n" + a + "\n>chr_2\n" + b + "\n");
    ASSERT_EQ(run("bwa index " + shellQuote(ref) + " 2>/dev/null"), 0);

    PackPool pool;
    std::vector<PMUGroup> groups;
    BreakpointTable table;
    // An 'L' breakpoint at 12001 of chrUn_gl000220_1 whose 60-base clip is
    // the sequence at 3001..3060 (a deletion's far side).
    std::vector<PointMtStruct> bp{make(pool, 'L', 12001, a.substr(3000, 60), a.substr(12000, 50))};
    RealignExchange ex;
    ex.rescueSources["chrUn_gl000220_1"] = {&bp[0]};
    ex.ds.resize(1);
    ex.ds[0].contig = "chr_2";
    ex.ds[0].seq = b.substr(8000, 80);
    ex.ds[0].pos1 = 9000;
    ex.ds[0].pos2 = 1;
    const std::string fq = path("ex.fq"), sam = path("ex.sam");
    FILE* f = fopen(fq.c_str(), "w");
    ASSERT_NE(f, nullptr);
    writeExchangeFastq(ex, f, groups, table, 20, 3, 100, 100);
    fclose(f);
    runAligner({"bwa", "mem", "-t", "2", ref, fq}, sam);
    ASSERT_EQ(ParseRealignedHits(sam, ex, readers, prefixes, 1, 1000000, true), 0) << slurp(sam);
    const RescueHit& h = ex.rescueHits["chrUn_gl000220_1"][0];
    EXPECT_EQ(h.contig, "chrUn_gl000220_1");
    EXPECT_EQ(h.position, 3001);
    EXPECT_EQ(ex.ds[0].pos2, 8001u);

    // The hits make the deletion record 3061..12000.
    JunctionList junctions;
    int counter = 0;
    const std::string vcf = written([&](FILE* out) {
        writeRescueRecords(ex.rescueSources, ex.rescueHits, out, counter, junctions, groups, 50, 100000, false);
    });
    EXPECT_EQ(vcf.substr(0, vcf.find("\t<")), "chrUn_gl000220_1\t3061\t.\t" + a.substr(3000, 1)) << vcf;
    EXPECT_NE(vcf.find("SVLEN=8940;"), std::string::npos) << vcf;

    // The aligner's output edited to name a read that was never sent.
    std::string edited = slurp(sam);
    const size_t at = edited.find("DS_chr_2_0");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 10, "DS_chr_2_5");
    writeFile(sam, edited);
    EXPECT_EQ(ParseRealignedHits(sam, ex, readers, prefixes, 1, 1000000, true), -1);
}
