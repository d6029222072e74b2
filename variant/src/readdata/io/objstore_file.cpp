// S3 and OSS object handles.
#include "readdata/io/objstore_file.h"

#include <cerrno>
#include <cstring>

#include "base/http/aws_sign.h"
#include "base/http/http.h"

namespace {

// Result of reading one endpoint variable; set is false when endpointSetting reports no endpoint,
// and the other fields are then never read.
struct Endpoint {
    bool set = false;
    std::string scheme, host, port;
};

Endpoint endpointFrom(const char* variable)
{
    Endpoint e;
    e.set = endpointSetting(variable, e.scheme, e.host, e.port);
    return e;
}

AWSAuth makeAWSAuth()
{
    Endpoint e = endpointFrom("RAVELITH_S3_ENDPOINT");
    AWSCredentials* cred = AWSCredentials::instance();
    // With a configured endpoint, its host goes to the authenticator, the same host that
    // setObjectRequest puts in the request; otherwise the authenticator gets only the credentials
    // and the service name.
    return e.set ? AWSAuth(cred, "s3", std::string(), e.host) : AWSAuth(cred, "s3");
}

AliyunAuth makeAliyunAuth()
{
    Endpoint e = endpointFrom("RAVELITH_OSS_ENDPOINT");
    AliyunCredentials* cred = AliyunCredentials::instance();
    return e.set ? AliyunAuth(cred, "oss", std::string(), e.host) : AliyunAuth(cred, "oss");
}

// Fills the request of bucket and key: the bucket's virtual host over
// https, or path-style on the configured endpoint.
void setObjectRequest(HTTPRequest& req, const char* variable, const std::string& bucket, const std::string& key)
{
    Endpoint e = endpointFrom(variable);
    req.method = "GET";
    // The request is reset so that no earlier user, password or query stays in it.
    req.user.clear();
    req.password.clear();
    req.query.clear();
    if (e.set) {
        req.scheme = e.scheme;
        req.host = e.host;
        req.port = e.port;
        // Path-style addressing: the path is "/" and the bucket, followed by the encoded key, and
        // the host is the endpoint's.
        req.path = "/" + bucket + awsEncodeKey(key);
    } else {
        // Without an endpoint, the bucket itself becomes the host and the encoded key alone the
        // path, over https with no explicit port.
        req.scheme = "https";
        req.host = bucket;
        req.port.clear();
        req.path = awsEncodeKey(key);
    }
}

} // namespace

int splitObjectURL(const char* url, const char* scheme, std::string& bucket, std::string& key)
{
    std::string s, port, user, password, query;
    // parseURL supplies the scheme, the host (taken as the bucket) and the user, password and port
    // checked below; its path is then replaced by the raw text that follows the bucket.
    parseURL(url, s, bucket, port, user, password, key, query);
    // A "?" or "#" is part of the key for these stores, never a query.
    const std::string text = url;
    const std::string prefix = std::string(scheme) + "://";
    if (s != scheme || bucket.empty() || !port.empty() || !user.empty() || !password.empty()) return ENOENT;
    if (text.find('?') != std::string::npos) return ENOENT;
    key = text.substr(prefix.size() + bucket.size());
    if (key.size() < 2 || key[0] != '/') return ENOENT;
    // EINVAL rather than ENOENT: the URL parses, but the bucket cannot serve as a host name, and
    // one that starts with a dot is refused too.
    if (!plausibleHostName(bucket) || bucket.find('.') == 0) return EINVAL;
    if (hasControlChars(key)) return EINVAL;
    return 0;
}

// ---------------------------------------------------------------- S3

S3File::S3File(const char* url, const char* mode) : HTTPFile(mode, &aws_), aws_(makeAWSAuth())
{
    auth_ = &aws_;
    // A set err_ here means HTTPFile's constructor refused a write mode; no request is sent then.
    if (err_) return;
    std::string bucket, key;
    if (int e = splitObjectURL(url, "s3", bucket, key)) {
        failWith(e);
        return;
    }
    setObjectRequest(request_, "RAVELITH_S3_ENDPOINT", bucket, key);
    // probe sends the HEAD last, once request_ holds the bucket and key.
    probe();
}

// The copy points auth_ at its own copy of the authenticator, never at src's, so it does not
// depend on src staying alive.
S3File::S3File(const S3File& src) : HTTPFile(src, &aws_), aws_(src.aws_) { auth_ = &aws_; }

S3File::~S3File() = default;

IOHandle* S3File::dup() { return new S3File(*this); }

// ---------------------------------------------------------------- OSS

OSSFile::OSSFile(const char* url, const char* mode) : HTTPFile(mode, &oss_), oss_(makeAliyunAuth())
{
    auth_ = &oss_;
    if (err_) return;
    std::string bucket, key;
    if (int e = splitObjectURL(url, "oss", bucket, key)) {
        failWith(e);
        return;
    }
    setObjectRequest(request_, "RAVELITH_OSS_ENDPOINT", bucket, key);
    probe();
}

OSSFile::OSSFile(const OSSFile& src) : HTTPFile(src, &oss_), oss_(src.oss_) { auth_ = &oss_; }

OSSFile::~OSSFile() = default;

IOHandle* OSSFile::dup() { return new OSSFile(*this); }

// ---------------------------------------------------------------- factory

IOHandle* openObjectStoreOrRemote(const char* path, const char* mode)
{
    // The prefix tests are case-sensitive; every other path, including these schemes in another
    // case, goes to openRemoteObject.
    if (strncmp(path, "s3://", 5) == 0) return new S3File(path, mode);
    if (strncmp(path, "oss://", 6) == 0) return new OSSFile(path, mode);
    return openRemoteObject(path, mode);
}
