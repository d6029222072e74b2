/*
 * Implements dense matrices for the copy-number code in three storage forms that share the Matrix
 * interface. RowMajorMatrix and ColumnMajorMatrix each keep one flat array behind bounds-checked
 * get and set. TargetWeightMatrix keeps one vector per row, plus sample names, targets and cached
 * row and column medians. The generic operations go through get and set, and checkShape enforces
 * each shape rule with InvalidArgument. The editing methods of TargetWeightMatrix keep rows,
 * targets and medians aligned and mark whichever median cache an edit makes stale; the median
 * getters recompute only a stale cache.
 */
#include "algo/cnv/matrix.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/cnv/order_stats.h"
#include "base/error.h"
#include "base/output_file.h"

// A nonzero value makes matchRows print row-mismatch diagnostics to stderr.
int cnvDebugLevel = 0;

namespace {

void checkShape(bool ok)
{
    if (!ok) throw InvalidArgument(format_error("Invalid matrix dimension."));
}

[[noreturn]] void outOfRange()
{
    throw InvalidArgument(format_error("Row/Column index exceeds the matrix dimension."));
}

// Multiplying in size_t keeps a large rows × cols from overflowing int32.
size_t cells(int32_t rows, int32_t cols) { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }

} // namespace

// ---------------------------------------------------------------------------
// Matrix

std::vector<std::vector<double>> Matrix::toRowArrays() const
{
    std::vector<std::vector<double>> out(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols)));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) out[r][c] = get(r, c);
    return out;
}

// Cell (r, c) goes to c + r·cols. In a 2 × 3 matrix, cell (0, 2) lands at index 2 here and at 0 +
// 2·2 = 4 in column-major order.
std::vector<double> Matrix::toRowMajorArray() const
{
    std::vector<double> out(cells(rows, cols));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) out[static_cast<size_t>(c) + static_cast<size_t>(r) * cols] = get(r, c);
    return out;
}

std::vector<double> Matrix::toColumnMajorArray() const
{
    std::vector<double> out(cells(rows, cols));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) out[static_cast<size_t>(r) + static_cast<size_t>(c) * rows] = get(r, c);
    return out;
}

void Matrix::multiply(const Matrix& right, Matrix& out) const
{
    // The shape rule is (m × k)·(k × n) = m × n, so out must already have the rows of this matrix
    // and the columns of right.
    checkShape(rows == out.rows && right.rows == cols && right.cols == out.cols);
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < right.cols; ++j) {
            double sum = 0.0;
            for (int32_t t = 0; t < cols; ++t) sum += get(i, t) * right.get(t, j);
            // out is written while this matrix and right are still being read, so out should be a
            // separate matrix.
            out.set(i, j, sum);
        }
}

void Matrix::add(const Matrix& other, Matrix& out) const
{
    checkShape(rows == other.rows && cols == other.cols && rows == out.rows && cols == out.cols);
    // Each output cell depends only on the same cell of both inputs.
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) out.set(i, j, get(i, j) + other.get(i, j));
}

void Matrix::writeText(const char* path, const std::string& header, const std::vector<std::string>& rowLabels) const
{
    FILE* f = openOutputFile(path);
    if (f == nullptr) throw RuntimeError(named_error("CNV", "Failed to open file %s: %s", path, std::strerror(errno)));
    if (!header.empty()) std::fprintf(f, "%s\n", header.c_str());
    for (int32_t r = 0; r < rows; ++r) {
        if (static_cast<size_t>(r) < rowLabels.size() && !rowLabels[r].empty())
            std::fprintf(f, "%s\t", rowLabels[r].c_str());
        // %g prints six significant digits, so values are rounded in the text.
        for (int32_t c = 0; c < cols; ++c) std::fprintf(f, c == 0 ? "%g" : "\t%g", get(r, c));
        std::fputc('\n', f);
    }
    // The stream's error flag is read before closing. A failed write reports EIO; otherwise a
    // failed close reports errno.
    const bool failed = std::ferror(f) != 0;
    if (closeOutputFile(f) != 0 || failed)
        throw RuntimeError(
            named_error("CNV", "Failed to close file %s: %s", path, std::strerror(failed ? EIO : errno)));
}

// ---------------------------------------------------------------------------
// Storage classes

RowMajorMatrix::RowMajorMatrix(int32_t r, int32_t c, std::vector<double> d) : Matrix(r, c), data(std::move(d))
{
    // Data of any other length is dropped, and the matrix becomes all zeros in the given shape.
    if (data.size() != cells(r, c)) data.assign(cells(r, c), 0.0);
}

double RowMajorMatrix::get(int32_t row, int32_t col) const
{
    if (row < 0 || row >= rows || col < 0 || col >= cols) outOfRange();
    return data[static_cast<size_t>(col) + static_cast<size_t>(row) * cols];
}

void RowMajorMatrix::set(int32_t row, int32_t col, double value)
{
    if (row < 0 || row >= rows || col < 0 || col >= cols) outOfRange();
    data[static_cast<size_t>(col) + static_cast<size_t>(row) * cols] = value;
}

std::vector<std::vector<double>> RowMajorMatrix::toRowArrays() const
{
    std::vector<std::vector<double>> out(static_cast<size_t>(rows));
    // Rows are copied as slices of the flat array, without bounds-checked get calls.
    for (int32_t r = 0; r < rows; ++r)
        out[r].assign(data.begin() + static_cast<ptrdiff_t>(r) * cols,
                      data.begin() + static_cast<ptrdiff_t>(r + 1) * cols);
    return out;
}

// The column-major array of an r × c matrix is the row-major array of its c × r transpose.
RowMajorMatrix RowMajorMatrix::transpose() const { return RowMajorMatrix(cols, rows, toColumnMajorArray()); }

std::vector<double> RowMajorMatrix::rowVariances(bool standardDeviation) const
{
    std::vector<double> out(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) {
        const double* v = data.data() + static_cast<size_t>(r) * cols;
        double sum = 0.0;
        for (int32_t c = 0; c < cols; ++c) sum += v[c];
        const double mean = sum / cols;
        double ss = 0.0;
        for (int32_t c = 0; c < cols; ++c) ss += (v[c] - mean) * (v[c] - mean);
        // This is the sample standard deviation with n − 1; when a variance is asked for, it is
        // squared.
        const double sd = std::sqrt(ss / (cols - 1));
        out[r] = standardDeviation ? sd : sd * sd;
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t r, int32_t c, std::vector<double> d) : Matrix(r, c), data(std::move(d))
{
    if (data.size() != cells(r, c)) data.assign(cells(r, c), 0.0);
}

ColumnMajorMatrix::ColumnMajorMatrix(const RowMajorMatrix& other)
    : Matrix(other.rows, other.cols), data(other.toColumnMajorArray())
{}

double ColumnMajorMatrix::get(int32_t row, int32_t col) const
{
    if (row < 0 || row >= rows || col < 0 || col >= cols) outOfRange();
    return data[static_cast<size_t>(row) + static_cast<size_t>(col) * rows];
}

void ColumnMajorMatrix::set(int32_t row, int32_t col, double value)
{
    if (row < 0 || row >= rows || col < 0 || col >= cols) outOfRange();
    data[static_cast<size_t>(row) + static_cast<size_t>(col) * rows] = value;
}

// Reads its own array and writes out.data directly, skipping the checks of set; the shape rule is
// the same as in Matrix::multiply.
void ColumnMajorMatrix::multiply(const Matrix& right, RowMajorMatrix& out) const
{
    checkShape(rows == out.rows && right.rows == cols && right.cols == out.cols);
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < right.cols; ++j) {
            double sum = 0.0;
            for (int32_t t = 0; t < cols; ++t)
                sum += right.get(t, j) * data[static_cast<size_t>(i) + static_cast<size_t>(t) * rows];
            out.data[static_cast<size_t>(j) + static_cast<size_t>(i) * out.cols] = sum;
        }
}

std::vector<double> columnMeans(const Matrix& m)
{
    std::vector<double> out(static_cast<size_t>(m.cols));
    for (int32_t c = 0; c < m.cols; ++c) {
        double sum = 0.0;
        for (int32_t r = 0; r < m.rows; ++r) sum += m.get(r, c);
        out[c] = sum / m.rows;
    }
    return out;
}

// ---------------------------------------------------------------------------
// TargetWeightMatrix

TargetWeightMatrix::TargetWeightMatrix(int32_t r, int32_t c)
    : Matrix(r, c), rowData(static_cast<size_t>(r), std::vector<double>(static_cast<size_t>(c), 0.0)),
      rowMedians(static_cast<size_t>(r), 0.0), columnMedians(static_cast<size_t>(c), 0.0), rowMediansValid(true),
      columnMediansValid(true)
{}

// Short or long data is padded with zeros or trimmed to r rows of c columns.
TargetWeightMatrix::TargetWeightMatrix(int32_t r, int32_t c, std::vector<std::vector<double>> data)
    : Matrix(r, c), rowData(std::move(data)), rowMedians(static_cast<size_t>(r), 0.0),
      columnMedians(static_cast<size_t>(c), 0.0)
{
    rowData.resize(static_cast<size_t>(r));
    for (auto& row : rowData) row.resize(static_cast<size_t>(c), 0.0);
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& other)
    : TargetWeightMatrix(other.rows, other.cols, other.toRowArrays())
{
    // Fills both median caches from the copied data.
    computeMedians("all");
}

void TargetWeightMatrix::set(int32_t row, int32_t col, double value)
{
    // Any write marks both median caches stale.
    rowData[row][col] = value;
    rowMediansValid = false;
    columnMediansValid = false;
}

std::vector<double> TargetWeightMatrix::toRowMajorArray() const
{
    std::vector<double> out;
    out.reserve(cells(rows, cols));
    for (const auto& r : rowData) out.insert(out.end(), r.begin(), r.end());
    return out;
}

std::vector<double> TargetWeightMatrix::toColumnMajorArray() const
{
    std::vector<double> out(cells(rows, cols));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) out[static_cast<size_t>(r) + static_cast<size_t>(c) * rows] = rowData[r][c];
    return out;
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const
{
    auto out = std::make_unique<TargetWeightMatrix>(rows, cols, rowData);
    // Cached medians are copied only when valid; otherwise the clone computes them on demand.
    if (rowMediansValid) {
        out->rowMedians = rowMedians;
        out->rowMediansValid = true;
    }
    if (columnMediansValid) {
        out->columnMedians = columnMedians;
        out->columnMediansValid = true;
    }
    out->sampleNames = sampleNames;
    out->targets = targets;
    out->keepAlive = keepAlive;
    return out;
}

// which is "all", "row" or "column", and any other text computes nothing. Only a stale cache is
// recomputed.
void TargetWeightMatrix::computeMedians(const std::string& which)
{
    const bool all = which == "all";
    if (!rowMediansValid && (all || which == "row")) {
        rowMedians.resize(static_cast<size_t>(rows));
        for (int32_t r = 0; r < rows; ++r) rowMedians[r] = medianOfCopy(rowData[r].data(), cols);
        rowMediansValid = true;
    }
    if (!columnMediansValid && (all || which == "column")) {
        columnMedians.resize(static_cast<size_t>(cols));
        // Column values are gathered into scratch, and medianInPlace receives the scratch buffer
        // instead of the stored rows.
        std::vector<double> scratch(static_cast<size_t>(rows));
        for (int32_t c = 0; c < cols; ++c) {
            for (int32_t r = 0; r < rows; ++r) scratch[r] = rowData[r][c];
            columnMedians[c] = medianInPlace(scratch.data(), rows);
        }
        columnMediansValid = true;
    }
}

// Returns a copy of the cache, recomputed first if stale.
std::vector<double> TargetWeightMatrix::getRowMedians()
{
    computeMedians("row");
    return rowMedians;
}

std::vector<double> TargetWeightMatrix::getColumnMedians()
{
    computeMedians("column");
    return columnMedians;
}

std::vector<double> TargetWeightMatrix::column(int32_t col) const
{
    std::vector<double> out(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) out[r] = get(r, col);
    return out;
}

void TargetWeightMatrix::removeRow(int32_t index)
{
    rowData.erase(rowData.begin() + index);
    if (static_cast<size_t>(index) < rowMedians.size()) rowMedians.erase(rowMedians.begin() + index);
    if (!targets.empty()) targets.erase(targets.begin() + index);
    --rows;
    // The remaining rows keep their medians; only the column medians go stale.
    columnMediansValid = false;
}

// Works in one pass, so ascending must be strictly increasing: a repeated index stops later
// indices from matching. Removing {1, 3} from rows 0–4 keeps rows 0, 2 and 4, leaving 3 rows.
void TargetWeightMatrix::removeRows(const std::vector<int32_t>& ascending)
{
    if (ascending.empty()) return;
    std::vector<std::vector<double>> keptRows;
    std::vector<double> keptMedians;
    std::vector<const Target*> keptTargets;
    keptRows.reserve(rowData.size());
    size_t next = 0;
    for (int32_t r = 0; r < rows; ++r) {
        if (next < ascending.size() && ascending[next] == r) {
            ++next;
            continue;
        }
        keptRows.push_back(std::move(rowData[r]));
        if (static_cast<size_t>(r) < rowMedians.size()) keptMedians.push_back(rowMedians[r]);
        if (!targets.empty()) keptTargets.push_back(targets[r]);
    }
    rowData.swap(keptRows);
    rowMedians.swap(keptMedians);
    if (!targets.empty()) targets.swap(keptTargets);
    rows = static_cast<int32_t>(rowData.size());
    columnMediansValid = false;
}

void TargetWeightMatrix::removeColumn(int32_t index)
{
    // Removes the column's cell from every row. The medians of the other columns stay valid, while
    // the row medians go stale.
    for (auto& r : rowData) r.erase(r.begin() + index);
    if (static_cast<size_t>(index) < columnMedians.size()) columnMedians.erase(columnMedians.begin() + index);
    if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + index);
    --cols;
    rowMediansValid = false;
}

void TargetWeightMatrix::removeColumnByName(const char* name)
{
    // Only the first column with that name is removed; with no match, the matrix is left
    // unchanged.
    for (size_t c = 0; c < sampleNames.size(); ++c)
        if (std::strcmp(sampleNames[c], name) == 0) {
            removeColumn(static_cast<int32_t>(c));
            return;
        }
}

// Reorders rows by target name to follow list. A target not found, or repeated in list after its
// first use, gets a zero row.
void TargetWeightMatrix::selectRows(const std::vector<const Target*>& list)
{
    std::map<std::string, int32_t> byName;
    for (int32_t r = 0; r < rows && static_cast<size_t>(r) < targets.size(); ++r) byName.emplace(targets[r]->name, r);
    std::vector<std::vector<double>> selected;
    selected.reserve(list.size());
    for (const Target* t : list) {
        auto it = byName.find(t->name);
        if (it != byName.end()) {
            selected.push_back(std::move(rowData[it->second]));
            byName.erase(it);
        } else {
            selected.emplace_back(static_cast<size_t>(cols), 0.0);
        }
    }
    rowData.swap(selected);
    targets = list;
    rows = static_cast<int32_t>(list.size());
    // Resizes the medians to the new row count and marks both caches stale.
    rowMedians.assign(static_cast<size_t>(rows), 0.0);
    rowMediansValid = false;
    columnMediansValid = false;
}

bool TargetWeightMatrix::matchRows(const std::vector<const Target*>& list, bool ordered) const
{
    if (static_cast<size_t>(rows) != list.size()) {
        if (cnvDebugLevel != 0)
            std::fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), static_cast<size_t>(rows));
        return false;
    }
    // The row counts are already equal here; without target lists on both sides, the rows match
    // only when both lists are empty.
    if (targets.size() != list.size()) return list.empty() && targets.empty();
    auto same = [](const Target* a, const Target* b) {
        return std::strcmp(a->contig, b->contig) == 0 && a->start == b->start && a->stop == b->stop;
    };
    // Ordered matching compares contig, start, stop and name at each index. Unordered matching
    // finds each list target by name and checks its coordinates.
    if (ordered) {
        for (size_t i = 0; i < list.size(); ++i) {
            const Target* a = list[i];
            const Target* b = targets[i];
            if (!same(a, b) || a->name != b->name) {
                if (cnvDebugLevel != 0)
                    std::fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a->contig, a->start, a->stop, b->contig,
                                 b->start, b->stop);
                return false;
            }
        }
        return true;
    }
    std::map<std::string, const Target*> byName;
    // emplace keeps the first target of a repeated name.
    for (const Target* t : targets) byName.emplace(t->name, t);
    for (const Target* t : list) {
        auto it = byName.find(t->name);
        if (it == byName.end() || !same(t, it->second)) return false;
    }
    return true;
}

// other must have at least as many rows as this matrix. Its columns and sample names are appended
// on the right, and both caches go stale.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other)
{
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    for (int32_t r = 0; r < rows; ++r)
        rowData[r].insert(rowData[r].end(), other.rowData[r].begin(), other.rowData[r].end());
    cols += other.cols;
    columnMedians.resize(static_cast<size_t>(cols));
    rowMediansValid = false;
    columnMediansValid = false;
    // other's keepAlive entries are carried over along with its sample names.
    keepAlive.insert(keepAlive.end(), other.keepAlive.begin(), other.keepAlive.end());
}

void TargetWeightMatrix::subtract(const Matrix& other, Matrix& out) const
{
    // The shape rule is the same as for add, and out receives this − other cell by cell.
    checkShape(rows == other.rows && cols == other.cols && rows == out.rows && cols == out.cols);
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) out.set(i, j, get(i, j) - other.get(i, j));
}
