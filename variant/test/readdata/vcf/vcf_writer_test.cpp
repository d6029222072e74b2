// VCF writers: the block-joining table, piece appends with their index
// entries, gVCF pieces whose blocks meet or overlap records, whole-file
// merges (header rules, empty shards, order), the split copy, and failures
// (which leave no output behind).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/io_handle.h"
#include "readdata/index/linear_index.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"
#include "support/test_util.h"

namespace {

bool haveTools() { return testutil::haveTool("bcftools") && testutil::haveTool("tabix"); }

const char* kHeader = "##fileformat=VCFv4.2\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                      "##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=100000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";

VCFHeader header(const std::string& dir, const std::string& extra = "")
{
    std::string text = kHeader;
    text.insert(text.find("##contig"), extra);
    testutil::writeFile(dir + "/h.vcf", text);
    IOHandle* in = IOHandle::open((dir + "/h.vcf").c_str(), "r");
    VCFHeader h;
    EXPECT_TRUE(h.read(in));
    delete in;
    return h;
}

GQBlock blk(int32_t s, int32_t e, int32_t gq = 20, int32_t dp = 5)
{
    GQBlock b;
    b.clear(s);
    b.end = e;
    if (s < e) {
        b.minGQ = gq;
        b.maxGQ = gq + 10;
        b.GQs.assign(e - s, gq);
        b.DPs.assign(e - s, dp);
        b.refBases.assign(e - s, 'A');
        b.minPL = {0, gq, 3 * gq};
    }
    return b;
}

// One piece written by a temporary writer: record lines "pos[:end]" on one
// contig, plus head and tail blocks; appended to w.
void piece(VCFWriter& w, const std::string& dir, const char* contig, const std::vector<std::string>& recs,
           GQBlock head = blk(-1, -1), GQBlock tail = blk(-1, -1))
{
    static int n = 0;
    const std::string path = dir + "/piece" + std::to_string(n++);
    VCFWriter* t = w.clone();
    t->open(path);
    t->startContig(contig);
    for (const std::string& r : recs) {
        const size_t colon = r.find(':');
        const int pos = std::stoi(r);
        std::string line = std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\t";
        int end = pos;
        if (colon != std::string::npos) {
            end = std::stoi(r.substr(colon + 1));
            line += "<NON_REF>\t.\t.\tEND=" + std::to_string(end) + "\tGT:DP:GQ\t0/0:9:30\t0/0:9:30\t0/0:9:30\n";
        } else {
            line += "C\t50\tPASS\tDP=3\tGT:DP\t0/1:3\t1/1:4\t0/0:5\n";
        }
        t->out->write(line.data(), line.size());
        t->addIndexEntry(pos - 1, end);
    }
    GVCFWriter::Result* res = new GVCFWriter::Result;
    res->head = head;
    res->tail = tail;
    t->finishContig(res);
    t->close();
    delete t;
    w.mergeTempFile(res, path);
    unlink(path.c_str());
    delete res;
}

// Data lines of a plain or compressed output.
std::string body(const std::string& path)
{
    std::string out;
    std::stringstream ss(testutil::capture("(bgzip -dc " + path + " 2>/dev/null || cat " + path + ") | grep -v '^#'"));
    std::string line;
    while (std::getline(ss, line)) {
        std::stringstream ls(line);
        std::string c, p, id, ref, alt, q, f, info;
        std::getline(ls, c, '\t');
        std::getline(ls, p, '\t');
        std::getline(ls, id, '\t');
        std::getline(ls, ref, '\t');
        std::getline(ls, alt, '\t');
        std::getline(ls, q, '\t');
        std::getline(ls, f, '\t');
        std::getline(ls, info, '\t');
        out += c + ":" + p + (info.compare(0, 4, "END=") == 0 ? "-" + info.substr(4) : std::string()) + " ";
    }
    return out;
}

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(MergeGQBlock, TableOfCases)
{
    struct Case {
        GQBlock a, b;
        int32_t a0, a1, b0, b1; // afterwards
        bool aEmpty;
        const char* what;
    } cases[] = {
        {blk(10, 20), blk(0, 5), 5, 5, 10, 20, true, "valid, b1 <= a0: a continues"},
        {blk(10, 20), blk(12, 15), 15, 15, 10, 15, true, "valid, b1 inside a: a cut at b1 continues"},
        {blk(10, 20), blk(25, 30), 10, 20, 25, 30, false, "valid, apart"},
        {blk(10, 20), blk(20, 30), 20 - 20 + 30, 30, 10, 30, true, "adjacent, equal minGQ: joined"},
        {blk(10, 20), blk(15, 30), 30, 30, 10, 30, true, "overlapping, equal minGQ: joined"},
        {blk(10, 20), blk(15, 30, 40), 10, 20, 20, 30, false, "overlapping, other minGQ: b loses its head"},
        {blk(20, 10), blk(0, 8), 8, 8, 20, 10, true, "a inverted, b1 <= a0"},
        {blk(20, 10), blk(15, 30), 20, 10, 20, 30, false, "a inverted over b: b starts at a0"},
        {blk(20, 10), blk(25, 30), 20, 10, 25, 30, false, "a inverted before b"},
        {blk(20, 10), blk(15, 5), 5, 5, 20, 10, true, "both inverted, b0 <= a0"},
        {blk(20, 10), blk(30, 25), 20, 10, 30, 25, false, "both inverted, otherwise"},
        {blk(10, 20), blk(8, 5), 5, 5, 10, 20, true, "a valid, b inverted, b1 < a0"},
        {blk(10, 20), blk(30, 15), 10, 15, 30, 15, false, "a valid, b inverted inside: a cut"},
        {blk(10, 20), blk(30, 25), 10, 20, 30, 25, false, "a valid, b inverted beyond"},
    };
    for (Case& c : cases) {
        mergeGQBlock(c.a, c.b);
        EXPECT_EQ(c.a0, c.a.start) << c.what;
        EXPECT_EQ(c.a1, c.a.end) << c.what;
        EXPECT_EQ(c.b0, c.b.start) << c.what;
        EXPECT_EQ(c.b1, c.b.end) << c.what;
        if (c.aEmpty) {
            EXPECT_EQ(-1, c.a.minGQ) << c.what;
        }
        // Valid blocks keep one value per position.
        if (c.b.start <= c.b.end && c.b.minGQ >= 0) {
            EXPECT_EQ((size_t)(c.b.end - c.b.start), c.b.DPs.size()) << c.what;
        }
        if (c.a.start < c.a.end) {
            EXPECT_EQ((size_t)(c.a.end - c.a.start), c.a.GQs.size()) << c.what;
        }
    }
    // Joining keeps a's values, then b's from a1 on, and the smaller PLs.
    GQBlock a = blk(10, 14, 20, 5), b = blk(12, 16, 20, 8);
    b.minPL = {0, 10, 90};
    mergeGQBlock(a, b);
    EXPECT_EQ((std::vector<int32_t>{5, 5, 5, 5, 8, 8}), b.DPs);
    EXPECT_EQ((std::vector<int32_t>{0, 10, 60}), b.minPL);
    // Blocks whose PL counts differ cannot be joined.
    GQBlock c = blk(0, 5), d = blk(5, 9);
    d.minPL = {0, 1};
    EXPECT_EQ("Error: Reference blocks to join at 6 have different numbers of PL values (3 and 2)",
              errorOf([&] { mergeGQBlock(c, d); }));
}

TEST(VCFWriter, PiecesAppendWithTheirIndexEntries)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or tabix missing";
    testutil::TempDir d("vcfwriter");
    for (const std::string& out : {d.path + "/o.vcf.gz", d.path + "/o.vcf"}) {
        VCFWriter w("w");
        w.open(out);
        VCFHeader h = header(d.path);
        w.writeHeader(h);
        piece(w, d.path, "c1", {"5", "9", "1200"});
        piece(w, d.path, "c1", {}); // no records
        piece(w, d.path, "c1", {"70001", "70002"});
        piece(w, d.path, "c2", {}); // a contig that never gets a record
        w.close();
        EXPECT_EQ("c1:5 c1:9 c1:1200 c1:70001 c1:70002 ", body(out));
        VCFCache cache(out);
        // One contig index for c1 whose entries come from both pieces.
        EXPECT_EQ(nullptr, cache.getIndex()->getContigIndex("c2"));
        cache.setContig("c1");
        cache.advance(70000, 70001);
        std::vector<VCFCache::Event*> ev;
        cache.fetch(70000, 70001, ev);
        ASSERT_EQ(1u, ev.size()) << out;
        EXPECT_EQ(70000, ev[0]->pos);
        cache.advance(70001, 80000);
        ev.clear();
        cache.fetch(70001, 80000, ev);
        EXPECT_EQ(1u, ev.size());
        if (out.back() == 'z') {
            EXPECT_EQ("1\n", testutil::capture("tabix " + out + " c1:1100-1300 | wc -l | tr -d ' '"));
        } else {
            // The .idx names the output, not the temporary name it was written under.
            LinearIndex idx{GenomeIndex::Param()};
            ASSERT_TRUE(idx.load(out.c_str()));
            EXPECT_EQ(idx.header.path, out);
        }
    }
    // close without any piece leaves the header alone.
    VCFWriter w("w");
    w.open(d.path + "/none.vcf.gz");
    VCFHeader h = header(d.path);
    w.writeHeader(h);
    w.close();
    EXPECT_EQ("", body(d.path + "/none.vcf.gz"));
    EXPECT_NE(std::string::npos, testutil::capture("bcftools view -h " + d.path + "/none.vcf.gz").find("#CHROM"));
}

TEST(GVCFWriter, BlocksAcrossPieceEdges)
{
    testutil::TempDir d("vcfwriter");
    struct Case {
        std::vector<std::string> recs1, recs2;
        GQBlock head1, tail1, head2, tail2;
        const char* want;
        const char* what;
    } cases[] = {
        {{"1"},
         {},
         blk(0, 0),
         blk(1, 100, 20),
         blk(100, 150, 20),
         blk(150, 150),
         "c1:1 c1:2-150 ",
         "cut block, equal minGQ: one record"},
        {{"1"},
         {},
         blk(0, 0),
         blk(1, 100, 20),
         blk(100, 150, 30),
         blk(150, 150),
         "c1:1 c1:2-100 c1:101-150 ",
         "different minGQ: two adjacent records"},
        {{"1"},
         {"51"},
         blk(0, 0),
         blk(1, 100, 20),
         blk(50, 50),
         blk(51, 51),
         "c1:1 c1:2-50 c1:51 ",
         "record inside the pending block cuts it"},
        {{"1"},
         {"101"},
         blk(0, 0),
         blk(1, 100, 20),
         blk(100, 100),
         blk(101, 101),
         "c1:1 c1:2-100 c1:101 ",
         "variant at the block's end leaves it whole"},
        // The first piece ends after a deletion at 10 that covers [10, 40):
        // a call of the second piece under it (the other haplotype) stays.
        {{"10"},
         {"21", "50"},
         blk(0, 0),
         blk(40, 9),
         blk(20, 20),
         blk(50, 49),
         "c1:10 c1:21 c1:50 ",
         "record under the previous piece's last deletion"},
        // Its blocks under the deletion are cut away; those after the call
        // under it stay.
        {{"10"},
         {"21", "22:30"},
         blk(0, 0),
         blk(40, 9),
         blk(20, 20),
         blk(30, 30),
         "c1:10 c1:21 c1:22-30 ",
         "blocks after the record under the deletion"},
    };
    for (Case& c : cases) {
        const std::string out = d.path + "/g.vcf";
        GVCFWriter w("g");
        w.open(out);
        VCFHeader h = header(d.path);
        w.writeHeader(h);
        piece(w, d.path, "c1", c.recs1, c.head1, c.tail1);
        piece(w, d.path, "c1", c.recs2, c.head2, c.tail2);
        w.close();
        EXPECT_EQ(c.want, body(out)) << c.what;
    }
    // A piece of a plain producer (no blocks) is appended, not dropped; the
    // pending block is written ahead of its records.
    {
        GVCFWriter w("g");
        w.open(d.path + "/plain.vcf");
        VCFHeader h = header(d.path);
        w.writeHeader(h);
        piece(w, d.path, "c1", {"1"}, blk(0, 0), blk(1, 100, 20));
        // Two of them in a row: the second keeps its record too.
        for (int pos : {200, 300}) {
            const std::string path = d.path + "/plainpiece";
            VCFWriter* t = w.clone();
            t->open(path);
            t->startContig("c1");
            const std::string line = "c1\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/1\t0/1\n";
            t->out->write(line.data(), line.size());
            t->addIndexEntry(pos - 1, pos);
            VCFWriter::Result plain;
            t->finishContig(&plain);
            t->close();
            delete t;
            w.mergeTempFile(&plain, path);
            unlink(path.c_str());
        }
        w.close();
        EXPECT_EQ("c1:1 c1:2-100 c1:200 c1:300 ", body(d.path + "/plain.vcf"));
    }
    // A partial output without contigs gets no "#FGQB" line.
    GenomeIndex::Param p;
    p.sharded = true;
    GVCFWriter w("g", p);
    w.open(d.path + "/p.vcf");
    VCFHeader h = header(d.path);
    w.writeHeader(h);
    w.close();
    EXPECT_EQ(std::string::npos, testutil::slurp(d.path + "/p.vcf").find("#FGQB"));
}

// Partial gVCF outputs of three shards of one contig, the middle one
// without any record: the merge keeps every record of the last one.
TEST(GVCFWriter, RecordlessShardInTheMiddle)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or tabix missing";
    testutil::TempDir d("vcfwriter");
    auto part = [&](const std::string& name, const std::vector<std::string>& recs, GQBlock head, GQBlock tail) {
        const std::string out = d.path + "/" + name;
        GenomeIndex::Param partial;
        partial.sharded = true;
        partial.gvcf = true;
        GVCFWriter w("w", partial);
        w.open(out);
        VCFHeader h = header(d.path);
        w.writeHeader(h);
        piece(w, d.path, "c1", recs, head, tail);
        w.close();
        return out;
    };
    // Plain VCF shards: only the states after records travel.
    const std::string a = part("a.vcf.gz", {"10", "20"}, blk(9, 9), blk(20, 19));
    const std::string e = part("e.vcf.gz", {}, blk(30, 30), blk(30, 30));
    const std::string b = part("b.vcf.gz", {"40", "60"}, blk(39, 39), blk(60, 59));
    GVCFWriter w("m");
    w.open(d.path + "/m.vcf.gz");
    for (const std::string& f : {a, e, b}) w.merge(f);
    w.close();
    EXPECT_EQ("c1:10 c1:20 c1:40 c1:60 ", body(d.path + "/m.vcf.gz"));
    // A gVCF shard that is one block from end to end joins both neighbours.
    const std::string ga = part("ga.vcf.gz", {"10"}, blk(0, 9, 20), blk(10, 30, 20));
    const std::string ge = part("ge.vcf.gz", {}, blk(30, 50, 20), blk(50, 50));
    const std::string gb = part("gb.vcf.gz", {"61"}, blk(50, 60, 20), blk(61, 100, 30));
    GVCFWriter g("m");
    g.open(d.path + "/g.vcf.gz");
    for (const std::string& f : {ga, ge, gb}) g.merge(f);
    g.close();
    EXPECT_EQ("c1:1-9 c1:10 c1:11-60 c1:61 c1:62-100 ", body(d.path + "/g.vcf.gz"));
    // Files without any block line (plain VCF files of one contig split in
    // two, then a second contig) keep every record through the gVCF merge.
    auto plain = [&](const std::string& name, const std::vector<std::pair<const char*, std::vector<std::string>>>& cs) {
        const std::string out = d.path + "/" + name;
        GenomeIndex::Param partial;
        partial.sharded = true;
        VCFWriter w("w", partial);
        w.open(out);
        VCFHeader h = header(d.path);
        w.writeHeader(h);
        for (const auto& c : cs) piece(w, d.path, c.first, c.second);
        w.close();
        return out;
    };
    const std::string pa = plain("pa.vcf.gz", {{"c1", {"100", "200"}}});
    const std::string pb = plain("pb.vcf.gz", {{"c1", {"300"}}, {"c2", {"50"}}});
    GVCFWriter pm("m");
    pm.open(d.path + "/pm.vcf.gz");
    for (const std::string& f : {pa, pb}) pm.merge(f);
    pm.close();
    EXPECT_EQ("c1:100 c1:200 c1:300 c2:50 ", body(d.path + "/pm.vcf.gz"));
}

TEST(VCFWriter, WholeFileMergeRules)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools or tabix missing";
    for (const std::string sfx : {".vcf.gz", ".vcf"}) {
        testutil::TempDir d("vcfwriter");
        auto part = [&](const std::string& name, const char* contig, const std::vector<std::string>& recs,
                        const std::string& extra = "") {
            const std::string out = d.path + "/" + name;
            GenomeIndex::Param partial; // shard outputs keep their index unoptimised
            partial.sharded = true;
            VCFWriter w("w", partial);
            w.open(out);
            VCFHeader h = header(d.path, extra);
            w.writeHeader(h);
            if (contig) piece(w, d.path, contig, recs);
            w.close();
            return out;
        };
        const std::string a = part("a" + sfx, "c1", {"10", "20"}, "##RavelithCommandLine.x=<ID=x,CommandLine=\"a\">\n");
        const std::string b = part("b" + sfx, "c1", {"30"}, "##RavelithCommandLine.x=<ID=x,CommandLine=\"b\">\n");
        const std::string c = part("c" + sfx, "c2", {"5"});
        const std::string empty = part("e" + sfx, nullptr, {});
        const std::string other = part("o" + sfx, "c2", {"7"}, "##source=elsewhere\n");

        // An empty shard first still gives the output its header.
        {
            VCFWriter w("m");
            w.open(d.path + "/m0" + sfx);
            w.merge(empty);
            w.close();
            EXPECT_NE(std::string::npos,
                      testutil::capture("bcftools view -h " + d.path + "/m0" + sfx).find("#CHROM\tPOS"));
        }
        // Files differing only in command-line lines append; an empty shard in
        // the middle changes nothing.
        {
            VCFWriter w("m");
            w.open(d.path + "/m" + sfx);
            w.merge(a);
            w.merge(empty);
            w.merge(b);
            w.merge(c);
            w.close();
            EXPECT_EQ("c1:10 c1:20 c1:30 c2:5 ", body(d.path + "/m" + sfx));
            VCFCache cache(d.path + "/m" + sfx);
            cache.setContig("c1");
            cache.advance(25, 35);
            std::vector<VCFCache::Event*> ev;
            cache.fetch(25, 35, ev);
            ASSERT_EQ(1u, ev.size());
            EXPECT_EQ(29, ev[0]->pos);
            const std::string hdr = testutil::capture("bcftools view -h " + d.path + "/m" + sfx);
            EXPECT_NE(std::string::npos, hdr.find("CommandLine=\"a\""));
            EXPECT_EQ(std::string::npos, hdr.find("CommandLine=\"b\""));
        }
        struct Bad {
            std::vector<std::string> files;
            std::string message;
        } bad[] = {
            {{a, other}, "Error: m: Inconsistent header in file " + other},
            {{c, a}, "Error: m: Input file " + a + " out of order"},
            {{b, a}, "Error: m: Input file " + a + " out of order"},
            {{d.path + "/missing" + sfx}, "Error: m: Failed to load index for file " + d.path + "/missing" + sfx},
        };
        for (const Bad& x : bad) {
            VCFWriter w("m");
            w.open(d.path + "/bad" + sfx);
            EXPECT_EQ(x.message, errorOf([&] {
                          for (const std::string& f : x.files) w.merge(f);
                      }));
        }
    }
}

TEST(VCFSplitWriter, RecordsSplitIntoSitesAndGroups)
{
    testutil::TempDir d("vcfwriter");
    VCFSplitWriter w("s");
    const std::string main = d.path + "/main.vcf", g1 = d.path + "/g1.vcf", g2 = d.path + "/g2.vcf";
    w.open(main, {{g1, {0, 2}}, {g2, {1}}});
    VCFHeader h = header(d.path);
    w.writeHeader(h);
    const std::string path = d.path + "/piece";
    VCFWriter* t = w.clone();
    t->open(path);
    t->startContig("c1");
    const std::string lines = "c1\t10\trs1\tA\tC\t50\tPASS\t.\tGT:DP\t0/1:3\t1/1:4\t0/0:5\n"
                              "c1\t20\t.\tAT\tA\t.\t.\tEND=30;X=1\tGT\t0/0\t0/1\t1/1\n";
    t->out->write(lines.data(), lines.size());
    t->addIndexEntry(9, 10);
    t->addIndexEntry(19, 30);
    VCFWriter::Result* r = new GVCFWriter::Result;
    t->finishContig(r);
    t->close();
    delete t;
    w.mergeTempFile(r, path);
    delete r;
    w.close();
    auto data = [](const std::string& p) {
        std::string s = testutil::slurp(p), out;
        std::stringstream ss(s);
        std::string line;
        while (std::getline(ss, line))
            if (line[0] != '#') out += line + "\n";
        return out;
    };
    EXPECT_EQ("c1\t10\trs1\tA\tC\t50\tPASS\tRECID=0\nc1\t20\t.\tAT\tA\t.\t.\tRECID=1;END=30;X=1\n", data(main));
    EXPECT_EQ("c1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:3\t0/0:5\nc1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/0\t1/1\n",
              data(g1));
    EXPECT_EQ("c1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t1/1:4\nc1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/1\n", data(g2));
    // Headers: sites only for the main file, the group's samples for each group.
    EXPECT_NE(std::string::npos, testutil::slurp(main).find("\tINFO\n"));
    EXPECT_NE(std::string::npos, testutil::slurp(g1).find("\tFORMAT\tS1\tS3\n"));
    EXPECT_NE(std::string::npos, testutil::slurp(g2).find("\tFORMAT\tS2\n"));
    // Each output is indexed, with the extent of the full record (END=30),
    // which the group line itself no longer carries.
    VCFCache c(g2);
    c.setContig("c1");
    c.advance(19, 20);
    std::vector<VCFCache::Event*> ev;
    c.fetch(19, 20, ev);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(19, ev[0]->pos);
    std::vector<GenomeIndex::Chunk> chunks;
    EXPECT_TRUE(c.getIndex()->getContigIndex("c1")->query(25, 26, chunks));

    VCFSplitWriter twice("s");
    EXPECT_NE(std::string::npos, errorOf([&] {
                                     twice.open(d.path + "/x.vcf", {{g1, {0, 1}}, {g2, {1}}});
                                 }).find("listed in two groups"));
}

TEST(VCFWriter, OpenAndPieceFailures)
{
    testutil::TempDir d("vcfwriter");
    VCFWriter w("w");
    // The reason is told with the name.
    EXPECT_EQ("Error: w: Failed to open output file /nonexistent/dir/o.vcf: No such file or directory",
              errorOf([&] { w.open("/nonexistent/dir/o.vcf"); }));
    w.open(d.path + "/o.vcf");
    VCFWriter::Result r;
    EXPECT_EQ("Error: w: Failed to open temp file " + d.path + "/gone, No such file or directory",
              errorOf([&] { w.mergeTempFile(&r, d.path + "/gone"); }));
    w.close();
    EXPECT_EQ("Error: w: Failed to open output file " + d.path + ": Is a directory", errorOf([&] { w.open(d.path); }));

    // Through a symbolic link: the link stays and its target gets the data.
    ASSERT_EQ(0, symlink("target.vcf", d.file("link.vcf").c_str()));
    testutil::writeFile(d.file("target.vcf"), "an earlier output\n");
    VCFWriter l("w");
    l.open(d.file("link.vcf"));
    VCFHeader h = header(d.path);
    l.writeHeader(h);
    piece(l, d.path, "c1", {"5"});
    l.close();
    struct stat st;
    ASSERT_EQ(0, lstat(d.file("link.vcf").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("c1:5 ", body(d.file("target.vcf")));
    EXPECT_FALSE(testutil::fileExists(d.file("target.vcf.partial")));
}

namespace {

// The names in dir that begin with prefix, sorted.
std::vector<std::string> namesStarting(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Writes out (a VCF or gVCF writer) from `pieces` pieces of `records`
// records on c1, in a child process whose files may grow to `limit` bytes
// (0: no limit).  The child's status is 0 on success, 1 with the error on
// standard error when the writer threw.
testutil::ChildRun writeLimited(const std::string& dir, const std::string& out, VCFHeader& h, bool gvcf, int pieces,
                                int records, rlim_t limit)
{
    return testutil::runInChild([&] {
        if (limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        try {
            std::unique_ptr<VCFWriter> w(gvcf ? new GVCFWriter("w") : new VCFWriter("w"));
            w->open(out);
            w->writeHeader(h);
            for (int p = 0; p < pieces; ++p) {
                const int start = p * 1000;
                std::vector<std::string> recs;
                for (int r = 0; r < records; ++r) recs.push_back(std::to_string(start + 1 + 3 * r));
                // A reference block from the last record to the piece's end.
                piece(*w, dir, "c1", recs, blk(start, start), blk(start + 3 * records - 2, start + 1000, 20 + p % 2));
            }
            w->close();
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    });
}

} // namespace

// A write that fails part way (here at a file-size limit), whether met while
// pieces are appended or by the last flush at close, gives the error and
// leaves neither the output, nor its work file, nor an index: nothing of a
// failed run passes for a whole file.
TEST(VCFWriter, FailedWriteLeavesNoOutput)
{
    testutil::TempDir d("vcfwriter");
    VCFHeader h = header(d.path);
    struct Case {
        const char* name;
        bool gvcf;
        int pieces, records;
        const char* error; // after "Error: w: "
    } cases[] = {
        // Smaller than the stream's buffer: nothing reaches the file before
        // close.  Pieces are kept below the limit.
        {"small.vcf", false, 4, 5, "Failed to close output file"},
        {"small.vcf.gz", false, 4, 5, "Failed to close output file"},
        {"small.g.vcf", true, 4, 5, "Failed to close output file"},
        // Many buffers: the limit is met while pieces are appended.
        {"large.vcf", false, 100, 300, "Failed to write to file"},
        {"large.vcf.gz", false, 100, 300, "Failed to write to file"},
        {"large.g.vcf", true, 100, 300, "Failed to write to file"},
        {"large.g.vcf.gz", true, 100, 300, "Failed to write to file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d.file(c.name);
        const std::string index = out + (GenomeIndex::hasGzExtension(out.c_str()) ? ".tbi" : ".idx");
        // Unlimited: the output and its index, and nothing else by its name.
        testutil::ChildRun ok = writeLimited(d.path, out, h, c.gvcf, c.pieces, c.records, 0);
        ASSERT_EQ(0, ok.status) << ok.err;
        EXPECT_EQ((std::vector<std::string>{c.name, std::string(c.name) + index.substr(out.size())}),
                  namesStarting(d.path, c.name));
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        // Half the whole size: the write fails part way.  The output is
        // written beside its name and never took it: the earlier run's file
        // and index stay as they were, and nothing else is left.
        const std::string earlier = testutil::slurp(out), earlierIndex = testutil::slurp(index);
        testutil::ChildRun bad = writeLimited(d.path, out, h, c.gvcf, c.pieces, c.records, rlim_t(st.st_size / 2));
        EXPECT_EQ(1, bad.status);
        EXPECT_EQ("Error: w: " + std::string(c.error) + " " + out + ", File too large\n", bad.err);
        EXPECT_EQ((std::vector<std::string>{c.name, std::string(c.name) + index.substr(out.size())}),
                  namesStarting(d.path, c.name));
        EXPECT_EQ(earlier, testutil::slurp(out));
        EXPECT_EQ(earlierIndex, testutil::slurp(index));
        EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, "."));
        ::unlink(out.c_str());
        ::unlink(index.c_str());
        // Without an earlier file the failed run leaves no file at all.
        bad = writeLimited(d.path, out, h, c.gvcf, c.pieces, c.records, rlim_t(st.st_size / 2));
        EXPECT_EQ(1, bad.status);
        EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, c.name));
        EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, "."));
    }
    // A writer given up without close() removes what it wrote.
    {
        VCFWriter w("w");
        w.open(d.file("dropped.vcf"));
        w.writeHeader(h);
        piece(w, d.path, "c1", {"5"});
        // Written beside its name (a hidden file of the same ending) until
        // close; nothing under the name itself.
        EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, "dropped"));
        const std::vector<std::string> work = namesStarting(d.path, ".");
        ASSERT_EQ(1u, work.size());
        EXPECT_EQ(".dropped.vcf", work[0].substr(work[0].size() - 12));
    }
    EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, "dropped"));
    EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, "."));
}

// A piece file cut short in its last line fails the split copy; none of the
// split outputs remains.
TEST(VCFSplitWriter, TruncatedPieceLeavesNoOutput)
{
    testutil::TempDir d("vcfwriter");
    VCFSplitWriter w("s");
    w.open(d.file("main.vcf"), {{d.file("g1.vcf"), {0, 2}}, {d.file("g2.vcf"), {1}}});
    VCFHeader h = header(d.path);
    w.writeHeader(h);
    const std::string path = d.file("piece");
    VCFWriter* t = w.clone();
    t->open(path);
    t->startContig("c1");
    const std::string lines = "c1\t10\trs1\tA\tC\t50\tPASS\t.\tGT:DP\t0/1:3\t1/1:4\t0/0:5\n"
                              "c1\t20\t.\tAT\tA\t.\t.\tEND=30;X=1\tGT\t0/0\t0/1\t1/1\n";
    t->out->write(lines.data(), lines.size());
    t->addIndexEntry(9, 10);
    t->addIndexEntry(19, 30);
    VCFWriter::Result* r = new GVCFWriter::Result;
    t->finishContig(r);
    t->close();
    delete t;
    ASSERT_EQ(0, truncate(path.c_str(), off_t(lines.size() - 5)));
    testing::internal::CaptureStderr();
    EXPECT_EQ("Error: s: Error splitting output", errorOf([&] { w.mergeTempFile(r, path); }));
    EXPECT_EQ("s: Failed to read from temp file, truncated\n", testing::internal::GetCapturedStderr());
    delete r;
    w.close();
    for (const char* name : {"main", "g1", "g2"}) EXPECT_EQ(std::vector<std::string>{}, namesStarting(d.path, name));
}

// The output step's merge removes the piece file whether the merge succeeds
// or throws, so that a failed run leaves no piece files behind.
TEST(VCFWriter, MergePieceFileRemovesThePiece)
{
    testutil::TempDir d("vcfwriter");
    VCFSplitWriter w("s");
    w.open(d.file("main.vcf"), {{d.file("g1.vcf"), {0, 1, 2}}});
    VCFHeader h = header(d.path);
    w.writeHeader(h);
    const std::string line = "c1\t10\trs1\tA\tC\t50\tPASS\t.\tGT\t0/1\t1/1\t0/0\n";
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        const std::string path = d.file(cut ? "cut" : "whole");
        VCFWriter* t = w.clone();
        t->open(path);
        t->startContig("c1");
        t->out->write(line.data(), line.size());
        t->addIndexEntry(9, 10);
        GVCFWriter::Result r;
        t->finishContig(&r);
        t->close();
        delete t;
        if (cut) {
            ASSERT_EQ(0, truncate(path.c_str(), off_t(line.size() - 5)));
            testing::internal::CaptureStderr();
            EXPECT_EQ("Error: s: Error splitting output", errorOf([&] { w.mergePieceFile(&r, path); }));
            testing::internal::GetCapturedStderr();
        } else {
            w.mergePieceFile(&r, path);
        }
        EXPECT_FALSE(testutil::fileExists(path));
    }
}
