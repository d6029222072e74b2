/*
 * Checks that a somatic caller has both a reference and reads, then picks the tumor and optional
 * normal sample out of the BAM header's read groups by their SM tags. The picked sample indexes
 * come back through the index arguments, which may already be set on entry. Any failure throws
 * InvalidArgument with the caller's name in front.
 */
#include "algo/onco/somatic_samples.h"

#include "algo/algo.h"
#include "base/error.h"
#include "readdata/read_header.h"

void checkSomaticInputs(const std::string& name, const AlgoContext& ctx)
{
    // When the reference is missing, the message depends on whether reads are also missing, so
    // both gaps are reported in a single error.
    const bool reads = ctx.readCache != nullptr;
    if (ctx.reference == nullptr && reads) throw InvalidArgument(format_error("%s: Missing reference", name.c_str()));
    if (ctx.reference == nullptr)
        throw InvalidArgument(format_error("%s: Missing reference and bam input", name.c_str()));
    if (!reads) throw InvalidArgument(format_error("%s: Missing bam input", name.c_str()));
}

void selectSomaticSamples(const std::string& name, const ReadHeader* header, bool panelMode, std::string& tumorSample,
                          const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex)
{
    bool unused = false;
    // A null header leaves the indexes as given, so the tumor check below still applies.
    if (header != nullptr) {
        for (const ReadGroup& rg : header->readGroups) {
            const int32_t idx = rg.sampleIdx;
            // Read groups of a sample already chosen are skipped. Groups sharing a sampleIdx
            // therefore count once. For example, with tumor "T", groups idx 0 (T), idx 0 (T) and
            // idx 1 (N) give tumorIndex 0 and normalIndex 1.
            if (idx == tumorIndex || (normalIndex >= 0 && idx == normalIndex)) continue;
            const std::string sm = rg.sample != nullptr ? rg.sample : "";
            // In panel mode the first unclaimed sample becomes the tumor, whatever its name. A
            // second distinct sample then throws.
            if (panelMode) {
                if (tumorIndex >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
                tumorIndex = idx;
                tumorSample = sm;
            } else if (sm == tumorSample) {
                if (tumorIndex >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
                tumorIndex = idx;
            } else if (!normalSample.empty() && sm == normalSample) {
                if (normalIndex >= 0) throw InvalidArgument(name + ": multiple normal sample id");
                normalIndex = idx;
            } else {
                // A sample that matches neither name is not fatal at once; it is reported only
                // after both missing-sample checks pass.
                unused = true;
            }
        }
    }
    if (tumorIndex < 0)
        throw InvalidArgument(name + ": tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
    if (!normalSample.empty() && normalIndex < 0)
        throw InvalidArgument(name + ": normal sample SM tag \"" + normalSample + "\" is not present in the bam file");
    if (unused) throw InvalidArgument(name + ": the input bam file has SM tags that are not being used");
}
