// Splits an accumulator by read category: unpaired reads, first reads of
// pairs, second reads of pairs, and all paired reads.  Each read is counted
// once, straight into its category (unpaired, first or second); the category
// of all paired reads is the sum of the first and second ones, added up when
// the metric is finalised.  So the metric must count additively: counting a
// read into an instance is the same as counting it into a fresh one and
// merging that in.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/read_metrics_algo.h"
#include "readdata/read.h"

template <class MetricType, class MetricBuilderType>
class MultiCategoryReadMetric : public ReadMetrics {
public:
    enum { kUnpaired = 0, kFirst = 1, kSecond = 2, kPair = 3 };

    // The four instances are made by builder (which outlives them).
    explicit MultiCategoryReadMetric(MetricBuilderType& builder)
    {
        for (int i = 0; i < 4; ++i) categories.emplace_back(static_cast<MetricType*>(builder.create()));
    }

    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override
    {
        const int c = !(read->flag & BAM_FPAIRED) ? kUnpaired : (read->flag & BAM_FREAD1) ? kFirst : kSecond;
        categories[c]->handleRead(read, refBases, refStart);
    }
    using ReadMetrics::handleRead;

    void merge(const ReadMetrics& other) override
    {
        const auto& o = dynamic_cast<const MultiCategoryReadMetric&>(other);
        for (int i = kUnpaired; i <= kSecond; ++i) categories[i]->merge(*o.categories[i]);
    }
    void reset() override
    {
        for (auto& c : categories) c->reset();
    }
    void finalize() override
    {
        categories[kPair]->reset();
        categories[kPair]->merge(*categories[kFirst]);
        categories[kPair]->merge(*categories[kSecond]);
        for (auto& c : categories) c->finalize();
    }
    int nType() const override { return categories[kUnpaired]->nType(); }
    int64_t count() const override
    {
        return categories[kUnpaired]->count() + categories[kFirst]->count() + categories[kSecond]->count();
    }
    bool needsReference() const override { return categories[kUnpaired]->needsReference(); }

    void getTitles(std::vector<std::string>& titles) const override
    {
        std::vector<std::string> in;
        categories[kUnpaired]->getTitles(in);
        assert((int)in.size() == nType());
        titles.clear();
        for (const std::string& t : in) titles.push_back("CATEGORY\t" + t);
    }

    // FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR rows when paired reads were
    // counted (whether or not any is flagged first of pair), then UNPAIRED
    // when unpaired reads were counted or there were no paired ones.
    void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override
    {
        const int n = nType();
        std::vector<std::vector<std::string>> in[4];
        for (int i = 0; i < 4; ++i) {
            categories[i]->getTextOutputs(in[i]);
            assert((int)in[i].size() == n);
        }
        tables.assign(n, std::vector<std::string>());
        const bool paired = categories[kFirst]->count() + categories[kSecond]->count() > 0;
        for (int t = 0; t < n; ++t) {
            if (paired) {
                static const char* const names[] = {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
                for (int c = kFirst; c <= kPair; ++c)
                    for (const std::string& row : in[c][t]) tables[t].push_back(std::string(names[c - 1]) + "\t" + row);
            }
            if (categories[kUnpaired]->count() > 0 || !paired)
                for (const std::string& row : in[kUnpaired][t]) tables[t].push_back("UNPAIRED\t" + row);
        }
    }

    // The paired category holds its sum from finalize() on.
    const MetricType& category(int i) const { return *categories[i]; }

private:
    std::vector<std::unique_ptr<MetricType>> categories;
};
