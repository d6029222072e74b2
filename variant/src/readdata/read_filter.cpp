#include "readdata/read_filter.h"

ReadFilterRegistry& readFilterRegistry()
{
    static ReadFilterRegistry registry;
    return registry;
}

void registerReadFilter(const char* name, ReadFilterBuilder* builder)
{
    readFilterRegistry()[name] = builder;
}
