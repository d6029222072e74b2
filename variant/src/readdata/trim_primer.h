// Amplicon primer trimming: the amplicon table, the per-contig position
// index over it, primer matching of reads (by the positions of a template's
// ends, with a Smith-Waterman look into soft clips as fallback) and the match
// statistics.
//
// A TrimPrimer is configured from an option string, initialised once with
// the reference (which loads the table and the primer bases) and then cloned
// once per worker.  Clones share the amplicon rows of the root engine and
// count in their own statistics, which are added to the engine they were
// cloned from when they are destroyed; the root engine reports the totals
// with report() at the end of the run.
//
// The primer alignment runs on the Smith-Waterman engines of the alignment
// layer, which sits above this one: that layer installs the aligner at
// start-up through setPrimerAligner().  Without one installed, the fallback
// finds nothing and matching by positions alone is unaffected.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/interval/interval.h"

class FAHandle;
class Read;
struct bam1_t;

struct Amplicon {
    std::string chr;
    uint32_t pcr_start = 0; // PCR product, primers included, 0-based
    uint32_t pcr_end = 0;   // exclusive
    std::string name, score, strand;
    uint32_t insert_start = 0; // between the primers, 0-based
    uint32_t insert_end = 0;   // exclusive
    std::vector<char> ref;     // upper-case reference of [pcr_start, pcr_end)
    int32_t id = 0;            // row number among the accepted rows
};

// Two entries per amplicon of the contig: keyed by pcr_start and by pcr_end.
typedef std::multimap<uint32_t, const Amplicon*> AmpliconIndex;

struct AmpliconMatch {
    const Amplicon* amplicon = nullptr;
    uint32_t insert_start = 0; // refined by the primer alignment
    uint32_t insert_end = 0;
    int32_t start_dist = 0;
    int32_t end_dist = 0;
    void clear() { *this = AmpliconMatch(); }
};

struct AmpliconStats {
    enum { TOTAL = 0, START = 1, END = 2, BOTH = 3 };
    std::vector<std::array<int64_t, 4>> counters; // by amplicon id
    int64_t unmatched = 0;                        // reads left untrimmed, skipped ones included
    int64_t skipped = 0;                          // unmapped, secondary, supplementary, no bases
    std::map<std::pair<int32_t, int32_t>, int64_t> cross;
    AmpliconStats* source = nullptr; // where a clone's counts go
};

// Writes the summary ("Amplicon stat:" and seven lines) and, with details,
// the per-amplicon table and the cross matches.
void writeAmpliconStats(const AmpliconStats& stats, const std::vector<Amplicon>& rows, std::FILE* out, bool details);

// One view over a Read or a raw record, as the matcher needs it.
class ReadLite {
public:
    virtual ~ReadLite() = default;
    virtual const char* name() const = 0;
    virtual const char* contigName() const = 0;     // null: no name
    virtual const char* mateContigName() const = 0; // null: no name
    virtual int length() const = 0;
    virtual uint16_t flag() const = 0;
    virtual const char* bases() const = 0; // stored orientation
    virtual int32_t pos() const = 0;
    virtual int32_t end() const = 0; // exclusive
    virtual int32_t matePos() const = 0;
    virtual int32_t insertSize() const = 0;
    // Leading and trailing soft clips; hard clips around them passed over.
    virtual void softClips(int& front, int& back) const = 0;

    // [start, end) of the template: the read for an unpaired read, from the
    // mate's start for a reverse read, pos + insert size for a forward one.
    void templateSpan(uint32_t span[2]) const;
};

class ReadLiteOnRead : public ReadLite {
public:
    explicit ReadLiteOnRead(const Read* r) : read(r) {}
    const char* name() const override;
    const char* contigName() const override;
    const char* mateContigName() const override;
    int length() const override;
    uint16_t flag() const override;
    const char* bases() const override;
    int32_t pos() const override;
    int32_t end() const override;
    int32_t matePos() const override;
    int32_t insertSize() const override;
    void softClips(int& front, int& back) const override;

private:
    const Read* read;
};

class ReadLiteOnBAM : public ReadLite {
public:
    ReadLiteOnBAM(const std::vector<Contig>* contigs, const bam1_t* b);
    const char* name() const override;
    const char* contigName() const override;
    const char* mateContigName() const override;
    int length() const override;
    uint16_t flag() const override;
    const char* bases() const override;
    int32_t pos() const override;
    int32_t end() const override { return end_; }
    int32_t matePos() const override;
    int32_t insertSize() const override;
    void softClips(int& front, int& back) const override;

private:
    const std::vector<Contig>* contigs;
    const bam1_t* b;
    int32_t end_;
    mutable std::string bases_;
};

// The primer alignment: aligns primer against clip (free ends, overhanging
// primer bases soft-clipped) with the given scores; fills the primer's cigar
// (length << 4 | op words, as BAM stores them) and the start of the
// alignment within the clip.  False when nothing aligned.
struct PrimerScores {
    int32_t match = 1, mismatch = -4, open = -6, extend = -1;
};
typedef bool (*PrimerAlignFn)(const char* clip, int clipLen, const char* primer, int primerLen,
                              const PrimerScores& scores, std::vector<uint32_t>& cigar, int& start);
void setPrimerAligner(PrimerAlignFn fn);
PrimerAlignFn primerAligner();

class TrimPrimer {
public:
    explicit TrimPrimer(const char* name);
    TrimPrimer(const TrimPrimer&) = delete;
    TrimPrimer& operator=(const TrimPrimer&) = delete;
    // A clone adds its statistics to its source's.
    virtual ~TrimPrimer();

    // A per-worker copy sharing the rows, contig table and scores.
    virtual TrimPrimer* clone();
    // Options (may be null: defaults, true); false after the messages.
    virtual bool configure(const char* options);
    // Loads the table, checks its contigs against the reference, fetches
    // the primer bases, sizes the statistics.
    virtual bool init(FAHandle* reference);

    // False (after the message) when the metrics file is one of `inputs`
    // (or the amplicon table): the end-of-run report would replace it.
    bool metricsApartFrom(const std::vector<std::string>& inputs) const;
    bool loadAmpliconTable(const char* path);
    const Amplicon* matchTemplate(const ReadLite& read, const uint32_t span[2], int ends, int fallback);
    const Amplicon* matchEnd(const uint32_t span[2], int ends);
    bool checkPrimer(const ReadLite& read, const Amplicon& amp, AmpliconMatch* out);
    // first found at the ends `side` (1 start, 2 end, 3 both); second: the
    // amplicon found at the other end.
    void recordMatch(const Amplicon* first, const Amplicon* second, int side);
    // The end-of-run report of the root engine: the summary on standard
    // error and, with a metrics path, the file.  False (after a message)
    // when the file cannot be written.  Nothing without statistics.
    bool report();
    // Whether this engine's current contig has rows (updates the cache).
    const AmpliconIndex* contigIndex();

    std::string name;
    bool isClone = false;
    std::vector<Contig>* contigs = nullptr; // shared; owned by the root
    std::string amplicon_table;
    std::string amplicon_tag = "ZA";
    uint32_t trim_base_qual = 0;
    int32_t align_tol = 5;
    int32_t match_mode = 1;
    int32_t trim_mode = 1;
    int32_t discard_unmatched = -1;
    int32_t advanced_match = 1;
    int32_t clip = -1; // -1 not given, 0 low_bq, 1 soft, 2 hard
    std::map<std::string, AmpliconIndex> index;
    std::vector<Amplicon> amplicons; // empty in clones
    int32_t calc_stat = 1;
    AmpliconStats stats;
    std::string metrics;
    const char* currentContig = nullptr;
    const char* cachedContig = nullptr;
    const AmpliconIndex* cachedIndex = nullptr;
    bam1_t* scratch = nullptr; // the Read transform's work record
    PrimerScores scores;
    AmpliconMatch match; // set when the primer alignment chose the amplicon
    AmpliconMatch scratchMatch;

private:
    const std::vector<Amplicon>& rows() const;
    TrimPrimer* root = nullptr; // the engine holding the rows (this for the root)
    bool reported = false;
};
