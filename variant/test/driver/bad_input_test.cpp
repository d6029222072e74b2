// Bad input given to the real driver binary: truncated and corrupt BAM files,
// missing or wrong indexes, references and interval lists that do not fit,
// malformed options and outputs that cannot be written (scripts that
// misbehave are the Python algo's own tests).  Every such run must end with a
// non-zero status and the system's own error message: no crash, no hang, no
// sanitizer report and no output left behind that passes for a complete file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";
const std::string kRef = kExample + "ref.fa";
const std::string kBam = kExample + "reads.bam";
const std::string kBam2 = kExample + "reads2.bam";

using testutil::shellQuote;

struct DriverRun {
    int status = -1; // 124: timed out; 128 + n: killed by signal n
    std::string err;
};

// Runs the driver in dir with args, bounded by a time limit.
DriverRun runDriver(const testutil::TempDir& dir, const std::vector<std::string>& args)
{
    std::string cmd = "cd " + shellQuote(dir.path) + " && timeout -s KILL 120 " + shellQuote(RAVELITH_DRIVER);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    cmd += " >/dev/null 2>driver.err; echo $?";
    DriverRun r;
    r.status = std::stoi(testutil::capture(cmd));
    r.err = testutil::slurp(dir.file("driver.err"));
    return r;
}

bool quickcheckPasses(const std::string& path)
{
    return testutil::run("samtools quickcheck " + shellQuote(path) + " 2>/dev/null") == 0;
}

std::string cmdline(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args) s += " " + a;
    return s;
}

// A failed run: a plain non-zero exit with msg in the error text, nothing
// from a sanitizer, and no output that samtools takes for a whole BAM.
void expectFailure(const testutil::TempDir& dir, const std::vector<std::string>& args, const std::string& msg,
                   const std::string& output = "", bool oneLine = false)
{
    const DriverRun r = runDriver(dir, args);
    const std::string what = cmdline(args) + "\n" + r.err;
    EXPECT_NE(0, r.status) << what;
    // 124 from the time limit, 128 + n from a signal; 255 is the driver's own.
    EXPECT_FALSE(r.status == 124 || (r.status > 128 && r.status < 128 + 65)) << "hung or crashed:" << what;
    EXPECT_NE(std::string::npos, r.err.find(msg)) << "expected \"" << msg << "\" in:" << what;
    // A message says what failed, with no number of the thread that met it.
    EXPECT_FALSE(std::regex_search(r.err, std::regex("Error: [0-9]"))) << what;
    if (oneLine) {
        // The fault is told once, on one "Error: " line, and by no other line.
        EXPECT_EQ(r.err.find("Error: "), r.err.rfind("Error: ")) << what;
        const size_t at = r.err.find(msg);
        EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << "a line after the message:" << what;
    }
    EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << what;
    EXPECT_EQ(std::string::npos, r.err.find("runtime error:")) << what;
    EXPECT_EQ(std::string::npos, r.err.find("Uncaught exception")) << what;
    if (!output.empty()) {
        EXPECT_FALSE(quickcheckPasses(dir.file(output))) << "complete-looking output after" << what;
        // No piece files of the failed run are left beside the output.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            EXPECT_NE(name.rfind(output + "_", 0), 0u) << "left behind: " << name << " after" << what;
        }
    }
}

// The BAM input cases share one scratch directory; each case makes its input.
class DriverBadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
        bam = testutil::slurp(kBam);
        bai = testutil::slurp(kBam + ".bai");
        ASSERT_GT(bam.size(), 100000u);
    }
    // Writes data as name.bam (and the example's index beside it unless told).
    std::string makeBam(const std::string& name, const std::string& data, bool withIndex = true)
    {
        const std::string path = dir.write(name + ".bam", data);
        if (withIndex) dir.write(name + ".bam.bai", bai);
        return path;
    }
    // The offsets of the BGZF blocks of the example BAM.
    std::vector<size_t> blockOffsets() const
    {
        std::vector<size_t> offs;
        for (size_t p = 0; p + 18 <= bam.size();) {
            offs.push_back(p);
            p += size_t(uint8_t(bam[p + 16]) | (uint8_t(bam[p + 17]) << 8)) + 1;
        }
        return offs;
    }
    std::vector<std::string> readWriter(const std::string& input, const std::string& out = "out.bam") const
    {
        // Small pieces on several threads: a failure meets part files of
        // other pieces in flight.
        return {"-t", "4", "--traverse_param", "5000/1000", "-r", kRef, "-i", input, "--algo", "ReadWriter", out};
    }

    testutil::TempDir dir{"rv_bad_input"};
    std::string bam, bai;
};

TEST_F(DriverBadInput, TruncatedAndCorruptBam)
{
    const std::vector<size_t> blocks = blockOffsets();
    ASSERT_GT(blocks.size(), 10u);
    const size_t eof = bam.size() - 28;
    struct Cut {
        const char* name;
        size_t length;
        const char* msg;
    };
    const Cut cuts[] = {
        {"empty", 0, "truncated file"},
        {"in_magic", 10, "Failed to read"},
        {"in_header_block", 100, "truncated file"},
        {"after_header", 1000, "corrupted or truncated"},
        {"early_records", 30000, "corrupted or truncated"},
        {"middle", bam.size() / 2, "corrupted or truncated"},
        {"inside_last_block", eof - 9, "corrupted or truncated"},
        {"without_eof_block", eof, "corrupted or truncated"},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const std::string in = makeBam(std::string("cut_") + c.name, bam.substr(0, c.length));
        expectFailure(dir, readWriter(in), c.msg, "out.bam");
    }
    // Cut at a block boundary, the end-of-file block put back: the index
    // points past the data.
    for (size_t which : {size_t(1), size_t(2), blocks.size() / 2}) {
        SCOPED_TRACE("block cut " + std::to_string(which));
        const std::string in = makeBam("blockcut", bam.substr(0, blocks[which]) + bam.substr(eof));
        expectFailure(dir, readWriter(in), "corrupted or truncated", "out.bam");
    }
    struct Flip {
        const char* name;
        size_t at;
        const char* msg;
    };
    const Flip flips[] = {
        {"gzip_magic", 0, "corrupted or invalid header"},
        {"block_size", 16, "Failed to read"},
        {"header_data", 40, "zlib error"},
        {"record_data", bam.size() * 4 / 9, "corrupted or truncated"},
        {"late_record_data", bam.size() - 80000, "corrupted or truncated"},
        {"eof_block", bam.size() - 10, "corrupted or truncated"},
        {"last_isize", eof - 4, "corrupted or truncated"},
    };
    for (const Flip& f : flips) {
        SCOPED_TRACE(f.name);
        std::string data = bam;
        data[f.at] = char(data[f.at] ^ 0x55);
        expectFailure(dir, readWriter(makeBam(std::string("flip_") + f.name, data)), f.msg, "out.bam");
    }
}

TEST_F(DriverBadInput, MissingOrWrongIndex)
{
    // The names looked for and the command that makes the index.
    const std::string noIndex = makeBam("noindex", bam, false);
    // One line: the names looked for and the command that makes the index.
    expectFailure(dir, readWriter(noIndex),
                  "\nError: Failed to load index file " + noIndex +
                      ".bai, No such file or directory (also looked for " + dir.file("noindex.bai") +
                      "): make it with samtools index " + noIndex + "\n");
    // Inputs of other formats (without an index) are named as such.
    const struct {
        const char* name;
        std::string data;
        const char* why;
    } others[] = {
        {"sam.bam", "@HD\tVN:1.6\tSO:coordinate\n", " (it looks like SAM: convert it with samtools view -b)\n"},
        {"calls.vcf", "##fileformat=VCFv4.2\n", " (it looks like VCF)\n"},
        {"calls.vcf.gz", testutil::slurp(std::string(RAVELITH_SOURCE_DIR) + "/example/truth.vcf.gz"),
         " (it looks like VCF)\n"},
        {"text.bam", "hello\n", "\n"},
        {"empty.bam", "", "\n"},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.name);
        const std::string in = dir.write(o.name, o.data);
        expectFailure(dir, readWriter(in), "Input " + in + " is not a BAM or CRAM file" + o.why);
    }
    // The index of another BAM.
    const std::string other = makeBam("other", bam, false);
    dir.write("other.bam.bai", testutil::slurp(kBam2 + ".bai"));
    expectFailure(dir, readWriter(other), "corrupted or truncated", "out.bam");
    const std::string garbage = makeBam("garbage", bam, false);
    dir.write("garbage.bam.bai", std::string(300, '\x5a'));
    expectFailure(dir, readWriter(garbage), "Incorrect bam index file format");
    const std::string cut = makeBam("cutindex", bam, false);
    dir.write("cutindex.bam.bai", bai.substr(0, 200));
    expectFailure(dir, readWriter(cut), "corrupted/truncated file at offset 200");
    const std::string empty = makeBam("emptyindex", bam, false);
    dir.write("emptyindex.bam.bai", "");
    expectFailure(dir, readWriter(empty), "corrupted/truncated file at offset 0");
    ASSERT_EQ(0, mkdir(dir.file("adir.bam").c_str(), 0700));
    expectFailure(dir, readWriter(dir.file("adir.bam")), "Failed to open " + dir.file("adir.bam") + ": Is a directory");
    expectFailure(dir, readWriter(dir.file("missing.bam")), "missing.bam");
}

// Variant inputs without an index, and a gVCF asked of two samples: the
// message says what to do.
TEST_F(DriverBadInput, MissingVcfIndexAndTwoSampleGvcf)
{
    const std::string vcf = testutil::slurp(kExample + "known.vcf.gz");
    const std::string gz = dir.write("sites.vcf.gz", vcf);
    expectFailure(dir, {"-r", kRef, "-i", kBam2, "--algo", "QualCal", "-k", gz, "recal.txt"},
                  "Error: Failed to load index for " + gz + ": make it with tabix -p vcf " + gz +
                      " (the file must be compressed by bgzip, not gzip)\n");
    // That line alone tells it: no line of the index reader before it.
    const DriverRun noIndex = runDriver(dir, {"-r", kRef, "-i", kBam2, "--algo", "QualCal", "-k", gz, "recal.txt"});
    EXPECT_EQ(noIndex.err.find(gz + ".tbi"), std::string::npos) << noIndex.err;
    const std::string plain = dir.write("sites.vcf", testutil::output("zcat " + kExample + "known.vcf.gz"));
    expectFailure(dir, {"-r", kRef, "-i", kBam2, "--algo", "QualCal", "-k", plain, "recal.txt"},
                  "Error: Failed to load index for " + plain + ": it needs an index " + plain +
                      ".idx; or compress and index it: bgzip " + plain + " && tabix -p vcf " + plain +
                      ".gz, and give " + plain + ".gz\n");
    expectFailure(dir,
                  {"-r", kRef, "-i", kBam, "-i", kBam2, "--algo", "Zuvurerove", "--emit_mode", "gvcf", "out.g.vcf.gz"},
                  "Zuvurerove: the inputs hold 2 samples (EX1, EX2): choose the one to write with --sample NAME\n");
}

TEST_F(DriverBadInput, ReferenceThatDoesNotFit)
{
    const std::string fasta = testutil::slurp(kRef);
    const std::string fai = testutil::slurp(kRef + ".fai");
    const std::string noIndex = dir.write("noindex.fa", fasta);
    auto withIndex = [&](const std::string& name, const std::string& index) {
        const std::string path = dir.write(name + ".fa", fasta);
        dir.write(name + ".fa.fai", index);
        return path;
    };
    const std::string garbage = withIndex("garbage", "garbage\tline\n");
    const std::string oneContig = withIndex("onecontig", fai.substr(0, fai.find('\n') + 1));
    const std::string longer = withIndex("longer", "chrA\t130000\t6\t60\t61\n" + fai.substr(fai.find('\n') + 1));
    std::string renamedFasta = fasta;
    renamedFasta.replace(renamedFasta.find(">chrA"), 5, ">chr1");
    const std::string renamed = dir.write("renamed.fa", renamedFasta);
    dir.write("renamed.fa.fai", "chr1" + fai.substr(4));
    const struct {
        std::string ref;
        std::string msg;
    } refs[] = {
        {noIndex, "Failed to find FASTA index file for"},
        {garbage, "Malformed index entry at line 1"},
        {oneContig, "Contig chrB from the bam files is not present in the reference"},
        {longer, "Contig chrA has different size in the bam files than in the reference"},
        {renamed, "Contig chrA from the bam files is not present in the reference"},
        {dir.path, "Is a directory"},
        {dir.write("empty.fa", ""), "Failed to find FASTA index file"},
    };
    for (const auto& c : refs) expectFailure(dir, {"-r", c.ref, "-i", kBam, "--algo", "ReadWriter", "out.bam"}, c.msg);

    // Bases read through an index that does not describe the file: lines of
    // uneven length, a contig offset beyond the end.
    std::string uneven;
    for (const std::string& line : testutil::lines(fasta)) {
        if (line.empty() || line[0] == '>') {
            if (!line.empty()) uneven += line + "\n";
            continue;
        }
        uneven += line.size() > 50 ? line.substr(0, 50) + "\n" + line.substr(50) + "\n" : line + "\n";
    }
    const std::string unevenRef = dir.write("uneven.fa", uneven);
    dir.write("uneven.fa.fai", fai);
    const std::string pastEnd =
        withIndex("pastend", fai.substr(0, fai.rfind("chrM")) + "chrM\t5000\t9999999\t60\t61\n");
    const std::string script = dir.write("bases.py", R"(
class Engine:
    def __init__(self, ctx): self.ctx = ctx
    def start(self): pass
    def step(self, b, e): self.ctx.fetch_ref(b, e)
    def stop(self): return None
class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine(ctx)
    def accumulate(self, v): pass
    def close(self): pass
)");
    expectFailure(dir, {"-r", unevenRef, "--algo", "Python", script}, "does not match its index");
    expectFailure(dir, {"-r", pastEnd, "--algo", "Python", script}, "Failed to read the reference chrM");
}

// Each fault of the reference or of an option is told once, on one line
// naming the file (or the option's text) and the cause, however many pieces
// meet it: a FASTA shorter than its index, an index whose offsets or line
// widths do not describe the file, an index that cannot be read or lists
// nothing, a reference that is a folder, a read filter string naming no
// filter.
TEST_F(DriverBadInput, EachReferenceFaultToldOnce)
{
    const std::string fasta = testutil::slurp(kRef);
    const std::string fai = testutil::slurp(kRef + ".fai");
    auto withIndex = [&](const std::string& name, const std::string& bases, const std::string& index) {
        const std::string path = dir.write(name + ".fa", bases);
        dir.write(name + ".fa.fai", index);
        return path;
    };
    // Every number of a field of each index line changed by f.
    auto eachLine = [&](int field, int delta) {
        std::string out;
        for (const std::string& line : testutil::lines(fai)) {
            std::vector<std::string> f = testutil::split(line, '\t');
            f[size_t(field)] = std::to_string(std::stoll(f[size_t(field)]) + delta);
            for (size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
            out += "\n";
        }
        return out;
    };
    const std::string folder = dir.path + "/ref_folder.fa";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const struct {
        std::string ref;
        std::vector<std::string> extra;
        std::string msg;
    } cases[] = {
        {withIndex("cut", fasta.substr(0, 30000), fai), {}, "Truncated contig "},
        {withIndex("offset", fasta, eachLine(2, 7)), {}, "does not match its index at contig"},
        {withIndex("width", fasta, eachLine(4, 3)), {}, "does not match its index at contig"},
        {withIndex("garbage", fasta, "garbage here\n"), {}, "Malformed index entry at line 1 of "},
        {withIndex("negative", fasta, eachLine(1, -200000)), {}, "Malformed index entry at line 1 of "},
        {withIndex("empty", fasta, ""), {}, "lists no contig"},
        {folder, {}, "Failed to read FASTA file " + folder + ": Is a directory"},
        {kRef, {"--read_filter", ","}, "Invalid read filter string \",\": it names no filter"},
        {kRef, {"--read_filter", "NoSuchFilter,x=1"}, "Unknown ReadFilter NoSuchFilter in"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-t", "4", "--traverse_param", "5000/1000", "-r", c.ref, "-i", kBam};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--algo", "Zuvurerove", "calls.vcf.gz"});
        expectFailure(dir, args, c.msg, "", true);
        EXPECT_FALSE(testutil::fileExists(dir.file("calls.vcf.gz"))) << c.ref;
    }
}

// A known-sites VCF the run cannot read through its index is told on one
// line with the cause: a plain gzip file (not BGZF) beside a ".tbi" once read
// "No such file or directory"; a damaged ".tbi" is named with what is wrong.
TEST_F(DriverBadInput, VcfThatCannotBeReadByIndexToldOnce)
{
    const std::string known = kExample + "known.vcf.gz";
    const std::string plain = dir.file("plain.vcf.gz");
    ASSERT_EQ(0, testutil::run("zcat " + shellQuote(known) + " | gzip -c > " + shellQuote(plain)));
    dir.write("plain.vcf.gz.tbi", testutil::slurp(known + ".tbi"));
    const std::string cut = dir.write("cut.vcf.gz", testutil::slurp(known));
    dir.write("cut.vcf.gz.tbi", testutil::slurp(known + ".tbi").substr(0, 100));
    const struct {
        std::string vcf;
        std::string msg;
    } cases[] = {
        {plain, "VCF file " + plain + " is compressed with gzip, not BGZF"},
        {cut, "Failed to load index for " + cut + ": Failed to load header from tabix file " + cut + ".tbi"},
    };
    for (const auto& c : cases)
        expectFailure(dir, {"-t", "4", "-r", kRef, "-i", kBam, "--algo", "Zuvurerove", "-d", c.vcf, "calls.vcf.gz"},
                      c.msg, "", true);
}

TEST_F(DriverBadInput, IntervalsThatDoNotFit)
{
    const std::vector<std::string> run = {"-r", kRef, "-i", kBam, "--interval"};
    const struct {
        const char* bed;
        const char* msg;
    } beds[] = {
        {"chrA\t100\t200\ngarbage line here\n", "Invalid chromStart value line at line 2"},
        {"chrZ\t100\t200\n", "The contigs in the interval list don't match the reference"},
        {"chrA\t300\t200\n", "Error: Failed to load interval file "},
        {"chrA\t-5\t200\n", "Invalid chromStart value -5 at line 1"},
        {"chrA\t100\t99999999999999999999\n", "Invalid chromEnd value 99999999999999999999 at line 1"},
        {"chrA\t500000\t600000\n", "Interval chrA:500001-600000 lies past the end of contig chrA (120000 bases)"},
    };
    for (const auto& b : beds) {
        const std::string bed = dir.write("bad.bed", b.bed);
        std::vector<std::string> args = run;
        args.insert(args.end(), {bed, "--algo", "ReadWriter", "out.bam"});
        expectFailure(dir, args, b.msg, "out.bam", true);
    }
    // Wholly past the contig's end, as text or as a shard: refused like an
    // unknown contig, not run to an empty output.
    expectFailure(dir, {"-r", kRef, "-i", kBam, "--interval", "chrA:500000-600000", "--algo", "ReadWriter", "out.bam"},
                  "Interval chrA:500000-600000 lies past the end of contig chrA (120000 bases)", "out.bam");
    expectFailure(dir, {"-r", kRef, "-i", kBam, "--shard", "chrA:500000-600000", "--algo", "ReadWriter", "out.bam"},
                  "Shard chrA:500000-600000 lies past the end of contig chrA (120000 bases)", "out.bam");
    const std::string picardHead =
        "@HD\tVN:1.5\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:60000\n@SQ\tSN:chrM\tLN:5000\n";
    for (const char* body : {"chrA\t0\t100\t+\tx\n", "chrA\t10\tabc\t+\tx\n"}) {
        const std::string list = dir.write("bad.interval_list", picardHead + body);
        std::vector<std::string> args = run;
        args.insert(args.end(), {list, "--algo", "ReadWriter", "out.bam"});
        expectFailure(dir, args, "Error: Failed to load interval file " + list + ": ", "out.bam", true);
    }
    for (const char* text :
         {"chrA:", "chrA:-100", "chrA:200-100", "chrA:0-100", "chrA:1e3-2e3", ":", "chrA:abc", "chrA:+100-200",
          "chrA:1-100;chrB", "chrA:100--200", "chrA:1-99999999999999999999", ":1-100"}) {
        std::vector<std::string> args = run;
        args.insert(args.end(), {text, "--algo", "ReadWriter", "out.bam"});
        expectFailure(dir, args, std::string("Failed to parse interval string ") + text, "out.bam");
    }
    expectFailure(dir, {"-r", kRef, "-i", kBam, "--shard", "chrA:100-50", "--algo", "ReadWriter", "out.bam"},
                  "Failed to parse interval string chrA:100-50", "out.bam");
    // A missing interval file is reported as such, not read as interval text.
    expectFailure(dir,
                  {"-r", kRef, "-i", kBam, "--interval", "/no/such/targets.bed", "--algo", "ReadWriter", "out.bam"},
                  "Failed to open interval file /no/such/targets.bed", "out.bam");
    expectFailure(dir, {"-r", kRef, "-i", kBam, "--interval", "targets.bed", "--algo", "ReadWriter", "out.bam"},
                  "Failed to open interval file targets.bed", "out.bam");
    // A two-column line in an interval-strings file is not the whole contig.
    const std::string twoCol = dir.write("two.intervals", "chrA\t100\n");
    expectFailure(dir, {"-r", kRef, "-i", kBam, "--interval", twoCol, "--algo", "ReadWriter", "out.bam"},
                  "coordinates in a second column", "out.bam");
}

TEST_F(DriverBadInput, MalformedOptionsAndOutputs)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bam_compression", "10"}, "Invalid value '10' for bam_compression"},
        {{"--bam_compression", "5x"}, "Invalid value '5x' for bam_compression"},
        {{"--bam_compression", ""}, "Invalid value '' for bam_compression"},
        {{"--output_mapq_filter", "min_map_qual=20x"}, "invalid output_mapq_filter min_map_qual=20x"},
        {{"--output_mapq_filter", "min_map_qual=300"}, "invalid output_mapq_filter min_map_qual=300"},
        {{"--output_mapq_filter", "max_map_qual=10,min_map_qual=20"}, "invalid output_mapq_filter"},
        {{"--output_mapq_filter", "foo=3"}, "invalid output_mapq_filter foo=3"},
        {{"--output_flag_filter", "4"}, "invalid output_flag_filter 4"},
        {{"--output_flag_filter", "x:y"}, "invalid output_flag_filter x:y"},
        {{"--output_flag_filter", "4:"}, "invalid output_flag_filter 4:"},
        {{"--output_flag_filter", "4:0x10"}, "invalid output_flag_filter 4:0x10"},
        {{"--output_flag_filter", "0x80000000:0"}, "invalid output_flag_filter 0x80000000:0"},
        {{"--nonsense_option", "1"}, "Error: ReadWriter: unknown option --nonsense_option\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-r", kRef, "-i", kBam, "--algo", "ReadWriter"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.push_back("out.bam");
        expectFailure(dir, args, c.second, "out.bam");
    }
    const std::vector<std::string> base = {"-r", kRef, "-i", kBam};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> a = base;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    ASSERT_EQ(0, mkdir(dir.file("outdir.bam").c_str(), 0700));
    expectFailure(dir, with({"--algo", "ReadWriter"}), "ReadWriter: missing output file");
    expectFailure(dir, with({"--algo", "ReadWriter", "/dev/full"}), "Failed to write to file /dev/full");
    expectFailure(dir, with({"--algo", "ReadWriter", "no/such/dir/out.bam"}),
                  "Error: ReadWriter: Failed to open file no/such/dir/out.bam: folder no/such/dir is missing (No such "
                  "file or directory)\n");
    expectFailure(dir, with({"--algo", "ReadWriter", "outdir.bam"}), "Is a directory");
    expectFailure(dir, with({"--algo", "ReadWriter", ""}), "ReadWriter: missing output file");
    expectFailure(dir, with({"--algo", "ReadWriter", "--output_format", "cram", "/dev/full"}),
                  "Failed to write to /dev/full: No space left on device");
    expectFailure(dir, with({"-t", "99999999999999999999", "--algo", "ReadWriter", "out.bam"}), "Invalid thread count");
    expectFailure(dir, with({"-t", "100000", "--algo", "ReadWriter", "out.bam"}), "Invalid thread count 100000");
    expectFailure(dir, with({"--traverse_param", "4294967296", "--algo", "ReadWriter", "out.bam"}),
                  "Invalid traverse_param 4294967296");
    expectFailure(dir, with({"--traverse_param", "10000/100/5", "--algo", "ReadWriter", "out.bam"}),
                  "Invalid traverse_param 10000/100/5");
    expectFailure(dir, with({"--interval_padding", "4294967296", "--algo", "ReadWriter", "out.bam"}),
                  "Invalid interval_padding 4294967296");
    expectFailure(dir, with({"--temp_dir", "/dev/null", "--algo", "ReadWriter", "out.bam"}),
                  "parent is not a directory");
    expectFailure(dir, with({"--read_filter", ",", "--algo", "ReadWriter", "out.bam"}), "Invalid read filter string");
}

// An output that names one of the inputs (directly or through a link) is
// refused before anything is written: the input stays intact.
TEST_F(DriverBadInput, OutputOverAnInputIsRefused)
{
    const std::string in = makeBam("in", bam);
    ASSERT_EQ(0, symlink(in.c_str(), dir.file("link.bam").c_str()));
    for (const char* out : {"in.bam", "link.bam"}) {
        expectFailure(dir, readWriter(in, out), std::string("ReadWriter: Output file ") + out + " is also an input");
        EXPECT_EQ(testutil::slurp(in), bam) << out;
    }
}

// Inputs that are odd but valid give complete files; the thread count and
// piece size do not change what is written.
TEST_F(DriverBadInput, OddButValidInputs)
{
    ASSERT_EQ(0, testutil::run("cd " + shellQuote(dir.path) + " && samtools view -b -f 4 -o unmapped.bam " +
                               shellQuote(kBam) +
                               " && samtools index unmapped.bam && samtools view -H -b -o noreads.bam " +
                               shellQuote(kBam) + " && samtools index noreads.bam"));
    const struct {
        const char* input;
        const char* count;
    } inputs[] = {{"unmapped.bam", "105\n"}, {"noreads.bam", "0\n"}};
    for (const auto& c : inputs) {
        const DriverRun r = runDriver(dir, readWriter(c.input));
        ASSERT_EQ(0, r.status) << c.input << "\n" << r.err;
        EXPECT_TRUE(quickcheckPasses(dir.file("out.bam")));
        EXPECT_EQ(c.count, testutil::capture("samtools view -c " + shellQuote(dir.file("out.bam"))));
    }
    std::string first;
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{"-t", "1"}, {"-t", "64", "--traverse_param", "1000/100"}}) {
        std::vector<std::string> args = {"-r", kRef, "-i", kBam, "-i", kBam2, "--interval", kExample + "region.bed"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--algo", "ReadWriter", "out.bam"});
        const DriverRun r = runDriver(dir, args);
        ASSERT_EQ(0, r.status) << r.err;
        const std::string records = testutil::capture("samtools view " + shellQuote(dir.file("out.bam")));
        EXPECT_EQ(7894u, testutil::lines(records).size());
        if (first.empty())
            first = records;
        else
            EXPECT_EQ(first, records);
    }
}

// Coverage over a range much wider than the reads: counters are kept only
// where reads can count, the positions around them read 0.
TEST_F(DriverBadInput, PythonCoverageBeyondTheReads)
{
    const std::string script = dir.write("wide.py", R"(
class Engine:
    def __init__(self, ctx): self.ctx = ctx
    def start(self): self.bad = 0; self.steps = 0; self.total = 0
    def step(self, b, e):
        reads = self.ctx.fetch_reads(b, e)
        pad = 300000 if self.steps == 0 else 500
        self.steps += 1
        lo = b - min(b, pad)
        near = self.ctx.coverage(b, e, reads)
        self.total += sum(near)
        wide = self.ctx.coverage(lo, e + pad, reads)
        if len(wide) != e + pad - lo or wide[b - lo:e - lo] != near:
            self.bad += 1
        whole = self.ctx.coverage(0, 4000000, reads)
        if whole[b:e] != near or sum(whole) < sum(near):
            self.bad += 1
        none = self.ctx.coverage(b, e + pad, [])
        if len(none) != e + pad - b or any(none):
            self.bad += 1
    def stop(self): return (self.bad, self.total)
class Algo:
    def __init__(self, ctx, out): self.out = out; self.bad = 0; self.total = 0
    def open(self): pass
    def engine(self, ctx): return Engine(ctx)
    def accumulate(self, v): self.bad += v[0]; self.total += v[1]
    def close(self):
        with open(self.out, "w") as f: f.write("bad %d total %d\n" % (self.bad, self.total))
)");
    const DriverRun r = runDriver(
        dir, {"-r", kRef, "-i", kBam, "--interval", "chrM:1-3000", "--algo", "Python", script, "Algo", "result.txt"});
    ASSERT_EQ(0, r.status) << r.err;
    // The depth over the interval is samtools' (same read exclusions as the
    // default fetch mask), so all-zero counters cannot pass.
    const std::string depth = testutil::capture("samtools depth -a -G 0x704 -r chrM:1-3000 " + shellQuote(kBam) +
                                                " | awk '{s += $3} END {print s}'");
    ASSERT_GT(std::stol(depth), 0);
    EXPECT_EQ("bad 0 total " + depth, testutil::slurp(dir.file("result.txt")));
}

} // namespace
