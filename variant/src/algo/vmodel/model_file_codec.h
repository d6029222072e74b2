// The sealed model-file codec.
//
// A model file is a few '#' header lines followed by a base64 body (64
// characters a line).  The body is an envelope: K (32-bit little-endian),
// the 16-byte AES session key sealed with RSA (PKCS #1 v1.5, K bytes), the
// 16-byte IV, and the zlib-compressed document encrypted with AES-128-CBC.
//
// No key is built in.  Writing takes the public key from the X.509
// certificate named by RAVELITH_MODEL_CERT, reading the private key named by
// RAVELITH_MODEL_KEY (PEM or DER).  The reader registers itself behind
// readModelFile (algo/frame/model_file.h).  Every failure is a false result with
// its reason in modelFileError() for the caller's one message; nothing
// throws or prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Environment settings naming the key files.
extern const char* const kModelCertVariable; // "RAVELITH_MODEL_CERT"
extern const char* const kModelKeyVariable;  // "RAVELITH_MODEL_KEY"

// The largest document a model file may inflate to (bytes).
constexpr uint64_t kMaxModelDocument = uint64_t(1) << 30;
// The longest model file and header line read, and the longest parameter
// file (JSON) of the model algos: longer inputs (/dev/zero, a file that is
// no model) are refused before they exhaust memory.
constexpr uint64_t kMaxModelFile = uint64_t(256) << 20;
constexpr size_t kMaxModelHeaderLine = size_t(1) << 20;
constexpr size_t kMaxParameterFile = size_t(64) << 20;

// zlib-compresses input (default level) into output, cleared first; true
// when the stream was completed.
bool deflateToVector(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

// Writes a sealed model file: the header text unchanged (a missing final
// line feed supplied), then the sealed document.  The file is written under
// a temporary name and renamed at the end, so a failure leaves no file.
bool writeModelFile(const std::string& path, const std::string& header, const std::string& document);

// True when the certificate named by RAVELITH_MODEL_CERT gives a public key
// (false with a message otherwise): a trainer checks it before it trains.
bool modelCertificateReady();

// Reads a sealed model file: header lines are appended to header, the
// document replaces document.  The same as readModelFile once this codec is
// linked in.
bool readSealedModelFile(const std::string& path, std::string& header, std::string& document);
