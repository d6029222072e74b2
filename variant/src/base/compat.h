// Digest and base64 helpers over OpenSSL 3 (EVP digests, EVP_MAC HMAC and
// the EVP base64 coder).  OpenSSL headers stay out of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Standard base64 (RFC 4648 alphabet, "=" padding).  With singleLine the
// result has no line breaks; otherwise lines of 64 characters, each (the
// last included) ending in "\n".  An empty input gives an empty string.
std::string base64Encode(const void* data, size_t len, bool singleLine);
inline std::string base64Encode(std::string_view data, bool singleLine)
{
    return base64Encode(data.data(), data.size(), singleLine);
}

// Decodes standard base64, single-line or broken into lines.  The vector is
// resized to the text's length and the decoded bytes placed at its front;
// returns their number, 0 or less when nothing could be decoded (invalid
// text).  Callers use only that many bytes.
int base64Decode(std::string_view text, std::vector<uint8_t>& out);

// Raw digests (16, 20 and 32 bytes) as byte strings.
std::string md5(std::string_view data);
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
// SHA-256 of the lines joined with "\n".
std::string sha256(const std::vector<std::string>& lines);

// Raw HMAC digests under a key.
std::string hmacSha1(std::string_view key, std::string_view message);
std::string hmacSha256(std::string_view key, std::string_view message);
// HMAC-SHA256 of the lines joined with "\n".
std::string hmacSha256(std::string_view key, const std::vector<std::string>& lines);

// Lower-case hexadecimal rendering of bytes.
std::string toHex(std::string_view bytes);

// An incremental digest (for data that arrives in pieces).
class Digest {
public:
    enum Kind { MD5, SHA1, SHA256 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const void* data, size_t len);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The raw digest; the object starts over afterwards.
    std::string final();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
