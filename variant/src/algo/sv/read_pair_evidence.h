// Read-pair evidence of the windowed read-pair stage: a read is classified
// against the read-pair record of its mate (from the mate evidence file),
// and each accepted pair is counted into the search intervals of the
// connected breakends near the read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/sv/breakend_match.h"

class Read;

// One line of the mate evidence file: the record of a read, filed at its
// mate's position.
struct MateRecord {
    std::string contig; // the mate's contig (the read this record is met at)
    uint32_t pos = 0;   // 0-based position of that mate
    std::string name;
    int flag = 0;
    // INFO values; has* false when the key is absent.
    bool hasAR = false, hasTN = false, hasReadPos = false, hasReadMapq = false, hasReadEnd = false,
         hasReadContig = false;
    long AR = 0, TN = 0, OR = 0;
    std::string readContig; // aprrname
    long readPos = 0;       // aprpos, 0-based
    long readMapq = 0;      // aprmapq
    long readEnd = 0;       // aprend
};

// Parses one mate evidence line (false when it is not one).
bool parseMateRecord(const std::string& line, MateRecord& out);

typedef std::unordered_map<std::string, std::vector<const MateRecord*>> GroupedMateEvidence;
// Names of reads taken out as evidence elsewhere; only the keys count.
typedef std::unordered_map<std::string, int> FilteredReadMap;

// One search interval of a connected breakend, filed under the lower bound
// of the filing end's interval.
struct RPRangeStruct {
    uint32_t up = 0;      // exclusive upper bound of the filing end's interval
    uint32_t otherLo = 0; // the other end's interval
    uint32_t otherUp = 0;
    BNDIndex* target = nullptr;
};
typedef std::map<uint32_t, std::vector<RPRangeStruct>> IntervalMap;
// [kind][side][contig index]: kind 0 opposite-facing breakend pairs, 1
// same-facing, 2 insertions; side 0 'L', 1 'R'.
typedef std::vector<std::vector<std::map<uint32_t, IntervalMap>>> SearchIntervals;
SearchIntervals makeSearchIntervals();

// The interval entries a sub-window selected, per kind and side.
struct SelectedRanges {
    bool open[3][2] = {};
    IntervalMap::const_iterator begin[3][2], end[3][2];
};

// The result of classifying one read.
struct ReadPairClass {
    int kind = 0;        // 0 abnormal distance, 1 same strand, 2 mate unmapped
    int sampleClass = 0; // 1 tumor
    int side = 0;        // 1 forward strand
    long readPos = 0, readEnd = 0;
    long matePos = 0, mateEnd = 0;
    std::string mateContig;
};

// Classifies a read of [lo, hi) (lo = max(lo1, lo2)) of the contig against
// its mate's record.  False when the read is refused: mapping quality 255
// or below minMapq, unpaired, unmapped, secondary or supplementary, outside
// the window, filtered, without exactly one matching mate record, or the
// later read of its pair (each pair counts once, from its first read).
bool classifyReadPair(const Read& read, long lo1, long lo2, long hi, const std::string& contig,
                      const FilteredReadMap& filtered, const GroupedMateEvidence& grouped, int tumorSample, int minMapq,
                      ReadPairClass& out);

// The entries of map with keys in [max(pos + 1, from), min(to, pos + reach + 1));
// false when that range is empty.
template <class Map>
bool intervalRange(const Map& map, typename Map::const_iterator& end, typename Map::const_iterator& begin, long pos,
                   long from, long to, long reach)
{
    from = std::max(pos + 1, from);
    to = std::min(to, pos + reach + 1);
    if (from >= to || to <= 0) return false;
    end = map.lower_bound(typename Map::key_type(to));
    if (end == map.begin()) return false;
    begin = map.lower_bound(typename Map::key_type(std::max(from, 0L)));
    return begin != end;
}

// Counts one read pair into the selected intervals of (kind, side).  The
// counters of a candidate may be raised by several windows' tasks at once
// (an insertion is filed under both its sides): every increment is atomic.
void countReadPair(const SelectedRanges& ranges, uint32_t mateContigIndex, long readPos, int kind, bool isTumor,
                   int side, long matePos);
