// Registries of the INFO and FORMAT annotators of the variant callers.
//
// An annotator class has one static builder that registers itself, before
// main, under every annotation ID of its definition table: INFO rows in
// infoAnnotatorRegistry(), FORMAT rows in formatAnnotatorRegistry().  Both
// are multimaps in byte-wise ID order; builders of one ID stay in
// registration order.  A caller resolves an enabled name with
// findAnnotatorBuilder: the builder with the highest match() for the calling
// algo wins when that is above 0 (the first registered on ties).  Generic
// builders match every algo with 1; AlgoSpecificAnnotatorBuilder matches its
// caller class (or a derived class) with 10 and every other algo with 0.
//
// An annotator is one unit of its family's folder: its class, its
// definition table and its builder stand together, and the builder's
// constructor registers it, so that this base knows no family's keys:
//   const AnnotationDef kFooAnnotatorDefs[] = {{ANNOTATION_INFO, "FOO", ...}, {0, nullptr, ...}};
//   static TemplateAnnotatorBuilder<FooAnnotator> b(kFooAnnotatorDefs);
//   static AlgoSpecificAnnotatorBuilder<FooAnnotator, SomeCaller> s(kSomeCallerFooAnnotatorDefs);
// T must be constructible from (const AnnotationDef*, bool gvcf).  The
// tables are constant-initialised and the registries are made on first
// use, so builders may register from any unit in any order; the libraries
// that hold them are linked whole (variant/CMakeLists.txt), or the linker
// would drop units nothing else refers to.
#pragma once

#include <map>
#include <memory>
#include <string>

class Algo;
class Annotator;
class AnnotatorRawData;

// One row of a definition table; a table ends with a row whose id is null.
struct AnnotationDef {
    int kind;                // 1 INFO, 2 FORMAT
    const char* id;          // the annotation ID, also its registry key
    const char* number;      // VCF Number
    const char* type;        // VCF Type
    const char* description; // with its enclosing double quotes
};

enum : int { ANNOTATION_INFO = 1, ANNOTATION_FORMAT = 2 };

class AnnotatorBuilder {
public:
    AnnotatorBuilder() = default;
    AnnotatorBuilder(const AnnotatorBuilder&) = delete;
    AnnotatorBuilder& operator=(const AnnotatorBuilder&) = delete;
    virtual ~AnnotatorBuilder() = default;
    // A new annotator of the builder's class.
    virtual std::unique_ptr<Annotator> create(bool gvcf) = 0;
    // A fresh accumulator of raw values of key, or null when the key's
    // values are recomputed rather than merged.
    virtual AnnotatorRawData* createRawData(const char* key)
    {
        (void)key;
        return nullptr;
    }
    // How well the builder suits algo; 0: not at all.
    virtual int match(const Algo* algo) const = 0;
};

typedef std::multimap<std::string, AnnotatorBuilder*> AnnotatorRegistry;
AnnotatorRegistry& infoAnnotatorRegistry();
AnnotatorRegistry& formatAnnotatorRegistry();

// Enters builder under every ID of defs (INFO rows and FORMAT rows in their
// own registry).
void registerAnnotatorBuilder(AnnotatorBuilder* builder, const AnnotationDef* defs);

// The builder of id for algo, or null when no builder matches above 0.
AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& id, const Algo* algo);

// The match of a builder bound to caller class A: 10 for an algo of class A
// (or derived from it), 0 for any other.
template <class A>
int matchAlgoClass(const Algo* algo)
{
    return dynamic_cast<const A*>(algo) != nullptr ? 10 : 0;
}

template <class T>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotationDef* d) : defs(d) { registerAnnotatorBuilder(this, d); }
    std::unique_ptr<Annotator> create(bool gvcf) override { return std::make_unique<T>(defs, gvcf); }
    int match(const Algo* algo) const override
    {
        (void)algo;
        return 1;
    }

    const AnnotationDef* defs;
};

template <class T, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    int match(const Algo* algo) const override { return matchAlgoClass<A>(algo); }
};
