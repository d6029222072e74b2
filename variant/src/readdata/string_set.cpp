/*
 * Fills string sets from name-list files and implements the in-memory set. addFile reads a file
 * line by line through IOHandle, rejects over-long lines and lines holding a NUL byte, trims white
 * space and passes each line to the virtual add, so every subclass gets the same file handling.
 * StringHashSet copies each string into malloc'd blocks that it owns and frees in its destructor.
 * It indexes the copies by pointer in an unordered_set that hashes and compares by content, so
 * contains finds a string by its text.
 */
#include "readdata/string_set.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "readdata/io/io_handle.h"

namespace {
constexpr size_t kLineBuffer = 65536;
}

bool StringSetBase::addFile(const char* path, std::string* error)
{
    auto refuse = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    errno = 0;
    std::unique_ptr<IOHandle> in(IOHandle::open(path, "r"));
    // An open that fails without setting errno is reported with ENOENT's text.
    if (in == nullptr) return refuse(std::strerror(errno != 0 ? errno : ENOENT));
    std::vector<char> buf(kLineBuffer);
    size_t lineNo = 0;
    for (;;) {
        // One byte less than the buffer is asked for, which leaves room for the terminator written
        // at end below.
        const ssize_t n = in->read_until(buf.data(), kLineBuffer - 1, '\n');
        if (n < 0) {
            const char* why = in->strerror();
            return refuse(std::string("read error after line ") + std::to_string(lineNo) + ": " +
                          (why != nullptr ? why : "unknown error"));
        }
        if (n == 0) break;
        ++lineNo;
        // A whole buffer without its line feed: no name is that long (a
        // binary file, or an endless one such as /dev/zero).
        if (size_t(n) == kLineBuffer - 1 && buf[size_t(n) - 1] != '\n')
            return refuse("line " + std::to_string(lineNo) + " is longer than " + std::to_string(kLineBuffer - 2) +
                          " bytes");
        if (std::memchr(buf.data(), '\0', size_t(n)) != nullptr)
            return refuse("line " + std::to_string(lineNo) + " holds a NUL byte (not a list of names)");
        // The '#' test comes before trimming, so an indented '#' line is added as a name.
        if (buf[0] == '#') continue;
        char* begin = buf.data();
        char* end = begin + n;
        while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
        while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
        *end = 0;
        add(begin);
    }
    in->close();
    return true;
}

// ---------------------------------------------------------------------------

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

StringHashSet::StringHashSet() : index(1) { index.max_load_factor(1.0f); }

StringHashSet::~StringHashSet()
{
    for (char* b : blocks) std::free(b);
}

bool StringHashSet::contains(const char* s) const { return index.find(s != nullptr ? s : "") != index.end(); }

bool StringHashSet::add(const char* s)
{
    if (s == nullptr) s = "";
    const size_t n = std::strlen(s);
    char* copy;
    if (n + 1 > size_t(blockSize)) {
        // Longer than a block: a block of its own, leaving the current one
        // to the strings that follow.
        copy = static_cast<char*>(std::malloc(n + 1));
        if (copy == nullptr) throw std::bad_alloc();
        blocks.push_back(copy);
    } else {
        // A string that does not fit the rest of the current block starts a new block; the unused
        // tail of the old one stays empty.
        if (block == nullptr || size_t(blockSize) < size_t(used) + n + 1) {
            block = static_cast<char*>(std::malloc(size_t(blockSize)));
            if (block == nullptr) throw std::bad_alloc();
            blocks.push_back(block);
            used = 0;
        }
        copy = block + used;
        used += int32_t(n + 1);
    }
    std::memcpy(copy, s, n + 1);
    // For a duplicate the insert changes nothing, but its copy still takes space in the block;
    // true is returned because the string is in the set.
    index.insert(copy);
    return true;
}
