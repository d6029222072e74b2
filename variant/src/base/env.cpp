#include "base/env.h"

#include <cstdlib>
#include <string>

const char* envSetting(const char* name, const char* oldName)
{
    const std::string prefixed = std::string("RAVELITH_") + name;
    if (const char* v = std::getenv(prefixed.c_str())) return v;
    return oldName != nullptr ? std::getenv(oldName) : nullptr;
}
