// The driver's read_filter option in whole runs: the reads ReadWriter keeps
// are exactly those samtools keeps with the matching options (mapping
// quality, flags, length, read-name lists in text and in LMDB files made by
// Debian's mdb_load); palindromic clips become hard clips; bad filter
// options end the run with status 1 and the filter's message.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"

using namespace testutil;

namespace {

// Paths under the source tree's example directory; the trailing slash lets file names be appended
// directly.
const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";
const std::string kRef = kExample + "ref.fa";
const std::string kBam = kExample + "reads.bam";

// Wraps s in single quotes for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and a path with spaces or quotes stays one shell word.
std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Prepends "driver" as argv[0] so the given arguments start at argv[1], then runs the built driver
// program as a separate process and returns its status and standard error.
SpawnResult driver(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"driver"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnProgram(RAVELITH_DRIVER, argv);
}

// The first eleven SAM columns of every record, sorted.
std::string records(const std::string& samtoolsArgs)
{
    // Keeping only columns 1 to 11 drops the optional tags, and sorting under the C locale gives
    // both sides the same byte order, so records written in another order or with other tags still
    // compare equal.
    return output("samtools view " + samtoolsArgs + " | cut -f1-11 | LC_ALL=C sort");
}

class ReadFilterRun : public TempDirTest {
protected:
    void SetUp() override
    {
        // Every test in this fixture compares against samtools, so each one is skipped rather than
        // failed on a machine without it.
        if (!haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    }
    // Runs the driver with the filters and ReadWriter on input; the records
    // written, after checking that samtools keeps the same with its options.
    void expectSameAs(const std::vector<std::string>& filters, const std::string& samtoolsOptions,
                      const std::string& input = kBam, const std::string& threads = "3")
    {
        const std::string out = path("out.bam");
        // Each filter becomes its own --read_filter pair, and the ReadWriter output path follows
        // the algo name.
        std::vector<std::string> args = {"-t", threads, "-r", kRef, "-i", input};
        for (const std::string& f : filters) {
            args.push_back("--read_filter");
            args.push_back(f);
        }
        args.insert(args.end(), {"--algo", "ReadWriter", out});
        const SpawnResult r = driver(args);
        // ASSERT in a void helper returns from the helper only, so the caller's next case still
        // runs.
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string ours = records(quote(out));
        const std::string theirs = records(samtoolsOptions + " " + quote(input));
        const std::string all = records(quote(input));
        // These two checks keep the comparison meaningful: if samtools kept nothing or everything,
        // a filter that dropped all or none could match it without testing anything.
        EXPECT_FALSE(theirs.empty()) << samtoolsOptions;
        EXPECT_LT(theirs.size(), all.size()) << samtoolsOptions << " keeps everything";
        // firstDifference returns an empty string when the sorted texts match; the message names
        // only the first filter of the list.
        EXPECT_EQ(testutil::firstDifference(ours, theirs), "")
            << "filters " << filters[0] << " vs samtools " << samtoolsOptions << ": " << lines(ours).size() << " vs "
            << lines(theirs).size() << " records";
    }
};

TEST_F(ReadFilterRun, QualityAndFlagFiltersKeepWhatSamtoolsKeeps)
{
    // Each row pairs driver filters with samtools options meant to keep the same reads; in SAM
    // flags UNMAP+SECONDARY+SUPPLEMENTARY is 0x4+0x100+0x800 = 0x904, READ2+MUNMAP is 0x80+0x8 =
    // 0x88 and PROPER_PAIR+REVERSE is 0x2+0x10 = 0x12, so mask:0 pairs with -F and mask:mask with
    // -f.
    const struct {
        std::vector<std::string> filters;
        std::string samtools;
    } cases[] = {
        {{"MapQualFilter,min_map_qual=30", "ReadFlagFilter,UNMAP+SECONDARY+SUPPLEMENTARY:0"}, "-q 30 -F 0x904"},
        {{"ReadFlagFilter,0x84:0"}, "-F 0x84"},
        {{"ReadFlagFilter,PROPER_PAIR+REVERSE:0x12"}, "-f 0x12"},
        {{"AlgoFlagFilterModifier,drop=READ2+MUNMAP"}, "-F 0x88"},
        {{"MapQualFilter,min_map_qual=1,max_map_qual=50"}, "-e 'mapq>=1 && mapq<=50'"},
    };
    // Every case writes the same out.bam, each run replacing the previous one.
    for (const auto& c : cases) expectSameAs(c.filters, c.samtools);
}

TEST_F(ReadFilterRun, LengthFilterKeepsWhatSamtoolsKeeps)
{
    // The example reads all have 100 bases: cut a third of the fully
    // aligned ones to between 40 and 100 bases.
    const std::string varied = path("varied.bam");
    // NR counts header lines too, so the cut rows are those whose overall line number is a
    // multiple of three; n = 40 + NR % 61 lies in [40, 100], e.g. NR 63 gives n 42 and CIGAR 42M,
    // and SEQ and QUAL are cut to the same n so the record stays consistent.
    const std::string script = "BEGIN{OFS=\"\\t\"} /^@/ {print; next} "
                               "NR % 3 == 0 && $6 == \"100M\" {n = 40 + NR % 61; $6 = n \"M\"; "
                               "$10 = substr($10, 1, n); $11 = substr($11, 1, n)} {print}";
    // With && each step runs only after the previous one succeeded, so status 0 means the file was
    // rewritten, sorted and indexed.
    ASSERT_EQ(run("samtools view -h " + quote(kBam) + " | awk " + quote(script) + " | samtools sort -o " +
                  quote(varied) + " - && samtools index " + quote(varied)),
              0);
    // Both bounds are inclusive, as in the samtools expression.
    expectSameAs({"ReadLengthFilter,min_read_len=60,max_read_len=90"}, "-e 'length(seq)>=60 && length(seq)<=90'",
                 varied);
    // Only a maximum: every read still 100 bases long, uncut or given n 100 by the script, is
    // dropped.
    expectSameAs({"ReadLengthFilter,max_read_len=99"}, "-e 'length(seq)<=99'", varied);
}

TEST_F(ReadFilterRun, NameListsInTextAndLmdbKeepWhatSamtoolsKeeps)
{
    // Every fifth read name, once in a text list and once in an LMDB file.
    const std::vector<std::string> all = lines(output("samtools view " + quote(kBam) + " | cut -f1 | sort -u"));
    // All distinct read names come sorted, so every fifth is a spread-out, repeatable choice; more
    // than 1000 names gives more than 200 listed, enough for a real subset.
    ASSERT_GT(all.size(), 1000u);
    // The driver's text list begins with a comment line, which the samtools copy leaves out.
    std::string list = "# every fifth name\n";
    std::string pairs;
    for (size_t i = 0; i < all.size(); i += 5) {
        list += all[i] + "\n";
        // mdb_load's plain-text input takes a key line then a value line, so each name becomes a
        // key with an empty value.
        pairs += all[i] + "\n\n";
    }
    const std::string txt = tmp_.write("names.txt", list);
    // The samtools list is the same text after its first line, the comment.
    const std::string samtoolsList = tmp_.write("plain.txt", list.substr(list.find('\n') + 1));
    expectSameAs({"ReadNameFilter,read_name_file=" + txt}, "-N " + quote(samtoolsList));

    // The text-list comparison above has already run when this skips only the LMDB part.
    if (!haveTool("mdb_load")) GTEST_SKIP() << "mdb_load (lmdb-utils) missing";
    const std::string db = path("names.db");
    // -n writes a single file rather than a directory, and -T reads the plain key and value lines
    // built above.
    ASSERT_EQ(run("mdb_load -n -T -f " + quote(tmp_.write("pairs.txt", pairs)) + " " + quote(db)), 0);
    // Four threads here against the three of the text case.
    expectSameAs({"ReadNameFilter,read_name_file=" + db}, "-N " + quote(samtoolsList), kBam, "4");
    // Excluding the list keeps the complement.
    const std::string out = path("rest.bam");
    const SpawnResult r = driver({"-t", "4", "-r", kRef, "-i", kBam, "--read_filter",
                                  "ReadNameFilter,exclude=true,read_name_file=" + db, "--algo", "ReadWriter", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string kept = records(quote(out));
    const std::string listed = records("-N " + quote(samtoolsList) + " " + quote(kBam));
    // Kept and listed counts together must equal all records, so exclusion keeps exactly the
    // complement.
    EXPECT_EQ(lines(kept).size() + lines(listed).size(), lines(records(quote(kBam))).size());
    for (const std::string& line : lines(kept)) {
        const std::string name = line.substr(0, line.find('\t'));
        // In list every name is preceded and followed by a newline, so this matches whole names
        // only: r1 is not found inside r10.
        ASSERT_EQ(list.find("\n" + name + "\n"), std::string::npos) << name;
    }
}

TEST_F(ReadFilterRun, PalindromicClipsBecomeHardClips)
{
    // A reference of one contig and properly paired reads of insert size 60
    // whose clip at the mate's end reads, backwards and complemented, like
    // the reference just inside the fragment end.
    std::string ref;
    // A fixed seed makes the 400-base reference the same on each run; bits 16 and 17 of the state
    // pick the base.
    uint32_t x = 12345;
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    tmp_.write("pal.fa", ">c1\n" + ref + "\n");
    ASSERT_EQ(run("samtools faidx " + quote(path("pal.fa"))), 0);
    // Any base other than A, C or G becomes A, which in this reference only T is.
    auto revcomp = [](const std::string& s) {
        std::string r(s.rbegin(), s.rend());
        for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
        return r;
    };
    // Forward reads at 100 (mate at 100): the first 15 bases against
    // [145, 160).  A reverse read at 170 (mate at 200, insert size -60): the
    // last 15 bases against [200, 215).
    const std::string palindromic = revcomp(ref.substr(145, 15)) + ref.substr(105, 85);
    // ref[100,200): its ten clipped bases match the reference at the read's own start, not a
    // mirrored fragment end, so they are no palindrome.
    const std::string plain = ref.substr(100, 100);
    // 85 aligned bases from ref[170,255) then the reverse complement of ref[200,215), of which the
    // last ten are clipped by 90M10S.
    const std::string reverse = ref.substr(170, 85) + revcomp(ref.substr(200, 15));
    const std::string quals(100, 'I');
    // Flags 99 and 147 are paired and properly paired, 97 lacks the proper-pair bit 0x2, and 99|8
    // adds mate unmapped; pal's BI tag of 100 values is expected cut to 90 with its clip, and
    // ins's 10I is expected hard-clipped like a soft clip.
    struct Rec {
        const char* name;
        int flag;
        int pos; // 1-based
        const char* cigar;
        int mpos;
        int isize;
        std::string bases;
        std::string tags;
        std::string expected; // POS, CIGAR, SEQ and the first tag written
    } recs[] = {
        {"pal", 99, 101, "10S90M", 101, 60, palindromic, "\tBI:Z:" + std::string(100, 'A'),
         "101\t10H90M\t" + palindromic.substr(10) + "\tBI:Z:" + std::string(90, 'A')},
        {"ins", 99, 101, "10I90M", 101, 60, palindromic, "", "101\t10H90M\t" + palindromic.substr(10) + "\tRG:Z:g"},
        {"rev", 147, 171, "90M10S", 201, -60, reverse, "", "171\t90M10H\t" + reverse.substr(0, 90) + "\tRG:Z:g"},
        // Kept as they are: no clip, no palindrome, mate unmapped, not a
        // proper pair.
        {"noclip", 99, 101, "100M", 101, 60, palindromic, "", "101\t100M\t" + palindromic + "\tRG:Z:g"},
        {"plain", 99, 101, "10S90M", 101, 60, plain, "", "101\t10S90M\t" + plain + "\tRG:Z:g"},
        {"munmap", 99 | 8, 101, "10S90M", 101, 60, palindromic, "", "101\t10S90M\t" + palindromic + "\tRG:Z:g"},
        {"improper", 97, 101, "10S90M", 101, 60, palindromic, "", "101\t10S90M\t" + palindromic + "\tRG:Z:g"},
    };
    // One contig as long as the 400-base reference, and the read group g that every record's RG
    // tag names.
    std::string sam = "@SQ\tSN:c1\tLN:400\n@RG\tID:g\tSM:s\n";
    // MAPQ 60 and RNEXT = (same contig); each record's own tags come before RG, so pal's first tag
    // is BI and the others' first is RG.
    for (const Rec& r : recs)
        sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\tc1\t" + std::to_string(r.pos) + "\t60\t" +
               r.cigar + "\t=\t" + std::to_string(r.mpos) + "\t" + std::to_string(r.isize) + "\t" + r.bases + "\t" +
               quals + r.tags + "\tRG:Z:g\n";
    tmp_.write("pal.sam", sam);
    // The records are written in table order, not by position, so samtools sorts them before
    // indexing.
    ASSERT_EQ(run("samtools sort -o " + quote(path("pal.bam")) + " " + quote(path("pal.sam")) + " && samtools index " +
                  quote(path("pal.bam"))),
              0);
    // No -t, so the run uses its default thread count.
    const SpawnResult r = driver({"-r", path("pal.fa"), "-i", path("pal.bam"), "--read_filter",
                                  "ClipPalindromeReadTransform", "--algo", "ReadWriter", path("out.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> written;
    // Columns name, POS, CIGAR, SEQ and the first tag, keyed by name below.
    for (const std::string& line : lines(output("samtools view " + quote(path("out.bam")) + " | cut -f1,4,6,10,12"))) {
        const size_t tab = line.find('\t');
        written[line.substr(0, tab)] = line.substr(tab + 1);
    }
    // Every record is written: the transform changes reads here and drops none.
    ASSERT_EQ(written.size(), std::size(recs));
    // operator[] yields an empty string for a missing name, which then fails the comparison under
    // that name.
    for (const Rec& rec : recs) EXPECT_EQ(written[rec.name], rec.expected) << rec.name;
}

TEST_F(ReadFilterRun, BadFiltersEndTheRunWithTheirMessage)
{
    // Paths in the test's temporary directory that are never created.
    const std::string missingTxt = path("missing.txt");
    const std::string missingDb = path("missing.db");
    // Each row lists substrings expected in standard error; some faults print two lines, the
    // filter's own and the driver's.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> messages;
    } cases[] = {
        {{"-r", kRef, "--read_filter", "MapQualFilter,min_map_qual=300"},
         {"MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n",
          "Error: Invalid read filter string \"MapQualFilter,min_map_qual=300\"\n"}},
        {{"-r", kRef, "--read_filter", "NoSuchFilter,x=1"},
         {"Error: Unknown ReadFilter NoSuchFilter in \"NoSuchFilter,x=1\"; driver --help read_filter lists the "
          "filters\n"}},
        {{"-r", kRef, "--read_filter", "ReadFlagFilter,0x4"},
         {"ReadFlagFilter: Invalid value 0x4. Should be \"mask:v1[,v2,v3]\"\n"}},
        {{"-r", kRef, "--read_filter", "ReadLengthFilter,min_read_len=9,max_read_len=8"},
         {"ReadLengthFilter: min_read_len 9 is larger than max_read_len 8\n"}},
        {{"-r", kRef, "--read_filter", "ReadNameFilter,read_name_file=" + missingTxt},
         {"Error: ReadNameFilter: Failed to open file " + missingTxt + ", No such file or directory\n"}},
        {{"-r", kRef, "--read_filter", "ReadNameFilter,read_name_file=" + missingDb},
         {"Error: Failed to open the LMDB name list " + missingDb + ": No such file or directory"}},
        {{"--read_filter", "ClipPalindromeReadTransform"},
         {"ClipPalindromeReadTransform: requires reference\n", "Failed to initialize some read filters\n"}},
        {{"-r", kRef, "-q", path("recal.table")},
         {"Error: QualCal failed to load table file " + path("recal.table") + ": Failed to open file " +
          path("recal.table") + ": No such file or directory\n"}},
    };
    // The input and a ReadWriter output are appended to every case, so only the faulty option
    // differs between runs.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", kBam, "--algo", "ReadWriter", path("bad.bam")});
        const SpawnResult r = driver(args);
        // Every case ends with status 1; c.args.back() names the faulty option in the failure
        // message.
        EXPECT_EQ(r.status, 1) << c.args.back() << "\n" << r.err;
        for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
        // A failed run must leave no output file.
        EXPECT_FALSE(fileExists(path("bad.bam"))) << c.args.back();
    }
}

} // namespace
