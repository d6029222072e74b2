// The builder of an annotator whose keys offer accumulators of raw values
// for merging gVCF inputs (raw_data.h): a TemplateAnnotatorBuilder with a
// function that makes the accumulator of a key.
#pragma once

#include "algo/annotator/raw_data.h"
#include "algo/callbase/annotation_registry.h"

typedef AnnotatorRawData* (*RawDataMaker)(const char* key);

template <class T>
class RawDataBuilder : public TemplateAnnotatorBuilder<T> {
public:
    RawDataBuilder(const AnnotationDef* defs, RawDataMaker maker) : TemplateAnnotatorBuilder<T>(defs), maker(maker) {}
    AnnotatorRawData* createRawData(const char* key) override { return maker(key); }

private:
    RawDataMaker maker;
};

// Makers for annotators whose keys all merge alike: by sum, by median.
AnnotatorRawData* sumRawData(const char* key);
AnnotatorRawData* medianRawData(const char* key);
