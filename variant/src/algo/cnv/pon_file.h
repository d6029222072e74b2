// The panel of normals of the copy-number code and its HDF5 file.
//
// A panel holds what calling needs to know about the normal samples: the
// per-target median count fractions (target factors) with the count
// fractions divided by them, the quality-controlled log2 panel with its
// singular values and pseudo-inverse, the reduced panel of the leading
// eigen-samples (left singular vectors times their singular values) with its
// pseudo-inverse, per-target variances and the target lists.
//
// The file (HDF5) holds one group per part, each with its datasets:
//
//   /version/values                       double [1]: 6.0
//   /num_target_cols/values               double [1]: 3.0
//   /targets/block0_values                string [3 x nF]: contig, 1-based start, stop
//   /target_factors/index                 string [nF]: names of those targets
//   /target_factors/values                double [nF]
//   /raw_targets/block0_values, /index    the run's whole target list, likewise
//   /log_normals_targets/block0_values    string [3 x nL]: the panel's targets
//   /reduced_pon/axis1                    string [nL]: their names
//   /target_variances/block0_values       double [nL]
//   /fnt_control_matrix/block0_values     double [samples][nF]
//   /fnt_control_matrix/axis0             string [samples]
//   /log_normals/block0_values            double [panel samples][nL]
//   /log_normals/block0_items             string [panel samples]
//   /log_normals_pinv/block0_values       double [panel samples][nL]
//   /reduced_pon/block0_values            double [eigen-samples][nL] (transposed)
//   /reduced_pon_pinv/block0_values       double [eigen-samples][nL]
//   /log_normals_singular_values/block0_values   double [min(nL, panel samples)]
//
// Strings are variable-length (fixed-length ones are read as well); empty
// parts are written as datasets of length 0, so every panel reads back.
// The HDF5 data follows a 512-byte user block that holds a magic text, the
// data's length and its CRC-32; the reader checks them before libhdf5 reads
// the file (a damaged file can crash libhdf5), then checks every dataset's
// type and shape against the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"

// Writes the user block of a panel file from the HDF5 data after it (done
// by save; a file changed with libhdf5 afterwards needs it again).  Throws
// RuntimeError when the file cannot be read or written.
void stampPanelChecksum(const std::string& path);
// Refuses a file whose user block is missing or does not match its data:
// RuntimeError naming the file for a damaged panel or an HDF5 file without
// the block, InvalidArgument "Failed to open Panel of Normals input file."
// for a file that cannot be opened or is not HDF5 at all.
void verifyPanelChecksum(const std::string& path);

class PanelOfNormals {
public:
    // A panel built in memory from a decomposition: logNormalsPinv is
    // numSamples x numTargets, reducedPon numTargets x numEigenSamples and
    // reducedPonPinv numEigenSamples x numTargets, all column-major (an empty
    // array gives zeros).  The targets become rawTargets.  The matrices and
    // target lists it is given later stay the caller's.
    PanelOfNormals(int32_t numTargets, int32_t numSamples, int32_t numSingularValues, int32_t numEigenSamples,
                   std::vector<double> pinv, std::vector<double> singularValues, std::vector<double> reducedPon,
                   std::vector<double> reducedPonPinv, const std::vector<const Target*>& targets);
    // Reads a panel file after verifyPanelChecksum.  Throws InvalidArgument
    // "Failed to open Panel of Normals input file." when it cannot be opened,
    // RuntimeError naming the file when it is damaged, or the missing or
    // malformed part otherwise.
    explicit PanelOfNormals(const std::string& path);
    ~PanelOfNormals();
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;

    // Writes the panel file (replacing it only once it is complete).  Throws
    // InvalidArgument "Failed to open Panel of Normals input file." when it
    // cannot be created, RuntimeError for a panel whose parts disagree in
    // shape or a failed write.
    void save(const std::string& path) const;
    // The text dump: <prefix>_inverse.txt, _reduced_counts.txt,
    // _reduced_counts_inverse.txt, _singular.txt, _targetVar.txt,
    // _targetFactor.txt, _logNormTargetList.txt, _rawTargetList.txt and
    // _targetList.txt.  Throws RuntimeError when a file cannot be written.
    void writeText(const std::string& prefix) const;
    // The names writeText gives its files.
    static std::vector<std::string> textFiles(const std::string& prefix);

    int32_t numTargets = 0;
    int32_t numSamples = 0;
    int32_t numSingularValues = -1; // -1: none in the file
    int32_t numEigenSamples = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;
    std::vector<double> singularValues; // descending
    std::unique_ptr<ColumnMajorMatrix> reducedPon;
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;
    std::vector<double> targetVariances;
    std::vector<const Target*> rawTargets;
    // One per row of fntControlMatrix: that target's median count fraction.
    std::vector<double> targetFactors;
    // Count fractions of the panel samples divided by the target factors,
    // and the quality-controlled log2 panel (its rows are the panel's
    // targets).  Owned by the panel when it was read from a file, else by
    // whoever built it.
    TargetWeightMatrix* fntControlMatrix = nullptr;
    TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;
    bool ownsData = false;
    // For a panel read from a file: the owner of its targets and sample
    // names (the matrices hold it too); share it to keep rawTargets valid
    // beyond the panel.
    std::shared_ptr<const void> keepAlive;

private:
    void read(const std::string& path);
    void write(const std::string& path) const;

    std::unique_ptr<TargetWeightMatrix> ownedFnt;
    std::unique_ptr<TargetWeightMatrix> ownedLogNormals;
};
