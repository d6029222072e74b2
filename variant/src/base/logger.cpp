#include "base/logger.h"

#include <sys/time.h>

#include <ctime>

namespace {

class StdioLoggerEngine : public Logger::Engine {
public:
    explicit StdioLoggerEngine(FILE* f) : file(f) {}
    ~StdioLoggerEngine() override { std::fflush(file); }
    void write(int lvl, const char* msg, const char* tag) override
    {
        Logger::writeLine(file, lvl, msg, tag);
    }

    FILE* file;
    int level = Logger::Info;
};

StdioLoggerEngine* processEngine()
{
    // Shared by every logger and never destroyed: loggers live until exit.
    static StdioLoggerEngine* engine = [] {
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
    if (localtime_r(&secs, &tmv)) std::strftime(when, sizeof when, "%F/%T", &tmv);
    std::fprintf(out, "%s.%06d %s %s:%s\n", when, int(tv.tv_usec), tag, levelName(lvl), msg);
}

Logger::Logger(const char* t) : tag(t)
{
    if (t) {
        StdioLoggerEngine* e = processEngine();
        engine = e;
        level = e->level;
        return;
    }
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    writeLine(stderr, Error, "Initial logger with NULL tag.", "INIT");
    std::fflush(stderr);
}

void Logger::vlog(int lvl, const char* fmt, va_list ap) const
{
    if (!enabled(lvl)) return;
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    engine->write(lvl, buf, tag);
}
