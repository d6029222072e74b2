// Output read header: the @PG chain merged over inputs with unique IDs and
// the writing program's records, invalid input chains, and the header text
// and raw header that the writers take (read back by samtools and Picard).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"
#include "readdata/output_read_header.h"
#include "readdata/read_header.h"

#include "support/test_util.h"

using namespace testutil;

namespace {

// Tests for OutputReadHeader, which builds the header of an output file from a ReadHeader merged
// over BAM inputs. Each test writes header-only inputs through Inputs, then calls addProgram or
// mergePrograms and checks programLines, chainEnds, programIds, the header text or the raw header
// from toBamHeader. Every input starts with kBase, so the inputs share the same @HD and @SQ lines
// and differ in their @RG and @PG lines.
const char* const kBase = "@HD\tVN:1.6\tSO:coordinate\n"
                          "@SQ\tSN:chr1\tLN:1000\tM5:0123456789abcdef0123456789abcdef\tUR:file:/ref.fa\n"
                          "@SQ\tSN:chr2\tLN:500\n";

// Header-only BAM inputs, each with the base lines, its own read group and
// the given @PG lines; the merged header is built over them.
class Inputs {
public:
    // Input i is written as in<i>.bam in tmp with read group rg<i> and sample s<i>; its handle
    // stays open in readers, and raw holds the same handles unowned for the ReadHeader built at
    // the end.
    Inputs(const TempDir& tmp, const std::vector<std::vector<std::string>>& programs)
    {
        for (size_t i = 0; i < programs.size(); ++i) {
            std::string text = kBase;
            text += "@RG\tID:rg" + std::to_string(i) + "\tSM:s" + std::to_string(i) + "\tPL:ILLUMINA\n";
            for (const std::string& pg : programs[i]) text += pg + "\n";
            std::string path = tmp / ("in" + std::to_string(i) + ".bam");
            writeHeaderOnly(path, text);
            readers.emplace_back(openBAMHandle(path.c_str(), nullptr, false));
            raw.push_back(readers.back().get());
        }
        header.reset(new ReadHeader(raw, nullptr, 1));
    }
    static void writeHeaderOnly(const std::string& path, const std::string& text)
    {
        // h only borrows the local name and length arrays and the string's buffer, so it is valid
        // only inside this function.
        bam1_header_t h{};
        const char* names[] = {"chr1", "chr2"};
        uint32_t lens[] = {1000, 500};
        h.n_targets = 2;
        h.target_name = const_cast<char**>(names);
        h.target_len = lens;
        h.text = const_cast<char*>(text.c_str());
        h.l_text = uint32_t(text.size());
        BAMImpl w(path.c_str());
        ASSERT_EQ(w.open("w"), 0);
        w.setHeader(&h);
        ASSERT_EQ(w.writeHeader(), 0);
        // Detached before close, so the writer holds no pointer to h after this function returns.
        w.setHeader(nullptr);
        ASSERT_EQ(w.close(), 0);
    }
    std::vector<std::unique_ptr<BAMHandle>> readers;
    std::vector<BAMHandle*> raw;
    std::unique_ptr<ReadHeader> header;
};

std::vector<std::string> programsOf(const OutputReadHeader& h) { return h.programLines; }

// Only records added by addProgram end with this suffix; lines copied from the inputs keep their
// own fields.
const std::string kVN = std::string("\tVN:") + OutputReadHeader::kVersion;

// Identical chains in both inputs merge to one chain, so exactly one record is added, hung from
// its end: markdup.
TEST(OutputReadHeader, SameChainInTwoInputsGetsOneRecordAdded)
{
    TempDir tmp;
    std::vector<std::string> chain = {"@PG\tID:bwa\tPN:bwa\tVN:0.7", "@PG\tID:markdup\tPN:markdup\tPP:bwa"};
    Inputs in(tmp, {chain, chain});
    OutputReadHeader out(in.header.get());
    out.addProgram("ravelith-ReadWriter", "driver -i a.bam --algo ReadWriter o.bam", "");
    EXPECT_EQ(programsOf(out),
              (std::vector<std::string>{
                  "@PG\tID:bwa\tPN:bwa\tVN:0.7", "@PG\tID:markdup\tPN:markdup\tPP:bwa",
                  "@PG\tID:ravelith-ReadWriter\tCL:driver -i a.bam --algo ReadWriter o.bam\tPN:ravelith-ReadWriter"
                  "\tPP:markdup" +
                      kVN}));
    EXPECT_EQ(out.chainEnds, (std::set<std::string>{"markdup"}));
    // A second program hangs from the same chain end.
    out.addProgram("ravelith-Other", "cmd2", "other");
    EXPECT_EQ(out.programLines.back(), "@PG\tID:ravelith-Other\tCL:cmd2\tPN:other\tPP:markdup" + kVN);
}

// Same ID but different CL: the second input's bwa becomes bwa_1, and each of the two chain ends
// gets its own added record, the second also suffixed _1.
TEST(OutputReadHeader, ProgramsDifferingInCommandLineStayApart)
{
    TempDir tmp;
    Inputs in(tmp, {{"@PG\tID:bwa\tPN:bwa\tCL:bwa mem a"}, {"@PG\tID:bwa\tPN:bwa\tCL:bwa mem b"}});
    OutputReadHeader out(in.header.get());
    out.addProgram("ravelith-ReadWriter", "cmd", "");
    EXPECT_EQ(programsOf(out), (std::vector<std::string>{
                                   "@PG\tID:bwa\tCL:bwa mem a\tPN:bwa",
                                   "@PG\tID:bwa_1\tCL:bwa mem b\tPN:bwa",
                                   "@PG\tID:ravelith-ReadWriter\tCL:cmd\tPN:ravelith-ReadWriter\tPP:bwa" + kVN,
                                   "@PG\tID:ravelith-ReadWriter_1\tCL:cmd\tPN:ravelith-ReadWriter\tPP:bwa_1" + kVN,
                               }));
}

// With inputs {a,b} then {a}, only B is a chain end; with the order reversed, both A and B are.
// The result depends on the order the inputs are seen.
TEST(OutputReadHeader, ChainEndsFollowTheGroupKey)
{
    TempDir tmp;
    const std::string a = "@PG\tID:A\tPN:a", b = "@PG\tID:B\tPN:b\tPP:A";
    {
        Inputs in(tmp, {{a, b}, {a}});
        OutputReadHeader out(in.header.get());
        out.mergePrograms();
        EXPECT_EQ(out.chainEnds, (std::set<std::string>{"B"}));
        EXPECT_EQ(out.programIds, (std::set<std::string>{"A", "B"}));
    }
    {
        Inputs in(tmp, {{a}, {a, b}});
        OutputReadHeader out(in.header.get());
        out.mergePrograms();
        EXPECT_EQ(out.chainEnds, (std::set<std::string>{"A", "B"}));
    }
}

// tool is already an input ID, and x and y are both chain ends, so the two added records take
// tool_1 and tool_2 from one counter.
TEST(OutputReadHeader, AddedIdsShareOneCounter)
{
    TempDir tmp;
    Inputs in(tmp, {{"@PG\tID:tool\tPN:p0", "@PG\tID:x\tPN:px\tPP:tool", "@PG\tID:y\tPN:py\tPP:tool"}});
    OutputReadHeader out(in.header.get());
    out.addProgram("tool", "cmd", "");
    ASSERT_EQ(out.programLines.size(), 5u);
    EXPECT_EQ(out.programLines[3], "@PG\tID:tool_1\tCL:cmd\tPN:tool\tPP:x" + kVN);
    EXPECT_EQ(out.programLines[4], "@PG\tID:tool_2\tCL:cmd\tPN:tool\tPP:y" + kVN);
}

// Inputs without @PG lines give no chain end, so addProgram adds nothing.
TEST(OutputReadHeader, NoInputProgramNoRecord)
{
    TempDir tmp;
    Inputs in(tmp, {{}, {}});
    OutputReadHeader out(in.header.get());
    out.addProgram("ravelith-ReadWriter", "cmd", "");
    EXPECT_TRUE(out.programLines.empty());
    EXPECT_EQ(out.headerText().find("@PG"), std::string::npos);
}

// Each bad chain goes in the second input, so the error names in1.bam; reaching ADD_FAILURE means
// nothing threw.
TEST(OutputReadHeader, InvalidInputChainsAreRefused)
{
    TempDir tmp;
    struct Case {
        std::vector<std::string> lines;
        std::string message; // after "Error: BAM file <path> "
    } cases[] = {
        {{"@PG\tID:a\tPP:b", "@PG\tID:b\tPP:a"}, "has \"@PG\" lines that contain 'PP' attributes that create a cycle"},
        {{"@PG\tID:a\tPP:zz"}, "has \"@PG\" line that has invalid 'PP' zz"},
        {{"@PG\tPN:noid"}, "has \"@PG\" line that doesn't contain 'ID'"},
        {{"@PG\tID:a\tPN:1", "@PG\tID:a\tPN:2"}, "has duplicated \"@PG\" lines for 'ID' a"},
    };
    for (const Case& c : cases) {
        Inputs in(tmp, {{"@PG\tID:fine\tPN:fine"}, c.lines});
        OutputReadHeader out(in.header.get());
        try {
            out.addProgram("x", "cmd", "");
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: BAM file " + (tmp / "in1.bam") + " " + c.message);
        }
    }
}

// Although the inputs carry VN:1.6, the expected text has VN:1.5 on @HD. Lines come in the order
// @HD, @SQ, @RG, @PG, with the added record last.
TEST(OutputReadHeader, HeaderTextAndRawHeader)
{
    TempDir tmp;
    Inputs in(tmp, {{"@PG\tID:bwa\tPN:bwa"}});
    OutputReadHeader out(in.header.get());
    out.addProgram("ravelith-ReadWriter", "cmd", "");
    const std::string expected = "@HD\tVN:1.5\tSO:coordinate\n"
                                 "@SQ\tSN:chr1\tLN:1000\tM5:0123456789abcdef0123456789abcdef\tUR:file:/ref.fa\n"
                                 "@SQ\tSN:chr2\tLN:500\n"
                                 "@RG\tID:rg0\tSM:s0\tPL:ILLUMINA\n"
                                 "@PG\tID:bwa\tPN:bwa\n"
                                 "@PG\tID:ravelith-ReadWriter\tCL:cmd\tPN:ravelith-ReadWriter\tPP:bwa" +
                                 kVN + "\n";
    EXPECT_EQ(out.headerText(), expected);
    // The returned header is released at the end with bam1_header_destroy and then free.
    bam1_header_t* h = out.toBamHeader();
    ASSERT_EQ(h->n_targets, 2);
    EXPECT_STREQ(h->target_name[1], "chr2");
    EXPECT_EQ(h->target_len[0], 1000u);
    EXPECT_EQ(std::string(h->text, h->l_text), expected);

    // Overrides replace the merged lines; the output reads back unchanged.
    OutputReadHeader custom(in.header.get());
    custom.hdLine = "@HD\tVN:1.6\tSO:coordinate";
    // The third Contig field is written as LN, here 77.
    custom.contigs = {Contig{"chrX", 0, 77}};
    custom.readGroupLines = {"@RG\tID:new\tSM:n"};
    custom.commentLines = {"@CO\tnote"};
    bam1_header_t* ch = custom.toBamHeader();
    EXPECT_EQ(std::string(ch->text), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrX\tLN:77\n@RG\tID:new\tSM:n\n@CO\tnote\n");
    // h, not ch, is written, so the file read back must match expected.
    std::unique_ptr<ParallelReadWriter> w(createParallelReadWriter(tmp / "out.bam", nullptr, {}, "bam"));
    w->open(h);
    w->finish();
    std::string back;
    // --no-PG stops samtools from adding its own @PG line to what it prints.
    ASSERT_EQ(run("samtools view --no-PG -H '" + (tmp / "out.bam") + "'", &back), 0);
    EXPECT_EQ(back, expected);
    // Picard validation runs only when PicardCommandLine is on the PATH.
    if (run("command -v PicardCommandLine >/dev/null 2>&1") == 0) {
        std::string text;
        run("PicardCommandLine ValidateSamFile -I '" + (tmp / "out.bam") + "' -MODE SUMMARY 2>&1", &text);
        EXPECT_NE(text.find("No errors found"), std::string::npos) << text;
    }
    for (bam1_header_t* x : {h, ch}) {
        bam1_header_destroy(x);
        free(x);
    }
}

// Without a merged header, headerText still writes @HD VN:1.5 and makes program IDs unique, here
// with '-' suffixes rather than '_'.
TEST(OutputReadHeader, ProgramLinesWithoutMergeAreMadeUnique)
{
    OutputReadHeader out(nullptr);
    out.programLines = {"@PG\tID:a\tPN:x", "@PG\tID:a\tPN:y", "@PG\tID:a-1\tPN:z", "@PG\tPN:noid", "@PG\tID:a\tPN:w"};
    // The line without an ID is dropped; the duplicates of a are renamed a-1-1 and a-2, and z,
    // which keeps its own ID a-1, comes last.
    EXPECT_EQ(out.headerText(), "@HD\tVN:1.5\tSO:coordinate\n"
                                "@PG\tID:a\tPN:x\n"
                                "@PG\tID:a-1-1\tPN:y\n"
                                "@PG\tID:a-2\tPN:w\n"
                                "@PG\tID:a-1\tPN:z\n");
    out.programLines = {"@PG\tID:only\tPN:one"};
    EXPECT_EQ(out.headerText(), "@HD\tVN:1.5\tSO:coordinate\n@PG\tID:only\tPN:one\n");
}

} // namespace
