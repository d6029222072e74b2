// Reading the evidence files back: whole sorted files pass; every kind of
// damage (cut short, bad numbers, positions outside the contig, undeclared
// contigs, disorder, repeats, short, binary and endless lines) is refused
// with the file and the line named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/evidence_reader.h"
#include "algo/sv/sv_evidence.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

// The run's contigs, used both for the header's contig lines and as the run list; chr2's length of
// 500 makes POS 501 the first position past it.
const std::vector<Contig> kContigs = {Contig{"chr1", 0, 1000}, Contig{"chr2", 0, 500}};

// The mate flag picks the INFO line of the read-pair file (AR) or of the soft-clip file (rct); the
// header's line count offsets every line number the errors name.
std::string header(bool mate)
{
    std::string text = mate ? "##fileformat=VCFv4.1\n##INFO=<ID=AR>\n" : "##fileformat=VCFv4.1\n##INFO=<ID=rct>\n";
    // The contig lines as the pass declares them.
    for (const Contig& c : kContigs)
        text += "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n";
    return text + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// pos1 is 1-based and the evidence position 0-based, so pos1 100 is stored as 99; mapqSum of rct *
// 60 keeps the mean mapping quality at 60 for any read count.
std::string clip(const char* contig, uint32_t pos1, char type, uint32_t rct = 4)
{
    SoftClipEvidence e;
    e.pos = pos1 - 1;
    e.type = type;
    e.anchor = "ACGTACGTACGTACGTACGTAC";
    e.clip = "TTGCATTGCATTGCA";
    e.readCount = rct;
    e.mapqSum = rct * 60;
    e.depth = 30;
    return formatSoftClipEvidence(contig, e);
}

// The read itself always sits on chr2 from 300 to 450, so its contig and range checks come from
// kContigs' chr2 of length 500; only the mate's contig and position vary.
std::string pairRecord(const char* contig, int32_t pos1, const char* name, uint16_t flag = 97)
{
    ReadPairEvidence e;
    e.mateContig = contig;
    e.matePos = pos1 - 1;
    e.name = name;
    e.flag = flag;
    e.readContig = "chr2";
    e.readPos = 300;
    e.mapq = 60;
    e.readEnd = 450;
    return formatReadPairEvidence(e);
}

// Counts records until next() reports the end; any refusal leaves as an exception. A null run
// skips the check against the run's contigs.
size_t readAll(const std::string& path, bool mate, const std::vector<Contig>* run = nullptr)
{
    EvidenceReader r(path, mate, run);
    size_t n = 0;
    while (r.next()) ++n;
    return n;
}

const std::string kGoodClips =
    clip("chr1", 100, 'L') + clip("chr1", 100, 'R') + clip("chr1", 999, 'L') + clip("chr2", 50, 'R');
// The second r1 record differs only by its flag of 145, so a repeated name at one position with
// another flag is no repeat.
const std::string kGoodPairs = pairRecord("chr1", 100, "r1") + pairRecord("chr1", 100, "r2") +
                               pairRecord("chr1", 100, "r1", 145) + pairRecord("chr2", 500, "r3");

// Replaces the first occurrence of from in text.
std::string edit(std::string text, const std::string& from, const std::string& to)
{
    // The expectation fails a case whose pattern is absent, so no case passes by testing unedited
    // text.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(EvidenceReader, WholeFilesPass)
{
    testutil::TempDir dir("sv_evidence_reader");
    EXPECT_EQ(readAll(dir.write("d.vcf", header(false) + kGoodClips), false, &kContigs), 4u);
    EXPECT_EQ(readAll(dir.write("m.vcf", header(true) + kGoodPairs), true, &kContigs), 4u);
    // Header only, even without contig lines.
    EXPECT_EQ(readAll(dir.write("e.vcf", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), false), 0u);
    // bgzip: the same records.
    const std::string plain = dir.write("z.vcf", header(false) + kGoodClips);
    // bgzip -f replaces the plain file by plain.gz, hence the read of plain + ".gz".
    ASSERT_EQ(testutil::run("bgzip -f " + plain), 0);
    EXPECT_EQ(readAll(plain + ".gz", false), 4u);
}

TEST(EvidenceReader, DamageIsRefusedNamingFileAndLine)
{
    testutil::TempDir dir("sv_evidence_reader");
    const std::string h0 = header(false), h1 = header(true);
    // Errors count lines from the file's start, so each case's record line adds the header's line
    // count.
    const size_t headerLines = testutil::lines(h0).size();
    struct Case {
        const char* why;
        bool mate;
        std::string text;
        size_t line; // the line named (1-based in the file)
    };
    // For POS 0, the first tab of "chr1\t100\t..." is at index 4, so searching from 5 finds the
    // tab that ends POS and keeps the rest of the record after "chr1\t0".
    const std::string rec1 = clip("chr1", 100, 'L');
    // "cut short" drops the last 5 characters, damaging the fourth record; the endless line is 3
    // << 20, that is 3145728 bases long.
    const std::vector<Case> cases = {
        {"cut short", false, kGoodClips.substr(0, kGoodClips.size() - 5), 4},
        {"rct not a number", false, edit(kGoodClips, "rct=4", "rct=abc"), 1},
        {"rct with a sign", false, edit(kGoodClips, "rct=4", "rct=+4"), 1},
        {"rct past 32 bits", false, edit(kGoodClips, "rct=4", "rct=4294967296"), 1},
        {"POS 0", false, "chr1\t0" + rec1.substr(rec1.find('\t', 5)), 1},
        {"POS past the contig", false, kGoodClips + clip("chr2", 501, 'L'), 5},
        {"contig not declared", false, kGoodClips + clip("chr3", 10, 'L'), 5},
        {"out of order", false, clip("chr1", 200, 'L') + clip("chr1", 100, 'L'), 2},
        {"contigs out of order", false, clip("chr2", 10, 'L') + clip("chr1", 100, 'L'), 2},
        {"record repeated", false, kGoodClips + clip("chr2", 50, 'R'), 5},
        {"short line", false, kGoodClips + "chr2\t60\t*\n", 5},
        {"binary line", false, kGoodClips + std::string("chr2\t60\t\0\x01\x02", 9) + "\n", 5},
        {"no base", false, edit(kGoodClips, "alt=TTGCA", "alt=TTGC#"), 1},
        {"end not after POS", false, edit(kGoodClips, "end=101", "end=150"), 1},
        {"missing key", false, edit(kGoodClips, ";rd=30", ""), 1},
        // A repeated key would take the later value; a foreign one is
        // refused as the README says.
        {"key repeated", false, edit(kGoodClips, "rct=4", "rct=4;rct=9"), 1},
        {"key not of the pass", false, edit(kGoodClips, "rct=4", "rct=4;xyz=1"), 1},
        {"item without a value", false, edit(kGoodClips, "rct=4", "rct=4;flag"), 1},
        {"rct 0", false, edit(kGoodClips, "rct=4", "rct=0"), 1},
        {"header line among records", false, kGoodClips + "#x\n", 5},
        {"endless line", false, kGoodClips + "chr2\t60\t" + std::string(size_t(3) << 20, 'A') + "\n", 5},
        {"mate: cut short", true, kGoodPairs.substr(0, kGoodPairs.size() - 3), 4},
        {"mate: bad class", true, edit(kGoodPairs, "AR=0", "AR=7"), 1},
        {"mate: bad read position", true, edit(kGoodPairs, "aprpos=300", "aprpos=x"), 1},
        {"mate: record repeated", true, kGoodPairs + pairRecord("chr2", 500, "r3"), 5},
        {"mate: POS past the contig", true, kGoodPairs + pairRecord("chr2", 501, "r4"), 5},
        {"mate: read's contig not declared", true, edit(kGoodPairs, "aprrname=chr2", "aprrname=chr9"), 1},
        {"mate: read past its contig", true, edit(kGoodPairs, "aprpos=300", "aprpos=500"), 1},
        {"mate: key repeated", true, edit(kGoodPairs, "TN=", "TN=0;TN="), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case overwrites the same file name, so the path the message must name is the one
        // just written.
        const std::string path = dir.write(c.mate ? "m.vcf" : "d.vcf", (c.mate ? h1 : h0) + c.text);
        try {
            readAll(path, c.mate, &kContigs);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            const std::string said = e.what();
            // The message must carry the prefix, the file's path and "line N:" with N counted from
            // the file's first line.
            EXPECT_NE(said.find("Error: "), std::string::npos) << said;
            EXPECT_NE(said.find(path), std::string::npos) << said;
            EXPECT_NE(said.find("line " + std::to_string(headerLines + c.line) + ":"), std::string::npos) << said;
        }
    }
    // A contig the header declares but the run does not have, as a
    // record's contig or as a read's.
    const std::vector<Contig> run = {Contig{"chr1", 0, 1000}};
    EXPECT_THROW(readAll(dir.write("r.vcf", h0 + kGoodClips), false, &run), InputError);
    EXPECT_THROW(readAll(dir.write("rm.vcf", h1 + pairRecord("chr1", 100, "r1")), true, &run), InputError);
    // The last base of the read's contig is still on it.
    EXPECT_EQ(readAll(dir.write("last.vcf", h1 + edit(pairRecord("chr1", 100, "r1"), "aprpos=300", "aprpos=499")), true,
                      &kContigs),
              1u);
    // A bgzip file cut inside its data, and a device of endless zeros.
    const std::string plain = dir.write("z.vcf", h0 + kGoodClips);
    // head -c 60 keeps only the start of the compressed file, cutting it inside its data.
    ASSERT_EQ(testutil::run("bgzip -f " + plain + " && head -c 60 " + plain + ".gz > " + plain + ".cut.gz"), 0);
    EXPECT_THROW(readAll(plain + ".cut.gz", false), InputError);
    EXPECT_THROW(readAll("/dev/zero", false), InputError);
}

} // namespace
