// Reference blocks: the "#FGQB" line written and read back, malformed lines,
// and the record a closed block becomes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "readdata/vcf/gvcf_block.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"

namespace {

// Builds a block with one DP and one GQ expected per reference base. The end is exclusive: start
// 99 with "AAACG" gives end 104. lo and hi become minGQ and maxGQ.
GQBlock makeBlock(int start, const std::string& bases, std::vector<int> dps, std::vector<int> gqs, std::vector<int> pl,
                  int lo = 20, int hi = 30)
{
    GQBlock b;
    b.start = start;
    b.end = start + (int)bases.size();
    b.minGQ = lo;
    b.maxGQ = hi;
    b.refBases.assign(bases.begin(), bases.end());
    b.DPs = dps;
    b.GQs = gqs;
    b.minPL = pl;
    return b;
}

// Each call overwrites the same dir/line.txt. It fails the test if write returns false, then
// returns the whole file, so the result is exactly the one line written.
std::string writeLine(const GQBlock& b, const char* contig, const std::string& dir)
{
    const std::string p = dir + "/line.txt";
    IOHandle* out = IOHandle::open(p.c_str(), "w");
    EXPECT_TRUE(b.write(out, contig));
    out->close();
    delete out;
    return testutil::slurp(p);
}

// Reads the first block line of text; the stream position afterwards.
bool readLine(const std::string& text, const std::string& dir, GQBlock& b, std::string& name, off_t* pos = nullptr,
              int n = 1024)
{
    // The contig name is read into a buffer of n bytes, and name is set only on success. The
    // position is read before the handle is deleted, so callers can see how much of the text one
    // read consumed.
    const std::string p = dir + "/in.txt";
    testutil::writeFile(p, text);
    IOHandle* in = IOHandle::open(p.c_str(), "r");
    std::vector<char> buf(n);
    const bool ok = b.read(in, buf.data(), n);
    if (pos) *pos = in->seek(0, SEEK_CUR);
    if (ok) name = buf.data();
    delete in;
    return ok;
}

} // namespace

TEST(GQBlockLine, WorkedExampleAndRunEncodings)
{
    testutil::TempDir d("gvcf_block");
    const GQBlock b = makeBlock(99, "AAACG", {10, 10, 10, 12, 12}, {25, 25, 27, 27, 27}, {0, 30, 300});
    // Fields are length 5, minGQ 20, maxGQ 30, contig, then position 100, which is start 99 plus
    // one. Reference "AAACG" becomes "A2CG": a base followed by the count of further equal bases.
    // The DPs become runs "10x3+12x2", the GQs "25x2+27x3", and minPL is joined by commas.
    EXPECT_EQ("#FGQB\t5\t20\t30\tchr1\t100\tA2CG\t10x3+12x2\t25x2+27x3\t0,30,300\n", writeLine(b, "chr1", d.path));

    struct Case {
        std::vector<int> dps;
        std::string text;
    } cases[] = {{{7}, "7"}, {{7, 7}, "7x2"}, {{7, 8, 7}, "7+8+7"}, {{-3, -3, 5}, "-3x2+5"}};
    for (const Case& c : cases) {
        const std::string bases(c.dps.size(), 'C');
        // GQs reuse the DPs, so the same run text must appear twice in a row. The empty minPL
        // leaves only the final tab before the newline.
        GQBlock k = makeBlock(0, bases, c.dps, c.dps, {});
        const std::string line = writeLine(k, "c", d.path);
        EXPECT_NE(std::string::npos, line.find("\t" + c.text + "\t" + c.text + "\t\n")) << line;
        GQBlock back;
        std::string name;
        ASSERT_TRUE(readLine(line, d.path, back, name));
        EXPECT_EQ(c.dps, back.DPs);
        EXPECT_EQ(c.dps, back.GQs);
    }

    // All-different bases: one byte each; 1000 equal bases: byte and 999.
    GQBlock diff = makeBlock(0, "ACGT", {1, 1, 1, 1}, {1, 1, 1, 1}, {0});
    EXPECT_NE(std::string::npos, writeLine(diff, "c", d.path).find("\tACGT\t"));
    // Run counts pass one digit: 1000 equal bases become one byte and 999, and 1000 equal values
    // become "x1000".
    GQBlock same = makeBlock(0, std::string(1000, 'G'), std::vector<int>(1000, 4), std::vector<int>(1000, 9), {0, 1});
    const std::string sl = writeLine(same, "c", d.path);
    EXPECT_NE(std::string::npos, sl.find("\tG999\t4x1000\t9x1000\t0,1\n"));
    GQBlock back;
    std::string name;
    ASSERT_TRUE(readLine(sl, d.path, back, name));
    EXPECT_EQ(same.refBases, back.refBases);
    EXPECT_EQ(same.start, back.start);
    EXPECT_EQ(same.end, back.end);
}

TEST(GQBlockLine, RoundTripAndEmptyBlock)
{
    testutil::TempDir d("gvcf_block");
    const GQBlock b = makeBlock(12345, "ACCCTTG", {3, 3, 4, 4, 4, 9, 1}, {20, 21, 21, 21, 22, 23, 23}, {0, 45, 90, 7});
    GQBlock r;
    std::string name;
    off_t pos = 0;
    const std::string line = writeLine(b, "chrUn_x", d.path);
    // The trailing "next\n" shows the read stops at the newline: the position is exactly the
    // written line's length.
    ASSERT_TRUE(readLine(line + "next\n", d.path, r, name, &pos));
    EXPECT_EQ("chrUn_x", name);
    EXPECT_EQ((off_t)line.size(), pos);
    EXPECT_EQ(b.start, r.start);
    EXPECT_EQ(b.end, r.end);
    EXPECT_EQ(b.minGQ, r.minGQ);
    EXPECT_EQ(b.maxGQ, r.maxGQ);
    EXPECT_EQ(b.refBases, r.refBases);
    EXPECT_EQ(b.DPs, r.DPs);
    EXPECT_EQ(b.GQs, r.GQs);
    EXPECT_EQ(b.minPL, r.minPL);

    GQBlock e;
    // A cleared block at 777 writes length 0, minGQ and maxGQ -1, position 778, and four empty
    // fields.
    e.clear(777);
    const std::string el = writeLine(e, "chr2", d.path);
    EXPECT_EQ("#FGQB\t0\t-1\t-1\tchr2\t778\t\t\t\t\n", el);
    // er starts as a copy of b, so these checks prove the read replaces the old values rather than
    // adding to them.
    GQBlock er = b;
    ASSERT_TRUE(readLine(el, d.path, er, name));
    EXPECT_EQ(777, er.start);
    EXPECT_EQ(777, er.end);
    EXPECT_TRUE(er.DPs.empty());
    EXPECT_TRUE(er.minPL.empty());

    // A block behind a record (start at the record's end, end at its
    // position) ends a partial output after a record: it reads back as it was.
    GQBlock behind;
    // Start 105 and end 100 give length -5. One reference base is still carried and written.
    behind.clear(105);
    behind.end = 100;
    behind.refBases.push_back('G');
    const std::string bl = writeLine(behind, "chr2", d.path);
    EXPECT_EQ("#FGQB\t-5\t-1\t-1\tchr2\t106\tG\t\t\t\n", bl);
    GQBlock br = b;
    ASSERT_TRUE(readLine(bl, d.path, br, name));
    EXPECT_EQ(105, br.start);
    EXPECT_EQ(100, br.end);
    EXPECT_EQ(std::vector<char>{'G'}, br.refBases);
    EXPECT_TRUE(br.GQs.empty());
    GQBlock k;
    // With a negative length, two reference bases are refused.
    EXPECT_FALSE(readLine("#FGQB\t-5\t-1\t-1\tchr2\t106\tGG\t\t\t\n", d.path, k, name));
    // Position 3 gives start 2, and 2 - 5 puts the end at -3. That line is refused.
    EXPECT_FALSE(readLine("#FGQB\t-5\t-1\t-1\tchr2\t3\tG\t\t\t\n", d.path, k, name));
}

TEST(GQBlockLine, NotABlockLineAndMalformedLines)
{
    testutil::TempDir d("gvcf_block");
    GQBlock r = makeBlock(5, "A", {1}, {1}, {0});
    std::string name = "x";
    off_t pos = -1;
    // A line that is not a block line still returns true but consumes nothing, with position 0. It
    // empties the name and the block, which were preloaded to show the reset.
    ASSERT_TRUE(readLine("chr1\t100\t.\tA\tC\t.\t.\t.\n", d.path, r, name, &pos));
    EXPECT_EQ(0, pos);
    EXPECT_EQ("", name);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.DPs.empty());

    // Each line breaks one rule of the accepted line below. Length 3 must match the reference runs
    // ("A2" is 3 bases), the DP runs and the GQ runs (each "x3"). The line must end in a newline.
    const char* bad[] = {
        "#FGQB\t3\t1\t2\tc\t10\tA2\t5x4\t1x3\t0\n",  // DP runs one too many
        "#FGQB\t3\t1\t2\tc\t10\tA2\t5x2\t1x3\t0\n",  // DP runs one short
        "#FGQB\t3\t1\t2\tc\t10\tA3\t5x3\t1x3\t0\n",  // reference runs too long
        "#FGQB\t3\t1\t2\tc\t10\tA\t5x3\t1x3\t0\n",   // reference runs too short
        "#FGQB\t3\t1\t2\tc\t10\tA2\t5x3\t1x3\t0,1",  // no newline after minPL
        "#FGQB\t3\t1\t2\tc\t10\tA2\t5x3\t1x3",       // end inside the line
        "#FGQB\t3 \t1\t2\tc\t10\tA2\t5x3\t1x3\t0\n", // length not ended by a tab
        "#FGQB\t3\t1\t2\tc\t10\tA2\t5x3\t1x3\t0;\n", // minPL with a foreign byte
    };
    for (const char* t : bad) {
        GQBlock k;
        EXPECT_FALSE(readLine(t, d.path, k, name)) << t;
    }
    GQBlock ok;
    EXPECT_TRUE(readLine("#FGQB\t3\t1\t2\tc\t10\tA2\t5x3\t1x3\t0\n", d.path, ok, name));

    // A damaged length is refused before any memory is set aside for it: in
    // a child limited to 1 GiB of address space, a line claiming two billion
    // positions (18 GB of per-position values) fails cleanly.
    const std::string damaged = "#FGQB\t2000000000\t1\t2\tc\t10\tA2\t5x3\t1x3\t0\n";
    // The child's exit code tells the cases apart: 3 means the limit could not be set, 1 means the
    // line was accepted, 0 means it was refused. The 18 GB is two billion positions times a DP
    // int, a GQ int and a reference byte: 2e9 × 9 bytes.
    testutil::ChildRun child = testutil::runInChild([&] {
        struct rlimit lim = {1L << 30, 1L << 30};
        if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
        GQBlock k;
        std::string nm;
        return readLine(damaged, d.path, k, nm) ? 1 : 0;
    });
    EXPECT_EQ(0, child.status) << child.err;

    // Name buffer of 1024 bytes: 1022 bytes fit, 1023 do not.
    for (int len : {1022, 1023}) {
        // A minimal valid line (length 1, one base, one DP, one GQ, minPL 0) with only the contig
        // name's length varied.
        const std::string line = "#FGQB\t1\t1\t2\t" + std::string(len, 'n') + "\t1\tA\t1\t1\t0\n";
        GQBlock k;
        EXPECT_EQ(len == 1022, readLine(line, d.path, k, name)) << len;
        if (len == 1022) {
            EXPECT_EQ((size_t)len, name.size());
        }
    }
}

TEST(GQBlockRecord, ClosedBlockColumns)
{
    testutil::TempDir d("gvcf_block");
    GQBlock b = makeBlock(99, "AAACG", {10, 10, 10, 12, 12}, {25, 25, 27, 27, 27}, {0, 30, 300});
    VCFRecord rec;
    // Start 99 becomes POS 100, and the exclusive end 104 becomes END=104. REF is the first base
    // and ALT is <NON_REF>. DP and MIN_DP are 10, and GQ is 30, taken from PL 0,30,300 and not
    // from the GQs 25 to 27.
    makeGQBlockRecord(rec, b, "chr1", "S1");
    const std::string p = d.path + "/rec.vcf";
    IOHandle* out = IOHandle::open(p.c_str(), "w");
    rec.write(out, {"S1"});
    out->close();
    delete out;
    EXPECT_EQ("chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=104\tGT:DP:GQ:MIN_DP:PL\t0/0:10:30:10:0,30,300\n",
              testutil::slurp(p));

    struct Case {
        std::vector<int> dps;
        std::vector<int> pl;
        std::string minDp, dp, gq, gt;
    } cases[] = {
        {{5, 1, 9, 3}, {0, 20, 40}, "1", "5", "20", "0/0"},
        {{4, 2, 6}, {0, 0, 50}, "2", "4", "0", "0/0"},
        {{7}, {10, 250, 900}, "7", "7", "99", "0/0"},
        {{7}, {0, 30, 300, 600}, "7", "7", "30", "0/0/0"},
        {{7}, {0, 30}, "7", "7", "30", "0"},
        {{7}, {5}, "7", "7", "99", ""},
        {{7}, {}, "7", "7", "0", ""},
    };
    for (const Case& c : cases) {
        GQBlock k = makeBlock(0, std::string(c.dps.size(), 'T'), c.dps, c.dps, c.pl);
        VCFRecord r;
        makeGQBlockRecord(r, k, "c", "S");
        EXPECT_EQ(c.minDp, r.format["S"]["MIN_DP"].at(0));
        EXPECT_EQ(c.dp, r.format["S"]["DP"].at(0));
        EXPECT_EQ(c.gq, r.format["S"]["GQ"].at(0));
        EXPECT_EQ(c.gt, r.format["S"]["GT"].at(0));
        EXPECT_EQ(k.end, r.end);
        EXPECT_EQ(std::to_string(k.end), r.info["END"].at(0));
    }
}
