#include "base/dynamic_library.h"

#include <dlfcn.h>

#include "base/error.h"

DynamicLibrary::DynamicLibrary(const char* soname, const char* package) : soname_(soname), package_(package)
{
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw RuntimeError(format_error("Cannot load %s (Debian package %s): %s", soname, package,
                                        why != nullptr ? why : "unknown reason"));
    }
}

void* DynamicLibrary::symbol(const char* name) const
{
    dlerror();
    void* at = dlsym(handle_, name);
    if (at == nullptr) {
        const char* why = dlerror();
        throw RuntimeError(format_error("%s (Debian package %s) has no symbol %s: %s", soname_, package_, name,
                                        why != nullptr ? why : "null address"));
    }
    return at;
}

void* DynamicLibrary::variable(const char* name) const
{
    // A copy in the program comes first in the global scope; a library opened
    // here alone is not in that scope.
    void* copy = dlsym(RTLD_DEFAULT, name);
    return copy != nullptr ? copy : symbol(name);
}
