// The two files VarCal writes besides the tranches: the recalibration VCF
// (one "<VQSR>" record per scored site with its VQSLOD, culprit and training
// marks) and the plot data (a sample of the sites and both models' scores on
// a grid over every pair of annotations).
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/callbase/variant_call_output.h"
#include "algo/vqsr/var_cal.h"
#include "base/error.h"
#include "base/output_file.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

// Picks the assembly label for the contig header lines from substrings of the reference path,
// tested in the order shown so the first match wins. A path with both "hg19" and "b37" gets
// "hg19", "v37" counts as "b37", and a path with none of them also gets "hg19".
const char* recalibrationBuildName(const char* path)
{
    if (std::strstr(path, "hg18") != nullptr) return "hg18";
    if (std::strstr(path, "hg19") != nullptr) return "hg19";
    if (std::strstr(path, "b36") != nullptr) return "b36";
    if (std::strstr(path, "b37") != nullptr || std::strstr(path, "v37") != nullptr) return "b37";
    if (std::strstr(path, "hg38") != nullptr) return "hg38";
    return "hg19";
}

// Writes the header, then one record per scored datum in the given order. Contig blocks open and
// close on each change of contig, so a contig's records must arrive together. A datum whose
// chromosome was not found in the reference (contig < 0) is left out.
void VarCal::writeRecalibrationVcf(const std::vector<VariantDatum*>& scored)
{
    VCFWriter writer(name);
    writer.open(outputPath);
    VCFHeader header;
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
    const std::string& refPath = ctx->reference->getPath();
    const char* build = recalibrationBuildName(refPath.c_str());
    for (const Contig& c : contigs) {
        const std::string length = std::to_string(static_cast<int>(c.length));
        header.addLine("contig", c.name, "length", length.c_str(), "assembly", build, nullptr);
    }
    addCommandLineHeader(header, name, commandLine);
    header.addMeta("reference", ("file://" + refPath).c_str());
    // The index gets the contig list before any record is added to it.
    writer.index->setContigs(contigs);
    writer.writeHeader(header);

    int32_t current = -1;
    std::string info;
    char buf[64];
    for (const VariantDatum* d : scored) {
        if (d->contig < 0) continue;
        if (d->contig != current) {
            if (current >= 0) writer.endContig(false);
            current = d->contig;
            writer.startContig(contigs[static_cast<size_t>(current)].name);
        }
        // pos is 0-based. A datum at pos 99 with a one-base reference prints POS 100 and END=100,
        // so END is the last reference base counted from 1.
        std::snprintf(buf, sizeof buf, "END=%d", d->pos + d->refLength);
        info = buf;
        if (d->bad) info += ";NEGATIVE_TRAIN_SITE";
        if (d->training) info += ";POSITIVE_TRAIN_SITE";
        std::snprintf(buf, sizeof buf, ";VQSLOD=%.4f", d->lod);
        info += buf;
        info += ";culprit=";
        // A culprit index outside the annotation list, a negative one included, is printed as
        // NULL.
        info += d->culprit >= 0 && static_cast<size_t>(d->culprit) < annotations.size()
                    ? annotations[static_cast<size_t>(d->culprit)]
                    : std::string("NULL");
        writer.out->printf("%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contigs[static_cast<size_t>(current)].name, d->pos + 1,
                           info.c_str());
        // The index entry uses the 0-based half-open span [pos, pos + refLength).
        writer.addIndexEntry(static_cast<uint32_t>(d->pos), static_cast<uint32_t>(d->pos + d->refLength));
    }
    // Write errors are checked once, after all records. On failure the partial file is discarded
    // and the open contig block is never ended.
    if (writer.out->error() != 0) {
        const std::string msg =
            named_error(name, "Failed to write to file %s, %s", outputPath.c_str(), writer.out->strerror());
        writer.discard();
        throw RuntimeError(msg);
    }
    if (current >= 0) writer.endContig(false);
    writer.close();
}

// Evaluates both models on a (steps + 1) x (steps + 1) grid for every pair of annotations in model
// units, then prints the sample and the grid in the original units. The sample datums' x values
// are converted in place and stay converted.
void VarCal::writePlotFile(std::vector<VariantDatum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad)
{
    const int n = static_cast<int>(annotations.size());
    const int steps = plot_simu_steps;
    std::vector<std::string> plotNames(annotations);
    // With max_mq set, MQ was logit-transformed before training, so its column gets that label;
    // the match ignores case.
    if (param.max_mq > 0)
        for (std::string& s : plotNames)
            if (strcasecmp(s.c_str(), "MQ") == 0) s = "logit_MQ";
    // For example, 100 steps give 101 x 101 = 10201 points per pair.
    const size_t points = static_cast<size_t>(steps + 1) * static_cast<size_t>(steps + 1);
    std::vector<VariantDatum> grid(points);
    for (VariantDatum& g : grid) g.resize(static_cast<size_t>(n));
    std::vector<double> lo(static_cast<size_t>(n), 0.0), hi(static_cast<size_t>(n), 0.0);
    // The ranges come from the sample while it is still in model units; an empty sample leaves
    // every range at [0, 0].
    if (!sample.empty())
        for (int k = 0; k < n; ++k) {
            lo[k] = hi[k] = sample.front()->x[k];
            for (const VariantDatum* d : sample) {
                lo[k] = std::min(lo[k], d->x[k]);
                hi[k] = std::max(hi[k], d->x[k]);
            }
        }
    for (VariantDatum* d : sample)
        for (int k = 0; k < n; ++k) d->x[k] = d->x[k] * sigmas[k] + means[k];
    FILE* f = openOutputFile(plot_file);
    if (f == nullptr)
        throw RuntimeError(format_error("cannot open file %s, %s", plot_file.c_str(), std::strerror(errno)));
    // Any throw from here until release discards the partly written file.
    std::unique_ptr<FILE, void (*)(FILE*)> guard(f, discardOutputFile);
    std::vector<Datum*> gridData;
    for (VariantDatum& g : grid) gridData.push_back(&g);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            for (int a = 0; a <= steps; ++a)
                for (int b = 0; b <= steps; ++b) {
                    VariantDatum& g = grid[static_cast<size_t>(a) * (steps + 1) + b];
                    g.prior = 0;
                    std::fill(g.x.begin(), g.x.end(), 0.0);
                    // Every annotation other than the pair is marked missing, and prior is reset,
                    // because each pair reuses the same grid.
                    for (int k = 0; k < n; ++k) g.missing[k] = k != i && k != j;
                    // a = 0 gives lo and a = steps gives hi, with even steps between them.
                    g.x[i] = a * (hi[i] - lo[i]) / steps + lo[i];
                    g.x[j] = b * (hi[j] - lo[j]) / steps + lo[j];
                }
            good.evaluateData(gridData, false);
            bad.evaluateData(gridData, true);
            for (VariantDatum& g : grid)
                for (int k = 0; k < n; ++k) g.x[k] = g.x[k] * sigmas[k] + means[k];
            std::fprintf(f, "#%s_vqsr_data_%d_%d\n", varTypeName.c_str(), i, j);
            std::fprintf(f, "%s,%s,outcome,training,known\n", plotNames[i].c_str(), plotNames[j].c_str());
            for (const VariantDatum* d : sample) {
                // Only training and negative-training sites are printed. outcome is -1 below
                // bad_lod_thresh, training is -1 for negative sites, and known is 1 or -1.
                if (!d->training && !d->bad) continue;
                std::fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d->x[i], d->x[j], d->lod < param.bad_lod_thresh ? -1 : 1,
                             d->bad ? -1 : 1, d->known ? 1 : -1);
            }
            std::fprintf(f, "#%s_vqsr_simu_%d_%d\n", varTypeName.c_str(), i, j);
            std::fprintf(f, "%s,%s,lod\n", plotNames[i].c_str(), plotNames[j].c_str());
            for (const VariantDatum& g : grid) {
                // A NaN score prints as 4; every other score is clamped to [-4, 4].
                const double lod = std::isnan(g.lod) ? 4.0 : std::max(-4.0, std::min(4.0, g.lod));
                std::fprintf(f, "%.4f,%.4f,%.4f\n", g.x[i], g.x[j], lod);
            }
        }
    // The error flag is read before closing. The guard is released so the file is closed rather
    // than discarded, and a failure with errno 0 is reported as EIO.
    const bool failed = std::ferror(f) != 0;
    guard.release();
    if (closeOutputFile(f) != 0 || failed)
        throw RuntimeError(named_error(name, "Failed to close file %s: %s", plot_file.c_str(),
                                       std::strerror(errno != 0 ? errno : EIO)));
}
