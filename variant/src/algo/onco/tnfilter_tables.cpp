/*
 * Loads the contamination table and the tumor segmentation table into memory. Both readers first
 * take the whole file as lines through readLines. They then parse the tab-separated fields row by
 * row. Any bad row raises an InputError through badLine, naming the file and the 1-based line
 * number.
 */
#include "algo/onco/tnfilter_tables.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "base/text_util.h"

namespace {

// Every line of the file without its line end; an unreadable file is an
// InputError in the words of `who`.
std::vector<std::string> readLines(const std::string& who, const char* what, const std::string& path)
{
    // errno is cleared so that a failed fopen which leaves errno at zero is reported as ENOENT
    // rather than with a stale code.
    errno = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!f)
        throw InputError(format_error("%s: cannot open %s file %s, %s", who.c_str(), what, path.c_str(),
                                      std::strerror(errno != 0 ? errno : ENOENT)));
    std::vector<std::string> lines;
    std::string line;
    char buf[4096];
    bool open = false;
    // fgets stops at 4095 characters, so a longer line arrives in several pieces. The pieces are
    // joined in line until the newline shows up.
    while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
        line += buf;
        open = true;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            // Windows line ends lose their carriage return as well.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            line.clear();
            open = false;
        }
    }
    // fgets also returns null on a read error; ferror tells that case apart from a normal end of
    // file.
    if (std::ferror(f.get()))
        throw InputError(format_error("%s: cannot read %s file %s, %s", who.c_str(), what, path.c_str(),
                                      std::strerror(errno != 0 ? errno : EIO)));
    // A last line without a newline is still kept.
    if (open) lines.push_back(line);
    return lines;
}

[[noreturn]] void badLine(const std::string& who, const char* what, const std::string& path, size_t n,
                          const std::string& why)
{
    throw InputError(format_error("%s: %s in %s file %s line %zu", who.c_str(), why.c_str(), what, path.c_str(), n));
}

} // namespace

std::map<std::string, double> readContaminationTable(const std::string& path)
{
    const std::string who = "ContaminationTNFilter";
    const std::vector<std::string> lines = readLines(who, "contamination", path);
    // A file with no lines at all is refused, not even a header is present.
    if (lines.empty())
        throw InputError(format_error("%s: Empty input contamination file %s", who.c_str(), path.c_str()));
    std::map<std::string, double> out;
    // Index 0 is the header row and is skipped. i + 1 is the 1-based line number used in messages.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const std::vector<std::string> f = splitString(lines[i], '\t');
        // Only the first two columns are used, but a row needs at least three.
        if (f.size() < 3) badLine(who, "contamination", path, i + 1, "incomplete line");
        double v = 0;
        // A contamination is a fraction: anything else is no estimate.
        if (parseDouble(f[1].c_str(), v) != 0 || !(v >= 0 && v <= 1))
            badLine(who, "contamination", path, i + 1, "contamination \"" + f[1] + "\" is no fraction");
        // emplace leaves an existing key alone, so the first row of a repeated sample wins.
        out.emplace(f[0], v);
    }
    return out;
}

std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample)
{
    const std::string who = "GermlineTNFilter";
    const std::vector<std::string> lines = readLines(who, "segmentation table", path);
    std::vector<TumorSegment> out;
    // At least one '#' line is required. A table of data rows alone is refused at the end as
    // empty.
    bool metadata = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (!l.empty() && l[0] == '#') {
            metadata = true;
            const size_t s = l.find("SAMPLE=");
            // Everything after "SAMPLE=" up to the end of the line must equal the tumor name
            // exactly, including any trailing spaces.
            if (s != std::string::npos && l.substr(s + 7) != tumorSample)
                throw InputError(
                    format_error("%s: sample name in segmentation table file %s does not match tumor sample name %s",
                                 who.c_str(), path.c_str(), tumorSample.c_str()));
            continue;
        }
        // Blank lines and the column header row are skipped; rfind with position 0 acts as a
        // starts-with test.
        if (l.empty() || l.rfind("contig\t", 0) == 0) continue;
        const std::vector<std::string> f = splitString(l, '\t');
        if (f.size() < 4) badLine(who, "segmentation table", path, i + 1, "incomplete line");
        uint32_t start = 0, end = 0;
        double maf = 0;
        // Positions in the file are 1-based, so a start of 0 is refused.
        if (parseUInt(f[1].c_str(), start) != 0 || start == 0)
            badLine(who, "segmentation table", path, i + 1, "start \"" + f[1] + "\" is no position");
        // end equal to start is allowed, which gives a single-base segment.
        if (parseUInt(f[2].c_str(), end) != 0 || end < start)
            badLine(who, "segmentation table", path, i + 1,
                    "end \"" + f[2] + "\" is no position at or after the start");
        if (parseDouble(f[3].c_str(), maf) != 0 || !(maf >= 0 && maf <= 1))
            badLine(who, "segmentation table", path, i + 1, "minor allele fraction \"" + f[3] + "\" is no fraction");
        // The segment is converted to 0-based half-open form. For example, "chr1 100 200" becomes
        // [99, 200), which covers 101 bases.
        out.push_back(TumorSegment{f[0], start - 1, end, maf});
    }
    if (!metadata) throw InputError(format_error("%s: Empty segmentation table file %s", who.c_str(), path.c_str()));
    return out;
}
