/*
 * Implements the smaller testutil.h set: a temporary directory removed on destruction, running
 * shell commands for their exit status and standard output, listing test files installed by Debian
 * packages, and reading or writing files whole.
 */
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir(const std::string& tag)
{
    std::string tmpl = "/tmp/" + tag + "_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path = tmpl;
}

TempDir::~TempDir()
{
    if (keep) return;
    std::error_code ec;
    // Errors from removal are swallowed rather than thrown from the destructor.
    std::filesystem::remove_all(path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const
{
    const std::string p = file(name);
    writeFile(p, text);
    return p;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

int run(const std::string& cmd, std::string* out)
{
    // Only standard output is piped back; standard error goes to the test's own.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    if (out != nullptr) *out = std::move(text);
    // A command ended by a signal gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string output(const std::string& cmd)
{
    std::string out;
    // A non-fatal expectation, so the output is returned even after a failure.
    EXPECT_EQ(run(cmd, &out), 0) << cmd;
    return out;
}

std::string capture(const std::string& cmd, int* status)
{
    std::string out;
    const int rc = run(cmd, &out);
    if (status != nullptr) *status = rc;
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t at = 0;
    // "a\n\nb" gives a, "", b; a final newline adds no empty line.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        result.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return result;
}

std::vector<std::string> packageFiles(const std::string& suffix)
{
    std::vector<std::string> out;
    for (const char* pkg : {"htslib-test", "samtools-test", "python-pysam-tests"}) {
        // dpkg -L lists directories too, hence the regular-file check; a package that is not
        // installed yields nothing.
        for (const std::string& f : lines(capture(std::string("dpkg -L ") + pkg + " 2>/dev/null")))
            if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                std::filesystem::is_regular_file(f))
                out.push_back(f);
    }
    return out;
}

bool haveTool(const char* name)
{
    // command -v exits 0 only when the shell finds the name.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool fileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testutil
