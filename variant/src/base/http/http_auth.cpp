// Base and Basic authenticators; redirect following.
#include "base/http/http_auth.h"

#include <strings.h>

#include <vector>

#include "base/compat.h"
#include "base/http/http.h"

namespace {

// The port a request really goes to: its own, or the scheme's default.
std::string effectivePort(const std::string& scheme, const std::string& port)
{
    if (!port.empty()) return port;
    return scheme == "https" ? "443" : scheme == "http" ? "80" : scheme;
}

} // namespace

// The base authenticator leaves the request as it is; subclasses add their own credentials.
void HTTPAuth::apply(HTTPRequest&) {}

HTTPAuth& HTTPAuth::base()
{
    // Built once on first use and never deleted, so the reference stays valid for the rest of the
    // process.
    static HTTPAuth* instance = new HTTPAuth();
    return *instance;
}

bool HTTPAuth::redirect(HTTPRequest& req, const HTTPResponse& resp, std::string& reason)
{
    const std::string* loc = resp.header("location");
    if (!loc || loc->empty()) {
        reason = "Redirect " + std::to_string(resp.status) + " without a location";
        return false;
    }
    // Without "://" the location is a reference on the same server, so scheme, host, port and
    // credentials are kept.
    if (loc->find("://") == std::string::npos) {
        // A path on the same server; a relative one is taken from the
        // current path's directory.
        std::string target = *loc;
        // For example, "/b?x=1" sets the query to "x=1" and leaves "/b" as the target.
        size_t q = target.find('?');
        if (q != std::string::npos) {
            req.query = target.substr(q + 1);
            target.resize(q);
        }
        // For example, current path "/a/b/c" and location "d" give "/a/b/d"; a current path with
        // no "/" gives "/d".
        if (target.empty() || target[0] != '/') {
            size_t slash = req.path.rfind('/');
            target = (slash == std::string::npos ? std::string("/") : req.path.substr(0, slash + 1)) + target;
        }
        req.path = target;
        return true;
    }
    std::string scheme, host, port, user, password, path, query;
    parseURL(*loc, scheme, host, port, user, password, path, query);
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    if (scheme != "http" && scheme != "https") {
        reason = "Refused to follow a redirect to the unsupported scheme \"" + scheme + "\"";
        return false;
    }
    if (req.scheme == "https" && scheme != "https") {
        reason = "Refused to follow a redirect from https://" + req.host + " to the unencrypted " + redactURL(*loc);
        return false;
    }
    if (host.empty()) {
        reason = "Redirect to a location without a host: " + redactURL(*loc);
        return false;
    }
    const bool sameOrigin = scheme == req.scheme && strcasecmp(host.c_str(), req.host.c_str()) == 0 &&
                            effectivePort(scheme, port) == effectivePort(req.scheme, req.port);
    req.scheme = scheme;
    req.host = host;
    req.port = port;
    req.path = path.empty() ? "/" : path;
    if (loc->find('?') != std::string::npos) req.query = query;
    if (!sameOrigin) {
        // Credentials meant for one server never go to another.
        req.user.clear();
        req.password.clear();
        // Names are gathered first because erasing while iterating would invalidate the loop's
        // iterator.
        std::vector<std::string> drop;
        for (const auto& h : req.headers)
            if (isSecretHeader(h.first)) drop.push_back(h.first);
        for (const std::string& name : drop) req.headers.erase(name);
        // The new server is sent its own name rather than the old host's.
        req.headers["Host"] = host;
    }
    return true;
}

void BasicAuth::apply(HTTPRequest& req)
{
    const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
    // A header that is already set wins, so repeated attempts on one request never add a second
    // one.
    if (req.headers.count(name)) return;
    std::string cred = req.user + ":" + req.password;
    req.headers[name] = "Basic " + base64Encode(cred.data(), cred.size(), true);
}
