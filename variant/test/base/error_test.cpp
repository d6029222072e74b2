#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int registered(const char* text)
{
    int n = 0;
    for (const char* const* p = errfmt::registry_begin(); p != errfmt::registry_end(); ++p)
        if (std::strcmp(*p, text) == 0) ++n;
    return n;
}

const char* const kNoCodes[] = {nullptr};

} // namespace

TEST(FormatError, PrefixesAndFormats)
{
    std::string m = format_error("Failed to open file %s: %s", "/x/y.bam", "No such file");
    EXPECT_EQ(m, "Error: Failed to open file /x/y.bam: No such file");
    EXPECT_EQ(std::string(format_error("100%% done")), "Error: 100% done");
    // error_format gives the format itself, for callers that apply it.
    EXPECT_STREQ(error_format("cram input needs reference"), "Error: cram input needs reference");
    EXPECT_STREQ(error_format("%d%% of %s"), "Error: %d%% of %s");
}

TEST(FormatError, ExceptionsCarryMessage)
{
    try {
        throw InvalidArgument(format_error("%s: Missing reference", "Algo"));
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Error: Algo: Missing reference");
    }
    try {
        throw RuntimeError(std::string("plain"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
}

// named_error registers the same literal as the hand-written "%s: " form, so
// the catalogue and its coded overrides see no difference.
TEST(FormatError, NamedErrorPrefixesTheName)
{
    const std::string algo = "Algo";
    EXPECT_STREQ(named_error(algo, "Missing %s", "reference"), "Error: Algo: Missing reference");
    EXPECT_STREQ(named_error("CNV", "no targets"), "Error: CNV: no targets");
    EXPECT_STREQ(named_error(std::string("Tmp") + "Name", "b %d", 7), "Error: TmpName: b 7");
    (void)named_error(algo, "Named probe %d", 1);
    EXPECT_EQ(registered("%s: Named probe %d"), 1);

    static const char* const codes[] = {"(77) %s: Named coded probe %s", nullptr};
    load_error_formats(codes);
    EXPECT_STREQ(named_error(algo, "Named coded probe %s", "x"), "(77) Algo: Named coded probe x");
    load_error_formats(kNoCodes);

    testing::internal::CaptureStderr();
    print_named_error(algo, "printed %d", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Algo: printed 3\n");
}

TEST(FormatError, PerThreadBufferIsReused)
{
    const char* first = format_error("first %d", 1);
    std::string copy = first;
    const char* second = format_error("second message %d", 2);
    EXPECT_EQ(copy, "Error: first 1");
    EXPECT_STREQ(second, "Error: second message 2");
    EXPECT_STRNE(first, "Error: first 1"); // overwritten by the second call

    auto body = [](int id, bool* ok) {
        *ok = true;
        for (int i = 0; i < 2000; ++i) {
            const char* m = format_error("thread %d message %d", id, i);
            std::string expect = "Error: thread " + std::to_string(id) + " message " + std::to_string(i);
            std::this_thread::yield();
            if (expect != m) *ok = false;
        }
    };
    bool ok1 = false, ok2 = false;
    std::thread a(body, 1, &ok1), b(body, 2, &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

TEST(FormatError, LongMessagesAreCut)
{
    std::string big(10000, 'x');
    const char* m = format_error("%s", big.c_str());
    // "Error: %s" (9 bytes and its terminator) leaves 4086 bytes.
    EXPECT_EQ(std::strlen(m), 4096u - 9 - 2);
    EXPECT_TRUE(std::string(m) == "Error: " + big.substr(0, 4085 - 7));
    std::string longfmt(5000, 'y');
    const char* e = errfmt::error_format_impl(longfmt.c_str()); // call sites take literals only
    EXPECT_EQ(std::strlen(e), 4095u);
    EXPECT_EQ(std::string(e, 7), "Error: ");
}

TEST(ErrorRegistry, OneEntryPerCallSite)
{
    // Two call sites of one text, one of another.
    (void)format_error("Registry probe %d", 1);
    (void)error_format("Registry probe %d");
    (void)error_format("Registry single probe");
    EXPECT_EQ(registered("Registry probe %d"), 2);
    EXPECT_EQ(registered("Registry single probe"), 1);
    EXPECT_EQ(registered("never used anywhere"), 0);
}

TEST(ErrorCatalogue, EditDistance)
{
    struct {
        const char *a, *b;
        size_t d;
    } cases[] = {{"", "", 0},
                 {"abc", "", 3},
                 {"", "ab", 2},
                 {"kitten", "sitting", 3},
                 {"Failed to open file: %s", "Failed to open file %s", 1},
                 {"flaw", "lawn", 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(errfmt::edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
        EXPECT_EQ(errfmt::edit_distance(c.b, c.a), c.d);
    }
}

// The dump lists coded texts by code, then every uncoded text with its
// nearest coded texts.  Both streams go to standard error here so that the
// suggestions can be checked in place.
TEST(ErrorCatalogue, CodedFormatsAndDump)
{
    // Call sites: the two "Case Probe" texts differ only in case; the upper
    // one is used more often and is the one listed.
    (void)error_format("Case Probe Text");
    (void)error_format("Case Probe Text");
    (void)error_format("case probe text");
    (void)format_error("Failed to open file: %s", "a");
    (void)format_error("Failed to read file %s", "a");

    static const char* const codes[] = {"(1203) Failed to read file %s",
                                        "(17) Failed to open file %s",
                                        "(40) Failed to open a file %s",
                                        "(41) Unable to open the file %s",
                                        "(42) Something else entirely different",
                                        "no parenthesis is skipped",
                                        nullptr};
    setenv("match_error_format_top", "3", 1);
    load_error_formats(codes);

    // A catalogued text is formatted with its coded format, without "Error: ".
    EXPECT_STREQ(format_error("Failed to read file %s", "/a.bam"), "(1203) Failed to read file /a.bam");
    EXPECT_EQ(error_format("Failed to read file %s"), codes[0]);
    EXPECT_STREQ(format_error("Failed to open file: %s", "/a.bam"), "Error: Failed to open file: /a.bam");

    testing::internal::CaptureStderr();
    print_error_formats(stderr);
    std::string dump = testing::internal::GetCapturedStderr();
    load_error_formats(kNoCodes);

    const std::string codedPart = "17\tFailed to open file %s\n"
                                  "40\tFailed to open a file %s\n"
                                  "41\tUnable to open the file %s\n"
                                  "42\tSomething else entirely different\n"
                                  "1203\tFailed to read file %s\n";
    EXPECT_EQ(dump.substr(0, codedPart.size()), codedPart);
    EXPECT_NE(dump.find("-1\tFailed to open file: %s\n"
                        "???\tFailed to open file %s\n"
                        "???\tFailed to open a file %s\n"
                        "???\tFailed to read file %s\n"
                        "-1\t"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("-1\tCase Probe Text\n"), std::string::npos);
    EXPECT_EQ(dump.find("-1\tcase probe text\n"), std::string::npos);
    EXPECT_EQ(dump.find("parenthesis"), std::string::npos);

    // Every uncoded line comes in case-insensitive order and is followed by
    // exactly three suggestions.
    std::vector<std::string> uncoded;
    size_t pos = codedPart.size();
    while (pos < dump.size()) {
        ASSERT_EQ(dump.compare(pos, 3, "-1\t"), 0) << dump.substr(pos, 80);
        size_t q = dump.find("???\t", pos);
        ASSERT_NE(q, std::string::npos);
        // Each text ends with the line feed the dump adds; the order is that of the texts.
        std::string text = dump.substr(pos + 3, q - pos - 3);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        uncoded.push_back(text);
        pos = q;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(dump.compare(pos, 4, "???\t"), 0);
            pos = dump.find('\n', pos) + 1;
        }
    }
    EXPECT_GE(uncoded.size(), 4u);
    for (size_t i = 1; i < uncoded.size(); ++i) EXPECT_LT(strcasecmp(uncoded[i - 1].c_str(), uncoded[i].c_str()), 0);
}

TEST(ErrorCatalogue, BuiltInCatalogueIsEmpty)
{
    load_error_formats(kNoCodes);
    (void)error_format("Builtin probe");
    std::string dump;
    {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        print_error_formats(f);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, ""); // no coded texts, no suggestions
        std::fclose(f);
        dump.assign(buf, len);
        std::free(buf);
    }
    EXPECT_EQ(dump.compare(0, 3, "-1\t"), 0);
    EXPECT_NE(dump.find("-1\tBuiltin probe\n"), std::string::npos);
    EXPECT_EQ(dump.find("\n1"), std::string::npos);
}
