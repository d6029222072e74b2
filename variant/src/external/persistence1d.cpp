/*
 * Computes persistence pairs by visiting indices in ascending value, with ties broken by ascending
 * index, and growing runs of adjacent visited points. A point with no visited neighbour creates a
 * component, and one with a single visited neighbour extends that component. A point between two
 * components records a pair and merges them. pointComponent_ is kept correct only at the edges of
 * each run. This suffices because a visited neighbour of an unvisited point is always an edge of
 * its run. Components are never removed, only marked dead, so the first one created holds the
 * global minimum.
 */
#include "external/persistence1d.h"

#include <algorithm>

namespace p1d {

void Persistence1D::run(const std::vector<float>& values)
{
    data_ = values;
    const int32_t n = int32_t(values.size());
    sorted_.clear();
    sorted_.reserve(values.size());
    pointComponent_.assign(values.size(), -1);
    components_.clear();
    pairs_.clear();
    ran_ = false;
    // Empty input leaves every container cleared and ran_ false.
    if (n == 0) return;
    for (int32_t i = 0; i < n; ++i) sorted_.push_back({i, values[size_t(i)]});
    std::sort(sorted_.begin(), sorted_.end(), [](const Point& a, const Point& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    // A single value gives one component and no pairs.
    if (n == 1) {
        create(0);
        ran_ = true;
        return;
    }
    for (const Point& p : sorted_) {
        const int32_t i = p.index;
        // The two ends have only one neighbour to check.
        if (i == 0) {
            if (pointComponent_[1] < 0)
                create(0);
            else
                extend(pointComponent_[1], 0);
        } else if (i == n - 1) {
            if (pointComponent_[size_t(n - 2)] < 0)
                create(n - 1);
            else
                extend(pointComponent_[size_t(n - 2)], n - 1);
        } else {
            const int32_t left = pointComponent_[size_t(i - 1)], right = pointComponent_[size_t(i + 1)];
            if (left < 0 && right < 0) {
                create(i);
            } else if (right < 0) {
                extend(left, i);
            } else if (left < 0) {
                extend(right, i);
            } else {
                pairAt(left, right, i);
                merge(left, right);
                // After merge, i-1 maps to the survivor whichever side died, because merge remaps
                // both edges of the dead run.
                pointComponent_[size_t(i)] = pointComponent_[size_t(i - 1)];
            }
        }
    }
    std::sort(pairs_.begin(), pairs_.end(), [](const PairedExtrema& a, const PairedExtrema& b) {
        return a.persistence < b.persistence || (a.persistence == b.persistence && a.minIndex < b.minIndex);
    });
    ran_ = true;
}

int32_t Persistence1D::GetGlobalMinimumIndex(bool oneBased) const
{
    if (components_.empty()) return -1;
    // front() is the component created by the first sorted point, which is the lowest value and
    // the lowest index among ties.
    return components_.front().minIndex + (oneBased ? 1 : 0);
}

void Persistence1D::create(int32_t i)
{
    components_.push_back({i, i, i, data_[size_t(i)], true});
    pointComponent_[size_t(i)] = int32_t(components_.size()) - 1;
}

void Persistence1D::extend(int32_t c, int32_t i)
{
    Component& comp = components_[size_t(c)];
    // i joins at whichever edge it touches.
    if (i + 1 == comp.leftEdge)
        comp.leftEdge = i;
    else if (i == comp.rightEdge + 1)
        comp.rightEdge = i;
    pointComponent_[size_t(i)] = c;
}

void Persistence1D::pairAt(int32_t left, int32_t right, int32_t i)
{
    const Component& l = components_[size_t(left)];
    const Component& r = components_[size_t(right)];
    // a is the minimum of the component with the higher minimum, taking right's on ties. For
    // values [1,5,3], index 1 joins runs with minima 1 and 3, which gives the pair (2, 1) with
    // persistence 2.
    const int32_t a = r.minValue < l.minValue ? l.minIndex : r.minIndex;
    int32_t minIndex = a, maxIndex = i;
    const float va = data_[size_t(a)], vi = data_[size_t(i)];
    if (va > vi || (va == vi && i < a)) std::swap(minIndex, maxIndex);
    pairs_.push_back({minIndex, maxIndex, data_[size_t(maxIndex)] - data_[size_t(minIndex)]});
}

void Persistence1D::merge(int32_t left, int32_t right)
{
    const Component& l = components_[size_t(left)];
    const Component& r = components_[size_t(right)];
    int32_t survivor, dead;
    // The lower minimum survives, and on ties the lower component number survives.
    if (l.minValue < r.minValue || (l.minValue == r.minValue && left < right)) {
        survivor = left;
        dead = right;
    } else {
        survivor = right;
        dead = left;
    }
    Component& s = components_[size_t(survivor)];
    Component& d = components_[size_t(dead)];
    d.Alive = false;
    // Only the dead run's edges are remapped; its interior entries are never looked up again.
    pointComponent_[size_t(d.leftEdge)] = survivor;
    pointComponent_[size_t(d.rightEdge)] = survivor;
    // The dead run lies on the side of its minimum, so the survivor's edge on that side takes the
    // dead run's far edge.
    if (d.minIndex < s.minIndex)
        s.leftEdge = d.leftEdge;
    else
        s.rightEdge = d.rightEdge;
}

} // namespace p1d
