// Helpers of the interval file readers (IntervalList::load and friends are
// declared in readdata/interval/interval.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IOHandle;

namespace intervalio {

// Reads whole lines of any length from a stream.
class LineReader {
public:
    explicit LineReader(IOHandle* in) : in_(in) {}
    // Lines longer than this are refused (a binary file named by mistake).
    static constexpr size_t kMaxLine = size_t(64) << 20;

    // 1 a line was read (its terminator and a trailing '\r' removed), 0 the
    // end of the data, -1 a read error or an over-long line.
    int next();
    // Text of the failure behind the last -1.
    const char* errorText() const;
    char* line() { return buf_.data(); }
    size_t size() const { return len_; }
    int lineNumber() const { return lineNo_; }

private:
    IOHandle* in_;
    std::string buf_;
    size_t len_ = 0;
    int lineNo_ = 0;
    bool tooLong_ = false;
};

// Cuts a line in place into blank-separated fields (tab or runs of spaces;
// an empty field ends the scan).  Returns the number of fields.
size_t splitBlankFields(char* line, char** fields, size_t maxFields);
// Cuts a line in place at every tab (empty fields count).  Returns the
// number of fields; at most maxFields are stored, the rest counted.
size_t splitTabFields(char* line, char** fields, size_t maxFields);
// A whole-field unsigned decimal number; false on anything else.
bool parseDecimal(const char* text, uint32_t& value);

} // namespace intervalio
