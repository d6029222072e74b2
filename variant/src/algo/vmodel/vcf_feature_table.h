// VCFFeatureTable: chosen numeric INFO and FORMAT fields of a VCF as a flat
// vector of doubles: the INFO columns first, then one block of FORMAT
// columns per header sample; NaN wherever a value is missing.
//
// Each name must be declared in the header with Number=1 and Type Integer
// or Float; names must be distinct within a list.  The constructor throws
// RuntimeError at the first name it rejects.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

class VCFFeatureTable {
public:
    VCFFeatureTable(const VCFHeader* header, const std::vector<std::string>& infoNames,
                    const std::vector<std::string>& formatNames);

    // From a parsed record; always true.
    bool getFeatures(const VCFRecord& record, std::vector<double>& out) const;
    // From a cached line; false when the line has more sample columns than
    // the header has samples (the blocks before stay filled).
    bool getFeatures(const VCFCache::Event& event, std::vector<double>& out) const;

    size_t width() const { return info_.size() + header_->samples.size() * format_.size(); }

private:
    const VCFHeader* header_;
    std::map<std::string, size_t> info_;
    std::map<std::string, size_t> format_;
};
