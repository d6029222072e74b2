// TNfocus with its structural-variant stage on the simulated structural-
// variant pair (bench/simulate_sv_pair.sh, shared with the TNsv tests), bwa
// mem as the external aligner given as shell text: one merged VCF, sorted
// and indexed, that bcftools reads, holding the small-variant records and the
// passing structural-variant records, the events of the truth found; an
// output name with a blank, quotes and a semicolon runs nothing else; a
// failing aligner fails the run.  The per-base depth files weigh deletions
// and duplications (the tumor's loss or gain against the normal), whatever
// the thread count, and leave nothing behind; --svtype selects the types
// called; the merge passes lines of any length whole.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/sv_breakpoints.h"
#include "support/sv_pair.h"
#include "support/test_util.h"

namespace {

const std::string kSource = RAVELITH_SOURCE_DIR;

// The aligner: FASTQ on standard input, the reference as the last argument.
const std::string kBwa = "bwamem() { bwa mem -v 1 -t 2 \"$1\" -; }; bwamem";

struct Data : testutil::SVPair {
    Data() : SVPair("tnfocus_sv") {}
};

Data& data()
{
    static Data d;
    return d;
}

#define NEED_DATA() NEED_SV_PAIR(data())

// TNfocus over the pair (no shell between the test and the driver).
testutil::SpawnResult run(const std::string& tmp, const std::vector<std::string>& algo, const char* threads = "2")
{
    std::vector<std::string> a = {"driver",
                                  "-t",
                                  threads,
                                  "-r",
                                  data().file("ref.fa"),
                                  "-i",
                                  data().file("tumor.bam"),
                                  "-i",
                                  data().file("normal.bam"),
                                  "--temp_dir",
                                  tmp,
                                  "--algo",
                                  "TNfocus",
                                  "--tumor_sample",
                                  "TUMOR",
                                  "--normal_sample",
                                  "NORMAL"};
    a.insert(a.end(), algo.begin(), algo.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a);
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A path as one shell word.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

TEST(TNfocusSV, MergedCallsWithTheAlignerUnderAnOddOutputName)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    // Every character the shell would act on, in the output name.
    // Were it read by a shell, the file would appear in the working directory.
    const std::string out = data().file("o d'd\"; touch tnfocus_sv_ran; `touch tnfocus_sv_ran2` x.vcf.gz");
    const testutil::SpawnResult r = run(tmp, {"--sv_map_cmd", kBwa, out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : {"tnfocus_sv_ran", "tnfocus_sv_ran2"}) EXPECT_FALSE(testutil::fileExists(f));
    EXPECT_TRUE(testutil::fileExists(out + ".tbi"));
    const std::string vcf = quoted(out);

    // bcftools reads it; the index answers per contig (an unsorted file fails
    // the query) and the positions ascend within each contig.
    int status = -1;
    const std::string body = testutil::capture("bcftools view -H " + vcf + " 2>&1", &status);
    ASSERT_EQ(status, 0) << body;
    for (const char* contig : {"chrA", "chrB"}) {
        testutil::capture("bcftools view -H -r " + std::string(contig) + " " + vcf + " > /dev/null 2>&1", &status);
        EXPECT_EQ(status, 0) << contig;
    }
    std::map<std::string, long> last;
    size_t small = 0, sv = 0;
    for (const std::string& line : testutil::lines(body)) {
        const std::vector<std::string> f = testutil::split(line, '\t');
        ASSERT_GE(f.size(), 8u) << line;
        const long pos = std::stol(f[1]);
        EXPECT_LE(last[f[0]], pos) << line;
        last[f[0]] = pos;
        if (f[7].find("SVTYPE=") == std::string::npos) {
            ++small;
        } else {
            ++sv;
            EXPECT_TRUE(f[6] == "PASS" || f[6] == ".") << line;
        }
    }
    // The simulated insertions and short deletions show as small variants.
    EXPECT_GT(small, 0u) << body;
    EXPECT_GT(sv, 0u) << body;
    // The header holds both callers' lines and every structural-variant key.
    const std::string h = testutil::capture("bcftools view -h " + vcf);
    for (const char* line : {"##INFO=<ID=TLOD,", "##INFO=<ID=SVTYPE,", "##INFO=<ID=MATEID,", "##INFO=<ID=CIPOS,",
                             "##INFO=<ID=END,", "##ALT=<ID=INS,"})
        EXPECT_NE(h.find(line), std::string::npos) << line;

    // The structural-variant events of the truth, as TNsv finds them.
    std::map<std::string, std::pair<double, double>> score;
    for (const std::string& line : testutil::lines(testutil::output("python3 " + kSource + "/bench/sv_accuracy.py " +
                                                                    data().file("truth.vcf.gz") + " " + vcf))) {
        const auto f = testutil::split(line, ' ');
        if (f.size() == 8) score[f[0]] = {std::stod(f[5]), std::stod(f[6])};
    }
    for (const char* type : {"DEL", "DUP", "INV", "TRA"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(score.count(type), 1u);
        const double least = std::string(type) == "TRA" ? 0.7 : 0.9;
        // The 120-base duplication of the pair is below the 150-base
        // MinSVSize, so the score's truth leaves it out; the read-pair
        // stage's insertion candidates no longer go through the discordant-
        // pair traversal, and the aligner places its breakpoints as one
        // imprecise duplication, scored false among four.
        const double leastPrecision = std::string(type) == "DUP" ? 0.75 : least;
        EXPECT_GE(score[type].first, leastPrecision) << "precision";
        EXPECT_GE(score[type].second, least) << "recall";
    }
    // The temporary files, the aligner's among them, are gone.
    EXPECT_TRUE(filesIn(tmp).empty()) << testutil::output("ls " + tmp);
}

TEST(TNfocusSV, FailingAlignerFailsTheRun)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_fail");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string out = data().file("fail.vcf.gz");
    const testutil::SpawnResult r =
        run(tmp, {"--disable_detector", "snv_indel", "--sv_map_cmd", "f() { echo no index >&2; exit 2; }; f", out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("exited with status 2: no index"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(out));
}

namespace {

// The records of a VCF as bcftools reads them.
std::vector<std::string> records(const std::string& vcf)
{
    int status = -1;
    const std::string body = testutil::capture("bcftools view -H " + quoted(vcf) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << body;
    return testutil::lines(body);
}

std::string infoValue(const std::string& info, const std::string& key)
{
    for (const std::string& item : testutil::split(info, ';'))
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    return "";
}

} // namespace

TEST(TNfocusSV, DepthFilesWeighDeletionsAndDuplicationsAtAnyThreadCount)
{
    NEED_DATA();
    // The truth's deletions and duplications: contig, start, end.
    struct Event {
        std::string type, contig;
        long start, end;
    };
    std::vector<Event> truth;
    for (const std::string& line :
         testutil::lines(testutil::output("zcat " + data().file("truth.vcf.gz") + " | grep -v '^#'"))) {
        const std::vector<std::string> f = testutil::split(line, '\t');
        const std::string type = infoValue(f[7], "SVTYPE");
        if (type == "DEL" || type == "DUP")
            truth.push_back({type, f[0], std::stol(f[1]), std::stol(infoValue(f[7], "END"))});
    }
    ASSERT_FALSE(truth.empty());
    std::vector<std::string> bodies;
    for (const char* threads : {"1", "4"}) {
        const std::string tmp = data().file(std::string("tmp_depth") + threads);
        ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
        const std::string out = data().file(std::string("depth") + threads + ".vcf.gz");
        // Without breakends the joins of the scan call the deletions and
        // duplications.
        const testutil::SpawnResult r =
            run(tmp, {"--disable_detector", "snv_indel", "--output_sv_pileup", "--svtype", "ALL,-FUS", out}, threads);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("not used"), std::string::npos) << r.err;
        EXPECT_NE(testutil::capture("bcftools view -h " + out).find("##INFO=<ID=DPRATIO,"), std::string::npos);
        const std::vector<std::string> recs = records(out);
        std::string body;
        for (const std::string& l : recs) body += l + "\n";
        bodies.push_back(body);
        // Each deletion or duplication of the truth found carries the
        // tumor's depth and a ratio well away from 1 in its direction (one
        // copy of two lost or gained: 0.5 and 1.5).
        size_t weighed = 0;
        for (const std::string& line : recs) {
            const std::vector<std::string> f = testutil::split(line, '\t');
            const std::string type = infoValue(f[7], "SVTYPE");
            if (type != "DEL" && type != "DUP") continue;
            const long pos = std::stol(f[1]), end = std::stol(infoValue(f[7], "END"));
            for (const Event& e : truth) {
                if (e.type != type || e.contig != f[0] || std::labs(e.start - pos) > 100 ||
                    std::labs(e.end - end) > 100)
                    continue;
                ASSERT_FALSE(infoValue(f[7], "DPRATIO").empty()) << line;
                const double ratio = std::stod(infoValue(f[7], "DPRATIO")), dpr = std::stod(infoValue(f[7], "DPR"));
                if (type == "DEL") {
                    EXPECT_LT(ratio, 0.75) << line;
                    EXPECT_LT(dpr, 30) << line; // 40x, one copy of two gone
                } else {
                    EXPECT_GT(ratio, 1.25) << line;
                    EXPECT_GT(dpr, 50) << line;
                }
                ++weighed;
            }
        }
        EXPECT_GE(weighed, 5u) << body;
        // The depth files lived in the run's temporary directory only.
        EXPECT_TRUE(filesIn(tmp).empty()) << testutil::output("ls " + tmp);
        for (const std::string& n : filesIn(".")) EXPECT_EQ(n.find("pileup"), std::string::npos) << n;
    }
    EXPECT_EQ(bodies[0], bodies[1]);
}

TEST(TNfocusSV, TypeSelection)
{
    NEED_DATA();
    struct Case {
        const char* types;
        std::vector<std::string> present, absent;
    };
    // Without a list: breakends alone (and, with an aligner, what it
    // places).  The deletion and the duplication search run together.
    const std::vector<Case> cases = {
        {"", {"BND"}, {"DEL", "DUP", "INV"}},         {"DEL", {"DEL", "DUP"}, {"INV", "BND"}},
        {"dup", {"DEL", "DUP"}, {"INV", "BND"}},      {"INV", {"INV"}, {"DEL", "DUP", "BND"}},
        {"ALL,-INV", {"BND", "DEL", "DUP"}, {"INV"}}, {"ALL", {"BND", "DEL", "DUP", "INV"}, {}},
    };
    const std::string tmp = data().file("tmp_types");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.types);
        const std::string out = data().file(std::string("types_") + k.types + ".vcf.gz");
        std::vector<std::string> args = {"--disable_detector", "snv_indel", out};
        if (*k.types != '\0') args.insert(args.begin(), {"--svtype", k.types});
        const testutil::SpawnResult r = run(tmp, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("not used"), std::string::npos) << r.err;
        std::map<std::string, int> seen;
        for (const std::string& line : records(out)) ++seen[infoValue(testutil::split(line, '\t')[7], "SVTYPE")];
        for (const std::string& t : k.present) EXPECT_GT(seen[t], 0) << t;
        for (const std::string& t : k.absent) EXPECT_EQ(seen[t], 0) << t;
        // Every symbolic ALT of the records is declared, as bcftools reads
        // the header.
        const std::string h = testutil::capture("bcftools view -h " + out);
        for (const std::string& alt : testutil::lines(testutil::capture("bcftools query -f '%ALT\\n' " + out))) {
            if (alt.size() > 2 && alt[0] == '<') {
                EXPECT_NE(h.find("##ALT=<ID=" + alt.substr(1, alt.size() - 2) + ","), std::string::npos) << alt;
            }
        }
        // The kinds as listed, whether debugging or not.
        const std::string announced = std::string("SV detections with ") + (*k.types == '\0' ? "FUS" : k.types);
        if (*k.types == '\0' || std::string(k.types) == "DEL") {
            EXPECT_NE(r.err.find(announced + " \n"), std::string::npos) << r.err;
        }
    }
    // A removal counts only after ALL: a list of removals alone selects
    // nothing and is refused.
    {
        const std::string out = data().file("types_removal.vcf.gz");
        const testutil::SpawnResult r = run(tmp, {"--svtype", "-INV", out});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Error: TNfocus: --svtype -INV selects no structural-variant type"), std::string::npos)
            << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
    // Synthetic mode: deletions, inversions and duplications by default, the
    // typed header's ALT lines, no breakend records.
    {
        const std::string out = data().file("types_syn.vcf.gz");
        const testutil::SpawnResult r = run(tmp, {"--disable_detector", "snv_indel", "--syn_mode", out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, int> seen;
        for (const std::string& line : records(out)) ++seen[infoValue(testutil::split(line, '\t')[7], "SVTYPE")];
        for (const char* t : {"DEL", "DUP", "INV"}) EXPECT_GT(seen[t], 0) << t;
        EXPECT_EQ(seen["BND"], 0);
        const std::string h = testutil::capture("bcftools view -h " + out);
        EXPECT_NE(h.find("##ALT=<ID=DEL,"), std::string::npos);
        EXPECT_EQ(h.find("##ALT=<ID=BND,"), std::string::npos);
    }
    // An unknown name fails the run before the pass.
    const std::string bad = data().file("types_bad.vcf.gz");
    const testutil::SpawnResult r = run(tmp, {"--svtype", "DEL,bogus", bad});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Error: unrecognized SV Type: bogus"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(bad));
    EXPECT_TRUE(filesIn(tmp).empty()) << testutil::output("ls " + tmp);
}

// --sv_debug: the stage's progress and count lines in their order; the
// count of identified SVs is that of the imprecise records (the joins' and
// the aligner's), not of the breakend and insertion records.
TEST(TNfocusSV, DebugLinesOfTheStage)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_debug");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string out = data().file("debug.vcf.gz");
    const testutil::SpawnResult r = run(tmp, {"--disable_detector", "snv_indel", "--sv_debug", out});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (const char* line : {"Input params: \n", "SV detections with FUS \n", "\rLoad ", "\rDetecting      ",
                             "After INS pairng: Current mem: ", "Set seed 32 takes ",
                             "Before ClusterPairs2: Current mem: ", "\rIdentified 0 SVs "}) {
        const size_t found = r.err.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
        if (found != std::string::npos) at = found;
    }
    size_t bnd = 0;
    for (const std::string& rec : records(out)) bnd += rec.find("SVTYPE=BND") != std::string::npos ? 1 : 0;
    EXPECT_GT(bnd, 0u);
}

// Every structural-variant record's REF is the reference base at its POS,
// also for the imprecise deletions and duplications placed by the aligner
// (whose breakpoints offer only read bases), as bcftools checks it.
TEST(TNfocusSV, RefIsTheReferenceBaseAtPos)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_ref");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string out = data().file("ref_check.vcf.gz");
    const testutil::SpawnResult r =
        run(tmp, {"--disable_detector", "snv_indel", "--svtype", "ALL,-FUS", "--sv_map_cmd", kBwa, out});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t imprecise = 0;
    for (const std::string& line : records(out)) imprecise += line.find("IMPRECISE") != std::string::npos ? 1 : 0;
    ASSERT_GT(imprecise, 0u) << "no imprecise record to check";
    int status = -1;
    const std::string said = testutil::capture(
        "bcftools norm -f " + data().file("ref.fa") + " -c w -o /dev/null " + quoted(out) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.find("REF_MISMATCH"), std::string::npos) << said;
}

// An empty and a blank aligner command are refused alike; damaged evidence
// handed to the merge of shards or to the solver run is refused naming the
// file and the line, and nothing is written.
TEST(TNfocusSV, RefusedCommandsAndDamagedEvidence)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_refused");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    for (const char* cmd : {"", "   "}) {
        SCOPED_TRACE(std::string("'") + cmd + "'");
        const std::string out = data().file("map_cmd.vcf.gz");
        const testutil::SpawnResult r = run(tmp, {"--sv_map_cmd", cmd, out});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Error: TNfocus: --sv_map_cmd names no command"), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }

    // A whole evidence pair from a run, then damaged copies.
    const std::string ev = data().file("refused_ev");
    ASSERT_EQ(testutil::run("cd " + data().dir.path + " && " + std::string(RAVELITH_DRIVER) +
                            " -t 2 -r ref.fa -i tumor.bam -i normal.bam --algo TNsv --tumor_sample TUMOR" +
                            " --normal_sample NORMAL " + ev + " 2> /dev/null"),
              0);
    const std::string goodData = ev + ".data.vcf.gz", goodMate = ev + ".mat.vcf.gz";
    auto damaged = [&](const std::string& from, const std::string& name, const std::string& sed) {
        const std::string path = data().file(name);
        EXPECT_EQ(testutil::run("bgzip -dc " + from + " | " + sed + " > " + path), 0);
        return path;
    };
    const std::string plainData = damaged(goodData, "plain.data.vcf", "cat");
    const std::string firstRecord =
        testutil::split(testutil::output("grep -n -m1 -v '^#' " + plainData + " | cut -d: -f1"), '\n')[0];
    const int line = std::stoi(firstRecord);
    struct Case {
        const char* why;
        std::string file;
        int line;
    };
    const std::vector<Case> mergeCases = {
        {"undeclared contig", damaged(goodData, "undeclared.data.vcf", "sed '" + firstRecord + "s/^chrA/chrZ/'"), line},
        {"rct not a number", damaged(goodData, "rct.data.vcf", "sed '" + firstRecord + "s/rct=[0-9]*/rct=abc/'"), line},
        {"records repeated", damaged(goodData, "twice.data.vcf", "sed '" + firstRecord + "p'"), line + 1},
        {"endless zeros", "/dev/zero", 1},
    };
    for (const Case& c : mergeCases) {
        SCOPED_TRACE(c.why);
        const std::string out = data().file("merged.data.vcf.gz");
        const testutil::SpawnResult r = testutil::spawnProgram(
            RAVELITH_DRIVER, {"driver", "--algo", "TNfocus", "--merge_sv_data", out, goodData, c.file});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Error: Evidence file " + c.file + ", line " + std::to_string(c.line) + ":"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
    // One part given twice (by the same or by another name) would merge its
    // records twice.
    for (const std::string& again : {goodData, data().dir.path + "/./" + goodData.substr(goodData.rfind('/') + 1)}) {
        const std::string out = data().file("merged_twice.data.vcf.gz");
        const testutil::SpawnResult r = testutil::spawnProgram(
            RAVELITH_DRIVER, {"driver", "--algo", "TNfocus", "--merge_sv_data", out, goodData, again});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Error: TNfocus: the partial file " + again + " is given twice"), std::string::npos)
            << r.err;
        EXPECT_FALSE(testutil::fileExists(out));
    }
    // The solver run with a mate file cut short.
    const std::string cut = damaged(goodMate, "cut.mat.vcf", "head -c -20");
    const std::string pre = data().file("refused_pre.vcf");
    ASSERT_EQ(testutil::run("bgzip -dc " + goodData + " | grep '^#' > " + pre), 0);
    const std::string out = data().file("solver_cut.vcf.gz");
    const testutil::SpawnResult r = run(
        tmp, {"--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", goodData, "--sv_mate_tmp_output", cut, out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Error: Evidence file " + cut + ", line "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::fileExists(out));
}

// The structural-variant records do not depend on the thread count, the
// piece size or a split into shards joined by the merge runs and the solver
// run.
TEST(TNfocusSV, SameRecordsWhateverThreadsPiecesOrShards)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_same");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    auto driver = [&](const std::vector<std::string>& driverArgs, const std::vector<std::string>& algo,
                      bool inputs = true) {
        std::vector<std::string> a = {"driver"};
        a.insert(a.end(), driverArgs.begin(), driverArgs.end());
        if (inputs)
            a.insert(a.end(),
                     {"-r", data().file("ref.fa"), "-i", data().file("tumor.bam"), "-i", data().file("normal.bam")});
        a.insert(a.end(), {"--temp_dir", tmp, "--algo", "TNfocus"});
        if (inputs) a.insert(a.end(), {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"});
        a.insert(a.end(), algo.begin(), algo.end());
        return testutil::spawnProgram(RAVELITH_DRIVER, a);
    };
    auto svRecords = [&](const std::string& vcf) {
        std::string text;
        for (const std::string& line : records(vcf))
            if (line.find("SVTYPE=") != std::string::npos) text += line + "\n";
        return text;
    };
    const std::string whole = data().file("same_t1.vcf.gz");
    testutil::SpawnResult r = driver({"-t", "1"}, {whole});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = svRecords(whole);
    ASSERT_FALSE(expected.empty());
    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {{"t8", {"-t", "8"}}, {"pieces", {"-t", "4", "--traverse_param", "5000/100"}}};
    for (const auto& k : runs) {
        SCOPED_TRACE(k.name);
        const std::string out = data().file(std::string("same_") + k.name + ".vcf.gz");
        r = driver(k.args, {out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::firstDifference(expected, svRecords(out)), "");
    }
    // Shards: one per contig, joined.
    std::vector<std::string> small, ev, mate;
    for (const char* contig : {"chrA", "chrB"}) {
        const std::string base = data().file(std::string("same_shard_") + contig);
        small.push_back(base + ".vcf.gz");
        ev.push_back(base + ".data.vcf.gz");
        mate.push_back(base + ".mat.vcf.gz");
        r = driver({"-t", "2", "--shard", contig},
                   {"--sv_data_tmp_output", ev.back(), "--sv_mate_tmp_output", mate.back(), small.back()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string pre = data().file("same_pre.vcf.gz"), joinedData = data().file("same_joined.data.vcf.gz"),
                      joinedMate = data().file("same_joined.mat.vcf.gz");
    for (const auto& [flag, out, parts] :
         {std::make_tuple("--merge", pre, small), std::make_tuple("--merge_sv_data", joinedData, ev),
          std::make_tuple("--merge_sv_mate", joinedMate, mate)}) {
        std::vector<std::string> algo = {flag, out};
        algo.insert(algo.end(), parts.begin(), parts.end());
        r = driver({}, algo, false);
        ASSERT_EQ(r.status, 0) << flag << "\n" << r.err;
    }
    const std::string solved = data().file("same_solved.vcf.gz");
    r = driver({"-t", "2"}, {"--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", joinedData,
                             "--sv_mate_tmp_output", joinedMate, solved});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::firstDifference(expected, svRecords(solved)), "");
}

// The merge reads lines of any length: a small-variant record with an INFO
// value and one with an ALT far longer than a 64 KB read buffer come out
// whole.
TEST(TNfocusSV, MergePassesLinesOfAnyLength)
{
    NEED_DATA();
    const std::string tmp = data().file("tmp_long");
    ASSERT_EQ(testutil::run("mkdir -p " + tmp), 0);
    const std::string lines[] = {
        "chrA\t1000\t.\tA\tG\t50\tPASS\tLONG=" + std::string(100000, 'x') + "\tGT\t0/1\t0/0",
        "chrB\t2000\t.\tC\tC" + testutil::randomBases(70000, 3) + "\t50\tPASS\t.\tGT\t0/1\t0/0",
    };
    std::string small = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=400000>\n##contig=<ID=chrB,length=200000>\n"
                        "##INFO=<ID=LONG,Number=1,Type=String,Description=\"A long value\">\n"
                        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
    for (const std::string& l : lines) small += l + "\n";
    const std::string pre = data().dir.write("long_pre.vcf", small);
    const std::string evidence = "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string dataFile = data().dir.write("long.data.vcf", evidence);
    const std::string mateFile = data().dir.write("long.mat.vcf", evidence);
    const std::string out = data().file("long.vcf.gz");
    const testutil::SpawnResult r = run(tmp, {"--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", dataFile,
                                              "--sv_mate_tmp_output", mateFile, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> recs = records(out);
    ASSERT_EQ(recs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(recs[i] == lines[i]) << recs[i].substr(0, 200);
}
