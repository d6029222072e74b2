// CRAM decoding against samtools: the Debian CRAM files and samtools-made
// copies of the Debian BAMs (2.1 and 3.0, with a reference, with the
// reference embedded, without reference, with and without MD/NM) decode to
// the records samtools gives, field by field and tag by tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_records.h"
#include "support/test_util.h"

using testutil::shellQuote;
using testutil::TempDir;

namespace {

const std::string kHts = "/usr/share/htslib-test/test/";
const std::string kSam = "/usr/share/samtools/test/";

void expectSame(const DecodedFile& want, const DecodedFile& got, const std::string& what) {
    ASSERT_TRUE(got.ok) << what << ": " << got.error;
    ASSERT_EQ(want.records.size(), got.records.size()) << what;
    for (size_t i = 0; i < want.records.size(); i++)
        ASSERT_EQ(want.records[i], got.records[i]) << what << " record " << i;
}

// samtools gives reads stored without qualities in 2.1 files made without
// a reference some qualities of 30 (where the others are absent); the
// original had none, which is what our decoder gives.
void normaliseMissingQualities(DecodedFile& f) {
    for (std::string& r : f.records) {
        std::vector<std::string> cols = testutil::split(r, '\t');
        if (cols.size() < 12) continue;
        const std::string& q = cols[11];
        bool artefact = q.size() % 2 == 0 && q.find("ff") != std::string::npos;
        for (size_t i = 0; artefact && i < q.size(); i += 2) artefact = q.compare(i, 2, "ff") == 0 || q.compare(i, 2, "1e") == 0;
        if (!artefact) continue;
        cols[11] = "*";
        std::string joined;
        for (size_t i = 0; i < cols.size(); i++) joined += (i ? "\t" : "") + cols[i];
        r = joined;
    }
}

// Makes a CRAM with samtools; "" when samtools refuses.
std::string makeCram(const TempDir& dir, const std::string& in, const std::string& ref, const std::string& opts,
                     const std::string& name) {
    std::string out = dir / name;
    std::string cmd = "REF_PATH=/nonexistent REF_CACHE=/nonexistent samtools view -C --no-PG " + opts +
                      (ref.empty() ? "" : " -T " + shellQuote(ref)) + " -o " + shellQuote(out) + " " +
                      shellQuote(in) + " 2>/dev/null";
    return testutil::run(cmd) == 0 ? out : "";
}

} // namespace

TEST(CramDecode, DebianCramFilesMatchSamtools) {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.cram")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    struct Case {
        std::string cram, ref;
    } cases[] = {
        {kHts + "auxf#values_java.cram", kHts + "auxf.fa"},
        {kHts + "ce#5b_java.cram", kHts + "ce.fa"},
        {kHts + "range.cram", kHts + "ce.fa"},
        {kHts + "xx#large_aux_java.cram", kHts + "xx.fa"},
        {kSam + "dat/test_input_1_a.cram", ""},
        {kSam + "quickcheck/6.quickcheck.cram21.ok.cram", kSam + "dat/mpileup.ref.fa"},
        {kSam + "quickcheck/7.quickcheck.cram30.ok.cram", kSam + "dat/mpileup.ref.fa"},
    };
    for (const Case& c : cases) {
        DecodedFile want = samtoolsDecode(c.cram, c.ref, tmp.path);
        ASSERT_TRUE(want.ok) << c.cram;
        expectSame(want, decodeCram(c.cram, c.ref), c.cram);
    }
    // The truncated ones are errors, never a clean end.
    for (const char* f : {"quickcheck/5.quickcheck.scramble30.truncated.cram",
                          "quickcheck/8.quickcheck.cram21.truncated.cram",
                          "quickcheck/9.quickcheck.cram30.truncated.cram"}) {
        DecodedFile got = decodeCram(kSam + f, kSam + "dat/mpileup.ref.fa");
        EXPECT_FALSE(got.ok) << f;
    }
}

TEST(CramDecode, SamtoolsMadeCopiesMatchSamtools) {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    // Inputs chosen for what they exercise: pairs and template lengths,
    // padding, clips, insertions, deletions, reads past the reference end,
    // unmapped and sequence-less reads, IUPAC bases, read groups, many tags.
    // calmd adds MD/NM to a second copy of the first two.
    struct Input {
        std::string file, ref;
        bool calmd;
    };
    const std::vector<Input> inputs = {
        {kHts + "range.bam", kHts + "ce.fa", true},
        {kSam + "dat/view.001.sam", kSam + "dat/view.001.fa", true},
        {kHts + "xx#MD.sam", kHts + "xx.fa", false},
        {kHts + "xx#tlen.sam", kHts + "xx.fa", false},
        {kHts + "xx#tlen2.sam", kHts + "xx.fa", false},
        {kHts + "xx#large_aux.sam", kHts + "xx.fa", false},
        {kHts + "c1#bounds.sam", kHts + "c1.fa", false},
        {kHts + "c1#pad3.sam", kHts + "c1.fa", false},
        {kHts + "c1#noseq.sam", kHts + "c1.fa", false},
        {kHts + "c1#unknown.sam", kHts + "c1.fa", false},
        {kHts + "ce#5b.sam", kHts + "ce.fa", false},
        {kHts + "ce#supp.sam", kHts + "ce.fa", false},
        {kHts + "md#1.sam", kHts + "md.fa", false},
    };
    struct Mode {
        const char* version;
        const char* option;  // "" : with the reference
    };
    const Mode modes[] = {{"2.1", ""}, {"3.0", ""}, {"3.0", "embed_ref=1"}, {"2.1", "no_ref=1"}, {"3.0", "no_ref=1"}};
    int n = 0, compared = 0;
    for (const Input& in : inputs) {
        if (!testutil::fileExists(in.file)) continue;
        std::vector<std::string> sources = {in.file};
        if (in.calmd) {
            std::string md = tmp / ("md" + std::to_string(n) + ".bam");
            ASSERT_EQ(0, testutil::run("samtools calmd -b " + shellQuote(in.file) + " " + shellQuote(in.ref) + " > " +
                                       shellQuote(md) + " 2>/dev/null"));
            sources.push_back(md);
        }
        for (const std::string& src : sources) {
            for (const Mode& m : modes) {
                std::string opts = std::string("--output-fmt-option version=") + m.version;
                if (*m.option) opts += std::string(" --output-fmt-option ") + m.option;
                std::string cram = makeCram(tmp, src, in.ref, opts, "c" + std::to_string(n++) + ".cram");
                ASSERT_FALSE(cram.empty()) << src << " " << opts;
                // Embedded and absent references decode without one.
                std::string ref = *m.option ? "" : in.ref;
                DecodedFile want = samtoolsDecode(cram, ref, tmp.path);
                if (!want.ok) continue;  // samtools cannot read its own file back
                if (std::string(m.version) == "2.1" && *m.option) normaliseMissingQualities(want);
                expectSame(want, decodeCram(cram, ref), src + " " + opts);
                compared++;
            }
        }
    }
    EXPECT_GT(compared, 60);
}

// A 254-character read name (the BAM limit) and a CIGAR of 70,000
// operations (past the 16-bit count of a BAM record, so it goes into a CG
// tag as samtools' BAM stores it).
TEST(CramDecode, LongNamesAndCigarsMakeValidRecords) {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir tmp;
    std::string ref, fa = ">r\n";
    for (int i = 0; i < 40000; i++) ref += "ACGT"[(i * 7 + i / 11) % 4];
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    std::string faPath = tmp.write("r.fa", fa);
    ASSERT_EQ(0, testutil::run("samtools faidx " + shellQuote(faPath)));
    std::string sam = "@SQ\tSN:r\tLN:40000\n";
    std::string name(254, 'n');
    sam += name + "\t0\tr\t11\t60\t20M\t*\t0\t0\t" + ref.substr(10, 20) + "\t" + std::string(20, 'I') + "\n";
    // 1M1I repeated: 70,000 operations; every inserted base is a T.
    std::string cigar, seq;
    for (int i = 0; i < 35000; i++) {
        cigar += "1M1I";
        seq += ref[100 + i];
        seq += 'T';
    }
    sam += "long\t0\tr\t101\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t*\n";
    std::string samPath = tmp.write("in.sam", sam);
    for (const char* version : {"2.1", "3.0"}) {
        std::string cram = makeCram(tmp, samPath, faPath, std::string("--output-fmt-option version=") + version,
                                    std::string("long") + version + ".cram");
        ASSERT_FALSE(cram.empty());
        DecodedFile want = samtoolsDecode(cram, faPath, tmp.path);
        ASSERT_TRUE(want.ok);
        ASSERT_EQ(2u, want.records.size());
        EXPECT_EQ(0u, want.records[0].find(name + "\t"));
        expectSame(want, decodeCram(cram, faPath), version);
    }
}

// Damaged 2.1 files (no block checksums, so damage reaches the record
// decoder): every copy ends in an error or decodes, never in a crash or a
// write outside the record buffers; damage in the features is met.
TEST(CramDecode, DamagedRecordDataIsAnErrorNotACrash) {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    std::string good = makeCram(tmp, kHts + "ce#5b.sam", kHts + "ce.fa",
                                "--output-fmt-option version=2.1 --output-fmt-option level=0", "good.cram");
    ASSERT_FALSE(good.empty());
    ASSERT_TRUE(decodeCram(good, kHts + "ce.fa").ok);
    std::string bytes = testutil::slurp(good);
    std::string bad = tmp / "bad.cram";
    srand(46);
    int errors = 0;
    // Past the file definition and the header container.
    const size_t from = bytes.size() / 3;
    for (int i = 0; i < 300; i++) {
        std::string copy = bytes;
        size_t at = from + (size_t)rand() % (copy.size() - from);
        copy[at] = (char)(copy[at] ^ (1 << (rand() % 8)));
        testutil::writeFile(bad, copy);
        DecodedFile d = decodeCram(bad, kHts + "ce.fa");
        if (!d.ok) errors++;
    }
    EXPECT_GT(errors, 30);
}

TEST(CramDecode, VersionThreeOneIsRefused) {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    std::string cram = makeCram(tmp, kHts + "range.bam", kHts + "ce.fa", "--output-fmt-option version=3.1", "v31.cram");
    ASSERT_FALSE(cram.empty());
    DecodedFile d = decodeCram(cram, kHts + "ce.fa");
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.records.empty());
}

// Without MD decoding, and without a reference for a file that needs one.
TEST(CramDecode, OptionsAndMissingReference) {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    std::string cram = makeCram(tmp, kHts + "range.bam", kHts + "ce.fa", "", "r.cram");
    DecodedFile noMd = decodeCram(cram, kHts + "ce.fa", [](cram_file* fd) { fd->decode_md = 0; });
    ASSERT_TRUE(noMd.ok) << noMd.error;
    DecodedFile withMd = decodeCram(cram, kHts + "ce.fa");
    ASSERT_EQ(withMd.records.size(), noMd.records.size());
    int mdLess = 0;
    for (size_t i = 0; i < noMd.records.size(); i++) {
        EXPECT_EQ(std::string::npos, noMd.records[i].find("\tMD:Z:"));
        if (withMd.records[i].find("\tMD:Z:") != std::string::npos) mdLess++;
    }
    EXPECT_GT(mdLess, 50);
    DecodedFile noRef = decodeCram(cram, "");
    EXPECT_FALSE(noRef.ok);
    EXPECT_TRUE(noRef.records.empty());
}
