/*
 * A line reader over a FILE. The constructor opens the file or throws. next builds each line one
 * byte at a time, enforcing the NUL, length and final-newline rules, and counts lines. failLine
 * and fail put who, what, path and that count into each message. close gives up the handle before
 * the destructor can.
 */
#include "base/table_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/input_error.h"

TableFile::TableFile(std::string who, std::string what, std::string path)
    : who_(std::move(who)), what_(std::move(what)), path_(std::move(path))
{
    // errno is cleared so that a stale value is never reported. ENOENT stands in if fopen failed
    // without setting it.
    errno = 0;
    f_ = std::fopen(path_.c_str(), "r");
    if (f_ == nullptr)
        throw InputError(format_error("%scannot open %s file %s, %s", prefix().c_str(), what_.c_str(), path_.c_str(),
                                      std::strerror(errno != 0 ? errno : ENOENT)));
}

std::string TableFile::prefix() const { return who_.empty() ? std::string() : who_ + ": "; }

TableFile::~TableFile()
{
    if (f_ != nullptr) std::fclose(f_);
}

bool TableFile::next(std::string& line)
{
    line.clear();
    int c = 0;
    // getc_unlocked skips per-byte stream locking, so a TableFile is read from one thread at a
    // time.
    while ((c = getc_unlocked(f_)) != EOF && c != '\n') {
        if (c == '\0') {
            // The counter is raised before failLine so that the message names the 1-based line
            // still being read, not the previous one.
            ++lineNo_;
            failLine("a NUL byte (not a text table)");
        }
        if (line.size() >= kMaxLine) {
            ++lineNo_;
            failLine("a line longer than " + std::to_string(kMaxLine) + " bytes");
        }
        line.push_back(char(c));
    }
    if (c == EOF) {
        if (std::ferror(f_)) {
            const int e = errno != 0 ? errno : EIO;
            throw InputError(format_error("%scannot read %s file %s, %s", prefix().c_str(), what_.c_str(),
                                          path_.c_str(), std::strerror(e)));
        }
        // EOF with nothing read is the normal end. EOF after some bytes means the last line had no
        // newline.
        if (line.empty()) return false;
        ++lineNo_;
        failLine("no line end after the last line (the file is cut short)");
    }
    ++lineNo_;
    // Only one '\r' directly before the newline is removed; any others stay in the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void TableFile::failLine(const std::string& why) const
{
    throw InputError(format_error("%s%s in %s file %s line %zu", prefix().c_str(), why.c_str(), what_.c_str(),
                                  path_.c_str(), lineNo_));
}

void TableFile::fail(const std::string& why) const
{
    throw InputError(format_error("%s%s in %s file %s", prefix().c_str(), why.c_str(), what_.c_str(), path_.c_str()));
}

void TableFile::close()
{
    // f_ is cleared before fclose, so the destructor never closes the stream a second time, even
    // when this close throws.
    FILE* f = f_;
    f_ = nullptr;
    if (f != nullptr && std::fclose(f) != 0)
        throw RuntimeError(format_error("Failed to close file %s: %s", path_.c_str(), std::strerror(errno)));
}
