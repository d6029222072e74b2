// Proxy openers: tunnels through an HTTP proxy (CONNECT, with Basic proxy
// authentication when the proxy asks for it) and through a SOCKS5 proxy
// (with optional user name and password).  Both hand out the same kind of
// connection as the direct opener, with TLS started inside the tunnel for
// https, and pool tunnels per target.  Requests with the direct flag, and
// hosts exempted by no_proxy, bypass the proxy.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/http/http_auth.h"
#include "base/http/http_opener.h"

struct AuthChallenge {
    std::string scheme;                        // lower-case
    std::map<std::string, std::string> params; // lower-case names; first kept
};

// Parses a proxy-authenticate value into its challenges; false when the
// text is malformed or holds none.
bool parseAuthChallenges(const std::string& text, std::vector<AuthChallenge>& out);

class ProxyOpenerBase : public HTTPOpener {
public:
    ProxyOpenerBase(HTTPClient& client, std::string host, std::string port, std::string user, std::string password)
        : HTTPOpener(client), host_(std::move(host)), port_(std::move(port)), user_(std::move(user)),
          password_(std::move(password))
    {}

    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }

protected:
    // The common start: the direct path for exempt requests (set *done), an
    // unknown target port (null, *done), or an idle tunnel.  Fills the
    // target's port number.
    HTTPConnection* commonStart(HTTPRequest& req, HTTPResponse& resp, bool* done, int* targetPort);
    std::string describeAs(const char* scheme) const;

    std::string host_;
    std::string port_;
    std::string user_;
    std::string password_;
};

class HTTPProxyOpener : public ProxyOpenerBase {
public:
    using ProxyOpenerBase::ProxyOpenerBase;
    ~HTTPProxyOpener() override;

    HTTPConnection* open(HTTPRequest& req, HTTPResponse& resp) override;
    std::string describe() const override { return describeAs("http://"); }
    bool hasAuthenticator() const { return auth_.load() != nullptr; }

private:
    // The first authenticator installed stays for the opener's life, so a
    // thread applying it never sees it freed.
    std::atomic<HTTPAuth*> auth_{nullptr};
};

class SOCKS5Opener : public ProxyOpenerBase {
public:
    using ProxyOpenerBase::ProxyOpenerBase;

    HTTPConnection* open(HTTPRequest& req, HTTPResponse& resp) override;
    std::string describe() const override { return describeAs("socks5://"); }
};
