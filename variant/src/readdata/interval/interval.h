// Genome coordinates: contigs, intervals, interval lists and region maps.
//
// All positions are 0-based; an interval is [start, end) and an end of all
// ones means "to the end of the contig".  Names are borrowed: a Contig or an
// Interval points at a string owned by a contig table, an IntervalList or a
// RegionMap key, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IOHandle;

// 0-based position inside the current contig.
typedef uint32_t Locus;

// One entry of a contig table.  Same layout as Interval, so a contig can be
// used where a whole-contig interval is expected.
struct Contig {
    const char* name;
    uint32_t start;
    uint32_t length; // all ones: no declared length
};

struct Interval {
    static constexpr uint32_t kToEnd = 0xffffffffu;
    // Name of the pseudo-contig of the unmapped reads.
    static constexpr const char* kNoCoor = "NO_COOR";

    const char* contig;
    uint32_t start;
    uint32_t end;

    // Parses one interval string in place: ctg, ctg:S, ctg:S-E, ctg:S+L,
    // ctg:S- or ctg:S+ (1-based, inclusive), or NO_COOR[:anything].  When
    // `known` is given and the whole text is one of its names, the text is
    // taken whole as the contig (names may contain ':').  On success the
    // contig points into text, whose last ':' (if used) is overwritten with
    // NUL; on failure text is unchanged.
    static bool parse(Interval& out, char* text, const std::map<std::string, int>* known = nullptr);
    // "ctg:start+1-end", or "NO_COOR" for the pseudo-contig.
    static std::string toString(const Interval& iv);
    // The same for a user's eyes: an interval to the end of its contig ends
    // at the contig's length ("ctg:S-" when S lies past it).
    static std::string toString(const Interval& iv, uint32_t contigLength);
};

// A record of an IntervalList.
struct NamedInterval {
    const char* contig; // the key string of the list's contigIndex entry
    uint32_t start;
    uint32_t end;
    int8_t strand; // 0 forward, 1 reverse (Picard lists only)
    std::string name;
};

// Contig name -> intervals on that contig, in contig-name order.
typedef std::map<std::string, std::vector<Interval>> RegionMap;

class IntervalList {
public:
    // Kinds of interval files, OR-ed into `type`.
    enum : int32_t { TYPE_EMPTY = 0, TYPE_STRINGS = 1, TYPE_PICARD = 2, TYPE_BED = 4, TYPE_VCF = 8 };

    int32_t type = 0;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::vector<NamedInterval>> byContig;
    size_t count = 0;

    IntervalList() = default;
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;
    ~IntervalList() = default;

    // Names (normally the reference contig table) that interval strings may
    // name whole even when they contain ':'.  The map must outlive the list's
    // loads; null forgets it.  The list's own contigs are always known.
    void setKnownContigs(const std::map<std::string, int>* names) { known_ = names; }

    // Loads an interval file (interval strings, Picard interval list, BED or
    // VCF; gzip/BGZF when the name ends in "gz").  Warnings go to stderr; a
    // failure prints nothing and leaves its reason in `error` for the caller,
    // which names the file in its one message.
    bool load(const char* path);
    // Why the last load() or checkContigs() failed: its first fault, without
    // the file's name.
    mutable std::string error;
    // Keeps the first fault of a load in `error`; false.
    bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Adds the intervals of a comma-separated list of interval strings.
    bool addString(const char* text);

    // Widens (n > 0) or narrows (n < 0) every non-empty record by n bases.
    void pad(int n);
    // Sorts each contig's records and merges overlapping and touching ones.
    void merge();
    // Cuts records of at least 2n bases into pieces of about n bases.
    void split(size_t n);
    // Moves the shared boundary of overlapping neighbours to their midpoint.
    void splitOverlaps();
    // 1 consistent, 0 a contig of the list is not in the table, -1 a length
    // disagrees or an interval lies wholly past its contig's end (the first
    // such fault in `error`, for the caller's message).
    int checkContigs(const std::vector<Contig>& table) const;
    // Adds every record as an Interval to out.
    void getRegions(RegionMap& out) const;
    // Copies the named, stranded records of BED/Picard lists, sorted; 0 when
    // the list holds neither kind.
    int getTargets(std::map<std::string, std::vector<NamedInterval>>& out) const;

    // Position of a contig, adding it (with the given length) when new.
    int addContig(const char* name, uint32_t length = Interval::kToEnd);
    // Appends one record to its contig's vector.
    void addRecord(int contig, uint32_t start, uint32_t end, int8_t strand = 0, std::string name = std::string());

    // The readers behind load(); each reads the stream from its start.
    int sniffType(IOHandle* in);
    bool loadStrings(IOHandle* in);
    bool loadPicard(IOHandle* in);
    bool loadBed(IOHandle* in);
    bool loadVcf(IOHandle* in);

private:
    // Parses text with the list's and the known names.
    bool parseInterval(Interval& out, char* text) const;
    void recount();

    const std::map<std::string, int>* known_ = nullptr;
};

// Sorts and merges each entry in place; drops entries that are empty to
// begin with; returns the number of intervals left.
size_t normalizeRegions(RegionMap& regions);

// Adds the comma-separated interval strings of text (cut in place) to shards,
// the intervals' contigs pointing at the map keys.  `known` as for
// Interval::parse.  Messages go to stderr.
bool parseShardList(char* text, RegionMap& shards, const std::map<std::string, int>* known = nullptr);
