// TNsv's command line and samples: option values that are no numbers or out
// of range, text options given twice, samples the read groups do not match,
// missing inputs; and a run without evidence writes valid empty files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/sv_vcf_output.h"
#include "algo/tnsv/sv_detect.h"
#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

class TNsvOptions : public testutil::TempDirTest {
protected:
    testutil::SpawnResult run(std::vector<std::string> inputs, const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = inputs;
        args.push_back("--algo");
        args.push_back("TNsv");
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(args);
    }
    std::vector<std::string> one() const { return {"-r", kExample + "ref.fa", "-i", kExample + "reads.bam"}; }
};

TEST_F(TNsvOptions, RefusedCommandLines)
{
    const std::string out = path("out");
    const std::vector<std::string> two = {"-r", kExample + "ref.fa",    "-i", kExample + "reads.bam",
                                          "-i", kExample + "reads2.bam"};
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {one(), {"--tumor_sample", "EX1", "--min_maq_sv", "abc", out}, "TNsv: invalid min_maq_sv value abc"},
        {one(), {"--tumor_sample", "EX1", "--min_maq_sv", "256", out}, "TNsv: invalid min_maq_sv value 256"},
        {one(), {"--tumor_sample", "EX1", "--min_read_support", "3x", out}, "TNsv: invalid min_read_support value 3x"},
        {one(), {"--tumor_sample", "EX1", "--max_locus_gap", "-5", out}, "TNsv: invalid max_locus_gap value -5"},
        {one(), {"--tumor_sample", "EX1", "--min_mut_len", "", out}, "TNsv: invalid min_mut_len value"},
        {one(), {"--tumor_sample", "EX1", "--tumor_sample", "EX2", out}, "TNsv: --tumor_sample given twice"},
        {one(),
         {"--tumor_sample", "EX1", "--data_tmp_output", path("a.vcf.gz"), "--data_tmp_output", path("b.vcf.gz"), out},
         "TNsv: --data_tmp_output given twice"},
        {one(), {"--tumor_sample", "EX1", "--read_flag_mask", "nonsense", out}, "read_flag_mask"},
        {one(), {"--tumor_sample", "EX1"}, "TNsv: missing output file"},
        {one(), {"--tumor_sample", "EX1", out, out}, "TNsv: extra argument after output"},
        {one(), {"--tumor_sample", "EX1", "--bogus", "1", out}, "TNsv: unknown option"},
        {one(), {out}, "TNsv: unmatched sample name"},
        {one(), {"--tumor_sample", "EX2", out}, "TNsv: unmatched sample name"},
        {two, {"--tumor_sample", "EX1", out}, "TNsv: unmatched sample name"},
        {one(), {"--tumor_sample", "EX1", "--normal_sample", "EX9", out}, "TNsv: normal sample id not initialized"},
        {{"-r", kExample + "ref.fa"}, {"--tumor_sample", "EX1", out}, "Error: TNsv: Missing bam input"},
        {{"-i", kExample + "reads.bam"}, {"--tumor_sample", "EX1", out}, "Error: TNsv: Missing reference"},
        {{}, {"--tumor_sample", "EX1", out}, "Error: TNsv: Missing reference and bam input"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        const testutil::SpawnResult r = run(k.inputs, k.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    }
}

TEST_F(TNsvOptions, HiddenFromTheAlgoList)
{
    const testutil::SpawnResult list = testutil::runDriver({"--help", "algo"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.find("TNsv"), std::string::npos);
    EXPECT_EQ(list.err.find("TNsv"), std::string::npos);
}

// A region without reads: both evidence files exist, hold a header and no
// record, and bcftools reads them.  Repeating an option with the same value
// and naming the ignored bam_tmp_output change nothing.
// Options no stage of a TNsv run reads are reported as not used, and
// change nothing.
TEST_F(TNsvOptions, UnusedOptionsAreReported)
{
    const std::vector<std::string> inputs = one();
    const testutil::SpawnResult r =
        run(inputs, {"--tumor_sample", "EX1", "--max_seq_padding", "7", "--min_read_support=9", path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* o : {"--max_seq_padding", "--min_read_support"})
        EXPECT_NE(r.err.find(std::string("\nWarning: TNsv: option ") + o + " is accepted but not used\n"),
                  std::string::npos)
            << r.err;
    const testutil::SpawnResult plain = run(inputs, {"--tumor_sample", "EX1", path("plain")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("not used"), std::string::npos) << plain.err;
    for (const char* f : {".data.vcf.gz", ".mat.vcf.gz"})
        EXPECT_EQ(testutil::output("zcat " + path("out") + f + " | grep -v '^#' || true"),
                  testutil::output("zcat " + path("plain") + f + " | grep -v '^#' || true"))
            << f;
}

TEST_F(TNsvOptions, NoEvidenceGivesValidEmptyFiles)
{
    const std::string data = path("d.vcf.gz"), mate = path("m.vcf.gz");
    std::vector<std::string> inputs = one();
    inputs.insert(inputs.end(), {"--interval", "chrM:1-50"});
    const testutil::SpawnResult r =
        run(inputs, {"--tumor_sample", "EX1", "--tumor_sample", "EX1", "--bam_tmp_output", path("x.bam"),
                     "--data_tmp_output", data, "--mate_tmp_output", mate, path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(testutil::fileExists(path("x.bam")));
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
    for (const std::string& f : {data, mate}) {
        int status = -1;
        const std::string body = testutil::capture("bcftools view -H " + f, &status);
        EXPECT_EQ(status, 0) << f;
        EXPECT_EQ(body, "") << f;
        EXPECT_NE(testutil::output("bcftools view -h " + f).find("##contig=<ID=chrA"), std::string::npos);
    }
}

} // namespace

namespace {

// A breakpoint of six reads at depth 20 with the given clip and a C anchor,
// packed into the pool and kept in the list (whose elements do not move).
PointMtStruct& addPackedPoint(std::deque<PointMtStruct>& points, PackPool& pool, char side, uint32_t pos,
                              const std::string& clip)
{
    PointMtStruct r;
    r.side = side;
    r.pos = pos;
    r.end = int32_t(pos + 2);
    r.support = 6;
    r.depth = 20;
    r.mapqSum = 360;
    EXPECT_TRUE(packBreakpoint(r, clip, std::string(60, 'C'), pool));
    points.push_back(r);
    return points.back();
}

// The settings of the two drivers of the calling stage: TNsv's own, and the
// tumor-normal caller's with its synthetic mode and given options.
TEST(SVStageSettings, DefaultsOfTheTwoDrivers)
{
    struct Case {
        const char* why;
        bool somatic;
        int syn;
        const char* types;
        int maxSize; // < 0: not given
        int minMapq; // < 0: min_map_qual not given
        uint32_t kinds;
        int effectiveMax;
        double mapq;
        bool keepAll, synRules;
    };
    const uint32_t all3 = SV_DEL | SV_INV | SV_DUP;
    const Case cases[] = {
        {"TNsv", false, 0, "", -1, -1, SV_ALL, 1000000, 0, false, false},
        {"TNsv with a list", false, 0, "DEL", 5000, 30, SV_DEL, 5000, 0, false, false},
        {"somatic", true, 0, "", -1, -1, SV_FUS, 2147483647, 6, false, false},
        {"somatic, synthetic", true, 1, "", -1, -1, all3, 1000000, -1, true, true},
        {"somatic, list", true, 0, "DEL,DUP", -1, -1, SV_DEL | SV_DUP, 2147483647, 6, false, false},
        {"somatic, DEL alone runs the duplication search too", true, 0, "DEL", -1, -1, SV_DEL | SV_DUP, 2147483647, 6,
         false, false},
        {"somatic, all but DUP", true, 0, "ALL,-DUP", -1, -1, uint32_t(SV_ALL), 2147483647, 6, false, false},
        {"somatic, a removal without ALL", true, 0, "-DUP", -1, -1, 0, 2147483647, 6, false, false},
        {"somatic, INV alone", true, 0, "INV", -1, -1, SV_INV, 2147483647, 6, false, false},
        {"somatic, size given", true, 0, "", 5000, -1, SV_FUS, 5000, 6, false, false},
        {"somatic, min_map_qual given", true, 0, "", -1, 30, SV_FUS, 2147483647, 30, false, false},
        {"somatic, synthetic, min_map_qual given", true, 4, "", -1, 30, all3, 1000000, 30, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TNsv::OncoSVAlgoParam p;
        p.setDefaults();
        p.syn_mode = c.syn;
        p.sv_type = c.types;
        if (c.maxSize >= 0) {
            p.MaxSVSize = c.maxSize;
            p.MaxSVSize_given = true;
        }
        if (c.minMapq >= 0) {
            p.min_maq_sv = c.minMapq;
            p.min_map_qual_given = true;
        }
        const SVStageSettings s = svStageSettings(p, c.somatic);
        EXPECT_EQ(s.kinds, c.kinds);
        EXPECT_EQ(s.maxSvSize, c.effectiveMax);
        EXPECT_EQ(s.minMeanMapq, c.mapq);
        EXPECT_EQ(s.keepAllMapq, c.keepAll);
        EXPECT_EQ(s.groupDuplicates, c.synRules);
        EXPECT_EQ(s.skipInsertions, c.synRules);
        EXPECT_EQ(s.joinsFirst, c.somatic);
        EXPECT_EQ(s.joinGap, c.somatic ? 20 : 10);
        EXPECT_EQ(s.alignerThresholdsOfParam, c.somatic);
        EXPECT_EQ(s.tenRampScores, c.somatic);
        EXPECT_EQ(s.seedAllSupported, c.somatic);
        EXPECT_EQ(s.seedByUpperBound, c.somatic);
        EXPECT_EQ(s.singleEndInversions, c.somatic);
        EXPECT_EQ(s.debugContigsOfEvidence, c.somatic);
        EXPECT_EQ(s.candidatesOnlyRealigned, c.somatic);
        EXPECT_EQ(s.separateReadPairMaps, c.somatic);
        // The somatic stage announces its kinds always, as listed; runs the
        // deletion, then the duplication search, nearest partner first;
        // and gives the read-pair stage its own values.
        EXPECT_EQ(s.announceKinds, c.somatic);
        EXPECT_EQ(s.delDupNearestFirst, c.somatic);
        EXPECT_EQ(s.readPairShift, c.somatic ? 60 : 10);
        EXPECT_EQ(s.readPairInsertionGap, c.somatic ? 10u : 60u);
        EXPECT_EQ(s.readPairSupportOfParam, c.somatic);
        EXPECT_EQ(s.readPairMaxOfRun, c.somatic);
        EXPECT_EQ(s.readPairKeysOfFirstEnd, c.somatic);
        EXPECT_EQ(s.elapsedSincePrevious, c.somatic);
    }
    {
        TNsv::OncoSVAlgoParam p;
        p.setDefaults();
        p.sv_type = "DEL";
        EXPECT_EQ(svStageSettings(p, true).listedKinds, uint32_t(SV_DEL)) << "announced as listed";
    }
    // The aligner's thresholds of the somatic stage are the block's.
    TNsv::OncoSVAlgoParam p;
    p.setDefaults();
    EXPECT_EQ(p.rescueClipLen, 40);
    EXPECT_EQ(p.rescueSupport, 8);
    EXPECT_EQ(p.rescueLongClipLen, 70);
    EXPECT_EQ(p.rescueLongClipSupport, 5);
    EXPECT_EQ(p.gaptolinit, 20);
}

// A debug run of the somatic stage takes the breakpoint file's contigs:
// its order, its lengths, the run's length where it declares none.
TEST(SVStageSettings, DebugContigsOfTheBreakpointFile)
{
    testutil::TempDir dir;
    const std::string path = dir.write("bp.vcf", "##fileformat=VCFv4.1\n##INFO=<ID=rct>\n"
                                                 "##contig=<ID=chr2,length=5000>\n"
                                                 "##contig=<ID=chr1>\n"
                                                 "##contig=<ID=chrX>\n"
                                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    const std::vector<Contig> run = {{"chr1", 0, 7000}, {"chr2", 0, 9000}, {"chr3", 0, 100}};
    std::vector<std::string> names;
    const std::vector<Contig> got = evidenceContigs(path, run, names);
    ASSERT_EQ(got.size(), 3u);
    const std::vector<std::pair<std::string, uint32_t>> want = {{"chr2", 5000}, {"chr1", 7000}, {"chrX", 0xffffffffu}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].first);
        EXPECT_EQ(got[i].start, 0u);
        EXPECT_EQ(got[i].length, want[i].second);
    }
    // A file that is not an evidence file is an error, not an empty list.
    const std::string bad = dir.write("bad.vcf", "##contig=<ID=chr1,length=x>\n");
    EXPECT_ANY_THROW(evidenceContigs(bad, run, names));
}

// The breakpoints the read-pair stage files: the somatic stage every one of
// enough support and length on a known contig, also one a call has used;
// TNsv's the pairable ones only.
TEST(SVStageSettings, SeededBreakpoints)
{
    struct Case {
        const char* why;
        const char* contig;
        uint32_t pos, support;
        uint16_t clip, anchor;
        bool active;
        bool somatic, tnsv; // seeded by each
    };
    const Case cases[] = {
        {"pairable", "chr1", 500, 9, 30, 30, true, true, true},
        {"used by a call", "chr1", 400, 9, 30, 30, false, true, false},
        {"support 2, not pairable", "chr1", 300, 2, 30, 30, true, true, false},
        {"support below 2", "chr1", 200, 1, 30, 30, true, false, false},
        {"shorter than a seed", "chr1", 100, 9, 10, 9, true, false, false},
        {"short clip", "chr2", 100, 9, 8, 60, true, true, false},
        {"unknown contig", "chrU", 100, 9, 30, 30, true, false, false},
    };
    BreakpointTable table;
    for (const Case& c : cases) {
        PointMtStruct r;
        r.pos = c.pos;
        r.support = c.support;
        r.clipLen = c.clip;
        r.anchorLen = c.anchor;
        r.active = c.active;
        r.side = 'L';
        table[c.contig].push_back(r);
    }
    // chr2 comes first in the contig index.
    const std::map<std::string, int> contigIndex{{"chr1", 1}, {"chr2", 0}};
    const std::vector<PMUGroup> groups;
    TNsv::OncoSVAlgoParam p;
    p.setDefaults();
    for (const bool somatic : {true, false}) {
        SCOPED_TRACE(somatic ? "somatic" : "TNsv");
        const SVStageSettings set = svStageSettings(p, somatic);
        const SeedPoints got = seedPoints(table, contigIndex, groups, set, 2, 20, 40, 20, 3);
        std::vector<std::pair<uint32_t, std::string>> want; // contig index, why; in contig then position order
        for (const std::string contig : {"chr2", "chr1"}) {
            std::vector<const Case*> of;
            for (const Case& c : cases)
                if (contig == c.contig && (somatic ? c.somatic : c.tnsv)) of.push_back(&c);
            std::sort(of.begin(), of.end(), [](const Case* a, const Case* b) { return a->pos < b->pos; });
            for (const Case* c : of) want.emplace_back(uint32_t(contigIndex.at(contig)), c->why);
        }
        std::vector<std::pair<uint32_t, std::string>> seen;
        ASSERT_EQ(got.list.size(), got.contigOf.size());
        for (size_t i = 0; i < got.list.size(); ++i)
            for (const Case& c : cases)
                if (got.list[i]->pos == c.pos && got.list[i]->support == c.support && got.list[i]->clipLen == c.clip &&
                    got.list[i]->active == c.active)
                    seen.emplace_back(got.contigOf[i], c.why);
        EXPECT_EQ(seen, want);
    }
}

// The resolution after the read-pair stage: the somatic stage's six phases
// on the maps kept apart, TNsv's two passes then the traversals.  Run on two
// well-backed breakend pairs, one matched by sequence and one found by the
// read pairs, and an insertion of each map: the order of the records (and
// so their numbers) shows the order of the phases, and the read pairs'
// insertion is written only when its map is one of the steps'.
TEST(SVStageSettings, ResolutionPhases)
{
    typedef ResolutionStep S;
    const std::vector<S> somatic = {
        {"BRNResolve", S::ResolveBreakends, S::SequencePairs, 1},
        {"INSResolve", S::ResolveInsertions, S::NeighbourInsertions, 1},
        {"DCBNDTrav", S::TraverseBreakends, S::SequencePairs, 0, true},
        {"DCINSTrav", S::TraverseInsertions, S::NeighbourInsertions, 0},
        {"BRNResolve2ndRnd", S::ResolveBreakends, S::ReadPairPairs, 0, true},
        {"INSResolve2ndRnd", S::ResolveInsertions, S::ReadPairInsertions, 0},
    };
    EXPECT_EQ(resolutionPhases(true), somatic);
    for (const S& s : resolutionPhases(false)) EXPECT_FALSE(s.releaseAfter) << s.timer;

    struct Case {
        bool separate;
        std::vector<std::string> records; // CHROM POS ID of each record, in writing order
    };
    const Case cases[] = {
        {true,
         {"chr1 10000 bnd_0", "chr1 20000 bnd_1", "chr1 30000 ins_0", "chr1 50000 bnd_2", "chr1 60000 bnd_3",
          "chr1 70000 ins_1"}},
        // TNsv: the read pairs' breakends first; its insertions share the
        // neighbours' map, so a map of their own is never read.
        {false, {"chr1 50000 bnd_0", "chr1 60000 bnd_1", "chr1 10000 bnd_2", "chr1 20000 bnd_3", "chr1 30000 ins_0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.separate ? "six phases" : "TNsv");
        PackPool pool;
        std::deque<PointMtStruct> points;
        auto point = [&](char side, uint32_t pos) -> PointMtStruct& {
            std::string clip(40, 'A');
            for (size_t i = 0; i < clip.size(); ++i) clip[i] = "ACGT"[(pos / 7 + i * i) % 4];
            return addPackedPoint(points, pool, side, pos, clip);
        };
        auto pair = [&](uint32_t r, uint32_t l) {
            BNDIndex* x = new BNDIndex;
            x->end1 = &point('R', r);
            x->end2 = &point('L', l);
            x->pos1 = r - 1;
            x->pos2 = l;
            x->matchA = x->matchB = 60;
            x->countA = 8;
            return x;
        };
        auto insertion = [&](uint32_t pos) {
            BNDIndex x;
            x.end2 = &point('R', pos + 1);
            x.end1 = &point('L', pos + 1);
            x.pos1 = pos;
            x.matchA = x.matchB = 12;
            return x;
        };
        BreakendPairMap sequencePairs, readPairPairs;
        InsertionCandidateMap neighbours, readPairIns;
        sequencePairs["chr1"][10000].push_back(pair(10001, 20000));
        neighbours["chr1"][30000].push_back(insertion(30000));
        readPairPairs["chr1"][50000].push_back(pair(50001, 60000));
        readPairIns["chr1"][70000].push_back(insertion(70000));
        std::vector<PMUGroup> groups;
        std::vector<Contig> contigTable{{"chr1", 0, 1000000}};
        const ContigList contigs{&contigTable[0]};
        CalledBreakpoints called = makeCalledBreakpoints();
        const QualScore qs = QualScore::standard();
        int bnd = 0, ins = 0;
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        ResolutionMaps maps{&sequencePairs, &readPairPairs, &neighbours, &readPairIns};
        ResolutionContext rc;
        rc.groups = &groups;
        rc.minGap = -500;
        rc.maxGap = 1000;
        rc.margin = 500;
        rc.minReadPairs = 10;
        rc.qs = &qs;
        rc.called = &called;
        rc.out = out;
        rc.contigs = &contigs;
        rc.bndCounter = &bnd;
        rc.insCounter = &ins;
        runResolution(resolutionPhases(c.separate), maps, rc);
        fclose(out);
        const std::string text(buf, len);
        free(buf);
        // The six phases release both breakend maps once done with them;
        // TNsv's leave them to the caller.
        EXPECT_EQ(sequencePairs.empty(), c.separate);
        EXPECT_EQ(readPairPairs.empty(), c.separate);
        releaseBreakendPairs(sequencePairs);
        releaseBreakendPairs(readPairPairs);
        std::vector<std::string> got;
        for (const std::string& line : testutil::lines(text)) {
            const std::vector<std::string> f = testutil::split(line, '\t');
            ASSERT_GE(f.size(), 3u) << line;
            got.push_back(f[0] + " " + f[1] + " " + f[2]);
        }
        EXPECT_EQ(got, c.records) << text;
    }
}

// The discordant-pair traversals by the stage's settings: the somatic
// stage trusts a breakend pair or an insertion end without read pairs
// within 300 bases of a called breakpoint (TNsv 20), and a traversed
// insertion far from any call needs minReadPairSupport (10) tumor reads on
// each end (TNsv the breakpoints' support threshold, 3 here).
TEST(SVStageSettings, DiscordantTraversalLimits)
{
    struct Case {
        const char* why;
        bool insertion;     // else a breakend pair
        uint32_t called;    // distance of the called breakpoint(s); 0: none
        uint32_t tumor;     // tumor reads of each insertion end
        bool somatic, tnsv; // written by each
    };
    const Case cases[] = {
        {"pair, call 5 away", false, 5, 0, true, true},
        {"pair, call 19 away", false, 19, 0, true, true},
        {"pair, call 20 away", false, 20, 0, true, false},
        {"pair, call 299 away", false, 299, 0, true, false},
        {"pair, call 300 away", false, 300, 0, false, false},
        {"pair, no call", false, 0, 0, false, false},
        {"insertion, 3 tumor reads", true, 0, 3, false, true},
        {"insertion, 9 tumor reads", true, 0, 9, false, true},
        {"insertion, 10 tumor reads", true, 0, 10, true, true},
        {"insertion, 2 tumor reads", true, 0, 2, false, false},
        {"insertion, 1 tumor read, calls 100 away", true, 100, 1, true, false},
        {"insertion, 1 tumor read, calls 10 away", true, 10, 1, true, true},
        {"insertion, 1 tumor read, calls 300 away", true, 300, 1, false, false},
    };
    for (const Case& c : cases) {
        for (const bool somatic : {true, false}) {
            SCOPED_TRACE(std::string(c.why) + (somatic ? ", somatic" : ", TNsv"));
            PackPool pool;
            std::deque<PointMtStruct> points;
            auto point = [&](char side, uint32_t pos) -> PointMtStruct& {
                return addPackedPoint(points, pool, side, pos, std::string(40, 'A'));
            };
            const uint32_t at = 10000;
            CalledBreakpoints called = makeCalledBreakpoints();
            BreakendPairMap pairs;
            InsertionCandidateMap insertions;
            if (c.insertion) {
                BNDIndex x;
                x.end1 = &point('L', at + 1);
                x.end2 = &point('R', at + 1);
                x.pos1 = at;
                x.matchA = x.matchB = c.tumor;
                insertions["chr1"][at].push_back(x);
                if (c.called != 0) called[0]["chr1"][at - c.called] = 1, called[1]["chr1"][at + c.called] = 1;
            } else {
                BNDIndex* x = new BNDIndex;
                x->end1 = &point('R', at + 1);
                x->end2 = &point('L', 50000);
                x->pos1 = at;
                x->pos2 = 50000;
                x->matchA = x->matchB = 60;
                pairs["chr1"][at].push_back(x);
                if (c.called != 0) called[0]["chr1"][at - c.called] = 1;
            }
            std::vector<PMUGroup> groups;
            std::vector<Contig> contigTable{{"chr1", 0, 1000000}};
            const ContigList contigs{&contigTable[0]};
            const QualScore qs = QualScore::standard();
            int bnd = 0, ins = 0;
            char* buf = nullptr;
            size_t len = 0;
            FILE* out = open_memstream(&buf, &len);
            BreakendPairMap none;
            InsertionCandidateMap noInsertions;
            ResolutionMaps maps{&pairs, &none, &insertions, &noInsertions};
            ResolutionContext rc;
            rc.groups = &groups;
            rc.qs = &qs;
            rc.called = &called;
            rc.out = out;
            rc.contigs = &contigs;
            rc.bndCounter = &bnd;
            rc.insCounter = &ins;
            TNsv::OncoSVAlgoParam p;
            p.setDefaults();
            setResolutionLimits(rc, svStageSettings(p, somatic), p, 3);
            typedef ResolutionStep S;
            runResolution({{"DCBNDTrav", S::TraverseBreakends, S::SequencePairs, 0},
                           {"DCINSTrav", S::TraverseInsertions, S::NeighbourInsertions, 0}},
                          maps, rc);
            fclose(out);
            const std::string text(buf, len);
            free(buf);
            releaseBreakendPairs(pairs);
            const bool want = somatic ? c.somatic : c.tnsv;
            EXPECT_EQ(text.empty(), !want) << text;
            if (want) {
                EXPECT_NE(text.find(c.insertion ? "\tins_0\t" : "\tbnd_0\t"), std::string::npos) << text;
            }
        }
    }
}

} // namespace
