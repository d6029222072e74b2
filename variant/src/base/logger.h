// Tagged loggers writing time-stamped lines to standard error.
//
// A component owns one global Logger with its tag:
//   static Logger logger("HCAssembler");
//   LOG_INFO(logger, "assembled %d regions", n);
// which writes "2026-01-31/12:00:00.123456 HCAssembler INFO :assembled 3 regions".
// A message above the logger's level (default INFO) is neither formatted nor
// written, and its arguments are not evaluated.
#pragma once

#include <cstdarg>
#include <cstdio>

class Logger {
public:
    static constexpr int Error = 0;
    static constexpr int Warn = 1;
    static constexpr int Info = 2;
    static constexpr int Debug = 3;
    static constexpr int Trace = 4;

    // The sink every logger writes through.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual void write(int level, const char* msg, const char* tag) = 0;
    };

    // With a tag: shares the process engine (standard error).  With a null
    // tag: reports that at once and never writes anything.
    explicit Logger(const char* tag);

    bool enabled(int lvl) const { return engine != nullptr && lvl <= level; }

    // Formats (into a 1024-byte buffer) and writes, when the level allows.
    void log(int lvl, const char* fmt, ...) const __attribute__((format(printf, 3, 4)))
    {
        if (!enabled(lvl)) return;
        va_list ap;
        va_start(ap, fmt);
        vlog(lvl, fmt, ap);
        va_end(ap);
    }
    void vlog(int lvl, const char* fmt, va_list ap) const;

    // The name of a level, five characters wide ("ERROR", "WARN ", ...).
    static const char* levelName(int lvl);
    // Writes one line "time.usec tag LEVEL:msg\n" to a stream (what the
    // process engine does on standard error).
    static void writeLine(FILE* out, int lvl, const char* msg, const char* tag);

    int level = Info;
    Engine* engine = nullptr;
    const char* tag = nullptr;
};

#define LOG_AT(logger, lvl, ...)                                                                                       \
    do {                                                                                                               \
        if ((logger).enabled(lvl)) (logger).log(lvl, __VA_ARGS__);                                                     \
    } while (0)
#define LOG_ERROR(logger, ...) LOG_AT(logger, Logger::Error, __VA_ARGS__)
#define LOG_WARN(logger, ...) LOG_AT(logger, Logger::Warn, __VA_ARGS__)
#define LOG_INFO(logger, ...) LOG_AT(logger, Logger::Info, __VA_ARGS__)
#define LOG_DEBUG(logger, ...) LOG_AT(logger, Logger::Debug, __VA_ARGS__)
#define LOG_TRACE(logger, ...) LOG_AT(logger, Logger::Trace, __VA_ARGS__)

// Routes everything later written to stdio's standard error through a filter
// that shows the credentials of URLs (user information, signed query
// strings) as "***", so that no message naming an input leaks them.  The
// stream stays unbuffered: each printf call still reaches file descriptor 2
// as one write.  Idempotent.
void hideCredentialsOnStderr();
