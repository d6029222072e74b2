/*
 * Picks the tumor and normal read-group sample indexes from the read header and refuses any choice
 * that is ambiguous or incomplete. Groups whose index is already the tumor's or normal's are
 * skipped. In panel mode the first other group becomes the tumor and any later one is an error;
 * otherwise groups are matched by their SM name, and unmatched names are gathered once each into a
 * quoted list. After the scan the tumor must be found, a named normal must be found, and no group
 * may be left unused.
 */
#include "algo/somatic/somatic_samples.h"

#include "algo/frame/algo.h"
#include "base/error.h"
#include "readdata/read_header.h"

void selectSomaticSamples(const std::string& name, const ReadHeader* header, bool panelMode, std::string& tumorSample,
                          const std::string& normalSample, int32_t& tumorIndex, int32_t& normalIndex)
{
    // unusedNames collects each leftover name once, quoted and comma-separated, such as "a", "b".
    bool unused = false;
    std::string unusedNames;
    if (header != nullptr) {
        for (const ReadGroup& rg : header->readGroups) {
            const int32_t idx = rg.sampleIdx;
            // Several read groups of one already chosen sample share its index, so they are
            // skipped rather than treated as duplicates.
            if (idx == tumorIndex || (normalIndex >= 0 && idx == normalIndex)) continue;
            // A read group without a sample name counts under the empty name.
            const std::string sm = rg.sample != nullptr ? rg.sample : "";
            if (panelMode) {
                if (tumorIndex >= 0) throw InvalidArgument(named_error(name, "multiple tumor sample id"));
                tumorIndex = idx;
                tumorSample = sm;
            } else if (sm == tumorSample) {
                if (tumorIndex >= 0) throw InvalidArgument(named_error(name, "multiple tumor sample id"));
                tumorIndex = idx;
            } else if (!normalSample.empty() && sm == normalSample) {
                if (normalIndex >= 0) throw InvalidArgument(named_error(name, "multiple normal sample id"));
                normalIndex = idx;
            } else {
                // Searching for the quoted name keeps a name repeated across groups from being
                // listed twice.
                if (unusedNames.find("\"" + sm + "\"") == std::string::npos)
                    unusedNames += (unused ? ", \"" : "\"") + sm + "\"";
                unused = true;
            }
        }
    }
    // The names of all samples present are used in the messages, or "none" when there is no
    // header.
    const std::string present = header != nullptr ? sampleNamesOf(header->readGroups) : "none";
    if (tumorIndex < 0)
        throw InvalidArgument(
            named_error(name, "tumor sample SM tag \"%s\" is not present in the bam file (samples present: %s)",
                        tumorSample.c_str(), present.c_str()));
    // The message depends on the cause: a normal named like the tumor, every group carrying the
    // tumor's name (no unused group), or the normal simply absent among other samples.
    if (!normalSample.empty() && normalIndex < 0) {
        if (normalSample == tumorSample)
            throw InvalidArgument(
                named_error(name, "the tumor and the normal sample are the same sample \"%s\"", normalSample.c_str()));
        if (!unused)
            throw InvalidArgument(named_error(name,
                                              "normal sample SM tag \"%s\" is not present in the bam file: every "
                                              "read group has the tumor's SM \"%s\" (do the tumor and normal inputs "
                                              "have the same sample?)",
                                              normalSample.c_str(), tumorSample.c_str()));
        throw InvalidArgument(
            named_error(name, "normal sample SM tag \"%s\" is not present in the bam file (samples present: %s)",
                        normalSample.c_str(), present.c_str()));
    }
    // Reached only once the tumor and any named normal are found; a leftover sample is still
    // refused.
    if (unused)
        throw InvalidArgument(named_error(name,
                                          "the input bam file has SM tags that are not being used: %s; name them "
                                          "with --tumor_sample and --normal_sample, or leave their reads out",
                                          unusedNames.c_str()));
}
