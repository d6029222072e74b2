#include "readdata/read_filter.h"

#include <cstdio>

namespace {
thread_local bool tlsCountsRead = true;
}

bool ReadFilter::countsRead() { return tlsCountsRead; }
void ReadFilter::setCountsRead(bool counted) { tlsCountsRead = counted; }

ReadFilterRegistry& readFilterRegistry()
{
    static ReadFilterRegistry registry;
    return registry;
}

void registerReadFilter(const char* name, ReadFilterBuilder* builder) { readFilterRegistry()[name] = builder; }

std::string outOfRangeText(uint32_t lo, uint32_t hi)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "out of range [%u, %u]", lo, hi);
    return buf;
}

void printReadFilterHelp(int argc, char** argv)
{
    const ReadFilterRegistry& registry = readFilterRegistry();
    if (argc <= 1) {
        std::fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& e : registry)
            if (e.second != nullptr && e.second->isPublic()) std::fprintf(stderr, "  %s\n", e.first.c_str());
        std::fprintf(stderr, "\nFor specific read filter help information, type\n");
        std::fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i) {
        auto it = registry.find(argv[i]);
        if (it != registry.end() && it->second != nullptr)
            it->second->usage(argv[i]);
        else
            std::fprintf(stderr, "Unknown ReadFilter %s\n", argv[i]);
    }
}
