// QualCalFilter through the driver on the simulated reads of the QualCal
// tests (shifted.bam: every quality raised by 5): recalibrated reads come
// out with qualities that a second calibration finds true, keep_oq followed
// by use_oq gives back the input qualities, and bad options or tables end
// the run with status 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qcal_sim_data.h"
#include "support/test_util.h"

namespace {

class QualCalFilterRun : public qcaltest::SimulatedReadsRun {
protected:
    std::string calibrate(const std::string& bam, const std::string& out)
    {
        auto r = driver(
            {"-t", "4", "-r", d("ref.fa"), "-i", bam, "--algo", "QualCal", "-k", d("truth.vcf.gz"), tmp.file(out)});
        EXPECT_EQ(r.status, 0) << r.err;
        return tmp.file(out);
    }
    // Reads of a BAM as SAM lines, fields 1 to 11 (qualities included).
    std::string samCore(const std::string& bam) { return testutil::capture("samtools view " + bam + " | cut -f1-11"); }
};

} // namespace

TEST_F(QualCalFilterRun, RecalibratedReadsReportTheirTrueQuality)
{
    const std::string table = calibrate(d("shifted.bam"), "s.txt");
    const std::string out = tmp.file("r.bam");
    auto r = driver({"-t", "4", "-r", d("ref.fa"), "-i", d("shifted.bam"), "-q", table, "--algo", "ReadWriter", out});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto before = qcaltest::qualityRows(table, "M");
    const auto after = qcaltest::qualityRows(calibrate(out, "r.txt"), "M");
    int checked = 0;
    long total = 0;
    for (const auto& [q, row] : after) {
        total += row.second;
        if (row.second < 100000) continue;
        EXPECT_NEAR(row.first, q, 1.0) << "quality " << q << " with " << row.second << " bases";
        ++checked;
    }
    EXPECT_GE(checked, 4);
    // Before: the same bases claimed about 5 more than they were worth.
    int shifted = 0;
    for (const auto& [q, row] : before)
        if (row.second >= 100000 && q - row.first > 3.5) ++shifted;
    EXPECT_GE(shifted, 4);
    long totalBefore = 0;
    for (const auto& [q, row] : before) totalBefore += row.second;
    EXPECT_EQ(total, totalBefore); // every counted base is still counted

    // BI and BD were added and corrected ('N' is quality 45; the table finds
    // fewer indel errors than that claims, so the tags change).
    const std::string tags = testutil::capture("samtools view " + out + " | head -200 | grep -c 'BI:Z:.*BD:Z:'");
    EXPECT_EQ(std::atoi(tags.c_str()), 200);
    const std::string nOnly = testutil::capture("samtools view " + out + " | head -200 | grep -c -E 'BI:Z:N+\\s'");
    EXPECT_EQ(std::atoi(nOnly.c_str()), 0);
}

TEST_F(QualCalFilterRun, KeepOqThenUseOqRestoresTheInputQualities)
{
    const std::string table = calibrate(d("shifted.bam"), "s.txt");
    const std::string kept = tmp.file("k.bam");
    auto r = driver({"-t", "3", "-r", d("ref.fa"), "-i", d("shifted.bam"), "--read_filter",
                     "QualCalFilter,table=" + table + ",keep_oq=true,indel=false", "--algo", "ReadWriter", kept});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string input = samCore(d("shifted.bam"));
    ASSERT_FALSE(input.empty());
    EXPECT_NE(samCore(kept), input); // qualities changed
    EXPECT_EQ(testutil::capture("samtools view " + kept + " | grep -c -v 'OQ:Z:'"), "0\n");
    EXPECT_EQ(testutil::capture("samtools view " + kept + " | grep -c 'BI:Z:'"), "0\n"); // indel=false

    const std::string restored = tmp.file("u.bam");
    r = driver({"-t", "3", "-r", d("ref.fa"), "-i", kept, "--read_filter", "QualCalFilter,use_oq=true", "--algo",
                "ReadWriter", restored});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samCore(restored), input);
    EXPECT_EQ(testutil::capture("samtools view " + restored + " | grep -c -E 'OQ:Z:|BI:Z:|BD:Z:'"), "0\n");

    // remove_oq=false keeps the tag, whatever the order of the options.
    const std::string keptOq = tmp.file("o.bam");
    r = driver({"-r", d("ref.fa"), "-i", kept, "--read_filter", "QualCalFilter,remove_oq=false,use_oq=true", "--algo",
                "ReadWriter", keptOq});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samCore(keptOq), input);
    EXPECT_EQ(testutil::capture("samtools view " + keptOq + " | grep -c -v 'OQ:Z:'"), "0\n");
}

TEST_F(QualCalFilterRun, BadOptionsAndTablesEndTheRun)
{
    const std::string table = calibrate(d("shifted.bam"), "s.txt");
    testutil::writeFile(tmp.file("bad.txt"), testutil::slurp(table).substr(0, 300));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-q", tmp.file("absent.txt")}, "Error: QualCal failed to load table file " + tmp.file("absent.txt")},
        {{"-q", tmp.file("bad.txt")}, "Error: QualCal failed to load table file " + tmp.file("bad.txt")},
        {{"--read_filter", "QualCalFilter,table=" + table + ",prior=abc"}, "QualCalFilter: Invalid prior value abc"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",min_qual=99999999999"},
         "QualCalFilter: Invalid min_qual value 99999999999"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",levels=10/-1"}, "QualCalFilter: Negative level -1"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",prior=-1"}, "QualCalFilter: Invalid prior value -1"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",min_qual=300"},
         "QualCalFilter: Invalid min_qual value 300"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",levels=abc"}, "QualCalFilter: Invalid levels value abc"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",levels=10/200"}, "exceeds the maximum quality 93"},
        {{"--read_filter", "QualCalFilter,remove_oq=true"}, "QualCalFilter: remove_oq should be used with use_oq=true"},
        {{"--read_filter", "QualCalFilter,use_oq=true,table=" + table},
         "QualCalFilter: table and use_oq cannot be used together"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",keep_oq=maybe"},
         "QualCalFilter: Unknown keep_oq val maybe"},
        {{"--read_filter", "QualCalFilter,table=" + table + ",colour=blue"}, "QualCalFilter: Unknown param colour"},
        // The same read group in two tables.
        {{"-q", table, "-q", table}, "Error: read group"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-r", d("ref.fa"), "-i", d("shifted.bam")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--algo", "ReadWriter", tmp.file("x.bam")});
        auto r = driver(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A read group is corrected only through a table that holds its ID and a
// platform the table knows (SOLiD included); any other passes unchanged and
// is reported, and so is a header of which no read group is covered.
TEST_F(QualCalFilterRun, ReadGroupsOutsideTheTablePassUnchanged)
{
    const std::string table = calibrate(d("shifted.bam"), "s.txt");
    struct Case {
        const char* name;
        const char* sed; // edit of the header (and RG tags) of a slice of shifted.bam
        bool corrected;
        std::vector<std::string> warnings;
    } cases[] = {
        {"SOLiD is a table platform", "s/PL:ILLUMINA/PL:SOLID/", true, {}},
        {"unknown platform",
         "s/PL:ILLUMINA/PL:XYZ/",
         false,
         {"Warning: read group rg1 has an unknown platform XYZ, quality correction will not be applied",
          "Warning: none of the QualCal tables is applicable to the input BAM files"}},
        {"no platform",
         "s/\\tPL:ILLUMINA//",
         false,
         {"Warning: read group rg1 has no platform (PL)",
          "Warning: none of the QualCal tables is applicable to the input BAM files"}},
        {"read group not in the table",
         "s/rg1/rgX/g",
         false,
         {"Warning: read group rgX is in no QualCal table",
          "Warning: none of the QualCal tables is applicable to the input BAM files"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string in = tmp.file("in" + std::to_string(n) + ".bam");
        const std::string out = tmp.file("out" + std::to_string(n++) + ".bam");
        ASSERT_EQ(testutil::run("samtools view -h " + d("shifted.bam") + " | head -3000 | sed '" + c.sed +
                                "' | samtools view -b -o " + in + " - && samtools index " + in),
                  0)
            << c.name;
        auto r = driver({"-r", d("ref.fa"), "-i", in, "-q", table, "--algo", "ReadWriter", out});
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        for (const std::string& w : c.warnings) EXPECT_NE(r.err.find(w), std::string::npos) << c.name << "\n" << r.err;
        if (c.warnings.empty()) {
            EXPECT_EQ(r.err.find("Warning: "), std::string::npos) << c.name << "\n" << r.err;
        }
        if (c.corrected) {
            EXPECT_NE(samCore(out), samCore(in)) << c.name;
        } else {
            EXPECT_EQ(samCore(out), samCore(in)) << c.name;
            EXPECT_EQ(testutil::capture("samtools view " + out + " | grep -c -E 'BI:Z:|BD:Z:'"), "0\n") << c.name;
        }
    }
}
