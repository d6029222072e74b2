// Primer trimming on simulated amplicon data: art_illumina reads from both
// ends of tiled amplicons, aligned with bwa.  The driver's trimmed output is
// compared with samtools ampliconclip on the primer BED, the statistics with
// the simulated counts, and the template entry points' mate fields with
// samtools fixmate run on their output.
#include "readdata/trim_primer.h"
#include "readdata/trim_primer_transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

namespace {

using testutil::output;
using testutil::run;

// Simulates amplicon sequencing with art_illumina and aligns the reads with bwa, once for the
// whole suite, then checks primer trimming three ways. The driver's output is compared with
// samtools ampliconclip and its statistics with the simulated counts. A hand-written two-read BAM
// checks that trimmed reads keep the output in coordinate order. The template entry points' mate
// fields are compared with what samtools fixmate writes for the same records. The fixture's static
// directory and amplicon count are set in SetUpTestSuite and shared by every test; this constant
// is the read pairs simulated per amplicon, passed to art_illumina's -f.
const int kPairsPerAmplicon = 20;

// A random contig, tiled amplicons of 260 to 300 bases overlapping by 40 to
// 70 with primers of 18 to 26 bases: the amplicon table, the primer BED and
// the amplicon sequences art_illumina reads from.
const char* kMakePanel = R"(
import random, sys
random.seed(7)
L = 30000
ref = ''.join(random.choice('ACGT') for _ in range(L))
open('ref.fa', 'w').write('>chrA\n' + '\n'.join(ref[i:i + 60] for i in range(0, L, 60)) + '\n')
amp = open('amplicons.fa', 'w'); tab = open('panel.txt', 'w'); prim = open('primers.bed', 'w')
start = 500; i = 0
while start + 300 < L - 500:
    p1 = random.randint(18, 26); p2 = random.randint(18, 26); size = random.randint(260, 300)
    s, e = start, start + size
    amp.write('>amp%d\n%s\n' % (i, ref[s:e]))
    tab.write('chrA\t%d\t%d\tamp%d\t0\t+\t%d\t%d\n' % (s, e, i, s + p1, e - p2))
    prim.write('chrA\t%d\t%d\tamp%d_L\t0\t+\n' % (s, s + p1, i))
    prim.write('chrA\t%d\t%d\tamp%d_R\t0\t-\n' % (e - p2, e, i))
    start += size - random.randint(40, 70); i += 1
print(i)
)";

// Shared fixture: the tools run once in SetUpTestSuite, and every test reads the files they leave
// in the temporary directory.
class TrimPrimerSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A missing tool skips the whole suite instead of failing it.
        for (const char* tool : {"art_illumina", "bwa", "samtools", "python3"})
            if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        dir = new testutil::TempDir("rv_trim_sim");
        const std::string cd = "cd " + dir->path + " && ";
        dir->write("panel.py", kMakePanel);
        // The panel script prints how many amplicons it tiled, which fixes the read counts
        // expected below.
        amplicons = std::stoi(output(cd + "python3 panel.py"));
        // The FASTA index and bwa's index must exist before alignment and before the driver reads
        // the reference.
        ASSERT_EQ(run(cd + "samtools faidx ref.fa && bwa index ref.fa 2>/dev/null"), 0);
        // -amp with -p reads each amplicon from both of its ends, and -rs fixes the seed so the
        // reads are the same on every run.
        ASSERT_EQ(run(cd + "art_illumina -ss HS25 -amp -p -na -i amplicons.fa -l 150 -f " +
                      std::to_string(kPairsPerAmplicon) + " -rs 11 -o sim >/dev/null 2>&1"),
                  0);
        // fixmate gives the input its MC tags, as aligners' outputs usually have.
        ASSERT_EQ(
            run(cd +
                "bwa mem -t 2 -R '@RG\\tID:sim\\tSM:sim' ref.fa sim1.fq sim2.fq 2>/dev/null | samtools sort -n - | "
                "samtools fixmate - - | samtools sort -o aln.bam - && samtools index aln.bam"),
            0);
    }
    static void TearDownTestSuite()
    {
        // Frees the directory allocated in SetUpTestSuite and clears the pointer.
        delete dir;
        dir = nullptr;
    }
    std::string path(const std::string& name) const { return dir->file(name); }

    static testutil::TempDir* dir;
    static int amplicons;
};

testutil::TempDir* TrimPrimerSimTest::dir = nullptr;
int TrimPrimerSimTest::amplicons = 0;

// name/flag-bit-0x40 -> "pos cigar" of every primary record of a BAM.
std::map<std::string, std::string> placements(const std::string& bam)
{
    std::map<std::string, std::string> m;
    // -F 0x900 drops secondary and supplementary records, and cut keeps name, flag, position and
    // CIGAR.
    std::istringstream in(output("samtools view -F 0x900 " + bam + " | cut -f 1,2,4,6"));
    std::string name, flag, pos, cigar;
    while (in >> name >> flag >> pos >> cigar)
        m[name + "/" + ((std::stoi(flag) & 0x40) ? "1" : "2")] = pos + " " + cigar;
    return m;
}

TEST_F(TrimPrimerSimTest, DriverTrimsAsAmpliconclipAndCountsEveryTemplate)
{
    const std::string out = path("trimmed.bam");
    const std::string metrics = path("amplicon_metrics.txt");
    auto r = testutil::runDriver(
        {"-t", "3", "--traverse_param", "2000/200", "-r", path("ref.fa"), "-i", path("aln.bam"), "--read_filter",
         "TrimPrimerReadTransform,amplicon_table=" + path("panel.txt") + ",clip=soft,metrics=" + metrics, "--algo",
         "ReadWriter", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Trimmed starts move forward; the output stays sorted and indexable.
    EXPECT_EQ(run("samtools index " + out + " " + path("check.bai")), 0);
    EXPECT_EQ(run("samtools view -H " + out + " | grep -q SO:coordinate"), 0);
    std::string starts = output("samtools view " + out + " | cut -f 4");
    std::istringstream ss(starts);
    long prev = 0, p = 0;
    bool sorted = true;
    // Positions must never decrease from one record to the next.
    while (ss >> p) {
        sorted = sorted && p >= prev;
        prev = p;
    }
    EXPECT_TRUE(sorted);

    // --both-ends clips primers from both ends of each read, the same job as the driver's
    // trimming.
    ASSERT_EQ(run("samtools ampliconclip --both-ends --no-PG -b " + path("primers.bed") + " -o " + path("clip.bam") +
                  " " + path("aln.bam") + " 2>/dev/null"),
              0);
    const auto ours = placements(out);
    const auto theirs = placements(path("clip.bam"));
    // Every simulated read must appear once as a primary record: 2 reads times 20 pairs times the
    // amplicon count.
    ASSERT_EQ(theirs.size(), size_t(2 * kPairsPerAmplicon * amplicons));
    size_t agree = 0;
    std::string firstDiff;
    for (const auto& kv : theirs) {
        auto it = ours.find(kv.first);
        if (it != ours.end() && it->second == kv.second)
            ++agree;
        else if (firstDiff.empty())
            firstDiff = kv.first + ": ampliconclip " + kv.second + ", ours " + (it != ours.end() ? it->second : "none");
    }
    // At least 99% of reads must match ampliconclip's position and CIGAR; the first difference is
    // printed to help find the cause.
    EXPECT_GE(double(agree), 0.99 * double(theirs.size())) << agree << " of " << theirs.size() << "; " << firstDiff;
    RecordProperty("agreement", std::to_string(agree) + "/" + std::to_string(theirs.size()));

    // Every read is matched at both ends to the amplicon it was simulated from.
    const std::string text = testutil::slurp(metrics);
    const long reads = 2L * kPairsPerAmplicon * amplicons;
    // The driver prints its summary on standard error, and every simulated read must be matched at
    // both ends.
    EXPECT_NE(r.err.find("match_both_ends : " + std::to_string(reads) + "\n"), std::string::npos) << r.err;
    EXPECT_NE(text.find("unmatched : 0\n"), std::string::npos) << text;
    std::istringstream rows(text);
    std::string line;
    int checked = 0;
    while (std::getline(rows, line)) {
        std::istringstream f(line);
        int id;
        long total, start, end, both;
        std::string chr;
        // Only amplicon rows parse as number fields followed by chrA; any other line of the
        // metrics file is skipped.
        if (!(f >> id >> total >> start >> end >> both >> chr) || chr != "chrA") continue;
        // Each amplicon was simulated with 20 pairs, so 40 reads.
        EXPECT_EQ(total, 2 * kPairsPerAmplicon) << line;
        EXPECT_EQ(both, 2 * kPairsPerAmplicon) << line;
        ++checked;
    }
    EXPECT_EQ(checked, amplicons);
}

TEST_F(TrimPrimerSimTest, ReadsMovedByTrimmingStayInCoordinateOrder)
{
    // A read of the whole first amplicon moves to its insert start, past an
    // untrimmed read that starts five bases after it.
    std::istringstream row(output("head -1 " + path("panel.txt")));
    std::string chr, name, score, strand;
    long s, e, is, ie;
    // The first panel row gives the amplicon span s to e and the insert span is to ie, inside the
    // primers.
    ASSERT_TRUE(row >> chr >> s >> e >> name >> score >> strand >> is >> ie);
    // samtools regions are 1-based and inclusive, so from + 1 to to covers the 0-based half-open
    // range [from, to). -n 100000 prints the whole range on one line, which is l.at(1).
    auto bases = [&](long from, long to) {
        const auto l = testutil::lines(output("samtools faidx -n 100000 " + path("ref.fa") +
                                              " chrA:" + std::to_string(from + 1) + "-" + std::to_string(to)));
        return l.at(1);
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:30000\n@RG\tID:sim\tSM:sim\n";
    // whole covers the entire first amplicon, primers included, starting at 1-based position s +
    // 1.
    sam += "whole\t0\tchrA\t" + std::to_string(s + 1) + "\t60\t" + std::to_string(e - s) + "M\t*\t0\t0\t" +
           bases(s, e) + "\t*\tRG:Z:sim\n";
    // inside starts 5 bases after whole and lies within the left primer's reach but covers no
    // whole amplicon.
    sam +=
        "inside\t0\tchrA\t" + std::to_string(s + 6) + "\t60\t50M\t*\t0\t0\t" + bases(s + 5, s + 55) + "\t*\tRG:Z:sim\n";
    testutil::writeFile(path("order.sam"), sam);
    ASSERT_EQ(run("samtools view -b -o " + path("order.bam") + " " + path("order.sam") + " && samtools index " +
                  path("order.bam")),
              0);
    auto r = testutil::runDriver(
        {"-r", path("ref.fa"), "-i", path("order.bam"), "--read_filter",
         "TrimPrimerReadTransform,amplicon_table=" + path("panel.txt") + ",clip=soft,discard_unmatched=0", "--algo",
         "ReadWriter", path("order_out.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // whole moves to is + 1, and since each primer is at least 18 bases, is + 1 is at least s +
    // 19, past inside's s + 6. Its primers become soft clips: (is - s)S, (ie - is)M, (e - ie)S.
    EXPECT_EQ(output("samtools view " + path("order_out.bam") + " | cut -f 1,4,6"),
              "inside\t" + std::to_string(s + 6) + "\t50M\nwhole\t" + std::to_string(is + 1) + "\t" +
                  std::to_string(is - s) + "S" + std::to_string(ie - is) + "M" + std::to_string(e - ie) + "S\n");
    EXPECT_EQ(run("samtools index " + path("order_out.bam") + " " + path("order_check.bai")), 0);
}

// A metrics file named like the read input is refused before anything is
// written to it.
TEST_F(TrimPrimerSimTest, MetricsFileNeverReplacesTheReadInput)
{
    auto r = testutil::runDriver(
        {"-r", path("ref.fa"), "-i", path("aln.bam"), "--read_filter",
         "TrimPrimerReadTransform,amplicon_table=" + path("panel.txt") + ",metrics=" + path("aln.bam"), "--algo",
         "ReadWriter", path("never.bam")});
    // The driver must exit with status 1 and name the clash.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("metrics file " + path("aln.bam") + " is also an input"), std::string::npos) << r.err;
    // The input BAM must still be a complete, valid file.
    EXPECT_EQ(run("samtools quickcheck " + path("aln.bam")), 0);
}

// Runs the template entry points over a name-sorted BAM, writing the kept
// records.
void trimTemplates(const std::string& in, const std::string& ref, const std::string& table, const std::string& out)
{
    FAHandle fa(ref.c_str());
    // A null pointer result means the BAM could not be opened.
    std::unique_ptr<BAMHandle> reader(openBAMHandle(in.c_str(), nullptr, false));
    ASSERT_NE(reader, nullptr);
    bam1_header_t* header = reader->getHeader();
    ASSERT_NE(header, nullptr);
    TrimPrimerAndFixmate handle = nullptr;
    // Captures and drops what the create call prints, keeping the test log quiet.
    testing::internal::CaptureStderr();
    createTrimPrimerAndFixmate(&handle, &fa, ("amplicon_table=" + table + ",calc_stat=0").c_str());
    testing::internal::GetCapturedStderr();
    // owner deletes the filter when this function returns, even after a failed assertion.
    std::unique_ptr<RawReadFilter> owner(handle);
    BAMWriter writer(out, WriterOptions());
    writer.open(out.c_str(), header, 1, 0);
    std::vector<bam1_t*> batch;
    // flush passes one template, all records sharing a name, to the filter at once; a nonzero
    // entry in dropped marks a record not to write. Every record is destroyed after the call,
    // whether written or not.
    auto flush = [&]() {
        std::vector<int> dropped(batch.size());
        runTrimPrimerAndFixmate(&handle, batch.data(), int(batch.size()), dropped.data());
        for (size_t i = 0; i < batch.size(); ++i) {
            if (dropped[i] == 0) {
                ASSERT_GE(writer.write(batch[i]), 0);
            }
            bam1_destroy(batch[i]);
        }
        batch.clear();
    };
    bam1_t* b = nullptr;
    while (reader->bam_read1(b) > 0) {
        // The input is sorted by name, so a change of name ends the current template.
        if (!batch.empty() && std::strcmp(bam1_qname(batch.back()), bam1_qname(b)) != 0) flush();
        // b is reused by each read, so the batch keeps copies.
        batch.push_back(bam1_dup(b));
    }
    // The last template has no following name change, so it is flushed here.
    flush();
    if (b != nullptr) bam1_destroy(b);
    ASSERT_GE(writer.doneBam(), 0);
}

TEST_F(TrimPrimerSimTest, TemplateMateFieldsAgreeWithFixmate)
{
    // The template entry points need the records of each template next to each other, so the input
    // is sorted by name.
    ASSERT_EQ(run("samtools sort -n -o " + path("byname.bam") + " " + path("aln.bam")), 0);
    trimTemplates(path("byname.bam"), path("ref.fa"), path("panel.txt"), path("ours.bam"));
    // Assertions inside trimTemplates only return from that function, so a fatal failure there is
    // checked here.
    if (HasFatalFailure()) return;
    // fixmate recomputes the mate fields from the records, giving the reference to compare with.
    ASSERT_EQ(run("samtools fixmate " + path("ours.bam") + " " + path("fixed.bam")), 0);
    // Name, the flag's mate bits, RNEXT, PNEXT, TLEN and MC of every record.
    auto fields = [](const std::string& bam) {
        std::vector<std::string> v;
        for (const std::string& line : testutil::lines(output("samtools view " + bam))) {
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
            std::string mc = "-";
            for (size_t i = 11; i < f.size(); ++i)
                if (f[i].rfind("MC:Z:", 0) == 0) mc = f[i];
            // 0xe8 keeps the mate-unmapped (0x08), mate-reverse (0x20), first (0x40) and last
            // (0x80) bits; fields 6, 7 and 8 are RNEXT, PNEXT and TLEN.
            v.push_back(f[0] + " " + std::to_string(std::stoi(f[1]) & 0xe8) + " " + f[6] + " " + f[7] + " " + f[8] +
                        " " + mc);
        }
        return v;
    };
    const auto ours = fields(path("ours.bam"));
    const auto fixed = fields(path("fixed.bam"));
    ASSERT_EQ(ours.size(), size_t(2 * kPairsPerAmplicon * amplicons));
    // Records are compared in file order, so both files must hold the same number.
    ASSERT_EQ(ours.size(), fixed.size());
    size_t agree = 0;
    std::string firstDiff;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] == fixed[i])
            ++agree;
        else if (firstDiff.empty())
            firstDiff = ours[i] + " / fixmate " + fixed[i];
    }
    // Every record's mate fields must equal fixmate's.
    EXPECT_EQ(agree, ours.size()) << firstDiff;
    // The trimming really moved the records.
    EXPECT_EQ(run("samtools view " + path("ours.bam") + " | cut -f 6 | grep -q S"), 0);
}

} // namespace
