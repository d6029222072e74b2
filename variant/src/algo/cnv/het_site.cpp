/*
 * Reads and writes the tab-separated pileup of heterozygous sites. readTumorPileup pulls lines
 * through a line reader and splits each one on tabs. It parses the first four fields into a
 * HetSite with a 0-based position, then checks contig grouping and position order against the
 * previous site. writeHetSites prints sites back with 1-based positions. parseDecimal parses every
 * numeric field, so only plain digits are accepted, with no sign or spaces.
 */
#include "algo/cnv/het_site.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "base/error.h"
#include "base/input_error.h"
#include "readdata/interval/interval_input.h"
#include "readdata/io/io_handle.h"

const char* const kHetSiteHeader = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";

namespace {

// A whole decimal number in [lo, hi]; false for anything else.
bool parseDecimal(const std::string& text, uint64_t lo, uint64_t hi, uint64_t& out)
{
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Overflow is tested before multiplying. With hi = 4294967295 and v = 429496729, digit 5
        // passes because (hi − 5)/10 = 429496729, and it yields hi itself; digit 6 fails.
        if (v > (hi - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v < lo) return false;
    out = v;
    return true;
}

} // namespace

std::vector<HetSite> readTumorPileup(const std::string& path)
{
    // errno is cleared so that a failed open reports its own cause. ENOENT is reported when the
    // open leaves errno at zero.
    errno = 0;
    std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
    if (!in)
        throw InputError(format_error("Failed to open tumor pileup file. %s: %s", path.c_str(),
                                      std::strerror(errno != 0 ? errno : ENOENT)));
    std::vector<HetSite> sites;
    // A contig enters finished when the next site's contig differs. For chr1, chr2, chr1, the
    // second switch finds chr1 already there and throws.
    std::set<std::string> finished; // contigs whose run has ended
    std::string line;
    size_t lineNo = 0;
    auto bad = [&](const std::string& why) {
        return InputError(
            format_error("Ill-formed tumor pileup file. %s line %zu: %s", path.c_str(), lineNo, why.c_str()));
    };
    // Lines are bounded (a binary file named by mistake ends here).
    intervalio::LineReader reader(in.get());
    for (;;) {
        const int rc = reader.next();
        // A negative code is a read error and zero is end of file.
        if (rc < 0)
            throw InputError(
                format_error("Failed to read file %s after line %zu: %s", path.c_str(), lineNo, reader.errorText()));
        if (rc == 0) break;
        line.assign(reader.line(), reader.size());
        ++lineNo;
        if (line.find('\0') != std::string::npos) throw bad("a NUL byte (not a text file)");
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t from = 0;
        // Splitting keeps empty fields, so two adjacent tabs yield "". A blank line yields one
        // empty field, which then fails the four-field check.
        for (;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // A header line is skipped wherever it appears, before the field count is checked.
        if (fields[0] == "CONTIG") continue; // a header line
        if (fields.size() < 4) throw bad("fewer than four tab-separated fields");
        HetSite s;
        s.contig = fields[0];
        if (s.contig.empty()) throw bad("empty contig name");
        uint64_t v = 0;
        if (!parseDecimal(fields[1], 1, UINT32_MAX, v))
            throw bad("position \"" + fields[1] + "\" is not a decimal number from 1 to 4294967295");
        // For example, position "1" is stored as 0.
        s.position = static_cast<uint32_t>(v - 1);
        if (!parseDecimal(fields[2], 0, INT32_MAX, v))
            throw bad("REF_COUNT \"" + fields[2] + "\" is not a decimal count");
        s.refCount = static_cast<int32_t>(v);
        if (!parseDecimal(fields[3], 0, INT32_MAX, v))
            throw bad("ALT_COUNT \"" + fields[3] + "\" is not a decimal count");
        s.altCount = static_cast<int32_t>(v);
        if (!sites.empty()) {
            const HetSite& last = sites.back();
            if (last.contig != s.contig) {
                finished.insert(last.contig);
                if (finished.count(s.contig) != 0)
                    throw bad("the sites of contig " + s.contig + " are not together in one run");
            } else if (s.position <= last.position) {
                throw bad("position " + fields[1] + " does not follow the previous site's");
            }
        }
        sites.push_back(std::move(s));
    }
    return sites;
}

// Stops at the first failing write, which can leave part of the output in f.
bool writeHetSites(FILE* f, const std::vector<HetSite>& sites, bool withHeader)
{
    if (withHeader && std::fputs(kHetSiteHeader, f) < 0) return false;
    for (const HetSite& s : sites)
        if (std::fprintf(f, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount) < 0)
            return false;
    return true;
}
