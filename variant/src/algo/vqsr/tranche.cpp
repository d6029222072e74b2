/*
 * Derives tranches from scored datums and carries them through the tranches file. findTranches
 * sorts the datums by lod with NaN first and builds the running truth-sensitivity values once. For
 * each level it takes the first index whose running value reaches 1 - level/100 and counts known,
 * novel, Ti/Tv and truth sites at or above that lod. writeTranchesFile writes the tranches in
 * ascending level order with cumulative filter names, and readTranchesFile parses and checks such
 * lines and returns them in descending order. kTypeNames serves both model naming and parsing.
 */
#include "algo/vqsr/tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/vqsr/variant_datum.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"

namespace {

// Indexed by the model code; modelName covers all five entries, while readTranchesFile accepts
// only entries 1 to 3.
const char* const kTypeNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

// Ascending lod; a NaN lod (counted as below every threshold) sorts first.
bool lodLess(const VariantDatum* a, const VariantDatum* b)
{
    // A NaN is less than any number but not less than another NaN, which keeps the order strict
    // and weak for stable_sort.
    if (std::isnan(a->lod)) return !std::isnan(b->lod);
    if (std::isnan(b->lod)) return false;
    return a->lod < b->lod;
}

bool levelLess(const Tranche* a, const Tranche* b) { return a->targetTruthSensitivity < b->targetTruthSensitivity; }

} // namespace

std::string modelName(int code)
{
    // Codes outside 0..4 give an empty name, which writeTranchesFile then prints in both the
    // filter name and the model column.
    if (code < 0 || code > 4) return "";
    return kTypeNames[code];
}

// Walks from the end so that count holds the truth sites at index i or later. With 4 truth sites,
// running is 0 up to and at the lowest-lod truth site and 0.25 just after it.
void TruthSensitivityMetric::computeRunning()
{
    running.assign(data->size(), 0.0);
    int32_t count = 0;
    for (size_t i = data->size(); i-- > 0;) {
        if ((*data)[i]->truth) ++count;
        running[i] = 1.0 - static_cast<double>(count) / static_cast<double>(truthCount);
    }
}

void findTranches(std::vector<Tranche*>& out, const std::vector<VariantDatum*>& data, const std::vector<double>& levels,
                  int model)
{
    std::vector<const VariantDatum*> sorted(data.begin(), data.end());
    std::stable_sort(sorted.begin(), sorted.end(), lodLess);
    int32_t truthCount = 0;
    for (const VariantDatum* d : sorted) truthCount += d->truth ? 1 : 0;
    TruthSensitivityMetric metric(&sorted, truthCount);
    metric.computeRunning();
    std::vector<double> sortedLevels(levels);
    std::sort(sortedLevels.begin(), sortedLevels.end());
    // Levels are handled in ascending order, so the output list is ascending as well; empty data
    // yields no tranche at all.
    for (double level : sortedLevels) {
        if (sorted.empty()) continue;
        // threshold is 1 - level/100. With 4 truth sites, level 90 gives 0.1, first reached just
        // past the lowest-lod truth site (running 0.25). Level 100 gives 0, reached at index 0,
        // the lowest lod.
        const double threshold = metric.threshold(level);
        int index = -1;
        for (size_t i = 0; i < sorted.size(); ++i)
            if (metric.runningAt(static_cast<int>(i)) >= threshold) {
                index = static_cast<int>(i);
                break;
            }
        // When no running value reaches the threshold, that level gets no tranche.
        if (index < 0) continue;
        const double minLod = sorted[static_cast<size_t>(index)]->lod;
        int32_t numKnown = 0, numNovel = 0, knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
        int32_t calls = 0, accessible = 0;
        // accessible counts every truth site and calls only the kept ones; the negated comparison
        // also drops NaN scores from every count.
        for (const VariantDatum* d : sorted) {
            if (d->truth) ++accessible;
            if (!(d->lod >= minLod)) continue;
            if (d->known) {
                ++numKnown;
                // Known sites add to the Ti/Tv counts only when snp, while novel sites add to them
                // whatever their type.
                if (d->snp) {
                    if (d->ti)
                        ++knownTi;
                    else
                        ++knownTv;
                }
            } else {
                ++numNovel;
                if (d->ti)
                    ++novelTi;
                else
                    ++novelTv;
            }
            if (d->truth) ++calls;
        }
        auto* t = new Tranche();
        t->targetTruthSensitivity = level;
        t->minVQSLod = minLod;
        // A zero transversion count gives a ratio of 0 instead of a division by zero.
        t->knownTiTv = knownTv != 0 ? static_cast<double>(knownTi) / knownTv : 0.0;
        t->novelTiTv = novelTv != 0 ? static_cast<double>(novelTi) / novelTv : 0.0;
        t->numKnown = numKnown;
        t->numNovel = numNovel;
        t->model = model;
        t->accessibleTruthSites = accessible;
        t->callsAtTruthSites = calls;
        out.push_back(t);
    }
}

// Sorts by level so that each filter name spans from the previous level. For example, SNP levels
// 90 and 99 give VQSRTrancheSNP0.00to90.00 and VQSRTrancheSNP90.00to99.00.
void writeTranchesFile(const std::vector<Tranche*>& tranches, const char* path)
{
    FILE* f = openOutputFile(path);
    if (f == nullptr) throw RuntimeError(format_error("cannot open file %s, %s", path, std::strerror(errno)));
    std::vector<const Tranche*> sorted(tranches.begin(), tranches.end());
    std::stable_sort(sorted.begin(), sorted.end(), levelLess);
    std::fprintf(f, "# Variant quality score tranches file\n");
    std::fprintf(f, "# Version number %d\n", 5);
    std::fprintf(f, "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    double previous = 0;
    for (const Tranche* t : sorted) {
        const std::string model = modelName(t->model);
        const double sensitivity =
            t->accessibleTruthSites > 0 ? static_cast<double>(t->callsAtTruthSites) / t->accessibleTruthSites : 0.0;
        std::fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->targetTruthSensitivity,
                     t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model.c_str(), previous,
                     t->targetTruthSensitivity, model.c_str(), t->accessibleTruthSites, t->callsAtTruthSites,
                     sensitivity);
        previous = t->targetTruthSensitivity;
    }
    const bool writeFailed = std::ferror(f) != 0;
    // errno is saved before closing, so a write error is reported with its own cause rather than
    // one set by the close.
    const int err = errno;
    if (closeOutputFile(f) != 0 || writeFailed)
        throw RuntimeError(
            named_error("VarCal", "Failed to close file %s: %s", path, std::strerror(writeFailed ? err : errno)));
}

// Parses data lines of eleven comma-separated fields and skips comment lines and the column line.
// The filter name column becomes name, and the model column becomes the code.
std::vector<Tranche*> readTranchesFile(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) throw InputError(format_error("cannot open file %s, %s", path, std::strerror(errno)));
    std::vector<std::unique_ptr<Tranche>> read;
    char* line = nullptr;
    size_t cap = 0;
    // Each error frees the line buffer and closes the file before throwing; tranches already read
    // are freed by their unique_ptrs.
    auto fail = [&](const std::string& msg) {
        std::free(line);
        std::fclose(f);
        throw InputError(msg);
    };
    int lineNo = 0;
    // Lines are read in bounded pieces: a file without line breaks (a
    // device, a binary file named by mistake) is refused, not held whole.
    constexpr size_t kMaxLine = 1 << 20;
    std::string text;
    for (;;) {
        text.clear();
        int c;
        while ((c = std::getc(f)) != EOF) {
            text.push_back(static_cast<char>(c));
            if (c == '\n') break;
            // The newline is stored before the length test and ends the loop first, so a line may
            // hold kMaxLine bytes besides its newline.
            if (text.size() > kMaxLine)
                fail("Line " + std::to_string(lineNo + 1) + " of tranche file " + path + " is longer than " +
                     std::to_string(kMaxLine) + " bytes");
        }
        if (std::ferror(f)) fail(std::string("Failed to read tranche file ") + path + ": " + std::strerror(errno));
        // Only end of file with nothing read ends the loop, so a last line without a newline is
        // still parsed.
        if (text.empty()) break;
        if (text.size() + 1 > cap) {
            std::free(line);
            cap = text.size() + 1;
            line = static_cast<char*>(std::malloc(cap));
            if (line == nullptr) fail(std::string("Out of memory reading tranche file ") + path);
        }
        std::memcpy(line, text.c_str(), text.size() + 1);
        // lineNo also counts comment and column lines, so messages give the line's place in the
        // file.
        ++lineNo;
        if (line[0] == '#' || std::strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
        auto t = std::make_unique<Tranche>();
        char filterName[256];
        char model[64];
        double sensitivity = 0;
        const int got =
            std::sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &t->targetTruthSensitivity,
                        &t->numKnown, &t->numNovel, &t->knownTiTv, &t->novelTiTv, &t->minVQSLod, filterName, model,
                        &t->accessibleTruthSites, &t->callsAtTruthSites, &sensitivity);
        // A filter name over 255 or a model over 63 characters stops the match early and fails
        // here too.
        if (got < 11) fail(std::string("Unsupported tranche file ") + path + " at line " + std::to_string(lineNo));
        int code = -1;
        // The model must be SNP, INDEL or BOTH in any case; NON_VARIANT and MNP are refused.
        for (int c = 1; c <= 3; ++c)
            if (strcasecmp(model, kTypeNames[c]) == 0) code = c;
        if (code < 0) {
            char msg[512];
            std::snprintf(msg, sizeof msg, "Unsupported model=%s in tranche file %s at line %d", model, path, lineNo);
            fail(msg);
        }
        // Written negated so that a NaN level is refused as well.
        if (!(t->targetTruthSensitivity >= 0 && t->targetTruthSensitivity <= 100)) {
            char msg[4200];
            std::snprintf(msg, sizeof msg,
                          "Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s at "
                          "line %d",
                          t->targetTruthSensitivity, path, lineNo);
            fail(msg);
        }
        // A threshold no VQSLOD can reach (NaN compares false, +inf is above
        // every score) would filter every record.  -inf is what a level
        // holding every scored record may carry.
        if (std::isnan(t->minVQSLod) || t->minVQSLod == HUGE_VAL) {
            char msg[4200];
            std::snprintf(msg, sizeof msg, "Invalid minVQSLod %f in tranche file %s at line %d", t->minVQSLod, path,
                          lineNo);
            fail(msg);
        }
        t->model = code;
        t->name = filterName;
        read.push_back(std::move(t));
    }
    std::free(line);
    std::fclose(f);
    std::vector<Tranche*> out;
    for (auto& t : read) out.push_back(t.release());
    // An ascending stable sort followed by a reverse gives descending levels, and tranches with
    // equal levels end up in reverse file order.
    std::stable_sort(out.begin(), out.end(), levelLess);
    std::reverse(out.begin(), out.end());
    return out;
}
