/*
 * Keeps a process-wide table of help topics, each mapped to a callback that takes argc and argv,
 * and registers the built-in topics through a global object built during static initialisation.
 * Algo help either lists the registry's listed algos or prints the usage of each algo named in
 * argv[1..]. The readme helpers look up an algo's spec for the README section that documents it.
 */
#include "algo/frame/help.h"

#include <cstdio>

#include "algo/frame/algo.h"
#include "base/error.h"
#include "readdata/bam/cram_format.h"
#include "readdata/read_filter.h"
#include "readdata/read_flag_filter.h"

HelpRegistry& helpRegistry()
{
    // As a function-local static, the table is built on first use, so topics registered from other
    // files' static constructors never find it uninitialised.
    static HelpRegistry registry;
    return registry;
}

// Registering a topic again replaces its earlier callback.
void registerHelpTopic(const char* topic, HelpCallback callback) { helpRegistry()[topic] = callback; }

std::vector<std::string> listHelpTopics(bool all)
{
    std::vector<std::string> names;
    for (const auto& e : helpRegistry())
        if (all || e.first.empty() || e.first[0] != '_') names.push_back(e.first);
    return names;
}

int printAlgoHelp(int argc, char** argv)
{
    // With no arguments nothing is printed and the call succeeds.
    if (argc <= 0) return 0;
    if (argc == 1) {
        std::fprintf(stderr, "\nAvailable algos:\n");
        for (const auto& e : algoRegistry())
            if (e.second->listed()) std::fprintf(stderr, "  %s\n", e.first.c_str());
        std::fprintf(stderr, "\nFor specific algo help information, type\n");
        std::fprintf(stderr, "  driver --help algo algo_name\n");
        return 0;
    }
    int status = 0;
    // An unknown name is reported without stopping the loop; the remaining names still print, and
    // the status becomes 1.
    for (int i = 1; i < argc; ++i) {
        auto it = algoRegistry().find(argv[i]);
        if (it == algoRegistry().end()) {
            print_error("Unknown algo %s; driver --help algo lists the algos", argv[i]);
            status = 1;
            continue;
        }
        it->second->printUsage(argv[i]);
    }
    return status;
}

const char* readmeSectionOf(const std::string& name)
{
    const auto it = algoRegistry().find(name);
    if (it == algoRegistry().end()) return nullptr;
    const AlgoSpec* spec = it->second->spec();
    // Null when the algo is unknown, has no spec, or its spec has no section.
    return spec != nullptr ? spec->readme : nullptr;
}

void printReadmePointer(FILE* out, const std::string& name)
{
    // Nothing is printed when no README section is known.
    if (const char* section = readmeSectionOf(name))
        std::fprintf(out, "\nAll options: README.md, section \"%s\".\n", section);
}

namespace {
int printCramReadOptions(int, char**)
{
    cramFormat().printOptionsHelp(false);
    return 0;
}
int printCramWriteOptions(int, char**)
{
    cramFormat().printOptionsHelp(true);
    return 0;
}

struct RegisterAlgoTopic {
    // The global below runs this during static initialisation, so the built-in topics are in the
    // table before any help is requested.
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
