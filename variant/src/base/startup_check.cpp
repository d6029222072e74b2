/*
 * A name-keyed map, filled by StartupCheck constructors during static initialization, which
 * runStartupChecks walks in key order.
 */
#include "base/startup_check.h"

#include <map>
#include <string>

namespace {

std::map<std::string, StartupCheck::Function>& checks()
{
    // A function-local static, so it exists before any other translation unit's static
    // StartupCheck registers into it.
    static std::map<std::string, StartupCheck::Function> registry;
    return registry;
}

} // namespace

StartupCheck::StartupCheck(const char* name, Function fn) { checks()[name] = fn; }

void runStartupChecks()
{
    for (const auto& [name, fn] : checks()) fn();
}
