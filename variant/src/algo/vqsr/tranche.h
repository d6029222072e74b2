// Tranches: VQSLOD thresholds at which a requested share of the truth sites
// of a scored call set is kept, and the tranches file that carries them from
// the recalibration to its application.
//
// File: "# Variant quality score tranches file", "# Version number 5", the
// column line, then one line per tranche in ascending order of
// targetTruthSensitivity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class VariantDatum;

// Variant-type codes (bit sets) and their names.
enum : int { VARTYPE_SNP = 1, VARTYPE_INDEL = 2, VARTYPE_BOTH = 3 };
// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP" for 0 to 4; "" above.
std::string modelName(int code);

struct Tranche {
    std::string name = "anonymous";
    double targetTruthSensitivity = 0;
    double minVQSLod = 0;
    double knownTiTv = 0;
    double novelTiTv = 0;
    int32_t numKnown = 0;
    int32_t numNovel = 0;
    int32_t model = VARTYPE_SNP;
    int32_t accessibleTruthSites = 0;
    int32_t callsAtTruthSites = 0;
};

class SelectionMetric {
public:
    explicit SelectionMetric(const std::string& n) : name(n) {}
    virtual ~SelectionMetric() = default;
    // The metric value a tranche of the level (percent) must reach.
    virtual double threshold(double level) const = 0;
    virtual void computeRunning() = 0;
    double runningAt(int i) const { return running[static_cast<size_t>(i)]; }

    std::string name;
    std::vector<double> running;
};

// 1 - (truth sites at or after i) / (all truth sites) over a list sorted by
// ascending lod.
class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<const VariantDatum*>* sorted, int32_t truthCount)
        : SelectionMetric("TruthSensitivity"), data(sorted), truthCount(truthCount)
    {}
    double threshold(double level) const override { return 1.0 - level / 100.0; }
    void computeRunning() override;

    const std::vector<const VariantDatum*>* data;
    int32_t truthCount;
};

// One new tranche per level (percent, each in [0, 100]) that finds a
// threshold, in ascending level order; the caller owns them.
void findTranches(std::vector<Tranche*>& out, const std::vector<VariantDatum*>& data, const std::vector<double>& levels,
                  int model);
// InvalidArgument "cannot open file ..." or RuntimeError on close.
void writeTranchesFile(const std::vector<Tranche*>& tranches, const char* path);
// Tranches in descending order of targetTruthSensitivity (caller owns them);
// InvalidArgument for an unreadable or malformed file.
std::vector<Tranche*> readTranchesFile(const char* path);
