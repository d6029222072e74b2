// The text of a message being wrapped into another, without the "Error: "
// that the outer message adds again.
#pragma once

#include <cstring>

inline const char* withoutErrorPrefix(const char* message)
{
    return std::strncmp(message, "Error: ", 7) == 0 ? message + 7 : message;
}
