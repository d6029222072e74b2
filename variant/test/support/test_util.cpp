/*
 * Implements the helpers declared in test_util.h: temporary directories, running commands through
 * the shell or directly, readable diffs for failure messages, loopback server processes and test
 * data shared across a build tree. Shell runs use popen or system and read output from a pipe or a
 * file. Direct runs use fork or posix_spawn, redirect standard output and error to files, and read
 * those files back once the child is reaped. Each runner reports an abnormal end its own way: run
 * gives -1, runTimeLimited 128, and runInChild and spawnProgram 1000 plus the signal. sharedData
 * uses a flock per name so that concurrent test processes build each dataset only once.
 */
#include "support/test_util.h"

#include "support/shared_runs.h"

extern char** environ;

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir(const std::string& tag)
{
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so
    // tmpl holds the real path afterwards.
    std::string tmpl = "/tmp/" + tag + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path = tmpl;
}

TempDir::~TempDir()
{
    if (keep) return;
    // With the error-code overload, a failed removal is ignored instead of throwing from a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const
{
    const std::string p = file(name);
    writeFile(p, text);
    return p;
}

// Creates or truncates the file; when it cannot be opened, nothing is written and nothing is
// reported.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int run(const std::string& cmd, std::string* out)
{
    // Only standard output comes back through the pipe; the command's standard error goes to the
    // test's own.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    if (out != nullptr) *out = std::move(text);
    // A command ended by a signal gives -1, the same value as one that could not be started.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string output(const std::string& cmd)
{
    std::string out;
    // EXPECT is non-fatal, so the output is still returned after a failing command.
    EXPECT_EQ(run(cmd, &out), 0) << cmd;
    return out;
}

std::string capture(const std::string& cmd, int* status)
{
    std::string out;
    const int rc = run(cmd, &out);
    if (status != nullptr) *status = rc;
    return out;
}

int runTimeLimited(const std::string& prefix, const std::string& cmd, int seconds, const std::string& errPath,
                   std::string* err)
{
    // Example: prefix "cd /x &&", cmd "prog a" and 5 seconds give "cd /x && timeout -s KILL 5 prog
    // a > /dev/null 2> 'err'".
    const std::string line = (prefix.empty() ? std::string() : prefix + " ") + "timeout -s KILL " +
                             std::to_string(seconds) + " " + cmd + " > /dev/null 2> '" + errPath + "'";
    const int st = std::system(line.c_str());
    if (err != nullptr) *err = slurp(errPath);
    // A command killed at the deadline is reported by timeout as a normal exit with status 137
    // (128 plus SIGKILL); 128 comes only from a shell that did not exit normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

ChildRun runInChild(const std::function<int()>& body)
{
    char tmpl[] = "/tmp/rv_child_err_XXXXXX";
    const int fd = mkstemp(tmpl);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        // std::exit runs the child's exit handlers and flushes its streams, so whatever body wrote
        // to standard error reaches the file.
        std::exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    ChildRun r;
    // A signal maps above every exit status: SIGSEGV (11) gives 1011.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    r.err = slurp(tmpl);
    // The error file is read only after the child is reaped, then removed.
    unlink(tmpl);
    return r;
}

std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and reopens
    // it.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string f;
    while (std::getline(ss, f, sep)) out.push_back(f);
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t at = 0;
    // "a\n\nb" gives a, "", b; "a\n" gives just a; "" gives no lines.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        result.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return result;
}

std::vector<std::string> packageFiles(const std::string& suffix)
{
    std::vector<std::string> out;
    for (const char* pkg : {"htslib-test", "samtools-test", "python-pysam-tests"}) {
        // dpkg -L lists directories as well as files; a package that is not installed gives empty
        // output, because its error is discarded.
        for (const std::string& f : lines(capture(std::string("dpkg -L ") + pkg + " 2>/dev/null")))
            if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                std::filesystem::is_regular_file(f))
                out.push_back(f);
    }
    return out;
}

bool haveTool(const char* name)
{
    // command -v exits 0 only when the shell can find the name.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string missingTools(const std::vector<std::string>& names)
{
    std::string missing;
    for (const std::string& n : names)
        if (!haveTool(n.c_str())) missing += (missing.empty() ? "" : ", ") + n;
    return missing;
}

void requireSetup(const std::string& missing, const std::string& failure)
{
    // GTEST_SKIP and FAIL return from requireSetup only, so missing tools take precedence over a
    // failure, and the caller must check the test state afterwards.
    if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
    if (!failure.empty()) FAIL() << "setup failed: " << failure;
}

namespace detail {
std::string printable(std::string_view s)
{
    // Text is cut at 300 bytes, followed by the full length.
    constexpr size_t kMax = 300;
    std::string out;
    for (size_t i = 0; i < s.size() && i < kMax; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII is kept and every other byte escaped: a newline becomes \x0a, a tab
        // becomes \t.
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, c == '\t' ? "\\t" : "\\x%02x", c);
            out += buf;
        }
    }
    if (s.size() > kMax) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}
} // namespace detail

std::string firstDifference(std::string_view a, std::string_view b)
{
    if (a == b) return "";
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Searching back from at - 1 finds the start of the line holding byte at; a difference on a
    // newline belongs to the line that newline ends.
    const size_t lineStart = at == 0 ? 0 : [&] {
        const size_t nl = a.rfind('\n', at - 1);
        return nl == std::string_view::npos ? size_t{0} : nl + 1;
    }();
    size_t line = 1;
    for (size_t i = 0; i < lineStart; ++i) line += a[i] == '\n';
    auto lineOf = [&](std::string_view s) {
        // When one text is a prefix of the other, the shorter one may have no line at lineStart: a
        // "ab\n" against "ab\ncd" gives lineStart 3, which is the end of a.
        if (lineStart >= s.size()) return std::string("(end of text)");
        const size_t nl = s.find('\n', lineStart);
        return detail::printable(s.substr(lineStart, nl == std::string_view::npos ? s.npos : nl - lineStart));
    };
    return std::to_string(a.size()) + " bytes against " + std::to_string(b.size()) + "; first difference at byte " +
           std::to_string(at) + ", line " + std::to_string(line) + ":\n  " + lineOf(a) + "\n  " + lineOf(b);
}

// True only when the file exists and this process may read it.
bool fileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that did not open streams nothing, so the result is "".
    s << in.rdbuf();
    return s.str();
}

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, read back by getsockname; -1 when bind or
    // getsockname fails. Closing releases the port, so another process could take it before the
    // test binds it.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool portOpen(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // On loopback, connect is refused at once when nothing listens.
    const bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath)
{
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The child receives SIGKILL when the parent dies; if the parent died between fork and
        // prctl, getppid no longer matches and the child quits instead.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (!logPath.empty()) {
            const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                // The log replaces both standard output and error; a log that cannot be opened
                // leaves the test's own streams in place.
                dup2(fd, 1);
                dup2(fd, 2);
                ::close(fd);
            }
        }
        std::vector<char*> args;
        for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stream flushes of the copied test process; 127 reports
        // an exec that failed.
        _exit(127);
    }
    return true;
}

bool Process::running()
{
    int st;
    // Reaping sets pid_ to -1, so a later stop or waitPort sees no process.
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
}

namespace {
// Whether process pid holds a socket listening on 127.0.0.1:port (or on any
// address), read from /proc; true when /proc cannot tell.
bool listenerHeldBy(pid_t pid, int port)
{
    std::vector<std::string> inodes;
    bool readable = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        readable = true;
        std::string line;
        std::getline(in, line); // column names
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
                continue;
            const size_t colon = local.rfind(':');
            // State "0A" is TCP LISTEN in the kernel tables, and local is hex address:hex port, so
            // port 8080 appears as 1F90.
            if (state != "0A" || colon == std::string::npos) continue; // listening only
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
        }
    }
    // When neither table can be read, the listener is taken as held.
    if (!readable) return true;
    std::error_code ec;
    // Each socket descriptor links to "socket:[inode]", matching the strings collected above.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
        for (const std::string& i : inodes)
            if (target == i) return true;
    }
    // An fd directory that cannot be listed (a process already gone, or another user's) also
    // counts as held.
    return ec ? true : false;
}
} // namespace

bool Process::waitPort(int port, int ms)
{
    // A server that dies is seen at once; the deadline only bounds a server
    // that neither listens nor exits, so it is generous (a loaded machine may
    // take many seconds to start an interpreter) and counted on the clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Another process (a parallel test's server) may have bound the
        // port first: only our own server's listener counts.
        if (portOpen(port) && (pid_ <= 0 || listenerHeldBy(pid_, port))) return true;
        int st;
        // Reaping here reports a server that exited as false at once, without waiting out the
        // deadline.
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Process::stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    // 250 polls of 20 ms give SIGTERM 5 seconds before SIGKILL.
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    // The blocking wait after SIGKILL reaps the child, so no zombie is left.
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

SpawnResult spawnProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>* env)
{
    SpawnResult r;
    // The directory and both capture files are removed on return, after they are read.
    TempDir dir("rv_spawn");
    const std::string outPath = dir.file("out"), errPath = dir.file("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These opens happen in the child before exec, so the program writes straight to the files.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Copies supply the non-const char* that posix_spawn takes, and the copies outlive the call.
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (env != nullptr) {
        envStrings = *env;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid;
    const int rc =
        posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // Status stays -1 and out and err stay empty.
        ADD_FAILURE() << "cannot start " << program;
        return r;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

std::string sharedData(const std::string& name, const std::function<bool(const std::string& dir)>& make)
{
    const std::string root = std::string(RAVELITH_BINARY_DIR) + "/test_data";
    const std::string final = root + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return "";
    // The lock file stays; flock is released when the descriptor closes.
    const int lock = ::open((final + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return "";
    // The wait for the lock is retried when a signal interrupts it.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
    // The .made marker means the data is complete; a process that waited for the lock finds it and
    // skips making.
    if (!fileExists(final + "/.made")) {
        std::string work = final + ".XXXXXX";
        bool ok = ::mkdtemp(work.data()) != nullptr;
        // Because .made is written inside the work directory before the rename, the final name
        // only ever shows complete data.
        ok = ok && make(work) && std::ofstream(work + "/.made").good();
        ok = ok && std::rename(work.c_str(), final.c_str()) == 0;
        // After a failure, nothing exists under the final name, so "" is returned and the next
        // caller tries again.
        if (!ok) std::filesystem::remove_all(work, ec);
    }
    ::close(lock);
    return fileExists(final + "/.made") ? final : "";
}

bool copySharedData(const std::string& name, const std::function<bool(const std::string& dir)>& make,
                    const std::string& into)
{
    const std::string data = sharedData(name, make);
    return !data.empty() && run("cp -r " + shellQuote(data) + "/. " + shellQuote(into)) == 0;
}

std::string sharedDataOfProgram(const std::string& name, const std::string& program,
                                const std::function<bool(const std::string& dir)>& make)
{
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) return "";
    // Example: size 4096 and mtime 100 s plus 5 ns give name_4096_100.5; rebuilding the program
    // changes the name and so makes new data.
    const std::string stamp = std::to_string(static_cast<long long>(st.st_size)) + "_" +
                              std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                              std::to_string(static_cast<long>(st.st_mtim.tv_nsec));
    const std::string current = name + "_" + stamp;
    return sharedData(current, [&](const std::string& dir) {
        if (!make(dir)) return false;
        // Made under the lock of the new name: the directories of earlier
        // builds (whose locks stay) are no longer read by this build's tests.
        std::error_code ec;
        const std::string root = std::string(RAVELITH_BINARY_DIR) + "/test_data";
        for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
            const std::string n = e.path().filename().string();
            // rfind at 0 tests for the prefix; only complete directories of other stamps are
            // removed, while lock files and work directories stay.
            if (n.rfind(name + "_", 0) == 0 && n != current && e.is_directory(ec) &&
                fileExists(e.path().string() + "/.made"))
                std::filesystem::remove_all(e.path(), ec);
        }
        return true;
    });
}

bool simulatePairedSample(const std::string& dir, const std::string& ref, const SimulatedPairs& p)
{
    auto sh = [](const std::string& script) {
        // set -e stops the script at the first failing command, and all output is discarded.
        return run("bash -c " + shellQuote("set -e; " + script) + " >/dev/null 2>&1") == 0;
    };
    const std::string q = shellQuote(dir);
    if (!sh("cd " + q + "; cp " + shellQuote(ref) + " ref.fa; samtools faidx ref.fa; bwa index ref.fa; " +
            "art_illumina -q -ss HS25 -i ref.fa -p -l 100 -f " + std::to_string(p.coverage) + " -m " +
            std::to_string(p.fragmentMean) + " -s " + std::to_string(p.fragmentSd) + " -rs " + std::to_string(p.seed) +
            " -na -o s_"))
        return false;
    {
        std::mt19937 rng(p.unplacedSeed);
        // Appending puts the random pairs after the simulated reads in both files, with mate
        // suffixes /1 and /2.
        std::ofstream f1(dir + "/s_1.fq", std::ios::app), f2(dir + "/s_2.fq", std::ios::app);
        for (int k = 0; k < 20; ++k)
            for (auto* f : {&f1, &f2}) {
                std::string seq;
                // The same unplacedSeed draws the same bases; each base gets quality I.
                for (int i = 0; i < 100; ++i) seq += "ACGT"[rng() % 4];
                *f << "@unplaced" << k << "/" << (f == &f1 ? 1 : 2) << "\n"
                   << seq << "\n+\n"
                   << std::string(100, 'I') << "\n";
            }
        if (!f1 || !f2) return false;
    }
    // bwa reads the \t sequences in -R as tabs; the cleanup keeps only ref.fa, its .fai, sim.bam
    // and its index.
    return sh("cd " + q + "; bwa mem -v 1 -t " + std::to_string(p.bwaThreads) +
              " -R '@RG\\tID:g1\\tSM:S1' ref.fa s_1.fq s_2.fq "
              "| samtools sort -o sim.bam -; samtools index sim.bam; "
              "rm -f s_*.fq ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa");
}

} // namespace testutil
