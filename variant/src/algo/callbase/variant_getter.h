// VariantGetter: the parsed view of one cached VCF line that the model,
// filter and clustering code reads.
//
// The constructor clears the caller's record and fills it from the line;
// REF and ALT point into the line's text, so the line must stay alive and
// unchanged while the record is read.  One record object serves a whole
// stream of lines.  A malformed line (an empty item in the ALT list) is
// parsed as far as it goes and marked: malformed() is then true.
#pragma once

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

class VariantGetter {
public:
    VariantGetter(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record);

    const VCFRecord& record() const { return *rec_; }
    bool malformed() const { return malformed_; }

    // The first value of an INFO key or of a sample's FORMAT key; null when
    // absent or without values.
    const std::string* info(const std::string& key) const;
    const std::string* format(const std::string& sample, const std::string& key) const;

private:
    VCFRecord* rec_;
    bool malformed_ = false;
};
