/*
 * Seals a document into a model file and opens it again. writeModelFile zlib-compresses the
 * document, seals it with the certificate's public key through EVP_Seal (AES-128-CBC),
 * base64-encodes the envelope and writes it after the header. readSealedModelFile splits leading
 * '#' lines from the body, decodes the body, and openEnvelope checks the layout against the
 * private key before decrypting and inflating. Each public call clears modelFileError first, and
 * failure records only the first reason of that call. A static object installs the reader when
 * this file is linked in.
 */
#include "algo/vmodel/model_file_codec.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/frame/model_file.h"
#include "base/compat.h"
#include "base/error.h"
#include "base/file_copy.h"
#include "base/output_file.h"
#include "readdata/io/io_handle.h"

// The values of these variables are paths of key files, not keys.
const char* const kModelCertVariable = "RAVELITH_MODEL_CERT";
const char* const kModelKeyVariable = "RAVELITH_MODEL_KEY";

namespace {

// Deleters let each OpenSSL object owned by a unique_ptr be freed on every early return.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A failure's reason for the caller's message (modelFileError); the first
// reason of a call is kept (a missing key, not the decoding it stopped).
void failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void failure(const char* fmt, ...)
{
    if (!modelFileError().empty()) return;
    // A longer message is cut to 1023 characters by vsnprintf.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    setModelFileError(text);
}

void encodeFailure() { failure("Failed to encode model data"); }
void decodeFailure() { failure("Failed to decode model data"); }

// The bytes of the key file named by the variable; false, with a message,
// when the variable is unset or the file cannot be read.
bool keyFile(const char* variable, const char* what, std::string& bytes)
{
    const char* path = std::getenv(variable);
    // An empty value counts as unset.
    if (path == nullptr || *path == '\0') {
        failure("No model key configured: set %s to the %s file", variable, what);
        return false;
    }
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        failure("Failed to open model key file %s: %s", path, std::strerror(errno));
        return false;
    }
    bytes.clear();
    // A key file is a few kilobytes: a longer one (/dev/zero) is no key.
    const CopyFault fault = copyStream(f, [&bytes](const char* data, size_t size) {
        bytes.append(data, size);
        return bytes.size() <= (size_t(1) << 20);
    });
    std::fclose(f);
    if (fault != CopyFault::None) {
        // A Write fault (the size cap) is reported as EFBIG, any other as EIO.
        failure("Failed to read model key file %s: %s", path, std::strerror(fault == CopyFault::Write ? EFBIG : EIO));
        return false;
    }
    return true;
}

// The PEM armour marker picks the format; anything else is parsed as DER.
bool isPem(const std::string& bytes) { return bytes.find("-----BEGIN") != std::string::npos; }

// The public key of the configured certificate (PEM or DER), or null.
std::unique_ptr<EVP_PKEY, KeyFree> publicKey()
{
    std::string bytes;
    if (!keyFile(kModelCertVariable, "certificate", bytes)) return nullptr;
    // The BIO reads bytes in place; bytes is declared first, so it is destroyed after bio.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    std::unique_ptr<X509, X509Free> cert(isPem(bytes) ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                                      : d2i_X509_bio(bio.get(), nullptr));
    if (!cert) return nullptr;
    // X509_get_pubkey returns its own reference, so the key stays valid after cert is freed.
    return std::unique_ptr<EVP_PKEY, KeyFree>(X509_get_pubkey(cert.get()));
}

// The configured private key (PEM, or DER in PKCS #1 or PKCS #8), or null.
std::unique_ptr<EVP_PKEY, KeyFree> privateKey()
{
    std::string bytes;
    if (!keyFile(kModelKeyVariable, "private key", bytes)) return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    if (isPem(bytes))
        return std::unique_ptr<EVP_PKEY, KeyFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // d2i_AutoPrivateKey advances the pointer, so a local copy is passed.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return std::unique_ptr<EVP_PKEY, KeyFree>(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size())));
}

// Inflates one zlib stream into out; false when it does not reach its end
// or would exceed the document limit.
bool inflateToString(const uint8_t* data, size_t n, std::string& out)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(n);
    out.clear();
    unsigned char window[4096];
    int rc;
    // Each pass drains at most 4096 bytes. Z_OK continues; a truncated stream (Z_BUF_ERROR) or bad
    // data stops the loop with false.
    do {
        zs.next_out = window;
        zs.avail_out = sizeof window;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(window), sizeof window - zs.avail_out);
        if (out.size() > kMaxModelDocument) {
            // Past kMaxModelDocument (1 GiB), the loop is forced to end as a data error.
            rc = Z_DATA_ERROR;
            break;
        }
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Envelope layout for a 2048-bit key: K = 256, head = 4 + 256 + 16 = 276. The ciphertext must be
// at least 16 bytes and a multiple of 16, so valid sizes are 292, 308 and so on.
bool openEnvelope(const std::vector<uint8_t>& env, std::string& document)
{
    std::unique_ptr<EVP_PKEY, KeyFree> key = privateKey();
    if (!key) return false;
    const int keySize = EVP_PKEY_get_size(key.get());
    // Validate the envelope before using anything it says.
    if (env.size() < 4) return false;
    const int32_t K = static_cast<int32_t>(uint32_t(env[0]) | uint32_t(env[1]) << 8 | uint32_t(env[2]) << 16 |
                                           uint32_t(env[3]) << 24);
    if (K <= 0 || K != keySize) return false;
    const size_t head = 4 + static_cast<size_t>(K) + 16;
    if (env.size() < head + 16 || (env.size() - head) % 16 != 0) return false;
    const size_t ctLen = env.size() - head;

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // The IV lies right after the sealed key, at offset 4 + K.
    if (EVP_OpenInit(ctx.get(), EVP_aes_128_cbc(), env.data() + 4, K, env.data() + 4 + K, key.get()) != 1) return false;
    // One block of headroom beyond the ciphertext for EVP_OpenUpdate and EVP_OpenFinal together.
    std::vector<uint8_t> plain(ctLen + 16);
    int got = 0, fin = 0;
    if (EVP_OpenUpdate(ctx.get(), plain.data(), &got, env.data() + head, static_cast<int>(ctLen)) != 1) return false;
    // Padding is checked here, so a wrong key or damaged ciphertext usually fails at this step.
    if (EVP_OpenFinal(ctx.get(), plain.data() + got, &fin) != 1) return false;
    plain.resize(static_cast<size_t>(got + fin));
    std::string text;
    if (!inflateToString(plain.data(), plain.size(), text)) return false;
    // The swap happens only on success, so document is untouched by every failure.
    document.swap(text);
    return true;
}

struct ReaderRegistration {
    // Runs during static initialization, so readModelFile reaches this reader without any call
    // here.
    ReaderRegistration() { setModelFileReader(&readSealedModelFile); }
};
const ReaderRegistration registration;

} // namespace

bool deflateToVector(const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    output.clear();
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    unsigned char window[4096];
    int rc;
    do {
        zs.next_out = window;
        zs.avail_out = sizeof window;
        // All input is given at once with Z_FINISH. Z_OK means the window filled and more output
        // follows; Z_STREAM_END means the stream is complete.
        rc = deflate(&zs, Z_FINISH);
        output.insert(output.end(), window, window + (sizeof window - zs.avail_out));
    } while (rc == Z_OK);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool modelCertificateReady()
{
    setModelFileError("");
    return publicKey() != nullptr;
}

bool writeModelFile(const std::string& path, const std::string& header, const std::string& document)
{
    setModelFileError("");
    std::vector<uint8_t> plain(document.begin(), document.end()), packed;
    if (!deflateToVector(plain, packed)) {
        encodeFailure();
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key = publicKey();
    if (!key) {
        encodeFailure();
        return false;
    }
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    const int S = EVP_PKEY_get_size(key.get());
    const int ivLen = EVP_CIPHER_get_iv_length(cipher);
    const int block = EVP_CIPHER_get_block_size(cipher);
    std::vector<uint8_t> env(4 + static_cast<size_t>(S) + static_cast<size_t>(ivLen) + packed.size() +
                             static_cast<size_t>(block));
    // S is stored little-endian, as openEnvelope reads it.
    env[0] = static_cast<uint8_t>(S);
    env[1] = static_cast<uint8_t>(S >> 8);
    env[2] = static_cast<uint8_t>(S >> 16);
    env[3] = static_cast<uint8_t>(S >> 24);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    unsigned char* sealed = env.data() + 4;
    int sealedLen = 0;
    EVP_PKEY* keys[1] = {key.get()};
    int got = 0, fin = 0;
    const size_t head = 4 + static_cast<size_t>(S) + static_cast<size_t>(ivLen);
    // The conditions short-circuit, so each step runs only after the one before succeeded.
    // sealedLen must equal S because the reader refuses any K other than its key size.
    if (!ctx || EVP_SealInit(ctx.get(), cipher, &sealed, &sealedLen, env.data() + 4 + S, keys, 1) != 1 ||
        sealedLen != S ||
        EVP_SealUpdate(ctx.get(), env.data() + head, &got, packed.data(), static_cast<int>(packed.size())) != 1 ||
        EVP_SealFinal(ctx.get(), env.data() + head + got, &fin) != 1) {
        encodeFailure();
        return false;
    }
    env.resize(head + static_cast<size_t>(got + fin));
    const std::string body = base64Encode(env.data(), env.size(), false);

    // Written aside and renamed when complete: no partial model file.
    std::string temp;
    try {
        // stageOutput names the file to write; completeOutput puts it in place, and each failure
        // path below calls discardOutput on it.
        temp = stageOutput(path, OutputStreaming::Streams, "");
    } catch (const Exception&) {
        failure("Failed to create model file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    IOHandle* out = IOHandle::open(temp.c_str(), "w");
    if (out == nullptr) {
        failure("Failed to create model file %s: %s", path.c_str(), std::strerror(errno));
        discardOutput(temp);
        return false;
    }
    // A zero-length write succeeds, and a short write counts as failure.
    auto put = [&](const char* data, size_t n) { return n == 0 || out->write(data, n) == static_cast<ssize_t>(n); };
    bool ok = put(header.data(), header.size());
    // An empty header adds nothing; otherwise the body always starts on a line of its own.
    if (ok && !header.empty() && header.back() != '\n') ok = put("\n", 1);
    if (ok) ok = put(body.data(), body.size());
    if (!ok) {
        failure("Failed to write to model file %s: %s", path.c_str(), out->strerror());
        out->close();
        delete out;
        discardOutput(temp);
        return false;
    }
    const int rc = out->close();
    // The reason is taken before delete, and a failing close (a late flush) counts as a write
    // failure.
    const std::string why = rc != 0 ? out->strerror() : "";
    delete out;
    if (rc != 0) {
        failure("Failed to write to model file %s: %s", path.c_str(), why.c_str());
        discardOutput(temp);
        return false;
    }
    try {
        completeOutput(temp, "");
    } catch (const Exception& e) {
        const char* what = e.what();
        // The "Error: " prefix is stripped because the caller's message adds its own.
        failure("%s", std::strncmp(what, "Error: ", 7) == 0 ? what + 7 : what);
        return false;
    }
    return true;
}

bool readSealedModelFile(const std::string& path, std::string& header, std::string& document)
{
    setModelFileError("");
    IOHandle* in = IOHandle::open(path.c_str(), "r");
    if (in == nullptr) {
        failure("Failed to open model file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string body;
    char buf[4096];
    bool lineStart = true, toHeader = false;
    ssize_t n;
    size_t line = 0; // length of the header line being read
    // read_until returns at most 4095 bytes ending at '\n' at most once, so a long line arrives in
    // pieces; lineStart tells whether a piece begins a line.
    while ((n = in->read_until(buf, 4095, '\n')) > 0) {
        if (lineStart) {
            // Only '#' lines before any body go to header. For "#a\nQUJD\n#b\n", header gets
            // "#a\n" and body gets "QUJD\n#b\n".
            toHeader = buf[0] == '#' && body.empty();
            line = 0;
        }
        (toHeader ? header : body).append(buf, static_cast<size_t>(n));
        lineStart = buf[n - 1] == '\n';
        line += static_cast<size_t>(n);
        // Limits are 1 MiB for one header line and 256 MiB for the whole file.
        if ((toHeader && line > kMaxModelHeaderLine) || header.size() + body.size() > kMaxModelFile) {
            failure("Failed to read model file %s: %s longer than %s bytes", path.c_str(),
                    toHeader ? "a header line is" : "it is",
                    std::to_string(toHeader ? kMaxModelHeaderLine : kMaxModelFile).c_str());
            in->close();
            delete in;
            return false;
        }
    }
    if (n < 0) {
        failure("Failed to read model file %s: %s", path.c_str(), in->strerror());
        // On a read error, document receives the raw body read so far.
        document = body;
        in->close();
        delete in;
        return false;
    }
    in->close();
    delete in;

    std::vector<uint8_t> decoded;
    // A positive result is used as the count of decoded bytes; otherwise the body's own bytes are
    // tried as the envelope.
    const int got = base64Decode(body, decoded);
    std::vector<uint8_t> env;
    if (got > 0)
        env.assign(decoded.begin(), decoded.begin() + got);
    else
        env.assign(body.begin(), body.end());
    if (!openEnvelope(env, document)) {
        document = body;
        // A reason recorded earlier, such as a missing key, is kept ahead of this generic message.
        decodeFailure();
        return false;
    }
    return true;
}
