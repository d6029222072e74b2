// Read-only handles over objects of the two object stores: S3File for
// "s3://bucket/key" and OSSFile for "oss://bucket/key".  They are HTTPFiles
// whose request names the bucket and the URI-encoded key and whose own
// authenticator signs every attempt with the process-wide credentials.
//
// Without a configured endpoint (RAVELITH_S3_ENDPOINT, RAVELITH_OSS_ENDPOINT)
// requests go over https to the bucket's virtual host under the store's
// service domain; with one, to that endpoint with path-style addressing.
#pragma once

#include "base/http/aws_credentials.h"
#include "base/http/oss_credentials.h"
#include "readdata/io/s3_file.h"

class S3File : public HTTPFile {
public:
    // Errors as HTTPFile, and ENOENT for a URL without bucket or key or with
    // a port, user information or query; EINVAL for a bucket name that is no
    // host label or a key holding control characters.  Throws RuntimeError
    // when no credentials are found.
    S3File(const char* url, const char* mode);
    ~S3File() override;
    IOHandle* dup() override;
    const AWSAuth& auth() const { return aws_; }

private:
    S3File(const S3File& src);
    AWSAuth aws_;
};

class OSSFile : public HTTPFile {
public:
    OSSFile(const char* url, const char* mode);
    ~OSSFile() override;
    IOHandle* dup() override;

private:
    OSSFile(const OSSFile& src);
    AliyunAuth oss_;
};

// Splits "<scheme>://bucket/key": 0 and the parts, or the errno value of a
// refused URL (ENOENT malformed, EINVAL unsafe bucket or key).
int splitObjectURL(const char* url, const char* scheme, std::string& bucket, std::string& key);

// The remote-object factory with the object stores: S3File, OSSFile, else
// the plain HTTP handles.  Installed with IOHandle::setRemoteOpener.
IOHandle* openObjectStoreOrRemote(const char* path, const char* mode);
