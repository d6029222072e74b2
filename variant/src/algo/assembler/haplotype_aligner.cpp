/*
 * Aligns candidate haplotypes to a reference window with the Smith-Waterman classes, one at a time
 * or as a batch. Both sequences are padded with N bases on each side. An alignment is accepted
 * only when it starts at the padded reference's first base and has no soft clip. finish then trims
 * the padding off the CIGAR, extends it with deletions to the window's end, and left-aligns it in
 * place. Batches of 16 or more share one aligner initialised once with the padded reference, and
 * visit haplotypes in sorted order.
 */
#include "algo/assembler/haplotype_aligner.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/prefix_alignment.h"
#include "algo/assembler/smith_waterman.h"

using namespace SMITHWATERMAN;

const char* const haplotypePadding = "NNNNNNNNNN";

namespace {

constexpr size_t kPad = 10;
constexpr size_t kBatchSize = 16;

std::string padded(const char* seq, size_t len)
{
    std::string s;
    s.reserve(len + 2 * kPad);
    s.append(haplotypePadding, kPad);
    s.append(seq, len);
    s.append(haplotypePadding, kPad);
    return s;
}

bool acceptable(const SWPairwiseAlignmentResult& r)
{
    // A positive refStart means the alignment skips the reference padding's start, so the
    // haplotype does not begin at the window start.
    if (r.refStart > 0) return false;
    for (uint32_t e : *r.cigar)
        if (Cigar::getOp(e) == CigarOperator::S) return false;
    return true;
}

// Padding removal, window cover and left alignment of an accepted CIGAR.
void finish(Cigar& out, const char* ref, size_t refLen, const char* hap, size_t hapLen)
{
    // trimCigar is given the haplotype's bounds inside its padded copy, 10 and 10 + hapLen.
    trimCigar(out, int(kPad), int(kPad + hapLen));
    const int span = out.getReferenceLength();
    // Example: refLen 50 with a reference span of 47 gets 3D appended; an empty CIGAR becomes a
    // single deletion of all 50 bases.
    if (out.empty() && refLen > 0)
        out.appendCigarOp(int(refLen), CigarOperator::D);
    else if (span < int(refLen))
        out.appendCigarOp(int(refLen) - span, CigarOperator::D);
    // out is both the input and the output of the left alignment.
    CigarUtils::leftAlignCigarSequentially(out, ref, refLen, hap, hapLen, 0, 0, out, false);
}

} // namespace

bool alignHaplotypeToRef(const char* ref, size_t refLen, const char* hap, size_t hapLen, Cigar& out)
{
    out.clear();
    // An empty haplotype is a deletion of the whole window, and no aligner runs.
    if (hapLen == 0) {
        out.appendCigarOp(int(refLen), CigarOperator::D);
        return true;
    }
    const std::string pr = padded(ref, refLen), ph = padded(hap, hapLen);
    SWPairwiseAlignmentResult result(&out);
    result.reset();
    SWPairwiseAlignmentPrefix aligner(CLIP_OVERHANG, true, false, true);
    aligner.align(result, pr.data(), int(pr.size()), ph.data(), int(ph.size()), defaultParameters);
    if (!acceptable(result)) return false;
    // With more than three elements, the full aligner reruns into the same CIGAR, and its result
    // must pass the same acceptance test.
    if (out.size() > 3) {
        result.reset();
        SWPairwiseAlignment(CLIP_OVERHANG)
            .align(result, pr.data(), int(pr.size()), ph.data(), int(ph.size()), defaultParameters);
        if (!acceptable(result)) return false;
    }
    finish(out, ref, refLen, hap, hapLen);
    return true;
}

std::vector<Cigar> alignHaplotypesToRef(const char* ref, size_t refLen,
                                        const std::vector<std::pair<const char*, size_t>>& haps)
{
    std::vector<Cigar> result(haps.size());
    // Below 16 haplotypes each one goes through the pairwise path, and a rejected one is left
    // empty.
    if (haps.size() < kBatchSize) {
        for (size_t i = 0; i < haps.size(); ++i)
            if (!alignHaplotypeToRef(ref, refLen, haps[i].first, haps[i].second, result[i])) result[i].clear();
        return result;
    }
    // The shared aligner is sized for the longest haplotype with its padding.
    size_t maxLen = 0;
    for (const auto& h : haps) maxLen = std::max(maxLen, h.second);
    const std::string pr = padded(ref, refLen);
    std::string scratch;
    scratch.reserve(maxLen + 2 * kPad);
    SWMultipleAlignment aligner(CLIP_OVERHANG);
    aligner.init(pr.data(), int(pr.size()), int(maxLen + 2 * kPad), defaultParameters);

    std::vector<size_t> order(haps.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Sorts by bases byte by byte; when one haplotype is a prefix of another, the shorter comes
    // first.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const size_t n = std::min(haps[a].second, haps[b].second);
        const int c = n ? std::memcmp(haps[a].first, haps[b].first, n) : 0;
        if (c != 0) return c < 0;
        return haps[a].second < haps[b].second;
    });
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        const char* h = haps[i].first;
        const size_t len = haps[i].second;
        int nextSharedFrom = -1;
        if (k + 1 < order.size()) {
            const char* g = haps[order[k + 1]].first;
            const size_t glen = haps[order[k + 1]].second;
            const size_t m = std::min(len, glen);
            size_t back = 0; // pairs compared from the ends, the differing one included
            while (back < m && h[len - 1 - back] == g[glen - 1 - back]) ++back;
            // Example: h ACGT and the next haplotype TCGT share the last 3 bases, so p is 0 and
            // nextSharedFrom is 11, the padded index just past the differing base.
            const size_t p = back < m ? len - 1 - back : len - m;
            nextSharedFrom = int(kPad + p + 1);
        }
        scratch.assign(haplotypePadding, kPad);
        scratch.append(h, len);
        scratch.append(haplotypePadding, kPad);
        result[i].clear();
        // An empty haplotype is written directly as a whole-window deletion.
        if (len == 0) {
            result[i].appendCigarOp(int(refLen), CigarOperator::D);
            continue;
        }
        SWPairwiseAlignmentResult r(&result[i]);
        r.reset();
        aligner.align(scratch.data(), int(scratch.size()), r, nextSharedFrom);
        // A rejected haplotype leaves an empty CIGAR in its input position.
        if (!acceptable(r)) {
            result[i].clear();
            continue;
        }
        finish(result[i], ref, refLen, h, len);
    }
    return result;
}
