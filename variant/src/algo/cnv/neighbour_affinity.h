// Which neighbour a segment should be folded into when segments of TNcnv
// are merged: an affinity to the left and to the right neighbour, decided by
// the alternative-allele fractions of the het sites, then by the copy-ratio
// values of the targets, then by the distances.  The caller merges to the
// side of the larger affinity and tosses a coin on a tie.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/cnv/slice_sampler.h"

struct JointSegment;
class AllelicFraction;

// The coin of the merge decisions: a process-wide generator, seeded with 42
// by AllelicFraction::prepareSites; used by one thread.
JavaUtil::Random& mergeRandom();

// (toLeft, toRight); (-1, -1) when a stage cannot judge.
typedef std::pair<double, double> Affinity;

// The three stages in turn: the first whose larger affinity exceeds 0.55
// decides; the distances (gaps in 64-bit arithmetic) decide otherwise.
Affinity neighbourAffinity(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                           const JointSegment& right);
// From the alt fractions of the three segments' sites (Kolmogorov-Smirnov
// distances), or from their inverse cached minor fractions.
Affinity alleleFractionAffinity(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                                const JointSegment& right);
// From the copy-ratio values of the three segments' targets.
Affinity copyRatioAffinity(const JointSegment& left, const JointSegment& middle, const JointSegment& right);
// From the shifts between the middle's values and each side's.
Affinity shiftAffinity(const std::vector<double>& left, const std::vector<double>& middle,
                       const std::vector<double>& right);
// From the gaps between the segments: gapLeft = middleStart + 1 - leftEnd,
// gapRight = rightStart + 1 - middleEnd, in 64-bit arithmetic (a negative
// gap counts as 0); the nearer side gets the larger affinity, and two gaps
// of 0 give (0.5, 0.5).
Affinity distanceAffinity(uint32_t leftEnd, uint32_t middleStart, uint32_t middleEnd, uint32_t rightStart);

// The median of the |a| |b| differences a[i] - b[j] (the mean of the two
// middle ones for an even count).  Both non-empty.
double medianPairwiseDifference(const std::vector<double>& a, const std::vector<double>& b);
// The two-sample Kolmogorov-Smirnov statistic D evaluated at the sample
// points of both.
double ksStatistic(std::vector<double> a, std::vector<double> b);
// alt / (ref + alt); throws RuntimeError "Failed to estimate Alt allele
// fraction." when both are 0.
double altFraction(int32_t ref, int32_t alt);
