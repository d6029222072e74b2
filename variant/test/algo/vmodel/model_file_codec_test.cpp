// The sealed model-file codec, checked both ways against the openssl
// command line (RSA PKCS #1 v1.5 key unsealing, AES-128-CBC) and zlib, with
// a key pair the test makes itself.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/frame/model_file.h"
#include "algo/vmodel/model_file_codec.h"
#include "support/test_util.h"

namespace {

// The fixture creates two self-signed RSA-2048 certificates with their keys in its temporary
// directory. key.pem and cert.pem are also written in DER form; other.pem and other.crt form a
// foreign pair. The codec finds its certificate and key through two environment variables.
class ModelFileCodec : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        // Later checks need both command-line tools. Without either one, the test is skipped
        // rather than failed.
        if (!testutil::haveTool("openssl") || !testutil::haveTool("python3")) GTEST_SKIP() << "openssl missing";
        // -traditional writes key.der as a PKCS #1 RSA key rather than PKCS #8. The chained
        // commands stop at the first failure, so any failing step gives a nonzero status.
        ASSERT_EQ(testutil::run("cd " + tmp_.path +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                                " -subj /CN=model -days 2 2>/dev/null"
                                " && openssl rsa -in key.pem -outform DER -traditional -out key.der 2>/dev/null"
                                " && openssl x509 -in cert.pem -outform DER -out cert.der"
                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.pem -out other.crt"
                                " -subj /CN=other -days 2 2>/dev/null"),
                  0);
        // Sealing uses the certificate and opening uses the private key. By default the PEM
        // certificate is paired with the DER key.
        useKeys("cert.pem", "key.der");
    }
    void TearDown() override
    {
        // Clearing both variables keeps one test's keys, or their absence, from reaching the next
        // test.
        unsetenv(kModelCertVariable);
        unsetenv(kModelKeyVariable);
    }
    void useKeys(const std::string& cert, const std::string& key)
    {
        // The final argument 1 overwrites any earlier value of the variable.
        setenv(kModelCertVariable, path(cert).c_str(), 1);
        setenv(kModelKeyVariable, path(key).c_str(), 1);
    }
    // Runs fn with standard error captured.
    template <class F>
    // The reason a failed call gives for its caller's one message; the
    // codec itself prints nothing.
    std::string stderrOf(F&& fn)
    {
        // Captures standard error around fn and requires it to stay empty. It then returns
        // modelFileError(), the reason stored by the last failed call.
        testing::internal::CaptureStderr();
        fn();
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        return modelFileError();
    }
};

// Builds a document of 3000 records whose numbers come from a xorshift sequence. zlib cannot
// shrink it much, so the sealed body spans many base64 lines. The codec treats the document as
// opaque bytes.
std::string sampleDocument()
{
    std::string doc = "{\"forest\": [";
    uint64_t x = 88172645463325252ull; // xorshift: a document zlib cannot shrink much
    for (int i = 0; i < 3000; ++i) {
        // The three shift-xor steps advance the 64-bit state. The fixed seed makes every run
        // produce the same document.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        doc += "{\"split\": " + std::to_string(x % 100000) + ", \"leaf\": " + std::to_string(x >> 40) + "},";
    }
    doc += "]}\n";
    return doc;
}

TEST_F(ModelFileCodec, RoundTripAndLayout)
{
    const std::string doc = sampleDocument();
    // The header is passed without its final line feed, and the writer adds one.
    ASSERT_TRUE(writeModelFile(path("m1"), "#created 2026-12-12\n#second line", doc));
    const std::string text = testutil::slurp(path("m1"));
    EXPECT_EQ(text.rfind("#created 2026-12-12\n#second line\n", 0), 0u);
    const auto lines = testutil::lines(text);
    ASSERT_GT(lines.size(), 4u);
    // After the two header lines, every body line except the last must be exactly 64 base64
    // characters.
    for (size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_EQ(text.back(), '\n');
    // The writer goes through a work file with the .partial suffix, which must not remain after a
    // successful write.
    EXPECT_FALSE(testutil::fileExists(path("m1.partial")));

    std::string header, body;
    ASSERT_TRUE(readModelFile(path("m1"), header, body));
    EXPECT_EQ(header, "#created 2026-12-12\n#second line\n");
    EXPECT_EQ(body, doc);

    // Fresh session key and IV each time; the empty document; no header.
    ASSERT_TRUE(writeModelFile(path("m2"), "#created 2026-12-12\n#second line", doc));
    // Same header and same document, yet a different file, because each write draws a fresh
    // session key and IV.
    EXPECT_NE(testutil::slurp(path("m2")), text);
    ASSERT_TRUE(writeModelFile(path("empty"), "", ""));
    // With an empty header the file starts directly with base64, with no '#' line.
    EXPECT_NE(testutil::slurp(path("empty"))[0], '#');
    // b2 starts non-empty to show that the reader replaces the body rather than appending to it.
    std::string h2, b2 = "old";
    ASSERT_TRUE(readModelFile(path("empty"), h2, b2));
    EXPECT_EQ(h2, "");
    EXPECT_EQ(b2, "");

    // A body on one line longer than a read piece, without a final line feed.
    const std::string joined = testutil::output("grep -v '^#' " + path("m1") + " | tr -d '\\n'");
    // grep drops the header lines and tr joins the base64 lines into one body line. That line is
    // longer than 4095 characters and has no final line feed.
    ASSERT_GT(joined.size(), 4095u);
    testutil::writeFile(path("oneline"), "#h\n" + joined);
    std::string h3, b3;
    ASSERT_TRUE(readModelFile(path("oneline"), h3, b3));
    EXPECT_EQ(b3, doc);
}

TEST_F(ModelFileCodec, OpensWithOpensslAndOpensWhatOpensslSealed)
{
    const std::string doc = sampleDocument();
    ASSERT_TRUE(writeModelFile(path("ours"), "#h\n", doc));
    // Unseal with the command line: K, the RSA-sealed AES key, the IV, then
    // AES-128-CBC and zlib.
    const std::string unseal =
        "cd " + tmp_.path +
        " && grep -v '^#' ours | base64 -d > env.bin"
        " && python3 -c \"import struct,sys; d=open('env.bin','rb').read(); k=struct.unpack('<i',d[:4])[0];"
        " open('ek.bin','wb').write(d[4:4+k]); open('iv.hex','w').write(d[4+k:20+k].hex());"
        " open('ct.bin','wb').write(d[20+k:])\""
        " && openssl pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in ek.bin -out aes.bin"
        " && openssl enc -d -aes-128-cbc -K $(xxd -p aes.bin 2>/dev/null || od -An -tx1 aes.bin | tr -d ' \\n')"
        " -iv $(cat iv.hex) -in ct.bin -out z.bin"
        " && python3 -c \"import zlib; open('doc.txt','wb').write(zlib.decompress(open('z.bin','rb').read()))\"";
    // The script reads the envelope in order. First comes a 4-byte little-endian signed length K,
    // then K bytes of RSA-sealed AES key, then a 16-byte IV. The rest is the AES-128-CBC
    // ciphertext of the zlib-compressed document, all base64 after the '#' lines.
    ASSERT_EQ(testutil::run(unseal), 0);
    EXPECT_EQ(testutil::slurp(path("doc.txt")), doc);

    // Seal with the command line; our reader opens it.
    testutil::writeFile(path("plain.txt"), doc);
    // Builds the same envelope with command-line tools. A random 16-byte key and IV are drawn, and
    // the key is sealed with the certificate's public key under PKCS #1 v1.5 padding. The zlib
    // stream is encrypted with the tool's default padding, and the result is base64-wrapped at 64
    // columns under one header line.
    const std::string seal =
        "cd " + tmp_.path +
        " && openssl rand 16 > k2.bin && openssl rand 16 > iv2.bin"
        " && openssl pkeyutl -encrypt -certin -inkey cert.pem -pkeyopt rsa_padding_mode:pkcs1 -in k2.bin -out ek2.bin"
        " && python3 -c \"import zlib; open('z2.bin','wb').write(zlib.compress(open('plain.txt','rb').read()))\""
        " && openssl enc -aes-128-cbc -K $(od -An -tx1 k2.bin | tr -d ' \\n') -iv $(od -An -tx1 iv2.bin | tr -d ' "
        "\\n') -in z2.bin -out ct2.bin"
        " && python3 -c \"import struct; ek=open('ek2.bin','rb').read();"
        " open('env2.bin','wb').write(struct.pack('<i',len(ek))+ek+open('iv2.bin','rb').read()+open('ct2.bin','rb')."
        "read())\""
        " && (echo '#sealed by openssl'; base64 -w 64 env2.bin) > theirs";
    ASSERT_EQ(testutil::run(seal), 0);
    std::string header, body;
    // The reader must open an envelope built entirely by other tools.
    ASSERT_TRUE(readModelFile(path("theirs"), header, body));
    EXPECT_EQ(header, "#sealed by openssl\n");
    EXPECT_EQ(body, doc);
}

TEST_F(ModelFileCodec, DamagedFilesAndWrongKeys)
{
    // A good file whose header "#h\n" is three characters long.
    ASSERT_TRUE(writeModelFile(path("good"), "#h\n", sampleDocument()));
    const std::string good = testutil::slurp(path("good"));
    const std::string b64 = good.substr(3);
    struct Case {
        const char* name;
        std::string text;
    };
    // Every case must be refused with the same decode message. The cases are a file cut in half,
    // text that is not base64, an empty file, and a header with no body. Then come envelopes whose
    // length field is zero, negative, or larger than the bytes that follow, and a body whose last
    // line lost its tail.
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"not base64", "#h\nthis is not a model at all\n"},
        {"empty", ""},
        {"header only", "#h\n"},
        {"tiny envelope", "#h\nAAAA\n"},   // K = 0
        {"huge K", "#h\n/////w==\n"},      // K = -1
        {"K too large", "#h\nAAEAAA==\n"}, // K = 256 but nothing follows
        {"cut in a block", good.substr(0, good.size() - 10) + "\n"},
    };
    // Each case is written over the same file name and read into fresh outputs.
    for (const Case& c : cases) {
        testutil::writeFile(path("bad"), c.text);
        std::string header, body;
        bool ok = true;
        const std::string err = stderrOf([&] { ok = readModelFile(path("bad"), header, body); });
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(err.find("Failed to decode model data"), std::string::npos) << c.name << ": " << err;
    }
    // A file sealed for another key pair.
    useKeys("other.crt", "key.der");
    // This file is sealed with the foreign certificate, so the fixture's private key cannot unseal
    // its session key.
    ASSERT_TRUE(writeModelFile(path("foreign"), "", "secret"));
    useKeys("cert.pem", "key.der");
    std::string header, body;
    bool ok = true;
    std::string err = stderrOf([&] { ok = readModelFile(path("foreign"), header, body); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Failed to decode model data"), std::string::npos) << err;

    // Keys in PEM form too; no key configured is a clear failure both ways.
    useKeys("cert.der", "key.pem");
    // Certificate in DER and key in PEM: each file is accepted in either encoding.
    EXPECT_TRUE(readModelFile(path("good"), header, body));
    // With the key variable unset, reading fails with a message naming the variable to set.
    unsetenv(kModelKeyVariable);
    err = stderrOf([&] { ok = readModelFile(path("good"), header, body); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("No model key configured: set RAVELITH_MODEL_KEY"), std::string::npos) << err;
    unsetenv(kModelCertVariable);
    // With the certificate variable unset as well, writing fails the same way and creates no file.
    err = stderrOf([&] { ok = writeModelFile(path("nokey"), "", "x"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("No model key configured: set RAVELITH_MODEL_CERT"), std::string::npos) << err;
    EXPECT_FALSE(testutil::fileExists(path("nokey")));

    // Missing input and an output that cannot be created.
    useKeys("cert.pem", "key.der");
    // A file that does not exist must be reported with its path.
    err = stderrOf([&] { ok = readModelFile(path("absent"), header, body); });
    EXPECT_NE(err.find("Failed to open model file " + path("absent")), std::string::npos) << err;
    // The parent directories do not exist, so the output cannot be created.
    err = stderrOf([&] { ok = writeModelFile(path("no/such/dir/m"), "", "x"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Failed to create model file"), std::string::npos) << err;
}

TEST_F(ModelFileCodec, FailedWriteLeavesNoFile)
{
    // A file-size limit cuts the write short: neither the model file nor its
    // work file stays.
    std::string big;
    // 200000 numbers, each a 32-bit product that wraps around, make a body that stays far beyond
    // 8192 bytes after compression.
    for (int i = 0; i < 200000; ++i) big += std::to_string(i * 2654435761u) + ",";
    const std::string out = path("limited");
    // The limit is set in a child process, so the test process itself can still write files.
    const auto child = testutil::runInChild([&] {
        // Ignoring SIGXFSZ turns a write past the limit into a failed write call instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            8192, 8192
        };
        // Sets both the soft and the hard file-size limit to 8192 bytes.
        setrlimit(RLIMIT_FSIZE, &lim);
        // The child exits with status 0 on success, or with 3 after printing the reason, so the
        // parent can check the message.
        if (writeModelFile(out, "#h\n", big)) return 0;
        std::fprintf(stderr, "%s\n", modelFileError().c_str());
        return 3;
    });
    EXPECT_EQ(child.status, 3);
    EXPECT_NE(child.err.find("Failed to write to model file"), std::string::npos) << child.err;
    // Neither the target file nor its .partial work file may remain.
    EXPECT_FALSE(testutil::fileExists(out));
    EXPECT_FALSE(testutil::fileExists(out + ".partial"));
}

} // namespace
