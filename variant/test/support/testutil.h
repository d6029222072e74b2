// Small helpers shared by the tests: a private temporary directory, running
// shell commands (the standard tools we check our files with) and reading
// files whole.
#pragma once

#include <string>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at scope exit.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "rv_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
    // Writes text to a file of the directory; returns its path.
    std::string write(const std::string& name, const std::string& text) const;

    std::string path;
};

// Runs cmd through the shell; its exit status (-1 when it could not run or
// did not exit), standard output in *out when given.
int run(const std::string& cmd, std::string* out = nullptr);
// Standard output of cmd; a non-zero exit fails the current test.
std::string output(const std::string& cmd);
// Whether a program is on the PATH.
bool haveTool(const char* name);
bool fileExists(const std::string& path);
// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

} // namespace testutil
