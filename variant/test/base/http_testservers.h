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

namespace httptest {

// The tests talk to 127.0.0.1 only: a proxy set in the outer environment
// must not carry their traffic.  (Tests that want a proxy pass it in.)
inline const bool kOuterProxyCleared = [] {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    return true;
}();

inline std::string makeTempDir(const char* tag) {
    std::string t = std::string("/tmp/rv_") + tag + "_XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return std::string();
    return buf.data();
}

inline void removeTree(const std::string& dir) {
    if (dir.size() > 8 && dir.compare(0, 8, "/tmp/rv_") == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

inline bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command under a time limit; its exit status.
inline int run(const std::string& cmd) {
    int st = std::system(("timeout -s KILL 120 bash -c '" + cmd + "'").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// A free TCP port on 127.0.0.1 (bound and released).
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool portOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A child process, killed and reaped by stop() or the destructor.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::string& logPath) {
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                ::close(fd);
            }
            std::vector<char*> args;
            for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return true;
    }
    // Waits up to ms for the port to accept connections (false: the server
    // did not come up or exited).
    bool waitPort(int port, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (portOpen(port)) return true;
            int st;
            if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st;
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    bool alive() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A certificate and key made by the openssl tool: self-signed, usable as its
// own trust anchor, for the given subjectAltName.
inline bool makeCert(const std::string& dir, const std::string& name, const std::string& san) {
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
    int httpsPort2 = -1;  // second https server with cert2 (name tests)

    // Another process may take a picked port before nginx binds it: a few
    // tries with new ports.
    bool start(const std::string& dir, const std::string& certName = "", const std::string& cert2 = "",
               const std::string& extra = "") {
        for (int i = 0; i < 3; ++i)
            if (startOnce(dir, certName, cert2, extra)) return true;
        return false;
    }
    bool startOnce(const std::string& dir, const std::string& certName, const std::string& cert2,
                   const std::string& extra) {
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
        conf += "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort) + ";\n    root " + dir +
                "/www;\n" + extra + "  }\n";
        if (!certName.empty()) {
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl;\n";
            conf += "    ssl_certificate " + dir + "/" + certName + ".pem;\n    ssl_certificate_key " + dir + "/" +
                    certName + ".key;\n    root " + dir + "/www;\n" + extra + "  }\n";
        }
        if (!cert2.empty()) {
            conf += "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort2) + " ssl;\n";
            conf += "    ssl_certificate " + dir + "/" + cert2 + ".pem;\n    ssl_certificate_key " + dir + "/" +
                    cert2 + ".key;\n    root " + dir + "/www;\n  }\n";
        }
        conf += "}\n";
        spit(dir + "/nginx.conf", conf);
        if (!proc_.start({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out")) return false;
        if (!proc_.waitPort(httpPort)) return false;
        if (!certName.empty() && !proc_.waitPort(httpsPort)) return false;
        if (!cert2.empty() && !proc_.waitPort(httpsPort2)) return false;
        return true;
    }
    void stop() { proc_.stop(); }
    // Access-log lines: request|range|authorization|host|status|scheme connection.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir_ + "/access.log"));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    std::string url(const std::string& path, bool https = false) const {
        return std::string(https ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(https ? httpsPort : httpPort) + path;
    }

private:
    std::string dir_;
    Process proc_;
};

// tinyproxy on 127.0.0.1 requiring Basic credentials.
class TinyProxy {
public:
    int port = -1;
    bool start(const std::string& dir, const std::string& user, const std::string& password) {
        for (int i = 0; i < 3; ++i)
            if (startOnce(dir, user, password)) return true;
        return false;
    }
    bool startOnce(const std::string& dir, const std::string& user, const std::string& password) {
        proc_.stop();
        port = freePort();
        std::string conf;
        conf += "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n";
        conf += "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\n";
        conf += "PidFile \"" + dir + "/tinyproxy.pid\"\n";
        conf += "BasicAuth " + user + " " + password + "\n";
        spit(dir + "/tinyproxy.conf", conf);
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
    bool start(const std::string& dir, const std::string& user = "", const std::string& password = "") {
        for (int i = 0; i < 3; ++i)
            if (startOnce(dir, user, password)) return true;
        return false;
    }
    bool startOnce(const std::string& dir, const std::string& user, const std::string& password) {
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

    explicit FakeServer(Handler h) : handler_(std::move(h)) {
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
    ~FakeServer() {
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
    static std::string readHead(int fd) {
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
    static void writeAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (k <= 0) return;
            off += (size_t)k;
        }
    }
    // A header's value in a request head (case-insensitive name), or "".
    static std::string header(const std::string& head, const std::string& name) {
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
    void stall(int ms) {
        for (int i = 0; i < ms / 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    void loop() {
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
