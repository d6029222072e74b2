/*
 * Keeps a map from help topic to callback, filled by a static object in this unit before main
 * runs, and prints algo help from the algo registry. listHelpTopics reads the map in key order.
 * printAlgoHelp either lists the algos that are marked listed or asks each named algo to print its
 * own usage.
 */
#include "algo/help.h"

#include <cstdio>

#include "algo/algo.h"
#include "readdata/cram_format.h"
#include "readdata/read_filter.h"
#include "readdata/read_flag_filter.h"

HelpRegistry& helpRegistry()
{
    static HelpRegistry registry;
    return registry;
}

void registerHelpTopic(const char* topic, HelpCallback callback) { helpRegistry()[topic] = callback; }

std::vector<std::string> listHelpTopics(bool all)
{
    std::vector<std::string> names;
    // An empty topic name is always listed; only a leading '_' hides one.
    for (const auto& e : helpRegistry())
        if (all || e.first.empty() || e.first[0] != '_') names.push_back(e.first);
    return names;
}

void printAlgoHelp(int argc, char** argv)
{
    if (argc <= 0) return;
    if (argc == 1) {
        std::fprintf(stderr, "\nAvailable algos:\n");
        for (const auto& e : algoRegistry())
            if (e.second->listed()) std::fprintf(stderr, "  %s\n", e.first.c_str());
        std::fprintf(stderr, "\nFor specific algo help information, type\n");
        std::fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    // argv[0] is the topic itself, so names start at index 1.
    for (int i = 1; i < argc; ++i) {
        auto it = algoRegistry().find(argv[i]);
        if (it == algoRegistry().end()) {
            std::fprintf(stderr, "Unknown algo %s\n", argv[i]);
            continue;
        }
        it->second->printUsage(argv[i]);
    }
}

namespace {
void printCramReadOptions(int, char**) { cramFormat().printOptionsHelp(false); }
void printCramWriteOptions(int, char**) { cramFormat().printOptionsHelp(true); }

// Its constructor runs during static initialization of this unit and registers five topics.
struct RegisterAlgoTopic {
    RegisterAlgoTopic()
    {
        registerHelpTopic("cram_read_options", printCramReadOptions);
        registerHelpTopic("cram_write_options", printCramWriteOptions);
        registerHelpTopic("algo", printAlgoHelp);
        registerHelpTopic("read_filter", printReadFilterHelp);
        registerHelpTopic("read_flag_bits", printReadFlagBits);
    }
} registerAlgoTopic;
} // namespace
