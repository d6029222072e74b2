// Read-backed phasing (see phaser.h).
#include "algo/annotator/phaser.h"
#include "algo/annotator/annotator_builder.h"

#include <algorithm>
#include <cstdio>
#include <string>

// A negative haplotype count leaves scratch empty.
HaplotypeSplitPhaser::HaplotypeSplitPhaser(int n, int ref, std::vector<VCFRecord>* recs, bool ps)
    : numHaplotypes(n), refHaplotype(ref), records(recs), scratch((size_t)std::max(n, 0), false), emitPhaseSet(ps)
{}

void HaplotypeSplitPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps)
{
    // a becomes the index of the single real alternate; a second real one ends the call without an
    // entry.
    int a = -1;
    for (size_t i = 0; i < alts.size(); ++i) {
        const Allele& x = alts[i];
        if (x.length == 0 || x == NON_REF_ALLELE) continue;
        if (a >= 0) return; // only biallelic sites are phased
        a = (int)i;
    }
    // No real alternate, or no carrier list for it, enters nothing.
    if (a < 0 || (size_t)a + 1 >= allelehaps.size()) return;
    const std::vector<int>& H = allelehaps[(size_t)a + 1];
    const int p = pivot();
    const bool onPivot = std::find(H.begin(), H.end(), p) != H.end();
    // Bits start at the pivot's carrier status and carriers flip to the opposite, so a true bit
    // marks a candidate across the split from the pivot. Example: 4 candidates, reference 0, pivot
    // 1, carriers {1, 2}: bits F, F, F, T, positive orientation.
    scratch.assign((size_t)std::max(numHaplotypes, 0), onPivot);
    for (int h : H)
        if (h >= 0 && h < numHaplotypes) scratch[(size_t)h] = !onPivot;
    if (refHaplotype >= 0 && refHaplotype < numHaplotypes) scratch[(size_t)refHaplotype] = false;
    siteBits.push_back(scratch);
    // Taken after the record is appended, idx is its index plus one and never zero, so the sign
    // can carry the orientation.
    const int32_t idx = (int32_t)records->size();
    siteRefs.push_back(onPivot ? idx : -idx);
}

void HaplotypeSplitPhaser::phase(const char* sample)
{
    const size_t N = siteBits.size();
    std::vector<int> ids(N, 0);
    int counter = 0;
    std::vector<bool> unsplit(N);
    for (size_t i = 0; i < N; ++i)
        unsplit[i] = std::find(siteBits[i].begin(), siteBits[i].end(), true) == siteBits[i].end();
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j) {
            const bool sameBits = siteBits[i] == siteBits[j];
            const bool sameSign = (siteRefs[i] > 0) == (siteRefs[j] > 0);
            int link = 0; // 1 same orientation, -1 opposite
            if (unsplit[i] || unsplit[j] || (sameBits && sameSign))
                link = 1;
            else if (sameBits)
                link = -1;
            if (link == 0) continue;
            // A site already grouped cannot be joined from an ungrouped one.
            if (ids[i] == 0 && ids[j] != 0) return;
            // The first link of an ungrouped i opens a group with a positive id and j takes it
            // with the link's sign; a link between two grouped sites changes nothing.
            if (ids[i] == 0) {
                ++counter;
                ids[i] = counter;
                ids[j] = link * counter;
            } else if (ids[j] == 0) {
                // j joins relative to i's sign, so a trans link to a negative member gives j a
                // positive id.
                ids[j] = link * ids[i];
            }
        }
    for (int g = 1; g <= counter; ++g) {
        std::string pid;
        int32_t firstPos = 0, lastPos = 0;
        bool first = true;
        for (size_t k = 0; k < N; ++k) {
            if (std::abs(ids[k]) != g) continue;
            // The absolute site reference minus one recovers the record index.
            VCFRecord& R = (*records)[(size_t)std::abs(siteRefs[k]) - 1];
            if (first) {
                first = false;
                // PID example: 0-based POS 99, REF A, first ALT G gives 100_A_G.
                pid = std::to_string((uint32_t)R.pos + 1u) + "_" + std::string(R.ref.bases, (size_t)R.ref.length) + "_";
                if (!R.alt.empty()) pid += R.alt[0].toString();
                firstPos = R.pos;
            }
            lastPos = R.pos;
            R.addFormat(sample, "PID", "%s", pid.c_str());
            // Positive ids get 0|1 and negative ones 1|0, each sign relative to the group's first
            // linked site.
            R.addFormat(sample, "PGT", "%s", ids[k] > 0 ? "0|1" : "1|0");
            if (emitPhaseSet) R.addFormat(sample, "PS", "%u", (unsigned)(firstPos + 1));
        }
        // phaseSpan keeps growing over every group and every phase() call.
        if (!first) phaseSpan += lastPos - firstPos;
    }
}

const AnnotationDef kPhaserAnnotatorDefs[] = {
    {2, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {2, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects "
     "records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

RawDataBuilder<PhaserAnnotator> phaserBuilder(kPhaserAnnotatorDefs, medianRawData);

} // namespace
