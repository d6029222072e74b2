#include "base/timer.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, Timer> timers;
};

Registry& registry()
{
    // Never destroyed: stages may still be stopped by threads or static
    // destructors that outlive the registry's normal destruction.
    static Registry* r = new Registry;
    return *r;
}

uint64_t toUs(const struct timeval& tv) { return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec); }

uint64_t nowUs()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return toUs(tv);
}

std::atomic<uint64_t> gUserBase{0};
std::atomic<uint64_t> gSysBase{0};
std::atomic<uint64_t> gRealBase{0};

void resetOverallUnlocked()
{
    gUserBase = 0;
    gSysBase = 0;
    gRealBase = nowUs();
}

// The real column of the overall line measures the whole run.
struct OverallInit {
    OverallInit() { Timer::resetOverall(); }
} gOverallInit;

uint64_t diff(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }

// The end of the last stage this thread stopped.
thread_local Timer::Sample tLastStop;

// How long after a stage's end its reading still serves as the next one's
// start (microseconds of wall-clock time).
constexpr uint64_t kReuseUs = 5;

} // namespace

void Timer::Sample::take()
{
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        user = toUs(ru.ru_utime);
        sys = toUs(ru.ru_stime);
    } else {
        user = sys = 0;
    }
    real = nowUs();
}

void Timer::Sample::takeStart()
{
    const uint64_t now = nowUs();
    const Sample& last = tLastStop;
    if (last.real != 0 && now >= last.real && now - last.real <= kReuseUs) {
        user = last.user;
        sys = last.sys;
        real = now;
        return;
    }
    take();
}

Timer* Timer::get(const char* name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.timers.try_emplace(std::string(name)).first;
    return &it->second;
}

void Timer::erase(const char* name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.timers.erase(std::string(name));
}

void Timer::stop(const Sample& start)
{
    Sample end;
    end.take();
    tLastStop = end;
    user_.fetch_add(diff(end.user, start.user), std::memory_order_relaxed);
    sys_.fetch_add(diff(end.sys, start.sys), std::memory_order_relaxed);
    real_.fetch_add(diff(end.real, start.real), std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_relaxed);
}

void Timer::reset()
{
    user_.store(0, std::memory_order_relaxed);
    sys_.store(0, std::memory_order_relaxed);
    real_.store(0, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
}

std::string Timer::formatLine(const std::string& name, uint64_t calls, uint64_t user, uint64_t sys, uint64_t real)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s: %lu calls %lu.%03lu user %lu.%03lu sys %lu.%03lu real\n", name.c_str(),
                  (unsigned long)calls, (unsigned long)(user / 1000000), (unsigned long)(user % 1000000 / 1000),
                  (unsigned long)(sys / 1000000), (unsigned long)(sys % 1000000 / 1000),
                  (unsigned long)(real / 1000000), (unsigned long)(real % 1000000 / 1000));
    return buf;
}

void Timer::print(std::ostream& os, const std::string& name, const Timer& t)
{
    uint64_t calls = t.calls();
    if (calls == 0) return;
    os << formatLine(name, calls, t.userUs(), t.sysUs(), t.realUs());
}

void Timer::printOverall(std::ostream& os)
{
    uint64_t mem = 0, user = 0, sys = 0, real = 0;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        mem = uint64_t(ru.ru_maxrss) * 1024u;
        user = diff(toUs(ru.ru_utime), gUserBase.load());
        sys = diff(toUs(ru.ru_stime), gSysBase.load());
    }
    uint64_t now = nowUs();
    if (now != 0) real = diff(now, gRealBase.load());
    char buf[1024];
    std::snprintf(buf, sizeof buf, "overall: %lu mem %lu.%03lu user %lu.%03lu sys %lu.%03lu real\n", (unsigned long)mem,
                  (unsigned long)(user / 1000000), (unsigned long)(user % 1000000 / 1000),
                  (unsigned long)(sys / 1000000), (unsigned long)(sys % 1000000 / 1000),
                  (unsigned long)(real / 1000000), (unsigned long)(real % 1000000 / 1000));
    os << buf;
}

void Timer::resetOverall() { resetOverallUnlocked(); }

void Timer::report(std::ostream& os, bool reset)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [name, t] : r.timers) {
        print(os, name, t);
        if (reset) t.reset();
    }
    printOverall(os);
    if (reset) resetOverallUnlocked();
}

void Timer::dump(bool reset, const char* label)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [name, t] : r.timers) {
        uint64_t calls = t.calls();
        if (calls != 0) {
            std::string line = formatLine(name, calls, t.userUs(), t.sysUs(), t.realUs());
            if (label) line = std::string(label) + "\t" + line;
            std::fputs(line.c_str(), stderr);
        }
        if (reset) t.reset();
    }
}
