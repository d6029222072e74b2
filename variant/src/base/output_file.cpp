#include "base/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/output_folder.h"

namespace {

// Index files that live beside the file they describe.
const char* const kSideExts[] = {".tbi", ".idx", ".bai", ".crai", ".csi"};

const char* const kRemoteSchemes[] = {"s3://", "oss://", "http://", "https://"};

// The files of the run a signal removes, as a signal handler may read them:
// a list that only grows (its nodes are never freed, so a handler never
// reads freed memory).  The temporary file of an output is live from its
// creation until it is renamed into place or removed (streamed outputs,
// devices and pipes, are never on it); the run's own files (piece files,
// intermediate files) and its private folder stay live to the end.
struct Temporary {
    Temporary* next = nullptr;
    std::atomic<bool> live{true};
    bool folder = false;
    char path[1]; // allocated to the length of the name
};
std::atomic<Temporary*> temporaries{nullptr};

Temporary* newTemporary(const char* path, bool folder)
{
    const size_t n = std::strlen(path);
    void* mem = ::operator new(sizeof(Temporary) + n);
    auto* t = new (mem) Temporary();
    t->folder = folder;
    std::memcpy(t->path, path, n + 1);
    return t;
}

// Puts t on the list: neither allocates nor takes a lock.
void linkTemporary(Temporary* t)
{
    t->next = temporaries.load();
    while (!temporaries.compare_exchange_weak(t->next, t)) {}
}

Temporary* rememberTemporary(const std::string& written, bool folder = false)
{
    Temporary* t = newTemporary(written.c_str(), folder);
    linkTemporary(t);
    return t;
}

// The signal that stops the run's other threads for the clean-up of a
// signal (0 when no real-time signal was free).
std::atomic<int> stopSignal{0};

// Holds the signals of the clean-up in the calling thread (see
// makeFileRemovedOnSignal).  While it is held, the thread neither takes a
// lock nor allocates: another thread may be stopped holding one, and the
// clean-up waits for this thread.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
        if (const int sig = stopSignal.load()) sigaddset(&held, sig);
        ::pthread_sigmask(SIG_BLOCK, &held, &old_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// mkstemps (folder: mkdtemp) on templ, the new file on the signal's list
// before a signal may come, its descriptor in *fd; null with errno set when
// it cannot be made.
Temporary* makeTemporary(char* templ, int suffixLength, bool folder, int* fd)
{
    // Made in the list's own copy of the name, so nothing is allocated while
    // the signals are held.
    Temporary* t = newTemporary(templ, folder);
    bool made = false;
    {
        const SignalsHeld held;
        if (folder)
            made = ::mkdtemp(t->path) != nullptr;
        else
            made = (*fd = ::mkstemps(t->path, suffixLength)) >= 0;
        if (made) linkTemporary(t);
    }
    if (!made) {
        const int err = errno;
        t->~Temporary();
        ::operator delete(t);
        errno = err;
        return nullptr;
    }
    std::memcpy(templ, t->path, std::strlen(t->path));
    return t;
}

struct Staged {
    std::string path;    // the destination (a link's target when it names a regular file)
    std::string written; // the temporary file, or the destination itself when streamed
    bool streamed = false;
    bool complete = false;
    bool done = false;              // committed or discarded
    Temporary* temporary = nullptr; // null when streamed
};

std::mutex stagedMutex;
bool deferred = false;

// Never destroyed: a failing thread may reach it while the process exits.
std::vector<Staged>& staged()
{
    static auto* list = new std::vector<Staged>();
    return *list;
}

Staged* findWritten(const std::string& written)
{
    for (Staged& s : staged())
        if (!s.done && s.written == written) return &s;
    return nullptr;
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::string who(const std::string& name) { return name.empty() ? std::string() : name + ": "; }

void forget(const Staged& s)
{
    if (s.temporary != nullptr) s.temporary->live.store(false);
}

void removeWritten(const Staged& s)
{
    forget(s);
    if (s.streamed) return;
    ::unlink(s.written.c_str());
    for (const char* ext : kSideExts) ::unlink((s.written + ext).c_str());
}

// Renames the temporary file and its side files into place; errno on failure.
int renameIntoPlace(const Staged& s)
{
    if (s.streamed) return 0;
    constexpr size_t n = std::size(kSideExts);
    bool own[n] = {};
    bool indexed = false;
    for (size_t i = 0; i < n; ++i) {
        const std::string side = s.written + kSideExts[i];
        if (!exists(side)) continue;
        if (::rename(side.c_str(), (s.path + kSideExts[i]).c_str()) != 0) return errno;
        own[i] = indexed = true;
    }
    if (::rename(s.written.c_str(), s.path.c_str()) != 0) return errno;
    forget(s);
    // An index of another kind left by an earlier file of this name would
    // describe data that is gone (and readers may prefer it).
    if (indexed)
        for (size_t i = 0; i < n; ++i) {
            const std::string side = s.path + kSideExts[i];
            struct stat st;
            if (!own[i] && ::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(side.c_str());
        }
    return 0;
}

mode_t defaultMode()
{
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// Throws the RuntimeError text with errno left at err (openOutputFile
// reports it as fopen would).
[[noreturn]] void failStage(const std::string& text, int err)
{
    RuntimeError e(text);
    errno = err;
    throw e;
}

} // namespace

bool isRemotePath(const std::string& path)
{
    for (const char* scheme : kRemoteSchemes)
        if (path.compare(0, std::strlen(scheme), scheme) == 0) return true;
    return false;
}

std::string stageOutput(const std::string& path, OutputStreaming streaming, const std::string& name)
{
    if (path.empty())
        failStage(format_error("%sFailed to open file %s: %s", who(name).c_str(), "", std::strerror(ENOENT)), ENOENT);
    if (isRemotePath(path)) return path;
    std::string target = path;
    mode_t mode = defaultMode();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // The file behind the link takes the data; the link stays.
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
        if (S_ISDIR(st.st_mode))
            failStage(
                format_error("%sFailed to open file %s: %s", who(name).c_str(), path.c_str(), std::strerror(EISDIR)),
                EISDIR);
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            if (streaming == OutputStreaming::Refused)
                failStage(format_error("%sOutput file %s is not a regular file; this output cannot be "
                                       "streamed to a device or pipe",
                                       who(name).c_str(), path.c_str()),
                          ESPIPE);
            std::lock_guard<std::mutex> lock(stagedMutex);
            staged().push_back(Staged{path, path, true, false, false, nullptr});
            return path;
        }
        if (S_ISREG(st.st_mode)) {
            if (::access(target.c_str(), W_OK) != 0) {
                const int err = errno;
                failStage(
                    format_error("%sFailed to open file %s: %s", who(name).c_str(), path.c_str(), std::strerror(err)),
                    err);
            }
            mode = st.st_mode & 07777;
        }
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string templ = dir + ".XXXXXX." + base;
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = -1;
    Temporary* temporary = makeTemporary(buf.data(), int(base.size() + 1), false, &fd);
    if (temporary == nullptr) {
        const int err = errno;
        failStage(format_error("%sFailed to open file %s: %s", who(name).c_str(), path.c_str(),
                               outputOpenFailure(target, err).c_str()),
                  err);
    }
    (void)::fchmod(fd, mode);
    ::close(fd);
    std::string written(buf.data());
    std::lock_guard<std::mutex> lock(stagedMutex);
    staged().push_back(Staged{target, written, false, false, false, temporary});
    return written;
}

void completeOutput(const std::string& written, const std::string& name)
{
    std::lock_guard<std::mutex> lock(stagedMutex);
    Staged* s = findWritten(written);
    if (s == nullptr) return;
    s->complete = true;
    if (deferred) return;
    s->done = true;
    if (const int err = renameIntoPlace(*s)) {
        removeWritten(*s);
        throw RuntimeError(format_error("%sFailed to write output file %s: %s", who(name).c_str(), s->path.c_str(),
                                        std::strerror(err)));
    }
}

void discardOutput(const std::string& written)
{
    std::lock_guard<std::mutex> lock(stagedMutex);
    Staged* s = findWritten(written);
    if (s == nullptr) return;
    s->done = true;
    removeWritten(*s);
}

std::string writtenNameOf(const std::string& path)
{
    std::lock_guard<std::mutex> lock(stagedMutex);
    for (const Staged& s : staged())
        if (!s.done && s.path == path) return s.written;
    return "";
}

void commitOutputNow(const std::string& path)
{
    std::lock_guard<std::mutex> lock(stagedMutex);
    for (Staged& s : staged()) {
        if (s.done || s.path != path || !s.complete) continue;
        s.done = true;
        if (const int err = renameIntoPlace(s)) {
            removeWritten(s);
            throw RuntimeError(format_error("Failed to write output file %s: %s", s.path.c_str(), std::strerror(err)));
        }
        return;
    }
}

void deferOutputCommits()
{
    std::lock_guard<std::mutex> lock(stagedMutex);
    deferred = true;
}

void commitOutputs()
{
    std::lock_guard<std::mutex> lock(stagedMutex);
    for (Staged& s : staged()) {
        if (s.done) continue;
        s.done = true;
        if (!s.complete) {
            removeWritten(s);
            continue;
        }
        if (const int err = renameIntoPlace(s)) {
            removeWritten(s);
            throw RuntimeError(format_error("Failed to write output file %s: %s", s.path.c_str(), std::strerror(err)));
        }
    }
}

void discardOutputs()
{
    std::unique_lock<std::mutex> lock(stagedMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (Staged& s : staged()) {
        if (s.done) continue;
        s.done = true;
        removeWritten(s);
    }
}

namespace {

// One entry of the getdents64 system call.
struct DirEntry64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Removes the folder `name` (in the folder open as `parent`) with everything
// in it, through system calls only: a signal handler may call it.  Entries
// are read again until none is left, as removing them while reading may skip
// some.
// A descriptor held in reserve from the moment the run's private folder is
// made: a run that fails for want of descriptors (or while its other threads
// hold them all) gives it up to open the folder it must empty.
std::atomic<int> spareDescriptor{-1};

void reserveDescriptor()
{
    if (spareDescriptor.load() >= 0) return;
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int none = -1;
    if (fd >= 0 && !spareDescriptor.compare_exchange_strong(none, fd)) ::close(fd);
}

void removeTreeAt(int parent, const char* name, int depth)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        const int spare = spareDescriptor.exchange(-1);
        if (spare >= 0) {
            ::close(spare);
            fd = ::openat(parent, name, flags);
        }
    }
    if (fd < 0) {
        // An empty folder goes without being read.
        ::unlinkat(parent, name, AT_REMOVEDIR);
        return;
    }
    alignas(8) char buf[4096];
    for (int pass = 0; pass < 64; ++pass) {
        if (::lseek(fd, 0, SEEK_SET) != 0) break;
        bool any = false;
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* d = reinterpret_cast<const DirEntry64*>(buf + at);
                at += d->reclen;
                const char* e = d->name;
                if (e[0] == '.' && (e[1] == '\0' || (e[1] == '.' && e[2] == '\0'))) continue;
                any = true;
                if (::unlinkat(fd, e, 0) != 0 && (errno == EISDIR || errno == EPERM) && depth < 8)
                    removeTreeAt(fd, e, depth + 1);
            }
        }
        if (!any) break;
    }
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The threads stopSignal was sent to: each marks its slot once it has
// stopped.
constexpr int kMaxStopped = 4096;
std::atomic<pid_t> stoppedTids[kMaxStopped];
std::atomic<bool> stoppedAck[kMaxStopped];
std::atomic<int> stoppedCount{0};
// Set by the first signal that ends the run.
std::atomic<bool> ending{false};

pid_t currentThread() { return pid_t(::syscall(SYS_gettid)); }

// Handler of stopSignal (every signal held): the thread makes, writes or
// reopens no file any more; it waits for the end of the process.
void stayStopped(int)
{
    const pid_t self = currentThread();
    const int n = stoppedCount.load();
    for (int i = 0; i < n; ++i)
        if (stoppedTids[i].load() == self) stoppedAck[i].store(true);
    for (;;) ::pause();
}

bool stopSent(pid_t tid)
{
    const int n = stoppedCount.load();
    for (int i = 0; i < n; ++i)
        if (stoppedTids[i].load() == tid) return true;
    return false;
}

// Sends stopSignal to every thread of the process but the caller and waits
// until each has stopped or is gone.  A worker could otherwise make a piece
// file, or reopen one just removed, after the clean-up.  Threads started
// meanwhile are found by reading the thread list again.  A thread that holds
// the signal (SignalsHeld) is waited for; one that never takes it (it holds
// every signal) only for about two seconds.
void stopOtherThreads()
{
    const int sig = stopSignal.load();
    if (sig == 0) return;
    const pid_t pid = ::getpid();
    const pid_t self = currentThread();
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int round = 0; round < 64; ++round) {
        const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        bool sent = false;
        alignas(8) char buf[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* d = reinterpret_cast<const DirEntry64*>(buf + at);
                at += d->reclen;
                pid_t tid = 0;
                for (const char* c = d->name; *c != '\0' && tid >= 0; ++c)
                    tid = *c >= '0' && *c <= '9' ? tid * 10 + (*c - '0') : -1;
                const int slot = stoppedCount.load();
                if (tid <= 0 || tid == self || stopSent(tid) || slot >= kMaxStopped) continue;
                stoppedTids[slot].store(tid);
                stoppedAck[slot].store(false);
                stoppedCount.store(slot + 1);
                if (::syscall(SYS_tgkill, pid, tid, sig) == 0)
                    sent = true;
                else
                    stoppedAck[slot].store(true); // gone already
            }
        }
        ::close(fd);
        if (!sent) return;
        for (;;) {
            bool all = true;
            const int n = stoppedCount.load();
            for (int i = 0; i < n && all; ++i)
                if (!stoppedAck[i].load() && ::syscall(SYS_tgkill, pid, stoppedTids[i].load(), 0) == 0) all = false;
            if (all) break;
            struct timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > 2) return;
            ::sched_yield();
        }
    }
}

// Only calls a signal handler may make.  Stops the run's other threads,
// removes every temporary file of the run still in progress and every file
// of the run's own (with the side files written beside them), then the run's
// private folder.
void stopAndRemoveRunFiles()
{
    stopOtherThreads();
    for (Temporary* t = temporaries.load(); t != nullptr; t = t->next) {
        if (!t->live.load() || t->folder) continue;
        ::unlink(t->path);
        char side[4096];
        size_t n = 0;
        while (t->path[n] != '\0' && n + 8 < sizeof side) {
            side[n] = t->path[n];
            ++n;
        }
        if (t->path[n] != '\0') continue;
        for (const char* ext : kSideExts) {
            size_t k = 0;
            for (; ext[k] != '\0'; ++k) side[n + k] = ext[k];
            side[n + k] = '\0';
            ::unlink(side);
        }
    }
    for (Temporary* t = temporaries.load(); t != nullptr; t = t->next)
        if (t->live.load() && t->folder) removeTreeAt(AT_FDCWD, t->path, 0);
}

// Signal handler: the run's files removed, then the process ends by the
// signal as if it were not caught.
void removeTemporariesOnSignal(int sig)
{
    // A second signal while the first is cleaning up: this thread is stopped
    // like the others, and the first signal ends the run.
    if (ending.exchange(true))
        for (;;) ::pause();
    const int saved = errno;
    stopAndRemoveRunFiles();
    errno = saved;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

void removeOnSignal(const std::string& path)
{
    if (!path.empty()) rememberTemporary(path);
}

void removeFolderOnSignal(const std::string& dir)
{
    if (!dir.empty()) rememberTemporary(dir, true);
}

void removeFolderTree(const char* dir)
{
    if (dir != nullptr && dir[0] != '\0') removeTreeAt(AT_FDCWD, dir, 0);
}

bool stopThreadsAndRemoveRunFiles()
{
    if (ending.exchange(true)) return false;
    // No signal interrupts this thread from here: the run ends by its
    // failure.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    stopAndRemoveRunFiles();
    return true;
}

void removeOutputsOnSignals()
{
    // A real-time signal nothing else handles stops the other threads.
    for (int sig = SIGRTMIN + 4; sig <= SIGRTMAX && stopSignal.load() == 0; ++sig) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = stayStopped;
        sigfillset(&sa.sa_mask);
        if (::sigaction(sig, &sa, nullptr) == 0) stopSignal.store(sig);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        // A signal the run was started to ignore (nohup) stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = removeTemporariesOnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
}

int makeFileRemovedOnSignal(char* templ, int suffixLength)
{
    int fd = -1;
    return makeTemporary(templ, suffixLength, false, &fd) == nullptr ? -1 : fd;
}

bool makeFolderRemovedOnSignal(char* templ)
{
    reserveDescriptor();
    int fd = -1;
    return makeTemporary(templ, 0, true, &fd) != nullptr;
}

namespace {

std::mutex openFilesMutex;

// The written name of each stream from openOutputFile.
std::map<FILE*, std::string>& openFiles()
{
    static auto* files = new std::map<FILE*, std::string>();
    return *files;
}

} // namespace

FILE* openOutputFile(const std::string& path, const char* mode, OutputStreaming streaming)
{
    if (mode[0] == 'a') {
        // More for an output of this run not yet in place; else the file
        // itself.
        const std::string written = writtenNameOf(path);
        FILE* f = std::fopen((written.empty() ? path : written).c_str(), mode);
        if (f != nullptr && !written.empty()) {
            std::lock_guard<std::mutex> lock(openFilesMutex);
            openFiles()[f] = written;
        }
        return f;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    std::string written;
    try {
        written = stageOutput(path, streaming, "");
    } catch (const Exception&) {
        return nullptr; // errno tells why
    }
    FILE* f = std::fopen(written.c_str(), mode);
    if (f == nullptr) {
        const int err = errno;
        discardOutput(written);
        errno = err;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(openFilesMutex);
    openFiles()[f] = written;
    return f;
}

int closeOutputFile(FILE* file)
{
    if (file == nullptr) {
        errno = EBADF;
        return EOF;
    }
    std::string written;
    {
        std::lock_guard<std::mutex> lock(openFilesMutex);
        auto it = openFiles().find(file);
        if (it != openFiles().end()) {
            written = it->second;
            openFiles().erase(it);
        }
    }
    const bool failed = std::ferror(file) != 0;
    const int rc = std::fclose(file);
    const int err = failed ? EIO : errno;
    if (written.empty()) return rc;
    if (failed || rc != 0) {
        discardOutput(written);
        errno = err;
        return EOF;
    }
    try {
        completeOutput(written, "");
    } catch (const Exception&) {
        errno = EIO;
        return EOF;
    }
    return 0;
}

void discardOutputFile(FILE* file)
{
    if (file == nullptr) return;
    std::string written;
    {
        std::lock_guard<std::mutex> lock(openFilesMutex);
        auto it = openFiles().find(file);
        if (it != openFiles().end()) {
            written = it->second;
            openFiles().erase(it);
        }
    }
    std::fclose(file);
    if (!written.empty()) discardOutput(written);
}

OutputFile::OutputFile(const std::string& path, OutputStreaming streaming, const std::string& who)
    : path_(path), written_(stageOutput(path, streaming, who)), who_(who)
{}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), written_(std::move(other.written_)), who_(std::move(other.who_)),
      file_(std::exchange(other.file_, nullptr))
{
    other.written_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        written_ = std::move(other.written_);
        who_ = std::move(other.who_);
        file_ = std::exchange(other.file_, nullptr);
        other.written_.clear();
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

FILE* OutputFile::open(const char* mode)
{
    if (file_ == nullptr) file_ = std::fopen(written_.c_str(), mode);
    if (file_ == nullptr) {
        const int err = errno;
        discard();
        throw RuntimeError(
            format_error("%sFailed to open file %s: %s", who(who_).c_str(), path_.c_str(), std::strerror(err)));
    }
    return file_;
}

void OutputFile::close()
{
    if (written_.empty()) return;
    if (file_ != nullptr) {
        const bool failed = std::ferror(file_) != 0;
        const int err = failed ? (errno != 0 ? errno : EIO) : 0;
        const int rc = std::fclose(file_);
        const int closeErr = errno;
        file_ = nullptr;
        if (failed || rc != 0) {
            discard();
            throw RuntimeError(format_error("%sFailed to write %s: %s", who(who_).c_str(), path_.c_str(),
                                            std::strerror(failed ? err : closeErr)));
        }
    }
    const std::string written = std::exchange(written_, std::string());
    completeOutput(written, who_);
}

void OutputFile::discard()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!written_.empty()) discardOutput(std::exchange(written_, std::string()));
}
