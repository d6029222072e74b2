// Sets of strings: the read-name lists of the read-name filter and the
// duplicate-name lists of duplicate marking.
//
// StringSetBase is the interface; StringHashSet keeps its strings in memory,
// StringMdbSet (lmdb_string_set.h) in an LMDB database file.  Once filled, a
// set may be asked contains() from any number of threads at once; adding is
// done by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

class StringSetBase {
public:
    StringSetBase() = default;
    StringSetBase(const StringSetBase&) = delete;
    StringSetBase& operator=(const StringSetBase&) = delete;
    virtual ~StringSetBase() = default;

    virtual bool contains(const char* s) const = 0;
    // Number of distinct strings.
    virtual size_t size() const = 0;
    // True when the string is in the set afterwards.
    virtual bool add(const char* s) = 0;
    // Adds every line of a text file (local path or URL), trimmed of white
    // space at both ends; lines beginning with '#' are comments.  False when
    // the file cannot be opened (errno tells why for local files) or read,
    // or is no list of names: a line of 64 KiB or more, or a NUL byte.  Then
    // *error (when given) says why: the system's error text when the file
    // does not open, else a text starting "line " or "read error"; the
    // names before it stay in the set.
    virtual bool addFile(const char* path, std::string* error = nullptr);
};

// In-memory set: strings are copied into 1 MiB blocks and indexed by
// pointer, so a large list costs one allocation per block, not per name.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    ~StringHashSet() override;

    bool contains(const char* s) const override;
    size_t size() const override { return index.size(); }
    bool add(const char* s) override;

    static constexpr int32_t kBlockSize = 1 << 20;

private:
    struct Hash {
        size_t operator()(const char* s) const
        {
            uint64_t h = 0;
            for (const signed char* p = reinterpret_cast<const signed char*>(s); *p != 0; ++p)
                h = h * 131 + uint64_t(int64_t(*p));
            return size_t(h);
        }
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };

    int32_t blockSize = kBlockSize;
    char* block = nullptr; // current block
    int32_t used = 0;      // bytes used in it
    std::deque<char*> blocks;
    std::unordered_set<const char*, Hash, Equal> index;
};
