// S3 credentials chain, instance metadata, bucket region and authenticator.
#include "base/http/aws_credentials.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/http.h"

namespace {

// An unset variable and an empty one both come back as null, so callers treat an empty setting as
// absent.
const char* envValue(const char* name)
{
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

std::string trimSpace(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s)
{
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

std::string valueOf(const std::map<std::string, std::string>& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Reads exactly n decimal digits and advances p past each one. It returns -1 at the first
// non-digit and leaves p there. For example, "2026-" with n 4 gives 2026 with p on the '-'.
int digits(const char*& p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// A function-local static, so the mutex exists on first use by instance(), keys() and setKeys()
// whatever the order of static initialisation.
std::mutex& awsLock()
{
    static std::mutex m;
    return m;
}

// The slot that processWideInstance fills once with the record built by instance().
std::atomic<AWSCredentials*> g_awsInstance{nullptr};

} // namespace

// ------------------------------------------------------------ INI files

int loadIniSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& values,
                   int64_t* timeStamp)
{
    // With a stamp, the file is not even examined within 300 seconds of the recorded modification
    // time. For example, with stamp 1000 and now 1200 the result is 1 and values is untouched.
    if (timeStamp) {
        if ((int64_t)time(nullptr) <= *timeStamp + 300) return 1;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return -1;
        if ((int64_t)st.st_mtime <= *timeStamp) return 1;
        *timeStamp = (int64_t)st.st_mtime;
    }
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    bool inSection = false;
    std::string key;
    size_t keyIndent = 0;
    int rc = 0;
    while (fgets(buf, sizeof buf, f)) {
        std::string raw = buf;
        // The indent is measured on the raw line, before trimming, because continuation lines are
        // recognised by it.
        size_t indent = 0;
        while (indent < raw.size() && isspace((unsigned char)raw[indent])) ++indent;
        std::string line = trimSpace(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Any header resets key, so an indented line after a header never continues a key from the
        // previous section. Section names match exactly, case included.
        if (line.front() == '[' && line.back() == ']') {
            std::string name = trimSpace(line.substr(1, line.size() - 2));
            inSection = !name.empty() && name == section;
            key.clear();
            continue;
        }
        if (!inSection) continue;
        // A line indented deeper than its key's line is appended to that key after a newline. "s3
        // =" followed by "  region = x" gives s3 the value "\nregion = x".
        if (!key.empty() && indent > keyIndent) {
            values[key] += "\n" + line;
            continue;
        }
        // The first '=' or ':' splits the line, so "a=b:c" gives key "a" and value "b:c".
        size_t sep = line.find_first_of("=:");
        // A line inside the section with neither separator stops reading with -1. Entries read
        // before it stay in values.
        if (sep == std::string::npos) {
            rc = -1;
            break;
        }
        // Only trailing blanks of the key and leading ones of the value go.
        std::string k = line.substr(0, sep);
        while (!k.empty() && isspace((unsigned char)k.back())) k.pop_back();
        std::string v = line.substr(sep + 1);
        size_t vb = 0;
        while (vb < v.size() && isspace((unsigned char)v[vb])) ++vb;
        key = k;
        keyIndent = indent;
        // A repeated key replaces the earlier value.
        values[key] = v.substr(vb);
    }
    fclose(f);
    return rc;
}

// ------------------------------------------------------------ times, home

bool parseCredentialTime(const std::string& text, int64_t& out)
{
    const char* p = text.c_str();
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int y, mo, d, h, mi, s;
    // The basic form is told apart by a 'T' at index 8 and no '-' at index 4. "20261212T201500Z"
    // has a digit at 4 and 'T' at 8.
    if (text.size() >= 16 && text[8] == 'T' && text[4] != '-') {
        // Basic form 20261212T201500Z.
        if ((y = digits(p, 4)) < 0 || (mo = digits(p, 2)) < 0 || (d = digits(p, 2)) < 0) return false;
        if (*p++ != 'T') return false;
        if ((h = digits(p, 2)) < 0 || (mi = digits(p, 2)) < 0 || (s = digits(p, 2)) < 0) return false;
    } else {
        if ((y = digits(p, 4)) < 0 || *p++ != '-' || (mo = digits(p, 2)) < 0 || *p++ != '-' || (d = digits(p, 2)) < 0)
            return false;
        if (*p != 'T' && *p != 't' && *p != ' ') return false;
        ++p;
        if ((h = digits(p, 2)) < 0 || *p++ != ':' || (mi = digits(p, 2)) < 0 || *p++ != ':' || (s = digits(p, 2)) < 0)
            return false;
        // Fractional seconds need at least one digit and are otherwise discarded.
        if (*p == '.' || *p == ',') {
            ++p;
            if (*p < '0' || *p > '9') return false;
            while (*p >= '0' && *p <= '9') ++p;
        }
    }
    // The offset is subtracted from the time read. "12:00+02:00" gives the instant of 10:00Z, and
    // "+0200" is read the same as "+02:00".
    int64_t offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1;
        int oh = digits(p, 2);
        if (oh < 0) return false;
        if (*p == ':') ++p;
        int om = digits(p, 2);
        if (om < 0 || oh > 23 || om > 59) return false;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    // Any text after the zone designator rejects the whole value.
    if (*p != 0) return false;
    // Only upper bounds are checked, since digits() never yields a negative value. A seconds value
    // of 60 is accepted.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads tm as UTC, so the result is seconds since the epoch with no dependence on the
    // local time zone.
    out = (int64_t)timegm(&tm) - offset;
    return true;
}

std::string credentialHomeDir(bool useEnv)
{
    if (useEnv) {
        if (const char* h = envValue("HOME")) return h;
    }
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    // When the entry is missing or the lookup fails, the result is empty, and callers then skip
    // the files under the home directory.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return std::string();
}

// ------------------------------------------------------- endpoints

bool plausibleHostName(const std::string& host)
{
    // 253 is the longest DNS name. Only letters, digits, dots, hyphens and underscores pass, with
    // no leading dot or hyphen and no empty label.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (unsigned char c : host)
        if (!(isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
    return host.find("..") == std::string::npos;
}

bool endpointSetting(const char* variable, std::string& scheme, std::string& host, std::string& port)
{
    const char* v = envValue(variable);
    if (!v) return false;
    std::string user, password, path, query;
    std::string text = v;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    parseURL(text, scheme, host, port, user, password, path, query);
    scheme = lower(scheme);
    // A port, if given, must be one to five digits.
    bool digitsOnly = !port.empty() && port.size() <= 5;
    for (char c : port) digitsOnly = digitsOnly && isdigit((unsigned char)c);
    // Only a bare origin is accepted: http or https, a plausible host, no user info, no path
    // beyond "/", and no query.
    if ((scheme != "http" && scheme != "https") || !plausibleHostName(host) || !user.empty() ||
        (!port.empty() && !digitsOnly) || (!path.empty() && path != "/") || !query.empty())
        throw RuntimeError(
            format_error("%s must be an http:// or https:// URL of a host, with an optional port", variable));
    return true;
}

std::string awsMetadataEndpoint()
{
    const char* v = envValue("RAVELITH_AWS_METADATA_ENDPOINT");
    return v ? v : "169.254.169.254";
}

// ------------------------------------------------------- metadata service

MetadataService::MetadataService(const std::string& endpoint, const std::string& tokenHeader,
                                 const std::string& ttlHeader)
    : tokenHeader_(tokenHeader), ttlHeader_(ttlHeader)
{
    std::string e = endpoint;
    if (e.compare(0, 7, "http://") == 0) e = e.substr(7);
    while (!e.empty() && e.back() == '/') e.pop_back();
    size_t colon = e.rfind(':');
    if (colon != std::string::npos) {
        host_ = e.substr(0, colon);
        port_ = e.substr(colon + 1);
    } else {
        host_ = e;
    }
    // A host that fails the check makes every get() return false without a request.
    if (!plausibleHostName(host_)) unreachable_ = true;
}

bool MetadataService::exchange(const char* method, const std::string& path,
                               const std::map<std::string, std::string>& headers, std::string& content, int& status)
{
    // One client for all metadata requests of the process: setting up a
    // client (its TLS context) costs more than a request on loopback.
    static HTTPClient* shared = [] {
        // Built once by a thread-safe static initialiser and never deleted, so it lives for the
        // whole process.
        HTTPClient* c = new HTTPClient();
        c->setTimeouts(kConnectTimeoutMs, kReadTimeoutMs);
        return c;
    }();
    HTTPClient& client = *shared;
    HTTPRequest req;
    req.method = method;
    req.scheme = "http";
    req.host = host_;
    req.port = port_;
    req.path = path;
    req.version = 11;
    req.direct = 1;
    req.close = 1;
    req.headers = headers;
    // The response body is capped at 1 MiB (1 << 20 bytes).
    req.maxContent = 1 << 20;
    HTTPResponse resp;
    // The base HTTPAuth is used rather than the store's authenticator.
    HTTPAuth plain;
    bool ok = client.request(req, resp, &plain);
    // Status and content are copied even when the request failed.
    status = resp.status;
    content = resp.content;
    return ok;
}

bool MetadataService::get(const std::string& path, std::string& content)
{
    if (unreachable_) return false;
    int status = 0;
    // The token is asked for only once per object. When the service answers anything other than a
    // usable 200, requests go on without the token header.
    if (!tokenTried_) {
        tokenTried_ = true;
        std::string tok;
        // 21600 seconds is a six-hour token lifetime.
        if (!exchange("PUT", "/latest/api/token", {{ttlHeader_, "21600"}}, tok, status)) {
            // Nothing answers: every further request would wait as long.
            unreachable_ = true;
            return false;
        }
        // A token containing control characters is dropped, since it would be sent as a header
        // value.
        if (status == 200 && !tok.empty() && !hasControlChars(tok)) token_ = tok;
    }
    std::map<std::string, std::string> headers;
    if (!token_.empty()) headers[tokenHeader_] = token_;
    // Only a transport failure marks the service unreachable. A non-200 status makes this call
    // return false, but later calls still try.
    if (!exchange("GET", path, headers, content, status)) {
        unreachable_ = true;
        return false;
    }
    return status == 200;
}

// ------------------------------------------------------- role credentials

int fetchMetadataRole(MetadataService& md, const std::string& base, const std::string& roleName, bool expirationText,
                      std::map<std::string, std::string>& values, int64_t* expiry)
{
    // Returns 1 while more than 299 seconds remain. With expiry 10000 and now 9700, 9999 < 10000
    // gives 1; at now 9701 a fetch happens.
    if (expiry && (int64_t)time(nullptr) + 299 < *expiry) return 1;
    std::string role = roleName;
    if (role.empty()) {
        std::string listing;
        if (!md.get(base, listing)) return -1;
        // The listing names one role per line; the first is the instance's.
        role = trimSpace(listing.substr(0, listing.find('\n')));
    }
    // The role is appended to base, so it must be a single path element.
    if (role.empty() || role.find('/') != std::string::npos || hasControlChars(role) || role == "." || role == "..")
        return -1;
    std::string doc;
    if (!md.get(base + role, doc)) return -1;
    // With exceptions disabled, malformed JSON yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return -1;
    // Only string members are copied, and they are added to the caller's map, overwriting keys
    // that are already present.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.value().is_string()) values[it.key()] = it.value().get<std::string>();
    if (valueOf(values, "Code") != "Success") return -1;
    auto exp = j.find("Expiration");
    // Without expirationText, a non-string Expiration is not an error; the expiry is simply left
    // unchanged.
    if (expirationText && exp != j.end() && !exp->is_string()) return -1;
    int64_t t;
    const std::string expText = valueOf(values, "Expiration");
    // An unreadable or missing Expiration keeps *expiry as it was. A stamp of 0 therefore makes
    // the next call fetch again.
    if (expiry && !expText.empty() && parseCredentialTime(expText, t)) *expiry = t;
    return 0;
}

int fetchRoleCredentials(std::map<std::string, std::string>& values, int64_t* expiry)
{
    // The role is taken from the listing (empty roleName), and a non-string Expiration is
    // tolerated.
    MetadataService md(awsMetadataEndpoint(), "X-aws-ec2-metadata-token", "X-aws-ec2-metadata-token-ttl-seconds");
    return fetchMetadataRole(md, "/latest/meta-data/iam/security-credentials/", std::string(), false, values, expiry);
}

// ------------------------------------------------------- credentials

AWSCredentials::AWSCredentials(int32_t sources, const char* profile) : sources_(sources)
{
    const bool useEnv = (sources & kEnvironment) != 0;
    const char* envProfile = useEnv ? envValue("AWS_PROFILE") : nullptr;
    // An explicit profile beats AWS_PROFILE. The config file names a section "profile dev" where
    // the credentials file uses "dev", except for "default".
    if (profile && *profile) {
        profile_ = profile;
    } else if (envProfile) {
        profile_ = envProfile;
    }
    if (!profile_.empty()) {
        configSection_ = "profile " + profile_;
    } else {
        profile_ = "default";
        configSection_ = "default";
    }
    const std::string home = credentialHomeDir(useEnv);

    // Environment keys are checked first: with them, no other source is
    // asked for keys (and none replaces them later).
    const char* envId = useEnv ? envValue("AWS_ACCESS_KEY_ID") : nullptr;
    const char* envSecret = useEnv ? envValue("AWS_SECRET_ACCESS_KEY") : nullptr;
    // Exactly one of the two variables set is an error. Neither set just moves on to the other
    // sources.
    if ((envId || envSecret) && !(envId && envSecret))
        throw RuntimeError(
            format_error("Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"));
    const bool fromEnv = envId && envSecret;

    if (sources & kFiles) {
        std::map<std::string, std::string> conf;
        const char* named = useEnv ? envValue("AWS_CONFIG_FILE") : nullptr;
        if (named) {
            configFile_ = named;
            // A file named by the environment must load or construction fails. A default-path
            // failure only clears configFile_.
            if (loadIniSection(configFile_, configSection_, conf, nullptr) != 0)
                throw RuntimeError(format_error("Failed to load from AWS_CONFIG_FILE %s", named));
        } else if (!home.empty()) {
            configFile_ = home + "/.aws/config";
            if (loadIniSection(configFile_, configSection_, conf, nullptr) != 0) configFile_.clear();
        }
        // Keys from the config file can be replaced below by the credentials file and the
        // environment.
        if (!conf.empty()) {
            keyId_ = valueOf(conf, "aws_access_key_id");
            secret_ = valueOf(conf, "aws_secret_access_key");
            token_ = valueOf(conf, "aws_session_token");
            region_ = valueOf(conf, "region");
        }

        std::map<std::string, std::string> cred;
        named = useEnv ? envValue("AWS_SHARED_CREDENTIALS_FILE") : nullptr;
        // With stamp 0, loadIniSection stats and reads the file and records its modification time,
        // which refresh() later compares against.
        int64_t stamp = 0;
        if (named) {
            source_ = named;
            if (loadIniSection(source_, profile_, cred, &stamp) != 0)
                throw RuntimeError(format_error("Failed to load from AWS_SHARED_CREDENTIALS_FILE %s", named));
        } else if (!home.empty()) {
            source_ = home + "/.aws/credentials";
            // A cleared source_ means refresh() never re-reads, and it lets the instance role be
            // tried below.
            if (loadIniSection(source_, profile_, cred, &stamp) != 0) source_.clear();
        }
        timeStamp_.store(stamp);
        // All three keys are replaced, each with an empty string when the section lacks it.
        if (!cred.empty()) {
            keyId_ = valueOf(cred, "aws_access_key_id");
            secret_ = valueOf(cred, "aws_secret_access_key");
            token_ = valueOf(cred, "aws_session_token");
        }
    }

    // The instance role is asked only when no credentials file was loaded and the environment
    // holds no keys. "." marks the role as the source.
    if ((sources & kInstanceMetadata) && source_.empty() && !fromEnv) {
        source_ = ".";
        std::map<std::string, std::string> role;
        int64_t expiry = 0;
        if (fetchRoleCredentials(role, &expiry) != 0) source_.clear();
        // For the role source the stamp is the expiry time, not a file time.
        timeStamp_.store(expiry);
        if (!role.empty()) {
            keyId_ = valueOf(role, "AccessKeyId");
            secret_ = valueOf(role, "SecretAccessKey");
            token_ = valueOf(role, "Token");
        }
    }

    // Applied last, so environment keys overwrite whatever the files or the role supplied.
    if (fromEnv) {
        keyId_ = envId;
        secret_ = envSecret;
        const char* tok = envValue("AWS_SESSION_TOKEN");
        token_ = tok ? tok : "";
        // Keys given by the environment stay for the whole run.
        source_.clear();
    }

    if (keyId_.empty() || secret_.empty()) throw RuntimeError(format_error("No aws credential configured"));

    // AWS_DEFAULT_REGION overrides the region of the config file.
    if (useEnv) {
        if (const char* r = envValue("AWS_DEFAULT_REGION")) region_ = r;
    }
    if (region_.empty() && (sources & kInstanceMetadata)) {
        MetadataService md(awsMetadataEndpoint(), "X-aws-ec2-metadata-token", "X-aws-ec2-metadata-token-ttl-seconds");
        std::string zone;
        // The region is the availability zone without its trailing letters: "eu-west-1a" becomes
        // "eu-west-1".
        if (md.get("/latest/meta-data/placement/availability-zone", zone)) {
            zone = trimSpace(zone);
            while (!zone.empty() && !isdigit((unsigned char)zone.back())) zone.pop_back();
            region_ = zone;
        }
    }
    if (region_.empty()) region_ = "us-east-1";
}

AWSCredentials* AWSCredentials::instance()
{
    // All sources and no explicit profile. If the constructor throws, nothing is stored and the
    // next call tries again.
    return processWideInstance<AWSCredentials>(g_awsInstance, awsLock(),
                                               [] { return new AWSCredentials(kAll, nullptr); });
}

std::string AWSCredentials::credentialsSource() const { return source_; }

// Takes the same lock as keys(), so a reader never sees a new id with an old secret.
void AWSCredentials::setKeys(const std::string& id, const std::string& secret, const std::string& token)
{
    std::lock_guard<std::mutex> lock(awsLock());
    keyId_ = id;
    secret_ = secret;
    token_ = token;
}

AWSKeys AWSCredentials::keys() const
{
    std::lock_guard<std::mutex> lock(awsLock());
    return AWSKeys{keyId_, secret_, token_};
}

bool AWSCredentials::refresh()
{
    // Empty source_: keys from the environment, or a source that failed at construction, so
    // nothing is re-read.
    if (source_.empty()) return true;
    std::map<std::string, std::string> m;
    int64_t stamp = timeStamp_.load();
    int rc;
    std::string id, secret, token;
    if (source_ != ".") {
        // For the file source the stamp is a modification time; for the role source it is an
        // expiry.
        rc = loadIniSection(source_, profile_, m, &stamp);
        id = valueOf(m, "aws_access_key_id");
        secret = valueOf(m, "aws_secret_access_key");
        token = valueOf(m, "aws_session_token");
    } else {
        rc = fetchRoleCredentials(m, &stamp);
        id = valueOf(m, "AccessKeyId");
        secret = valueOf(m, "SecretAccessKey");
        token = valueOf(m, "Token");
    }
    // The stamp is stored before the result is checked, so the next refresh starts from the newest
    // time even when this one fails.
    timeStamp_.store(stamp);
    if (rc < 0) return false;
    // 1 means the file has not changed or the role credentials are still valid.
    if (rc == 1) return true;
    // A file caught while being rewritten keeps the keys in use.
    if (id.empty() || secret.empty()) return false;
    setKeys(id, secret, token);
    return true;
}

// ------------------------------------------------------- authenticator

AWSAuth::AWSAuth(AWSCredentials* credentials, const std::string& service, const std::string& domain,
                 const std::string& endpointHost)
    : credentials_(credentials), service_(service), domain_(domain), endpointHost_(endpointHost)
{}

void AWSAuth::apply(HTTPRequest& req)
{
    // The result of refresh() is ignored, so when the source can't be read the previous keys sign
    // the request.
    credentials_->refresh();
    AWSKeys keys = credentials_->keys();
    // A region learnt from a redirect takes precedence over the region of the credentials.
    signAWSRequest(req, service_, region_.empty() ? credentials_->region() : region_, keys, -1, domain_);
}

bool AWSAuth::allowedHost(const std::string& host) const
{
    const std::string h = lower(host);
    if (!plausibleHostName(h)) return false;
    // With a configured endpoint, only that exact host is allowed, compared case-insensitively.
    if (!endpointHost_.empty()) return h == lower(endpointHost_);
    const std::string d = lower(domain_);
    // Otherwise the host must end with the domain and be longer than it, so the bare domain itself
    // is refused.
    return !d.empty() && h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0;
}

bool AWSAuth::redirect(HTTPRequest& req, const HTTPResponse& resp, std::string& reason)
{
    bool handled = false;
    if (const std::string* r = resp.header("x-amz-bucket-region")) {
        std::string region = trimSpace(*r);
        // The region must be 1 to 63 characters of lowercase letters, digits and hyphens.
        bool ok = !region.empty() && region.size() < 64;
        for (char c : region) ok = ok && (islower((unsigned char)c) || isdigit((unsigned char)c) || c == '-');
        if (ok) {
            if (endpointHost_.empty()) {
                // A virtual-hosted name is cut back to the part before ".<service>.", leaving the
                // bucket name.
                size_t p = req.host.find("." + service_ + ".");
                if (p != std::string::npos) req.host.resize(p);
            }
            region_ = region;
            handled = true;
        }
    }
    size_t a = resp.content.find("<Endpoint>");
    size_t b = resp.content.find("</Endpoint>");
    // 10 is the length of "<Endpoint>", so b > a + 10 requires a non-empty element between the
    // tags.
    if (a != std::string::npos && b != std::string::npos && b > a + 10) {
        std::string endpoint = trimSpace(resp.content.substr(a + 10, b - a - 10));
        // A signed request goes only to the store's own hosts.
        if (allowedHost(endpoint)) {
            req.host = endpoint;
            handled = true;
        }
    }
    const std::string* loc = resp.header("location");
    if (loc && !loc->empty()) {
        // Only an absolute location names a host to check. A relative one goes straight to the
        // base class.
        if (loc->find("://") != std::string::npos) {
            std::string scheme, host, port, user, password, path, query;
            parseURL(*loc, scheme, host, port, user, password, path, query);
            if (!allowedHost(host)) {
                reason = "Refused to follow a redirect of the object store to the host \"" + host +
                         "\" outside its service domain";
                return false;
            }
        }
        // A location is always handed to the base redirect, even when a region or endpoint was
        // already taken above.
        return HTTPAuth::redirect(req, resp, reason);
    }
    // Reached only without a location. A usable region or endpoint lets the request be retried.
    if (handled) return true;
    reason = "Redirect " + std::to_string(resp.status) + " of the object store without a usable region or location";
    return false;
}
