/*
 * Tests the base64, digest and HMAC helpers against fixed vectors, seeded random round trips and
 * line-layout rules. The local decoded helper wraps base64Decode and returns only the bytes it
 * reports, so tests can compare plain strings. The digest tests cover one-shot md5, sha1 and
 * sha256, the overloads that take a vector of lines, and an incremental Digest object that is
 * reused after final.
 */
#include "base/compat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {
std::string decoded(const std::string& text)
{
    std::vector<uint8_t> out;
    // base64Decode returns the count of bytes written, but the vector is sized to the input text,
    // which is longer than the payload. For "Zg==" the vector holds 4 bytes and n is 1, so only
    // the first n bytes are kept.
    int n = base64Decode(text, out);
    if (n <= 0) return "<none>";
    EXPECT_EQ(out.size(), text.size()); // sized to the text, bytes at the front
    return std::string(out.begin(), out.begin() + n);
}
} // namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {{"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto [plain, enc] : vectors) {
        // With true the result is one line with no newline. With false even a short result ends in
        // a newline, as the next line expects.
        EXPECT_EQ(base64Encode(plain, true), enc);
        EXPECT_EQ(base64Encode(plain, false), std::string(enc) + "\n");
        EXPECT_EQ(decoded(enc), plain);
    }
    // The length-taking overload with zero bytes yields empty text in both modes, so no lone
    // newline is added.
    EXPECT_EQ(base64Encode("", 0, true), "");
    EXPECT_EQ(base64Encode("", 0, false), "");
    // Every input byte has its top bit set, so these bytes must be treated as unsigned when char
    // is signed.
    EXPECT_EQ(base64Encode("\xff\xfe\xfd", true), "//79");
}

TEST(Base64, LineLayoutAndRoundTrip)
{
    std::mt19937 rng(1);
    // 48 bytes encode to exactly 64 characters, one full line. So 47, 48 and 49 sit on either side
    // of a line boundary, and 96 fills exactly two lines.
    for (size_t len : {47u, 48u, 49u, 96u, 1000u, 100000u}) {
        std::string data(len, '\0');
        // A fixed seed keeps the data the same on every run.
        for (char& c : data) c = char(rng());
        std::string multi = base64Encode(data, false);
        std::string single = base64Encode(data, true);
        EXPECT_EQ(single.find('\n'), std::string::npos);
        // Lines of 64 characters, each ending in "\n", the last one too.
        ASSERT_EQ(multi.back(), '\n');
        size_t pos = 0, lines = 0;
        while (pos < multi.size()) {
            size_t nl = multi.find('\n', pos);
            ASSERT_NE(nl, std::string::npos);
            // Only the final line may be shorter than 64 characters.
            if (nl + 1 < multi.size()) {
                ASSERT_EQ(nl - pos, 64u) << len;
            }
            pos = nl + 1;
            ++lines;
        }
        // This is the ceiling of the single-line length over 64. For example, 49 bytes give 68
        // characters and so 2 lines.
        EXPECT_EQ(lines, (single.size() + 63) / 64);
        std::string joined;
        for (char c : multi)
            if (c != '\n') joined += c;
        EXPECT_EQ(joined, single);
        // The decoder must skip the embedded newlines.
        EXPECT_EQ(decoded(multi), data) << len;
        EXPECT_EQ(decoded(single), data) << len; // one long line
    }
}

TEST(Base64, InvalidTextDecodesToNothing)
{
    std::vector<uint8_t> out;
    EXPECT_LE(base64Decode("", out), 0);
    EXPECT_LE(base64Decode("Zm9v*mFy", out), 0);
    // Padding followed by more text is rejected.
    EXPECT_LE(base64Decode("Zg==Zg==", out), 0);
}

TEST(Digests, KnownVectors)
{
    EXPECT_EQ(toHex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(toHex(md5("The quick brown fox jumps over the lazy dog")), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(toHex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(toHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The vector overload hashes the elements joined by newlines, so a trailing empty element adds
    // only the final separator.
    EXPECT_EQ(sha256(std::vector<std::string>{"a", "b", ""}), sha256("a\nb\n"));
    // Content-MD5 form: base64 of the raw digest on one line.
    EXPECT_EQ(base64Encode(md5("hello"), true), "XUFAKrxLKna5cZ2REBfFkg==");
}

TEST(Digests, HmacRfc4231AndRfc2202)
{
    // RFC 4231 test case 2 and RFC 2202 test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(toHex(hmacSha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmacSha256("k", std::vector<std::string>{"x", "y"}), hmacSha256("k", "x\ny"));
    // A key longer than the block is hashed first (RFC 4231 test case 6).
    EXPECT_EQ(toHex(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key and message still give a full 32-byte result.
    EXPECT_EQ(hmacSha256("", "").size(), 32u);
}

TEST(Digests, IncrementalEqualsOneShot)
{
    std::string data(100000, 'q');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
    Digest d(Digest::MD5);
    // 100000 bytes make 100 chunks of 999 and one of 100, none of which line up with the hash
    // block size.
    for (size_t at = 0; at < data.size(); at += 999) d.update(data.substr(at, 999));
    EXPECT_EQ(d.final(), md5(data));
    // final resets the object, so the next update begins a fresh digest.
    d.update("abc"); // starts over after final
    EXPECT_EQ(d.final(), md5("abc"));
    Digest s(Digest::SHA256);
    s.update(data.data(), data.size());
    EXPECT_EQ(s.final(), sha256(data));
}
