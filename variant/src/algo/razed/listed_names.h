// The read-name lists of Razed's dup_read_name option, read by the
// registry's "ReadNameFilter" (text files of names, one per line, and LMDB
// name sets for paths ending in ".db") as one exclude filter: a read the
// filter drops is listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

class FAHandle;
class Read;
class ReadFilter;
class ReadHeader;
struct thread_coop;

class ListedNames {
public:
    ListedNames();
    ~ListedNames();
    ListedNames(const ListedNames&) = delete;
    ListedNames& operator=(const ListedNames&) = delete;

    // The filter options: "read_name_file=" + paths joined by '|' +
    // ",exclude=true".
    static std::string filterOptions(const std::vector<std::string>& paths);
    // Builds and initialises the filter; false when the registry has no
    // "ReadNameFilter" (after "Unknown ReadFilter ReadNameFilter" on standard
    // error) or a list cannot be read.
    bool load(const std::vector<std::string>& paths, const ReadHeader& header, FAHandle* reference, thread_coop* pool);
    // A copy for one worker (sharing the lists), or null before load.
    ReadFilter* clone() const;
    // Whether the filter names the read (the filter itself, or a clone).
    static bool listed(ReadFilter* filter, const Read* read);

private:
    std::unique_ptr<ReadFilter> filter;
};
