/*
 * Tagged loggers share one process engine that writes time-stamped lines to line-buffered standard
 * error. Logger::log checks the level and formats through vlog, which passes the text to the
 * engine and then to writeLine. hideCredentialsOnStderr replaces stdio's stderr with a cookie
 * stream. That stream masks URL credentials and then writes to file descriptor 2.
 */
#include "base/logger.h"
#include "base/text_util.h"
#include <string>
#include <cstring>
#include <cerrno>
#include <unistd.h>

#include <sys/time.h>

#include <ctime>

namespace {

class StdioLoggerEngine : public Logger::Engine {
public:
    explicit StdioLoggerEngine(FILE* f) : file(f) {}
    ~StdioLoggerEngine() override { std::fflush(file); }
    void write(int lvl, const char* msg, const char* tag) override { Logger::writeLine(file, lvl, msg, tag); }

    FILE* file;
    int level = Logger::Info;
};

StdioLoggerEngine* processEngine()
{
    // Shared by every logger and never destroyed: loggers live until exit.
    static StdioLoggerEngine* engine = [] {
        // Line buffering is set before the engine writes anything, as setvbuf requires, so each
        // log line is flushed whole.
        std::setvbuf(stderr, nullptr, _IOLBF, 0);
        return new StdioLoggerEngine(stderr);
    }();
    return engine;
}

} // namespace

const char* Logger::levelName(int lvl)
{
    static const char* const names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    return lvl >= 0 && lvl <= Trace ? names[lvl] : "?????";
}

void Logger::writeLine(FILE* out, int lvl, const char* msg, const char* tag)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tmv;
    char when[80] = "";
    // If localtime_r fails, the time field stays empty.
    if (localtime_r(&secs, &tmv)) std::strftime(when, sizeof when, "%F/%T", &tmv);
    std::fprintf(out, "%s.%06d %s %s:%s\n", when, int(tv.tv_usec), tag, levelName(lvl), msg);
}

Logger::Logger(const char* t) : tag(t)
{
    if (t) {
        StdioLoggerEngine* e = processEngine();
        engine = e;
        // The level is copied once, so a later change to the engine's level does not reach
        // existing loggers.
        level = e->level;
        return;
    }
    // The engine stays null, so enabled() is false and this logger never writes.
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    writeLine(stderr, Error, "Initial logger with NULL tag.", "INIT");
    std::fflush(stderr);
}

void Logger::vlog(int lvl, const char* fmt, va_list ap) const
{
    if (!enabled(lvl)) return;
    char buf[1024];
    // Longer messages are cut to 1023 characters.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    engine->write(lvl, buf, tag);
}

namespace {

ssize_t writeWithoutCredentials(void*, const char* buf, size_t size)
{
    std::string text;
    const char* data = buf;
    size_t left = size;
    // Only text containing "://" can name a URL, so all other text is written unchanged.
    if (memmem(buf, size, "://", 3) != nullptr) {
        text = hideCredentials(std::string(buf, size));
        data = text.data();
        left = text.size();
    }
    // Partial writes are resumed, and writes interrupted by a signal are retried.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += n;
        left -= (size_t)n;
    }
    // The caller's size is reported even when the masked text differs in length, so stdio counts
    // its whole buffer as written.
    return (ssize_t)size;
}

} // namespace

void hideCredentialsOnStderr()
{
    static FILE* filtered = [] {
        cookie_io_functions_t io = {nullptr, writeWithoutCredentials, nullptr, nullptr};
        FILE* f = fopencookie(nullptr, "w", io);
        if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }();
    if (filtered != nullptr && stderr != filtered) {
        // Pending output is flushed through the old stream before the swap; after the first swap,
        // later calls change nothing.
        std::fflush(stderr);
        stderr = filtered;
    }
}
