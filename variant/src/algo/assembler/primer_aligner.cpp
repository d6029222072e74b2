// Installs the primer alignment of amplicon primer trimming (in the read
// layer, which cannot reach the Smith-Waterman engines itself): the primer
// is placed against a soft clip with free ends on the calling thread's
// engine.
#include "algo/assembler/smith_waterman.h"
#include "readdata/trim_primer.h"

namespace {

bool alignPrimer(const char* clip, int clipLen, const char* primer, int primerLen, const PrimerScores& s,
                 std::vector<uint32_t>& cigar, int& start)
{
    const SMITHWATERMAN::Parameters param(s.match, s.mismatch, s.open, s.extend);
    Cigar c;
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&c);
    result.reset();
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::CLIP_OVERHANG);
    aligner.align(result, clip, clipLen, primer, primerLen, param);
    if (c.empty()) return false;
    cigar.assign(c.begin(), c.end());
    start = result.refStart;
    return true;
}

struct Install {
    Install() { setPrimerAligner(alignPrimer); }
} install;

} // namespace
