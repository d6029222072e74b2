// Per-request authenticators of the HTTP client.
//
// HTTPClient::request calls apply() before every attempt (so each attempt is
// signed afresh) and redirect() after a 301, 302, 303 or 307.  The base class
// adds nothing and follows the "location" header; BasicAuth adds HTTP Basic
// credentials (the CONNECT proxy installs one when the proxy asks).  The cloud
// authenticators derive from HTTPAuth and implement the same two operations.
#pragma once

#include <string>

struct HTTPRequest;
struct HTTPResponse;

class HTTPAuth {
public:
    virtual ~HTTPAuth() = default;
    virtual HTTPAuth* clone() const { return new HTTPAuth(*this); }
    // Adds credentials to the request.  Base: nothing.
    virtual void apply(HTTPRequest& req);
    // Changes the request to follow a redirect response.  False refuses the
    // redirect (the reason is in reason): a redirect from https to plain
    // http, or one without a usable location.  A redirect to another origin
    // (scheme, host or port) drops every credential header and the URL's
    // user information, and sets "Host" to the new host.
    virtual bool redirect(HTTPRequest& req, const HTTPResponse& resp, std::string& reason);

    // The process-wide base authenticator of plain http(s) objects.
    static HTTPAuth& base();
};

class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy_(proxy) {}
    HTTPAuth* clone() const override { return new BasicAuth(*this); }
    // Adds "Authorization" (or "Proxy-Authorization") "Basic " +
    // base64(user ":" password) unless the request already has that header.
    void apply(HTTPRequest& req) override;
    bool proxy() const { return proxy_; }

private:
    bool proxy_;
};
