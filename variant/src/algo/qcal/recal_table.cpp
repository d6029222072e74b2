// The text recalibration table: a header line and the tables "Arguments",
// "Quantized", "RecalTable0" (per read group and event), "RecalTable1" (per
// quality) and "RecalTable2" (per context and cycle).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "algo/qcal/align_qual_base.h"
#include "algo/qcal/recal_table.h"
#include "base/env.h"
#include "base/error.h"
#include "base/output_file.h"

namespace {

// Indexed by the event number e used in every loop below; event 0 takes the quality index as its
// quality and uses mismatches_context_size, while events 1 and 2 subtract 33 from the index and
// use indels_context_size.
const char kEventLetters[3] = {'M', 'I', 'D'};

std::string orNull(const std::string& s) { return s.empty() ? "null" : s; }

// Rounding of half away from zero.
int roundHalfAway(double x) { return int(std::lround(x)); }

} // namespace

// Greedy bottom-up merge: every quality starts as its own interval, and while more than levels
// intervals remain, the adjacent pair whose merge costs least is joined, with ties going to the
// leftmost pair. A levels below 1 counts as 1, an empty histogram gives an empty map, and with no
// more qualities than levels each quality maps to itself.
std::vector<int> quantizeQualities(const std::vector<uint64_t>& histogram, int levels, int minCountedQuality,
                                   int maxQuality)
{
    // A run of adjacent qualities lo..hi, with n observations, e expected errors and r its log10
    // error rate.
    struct Interval {
        int lo, hi;
        uint64_t n;
        uint64_t e;
        double r;
    };
    const int nq = int(histogram.size());
    std::vector<Interval> iv;
    iv.reserve(size_t(nq));
    for (int i = 0; i < nq; ++i) {
        const uint64_t h = histogram[size_t(i)];
        // A leaf's expected errors are its count times 10^(-q/10), truncated, and its r is exactly
        // -q/10: 1000 observations at quality 20 give e = 10 and r = -2.
        iv.push_back({i, i, h, uint64_t(double(h) * std::pow(10.0, -i / 10.0)), -i / 10.0});
    }
    // The single-quality intervals, kept unmerged so every penalty compares the original qualities
    // with the candidate merge rather than with earlier merges.
    const std::vector<Interval> leaves = iv;
    if (levels < 1) levels = 1;
    while (int(iv.size()) > levels) {
        size_t best = 0;
        double bestPenalty = 0.0;
        Interval bestMerged{};
        for (size_t a = 0; a + 1 < iv.size(); ++a) {
            Interval m{iv[a].lo, iv[a + 1].hi, iv[a].n + iv[a + 1].n, iv[a].e + iv[a + 1].e, 0.0};
            double penalty = 0.0;
            if (m.n != 0) {
                // Adding one to both counts keeps the logarithm finite when e is zero; qualities
                // 10 and 20 with 1000 observations each merge to e = 110, n = 2000 and r =
                // log10(111/2001) ≈ -1.256.
                m.r = std::log10((double(m.e) + 1.0) / (double(m.n) + 1.0));
                // Each counted leaf costs its observations times its distance from the merged
                // rate; an empty merged interval costs nothing, so it wins unless an earlier pair
                // also costs nothing.
                for (int j = m.lo; j <= m.hi; ++j)
                    if (j > minCountedQuality)
                        penalty += double(leaves[size_t(j)].n) * std::fabs(leaves[size_t(j)].r - m.r);
            }
            if (a == 0 || penalty < bestPenalty) {
                best = a;
                bestPenalty = penalty;
                bestMerged = m;
            }
        }
        // The merge replaces the left interval and drops the right one, so iv stays sorted and
        // covers every quality without gaps.
        iv[best] = bestMerged;
        iv.erase(iv.begin() + long(best) + 1);
    }
    std::vector<int> map(size_t(nq), 0);
    for (const Interval& x : iv) {
        int q;
        // A lone quality keeps its value, a merged interval without observations maps to
        // maxQuality (at least 1), and any other merged interval maps to -10·r rounded and clamped
        // to 1..maxQuality, so the example above maps qualities 10 and 20 to 13.
        if (x.lo == x.hi)
            q = x.lo;
        else if (x.n == 0)
            q = std::max(1, maxQuality);
        else
            q = std::min(std::max(roundHalfAway(-10.0 * x.r), 1), maxQuality);
        for (int j = x.lo; j <= x.hi; ++j) map[size_t(j)] = q;
    }
    return map;
}

std::string contextText(int key, int k)
{
    static const char kLetters[4] = {'A', 'C', 'G', 'T'};
    std::string s(size_t(k), 'A');
    // The lowest bit pair gives the first letter: key 6 with k = 2 gives "GC", and bits above 2k
    // are ignored.
    for (int j = 0; j < k; ++j) s[size_t(j)] = kLetters[(key >> (2 * j)) & 3];
    return s;
}

// Prints nothing unless envSetting finds the setting; otherwise it reports the largest error sum
// over the cells of every allocated slot, divided by 16777216 and truncated, with its bit length,
// so 5 prints 3 bits and 0 prints 0 bits.
void AlignQualBase::printMaxError() const
{
    if (envSetting("QUALCAL_PRINT_MAX_ERROR", "QualCal_print_max_error") == nullptr) return;
    uint64_t maxErr = 0;
    for (const auto& t : readGroupTables) {
        if (!t) continue;
        for (int32_t c = 0; c < readGroupCells; ++c) maxErr = std::max(maxErr, t[c].errors);
    }
    const uint64_t E = uint64_t(double(maxErr) / 16777216.0);
    int bits = 0;
    for (uint64_t x = E; x != 0; x >>= 1) ++bits;
    std::fprintf(stderr, "maxError = %ld, %d bits\n", long(E), bits);
}

void AlignQualBase::writeTable(const std::string& path, bool binary)
{
    if (path.empty()) return;
    printMaxError();
    // Written beside its final name and renamed there once complete; the
    // binary table is read back for its trailer, so it needs a regular file.
    OutputFile file;
    try {
        // Binary output refuses streaming; errno is read first in the handler, and ESPIPE gets its
        // own message while any other error goes through strerror.
        file = OutputFile(path, binary ? OutputStreaming::Refused : OutputStreaming::Streams);
    } catch (const Exception&) {
        const int err = errno;
        if (err == ESPIPE)
            throw RuntimeError(
                format_error("Failed to write to file %s: %s", path.c_str(), "a binary table needs a regular file"));
        throw RuntimeError(format_error("Failed to open file %s: %s", path.c_str(), std::strerror(err)));
    }
    if (binary)
        writeBinary(file.written());
    else
        writeText(file.written());
    file.close();
}

void AlignQualBase::writeText(const std::string& path)
{
    const int maxQ = args.maxQuality;
    const size_t slots = readGroupTables.size();

    // Names of the rows of a slot.
    auto namesOf = [&](size_t slot) {
        std::vector<std::string> names;
        // A slot past the end of readGroups gets an empty key. Rows are repeated under every name
        // listed for the key; without a nonempty list the key itself is the one name, so the
        // result is never empty.
        const std::string& key = slot < readGroups.size() ? readGroups[slot].key : std::string();
        auto it = readGroupNames.find(key);
        if (it != readGroupNames.end() && !it->second.empty())
            names = it->second;
        else
            names.push_back(key);
        return names;
    };

    // First pass: empirical qualities of the quality cells, the histogram
    // and the estimated reported quality of each read group and event.
    std::vector<uint64_t> histogram(size_t(maxQ) + 1, 0);
    std::vector<double> estimated(slots * 3, 0.0);
    for (size_t s = 0; s < slots; ++s) {
        if (!readGroupTables[s]) continue;
        for (int e = 0; e < 3; ++e) {
            QCalDataUnit* sec = readGroupTables[s].get() + sectionOffset(e);
            double N = 0.0, X = 0.0;
            for (int idx = 0; idx < qualityCells; ++idx) {
                // Cell 0 of each event section is the read-group cell printed in RecalTable0;
                // quality cells start at 1.
                QCalDataUnit& c = sec[1 + idx];
                if (c.observations == 0) continue;
                const int q = e == 0 ? idx : idx - 33;
                // This pass stores each quality cell's empirical quality, which RecalTable1 prints
                // without recomputing, so it must run before that table; rounded values outside
                // 0..maxQ stay out of the histogram.
                const double emp = c.updateEmpiricalQuality(maxQ, q);
                const int h = roundHalfAway(emp);
                if (h >= 0 && h <= maxQ) histogram[size_t(h)] += c.observations;
                N += double(c.observations);
                X += double(c.observations) * std::pow(10.0, -q / 10.0);
            }
            // The observation-weighted mean error rate of the reported qualities, in Phred: 100
            // observations at quality 20 and 100 at 30 give X = 1.1, N = 200 and -10·log10(0.0055)
            // ≈ 22.6.
            estimated[s * 3 + e] = -10.0 * std::log10(X / N);
        }
    }
    const std::vector<int> quantized = quantizeQualities(histogram, args.quantizing_levels, minCountedQuality, maxQ);

    // Cleared so a failed open reports its own errno rather than a stale one.
    errno = 0;
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) throw RuntimeError(format_error("Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    char buf[512];

    // Each table's header line ends with its column and row counts, so 2:17 matches the two
    // columns and seventeen argument rows below and must change with them; the 5 on the first line
    // matches the five tables.
    out << "#:RAVELITH_QCAL_TABLE.V1:5\n";
    out << "#:RAVELITH_QCAL_TABLE:2:17;\n";
    out << "#:RAVELITH_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n";
    out << "Argument\tValue\n";
    out << "binary_tag_name\t" << orNull(args.binary_tag_name) << "\n";
    out << "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n";
    out << "default_platform\t" << orNull(args.default_platform) << "\n";
    out << "deletions_default_quality\t" << int(args.deletions_default_quality) << "\n";
    out << "force_platform\t" << orNull(args.force_platform) << "\n";
    out << "indels_context_size\t" << args.indels_context_size << "\n";
    out << "insertions_default_quality\t" << int(args.insertions_default_quality) << "\n";
    out << "low_quality_tail\t" << int(args.low_quality_tail) << "\n";
    out << "maximum_cycle_value\t" << args.maximum_cycle_value << "\n";
    out << "mismatches_context_size\t" << args.mismatches_context_size << "\n";
    out << "mismatches_default_quality\t" << int(args.mismatches_default_quality) << "\n";
    out << "no_standard_covs\t" << (args.no_standard_covs ? "true" : "false") << "\n";
    out << "quantizing_levels\t" << args.quantizing_levels << "\n";
    out << "recalibration_report\tnull\n";
    out << "run_without_dbsnp\t" << (args.run_without_dbsnp ? "true" : "false") << "\n";
    out << "solid_nocall_strategy\tTHROW_EXCEPTION\n";
    out << "solid_recal_mode\tSET_Q_ZERO\n";
    out << "\n";

    out << "#:RAVELITH_QCAL_TABLE:3:" << (maxQ + 1) << "\n";
    out << "#:RAVELITH_QCAL_TABLE:Quantized:Quality quantization map\n";
    out << "QualityScore\tCount\tQuantizedScore\n";
    for (int q = 0; q <= maxQ; ++q) out << q << "\t" << histogram[size_t(q)] << "\t" << quantized[size_t(q)] << "\n";
    out << "\n";

    // RecalTable0.
    {
        // Rows are buffered because the header needs their count first; each cell gives one row
        // per read-group name.
        std::ostringstream rows;
        size_t count = 0;
        for (size_t s = 0; s < slots; ++s) {
            if (!readGroupTables[s]) continue;
            const auto names = namesOf(s);
            for (int e = 0; e < 3; ++e) {
                QCalDataUnit& c = readGroupTables[s][sectionOffset(e)];
                if (c.observations == 0) continue;
                // The read-group cell's empirical quality is computed against the event's
                // estimated reported quality rather than a cell quality.
                c.updateEmpiricalQuality(maxQ, estimated[s * 3 + e]);
                std::snprintf(buf, sizeof buf, "\t%c\t%.4f\t%.4f\t%lu\t%.2f\n", kEventLetters[e], c.empiricalQuality,
                              estimated[s * 3 + e], (unsigned long)c.observations, double(c.errors) / 16777216.0);
                for (const auto& n : names) rows << n << buf;
                count += names.size();
            }
        }
        out << "#:RAVELITH_QCAL_TABLE:6:" << count << "\n";
        out << "#:RAVELITH_QCAL_TABLE:RecalTable0:\n";
        out << "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n";
        out << rows.str() << "\n";
    }

    // RecalTable1.
    {
        std::ostringstream rows;
        size_t count = 0;
        for (size_t s = 0; s < slots; ++s) {
            if (!readGroupTables[s]) continue;
            const auto names = namesOf(s);
            for (int e = 0; e < 3; ++e) {
                const QCalDataUnit* sec = readGroupTables[s].get() + sectionOffset(e);
                for (int idx = 0; idx < qualityCells; ++idx) {
                    const QCalDataUnit& c = sec[1 + idx];
                    if (c.observations == 0) continue;
                    const int q = e == 0 ? idx : idx - 33;
                    std::snprintf(buf, sizeof buf, "\t%d\t%c\t%.2f\t%lu\t%.2f\n", q, kEventLetters[e],
                                  c.empiricalQuality, (unsigned long)c.observations, double(c.errors) / 16777216.0);
                    for (const auto& n : names) rows << n << buf;
                    count += names.size();
                }
            }
        }
        out << "#:RAVELITH_QCAL_TABLE:6:" << count << "\n";
        out << "#:RAVELITH_QCAL_TABLE:RecalTable1:\n";
        out << "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n";
        out << rows.str() << "\n";
    }

    // RecalTable2: contexts of every slot, then cycles of every slot.  The
    // rows go straight to the file after a counting pass.
    const int64_t Y = cycleValues();
    // Visits every context cell or every cycle cell with observations, slot by slot and event by
    // event. Context cells of quality index idx start at 95 + idx·C and key C - 1 is never
    // visited; cycle cells follow all context cells, Y per quality index, with cycle cyc at cyc -
    // minCycle.
    auto forEachCovariate = [&](bool cycles, const std::function<void(size_t, int, int, int, QCalDataUnit&)>& fn) {
        for (size_t s = 0; s < slots; ++s) {
            if (!readGroupTables[s]) continue;
            for (int e = 0; e < 3; ++e) {
                QCalDataUnit* sec = readGroupTables[s].get() + sectionOffset(e);
                const int64_t C = contextValues(e);
                for (int idx = 0; idx < qualityCells; ++idx) {
                    if (!cycles) {
                        for (int64_t key = 0; key + 1 < C; ++key) {
                            QCalDataUnit& c = sec[95 + idx * C + key];
                            if (c.observations != 0) fn(s, e, idx, int(key), c);
                        }
                    } else {
                        QCalDataUnit* base = sec + 95 + qualityCells * C + idx * Y;
                        for (int cyc = minCycle; cyc <= maxCycle; ++cyc) {
                            QCalDataUnit& c = base[cyc - minCycle];
                            if (c.observations != 0) fn(s, e, idx, cyc, c);
                        }
                    }
                }
            }
        }
    };
    std::vector<size_t> nameCounts(slots, 1);
    std::vector<std::vector<std::string>> slotNames(slots);
    for (size_t s = 0; s < slots; ++s) {
        slotNames[s] = namesOf(s);
        nameCounts[s] = slotNames[s].size();
    }
    // Counts rows with the same traversal and observation test as the writing pass, contexts of
    // every slot before any cycles, so count2 must equal the rows written below.
    size_t count2 = 0;
    for (bool cycles : {false, true})
        forEachCovariate(cycles, [&](size_t s, int, int, int, QCalDataUnit&) { count2 += nameCounts[s]; });
    out << "#:RAVELITH_QCAL_TABLE:8:" << count2 << "\n";
    out << "#:RAVELITH_QCAL_TABLE:RecalTable2:\n";
    out << "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors"
           "\n";
    for (bool cycles : {false, true})
        forEachCovariate(cycles, [&](size_t s, int e, int idx, int value, QCalDataUnit& c) {
            const int q = e == 0 ? idx : idx - 33;
            // Context and cycle cells get their empirical quality here, against their own reported
            // quality q.
            c.updateEmpiricalQuality(maxQ, q);
            std::string cv;
            // Cycle values print as numbers and context keys as letters, mismatches_context_size
            // wide for event 0 and indels_context_size wide otherwise.
            if (cycles)
                cv = std::to_string(value);
            else
                cv = contextText(value, e == 0 ? args.mismatches_context_size : args.indels_context_size);
            std::snprintf(buf, sizeof buf, "\t%d\t%s\t%s\t%c\t%.2f\t%lu\t%.2f\n", q, cv.c_str(),
                          cycles ? "Cycle" : "Context", kEventLetters[e], c.empiricalQuality,
                          (unsigned long)c.observations, double(c.errors) / 16777216.0);
            for (const auto& n : slotNames[s]) out << n << buf;
        });
    out << "\n";

    // Flushing before the check catches buffered write errors; close is checked separately since
    // it can fail too.
    out.flush();
    if (!out) throw RuntimeError(format_error("Failed to write to file %s: %s", path.c_str(), std::strerror(errno)));
    out.close();
    if (out.fail())
        throw RuntimeError(format_error("Failed to write to file %s: %s", path.c_str(), std::strerror(errno)));
}
