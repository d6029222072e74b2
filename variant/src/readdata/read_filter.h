// Interfaces of read filters and transforms, and the registry of filter
// builders that the driver's read_filter and qual_cal options, the per-algo
// read views and the read-writing algos look names up in.
//
// A ReadFilter works on Read objects (after a read has been built); a
// RawReadFilter works on raw records before that (for example the read-group
// rewriting of replace_rg).  Filters register themselves before main:
//   static TemplateReadFilterBuilder<MyFilter> b("MyFilter", "__INTERNAL__");
// where MyFilter has a constructor from its label (const char*).  A category
// beginning with '_' hides the filter from the listing, not from use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class Read;
class ReadHeader;
class FAHandle;
struct ReadGroup;
struct bam1_t;
struct thread_coop;

class ReadFilter {
public:
    ReadFilter() = default;
    explicit ReadFilter(const char* label) : label(label != nullptr ? label : "") {}
    ReadFilter(const ReadFilter&) = default;
    ReadFilter& operator=(const ReadFilter&) = delete;
    virtual ~ReadFilter() = default;

    // The same read to keep it, a new read that replaces it (owned by the
    // caller), or null to drop it.
    virtual Read* filter(Read* read) = 0;
    // Parameters text (may be null); false after printing the reason.
    virtual bool configure(const char* params)
    {
        (void)params;
        return true;
    }
    // Prepares for the run's merged header; false: cannot work.
    virtual bool init(const ReadHeader& header, FAHandle* reference, thread_coop* pool)
    {
        (void)header;
        (void)reference;
        (void)pool;
        return true;
    }
    // Whether reads of that read group need BI and BD qualities.
    virtual bool needsIndelQuals(const ReadGroup* rg)
    {
        (void)rg;
        return false;
    }
    // A new filter for one worker.
    virtual ReadFilter* clone(FAHandle* reference) = 0;
    // Called on the set-up instance at the end of a successful run, after
    // the workers' clones are gone (reports such as statistics); false
    // after a message: the run fails.
    virtual bool finish() { return true; }

    // Whether the read being filtered on this thread is one that statistics
    // count.  A record overlapping the boundary of two pieces of the
    // traversal is read and filtered by both workers; the read caches mark it
    // counted only in the piece that holds its start.  True outside them.
    static bool countsRead();
    static void setCountsRead(bool counted);

    std::string label;
};

class RawReadFilter {
public:
    explicit RawReadFilter(const char* name) : name(name != nullptr ? name : "") {}
    RawReadFilter(const RawReadFilter&) = default;
    RawReadFilter& operator=(const RawReadFilter&) = delete;
    virtual ~RawReadFilter() = default;

    // The same record, a replacement, or null to drop it.
    virtual bam1_t* filter(bam1_t* record, int input) = 0;
    virtual bool configure(const char* params)
    {
        (void)params;
        return true;
    }
    virtual bool init() { return true; }
    // A copy for one worker.
    virtual RawReadFilter* clone() = 0;

    std::string name;
};

class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(const char* category) : category(category != nullptr ? category : "") {}
    ReadFilterBuilder(const ReadFilterBuilder&) = delete;
    ReadFilterBuilder& operator=(const ReadFilterBuilder&) = delete;
    virtual ~ReadFilterBuilder() = default;

    // A new filter labelled `label` configured with params (may be null);
    // null when configure refuses them.  A filter whose set-up throws (a list
    // database that cannot be opened) is deleted and the exception passed on.
    virtual ReadFilter* create(const char* label, const char* params) = 0;
    virtual void usage(const char* name) = 0;
    virtual bool isPublic() const { return category.empty() || category[0] != '_'; }

    std::string category;
};

// Filter name -> builder (byte-wise order); a later registration replaces
// an earlier one.  Filled before main, only read afterwards.
typedef std::map<std::string, ReadFilterBuilder*> ReadFilterRegistry;
ReadFilterRegistry& readFilterRegistry();
void registerReadFilter(const char* name, ReadFilterBuilder* builder);

// "out of range [lo, hi]", the text of the filters' range messages.
std::string outOfRangeText(uint32_t lo, uint32_t hi);

// The help topic "read_filter": without further words the public filters,
// else the usage of each named filter (names without a filter are skipped).
int printReadFilterHelp(int argc, char** argv);

template <class T>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    TemplateReadFilterBuilder(const char* name, const char* category) : ReadFilterBuilder(category)
    {
        registerReadFilter(name, this);
    }
    ReadFilter* create(const char* label, const char* params) override
    {
        std::unique_ptr<T> f(new T(label));
        if (!f->configure(params)) return nullptr;
        return f.release();
    }
    void usage(const char* name) override { T::usage(name); }
};
