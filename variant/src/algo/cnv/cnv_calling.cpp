// Copy-number calling against a panel of normals: the panel is read in init
// (its targets become the rows unless a coverage table gave them), and at
// finish the counts are put on the panel's targets, divided by its target
// factors, tangent-normalised, segmented and called, one segment file for
// all samples.
#include <map>
#include <string>
#include <vector>

#include "algo/cnv/cnv.h"
#include "algo/cnv/pon_file.h"
#include "algo/cnv/segmentation.h"
#include "algo/cnv/tangent_normalization.h"
#include "base/error.h"
#include "base/input_error.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/interval/interval.h"

void CNV::loadPanel()
{
    panel = std::make_unique<PanelOfNormals>(ponFile);
    if (dumpPon) panel->writeText(outputPath + ".pon");
    if (panel->logNormals == nullptr || panel->fntControlMatrix == nullptr || panel->rawTargets.empty())
        throw InputError(
            named_error(name, "the Panel of Normals file %s holds no targets to call against.", ponFile.c_str()));
    if (targetList.empty()) {
        targetList = panel->rawTargets;
    } else if (!coverageMatrix->matchRows(panel->rawTargets, false)) {
        throw InputError(format_error("Target list in Coverage file %s does not match that in the Panel of Normals %s.",
                                      coverageFile.c_str(), ponFile.c_str()));
    }
}

void CNV::callCopyNumber(TargetWeightMatrix& matrix)
{
    const TargetWeightMatrix& logNormals = *panel->logNormals;
    matrix.selectRows(logNormals.targets);

    // Each row is divided by its target's median count fraction in the
    // panel (the first entry of a name listed twice).
    std::map<std::string, double> factors;
    const TargetWeightMatrix& fnt = *panel->fntControlMatrix;
    for (size_t i = 0; i < fnt.targets.size() && i < panel->targetFactors.size(); ++i)
        factors.emplace(fnt.targets[i]->name, panel->targetFactors[i]);
    for (int32_t r = 0; r < matrix.rows; ++r) {
        auto it = factors.find(matrix.targets[r]->name);
        if (it == factors.end())
            throw InputError(named_error(name, "target %s of the Panel of Normals %s has no target factor.",
                                         (matrix.targets[r]->name).c_str(), ponFile.c_str()));
        for (int32_t c = 0; c < matrix.cols; ++c) matrix.set(r, c, matrix.get(r, c) / it->second);
    }

    std::unique_ptr<TangentResult> result = tangentNormalize(matrix, *panel);
    if (cnvDebugLevel != 0) matrix.writeReadCounts(outputPath + "fnt.txt");
    result->write(outputPath);

    const RowMajorMatrix& normals = *result->tangentNormals;
    const std::vector<double> values = normals.toColumnMajorArray();
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    std::vector<std::string> contigNames;
    for (const Contig& c : contigs) contigNames.emplace_back(c.name);

    // Every sample's segments go to the one segment file, after its header.
    const int32_t samples = std::min<int32_t>(normals.cols, static_cast<int32_t>(sampleNames.size()));
    for (int32_t i = 0; i < samples; ++i) {
        Segments segments(result->counts->targets, values.data() + static_cast<size_t>(i) * normals.rows);
        segments.setParameters(minTargetPerSegment, nperm, kmax, nmin, alpha, eta, trim, undoPrune, undoSplits,
                               static_cast<double>(undoSD));
        segments.prepare(true, false);
        segments.segment();
        segments.callSegments(outlierCutoff, neutralThreshold);
        segments.write(outputPath, sampleNames[i], contigNames, i > 0);
    }
}
