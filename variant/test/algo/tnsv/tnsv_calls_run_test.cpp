// TNsv calling structural variants from its evidence (--call_output) on the
// simulated tumor/normal pair (bench/simulate_sv_pair.sh): per-type
// precision and recall against the truth (bench/sv_accuracy.py), bcftools
// reading the calls, the same calls from one thread and from eight, and the
// aligner exchange through bwa mem, whose failure fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/sv_pair.h"
#include "support/test_util.h"

namespace {

// Both are compile-time definitions: the driver binary and the source tree, used to reach
// bench/sv_accuracy.py.
const std::string kDriver = RAVELITH_DRIVER;
const std::string kSource = RAVELITH_SOURCE_DIR;

struct Data : testutil::SVPair {
    // Passes whether TNSV_RUN_KEEP is set in the environment.
    Data() : SVPair("tnsv_calls", getenv("TNSV_RUN_KEEP") != nullptr)
    {
        if (!ready()) return;
        // Runs the one-thread baseline once per process. Its calls are the reference that later
        // tests compare against, and a failure is stored in failure along with its log.
        if (run("one", "-t 1") != 0) failure = "TNsv failed: " + testutil::slurp(file("one.log"));
    }
    int run(const std::string& prefix, const std::string& driverArgs, const std::string& algoArgs = "")
    {
        const std::string p = file(prefix);
        // Runs from the data directory so that ref.fa and the BAMs resolve. Every output is named
        // from the prefix p, which is also the positional output stem, and stderr goes to p.log.
        // The result is the shell's exit status.
        return testutil::run("cd " + dir.path + " && " + kDriver + " -r ref.fa -i tumor.bam -i normal.bam " +
                             driverArgs + " --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL" +
                             " --data_tmp_output " + p + ".data.vcf.gz --mate_tmp_output " + p + ".mat.vcf.gz" +
                             " --call_output " + p + ".calls.vcf " + algoArgs + " " + p + " 2> " + p + ".log");
    }
    // type -> {precision, recall}
    std::map<std::string, std::pair<double, double>> score(const std::string& calls)
    {
        std::map<std::string, std::pair<double, double>> out;
        for (const std::string& line : testutil::lines(testutil::output(
                 "python3 " + kSource + "/bench/sv_accuracy.py " + file("truth.vcf.gz") + " " + calls))) {
            const auto f = testutil::split(line, ' ');
            // Only lines with eight space-separated fields are scored, with field 0 the type, 5
            // precision and 6 recall; any other output line is skipped.
            if (f.size() == 8) out[f[0]] = {std::stod(f[5]), std::stod(f[6])};
        }
        return out;
    }
};

Data& data()
{
    // Function-local static: the simulated pair and the baseline run are built on first use and
    // shared by all tests.
    static Data d;
    return d;
}

#define NEED_DATA() NEED_SV_PAIR(data())

void expectAccuracy(const std::map<std::string, std::pair<double, double>>& s)
{
    for (const char* type : {"DEL", "DUP", "INV", "TRA"}) {
        SCOPED_TRACE(type);
        auto it = s.find(type);
        // A missing type ends expectAccuracy for the remaining types, since ASSERT returns from
        // this void function.
        ASSERT_NE(it, s.end());
        // Translocations are held to 0.7 and the other types to 0.9, for both precision and
        // recall.
        const double least = std::string(type) == "TRA" ? 0.7 : 0.9;
        EXPECT_GE(it->second.first, least) << "precision";
        EXPECT_GE(it->second.second, least) << "recall";
    }
}

} // namespace

TEST(TNsvCalls, SomaticEventsFoundAndReadByBcftools)
{
    NEED_DATA();
    expectAccuracy(data().score(data().file("one.calls.vcf")));
    int status = -1;
    const std::string text = testutil::capture("bcftools view -H " + data().file("one.calls.vcf") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_FALSE(text.empty());
}

TEST(TNsvCalls, ThreadsAndPiecesGiveTheSameCalls)
{
    NEED_DATA();
    const struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"eight", "-t 8"}, {"small", "-t 8 --traverse_param 5000/100"}, {"odd", "-t 3 --traverse_param 7001/333"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(data().run(c.name, c.args), 0) << testutil::slurp(data().file(std::string(c.name) + ".log"));
        // firstDifference yields "" only when the two texts are byte-identical, so thread counts
        // and piece sizes must not change a single call line.
        EXPECT_EQ(testutil::firstDifference(testutil::slurp(data().file(std::string(c.name) + ".calls.vcf")),
                                            testutil::slurp(data().file("one.calls.vcf"))),
                  "");
    }
}

TEST(TNsvCalls, AlignerExchange)
{
    NEED_DATA();
    // --realign_cmd is run from the data directory, so bwa finds ref.fa there.
    ASSERT_EQ(data().run("bwa", "-t 2", "--realign_cmd 'bwa mem -t 2 ref.fa'"), 0)
        << testutil::slurp(data().file("bwa.log"));
    expectAccuracy(data().score(data().file("bwa.calls.vcf")));
    // An aligner that fails fails the run, and no calls are left behind.
    EXPECT_NE(data().run("fails", "-t 2", "--realign_cmd false"), 0);
    EXPECT_FALSE(testutil::fileExists(data().file("fails.calls.vcf")));
    EXPECT_NE(testutil::slurp(data().file("fails.log")).find("aligner"), std::string::npos)
        << testutil::slurp(data().file("fails.log"));
}

// A run ended by SIGTERM while the aligner runs stops the aligner (and
// what it started) and leaves none of the exchange files behind.
TEST(TNsvCalls, SigtermStopsTheAlignerAndRemovesItsFiles)
{
    NEED_DATA();
    const std::string tmp = data().file("sig_tmp"), pidFile = data().file("aligner.pid");
    const std::string aligner =
        data().dir.write("slow_aligner.sh", "#!/bin/sh\necho $$ > " + pidFile + ".part && mv " + pidFile + ".part " +
                                                pidFile + "\nexec sleep 60\n");
    ASSERT_EQ(testutil::run("chmod +x " + aligner + " && rm -rf " + tmp + " " + pidFile + " && mkdir -p " + tmp), 0);
    const std::string p = data().file("sig");
    const std::string script =
        "cd " + data().dir.path + " && " + kDriver + " -t 2 --temp_dir " + tmp +
        " -r ref.fa -i tumor.bam -i normal.bam --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL" +
        " --data_tmp_output " + p + ".data.vcf.gz --mate_tmp_output " + p + ".mat.vcf.gz --call_output " + p +
        ".calls.vcf --realign_cmd " + aligner + " " + p + " 2> " + p + ".log & pid=$!; " +
        "for i in $(seq 1 600); do [ -s " + pidFile + " ] && break; sleep 0.05; done; " + "[ -s " + pidFile +
        " ] || { kill -KILL $pid; exit 90; }; kill -TERM $pid; wait $pid; echo $?";
    int status = -1;
    const std::string said = testutil::capture(script, &status);
    ASSERT_EQ(status, 0) << said << testutil::slurp(p + ".log");
    // 143 is 128 + 15, the shell's status for a process ended by SIGTERM.
    EXPECT_EQ(testutil::split(said, '\n')[0], "143") << "ended by SIGTERM";
    // The aligner is gone (killed, or a zombie being reaped) within a moment.
    const std::string pid = testutil::split(testutil::slurp(pidFile), '\n')[0];
    // Field 3 of /proc/<pid>/stat is the process state; empty (no process) or Z counts as gone.
    // After 100 * 0.05 = 5 s the aligner is killed outright and "alive" is printed.
    const std::string gone = testutil::capture("for i in $(seq 1 100); do s=$(awk '{print $3}' /proc/" + pid +
                                               "/stat 2>/dev/null); [ -z \"$s\" -o \"$s\" = Z ] && { echo gone; "
                                               "exit 0; }; sleep 0.05; done; kill -KILL " +
                                               pid + "; echo alive");
    EXPECT_EQ(gone, "gone\n");
    EXPECT_EQ(testutil::output("find " + tmp + " -type f"), "");
    EXPECT_FALSE(testutil::fileExists(p + ".calls.vcf"));
}

// Without evidence names the evidence files go beside the output stem
// (bgzip, indexed), nothing stays in the temporary directory, and calls
// named ".gz" are bgzip with a tabix index, the same records as plain text.
TEST(TNsvCalls, FilesWrittenUnderTheirNames)
{
    NEED_DATA();
    const std::string tmp = data().file("names_tmp");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string stem = data().file("ev");
    // No --data_tmp_output or --mate_tmp_output is given, so the evidence names derive from the
    // positional stem ev.vcf.gz.
    const int status = testutil::run("cd " + data().dir.path + " && " + kDriver + " -t 2 --temp_dir " + tmp +
                                     " -r ref.fa -i tumor.bam -i normal.bam --algo TNsv --tumor_sample TUMOR" +
                                     " --normal_sample NORMAL --call_output " + stem + ".calls.vcf.gz " + stem +
                                     ".vcf.gz 2> " + stem + ".log");
    ASSERT_EQ(status, 0) << testutil::slurp(stem + ".log");
    for (const char* f : {".data.vcf.gz", ".mat.vcf.gz", ".calls.vcf.gz"}) {
        SCOPED_TRACE(f);
        int rc = -1;
        // tabix -l lists the indexed contigs; succeeding and naming chrA shows each file is
        // bgzip-compressed with an index.
        const std::string said = testutil::capture("tabix -l " + stem + f + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << said;
        EXPECT_NE(said.find("chrA"), std::string::npos) << said;
    }
    // The compressed calls must decompress to exactly the plain-text calls of the baseline run.
    EXPECT_EQ(testutil::output("zcat " + stem + ".calls.vcf.gz"), testutil::slurp(data().file("one.calls.vcf")));
    EXPECT_EQ(testutil::output("find " + tmp + " -type f"), "");
    // Plain-text calls get their linear index; records of one position
    // follow the byte order of their lines.
    EXPECT_TRUE(testutil::fileExists(data().file("one.calls.vcf.idx")));
    // previous starts empty, and splitting it gives at most one field, so the first record is
    // never compared.
    std::string previous;
    for (const std::string& line : testutil::lines(testutil::slurp(data().file("one.calls.vcf")))) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = testutil::split(line, '\t'), p = testutil::split(previous, '\t');
        if (p.size() > 1 && f[0] == p[0] && f[1] == p[1]) {
            // Consecutive records with the same contig and position must be in strictly increasing
            // byte order.
            EXPECT_LT(previous, line);
        }
        previous = line;
    }
}

TEST(TNsvCalls, RefusedInAShard)
{
    NEED_DATA();
    // TNsv calling has to see the whole run, so a sharded run must exit nonzero and mention that
    // in its log.
    EXPECT_NE(data().run("shard", "-t 2 --shard chrA"), 0);
    EXPECT_NE(testutil::slurp(data().file("shard.log")).find("whole run"), std::string::npos)
        << testutil::slurp(data().file("shard.log"));
    EXPECT_FALSE(testutil::fileExists(data().file("shard.calls.vcf")));
}
