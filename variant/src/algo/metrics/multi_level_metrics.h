// Splits any accumulator by read category: unpaired reads, first reads of
// pairs, second reads of pairs, and all paired reads.  Each read is counted
// once into a scratch instance, which is then added to its categories.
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

    // The five instances are made by builder (which outlives them).
    explicit MultiCategoryReadMetric(MetricBuilderType& builder)
    {
        for (int i = 0; i < 4; ++i) categories.emplace_back(static_cast<MetricType*>(builder.create()));
        scratch.reset(static_cast<MetricType*>(builder.create()));
    }

    void handleRead(const BAMRead* read, const std::string& refBases, Locus refStart) override
    {
        scratch->reset();
        scratch->handleRead(read, refBases, refStart);
        if (read->flag & BAM_FPAIRED) {
            categories[(read->flag & BAM_FREAD1) ? kFirst : kSecond]->merge(*scratch);
            categories[kPair]->merge(*scratch);
        } else {
            categories[kUnpaired]->merge(*scratch);
        }
    }
    using ReadMetrics::handleRead;

    void merge(const ReadMetrics& other) override
    {
        const auto& o = dynamic_cast<const MultiCategoryReadMetric&>(other);
        for (int i = 0; i < 4; ++i) categories[i]->merge(*o.categories[i]);
    }
    void reset() override
    {
        for (auto& c : categories) c->reset();
    }
    void finalize() override
    {
        for (auto& c : categories) c->finalize();
    }
    int nType() const override { return categories[kUnpaired]->nType(); }
    int64_t count() const override { return categories[kUnpaired]->count() + categories[kPair]->count(); }
    bool needsReference() const override { return scratch->needsReference(); }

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
        const bool paired = categories[kPair]->count() > 0;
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

    const MetricType& category(int i) const { return *categories[i]; }

private:
    std::vector<std::unique_ptr<MetricType>> categories;
    std::unique_ptr<MetricType> scratch;
};
