// Edge data of the assembly graphs: SimpleEdge (a multiplicity and the
// reference flag) for sequence graphs, and MultiSampleEdge for k-mer graphs,
// which also keeps the largest per-sample counts seen, so that pruning can
// ask whether any one sample supports the edge well enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vector>

namespace GRAPH {

// The per-sample counts an edge retains: a few unsigned values kept inline
// (an edge usually retains one, two between flushes), more on the heap.
class SampleCounts {
public:
    SampleCounts() = default;
    SampleCounts(const SampleCounts& o) { *this = o; }
    SampleCounts& operator=(const SampleCounts& o)
    {
        if (this != &o) {
            size_ = o.size_;
            more_ = o.more_;
            for (size_t i = 0; i < kInline; ++i) inline_[i] = o.inline_[i];
        }
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint64_t* begin() { return size_ <= kInline ? inline_ : more_.data(); }
    uint64_t* end() { return begin() + size_; }
    const uint64_t* begin() const { return const_cast<SampleCounts*>(this)->begin(); }
    const uint64_t* end() const { return begin() + size_; }
    uint64_t front() const { return *begin(); }
    void clear()
    {
        size_ = 0;
        more_.clear();
    }
    void push_back(uint64_t v)
    {
        if (size_ < kInline) {
            inline_[size_++] = v;
            return;
        }
        if (size_ == kInline) more_.assign(inline_, inline_ + kInline);
        more_.push_back(v);
        ++size_;
    }
    void pop_back()
    {
        --size_;
        if (size_ >= kInline) {
            more_.pop_back();
            if (size_ == kInline) {
                for (size_t i = 0; i < kInline; ++i) inline_[i] = more_[i];
                more_.clear();
            }
        }
    }

private:
    static constexpr size_t kInline = 2;
    uint64_t inline_[kInline] = {0, 0};
    size_t size_ = 0;
    std::vector<uint64_t> more_; // all values while there are more than kInline
};

class SimpleEdge {
public:
    SimpleEdge() = default;
    SimpleEdge(int multiplicity, bool isRef) : multiplicity(multiplicity), isRef(isRef) {}
    virtual ~SimpleEdge() = default;
    SimpleEdge(const SimpleEdge&) = default;
    SimpleEdge& operator=(const SimpleEdge&) = default;

    // The multiplicity in decimal.
    virtual std::string label() const;

    int multiplicity = 0; // observations
    bool isRef = false;   // the edge lies on the reference path
};

class MultiSampleEdge : public SimpleEdge {
public:
    MultiSampleEdge() = default;
    MultiSampleEdge(bool isRef, size_t multiplicity, size_t singleSampleCapacity)
    {
        init(isRef, multiplicity, singleSampleCapacity);
    }

    // The SimpleEdge label, "/", then sampleSupport: "12/5".
    std::string label() const override;

    // Sets the flag, the multiplicity and the capacity (above 0); the heap
    // holds just the multiplicity, which is also the current sample's count.
    void init(bool isRef, size_t multiplicity, size_t singleSampleCapacity);
    void incMultiplicity(size_t n)
    {
        multiplicity += int(n);
        sampleMultiplicity += n;
    }
    // Ends the current sample: its count joins the heap, which keeps the
    // singleSampleCapacity largest counts.
    void flushSample();
    // The smallest retained per-sample count (read as a signed 32-bit int).
    int sampleSupport() const { return int(topSampleMultiplicities.front()); }

    uint64_t sampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;
    // Min-heap (smallest on top) of at most singleSampleCapacity counts
    // between flushes.
    SampleCounts topSampleMultiplicities;
};

} // namespace GRAPH
