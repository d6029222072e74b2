/*
 * Wraps one exclude ReadFilter built from the registry's "ReadNameFilter" over every listed path.
 * load builds and initialises it once, each worker takes a clone, and listed asks a filter whether
 * it drops a read.
 */
#include "algo/razed/listed_names.h"

#include <cstdio>

#include "readdata/read.h"
#include "readdata/read_filter.h"

ListedNames::ListedNames() = default;
ListedNames::~ListedNames() = default;

std::string ListedNames::filterOptions(const std::vector<std::string>& paths)
{
    std::string joined;
    // Paths {"a.txt", "b.db"} give "read_name_file=a.txt|b.db,exclude=true"; an empty list gives
    // "read_name_file=,exclude=true".
    for (const std::string& p : paths) joined += (joined.empty() ? "" : "|") + p;
    return "read_name_file=" + joined + ",exclude=true";
}

bool ListedNames::load(const std::vector<std::string>& paths, const ReadHeader& header, FAHandle* reference,
                       thread_coop* pool)
{
    auto& registry = readFilterRegistry();
    auto it = registry.find("ReadNameFilter");
    if (it == registry.end() || it->second == nullptr) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", "ReadNameFilter");
        return false;
    }
    // A throwing create counts as an unreadable list: load answers false and no message is
    // printed.
    try {
        filter.reset(it->second->create("ReadNameFilter", filterOptions(paths).c_str()));
    } catch (const std::exception&) {
        return false;
    }
    // A null filter from create, or a failing init, also gives false.
    return filter && filter->init(header, reference, pool);
}

ReadFilter* ListedNames::clone() const { return filter ? filter->clone(nullptr) : nullptr; }

bool ListedNames::listed(ReadFilter* f, const Read* read)
{
    // An exclude filter answers null for a listed read and the read itself
    // otherwise; it never changes the read.
    return f != nullptr && f->filter(const_cast<Read*>(read)) == nullptr;
}
