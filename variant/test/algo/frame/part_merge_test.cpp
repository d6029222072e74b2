// Merging the partial outputs of sharded runs: each format is merged whole
// or not at all (no output under the final name when a part is unusable),
// and a piece file appended to an output names the side that failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/frame/part_merge.h"
#include "algo/frame/part_file.h"
#include "base/error.h"
#include "readdata/vcf/vcf_writer.h"
#include "support/test_util.h"

namespace {

using testutil::fileExists;
using testutil::slurp;

class PartMergeTest : public testutil::TempDirTest {};

const char* const kVcfHeader = "##fileformat=VCFv4.2\n"
                               "##contig=<ID=c1,length=1000>\n"
                               "##contig=<ID=c2,length=1000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

std::string vcfLine(const char* contig, int pos)
{
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\n";
}

// Parts in order are appended whole with a new index; a part that is out of
// order after the one before it, or cut short inside a line, is refused
// before the writer is even opened.
TEST_F(PartMergeTest, VcfPartsCheckedBeforeAnyOutput)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix not installed";
    // Parts as a sharded run leaves them: compressed, each with its index.
    auto part = [&](const std::string& name, const std::string& text) {
        const std::string plain = tmp_.write(name, text);
        EXPECT_EQ(0, testutil::run("bgzip -f " + plain + " && tabix -p vcf " + plain + ".gz"));
        return plain + ".gz";
    };
    const std::string a = part("a.vcf", std::string(kVcfHeader) + vcfLine("c1", 10) + vcfLine("c1", 20));
    const std::string b = part("b.vcf", std::string(kVcfHeader) + vcfLine("c2", 5));
    // The second part cut short inside its data (index kept).
    const std::string cut = path("cut.vcf.gz");
    ASSERT_EQ(0, testutil::run("head -c $(( $(stat -c %s " + b + ") - 40 )) " + b + " > " + cut + " && cp " + b +
                               ".tbi " + cut + ".tbi"));

    auto merge = [&](const std::string& out, const std::vector<std::string>& parts, bool& opened) {
        opened = false;
        mergeVcfParts("Merger", parts, [&]() {
            opened = true;
            GenomeIndex::Param param;
            param.format = "vcf";
            auto w = std::make_unique<VCFWriter>("Merger", param);
            w->open(out);
            return w;
        });
    };

    bool opened = false;
    const std::string good = path("good.vcf.gz");
    merge(good, {a, b}, opened);
    EXPECT_TRUE(opened);
    ASSERT_TRUE(fileExists(good + ".tbi"));
    const std::vector<std::string> body = testutil::lines(testutil::output("gzip -dc " + good + " | grep -v '^#'"));
    EXPECT_EQ((std::vector<std::string>{"c1\t10\t.\tA\tC\t50\tPASS\t.", "c1\t20\t.\tA\tC\t50\tPASS\t.",
                                        "c2\t5\t.\tA\tC\t50\tPASS\t."}),
              body);

    struct Case {
        const char* what;
        std::vector<std::string> parts;
        const char* names; // the part the message names
    } cases[] = {
        {"parts out of genome order", {b, a}, "a.vcf"},
        {"a part cut short", {a, cut}, "cut.vcf"},
        {"a missing part", {a, path("absent.vcf.gz")}, "absent.vcf.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = path("bad.vcf.gz");
        try {
            merge(out, c.parts, opened);
            ADD_FAILURE() << "merged";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
        EXPECT_FALSE(opened);
        EXPECT_FALSE(fileExists(out));
    }
}

// The parts of a sharded run record their shards in the command line of
// their header: a part given twice, two that overlap and parts that leave a
// stretch uncovered between them (a part left out) are refused before any
// output, naming the parts or the uncovered ranges; contigs outside all
// parts only draw a warning.
TEST_F(PartMergeTest, ShardsOfThePartsEachOnceWithoutGaps)
{
    const std::string header = "##fileformat=VCFv4.2\n"
                               "##contig=<ID=c1,length=1000>\n"
                               "##contig=<ID=c2,length=1000>\n"
                               "##contig=<ID=c3,length=500>\n";
    auto part = [&](const std::string& name, const std::string& shards, const std::string& records) {
        return tmp_.write(name, header +
                                    "##RavelithCommandLine.Merger=<ID=Merger,Version=\"x\",Date=\"d\","
                                    "CommandLine=\"driver -r ref.fa -i in.bam " +
                                    shards + " --algo Merger --emit_mode \\\"all\\\" out.vcf\">\n" +
                                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + records);
    };
    const std::string a = part("a.vcf", "--shard c1:1-400", vcfLine("c1", 10));
    const std::string b = part("b.vcf", "--shard c1:401-", ""); // a shard without calls
    const std::string c = part("c.vcf", "--shard=c2 --shard c3", vcfLine("c2", 5));
    const std::string cShort = part("c_short.vcf", "--shard=c2 --shard c3:1-200", vcfLine("c2", 5));
    const std::string over = part("over.vcf", "--shard c1:301-", vcfLine("c1", 900));
    const std::string bCopy = path("b_copy.vcf");
    testutil::writeFile(bCopy, slurp(b));
    const std::string bLink = path("b_link.vcf");
    ASSERT_EQ(0, symlink(b.c_str(), bLink.c_str()));

    // The checks passed once the output's writer is asked for.
    struct Checked {};
    bool opened = false;
    auto merge = [&](const std::vector<std::string>& parts) {
        opened = false;
        try {
            mergeVcfParts("Merger", parts, [&]() -> std::unique_ptr<VCFWriter> {
                opened = true;
                throw Checked{};
            });
        } catch (const Checked&) {}
    };
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        std::string says; // empty: merged
    } cases[] = {
        {"every shard once", {a, b, c}, ""},
        {"a part left out", {a, c}, "Merger: The partial files leave c1:401-1000 uncovered: a part is missing"},
        {"the last contig's end left out", {a, b, cShort}, "leave c3:201-500 uncovered"},
        {"one file twice", {a, b, b, c}, "Partial files " + b + " and " + b + " are one file"},
        {"one file under two names", {a, b, bLink, c}, "Partial files " + b + " and " + bLink + " are one file"},
        {"a copy of a part", {a, b, bCopy, c}, "Partial files " + b + " and " + bCopy + " cover the same shards"},
        {"parts out of shard order (one without records)",
         {b, a, c},
         "Partial file " + a + " covers c1:1-1, before the shards of " + b},
        {"overlapping shards", {a, over, c}, "Partial files " + a + " and " + over + " overlap: both cover c1:301-400"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing::internal::CaptureStderr();
        try {
            merge(k.parts);
            EXPECT_TRUE(opened);
            EXPECT_EQ("", k.says) << "merged";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
            EXPECT_FALSE(k.says.empty()) << e.what();
            EXPECT_FALSE(opened);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (k.says.empty()) {
            EXPECT_EQ(std::string::npos, err.find("Warning")) << err;
        }
    }
    // Whole contigs outside all parts: a run over part of the genome.
    testing::internal::CaptureStderr();
    merge({a, b});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened);
    EXPECT_NE(err.find("Warning: Merger: the partial files cover no part of c2, c3"), std::string::npos) << err;
}

// Text parts: the header lines are kept from the first part only; a part
// that cannot be read leaves no output, and an earlier file of that name as
// it was.
TEST_F(PartMergeTest, TextPartsConcatenatedOnceWhole)
{
    const std::string a = tmp_.write("a.txt", "#h1\n#h2\nrow1\nrow2\n");
    const std::string b = tmp_.write("b.txt", "#h1\n#h2\nrow3\n");
    const std::string out = path("out.txt");
    mergeTextParts("Merger", out, {a, b}, 2);
    EXPECT_EQ("#h1\n#h2\nrow1\nrow2\nrow3\n", slurp(out));

    testutil::writeFile(out, "earlier\n");
    try {
        mergeTextParts("Merger", out, {a, path("absent.txt")}, 2);
        ADD_FAILURE() << "merged";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Merger: Failed to open file " + path("absent.txt")), std::string::npos)
            << e.what();
    }
    EXPECT_EQ("earlier\n", slurp(out));
}

// Summed parts: the first part the algo cannot use is named, and the parts
// after it are not read.
TEST_F(PartMergeTest, SummedPartsStopAtTheFirstUnusable)
{
    std::vector<std::string> seen;
    try {
        addParts("Merger", {"p1", "p2", "p3"}, [&](const std::string& p) {
            seen.push_back(p);
            return p != "p2";
        });
        ADD_FAILURE() << "merged";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ("Error: Merger: Failed to merge partial file p2", e.what());
    }
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), seen);
}

// Appended to a file descriptor: whole and in order after what the output
// holds, whether the kernel copies (a regular file) or the bytes pass through
// the process (a pipe); a device that refuses them fails naming the output,
// and the piece stays.
TEST_F(PartMergeTest, PieceAppendedToADescriptor)
{
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + "\n";
    // A regular file.
    const std::string out = path("out.txt");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::write(fd, "head\n", 5));
    appendPartFile("Merger", tmp_.write("a.tmp", big), fd, out);
    appendPartFile("Merger", tmp_.write("b.tmp", "tail\n"), fd, out);
    ::close(fd);
    EXPECT_EQ("head\n" + big + "tail\n", slurp(out));
    EXPECT_FALSE(fileExists(path("a.tmp")));
    // A pipe, read by this process meanwhile.
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    appendPartFile("Merger", tmp_.write("c.tmp", big), p[1], "pipe");
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(big, got);
    // A device that refuses every byte.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const std::string kept = tmp_.write("d.tmp", big);
    try {
        appendPartFile("Merger", kept, full, "/dev/full");
        ADD_FAILURE() << "appended";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Merger: Failed to write to file /dev/full"), std::string::npos)
            << e.what();
    }
    ::close(full);
    EXPECT_EQ(big, slurp(kept));
}

// A piece file finished hands over its path with every byte; one given up
// or dropped unfinished is removed; one whose writes failed is refused when
// it is finished, naming it, and removed.
TEST_F(PartMergeTest, PieceFileFinishedOrRemoved)
{
    {
        PieceFile piece("Writer", path("done.tmp"));
        std::fputs("line\n", piece.stream());
        EXPECT_EQ(path("done.tmp"), piece.finish());
    }
    EXPECT_EQ("line\n", slurp(path("done.tmp")));
    {
        PieceFile dropped("Writer", path("dropped.tmp"));
        std::fputs("line\n", dropped.stream());
        PieceFile moved = std::move(dropped);
        EXPECT_FALSE(dropped);
        EXPECT_TRUE(moved);
    }
    EXPECT_FALSE(fileExists(path("dropped.tmp")));
    try {
        PieceFile("Writer", path("nodir/x.tmp"));
        ADD_FAILURE() << "opened";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Writer: Failed to open temp file " + path("nodir/x.tmp")),
                  std::string::npos)
            << e.what();
    }
    // A full device made in the test's folder stands for a full disk.
    const std::string full = path("full.tmp");
    if (::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod not permitted";
    PieceFile failing("Writer", full);
    std::fputs("line\n", failing.stream());
    try {
        failing.finish();
        ADD_FAILURE() << "finished";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Writer: Failed to write temp file " + full), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fileExists(full));
}

// A piece file is appended whole and removed; a failed write names the
// output, a missing piece names the piece, and neither removes the piece.
TEST_F(PartMergeTest, PieceAppendNamesTheFailingSide)
{
    std::string big(200000, 'x');
    const std::string piece = tmp_.write("piece.tmp", big);
    const std::string out = path("out.txt");
    FILE* f = std::fopen(out.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("head\n", f);
    appendPartFile("Merger", piece, f, out);
    std::fclose(f);
    EXPECT_EQ("head\n" + big, slurp(out));
    EXPECT_FALSE(fileExists(piece));

    FILE* o = std::fopen(out.c_str(), "w");
    ASSERT_NE(nullptr, o);
    try {
        appendPartFile("Merger", path("gone.tmp"), o, out);
        ADD_FAILURE() << "appended";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Merger: Failed to open temp file " + path("gone.tmp")), std::string::npos)
            << e.what();
    }
    std::fclose(o);

    FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    setvbuf(full, nullptr, _IONBF, 0);
    const std::string again = tmp_.write("again.tmp", big);
    try {
        appendPartFile("Merger", again, full, "/dev/full");
        ADD_FAILURE() << "appended";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Merger: Failed to write to file /dev/full"), std::string::npos)
            << e.what();
    }
    std::fclose(full);
    EXPECT_TRUE(fileExists(again));
}

} // namespace
