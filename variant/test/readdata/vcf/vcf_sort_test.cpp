// Sorting VCF lines: agreement with bcftools sort and tabix, temporary files
// and groups, and failures that must reach the caller.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_sort.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

bool haveTools()
{
    return testutil::haveTool("bcftools") && testutil::haveTool("tabix") && testutil::haveTool("bgzip");
}

size_t countFiles(const std::string& dir)
{
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

// A shuffled VCF: header with the contigs, n data lines over them (ties of
// position with distinct REF bases), lines shuffled.
std::string shuffledVcf(const std::vector<Contig>& contigs, long n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string text = "##fileformat=VCFv4.2\n";
    for (auto& c : contigs)
        text += "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n";
    text += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    text += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    text += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    std::vector<std::string> lines;
    lines.reserve(size_t(n));
    const char* bases = "ACGT";
    for (long i = 0; i < n; ++i) {
        const Contig& c = contigs[rng() % contigs.size()];
        long pos = long(rng() % (c.length - 600)) + 1;
        const char r = bases[i % 4];
        std::string ref(1, r);
        if (i % 4 == 1) {
            pos = long(rng() % 1000) + 1; // crowded start: many ties
            ref += "TT";
        }
        const char alt = bases[(i + 1) % 4];
        std::string info = "DP=" + std::to_string(rng() % 99);
        if (i % 9 == 0) info = "END=" + std::to_string(pos + long(rng() % 500));
        lines.push_back(std::string(c.name) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" +
                        std::to_string(rng() % 100) + "\tPASS\t" + info + "\tGT\t0/1\n");
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    for (auto& l : lines) text += l;
    return text;
}

// The lines of a and b are the same, and so are their sequences of
// (contig, position, REF, ALT); a's lines with equal keys are in byte order.
bool sameSort(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& t) {
        std::vector<std::string> v;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    };
    auto key = [](const std::string& l) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; f.size() < 5 && std::getline(in, x, '\t');) f.push_back(x);
        f.resize(5);
        return f[0] + "\t" + f[1] + "\t" + f[3] + "\t" + f[4];
    };
    std::vector<std::string> la = split(a), lb = split(b);
    if (la.size() != lb.size() || la.empty()) return false;
    for (size_t i = 0; i < la.size(); ++i) {
        if (key(la[i]) != key(lb[i])) {
            ADD_FAILURE() << "line " << i << ": " << la[i] << " | " << lb[i];
            return false;
        }
        if (i > 0 && key(la[i]) == key(la[i - 1]) && la[i] < la[i - 1]) return false;
    }
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    return la == lb;
}

class SortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp = dir + "/tmp";
        fs::create_directory(tmp);
        contigs = {{"chr1", 0, 2000000}, {"chr2", 0, 1500000}, {"chr3", 0, 900000},
                   {"chrX", 0, 700000},  {"chrY", 0, 300000},  {"chrM", 0, 16569}};
    }

    std::string write(const std::string& name, const std::string& text) { return tmp_.write(name, text); }
    static std::string dataLines(const std::string& text)
    {
        std::string out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l[0] != '#') out += l + "\n";
        return out;
    }
    std::string header(const std::string& file) { return testutil::capture("bcftools view -h " + file); }

    testutil::TempDir tmp_{"vcfsort_test"};
    std::string dir = tmp_.path, tmp;
    std::vector<Contig> contigs;
};

TEST_F(SortTest, AgreesWithBcftoolsSortAndTabix)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, tabix and bgzip are needed as checkers";
    const std::string in = write("in.vcf", shuffledVcf(contigs, 200000, 1));
    const std::string ref = dir + "/ref.vcf.gz";
    int st = 0;
    testutil::capture(
        "bcftools sort -T " + dir + "/bcf -Oz -o " + ref + " " + in + " 2>/dev/null && tabix -p vcf " + ref, &st);
    ASSERT_EQ(st, 0);
    const std::string want = testutil::capture("bcftools view -H " + ref);
    ASSERT_FALSE(want.empty());

    // The whole-file entry point, on a pool: bgzip output with its index.
    thread_coop pool(nullptr);
    pool.start(2);
    const std::string out = dir + "/out.vcf.gz";
    sortVcfFiles("sorter", contigs, {in}, out.c_str(), tmp, nullptr, &pool);
    // Small temporary files and a few groups, plain output, no pool.
    const std::string plain = dir + "/out.vcf";
    {
        VCFSorter s("sorter", contigs, plain, 15000, 4);
        s.tempDir = tmp;
        VCFHeader h;
        readVcfHeader(in.c_str(), h);
        s.setHeader(&h);
        s.addFile(in.c_str());
        size_t files = 0;
        for (auto& g : s.groups) files += g.size();
        EXPECT_GE(files, 200000u / 15000u);
        s.finish();
    }
    pool.stop();
    EXPECT_EQ(countFiles(tmp), 0u) << "temporary files left behind";

    // bcftools orders lines by contig, position and alleles, and leaves
    // lines equal in these in no particular order; ours come in the byte
    // order of the lines.  Both hold the same lines in the same key order.
    const std::string got = testutil::capture("bcftools view -H " + out);
    EXPECT_TRUE(sameSort(got, want)) << "bgzip output differs from bcftools sort";
    EXPECT_EQ(testutil::firstDifference(got, dataLines(testutil::slurp(plain))), "")
        << "plain and bgzip outputs differ";
    EXPECT_TRUE(fs::exists(plain + ".idx"));
    ASSERT_TRUE(fs::exists(out + ".tbi"));
    for (const char* region :
         {"chr1", "chr2:1-1000", "chr3:400000-450000", "chrX:1000-1000", "chrM", "chrY:299000-300000"}) {
        int s1 = 0, s2 = 0;
        const std::string a = testutil::capture("tabix " + out + " " + region, &s1),
                          b = testutil::capture("tabix " + ref + " " + region, &s2);
        EXPECT_EQ(s1, 0);
        EXPECT_EQ(s2, 0);
        EXPECT_FALSE(b.empty()) << region;
        EXPECT_TRUE(sameSort(a, b)) << region << ": " << a.size() << " and " << b.size() << " bytes";
    }
}

TEST_F(SortTest, GroupsAreRunsOfConsecutiveContigs)
{
    struct Case {
        int contigs, groups, firstLast; // the last contig of group 0
        int lastGroup;                  // group of the last contig
    } cases[] = {{100, 256, 0, 99}, {300, 256, 1, 255}, {7, 3, 2, 2}, {6, 6, 0, 5}};
    for (const auto& c : cases) {
        std::vector<std::string> names(size_t(c.contigs));
        std::vector<Contig> list;
        for (int i = 0; i < c.contigs; ++i) {
            names[size_t(i)] = "c" + std::to_string(i);
            list.push_back({names[size_t(i)].c_str(), 0, 1000});
        }
        VCFSorter s("sorter", list, dir + "/g.vcf", 10, c.groups);
        ASSERT_EQ(s.groups.size(), size_t(c.groups));
        EXPECT_EQ(s.groupOfContig.back(), c.lastGroup);
        int last0 = 0;
        while (last0 + 1 < c.contigs && s.groupOfContig[size_t(last0 + 1)] == 0) ++last0;
        EXPECT_EQ(last0, c.firstLast);
        EXPECT_TRUE(std::is_sorted(s.groupOfContig.begin(), s.groupOfContig.end()));
        if (c.contigs == 300) { // groups 0 to 43 take two contigs each
            EXPECT_EQ(s.groupOfContig[87], 43);
            EXPECT_EQ(s.groupOfContig[88], 44);
        }
        s.close();
    }
}

TEST_F(SortTest, TemporaryFilesTiesAndRepeatedFinish)
{
    std::vector<std::string> lines;
    for (int i = 25; i >= 1; --i) lines.push_back("chr2\t" + std::to_string(i * 10) + "\t.\tA\tC\t1\t.\t.\n");
    lines.push_back("chr1\t7\t.\tG\tC\t1\t.\t.\n");
    lines.push_back("chr1\t7\t.\tA\tT\t1\t.\t.\n");
    lines.push_back("chr1\t7\t.\tA\tT\t1\t.\t.\n");
    lines.push_back("chrUn\t1\t.\tA\tT\t1\t.\t.\n");
    lines.push_back("chrUn\t2\t.\tA\tT\t1\t.\t.\n");
    lines.push_back("no tab here\n");
    lines.push_back("#a comment\n");
    std::string text;
    for (auto& l : lines) text += l;
    text += "chr3\t5\t.\tA\tT\t1\t.\t."; // no final line break
    const std::string in = write("in.txt", text);
    const std::string out = dir + "/out.vcf";

    VCFSorter s("sorter", contigs, out, 10, 256);
    s.tempDir = tmp;
    s.addFile(in.c_str());
    // Contig 1 (chr2) is group 1: 25 lines in files of 10, 10 and 5.
    ASSERT_EQ(s.groups[1].size(), 3u);
    EXPECT_EQ(s.groups[1][0].lines, 10);
    EXPECT_EQ(s.groups[1][2].lines, 5);
    EXPECT_EQ(s.groups[1][0].stream, nullptr);
    EXPECT_EQ(s.droppedLines(), 2);
    s.finish();
    std::string want;
    want += "chr1\t7\t.\tA\tT\t1\t.\t.\nchr1\t7\t.\tA\tT\t1\t.\t.\nchr1\t7\t.\tG\tC\t1\t.\t.\n";
    for (int i = 1; i <= 25; ++i) want += "chr2\t" + std::to_string(i * 10) + "\t.\tA\tC\t1\t.\t.\n";
    want += "chr3\t5\t.\tA\tT\t1\t.\t.\n";
    const std::string got = testutil::slurp(out);
    // Without a header of its own, one contig line per contig.
    EXPECT_NE(got.find("##contig=<ID=chrM,length=16569,assembly=unknown>\n"), std::string::npos) << got;
    EXPECT_EQ(dataLines(got), want);
    EXPECT_TRUE(fs::exists(out + ".idx"));
    EXPECT_EQ(countFiles(tmp), 0u);
    // A second finish and a close change nothing.
    fs::remove(out);
    s.finish();
    s.close();
    EXPECT_FALSE(fs::exists(out));

    // The same lines from a bgzip-compressed input, with a pool that has
    // no threads (the groups are then sorted in this thread).
    const std::string gz = dir + "/in.txt.gz";
    {
        IOHandle* h = IOHandle::openCompressed(gz.c_str(), "w");
        ASSERT_NE(h, nullptr);
        h->write(text.data(), text.size());
        ASSERT_EQ(h->close(), 0);
        delete h;
    }
    const std::string out2 = dir + "/out2.vcf";
    {
        thread_coop idle(nullptr);
        VCFSorter s2("sorter", contigs, out2, 7, 3);
        s2.tempDir = tmp;
        s2.pool = &idle;
        s2.addFile(gz.c_str());
        s2.close();
    }
    EXPECT_EQ(dataLines(testutil::slurp(out2)), want);

    // No lines at all: the header only, indexed.
    const std::string empty = dir + "/empty.vcf.gz";
    {
        VCFSorter e("sorter", contigs, empty, 10, 4);
        e.tempDir = tmp;
    }
    EXPECT_TRUE(fs::exists(empty + ".tbi"));
    if (haveTools()) {
        EXPECT_EQ(testutil::capture("bcftools view -H " + empty), "");
        EXPECT_NE(testutil::capture("bcftools view -h " + empty).find("##contig=<ID=chr3"), std::string::npos);
    }
}

TEST_F(SortTest, FailuresReachTheCallerAndLeaveNoOutput)
{
    const std::string lines = "chr1\t5\t.\tA\tC\nchr2\t3\t.\tA\tC\nchr1\t2\t.\tA\tC\n";
    const std::string in = write("in.txt", lines);

    // The destructor's own finish fails (no such output directory): the
    // error arrives, and no temporary file stays.
    EXPECT_THROW(
        {
            VCFSorter s("sorter", contigs, dir + "/missing/out.vcf", 10, 4);
            s.tempDir = tmp;
            s.addFile(in.c_str());
        },
        RuntimeError);
    EXPECT_EQ(countFiles(tmp), 0u);

    // Destroyed while an error propagates: the original error arrives and
    // no output is written from the partial input.
    const std::string out = dir + "/out.vcf";
    try {
        VCFSorter s("sorter", contigs, out, 10, 4);
        s.tempDir = tmp;
        s.addFile(in.c_str());
        s.addFile((dir + "/no-such-input.vcf").c_str());
        ADD_FAILURE() << "missing input accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-input.vcf"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(countFiles(tmp), 0u);

    // A temporary file that lost lines: the sort fails, on a pool too.
    for (bool usePool : {false, true}) {
        thread_coop pool(nullptr);
        if (usePool) pool.start(2);
        VCFSorter s("sorter", contigs, out, 1, 6);
        s.tempDir = tmp;
        if (usePool) s.pool = &pool;
        for (int i = 0; i < 40; ++i) {
            const std::string l =
                std::string(contigs[size_t(i % 6)].name) + "\t" + std::to_string(100 - i) + "\t.\tA\tC\n";
            std::FILE* f = fmemopen(const_cast<char*>(l.data()), l.size(), "r");
            s.add(f);
            std::fclose(f);
        }
        std::fflush(s.groups[3].back().stream);
        fs::resize_file(s.groups[3][2].path, 0);
        try {
            s.finish();
            ADD_FAILURE() << "lost lines not reported";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("holds 0 of the 1 lines"), std::string::npos) << e.what();
        }
        if (usePool) pool.stop();
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".idx"));
        EXPECT_EQ(countFiles(tmp), 0u);
        s.close(); // already finished: nothing more happens
    }
}

} // namespace
