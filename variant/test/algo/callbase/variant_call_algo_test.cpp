// The caller base without a traversal: annotation selection, GQ bands, the
// split configuration and split outputs, model files, dbSNP matching and
// the folding of reference positions into GQ-banded blocks.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/callbase/annotator.h"
#include "algo/frame/model_file.h"
#include "algo/frame/option_set.h"
#include "algo/callbase/test_annotators.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/error.h"
#include "base/text_util.h"
#include "support/test_util.h"

namespace {

// Concrete subclass whose createEngine returns nullptr, so the tests can call the base class's
// option, header and file handling directly and never start a traversal.
struct Caller : VariantCallAlgo {
    Caller(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv) {}
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext&, int) override { return nullptr; }
};

// An engine that keeps its records in memory.
struct Engine : VariantCallAlgo::Engine {
    Engine(const AlgoContext& c, VariantCallAlgo* a) : VariantCallAlgo::Engine(c, a) {}
    // Returns `to` unchanged and does no work, so the tests drive addRefConfidence and annotate by
    // hand.
    Locus exec(Locus, Locus to) override { return to; }
    // Turns each record into one comparable line: contig, 1-based position (pos + 1), REF and
    // every ALT joined by colons, then the ID, the first END value, DB and LowQual when present.
    // For example, a record at pos 5 with REF CAGT and ALT C becomes "chr1:6:CAGT:C".
    void writeRecord(const VCFRecord& r) override
    {
        std::string line = r.chrom + ":" + std::to_string(r.pos + 1) + ":" + r.ref.toString();
        for (const Allele& a : r.alt) line += ":" + a.toString();
        if (!r.id.empty()) line += " " + r.id;
        if (r.info.count("END")) line += " END=" + r.info.at("END")[0];
        if (r.info.count("DB")) line += " DB";
        if (r.filter.count("LowQual")) line += " LowQual";
        written.push_back(line);
    }
    // Lines in the order they were written; the tests compare whole vectors, so order matters.
    std::vector<std::string> written;
};

struct Base : ::testing::Test {
    // Runs in the fixture constructor, before any test body builds a Caller or SpecialCaller.
    Base() { linkTestAnnotators(); }
    AlgoContext ctx;
    // argv is a null-terminated vector holding only the program name, passed with argc 1, so each
    // caller starts from its defaults.
    char name[16] = "Caller";
    char* argv[2] = {name, nullptr};
};

// Splits a comma-separated list into the word vector that parseAnnotations takes.
std::vector<std::string> words(const std::string& s) { return splitString(s, ','); }

TEST_F(Base, DefaultAnnotations)
{
    Caller c(ctx, 1, argv);
    // With no arguments the caller enables seventeen INFO annotations and no FORMAT annotations,
    // uses 30 for both call and emit confidence, and has fixed heterozygosity priors.
    EXPECT_EQ(c.infoAnnotations, (std::set<std::string>{"AC", "AF", "AN", "BaseQRankSum", "ClippingRankSum", "DP",
                                                        "ExcessHet", "FS", "InbreedingCoeff", "MLEAC", "MLEAF", "MQ",
                                                        "MQ0", "MQRankSum", "QD", "ReadPosRankSum", "SOR"}));
    EXPECT_TRUE(c.formatAnnotations.empty());
    EXPECT_EQ(c.callConf, 30.0);
    EXPECT_EQ(c.emitConf, 30.0);
    EXPECT_EQ(c.priors.snpHeterozygosity, 0.001);
    EXPECT_EQ(c.priors.indelHeterozygosity, 0.000125);
}

TEST_F(Base, CommandLineHeaderHidesUrlCredentials)
{
    // The context command line carries user info inside a URL; the header must show it masked.
    ctx.commandLine = "driver -i https://user:pw@host/a.bam";
    Caller c(ctx, 1, argv);
    std::string a1 = "--dbsnp", a2 = "https://h/x.vcf.gz?X-Amz-Signature=abc", a3 = "out.vcf";
    char* v[] = {name, a1.data(), a2.data(), a3.data(), nullptr};
    // argv[0] is the caller name; the remaining three words are the caller's own arguments.
    c.setCommandLine(4, v);
    size_t i = 0;
    VCFHeader::Line* l = c.header.findLine("RavelithCommandLine.Caller", "Caller", i);
    ASSERT_NE(l, nullptr);
    std::string all;
    // Joins every attribute with ';' so that one search covers all of them.
    for (const std::string& a : l->attrs) all += a + ";";
    EXPECT_EQ(all.find("pw@"), std::string::npos) << all;
    EXPECT_EQ(all.find("abc"), std::string::npos) << all;
    // The value is the context command line, then "--algo" with the caller's name, then the
    // caller's arguments. URL user info becomes "***@" and a query string after '?' becomes "***".
    EXPECT_NE(all.find("CommandLine=\"driver -i https://***@host/a.bam --algo Caller --dbsnp https://h/x.vcf.gz?***"),
              std::string::npos)
        << all;
}

TEST_F(Base, ParseAnnotations)
{
    Caller c(ctx, 1, argv);
    // "none" first clears the defaults, so only DP remains enabled.
    c.parseAnnotations(words("none,DP"));
    EXPECT_EQ(c.infoAnnotations, std::set<std::string>{"DP"});
    // Disabling a name that has a builder succeeds whether or not enabled.
    c.parseAnnotations(words("!MQ0,,MIN_DP"));
    EXPECT_EQ(c.formatAnnotations, std::set<std::string>{"MIN_DP"});
    // A '!' prefix removes a name; removing the only INFO annotation leaves the INFO set empty.
    c.parseAnnotations(words("!DP"));
    EXPECT_TRUE(c.infoAnnotations.empty());
    // Captured before the call, so every per-name message is collected even though a single
    // exception ends the call.
    testing::internal::CaptureStderr();
    try {
        // Both unknown names are reported, the enabled one and the '!' one alike, before one
        // InvalidArgument is thrown for the whole list.
        c.parseAnnotations(words("Nope1,FS,!Nope2"));
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Caller: unknown annotations"), std::string::npos);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Caller: unknown annotation Nope1\nCaller: unknown annotation Nope2\n");
    // A key served only by another caller's builder cannot be enabled.
    EXPECT_FALSE(c.addAnnotation("XSPEC"));
}

TEST_F(Base, AlgoSpecificBuilderWinsForItsCaller)
{
    // SpecialCaller comes from the test annotators. Unlike Caller, it accepts XSPEC, and its own
    // DP builder replaces the generic one.
    SpecialCaller s(ctx, 1, argv);
    EXPECT_TRUE(s.addAnnotation("XSPEC"));
    // initAnnotators writes the INFO header lines of the chosen builders, so getInfo below reads
    // the description that builder supplied, quotes included.
    s.initAnnotators();
    const char *number, *type, *description;
    ASSERT_TRUE(s.header.getInfo("DP", number, type, description));
    EXPECT_STREQ(description, "\"Special depth\"");
    Caller c(ctx, 1, argv);
    c.initAnnotators();
    ASSERT_TRUE(c.header.getInfo("DP", number, type, description));
    EXPECT_STREQ(description, "\"Combined depth across samples\"");
}

// FS and SOR are served by one annotator, so three enabled names give two annotators.
// initAnnotators also removes header INFO lines for keys that are not enabled.
TEST_F(Base, OneAnnotatorPerFamilyAndStaleHeaderLinesDropped)
{
    Caller c(ctx, 1, argv);
    c.parseAnnotations(words("none,FS,SOR,DP"));
    // A header from an input file carries MQ, which is not enabled.
    c.header.addInfo("MQ", "1", "Float", "\"old\"");
    c.initAnnotators();
    // Asserted so the loop below inspects exactly the two annotators.
    ASSERT_EQ(c.annotators.size(), 2u);
    std::set<std::string> keys;
    for (const std::unique_ptr<Annotator>& a : c.annotators) {
        if (a->infoKeys.count("FS")) {
            EXPECT_EQ(a->infoKeys, (std::set<std::string>{"FS", "SOR"}));
        }
        keys.insert(a->infoKeys.begin(), a->infoKeys.end());
    }
    EXPECT_EQ(keys, (std::set<std::string>{"DP", "FS", "SOR"}));
    const char *number, *type, *description;
    EXPECT_FALSE(c.header.getInfo("MQ", number, type, description));
    EXPECT_TRUE(c.header.getInfo("SOR", number, type, description));
}

// parseGQBands fills ascending band lower bounds ending with INT_MAX, so band i is [b[i], b[i+1]).
// A range lo-hi with optional /step yields lo up to but not including hi: "1-10/3" gives 1, 4, 7.
// A later item may equal the previous range's end but not go below it: "1-3,3" passes, "1-3,2" and
// "1-10,5-20" fail. A range starting at 0, a descending range, step 0, trailing text and an empty
// spec are refused. A null spec gives the single band {INT_MAX}.
TEST(GQBands, Specs)
{
    struct Case {
        const char* spec;
        bool ok;
        std::vector<int> bands;
    } cases[] = {
        {"5", true, {5, INT_MAX}},
        {"0-10", false, {}},
        {"10-5", false, {}},
        {"1-10/0", false, {}},
        {"1-10,5-20", false, {}},
        {"1-10/3", true, {1, 4, 7, INT_MAX}},
        {"1-3,2", false, {}},
        {"1-3,3", true, {1, 2, 3, INT_MAX}},
        {"1-3,5,2147483647", true, {1, 2, 5, INT_MAX}},
        {"7x", false, {}},
        {"", false, {}},
        {nullptr, true, {INT_MAX}},
    };
    for (const Case& c : cases) {
        std::vector<int> b;
        // Streaming a null char pointer is undefined, hence the "null" substitute in the message.
        EXPECT_EQ(VariantCallAlgo::parseGQBands(b, c.spec), c.ok) << (c.spec ? c.spec : "null");
        if (c.ok) {
            EXPECT_EQ(b, c.bands) << c.spec;
        }
    }
    std::vector<int> d;
    // Walks through this spec: 1-60 gives 1..59, 60-99/10 gives 60, 70, 80, 90, and 99 is added
    // last, so want is 1..60, 70, 80, 90, 99, INT_MAX.
    ASSERT_TRUE(VariantCallAlgo::parseGQBands(d, "1-60,60-99/10,99"));
    std::vector<int> want;
    for (int i = 1; i <= 60; ++i) want.push_back(i);
    for (int i : {70, 80, 90, 99, INT_MAX}) want.push_back(i);
    EXPECT_EQ(d, want);
}

TEST_F(Base, SplitConfig)
{
    testutil::TempDir d("vc_split");
    Caller c(ctx, 1, argv);
    // Tab-separated lines name a group, then its samples; empty fields are skipped. A line with an
    // empty first field adds to the previous group (C and D join G1). '#' and blank lines are
    // ignored, and a repeated group name appends (F joins G1).
    c.loadSplitConfig(d.write("ok.txt", "# groups\nG1\tA\tB\t\n\tC\t\tD\nG2\tE\n\nG1\tF\n"));
    EXPECT_EQ(c.splitGroups["G1"], (std::vector<std::string>{"A", "B", "C", "D", "F"}));
    EXPECT_EQ(c.splitGroups["G2"], (std::vector<std::string>{"E"}));
    Caller bad(ctx, 1, argv);
    testing::internal::CaptureStderr();
    // The continuation line has no group before it. The message counts lines from 1, including the
    // comment line.
    EXPECT_THROW(bad.loadSplitConfig(d.write("bad.txt", "#x\n\tA\n")), InvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Caller: Missing split group name at line 2 in file " + d.file("bad.txt") + "\n");
    try {
        // The message for a file that cannot be opened ends with the system error text for the
        // failed open.
        bad.loadSplitConfig(d.file("missing.txt"));
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Caller: failed to open split config file " + d.file("missing.txt") +
                                             ", No such file or directory"),
                  std::string::npos);
    }
}

TEST_F(Base, SplitGroupErrorsAreListedThenRefused)
{
    testutil::TempDir d("vc_split");
    VCFHeader h;
    for (const char* s : {"S1", "S2", "S3"}) h.addSample(s);
    // G1 lists S1 twice, G2 is empty, G3 names an unknown sample, and S2 and S3 are in no group.
    std::map<std::string, std::vector<std::string>> groups = {{"G1", {"S1", "S1"}}, {"G2", {}}, {"G3", {"S4"}}};
    GenomeIndex::Param p;
    p.format = "vcf";
    testing::internal::CaptureStderr();
    // Every problem is printed, grouped by kind in the order shown, before a single
    // InvalidArgument is thrown.
    EXPECT_THROW(VariantCallAlgo::createWriter("Caller", d.file("o.vcf.gz"), groups, h, p), InvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caller: sample name 'S1' in both split group 'G1' and 'G1'\n"
                                                      "Caller: empty split group 'G2'\n"
                                                      "Caller: unknown sample name 'S4' in split group 'G3'\n"
                                                      "Caller: sample name 'S2' not in any split group\n"
                                                      "Caller: sample name 'S3' not in any split group\n");
    // A sharded run writes one unsplit partial output.
    p.sharded = true;
    // With sharded set, the same invalid groups are accepted and a plain writer is returned
    // instead of a VCFSplitWriter.
    std::unique_ptr<VCFWriter> w = VariantCallAlgo::createWriter("Caller", d.file("p.vcf.gz"), groups, h, p);
    EXPECT_EQ(dynamic_cast<VCFSplitWriter*>(w.get()), nullptr);
    w->close();
}

// Function-local static map from model path to JSON body, shared by the reader hook and the tests.
// It persists across tests, so each test sets the keys it reads.
std::map<std::string, std::string>& modelBodies()
{
    static std::map<std::string, std::string> m;
    return m;
}

// Reader hook: an unknown path returns false, which makes loadModel fail. Otherwise it appends one
// comment line to the header and replaces the body.
bool testModelReader(const std::string& path, std::string& header, std::string& body)
{
    auto it = modelBodies().find(path);
    if (it == modelBodies().end()) return false;
    header += "# test\n";
    body = it->second;
    return true;
}

struct ModelFile : Base {
    // setModelFileReader returns the reader it replaces; the destructor reinstalls it so later
    // tests see the original reader.
    ModelFile() { previous = setModelFileReader(testModelReader); }
    ~ModelFile() override { setModelFileReader(previous); }
    ModelFileReader previous = nullptr;
};

TEST_F(ModelFile, AlgoParamReplacesTheModelOption)
{
    // With no option table, "--min_x=3" is passed through unchecked; compare the "--nope" case in
    // RefusedModels, which uses a table.
    modelBodies()["m1"] = R"({"algo_name":"Caller","model_ID":"M-7","algo_param":"--call_conf 20 --min_x=3"})";
    Caller c(ctx, 1, argv);
    std::vector<std::string> args = {"Caller", "--model=m1", "out.vcf"};
    std::vector<char*> v;
    // data() gives writable pointers into args, so v must be rebuilt whenever args is reassigned,
    // as below.
    for (std::string& s : args) v.push_back(s.data());
    v.push_back(nullptr);
    int n = 3;
    char** a = v.data();
    // The model words replace the --model argument in place, and n grows from 3 to 5. loadModel
    // returns a new array through `a`, because v has only four slots and could not hold the five
    // words plus the null terminator.
    c.loadModel(n, a);
    // argv[0] keeps its place, the three model words follow, and the trailing out.vcf keeps its
    // order.
    ASSERT_EQ(n, 5);
    EXPECT_STREQ(a[0], "Caller");
    EXPECT_STREQ(a[1], "--call_conf");
    EXPECT_STREQ(a[2], "20");
    EXPECT_STREQ(a[3], "--min_x=3");
    EXPECT_STREQ(a[4], "out.vcf");
    EXPECT_EQ(a[5], nullptr);
    EXPECT_EQ(c.modelId, "M-7");
    size_t pos = 0;
    EXPECT_STREQ(c.header.getMeta("RavelithModelID", pos), "M-7");

    // "--model FILE" takes two arguments.
    Caller c2(ctx, 1, argv);
    // The two-word form removes two arguments and inserts three, so n goes from 4 to 5.
    args = {"Caller", "--model", "m1", "out.vcf"};
    v.clear();
    for (std::string& s : args) v.push_back(s.data());
    v.push_back(nullptr);
    n = 4;
    a = v.data();
    c2.loadModel(n, a);
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(a[4], "out.vcf");
}

TEST_F(ModelFile, RefusedModels)
{
    // Each entry gives a long name, whether the option takes a value, a short letter (0 for none)
    // and help text. The all-null entry ends the table.
    static const OptionSpec opts[] = {
        {"call_conf", 1, 0, "x"}, {"dbsnp", 1, 'd', "x"}, {"flag", 0, 0, "x"}, {nullptr, 0, 0, nullptr}};
    struct Case {
        const char* body;
        const char* error;
        bool table;
    } cases[] = {
        {R"({"algo_name":"Other"})", "Incompatible model file", false},
        {"not json", "Invalid model file", false},
        // Model words may only tune the caller: no file outputs or inputs.
        {R"({"algo_param":"--dbsnp /etc/x.vcf"})", "options naming files are not allowed", false},
        {R"({"algo_param":"-d x.vcf"})", "options naming files are not allowed", true},
        {R"({"algo_param":"--bam_output=/tmp/x.bam"})", "options naming files are not allowed", false},
        {R"({"algo_param":"--merge"})", "options naming files are not allowed", false},
        {R"({"algo_param":"--call_conf 10 /tmp/out.vcf"})", "only options that tune the caller", false},
        {R"({"algo_param":"--flag /tmp/out.vcf"})", "only options that tune the caller", true},
        {R"({"algo_param":"--nope 3"})", "unknown option", true},
    };
    for (const Case& k : cases) {
        // The same "bad" key is overwritten for each case, with a fresh Caller each time.
        modelBodies()["bad"] = k.body;
        Caller c(ctx, 1, argv);
        std::string a0 = "Caller", a1 = "--model=bad";
        char* v[] = {a0.data(), a1.data(), nullptr};
        int n = 2;
        char** a = v;
        try {
            // Cases marked table pass opts, so short letters, valueless flags and unknown names
            // are judged against it. Without a table, dbsnp, bam_output and merge are still
            // refused by name.
            c.loadModel(n, a, k.table ? opts : nullptr);
            ADD_FAILURE() << k.body;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
        }
    }
    Caller c(ctx, 1, argv);
    std::string a0 = "Caller", a1 = "--model=absent";
    char* v[] = {a0.data(), a1.data(), nullptr};
    int n = 2;
    char** a = v;
    // The reader reports the path as absent, which is refused.
    EXPECT_THROW(c.loadModel(n, a), InvalidArgument);
    std::string b1 = "--model";
    char* w[] = {a0.data(), b1.data(), nullptr};
    n = 2;
    a = w;
    // "--model" as the last word has no file name to read.
    EXPECT_THROW(c.loadModel(n, a), InvalidArgument);
}

TEST(DbsnpMatch, Alleles)
{
    auto m = [](const char* er, const char* ea, const char* sr, const char* sa) {
        return dbsnpAlleleMatches(Allele(er, (int)strlen(er)), Allele(ea, (int)strlen(ea)), Allele(sr, (int)strlen(sr)),
                                  Allele(sa, (int)strlen(sa)));
    };
    // AT/GT is A/G padded by a shared trailing T, so the two pairs match in either order.
    EXPECT_TRUE(m("A", "G", "AT", "GT"));
    EXPECT_TRUE(m("AT", "GT", "A", "G"));
    EXPECT_FALSE(m("AT", "A", "A", "G"));
    EXPECT_TRUE(m("AT", "A", "ATT", "AT"));
    // AT/GA is not A/G with a shared trailing base, so the pairs do not match.
    EXPECT_FALSE(m("A", "G", "AT", "GA"));
    EXPECT_TRUE(m("A", "AC", "A", "AC"));
    EXPECT_FALSE(m("A", "AC", "A", "AG"));
}

struct EngineTest : Base {
    EngineTest() : caller(ctx, 1, argv)
    {
        ctx.piece.contig = "chr1";
        ctx.piece.start = 0;
        ctx.piece.end = 1000;
        // The bands are 1..60, 70, 80, 90, 99, then INT_MAX. Records below QUAL 30 get LowQual.
        VariantCallAlgo::parseGQBands(caller.gqBands, "1-60,60-99/10,99");
        caller.callConf = 30;
        engine.reset(new Engine(ctx, &caller));
        engine->refStart = 0;
        engine->refBases.assign(1000, 'C');
        engine->refEnd = 1000;
    }
    // GQ g at one position: likelihoods (0, -g/10, -9).
    void ref(int pos, double gq)
    {
        // The GQ is ten times the gap between the two highest log10 likelihoods, capped at 99.
        // Here the gap is g/10, giving GQ g, and the PLs are 0, g and 90.
        const double l[3] = {0, -gq / 10.0, -9};
        const char b = 'C';
        const int dp = 10;
        engine->addRefConfidence(pos, pos + 1, &b, &dp, l, 2);
    }
    Caller caller;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineTest, GqOfReferencePositions)
{
    struct Case {
        std::vector<double> l;
        int gq;
        int lo, hi;
    } cases[] = {
        {{0, 0, -5}, 0, 0, 1},        {{-20, 0, -30}, 99, 99, INT_MAX}, {{0, -9.95, -12}, 99, 99, INT_MAX},
        {{0, -5.9, -12}, 59, 59, 60}, {{-6.5, 0, -12}, 65, 60, 70},
    };
    int pos = 0;
    for (const Case& c : cases) {
        const char b = 'C';
        const int dp = 3;
        // Positions are spaced ten apart, so each case opens its own block, and the block's GQs
        // and band bounds belong to that case alone.
        pos += 10;
        // addRefConfidence returns the end of the span it covered. In the cases, (-6.5, 0, -12)
        // gives GQ 65 in band [60, 70); 99 or more lands in [99, INT_MAX).
        EXPECT_EQ(engine->addRefConfidence(pos, pos + 1, &b, &dp, c.l.data(), 2), pos + 1);
        EXPECT_EQ(engine->block.GQs.back(), c.gq);
        EXPECT_EQ(engine->block.minGQ, c.lo);
        EXPECT_EQ(engine->block.maxGQ, c.hi);
    }
}

TEST_F(EngineTest, BlocksByBand)
{
    // GQs 65, 68 and 61 share band [60, 70); 72 falls in [70, 80) and opens a new block.
    ref(0, 65);
    ref(1, 68);
    ref(2, 61);
    ref(3, 72);
    // The piece's first block is held back, the next one is open.
    EXPECT_EQ(engine->firstBlock.start, 0);
    EXPECT_EQ(engine->firstBlock.end, 3);
    EXPECT_EQ(engine->firstBlock.minGQ, 60);
    EXPECT_EQ(engine->firstBlock.maxGQ, 70);
    EXPECT_EQ(engine->firstBlock.GQs, (std::vector<int32_t>{65, 68, 61}));
    // The PLs are (0,65,90), (0,68,90) and (0,61,90); the element-wise minimum is (0,61,90).
    EXPECT_EQ(engine->firstBlock.minPL, (std::vector<int32_t>{0, 61, 90}));
    EXPECT_EQ(engine->block.start, 3);
    EXPECT_EQ(engine->block.end, 4);
    EXPECT_EQ(engine->block.minGQ, 70);
    EXPECT_EQ(engine->block.maxGQ, 80);
    // A gap closes the open block: it is written.
    ref(10, 20);
    // Position 10 does not follow the block's end of 4, so the block [3,4) is written: POS 4 and
    // END 4, both 1-based.
    EXPECT_EQ(engine->written, std::vector<std::string>{"chr1:4:C:<NON_REF> END=4"});
    EXPECT_EQ(engine->block.start, 10);
}

TEST_F(EngineTest, RecordsAndBlocks)
{
    std::vector<GenotypeLikelihoods> none;
    const char* del = "CAGT";
    // The piece begins with a record: an empty first block at its position.
    engine->annotate(5, Allele(del, 4), {Allele(del, 1)}, none, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(engine->firstBlock.start, 5);
    EXPECT_EQ(engine->firstBlock.end, 5);
    // After-record state: start at the record's end, end at its position.
    EXPECT_EQ(engine->block.start, 9);
    EXPECT_EQ(engine->block.end, 5);
    EXPECT_EQ(engine->block.refBases, std::vector<char>{'C'});
    // Positions under the deletion add nothing.
    EXPECT_EQ(
        engine->addRefConfidence(6, 9, "CCC", std::vector<int>(3, 1).data(), std::vector<double>(9, 0.0).data(), 2), 9);
    EXPECT_EQ(engine->block.GQs.size(), 0u);
    // The first position past the deletion opens the block [9,10).
    ref(9, 30);
    EXPECT_EQ(engine->block.start, 9);
    EXPECT_EQ(engine->block.end, 10);
    // The next record writes the pending block before itself; a NaN QUAL is
    // never LowQual, a QUAL below call_conf is.
    engine->annotate(10, Allele(del, 1), {Allele("T", 1)}, none, nullptr, NAN, nullptr, nullptr);
    engine->annotate(11, Allele(del + 1, 1), {Allele("T", 1)}, none, nullptr, 20, nullptr, nullptr);
    // The deletion was written when annotated. The block [9,10) is written before the record at
    // 10, and only the QUAL 20 record gets LowQual.
    EXPECT_EQ(engine->written, (std::vector<std::string>{"chr1:6:CAGT:C", "chr1:10:C:<NON_REF> END=10", "chr1:11:C:T",
                                                         "chr1:12:A:T LowQual"}));
}

TEST_F(EngineTest, DbsnpTagging)
{
    // POS is 1-based, so 21 is the site at 0-based position 20.
    std::vector<std::string> lines = {
        "chr1\t20\trs1\tA\tC\t.\t.\t.",     // before the site
        "chr1\t21\trs2\tA\tG,T,C\t.\t.\t.", // both site ALTs, one extra
        "chr1\t21\trs3\tA\tT,G\t.\t.\t.",   // both site ALTs exactly
        "chr1\t21\trs4\tAT\tA\t.\t.\t.",    // a deletion: no match
        "chr1\t30\trs5\tC\tT\t.\t.\t.",     // after the site
    };
    std::vector<std::vector<char>> buf;
    // Sized once and never resized, so the addresses stored in dbsnpEvents stay valid.
    std::vector<VCFCache::Event> events(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        buf.emplace_back(lines[i].begin(), lines[i].end());
        buf.back().push_back(0);
        // Each line is copied with a terminating NUL, because parse reads a C string; 0 means
        // success.
        ASSERT_EQ(events[i].parse(buf.back().data()), 0);
        engine->dbsnpEvents.push_back(&events[i]);
    }
    std::vector<GenotypeLikelihoods> none;
    // Of the events at the site, only rs3 is taken: rs2 has an extra ALT and rs4 is a deletion.
    // rs5 lies after the site.
    engine->annotate(20, Allele("A", 1), {Allele("G", 1), Allele("T", 1)}, none, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(engine->written.back(), "chr1:21:A:G:T rs3 DB");
    // rs1 lies before the site, so its slot is set to nullptr.
    EXPECT_EQ(engine->dbsnpEvents[0], nullptr); // cleared once behind
    // A site REF A ALT G against an event AT/A: no ID.
    engine->dbsnpEvents = {&events[3]};
    engine->annotate(20, Allele("A", 1), {Allele("G", 1)}, none, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(engine->written.back(), "chr1:21:A:G");
    // Event A/G matches site AT/GT.
    engine->dbsnpEvents = {&events[2]};
    engine->annotate(20, Allele("AT", 2), {Allele("GT", 2)}, none, nullptr, 50, nullptr, nullptr);
    EXPECT_EQ(engine->written.back(), "chr1:21:AT:GT rs3 DB");
}

} // namespace
