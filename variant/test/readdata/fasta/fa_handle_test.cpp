// The reference reader: bases of random ranges against samtools faidx (plain,
// soft-masked and CRLF copies), the checks at opening, index loading
// failures, truncation and clones.
#include "readdata/fasta/fa_handle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/input_error.h"

#include "support/test_util.h"

using namespace testutil;

namespace {

// The htslib test FASTA. Tests that need it are skipped when it is absent.
const char* kCe = "/usr/share/htslib-test/test/ce.fa";

// Sequences of a FASTA text, in order, upper-cased.
std::vector<std::string> fastaSequences(const std::string& text)
{
    // Each '>' line starts a new sequence. Other lines are appended with carriage returns removed
    // and letters upper-cased, so soft-masked and CRLF copies compare equal to what fetch returns.
    std::vector<std::string> seqs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            seqs.emplace_back();
            continue;
        }
        for (char c : line)
            if (c != '\r') seqs.back() += char(std::toupper(uint8_t(c)));
    }
    return seqs;
}

// A 0-based half-open range: beg is the first base and end is one past the last.
struct Range {
    std::string contig;
    uint32_t beg, end;
};

// Random ranges of every contig of the index, some reaching past the end.
std::vector<Range> randomRanges(const FAHandle& fa, std::mt19937& rng, int n)
{
    std::vector<Range> v;
    const auto& names = fa.getIndex().names;
    for (int i = 0; i < n; ++i) {
        const std::string& c = names[rng() % names.size()];
        uint32_t len = fa.getIndex().entries.at(c).length;
        // beg lies within the contig. The span is under 20000 in about one draw of four and under
        // 300 otherwise, so end may run past the contig's length. For example, beg 995 and span 10
        // on a 1000-base contig gives end 1006.
        uint32_t beg = rng() % len;
        uint32_t span = (rng() % 4 == 0) ? rng() % 20000 : rng() % 300;
        v.push_back({c, beg, beg + 1 + span});
    }
    return v;
}

void compareWithSamtools(const std::string& path, int n, unsigned seed)
{
    FAHandle fa(path.c_str());
    std::mt19937 rng(seed);
    auto ranges = randomRanges(fa, rng, n);
    std::vector<std::string> want;
    for (size_t i = 0; i < ranges.size(); i += 100) {
        // Ranges go to samtools in batches of 100 to keep each command short. Each is written
        // 1-based and inclusive: [0,10) becomes "c:1-10".
        std::string cmd = "samtools faidx '" + path + "'";
        for (size_t j = i; j < std::min(ranges.size(), i + 100); ++j)
            cmd += " '" + ranges[j].contig + ":" + std::to_string(ranges[j].beg + 1) + "-" +
                   std::to_string(ranges[j].end) + "'";
        // Stderr is discarded. The size check below fails if samtools did not print one record for
        // each range.
        auto part = fastaSequences(output(cmd + " 2>/dev/null"));
        want.insert(want.end(), part.begin(), part.end());
    }
    ASSERT_EQ(want.size(), ranges.size());
    std::vector<char> buf;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        // The buffer holds the whole requested span. fetch returns how many bases it copied, which
        // is fewer when the range is clipped at the contig end.
        buf.assign(r.end - r.beg, 0);
        int got = fa.fetch(r.contig.c_str(), r.beg, r.end, buf.data());
        ASSERT_GE(got, 0);
        ASSERT_EQ(std::string(buf.data(), size_t(got)), want[i])
            << r.contig << ":" << r.beg << "-" << r.end << " of " << path;
    }
}

TEST(FAHandle, RandomRangesMatchSamtools)
{
    if (!haveTool("samtools") || !fileExists(kCe)) GTEST_SKIP() << "samtools or htslib-test data missing";
    TempDir t;
    // The reference as shipped, a soft-masked copy and a CRLF copy.
    std::string masked = t.file("masked.fa"), crlf = t.file("crlf.fa");
    // awk lower-cases every third line that is not a header, making the soft-masked copy. sed adds
    // a carriage return to each line, making the CRLF copy. samtools then indexes both copies.
    ASSERT_EQ(std::system(("awk 'NR%3==0 && !/^>/ {$0=tolower($0)} {print}' " + std::string(kCe) + " > " + masked +
                           " && sed 's/$/\\r/' " + kCe + " > " + crlf + " && samtools faidx " + masked +
                           " && samtools faidx " + crlf)
                              .c_str()),
              0);
    compareWithSamtools(kCe, 300, 1);
    compareWithSamtools(masked, 300, 2);
    compareWithSamtools(crlf, 300, 3);

    // The CRLF copy yields exactly the bases of the plain file.
    FAHandle a(kCe), b(crlf.c_str());
    // Besides the comparison below, the CRLF copy's index must record 52 bases per line for this
    // contig.
    EXPECT_EQ(b.getIndex().entries.at("CHROMOSOME_I").lineWidth, 52u);
    std::vector<char> x(1009800), y(1009800);
    // The whole range comes back in full from both handles, and the two buffers must match base
    // for base.
    ASSERT_EQ(a.fetch("CHROMOSOME_I", 0, 1009800, x.data()), 1009800);
    ASSERT_EQ(b.fetch("CHROMOSOME_I", 0, 1009800, y.data()), 1009800);
    EXPECT_EQ(testutil::firstDifference(x, y), "");
}

TEST(FAHandle, FetchEdgesAndWindowWalk)
{
    TempDir t;
    std::mt19937 rng(5);
    // A contig of 1000 bases on 60-base lines, soft-masked, and a long one.
    std::string small, big;
    // The small contig mixes lower-case bases and n, so fetch must upper-case them. The big contig
    // is far longer than one read window.
    for (int i = 0; i < 1000; ++i) small += "acgtn"[rng() % 5];
    for (int i = 0; i < 5000123; ++i) big += "ACGT"[rng() % 4];
    std::string text = ">s\n";
    for (size_t i = 0; i < small.size(); i += 60) text += small.substr(i, 60) + "\n";
    // 3 is the length of the ">b\n" header, so bigOffset is the byte of b's first base. The index
    // line for s likewise gives offset 3, 60 bases per line and 61 bytes per line.
    size_t bigOffset = text.size() + 3;
    text += ">b\n";
    for (size_t i = 0; i < big.size(); i += 61) text += big.substr(i, 61) + "\n";
    std::string fa = t.write("r.fa", text);
    t.write("r.fa.fai", "s\t1000\t3\t60\t61\nb\t5000123\t" + std::to_string(bigOffset) + "\t61\t62\n");
    FAHandle h(fa.c_str());
    std::string upper = small;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    std::vector<char> out(6000000);
    // The request runs past the 1000-base end, so it is clipped to [990,1000) and 10 bases are
    // copied.
    EXPECT_EQ(h.fetch("s", 990, 1010, out.data()), 10);
    EXPECT_EQ(std::string(out.data(), 10), upper.substr(990));
    // A start at the end or an empty range copies nothing and returns 0. An unknown contig returns
    // -1.
    EXPECT_EQ(h.fetch("s", 1000, 1010, out.data()), 0);
    EXPECT_EQ(h.fetch("s", 10, 10, out.data()), 0);
    EXPECT_EQ(h.fetch("nope", 0, 10, out.data()), -1);
    EXPECT_EQ(h.fetch("s", 0, 1000, out.data()), 1000);
    EXPECT_EQ(std::string(out.data(), 1000), upper);
    // Longer than the cache: read straight into out.
    ASSERT_EQ(h.fetch("b", 0, 6000000, out.data()), 5000123);
    EXPECT_EQ(testutil::firstDifference(std::string(out.data(), 5000123), big), "");
    // Windows with padding walked along the contig, as a worker does, and
    // a few backward jumps: every one equals the text.
    for (uint32_t p = 0; p < 5000123; p += 997) {
        uint32_t beg = p > 150 ? p - 150 : 0;
        ASSERT_EQ(h.fetch("b", beg, p + 1150, out.data()), int(std::min<uint32_t>(p + 1150, 5000123) - beg));
        ASSERT_EQ(std::memcmp(out.data(), big.data() + beg, std::min<uint32_t>(p + 1150, 5000123) - beg), 0) << p;
        if (p % 500000 < 997) {
            uint32_t back = p / 2;
            ASSERT_EQ(h.fetch("b", back, back + 3000, out.data()), 3000);
            ASSERT_EQ(std::memcmp(out.data(), big.data() + back, 3000), 0);
        }
    }

    std::vector<Contig> table;
    std::map<std::string, int> pos{{"b", 0}};
    table.push_back({"b", 0, 5000123});
    // getContigs keeps entries already in the table and appends contigs missing from pos. It
    // records each one's index in pos and returns the new size, so s lands at index 1.
    EXPECT_EQ(h.getContigs(table, pos), 2u);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[1].name, "s");
    EXPECT_EQ(table[1].length, 1000u);
    EXPECT_EQ(pos["s"], 1);

    // Two clones on two threads give what one handle gives.
    std::vector<char> a(400000), b(400000), ra(400000), rb(400000);
    // The expected bytes come from the shared handle before any clone exists.
    ASSERT_EQ(h.fetch("b", 100000, 500000, ra.data()), 400000);
    ASSERT_EQ(h.fetch("b", 4000000, 4400000, rb.data()), 400000);
    {
        // Each thread uses its own copy of h and repeats its fetch 20 times into its own buffer,
        // so only the last result is compared.
        FAHandle c1(h), c2(h);
        std::thread t1([&] {
            for (int i = 0; i < 20; ++i) c1.fetch("b", 100000, 500000, a.data());
        });
        std::thread t2([&] {
            for (int i = 0; i < 20; ++i) c2.fetch("b", 4000000, 4400000, b.data());
        });
        t1.join();
        t2.join();
    }
    EXPECT_EQ(testutil::firstDifference(a, ra), "");
    EXPECT_EQ(testutil::firstDifference(b, rb), "");
}

// Returns the InputError message from opening the path, or "" if opening succeeds. Any other
// exception propagates. Stderr is captured so callers can check nothing was printed.
std::string openError(const std::string& path, std::string* err = nullptr)
{
    testing::internal::CaptureStderr();
    std::string msg;
    try {
        FAHandle h(path.c_str());
    } catch (const InputError& e) {
        msg = e.what();
    }
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return msg;
}

TEST(FAHandle, OpeningChecks)
{
    TempDir t;
    // Every case shares this index, so only the FASTA text decides the outcome.
    const std::string fai = "c\t4\t0\t4\t5\n";
    struct Case {
        std::string text;
        std::string printed; // the message thrown
    } cases[] = {
        {"\n\n\r\n;comment\n>c\nACGT\n", ""},
        {";" + std::string(5000, 'x') + "\n>c\nACGT\n", ""},
        {"", ""},
        {"ACGT\n>c\n", "Error: FASTA: Invalid header at line 1 in %s\n"},
        {"\n\rX\n>c\n", "Error: FASTA: Invalid header at line 2 in %s\n"},
        {";" + std::string(20000, 'x') + "\n>c\nACGT\n", "Error: FASTA: Comment too long at line 1 in %s\n"},
        {";unended comment", "Error: FASTA: Comment too long at line 1 in %s\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        std::string name = "f" + std::to_string(i++) + ".fa";
        std::string p = t.write(name, c.text);
        t.write(name + ".fai", fai);
        std::string err;
        std::string msg = openError(p, &err);
        if (c.printed.empty()) {
            EXPECT_EQ(msg, "");
            EXPECT_EQ(err, "");
        } else {
            char want[256];
            // %s becomes the file's path. The expected text ends in a newline that the exception
            // message lacks, hence the added "\n" below.
            std::snprintf(want, sizeof want, c.printed.c_str(), p.c_str());
            // One message, thrown: nothing printed before it.
            EXPECT_EQ(err, "");
            EXPECT_EQ(msg + "\n", want);
        }
    }

    // Index lookup.
    std::string ref = t.write("ref.fa", ">c\nACGT\n");
    EXPECT_EQ(openError(ref),
              "Error: Failed to find FASTA index file for " + ref + " (make it with: samtools faidx " + ref + ")");
    // An index named by replacing the extension, ref.fai, is accepted when ref.fa.fai is absent.
    t.write("ref.fai", "c\t4\t3\t4\t5\n");
    EXPECT_EQ(openError(ref), "");
    // With both names present, ref.fa.fai wins, which the second contig here shows.
    t.write("ref.fa.fai", "c\t4\t3\t4\t5\nd\t4\t3\t4\t5\n");
    {
        FAHandle h(ref.c_str());
        EXPECT_EQ(h.getIndex().names.size(), 2u) << "ref.fa.fai is preferred";
    }
    std::string idx = t.file("ref.fai");
    // Opening the .fai itself as FASTA is refused by name.
    EXPECT_EQ(openError(idx), "Error: FASTA input " + idx + " is an index file");
    std::string noext = t.write("plain", ">c\nACGT\n");
    EXPECT_EQ(openError(noext),
              "Error: Failed to find FASTA index file for " + noext + " (make it with: samtools faidx " + noext + ")");
    std::string missing = t.file("missing.fa");
    EXPECT_EQ(openError(missing), "Error: Failed to open FASTA file " + missing + ": No such file or directory");
}

TEST(FAHandle, IndexLoading)
{
    TempDir t;
    struct Case {
        const char* fai;
        const char* printed; // the message thrown, before " of <index>"
    } cases[] = {
        {"c\t4\t3\t4\t5\nc\t4\t3\t4\t5\n", "Error: FASTA: Duplicate index entry at line 2"},
        {"c 4 3 4 5\n", "Error: FASTA: Malformed index entry at line 1"},
        {"c\t4\t3\t4\n", "Error: FASTA: Malformed index entry at line 1"},
        {"c\t4\t3\t0\t0\n", "Error: FASTA: Invalid line length in index entry at line 1"},
        {"c\t4\t3\t4\t3\n", "Error: FASTA: Invalid line length in index entry at line 1"},
        {"c\t-4\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 1"},
        {"c\t4294967296\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fai);
        std::string p = t.write("r.fa", ">c\nACGT\n");
        t.write("r.fa.fai", c.fai);
        std::string err;
        // One message naming the index, nothing printed before it.
        EXPECT_EQ(openError(p, &err), std::string(c.printed) + " of " + p + ".fai");
        EXPECT_EQ(err, "");
    }
    // An empty contig may have no line geometry; a name is cut at a blank;
    // offsets beyond 4 GiB load; anything after the fourth number is ignored.
    FAIIndex idx;
    std::string p =
        t.write("x.fai", "e\t0\t10\t0\t0\nname with blank\t4\t3\t4\t5\tjunk\nbig\t10\t6000000000\t60\t61\n");
    ASSERT_EQ(FAHandle::loadIndex(idx, p.c_str()), 0);
    ASSERT_EQ(idx.names.size(), 3u);
    EXPECT_EQ(idx.names[1], "name");
    EXPECT_EQ(idx.entries.at("big").offset, 6000000000ull);
    EXPECT_EQ(idx.entries.at("big").order, 2);
    std::string saved = t.file("saved.fai");
    // saveIndex writes entries in name order rather than file order, with five fields each, so the
    // trailing junk is dropped.
    ASSERT_EQ(FAHandle::saveIndex(idx, saved.c_str()), 0);
    std::ifstream f(saved);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), "big\t10\t6000000000\t60\t61\ne\t0\t10\t0\t0\nname\t4\t3\t4\t5\n");
}

TEST(FAHandle, TruncatedFile)
{
    TempDir t;
    // The file holds 60 A's and 30 C's, 90 bases in all, while the index claims 200.
    std::string p = t.write("t.fa", ">c\n" + std::string(60, 'A') + "\n" + std::string(30, 'C'));
    t.write("t.fa.fai", "c\t200\t3\t60\t61\n");
    FAHandle h(p.c_str());
    std::vector<char> out(200);
    EXPECT_EQ(h.fetch("c", 0, 50, out.data()), 50) << "a fetch short of the cut works";
    // Each fault counts as an input fault of the run; the run's first is
    // kept to be told once at its end, none is printed here.
    const int faults = inputFaultCount.load();
    const bool first = firstInputFault().empty();
    testing::internal::CaptureStderr();
    // [80,120) reaches past the 90 bases the file holds, so fetch fails with -1. The fault is
    // counted, not printed.
    EXPECT_EQ(h.fetch("c", 80, 120, out.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inputFaultCount.load(), faults + 1);
    // The message is checked only if no earlier fault in this run already took the first place.
    if (first) {
        EXPECT_EQ(firstInputFault(), "Error: Truncated contig c in FASTA file " + p);
    }

    // An index that does not match its file is caught, not copied.
    std::string q = t.write("m.fa", ">c\nACGT\nACGT\n");
    // The index claims 5 bases and 6 bytes per line, but the lines hold 4 bases. fetch must fail
    // rather than copy newlines as bases, and it counts a second fault.
    t.write("m.fa.fai", "c\t8\t3\t5\t6\n");
    FAHandle m(q.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.fetch("c", 0, 8, out.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inputFaultCount.load(), faults + 2);
    EXPECT_FALSE(firstInputFault().empty());
}

} // namespace
