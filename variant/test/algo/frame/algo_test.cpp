// The algo contract: the mode check, unique temporary files, builders, the
// registry and the "algo" help topic.
#include "algo/frame/algo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <cstring>
#include <string>
#include <vector>

#include "algo/frame/help.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

struct NullEngine : Algo::Engine {
    NullEngine(const AlgoContext& c, Algo* a) : Algo::Engine(c, a) {}
    Locus exec(Locus, Locus to) override { return to; }
    std::unique_ptr<Algo::Result> result() override { return nullptr; }
};

// Prints its usage in help mode; otherwise parses one option.
class TestAlgoA : public Algo {
public:
    static int constructed;
    TestAlgoA(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
    {
        static const OptionSpec rows[] = {{"out", 1, 'o', "Output file"}, {nullptr, 0, 0, nullptr}};
        OptionSet set(rows);
        ++constructed;
        if (helpMode()) {
            std::fprintf(stderr, "Usage for %s:\n", name.c_str());
            set.print(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        modeMask |= 4;
    }
    void output(const Piece&, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<NullEngine>(c, this);
    }
};
int TestAlgoA::constructed = 0;

// A declared command line: one number, an output, and the merge form.
class TestAlgoSpec : public Algo {
public:
    static int constructed;
    static const AlgoSpec& spec()
    {
        static const OptionSpec rows[] = {
            optInt("level", "Level (default: {})", ALGO_FIELD(TestAlgoSpec, level), 1, 9).byDefault("3"),
            optCustom("merge", 0, nullptr),
            {nullptr, 0, 0, nullptr},
        };
        static const AlgoSpec s{"Usage for %s:\n  driver --algo %s out.txt\n\n", rows, 1, true, true};
        return s;
    }
    TestAlgoSpec(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
    {
        ++constructed;
        cl = parseCommandLine(spec(), argc, argv);
    }
    void mergeParts(const std::string& output, const std::vector<std::string>& parts) override
    {
        merged = output;
        for (const std::string& p : parts) merged += " " + p;
    }
    void output(const Piece&, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<NullEngine>(c, this);
    }
    int32_t level = 0;
    CommandLine cl;
    std::string merged;
};
int TestAlgoSpec::constructed = 0;
TemplateAlgoBuilder<TestAlgoSpec> specBuilder("SpecTestAlgo", "_test");

// A listed algo whose spec names its README section.
class TestAlgoDocumented : public TestAlgoSpec {
public:
    using TestAlgoSpec::TestAlgoSpec;
    static const AlgoSpec& spec()
    {
        static const AlgoSpec s{.usage = "Usage for %s:\n", .readme = "A section of the test's own"};
        return s;
    }
};
TemplateAlgoBuilder<TestAlgoDocumented> documentedBuilder("DocumentedTestAlgo", "");

TemplateAlgoBuilder<TestAlgoA> zBuilder("ztestAlgo", "");
TemplateAlgoBuilder<TestAlgoA> hiddenBuilder("HiddenTestAlgo", "_hidden");
TemplateAlgoBuilder<TestAlgoA> aBuilder("ATestAlgo", nullptr);

// The status of the last captured help call.
int capturedStatus = 0;

std::string captureStderr(void (*fn)(int, char**), int argc, char** argv);

std::string captureStderr(int (*fn)(int, char**), int argc, char** argv)
{
    static int (*help)(int, char**) = nullptr;
    help = fn;
    return captureStderr([](int c, char** v) { capturedStatus = help(c, v); }, argc, argv);
}

std::string captureStderr(void (*fn)(int, char**), int argc, char** argv)
{
    std::fflush(stderr);
    char path[] = "/tmp/algo_test_XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(2);
    dup2(fd, 2);
    fn(argc, argv);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    unlink(path);
    return out;
}

} // namespace

TEST(Algo, ModeCheck)
{
    AlgoContext ctx;
    char name[] = "Checker";
    char* argv[] = {name, nullptr};
    TestAlgoA algo(ctx, 1, argv);
    algo.modeMask = 1;
    struct Case {
        int mode;
        const char* message; // null: passes
    } cases[] = {
        {0, nullptr},
        {1, "Algo Checker does not support sharded traversal mode"},
        {2, "Algo Checker does not support non-traversal mode"},
        {7, "Algo Checker unknown mode 7"},
        {-1, "Algo Checker unknown mode -1"},
        {31, "Algo Checker unknown mode 31"},
    };
    for (const Case& c : cases) {
        ctx.mode = c.mode;
        try {
            algo.init();
            EXPECT_EQ(nullptr, c.message) << c.mode;
        } catch (const InvalidArgument& e) {
            ASSERT_NE(nullptr, c.message) << c.mode;
            EXPECT_EQ(std::string("Error: ") + c.message, e.what());
        }
    }
    algo.modeMask |= 1u << 31;
    ctx.mode = 31;
    EXPECT_NO_THROW(algo.init());
    // Help-mode construction sets bit 31 itself (and prints the usage).
    static uint32_t helpMask = 0;
    const std::string usage = captureStderr(
        [](int, char**) {
            AlgoContext help;
            help.mode = MODE_HELP;
            char n[] = "Checker";
            char* args[] = {n, nullptr};
            TestAlgoA h(help, 1, args);
            helpMask = h.modeMask;
        },
        0, nullptr);
    EXPECT_EQ(0x80000001u, helpMask);
    EXPECT_EQ(0u, usage.find("Usage for Checker:\nOptions for Checker:\n"));
}

TEST(Algo, TempFiles)
{
    testutil::TempDir dir;
    // Empty directory: the path itself, no file.
    EXPECT_EQ("out/calls.vcf.gz", Algo::tempfile("", "out/calls.vcf.gz", 7));

    const std::string a = Algo::tempfile(dir.path, "out/calls.vcf.gz", 7);
    const std::string b = Algo::tempfile(dir.path, "out/calls.vcf.gz", 7);
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        ASSERT_EQ(dir.path + "/calls_", p.substr(0, dir.path.size() + 7));
        EXPECT_EQ(".vcf.gz", p.substr(p.size() - 7));
        EXPECT_EQ(dir.path.size() + 7 + 6 + 7, p.size());
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0600u, st.st_mode & 0777u);
    }
    // slen 0 and a name without '/'.
    const std::string c = Algo::tempfile(dir.path, "calls.vcf.gz", 0);
    EXPECT_EQ(dir.path + "/calls.vcf.gz_", c.substr(0, dir.path.size() + 14));
    const std::string d = Algo::tempfile(dir.path, "a/b/c.txt", 4);
    EXPECT_EQ(dir.path + "/c_", d.substr(0, dir.path.size() + 3));
    EXPECT_EQ(".txt", d.substr(d.size() - 4));

    // A name not longer than its suffix, and a directory where no file can be
    // made, are errors that name the directory; never the bare path.
    try {
        Algo::tempfile(dir.path, "x/.vcf", 4);
        ADD_FAILURE() << "short name accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), dir.path.c_str())) << e.what();
    }
    const std::string missing = dir.path + "/missing";
    try {
        Algo::tempfile(missing, "out.bam", 4);
        ADD_FAILURE() << "missing directory accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), missing.c_str())) << e.what();
    }

    // The engine form inserts the piece's sequence number.
    AlgoContext ctx;
    ctx.tempDir = dir.path;
    ctx.piece.seq = 17;
    ctx.piece.start = 100;
    ctx.piece.end = 200;
    char name[] = "T";
    char* argv[] = {name, nullptr};
    TestAlgoA algo(ctx, 1, argv);
    NullEngine engine(ctx, &algo);
    const std::string e = engine.tempfile("out/calls.vcf.gz", 0);
    EXPECT_EQ(dir.path + "/calls.vcf.gz_17_", e.substr(0, dir.path.size() + 17));
    const std::string f = engine.tempfile("out/part.bam", 4);
    EXPECT_EQ(dir.path + "/part_17_", f.substr(0, dir.path.size() + 9));
    EXPECT_EQ(".bam", f.substr(f.size() - 4));
    EXPECT_THROW(engine.tempfile(".bam", 4), RuntimeError);
    // Without a temporary directory the piece file is made beside the output,
    // unique: a file of the user's with the piece's plain name stays.
    AlgoContext besideCtx = ctx;
    besideCtx.tempDir.clear();
    NullEngine beside(besideCtx, &algo);
    const std::string mine = dir.path + "/out.bam_17";
    testutil::writeFile(mine, "mine\n");
    const std::string g = beside.tempfile(dir.path + "/out.bam", 0);
    EXPECT_EQ(mine + "_", g.substr(0, mine.size() + 1));
    EXPECT_TRUE(testutil::fileExists(g));
    EXPECT_EQ("mine\n", testutil::slurp(mine));
    // prepare() takes the window from the piece.
    const ReadWindow window = engine.prepare();
    EXPECT_EQ(100u, window.start);
    EXPECT_EQ(200u, window.end);
    // Destroying a null engine does nothing.
    algo.destroyEngine(nullptr, 0);
    Algo::Result r;
    EXPECT_EQ(1024u, r.size());
}

TEST(Algo, ResultAsGivesTheAlgosOwnTypeOnly)
{
    struct Mine : Algo::Result {
        int value = 7;
    };
    struct Other : Algo::Result {};
    std::unique_ptr<Mine> mine = resultAs<Mine>(std::make_unique<Mine>());
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(7, mine->value);
    EXPECT_EQ(nullptr, resultAs<Mine>(nullptr));
    // Another algo's result is a programming error, never a silent cast.
    EXPECT_THROW(resultAs<Mine>(std::make_unique<Other>()), std::logic_error);
}

TEST(Algo, BuildersAndRegistry)
{
    AlgoRegistry& reg = algoRegistry();
    ASSERT_EQ(1u, reg.count("ztestAlgo"));
    EXPECT_TRUE(reg["ztestAlgo"]->listed());
    EXPECT_TRUE(reg["ATestAlgo"]->listed());
    EXPECT_FALSE(reg["HiddenTestAlgo"]->listed());
    AlgoContext ctx;
    ctx.mode = MODE_NON_TRAVERSAL;
    char name[] = "HiddenTestAlgo";
    char* argv[] = {name, nullptr};
    Algo* a = reg["HiddenTestAlgo"]->create(&ctx, 1, argv);
    EXPECT_EQ("HiddenTestAlgo", a->name);
    EXPECT_EQ("_hidden", a->feature);
    EXPECT_EQ(&ctx, a->ctx);
    EXPECT_NO_THROW(a->init()); // mode 2 supported by this algo
    delete a;
    // A later registration of a name replaces the earlier one.
    AlgoBuilder* before = reg["ztestAlgo"];
    {
        TemplateAlgoBuilder<TestAlgoA> again("ztestAlgo", "x");
        EXPECT_EQ(&again, reg["ztestAlgo"]);
        registerAlgo("ztestAlgo", before);
    }
    EXPECT_EQ(before, reg["ztestAlgo"]);
}

TEST(Algo, HelpTopicAlgo)
{
    ASSERT_EQ(1u, helpRegistry().count("algo"));
    EXPECT_EQ(printAlgoHelp, helpRegistry()["algo"]);
    char topic[] = "algo";
    char* list[] = {topic, nullptr};
    const std::string listing = captureStderr(printAlgoHelp, 1, list);
    // Byte order (upper case first); hidden algos left out.
    const size_t pa = listing.find("  ATestAlgo\n"), pz = listing.find("  ztestAlgo\n");
    EXPECT_EQ(0u, listing.find("\nAvailable algos:\n"));
    ASSERT_NE(std::string::npos, pa);
    ASSERT_NE(std::string::npos, pz);
    EXPECT_LT(pa, pz);
    EXPECT_EQ(std::string::npos, listing.find("HiddenTestAlgo"));
    EXPECT_NE(std::string::npos,
              listing.find("\nFor specific algo help information, type\n  driver --help algo algo_name\n"));

    char nope[] = "Nope", hidden[] = "HiddenTestAlgo", z[] = "ztestAlgo";
    char* named[] = {topic, nope, hidden, z, nullptr};
    const int before = TestAlgoA::constructed;
    const std::string usage = captureStderr(printAlgoHelp, 4, named);
    EXPECT_EQ(before + 2, TestAlgoA::constructed);
    // The other names are still answered; the unknown one fails the request.
    EXPECT_EQ(1, capturedStatus);
    EXPECT_EQ("Error: Unknown algo Nope; driver --help algo lists the algos\n"
              "Usage for HiddenTestAlgo:\n"
              "Options for HiddenTestAlgo:\n"
              "  -o, --out             Output file\n"
              "Usage for ztestAlgo:\n"
              "Options for ztestAlgo:\n"
              "  -o, --out             Output file\n",
              usage);
    // Topic names: hidden ones only on request.
    registerHelpTopic("_secret", printAlgoHelp);
    const std::vector<std::string> shown = listHelpTopics(false);
    EXPECT_EQ(shown.end(), std::find(shown.begin(), shown.end(), "_secret"));
    const std::vector<std::string> all = listHelpTopics(true);
    EXPECT_NE(all.end(), std::find(all.begin(), all.end(), "_secret"));
    helpRegistry().erase("_secret");
}

namespace {

struct Argv {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> t) : text(std::move(t))
    {
        for (std::string& a : text) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(text.size()); }
    char** argv() { return ptrs.data(); }
};

// The message of the option error the builder's algo gives for args, or
// "no error".
std::string createError(AlgoBuilder* b, AlgoContext& ctx, std::vector<std::string> args)
{
    Argv a(std::move(args));
    try {
        delete b->create(&ctx, a.argc(), a.argv());
    } catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

// The frame: defaults from the rows, the output positional, the merge form
// (checked at parse time, run by mergeParts), and usage from the declared options
// without an algo being built.
TEST(Algo, DeclaredCommandLine)
{
    AlgoBuilder* b = algoRegistry()["SpecTestAlgo"];
    ASSERT_NE(nullptr, b->spec());
    AlgoContext ctx;
    Argv plain({"SpecTestAlgo", "out.txt"});
    std::unique_ptr<Algo> a(b->create(&ctx, plain.argc(), plain.argv()));
    auto* t = static_cast<TestAlgoSpec*>(a.get());
    EXPECT_EQ(3, t->level);
    EXPECT_EQ("out.txt", t->cl.output);
    EXPECT_FALSE(a->merging);
    EXPECT_EQ(1u, a->modeMask);

    const struct {
        std::vector<std::string> args;
        int32_t mode;
        const char* message;
    } bad[] = {
        {{"SpecTestAlgo"}, MODE_TRAVERSAL, "SpecTestAlgo: missing output file"},
        {{"SpecTestAlgo", "a", "b"}, MODE_TRAVERSAL, "SpecTestAlgo: extra argument after output"},
        {{"SpecTestAlgo", "--merge", "a", "b"},
         MODE_TRAVERSAL,
         "SpecTestAlgo: --merge must not have input reference or bam files"},
        {{"SpecTestAlgo", "--merge", "a"}, MODE_NON_TRAVERSAL, "SpecTestAlgo: no partial files for merge"},
        {{"SpecTestAlgo", "--level", "10", "a"},
         MODE_TRAVERSAL,
         "SpecTestAlgo: invalid level value 10 (--level takes an integer from 1 to 9)"},
        {{"SpecTestAlgo", "--level"}, MODE_TRAVERSAL, "SpecTestAlgo: missing value for --level"},
        {{"SpecTestAlgo", "--nope", "a"}, MODE_TRAVERSAL, "SpecTestAlgo: unknown option --nope"},
        {{"SpecTestAlgo", "-x", "a"}, MODE_TRAVERSAL, "SpecTestAlgo: unknown option -x"},
    };
    for (const auto& c : bad) {
        AlgoContext m;
        m.mode = c.mode;
        EXPECT_EQ(std::string("Error: ") + c.message, createError(b, m, c.args));
    }

    // The output may not be one of the parts.
    testutil::TempDir dir;
    const std::string part = dir.file("p1.txt");
    std::fclose(std::fopen(part.c_str(), "w"));
    AlgoContext merge;
    merge.mode = MODE_NON_TRAVERSAL;
    EXPECT_NE(std::string::npos,
              createError(b, merge, {"SpecTestAlgo", "--merge", part, "p0.txt", part}).find("is also an input"));
    Argv parts({"SpecTestAlgo", "--merge", "m.txt", "p1", "p2"});
    std::unique_ptr<Algo> ma(b->create(&merge, parts.argc(), parts.argv()));
    EXPECT_TRUE(ma->merging);
    ma->mergeParts(ma->commandLine.output, ma->commandLine.parts);
    EXPECT_EQ("m.txt p1 p2", static_cast<TestAlgoSpec*>(ma.get())->merged);
    EXPECT_NO_THROW(ma->checkMode());

    char topic[] = "algo", name[] = "SpecTestAlgo";
    char* named[] = {topic, name, nullptr};
    const int before = TestAlgoSpec::constructed;
    EXPECT_EQ("Usage for SpecTestAlgo:\n  driver --algo SpecTestAlgo out.txt\n\n"
              "Options for SpecTestAlgo:\n      --level           Level (default: 3)\n",
              captureStderr(printAlgoHelp, 2, named));
    EXPECT_EQ(0, capturedStatus);
    EXPECT_EQ(before, TestAlgoSpec::constructed);
}

// The algo listing and the README pointers come from the registered specs:
// an algo registered here (and not in the product) is listed, and its usage
// points to the section its spec names; an algo without one gets no pointer.
TEST(Algo, HelpListAndReadmeSectionsFromTheRegistry)
{
    char topic[] = "algo", documented[] = "DocumentedTestAlgo";
    char* list[] = {topic, nullptr};
    const std::string listing = captureStderr(printAlgoHelp, 1, list);
    EXPECT_NE(std::string::npos, listing.find("\n  DocumentedTestAlgo\n")) << listing;
    // Every listed name is a registered, listed algo.
    for (size_t at = listing.find("\n  "); at != std::string::npos; at = listing.find("\n  ", at + 1)) {
        const std::string name = listing.substr(at + 3, listing.find('\n', at + 1) - at - 3);
        if (name.find(' ') != std::string::npos) continue;
        ASSERT_EQ(1u, algoRegistry().count(name)) << name;
        EXPECT_TRUE(algoRegistry()[name]->listed()) << name;
    }
    ASSERT_NE(nullptr, readmeSectionOf("DocumentedTestAlgo"));
    EXPECT_STREQ("A section of the test's own", readmeSectionOf("DocumentedTestAlgo"));
    EXPECT_EQ(nullptr, readmeSectionOf("ztestAlgo"));    // no spec
    EXPECT_EQ(nullptr, readmeSectionOf("SpecTestAlgo")); // a spec without a section
    EXPECT_EQ(nullptr, readmeSectionOf("NoSuchAlgo"));
    char* named[] = {topic, documented, nullptr};
    EXPECT_EQ("Usage for DocumentedTestAlgo:\n\nAll options: README.md, section \"A section of the test's own\".\n",
              captureStderr(printAlgoHelp, 2, named));
}

// An algo built in help mode prints its usage from its declared options and parses
// nothing; a spec without output may require a first argument; "%%" in a
// usage text is a percent sign.
TEST(Algo, HelpModeAndRequiredArgument)
{
    static CommandLine helpLine;
    static uint32_t helpMask = 0;
    const std::string usage = captureStderr(
        [](int, char**) {
            AlgoContext help;
            help.mode = MODE_HELP;
            char n[] = "SpecTestAlgo", bad[] = "--level", value[] = "abc";
            char* args[] = {n, bad, value, nullptr};
            TestAlgoSpec h(help, 3, args);
            helpLine = h.cl;
            helpMask = h.modeMask;
        },
        0, nullptr);
    EXPECT_TRUE(helpLine.help);
    EXPECT_EQ(0x80000001u, helpMask);
    EXPECT_EQ(
        0u, usage.find("Usage for SpecTestAlgo:\n  driver --algo SpecTestAlgo out.txt\n\nOptions for SpecTestAlgo:\n"))
        << usage;

    static const AlgoSpec script{
        .usage = "Usage for %s: 100%% %d\n\f%s", .output = false, .restAfterOutput = true, .required = "script file"};
    struct ScriptAlgo : Algo {
        ScriptAlgo(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
        {
            rest = parseCommandLine(script, argc, argv).rest;
        }
        void output(const Piece&, std::unique_ptr<Result>) override {}
        std::unique_ptr<Engine> createEngine(const AlgoContext& c, int) override
        {
            return std::make_unique<NullEngine>(c, this);
        }
        std::vector<std::string> rest;
    };
    AlgoContext ctx;
    Argv none({"S"});
    try {
        ScriptAlgo a(ctx, none.argc(), none.argv());
        ADD_FAILURE() << "no script accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ("Error: S: missing script file", e.what());
    }
    Argv args({"S", "a.py", "Cls", "x"});
    EXPECT_EQ((std::vector<std::string>{"a.py", "Cls", "x"}), ScriptAlgo(ctx, args.argc(), args.argv()).rest);

    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    printAlgoUsage(f, "S", script);
    std::fclose(f);
    EXPECT_EQ("Usage for S: 100% %d\nS", std::string(buf, len));
    std::free(buf);
}

// Every numeric option of every algo that declares its command line: a word,
// a value out of its range and an empty value are option errors that name
// the option; so are a word and an empty value for a true-or-false option.
TEST(Algo, EveryNumericOptionRefusesBadValues)
{
    testutil::TempDir dir;
    const std::string out = dir.file("out.txt");
    std::set<std::string> covered;
    for (const auto& [algo, builder] : algoRegistry()) {
        const AlgoSpec* spec = builder->spec();
        // Every algo but the test's own declares its command line.
        const bool testOnly = dynamic_cast<TemplateAlgoBuilder<TestAlgoA>*>(builder) != nullptr ||
                              builder->feature.rfind("_test", 0) == 0;
        EXPECT_TRUE(spec != nullptr || testOnly) << algo;
        if (spec == nullptr || spec->options == nullptr) continue;
        for (const OptionSpec* row = spec->options; row->name != nullptr; ++row) {
            if (row->kind != OptionKind::Int && row->kind != OptionKind::Real && row->kind != OptionKind::Bool)
                continue;
            std::string outside = "abc";
            if (row->kind == OptionKind::Bool) {
                outside = "yes";
            } else if (row->kind == OptionKind::Real) {
                outside = std::isfinite(row->hi)   ? std::to_string(row->hi * 2 + 1)
                          : std::isfinite(row->lo) ? std::to_string(row->lo * 2 - 1)
                                                   : "1e999";
            } else if (row->kind == OptionKind::Int) {
                const double top = row->field.type == FieldType::UInt8    ? 255.0
                                   : row->field.type == FieldType::Int8   ? 127.0
                                   : row->field.type == FieldType::UInt32 ? 4294967295.0
                                   : row->field.type == FieldType::Int64  ? 9.2e18
                                                                          : 2147483647.0;
                outside = row->hi < top                           ? std::to_string(int64_t(row->hi) + 1)
                          : row->lo > -top - 1 && row->lo > -9e18 ? std::to_string(int64_t(row->lo) - 1)
                                                                  : "99999999999999999999";
            }
            // TNfocus reads its synthetic-mode thresholds only in that mode.
            std::vector<std::string> lead{algo};
            if (algo == "TNfocus" && std::string(row->name).find(":syn_") != std::string::npos)
                lead.push_back("--syn_mode");
            for (const std::string& value : {std::string("abc"), outside, std::string()}) {
                AlgoContext ctx;
                std::vector<std::string> args = lead;
                args.insert(args.end(), {"--" + std::string(row->name), value, out});
                const std::string err = createError(builder, ctx, args);
                EXPECT_NE(std::string::npos, err.find(algo + ": "))
                    << algo << " --" << row->name << " '" << value << "': " << err;
                // TNfilter words a negative F-score weight its own way.
                if (algo == "TNfilter" && std::string(row->name) == "f_score_beta" && value == outside) {
                    EXPECT_NE(std::string::npos, err.find("fscore_beta has to be non-negative.")) << err;
                    continue;
                }
                EXPECT_NE(std::string::npos, err.find(row->name))
                    << algo << " --" << row->name << " '" << value << "': " << err;
                EXPECT_NE(std::string::npos, err.find(value))
                    << algo << " --" << row->name << " '" << value << "': " << err;
                covered.insert(algo);
            }
        }
    }
    // The registry of the shipped algos was reached.
    for (const char* algo : {"Zuvurerove", "DNAfocus", "DAver", "Razed", "Realigner", "RNASplitReadsAtJunction",
                             "LocusCollector", "TNcnv", "CNV", "ApplyVarCal", "HsMetricAlgo", "WgsMetricsAlgo",
                             "SequenceArtifactMetricsAlgo", "QualityYield", "BaseDistributionByCycle"})
        EXPECT_EQ(1u, covered.count(algo)) << algo;
}

// The run's outputs against each other: two outputs of one file (by name,
// by a link, or an index written beside another output) are refused naming
// both; a device named twice streams to both, distinct files pass.
TEST(Algo, OutputsOfOneFileRefused)
{
    testutil::TempDir dir;
    const std::string a = dir.file("a.vcf.gz"), b = dir.file("b.vcf.gz"), link = dir.file("link.vcf.gz");
    testutil::writeFile(a, "earlier\n");
    ASSERT_EQ(0, ::symlink(a.c_str(), link.c_str()));
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> outputs; // per algo
        std::string refused;                           // "": passes
    } cases[] = {
        {"distinct files", {{a, b}}, ""},
        {"one algo naming a file twice", {{b, b}}, b + " is also the output " + b},
        {"two algos, one new file", {{b}, {b}}, b + " is also the output " + b},
        {"an existing file and a link to it", {{a}, {link}}, a + " is also the output " + link},
        {"another output's index", {{b, b + ".tbi"}}, b + ".tbi is also the output " + b + ".tbi"},
        {"the same file through another folder name",
         {{a}, {dir.path + "/./a.vcf.gz"}},
         a + " is also the output " + dir.path + "/./a.vcf.gz"},
        {"a device twice", {{"/dev/null"}, {"/dev/null"}}, ""},
        {"the standard output twice", {{"-", "-"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AlgoContext ctx;
        std::vector<std::unique_ptr<Algo>> owned;
        std::vector<Algo*> algos;
        for (const auto& outs : c.outputs) {
            char name[] = "TestAlgoA";
            char* argv[] = {name, nullptr};
            owned.push_back(std::make_unique<TestAlgoA>(ctx, 1, argv));
            for (const std::string& o : outs) owned.back()->declareOutput(o, true);
            algos.push_back(owned.back().get());
        }
        if (c.refused.empty()) {
            EXPECT_NO_THROW(refuseOutputsOverInputs(ctx, algos));
        } else {
            try {
                refuseOutputsOverInputs(ctx, algos);
                ADD_FAILURE() << "not refused";
            } catch (const InvalidArgument& e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("TestAlgoA: Output file " + c.refused))
                    << e.what();
            }
        }
        EXPECT_EQ("earlier\n", testutil::slurp(a));
    }
}

namespace {

// An algo whose spec is set by the test: the run inputs it needs and one
// required row.
const AlgoSpec* declaredSpec = nullptr;
struct DeclaredAlgo : Algo {
    DeclaredAlgo(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
    {
        parseCommandLine(*declaredSpec, argc, argv);
    }
    void mergeParts(const std::string&, const std::vector<std::string>&) override {}
    void output(const Piece&, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<NullEngine>(c, this);
    }
    std::string vcf, model;
};

// The message the declaration gives, "" when the command line is accepted.
std::string declaredError(const AlgoSpec& spec, const AlgoContext& ctx, std::vector<std::string> args)
{
    declaredSpec = &spec;
    args.insert(args.begin(), "Decl");
    Argv argv(args);
    try {
        DeclaredAlgo a(ctx, argv.argc(), argv.argv());
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

} // namespace

// The inputs an algo declares are refused when the run lacks them, with one
// message per lack, before the rows it declares required; --merge and, for
// an algo that needs them only to traverse, the non-traversal mode need none.
TEST(Algo, DeclaredInputsRefuseWhatTheRunLacks)
{
    static const OptionSpec rows[] = {
        optPath("vcf", "Input VCF", ALGO_FIELD(DeclaredAlgo, vcf)).required("Missing input VCF"),
        // A row whose handler stores the value: required through its field.
        optCustom("model", 1, nullptr, [](void* o, const char* v) { algoOwner<DeclaredAlgo>(o).model = v; })
            .required("no model file", ALGO_FIELD(DeclaredAlgo, model)),
        optCustom("merge", 0, nullptr),
        {nullptr, 0, 0, nullptr},
    };
    const AlgoSpec both{.options = rows, .merge = true, .needs = INPUT_READS | INPUT_REFERENCE};
    const AlgoSpec reads{.options = rows, .needs = INPUT_READS};
    const AlgoSpec reference{.options = rows, .modes = 5, .needs = INPUT_REFERENCE, .onlyTraversing = true};
    const AlgoSpec none{.options = rows, .takes = INPUT_REFERENCE};
    // Stand-ins: the check looks at presence only (the output does not exist).
    static char stand;
    AlgoContext bare, refOnly, readsOnly, full, passthru;
    refOnly.reference = full.reference = reinterpret_cast<FAHandle*>(&stand);
    readsOnly.readCache = full.readCache = reinterpret_cast<ReadCache*>(&stand);
    passthru.mode = MODE_NON_TRAVERSAL;
    const std::vector<std::string> given{"--vcf", "in.vcf", "--model", "m", "no_such_dir/out.txt"};
    const struct {
        const AlgoSpec* spec;
        const AlgoContext* ctx;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {&both, &bare, given, "Error: Decl: Missing reference and bam input"},
        {&both, &readsOnly, given, "Error: Decl: Missing reference"},
        {&both, &refOnly, given, "Error: Decl: Missing bam input"},
        {&both, &bare, {"no_such_dir/out.txt"}, "Error: Decl: Missing reference and bam input"},
        {&both, &full, {"no_such_dir/out.txt"}, "Error: Decl: Missing input VCF"},
        {&both, &full, {"--vcf", "in.vcf", "no_such_dir/out.txt"}, "Error: Decl: no model file"},
        {&both, &full, given, ""},
        {&both, &passthru, {"--merge", "out.txt", "p1", "p2"}, ""},
        {&reads, &refOnly, given, "Error: Decl: Missing bam input"},
        {&reads, &readsOnly, given, ""},
        {&reference, &readsOnly, given, "Error: Decl: Missing reference"},
        {&reference, &passthru, given, ""},
        {&none, &bare, given, ""},
        {&none, &bare, {"no_such_dir/out.txt"}, "Error: Decl: Missing input VCF"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        EXPECT_EQ(c.error, declaredError(*c.spec, *c.ctx, c.args)) << line;
    }
}

// The usage head shows the run inputs needed or taken, then the synopsis;
// the usage text follows it.
TEST(Algo, UsageHeadFromTheDeclaration)
{
    const AlgoSpec both{
        .usage = "Tail %s\n", .needs = INPUT_READS | INPUT_REFERENCE, .synopsis = "[algo_options] o.vcf"};
    const AlgoSpec refTaken{.needs = INPUT_READS, .takes = INPUT_REFERENCE, .synopsis = "o.bam"};
    const AlgoSpec plain{.usage = "Usage for %s: by hand\n"};
    const struct {
        const AlgoSpec* spec;
        std::string text;
    } cases[] = {
        {&both, "Usage for A:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo A "
                "[algo_options] o.vcf\n\nTail A\n"},
        {&refTaken, "Usage for A:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo A "
                    "o.bam\n\n"},
        {&plain, "Usage for A: by hand\n"},
    };
    for (const auto& c : cases) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        printAlgoUsage(f, "A", *c.spec);
        std::fclose(f);
        EXPECT_EQ(c.text, std::string(buf, len));
        std::free(buf);
    }
}
