// Annotation registries.
#include "algo/callbase/annotation_registry.h"

AnnotatorRegistry& infoAnnotatorRegistry()
{
    static AnnotatorRegistry r;
    return r;
}

AnnotatorRegistry& formatAnnotatorRegistry()
{
    static AnnotatorRegistry r;
    return r;
}

void registerAnnotatorBuilder(AnnotatorBuilder* builder, const AnnotationDef* defs)
{
    // The loop stops at the row with a null id and registers nothing for a null table. Any kind
    // other than INFO goes to the FORMAT registry.
    for (const AnnotationDef* d = defs; d != nullptr && d->id != nullptr; ++d) {
        AnnotatorRegistry& r = d->kind == ANNOTATION_INFO ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        // multimap::insert keeps equal keys in insertion order.
        r.insert(AnnotatorRegistry::value_type(d->id, builder));
    }
}

AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& id, const Algo* algo)
{
    AnnotatorBuilder* best = nullptr;
    // Because bestMatch starts at 0, a builder that matches with 0 is never returned. A
    // caller-specific builder (10) beats a generic one (1) for its own caller, and for any other
    // algo the generic builder wins.
    int bestMatch = 0;
    auto range = registry.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
        const int m = it->second->match(algo);
        if (m > bestMatch) {
            best = it->second;
            bestMatch = m;
        }
    }
    return best;
}
