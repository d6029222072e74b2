/*
 * Turns fatal signals into a register dump and backtrace on standard error, and uncaught
 * exceptions into either a one-line report or a call to a registered handler. It also offers small
 * probes of the operating system, processor, wall clock and resident memory. The signal path
 * writes only through write() via writeAll and formats hex digits by hand, with no printf or
 * allocation. crashHandler restores the default action, so the process still dies of its signal.
 * terminateHandler reads the handler pointer stored by setUncaughtExceptionHandler atomically.
 * formatCpuDescription takes the processor query as a function pointer, so describeCpu can pass
 * the real instruction or none.
 */
#include "base/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/error.h"

namespace {

// Only calls that are safe inside a signal handler are used below.
void writeAll(const char* s, size_t n)
{
    // Loops because write() may take fewer bytes than asked for. A zero or failed write simply
    // ends the output, since a handler has no better recourse.
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= size_t(w);
    }
}

void writeStr(const char* s) { writeAll(s, std::strlen(s)); }

// " %-6s %016lx\n"
void writeRegister(const char* name, unsigned long value)
{
    // A line is a space, the name padded to 6 columns, a space, 16 hex digits and a newline. That
    // is 25 bytes for the names used here; "rflags" exactly fills the name column.
    char line[32];
    size_t n = 0;
    line[n++] = ' ';
    size_t len = std::strlen(name);
    for (size_t i = 0; i < 6; ++i) line[n++] = i < len ? name[i] : ' ';
    for (size_t i = 6; i < len; ++i) line[n++] = name[i];
    line[n++] = ' ';
    static const char hex[] = "0123456789abcdef";
    // Sixteen nibbles from the top down give fixed-width lowercase hex. For example, 0x1f prints
    // as 000000000000001f.
    for (int shift = 60; shift >= 0; shift -= 4) line[n++] = hex[(value >> shift) & 0xf];
    line[n++] = '\n';
    writeAll(line, n);
}

void writeRegisters(const ucontext_t* uc)
{
    if (!uc) return;
#if defined(__x86_64__)
    // On x86-64 the general registers come from uc_mcontext.gregs, indexed by the REG_* constants;
    // the flags register is stored under REG_EFL. On other architectures only the "Registers:"
    // heading is written.
    static const struct {
        const char* name;
        int reg;
    } regs[] = {{"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},   {"rbx", REG_RBX}, {"rsp", REG_RSP},
                {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI},   {"r8", REG_R8},   {"r9", REG_R9},
                {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},   {"r13", REG_R13}, {"r14", REG_R14},
                {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL}};
    for (const auto& r : regs) writeRegister(r.name, (unsigned long)uc->uc_mcontext.gregs[r.reg]);
#elif defined(__aarch64__)
    // AArch64 keeps x0..x30 in regs[], with sp, pc and pstate as separate fields.
    static const char* const names[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
                                        "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
                                        "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
    for (int i = 0; i < 31; ++i) writeRegister(names[i], uc->uc_mcontext.regs[i]);
    writeRegister("sp", uc->uc_mcontext.sp);
    writeRegister("pc", uc->uc_mcontext.pc);
    writeRegister("pstate", uc->uc_mcontext.pstate);
#endif
}

void crashHandler(int sig, siginfo_t* info, void* context)
{
    writeStr("Registers:\n");
    writeRegisters(static_cast<const ucontext_t*>(context));
    // Captures up to 256 return addresses. backtrace_symbols_fd writes the symbol lines straight
    // to the descriptor instead of returning an allocated array.
    void* frames[256];
    int n = backtrace(frames, 256);
    if (n > 0) {
        writeStr("Backtrace:\n");
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }
    // SA_RESETHAND already restored the default on entry. Setting SIG_DFL again makes sure the
    // repeated fault or the re-raised signal ends the process instead of coming back here.
    signal(sig, SIG_DFL);
    // A fault repeats when the instruction runs again; a signal that was
    // sent (kill, raise) would not, so it is raised again here.
    if (!info || info->si_code <= 0) raise(sig);
}

std::string demangle(const char* name)
{
    // A leading '*' is dropped before demangling. If demangling fails, the name is returned as it
    // stands.
    if (!name) return "";
    if (*name == '*') ++name;
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && d) {
        std::string s(d);
        std::free(d);
        return s;
    }
    std::free(d);
    return name;
}

// Read on whichever thread terminates. It is atomic, so setUncaughtExceptionHandler may run
// concurrently with a terminating thread.
std::atomic<void (*)(const char*)> uncaughtHandler{nullptr};

[[noreturn]] void terminateHandler()
{
    // std::terminate reached without an active exception has nothing to report, so it aborts at
    // once.
    std::exception_ptr current = std::current_exception();
    if (!current) std::abort();
    // With a handler set, the exception is rethrown only to classify it. Standard exceptions get
    // exceptionText; anything else gets "Unexpected error:" with its demangled type. abort()
    // follows in case the handler returns.
    if (void (*handler)(const char*) = uncaughtHandler.load()) {
        std::string text;
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text = exceptionText(e);
        } catch (...) {
            const std::type_info* t = abi::__cxa_current_exception_type();
            text = "Unexpected error: " + demangle(t ? t->name() : nullptr);
        }
        handler(text.c_str());
        std::abort();
    }
    // The default report gives the dynamic type's demangled name and what(). A system_error with
    // an empty what() falls back to its error code's message, and a non-standard exception leaves
    // the message empty.
    std::string type, message;
    try {
        std::rethrow_exception(current);
    } catch (const std::system_error& e) {
        message = e.what();
        if (message.empty()) message = e.code().message();
        type = demangle(typeid(e).name());
    } catch (const std::exception& e) {
        message = e.what();
        type = demangle(typeid(e).name());
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        type = demangle(t ? t->name() : nullptr);
    }
    std::fprintf(stderr, "Uncaught exception \"%s\": %s\n", type.c_str(), message.c_str());
    std::fflush(stderr);
    std::abort();
}

#if defined(__x86_64__) || defined(__i386__)
// Fills regs in the order EAX, EBX, ECX, EDX, matching CpuidFn.
void realCpuid(unsigned leaf, unsigned subleaf, unsigned regs[4])
{
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}
#endif

} // namespace

void setUncaughtExceptionHandler(void (*handler)(const char* message)) { uncaughtHandler.store(handler); }

void installCrashHandlers()
{
    // Loads what the backtrace needs now rather than inside a handler.
    void* probe[1];
    backtrace(probe, 0);
    backtrace(probe, 1);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crashHandler;
    // SA_SIGINFO passes siginfo (for si_code) and the ucontext (for the registers). The empty mask
    // leaves other signals deliverable while the handler runs.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV}) sigaction(sig, &sa, nullptr);

    // An uncaught exception on any thread reaches std::terminate, which now runs terminateHandler.
    std::set_terminate(terminateHandler);
}

namespace crash_detail {

void formatCpuDescription(char* buf, size_t cap, const char* sysname, const char* release, CpuidFn cpuid)
{
    // With cap 0, buf is not touched. Otherwise buf holds a terminated string from here on, even
    // if nothing is added.
    if (cap == 0) return;
    buf[0] = '\0';
    size_t used = 0;
    // snprintf returns the length it wanted, so used is clamped to cap-1, the terminator's index.
    // For example, with cap 16, used 10 and a 12-character line, 5 characters are written and used
    // becomes 15. Later lines then write only a terminator.
    auto add = [&](const char* fmt, auto... args) {
        if (used >= cap) return;
        int n = std::snprintf(buf + used, cap - used, fmt, args...);
        if (n > 0) used = std::min(cap - 1, used + size_t(n));
    };
    if (sysname && release) add("os version: %s %s\n", sysname, release);
    if (!cpuid) return;
    unsigned r[4];
    // Leaf 0 returns the highest basic leaf in EAX and the vendor text in EBX, EDX, ECX in that
    // order, hence the memcpy order.
    cpuid(0, 0, r);
    unsigned maxBasic = r[0];
    char vendor[13];
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    vendor[12] = '\0';
    add("cpu vendor: %s\n", vendor);
    // Leaves 1 and 7 are queried only when leaf 0 reports them. Leaf 1 gives the signature in EAX
    // and feature bits in EDX and ECX; leaf 7, subleaf 0, gives more feature bits in EBX and ECX.
    if (maxBasic != 0) {
        cpuid(1, 0, r);
        add(" signature: %08x\n", r[0]);
        add("  features: %08x %08x\n", r[3], r[2]);
        if (maxBasic >= 7) {
            cpuid(7, 0, r);
            add("  extended: %08x %08x\n", r[1], r[2]);
        }
    }
    // Leaf 0x80000000 reports the highest extended leaf. The brand text needs leaves 0x80000002 to
    // 0x80000004, 16 bytes each.
    cpuid(0x80000000u, 0, r);
    unsigned maxExt = r[0];
    if (maxExt > 0x80000000u) {
        cpuid(0x80000001u, 0, r);
        add("  amd bits: %08x %08x\n", r[3], r[2]);
    }
    // The brand line is a 12-character prefix, up to 48 characters and a newline, 61 in all. It is
    // added only when that plus the terminator fits.
    if (maxExt >= 0x80000004u && cap - used > 61) {
        char brand[49];
        for (unsigned i = 0; i < 3; ++i) {
            cpuid(0x80000002u + i, 0, r);
            std::memcpy(brand + 16 * i, r, 16);
        }
        brand[48] = '\0';
        add("     brand: %s\n", brand);
    }
}

} // namespace crash_detail

const char* describeCpu()
{
    // Filled once and then returned as is. filled is a plain bool with no lock, so the first call
    // has to come before other threads call it.
    static char buf[1024];
    static bool filled = false;
    if (!filled) {
        struct utsname u;
        bool haveOs = uname(&u) == 0;
#if defined(__x86_64__) || defined(__i386__)
        crash_detail::CpuidFn fn = realCpuid;
#else
        crash_detail::CpuidFn fn = nullptr;
#endif
        crash_detail::formatCpuDescription(buf, sizeof buf, haveOs ? u.sysname : nullptr, haveOs ? u.release : nullptr,
                                           fn);
        filled = true;
    }
    return buf;
}

double wallTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // For example, 12 s and 250000 µs give 12.25.
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

int64_t peakRss()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // On Linux getrusage reports ru_maxrss in kilobytes, hence the factor 1024.
    return int64_t(ru.ru_maxrss) * 1024;
}

int64_t currentRss()
{
    // statm gives sizes in pages: total size first, then the resident set. For example, 1000
    // resident pages times 4096 bytes is 4096000 bytes. Any failure yields 0.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long size = 0, resident = 0;
    int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    return int64_t(resident) * int64_t(sysconf(_SC_PAGESIZE));
}
