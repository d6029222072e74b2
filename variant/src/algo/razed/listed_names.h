// The read-name lists of Razed's dup_read_name option: text files of names
// (one per line) and LMDB name sets (paths ending in ".db").  Filled once at
// init, then asked from every worker at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readdata/string_set.h"

class ListedNames {
public:
    // Opens every list; false when one cannot be opened.
    bool load(const std::vector<std::string>& paths);
    bool contains(const char* name) const;

private:
    std::unique_ptr<StringSetBase> text;                 // all text lists together
    std::vector<std::unique_ptr<StringSetBase>> databases;
};
