// The detection stage as the tumor-normal caller drives it, on the simulated
// structural-variant pair (bench/simulate_sv_pair.sh): its debug lines in
// their order, and the imprecise records of the deletion, duplication and
// inversion candidates written only from an aligner's hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "algo/tnsv/sv_detect.h"
#include "support/sv_pair.h"
#include "support/test_util.h"

namespace {

struct Data : testutil::SVPair {
    Data() : SVPair("sv_detect_run") {}
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA() NEED_SV_PAIR(data())

// TNfocus's structural-variant stage alone over the pair.
testutil::SpawnResult run(const std::vector<std::string>& algo)
{
    std::vector<std::string> a = {"driver",
                                  "-t",
                                  "2",
                                  "-r",
                                  data().file("ref.fa"),
                                  "-i",
                                  data().file("tumor.bam"),
                                  "-i",
                                  data().file("normal.bam"),
                                  "--algo",
                                  "TNfocus",
                                  "--tumor_sample",
                                  "TUMOR",
                                  "--normal_sample",
                                  "NORMAL",
                                  "--disable_detector",
                                  "snv_indel"};
    a.insert(a.end(), algo.begin(), algo.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a);
}

// The data lines of a VCF as bcftools reads them.
std::vector<std::string> records(const std::string& vcf)
{
    int status = -1;
    const std::string body = testutil::capture("bcftools view -H " + vcf + " 2>&1", &status);
    EXPECT_EQ(status, 0) << body;
    return testutil::lines(body);
}

} // namespace

// --sv_debug: the lines of each stage in the order the stages tell them,
// the breakend stage before the insertions', the clustering's heading before
// the seeding lines; the breakend preparation line only when breakends are
// searched.
TEST(SVDetectRun, DebugLinesInTheirOrder)
{
    NEED_DATA();
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> inOrder;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {{"--sv_debug"},
         {"Input params: \n", "SV detections with FUS \n", "\rmin_read_support = ", "\nElapsed time in preparation ",
          "\nFinal params: \n", "\nElapsed time in BND pairing ", "\nAfter INS pairng: Current mem: ",
          "\nCluster pairs\n", "\nElapsed time before clustering ", "\nSet seed 32 takes ",
          "\nBefore ClusterPairs2: Current mem: ", "\nElapsed time during clustering ", "\rIdentified "},
         {}},
        // No breakends and (synthetic mode) no insertion pairing.
        {{"--sv_debug", "--syn_mode"},
         {"SV detections with DEL INV DUP \n", "\nFinal params: \n", "\nCluster pairs\n", "\nSet seed 32 takes "},
         {"Elapsed time in preparation", "\nAfter INS pairng"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(data().file("debug.vcf.gz"));
        const testutil::SpawnResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t at = 0;
        for (const char* line : c.inOrder) {
            const size_t found = r.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
            if (found != std::string::npos) at = found;
        }
        for (const char* line : c.absent) EXPECT_EQ(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
}

// The joins of breakpoints whose mean mapping quality is below 5 (TNsv's
// evidence of the pair with every breakpoint's mapping qualities made 4) are
// candidates the stage cannot place: their imprecise records are written
// from an aligner's hits, so an aligner that places nothing leaves them
// where they were found, and a run without aligner writes none of them.
TEST(SVDetectRun, CandidateRecordsOnlyWithAnAligner)
{
    NEED_DATA();
    const testutil::TempDir& dir = data().dir;
    const int status = testutil::run(
        "cd " + dir.path + " && " + RAVELITH_DRIVER +
        " -t 2 -r ref.fa -i tumor.bam -i normal.bam --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL"
        " --data_tmp_output data.vcf.gz --mate_tmp_output mat.vcf.gz ev 2> ev.log && zcat data.vcf.gz | python3 -c "
        "'import re, sys\nfor l in sys.stdin: sys.stdout.write(l if l[0] == \"#\" else "
        "re.sub(r\"tmapq=[0-9]+\", \"tmapq=%d\" % (4 * int(re.search(r\"rct=([0-9]+)\", l).group(1))), l))' "
        "> low.vcf");
    ASSERT_EQ(status, 0) << testutil::slurp(dir.file("ev.log"));

    SVDetectRun run;
    run.name = "TNfocus";
    run.dataEvidence = dir.file("low.vcf");
    run.mateEvidence = dir.file("mat.vcf.gz");
    run.param.setDefaults();
    run.param.syn_mode = 1; // every breakpoint, whatever its mapping quality
    run.tumorSample = "TUMOR";
    run.normalSample = "NORMAL";
    run.contigs = {Contig{"chrA", 0, 400000}, Contig{"chrB", 0, 200000}};
    run.fetch = [](const std::string&, uint32_t, uint32_t, std::list<Read*>&) {};
    run.tempDir = dir.path;
    run.somaticStage = true;
    const std::string without = dir.file("no_aligner.vcf"), with = dir.file("empty_aligner.vcf");
    run.output = without;
    detectSomaticSV(run);
    run.output = with;
    run.mapCommand.command = "placenothing() { cat > /dev/null; }; placenothing";
    run.mapCommand.reference = dir.file("ref.fa");
    detectSomaticSV(run);

    EXPECT_EQ(records(without), std::vector<std::string>());
    const std::vector<std::string> placed = records(with);
    EXPECT_GE(placed.size(), 10u);
    for (const std::string& rec : placed) EXPECT_NE(rec.find("\tPASS\tCIPOS="), std::string::npos) << rec;
}
