// The dense double matrices of the copy-number code.
//
// Matrix is the abstract base reached through get and set; RowMajorMatrix
// and ColumnMajorMatrix are plain storage for products and decompositions.
// TargetWeightMatrix is the working table: one row per target region, one
// column per sample, with the targets and sample names attached, cached row
// and column medians, and the edits that quality control and normalisation
// need.  The names and targets are borrowed from whoever made them (the
// count set-up, a read-count table, a panel); a matrix can hold shares of
// their owners in keepAlive so that its clones and derived tables never
// outlive them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Any non-zero value turns on the diagnostic lines and files of the
// copy-number code; set by the CNV algo's debug option.
extern int cnvDebugLevel;

// One target region: the row record of every copy-number table.
struct Target {
    const char* contig = nullptr; // owned by the list or table that made it
    uint32_t start = 0;           // 0-based
    uint32_t stop = 0;            // exclusive
    int8_t strand = 0;
    std::string name;
};

class PanelOfNormals;

class Matrix {
public:
    Matrix(int32_t r, int32_t c) : rows(r), cols(c) {}
    virtual ~Matrix() = default;

    virtual double get(int32_t row, int32_t col) const = 0;
    virtual void set(int32_t row, int32_t col, double value) = 0;
    // Copies of every row.
    virtual std::vector<std::vector<double>> toRowArrays() const;
    // rows x cols values, row after row / column after column.
    virtual std::vector<double> toRowMajorArray() const;
    virtual std::vector<double> toColumnMajorArray() const;

    // out = this x right; InvalidArgument "Invalid matrix dimension." unless
    // the three shapes agree.
    void multiply(const Matrix& right, Matrix& out) const;
    // out = this + other, all of one shape.
    void add(const Matrix& other, Matrix& out) const;
    // Tab-separated "%g" values, one line per row, after the header line
    // (when not empty) and each row's label (when given and not empty).
    // Throws RuntimeError when the file cannot be written.
    void writeText(const char* path, const std::string& header, const std::vector<std::string>& rowLabels) const;

    int32_t rows;
    int32_t cols;
};

class RowMajorMatrix : public Matrix {
public:
    // Adopts data (rows x cols values, row after row); empty: zeros.
    RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data = {});
    // Range-tested: InvalidArgument "Row/Column index exceeds the matrix
    // dimension.".
    double get(int32_t row, int32_t col) const override;
    void set(int32_t row, int32_t col, double value) override;
    std::vector<std::vector<double>> toRowArrays() const override;
    std::vector<double> toRowMajorArray() const override { return data; }

    RowMajorMatrix transpose() const;
    // Per row: the sample standard deviation of its values, or its square.
    std::vector<double> rowVariances(bool standardDeviation) const;

    std::vector<double> data; // (r, c) at c + r * cols
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data = {});
    explicit ColumnMajorMatrix(const RowMajorMatrix& other);
    double get(int32_t row, int32_t col) const override;
    void set(int32_t row, int32_t col, double value) override;
    std::vector<double> toColumnMajorArray() const override { return data; }

    // out = this x right, stored straight into out.data.
    void multiply(const Matrix& right, RowMajorMatrix& out) const;

    std::vector<double> data; // (r, c) at r + c * rows
};

// Per column: the mean of its values.
std::vector<double> columnMeans(const Matrix& m);

class TargetWeightMatrix : public Matrix {
public:
    // All zeros; the zero medians are current.
    TargetWeightMatrix(int32_t rows, int32_t cols);
    // Adopts the rows (each of cols values); medians stale.
    TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowData);
    // A copy of the values; medians computed.
    explicit TargetWeightMatrix(const RowMajorMatrix& other);

    // No range test: callers stay inside.
    double get(int32_t row, int32_t col) const override { return rowData[row][col]; }
    // Stores and marks both median caches stale.
    void set(int32_t row, int32_t col, double value) override;
    std::vector<std::vector<double>> toRowArrays() const override { return rowData; }
    std::vector<double> toRowMajorArray() const override;
    std::vector<double> toColumnMajorArray() const override;

    // A copy of the values and of the current median caches; names and
    // targets shared.
    std::unique_ptr<TargetWeightMatrix> clone() const;
    // Recomputes the stale caches named: "all", "row" or "column"; any other
    // text does nothing.
    void computeMedians(const std::string& which);
    std::vector<double> getRowMedians();
    std::vector<double> getColumnMedians();
    std::vector<double> column(int32_t col) const;
    std::vector<double> row(int32_t index) const { return rowData[index]; }

    // Removal keeps the median cache of the other direction's meaning: the
    // remaining row medians stay current after a row is removed.
    void removeRow(int32_t index);
    void removeRows(const std::vector<int32_t>& ascending);
    void removeColumn(int32_t index);
    // The first column of that sample name; nothing when there is none.
    void removeColumnByName(const char* name);
    // Restricts and reorders the rows to the list, matched by target name:
    // a name the matrix lacks (or names again) gets a row of zeros.
    void selectRows(const std::vector<const Target*>& list);
    // Whether the row targets are those of the list: in the same order
    // (ordered) or matched by name (contig, start and stop equal).
    bool matchRows(const std::vector<const Target*>& list, bool ordered) const;
    // Appends the other matrix's columns and sample names (other has at
    // least as many rows).
    void appendColumns(const TargetWeightMatrix& other);
    // out = this - other, all of one shape; out may be other.
    void subtract(const Matrix& other, Matrix& out) const;

    // The read-count table (tab-separated text); throws RuntimeError.
    void writeReadCounts(const std::string& path) const;

    // Panel creation (pon_creation.cpp): the quality control of a matrix of
    // target-normalised fractions, which ends as centred log2 ratios (throws
    // RuntimeError when no sample or no target is left), and the panel of
    // normals of such a log2 matrix with numEigenSamples eigen-samples (0 or
    // below: those above 0.7 times the mean singular value); the panel does
    // not own this matrix.  Throws RuntimeError when a decomposition fails.
    void qualityControl(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                        double outlierMedianSamplePercentile, double truncatePercentile);
    std::unique_ptr<PanelOfNormals> createPanelOfNormals(int32_t numEigenSamples) const;

    std::vector<const char*> sampleNames; // borrowed
    std::vector<const Target*> targets;   // borrowed
    std::vector<std::vector<double>> rowData;
    std::vector<double> rowMedians;
    std::vector<double> columnMedians;
    bool rowMediansValid = false;
    bool columnMediansValid = false;
    // Owners of the borrowed names and targets that this matrix keeps alive.
    std::vector<std::shared_ptr<const void>> keepAlive;
};
