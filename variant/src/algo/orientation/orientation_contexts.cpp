/*
 * Builds the fixed tables of trinucleotide contexts, representatives and alt keys once, and reads
 * them through accessor functions. It also summarizes the counts of one site and folds sites and
 * histograms onto their reverse-complement representatives. Each DepthHistogram places depths
 * through the DepthBins it points to, so that object must outlive every histogram and set that
 * uses it. Histogram sets are written as metrics tables, and the alt table is read back into one
 * site list per representative context. Folding runs once all counts are in: afterwards only
 * representative keys remain, and the key lists name the 32 representatives.
 */
#include "algo/orientation/orientation_contexts.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "base/parse.h"
#include "base/input_error.h"
#include "base/output_file.h"

namespace orientation {

namespace {

// Maps a character to its base index with one lookup, treating lowercase like uppercase. Every
// other byte gets a value above 5, so callers test for an index above 3 (or below 4) to reject
// anything but A, C, G and T.
struct BaseIndexTable {
    uint8_t v[256];
    // The constructor is constexpr, so kIndex is filled before any code runs and can be read from
    // any thread without setup.
    constexpr BaseIndexTable() : v()
    {
        for (int i = 0; i < 256; ++i) v[i] = 78;
        v[int('A')] = v[int('a')] = 0;
        v[int('C')] = v[int('c')] = 1;
        v[int('G')] = v[int('g')] = 2;
        v[int('T')] = v[int('t')] = 3;
        v[int('N')] = v[int('n')] = 4;
        v[int('D')] = v[int('d')] = 5;
    }
};
constexpr BaseIndexTable kIndex;

// Positions in kBases match contextBaseIndex: 0 is A, 1 is C, 2 is G and 3 is T, so kBases[i]
// turns a count index back into its base.
const char kBases[] = "ACGT";

struct Tables {
    std::vector<std::string> all, representative, allAlt, representativeAlt;
    std::map<std::string, std::string> toRepresentative;

    // The nested loops over ACGT produce the 64 contexts in lexicographic order. No trinucleotide
    // is its own reverse complement, because its middle base would have to be its own complement.
    // So exactly one context of each pair passes c <= rc, which gives 32 representatives, still in
    // sorted order. Example: AAA and TTT both map to AAA.
    Tables()
    {
        for (char a : std::string(kBases))
            for (char b : std::string(kBases))
                for (char c : std::string(kBases)) all.push_back(std::string{a, b, c});
        for (const std::string& c : all) {
            const std::string rc = reverseComplement(c);
            if (c <= rc) representative.push_back(c);
            toRepresentative[c] = c <= rc ? c : rc;
        }
        // Each context gets three alternate bases times two orientations, which is six keys. For
        // ACG these are ACG_A_F1R2, ACG_A_F2R1, ACG_G_F1R2, ACG_G_F2R1, ACG_T_F1R2 and ACG_T_F2R1.
        auto altKeys = [](const std::vector<std::string>& contexts, std::vector<std::string>& out) {
            for (const std::string& c : contexts)
                for (char x : std::string(kBases)) {
                    if (x == c[1]) continue;
                    out.push_back(c + "_" + x + "_F1R2");
                    out.push_back(c + "_" + x + "_F2R1");
                }
        };
        altKeys(all, allAlt);
        altKeys(representative, representativeAlt);
    }
};

// A function-local static is built once, on first use, and C++ makes that first construction
// thread-safe.
const Tables& tables()
{
    static const Tables t;
    return t;
}

// Built before main, before the algo registers.
[[maybe_unused]] const Tables& tablesAtStart = tables();

// Reads errno when it is called, so the caller must keep errno from the failing call until then.
std::string failedClose(const std::string& path)
{
    return format_error("Failed to close file %s: %s", path.c_str(), std::strerror(errno));
}

} // namespace

uint8_t contextBaseIndex(char b) { return kIndex.v[static_cast<uint8_t>(b)]; }

const std::vector<std::string>& allContexts() { return tables().all; }
const std::vector<std::string>& representativeContexts() { return tables().representative; }
const std::map<std::string, std::string>& contextRepresentative() { return tables().toRepresentative; }
const std::vector<std::string>& allAltKeys() { return tables().allAlt; }
const std::vector<std::string>& representativeAltKeys() { return tables().representativeAlt; }

// The caller resets every field, so an unusable context leaves all counts at 0. Such a site is
// then dropped as having no depth.
void SiteStats::summarize()
{
    if (context.size() != 3 || context.find('N') != std::string::npos ||
        kIndex.v[static_cast<uint8_t>(context[1])] > 3) {
        mapQuals.clear();
        return;
    }
    const int r = kIndex.v[static_cast<uint8_t>(context[1])];
    refCount = baseCounts[r];
    refF1R2 = f1r2Counts[r];
    // The alternate is the non-reference base with the most counted reads. On a tie the earlier of
    // A, C, G, T wins, because only a strictly larger count replaces it. Example: reference C with
    // A 2, G 2 and T 1 gives alt A and altCount 2. With no non-reference base counted, alt and
    // altCount stay as the caller left them ('N' and 0).
    int best = -1;
    for (int b = 0; b < 4; ++b)
        if (b != r && baseCounts[b] > 0 && (best < 0 || baseCounts[b] > baseCounts[best])) best = b;
    if (best >= 0) {
        alt = kBases[best];
        altCount = baseCounts[best];
        altF1R2 = f1r2Counts[best];
    }
    // Deletions count in indelCount and add to mapQuals, but they are not part of depth.
    depth = baseCounts[0] + baseCounts[1] + baseCounts[2] + baseCounts[3];
    if (mapQuals.empty()) {
        medianMapQual = 0;
    } else {
        // For an even number of values the two middle ones are averaged with integer division.
        // Sorted {20, 30, 60, 60} gives 45, and {20, 31} gives 25.
        std::sort(mapQuals.begin(), mapQuals.end());
        const size_t n = mapQuals.size();
        medianMapQual = n % 2 == 1 ? mapQuals[n / 2] : (mapQuals[n / 2 - 1] + mapQuals[n / 2]) / 2;
    }
    mapQuals.clear();
}

void toRepresentative(SiteStats& site)
{
    const auto& reps = contextRepresentative();
    auto it = reps.find(site.context);
    // A context outside the 64 (for example one with N) and a context that is already a
    // representative are left as they are.
    if (it == reps.end() || it->second == site.context) return;
    site.context = it->second;
    site.alt = complementBase(site.alt);
    // Example: CGT with alt A, altCount 5 and altF1R2 4 becomes ACG with alt T and altF1R2 1.
    site.altF1R2 = site.altCount - site.altF1R2;
    site.refF1R2 = site.refCount - site.refF1R2;
}

void DepthBins::build()
{
    // Example: minimum 1, maximum 201 and binCount 200 give step 1 and boundaries 1 to 200. A
    // binCount of 100 gives step 2 and boundaries 1, 3, ..., 199, so depths 3 and 4 share bin 1. A
    // binCount of 400 gives step 0.5, so it falls back to one bin per value (200 bins).
    double step = double(maximum - minimum) / double(binCount);
    if (step < 1) {
        binCount = maximum - minimum;
        step = 1;
    }
    // If maximum is below minimum, binCount goes negative. The bins then have no boundaries and an
    // empty binIndex, and binOf returns 0 for every value.
    boundaries.assign(static_cast<size_t>(std::max(binCount, 0)), 0);
    for (int32_t i = 0; i < binCount; ++i) boundaries[size_t(i)] = minimum + int32_t(std::rint(i * step));
    binIndex.clear();
    if (boundaries.empty()) return;
    // Positions from 0 up to the minimum stay at -1; binOf turns them into bin 0.
    binIndex.assign(size_t(boundaries.back()) + 1, -1);
    for (int32_t i = 0; i < binCount; ++i) {
        const int32_t from = boundaries[size_t(i)];
        // The last bin is indexed only up to the last boundary; binOf places larger values in the
        // last bin itself.
        const int32_t to = i + 1 < binCount ? boundaries[size_t(i) + 1] : boundaries.back() + 1;
        for (int32_t v = std::max(from, 0); v < to; ++v) binIndex[size_t(v)] = i;
    }
}

int32_t DepthBins::binOf(int32_t value) const
{
    // With the 100 bins of step 2 above: depth 0 goes to bin 0, depth 199 to bin 99, and depth 200
    // lies past binIndex and also goes to bin 99.
    if (value < minimum || binIndex.empty()) return 0;
    if (value < maximum && size_t(value) < binIndex.size()) return std::max(binIndex[size_t(value)], 0);
    return binCount - 1;
}

void DepthHistogram::add(int32_t depth, int64_t n)
{
    const int32_t b = bins->binOf(depth);
    // Counts grow only as far as the highest bin reached. Bins past the end are written as 0.
    if (size_t(b) >= counts.size()) counts.resize(size_t(b) + 1, 0);
    counts[size_t(b)] += n;
    total += n;
}

void DepthHistogram::merge(const DepthHistogram& other)
{
    // An empty histogram takes the other histogram's counts and total, and its bins when those are
    // set. This lets a freshly created target absorb a histogram it has never seen.
    if (counts.empty()) {
        counts = other.counts;
        total = other.total;
        if (other.bins != nullptr) bins = other.bins;
        return;
    }
    if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
    for (size_t i = 0; i < other.counts.size(); ++i) counts[i] += other.counts[i];
    total += other.total;
}

void HistogramSet::init(const std::vector<std::string>& keyList, const DepthBins* depthBins)
{
    keys = keyList;
    bins = depthBins;
    // Histograms left from before are dropped, and each key starts with no counts and a zero
    // total.
    histograms.clear();
    for (const std::string& k : keys) {
        DepthHistogram& h = histograms[k];
        h.counts.clear(); // grown as depths are added: most keys stay short
        h.total = 0;
        h.bins = depthBins;
    }
}

// Writes one row per bin boundary, led by the boundary value. A key without a histogram, or a bin
// past its counts, is written as 0. bins is dereferenced, so init must have set it. The first
// failed write stops further output.
bool HistogramSet::write(FILE* out) const
{
    bool ok = std::fputs("depth", out) != EOF;
    for (const std::string& k : keys) ok = ok && std::fprintf(out, "\t%s", k.c_str()) >= 0;
    ok = ok && std::fputc('\n', out) != EOF;
    static const std::vector<int64_t> none;
    for (size_t b = 0; ok && b < bins->boundaries.size(); ++b) {
        ok = std::fprintf(out, "%d", bins->boundaries[b]) >= 0;
        for (const std::string& k : keys) {
            auto it = histograms.find(k);
            const std::vector<int64_t>& c = it != histograms.end() ? it->second.counts : none;
            ok = ok && std::fprintf(out, "\t%" PRId64, b < c.size() ? c[b] : int64_t(0)) >= 0;
        }
        ok = ok && std::fputc('\n', out) != EOF;
    }
    return ok;
}

void writeHistogramFile(const HistogramSet& set, const std::string& path, const std::string& sample,
                        const std::string& who)
{
    // An empty path means the histogram is not wanted, and nothing is written.
    if (path.empty()) return;
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw InvalidArgument(named_error(who, "cannot open file %s, %s", path.c_str(), std::strerror(errno)));
    bool ok = std::fprintf(f, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n", sample.c_str()) >= 0;
    ok = ok && std::fputs("## HISTOGRAM    java.lang.Integer\n", f) != EOF;
    ok = ok && set.write(f);
    if (!ok) {
        // discardOutputFile may change errno, so errno is saved first and the message reports the
        // write error.
        const int e = errno;
        discardOutputFile(f);
        errno = e;
        throw RuntimeError(failedClose(path));
    }
    if (closeOutputFile(f) != 0) throw RuntimeError(failedClose(path));
}

std::map<std::string, std::vector<SiteStats>> readAltTable(const std::string& who, const std::string& path)
{
    std::map<std::string, std::vector<SiteStats>> out;
    // Creating the 32 entries first makes every representative present even when no line names it.
    for (const std::string& c : representativeContexts()) out[c];
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        throw InvalidArgument(named_error(who, "cannot open file %s, %s", path.c_str(), std::strerror(errno)));
    const auto& reps = contextRepresentative();
    char buf[1024];
    bool header = false;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        size_t len = std::strlen(buf);
        // Lines are read at most 1023 characters at a time. When the end of a line was not
        // reached, the rest is skipped so the next fgets starts on a fresh line.
        if (len > 0 && buf[len - 1] != '\n' && !std::feof(f)) {
            // Longer than the buffer: the rest of the line is dropped.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
        }
        if (buf[0] == '#') continue;
        // The first line not starting with '#' is the header, whatever it holds.
        if (!header) {
            header = true;
            continue;
        }
        std::vector<std::string> fields;
        const char* p = buf;
        // Fields are split on runs of spaces, tabs, CR and LF, so empty fields cannot occur.
        while (*p != 0) {
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
            if (*p == 0) break;
            const char* q = p;
            while (*q != 0 && *q != ' ' && *q != '\t' && *q != '\n' && *q != '\r') ++q;
            fields.emplace_back(p, q);
            p = q;
        }
        // Lines with fewer than seven fields are skipped without error, and extra fields are
        // ignored.
        if (fields.size() < 7) continue;
        SiteStats s;
        s.context = fields[0].substr(0, 3);
        // Only the first three characters of field 0 are used. A context outside the 64 uppercase
        // ones (lowercase, or with N) skips the line.
        if (reps.find(s.context) == reps.end()) continue;
        // Fields 1 to 5 hold the ref count, alt count, ref F1R2 count, alt F1R2 count and depth,
        // in that order. Each must lie between 0 and INT32_MAX.
        int32_t* const counts[] = {&s.refCount, &s.altCount, &s.refF1R2, &s.altF1R2, &s.depth};
        for (size_t i = 0; i < 5; ++i)
            if (parseIntInRange(fields[i + 1].c_str(), 0, INT32_MAX, *counts[i]) != 0) {
                std::fclose(f);
                throw InputError(named_error(who, "count \"%s\" of context %s in alt table %s is no count",
                                             fields[i + 1].c_str(), fields[0].c_str(), path.c_str()));
            }
        // The alternate is the first character of field 6. Folding then files a minus-strand line
        // under its representative with the alternate complemented and the F1R2 counts swapped.
        s.alt = fields[6][0];
        toRepresentative(s);
        out[s.context].push_back(std::move(s));
    }
    // fgets returns null both at end of file and on error, so ferror tells the two apart after the
    // loop.
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) throw RuntimeError(named_error(who, "Failed to read file %s", path.c_str()));
    return out;
}

// For each representative, the histogram of its reverse complement is merged in and erased. A
// second call finds no reverse-complement keys left and changes nothing.
void foldRefHistograms(HistogramSet& ref)
{
    for (const std::string& c : representativeContexts()) {
        auto x = ref.histograms.find(reverseComplement(c));
        if (x == ref.histograms.end()) continue;
        DepthHistogram& target = ref.histograms[c];
        if (target.bins == nullptr) target.bins = ref.bins;
        target.merge(x->second);
        ref.histograms.erase(x);
    }
    ref.keys = representativeContexts();
}

void foldAltHistograms(HistogramSet& alt)
{
    for (const std::string& k : representativeAltKeys()) {
        const std::string t = k.substr(0, 3);
        const char x = k[4];
        // Keys look like "ACG_T_F1R2": the context is at 0 to 2, the alternate at 4 and the
        // orientation at 6 to 9. Their mirror is "CGT_A_F2R1": reverse-complemented context,
        // complemented alternate and the other orientation.
        const bool f1r2 = k.compare(6, 4, "F1R2") == 0;
        const std::string mirror = reverseComplement(t) + "_" + complementBase(x) + "_" + (f1r2 ? "F2R1" : "F1R2");
        auto it = alt.histograms.find(mirror);
        if (it == alt.histograms.end()) continue;
        DepthHistogram& target = alt.histograms[k];
        if (target.bins == nullptr) target.bins = alt.bins;
        target.merge(it->second);
        alt.histograms.erase(it);
    }
    alt.keys = representativeAltKeys();
}

} // namespace orientation
