/*
 * Wraps OpenSSL 3 for one-shot and streaming digests, HMAC and base64. Algorithms are fetched once
 * into function-local statics. Every OpenSSL failure becomes a RuntimeError that carries the first
 * queued error's text. Contexts are held in unique_ptr with their matching free function, so a
 * throw releases them. The line-based overloads join the lines with "\n" before hashing.
 */
#include "base/compat.h"

#include "base/error.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

namespace {

std::string opensslError()
{
    // Reports the oldest queued error and clears the others, so a later message does not show
    // stale errors.
    unsigned long e = ERR_get_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Digest algorithms are fetched once and shared (they are immutable).
const EVP_MD* fetchDigest(Digest::Kind kind)
{
    // Each fetch runs only on the first call. A fetch that fails stays null, so every later
    // request for that algorithm throws.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Any kind other than MD5 or SHA1 maps to SHA256.
    const EVP_MD* md = kind == Digest::MD5 ? md5 : kind == Digest::SHA1 ? sha1 : sha256;
    if (!md) {
        const char* name = kind == Digest::MD5 ? "MD5" : kind == Digest::SHA1 ? "SHA1" : "SHA256";
        throw RuntimeError(format_error("Digest %s is not available: %s", name, opensslError().c_str()));
    }
    return md;
}

const char* digestName(Digest::Kind kind)
{
    return kind == Digest::MD5 ? "MD5" : kind == Digest::SHA1 ? "SHA1" : "SHA256";
}

std::string oneShot(Digest::Kind kind, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &n, fetchDigest(kind), nullptr))
        throw RuntimeError(format_error("Failed to compute %s digest: %s", digestName(kind), opensslError().c_str()));
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string hmac(Digest::Kind kind, std::string_view key, std::string_view message)
{
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) throw RuntimeError(format_error("HMAC is not available: %s", opensslError().c_str()));
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
    char digest[16];
    // OSSL_PARAM_construct_utf8_string takes a writable char*, so the name is copied into a local
    // buffer. A size of 0 lets OpenSSL take the length from the string.
    std::snprintf(digest, sizeof digest, "%s", digestName(kind));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    // A zero-length key is legal for HMAC; hand OpenSSL a valid pointer.
    static const unsigned char empty = 0;
    const unsigned char* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    // The steps are chained so the first one that fails skips the rest and throws. EVP_MAC_final
    // writes at most sizeof out bytes.
    if (!ctx || !EVP_MAC_init(ctx.get(), k, key.size(), params) ||
        !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) ||
        !EVP_MAC_final(ctx.get(), out, &n, sizeof out))
        throw RuntimeError(format_error("Failed to compute HMAC-%s: %s", digestName(kind), opensslError().c_str()));
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Puts a separator before every line but the first: {"a", "b"} gives "a\nb", and an empty
        // vector gives "".
        if (i) s += '\n';
        s += lines[i];
    }
    return s;
}

} // namespace

std::string base64Encode(const void* data, size_t len, bool singleLine)
{
    // An empty input returns early in both modes, so EVP_EncodeFinal never runs for it.
    if (len == 0) return std::string();
    const unsigned char* in = static_cast<const unsigned char*>(data);
    if (singleLine) {
        std::string out;
        // EVP_EncodeBlock takes int lengths: encode in pieces of whole triples.
        const size_t chunk = size_t(3) << 28;
        for (size_t done = 0; done < len;) {
            size_t n = std::min(chunk, len - done);
            size_t at = out.size();
            // Reserves 4 characters per started triple plus the terminator that EVP_EncodeBlock
            // writes. For example, 5 bytes reserve 8 + 1. Resizing to w then drops the terminator.
            out.resize(at + 4 * ((n + 2) / 3) + 1);
            int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]), in + done, int(n));
            out.resize(at + size_t(w));
            done += n;
        }
        return out;
    }
    // The EVP encoder writes lines of 64 characters, each ending in "\n".
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) throw std::bad_alloc();
    EVP_EncodeInit(ctx.get());
    std::string out;
    const size_t chunk = size_t(1) << 24;
    for (size_t done = 0; done < len;) {
        size_t n = std::min(chunk, len - done);
        size_t at = out.size();
        // Allows for this piece plus up to 48 bytes carried over from the last one, one newline
        // per 48 input bytes, and some spare room.
        out.resize(at + 4 * ((n + 48 + 2) / 3) + (n + 48) / 48 + 66);
        int w = 0;
        if (!EVP_EncodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[at]), &w, in + done, int(n)))
            throw RuntimeError(format_error("Failed to encode base64: %s", opensslError().c_str()));
        out.resize(at + size_t(w));
        done += n;
    }
    size_t at = out.size();
    // EVP_EncodeFinal writes the last partial line. 66 leaves room for 64 characters, a newline
    // and a terminator.
    out.resize(at + 66);
    int w = 0;
    EVP_EncodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[at]), &w);
    out.resize(at + size_t(w));
    return out;
}

int base64Decode(std::string_view text, std::vector<uint8_t>& out)
{
    // The text length is an upper bound, because decoding never produces more bytes than
    // characters.
    out.resize(text.size());
    // Empty text decodes to 0 bytes. Text longer than INT_MAX returns -1, because the EVP calls
    // take int lengths.
    if (text.empty() || text.size() > size_t(INT_MAX)) return text.empty() ? 0 : -1;
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) throw std::bad_alloc();
    EVP_DecodeInit(ctx.get());
    int n = 0, tail = 0;
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                         int(text.size())) < 0)
        return -1;
    // Any bytes still pending are appended after the n already written.
    if (EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) < 0) return -1;
    return n + tail;
}

std::string md5(std::string_view data) { return oneShot(Digest::MD5, data); }
std::string sha1(std::string_view data) { return oneShot(Digest::SHA1, data); }
std::string sha256(std::string_view data) { return oneShot(Digest::SHA256, data); }
std::string sha256(const std::vector<std::string>& lines) { return sha256(joinLines(lines)); }

std::string hmacSha1(std::string_view key, std::string_view message) { return hmac(Digest::SHA1, key, message); }
std::string hmacSha256(std::string_view key, std::string_view message) { return hmac(Digest::SHA256, key, message); }
std::string hmacSha256(std::string_view key, const std::vector<std::string>& lines)
{
    return hmac(Digest::SHA256, key, joinLines(lines));
}

std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        // Writes the high nibble first, so byte 0xA5 gives "a5".
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    return out;
}

// kind is kept for error messages and for starting the context again in final.
struct Digest::Impl {
    Kind kind;
    EVP_MD_CTX* ctx = nullptr;
};

Digest::Digest(Kind kind) : impl_(new Impl{kind, EVP_MD_CTX_new()})
{
    // The context is freed here because the destructor does not run when a constructor throws.
    if (!impl_->ctx || !EVP_DigestInit_ex2(impl_->ctx, fetchDigest(kind), nullptr)) {
        EVP_MD_CTX_free(impl_->ctx);
        throw RuntimeError(format_error("Failed to start %s digest: %s", digestName(kind), opensslError().c_str()));
    }
}

Digest::~Digest() { EVP_MD_CTX_free(impl_->ctx); }

void Digest::update(const void* data, size_t len)
{
    // A zero length skips the call, so data may be null in that case.
    if (len && !EVP_DigestUpdate(impl_->ctx, data, len))
        throw RuntimeError(
            format_error("Failed to update %s digest: %s", digestName(impl_->kind), opensslError().c_str()));
}

std::string Digest::final()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Re-initialising right after finishing lets the same object start a new digest.
    if (!EVP_DigestFinal_ex(impl_->ctx, out, &n) || !EVP_DigestInit_ex2(impl_->ctx, fetchDigest(impl_->kind), nullptr))
        throw RuntimeError(
            format_error("Failed to finish %s digest: %s", digestName(impl_->kind), opensslError().c_str()));
    return std::string(reinterpret_cast<const char*>(out), n);
}
