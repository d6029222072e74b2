/*
 * Checks writeHetSites and readTumorPileup on tab-separated files of contig, position and two
 * counts; the files hold 1-based positions while a HetSite holds 0-based ones. Writing sites and
 * reading them back returns the same sites, with or without a header. The reader skips header
 * lines, comments and carriage returns, and an ill-formed file raises an error naming its line and
 * fault.
 */
#include "algo/cnv/het_site.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/input_error.h"
#include "support/test_util.h"

namespace {

class HetSiteTest : public testutil::TempDirTest {
protected:
    // Writes the text to sites.het in the temporary directory and parses that file.
    std::vector<HetSite> read(const std::string& text) { return readTumorPileup(tmp_.write("sites.het", text)); }
    // The message of the error reading text throws ("" when none).
    std::string error(const std::string& text)
    {
        // Returns "" when parsing succeeds, so a case without an error fails its find.
        try {
            read(text);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    }
};

} // namespace

TEST_F(HetSiteTest, ReadsSitesAsWritten)
{
    // Positions up to 4294967294 and counts up to 2147483647 survive, written as 1-based
    // 4294967295 and 2147483647; one more of either is refused in MalformedFilesAreRefused.
    const std::vector<HetSite> sites = {{"chr1", 99, 7, 5}, {"chr1", 4294967294u, 0, 12}, {"chr2", 0, 2147483647, 0}};
    const std::string file = path("out.het");
    for (bool header : {true, false}) {
        // The same file is rewritten for each header setting, and the sites read back must match
        // either way.
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(writeHetSites(f, sites, header));
        std::fclose(f);
        EXPECT_EQ(readTumorPileup(file), sites) << header;
    }
    // The file left is the last one, written without a header; each position is one above its
    // HetSite's.
    EXPECT_EQ(testutil::slurp(file), "chr1\t100\t7\t5\nchr1\t4294967295\t0\t12\nchr2\t1\t2147483647\t0\n");
}

TEST_F(HetSiteTest, LinesTheReaderTakesOrSkips)
{
    const struct {
        std::string text;
        std::vector<HetSite> sites;
    } cases[] = {
        {"CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", {}},
        {"", {}},
        {"chr1\t100\t7\t5\n", {{"chr1", 99, 7, 5}}},
        // A fifth field is ignored; a last line without its newline counts.
        {"chr1\t100\t7\t5\textra\nchr1\t200\t1\t2", {{"chr1", 99, 7, 5}, {"chr1", 199, 1, 2}}},
        // Comments and a second header line anywhere are skipped.
        {"# made by hand\nchr1\t5\t1\t1\nCONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n#x\nchr1\t6\t2\t2\n",
         {{"chr1", 4, 1, 1}, {"chr1", 5, 2, 2}}},
        // Carriage returns before the newlines.
        {"CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\r\nchr1\t100\t7\t5\r\n", {{"chr1", 99, 7, 5}}},
        // Numbers are decimal: a leading zero is not octal.
        {"chr1\t010\t08\t09\n", {{"chr1", 9, 8, 9}}},
        // A contig whose name starts with the header's first word is a site.
        {"CONTIG_7\t3\t4\t5\n", {{"CONTIG_7", 2, 4, 5}}},
        // Long lines stay whole.
        {std::string(1500, 'c') + "\t3\t4\t5\n", {{std::string(1500, 'c'), 2, 4, 5}}},
    };
    // Each text must parse into exactly the listed sites, none for a header alone or an empty
    // file.
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.sites) << c.text;
}

TEST_F(HetSiteTest, MalformedFilesAreRefused)
{
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"chr1\t100\t7\n", "line 1: fewer than four"},
        {"chr1\t100\t7\t5\n\nchr1\t101\t7\t5\n", "line 2: fewer than four"},
        {"chr1\t0\t7\t5\n", "position \"0\""},
        {"chr1\t-5\t7\t5\n", "position \"-5\""},
        {"chr1\t0x10\t7\t5\n", "position \"0x10\""},
        {"chr1\t4294967296\t7\t5\n", "position \"4294967296\""},
        {"chr1\t 5\t7\t5\n", "position \" 5\""},
        {"chr1\t5\tseven\t5\n", "REF_COUNT \"seven\""},
        {"chr1\t5\t7\t-1\n", "ALT_COUNT \"-1\""},
        {"chr1\t5\t7\t2147483648\n", "ALT_COUNT"},
        {"\t5\t7\t1\n", "empty contig"},
        {"chr1\t5\t1\t1\nchr2\t5\t1\t1\nchr1\t9\t1\t1\n", "line 3: the sites of contig chr1 are not together"},
        {"chr1\t5\t1\t1\nchr1\t5\t1\t1\n", "line 2: position 5 does not follow"},
        {"chr1\t9\t1\t1\nchr1\t5\t1\t1\n", "line 2: position 5 does not follow"},
    };
    // Every refusal carries the shared message plus a reason: positions must be positive decimals
    // without spaces or prefixes, counts non-negative and below 2147483648, contigs non-empty, and
    // a contig's sites together and strictly increasing.
    for (const auto& c : cases) {
        const std::string msg = error(c.text);
        EXPECT_NE(msg.find("Ill-formed tumor pileup file."), std::string::npos) << c.text << " -> " << msg;
        EXPECT_NE(msg.find(c.why), std::string::npos) << c.text << " -> " << msg;
    }
    // A missing file is an InputError with its own message rather than the ill-formed one.
    try {
        readTumorPileup(path("absent.het"));
        ADD_FAILURE() << "no error for a missing file";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open tumor pileup file."), std::string::npos);
    }
}
