// Deletion, duplication and inversion joins on the evidence TNsv collects
// from the simulated tumor/normal pair (bench/simulate_sv_pair.sh, with the
// simulator's usual sequencing errors: a breakpoint's consensus may carry
// one, and 4 of the 12 events below joined only exactly would be missed for
// it): every simulated deletion, duplication and inversion (60 bases to
// 50 kb) yields a record or a realignment candidate whose two ends lie
// within 20 bases of the truth, every record and candidate lies at a
// simulated event, and bcftools reads the records; the breakpoints left
// over pair the translocation's junctions by sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/breakend_match.h"
#include "algo/sv/sv_candidates.h"
#include "algo/sv/sv_vcf_output.h"
#include "support/sv_pair.h"
#include "support/test_util.h"

namespace {

// The driver's path is given by the RAVELITH_DRIVER macro when this test is compiled; the Data
// constructor runs it from inside the pair's directory.
const std::string kDriver = RAVELITH_DRIVER;

struct Data : testutil::SVPair {
    // Builds the simulated pair, then runs TNsv on it with two threads, leaving data.vcf.gz in the
    // pair's directory; a nonzero exit stores the log's text in failure, which the test hands to
    // requireSetup.
    Data() : SVPair("sv_candidates_run")
    {
        // Without a ready pair the driver is not run at all.
        if (!ready()) return;
        const int status = testutil::run("cd " + dir.path + " && " + kDriver +
                                         " -t 2 -r ref.fa -i tumor.bam -i normal.bam --algo TNsv --tumor_sample TUMOR"
                                         " --normal_sample NORMAL --data_tmp_output data.vcf.gz --mate_tmp_output"
                                         " mat.vcf.gz out 2> tnsv.log");
        if (status != 0) failure = "TNsv failed: " + testutil::slurp(dir.file("tnsv.log"));
    }
};

Data& data()
{
    // A function-local static, so the simulation and the TNsv run happen at most once per test
    // process, on the first call.
    static Data d;
    return d;
}

struct Truth {
    std::string type, contig;
    long pos, end;
};

TEST(SvCandidatesRun, EverySimulatedEventJoinedNearItsEnds)
{
    testutil::requireSetup(testutil::missingSVPairTools(), data().failure);
    // requireSetup may skip or fail the test; either way it returns here before any file is read.
    if (IsSkipped() || HasFatalFailure()) return;
    const testutil::TempDir& dir = data().dir;

    std::vector<Truth> events;
    for (const std::string& line : testutil::lines(
             testutil::output("bcftools query -f '%SVTYPE %CHROM %POS %INFO/END\\n' " + dir.file("truth.vcf.gz")))) {
        const auto f = testutil::split(line, ' ');
        // Only DEL, DUP and INV lines with all four fields are kept; the BND lines are used by the
        // translocation check further down.
        if (f.size() != 4 || (f[0] != "DEL" && f[0] != "DUP" && f[0] != "INV")) continue;
        const long pos = std::stol(f[2]), end = std::stol(f[3]);
        events.push_back(Truth{f[0], f[1], pos, end});
    }
    ASSERT_GE(events.size(), 12u);

    PackPool pool;
    BreakpointTable table = loadBreakpoints(dir.file("data.vcf.gz"), 0.0, false, 20, pool);
    std::vector<PMUGroup> groups;
    std::vector<CoverageReader> readers;
    JoinCandidates found;
    int counter = 0;
    const std::string vcf = dir.file("calls.vcf");
    // calls.vcf gets the typed header and then each record the scan writes; it must be closed, and
    // so flushed, before bcftools reads it.
    FILE* f = fopen(vcf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::vector<Contig> contigs = {Contig{"chrA", 0, 400000}, Contig{"chrB", 0, 200000}};
    writeSvHeader(f, svHeaderTyped, contigs, 30, "TUMOR", "NORMAL");
    // Going by the length window in the other tests, 50 and 1000000 bound the joined length, which
    // admits the 60-base to 50 kb events.
    scanDelDupInversions(table, groups, f, counter, readers, {}, found, 50, 1000000, 10);
    ASSERT_EQ(fclose(f), 0);

    int status = -1;
    const std::string records =
        testutil::capture("bcftools query -f '%SVTYPE %CHROM %POS %INFO/END\\n' " + vcf + " 2>&1", &status);
    // A nonzero status means bcftools could not read the written records; stderr is merged into
    // records so the message shows why.
    ASSERT_EQ(status, 0) << records;
    std::vector<Truth> calls;
    for (const std::string& line : testutil::lines(records)) {
        const auto c = testutil::split(line, ' ');
        ASSERT_EQ(c.size(), 4u) << line;
        calls.push_back(Truth{c[0], c[1], std::stol(c[2]), std::stol(c[3])});
    }
    // Candidates carry no type and are stored as "candidate" with their ends ordered, so pos1 5000
    // and pos2 4000 become 4000-5000, the same order as POS and END.
    for (const auto* list : {&found.ds, &found.dd, &found.is, &found.id})
        for (const RealignCandidate& c : *list)
            calls.push_back(
                Truth{"candidate", c.contig, long(std::min(c.pos1, c.pos2)), long(std::max(c.pos1, c.pos2))});
    // The breakpoints the joins left: the translocation's ends pair up.
    BreakpointPtrTable ptrs;
    // Grows to the packed word count of the longest active breakpoint, and is passed to
    // MatchBreakendPairs.
    uint64_t maxWords = 1;
    for (auto& kv : table)
        for (PointMtStruct& r : kv.second)
            if (isActive(r, groups)) {
                ptrs[kv.first].push_back(&r);
                maxWords = std::max<uint64_t>(maxWords, packedWords(r.length()));
            }
    std::map<std::string, int> index;
    std::vector<const Contig*> list;
    buildContigIndex(index, contigs, list, table);
    BreakendPairMap pairs;
    BreakendStageProgress progress;
    for (auto it = ptrs.begin(); it != ptrs.end(); ++it)
        for (unsigned i = 0; i < it->second.size(); ++i)
            MatchBreakendPairs(it, i, groups, 3, 40, 20, ptrs, 150, 2147483647u, 10, 60, pairs, index, progress,
                               maxWords);
    const std::string tra =
        testutil::output("bcftools query -i 'SVTYPE=\"BND\"' -f '%CHROM %POS\\n' " + dir.file("truth.vcf.gz"));
    const auto ends = testutil::lines(tra);
    ASSERT_EQ(ends.size(), 2u) << tra;
    const long traA = std::stol(testutil::split(ends[0], ' ')[1]), traB = std::stol(testutil::split(ends[1], ' ')[1]);
    int joined = 0;
    for (auto& c : pairs)
        for (auto& p : c.second)
            for (const BNDIndex* b : p.second)
                if (b->contig1 != b->contig2 && std::labs(long(b->end1->pos) - (b->contig1 == 0 ? traA : traB)) <= 20 &&
                    std::labs(long(b->end2->pos) - (b->contig2 == 0 ? traA : traB)) <= 20)
                    ++joined;
    EXPECT_GE(joined, 1);
    // Called once counting is done; the BNDIndex pointers in pairs are not read after this.
    releaseBreakendPairs(pairs);

    // A record must have the event's type, while a candidate may match any type; both ends must be
    // within 20 bases, so a candidate at 1012-1490 matches a DEL at 1000-1500.
    auto near = [](const Truth& c, const Truth& t) {
        return c.contig == t.contig && (c.type == t.type || c.type == "candidate") && std::labs(c.pos - t.pos) <= 20 &&
               std::labs(c.end - t.end) <= 20;
    };
    for (const Truth& t : events)
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const Truth& c) { return near(c, t); }))
            << t.type << " " << t.contig << ":" << t.pos << "-" << t.end << "\n"
            << records;
    // Checked in both directions: each event needs a nearby call, and each call needs a nearby
    // event, so a spurious call fails the test.
    for (const Truth& c : calls)
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Truth& t) { return near(c, t); }))
            << "no simulated event at " << c.type << " " << c.contig << ":" << c.pos << "-" << c.end;
}

} // namespace
