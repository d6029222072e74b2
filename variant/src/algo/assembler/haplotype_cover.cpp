// AssemblerBase::evaluateHaps: the read cover of candidate haplotypes.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "algo/assembler/invariant.h"
#include "algo/assembler/local_assembler.h"

// Finds which reads each haplotype contains as an exact substring, then removes haplotypes
// greedily. Each step removes the one with the least uniquely explained read count, breaking ties
// by least total and then by lowest index. The removal order is reversed, so the most needed
// haplotype comes first.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out)
{
    out.clear();
    const int nHap = int(haps.size());
    const size_t nRead = reads.sequences.size();
    std::vector<std::string_view> hapText(haps.size());
    // A null haplotype becomes an empty view, which contains only empty reads.
    for (size_t h = 0; h < haps.size(); ++h) hapText[h] = haps[h] ? std::string_view(haps[h]) : std::string_view();
    // Which haplotypes contain each read (in haplotype order), and which
    // reads each haplotype contains: the non-zero cells of the H x R table.
    std::vector<std::vector<int>> containers(nRead);
    std::vector<std::vector<int>> contained(haps.size());
    std::vector<int> readCovCnt(nRead, 0);
    std::vector<int64_t> total(haps.size(), 0), unique(haps.size(), 0);
    for (size_t r = 0; r < nRead; ++r) {
        const GRAPH::ReadSequence& s = reads.sequences[r].sequence;
        // The read text is bases from start to stop; a negative span becomes empty, and find
        // locates an empty text in every haplotype.
        const std::string_view text(s.bases + s.start, size_t(std::max(s.stop - s.start, 0)));
        for (int h = 0; h < nHap; ++h) {
            if (hapText[size_t(h)].find(text) == std::string_view::npos) continue;
            ++readCovCnt[r];
            containers[r].push_back(h);
            contained[size_t(h)].push_back(int(r));
            total[size_t(h)] += s.count;
        }
    }
    for (size_t r = 0; r < nRead; ++r)
        if (readCovCnt[r] == 1) unique[size_t(containers[r][0])] += reads.sequences[r].sequence.count;
    // initialUnique is kept for the report because unique grows as haplotypes are removed.
    const std::vector<int64_t> initialUnique = unique;
    std::vector<char> removed(haps.size(), 0);
    std::vector<HapCoverInfo> ordered;
    ordered.reserve(haps.size());
    for (int step = 0; step < nHap; ++step) {
        int worst_iH = -1;
        for (int h = 0; h < nHap; ++h) {
            if (removed[size_t(h)]) continue;
            if (worst_iH < 0 || unique[size_t(h)] < unique[size_t(worst_iH)] ||
                (unique[size_t(h)] == unique[size_t(worst_iH)] && total[size_t(h)] < total[size_t(worst_iH)]))
                worst_iH = h;
        }
        RV_INVARIANT(worst_iH >= 0);
        removed[size_t(worst_iH)] = 1;
        ordered.push_back({worst_iH, int32_t(total[size_t(worst_iH)]), int32_t(initialUnique[size_t(worst_iH)]),
                           int32_t(unique[size_t(worst_iH)]), 0});
        // A read left in exactly one remaining haplotype becomes unique to it. Example: a read in
        // haplotypes 0 and 2 credits haplotype 2 once 0 is removed.
        for (int r : contained[size_t(worst_iH)]) {
            if (--readCovCnt[size_t(r)] != 1) continue;
            for (int h : containers[size_t(r)]) {
                if (removed[size_t(h)]) continue;
                unique[size_t(h)] += reads.sequences[size_t(r)].sequence.count;
                break;
            }
        }
    }
    RV_INVARIANT((int)ordered.size() == nHap);
    // Every haplotype has been removed by now, so each read's count has dropped to 0, or stayed 0.
    for (size_t r = 0; r < nRead; ++r) RV_INVARIANT(readCovCnt[r] < 2);
    std::reverse(ordered.begin(), ordered.end());
    int32_t running = 0;
    for (HapCoverInfo& info : ordered) {
        running += info.p_distinct;
        // p_cover is the running sum of p_distinct: values 5, 3 and 0 give 5, 8 and 8.
        info.p_cover = running;
    }
    out.swap(ordered);
}
