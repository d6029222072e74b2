// Active regions cut to the traversal intervals.
#pragma once

#include <vector>

#include "readdata/interval/interval.h"

// Appends the chunks of region inside the traversal intervals up to
// `current` (index `index` in their array), each at most maxLength long.
void splitByIntervals(int index, const Interval* current, const Interval& region, int maxLength,
                      std::vector<Interval>& out);
