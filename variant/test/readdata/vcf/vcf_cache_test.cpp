// The region reader: records of random regions against bcftools view -r on a
// VCF of Debian's htslib test data (bgzip + tabix, and plain with our .idx),
// windows moved forward and back, format checks, END parsing, long lines,
// the field iterator and the tunables.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_index_build.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_util.h"

namespace {

const char* kIndexVcf = "/usr/share/htslib-test/test/index.vcf";
const char* kPysamVcf = "/usr/share/doc/python-pysam/tests/pysam_data/ex1.vcf.gz";

// The event's line as it stood in the file.
std::string text(const VCFCache::Event* e)
{
    std::string s(e->line, e->cols[8]);
    std::replace(s.begin(), s.end(), '\0', '\t');
    return s;
}

// The events of [from, to) on contig, the window moved there first.
std::vector<VCFCache::Event*> fetchEvents(VCFCache& c, const char* contig, uint32_t from, uint32_t to)
{
    c.setContig(contig);
    c.advance(from, to);
    std::vector<VCFCache::Event*> ev;
    c.fetch(from, to, ev);
    return ev;
}

std::string fetchText(VCFCache& c, const char* contig, uint32_t from, uint32_t to)
{
    std::string s;
    for (auto* e : fetchEvents(c, contig, from, to)) s += text(e) + "\n";
    return s;
}

// CHROM to ALT of each line.
std::string firstColumns(const std::string& lines)
{
    std::stringstream in(lines);
    std::string line, out;
    while (std::getline(in, line)) {
        size_t at = 0;
        for (int i = 0; i < 5 && at != std::string::npos; ++i) at = line.find('\t', at + 1);
        out += line.substr(0, at) + "\n";
    }
    return out;
}

// Our two indexed copies of a VCF: bgzip + tabix, and plain + .idx.
struct Copies {
    std::string gz, plain;
};

Copies makeCopies(const std::string& dir, const char* src)
{
    Copies c{dir + "/in.vcf.gz", dir + "/in.vcf"};
    EXPECT_EQ(0, std::system(
                     ("(zcat -f " + std::string(src) + " | bgzip -c) > " + c.gz + " && tabix -p vcf " + c.gz).c_str()));
    copyAndIndexVcf("test", nullptr, src, c.plain.c_str());
    return c;
}

std::string errorOf(const std::string& path)
{
    try {
        VCFCache c(path);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(VCFCache, RandomRegionsMatchBcftools)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix") || access(kIndexVcf, R_OK) != 0)
        GTEST_SKIP() << "bcftools, tabix or htslib-test data missing";
    testutil::TempDir d("vcfcache");
    const Copies files = makeCopies(d.path, kIndexVcf);
    VCFCache gz(files.gz), plain(files.plain);
    VCFCache gzCopy(gz);
    std::mt19937 rng(7);
    // index.vcf holds its records near these positions; regions span both
    // sides of each run.
    const char* contigs[] = {"1", "2", "10"};
    const uint32_t centres[] = {10000000, 5000000, 3000080};
    for (int i = 0; i < 90; ++i) {
        const int k = (int)(rng() % 3);
        const char* ctg = contigs[k];
        const uint32_t beg = centres[k] - 1200 + rng() % 2400;
        const uint32_t len = 1 + rng() % (i % 3 == 0 ? 2000 : 60);
        const std::string region = std::string(ctg) + ":" + std::to_string(beg + 1) + "-" + std::to_string(beg + len);
        const std::string want = testutil::capture("bcftools view -H -r " + region + " " + files.gz);
        EXPECT_EQ(want, fetchText(gz, ctg, beg, beg + len)) << region;
        EXPECT_EQ(want, fetchText(plain, ctg, beg, beg + len)) << region;
        EXPECT_EQ(want, fetchText(gzCopy, ctg, beg, beg + len)) << region;
    }
}

TEST(VCFCache, RandomRegionsOfManyContigsMatchBcftools)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix") || access(kPysamVcf, R_OK) != 0)
        GTEST_SKIP() << "bcftools, tabix or python-pysam-tests data missing";
    testutil::TempDir d("vcfcache");
    const Copies files = makeCopies(d.path, kPysamVcf);
    // Regions around records picked at random, over every contig.
    std::vector<std::pair<std::string, uint32_t>> recs;
    std::stringstream all(testutil::capture("bcftools query -f '%CHROM\\t%POS\\n' " + files.gz));
    std::string c;
    uint32_t p;
    while (all >> c >> p) recs.emplace_back(c, p);
    ASSERT_LT(100u, recs.size());
    VCFCache gz(files.gz), plain(files.plain);
    std::mt19937 rng(13);
    int hits = 0;
    for (int i = 0; i < 60; ++i) {
        const auto& r = recs[rng() % recs.size()];
        const uint32_t beg = r.second > 300 ? r.second - 1 - rng() % 300 : 0;
        const uint32_t len = 1 + rng() % 600;
        const std::string region = r.first + ":" + std::to_string(beg + 1) + "-" + std::to_string(beg + len);
        // bcftools rewrites some numbers of this file: records compare by
        // their first five columns.
        const std::string want = firstColumns(testutil::capture("bcftools view -H -r " + region + " " + files.gz));
        EXPECT_EQ(want, firstColumns(fetchText(gz, r.first.c_str(), beg, beg + len))) << region;
        EXPECT_EQ(want, firstColumns(fetchText(plain, r.first.c_str(), beg, beg + len))) << region;
        hits += !want.empty();
    }
    EXPECT_LT(30, hits);
}

TEST(VCFCache, SlidingWindowsAndMovingBack)
{
    if (!testutil::haveTool("bcftools") || !testutil::haveTool("tabix") || access(kIndexVcf, R_OK) != 0)
        GTEST_SKIP() << "bcftools, tabix or htslib-test data missing";
    testutil::TempDir d("vcfcache");
    const Copies files = makeCopies(d.path, kIndexVcf);
    // Every record of contig 2 by position, from bcftools.
    const std::string all = testutil::capture("bcftools view -H -r 2 " + files.gz);
    for (const std::string& path : {files.gz, files.plain}) {
        VCFCache c(path);
        c.setContig("2");
        std::string got;
        // Windows of 7 bases from before the first record to after the last:
        // each record is fetched by the window holding its start.
        for (uint32_t from = 4999000; from < 5001000; from += 7) {
            c.advance(from, from + 7);
            std::vector<VCFCache::Event*> ev;
            c.fetch(from, from + 7, ev);
            for (auto* e : ev)
                if ((uint32_t)e->pos >= from) got += text(e) + "\n";
        }
        EXPECT_LT(200u, got.size());
        EXPECT_EQ(all, got) << path;
        // Back to an earlier window: the cache is dropped and read again.
        const std::string want = testutil::capture("bcftools view -H -r 2:4999950-4999990 " + files.gz);
        EXPECT_LT(10u, want.size());
        EXPECT_EQ(want, fetchText(c, "2", 4999949, 4999990));
        // An unknown contig yields nothing.
        EXPECT_EQ("", fetchText(c, "chrNone", 0, 100000000));
    }
}

TEST(VCFCache, FormatChecksAndOpenFailures)
{
    testutil::TempDir d("vcfcache");
    const std::string hdr = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    testutil::writeFile(d.path + "/v41.vcf",
                        "##fileformat=VCFv4.1\n##contig=<ID=c,length=1000>\n" + hdr + "c\t5\t.\tA\tC\t.\t.\t.\n");
    copyAndIndexVcf("t", nullptr, (d.path + "/v41.vcf").c_str(), (d.path + "/v41i.vcf").c_str());
    EXPECT_EQ("", errorOf(d.path + "/v41i.vcf"));

    testutil::writeFile(d.path + "/v33.vcf", "##fileformat=VCFv3.3\n" + hdr);
    EXPECT_EQ("Error: Unsupported format v3.3 for vcf file " + d.path + "/v33.vcf", errorOf(d.path + "/v33.vcf"));
    testutil::writeFile(d.path + "/empty.vcf", "");
    EXPECT_EQ("Error: Empty vcf file " + d.path + "/empty.vcf", errorOf(d.path + "/empty.vcf"));
    testutil::writeFile(d.path + "/other.vcf", "@HD\tVN:1.6\n");
    EXPECT_EQ("Error: Unrecognized format for vcf file " + d.path + "/other.vcf", errorOf(d.path + "/other.vcf"));
    EXPECT_NE(std::string::npos, errorOf(d.path + "/missing.vcf").find("Failed to open vcf file"));
    // A VCF without an index.
    testutil::writeFile(d.path + "/noidx.vcf", "##fileformat=VCFv4.2\n" + hdr + "c\t5\t.\tA\tC\t.\t.\t.\n");
    EXPECT_EQ("Error: Failed to load index for " + d.path + "/noidx.vcf: it needs an index " + d.path +
                  "/noidx.vcf.idx; or compress and index it: bgzip " + d.path + "/noidx.vcf && tabix -p vcf " + d.path +
                  "/noidx.vcf.gz, and give " + d.path + "/noidx.vcf.gz",
              errorOf(d.path + "/noidx.vcf"));
}

TEST(VCFCache, EventsEndsWindowsAndFieldIterator)
{
    testutil::TempDir d("vcfcache");
    const std::string src = d.path + "/src.vcf", path = d.path + "/e.vcf";
    testutil::writeFile(src, "##fileformat=VCFv4.2\n##contig=<ID=c,length=100000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
                             "c\t10\trs1\tACGT\tA\t50\tPASS\tDP=3\tGT:DP:GQ\t0/1:35\t1/1:7:20\n"
                             "c\t20\t.\tA\t<NON_REF>\t.\t.\tAEND=5;END=100\tGT\t0/0\t0/0\n"
                             "c\t30\t.\tA\t<NON_REF>\t.\t.\tEND=40;X=1\tGT\t0/0\t0/0\n"
                             "c\t150\t.\tG\tT\t.\t.\tFLAG;K=v\tGT\t0/1\t./.\n");
    copyAndIndexVcf("t", nullptr, src.c_str(), path.c_str());
    VCFCache c(path);
    std::vector<VCFCache::Event*> ev = fetchEvents(c, "c", 0, 1000);
    ASSERT_EQ(4u, ev.size());
    EXPECT_EQ(9, ev[0]->pos);
    EXPECT_EQ(13, ev[0]->end);
    EXPECT_EQ(100, ev[1]->end); // "AEND=5" does not start an item
    EXPECT_EQ(40, ev[2]->end);
    EXPECT_EQ(150, ev[3]->end);
    EXPECT_EQ(8u, ev[0]->ncols);
    EXPECT_STREQ("rs1", ev[0]->id());
    EXPECT_STREQ("ACGT", ev[0]->ref());
    EXPECT_STREQ("0/1:35\t1/1:7:20", ev[0]->samples());
    {
        // A sites-only line: the missing columns point at the line's end.
        char line[] = "c\t150\t.\tG\tT\t.\t.\tFLAG;K=v";
        VCFCache::Event sites;
        ASSERT_EQ(0, sites.parse(line));
        EXPECT_EQ(6u, sites.ncols);
        EXPECT_STREQ("", sites.format());
        EXPECT_EQ("", sites.problem(0));
        EXPECT_EQ("", sites.problem(-1));
        EXPECT_EQ("0 sample columns where the header names 2", sites.problem(2));
    }

    VCFFieldIterator it;
    std::vector<std::string> kv;
    for (it.init(ev[0], 0); !it.done(); it.next()) kv.push_back(it.keyString() + "=" + it.valueString());
    EXPECT_EQ((std::vector<std::string>{"GT=0/1", "DP=35", "GQ="}), kv);
    kv.clear();
    for (it.init(ev[0], 1); !it.done(); it.next()) kv.push_back(it.keyString() + "=" + it.valueString());
    EXPECT_EQ((std::vector<std::string>{"GT=1/1", "DP=7", "GQ=20"}), kv);
    it.init(ev[0], 2);
    EXPECT_TRUE(it.done());
    kv.clear();
    for (it.init(ev[3], -1); !it.done(); it.next())
        kv.push_back(it.keyString() + (it.value ? "=" + it.valueString() : std::string("!")));
    EXPECT_EQ((std::vector<std::string>{"FLAG!", "K=v"}), kv);

    // A record ending exactly at the window start is not returned; one that
    // begins before the window and ends inside it is.
    VCFCache c2(path);
    ev = fetchEvents(c2, "c", 13, 35);
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(19, ev[0]->pos);
    EXPECT_EQ(29, ev[1]->pos);
}

TEST(VCFCache, LongLinesGrowTheBlock)
{
    testutil::TempDir d("vcfcache");
    const std::string src = d.path + "/src.vcf", path = d.path + "/long.vcf";
    std::string body;
    const std::string big(40000, 'A');
    for (int i = 0; i < 5; ++i)
        body += "c\t" + std::to_string(100 + i * 10) + "\t.\tG\tT\t.\t.\tX=" + (i == 2 ? big : std::string("1")) + "\n";
    testutil::writeFile(
        src,
        "##fileformat=VCFv4.2\n##contig=<ID=c,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body);
    copyAndIndexVcf("t", nullptr, src.c_str(), path.c_str());
    VCFCache c(path);
    std::vector<VCFCache::Event*> ev = fetchEvents(c, "c", 0, 1000);
    ASSERT_EQ(5u, ev.size());
    EXPECT_EQ(40002u, strlen(ev[2]->info()));
    EXPECT_STREQ("X=1", ev[4]->info());

    // A smaller record size limit refuses the line: a fresh process, since
    // the tunables are read once per process.
    const std::string cmd = "VCFCACHE_LONG_FILE='" + path + "' MAX_VCF_RECORD_SIZE=32k /proc/" +
                            std::to_string(getpid()) +
                            "/exe --gtest_also_run_disabled_tests --gtest_filter=VCFCache.DISABLED_RecordSizeLimit "
                            ">/dev/null 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str()));
}

// Run by LongLinesGrowTheBlock in a child process.
TEST(VCFCache, DISABLED_RecordSizeLimit)
{
    const char* path = getenv("VCFCACHE_LONG_FILE");
    ASSERT_NE(nullptr, path);
    ASSERT_EQ(32768, VCFCache::maxRecordSize());
    VCFCache r(path);
    r.setContig("c");
    try {
        r.advance(0, 1000);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(nullptr, strstr(e.what(), "Cannot handle vcf lines longer than")) << e.what();
    }
}

TEST(VCFCache, FirstRecordContigsAndReferenceCheck)
{
    testutil::TempDir d("vcfcache");
    const std::string src = d.path + "/src.vcf", path = d.path + "/c.vcf";
    testutil::writeFile(src, "##fileformat=VCFv4.2\n##contig=<ID=c,length=1000>\n##contig=<ID=d,length=500>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "c\t7\tid7\tG\tT\t.\t.\t.\nd\t9\t.\tA\tC\t.\t.\t.\n");
    copyAndIndexVcf("t", nullptr, src.c_str(), path.c_str());
    VCFCache c(path);
    VCFHeader h;
    std::vector<char> buf;
    VCFCache::Event* e = c.readFirstRecord(h, buf);
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("c", e->chrom());
    EXPECT_EQ(6, e->pos);
    EXPECT_STREQ("id7", e->id());
    EXPECT_EQ(2u, h.getContigs().begin()->second.size());
    // The reader's position is kept: a region read still works afterwards.
    EXPECT_EQ("d\t9\t.\tA\tC\t.\t.\t.\n", fetchText(c, "d", 0, 100));

    const std::vector<Contig> contigs = c.getContigs();
    ASSERT_EQ(2u, contigs.size());
    EXPECT_STREQ("c", contigs[0].name);
    EXPECT_EQ(1000u, contigs[0].length);
    EXPECT_EQ(500u, contigs[1].length);

    std::vector<Contig> ref = {{"c", 0, 1000}, {"d", 0, 500}};
    std::map<std::string, int> refMap = {{"c", 0}, {"d", 1}};
    EXPECT_TRUE(c.checkContigs(ref, refMap, true));
    ref[1].length = 501;
    EXPECT_FALSE(c.checkContigs(ref, refMap, false));
    std::map<std::string, int> onlyC = {{"c", 0}};
    EXPECT_FALSE(c.checkContigs(ref, onlyC, false));
}

TEST(VCFCache, ContigsAgainstTheReference)
{
    testutil::TempDir d("vcfcache");
    FAHandle fa((std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa").c_str());
    auto make = [&](const std::string& name, const std::string& contigs) {
        const std::string src = d.path + "/" + name + ".src.vcf", path = d.path + "/" + name + ".vcf";
        testutil::writeFile(src, "##fileformat=VCFv4.2\n" + contigs +
                                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t5\t.\tA\tC\t.\t.\t.\n");
        copyAndIndexVcf("t", nullptr, src.c_str(), path.c_str());
        return path;
    };
    const std::string good = make("good", "##contig=<ID=chrA,length=120000>\n##contig=<ID=chrM,length=5000>\n");
    const std::string len = make("len", "##contig=<ID=chrA,length=120001>\n");
    const std::string missing = make("missing", "##contig=<ID=chrA,length=120000>\n##contig=<ID=chrZ,length=9>\n");
    EXPECT_TRUE(checkVcfContigs(nullptr, len.c_str(), true));
    EXPECT_TRUE(checkVcfContigs(&fa, good.c_str(), true));
    EXPECT_FALSE(checkVcfContigs(&fa, len.c_str(), false));
    EXPECT_FALSE(checkVcfContigs(&fa, missing.c_str(), false));
}

namespace {

// Every record of contig in one window; the text of the error, or "" when
// none.
std::string readAllError(VCFCache& c, const char* contig)
{
    try {
        fetchEvents(c, contig, 0, 100000);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

// A record damaged after the file was indexed (bytes replaced in place, so
// that the index still loads): refused with the file, the record and the
// fault named, whether it is the first record of a query or read on behind
// it, and never read as the end of the contig's data.
TEST(VCFCache, DamagedRecordsAreRefused)
{
    testutil::TempDir d("vcfcache");
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n##contig=<ID=c2>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    const std::string good = "c1\t1200\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0/1";
    struct Case {
        const char* what;
        std::string bad; // same length as good
        const char* message;
    } cases[] = {
        {"POS 0", "c1\t0000\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0/1", "record at c1:0000: POS 0"},
        {"out of order", "c1\t1050\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0/1", "Unsorted vcf file"},
        {"past the contig's end", "c1\t9200\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0/1",
         "record at c1:9200: past the end of the contig (length 5000)"},
        {"END not a number", "c1\t1200\t.\tA\tC\t50\tPASS\tEND=a\tGT\t0/1", "END=a is not a position"},
        {"END before POS", "c1\t1200\t.\tA\tC\t50\tPASS\tEND=9\tGT\t0/1", "END=9 before POS"},
        {"empty REF", "c1\t1200\t..\t\tC\t50\tPASS\tDP=55\tGT\t0/1", "record at c1:1200: empty REF"},
        {"3 columns", "c1\t1200\t. A C 50 PASS DP=55 GT 0/1", "3 columns where a record has at least 8"},
        {"8 columns with a sample named", "c1\t1200\t.\tA\tC\t50\tPASS\tDP=55\tGT 0/1",
         "0 sample columns where the header names 1"},
        {"an extra sample column", "c1\t1200\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0\t1", "2 sample columns"},
        {"POS not a number", "c1\t12x0\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0/1", "POS is not a number"},
    };
    // A contig the header does not declare (while it declares others).
    {
        const std::string src = d.path + "/undeclared.vcf", vcf = d.path + "/undeclared_i.vcf";
        testutil::writeFile(src, head + "c3\t100\t.\tA\tC\t50\tPASS\tDP=55\tGT\t0/1\n");
        copyAndIndexVcf("t", nullptr, src.c_str(), vcf.c_str());
        VCFCache cache(vcf);
        EXPECT_EQ("Error: Corrupted vcf file " + vcf +
                      ", record at c3:100: its contig is not declared in the header (##contig)",
                  readAllError(cache, "c3"));
    }
    for (const Case& c : cases) {
        ASSERT_EQ(good.size(), c.bad.size()) << c.what;
        // The damaged record is the second of c1: read on behind the first
        // (window from 0) and as the first record of a query (window from
        // 1150, past the first record).
        const std::string src = d.path + "/src.vcf", vcf = d.path + "/in.vcf";
        const std::string before = head + "c1\t1100\t.\tG\tT\t50\tPASS\tDP=55\tGT\t0/1\n";
        testutil::writeFile(src, before + good +
                                     "\nc1\t1300\t.\tT\tG\t50\tPASS\tDP=55\tGT\t0/1\n"
                                     "c2\t100\t.\tT\tG\t50\tPASS\tDP=55\tGT\t0/1\n");
        copyAndIndexVcf("t", nullptr, src.c_str(), vcf.c_str());
        {
            std::fstream f(vcf, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp((std::streamoff)before.size());
            f.write(c.bad.data(), (std::streamsize)c.bad.size());
        }
        VCFCache cache(vcf);
        const std::string err = readAllError(cache, "c1");
        EXPECT_NE(std::string::npos, err.find(vcf)) << c.what << ": " << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.what << ": " << err;
        VCFCache copy(cache);
        copy.setContig("c1");
        std::string query;
        try {
            copy.advance(1150, 1400);
        } catch (const Exception& e) {
            query = e.what();
        }
        if (std::string(c.what) != "out of order") { // 1050 lies before the window: never met
            EXPECT_NE(std::string::npos, query.find(c.message)) << c.what << ": " << query;
        }
        // The other contig is untouched.
        EXPECT_EQ(1u, fetchEvents(copy, "c2", 0, 1000).size()) << c.what;
    }
}

// Reference blocks of a gVCF may not run into the records after them; in a
// plain VCF a long record (a deletion, a structural variant) may.
TEST(VCFCache, OverlappingBlocksOfAGvcf)
{
    testutil::TempDir d("vcfcache");
    const std::string src = d.path + "/src.vcf", vcf = d.path + "/in.g.vcf";
    testutil::writeFile(src, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                             "c1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=99\tGT:DP\t0/0:5\n"
                             "c1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=63100\tGT:DP\t0/0:5\n"
                             "c1\t200\t.\tA\tC,<NON_REF>\t50\t.\t.\tGT:DP\t0/1:5\n"
                             "c1\t201\t.\tA\t<NON_REF>\t.\t.\tEND=300\tGT:DP\t0/0:5\n");
    copyAndIndexVcf("t", nullptr, src.c_str(), vcf.c_str());
    VCFCache plain(vcf);
    EXPECT_EQ(4u, fetchEvents(plain, "c1", 0, 100000).size());
    VCFCache gvcf(vcf);
    gvcf.setGvcf(true);
    VCFCache copy(gvcf);
    for (VCFCache* c : {&gvcf, &copy}) {
        const std::string err = readAllError(*c, "c1");
        EXPECT_NE(std::string::npos, err.find(vcf + ", record at c1:200: it starts inside the reference block that "
                                                    "ends at 63100"))
            << err;
    }
}

// A .tbi left over from an earlier version of the file: its age is warned
// about when it is loaded, and a read at one of its offsets that finds no
// record of the contig names the index as the likely cause.
TEST(VCFCache, StaleTabixIndexIsNamed)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix missing";
    testutil::TempDir d("vcfcache");
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1>\n##contig=<ID=c2>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string before = head, after = head;
    for (int i = 1; i <= 3; ++i) before += "c1\t" + std::to_string(i * 10) + "\t.\tA\tC\t.\t.\t.\n";
    for (int i = 1; i <= 400; ++i)
        after += "c1\t" + std::to_string(i * 10) + "\t.\tA\tC\t.\t.\tDP=" + std::to_string(i) + "\n";
    before += "c2\t5\t.\tA\tC\t.\t.\t.\n";
    after += "c2\t5\t.\tA\tC\t.\t.\t.\n";
    const std::string vcf = d.path + "/s.vcf.gz";
    testutil::writeFile(d.path + "/s.vcf", before);
    ASSERT_EQ(0, std::system(("bgzip -f " + d.path + "/s.vcf && tabix -p vcf " + vcf).c_str()));
    testutil::writeFile(d.path + "/s.vcf", after);
    ASSERT_EQ(0, std::system(("bgzip -f " + d.path + "/s.vcf && touch -d '-1 hour' " + vcf + ".tbi").c_str()));
    testing::internal::CaptureStderr();
    VCFCache c(vcf);
    EXPECT_EQ("Warning: the index file " + vcf + ".tbi is older than the data file " + vcf + "\n",
              testing::internal::GetCapturedStderr());
    const std::string err = readAllError(c, "c2");
    EXPECT_NE(std::string::npos, err.find(vcf)) << err;
    EXPECT_NE(std::string::npos, err.find("index")) << err;
}
