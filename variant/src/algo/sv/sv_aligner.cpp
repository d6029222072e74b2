/*
 * Runs the user's aligner command and cleans up after it if the run is interrupted. runMapCommand
 * starts /bin/sh through posix_spawn with the command script and passes the reference, FASTQ and
 * SAM paths as positional arguments. The shell runs in a process group of its own, and its
 * standard error can go to a private temporary log whose last line is put into the error on
 * failure. ExchangeSignalGuard installs handlers for SIGINT, SIGTERM and SIGHUP that share
 * fixed-size global state with addFile and setChild. The handler sends SIGTERM to the registered
 * group, removes the registered files and raises the signal again for the handler it replaced. A
 * guard must be alive while runMapCommand runs, or both registrations do nothing.
 */
#include "algo/sv/sv_aligner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/error.h"

extern char** environ;

namespace {

// The last non-empty line of a file (empty when there is none).
std::string lastLine(const std::string& path)
{
    // A file that cannot be opened yields no lines, so the result is empty. Only the last 400
    // characters of a long line are kept, so one runaway message cannot swamp the error text.
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    if (last.size() > 400) last = last.substr(last.size() - 400);
    return last;
}

// Removes a file when it goes out of scope.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit()
    {
        // An empty path means no file was made (messages shown), so nothing is removed.
        if (!path.empty()) unlink(path.c_str());
    }
};

// The guard's state, as the signal handler reads it.
constexpr int kGuardFiles = 4;
// Paths are copied into fixed arrays rather than strings, so the handler can read them without
// allocating. A path that needs 4096 bytes or more with its terminator is not registered.
constexpr size_t kGuardPath = 4096;
constexpr int kGuardSignals[] = {SIGINT, SIGTERM, SIGHUP};
char guardFiles[kGuardFiles][kGuardPath];
std::atomic<int> guardFileCount{0};
// Process group id of the running aligner, 0 when none. The handler signals -child, which reaches
// the shell and everything it started.
std::atomic<pid_t> guardChild{0};
std::atomic<bool> guardLive{false};
// The handlers the guard replaced, in the order of kGuardSignals. The destructor and the handler
// itself put them back.
struct sigaction guardOld[3];

void onExchangeSignal(int sig)
{
    // errno is saved so that kill, unlink and sigaction leave the interrupted code's errno
    // unchanged.
    const int saved = errno;
    const pid_t child = guardChild.load();
    if (child > 0) ::kill(-child, SIGTERM);
    const int n = guardFileCount.load();
    // Only counted entries are read. addFile raises the count after the copy, so every entry read
    // here is complete.
    for (int i = 0; i < n && i < kGuardFiles; ++i) ::unlink(guardFiles[i]);
    // On to the handler in place before (pending until this one returns).
    for (int i = 0; i < 3; ++i)
        if (kGuardSignals[i] == sig) ::sigaction(sig, &guardOld[i], nullptr);
    errno = saved;
    ::raise(sig);
}

} // namespace

ExchangeSignalGuard::ExchangeSignalGuard()
{
    // Reset first, so this guard never acts on files or a child left registered by an earlier one.
    guardFileCount = 0;
    guardChild = 0;
    for (int i = 0; i < 3; ++i) {
        struct sigaction old;
        // When the old handler cannot be read, that signal is left alone. guardOld[i] keeps its
        // earlier contents, and the destructor skips it because the handler there is not ours.
        if (::sigaction(kGuardSignals[i], nullptr, &old) != 0) continue;
        guardOld[i] = old;
        // A signal the run was started to ignore stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        // No flags are set, so there is no SA_RESTART. A waitpid blocked when a handled signal
        // arrives fails with EINTR, which runMapCommand's wait loop retries.
        sa.sa_handler = onExchangeSignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kGuardSignals[i], &sa, nullptr);
    }
    // Set last, so addFile and setChild stay no-ops until the handlers are in place.
    guardLive = true;
}

ExchangeSignalGuard::~ExchangeSignalGuard()
{
    for (int i = 0; i < 3; ++i) {
        struct sigaction now;
        // A handler is put back only where ours is still installed, so a handler set by other code
        // after the guard was made is kept.
        if (::sigaction(kGuardSignals[i], nullptr, &now) == 0 && now.sa_handler == onExchangeSignal)
            ::sigaction(kGuardSignals[i], &guardOld[i], nullptr);
    }
    guardLive = false;
    guardChild = 0;
    guardFileCount = 0;
}

void ExchangeSignalGuard::addFile(const std::string& path)
{
    // Registrations beyond the fourth, or with an over-long path, are dropped. Such a file is then
    // not removed on a signal.
    if (!guardLive.load() || path.size() + 1 > kGuardPath) return;
    const int n = guardFileCount.load();
    if (n >= kGuardFiles) return;
    std::memcpy(guardFiles[n], path.c_str(), path.size() + 1);
    guardFileCount = n + 1;
}

void ExchangeSignalGuard::setChild(pid_t group)
{
    if (guardLive.load()) guardChild = group;
}

// For example, a command text aligner -x becomes aligner -x "$1" < "$2" > "$3". The double quotes
// keep each path a single word whatever characters it holds.
std::string mapCommandScript(const std::string& command) { return command + " \"$1\" < \"$2\" > \"$3\""; }

std::string makePrivateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix)
{
    std::string base = dir;
    if (base.empty()) {
        const char* env = getenv("TMPDIR");
        base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    // With dir empty, TMPDIR unset, stem sv_map and suffix .log, this gives
    // /tmp/sv_map_XXXXXX.log. mkstemps replaces the six X's, and the suffix length tells it where
    // they end.
    std::string name = base + "/" + stem + "_XXXXXX" + suffix;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), int(suffix.size()));
    if (fd < 0) {
        // errno is copied before format_error or strerror can change it.
        const int err = errno;
        throw RuntimeError(format_error("Failed to create a temporary file in %s: %s", base.c_str(), strerror(err)));
    }
    // mkstemps makes it 0600 already; a umask cannot widen that, but say so.
    fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    // buf now holds the name mkstemps filled in. The file exists, empty, and is left for the
    // caller to use and remove.
    return std::string(buf.data());
}

void runMapCommand(const SVMapCommand& cmd, const std::string& fastq, const std::string& sam,
                   const std::string& tempDir)
{
    // A command of only spaces and tabs is refused before any file is made.
    if (cmd.command.find_first_not_of(" \t") == std::string::npos)
        throw RuntimeError(format_error("No aligner command given"));
    const std::string script = mapCommandScript(cmd.command);
    RemoveOnExit log;
    if (!cmd.showMessages) {
        // Registered with the guard, so a signal during the run also removes the log. RemoveOnExit
        // removes it on every normal or exceptional return.
        log.path = makePrivateTempFile(tempDir, "sv_map", ".log");
        ExchangeSignalGuard::addFile(log.path);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell opens FASTQ and SAM itself (the redirections of the script);
    // its standard input is closed to the rest of the run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // No O_CREAT is needed because makePrivateTempFile has already created the log. O_TRUNC
    // empties it.
    if (!log.path.empty()) posix_spawn_file_actions_addopen(&actions, 2, log.path.c_str(), O_WRONLY | O_TRUNC, 0600);
    // After -c and the script, the next word becomes $0 and the last three become $1 to $3:
    // reference, FASTQ and SAM, as mapCommandScript expects.
    std::vector<std::string> words{"sh", "-c", script, "sh", cmd.reference, fastq, sam};
    std::vector<char*> argv;
    // argv points into words, which must stay alive and unchanged until posix_spawn returns.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The aligner and whatever it starts form a process group of their own,
    // which a signal ending the run stops as a whole.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's group id equal to its own pid, so pid can be handed to setChild as
    // the group id.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) ExchangeSignalGuard::setChild(pid);
    if (rc != 0)
        throw RuntimeError(
            format_error("Failed to start the aligner command \"%s\": %s", cmd.command.c_str(), strerror(rc)));
    int status = 0;
    // EINTR, from a handled signal, retries the wait. Any other failure clears the child so the
    // handler no longer targets it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ExchangeSignalGuard::setChild(0);
            throw RuntimeError(format_error("Failed to wait for the aligner command \"%s\": %s", cmd.command.c_str(),
                                            strerror(errno)));
        }
    }
    ExchangeSignalGuard::setChild(0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    // The log is read here, before RemoveOnExit removes it when the function is left. With
    // showMessages there is no log, and the message carries no tail.
    const std::string tail = log.path.empty() ? std::string() : lastLine(log.path);
    const std::string said = tail.empty() ? std::string() : ": " + tail;
    if (WIFSIGNALED(status))
        throw RuntimeError(format_error("The aligner command \"%s\" was killed by signal %d%s", cmd.command.c_str(),
                                        WTERMSIG(status), said.c_str()));
    // -1 stands for a status that is neither a normal exit nor a signal.
    throw RuntimeError(format_error("The aligner command \"%s\" exited with status %d%s", cmd.command.c_str(),
                                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, said.c_str()));
}
