// Interval files: kind detection, the four readers with their errors, and
// padded, merged results against bedtools and Picard on the same files.
#include "readdata/interval/interval.h"
#include "readdata/interval/interval_input.h"
#include "readdata/io/io_handle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

using namespace testutil;

namespace {

// What a caller hears: the warnings on stderr, then the one reason of a
// failure (the list prints none of its own).
struct Loaded {
    // ok is load's result. err holds the captured stderr, plus the list's error and a newline on
    // failure.
    bool ok;
    std::string err;
};

Loaded load(IntervalList& l, const std::string& path)
{
    // Stderr is captured around load, so the warnings it prints come first in err, before the
    // failure reason.
    testing::internal::CaptureStderr();
    bool ok = l.load(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    if (!ok) err += l.error + "\n";
    return {ok, err};
}

// "contig start end" per record (0-based, half-open), in list order.
std::string dump(const IntervalList& l, bool withNames = false)
{
    std::ostringstream s;
    // Walks byContig in index order, so records are grouped by contig in the order contigs first
    // appear (as the BED case shows) and kept in file order within one contig.
    for (size_t i = 0; i < l.byContig.size(); ++i)
        for (const auto& r : l.byContig[i]) {
            s << r.contig << '\t' << r.start << '\t' << r.end;
            // A true strand prints as '-'.
            if (withNames) s << '\t' << (r.strand ? '-' : '+') << '\t' << r.name;
            s << '\n';
        }
    return s.str();
}

TEST(IntervalInput, KindDetection)
{
    TempDir t;
    struct Case {
        const char* text;
        int kind;
    } cases[] = {
        {"", 0},
        {"# only a comment\n\n   \n", 0},
        {"\nchr1:100-200\n", 1},
        {"chr1 100\n", 1},
        {"chr1 100 200\n", 4},
        {"track name=x\nchr1\t1\t2\n", 4},
        {"browser position chr1\n", 4},
        {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:10\n", 2},
        {"@SQ\tSN:chr1\tLN:10\nchr1\t1\t2\t+\tn\n", 4},
        {"##fileformat=VCFv4.2\n", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string p = t.write("k.txt", c.text);
        std::unique_ptr<IOHandle> in(IOHandle::open(p.c_str(), "r"));
        ASSERT_TRUE(in);
        IntervalList l;
        // Only the open handle is sniffed; the list is not loaded.
        EXPECT_EQ(l.sniffType(in.get()), c.kind);
    }
}

TEST(IntervalInput, StringsFile)
{
    TempDir t;
    IntervalList l;
    // Comments and blank lines are skipped and text after a tab is ignored. chr1:100-200 becomes
    // [99, 200), chr1:5 the single base [4, 5), and chr2 the whole contig ending at 4294967295.
    auto r = load(l, t.write("s.intervals", "# c\nchr1:100-200\tignored\n\nchr2\nchr1:5\n"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(l.type, IntervalList::TYPE_STRINGS);
    EXPECT_EQ(l.count, 3u);
    // Within chr1 the records keep file order: [99, 200) comes before [4, 5).
    EXPECT_EQ(dump(l), "chr1\t99\t200\nchr1\t4\t5\nchr2\t0\t4294967295\n");

    IntervalList bad;
    r = load(bad, t.write("b.intervals", "chr1:1-2\nchr1:9-3\n"));
    EXPECT_FALSE(r.ok);
    // An end below the start fails, naming the string and its 1-based line.
    EXPECT_EQ(r.err, "Failed to parse interval string chr1:9-3 at line 2\n");

    // A BED-like line with a coordinate in the second column is refused
    // rather than read as the whole contig.
    IntervalList bedLike;
    r = load(bedLike, t.write("c.intervals", "chr1\t100\n"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("coordinates in a second column"), std::string::npos) << r.err;
}

TEST(IntervalInput, BedFile)
{
    TempDir t;
    IntervalList l;
    // 0100 reads as 100, space-separated fields are accepted, and the zero-length 7..7 is kept,
    // while the track line and comment are skipped. chr1's two records come before chr2's although
    // chr2 is the second record.
    auto r = load(l, t.write("a.bed", "track x\n#c\nchr1\t0100\t200\tname1\t0\t+\nchr2 5   6\nchr1\t7\t7\n"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(l.type, IntervalList::TYPE_BED);
    EXPECT_EQ(dump(l, true), "chr1\t100\t200\t+\tname1\nchr1\t7\t7\t+\t\nchr2\t5\t6\t+\t\n");

    // Hex, negative and over-32-bit values are refused whole rather than parsed in part, and two
    // columns fail as unparsable.
    struct Bad {
        const char* text;
        const char* err;
    } bad[] = {
        {"chr1\t1x\t5\n", "Invalid chromStart value 1x at line 1\n"},
        {"chr1\t1\t0x10\n", "Invalid chromEnd value 0x10 at line 1\n"},
        {"chr1\t-1\t5\n", "Invalid chromStart value -1 at line 1\n"},
        {"chr1\t1\t99999999999\n", "Invalid chromEnd value 99999999999 at line 1\n"},
        {"chr1\t9\t5\n", "chromStart > chromEnd at line 1\n"},
        {"chr1\t9\n", "Failed to parse line 1\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        IntervalList e;
        std::string p = t.write("bad.bed", std::string("chr1\t1\t2\n") + b.text);
        r = load(e, p);
        EXPECT_FALSE(r.ok);
        std::string want = b.err;
        want.replace(want.find("line 1"), 6, "line 2");
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(dump(e), "chr1\t1\t2\n") << "records before the first bad line stay";
    }

    // Eleven bad lines: the first is told once, and reading stops after ten.
    std::string text = "chr1\t1\t2\n";
    for (int i = 0; i < 11; ++i) text += "chr1\tx\t5\n";
    IntervalList e;
    r = load(e, t.write("many.bed", text));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Invalid chromStart value x at line 2\n");
    // Only the good first record was stored.
    EXPECT_EQ(e.byContig[0].size(), 1u);
}

TEST(IntervalInput, PicardFile)
{
    TempDir t;
    IntervalList l;
    // Picard lists are 1-based inclusive, so 1..100 becomes [0, 100) and 10..60 becomes [9, 60).
    // The M5 tag and the @CO line are ignored.
    auto r =
        load(l, t.write("a.interval_list", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\tM5:x\n@SQ\tSN:chr2\tLN:50\n@CO\tc\n"
                                           "chr1\t1\t100\t+\tt1\nchr2\t10\t60\t-\tt2\n"));
    ASSERT_TRUE(r.ok) << r.err;
    // chr2 is declared 50 long but the record ends at 60: a warning is printed and the record is
    // still loaded unchanged.
    EXPECT_EQ(r.err, "Warning: target out of bound at line 6\n");
    EXPECT_EQ(l.type, IntervalList::TYPE_PICARD);
    EXPECT_EQ(dump(l, true), "chr1\t0\t100\t+\tt1\nchr2\t9\t60\t-\tt2\n");
    EXPECT_EQ(l.contigs[0].length, 1000u);

    struct Bad {
        const char* body;
        const char* err;
    } bad[] = {
        {"chr1\t1\t100\tforward\tt\n", "Invalid strand flag forward at line 3\n"},
        {"chr1\t0\t100\t+\tt\n", "Invalid interval [0,100] at line 3\n"},
        {"chr1\t50\t10\t+\tt\n", "Invalid interval [50,10] at line 3\n"},
        {"chr1\t1\t100\t+\n", "5 tab separated columns expected, got 4 at line 3\n"},
        {"chrX\t1\t100\t+\tt\n", "Cannot find contig chrX at line 3\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.body);
        IntervalList e;
        std::string p = t.write("bad.interval_list", std::string("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n") + b.body);
        r = load(e, p);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, b.err);
    }
    IntervalList h;
    std::string p = t.write("h.interval_list", "@HD\tVN:1.6\n@SQ\tLN:5\n@SQ\tSN:c\n@SQ\tSN:d\tLN:3\n@SQ\tSN:d\tLN:4\n");
    r = load(h, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Missing SN in @SQ header at line 2\n"); // the first of three faults
}

TEST(IntervalInput, VcfFile)
{
    TempDir t;
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chrM>\n"
                               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"x\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    IntervalList l;
    // Ends come from END when present and otherwise from the REF length: POS 100 with ACG gives
    // [99, 102), and END=250 gives [199, 250). XEND and BLEND are not read as END. chr2, absent
    // from the header, and a five-column record are accepted.
    auto r = load(l, t.write("a.vcf", header + "chr1\t100\t.\tACG\tA\t.\tPASS\t.\n"
                                               "chr1\t200\t.\tA\t<NON_REF>\t.\tPASS\tXEND=5;END=250\n"
                                               "chr1\t300\t.\tA\tC\t.\tPASS\tBLEND=900\n"
                                               "chr2\t5\t.\tA\tC\n"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(l.type, IntervalList::TYPE_VCF);
    EXPECT_EQ(dump(l), "chr1\t99\t102\nchr1\t199\t250\nchr1\t299\t300\nchr2\t4\t5\n");
    std::vector<Contig> ref{{"chr1", 0, 1000}, {"chr2", 0, 10}};
    EXPECT_EQ(l.checkContigs(ref), 0) << "chrM of the header is not in the reference";

    IntervalList e;
    std::string p = t.write("e.vcf", header + "chr1\t100\t.\tA\t<DEL>\t.\tPASS\tEND=99\n");
    r = load(e, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Invalid END value 99 < 100 at line 6\n");

    IntervalList c;
    p = t.write("c.vcf", "##fileformat=VCFv4.2\n##contig=<length=5>\n");
    r = load(c, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Missing ID in contig header at line 2\n");

    IntervalList few;
    p = t.write("f.vcf", header + "chr1\t100\t.\n");
    r = load(few, p);
    EXPECT_FALSE(r.ok);
    // Three columns are too few for a record.
    EXPECT_EQ(r.err, "Too few columns at line 6\n");
}

TEST(IntervalInput, CompressedAndMissingFiles)
{
    TempDir t;
    t.write("z.bed", "chr1\t10\t20\nchr1\t30\t40\n");
    if (!haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
    // bgzip output is BGZF, and load reads it to the same records as the plain file.
    ASSERT_EQ(std::system(("bgzip -c '" + t.file("z.bed") + "' > '" + t.file("z.bed.gz") + "'").c_str()), 0);
    IntervalList l;
    auto r = load(l, t.file("z.bed.gz"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(dump(l), "chr1\t10\t20\nchr1\t30\t40\n");

    // Plain gzip (not BGZF) is read too: the stream is opened again where it
    // cannot seek back after the kind was sniffed.
    ASSERT_EQ(std::system(("gzip -c '" + t.file("z.bed") + "' > '" + t.file("p.bed.gz") + "'").c_str()), 0);
    IntervalList g;
    r = load(g, t.file("p.bed.gz"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(dump(g), "chr1\t10\t20\nchr1\t30\t40\n");

    IntervalList m;
    r = load(m, t.file("missing.bed"));
    EXPECT_FALSE(r.ok);
    // A missing file reports the system's error text, without the path.
    EXPECT_EQ(r.err, "No such file or directory\n");

    // An endless first line is refused by its length, naming the line and the file.
    IntervalList z;
    // /dev/zero never ends its first line, so reading stops at the 64 MiB cap instead of running
    // on.
    r = load(z, "/dev/zero");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Failed to read header at line 1: line longer than 64 MiB\n");
}

TEST(IntervalInput, GarbageIsRefusedOrReadNeverCrashes)
{
    TempDir t;
    // Seed 3 fixes the 200 inputs. Each starts with one of five prefixes so that every reader is
    // reached, followed by up to 399 characters, about one in eight of them any byte.
    std::mt19937 rng(3);
    const char* prefixes[] = {"", "@HD\tVN:1.6\n@SQ\tSN:c\tLN:9\n", "##fileformat=VCFv4.2\n", "c\t1\t2\n", "c:1-2\n"};
    const char alphabet[] = "c:-+0123456789\t \n#@<>=,;ENDx\r";
    for (int i = 0; i < 200; ++i) {
        std::string text = prefixes[i % 5];
        int n = int(rng() % 400);
        for (int k = 0; k < n; ++k)
            text += (rng() % 8 == 0) ? char(rng() % 256) : alphabet[rng() % (sizeof alphabet - 1)];
        IntervalList l;
        auto r = load(l, t.write("g.txt", text));
        size_t records = 0;
        for (const auto& v : l.byContig)
            for (const auto& rec : v) {
                ++records;
                // &v - &l.byContig[0] is v's index, so each record must name the contig at that
                // index. On success count must equal the records walked.
                EXPECT_EQ(rec.contig, l.contigs[size_t(&v - &l.byContig[0])].name);
            }
        if (r.ok) {
            EXPECT_EQ(l.count, records);
        }
    }
}

// Random intervals on three contigs, as BED text.
std::string randomBed(std::mt19937& rng, int n)
{
    static const char* contigs[] = {"chr1", "chr2", "chrX"};
    std::ostringstream s;
    for (int i = 0; i < n; ++i) {
        // Starts below 200000 and lengths of 1 to 3000, so no interval is empty and many overlap.
        uint32_t start = rng() % 200000;
        uint32_t len = 1 + rng() % 3000;
        s << contigs[rng() % 3] << '\t' << start << '\t' << start + len << "\tr" << i << '\n';
    }
    return s.str();
}

TEST(IntervalInput, PaddedMergedBedMatchesBedtools)
{
    if (!haveTool("bedtools")) GTEST_SKIP() << "bedtools not installed";
    TempDir t;
    std::mt19937 rng(7);
    std::string genome = t.write("genome.txt", "chr1\t10000000\nchr2\t10000000\nchrX\t10000000\n");
    // pad 0 checks merge alone, 1 makes intervals one base apart touch, and -20 shrinks each
    // interval.
    for (int pad : {0, 1, 50, -20}) {
        SCOPED_TRACE(pad);
        std::string bed = t.write("r.bed", randomBed(rng, 400));
        IntervalList l;
        auto r = load(l, bed);
        ASSERT_TRUE(r.ok) << r.err;
        l.pad(pad);
        l.merge();
        // bedtools slop cannot shrink, so negative padding is done by awk, which drops intervals
        // that become empty. The 10 Mb genome lengths leave these ends unclipped.
        std::string slop = pad >= 0 ? "bedtools slop -b " + std::to_string(pad) + " -g " + genome + " -i " + bed
                                    : "awk -v OFS='\\t' '{s=$2+" + std::to_string(-pad) + ";e=$3-" +
                                          std::to_string(-pad) + ";if(e>s)print $1,s,e}' " + bed;
        // LC_ALL=C sort orders contig names bytewise and starts numerically, the input order
        // bedtools merge needs.
        std::string want = output(slop + " | LC_ALL=C sort -k1,1 -k2,2n | bedtools merge -i - ");
        ASSERT_FALSE(want.empty());
        std::string ours;
        for (const auto& c : l.contigIndex) // contig-name order, as sorted
            for (const auto& r : l.byContig[c.second])
                ours += std::string(r.contig) + '\t' + std::to_string(r.start) + '\t' + std::to_string(r.end) + '\n';
        EXPECT_EQ(ours, want);
    }
}

// A Picard interval list's records as "contig start end strand name" with
// 0-based half-open coordinates.
std::string picardRecords(const std::string& text)
{
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '@') continue;
        std::istringstream f(line);
        std::string c, strand, name;
        uint64_t s, e;
        f >> c >> s >> e >> strand >> name;
        // Picard coordinates are 1-based inclusive, so the start drops by one and the end stays.
        out << c << '\t' << s - 1 << '\t' << e << '\t' << strand << '\t' << name << '\n';
    }
    return out.str();
}

// Our records with ends clipped to the declared contig lengths, as the
// driver clips regions.
std::string clippedDump(const IntervalList& l)
{
    std::ostringstream s;
    for (size_t i = 0; i < l.byContig.size(); ++i)
        for (const auto& r : l.byContig[i])
            s << r.contig << '\t' << r.start << '\t' << std::min(r.end, l.contigs[i].length) << '\t'
              << (r.strand ? '-' : '+') << '\t' << r.name << '\n';
    return s.str();
}

TEST(IntervalInput, PicardAndVcfMatchIntervalListTools)
{
    if (!haveTool("PicardCommandLine")) GTEST_SKIP() << "Picard (picard-tools) not installed";
    TempDir t;
    std::mt19937 rng(11);
    std::ostringstream il;
    il << "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:300000\n@SQ\tSN:chr2\tLN:300000\n";
    std::ostringstream vcf;
    vcf << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=300000>\n##contig=<ID=chr2,length=300000>\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int c = 1; c <= 2; ++c) {
        std::vector<uint32_t> starts;
        // Starts lie in 1..299000 and are sorted. A length of 0 gives a one-base record whose end
        // equals its start.
        for (int i = 0; i < 150; ++i) starts.push_back(1 + rng() % 299000);
        std::sort(starts.begin(), starts.end());
        for (size_t i = 0; i < starts.size(); ++i) {
            uint32_t len = rng() % 900;
            il << "chr" << c << '\t' << starts[i] << '\t' << starts[i] + len << '\t' << ((rng() & 1) ? '+' : '-')
               << "\tt" << c << '_' << i << '\n';
            // When END is left out the end follows from a REF of 1 to 4 bases, so the VCF ends
            // differ from the Picard list's.
            std::string ref = std::string(1 + rng() % 4, 'A');
            vcf << "chr" << c << '\t' << starts[i] << "\t.\t" << ref << "\t<DEL>\t.\tPASS\t";
            if (rng() & 1)
                vcf << "END=" << starts[i] + len;
            else
                vcf << '.';
            vcf << '\n';
        }
    }
    std::string ilPath = t.write("in.interval_list", il.str());
    std::string vcfPath = t.write("in.vcf", vcf.str());
    for (const std::string& input : {ilPath, vcfPath}) {
        for (int pad : {0, 25}) {
            SCOPED_TRACE(input + " padding " + std::to_string(pad));
            std::string out = t.file("out.interval_list");
            // IntervalListTools pads, sorts and, with UNIQUE, merges the intervals; its output
            // file is then read whole.
            output("PicardCommandLine IntervalListTools I=" + input + " O=" + out + " PADDING=" + std::to_string(pad) +
                   " UNIQUE=true SORT=true QUIET=true >/dev/null 2>&1");
            std::ifstream f(out);
            std::stringstream want;
            want << f.rdbuf();
            IntervalList l;
            auto r = load(l, input);
            ASSERT_TRUE(r.ok) << r.err;
            l.pad(pad);
            l.merge();
            std::string ours = clippedDump(l);
            std::string theirs = picardRecords(want.str());
            ASSERT_FALSE(theirs.empty());
            if (input == vcfPath) {
                // VCF records carry neither names nor strands.
                auto strip = [](const std::string& s) {
                    std::istringstream in(s);
                    std::ostringstream o;
                    std::string c, st, name;
                    uint64_t a, b;
                    while (in >> c >> a >> b >> st) {
                        std::string rest;
                        std::getline(in, rest);
                        o << c << '\t' << a << '\t' << b << '\n';
                    }
                    return o.str();
                };
                EXPECT_EQ(strip(ours), strip(theirs));
            } else {
                EXPECT_EQ(ours, theirs);
            }
        }
    }
}

} // namespace

// Inputs that would give a silently empty or shifted run: an empty file and
// empty interval text load with a warning; a Picard list without its @HD
// line (by its name, or by a strand in column 4) is refused rather than
// read as BED one base off.
TEST(IntervalInput, EmptyAndHeaderlessInputs)
{
    TempDir t;
    // message holds %s where the file's path goes; it is filled in below before being compared
    // with stderr.
    const struct {
        const char* name;
        const char* text;
        bool ok;
        const char* message;
    } cases[] = {
        {"empty.bed", "", true, "Warning: interval file %s holds no intervals\n"},
        {"comments.bed", "# nothing\n\n", true, "Warning: interval file %s holds no intervals\n"},
        // Header lines of a kind, without a record.
        {"track.bed", "track name=x\nbrowser position chr1\n# c\n", true,
         "Warning: interval file %s holds no intervals\n"},
        {"h.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n#CHROM\tPOS\tID\tREF\tALT\n", true,
         "Warning: interval file %s holds no intervals\n"},
        {"t.interval_list", "chr1\t100\t200\t+\tt1\n", false,
         "a Picard style interval list needs its @HD header line\n"},
        {"t.interval_list", "chr1:100-200\n", false, "a Picard style interval list needs its @HD header line\n"},
        {"t.txt", "chr1\t100\t200\t+\tt1\n", false,
         "Line 1 holds a Picard interval list record (strand in column 4); the file needs its @HD header line\n"},
        // BED with a name and a strand column stays BED.
        {"n.bed", "chr1\t100\t200\tname\t0\t+\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        const std::string p = t.write(c.name, c.text);
        IntervalList l;
        const Loaded r = load(l, p);
        EXPECT_EQ(r.ok, c.ok);
        std::string want = c.message;
        const size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, p);
        EXPECT_EQ(r.err, want);
        if (!c.ok) {
            // A refused input stores nothing.
            EXPECT_EQ(l.count, 0u);
        }
    }
    // Empty text and a lone comma each warn and still return true.
    for (const char* text : {"", ","}) {
        IntervalList l;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(l.addString(text));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: empty interval text adds no interval\n");
    }
    IntervalList l;
    testing::internal::CaptureStderr();
    // A real region prints nothing.
    EXPECT_TRUE(l.addString("chr1:1-10"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
