#include "algo/sv/sv_aligner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
        if (!path.empty()) unlink(path.c_str());
    }
};

} // namespace

std::string mapCommandScript(const std::string& command) { return command + " \"$1\" < \"$2\" > \"$3\""; }

std::string makePrivateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix)
{
    std::string base = dir;
    if (base.empty()) {
        const char* env = getenv("TMPDIR");
        base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string name = base + "/" + stem + "_XXXXXX" + suffix;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), int(suffix.size()));
    if (fd < 0) {
        const int err = errno;
        throw RuntimeError(format_error("Failed to create a temporary file in %s: %s", base.c_str(), strerror(err)));
    }
    // mkstemps makes it 0600 already; a umask cannot widen that, but say so.
    fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    return std::string(buf.data());
}

void runMapCommand(const SVMapCommand& cmd, const std::string& fastq, const std::string& sam,
                   const std::string& tempDir)
{
    if (cmd.command.find_first_not_of(" \t") == std::string::npos)
        throw RuntimeError(format_error("No aligner command given"));
    const std::string script = mapCommandScript(cmd.command);
    RemoveOnExit log;
    if (!cmd.showMessages) log.path = makePrivateTempFile(tempDir, "sv_map", ".log");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell opens FASTQ and SAM itself (the redirections of the script);
    // its standard input is closed to the rest of the run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!log.path.empty()) posix_spawn_file_actions_addopen(&actions, 2, log.path.c_str(), O_WRONLY | O_TRUNC, 0600);
    std::vector<std::string> words{"sh", "-c", script, "sh", cmd.reference, fastq, sam};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw RuntimeError(
            format_error("Failed to start the aligner command \"%s\": %s", cmd.command.c_str(), strerror(rc)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw RuntimeError(format_error("Failed to wait for the aligner command \"%s\": %s", cmd.command.c_str(),
                                            strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string tail = log.path.empty() ? std::string() : lastLine(log.path);
    const std::string said = tail.empty() ? std::string() : ": " + tail;
    if (WIFSIGNALED(status))
        throw RuntimeError(format_error("The aligner command \"%s\" was killed by signal %d%s", cmd.command.c_str(),
                                        WTERMSIG(status), said.c_str()));
    throw RuntimeError(format_error("The aligner command \"%s\" exited with status %d%s", cmd.command.c_str(),
                                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, said.c_str()));
}
