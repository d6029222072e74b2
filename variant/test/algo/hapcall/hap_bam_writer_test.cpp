// The haplotype BAM writer: per-piece parts written in record order,
// merged in genome order into one sorted file, checked with samtools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/realigned_read.h"
#include "algo/hapcall/hap_bam_writer.h"
#include "algo/hapcall/hap_read.h"
#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/output_read_header.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"
#include "support/test_util.h"

namespace {

using testutil::shellQuote;

// A merged header over one header-only input with four contigs.
class Header {
public:
    // Builds the header every writer here shares: a header-only SAM is converted to BAM with
    // samtools, opened, merged as the only input and given a hapcaller program line, which the
    // two-piece test later finds in the merged output's header.
    explicit Header(const testutil::TempDir& dir)
    {
        // Four contigs c0 to c3, each 100000 long, so the tids 0 to 3 that record() is given all
        // exist, plus the read group g1 that the realigned read names.
        const std::string sam = dir.write("in.sam", "@HD\tVN:1.6\tSO:coordinate\n"
                                                    "@SQ\tSN:c0\tLN:100000\n@SQ\tSN:c1\tLN:100000\n"
                                                    "@SQ\tSN:c2\tLN:100000\n@SQ\tSN:c3\tLN:100000\n"
                                                    "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n");
        const std::string bam = dir.file("in.bam");
        EXPECT_EQ(testutil::run("samtools view -b -o " + shellQuote(bam) + " " + shellQuote(sam)), 0);
        reader.reset(openBAMHandle(bam.c_str(), nullptr, false));
        std::vector<BAMHandle*> readers{reader.get()};
        merged = std::make_unique<ReadHeader>(readers, nullptr, 0);
        output = std::make_unique<OutputReadHeader>(merged.get());
        output->addProgram("hapcaller", "driver --algo HapCaller", "HapCaller");
    }
    // Declared reader first so that, with members destroyed in reverse order, the reader goes
    // last, after the headers built from it.
    std::unique_ptr<BAMHandle> reader;
    std::unique_ptr<ReadHeader> merged;
    std::unique_ptr<OutputReadHeader> output;
};

// A 10-base record with its region tag.
bam1_t* record(int tid, int pos, const char* name, int regionStart, int regionEnd, bool reverse = false)
{
    // Each call allocates a fresh record; callers hand it to push() and never free it themselves.
    bam1_t* b = bam1_init();
    // One CIGAR operation, 10M: the length sits above the low four bits, which hold operation 0
    // (match).
    const uint32_t cigar = 10u << 4;
    const uint8_t quals[10] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
    // Flag 0x10 marks the reverse strand; the end passed is pos + 10 to agree with the 10M CIGAR,
    // and the mate fields -1, -1, 0 mean no mate.
    bam1_build(b, name, int(std::strlen(name)), uint16_t(reverse ? 0x10 : 0), tid, pos, pos + 10, 60, 1, &cigar, -1, -1,
               0, 10, "ACGTACGTAC", quals, 0, nullptr);
    // For example record(1, 500, "zed", 400, 900) carries ZH "A400_900_H0".
    const std::string zh = "A" + std::to_string(regionStart) + "_" + std::to_string(regionEnd) + "_H0";
    // The length counts the terminating NUL that a Z-type tag stores.
    bam1_aux_append(b, "ZH", 'Z', int(zh.size()) + 1, reinterpret_cast<const uint8_t*>(zh.c_str()));
    return b;
}

// "name tid:pos" of every record of a BAM file, in file order.
std::vector<std::string> contentOf(const std::string& path)
{
    // Each entry reads like "zed- 1:500": the name, '-' for a reverse-strand record and '+'
    // otherwise, then the tid and the 0-based position.
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle> in(openBAMHandle(path.c_str(), nullptr, false));
    EXPECT_GE(in->rewind(), 0);
    bam1_t* b = bam1_init();
    // Stops at the first read that returns 0 or less, at end of file or on error.
    while (in->bam_read1(b) > 0)
        out.push_back(std::string(bam1_qname(b)) + ((b->core.flag & 0x10) ? "-" : "+") + " " +
                      std::to_string(b->core.tid) + ":" + std::to_string(b->core.pos));
    bam1_destroy(b);
    return out;
}

// Fixture whose algoWriter is both the prototype copied into each part's writer and, in the merge
// tests, the writer of the final file.
class HapBamWriterTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so dir exists before header(dir) writes its
    // files into it.
    HapBamWriterTest() : header(dir), algoWriter(*header.output, {}) {}

    // A part written by an engine copy from the given records.
    std::string part(const std::string& name, const std::vector<bam1_t*>& records)
    {
        // Each part gets its own copy of algoWriter opened on its own path, so a part's buffer is
        // separate from the merging writer's.
        HapBAMWriter copy(algoWriter);
        const std::string path = dir.file(name);
        copy.open(path.c_str());
        for (bam1_t* b : records) copy.push(b);
        EXPECT_EQ(copy.close(), 0);
        return path;
    }

    testutil::TempDir dir{"rv_hapbam"};
    Header header;
    HapBAMWriter algoWriter;
};

TEST_F(HapBamWriterTest, PartsComeOutInRecordOrder)
{
    const std::string p = part("p.bam", {record(1, 500, "zed", 400, 900, true), record(1, 500, "HAPLOTYPE", 400, 900),
                                         record(1, 500, "abc", 400, 900, true), record(1, 500, "read9", 400, 900),
                                         record(1, 450, "late", 400, 900, true), record(0, 900, "first", 800, 990)});
    // Tid comes first, so "first" on tid 0 leads, then position, so "late" at 450 precedes the
    // 500s; at equal position forward records come before reverse ones (read9+ before abc-) and
    // names order within a strand (abc before zed).
    EXPECT_EQ(contentOf(p), (std::vector<std::string>{"first+ 0:900", "late- 1:450", "HAPLOTYPE+ 1:500", "read9+ 1:500",
                                                      "abc- 1:500", "zed- 1:500"}));
    // A part has its header but no index.
    EXPECT_FALSE(testutil::fileExists(p + ".bai"));
    // quickcheck exits 0 only for a readable BAM with a proper end, so the part is complete on its
    // own.
    EXPECT_EQ(testutil::run("samtools quickcheck " + shellQuote(p)), 0);
}

TEST_F(HapBamWriterTest, FlushWritesOnlyWhatStartsBeforeTheLimit)
{
    HapBAMWriter copy(algoWriter);
    const std::string path = dir.file("f.bam");
    copy.open(path.c_str());
    for (int pos : {400, 100, 300, 200}) copy.push(record(0, pos, "r", 0, 500));
    // Of 100, 200, 300 and 400 only 100 and 200 start before 250, so two remain buffered.
    copy.flush(250);
    EXPECT_EQ(copy.buffer.size(), 2u);
    // A second flush at the same limit finds nothing more to write.
    copy.flush(250);
    EXPECT_EQ(copy.buffer.size(), 2u);
    // 300 is below 301 and goes out; only 400 stays.
    copy.flush(301);
    EXPECT_EQ(copy.buffer.size(), 1u);
    // The contig is not compared: the first record in order ends the flush.
    HapBAMWriter other(algoWriter);
    other.open(dir.file("g.bam").c_str());
    other.push(record(1, 500, "a", 0, 600));
    other.push(record(2, 100, "b", 0, 600));
    // The first record in order, 1:500, is not below 300, so nothing is written even though 2:100
    // is.
    other.flush(300);
    EXPECT_EQ(other.buffer.size(), 2u);
    other.close();
    EXPECT_EQ(contentOf(dir.file("g.bam")), (std::vector<std::string>{"a+ 1:500", "b+ 2:100"}));
    // close() writes the rest.
    copy.push(record(0, 350, "r", 300, 500));
    copy.close();
    EXPECT_EQ(contentOf(path), (std::vector<std::string>{"r+ 0:100", "r+ 0:200", "r+ 0:300", "r+ 0:350", "r+ 0:400"}));
}

// Each region comes from one piece, but its records may start up to the
// reach before the region, so before the last records of the previous
// part: the merge holds back what a later part may still precede.
TEST_F(HapBamWriterTest, MergeSortsPartsWhoseRegionsReachBack)
{
    const std::string out = dir.file("out.bam");
    algoWriter.open(out.c_str());
    // Piece c2:[0, 1000), its last region [950, 1200).
    algoWriter.merge(part("1.bam", {record(2, 900, "early", 880, 950), record(2, 990, "last", 950, 1200)}).c_str(),
                     "c2", 1000);
    // Only what lies below 1000 - 100 may go out: both wait.
    EXPECT_EQ(algoWriter.buffer.size(), 2u);
    // Piece c2:[1000, 2000): a region at 1010 whose records start at 920.
    const std::string p2 = part("2.bam", {record(2, 920, "back", 1010, 1300), record(2, 1000, "next", 1010, 1300),
                                          record(2, 1950, "tail", 1950, 2100)});
    // The limit is now 2000 - 100 = 1900: early, back, last and next go out in position order, and
    // tail at 1950 stays.
    algoWriter.merge(p2.c_str(), "c2", 2000);
    // merge() removes a part once it has been read.
    EXPECT_FALSE(testutil::fileExists(p2));
    EXPECT_EQ(algoWriter.buffer.size(), 1u);
    // A piece of the next contig releases the previous contig's records;
    // an empty part changes nothing.
    algoWriter.merge(part("3.bam", {record(3, 10, "other", 10, 2000)}).c_str(), "c3", 5000);
    // "other" at 3:10 is below 5000 - 100, so it leaves together with the c2 records.
    EXPECT_EQ(algoWriter.buffer.size(), 0u);
    const std::string empty = part("4.bam", {});
    algoWriter.merge(empty.c_str(), "c3", 6000);
    // Even an empty part is removed.
    EXPECT_FALSE(testutil::fileExists(empty));
    // A later piece's records that the reach allows before its start.
    algoWriter.merge(part("5.bam", {record(3, 5950, "reach", 6000, 6100)}).c_str(), "c3", 7000);
    // close() writes what remains, here "reach", and returns 0 on success.
    EXPECT_EQ(algoWriter.close(), 0);
    EXPECT_EQ(contentOf(out), (std::vector<std::string>{"early+ 2:900", "back+ 2:920", "last+ 2:990", "next+ 2:1000",
                                                        "tail+ 2:1950", "other+ 3:10", "reach+ 3:5950"}));
    EXPECT_EQ(testutil::run("samtools quickcheck " + shellQuote(out)), 0);
    // samtools index refuses an unsorted BAM, so this checks the coordinate order of the whole
    // merge.
    EXPECT_EQ(testutil::run("samtools index -o " + shellQuote(dir.file("o.bai")) + " " + shellQuote(out)), 0);
}

// A piece writes the regions that start in it, and only those.
TEST(HapBamWriter, PieceWritesTheRegionsStartingInIt)
{
    // The expected results make a piece a half-open interval: 1999 lies in [1000, 2000), 2000 and
    // 999 do not, and 0 lies in [0, 1).
    struct Case {
        uint32_t regionStart, pieceStart, pieceEnd;
        bool writes;
    };
    for (const Case& c : {Case{1000, 1000, 2000, true}, Case{1999, 1000, 2000, true}, Case{2000, 1000, 2000, false},
                          Case{999, 1000, 2000, false}, Case{0, 0, 1, true}})
        EXPECT_EQ(HapBAMWriter::writesRegion(c.regionStart, c.pieceStart, c.pieceEnd), c.writes)
            << c.regionStart << " in [" << c.pieceStart << ", " << c.pieceEnd << ")";
}

TEST_F(HapBamWriterTest, OutputInTwoPiecesIsAValidIndexedBam)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // Haplotypes and realigned reads of two regions, one per piece.
    ReadGroup group;
    // The ID g1 matches the header's @RG line and appears as the RG tag of the realigned read in
    // the expected SAM.
    group.attributes["ID"] = "g1";
    group.bindAttributes();
    const std::string hapBases = "ACGTTGCAACGTAGCTAGGATCCAGTACGATCGTACGGATC";
    GenomeLoc loc;
    loc.start = 5000;
    loc.stop = 5040;
    // 20M1I20M covers all 41 haplotype bases while spanning the 40 reference bases from 5000 to
    // 5040.
    const Haplotype hap(hapBases.c_str(), hapBases.size(), loc, true, 0, Cigar::fromString("20M1I20M"));
    // Read only points at its bases, qualities and CIGAR, so this local type keeps that storage
    // alive alongside the read.
    struct R : Read {
        std::string b, q;
        Cigar c;
    } read;
    read.b = hapBases.substr(5, 30);
    // Quality 35 shows as 'D' (35 + 33) in the SAM text checked at the end.
    read.q.assign(30, char(35));
    read.c = Cigar::fromString("3S27M");
    read.name = "frag1";
    read.seq = read.b.c_str();
    read.qual = read.q.data();
    read.len = 30;
    read.tid = 1;
    read.pos = 5008;
    read.end = 5035;
    read.mapq = 50;
    read.cigar = read.c.data();
    read.n_cigar = 2;
    read.readGroup = &group;
    std::vector<std::string> parts;
    // Two pieces shifted by 0 and 20000, each written to its own part by its own copy; the second
    // yields the records checked at c1:25000.
    for (int piece = 0; piece < 2; ++piece) {
        HapBAMWriter copy(algoWriter);
        parts.push_back(dir.file("piece" + std::to_string(piece) + ".bam"));
        copy.open(parts.back().c_str());
        const int shift = piece * 20000;
        Haplotype h(hapBases.c_str(), hapBases.size(), GenomeLoc{loc.start + shift, loc.stop + shift, nullptr}, true, 0,
                    hap.cigar);
        const HapRead hr(h, read);
        // The read is moved to this piece's coordinates before the clip and the realigned read are
        // built from it.
        read.pos = 5008 + shift;
        read.end = uint32_t(5035 + shift);
        ReadClip c;
        c.read = &read;
        c.soff = 0;
        c.eoff = 30;
        // The clip starts at 5005 + shift, so the second piece's realigned read shows one-based
        // SAM position 25006 with 30M over its 30 bases.
        c.sloc = uint32_t(5005 + shift);
        c.eloc = uint32_t(5035 + shift);
        const RealignedRead rr(c, true);
        // On a freshly opened copy this flush finds an empty buffer.
        copy.flush(4900 + shift);
        for (const Read* r : {static_cast<const Read*>(&hr), static_cast<const Read*>(&rr)}) {
            bam1_t* b = bam1_init();
            r->toBam(b);
            // The haplotype's tag ends in H0 and the realigned read's in H-1, as the expected SAM
            // shows.
            const std::string zh = "A" + std::to_string(5000 + shift) + "_" + std::to_string(5040 + shift) + "_H" +
                                   std::string(r == &hr ? "0" : "-1");
            bam1_aux_append(b, "ZH", 'Z', int(zh.size()) + 1, reinterpret_cast<const uint8_t*>(zh.c_str()));
            copy.push(b);
        }
        copy.close();
    }
    const std::string out = dir.file("hap.bam");
    algoWriter.open(out.c_str());
    // Piece ends 20000 and 40000 on c1: the region at 5000 starts in the first piece and the one
    // at 25000 in the second.
    for (size_t i = 0; i < parts.size(); ++i) algoWriter.merge(parts[i].c_str(), "c1", uint32_t(20000 * (i + 1)));
    algoWriter.close();
    // Unlike a part, the merged output gets a .bai index beside it.
    EXPECT_TRUE(testutil::fileExists(out + ".bai"));
    EXPECT_EQ(testutil::run("samtools quickcheck " + shellQuote(out)), 0);
    EXPECT_EQ(testutil::run("samtools index -o " + shellQuote(dir.file("check.bai")) + " " + shellQuote(out)), 0);
    const std::string sam = testutil::output("samtools view " + shellQuote(out) + " c1:25000-25040");
    // The haplotype record shows base quality 40 as 'I' (40 + 33) on all 41 bases.
    EXPECT_EQ(sam, "HAPLOTYPE\t64\tc1\t25001\t60\t20M1I20M\t*\t25001\t0\t" + hapBases + "\t" + std::string(41, 'I') +
                       "\tZH:Z:A25000_25040_H0\n"
                       "frag1\t0\tc1\t25006\t50\t30M\t*\t0\t0\t" +
                       hapBases.substr(5, 30) + "\t" + std::string(30, 'D') + "\tRG:Z:g1\tZH:Z:A25000_25040_H-1\n");
    // Two records from each of the two pieces.
    EXPECT_EQ(testutil::output("samtools view -c " + shellQuote(out)), "4\n");
    const std::string hdr = testutil::output("samtools view -H " + shellQuote(out));
    EXPECT_NE(hdr.find("@PG\tID:hapcaller"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("@SQ\tSN:c3\tLN:100000"), std::string::npos) << hdr;
}

TEST_F(HapBamWriterTest, WriteFailuresNameTheFile)
{
    // Writes to /dev/full fail for lack of space, which lets the writer's error message be
    // checked.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    HapBAMWriter copy(algoWriter);
    // The error may come from push, flush or close; whichever throws, its message must name the
    // path.
    try {
        copy.open("/dev/full");
        // Enough records to fill BGZF blocks.
        for (int i = 0; i < 20000; ++i) copy.push(record(0, i, "someLongishReadNameToFillBlocks", 0, 30000));
        copy.flush(30000);
        copy.close();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to write to /dev/full"), std::string::npos) << e.what();
    }
    // A part that is not a BAM file.
    HapBAMWriter second(algoWriter);
    second.open(dir.file("o.bam").c_str());
    const std::string bad = dir.write("bad.bam", "not a bam file at all");
    // A part that cannot be read as BAM makes merge() throw.
    EXPECT_THROW(second.merge(bad.c_str(), "c0", 1000), Exception);
}

TEST_F(HapBamWriterTest, StandardOutputIsRefused)
{
    // Refused before anything is written: no file named "-" appears.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Works inside the temporary directory so that a stray "-" or "-.bai" would appear there, and
    // returns to the old directory before the result is judged.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_THROW(algoWriter.open("-"), InvalidArgument);
    const bool made = access("-", F_OK) == 0 || access("-.bai", F_OK) == 0;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(made);
}

} // namespace
