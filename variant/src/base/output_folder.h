// The reason an output cannot be opened, told by its folder.
#pragma once

#include <string>

// Why output `path` could not be opened with errno `err`, as the driver's
// check of the output folders tells it: "folder D is missing (No such file
// or directory)", "folder D is not writable (...)", "D is no folder (...)",
// else the system's text of err.
std::string outputOpenFailure(const std::string& path, int err);
