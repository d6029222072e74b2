// Local servers for the HTTP tests, all bound to 127.0.0.1 on ports picked
// at run time: nginx (files with Range support, over http and https with a
// certificate made by the openssl tool), tinyproxy (HTTP CONNECT with Basic
// authentication), microsocks (SOCKS5), and a scripted in-process server for
// misbehaving peers.  Every server is stopped by its destructor, so a failing
// test still stops it; children also die with the test process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace httptest {

// The tests talk to 127.0.0.1 only: a proxy set in the outer environment
// must not carry their traffic.  (Tests that want a proxy pass it in.)
inline const bool kOuterProxyCleared = [] {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    return true;
}();

using testutil::freePort;
using testutil::haveTool;
using testutil::portOpen;
using testutil::Process;
using testutil::slurp;
using testutil::writeFile;

// Runs a shell command under a time limit; its exit status.
inline int run(const std::string& cmd)
{
    int st = std::system(("timeout -s KILL 120 bash -c '" + cmd + "'").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Another process may take a picked port before the server binds it: a few
// tries, each with new ports.
template <class StartOnce>
bool startWithRetries(StartOnce once)
{
    for (int i = 0; i < 3; ++i)
        if (once()) return true;
    return false;
}

// A certificate and key made by the openssl tool: self-signed, usable as its
// own trust anchor, for the given subjectAltName.
inline bool makeCert(const std::string& dir, const std::string& name, const std::string& san)
{
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rv-test -addext subjectAltName=" + san +
               " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem >/dev/null 2>&1") == 0;
}

// nginx serving dir/www over http on httpPort and, when certName is given,
// over https on httpsPort with dir/<certName>.pem.  Extra server lines go
// into the http server block (redirects for the tests).
class Nginx {
public:
    int httpPort = -1;
    int httpsPort = -1;
    int httpsPort2 = -1; // second https server with cert2 (name tests)

    bool start(const std::string& dir, const std::string& certName = "", const std::string& cert2 = "",
               const std::string& extra = "")
    {
        return startWithRetries([&] { return startOnce(dir, certName, cert2, extra); });
    }
    bool startOnce(const std::string& dir, const std::string& certName, const std::string& cert2,
                   const std::string& extra)
    {
        proc_.stop();
        dir_ = dir;
        httpPort = freePort();
        httpsPort = freePort();
        httpsPort2 = freePort();
        std::string conf;
        conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
        conf += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx-error.log warn;\n";
        conf += "events { worker_connections 64; }\n";
        conf += "http {\n";
        conf += "  log_format rv '$request|$http_range|$http_authorization|$http_host|$status|$scheme "
                "$connection';\n";
        conf += "  access_log " + dir + "/access.log rv;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + t + "_temp_path " + dir + "/tmp_" + t + ";\n";
        conf += "  default_type application/octet-stream;\n  keepalive_requests 10000;\n";
        conf += "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort) + ";\n    root " + dir + "/www;\n" +
                extra + "  }\n";
        if (!certName.empty()) {
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl;\n";
            conf += "    ssl_certificate " + dir + "/" + certName + ".pem;\n    ssl_certificate_key " + dir + "/" +
                    certName + ".key;\n    root " + dir + "/www;\n" + extra + "  }\n";
        }
        if (!cert2.empty()) {
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort2) + " ssl;\n";
            conf += "    ssl_certificate " + dir + "/" + cert2 + ".pem;\n    ssl_certificate_key " + dir + "/" + cert2 +
                    ".key;\n    root " + dir + "/www;\n  }\n";
        }
        conf += "}\n";
        writeFile(dir + "/nginx.conf", conf);
        if (!proc_.start({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out")) return false;
        if (!proc_.waitPort(httpPort)) return false;
        if (!certName.empty() && !proc_.waitPort(httpsPort)) return false;
        if (!cert2.empty() && !proc_.waitPort(httpsPort2)) return false;
        return true;
    }
    void stop() { proc_.stop(); }
    // Access-log lines: request|range|authorization|host|status|scheme connection.
    std::vector<std::string> log() const
    {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir_ + "/access.log"));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    // The log lines that contain text, once there are n of them (nginx
    // writes a line when it has finished a request, which may be just after
    // the client has the whole answer), or as they are after 10 s.
    std::vector<std::string> waitLog(const std::string& text, size_t n) const
    {
        std::vector<std::string> found;
        for (int i = 0; i < 1000; ++i) {
            found.clear();
            for (const std::string& line : log())
                if (line.find(text) != std::string::npos) found.push_back(line);
            if (found.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }
    std::string url(const std::string& path, bool https = false) const
    {
        return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(https ? httpsPort : httpPort) +
               path;
    }

private:
    std::string dir_;
    Process proc_;
};

// tinyproxy on 127.0.0.1 requiring Basic credentials.
class TinyProxy {
public:
    int port = -1;
    bool start(const std::string& dir, const std::string& user, const std::string& password)
    {
        return startWithRetries([&] { return startOnce(dir, user, password); });
    }
    bool startOnce(const std::string& dir, const std::string& user, const std::string& password)
    {
        proc_.stop();
        port = freePort();
        std::string conf;
        conf += "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n";
        conf += "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\n";
        conf += "PidFile \"" + dir + "/tinyproxy.pid\"\n";
        conf += "BasicAuth " + user + " " + password + "\n";
        writeFile(dir + "/tinyproxy.conf", conf);
        if (!proc_.start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.out")) return false;
        return proc_.waitPort(port);
    }
    void stop() { proc_.stop(); }

private:
    Process proc_;
};

// microsocks on 127.0.0.1, with or without user name and password.
class MicroSocks {
public:
    int port = -1;
    bool start(const std::string& dir, const std::string& user = "", const std::string& password = "")
    {
        return startWithRetries([&] { return startOnce(dir, user, password); });
    }
    bool startOnce(const std::string& dir, const std::string& user, const std::string& password)
    {
        proc_.stop();
        port = freePort();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) {
            argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        if (!proc_.start(argv, dir + "/microsocks-" + std::to_string(port) + ".out")) return false;
        return proc_.waitPort(port);
    }
    void stop() { proc_.stop(); }

private:
    Process proc_;
};

// A scripted server on 127.0.0.1: for each connection the handler is called
// with the connected socket and the connection's number (from 0); it reads
// and writes what it likes and returns when done (the socket is then
// closed).  Helpers read one request head and write raw text.
class FakeServer {
public:
    using Handler = std::function<void(int fd, int conn)>;

    explicit FakeServer(Handler h) : handler_(std::move(h))
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd_, (struct sockaddr*)&a, sizeof a);
        listen(lfd_, 16);
        getsockname(lfd_, (struct sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeServer()
    {
        stop_ = true;
        thread_.join();
        {
            // Wakes handlers waiting on connections the client still holds.
            std::lock_guard<std::mutex> g(fdsLock_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
        close(lfd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    int connections() const { return conns_.load(); }
    int port = -1;

    // Reads one request head (up to the empty line), at most 5 s; empty at
    // the end of the connection.
    static std::string readHead(int fd)
    {
        std::string head;
        char c;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (head.size() < 65536 && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (recv(fd, &c, 1, 0) != 1) return std::string();
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
        }
        return std::string();
    }
    static void writeAll(int fd, const std::string& s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (k <= 0) return;
            off += (size_t)k;
        }
    }
    // A header's value in a request head (case-insensitive name), or "".
    static std::string header(const std::string& head, const std::string& name)
    {
        std::istringstream in(head);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                std::string v = line.substr(name.size() + 1);
                while (!v.empty() && (v[0] == ' ')) v.erase(0, 1);
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
                return v;
            }
        }
        return std::string();
    }
    // Waits, up to 5 s, while the stop flag of the server is not set: for
    // handlers that stall a client.
    void stall(int ms)
    {
        for (int i = 0; i < ms / 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    void loop()
    {
        while (!stop_) {
            struct pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            int n = conns_++;
            {
                std::lock_guard<std::mutex> g(fdsLock_);
                fds_.push_back(fd);
            }
            workers_.emplace_back([this, fd, n] {
                handler_(fd, n);
                std::lock_guard<std::mutex> g(fdsLock_);
                fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
                close(fd);
            });
        }
    }

    Handler handler_;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex fdsLock_;
    std::vector<int> fds_;
};

} // namespace httptest
