// CRAM output read back by samtools: the driver's ReadWriter writes the
// Debian test BAMs and a simulated sample as CRAM (3.0 and 2.1, with the
// reference, with it embedded, without it) and samtools gives the input's
// records field by field and tag by tag, with MD and NM as samtools
// regenerates them; samtools quickcheck accepts every file; region queries
// through our .crai equal samtools' through its own index; 1 and 8 threads
// write the same records.
//
// With RAVELITH_CRAM_OUTPUT_BY=samtools in the environment the files are
// written by `samtools view -C` and indexed by `samtools index` instead,
// which checks the checks themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/cram/debian_data.h"
#include "support/test_util.h"

using testutil::shellQuote;
using testutil::TempDir;

namespace {

const std::string kNoRefLookup = "REF_PATH=/nonexistent REF_CACHE=/nonexistent ";

bool samtoolsWrites()
{
    const char* by = std::getenv("RAVELITH_CRAM_OUTPUT_BY");
    return by && std::string(by) == "samtools";
}

// Runs a POSIX shell script, stopping at the first failing step; whether
// every step succeeded.
bool sh(const std::string& script) { return testutil::run("{ set -e; " + script + "\n} >/dev/null 2>&1") == 0; }

// How a file is written: version and the further write options.
struct Mode {
    const char* version;
    const char* options; // "embed_ref=1", "no_ref=1", slice sizes, or ""
    // Decoded with the reference (not embedded, not left out).
    bool needsRef() const { return std::string(options).find("_ref=1") == std::string::npos; }
    bool noRef() const { return std::string(options).find("no_ref=1") != std::string::npos; }
    std::string text() const { return std::string("version=") + version + (*options ? "," : "") + options; }
};

bool isVersion1(const Mode& m) { return std::string(m.version) == "1.0"; }

// samtools' names of our write options; `all` false: only those that
// change what a decoder gives (version and where the bases come from), with
// 2.1 for 1.0, which samtools does not write (2.1 holds the same records).
std::string samtoolsOptions(const Mode& m, bool all = true)
{
    const std::string version = !all && isVersion1(m) ? "2.1" : m.version;
    std::string out = " --output-fmt-option version=" + version;
    for (const std::string& kv : testutil::split(m.options, ',')) {
        const size_t eq = kv.find('=');
        const std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "1" : kv.substr(eq + 1);
        std::vector<std::string> opts;
        if (k == "embed_ref" || k == "no_ref") {
            opts.push_back(kv);
        } else if (!all || k == "bases_per_container") {
            continue; // no samtools counterpart
        } else if (k == "reads_per_slice") {
            opts.push_back("seqs_per_slice=" + v);
        } else if (k == "multi_ref_per_slice") {
            opts.push_back("multi_seq_per_slice=" + v);
        } else if (k == "compression_level") {
            opts.push_back("level=" + v);
        } else if (k == "compressor") {
            for (const std::string& c : testutil::split(v, '+'))
                if (c != "gzip") opts.push_back("use_" + c + "=1");
        } else {
            opts.push_back(kv);
        }
        for (const std::string& o : opts) out += " --output-fmt-option " + o;
    }
    return out;
}

struct Written {
    bool ok = false;
    std::string err;
};

// Writes `in` as CRAM at `out` with its indexes beside it.
Written writeCram(const std::string& in, const std::string& ref, const std::string& out, const Mode& m, int threads,
                  const std::vector<std::string>& extra = {})
{
    Written w;
    if (samtoolsWrites()) {
        std::string err;
        const std::string cmd = kNoRefLookup + "samtools view -C --no-PG -@" + std::to_string(threads) + " -T " +
                                shellQuote(ref) + samtoolsOptions(m) + " -o " + shellQuote(out) + " " + shellQuote(in) +
                                " && " + kNoRefLookup + "samtools index " + shellQuote(out);
        w.ok = testutil::run("bash -c " + shellQuote(cmd) + " 2>&1", &err) == 0;
        w.err = err;
        return w;
    }
    std::vector<std::string> args{
        "-r", ref, "-i", in, "-t", std::to_string(threads), "--algo", "ReadWriter", "--cram_write_options", m.text()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    testutil::SpawnResult r = testutil::runDriver(args);
    w.ok = r.status == 0;
    w.err = r.err;
    return w;
}

// Writes `in` once in each of the modes at `outs` (in, ref and outs by
// mode), one ReadWriter per mode in a single driver run, with their indexes
// beside them; false when that run fails or samtools writes the files.
bool writeCrams(const std::string& in, const std::string& ref, const std::vector<std::pair<Mode, std::string>>& outs,
                int threads)
{
    if (samtoolsWrites() || outs.empty()) return false;
    std::vector<std::string> args{"-r", ref, "-i", in, "-t", std::to_string(threads)};
    for (const auto& [m, out] : outs)
        for (const std::string& a :
             {std::string("--algo"), std::string("ReadWriter"), std::string("--cram_write_options"), m.text(), out})
            args.push_back(a);
    return testutil::runDriver(args).status == 0;
}

// A record as samtools prints it, its tags sorted (MD, NM and RG do not
// keep their place through CRAM); MD and NM left out when asked.
std::string normalised(const std::string& line, bool dropMdNm)
{
    std::vector<std::string> f = testutil::split(line, '\t');
    std::vector<std::string> tags;
    for (size_t i = 11; i < f.size(); ++i)
        if (!dropMdNm || (f[i].compare(0, 3, "MD:") != 0 && f[i].compare(0, 3, "NM:") != 0)) tags.push_back(f[i]);
    std::sort(tags.begin(), tags.end());
    std::string s;
    for (size_t i = 0; i < std::min<size_t>(11, f.size()); ++i) s += f[i] + "\t";
    for (const std::string& t : tags) s += t + "\t";
    return s;
}

struct Records {
    bool ok = false;
    std::vector<std::string> lines;
};

// samtools view of a file; ref empty: decoded without a reference.
Records samtoolsRecords(const std::string& file, const std::string& ref, bool dropMdNm)
{
    Records out;
    int status = 0;
    const std::string text =
        testutil::capture(kNoRefLookup + "samtools view " + (ref.empty() ? "" : "-T " + shellQuote(ref) + " ") +
                              shellQuote(file) + " 2>/dev/null",
                          &status);
    out.ok = status == 0;
    for (const std::string& l : testutil::lines(text)) out.lines.push_back(normalised(l, dropMdNm));
    return out;
}

// samtools view of an input file (never written over in a test), without a
// reference; read once per file, normalised both ways.
const Records& inputRecords(const std::string& in, bool dropMdNm)
{
    static std::map<std::pair<std::string, bool>, Records> known;
    auto it = known.find({in, dropMdNm});
    if (it == known.end()) {
        const Records kept = samtoolsRecords(in, "", false);
        Records bare{kept.ok, {}};
        for (const std::string& l : kept.lines) bare.lines.push_back(normalised(l, true));
        known[{in, false}] = kept;
        it = known.emplace(std::make_pair(in, true), bare).first;
        if (!dropMdNm) it = known.find({in, false});
    }
    return it->second;
}

// The records samtools gives for a CRAM it writes itself from `in` without
// MD and NM in mode m: the input's records with MD and NM as samtools
// regenerates them.  Made once per input and mode.
Records regenerated(const std::string& in, const std::string& ref, const Mode& m, const TempDir& tmp)
{
    static std::map<std::string, Records> known;
    const std::string key = in + "\n" + samtoolsOptions(m, false);
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    const std::string bare = tmp / ("bare" + std::to_string(known.size()) + ".bam");
    const std::string cram = tmp / ("bare" + std::to_string(known.size()) + ".cram");
    Records r;
    if (sh(kNoRefLookup + "samtools view -b --no-PG -x MD -x NM -o " + shellQuote(bare) + " " + shellQuote(in) +
           "; samtools view -C --no-PG -T " + shellQuote(ref) + samtoolsOptions(m, false) + " -o " + shellQuote(cram) +
           " " + shellQuote(bare)))
        r = samtoolsRecords(cram, m.needsRef() ? ref : "", false);
    known[key] = r;
    return r;
}

// Whether samtools' own file of `in` in mode m gives the input's records
// back (MD and NM aside).
bool samtoolsHoldsInput(const std::string& in, const std::string& ref, const Mode& m, const TempDir& tmp)
{
    const Records& want = inputRecords(in, true);
    const Records regen = regenerated(in, ref, m, tmp);
    if (!regen.ok || regen.lines.size() != want.lines.size()) return false;
    for (size_t i = 0; i < want.lines.size(); ++i)
        if (normalised(regen.lines[i], true) != want.lines[i]) return false;
    return true;
}

// The MD and NM tags of a normalised record.
std::string mdNm(const std::string& line)
{
    std::string out;
    for (const std::string& f : testutil::split(line, '\t'))
        if (f.compare(0, 3, "MD:") == 0 || f.compare(0, 3, "NM:") == 0) out += f + " ";
    return out;
}

// Checks one written file against its input: samtools quickcheck; each
// record, MD and NM aside, equal to the input's or, where the format cannot
// hold the input as it is (no sequence in 2.x, an empty CIGAR operation),
// to what samtools' own file of the input gives; and MD and NM equal to
// samtools' regeneration.  "" or what differs; `skipped` set when samtools
// cannot read back its own file of the input in this mode.
std::string checkAgainstInput(const std::string& cram, const std::string& in, const std::string& ref, const Mode& m,
                              const TempDir& tmp, bool* skipped = nullptr)
{
    // samtools quickcheck, and then samtools view of the file, from one
    // shell.
    int status = 0;
    const std::vector<std::string> readBack =
        testutil::lines(testutil::capture("if " + kNoRefLookup + "samtools quickcheck " + shellQuote(cram) +
                                              " 2>/dev/null; then echo quickcheck passed; " + kNoRefLookup +
                                              "samtools view " + (m.needsRef() ? "-T " + shellQuote(ref) + " " : "") +
                                              shellQuote(cram) + " 2>/dev/null; else echo quickcheck failed; fi",
                                          &status));
    if (readBack.empty() || readBack[0] != "quickcheck passed") return "samtools quickcheck fails";
    Records got;
    got.ok = status == 0;
    for (size_t i = 1; i < readBack.size(); ++i) got.lines.push_back(normalised(readBack[i], false));
    const Records& want = inputRecords(in, true);
    if (!want.ok) return "samtools cannot read the input";
    const Records regen = regenerated(in, ref, m, tmp);
    if (!regen.ok || regen.lines.size() != want.lines.size()) {
        if (skipped) *skipped = true;
        return "";
    }
    if (!got.ok) return "samtools cannot read the file";
    // samtools keeps MD and NM that differ from the ones it would make (and
    // all of them without the reference); ours store them only without the
    // reference, the input's exactly.
    const Records kept = samtoolsWrites() || m.noRef() ? inputRecords(in, false) : Records{};
    if (got.lines.size() != want.lines.size())
        return "records: " + std::to_string(want.lines.size()) + " in the input, " + std::to_string(got.lines.size()) +
               " in the file";
    for (size_t i = 0; i < want.lines.size(); ++i) {
        const std::string bare = normalised(got.lines[i], true);
        if (bare != want.lines[i] && bare != normalised(regen.lines[i], true))
            return "record " + std::to_string(i) + ", MD and NM aside\n want: " + want.lines[i] + "\n  got: " + bare;
        if (m.noRef()) {
            if (mdNm(got.lines[i]) != mdNm(kept.lines.at(i)))
                return "record " + std::to_string(i) + ": MD and NM " + mdNm(got.lines[i]) + ", the input has " +
                       mdNm(kept.lines.at(i)) + "\n  " + got.lines[i];
            continue;
        }
        if (samtoolsWrites() && mdNm(got.lines[i]) == mdNm(kept.lines.at(i))) continue;
        if (mdNm(got.lines[i]) != mdNm(regen.lines[i]))
            return "record " + std::to_string(i) + ": MD and NM " + mdNm(got.lines[i]) + ", samtools regenerates " +
                   mdNm(regen.lines[i]) + "\n  " + got.lines[i];
    }
    return "";
}

// Every @SQ line of the file carries the M5 of its sequence (none is
// needed in a file written without the reference).
std::string checkM5(const std::string& cram, const std::string& ref, const Mode& m)
{
    // The sequences' M5 by name, from samtools dict once per reference.
    static std::map<std::string, std::map<std::string, std::string>> byRef;
    auto known = byRef.find(ref);
    if (known == byRef.end()) {
        known = byRef.emplace(ref, std::map<std::string, std::string>{}).first;
        for (const std::string& l : testutil::lines(testutil::capture("samtools dict " + shellQuote(ref)))) {
            std::string sn, m5;
            for (const std::string& f : testutil::split(l, '\t')) {
                if (f.compare(0, 3, "SN:") == 0) sn = f.substr(3);
                if (f.compare(0, 3, "M5:") == 0) m5 = f.substr(3);
            }
            if (!sn.empty()) known->second[sn] = m5;
        }
    }
    std::map<std::string, std::string>& want = known->second;
    for (const std::string& l :
         testutil::lines(testutil::capture(kNoRefLookup + "samtools view -H " + shellQuote(cram)))) {
        if (l.compare(0, 3, "@SQ") != 0) continue;
        std::string sn, m5;
        for (const std::string& f : testutil::split(l, '\t')) {
            if (f.compare(0, 3, "SN:") == 0) sn = f.substr(3);
            if (f.compare(0, 3, "M5:") == 0) m5 = f.substr(3);
        }
        if (m5.empty() && m.noRef()) continue;
        if (m5 != want[sn]) return "@SQ " + sn + ": M5 " + m5 + ", the sequence's " + want[sn];
    }
    return "";
}

// A copy of a Debian alignment file the driver takes: coordinate sorted,
// indexed, and with a read group (the header's own given to reads without
// one; all reads in a new one when the reads name groups the header lacks).
std::string prepareInput(const std::string& file, const std::string& out)
{
    std::set<std::string> ids, used;
    for (const std::string& l :
         testutil::lines(testutil::capture("samtools view -H " + shellQuote(file) + " 2>/dev/null")))
        if (l.compare(0, 7, "@RG\tID:") == 0) ids.insert(testutil::split(l.substr(7), '\t').at(0));
    for (const std::string& l : testutil::lines(testutil::capture(
             "samtools view " + shellQuote(file) + " 2>/dev/null | grep -o $'\\tRG:Z:[^\\t]*' | sort -u")))
        used.insert(l.substr(6));
    const bool own = !ids.empty() && std::includes(ids.begin(), ids.end(), used.begin(), used.end());
    const std::string mode = own ? "-m orphan_only -R " + shellQuote(*ids.begin())
                                 : std::string("-m overwrite_all -r ID:debian -r SM:debian");
    if (!sh("samtools sort -o " + shellQuote(out + ".sorted.bam") + " " + shellQuote(file) +
            "; samtools addreplacerg --no-PG " + mode + " -o " + shellQuote(out) + " " +
            shellQuote(out + ".sorted.bam") + "; rm " + shellQuote(out + ".sorted.bam") + "; samtools index " +
            shellQuote(out)))
        return "";
    return out;
}

// A copy of `in` without the records a 1.x file cannot hold (unmapped and
// supplementary records, CIGARs with reference skips, hard clips or padding,
// records without bases, more than 255 tags), indexed; "" when no record is
// left or a step fails.
std::string holdableIn1x(const std::string& in, const std::string& out)
{
    const std::string keep = "/^@/ || (int($2 / 2048) % 2 == 0 && int($2 / 4) % 2 == 0 && $6 != \"*\" && "
                             "$6 !~ /[NHP]/ && $10 != \"*\" && NF <= 11 + 255)";
    if (!sh("samtools view -h " + shellQuote(in) + " | awk -F '\t' " + shellQuote(keep) +
            " | samtools view -b --no-PG -o " + shellQuote(out) + " - && samtools index " + shellQuote(out)))
        return "";
    return std::stoi(testutil::capture("samtools view -c " + shellQuote(out))) > 0 ? out : "";
}

// What our reader gives back from a written file (ReadWriter to BAM),
// against what samtools gives from it, MD and NM aside.
std::string checkOurReader(const std::string& cram, const std::string& ref, const TempDir& tmp)
{
    const std::string back = tmp / "back.bam";
    const testutil::SpawnResult r = testutil::runDriver({"-r", ref, "-i", cram, "--algo", "ReadWriter", back});
    if (r.status != 0) return "our reader fails: " + r.err;
    const Records ours = samtoolsRecords(back, "", true), theirs = samtoolsRecords(cram, ref, true);
    if (!ours.ok || !theirs.ok) return "samtools cannot read the files";
    return testutil::firstDifference(theirs.lines, ours.lines);
}

} // namespace

// Every Debian BAM with a reference in the packages, and SAM files chosen
// for what they hold (mismatching MD tags, template lengths, padding, reads
// past the reference end, reads without sequence, IUPAC bases,
// supplementary reads, many and large tags), in 3.0 and 2.1 with the
// reference, 3.0 and 2.1 with it embedded, and 3.0 without it; and in 1.0
// (with the reference and with it embedded) the records 1.x can hold, read
// back by samtools and by our reader.
TEST(CramOutput, DebianFilesReadBackBySamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHtsTestDir + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    DebianRefs refs(tmp);
    std::vector<std::string> inputs;
    for (const std::string& f : debianFiles("*.bam"))
        if (f.find("quickcheck") == std::string::npos) inputs.push_back(f);
    for (const char* f :
         {"xx#MD.sam", "xx#tlen.sam", "xx#tlen2.sam", "xx#large_aux.sam", "c1#bounds.sam", "c1#pad3.sam",
          "c1#noseq.sam", "c1#unknown.sam", "ce#5b.sam", "ce#supp.sam", "md#1.sam", "auxf#values.sam", "c2#pad.sam"})
        inputs.push_back(kHtsTestDir + f);
    inputs.push_back(kSamtoolsTestDir + "dat/view.001.sam");
    const Mode modes[] = {{"3.0", ""},         {"2.1", ""}, {"3.0", "embed_ref=1"}, {"2.1", "embed_ref=1"},
                          {"3.0", "no_ref=1"}, {"1.0", ""}, {"1.0", "embed_ref=1"}};
    int n = 0, files = 0, skipped = 0, refused = 0, files1 = 0;
    std::set<std::string> written;
    for (const std::string& f : inputs) {
        const std::string ref = refs.forFile(f);
        if (ref.empty()) continue;
        const std::string whole = prepareInput(f, tmp / ("in" + std::to_string(n++) + ".bam"));
        ASSERT_FALSE(whole.empty()) << f;
        const std::string part1 = holdableIn1x(whole, tmp / ("in" + std::to_string(n++) + ".bam"));
        // Each input's modes written by one driver run; when it fails (a
        // mode refuses a record), mode by mode, so that each refusal is met
        // alone.
        std::map<std::string, std::vector<std::pair<Mode, std::string>>> byInput;
        for (const Mode& m : modes) {
            if (isVersion1(m) && (samtoolsWrites() || part1.empty())) continue;
            byInput[isVersion1(m) ? part1 : whole].emplace_back(m, tmp / ("out" + std::to_string(n++) + ".cram"));
        }
        for (const auto& [in, outs] : byInput) {
            const bool together = writeCrams(in, ref, outs, 2);
            for (const auto& [m, out] : outs) {
                SCOPED_TRACE(f + " " + m.text());
                const Written w = together ? Written{true, ""} : writeCram(in, ref, out, m, 2);
                if (!w.ok) {
                    // A record the version cannot hold (a mapped record without
                    // bases in 2.x) is refused by name, and only where samtools'
                    // own file of the input does not give it back either.
                    EXPECT_NE(std::string::npos, w.err.find("Cannot write record ")) << w.err;
                    EXPECT_FALSE(samtoolsHoldsInput(in, ref, m, tmp)) << w.err;
                    ++refused;
                    continue;
                }
                bool skip = false;
                const std::string bad = checkAgainstInput(out, in, ref, m, tmp, &skip);
                EXPECT_EQ("", bad);
                if (skip) {
                    ++skipped;
                    continue;
                }
                EXPECT_EQ("", checkM5(out, ref, m));
                if (isVersion1(m)) {
                    EXPECT_EQ("", checkOurReader(out, ref, tmp));
                    ++files1;
                    continue;
                }
                if (bad.empty()) written.insert(f);
                ++files;
            }
        }
    }
    if (!samtoolsWrites()) {
        EXPECT_GE(files1, 30);
    }
    // range.bam, ce#5b, the padded, clipped and minimal files, and the SAMs.
    EXPECT_GE(written.size(), 18u);
    EXPECT_GE(files, 90);
    // samtools fails on its own embedded-reference files of the empty CIGAR
    // operations of xx#minimal.
    EXPECT_LE(skipped, 4);
    // Sequence-less mapped records in 2.1 (xx#minimal, c1#noseq, ...).
    EXPECT_LE(refused, 8);
}

namespace {

// A simulated sample on the example reference: 2x100 pairs at about 15x
// aligned by bwa, with 20 unplaced pairs; sim.bam (sorted, indexed) and
// ref.fa.  "" when it could not be made: the test is then skipped (a tool
// is missing) or failed (a step failed).
std::string simulate()
{
    const std::string missing = testutil::missingTools({"samtools", "bwa", "art_illumina"});
    if (!missing.empty()) {
        testutil::requireSetup(missing, "");
        return "";
    }
    const std::string ref = std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa";
    const std::string dir = testutil::sharedData("cram_output_sim_v1", [&](const std::string& d) {
        testutil::SimulatedPairs p;
        p.coverage = 15, p.fragmentMean = 300, p.fragmentSd = 30, p.seed = 48, p.unplacedSeed = 48, p.bwaThreads = 2;
        return testutil::simulatePairedSample(d, ref, p);
    });
    if (dir.empty()) testutil::requireSetup("", "the simulated sample could not be made");
    return dir;
}

struct Key {
    std::string name;
    int flag = 0;
    std::string pos;
    bool operator<(const Key& o) const { return std::tie(name, flag, pos) < std::tie(o.name, o.flag, o.pos); }
    bool operator==(const Key& o) const { return name == o.name && flag == o.flag && pos == o.pos; }
    friend std::ostream& operator<<(std::ostream& o, const Key& k)
    {
        return o << k.name << " " << k.flag << " " << k.pos;
    }
};

std::multiset<Key> keysOf(const std::string& samText)
{
    std::multiset<Key> out;
    for (const std::string& l : testutil::lines(samText)) {
        std::istringstream in(l);
        Key k;
        std::string rname;
        in >> k.name >> k.flag >> rname >> k.pos;
        out.insert(k);
    }
    return out;
}

} // namespace

// The simulated sample at 1 and 8 threads in 3.0, 2.1 and 3.0 with small
// slices (many containers, so that the parts of an 8-thread run are merged
// with record counters past 127 and 16383): samtools reads back the input's
// records, and both thread counts give the same file contents.
TEST(CramOutput, SimulatedSampleAtOneAndEightThreads)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa", sim = dir + "/sim.bam";
    TempDir tmp;
    const Mode modes[] = {{"3.0", ""}, {"2.1", ""}, {"3.0", "reads_per_slice=300,slices_per_container=2"}, {"1.0", ""}};
    const std::string sim1 = samtoolsWrites() ? "" : holdableIn1x(sim, tmp / "in1.bam");
    for (const Mode& m : modes) {
        if (isVersion1(m) && sim1.empty()) continue;
        const std::string& in = isVersion1(m) ? sim1 : sim;
        Records byThreads[2];
        for (int k = 0; k < 2; ++k) {
            const int threads = k ? 8 : 1;
            SCOPED_TRACE(m.text() + " -t " + std::to_string(threads));
            const std::string out = tmp / ("t" + std::to_string(threads) + ".cram");
            const Written w = writeCram(in, ref, out, m, threads);
            ASSERT_TRUE(w.ok) << w.err;
            EXPECT_EQ("", checkAgainstInput(out, in, ref, m, tmp));
            if (isVersion1(m)) {
                EXPECT_EQ("", checkOurReader(out, ref, tmp));
            }
            byThreads[k] = samtoolsRecords(out, ref, false);
        }
        ASSERT_GT(byThreads[0].lines.size(), 18000u);
        EXPECT_EQ("", testutil::firstDifference(byThreads[0].lines, byThreads[1].lines))
            << m.text() << ": -t 1 against -t 8";
    }
}

// The write options on the simulated sample at 4 threads: block
// compressions, levels, container and slice sizes, no reference, the
// reference embedded; samtools reads back the input's records from each.
TEST(CramOutput, WriteOptionsKeepTheRecords)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa", in = dir + "/sim.bam";
    TempDir tmp;
    const Mode modes[] = {{"3.0", "compressor=bzip2+lzma"},
                          {"3.0", "compression_level=0"},
                          {"3.0", "compression_level=9"},
                          {"2.1", "compressor=bzip2,compression_level=1"},
                          {"3.0", "bases_per_container=20000"},
                          {"2.1", "no_ref=1"},
                          {"3.0", "embed_ref=1,reads_per_slice=500"},
                          {"3.0", "multi_ref_per_slice=1,reads_per_slice=3000"},
                          {"2.1", "multi_ref_per_slice=1"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.text());
        const std::string out = tmp / "o.cram";
        const Written w = writeCram(in, ref, out, m, 4);
        ASSERT_TRUE(w.ok) << w.err;
        EXPECT_EQ("", checkAgainstInput(out, in, ref, m, tmp));
        EXPECT_EQ(std::string(m.version).substr(0, 1), std::to_string(testutil::slurp(out).at(4)));
    }
}

// The other algos that write reads give the same records as CRAM as they
// give as BAM.
TEST(CramOutput, OtherAlgosWriteTheSameRecords)
{
    if (samtoolsWrites()) GTEST_SKIP() << "the driver's own algos";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    const std::string ref = ex + "ref.fa";
    TempDir tmp;
    const std::string score = tmp / "score.txt.gz";
    const testutil::SpawnResult lc =
        testutil::runDriver({"-t", "4", "-r", ref, "-i", ex + "reads.bam", "--algo", "LocusCollector", score});
    ASSERT_EQ(0, lc.status) << lc.err;
    const std::vector<std::vector<std::string>> algos = {
        {"Realigner"}, {"Razed", "--score_info", score}, {"RNASplitReadsAtJunction"}};
    for (const auto& algo : algos) {
        SCOPED_TRACE(algo[0]);
        Records got[2];
        for (int k = 0; k < 2; ++k) {
            const std::string out = tmp / (algo[0] + (k ? ".cram" : ".bam"));
            std::vector<std::string> args{"-t", "4", "-r", ref, "-i", ex + "reads.bam", "--algo"};
            args.insert(args.end(), algo.begin(), algo.end());
            if (k) args.insert(args.end(), {"--output_format", "cram", "--cram_write_options", "version=2.1"});
            args.push_back(out);
            const testutil::SpawnResult r = testutil::runDriver(args);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_EQ(0, testutil::run(kNoRefLookup + "samtools quickcheck " + shellQuote(out)));
            got[k] = samtoolsRecords(out, ref, true);
            ASSERT_TRUE(got[k].ok);
        }
        ASSERT_GT(got[0].lines.size(), 20000u);
        EXPECT_EQ("", testutil::firstDifference(got[0].lines, got[1].lines));
    }
}

// Region queries: samtools through our .crai (view -X) against samtools
// through the index it builds itself for a copy of the file, on random
// regions and the unplaced reads; and our reader through our .crai and our
// .bai against samtools view -L of the input.
TEST(CramOutput, OurIndexesAnswerRegionsAsSamtoolsIndex)
{
    const std::string dir = simulate();
    if (dir.empty()) return;
    const std::string ref = dir + "/ref.fa", in = dir + "/sim.bam";
    TempDir tmp;
    std::vector<std::pair<std::string, uint32_t>> contigs;
    for (const std::string& l : testutil::lines(testutil::slurp(ref + ".fai"))) {
        std::vector<std::string> f = testutil::split(l, '\t');
        contigs.emplace_back(f.at(0), (uint32_t)std::stoul(f.at(1)));
    }
    const std::string bed = tmp.write("r.bed", "chrA\t1000\t2500\nchrA\t40000\t41000\nchrB\t0\t3000\nchrM\t100\t200\n");
    const auto inBed = keysOf(testutil::capture("samtools view -L " + shellQuote(bed) + " " + shellQuote(in)));
    ASSERT_GT(inBed.size(), 100u);
    const Mode modes[] = {{"3.0", ""}, {"2.1", "reads_per_slice=300,slices_per_container=3"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.text());
        const std::string out = tmp / "o.cram";
        const Written w = writeCram(in, ref, out, m, 8);
        ASSERT_TRUE(w.ok) << w.err;
        ASSERT_TRUE(testutil::fileExists(out + ".crai"));
        const std::string theirs = tmp / "copy/o.cram";
        ASSERT_TRUE(sh("mkdir -p " + shellQuote(tmp / "copy") + "; cp " + shellQuote(out) + " " + shellQuote(theirs) +
                       "; " + kNoRefLookup + "samtools index " + shellQuote(theirs)));
        // Each region through each index, a samtools run apiece, from one
        // shell: the answers in order, each ended by a line of its own.
        std::vector<std::string> regions;
        std::mt19937 rng(48);
        for (int q = 0; q < 120; ++q) {
            const auto& c = contigs[rng() % contigs.size()];
            const uint32_t beg = rng() % c.second;
            const uint32_t end = std::min(c.second, beg + 1 + (uint32_t)(rng() % (q % 10 == 0 ? 40000 : 2000)));
            regions.push_back(c.first + ":" + std::to_string(beg + 1) + "-" + std::to_string(end));
        }
        regions.push_back("*");
        const std::string endOfAnswer = "//end of answer";
        std::string script;
        for (const std::string& region : regions)
            for (const bool ours : {false, true})
                script += kNoRefLookup + "samtools view -T " + shellQuote(ref) + " " +
                          (ours ? shellQuote(out) + " -X " + shellQuote(out + ".crai") : shellQuote(theirs)) + " " +
                          shellQuote(region) + " 2>/dev/null; echo " + shellQuote(endOfAnswer) + "\n";
        std::vector<std::multiset<Key>> answers(1);
        std::string answer;
        for (const std::string& l :
             testutil::lines(testutil::capture("sh " + shellQuote(tmp.write("queries.sh", script))))) {
            if (l != endOfAnswer) {
                answer += l + "\n";
                continue;
            }
            answers.back() = keysOf(answer);
            answers.emplace_back();
            answer.clear();
        }
        ASSERT_EQ(2 * regions.size() + 1, answers.size());
        int nonEmpty = 0;
        for (size_t q = 0; q + 1 < regions.size(); ++q) {
            const auto& want = answers[2 * q];
            ASSERT_EQ(testutil::firstDifference(want, answers[2 * q + 1]), "") << regions[q];
            if (!want.empty()) ++nonEmpty;
        }
        EXPECT_GT(nonEmpty, 90);
        const auto& unplaced = answers[2 * regions.size() - 2];
        EXPECT_EQ(40u, unplaced.size());
        EXPECT_EQ(testutil::firstDifference(unplaced, answers[2 * regions.size() - 1]), "");
        // The lines of the unplaced reads say start 0 and span 1, as
        // samtools' own indexes of its files do, for the slices samtools
        // lists.
        auto unplacedLines = [&](const std::string& crai, bool withSpan) {
            std::string text;
            for (const std::string& l : testutil::lines(testutil::capture("zcat " + shellQuote(crai)))) {
                std::vector<std::string> f = testutil::split(l, '\t');
                if (f.at(0) != "-1") continue;
                if (!withSpan) f.at(2) = "1";
                for (const std::string& x : f) text += x + " ";
                text += "\n";
            }
            return text;
        };
        const std::string ours = unplacedLines(out + ".crai", true);
        EXPECT_NE("", ours);
        EXPECT_EQ(unplacedLines(theirs + ".crai", false), ours);
        for (const std::string& l : testutil::lines(ours)) EXPECT_EQ(0u, l.find("-1 0 1 ")) << l;
        // Our reader, through our .crai and then our .bai.
        if (samtoolsWrites()) continue;
        ASSERT_TRUE(testutil::fileExists(out + ".bai"));
        for (const char* env : {"cram_index_crai_first=1", "cram_index_crai_first=0"}) {
            const std::string back = tmp / "back.bam";
            const std::string o =
                testutil::capture(std::string(env) + " " + shellQuote(RAVELITH_DRIVER) + " -r " + shellQuote(ref) +
                                  " -i " + shellQuote(out) + " --interval " + shellQuote(bed) + " --algo ReadWriter " +
                                  shellQuote(back) + " 2>&1; echo status=$?");
            EXPECT_NE(std::string::npos, o.find("status=0")) << env << "\n" << o;
            EXPECT_EQ(testutil::firstDifference(inBed, keysOf(testutil::capture("samtools view " + shellQuote(back)))),
                      "")
                << env;
        }
    }
}

// A run that writes no record gives a valid file: the header, no
// container of records, and empty indexes that samtools can query.
TEST(CramOutput, NoRecordsGiveAValidFile)
{
    if (samtoolsWrites()) GTEST_SKIP() << "the driver's own filters";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    TempDir tmp;
    const std::string out = tmp / "empty.cram";
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        const testutil::SpawnResult r =
            testutil::runDriver({"-t", "4", "-r", ex + "ref.fa", "-i", ex + "reads.bam", "--interval", "chrA:1-2000",
                                 "--algo", "ReadWriter", "--output_mapq_filter", "min_map_qual=250,max_map_qual=255",
                                 "--cram_write_options", std::string("version=") + version, out});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(0, testutil::run(kNoRefLookup + "samtools quickcheck " + shellQuote(out)));
        const Records got = samtoolsRecords(out, ex + "ref.fa", false);
        EXPECT_TRUE(got.ok);
        EXPECT_TRUE(got.lines.empty());
        EXPECT_EQ(3, std::stoi(testutil::capture(kNoRefLookup + "samtools view -H " + shellQuote(out) +
                                                 " | grep -c '^@SQ'")));
        int status = -1;
        const std::string region =
            testutil::capture(kNoRefLookup + "samtools view -T " + shellQuote(ex + "ref.fa") + " " + shellQuote(out) +
                                  " -X " + shellQuote(out + ".crai") + " chrA:1-100 2>&1",
                              &status);
        EXPECT_EQ(0, status) << region;
        EXPECT_EQ("", region);
    }
}

// Settings the writer refuses, each with a message and a failed run that
// leaves no file claimed as written.
TEST(CramOutput, RefusedSettings)
{
    if (samtoolsWrites()) GTEST_SKIP() << "the driver's own messages";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-i", ex + "reads.bam", "--algo", "ReadWriter", "--output_format", "cram", tmp / "a.cram"},
         "cram output requires reference"},
        {{"-r", ex + "ref.fa", "-i", ex + "reads.bam", "--algo", "ReadWriter", "--cram_write_options", "zeta=1",
          tmp / "b.cram"},
         "cram_write_options: Unknown option keys: zeta"},
        {{"-r", ex + "ref.fa", "-i", ex + "reads.bam", "--algo", "ReadWriter", "--output_format", "sam",
          tmp / "d.cram"},
         "Invalid output_format sam"},
    };
    for (const Case& c : cases) {
        const testutil::SpawnResult r = testutil::runDriver(c.args);
        EXPECT_NE(0, r.status) << c.message;
        // Standard error without the echoed command line.
        std::string errors;
        for (const std::string& l : testutil::lines(r.err))
            if (l.compare(0, 8, "cmdline:") != 0) errors += l + "\n";
        EXPECT_NE(std::string::npos, errors.find(c.message)) << r.err;
    }
}

namespace {

// An indexed BAM of SAM records on the example reference (read group g1).
std::string exampleBam(const std::string& body, const std::string& out)
{
    const std::string sam = out + ".sam";
    std::ofstream(sam) << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:60000\n"
                          "@SQ\tSN:chrM\tLN:5000\n@RG\tID:g1\tSM:s1\n"
                       << body;
    return sh("samtools view -b --no-PG -o " + shellQuote(out) + " " + shellQuote(sam) + " && samtools index " +
              shellQuote(out))
               ? out
               : "";
}

} // namespace

// 1.0 keeps every tag where its map entry says, the FZ and ZM arrays
// included, soft clips beside insertions, mates, an IUPAC base and a second
// reference: samtools and our reader give the input's records.
TEST(CramOutput, Version1KeepsTagsAndReadGroups)
{
    if (samtoolsWrites()) GTEST_SKIP() << "samtools writes no 1.0";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string ref = std::string(RAVELITH_SOURCE_DIR) + "/example/ref.fa";
    TempDir tmp;
    const std::string in = exampleBam(
        "a1\t0\tchrA\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\tFZ:B:S,1,2,300\tZM:B:s,-1,5\t"
        "XB:B:c,1,-2\tOQ:Z:ABCDEFGHIJ\tXH:H:1AE301\tXA:A:q\tXI:i:-70000\tXF:f:1.5\n"
        "a2\t0\tchrA\t105\t60\t3S5M2I4M\t*\t0\t0\tTTTACGTACGGTAC\tABCDEFGHIJKLMN\tZM:B:S,7\tXZ:Z:hello\tRG:Z:g1\n"
        "a3\t99\tchrA\t300\t30\t10M\t=\t400\t111\tACGTNCGTAC\tIIIIIIIIII\tRG:Z:g1\tFZ:B:S,4\n"
        "a3\t147\tchrA\t400\t30\t4M1D6M\t=\t300\t-111\tCCGTACGTAA\tIIIIIIIIII\tRG:Z:g1\tBQ:Z:@@@@@@@@@@\n"
        "a4\t0\tchrB\t50\t20\t4M\t*\t0\t0\tACRT\tIIII\tXZ:Z:u\tRG:Z:g1\n",
        tmp / "in.bam");
    ASSERT_FALSE(in.empty());
    const Mode m{"1.0", ""};
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::string out = tmp / "o.cram";
        const testutil::SpawnResult r = testutil::runDriver(
            {"-t", threads, "-r", ref, "-i", in, "--algo", "ReadWriter", "--cram_write_options", m.text(), out});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(1, testutil::slurp(out).at(4));
        const Records want = samtoolsRecords(in, "", true), got = samtoolsRecords(out, ref, true);
        ASSERT_TRUE(want.ok && got.ok);
        EXPECT_EQ("", testutil::firstDifference(want.lines, got.lines));
        EXPECT_EQ("", checkOurReader(out, ref, tmp));
        // The placeholder read group ends the header and is no record's.
        const std::string header = testutil::capture("samtools view -H " + shellQuote(out) + " | grep '^@RG'");
        EXPECT_EQ("@RG\tID:g1\tSM:s1\n@RG\tID:UNKNOWN\tSM:UNKNOWN\n", header);
    }
}

// What 1.x cannot hold is refused by name, and no_ref with 1.0 up front.
TEST(CramOutput, Version1RefusesWhatItCannotHold)
{
    if (samtoolsWrites()) GTEST_SKIP() << "the driver's own messages";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    TempDir tmp;
    struct Case {
        const char* record;
        const char* message;
    };
    const Case cases[] = {
        {"s1\t2048\tchrA\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n",
         "Cannot write record s1 as CRAM 1.0: supplementary record"},
        {"s2\t0\tchrA\t101\t60\t5M100N5M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n",
         "Cannot write record s2 as CRAM 1.0: CIGAR with a reference skip, hard clip or padding"},
        {"s3\t0\tchrA\t101\t60\t5H10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n",
         "Cannot write record s3 as CRAM 1.0: CIGAR with a reference skip, hard clip or padding"},
        {"s4\t0\tchrA\t101\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g1\n",
         "Cannot write record s4 as CRAM 1.0: mapped record without bases"},
        {"s5\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n", "Cannot write record s5 as CRAM 1.0: unmapped record"},
        {nullptr, "Cannot write record s6 as CRAM 1.0: more than 255 tags"},
    };
    std::string manyTags = "s6\t0\tchrA\t101\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1";
    for (int i = 0; i < 255; i++) manyTags += "\tX" + std::string(1, (char)('0' + i % 10)) + ":i:" + std::to_string(i);
    manyTags += "\n";
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string in = exampleBam(c.record ? c.record : manyTags, tmp / ("in" + std::to_string(k++) + ".bam"));
        ASSERT_FALSE(in.empty());
        const testutil::SpawnResult r = testutil::runDriver({"-r", ex + "ref.fa", "-i", in, "--algo", "ReadWriter",
                                                             "--cram_write_options", "version=1.0", tmp / "o.cram"});
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    const testutil::SpawnResult r =
        testutil::runDriver({"-r", ex + "ref.fa", "-i", ex + "reads.bam", "--algo", "ReadWriter",
                             "--cram_write_options", "version=1.0,no_ref=1", tmp / "n.cram"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cram_write_options: Invalid no_ref value 1")) << r.err;
}

// A record no version can hold is refused by its name, on the run's one
// error line, whichever version is written.
TEST(CramOutput, RecordTheFormatCannotHoldIsNamed)
{
    if (samtoolsWrites()) GTEST_SKIP() << "the driver's own messages";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    TempDir tmp;
    const std::string in = exampleBam("r1\t0\tchrA\t101\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
                                      "bad_nm\t0\tchrA\t105\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\tNM:Z:x\n",
                                      tmp / "in.bam");
    ASSERT_FALSE(in.empty());
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        const testutil::SpawnResult r =
            testutil::runDriver({"-r", ex + "ref.fa", "-i", in, "--algo", "ReadWriter", "--cram_write_options",
                                 std::string("version=") + version, tmp / "o.cram"});
        EXPECT_NE(0, r.status);
        const size_t at = r.err.find("Error: ");
        ASSERT_NE(std::string::npos, at) << r.err;
        EXPECT_NE(std::string::npos, r.err.substr(at, r.err.find('\n', at) - at)
                                         .find("Cannot write record bad_nm as CRAM: NM tag of a non-numeric type"))
            << r.err;
        EXPECT_FALSE(testutil::fileExists(tmp / "o.cram"));
    }
}
