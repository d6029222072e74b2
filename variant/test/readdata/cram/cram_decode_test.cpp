// CRAM decoding against samtools: every Debian CRAM file, and samtools-made
// copies of the Debian BAMs (2.0, 2.1 and 3.0; with a reference, with it
// embedded, without one; with MD/NM added and removed) decode to the records
// samtools gives, field by field and tag by tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_records.h"
#include "readdata/cram/debian_data.h"
#include "support/test_util.h"

using testutil::shellQuote;
using testutil::TempDir;

namespace {

const std::string& kHts = kHtsTestDir;
const std::string& kSam = kSamtoolsTestDir;

void expectSame(const DecodedFile& want, const DecodedFile& got, const std::string& what)
{
    ASSERT_TRUE(got.ok) << what << ": " << got.error;
    ASSERT_EQ(want.records.size(), got.records.size()) << what;
    for (size_t i = 0; i < want.records.size(); i++)
        ASSERT_EQ(want.records[i], got.records[i]) << what << " record " << i;
}

// Makes a CRAM with samtools; "" when samtools refuses.
std::string makeCram(const TempDir& dir, const std::string& in, const std::string& ref, const std::string& opts,
                     const std::string& name)
{
    std::string out = dir / name;
    std::string cmd = "REF_PATH=/nonexistent REF_CACHE=/nonexistent samtools view -C --no-PG " + opts +
                      (ref.empty() ? "" : " -T " + shellQuote(ref)) + " -o " + shellQuote(out) + " " + shellQuote(in) +
                      " 2>/dev/null";
    return testutil::run(cmd) == 0 ? out : "";
}

// samtools-made CRAM copies of each input against samtools' view of the
// same copy: 2.0, 2.1 and 3.0 with the reference, 3.0 with it embedded,
// 2.1 and 3.0 without it; inputs without a known reference only without
// one.  Inputs with a reference are also given MD/NM (calmd), and inputs
// that carry MD or NM also lose them, so that both ways of storing them
// (dropped and regenerated, or kept verbatim) are met.  Returns the number
// of copies compared.
int compareSamtoolsCopies(const std::vector<std::string>& inputs, const DebianRefs& refs, const TempDir& tmp,
                          const std::string& tag)
{
    struct Mode {
        const char* version;
        const char* option; // "" : with the reference
    };
    const Mode withRef[] = {{"2.0", ""},         {"2.1", ""},        {"3.0", ""}, {"3.0", "embed_ref=1"},
                            {"2.1", "no_ref=1"}, {"3.0", "no_ref=1"}};
    const Mode withoutRef[] = {{"2.0", "no_ref=1"}, {"2.1", "no_ref=1"}, {"3.0", "no_ref=1"}};
    const std::string noRefLookup = "REF_PATH=/nonexistent REF_CACHE=/nonexistent ";
    int n = 0, compared = 0;
    for (const std::string& in : inputs) {
        const std::string ref = refs.forFile(in);
        // The MD/NM variants of the input, made by one shell: "md" and
        // "bare" printed for those made.
        const std::string md = tmp / (tag + "md" + std::to_string(n) + ".bam");
        const std::string bare = tmp / (tag + "bare" + std::to_string(n) + ".bam");
        std::string variants;
        if (!ref.empty())
            variants += "samtools calmd -b " + shellQuote(in) + " " + shellQuote(ref) + " > " + shellQuote(md) +
                        " 2>/dev/null && echo md\n";
        variants += "if samtools view " + shellQuote(in) + " 2>/dev/null | grep -q -E '\t(MD|NM):'; then " +
                    "samtools view -b --no-PG -x MD -x NM -o " + shellQuote(bare) + " " + shellQuote(in) +
                    " 2>/dev/null && echo bare; fi\n";
        const std::vector<std::string> made = testutil::lines(testutil::capture(variants));
        std::vector<std::string> sources = {in};
        for (const std::string& v : made) sources.push_back(v == "md" ? md : bare);
        for (const std::string& src : sources) {
            const Mode* modes = ref.empty() ? withoutRef : withRef;
            const size_t nm = ref.empty() ? std::size(withoutRef) : std::size(withRef);
            // Every copy of the source and samtools' BAM of each, made by
            // one shell: per mode "refused" (samtools refuses the input) or
            // the status of samtools reading its file back.
            std::vector<std::string> opts(nm), crams(nm), useRefs(nm);
            std::string script;
            for (size_t k = 0; k < nm; k++) {
                const Mode& m = modes[k];
                opts[k] = std::string("--output-fmt-option version=") + m.version;
                if (*m.option) opts[k] += std::string(" --output-fmt-option ") + m.option;
                crams[k] = tmp / (tag + std::to_string(n++) + ".cram");
                // Embedded and absent references decode without one.
                useRefs[k] = *m.option ? "" : ref;
                script += "if " + noRefLookup + "samtools view -C --no-PG " + opts[k] +
                          (ref.empty() ? "" : " -T " + shellQuote(ref)) + " -o " + shellQuote(crams[k]) + " " +
                          shellQuote(src) + " 2>/dev/null; then " + noRefLookup + "samtools view -b --no-PG -o " +
                          shellQuote(crams[k] + ".bam") + (useRefs[k].empty() ? "" : " -T " + shellQuote(useRefs[k])) +
                          " " + shellQuote(crams[k]) + " 2>/dev/null; echo $?; else echo refused; fi\n";
            }
            const std::vector<std::string> status = testutil::lines(testutil::capture(script));
            EXPECT_EQ(nm, status.size()) << src;
            for (size_t k = 0; k < nm && k < status.size(); k++) {
                if (status[k] == "refused") continue; // samtools refuses the input
                if (status[k] != "0") continue;       // samtools cannot read its own file back
                const DecodedFile want = bamFileRecords(crams[k] + ".bam");
                if (!want.ok) continue;
                expectSame(want, decodeCram(crams[k], useRefs[k]), in + " as " + src + " " + opts[k]);
                if (::testing::Test::HasFatalFailure()) return compared;
                compared++;
            }
        }
    }
    return compared;
}

} // namespace

// Every CRAM file of the Debian test data: the same records as samtools
// gives, or an error where samtools gives one (the truncated files).
TEST(CramDecode, DebianCramFilesMatchSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.cram")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    DebianRefs refs(tmp);
    std::set<int> versions;
    int matched = 0, refused = 0, truncated = 0;
    for (const std::string& cram : debianFiles("*.cram")) {
        std::string ref = refs.forFile(cram);
        std::string head = testutil::slurp(cram).substr(0, 6);
        versions.insert(head[4] * 10 + head[5]);
        DecodedFile want = samtoolsDecode(cram, ref, tmp.path);
        DecodedFile got = decodeCram(cram, ref);
        if (cram.find("truncated") != std::string::npos) {
            // samtools warns and gives what it could read; for us a file
            // cut short is an error, after the same records.
            EXPECT_FALSE(got.ok) << cram;
            EXPECT_LE(got.records.size(), want.records.size()) << cram;
            for (size_t i = 0; i < got.records.size() && i < want.records.size(); i++)
                ASSERT_EQ(want.records[i], got.records[i]) << cram << " record " << i;
            truncated++;
            continue;
        }
        if (!want.ok) {
            EXPECT_FALSE(got.ok) << cram << ": samtools refuses it, we read " << got.records.size() << " records";
            refused++;
            continue;
        }
        expectSame(want, got, cram);
        matched++;
    }
    // Two need references the packages do not hold (a whole C. elegans
    // and a whole human genome).
    EXPECT_GE(matched, 6);
    EXPECT_EQ(3, truncated);
    EXPECT_LE(refused, 2);
    EXPECT_EQ((std::set<int>{20, 21, 30}), versions);
}

TEST(CramDecode, HtslibTestCopiesMatchSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    DebianRefs refs(tmp);
    // Every BAM, and SAM files chosen for what they exercise: template
    // lengths, padding, reads past the reference end, sequence-less reads,
    // IUPAC bases, supplementary reads, MD tags that do not match, many tags.
    std::vector<std::string> inputs;
    for (const std::string& f : debianFiles("*.bam"))
        if (f.compare(0, kHts.size(), kHts) == 0) inputs.push_back(f);
    for (const char* f : {"xx#MD.sam", "xx#tlen.sam", "xx#tlen2.sam", "xx#large_aux.sam", "c1#bounds.sam",
                          "c1#pad3.sam", "c1#noseq.sam", "c1#unknown.sam", "ce#5b.sam", "ce#supp.sam", "md#1.sam",
                          "auxf#values.sam", "xx#blank.sam", "c2#pad.sam"})
        if (testutil::fileExists(kHts + f)) inputs.push_back(kHts + f);
    EXPECT_GT(compareSamtoolsCopies(inputs, refs, tmp, "h"), 150);
}

TEST(CramDecode, SamtoolsTestCopiesMatchSamtools)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kSam + "dat/view.001.sam")) GTEST_SKIP() << "samtools test data not installed";
    TempDir tmp;
    DebianRefs refs(tmp);
    std::vector<std::string> inputs;
    for (const std::string& f : debianFiles("*.bam"))
        if (f.compare(0, kSam.size(), kSam) == 0) inputs.push_back(f);
    inputs.push_back(kSam + "dat/view.001.sam");
    EXPECT_GT(compareSamtoolsCopies(inputs, refs, tmp, "s"), 100);
}

// A 254-character read name (the BAM limit) and a CIGAR of 70,000
// operations (past the 16-bit count of a BAM record, so it goes into a CG
// tag as samtools' BAM stores it).
TEST(CramDecode, LongNamesAndCigarsMakeValidRecords)
{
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
TEST(CramDecode, DamagedRecordDataIsAnErrorNotACrash)
{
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

TEST(CramDecode, VersionThreeOneIsRefused)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    if (!testutil::fileExists(kHts + "range.bam")) GTEST_SKIP() << "htslib-test not installed";
    TempDir tmp;
    std::string cram = makeCram(tmp, kHts + "range.bam", kHts + "ce.fa", "--output-fmt-option version=3.1", "v31.cram");
    ASSERT_FALSE(cram.empty());
    DecodedFile d = decodeCram(cram, kHts + "ce.fa");
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.records.empty());
    // Refused as a version we do not read (a usage error), not met as
    // damage inside the file.
    EXPECT_EQ(0u, d.error.find("error bits 8 ")) << d.error;
}

// Without MD decoding, and without a reference for a file that needs one.
TEST(CramDecode, OptionsAndMissingReference)
{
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

// The per-record integers are read ahead only from an external block that
// their series has to itself: where another series or a tag reads the same
// block the values are interleaved and must be decoded record by record.
TEST(CramDecode, ReadAheadOnlyFromABlockOfItsOwn)
{
    auto external = [](int id, int kind) {
        const unsigned char p[1] = {(unsigned char)id};
        return cram_decoder_create(E_EXTERNAL, p, 1, kind, 0x300);
    };
    auto byteArrayLen = [](int lenId, int valId) {
        const unsigned char p[] = {E_EXTERNAL, 1, (unsigned char)lenId, E_EXTERNAL, 1, (unsigned char)valId};
        return cram_decoder_create(E_BYTE_ARRAY_LEN, p, (int)sizeof p, KIND_BYTE_ARRAY_BLOCK, 0x300);
    };
    struct Case {
        const char* what;
        int bfBlock;     // block of BF (external integers), -1: BF is Huffman-coded
        int cfBlock;     // block of CF
        int tagLenBlock; // blocks of a tag's length and bytes, -1: no tag
        int tagValBlock;
        bool readAhead; // expected for BF
    };
    const Case cases[] = {
        {"blocks of their own", 15, 16, 40, 41, true},
        {"BF and CF share a block", 15, 15, -1, -1, false},
        {"a tag's lengths in BF's block", 15, 16, 15, 41, false},
        {"a tag's bytes in BF's block", 15, 16, 40, 15, false},
        {"BF not external", -1, 16, -1, -1, false},
    };
    for (const Case& c : cases) {
        cram_comp_header* h = cram_comp_header_create();
        ASSERT_NE(nullptr, h);
        if (c.bfBlock >= 0) {
            h->codecs[DS_BF] = external(c.bfBlock, KIND_INT);
        } else {
            const unsigned char one[] = {1, 0, 1, 0}; // a single symbol, 0
            h->codecs[DS_BF] = cram_decoder_create(E_HUFFMAN, one, (int)sizeof one, KIND_INT, 0x300);
        }
        h->codecs[DS_CF] = external(c.cfBlock, KIND_INT);
        h->codecs[DS_RN] = external(50, KIND_BYTE_ARRAY_BLOCK);
        if (c.tagLenBlock >= 0) {
            auto* e = (cram_map_entry*)calloc(1, sizeof(cram_map_entry));
            e->key = ('X' << 16) | ('Y' << 8) | 'Z';
            e->codec = byteArrayLen(c.tagLenBlock, c.tagValBlock);
            h->tag_encoding_map[0] = e;
        }
        EXPECT_EQ(c.readAhead, cram_series_read_ahead(h, DS_BF)) << c.what;
        EXPECT_EQ(c.cfBlock != c.bfBlock, cram_series_read_ahead(h, DS_CF)) << c.what;
        EXPECT_FALSE(cram_series_read_ahead(h, DS_RN)) << c.what << ": bytes are never read ahead";
        EXPECT_FALSE(cram_series_read_ahead(h, DS_AP)) << c.what << ": no coder";
        cram_free_comp_header(h);
    }
}
