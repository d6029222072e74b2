// OSS request signing: the store's published example and what
// signOSSRequest puts on a request.
#include "base/http/oss_sign.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/compat.h"
#include "base/http/http.h"

namespace {

// Runs the known-answer chain end to end. The canonical headers feed the string to sign, that
// string is signed under the secret, and ossDate must turn an epoch second into the same Date text
// the example signs.
TEST(OSSSign, PublishedExample)
{
    std::map<std::string, std::string> headers = {
        {"X-OSS-Meta-Author", "foo@bar.com"}, {"X-OSS-Magic", "abracadabra"}, {"Content-Type", "text/html"}};
    // Only x-oss- headers enter, with lowercased names in name order and each line ended by a
    // newline. Content-Type is dropped here because it has its own line in the string to sign.
    const std::string canon = ossCanonicalHeaders(headers);
    EXPECT_EQ(canon, "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n");
    // The fields are method, Content-MD5, Content-Type and Date, each followed by a newline, then
    // the canonical headers, then the resource with no trailing newline. An empty query leaves the
    // resource as the bare path.
    const std::string sts =
        ossStringToSign("PUT", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=", "text/html",
                        "Thu, 17 Nov 2005 18:49:58 GMT", canon, ossCanonicalResource("/oss-example/nelson", ""));
    EXPECT_EQ(sts, "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
                   "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
    EXPECT_EQ(ossSignature("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", sts), "26NBxoKdsyly4EDv6inkoDft/yA=");
    // 1132253398 seconds after the epoch is the instant written in the Date line above.
    EXPECT_EQ(ossDate(1132253398), "Thu, 17 Nov 2005 18:49:58 GMT");
}

TEST(OSSSign, SubResources)
{
    const struct {
        const char* query;
        const char* resource;
    } cases[] = {{"b=2&a=1", "/bk/o?a=1&b=2"}, {"acl", "/bk/o?acl="}, {"a=1&a=2", "/bk/o?a=1"}, {"", "/bk/o"}};
    for (const auto& c : cases) EXPECT_EQ(ossCanonicalResource("/bk/o", c.query), c.resource) << c.query;
}

// Starts from a lowercase method and a bare bucket name as host, which signOSSRequest has to
// normalize.
HTTPRequest getRequest()
{
    HTTPRequest req;
    req.method = "get";
    req.scheme = "https";
    req.host = "mybucket";
    req.path = "/dir/sample.bam";
    req.headers["Range"] = "bytes=0-9";
    return req;
}

TEST(OSSSign, GetWithoutBodyOrToken)
{
    const time_t t = 1765500000;
    HTTPRequest req = getRequest();
    // Stale headers a caller may have left are not sent.
    req.headers["Content-MD5"] = "x";
    req.headers["Content-Type"] = "y";
    req.headers["X-OSS-Security-Token"] = "old";
    // The token is empty and there is no body, so the old Content-MD5, Content-Type and token
    // headers are removed and not signed.
    signOSSRequest(req, "oss", "cn-hangzhou", OSSKeys{"KID", "SECRET", ""}, t);
    EXPECT_EQ(req.method, "GET");
    // The bare bucket host is extended to bucket.<service>-<region>.aliyuncs.com, and the Host
    // header repeats it.
    EXPECT_EQ(req.host, "mybucket.oss-cn-hangzhou.aliyuncs.com");
    EXPECT_EQ(req.headers["Host"], req.host);
    EXPECT_EQ(req.headers.count("Content-MD5") + req.headers.count("Content-Type") +
                  req.headers.count("X-OSS-Security-Token"),
              0u);
    const std::string date = ossDate(t);
    EXPECT_EQ(req.headers["Date"], date);
    // The three newlines stand for the method line end and the empty MD5 and Content-Type lines.
    // The resource is "/" + bucket + path, and the Range header is not signed.
    const std::string sts = "GET\n\n\n" + date + "\n/mybucket/dir/sample.bam";
    EXPECT_EQ(req.headers["Authorization"], "OSS KID:" + ossSignature("SECRET", sts));

    // Signed again: host not extended, bucket from its first label.
    signOSSRequest(req, "oss", "cn-hangzhou", OSSKeys{"KID", "SECRET", ""}, t);
    EXPECT_EQ(req.host, "mybucket.oss-cn-hangzhou.aliyuncs.com");
    EXPECT_EQ(req.headers["Authorization"], "OSS KID:" + ossSignature("SECRET", sts));
}

TEST(OSSSign, TokenBodyAndEncodedKey)
{
    const time_t t = 1765500000;
    HTTPRequest req = getRequest();
    req.method = "put";
    req.path = "/my%20dir/a%2Bb"; // the key "my dir/a+b", as the file handle encodes it
    req.content = "hello";
    req.headers["x-oss-meta-b"] = "2";
    req.headers["X-OSS-Meta-A"] = "1";
    // With a body, Content-MD5 is the base64 of the content's MD5 digest. The token is sent as
    // X-OSS-Security-Token and signed like the meta headers.
    signOSSRequest(req, "oss", "cn-beijing", OSSKeys{"KID", "SECRET", "TOK"}, t);
    // The path stays percent-encoded on the wire, while the signed resource uses the decoded key.
    EXPECT_EQ(req.path, "/my%20dir/a%2Bb");
    const std::string md5b64 = base64Encode(md5("hello"), true);
    EXPECT_EQ(req.headers["Content-MD5"], md5b64);
    EXPECT_EQ(req.headers.count("Content-Type"), 1u);
    EXPECT_EQ(req.headers["X-OSS-Security-Token"], "TOK");
    // Content-Type is present but signs as an empty line. The header lines follow the stored
    // names' order, with "X-OSS-…" before "x-oss-…", and are lowercased afterwards.
    const std::string sts = "PUT\n" + md5b64 + "\n\n" + ossDate(t) +
                            "\nx-oss-meta-a:1\nx-oss-security-token:TOK\nx-oss-meta-b:2\n/mybucket/my dir/a+b";
    EXPECT_EQ(req.headers["Authorization"], "OSS KID:" + ossSignature("SECRET", sts));
}

TEST(OSSSign, EmptyPathAndEndpoint)
{
    HTTPRequest req = getRequest();
    req.path = "";
    signOSSRequest(req, "oss", "cn-hangzhou", OSSKeys{"KID", "S", ""}, 1765500000);
    // An empty path is sent as "/".
    EXPECT_EQ(req.path, "/");
    HTTPRequest ep = getRequest();
    ep.host = "127.0.0.1";
    ep.port = "8080";
    ep.path = "/mybucket/k";
    // With the extra empty argument, the host keeps its value and no bucket prefix is added. Host
    // carries host:port, and the signed resource is the path as given.
    signOSSRequest(ep, "oss", "cn-hangzhou", OSSKeys{"KID", "S", ""}, 1765500000, "");
    EXPECT_EQ(ep.host, "127.0.0.1");
    EXPECT_EQ(ep.headers["Host"], "127.0.0.1:8080");
    EXPECT_EQ(ep.headers["Authorization"],
              "OSS KID:" + ossSignature("S", "GET\n\n\n" + ossDate(1765500000) + "\n/mybucket/k"));
}

} // namespace
