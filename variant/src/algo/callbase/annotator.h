// The annotation framework of the variant callers.
//
// An Annotator computes one family of INFO and FORMAT keys of an emitted
// site from an AnnotationContext, the evidence of the site.  Annotators are
// made by the builders of algo/callbase/annotation_registry.h, one per family chosen
// by a caller; their enabled key sets are filled before addHeaderLines, and
// they hold no per-site state, so that one annotator serves every worker of
// its caller at once.  With the gvcf flag annotators write the raw,
// combinable forms of their keys.
//
// The context carries one of three kinds of evidence: pileup (reads, no
// clips), scored reads (clips with a likelihood row per clip, reference
// first; a row starting with NaN is a read that was not scored) or
// record-only (neither: values are recomputed from raw keys already in the
// record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "algo/callbase/allele_count_model.h"
#include "algo/callbase/annotation_registry.h"
#include "readdata/interval/interval.h"
#include "readdata/vcf/vcf_header.h"

class Read;
struct ReadClip;
struct AlgoContext;

// One read of a site's pileup: a read of the window that starts at or
// before the site and ends after it.
struct PileupRead {
    const Read* read = nullptr;
    int sampleId = -1;       // the read group's sample id
    int sample = -1;         // the caller sample index (through sampleIndex), or -1
    bool inFragment = false; // the site lies inside the read's fragment-clipped span
    int32_t offset = -1;     // query offset of the aligned base at the site in that span, or -1
    char base = 0;           // the base there (0 without one)
    uint8_t qual = 0;        // its quality (255 for a read stored without qualities)
};

// The evidence of one site, built by the caller on its stack.
class AnnotationContext {
public:
    AnnotationContext() = default;
    virtual ~AnnotationContext() = default;

    // CHROM, POS, REF, the emitted ALTs and QUAL of the (empty) record; INFO
    // SVTYPE=BND at a breakend.
    void fillSite(VCFRecord& record) const;
    // GT, PL, GQ, AD and DP of every sample; chooses the genotypes
    // (genotypeCounts), the GQ statistics, and empties the likelihoods of a
    // sample it turns into a no-call.
    void fillGenotypes(VCFRecord& record);

    // The contig of the site (the worker's current piece).
    const char* contigName() const;
    int alleleCount() const { return alts != nullptr ? (int)alts->size() + 1 : 1; }
    // The sample index (caller order) of a read, or -1.
    int sampleOf(const Read& read) const;
    // The reads over the site, gathered by one walk of the read list the
    // first time any step asks (the genotype fields and every annotator
    // share it); empty without reads.
    const std::vector<PileupRead>& pileup() const;

    Locus pos = 0;
    const Allele* ref = nullptr;
    const std::vector<Allele>* alts = nullptr;
    double qual = 0;
    std::vector<GenotypeLikelihoods>* likelihoods = nullptr;
    const std::list<Read*>* reads = nullptr;
    const std::vector<ReadClip>* clips = nullptr;
    const double* readLikelihoods = nullptr; // clips->size() rows of alleleCount() values
    const AlleleCountResult* alleleCounts = nullptr;
    int refStart = 0;
    int refEnd = 0;
    const std::vector<char>* refBases = nullptr;
    const std::vector<std::string>* samples = nullptr;
    const std::vector<int>* sampleIds = nullptr;
    const std::vector<int>* sampleIndex = nullptr;
    int variantType = 0;
    std::vector<std::vector<int>> genotypeCounts;
    double gqMean = NAN;
    double gqStdDev = NAN;
    const VCFHeader* header = nullptr;
    const AlgoContext* algoContext = nullptr;

private:
    // The query offset of read's aligned base at pos, or -1.
    int baseOffsetAt(const Read& read) const;

    mutable std::vector<PileupRead> pileupReads;
    mutable bool pileupDone = false;
};

class Annotator {
public:
    typedef AnnotatorRawData RawData;

    Annotator(const AnnotationDef* defs, bool gvcf) : defs(defs), gvcf(gvcf) {}
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;
    virtual ~Annotator();

    // This family's keys of one site into record.  Called concurrently by
    // all workers: working state stays on the stack.
    virtual void annotate(VCFRecord& record, const AnnotationContext& ctx) const = 0;
    // For each row of the table: drops the header's line of that ID and adds
    // the table's line when the key is enabled.
    virtual void addHeaderLines(VCFHeader& header);

    bool infoEnabled(const char* key) const { return infoKeys.count(key) != 0; }
    bool formatEnabled(const char* key) const { return formatKeys.count(key) != 0; }
    // Each appends one value to the key when it is enabled.
    void setInfo(VCFRecord& record, const char* key, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
    void setInfoInt(VCFRecord& record, const char* key, const int* value) const;
    void setInfoDouble(VCFRecord& record, const char* key, const double* value) const;
    void setFormat(VCFRecord& record, const char* sample, const char* key, int value) const;

    const AnnotationDef* defs;
    bool gvcf;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;
};

// The sample's values of a FORMAT key, or an empty list.
const std::vector<std::string>& formatValues(const VCFRecord& record, const std::string& sample,
                                             const std::string& key);

// The allele with the largest value of a likelihood row (the first on ties)
// and its margin over the second largest; -1 for a row starting with NaN
// or when the best is an allele that is not emitted.
int bestAllele(const std::vector<Allele>& alts, const double* row, double& margin);
// The same over the emitted alleles only.
int bestPresentAllele(const std::vector<Allele>& alts, const double* row, double& margin);

// Narrows [begin, end) to the read's aligned span, and cuts the part of a
// read of a short fragment (|insert size| <= 100, mates mapped, opposite
// strands) that runs past the mate's end.
void clipToFragment(const Read& read, Locus& begin, Locus& end);

// Calls piece(text, length) for each piece between separators; a separator
// at the end yields one more, empty piece; an empty text yields none.
// Stops and returns false as soon as the callback does.
bool splitFields(const char* text, size_t len, char sep, const std::function<bool(const char*, size_t)>& piece);
