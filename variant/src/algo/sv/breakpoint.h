// Soft-clip breakpoints in memory, their groups, and the contig index of the
// structural-variant stages.
//
// A breakpoint's sequence is packed clip first, walking away from the
// junction: clip then anchor for side 'L'; for side 'R' the reverse
// complement of the clip then that of the anchor.  Breakpoints whose
// sequences overlap are merged into groups: a grouped breakpoint is active
// exactly when its group is.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/packed_bases.h"
#include "readdata/interval/interval.h"

struct PointMtStruct {
    BASE_BIN_TYPE* bases = nullptr; // in the loader's pool
    uint16_t anchorLen = 0;
    uint16_t clipLen = 0;
    uint64_t key0 = 0, key1 = 0, key2 = 0; // k-mer codes: at keyOffset (the junction), first, last
    uint32_t pos = 0;                      // 1-based breakpoint
    int32_t end = 0;                       // END + 1
    char side = 'L';
    bool active = true;
    int16_t group = -1;
    int16_t keyOffset = 0;
    uint32_t support = 0;
    uint32_t mapqSum = 0;
    uint32_t depth = 0;

    size_t length() const { return size_t(anchorLen) + clipLen; }
    double meanMapq() const { return support != 0 ? double(mapqSum) / double(support) : 0.0; }
};

// One record of a group: its contig and its index in that contig's vector.
typedef std::pair<std::string, int> GroupMember;

struct PMUGroup {
    bool active = true;
    std::vector<GroupMember> members;
};

typedef std::map<std::string, std::vector<PointMtStruct>> BreakpointTable;

// Blocks of packed words that breakpoint sequences point into; they live as
// long as the pool.
class PackPool {
public:
    // n zeroed words.
    BASE_BIN_TYPE* take(size_t n);

private:
    std::deque<std::vector<BASE_BIN_TYPE>> blocks_;
    size_t used_ = 0;
};

// Packs clip and anchor into the record (anchorLen, clipLen, bases); false
// (record untouched) when a part is longer than 65535 bases.  Letters other
// than ACGT are reported ("Invalid base ") and pack as A.
bool packBreakpoint(PointMtStruct& r, const std::string& clip, const std::string& anchor, PackPool& pool);
// The k-mer codes of a packed record: key0 at keyOffset (K bases around the
// junction, clipped into the sequence), key1 the first K, key2 the last K.
// K is 1 to 32; a sequence shorter than K keeps zero keys.
void fillKeys(PointMtStruct& r, unsigned K);

// The codes TNfocus's read-pair stage seeds a breakpoint with (k 1 to 32):
// key1 the first k bases, key2 the last k, keyOffset = clipLen - k/2 (kept
// when zero or negative), key0 the k bases from keyOffset when it is
// positive, else key1.  Bases past the record's end count as A, the value
// of the padding of its last word.  A record shorter than k is left as it
// is.
void fillSeedKeys(PointMtStruct& r, unsigned k);
// The K-base code at base `from` (K at most 32).
uint64_t kmerCode(const BASE_BIN_TYPE* bases, size_t from, unsigned K);

// In reference orientation.
std::string clipSequence(const PointMtStruct& r);
std::string anchorSequence(const PointMtStruct& r);
std::string wholeSequence(const PointMtStruct& r);
// The junction index of the whole sequence: clipLen ('L'), anchorLen ('R').
inline int junctionIndex(const PointMtStruct& r) { return r.side == 'L' ? r.clipLen : r.anchorLen; }

// Activity through the group.
bool isActive(const PointMtStruct& r, const std::vector<PMUGroup>& groups);
void clearActive(PointMtStruct& r, std::vector<PMUGroup>& groups);

bool pairsWithNext(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups);
bool pairsWithNextWithin(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups,
                         uint32_t maxGap);

// True on difference: s2's base 0 placed against s1's base k.
bool compareAtOffset(const std::string& s1, const std::string& s2, long k, long& start1, long& start2, long& length);
// The number of differing bases when s2's base 0 is placed against s1's base
// k, or -1 when the two do not overlap, when a base of s1's
// [exactFrom, exactTo) differs, or when more than maxMismatches differ.
long mismatchesAtOffset(const std::string& s1, const std::string& s2, long k, long exactFrom, long exactTo,
                        long maxMismatches);
// True when no offset near the one lining the junctions up gives an
// identical overlap; otherwise the merge at that offset is in out1..out4.
bool findJunctionOffset(const std::string& s1, const std::string& s2, std::string& out1, std::string& out2,
                        std::string& out3, std::string& out4, long j1, long j2);
bool junctionsOverlap(const std::string& s1, long j1, const std::string& s2, long j2);
void mergeAtOffset(std::string& out1, std::string& out2, std::string& out3, std::string& out4, long k,
                   const std::string& s1, const std::string& s2, long j1, long j2);
// whole/reversed with their junction indexes.
void junctionSequences(const PointMtStruct& r, std::pair<std::string, long>& whole,
                       std::pair<std::string, long>& reversed);

bool groupBreakpoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const GroupMember& memberA,
                      const GroupMember& memberB, PackPool& pool);
void addToGroup(PointMtStruct& r, std::vector<PMUGroup>& groups, const std::string& left, const std::string& right,
                int index, const GroupMember& member, PackPool& pool);

// Support of the given records (null skipped), each group counted once with
// all its members.
int groupSupport(const std::vector<PMUGroup>& groups, const BreakpointTable& table,
                 const std::vector<const PointMtStruct*>& records);
int groupSupport(const std::vector<PMUGroup>& groups, const BreakpointTable& table, const PointMtStruct* record);
int countBreakpoints(const BreakpointTable& table);

// Loads the soft-clip records of a (sorted, bgzip or plain) data evidence
// file, read strictly (EvidenceReader: a damaged record is an InputError
// naming the file and line; so is a record without support).  Records with
// a mean mapping quality not above minMeanMapq are left out unless keepAll.
// runContigs: the run's contigs, when a record on another contig must be
// refused.
BreakpointTable loadBreakpoints(const std::string& path, double minMeanMapq, bool keepAll, unsigned K, PackPool& pool,
                                const std::vector<Contig>* runContigs = nullptr);

// Contig name -> index over the contigs of the table that the contig list
// knows, in name order; list[i] is the contig of index i.
void buildContigIndex(std::map<std::string, int>& index, const std::vector<Contig>& contigs,
                      std::vector<const Contig*>& list, const BreakpointTable& table);
