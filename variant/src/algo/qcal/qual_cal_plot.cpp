// The plot file of QualCal: per read group, covariate value and event type
// the observations, errors, empirical and average reported quality of each
// given table ("Before", "After", "QCal"), as comma-separated rows.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "algo/qcal/qual_cal_algo.h"
#include "algo/qcal/read_qual_cal.h"
#include "base/error.h"
#include "base/output_file.h"

namespace {

// Sums the cells of one read group, covariate value and event across quality keys; empirical stays
// -1 until writePlotRows computes it.
struct PlotCell {
    double reported = 0.0;
    double empirical = -1.0;
    int64_t observations = 0;
    uint64_t errors = 0; // units of 2^-24

    void add(const QCalDataUnit& u)
    {
        if (observations == 0) {
            reported = u.reportedQuality;
            observations = int64_t(u.observations);
            errors = u.errors;
            return;
        }
        // Later units combine reported qualities as an observation-weighted mean of error
        // probabilities, turned back into Phred. Q20 with 100 observations and Q30 with 100 give p
        // = (0.01·100 + 0.001·100)/200 = 0.0055, about Q22.6.
        const double n = double(u.observations), m = double(observations);
        reported =
            -10.0 * std::log10((std::pow(10.0, -u.reportedQuality / 10.0) * n + std::pow(10.0, -reported / 10.0) * m) /
                               (n + m));
        observations += int64_t(u.observations);
        errors += u.errors;
    }
};

// Indexed by covariate type: 2 context, 3 cycle, 4 reported quality; slots 0 and 1 are never used.
const char* const kCovariateNames[5] = {"Invalid", "Invalid", "Context", "Cycle", "QualityScore"};
const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};

} // namespace

void writePlotRows(ReadQualCal& table, std::ostream& out, const std::string& label)
{
    // read group -> covariate type -> value -> event -> cell
    std::map<std::string, std::map<int, std::map<std::string, std::map<int, PlotCell>>>> cells;
    // Quality rows go under type 4; indel keys were stored with 33 added, so it is taken off to
    // print the score.
    for (const auto& [rg, events] : table.qualityTable)
        for (const auto& [e, quals] : events)
            for (const auto& [key, u] : quals)
                cells[rg][4][std::to_string(e == 0 ? int(key) : int(key) - 33)][e].add(u);
    // Context and cycle cells are summed over reported quality, so each covariate value gets one
    // row per event.
    for (int type : {2, 3}) {
        const auto& source = type == 2 ? table.contextTable : table.cycleTable;
        for (const auto& [rg, events] : source)
            for (const auto& [e, quals] : events)
                for (const auto& [key, values] : quals)
                    for (const auto& [value, u] : values) cells[rg][type][value][e].add(u);
    }
    const int maxQ = table.args().maxQuality;
    char buf[256];
    // std::map keys set the row order; covariate values sort as text, so cycle "10" comes before
    // "9".
    for (auto& [rg, types] : cells)
        for (auto& [type, values] : types)
            for (auto& [value, events] : values)
                for (auto& [e, c] : events) {
                    // Errors are fixed-point in units of 2^-24.
                    const double errors = double(c.errors) / 16777216.0;
                    c.empirical =
                        AlignQualBase::estimateEmpiricalQuality(uint64_t(c.observations), maxQ, c.reported, errors);
                    std::snprintf(buf, sizeof buf, "%ld,%.2f,%.2f,%.2f,%.2f,", long(c.observations), errors,
                                  c.empirical, c.reported, c.empirical - c.reported);
                    out << rg << "," << value << "," << kCovariateNames[type] << "," << kEventNames[e] << "," << buf
                        << label << "\n";
                    out.flush();
                }
}

void QualCal::writePlot()
{
    OutputFile file(outputPath);
    errno = 0;
    std::ofstream out(file.written(), std::ios::out | std::ios::trunc);
    if (!out) throw RuntimeError(format_error("Failed to open file %s: %s", outputPath.c_str(), std::strerror(errno)));
    out << "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
           "AverageReportedQuality,Accuracy,Recalibration\n";
    out.flush();
    for (const auto& [path, label] : plotInputs) {
        // Loaded raw (rawMode 1, init(0)) so the rows stay in their maps instead of being folded
        // into correction tables.
        ReadQualCal table(path, 1);
        table.init(0);
        writePlotRows(table, out, label);
    }
    // A failed write anywhere above is caught once here; the close is checked separately below.
    if (!out)
        throw RuntimeError(format_error("Failed to write to file %s: %s", outputPath.c_str(), std::strerror(errno)));
    out.close();
    if (out.fail())
        throw RuntimeError(format_error("Failed to write to file %s: %s", outputPath.c_str(), std::strerror(errno)));
    file.close();
}
