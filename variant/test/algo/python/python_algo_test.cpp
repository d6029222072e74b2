// The Python algo and its "ravelith" module, through whole driver runs over
// the example data: counts, coverage, reference bases and read records seen
// by scripts against samtools; the module's rules (purged reads, argument
// checks, kept contexts, separate interpreters); and scripts that fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

// Checks the driver's Python algo end to end by spawning the driver on the example reference and
// BAM and comparing what scripts write against samtools, or against literal expected lines. Each
// test writes its scripts into a fresh TempDir, builds the argument list, calls runDriver, then
// reads the output file, stdout or stderr back through lines() and compares. Tests that compare
// against samtools skip when samtools is absent. The rules test gathers "ok"/"FAIL" lines from
// inside one traversal. The failure tests check exit status, the messages on stderr, and whether a
// traceback appears.
extern char** environ;

namespace {

// RAVELITH_SOURCE_DIR comes from the build; the trailing slash lets file names be appended
// directly.
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";
const std::string kRef = kExample + "ref.fa";
const std::string kBam = kExample + "reads.bam";

// Splits on '\n' and keeps only non-empty lines, so trailing newlines and blank lines never take
// part in a comparison; "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

using Output = testutil::SpawnResult;

// Runs the driver with args (argv[0] "driver").
Output runDriver(const std::vector<std::string>& args)
{
    // Every argument list starts after argv[0], so callers pass only driver options and --algo
    // blocks.
    std::vector<std::string> all{"driver"};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, all);
}

// Takes its argument by value and returns it sorted, so outputs whose line order depends on thread
// scheduling can be compared as sets.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// ---------------------------------------------------------------------------
// Results against samtools

struct RunShape {
    // Printed with every failure so a mismatch names the run shape that caused it.
    const char* label;
    // Inserted after -r/-i and before --algo, so they act as driver options and not as script
    // arguments.
    std::vector<std::string> options;
};

// Every samtools comparison runs under both shapes; the output must be the same whether a contig
// is one piece or many small pieces spread over threads.
const RunShape kShapes[] = {
    {"one thread, whole contigs", {"-t", "1"}},
    {"four threads, small pieces and steps", {"-t", "4", "--traverse_param", "7000/450"}},
};

// count_reads.py must write exactly the idxstats rows for placed contigs, in the same order and
// format.
TEST(PythonAlgoRun, ReadCountsPerContigEqualIdxstats)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    std::vector<std::string> expected;
    // The "*" row holds reads with no contig; no traversal piece covers them, so it is dropped
    // from the expectation.
    for (const std::string& l : lines(testutil::capture("samtools idxstats '" + kBam + "'")))
        if (l.compare(0, 2, "*\t") != 0) expected.push_back(l);
    // The example data has three contigs; a different count means the samtools output is not the
    // one these tests expect.
    ASSERT_EQ(3u, expected.size());
    for (const RunShape& shape : kShapes) {
        // A new TempDir per shape means a counts.txt left by the first run cannot satisfy the
        // second.
        testutil::TempDir s("python_algo");
        std::vector<std::string> args{"-r", kRef, "-i", kBam};
        args.insert(args.end(), shape.options.begin(), shape.options.end());
        // After the script path come the class name and the class's arguments; here the single
        // argument becomes Algo's out path.
        args.insert(args.end(), {"--algo", "Python", kExample + "count_reads.py", "Algo", s.file("counts.txt")});
        const Output o = runDriver(args);
        ASSERT_EQ(0, o.status) << shape.label << "\n" << o.err;
        EXPECT_EQ(expected, lines(testutil::slurp(s.file("counts.txt")))) << shape.label;
    }
}

// Each engine sums coverage over its steps and returns (contig, total) from stop; accumulate adds
// those per contig and close writes them sorted by name. Because the totals are added across
// pieces, the file is the same for any split of a contig into pieces.
const char* const kCoverageScript = R"PY(
class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.total = 0

    def step(self, begin, end):
        reads = self.ctx.fetch_reads(begin, end)
        self.total += sum(self.ctx.coverage(begin, end, reads))

    def stop(self):
        return (self.ctx.fragment[0], self.total)


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        self.sums = {}

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, value):
        self.sums[value[0]] = self.sums.get(value[0], 0) + value[1]

    def close(self):
        with open(self.out, "w") as f:
            for name in sorted(self.sums):
                f.write("%s\t%d\n" % (name, self.sums[name]))
)PY";

// samtools depth -a also prints zero-depth positions, which add nothing to the sums; awk totals
// column 3 per contig and sort orders the rows like Python's sorted() on these names.
TEST(PythonAlgoRun, CoverageSumsEqualSamtoolsDepth)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // The default fetch mask 0x704 leaves out unmapped, secondary, QC-failed
    // and duplicate reads; depth gets the same exclusion.
    const std::vector<std::string> expected =
        lines(testutil::capture("samtools depth -a -G 0x704 '" + kBam +
                                "' | awk '{s[$1]+=$3} END {for (k in s) print k \"\\t\" s[k]}' | sort"));
    ASSERT_EQ(3u, expected.size());
    for (const RunShape& shape : kShapes) {
        testutil::TempDir s("python_algo");
        std::vector<std::string> args{"-r", kRef, "-i", kBam};
        args.insert(args.end(), shape.options.begin(), shape.options.end());
        // s.write returns the path of the file it wrote, which becomes the script argument.
        args.insert(args.end(), {"--algo", "Python", s.write("cov.py", kCoverageScript), "Algo", s.file("cov.txt")});
        const Output o = runDriver(args);
        ASSERT_EQ(0, o.status) << shape.label << "\n" << o.err;
        EXPECT_EQ(expected, lines(testutil::slurp(s.file("cov.txt")))) << shape.label;
    }
}

// Each piece fetches a window at its own start, one window crossing the contig end and one wholly
// past it, plus six pseudo-random windows; close adds five windows per contig through the
// algo-level context with an explicit contig name. Seeding from the piece start keeps the windows
// reproducible between runs.
const char* const kFetchRefScript = R"PY(
class Rng:
    # A small linear congruential generator, seeded per piece.
    def __init__(self, seed):
        self.state = seed & 0xffffffff

    def randrange(self, lo, hi):
        self.state = (self.state * 1103515245 + 12345) & 0x7fffffff
        return lo + self.state % (hi - lo) if hi > lo else lo


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        name, start, end = self.ctx.fragment
        length = self.ctx.contig[2]
        rng = Rng(start * 7 + len(name))
        windows = [(start, min(start + 70, end)), (length - 10, length + 20), (length + 5, length + 30)]
        for i in range(6):
            a = rng.randrange(start, end)
            windows.append((a, a + rng.randrange(0, 400)))
        self.rows = [(name, a, b, self.ctx.fetch_ref(a, b)) for a, b in windows]

    def step(self, begin, end):
        pass

    def stop(self):
        return self.rows


class Algo:
    def __init__(self, ctx, out):
        self.ctx = ctx
        self.out = out
        self.rows = []

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, rows):
        self.rows.extend(rows)

    def close(self):
        rng = Rng(11)
        for name, length in (("chrA", 120000), ("chrB", 60000), ("chrM", 5000)):
            for i in range(5):
                a = rng.randrange(0, length)
                b = a + rng.randrange(0, 1000)
                self.rows.append((name, a, b, self.ctx.fetch_ref(name, a, b)))
        with open(self.out, "w") as f:
            for row in self.rows:
                f.write("%s\t%d\t%d\t%s\n" % row)
)PY";

// Every window the script fetched is compared with samtools faidx for the same span, after
// clipping at the contig end.
TEST(PythonAlgoRun, FetchRefOverRandomWindowsEqualsFaidx)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // The .fai index gives each contig's length in its second column; these lengths decide which
    // windows are clipped or empty.
    std::map<std::string, uint64_t> lengths;
    for (const std::string& l : lines(testutil::slurp(kRef + ".fai"))) {
        std::istringstream in(l);
        std::string name;
        uint64_t len;
        in >> name >> len;
        lengths[name] = len;
    }
    testutil::TempDir s("python_algo");
    // Three threads with small pieces, so the engine-side fetch_ref runs in many pieces at once.
    const Output o = runDriver({"-t", "3", "-r", kRef, "-i", kBam, "--traverse_param", "9000/1000", "--algo", "Python",
                                s.write("ref.py", kFetchRefScript), "Algo", s.file("ref.txt")});
    ASSERT_EQ(0, o.status) << o.err;

    // region is the samtools form of the clipped window; seq is what the script got back.
    struct Row {
        std::string region;
        std::string seq;
    };
    std::vector<Row> rows;
    std::string regions;
    std::set<std::string> asked;
    // empty counts windows that start at or past the contig end and clipped counts windows that
    // cross it; both must be above zero to show those cases ran.
    size_t empty = 0, clipped = 0;
    for (const std::string& l : lines(testutil::slurp(s.file("ref.txt")))) {
        std::istringstream in(l);
        std::string name, seq;
        uint64_t a, b;
        in >> name >> a >> b >> seq;
        ASSERT_TRUE(lengths.count(name)) << l;
        // Clipping example: a 5000-base contig with window (4990, 5020) gives end 5000 and counts
        // as clipped; window (5005, 5030) has a >= end and must return "".
        const uint64_t end = std::min(b, lengths[name]);
        if (a >= end) {
            EXPECT_EQ("", seq) << l;
            ++empty;
            continue;
        }
        if (b > end) ++clipped;
        // Converts the 0-based half-open [a, end) to samtools' 1-based inclusive form: a=999,
        // end=1200 becomes "chrA:1000-1200".
        const std::string region = name + ":" + std::to_string(a + 1) + "-" + std::to_string(end);
        rows.push_back({region, seq});
        // Windows can repeat, so each region is asked of faidx only once while every row is still
        // checked.
        if (asked.insert(region).second) regions += region + "\n";
    }
    EXPECT_GT(empty, 0u);
    EXPECT_GT(clipped, 0u);
    // The floor keeps the comparison from passing on a nearly empty output.
    ASSERT_GT(rows.size(), 50u);
    const std::string regionFile = s.write("regions.txt", regions);
    std::map<std::string, std::string> faidx;
    std::string current;
    // faidx -r reads the regions from a file and wraps long sequences over several lines; the
    // lines under each header are joined, keyed by the header text, which is the region as asked.
    for (const std::string& l : lines(testutil::capture("samtools faidx '" + kRef + "' -r '" + regionFile + "'"))) {
        if (l[0] == '>') {
            current = l.substr(1);
            faidx[current];
        } else {
            faidx[current] += l;
        }
    }
    for (const Row& r : rows) {
        ASSERT_TRUE(faidx.count(r.region)) << r.region;
        std::string want = faidx[r.region];
        // fetch_ref is expected to return upper case, so the FASTA's bases are upper-cased before
        // the comparison.
        for (char& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(want, r.seq) << r.region;
    }
}

// Every read that starts in a step, printed as SAM by the script from the
// Read attributes alone.
const char* const kSamScript = R"PY(
class Engine:
    def __init__(self, ctx, rows):
        self.ctx = ctx
        self.rows = rows

    def start(self):
        pass

    def step(self, begin, end):
        for r in self.ctx.fetch_reads(begin, end, 0):
            if not (begin <= r.start < end):
                continue
            if r.mate_chr is None:
                rnext = "*"
            elif r.mate_chr == r.chr:
                rnext = "="
            else:
                rnext = r.mate_chr
            quals = r.quals
            if quals is None or all(q == 255 for q in quals):
                qual = "*"
            else:
                qual = "".join(chr(q + 33) for q in quals)
            fields = [r.name, str(r.flags), r.chr, str(r.start + 1), str(r.map_qual), r.cigar or "*",
                      rnext, str(r.mate_start + 1), str(r.insert_size), r.bases or "*", qual]
            for tag, value in r.aux():
                if isinstance(value, int):
                    fields.append("%s:i:%d" % (tag, value))
                elif isinstance(value, float):
                    fields.append("%s:f:%g" % (tag, value))
                else:
                    fields.append("%s:Z:%s" % (tag, value))
            self.rows.append("\t".join(fields))

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        self.rows = []

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx, self.rows)

    def accumulate(self, value):
        pass

    def close(self):
        with open(self.out, "w") as f:
            for row in self.rows:
                f.write(row + "\n")
)PY";

// Every placed read must come out of the script's SAM line byte for byte as samtools view prints
// it.
TEST(PythonAlgoRun, ReadAttributesReproduceSamtoolsView)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    std::vector<std::string> expected;
    for (const std::string& l : lines(testutil::capture("samtools view '" + kBam + "'"))) {
        // t1, t2 and t3 are the first three tab positions; the text between t2 and t3 is RNAME.
        const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1), t3 = l.find('\t', t2 + 1);
        // A read with RNAME "*" starts in no step and the script never prints it, so such reads
        // are left out of the expectation.
        if (l.compare(t2 + 1, t3 - t2 - 1, "*") != 0) expected.push_back(l); // placed reads only
    }
    // A lower bound on the read count guards against comparing two nearly empty outputs.
    ASSERT_GT(expected.size(), 27000u);
    testutil::TempDir s("python_algo");
    const Output o = runDriver({"-t", "4", "-r", kRef, "-i", kBam, "--traverse_param", "20000/3000", "--algo", "Python",
                                s.write("sam.py", kSamScript), "Algo", s.file("sam.txt")});
    ASSERT_EQ(0, o.status) << o.err;
    // Engines append rows in thread order, so both sides are sorted before the comparison.
    const std::vector<std::string> got = sorted(lines(testutil::slurp(s.file("sam.txt"))));
    expected = sorted(expected);
    // Equal sizes are asserted first so the indexed loop below stays in range.
    ASSERT_EQ(expected.size(), got.size());
    size_t shown = 0;
    // At most five mismatches are printed, keeping a failure readable when many lines differ.
    for (size_t i = 0; i < got.size() && shown < 5; ++i)
        if (got[i] != expected[i]) {
            ADD_FAILURE() << "script: " << got[i] << "\nsamtools: " << expected[i];
            ++shown;
        }
}

// ---------------------------------------------------------------------------
// The module's rules, checked inside one traversal run.  Every check adds an
// "ok NAME" or "FAIL NAME: why" line.

const char* const kRulesScript = R"PY(
import operator
import os
import ravelith

results = []
fragments = set()


def check(name, cond, detail=""):
    results.append(("ok %s" % name) if cond else ("FAIL %s: %s" % (name, detail)))


def raises(name, exc, fn, text=None):
    try:
        fn()
    except exc as e:
        check(name, text is None or text in str(e), "message %r" % str(e))
        return
    except Exception as e:
        check(name, False, "wrong exception %r" % (e,))
        return
    check(name, False, "no exception")


def set_extension(ctx, value):
    ctx.extension = value


def del_extension(ctx):
    del ctx.extension


class Engine:
    def __init__(self, algo, ctx):
        self.algo = algo
        self.ctx = ctx
        self.prev = None
        check("engine_extension", ctx.extension == (100, 200), ctx.extension)
        check("engine_fragment_before_piece", ctx.fragment is None, ctx.fragment)

    def start(self):
        self.steps = 0

    def step(self, begin, end):
        ctx = self.ctx
        name, fstart, fend = ctx.fragment
        fragments.add((name, fstart, fend))
        check("fragment", fstart <= begin < end <= fend and ctx.contig[0] == name and ctx.contig[1] == 0,
              (ctx.fragment, ctx.contig, begin, end))
        if self.prev is not None:
            raises("purged_next_step", RuntimeError, lambda: self.prev.name, "The read has been purged")
            self.prev = None
        reads = ctx.fetch_reads(begin, end)
        self.steps += 1
        if self.steps > 2 or not reads:
            return
        self.prev = reads[0]
        check("fetch_ref_empty", ctx.fetch_ref(begin, begin) == "")
        raises("ref_end_below_start", ValueError, lambda: ctx.fetch_ref(begin + 10, begin), "below")
        raises("reads_end_below_start", ValueError, lambda: ctx.fetch_reads(begin + 10, begin), "below")
        raises("coverage_end_below_start", ValueError, lambda: ctx.coverage(begin + 10, begin, reads), "below")
        raises("negative_position", ValueError, lambda: ctx.fetch_ref(-1, 5))
        raises("huge_position", ValueError, lambda: ctx.fetch_reads(0, 2**32))
        raises("coverage_not_sequence", TypeError, lambda: ctx.coverage(begin, end, 5), "not a sequence")
        raises("coverage_not_read", TypeError, lambda: ctx.coverage(begin, end, [reads[0], 1]),
               "Element 1 is not a Read object")
        raises("algo_context_in_engine", RuntimeError, lambda: self.algo.ctx.fetch_ref("chrA", 0, 10),
               "callbacks")
        everything = ctx.fetch_reads(begin, end, 0)
        check("mask_zero_superset", len(everything) >= len(reads), (len(everything), len(reads)))
        for r in reads:
            check("read_type", isinstance(r, ravelith.Read), type(r))
            one = ctx.coverage(begin, end, [r])
            two = ctx.coverage(begin, end, [r, r])
            check("coverage_twice", len(one) == end - begin and two == tuple(2 * x for x in one))
            blocks = r.cigar_blocks
            ok = blocks and blocks[0][1] == r.start and blocks[-1][4] == len(r.bases)
            for a, b in zip(blocks, blocks[1:]):
                ok = ok and a[2] == b[1] and a[4] == b[3]
            ref_span = sum(b[2] - b[1] for b in blocks if b[0] in "MDN=X")
            check("cigar_blocks", ok and r.start + ref_span == r.end, (r.cigar, blocks))
            nm = r.aux("NM")
            check("aux", isinstance(nm, int) and dict(r.aux()).get("NM") == nm and r.aux("XX") is None,
                  (nm, r.aux()))
            check("quals", isinstance(r.quals, bytearray) and len(r.quals) == len(r.bases) and
                  r.quals is r.quals and r.bases is r.bases)
            check("group", r.group["ID"] == "ex1" and r.group["SM"] == "EX1", r.group)
            raises("group_read_only", TypeError, lambda: operator.setitem(r.group, "ID", "x"))
        if not self.algo.kept:
            self.algo.kept = (ctx, reads[0])

    def stop(self):
        return None


class Algo:
    def __init__(self, ctx, out):
        self.ctx = ctx
        self.out = out
        self.kept = None
        self.accumulated = 0
        raises("extension_not_int", TypeError, lambda: set_extension(ctx, (100, "x")), "must be integers")
        raises("extension_size", TypeError, lambda: set_extension(ctx, (1, 2, 3)), "tuple of size 2")
        raises("extension_delete", TypeError, lambda: del_extension(ctx), "Cannot delete")
        raises("extension_negative", ValueError, lambda: set_extension(ctx, (-1, 0)))
        check("extension_unchanged", ctx.extension == (0, 0), ctx.extension)
        ctx.extension = (100, 200)
        check("mode", ctx.mode == "unsharded", ctx.mode)
        check("fragment_algo", ctx.fragment is None and ctx.contig is None)
        groups = ctx.read_groups
        check("read_groups", len(groups) == 1 and groups[0]["ID"] == "ex1" and groups[0]["LB"] == "ex1lib",
              groups)
        raises("no_constructor", TypeError, lambda: type(ctx)())
        def subclass():
            class Sub(type(ctx)):
                pass
        raises("no_subclass", TypeError, subclass)
        check("types_in_module", isinstance(ctx, ravelith.Context) and type(ctx) is ravelith.Context and
              ravelith.Read.__name__ == "Read", (type(ctx), getattr(ravelith, "Read", None)))
        raises("module_type_no_constructor", TypeError, lambda: ravelith.Read())
        docs = {name: getattr(ravelith.Context, name).__doc__ for name in
                ("fetch_reads", "fetch_ref", "coverage", "advance", "tempfile")}
        docs["aux"] = ravelith.Read.aux.__doc__
        check("docstring_signatures",
              "fetch_reads(start, end, mask=0x704)" in docs["fetch_reads"] and
              "fetch_reads(contig, start, end, mask=0x704)" in docs["fetch_reads"] and
              "fetch_ref(start, end)" in docs["fetch_ref"] and "fetch_ref(contig, start, end)" in docs["fetch_ref"] and
              "coverage(start, end, reads)" in docs["coverage"] and "advance(pos)" in docs["advance"] and
              "tempfile(name" in docs["tempfile"] and "aux(tag)" in docs["aux"], docs)
        import pydoc
        page = pydoc.render_doc(ravelith.Context, renderer=pydoc.plaintext)
        check("help_page", "fetch_reads(start, end, mask=0x704)" in page and "Context objects" in page, page[:300])
        path = ctx.tempfile("part.txt")
        check("tempfile", os.path.exists(path) and path.endswith(".txt") and
              os.path.basename(path).startswith("part_"), path)
        os.unlink(path)
        raises("unknown_contig", ValueError, lambda: ctx.fetch_ref("no_such_contig", 0, 10), "Unknown contig")

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(self, ctx)

    def accumulate(self, value):
        check("accumulate_none", value is None, value)
        self.accumulated += 1

    def close(self):
        check("accumulate_per_piece", self.accumulated == len(fragments) and self.accumulated > 1,
              (self.accumulated, len(fragments)))
        kept_ctx, kept_read = self.kept
        raises("kept_context", RuntimeError, lambda: kept_ctx.fetch_ref(0, 10), "no longer valid")
        raises("kept_context_reads", RuntimeError, lambda: kept_ctx.fetch_reads(0, 10), "no longer valid")
        raises("kept_context_fragment", RuntimeError, lambda: kept_ctx.fragment, "no longer valid")
        raises("kept_read", RuntimeError, lambda: kept_read.bases, "purged")
        with open(self.out, "w") as f:
            for line in results:
                f.write(line + "\n")
)PY";

// Runs kRulesScript over three threads and small pieces. Each line of the result must start with
// "ok "; any other line, a FAIL included, is reported as a failure.
TEST(PythonAlgoRun, ModuleRulesHoldInATraversal)
{
    testutil::TempDir s("python_algo");
    const Output o = runDriver({"-t", "3", "-r", kRef, "-i", kBam, "--traverse_param", "15000/700", "--algo", "Python",
                                s.write("rules.py", kRulesScript), "Algo", s.file("rules.txt")});
    ASSERT_EQ(0, o.status) << o.err;
    std::set<std::string> passed;
    for (const std::string& l : lines(testutil::slurp(s.file("rules.txt")))) {
        if (l.compare(0, 3, "ok ") == 0)
            passed.insert(l.substr(3));
        else
            ADD_FAILURE() << l;
    }
    // A check that never runs writes no line at all, so each required name must be present among
    // the passed ones. A check added to the script counts as required only when its name is added
    // to this list.
    for (const char* name : {"engine_extension",
                             "engine_fragment_before_piece",
                             "fragment",
                             "purged_next_step",
                             "fetch_ref_empty",
                             "ref_end_below_start",
                             "reads_end_below_start",
                             "coverage_end_below_start",
                             "negative_position",
                             "huge_position",
                             "coverage_not_sequence",
                             "coverage_not_read",
                             "algo_context_in_engine",
                             "mask_zero_superset",
                             "read_type",
                             "coverage_twice",
                             "cigar_blocks",
                             "aux",
                             "quals",
                             "group",
                             "group_read_only",
                             "extension_not_int",
                             "extension_size",
                             "extension_delete",
                             "extension_negative",
                             "extension_unchanged",
                             "mode",
                             "fragment_algo",
                             "read_groups",
                             "no_constructor",
                             "no_subclass",
                             "types_in_module",
                             "module_type_no_constructor",
                             "docstring_signatures",
                             "help_page",
                             "tempfile",
                             "unknown_contig",
                             "accumulate_none",
                             "accumulate_per_piece",
                             "kept_context",
                             "kept_context_reads",
                             "kept_context_fragment",
                             "kept_read"})
        EXPECT_TRUE(passed.count(name)) << "check not reached: " << name;
}

// Non-traversal mode: open, run and close once each; the algo-level Context
// moves the read cache itself.
const char* const kPassthruScript = R"PY(
import sys


class Caller:
    def __init__(self, ctx, tag, out):
        self.ctx = ctx
        self.out = out
        self.calls = ["init:%s:%s:%s" % (tag, ctx.mode, hasattr(sys, "marker"))]
        sys.marker = tag

    def open(self):
        self.calls.append("open")

    def run(self):
        self.calls.append("run")
        first = self.ctx.fetch_reads("chrA", 1000, 2000)
        self.calls.append("reads:%d" % len(first))
        self.calls.append("all:%d" % len(self.ctx.fetch_reads("chrB", 3000, 3500, 0)))
        second = self.ctx.fetch_reads("chrA", 5000, 6000)
        try:
            first[0].name
            self.calls.append("first still readable")
        except RuntimeError as e:
            self.calls.append("first purged: %s" % e)
        self.calls.append("second:%s" % (second[0].chr,))
        try:
            self.ctx.fetch_reads("no_such_contig", 0, 10)
        except ValueError as e:
            self.calls.append("unknown: %s" % e)
        self.calls.append("ref:%s" % self.ctx.fetch_ref("chrM", 0, 12))

    def close(self):
        self.calls.append("close")
        with open(self.out, "w") as f:
            f.write("\n".join(self.calls) + "\n")
)PY";

// The same script is loaded twice with tags "one" and "two". Each Caller records whether
// sys.marker was already set; False in both files means the second load saw none of the first's
// module state.
TEST(PythonAlgoRun, PassthruRunsOpenRunCloseInSeparateInterpreters)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir s("python_algo");
    const std::string script = s.write("pass.py", kPassthruScript);
    const Output o = runDriver({"--passthru", "-r", kRef, "-i", kBam, "--algo", "Python", script, "Caller", "one",
                                s.file("one.txt"), "--algo", "Python", script, "Caller", "two", s.file("two.txt")});
    ASSERT_EQ(0, o.status) << o.err;
    // -F 0x704 mirrors the default fetch mask, and samtools counts reads overlapping
    // chrA:1001-2000, the 1-based form of the script's (1000, 2000).
    const std::string count = lines(testutil::capture("samtools view -c -F 0x704 '" + kBam + "' chrA:1001-2000")).at(0);
    // No filter here, matching the script's fetch with mask 0 on chrB (3000, 3500).
    const std::string all = lines(testutil::capture("samtools view -c '" + kBam + "' chrB:3001-3500")).at(0);
    const std::string ref = lines(testutil::capture("samtools faidx '" + kRef + "' chrM:1-12")).at(1);
    for (const char* tag : {"one", "two"}) {
        // The expected lines also say that a second fetch purges the reads of the first and that
        // an unknown contig raises ValueError.
        const std::vector<std::string> want{std::string("init:") + tag + ":passthru:False",
                                            "open",
                                            "run",
                                            "reads:" + count,
                                            "all:" + all,
                                            "first purged: The read has been purged",
                                            "second:chrA",
                                            "unknown: Unknown contig no_such_contig",
                                            "ref:" + ref,
                                            "close"};
        EXPECT_EQ(want, lines(testutil::slurp(s.file(std::string(tag) + ".txt")))) << tag;
    }
}

// A script's standard error is the run's: written through sys.stderr, by
// print to it, from the class body, the constructor and the engines.
const char* const kStandardErrorScript = R"PY(
import sys
sys.stderr.write("loading\n")

class Engine:
    def __init__(self, ctx):
        pass

    def start(self):
        pass

    def step(self, begin, end):
        pass

    def stop(self):
        print("engine stop", file=sys.stderr)


class Algo:
    def __init__(self, ctx):
        print("constructed", file=sys.stderr)
        print("to stdout")

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, value):
        pass

    def close(self):
        sys.stderr.write("closed %s\n" % sys.stderr.name)
)PY";

// No output file is given, because this Algo takes only ctx.
TEST(PythonAlgoRun, ScriptStandardErrorGoesToStandardError)
{
    testutil::TempDir s("python_algo");
    const std::string script = s.write("stderr.py", kStandardErrorScript);
    const Output o = runDriver({"-t", "2", "-r", kRef, "-i", kBam, "--algo", "Python", script});
    ASSERT_EQ(0, o.status) << o.err;
    // Each line must reach stderr and never stdout; "closed <stderr>" shows that sys.stderr.name
    // stays Python's "<stderr>".
    for (const char* line : {"loading\n", "constructed\n", "engine stop\n", "closed <stderr>\n"}) {
        EXPECT_NE(o.err.find(line), std::string::npos) << line << o.err;
        EXPECT_EQ(o.out.find(line), std::string::npos) << line << o.out;
    }
    // A plain print must still go to stdout.
    EXPECT_NE(o.out.find("to stdout\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("to stdout"), std::string::npos) << o.err;
}

// Hand-made records: every auxiliary type, a read without bases, missing
// qualities, deletions, clips and insertions; no reference at all.
const char* const kRecordsSam =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chrA\tLN:120000\n"
    "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n"
    "r2\t0\tchrA\t1001\t60\t2M3D2M\t*\t0\t0\tACGT\t*\tRG:Z:g1\n"
    "r5\t0\tchrA\t1001\t60\t2S3M1I2M\t*\t0\t0\tACGTACGT\tIIIIIIII\tRG:Z:g1\n"
    "r4\t1024\tchrA\t1002\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
    "r3\t0\tchrA\t1003\t60\t4M\t*\t0\t0\t*\t*\tRG:Z:g1\n"
    "r1\t0\tchrA\t1009\t60\t5M\t*\t0\t0\tACGTA\tIIII+\tRG:Z:g1\tNM:i:3\tBQ:B:s,1,-2,3\tXA:A:x\tXF:f:1.5\t"
    "XH:H:1AE3\tXI:B:I,4000000000\tXZ:Z:text\tXC:i:-5\n";

// Reads are fetched again after the mask-0 fetch, because a later fetch purges the reads of an
// earlier one. There is no -r, so fetch_ref on chrA is expected to give None.
const char* const kRecordsScript = R"PY(
class Algo:
    def __init__(self, ctx, out):
        self.ctx = ctx
        self.out = out
        self.lines = []

    def open(self):
        pass

    def run(self):
        ctx = self.ctx
        say = self.lines.append
        reads = {r.name: r for r in ctx.fetch_reads("chrA", 1000, 1010)}
        say("default %s" % ",".join(sorted(reads)))
        say("mask0 %s" % ",".join(sorted(r.name for r in ctx.fetch_reads("chrA", 1000, 1010, 0))))
        reads = {r.name: r for r in ctx.fetch_reads("chrA", 1000, 1010)}
        r1, r2, r3, r5 = reads["r1"], reads["r2"], reads["r3"], reads["r5"]
        say("aux %r" % (r1.aux(),))
        say("tags %r %r %r" % (r1.aux("BQ"), r1.aux("XX"), r2.aux("NM")))
        say("r1 %r %r %r %r" % (r1.bases, list(r1.quals), r1.cigar, r1.cigar_blocks))
        say("r2 %r %r %r" % (r2.bases, bytes(r2.quals), r2.cigar_blocks))
        say("r3 %r %r %r" % (r3.bases, r3.quals, r3.cigar_blocks))
        say("r5 %r" % (r5.cigar_blocks,))
        say("cov1 %r" % (ctx.coverage(1000, 1010, [r1]),))
        say("cov2 %r" % (ctx.coverage(1000, 1010, [r2]),))
        say("cov5 %r" % (ctx.coverage(1000, 1010, [r5, r5]),))
        say("fields %r %r %r %r %r %r %r %r" % (r1.chr, r1.start, r1.end, r1.mate_chr, r1.mate_start,
                                              r1.insert_size, r1.map_qual, r1.flags))
        say("group %r" % (sorted(r1.group.items()),))
        say("ref %r" % (ctx.fetch_ref("chrA", 0, 10),))
        say("mode %s fragment %r contig %r" % (ctx.mode, ctx.fragment, ctx.contig))

    def close(self):
        with open(self.out, "w") as f:
            f.write("\n".join(self.lines) + "\n")
)PY";

// The hand-made SAM becomes an indexed BAM and runs in passthru mode with no reference.
TEST(PythonAlgoRun, ReadFieldsOfHandMadeRecords)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir s("python_algo");
    const std::string sam = s.write("records.sam", kRecordsSam);
    const std::string bam = s.file("records.bam");
    ASSERT_EQ(0,
              std::system(("samtools view -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "'").c_str()));
    const Output o = runDriver({"--passthru", "-i", bam, "--algo", "Python", s.write("records.py", kRecordsScript),
                                "Algo", s.file("records.txt")});
    ASSERT_EQ(0, o.status) << o.err;
    // The r4 duplicate (flag 1024) shows up only with mask 0. Cigar blocks read as (op, ref start,
    // ref end, query start, query end): r2 at 1-based 1001 gives M 1000-1002, D 1002-1005 with no
    // query bases, then M 1005-1007, so cov2 is zero under the deletion. r1's "IIII+" decodes as
    // 40 and 10 at offset 33. r2's missing qualities come back as 0xff bytes, and PNEXT 0 gives
    // mate_start -1.
    const std::vector<std::string> want{
        "default r1,r2,r3,r5",
        "mask0 r1,r2,r3,r4,r5",
        "aux [('RG', 'g1'), ('NM', 3), ('BQ', (1, -2, 3)), ('XA', 'x'), ('XF', 1.5), ('XH', '1AE3'), "
        "('XI', (4000000000,)), ('XZ', 'text'), ('XC', -5)]",
        "tags (1, -2, 3) None None",
        "r1 'ACGTA' [40, 40, 40, 40, 10] '5M' [('M', 1008, 1013, 0, 5)]",
        "r2 'ACGT' b'\\xff\\xff\\xff\\xff' [('M', 1000, 1002, 0, 2), ('D', 1002, 1005, 2, 2), ('M', 1005, 1007, 2, 4)]",
        "r3 None None [('M', 1002, 1006, 0, 4)]",
        "r5 [('S', 1000, 1000, 0, 2), ('M', 1000, 1003, 2, 5), ('I', 1003, 1003, 5, 6), ('M', 1003, 1005, 6, 8)]",
        "cov1 (0, 0, 0, 0, 0, 0, 0, 0, 1, 1)",
        "cov2 (1, 1, 0, 0, 0, 1, 1, 0, 0, 0)",
        "cov5 (2, 2, 2, 2, 2, 0, 0, 0, 0, 0)",
        "fields 'chrA' 1008 1013 None -1 0 60 0",
        "group [('ID', 'g1'), ('PL', 'ILLUMINA'), ('SM', 's1')]",
        "ref None",
        "mode passthru fragment None contig None",
    };
    EXPECT_EQ(want, lines(testutil::slurp(s.file("records.txt"))));
}

// ---------------------------------------------------------------------------
// Scripts that fail

struct FailCase {
    const char* label;
    // Runs with a path to a file that does not exist, to test the missing-file error.
    const char* script;             // null: no script file at all
    std::vector<std::string> extra; // class name and arguments
    int status;                     // -1: any non-zero status
    // Each string must appear somewhere on stderr; together they pin both the Python error and the
    // driver's own summary line.
    std::vector<std::string> messages;
    // Whether stderr must show a Python report, meaning "Traceback" or "SyntaxError"; false
    // requires that neither appears.
    bool traceback;
};

// The smallest script that passes traversal: Algo takes only ctx, so the failure runs pass no
// extra arguments.
const char* const kMinimal = R"PY(
class Engine:
    def start(self): pass
    def step(self, begin, end): pass
    def stop(self): return None

class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine()
    def accumulate(self, value): pass
    def close(self): pass
)PY";

// kMinimal with one method's body ("def <signature>: pass") replaced.
std::string withBody(const std::string& signature, const std::string& body)
{
    // A signature missing from kMinimal makes find return npos, and replace then throws
    // std::out_of_range. The test errors out rather than quietly running the unchanged script.
    std::string s = kMinimal;
    const std::string from = "def " + signature + ": pass";
    // Only the first occurrence of "def <signature>: pass" is replaced, so each signature must
    // stay unique in kMinimal.
    s.replace(s.find(from), from.size(), "def " + signature + ": " + body);
    return s;
}

std::string withEngineStep(const std::string& body) { return withBody("step(self, begin, end)", body); }

// Load-time failures (reading, compiling, the class call) must exit with status 1 and "Error
// loading script file". Failures while running must exit with 255 and "python execution error".
TEST(PythonAlgoRun, FailingScriptsEndTheRunWithAClearError)
{
    const std::string raising = withEngineStep("1 / 0");
    const std::string exitInStep = "import sys\n" + withEngineStep("sys.exit(0)");
    // Algo.__init__ is replaced after the class body has run, so the exit happens in the class
    // call and not at load.
    const std::string exitInInit =
        std::string(kMinimal) + "\nimport sys\nAlgo.__init__ = lambda self, ctx: sys.exit()\n";
    const std::string raisesInOpen = withBody("open(self)", "raise RuntimeError('no')");
    const std::string raisesInAccumulate = withBody("accumulate(self, value)", "1 / 0");
    const std::string raisesInClose = withBody("close(self)", "open('/nonexistent/dir/x', 'w')");
    const std::string exitInClose = "import sys\n" + withBody("close(self)", "sys.exit(0)");
    const std::string recursion = withEngineStep("f = lambda n: f(n + 1); f(0)");
    const std::string interrupt = withEngineStep("raise KeyboardInterrupt()");
    // Removes the open line with its indentation and newline, leaving a class that loads but has
    // no open().
    const std::string noOpen = [] {
        std::string s = kMinimal;
        const std::string from = "    def open(self): pass\n";
        s.erase(s.find(from), from.size());
        return s;
    }();
    // The sys.exit cases expect no traceback: an exit attempt is reported as one message saying it
    // cannot end the run.
    const std::vector<FailCase> cases = {
        {"raises in step", raising.c_str(), {}, 255, {"ZeroDivisionError", "Python: python execution error"}, true},
        {"raises in open", raisesInOpen.c_str(), {}, 255, {"RuntimeError: no", "Python: python execution error"}, true},
        {"raises in accumulate",
         raisesInAccumulate.c_str(),
         {},
         255,
         {"ZeroDivisionError", "Python: python execution error"},
         true},
        {"raises in close",
         raisesInClose.c_str(),
         {},
         255,
         {"FileNotFoundError", "Python: python execution error"},
         true},
        {"endless recursion", recursion.c_str(), {}, 255, {"RecursionError", "Python: python execution error"}, true},
        {"KeyboardInterrupt in step",
         interrupt.c_str(),
         {},
         255,
         {"KeyboardInterrupt", "Python: python execution error"},
         true},
        {"not UTF-8", "\xff\xfegarbage\n", {}, 1, {"SyntaxError", "Python: Error loading script file"}, true},
        {"syntax error", "class Algo(:\n    pass\n", {}, 1, {"SyntaxError", "Python: Error loading script file"}, true},
        {"sys.exit at load",
         "import sys\nsys.exit(3)\n",
         {},
         1,
         {"called sys.exit(3), which cannot end the run", "Python: Error loading script file"},
         false},
        {"sys.exit in the class call",
         exitInInit.c_str(),
         {},
         1,
         {"called sys.exit(), which cannot end the run", "Python: Error loading script file"},
         false},
        {"sys.exit(0) in step",
         exitInStep.c_str(),
         {},
         255,
         {"called sys.exit(0), which cannot end the run", "Python: python execution error"},
         false},
        {"sys.exit(0) in close",
         exitInClose.c_str(),
         {},
         255,
         {"called sys.exit(0), which cannot end the run", "Python: python execution error"},
         false},
        {"missing class", kMinimal, {"Caller"}, 1, {"AttributeError", "Caller", "Error loading script file"}, false},
        {"class not callable",
         "Algo = 5\n",
         {},
         1,
         {"Python: Algo is not callable", "Error loading script file"},
         false},
        {"missing open", noOpen.c_str(), {}, 255, {"AttributeError", "open", "python execution error"}, false},
        {"no engine method",
         "class Caller:\n    def __init__(self, ctx): pass\n",
         {"Caller"},
         255,
         {"Caller does not support traversal mode, Caller.engine() method is not defined"},
         false},
        {"missing script file",
         nullptr,
         {},
         1,
         {"Failed to open script file", ", No such file or directory", "Error loading script file"},
         false},
    };
    // Each case gets its own TempDir, so no case can read another's file.
    for (const FailCase& c : cases) {
        testutil::TempDir s("python_algo");
        // A null script means the path is never written, giving the missing-file case.
        const std::string path = c.script != nullptr ? s.write("fail.py", c.script) : s.file("absent.py");
        std::vector<std::string> args{"-t", "2", "-r", kRef, "-i", kBam, "--algo", "Python", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Output o = runDriver(args);
        // A negative expected status accepts any non-zero exit.
        if (c.status < 0)
            EXPECT_NE(0, o.status) << c.label << "\n" << o.err;
        else
            EXPECT_EQ(c.status, o.status) << c.label << "\n" << o.err;
        for (const std::string& m : c.messages)
            EXPECT_NE(std::string::npos, o.err.find(m)) << c.label << ": " << m << "\n" << o.err;
        // Both directions are checked: a traceback where none is expected is a failure too.
        EXPECT_EQ(c.traceback,
                  o.err.find("Traceback") != std::string::npos || o.err.find("SyntaxError") != std::string::npos)
            << c.label << "\n"
            << o.err;
    }
    // A directory would open and run as an empty script.
    testutil::TempDir s("python_algo");
    // The TempDir's own directory is passed as the script path.
    const Output o = runDriver({"-r", kRef, "-i", kBam, "--algo", "Python", s.path});
    EXPECT_EQ(1, o.status) << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Python: Failed to open script file " + s.path + ", Is a directory"))
        << o.err;
}

// A damaged input is never hidden by a script that catches the error.
TEST(PythonAlgoRun, ReadErrorsFailTheRunEvenWhenTheScriptCatchesThem)
{
    // Cutting the BAM at 700000 bytes while keeping the full index leaves index entries pointing
    // past the end of the data, so a fetch on chrB is expected to hit the truncation.
    testutil::TempDir s("python_algo");
    const std::string bam = s.file("cut.bam");
    ASSERT_EQ(
        0, std::system(
               ("head -c 700000 '" + kBam + "' > '" + bam + "' && cp '" + kBam + ".bai' '" + bam + ".bai'").c_str()));
    const char* script = R"PY(
class Algo:
    def __init__(self, ctx):
        self.ctx = ctx

    def open(self):
        pass

    def run(self):
        try:
            self.ctx.fetch_reads("chrB", 0, 60000)
        except Exception as e:
            print("caught: %s" % e)

    def close(self):
        pass
)PY";
    // The script catches the read error and prints it to stdout; the run must still exit non-zero
    // and report the truncation on stderr.
    const Output o = runDriver({"--passthru", "-i", bam, "--algo", "Python", s.write("catch.py", script)});
    EXPECT_NE(0, o.status) << o.err;
    EXPECT_NE(std::string::npos, o.out.find("caught: ")) << o.out;
    EXPECT_NE(std::string::npos, o.err.find("truncated")) << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Python: python execution error")) << o.err;
}

TEST(PythonAlgoRun, CommandLineAndHelp)
{
    // --algo Python with no script path must fail at argument parsing with status 1.
    Output o = runDriver({"-r", kRef, "-i", kBam, "--algo", "Python"});
    EXPECT_EQ(1, o.status);
    EXPECT_NE(std::string::npos, o.err.find("Python: missing script file")) << o.err;

    // Help goes to stderr and exits 0; the usage line names argv[0], here "driver".
    o = runDriver({"--help", "--algo", "Python"});
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_NE(std::string::npos,
              o.err.find("Usage for Python:\n  driver -r reference.fasta [driver_options] \\\n         --algo Python "
                         "script.py [class [args]]\n"))
        << o.err;
}

// ---------------------------------------------------------------------------
// The scripts of example/ against samtools, with one thread and with eight
// over small pieces.

// "name<TAB>count" of a samtools pipeline's output, sorted.
std::vector<std::string> shell(const std::string& cmd) { return lines(testutil::capture(cmd)); }

// Runs each example script under two run shapes and compares its output file with a samtools or
// awk pipeline over the same data.
TEST(PythonAlgoRun, ExampleScriptsEqualSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string bam = "'" + kBam + "'";
    testutil::TempDir s("python_algo");
    // BED is 0-based, so chrA 999-1200 matches the 1-based chrA:1000-1200. The 119950-120000
    // window ends at the contig end, with chrA's length taken as 120000.
    const std::string bed = s.write("windows.bed", "chrA\t999\t1200\nchrA\t119950\t120000\nchrB\t30000\t30400\n");

    std::vector<std::string> contigs;
    // The contig name is the .fai text before the first tab, kept in file order.
    for (const std::string& l : lines(testutil::slurp(kRef + ".fai"))) contigs.push_back(l.substr(0, l.find('\t')));
    // Soft-clipped and all reads per contig, every contig listed.
    std::map<std::string, std::pair<long, long>> clipped;
    // Creating every entry first makes contigs without reads still appear, as "name\t0\t0".
    for (const std::string& c : contigs) clipped[c];
    // awk prints the contig and 1 when the CIGAR contains S, else 0. -F 0x704 matches the default
    // fetch mask the script uses.
    for (const std::string& l : shell("samtools view -F 0x704 " + bam + " | awk '{print $3, ($6 ~ /S/)}'")) {
        std::istringstream in(l);
        std::string c;
        int s_ = 0;
        in >> c >> s_;
        clipped[c].first += s_;
        clipped[c].second += 1;
    }
    std::vector<std::string> clippedWant;
    for (const std::string& c : contigs)
        clippedWant.push_back(c + "\t" + std::to_string(clipped[c].first) + "\t" + std::to_string(clipped[c].second));
    // At least six soft-clipped reads on chrA and chrB keep the comparison from passing only on
    // zeros.
    ASSERT_GT(clipped["chrA"].first + clipped["chrB"].first, 5);

    struct Case {
        const char* script;
        std::vector<std::string> driverArgs;
        std::vector<std::string> want;
    };
    // mapq gives "mapq\tcount" rows in numeric order. window_depth must match depth -a over the
    // BED windows. gc_content reads only the reference: per contig, in FASTA order, it prints
    // length, G+C count, N count and the G+C fraction of the non-N bases to six places.
    const std::vector<Case> cases = {
        {"mapq_histogram.py",
         {},
         shell("samtools view -F 0x704 " + bam + " | cut -f5 | sort -n | uniq -c | awk '{print $2 \"\\t\" $1}'")},
        {"soft_clipped.py", {}, clippedWant},
        {"window_depth.py", {"--interval", bed}, shell("samtools depth -a -b '" + bed + "' " + bam)},
        {"count_reads.py", {}, shell("samtools idxstats " + bam + " | grep -v '^\\*'")},
        // The reference alone: G+C and N counted by awk on the FASTA.
        {"gc_content.py",
         {},
         shell("awk '/^>/ {if (n) print n; n = substr($1, 2); next} {print n \"\\t\" $0}' '" + kRef +
               "' | awk -F '\\t' '{l[$1] += length($2); g[$1] += gsub(/[GCgc]/, \"\", $2); "
               "x[$1] += gsub(/[Nn]/, \"\", $2); if (!($1 in o)) {o[$1] = ++k; name[k] = $1}} "
               "END {for (i = 1; i <= k; i++) {c = name[i]; printf \"%s\\t%d\\t%d\\t%d\\t%.6f\\n\", c, l[c], g[c], "
               "x[c], g[c] / (l[c] - x[c])}}'")},
    };
    for (const Case& c : cases) {
        // An empty expectation would point to a failed pipeline, so it is rejected before any run.
        ASSERT_FALSE(c.want.empty()) << c.script;
        for (const RunShape& shape :
             {RunShape{"one thread", {"-t", "1"}},
              RunShape{"eight threads, small pieces", {"-t", "8", "--traverse_param", "7000/450"}}}) {
            std::vector<std::string> args{"-r", kRef, "-i", kBam};
            args.insert(args.end(), shape.options.begin(), shape.options.end());
            args.insert(args.end(), c.driverArgs.begin(), c.driverArgs.end());
            // Every case and shape writes the same out.txt, overwritten by each run.
            args.insert(args.end(), {"--algo", "Python", kExample + c.script, "Algo", s.file("out.txt")});
            const Output o = runDriver(args);
            ASSERT_EQ(0, o.status) << c.script << ", " << shape.label << "\n" << o.err;
            EXPECT_EQ(c.want, lines(testutil::slurp(s.file("out.txt")))) << c.script << ", " << shape.label;
        }
    }
}

// ---------------------------------------------------------------------------
// The interface as documented: positions, the help text and its example.

TEST(PythonAlgoRun, DocumentedInterfaceHolds)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // -h must behave like --help: the items below are looked for on stderr.
    const Output help = runDriver({"-h", "--algo", "Python"});
    ASSERT_EQ(0, help.status) << help.err;
    for (const char* item : {"def step(self, begin, end)", "def stop(self)", "def accumulate(self, value)",
                             "def engine(self, ctx)", "def run(self)", "0-based and half-open",
                             "--interval chrA:1000-1200 gives\nstep(999, 1200)", "fetch_reads(start, end, mask=0x704)",
                             "coverage(start, end, reads)", "None included", "one interpreter lock"})
        EXPECT_NE(std::string::npos, help.err.find(item)) << item << "\n" << help.err;

    // The help's example, cut out as printed, runs and gives samtools' depth.
    const std::string marker = "Example, the mean depth of every piece:\n\n";
    // The example starts after this marker line and the blank line that follows it.
    const size_t at = help.err.find(marker);
    ASSERT_NE(std::string::npos, at);
    // It ends where the usage's closing pointer to the README begins.
    const std::string pointer = "\nAll options: README.md, section \"Python\".\n";
    const size_t end = help.err.rfind(pointer);
    ASSERT_NE(std::string::npos, end) << help.err;
    // The README pointer must end the help text exactly, so the example is everything between the
    // marker and it.
    ASSERT_EQ(end + pointer.size(), help.err.size()) << help.err;
    std::string example;
    // Each help line is indented by two spaces; they are stripped to rebuild the script, and
    // shorter lines are kept as they are.
    for (const std::string& l : testutil::lines(help.err.substr(at + marker.size(), end - at - marker.size())))
        example += (l.size() >= 2 ? l.substr(2) : l) + "\n";
    testutil::TempDir s("python_algo");
    // Two 1-based intervals; the example prints each piece with its mean depth to stdout.
    Output o = runDriver({"-t", "2", "-r", kRef, "-i", kBam, "--interval", "chrA:1000-1200", "--interval",
                          "chrB:20001-21000", "--algo", "Python", s.write("example.py", example)});
    ASSERT_EQ(0, o.status) << o.err << "\n" << example;
    std::vector<std::string> want;
    for (const char* region : {"chrA:1000-1200", "chrB:20001-21000"}) {
        const std::string sum = shell("samtools depth -a -r " + std::string(region) + " '" + kBam +
                                      "' | awk '{s += $3; n++} END {printf \"%.2f\", s / n}'")
                                    .at(0);
        const std::string r = region;
        const size_t colon = r.find(':'), dash = r.find('-');
        // The expected piece name puts the start in 0-based form: "chrA:1000-1200" becomes
        // "chrA:999-1200", followed by samtools' mean depth to two places.
        want.push_back(r.substr(0, colon + 1) + std::to_string(std::stoul(r.substr(colon + 1, dash - colon - 1)) - 1) +
                       r.substr(dash) + "\t" + sum);
    }
    EXPECT_EQ(want, lines(o.out));

    // 1-based inclusive intervals become 0-based half-open pieces and steps.
    const char* steps = R"PY(
import sys

class Engine:
    def __init__(self, ctx): self.ctx = ctx
    def start(self): self.seen = [self.ctx.fragment]
    def step(self, begin, end): self.seen.append((begin, end))
    def stop(self): return self.seen

class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine(ctx)
    def accumulate(self, value): print(value)
    def close(self): pass
)PY";
    // Only the reference is given, no reads. chrA:1000-1200 becomes piece (999, 1200) with one
    // step. chrB:1-2500 becomes piece (0, 2500), stepped by 1000 in this run, with the last step
    // cut at the piece end.
    o = runDriver({"-t", "1", "-r", kRef, "--interval", "chrA:1000-1200", "--interval", "chrB:1-2500", "--algo",
                   "Python", s.write("steps.py", steps)});
    ASSERT_EQ(0, o.status) << o.err;
    EXPECT_EQ((std::vector<std::string>{"[('chrA', 999, 1200), (999, 1200)]",
                                        "[('chrB', 0, 2500), (0, 1000), (1000, 2000), (2000, 2500)]"}),
              lines(o.out));
}

// ---------------------------------------------------------------------------
// Failures of several engines at once, and engine objects that are none.

std::vector<std::string> tracebackLines(const std::string& err)
{
    // Counts lines starting with "Traceback", one per Python report printed.
    std::vector<std::string> out;
    for (const std::string& l : lines(err))
        if (l.compare(0, 9, "Traceback") == 0) out.push_back(l);
    return out;
}

// Gives "" for text with no non-empty line, so the checks on the last line fail instead of
// throwing.
std::string lastLine(const std::string& text)
{
    const std::vector<std::string> all = lines(text);
    return all.empty() ? "" : all.back();
}

TEST(PythonAlgoRun, EnginesFailingTogetherPrintOneReportThenTheError)
{
    testutil::TempDir s("python_algo");
    // Every step of every piece raises: several workers fail at once.
    const std::string everywhere =
        s.write("everywhere.py", withEngineStep("raise ValueError('step %d fails' % begin)"));
    // Workers fail at once and in any order, so three rounds make an occasional duplicate or
    // missing report likelier to show up.
    for (int round = 0; round < 3; ++round) {
        const Output o = runDriver(
            {"-t", "4", "-r", kRef, "-i", kBam, "--traverse_param", "7000/450", "--algo", "Python", everywhere});
        EXPECT_EQ(255, o.status) << o.err;
        // However many engines raise, exactly one traceback and one ValueError line must appear,
        // followed by the driver's error as the last line.
        EXPECT_EQ(1u, tracebackLines(o.err).size()) << o.err;
        EXPECT_NE(std::string::npos, lastLine(o.err).find("Python: python execution error")) << o.err;
        size_t reports = 0;
        for (const std::string& l : lines(o.err)) reports += l.find("ValueError: step") != std::string::npos;
        EXPECT_EQ(1u, reports) << o.err;
    }

    // The later piece fails first in time, the earlier one while the first
    // failure is being handled: the report is the earlier piece's.
    const char* ordered = R"PY(
import threading

later_failed = threading.Event()

class Engine:
    def __init__(self, ctx): self.ctx = ctx
    def start(self): pass
    def step(self, begin, end):
        if self.ctx.fragment[1] == 0:
            later_failed.wait(60)
            raise ValueError("the first piece fails")
        later_failed.set()
        raise ValueError("the second piece fails")
    def stop(self): return None

class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine(ctx)
    def accumulate(self, value): pass
    def close(self): pass
)PY";
    // On chrA alone with two threads, the piece starting at 0 waits up to 60 seconds for another
    // piece to fail and then raises too. The report must still be the earlier piece's.
    const Output o = runDriver({"-t", "2", "-r", kRef, "--interval", "chrA", "--traverse_param", "60000/1000", "--algo",
                                "Python", s.write("ordered.py", ordered)});
    EXPECT_EQ(255, o.status) << o.err;
    EXPECT_EQ(1u, tracebackLines(o.err).size()) << o.err;
    EXPECT_NE(std::string::npos, o.err.find("ValueError: the first piece fails")) << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("the second piece fails")) << o.err;
    EXPECT_NE(std::string::npos, lastLine(o.err).find("Python: python execution error")) << o.err;
}

// Each case makes Algo.engine() return something that is not an engine. The driver must name the
// script and the missing or non-callable method once, with no traceback, and exit 255.
TEST(PythonAlgoRun, EngineObjectsWithoutTheEngineMethodsAreNamed)
{
    const std::string engineDef = "class Engine:\n"
                                  "    def start(self): pass\n"
                                  "    def step(self, begin, end): pass\n"
                                  "    def stop(self): return None\n";
    const std::string algoDef = "class Algo:\n"
                                "    def __init__(self, ctx): pass\n"
                                "    def open(self): pass\n"
                                "    def engine(self, ctx): return ENGINE\n"
                                "    def accumulate(self, value): pass\n"
                                "    def close(self): pass\n";
    struct Case {
        // Python text put in place of the ENGINE placeholder.
        const char* engine; // what engine() returns
        // Runs after both classes are defined, so it changes the Engine class that engine()
        // instantiates.
        const char* extra;  // appended to the script
        const char* message;
    };
    const Case cases[] = {
        {"None", "", "Algo.engine() in SCRIPT returned None, which is not an engine: it has no start() method"},
        {"{}", "",
         "Algo.engine() in SCRIPT returned a 'dict' object, which is not an engine: it has no start() method"},
        {"Engine()", "del Engine.step\n",
         "Algo.engine() in SCRIPT returned a 'Engine' object, which is not an engine: it has no step() method"},
        {"Engine()", "Engine.stop = 5\n",
         "Algo.engine() in SCRIPT returned a 'Engine' object, which is not an engine: its stop attribute is not "
         "callable"},
    };
    for (const Case& c : cases) {
        testutil::TempDir s("python_algo");
        std::string text = engineDef + algoDef + c.extra;
        // 6 is the length of "ENGINE"; a case without that placeholder would make find return npos
        // and replace throw.
        text.replace(text.find("ENGINE"), 6, c.engine);
        const std::string script = s.write("engine.py", text);
        // Three threads can build several engines, yet the count below requires a single message.
        const Output o = runDriver({"-t", "3", "-r", kRef, "-i", kBam, "--algo", "Python", script});
        std::string message = std::string("Python: ") + c.message;
        // The script's full path replaces "SCRIPT", as the driver names the file it loaded.
        message.replace(message.find("SCRIPT"), 6, script);
        EXPECT_EQ(255, o.status) << c.engine << c.extra << "\n" << o.err;
        EXPECT_NE(std::string::npos, o.err.find(message)) << message << "\n" << o.err;
        size_t count = 0;
        for (const std::string& l : lines(o.err)) count += l.find("which is not an engine") != std::string::npos;
        EXPECT_EQ(1u, count) << o.err;
        EXPECT_TRUE(tracebackLines(o.err).empty()) << o.err;
        EXPECT_NE(std::string::npos, lastLine(o.err).find("Python: python execution error")) << o.err;
    }
}

} // namespace
