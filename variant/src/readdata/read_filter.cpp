/*
 * Implements the shared pieces behind read filters: a per-thread flag saying whether the current
 * read is counted, the process-wide registry of filter builders, the text of range messages and
 * the read_filter help topic. Builders add themselves to the registry through registerReadFilter
 * during static initialisation, and lookups such as printReadFilterHelp only read it afterwards.
 * The counted flag is thread_local, so each worker sets and reads its own value without any
 * locking.
 */
#include "readdata/read_filter.h"
#include "base/error.h"

#include <cstdio>

namespace {
// Starts true on every thread, so code that never touches the flag sees every read as counted.
thread_local bool tlsCountsRead = true;
}

bool ReadFilter::countsRead() { return tlsCountsRead; }
void ReadFilter::setCountsRead(bool counted) { tlsCountsRead = counted; }

ReadFilterRegistry& readFilterRegistry()
{
    // A function-local static is built on first use, so builders registering from other files'
    // static initialisers find the map ready whatever the initialisation order.
    static ReadFilterRegistry registry;
    return registry;
}

// operator[] inserts or overwrites, so a second builder under the same name replaces the first
// one.
void registerReadFilter(const char* name, ReadFilterBuilder* builder) { readFilterRegistry()[name] = builder; }

std::string outOfRangeText(uint32_t lo, uint32_t hi)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "out of range [%u, %u]", lo, hi);
    return buf;
}

int printReadFilterHelp(int argc, char** argv)
{
    const ReadFilterRegistry& registry = readFilterRegistry();
    // Only the topic word was given, so list the filters instead of showing a usage.
    if (argc <= 1) {
        std::fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& e : registry)
            if (e.second != nullptr && e.second->isPublic()) std::fprintf(stderr, "  %s\n", e.first.c_str());
        std::fprintf(stderr, "\nFor specific read filter help information, type\n");
        std::fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return 0;
    }
    int status = 0;
    // Unknown names set the status to 1, but the loop goes on and still prints the usage of every
    // later known name.
    for (int i = 1; i < argc; ++i) {
        auto it = registry.find(argv[i]);
        if (it != registry.end() && it->second != nullptr) {
            it->second->usage(argv[i]);
        } else {
            print_error("Unknown ReadFilter %s; driver --help read_filter lists the filters", argv[i]);
            status = 1;
        }
    }
    return status;
}
