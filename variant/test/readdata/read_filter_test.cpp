// Read filters: the registry and its help, option messages, the threshold
// and flag filters on hand-made reads, and read_flag_mask parsing.
#include "readdata/read_filter.h"
#include "readdata/read_flag_filter.h"
#include "readdata/read_threshold_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/cigar_test_util.h"
#include "readdata/read.h"

namespace {

// The filters register themselves from static objects of their files; using
// one class of a file links that file into this test.
const MapQualFilter linkThresholdFilters("MapQualFilter");

// A filter from the registry, with what it printed while being created.
std::unique_ptr<ReadFilter> create(const char* name, const char* params, std::string* err = nullptr)
{
    // Stderr is captured around creation so each case can compare the exact option messages. A
    // filter that rejects its options comes back as null, and the unique_ptr then holds nothing.
    testing::internal::CaptureStderr();
    ReadFilter* f = readFilterRegistry().at(name)->create(name, params);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return std::unique_ptr<ReadFilter>(f);
}

// One hand-made read: its flag, mapping quality, CIGAR string, and the class byte copied into the
// read after it is built.
struct ReadSpec {
    uint16_t flag;
    uint8_t mapq;
    const char* cigar;
    uint8_t cls;
};

// Reads built from specs; the class byte is set as given.
struct Reads {
    // Owns every read it makes, so the raw pointers handed out stay valid until this object goes
    // away.
    std::vector<std::unique_ptr<BAMRead>> owned;
    Read* add(const ReadSpec& s)
    {
        auto c = parseCigar(s.cigar);
        // Only CIGAR operations that consume read bases count toward the length. So 40S20M40S
        // gives 100 bases and 20M100N30M gives 50, and the read-length cases depend on this.
        uint32_t n = 0;
        for (uint32_t w : c)
            if (bam_cigar_query(int(w & 15))) n += w >> 4;
        std::string bases(n, 'A');
        std::vector<uint8_t> quals(n, 30);
        bam1_t* b = bam1_init();
        // Every read shares name, reference, position 100 and mate position 300, so only flag,
        // mapping quality, CIGAR and class tell the reads apart. A build failure aborts, since no
        // case can run without its read.
        if (bam1_build(b, "r", 1, s.flag, 0, 100, 101, s.mapq, int(c.size()), c.data(), 0, 300, 0, int(n),
                       bases.c_str(), quals.data(), 0, nullptr) != 0)
            std::abort();
        owned.emplace_back(new BAMRead(b, nullptr, false));
        bam1_destroy(b);
        // The class byte is written after construction, so the filters see the value from the
        // spec.
        owned.back()->cls = s.cls;
        return owned.back().get();
    }
};

TEST(ReadFilterHelp, ListsPublicFiltersAndNamedUsages)
{
    // The help functions take argv-style char* arrays, so the words sit in writable char arrays
    // rather than string literals.
    char topic[] = "read_filter";
    char* only[] = {topic};
    testing::internal::CaptureStderr();
    // With only the topic word, the help lists the registered public filters and tells how to ask
    // about one of them.
    printReadFilterHelp(1, only);
    std::string text = testing::internal::GetCapturedStderr();
    // Internal filters are not listed; QualCalFilter is not registered yet.
    EXPECT_EQ(text,
              "\nAvailable read filters:\n  OverclippingFilter\n\nFor specific read filter help information, type\n"
              "  driver --help read_filter read_filter_name\n");

    char w1[] = "NoSuchFilter";
    char w2[] = "MapQualFilter";
    char* named[] = {topic, w1, w2};
    testing::internal::CaptureStderr();
    // Names after the topic are looked up one by one: the unknown one is reported, and the known
    // one still prints its usage.
    const int status = printReadFilterHelp(3, named);
    text = testing::internal::GetCapturedStderr();
    // An unknown name is reported, not skipped in silence, and fails the request.
    EXPECT_EQ(1, status);
    EXPECT_EQ(text, "Error: Unknown ReadFilter NoSuchFilter; driver --help read_filter lists the filters\n"
                    "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n");

    testing::internal::CaptureStderr();
    printReadFlagBits(1, only);
    text = testing::internal::GetCapturedStderr();
    // rfind with start 0 can match only at the very beginning, so this checks that the table
    // header opens the output.
    EXPECT_EQ(text.rfind("          abbr\tflag\tdescr\n  ----", 0), 0u) << text;
    EXPECT_NE(text.find("\n  SUPPLEMENTARY\t0x800\tsupplementary alignment\n\n"), std::string::npos) << text;
    // The whole table, header and blank lines included, spans exactly 15 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    EXPECT_EQ(outOfRangeText(0, 4294967295u), "out of range [0, 4294967295]");
}

TEST(ReadFilterOptions, BadOptionsPrintTheirMessagesAndMakeNoFilter)
{
    struct Case {
        const char* filter;
        const char* params;
        const char* message; // everything printed; empty: the filter is made
    } cases[] = {
        {"MapQualFilter", "min_map_qual=300", "MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n"},
        {"MapQualFilter", "min_map_qual=2x", "MapQualFilter: Invalid min_map_qual value 2x\n"},
        {"MapQualFilter", "min_map_qual=30,max_map_qual=20",
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        // Every key is visited, in sorted order.
        {"MapQualFilter", "zz=1,max_map_qual=999,aa",
         "MapQualFilter: Unknown option aa\nMapQualFilter: max_map_qual val 999 is out of range [0, 255]\n"
         "MapQualFilter: Unknown option zz\n"},
        {"MapQualFilter", "min_map_qual=10,min_map_qual=20", ""},
        {"ReadLengthFilter", "max_read_len=4294967296",
         "ReadLengthFilter: max_read_len val 4294967296 is out of range [0, 4294967295]\n"},
        {"ReadLengthFilter", "min_read_len=50,max_read_len=40",
         "ReadLengthFilter: min_read_len 50 is larger than max_read_len 40\n"},
        {"OverclippingFilter", "min_align_len=-1", "OverclippingFilter: min_align_len need be non-negative\n"},
        {"OverclippingFilter", "min_align_len=-99999999999",
         "OverclippingFilter: min_align_len need be non-negative\n"},
        {"OverclippingFilter", "min_align_len=abc", "OverclippingFilter: Invalid min_align_len value abc\n"},
        {"OverclippingFilter", "min_align_len=25x", "OverclippingFilter: Invalid min_align_len value 25x\n"},
        {"OverclippingFilter", "min_align_len=", "OverclippingFilter: Invalid min_align_len value \n"},
        {"OverclippingFilter", "min_align_len=2147483648",
         "OverclippingFilter: min_align_len val 2147483648 is out of range [0, 2147483647]\n"},
        {"OverclippingFilter", "min_align_len=0", ""},
        {"OverclippingFilter", "count_both_ends=TRUE", ""},
        {"OverclippingFilter", "count_both_ends=maybe", "OverclippingFilter: Unknown count_both_ends val maybe\n"},
        {"ClipPalindromeReadTransform", "min_palindrome_size=1",
         "ClipPalindromeReadTransform: min_palindrome_size val 1 is out of range [2, 2147483647]\n"},
        {"ClipPalindromeReadTransform", "min_match_fraction=1.5",
         "ClipPalindromeReadTransform: min_match_fraction val 1.5 is out of range [0, 1]\n"},
        {"ClipPalindromeReadTransform", "size=3", "ClipPalindromeReadTransform: Unknown option size\n"},
        {"ReadFlagFilter", "0x4", "ReadFlagFilter: Invalid value 0x4. Should be \"mask:v1[,v2,v3]\"\n"},
        {"ReadFlagFilter", "0x4:0x4:0", "ReadFlagFilter: Invalid value 0x4:0x4:0. Should be \"mask:v1[,v2,v3]\"\n"},
        {"ReadFlagFilter", "UNMAP+NOPE:0",
         "ReadFlagFilter: Invalid value UNMAP+NOPE:0. Should be \"mask:v1[,v2,v3]\"\n"},
        {"ReadFlagFilter", "0x4:0x10", "ReadFlagFilter: Invalid value 16, having bits not included mask\n"},
        {"ReadFlagFilter", "0x80000000:0",
         "ReadFlagFilter: Invalid value 0x80000000:0. Should be \"mask:v1[,v2,v3]\"\n"},
        {"ReadFlagFilter", "0x200000:0x200000", ""},
        {"AlgoFlagFilterModifier", "drop=all+DUP",
         "AlgoFlagFilterModifier: \"all\" cannot be combined with other flags with \"+\"\n"},
        {"AlgoFlagFilterModifier", "drop=", "AlgoFlagFilterModifier: Empty drop\n"},
        {"AlgoFlagFilterModifier", "drop=FOO,keep=DUP",
         "AlgoFlagFilterModifier: Unknown bam flag value FOO\nAlgoFlagFilterModifier: Unknown option keep\n"},
    };
    // A filter must be made exactly when nothing at all was printed. A message without a failure,
    // or a failure without a message, fails the case.
    for (const Case& c : cases) {
        std::string err;
        auto f = create(c.filter, c.params, &err);
        EXPECT_EQ(err, c.message) << c.filter << "," << c.params;
        EXPECT_EQ(f != nullptr, c.message[0] == 0) << c.filter << "," << c.params;
    }
    // A repeated key is accepted and the later value wins: min_map_qual ends up 20, not 10.
    auto mq = create("MapQualFilter", "min_map_qual=10,min_map_qual=20");
    EXPECT_EQ(static_cast<MapQualFilter*>(mq.get())->minMapQual, 20u);
}

TEST(ReadFilters, KeepExactlyTheReadsTheirOptionsSelect)
{
    Reads reads;
    // 0: mapped, mapq 20; 1: mapq 19; 2: mapq 61, reverse, first in pair;
    // 3: unmapped; 4: mate unmapped duplicate; 5: secondary with N (class
    // 0x20) ; 6: bad cigar (0x10); 7: malformed (0x02); 8: 40S20M40S; 9: 80S20M.
    const std::vector<Read*> r = {
        reads.add({0x1 | 0x2, 20, "50M", 0}),
        reads.add({0x1 | 0x2, 19, "50M", 0}),
        reads.add({0x1 | 0x10 | 0x40, 61, "50M", 0}),
        reads.add({0x1 | 0x4, 0, "50M", 0}),
        reads.add({0x1 | 0x8 | 0x400, 30, "50M", 0}),
        reads.add({0x100, 30, "20M100N30M", 0x20}),
        reads.add({0, 30, "50M", 0x10}),
        reads.add({0, 30, "50M", 0x02}),
        reads.add({0, 30, "40S20M40S", 0}),
        reads.add({0, 30, "80S20M", 0}),
    };
    // For AlgoFlagFilterModifier, drop names bits whose reads are dropped and pass lifts bits back
    // out. drop=DUP+SECONDARY removes reads 4 (0x400) and 5 (0x100). drop=unmap,drop=DUP,pass=DUP
    // keeps both drops and then lifts DUP, so only read 3 goes.
    struct Case {
        const char* filter;
        const char* params;
        // Each kept string lines up with the ten reads above, one character per read in order.
        // Masks reach beyond the 16 BAM flag bits: 0x200000:0x200000 keeps only read 5, the one
        // with class byte 0x20.
        std::string kept; // '1' for each read kept
    } cases[] = {
        {"MapQualFilter", "min_map_qual=20", "1010111111"},
        {"MapQualFilter", "min_map_qual=20,max_map_qual=60", "1000111111"},
        {"MapQualFilter", nullptr, "1111111111"},
        {"ReadLengthFilter", "min_read_len=51", "0000000011"},
        {"ReadLengthFilter", "max_read_len=50", "1111111100"},
        {"OverclippingFilter", nullptr, "1111111101"},
        {"OverclippingFilter", "count_both_ends=false", "1111111100"},
        {"OverclippingFilter", "min_align_len=20", "1111111111"},
        {"ReadFlagFilter", nullptr, "0000000000"},
        {"ReadFlagFilter", "12:0", "1110011111"},
        {"ReadFlagFilter", "UNMAP+munmap:0", "1110011111"},
        {"ReadFlagFilter", "0x50:0x50", "0010000000"},
        {"ReadFlagFilter", "0x10:,", "1101111111"}, // an empty value is 0
        {"ReadFlagFilter", "0x200000:0x200000", "0000010000"},
        {"ReadFlagFilter", "014:0", "1110011111"}, // octal
        {"GoodCigarReadFilter", nullptr, "1111110111"},
        {"BadCigarReadFilter", nullptr, "0000001000"},
        {"WellformedReadFilter", nullptr, "1111101011"},
        {"MalformedReadFilter", nullptr, "0000010100"},
        // Options given to a preset replace its mask and add to its values.
        {"WellformedReadFilter", "0x20000:0x20000", "1111111111"},
        {"MalformedReadFilter", "0x20000:0", "1111111111"},
        {"AlgoFlagFilterModifier", nullptr, "1111111111"},
        {"AlgoFlagFilterModifier", "drop=all", "0000000000"},
        {"AlgoFlagFilterModifier", "drop=DUP+SECONDARY", "1111001111"},
        {"AlgoFlagFilterModifier", "drop=all,pass=PROPER_PAIR", "1100000000"},
        {"AlgoFlagFilterModifier", "pass=0xfff", "1111111111"},
        {"AlgoFlagFilterModifier", "drop=0xfff,pass=UNMAP+READ1", "0011000000"},
        {"AlgoFlagFilterModifier", "drop=unmap,drop=DUP,pass=DUP", "1110111111"},
    };
    // Take MapQualFilter: the mapping qualities are 20, 19, 61, 0, then 30 six times. So min 20
    // drops reads 1 and 3 (1010111111), and adding max 60 also drops read 2 (1000111111). For
    // ReadFlagFilter, 12:0 (0x4|0x8) drops reads 3 and 4, and 014 is the same value in octal.
    // 0x10:, splits into two empty values, both 0, so only read 2, the reverse one, is dropped.
    for (const Case& c : cases) {
        std::string err;
        auto f = create(c.filter, c.params, &err);
        // ASSERT rather than EXPECT, because every later step calls through f.
        ASSERT_NE(f, nullptr) << c.filter << " " << err;
        // A worker's clone decides the same.
        std::unique_ptr<ReadFilter> clone(f->clone(nullptr));
        std::string kept, keptByClone;
        for (Read* read : r) {
            Read* out = f->filter(read);
            // The filter must give back the very read it got, or null; no other object is allowed.
            EXPECT_TRUE(out == nullptr || out == read);
            kept += out != nullptr ? '1' : '0';
            keptByClone += clone->filter(read) != nullptr ? '1' : '0';
        }
        EXPECT_EQ(kept, c.kept) << c.filter << "," << (c.params ? c.params : "(null)");
        EXPECT_EQ(keptByClone, c.kept) << c.filter;
        EXPECT_EQ(clone->label, c.filter);
    }
}

TEST(ReadFlagMask, RulesApplyExceptOnLockedBits)
{
    // parseReadFlagMask takes the current mask, a drop/pass spec and the locked bits. Locked bits
    // keep their value from the current mask whatever the spec says, and an empty spec yields 0.
    struct Case {
        int current;
        const char* spec;
        int locked;
        int expected;
    } cases[] = {
        {0x370704, "", 0x360204, 0},
        {0x370704, "pass=DUP", 0x360204, 0x370304},
        {0x370704, "drop=all,pass=UNMAP", 0x360204, 0x360fff},
        {0x704, "drop=QCFAIL+0x800", 0, 0xf04},
        {0x704, "pass=all", 0, 0},
        {0x704, "pass=all,drop=dup", 0x4, 0x404},
    };
    // pass=DUP on 0x370704 clears 0x400, giving 0x370304. drop=QCFAIL+0x800 on 0x704 adds 0x800
    // (0x200 is already set), giving 0xf04. pass=all,drop=dup with 0x4 locked clears everything
    // but 0x4, then adds 0x400, giving 0x404. In drop=all,pass=UNMAP the locked 0x4 stays set
    // despite the pass.
    for (const Case& c : cases) EXPECT_EQ(parseReadFlagMask(c.current, c.spec, c.locked), c.expected) << c.spec;

    // An unknown flag name prints its own message to stderr and then throws InvalidArgument
    // quoting the whole spec, so both outputs are checked.
    testing::internal::CaptureStderr();
    try {
        parseReadFlagMask(0x704, "drop=NOPE", 0);
        ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: read_flag_mask: Invalid value \"drop=NOPE\"");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_flag_mask: Unknown bam flag value NOPE\n");

    // With PRINT_READ_FLAG_MASK set, the parser also prints the resulting mask as a flag string.
    // The variable is unset right after, so the rest of the run stays quiet.
    setenv("PRINT_READ_FLAG_MASK", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseReadFlagMask(0x370704, "pass=DUP", 0x360204), 0x370304);
    const std::string printed = testing::internal::GetCapturedStderr();
    unsetenv("PRINT_READ_FLAG_MASK");
    // read_flag_string renders the expected mask in the same form, so the printed line can be
    // compared without spelling out the flag names here.
    char bits[24];
    read_flag_string(0x370304, bits);
    EXPECT_EQ(printed, std::string("read_flag_mask: ") + bits + "\n");
}

} // namespace
