// Accumulators of raw annotation values: when several gVCF inputs carry
// one INFO key, each input's value text is fed to the key's accumulator and
// the combined text is written back.  Four kinds: a sum, a median, an
// allele-specific sum of fixed-width vectors and an allele-specific
// histogram of integer keys.
//
// amap is one input's allele map: for each allele of the output record
// (reference first) the index of the same allele in that input, or -1.
// Text that does not parse, or that has fewer '|' fields than the allele
// map points at, makes accumulate return false.  Numbers are read in base 10.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class AnnotatorRawData {
public:
    explicit AnnotatorRawData(const std::string& key = std::string()) : key(key) {}
    virtual ~AnnotatorRawData() = default;

    // Forgets everything accumulated.
    virtual void reset() = 0;
    // Adds one input's value (len characters, not necessarily terminated);
    // false when the text does not parse (values may be partly added).
    virtual bool accumulate(const std::vector<int>& amap, const char* text, size_t len) = 0;
    // The key and the combined text; false when there is nothing to write.
    virtual bool format(std::string& outKey, std::string& value) = 0;

    std::string key;
};

class SumRawData : public AnnotatorRawData {
public:
    using AnnotatorRawData::AnnotatorRawData;
    void reset() override;
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    int integral = -1; // -1 nothing yet, 1 digits only so far, 0 otherwise
    double total = 0;
};

class MedianRawData : public AnnotatorRawData {
public:
    using AnnotatorRawData::AnnotatorRawData;
    void reset() override;
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    int integral = -1;
    std::vector<double> values;
};

// T is int or double; dim values per allele.
template <class T>
class ASSumRawData : public AnnotatorRawData {
public:
    ASSumRawData(const std::string& key, int dim) : AnnotatorRawData(key), dim(dim) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    int dim;
    std::vector<T> values; // dim values per output allele
};

template <class K, class V>
class ASKVRawData : public AnnotatorRawData {
public:
    using AnnotatorRawData::AnnotatorRawData;
    void reset() override { counts.clear(); }
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    std::vector<std::map<K, V>> counts; // one map per output allele
};

extern template class ASSumRawData<int>;
extern template class ASSumRawData<double>;
extern template class ASKVRawData<int, int>;
