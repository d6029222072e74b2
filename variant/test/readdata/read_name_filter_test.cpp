// The read-name filter: include and exclude lists inline, in text files and
// in LMDB files, duplicate marking, groups, option errors, clones.
#include "readdata/read_name_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/lmdb_string_set.h"
#include "readdata/read.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

// Using the class links its file, and with it its registration, into this test.
const ReadNameFilter linkNameFilter("ReadNameFilter");

// Stderr is captured around creation so a refusal's text can be returned through err. The returned
// pointer is null when the options are refused.
std::unique_ptr<ReadFilter> create(const std::string& params, std::string* err = nullptr)
{
    testing::internal::CaptureStderr();
    // The registry entry is looked up by the filter's name, and its create receives that name and
    // the option string.
    ReadFilter* f = readFilterRegistry().at("ReadNameFilter")->create("ReadNameFilter", params.c_str());
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return std::unique_ptr<ReadFilter>(f);
}

class ReadNameFilterTest : public TempDirTest {
protected:
    ReadNameFilterTest()
    {
        // R1 differs from r1 only in case, so the expected strings also show that names are
        // compared case-sensitively.
        for (const char* n : {"r1", "r2", "r3", "R1"}) {
            bam1_t* b = bam1_init();
            // A single cigar word: length 10 shifted left by 4, with operation code 0 for M.
            const uint32_t cigar = 10u << 4;
            if (bam1_build(b, n, int(std::strlen(n)), 0x41, 0, 100, 110, 60, 1, &cigar, 0, 200, 110, 10, "ACGTACGTAC",
                           reinterpret_cast<const uint8_t*>("IIIIIIIIII"), 0, nullptr) != 0)
                std::abort();
            // b is destroyed right after this line, so each read must keep what it needs without
            // it.
            reads.emplace_back(new BAMRead(b, nullptr, false));
            bam1_destroy(b);
        }
    }
    // '1' for each read kept as it is, 'd' for a marked copy, '0' for a drop.
    std::string run(ReadFilter& f)
    {
        std::string out;
        for (auto& r : reads) {
            // filter returns the same pointer to keep a read and null to drop it. Any other
            // pointer is a new marked copy, which the caller owns and deletes here.
            Read* got = f.filter(r.get());
            if (got == nullptr) {
                out += '0';
            } else if (got == r.get()) {
                out += '1';
            } else {
                std::unique_ptr<Read> owned(got);
                EXPECT_STREQ(got->name, r->name);
                // The marked copy equals the original except for the duplicate bit 0x400 in its
                // flag.
                EXPECT_EQ(got->flag, r->flag | 0x400);
                EXPECT_EQ(got->pos, r->pos);
                EXPECT_EQ(got->len, r->len);
                EXPECT_EQ(std::string(got->bases(), size_t(got->len)), std::string(r->bases(), size_t(r->len)));
                out += 'd';
            }
        }
        return out;
    }
    std::vector<std::unique_ptr<BAMRead>> reads;
};

TEST_F(ReadNameFilterTest, ListsSelectReadsByName)
{
    // The comment line and the blank line are skipped and the spaces around r2 are trimmed, so the
    // file lists r2 and r3; case "0110" confirms this.
    const std::string txt = tmp_.write("names.txt", "# names\n r2  \n\nr3\n");
    const std::string db = path("names.db");
    {
        // The set is written and closed at the end of this scope, before any filter opens it.
        StringMdbSet w(db, "w");
        w.add("r3");
        w.add("R1");
    }
    struct Case {
        std::string params;
        std::string kept; // for r1, r2, r3, R1
    } cases[] = {
        {"read_name=r1|r2", "1100"},
        {"read_name=r1,exclude=true", "0111"},
        {"read_name=r1,exclude=true,mark_dup", "d111"},
        {"read_name=r1,exclude=true,mark_dup=TRUE", "d111"},
        {"read_name=r1,exclude=true,mark_dup=false", "0111"},
        {"read_name=r1;read_name=r2,exclude=true", "1000"},
        // Excluded wins over included.
        {"read_name=r1|r2;read_name=r2,include=false", "1000"},
        {"read_name=r1,exclude=false", "1000"},
        {"read_name=r1,include=true,exclude=true", "1000"},
        {"read_name_file=" + txt, "0110"},
        {"read_name_file=" + db, "0011"},
        {"read_name_file=" + txt + "|" + db + ",exclude=true", "1000"},
        {"read_name_file=" + db + ",exclude=true,mark_dup;read_name=r3|R1|r2", "01dd"},
        {"", "1111"},
    };
    // '|' separates names, ',' adds options to a list, and ';' starts another list. For example,
    // the last file case excludes r3 and R1 with mark_dup and includes r3, R1 and r2, giving
    // "01dd": r1 is in no include list and is dropped, r2 is kept, and r3 and R1 are both included
    // and excluded, so they come back as marked copies.
    for (const Case& c : cases) {
        std::string err;
        auto f = create(c.params, &err);
        ASSERT_NE(f, nullptr) << c.params << ": " << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(run(*f), c.kept) << c.params;
        // Worker clones share the sets and decide the same; deleting a clone
        // leaves the sets to the set-up instance.
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        EXPECT_EQ(run(*clone), c.kept) << c.params;
        clone.reset();
        EXPECT_EQ(run(*f), c.kept) << c.params;
    }
    // A null option string: no lists, every read passes.
    std::unique_ptr<ReadFilter> bare(readFilterRegistry().at("ReadNameFilter")->create("ReadNameFilter", nullptr));
    EXPECT_EQ(run(*bare), "1111");
}

TEST_F(ReadNameFilterTest, BadOptionsAreReportedAndMakeNoFilter)
{
    // The missing file is named twice but only one message is expected, so creation stops at the
    // first failure.
    const std::string missing = path("missing.txt");
    // The explicit length 8 keeps the NUL byte that sits inside the second line.
    const std::string binary = tmp_.write("binary.txt", std::string("r1\nr\0x2\n", 8));
    // The second line of 70000 characters exceeds the 65534-byte line limit quoted in the message.
    const std::string endless = tmp_.write("endless.txt", "r1\n" + std::string(70000, 'n'));
    struct Case {
        std::string params;
        std::string message;
    } cases[] = {
        {"read_name=r1,include=maybe", "Error: ReadNameFilter: Invalid include value maybe\n"},
        {"read_name=r1,mark_dup=perhaps", "Error: ReadNameFilter: Invalid mark_dup value perhaps\n"},
        {"read_name=", "Error: ReadNameFilter: Empty read_name param\n"},
        {"read_name_file=", "Error: ReadNameFilter: Empty read_name_file param\n"},
        {"names=r1", "Error: ReadNameFilter: Unknown option names\n"},
        {"read_name_file=" + missing + "|" + missing,
         "Error: ReadNameFilter: Failed to open file " + missing + ", No such file or directory\n"},
        // Files that are no lists of names end at their first bad line.
        {"read_name_file=" + binary,
         "Error: ReadNameFilter: Failed to read file " + binary + ", line 2 holds a NUL byte (not a list of names)\n"},
        {"read_name_file=" + endless,
         "Error: ReadNameFilter: Failed to read file " + endless + ", line 2 is longer than 65534 bytes\n"},
        {"read_name_file=/dev/zero",
         "Error: ReadNameFilter: Failed to read file /dev/zero, line 1 is longer than 65534 bytes\n"},
        {"read_name_file=" + path(""),
         "Error: ReadNameFilter: Failed to read file " + path("") + ", read error after line 0: Is a directory\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        auto f = create(c.params, &err);
        // A refused option yields no filter and exactly the one message.
        EXPECT_EQ(f, nullptr) << c.params;
        EXPECT_EQ(err, c.message) << c.params;
    }
    // A list database that cannot be opened throws out of the creation.
    try {
        // Unlike the text-file errors, a name list database that cannot be opened throws a
        // RuntimeError rather than printing and returning null.
        readFilterRegistry()
            .at("ReadNameFilter")
            ->create("ReadNameFilter", ("read_name=r1;read_name_file=" + path("none.db")).c_str());
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open the LMDB name list " + path("none.db")), std::string::npos)
            << e.what();
    }
}

} // namespace
