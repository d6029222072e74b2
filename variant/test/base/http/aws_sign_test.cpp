// AWS Signature Version 4: the published example requests of the algorithm
// (the generic test suite and the S3 single-chunk examples), and what
// signAWSRequest adds to a request.
#include "base/http/aws_sign.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/compat.h"
#include "base/http/http.h"

namespace {

const char* const kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
    const char* name;
    const char* method;
    const char* path;
    const char* query;
    std::map<std::string, std::string> headers; // besides host and x-amz-date
    const char* body;
    const char* signedHeaders;
    const char* signature;
};

// The published test suite: service "service", region us-east-1,
// 20150830T123600Z, key AKIDEXAMPLE.  Repeated header values appear joined
// with "," as the suite's canonical form has them.
TEST(AWSSign, PublishedSuiteVectors)
{
    const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    const std::string date = "20150830T123600Z";
    const std::vector<Vector> cases = {
        {"get-vanilla",
         "GET",
         "/",
         "",
         {},
         "",
         "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-unreserved",
         "GET",
         "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "",
         {},
         "",
         "host;x-amz-date",
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-vanilla-query-order-key-case",
         "GET",
         "/",
         "Param2=value2&Param1=value1",
         {},
         "",
         "host;x-amz-date",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-value",
         "GET",
         "/",
         "Param1=value2&Param1=value1",
         {},
         "",
         "host;x-amz-date",
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-utf8-query",
         "GET",
         "/",
         "\xe1\x88\xb4=bar",
         {},
         "",
         "host;x-amz-date",
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-header-value-order",
         "GET",
         "/",
         "",
         {{"My-Header1", "value4,value1,value3,value2"}},
         "",
         "host;my-header1;x-amz-date",
         "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
        {"get-header-key-duplicate",
         "GET",
         "/",
         "",
         {{"My-Header1", "value2,value2,value1"}},
         "",
         "host;my-header1;x-amz-date",
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        {"get-header-value-trim",
         "GET",
         "/",
         "",
         {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}},
         "",
         "host;my-header1;my-header2;x-amz-date",
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"post-x-www-form-urlencoded",
         "POST",
         "/",
         "",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "Param1=value1",
         "content-type;host;x-amz-date",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
    };
    for (const Vector& v : cases) {
        SCOPED_TRACE(v.name);
        std::map<std::string, std::string> h = v.headers;
        h["Host"] = "example.amazonaws.com";
        h["X-Amz-Date"] = date;
        AWSSignature s = awsSignature(v.method, v.path, v.query, h, toHex(sha256(v.body)), date, "us-east-1", "service",
                                      "AKIDEXAMPLE", secret);
        EXPECT_EQ(s.signedHeaders, v.signedHeaders);
        EXPECT_EQ(s.signature, v.signature);
        EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                   "SignedHeaders=" +
                                       std::string(v.signedHeaders) + ", Signature=" + v.signature);
    }
}

TEST(AWSSign, PublishedSuiteCanonicalForms)
{
    // get-vanilla: the canonical request and string to sign themselves.
    AWSSignature s = awsSignature(
        "GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash,
        "20150830T123600Z", "us-east-1", "service", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    EXPECT_EQ(s.canonicalRequest, std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                                              "host;x-amz-date\n") +
                                      kEmptyHash);
    EXPECT_EQ(s.stringToSign, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
                              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    // get-space and get-utf8: the path is URI-encoded once, upper-case hex.
    const struct {
        const char* in;
        const char* out;
    } paths[] = {{"/example space/", "/example%20space/"},
                 {"/\xe1\x88\xb4", "/%E1%88%B4"},
                 {"/a%2fb", "/a%2Fb"},
                 {"/a%2Fb", "/a%2Fb"},
                 {"/100%", "/100%25"},
                 {"", "/"},
                 {"//x//", "//x//"}};
    for (const auto& p : paths) EXPECT_EQ(awsEncodePath(p.in), p.out) << p.in;
    EXPECT_EQ(awsEncodeKey("/dir/a b%20+c"), "/dir/a%20b%2520%2Bc");
    const struct {
        const char* in;
        const char* out;
    } queries[] = {{"Param2=value2&Param1=value1", "Param1=value1&Param2=value2"},
                   {"a=10&a=9", "a=10&a=9"},
                   {"b&a=1", "a=1&b="},
                   {"q=a+b", "q=a%2Bb"},
                   {"x=a/b", "x=a%2Fb"},
                   {"a=1=2", "a=1%3D2"},
                   {"", ""}};
    for (const auto& q : queries) EXPECT_EQ(awsCanonicalQuery(q.in), q.out) << q.in;
    EXPECT_EQ(awsTrimAll(" \ta  b\t c \t"), "a b c");
}

// The S3 documentation's examples (bucket examplebucket, 20130524T000000Z).
TEST(AWSSign, PublishedS3Examples)
{
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const std::string date = "20130524T000000Z";
    const std::string put = "Welcome to Amazon S3.";
    const struct {
        const char* name;
        const char* method;
        const char* path;
        const char* query;
        std::map<std::string, std::string> headers;
        std::string body;
        const char* signature;
    } cases[] = {
        {"GET Object",
         "GET",
         "/test.txt",
         "",
         {{"Range", "bytes=0-9"}},
         "",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT Object",
         "PUT",
         "/test$file.text",
         "",
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         put,
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET Bucket Lifecycle",
         "GET",
         "/",
         "lifecycle",
         {},
         "",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET Bucket (List Objects)",
         "GET",
         "/",
         "max-keys=2&prefix=J",
         {},
         "",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> h = c.headers;
        const std::string payload = toHex(sha256(c.body));
        h["Host"] = "examplebucket.s3.amazonaws.com";
        h["x-amz-date"] = date;
        h["x-amz-content-sha256"] = payload;
        AWSSignature s = awsSignature(c.method, c.path, c.query, h, payload, date, "us-east-1", "s3",
                                      "AKIAIOSFODNN7EXAMPLE", secret);
        EXPECT_EQ(s.signature, c.signature);
    }
}

HTTPRequest bucketRequest()
{
    HTTPRequest req;
    req.method = "get";
    req.scheme = "https";
    req.host = "mybucket";
    req.path = "/dir/sample.bam";
    req.headers["Range"] = "bytes=0-99";
    req.headers["Connection"] = "keep-alive";
    return req;
}

// What signAWSRequest puts on a request; the expected signatures were worked
// out apart from this code.
TEST(AWSSign, SignsTheRequestAsSent)
{
    const time_t t = 1765500000; // 2025-12-12T00:40:00Z
    AWSKeys keys{"AKID", "secret/key", ""};
    HTTPRequest req = bucketRequest();
    signAWSRequest(req, "s3", "eu-west-1", keys, t);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.host, "mybucket.s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(req.headers["Host"], req.host);
    EXPECT_EQ(req.headers["X-Amz-Date"], "20251212T004000Z");
    EXPECT_EQ(req.headers["X-Amz-Content-SHA256"], kEmptyHash);
    EXPECT_EQ(req.headers.count("X-Amz-Security-Token"), 0u);
    const std::string auth = req.headers["Authorization"];
    // Worked independently from the algorithm's definition (canonical
    // request, string to sign, derived key) for this request.
    EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKID/20251212/eu-west-1/s3/aws4_request, "
                    "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                    "Signature=286b01c42d0b4bd4ddb78758baf160f5cbb7d1c03f0ef8db72c96892ec15ee3a");

    // A second signing a second later: host not extended again, new date
    // and signature.
    signAWSRequest(req, "s3", "eu-west-1", keys, t + 1);
    EXPECT_EQ(req.host, "mybucket.s3.eu-west-1.amazonaws.com");
    EXPECT_NE(req.headers["Authorization"], auth);

    // A token is sent and signed; a content type is signed first.
    HTTPRequest tok = bucketRequest();
    tok.headers["Content-Type"] = "text/plain";
    signAWSRequest(tok, "s3", "us-east-1", AWSKeys{"AKID", "s", "TOKEN"}, t);
    EXPECT_EQ(tok.headers["X-Amz-Security-Token"], "TOKEN");
    EXPECT_NE(tok.headers["Authorization"].find(
                  "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos);

    // The date stamp in the scope turns at midnight UTC.
    HTTPRequest mid = bucketRequest();
    signAWSRequest(mid, "s3", "us-east-1", keys, 1765584000); // 2025-12-13T00:00:00Z
    EXPECT_NE(mid.headers["Authorization"].find("/20251213/us-east-1/"), std::string::npos);
}

TEST(AWSSign, PathIsEncodedOnTheWireAndInTheSignature)
{
    HTTPRequest req = bucketRequest();
    req.path = "/my dir/a+b%2Fc";
    signAWSRequest(req, "s3", "us-east-1", AWSKeys{"AKID", "s", ""}, 1765500000);
    EXPECT_EQ(req.path, "/my%20dir/a%2Bb%2Fc");
    EXPECT_EQ(req.host, "mybucket.s3.us-east-1.amazonaws.com");
    // Worked independently, with the encoded path as the canonical URI.
    EXPECT_EQ(req.headers["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKID/20251212/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=5d0e3c1a376d7a02ea2c0bc50f7ec068bdbfd1a2bf79b07874a188c4bc9e3f5a");
}

TEST(AWSSign, EndpointKeepsHostAndSignsItsPort)
{
    HTTPRequest req = bucketRequest();
    req.scheme = "http";
    req.host = "127.0.0.1";
    req.port = "9000";
    req.path = "/mybucket/x";
    signAWSRequest(req, "s3", "us-east-1", AWSKeys{"AKID", "s", ""}, 1765500000, "");
    EXPECT_EQ(req.host, "127.0.0.1");
    EXPECT_EQ(req.headers["Host"], "127.0.0.1:9000");
}

TEST(AWSSign, ControlCharacters)
{
    EXPECT_FALSE(hasControlChars("/a b/\xe1\x88\xb4"));
    EXPECT_TRUE(hasControlChars("/a\nb"));
    EXPECT_TRUE(hasControlChars(std::string("/a\0b", 4)));
    EXPECT_TRUE(hasControlChars("/a\x7f"));
}

} // namespace
