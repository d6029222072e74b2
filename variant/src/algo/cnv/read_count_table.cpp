/*
 * Writes a TargetWeightMatrix as a tab-separated table of targets by samples and reads such a
 * table back, checking every line. The reader puts the sample names, contig names and targets it
 * creates in a TableStore and gathers each line's values as a row. At the end it builds the matrix
 * from the rows and gives it the store through keepAlive, so the pointers the matrix holds stay
 * valid for as long as it lives.
 */
#include "algo/cnv/read_count_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "readdata/interval/interval_input.h"
#include "readdata/io/io_handle.h"

namespace {

// What a table read from a file lends its matrix.
struct TableStore {
    // These are deques because appending never moves the elements already there, so c_str pointers
    // and Target addresses taken earlier stay valid.
    std::deque<std::string> names;
    std::map<std::string, std::unique_ptr<std::string>> contigs;
    std::deque<Target> targets;

    // Interns a contig name: all targets on one contig share a single string, created the first
    // time that name is seen.
    const char* contig(const std::string& name)
    {
        auto& slot = contigs[name];
        if (!slot) slot = std::make_unique<std::string>(name);
        return slot->c_str();
    }
};

// Counts as integers (exact at any size); other values as "%g".
void printValue(FILE* f, double v)
{
    // Whole numbers below 1e15 are printed without decimals, so 1e12 appears as "1000000000000"
    // rather than "%g"'s "1e+12". -0.0 is turned into 0.0 so that it prints as "0", and 0.5 goes
    // through "%g".
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        std::fprintf(f, "%.0f", v == 0.0 ? 0.0 : v);
    else
        std::fprintf(f, "%g", v);
}

// A whole field as a double ("inf" and "nan" included, as "%g" writes them).
bool parseValue(const std::string& text, double& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // strtod skips leading whitespace on its own, hence the check of the first character; the end
    // test refuses trailing text, so "12abc" and "1 " fail while "1e3" gives 1000.
    return end == text.c_str() + text.size() && !std::isspace(static_cast<unsigned char>(text[0]));
}

[[noreturn]] void tableError(const std::string& path, size_t lineNo, const std::string& what)
{
    throw InputError(format_error("Incorrect input target weights file %s at line %s: %s", path.c_str(),
                                  std::to_string(lineNo).c_str(), what.c_str()));
}

} // namespace

void TargetWeightMatrix::writeReadCounts(const std::string& path) const
{
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw RuntimeError(named_error("CNV", "Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    // The header line is left open so that the sample names can be appended before its newline.
    std::fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    const std::vector<const char*> names = sampleNames;
    for (const char* n : names) std::fprintf(f, "\t%s", n);
    std::fputc('\n', f);
    for (int32_t r = 0; r < rows; ++r) {
        const Target* t = targets[r];
        std::fprintf(f, "%s\t%d\t%d\t%s\t", t->contig, static_cast<int>(t->start), static_cast<int>(t->stop),
                     t->name.c_str());
        for (int32_t c = 0; c < cols; ++c) {
            if (c > 0) std::fputc('\t', f);
            printValue(f, rowData[r][c]);
        }
        std::fputc('\n', f);
    }
    // A write error is checked before closing and is reported as EIO rather than through errno.
    const bool failed = std::ferror(f) != 0;
    if (closeOutputFile(f) != 0 || failed)
        throw RuntimeError(
            named_error("CNV", "Failed to close file %s: %s", path.c_str(), std::strerror(failed ? EIO : errno)));
}

std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart, TableValues values)
{
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path.c_str(), "r"));
    if (!in) throw InputError(named_error("CNV", "Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    auto store = std::make_shared<TableStore>();
    std::vector<const char*> sampleNames;
    std::vector<const Target*> targets;
    std::vector<std::vector<double>> rows;
    std::vector<std::string> fields;
    intervalio::LineReader reader(in.get());
    size_t lineNo = 0;
    for (;;) {
        const int rc = reader.next();
        // A negative result is a read failure and zero is the end of input. lineNo counts every
        // line, comments and blank lines included, so errors name file lines.
        if (rc < 0)
            throw InputError(format_error("Failed to read the target weights file %s after line %s: %s", path.c_str(),
                                          std::to_string(lineNo).c_str(), reader.errorText()));
        if (rc == 0) break;
        ++lineNo;
        std::string line(reader.line(), reader.size());
        if (line.find('\0') != std::string::npos) tableError(path, lineNo, "a NUL byte (not a text table)");
        if (line[0] == '#') continue;
        const char* ws = " \t\n\r\v\f";
        const size_t b = line.find_first_not_of(ws);
        if (b == std::string::npos) {
            // A blank line carries nothing; refusing it would gain nothing.
            continue;
        }
        // Trimming strips outer whitespace, tabs included, so empty trailing fields disappear and
        // such a line fails the field count below.
        line = line.substr(b, line.find_last_not_of(ws) - b + 1);
        splitString(line, '\t', fields);
        // A header needs the four coordinate columns plus at least one sample; the names from the
        // fifth field on are kept in the store so the pointers in sampleNames stay valid.
        if (fields[0] == "contig") {
            if (fields.size() < 5)
                throw InputError(format_error("Incomplete header in the input file %s at line %s.", path.c_str(),
                                              std::to_string(lineNo).c_str()));
            if (!rows.empty()) tableError(path, lineNo, "a header line after data lines");
            for (size_t i = 4; i < fields.size(); ++i) {
                store->names.push_back(fields[i]);
                sampleNames.push_back(store->names.back().c_str());
            }
            continue;
        }
        if (sampleNames.empty())
            throw InputError(format_error("Ill-constructed input data file %s at line %s: data before the header line.",
                                          path.c_str(), std::to_string(lineNo).c_str()));
        // One value per sample of the header, no more and no less: a header
        // one name short would otherwise drop a sample's column.
        const size_t need = sampleNames.size() + 4;
        if (fields.size() != need)
            tableError(path, lineNo,
                       std::to_string(fields.size()) + " fields where the header gives " + std::to_string(need));
        // Coordinates are decimal (a leading zero does not make them octal);
        // "0x" marks hexadecimal.
        uint32_t start = 0, stop = 0;
        if (parseUInt(fields[1].c_str(), start) != 0) tableError(path, lineNo, "invalid start " + fields[1]);
        if (parseUInt(fields[2].c_str(), stop) != 0) tableError(path, lineNo, "invalid stop " + fields[2]);
        if (oneBasedStart) {
            // A start of 0 cannot be one-based and would wrap when decremented; otherwise a start
            // of 100 becomes 99.
            if (start == 0) tableError(path, lineNo, "start 0 in a table of one-based starts");
            --start;
        }
        std::vector<double> row(sampleNames.size());
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string& text = fields[4 + i];
            // "inf" and "nan" pass parseValue, so the finiteness test is what rejects them.
            if (!parseValue(text, row[i]) || !std::isfinite(row[i]))
                tableError(path, lineNo, "invalid value " + text + " of sample " + sampleNames[i]);
            // Read counts are whole numbers from 0 to 2^53 (exact in a double).
            if (values == TableValues::Counts &&
                (row[i] < 0 || row[i] != std::floor(row[i]) || row[i] > 9007199254740992.0))
                tableError(path, lineNo,
                           "value " + text + " of sample " + sampleNames[i] +
                               " is not a read count (a whole number from 0)");
        }
        // The target lives in the store's deque and points at the interned contig, so both are
        // owned by the store from here on.
        store->targets.push_back(Target{store->contig(fields[0]), start, stop, 0, fields[3]});
        targets.push_back(&store->targets.back());
        rows.push_back(std::move(row));
    }
    if (rows.empty())
        throw InputError(format_error("Incorrect input target weights file %s: no data lines.", path.c_str()));
    const int32_t nRows = static_cast<int32_t>(rows.size());
    auto m = std::make_unique<TargetWeightMatrix>(nRows, static_cast<int32_t>(sampleNames.size()), std::move(rows));
    m->sampleNames = std::move(sampleNames);
    m->targets = std::move(targets);
    // Sharing the store keeps the targets and sample names alive after this function returns.
    m->keepAlive.push_back(store);
    return m;
}
