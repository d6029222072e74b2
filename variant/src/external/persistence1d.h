// Topological persistence of the local minima of a 1-D sequence: sweeping
// the values from the lowest upwards, each local minimum starts a component;
// where two components meet (a local maximum) the one with the higher
// minimum dies and its minimum is paired with that maximum, the pair's
// persistence being their height difference.  Deep, isolated minima have a
// large persistence, noise a small one.
#pragma once

#include <cstdint>
#include <vector>

namespace p1d {

struct PairedExtrema {
    int32_t minIndex = 0;
    int32_t maxIndex = 0;
    float persistence = 0;
};

class Persistence1D {
public:
    // Computes the components and pairs of values; discards an earlier run.
    void run(const std::vector<float>& values);

    // The pairs, ascending by persistence, equal persistence by ascending
    // minimum index.
    const std::vector<PairedExtrema>& pairs() const { return pairs_; }
    // The index of the lowest value (the lowest index among equal lowest
    // values), plus one when oneBased; -1 without values.
    int32_t GetGlobalMinimumIndex(bool oneBased = false) const;

private:
    struct Component {
        int32_t leftEdge, rightEdge, minIndex;
        float minValue;
        bool Alive;
    };
    struct Point {
        int32_t index;
        float value;
    };

    void create(int32_t i);
    void extend(int32_t c, int32_t i);
    void pairAt(int32_t left, int32_t right, int32_t i);
    void merge(int32_t left, int32_t right);

    std::vector<float> data_;
    std::vector<Point> sorted_;
    std::vector<int32_t> pointComponent_;
    std::vector<Component> components_;
    std::vector<PairedExtrema> pairs_;
    bool ran_ = false;
};

} // namespace p1d
