/*
 * Computes and writes duplicate metrics per library, held in a LibraryMetrics whose names and
 * counters share indices. writeRazedMetrics writes either a partial file, with #LIBRARY lines
 * followed by "index counter value" lines, or the final tab-separated report with a library size
 * from estimateLibrarySize. mergePartialMetricsFile reads partial files back and adds their
 * counters into one LibraryMetrics, matching libraries by name, so shards are merged before the
 * report is written. printDupSummary dumps the same counters to stderr.
 */
#include "algo/razed/dup_metrics.h"

#include <boost/math/tools/roots.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "base/error.h"
#include "base/output_file.h"

// Entry i names counter slot i; these exact words are written to partial files and looked up when
// merging, so they must stay unique and in counter order.
const char* const dupCounterNames[kDupCounterCount] = {
    "chimeric_paired",
    "duped",
    "duped_chimeric_paired",
    "duped_paired",
    "duped_unpaired",
    "isize_errors",
    "optical_dup",
    "paired",
    "reads",
    "r_errors",
    "secondary_supplementary",
    "u_errors",
    "unmapped",
    "unpaired",
    "qcfail",
};

// Solves c/x - 1 + exp(-1/x) = 0 by bisection, with c the unique share of non-optical pairs, and
// returns x times those pairs, rounded; 0 means no estimate and -1 a failed bracket. Example: 1000
// pairs, 200 duplicate pairs and no optical ones give c = 0.8, a root near 2.154 and about 2154.
int64_t estimateLibrarySize(int64_t pairs, int64_t duplicatePairs, int64_t opticalDups)
{
    const int64_t uniquePairs = pairs - duplicatePairs;
    const int64_t n = pairs - opticalDups;
    // Returns 0 when duplicate pairs do not exceed optical duplicates, which includes n being zero
    // or negative.
    if (std::max<int64_t>(uniquePairs, 0) >= n) return 0;
    // As many duplicate pairs as pairs (or more): no unique pair to scale
    // from, so no estimate rather than a degenerate bracket.
    if (uniquePairs <= 0) return 0;
    const double c = double(uniquePairs) / double(n);
    auto f = [c](double x) { return c / x - 1 + std::exp(-1 / x); };
    // f(c) = exp(-1/c) is positive and f(-1/ln c) = c - c·ln c - 1 is negative for c in (0,1), so
    // the check only catches rounding at the ends.
    double low = c, high = -1 / std::log(c);
    if (f(low) <= 0 || f(high) >= 0) {
        std::fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", low, high, c);
        return -1;
    }
    std::uintmax_t iterations = std::numeric_limits<std::uintmax_t>::max();
    auto tol = [](double a, double b) { return !(b - a > 1e-10); };
    std::pair<double, double> r = boost::math::tools::bisect(f, low, high, tol, iterations);
    return int64_t(std::rint((r.first + r.second) / 2 * double(n)));
}

void printDupSummary(const LibraryMetrics& m, bool withHistograms, bool printHistogram)
{
    for (size_t l = 0; l < m.counters.size(); ++l) {
        std::fprintf(stderr, "library %s:\n", l < m.names.size() ? m.names[l].c_str() : "");
        const DupCounters& c = m.counters[l];
        for (int i = 0; i < kDupCounterCount; ++i)
            if (c[size_t(i)] != 0) std::fprintf(stderr, "%s %ld\n", dupCounterNames[i], long(c[size_t(i)]));
        // The histogram line needs both the flag and a histogram at that index; maxdup is the bin
        // count, and each bin prints j·binsize + min with its count.
        if (withHistograms && l < m.histograms.size()) {
            const Histogram& h = m.histograms[l];
            std::fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
                         (long long)h.total(), long(h.bins.size()), long(c[kOpticalDup]));
            if (printHistogram) {
                std::fprintf(stderr, "optical duplicates histogram:\n");
                for (size_t j = 0; j < h.bins.size(); ++j)
                    std::fprintf(stderr, "%f %d\n", double(j) * h.binsize + h.min, h.bins[j]);
            }
        }
    }
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f != nullptr) std::fclose(f);
    }
};

FILE* openForWrite(const std::string& path)
{
    FILE* fp = openOutputFile(path);
    if (fp == nullptr) {
        throw RuntimeError(format_error("Failed to open file %s for write, %s", path.c_str(), std::strerror(errno)));
    }
    return fp;
}

void closeWritten(FILE* fp, const std::string& path)
{
    // The error flag is read before closeOutputFile, since the stream is not used after it; EIO
    // stands in when errno is zero.
    const bool bad = std::ferror(fp) != 0;
    const int rc = closeOutputFile(fp);
    if (bad || rc != 0)
        throw RuntimeError(
            named_error("Razed", "Failed to close file %s: %s", path.c_str(), std::strerror(errno != 0 ? errno : EIO)));
}

} // namespace

void writeRazedMetrics(const LibraryMetrics& m, const std::string& path, bool sharded, const std::string& commandLine)
{
    FILE* fp = openForWrite(path);
    errno = 0;
    std::fprintf(fp, "#RavelithCommandLine: %s\n", commandLine.c_str());
    // The data lines give each counter's position l, which the reader maps through the order of
    // the #LIBRARY lines, so names and counters must share indices.
    if (sharded) {
        for (const std::string& n : m.names) std::fprintf(fp, "#LIBRARY %s\n", n.c_str());
        for (size_t l = 0; l < m.counters.size(); ++l)
            for (int i = 0; i < kDupCounterCount; ++i)
                if (m.counters[l][size_t(i)] != 0)
                    std::fprintf(fp, "%zu %s %zu\n", l, dupCounterNames[i], size_t(m.counters[l][size_t(i)]));
        closeWritten(fp, path);
        return;
    }
    // The QCFAIL_READS column appears only when some library has a nonzero qcfail count, and the
    // header and every row must pick the same layout.
    uint32_t qcfail = 0;
    for (const DupCounters& c : m.counters) qcfail += uint32_t(c[kQcfail]);
    if (qcfail == 0)
        std::fprintf(fp, "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                         "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
                         "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n");
    else
        std::fprintf(fp, "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\t"
                         "SECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
                         "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
                         "ESTIMATED_LIBRARY_SIZE\n");
    for (size_t l = 0; l < m.counters.size(); ++l) {
        const DupCounters& c = m.counters[l];
        const std::string name = l < m.names.size() && !m.names[l].empty() ? m.names[l] : "Unknown Library";
        const int64_t pairs = int64_t(c[kPaired] / 2);
        const int64_t dupPairs = int64_t(c[kDupedPaired] / 2);
        const int64_t optical = int64_t(c[kOpticalDup]);
        const uint64_t examined = c[kPaired] + c[kUnpaired];
        // A fraction, not a percentage: 50 duplicated reads out of 400 paired plus 100 unpaired
        // print 0.100000.
        const double pct = examined == 0 ? 0.0 : double(c[kDuped]) / double(examined);
        const int64_t size = estimateLibrarySize(pairs, dupPairs, optical);
        if (qcfail == 0)
            std::fprintf(fp, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", name.c_str(), long(c[kUnpaired]),
                         long(pairs), long(c[kSecondarySupplementary]), long(c[kUnmapped]), long(c[kDupedUnpaired]),
                         long(dupPairs), long(optical), pct, (long long)size);
        else
            std::fprintf(fp, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", name.c_str(), long(c[kUnpaired]),
                         long(pairs), long(c[kQcfail]), long(c[kSecondarySupplementary]), long(c[kUnmapped]),
                         long(c[kDupedUnpaired]), long(dupPairs), long(optical), pct, (long long)size);
        // Only for a single library with a positive size; bin i is (1 -
        // exp(-pairs·i/size))·size/uniquePairs, and a positive size implies uniquePairs is
        // positive.
        if (m.counters.size() == 1 && size > 0) {
            const int64_t uniquePairs = pairs - dupPairs;
            std::fprintf(fp, "\n#HISTOGRAM\nBIN\tVALUE\n");
            for (int i = 1; i <= 100; ++i)
                std::fprintf(fp, "%.1f\t%f\n", double(i),
                             (1 - std::exp(-double(pairs) * i / double(size))) * double(size) / double(uniquePairs));
        }
    }
    closeWritten(fp, path);
}

// Counters are added as lines are read, so a throw leaves m holding the lines before the bad one;
// m may already hold libraries from earlier files.
void mergePartialMetricsFile(LibraryMetrics& m, const std::string& path)
{
    std::unique_ptr<FILE, FileCloser> fp(std::fopen(path.c_str(), "r"));
    if (!fp) throw InvalidArgument(format_error("Razed: cannot open file %s, %s", path.c_str(), std::strerror(errno)));
    // Built from dupCounterNames, so the reader accepts exactly the names the writer prints.
    std::map<std::string, int> counterIndex;
    for (int i = 0; i < kDupCounterCount; ++i) counterIndex[dupCounterNames[i]] = i;
    std::vector<std::string> libraries;
    std::vector<size_t> fileToMerged; // this file's library index -> merged index
    struct LineBuffer {
        char* p = nullptr;
        size_t cap = 0;
        ~LineBuffer() { std::free(p); }
    } buf;
    ssize_t n;
    size_t lineNo = 0;
    // Lines of a partial file are short: anything longer is no such file.
    constexpr ssize_t kMaxLine = 1 << 20;
    while ((n = getline(&buf.p, &buf.cap, fp.get())) >= 0) {
        ++lineNo;
        if (n > kMaxLine || std::memchr(buf.p, '\0', size_t(n)) != nullptr)
            throw InvalidArgument(
                format_error("Razed: file %s is not a partial metrics file (line %s is binary or over 1 MiB)",
                             path.c_str(), std::to_string(lineNo).c_str()));
        const char* line = buf.p;
        std::string text(line, size_t(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The name is everything after the nine characters of "#LIBRARY ", so a bare "#LIBRARY"
        // gives an empty name.
        if (text.compare(0, 8, "#LIBRARY") == 0) {
            // The whole name: library names may hold blanks.
            std::string word = text.size() > 9 ? text.substr(9) : std::string();
            libraries.push_back(word);
            // Libraries are merged by name: every listed library is known,
            // whatever its position in this shard's list.
            size_t k = 0;
            while (k < m.names.size() && m.names[k] != word) ++k;
            // A new name is appended and counters grown to match; a name listed twice maps both
            // positions to the same merged library.
            if (k == m.names.size()) m.names.push_back(word);
            if (m.counters.size() < m.names.size()) m.counters.resize(m.names.size(), DupCounters{});
            fileToMerged.push_back(k);
            continue;
        }
        // Other comment lines, such as the command line, are skipped; a blank line is not and
        // fails below because no index can be read.
        if (!text.empty() && text[0] == '#') continue;
        // "index name value"
        const char* p = text.c_str();
        char* end = nullptr;
        errno = 0;
        // Parses index, blanks, counter word, blanks, unsigned value; a leading minus is rejected
        // explicitly because strtoull would accept and wrap it.
        const long index = std::strtol(p, &end, 10);
        if (end == p) throw InvalidArgument(format_error("Razed: cannot read file %s", path.c_str()));
        p = end;
        while (*p == ' ' || *p == '\t') ++p;
        const char* nameStart = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        const std::string counter(nameStart, size_t(p - nameStart));
        while (*p == ' ' || *p == '\t') ++p;
        const char* valueStart = p;
        errno = 0;
        const unsigned long long value = std::strtoull(valueStart, &end, 10);
        if (counter.empty() || end == valueStart || *valueStart == '-' || errno == ERANGE)
            throw InvalidArgument(format_error("Razed: cannot read file %s", path.c_str()));
        // Every data line names one of the libraries this file lists.
        if (index < 0 || size_t(index) >= libraries.size())
            throw InvalidArgument(format_error("Razed: library index %s out of range in file %s",
                                               std::to_string(index).c_str(), path.c_str()));
        auto it = counterIndex.find(counter);
        if (it == counterIndex.end()) throw InvalidArgument(format_error("Razed: cannot merge file %s", path.c_str()));
        // The mapping holds only the #LIBRARY lines read so far, so they must come before the data
        // lines that use them.
        m.counters[fileToMerged[size_t(index)]][size_t(it->second)] += value;
    }
    // getline fails the same way at end of file and on a read error, so ferror tells the two
    // apart.
    if (std::ferror(fp.get()) != 0)
        throw InvalidArgument(format_error("Razed: cannot read file %s after line %s, %s", path.c_str(),
                                           std::to_string(lineNo).c_str(), std::strerror(errno)));
    // Every partial file lists the libraries of its run: one that lists none
    // (an empty file) would add nothing and look like a shard without reads.
    if (libraries.empty())
        throw InvalidArgument(format_error(
            "Razed: partial metrics file %s names no library (%s lines); it is empty or not a partial metrics file",
            path.c_str(), std::to_string(lineNo).c_str()));
}
