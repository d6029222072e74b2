// Wilcoxon rank-sum statistic (Mann-Whitney U) as a z score, with mid-ranks
// for ties and a continuity correction; small samples use the exact
// permutation distribution.
#pragma once

#include <utility>
#include <vector>

// Tie groups in ascending value order: (count from sample 1, count from
// sample 2) of the values equal to each distinct value.
using RankTieGroups = std::vector<std::pair<int, int>>;

// z score of sample 1 against sample 2; NaN when n1 or n2 is 0, 0 when all
// values are tied.  Only the sign of direction is used: it chooses the side
// of the continuity correction (when 0, the side of the observed U).
// Both samples up to 9 values take the exact distribution.
double rankSumZ(const int& direction, int n1, int n2, const RankTieGroups& ties);

// z score of the exact (mid-p) permutation distribution.
double rankSumExact(int n1, int n2, const RankTieGroups& ties);
