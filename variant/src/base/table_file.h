// A small tab-separated text table named by an option (a model's priors, a
// contamination or segmentation table, a caller's statistics), read line by
// line with every line bounded: a device, a binary file or a file cut short
// ends the run with a message naming the file and the line instead of
// filling memory, spinning, or being taken as a shorter table.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class TableFile {
public:
    // No line of a table comes near this; a longer one is no table.
    static constexpr size_t kMaxLine = size_t(1) << 20;

    // Opens path for reading.  Throws InputError
    // "<who>: cannot open <what> file <path>, <system text>" (every message
    // starts with "<who>: ", or with nothing when who is empty).
    TableFile(std::string who, std::string what, std::string path);
    ~TableFile();
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;

    // The next line without its line end; a "\r\n" line end counts as "\n",
    // so a table saved with CRLF line ends reads as the same table.  False at
    // the end of the file.  Throws InputError for a line longer than
    // kMaxLine, a NUL byte, a read error, and a last line without a line end
    // (every writer of these tables ends its lines; a missing one means the
    // file was cut, possibly inside a number).
    bool next(std::string& line);
    // 1-based number of the line last returned.
    size_t lineNumber() const { return lineNo_; }

    // Throws InputError "<who>: <why> in <what> file <path> line <n>" for the
    // line last returned.
    [[noreturn]] void failLine(const std::string& why) const;
    // Throws InputError "<who>: <why> in <what> file <path>".
    [[noreturn]] void fail(const std::string& why) const;

    // Closes the file; a failure to close is a RuntimeError.
    void close();

    const std::string& path() const { return path_; }

private:
    std::string prefix() const;

    std::string who_, what_, path_;
    FILE* f_ = nullptr;
    size_t lineNo_ = 0;
};
