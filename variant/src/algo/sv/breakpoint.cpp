/*
 * Loads soft-clip breakpoints and stores each as 2-bit packed bases drawn from a bump-allocated
 * PackPool. It derives K-mer keys at each record's ends and at its clip/anchor boundary.
 * Breakpoints whose sequences overlap exactly around their junctions are merged into shared
 * PMUGroups. A group then carries the active flag through isActive and clearActive, and pools read
 * support through groupSupport. The string helpers compare and merge two sequences at a relative
 * offset, searching outward from the offset that lines the junctions up.
 */
#include "algo/sv/breakpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "algo/sv/sv_evidence.h"
#include "algo/sv/evidence_reader.h"
#include "base/error.h"
#include "readdata/io/io_handle.h"

namespace {

constexpr size_t kBlockWords = 1 << 16;

// Clamps both bounds into the string, so out-of-range bounds give a shorter or empty result
// instead of throwing. For example, size 5, from -2 and to 3 give the first three characters.
std::string safeSub(const std::string& s, long from, long to)
{
    from = std::clamp<long>(from, 0, long(s.size()));
    to = std::clamp<long>(to, from, long(s.size()));
    return s.substr(size_t(from), size_t(to - from));
}

std::string safeFrom(const std::string& s, long from) { return safeSub(s, from, long(s.size())); }

} // namespace

BASE_BIN_TYPE* PackPool::take(size_t n)
{
    // Bump allocation: when the current block lacks n free words, a fresh zeroed block starts and
    // the old block's tail is abandoned. No allocation is freed on its own.
    if (blocks_.empty() || blocks_.back().size() - used_ < n) {
        blocks_.emplace_back(std::max(n, kBlockWords), 0);
        used_ = 0;
    }
    BASE_BIN_TYPE* p = blocks_.back().data() + used_;
    used_ += n;
    return p;
}

bool packBreakpoint(PointMtStruct& r, const std::string& clip, const std::string& anchor, PackPool& pool)
{
    if (clip.size() > 0xffff || anchor.size() > 0xffff) return false;
    for (char c : clip + anchor)
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') fprintf(stderr, "Invalid base %c\n", c);
    // Reverse-complementing each part in place of the whole keeps the clip first for both sides.
    // For side 'R' the text equals the reverse complement of anchor + clip, so the clip always
    // occupies bases [0, clipLen).
    const std::string text = r.side == 'L' ? clip + anchor : reverseComplement(clip) + reverseComplement(anchor);
    r.anchorLen = uint16_t(anchor.size());
    r.clipLen = uint16_t(clip.size());
    r.bases = pool.take(std::max<size_t>(packedWords(text.size()), 1));
    packBases2(text.data(), text.size(), r.bases);
    return true;
}

uint64_t kmerCode(const BASE_BIN_TYPE* bases, size_t from, unsigned K)
{
    uint64_t code = 0;
    // Base i goes to bits 2i and 2i+1, with the first base lowest, so 32 bases fill the code.
    for (unsigned i = 0; i < K; ++i) code |= uint64_t(packedCode(bases, from + i)) << (2 * i);
    return code;
}

// key0 is centred on the clip/anchor boundary, while key1 and key2 are the first and last K bases.
// For example, clipLen 30 and K 16 give offset 22 (bases 22 to 37), and clipLen 5 clamps to 0.
// Invalid input leaves every key at zero.
void fillKeys(PointMtStruct& r, unsigned K)
{
    r.key0 = r.key1 = r.key2 = 0;
    r.keyOffset = 0;
    const size_t n = r.length();
    if (K == 0 || K > 32 || n < K || r.bases == nullptr) return;
    const long off = std::clamp<long>(long(r.clipLen) - long(K / 2), 0, long(n - K));
    r.keyOffset = int16_t(std::min<long>(off, INT16_MAX));
    r.key0 = kmerCode(r.bases, size_t(r.keyOffset), K);
    r.key1 = kmerCode(r.bases, 0, K);
    r.key2 = kmerCode(r.bases, n - K, K);
}

// Unlike fillKeys, invalid input leaves the keys untouched. keyOffset is not clamped and can be
// negative, and key0 falls back to key1 when the offset is not positive. Codes stop at the
// sequence end.
void fillSeedKeys(PointMtStruct& r, unsigned k)
{
    const size_t n = r.length();
    if (k == 0 || k > 32 || n < k || r.bases == nullptr) return;
    // Never reads a word past the record's own.
    const auto code = [&](size_t from) {
        uint64_t c = 0;
        for (unsigned i = 0; i < k && from + i < n; ++i) c |= uint64_t(packedCode(r.bases, from + i)) << (2 * i);
        return c;
    };
    const long off = long(r.clipLen) - long(k / 2);
    r.keyOffset = int16_t(std::min<long>(off, INT16_MAX));
    r.key1 = code(0);
    r.key0 = off > 0 ? code(size_t(off)) : r.key1;
    r.key2 = code(n - k);
}

// The three getters undo the storage orientation. The whole sequence reads clip then anchor for
// side 'L', and anchor then clip otherwise.
std::string clipSequence(const PointMtStruct& r)
{
    const std::string s = unpackBases(r.bases, 0, r.clipLen);
    return r.side == 'L' ? s : reverseComplement(s);
}

std::string anchorSequence(const PointMtStruct& r)
{
    const std::string s = unpackBases(r.bases, r.clipLen, r.anchorLen);
    return r.side == 'L' ? s : reverseComplement(s);
}

std::string wholeSequence(const PointMtStruct& r)
{
    const std::string s = unpackBases(r.bases, 0, r.length());
    return r.side == 'L' ? s : reverseComplement(s);
}

bool isActive(const PointMtStruct& r, const std::vector<PMUGroup>& groups)
{
    // A grouped record's flag lives in its group, so clearActive on one member deactivates them
    // all.
    if (r.group >= 0 && size_t(r.group) < groups.size()) return groups[size_t(r.group)].active;
    return r.active;
}

void clearActive(PointMtStruct& r, std::vector<PMUGroup>& groups)
{
    if (r.group >= 0 && size_t(r.group) < groups.size())
        groups[size_t(r.group)].active = false;
    else
        r.active = false;
}

bool pairsWithNextWithin(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups,
                         uint32_t maxGap)
{
    if (i + 1 >= records.size()) return false;
    const PointMtStruct &a = records[i], &b = records[i + 1];
    return isActive(a, groups) && isActive(b, groups) && uint32_t(b.pos - a.pos) <= maxGap && a.side != b.side;
}

bool pairsWithNext(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups)
{
    return pairsWithNextWithin(records, i, groups, 10);
}

// Aligns s1[x] with s2[x - k]. Returns false when the overlap matches, including an empty one, and
// true when it differs or the sequences don't reach each other. For example, "ACGT" and "GTAA" at
// k=2 compare "GT" with "GT" and return false.
bool compareAtOffset(const std::string& s1, const std::string& s2, long k, long& start1, long& start2, long& length)
{
    start1 = std::max(k, 0L);
    start2 = std::max(-k, 0L);
    length = std::min(long(s1.size()) - start1, long(s2.size()) - start2);
    if (length < 0) return true;
    return s1.compare(size_t(start1), size_t(length), s2, size_t(start2), size_t(length)) != 0;
}

// Returns 0 for an exact overlap and the mismatch count otherwise. It returns -1 when there is no
// overlap, when a mismatch falls in s1's [exactFrom, exactTo), or when mismatches exceed
// maxMismatches.
long mismatchesAtOffset(const std::string& s1, const std::string& s2, long k, long exactFrom, long exactTo,
                        long maxMismatches)
{
    long start1, start2, length;
    if (!compareAtOffset(s1, s2, k, start1, start2, length)) return 0;
    if (length <= 0) return -1;
    long mismatches = 0;
    for (long i = 0; i < length; ++i) {
        if (s1[size_t(start1 + i)] == s2[size_t(start2 + i)]) continue;
        if ((start1 + i >= exactFrom && start1 + i < exactTo) || ++mismatches > maxMismatches) return -1;
    }
    return mismatches;
}

// Splits the merged sequence twice: out1 + out2 at s1's junction j1, and out3 + out4 at s2's
// junction j2. Prefixes come from the sequence that starts further left (s2 when k < 0), and
// suffixes from the one that ends further right.
void mergeAtOffset(std::string& out1, std::string& out2, std::string& out3, std::string& out4, long k,
                   const std::string& s1, const std::string& s2, long j1, long j2)
{
    if (k < 0) {
        out1 = safeSub(s2, 0, j1 - k);
        out3 = safeSub(s2, 0, j2);
    } else {
        out1 = safeSub(s1, 0, j1);
        out3 = safeSub(s1, 0, k + j2);
    }
    if (long(s1.size()) - k < long(s2.size())) {
        out2 = safeFrom(s2, j1 - k);
        out4 = safeFrom(s2, j2);
    } else {
        out2 = safeFrom(s1, j1);
        out4 = safeFrom(s1, k + j2);
    }
}

namespace {

// The offsets of the search, in order, until `found` accepts one; the
// accepted offset or false.
template <class F>
bool searchOffsets(const std::string& s1, const std::string& s2, long j1, long j2, F&& found, long& hit)
{
    const long n1 = long(s1.size()), n2 = long(s2.size());
    // Offsets start at j1 - j2, which lines the junctions up, and alternate outward: j1=10 and
    // j2=8 try 2, 3, 1, 4, 0 and so on. Only offsets in [0, up) or (-lo, 0) count, and the first
    // exact overlap that found accepts wins.
    const long up = std::min(j1, n1 - 1 - j2), lo = std::min(j2, n2 - 1 - j1);
    auto allowed = [&](long k) { return (k >= 0 && k < up) || (k < 0 && k > -lo); };
    // A junction at a sequence's end makes a term negative: it bounds
    // nothing (taken as unsigned it would run the search without end).
    const long limit = std::max(std::max(std::min(j1, n2 - 1 - j2), 0L), std::max(std::min(j2, n1 - 1 - j1), 0L));
    long s, t, len;
    for (long i = 0; i < limit; ++i) {
        long k = (j1 - j2) + i;
        if (allowed(k) && !compareAtOffset(s1, s2, k, s, t, len) && found(k)) {
            hit = k;
            return true;
        }
        if (i > 0) {
            k = (j1 - j2) - i;
            if (allowed(k) && !compareAtOffset(s1, s2, k, s, t, len) && found(k)) {
                hit = k;
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Returns true when no offset works, and false on success with the four outputs filled.
// junctionsOverlap returns the opposite sense.
bool findJunctionOffset(const std::string& s1, const std::string& s2, std::string& out1, std::string& out2,
                        std::string& out3, std::string& out4, long j1, long j2)
{
    long k = 0;
    if (!searchOffsets(
            s1, s2, j1, j2, [](long) { return true; }, k))
        return true;
    mergeAtOffset(out1, out2, out3, out4, k, s1, s2, j1, j2);
    return false;
}

bool junctionsOverlap(const std::string& s1, long j1, const std::string& s2, long j2)
{
    long k = 0;
    return searchOffsets(
        s1, s2, j1, j2, [](long) { return true; }, k);
}

void junctionSequences(const PointMtStruct& r, std::pair<std::string, long>& whole,
                       std::pair<std::string, long>& reversed)
{
    whole.first = wholeSequence(r);
    whole.second = junctionIndex(r);
    reversed.first = reverseComplement(whole.first);
    reversed.second = long(whole.first.size()) - whole.second;
}

// For side 'L', left becomes the clip and right the anchor; otherwise the roles swap, so
// wholeSequence returns left + right either way. The record is repacked into new pool words, and
// it joins the member list only when it isn't already in this group.
void addToGroup(PointMtStruct& r, std::vector<PMUGroup>& groups, const std::string& left, const std::string& right,
                int index, const GroupMember& member, PackPool& pool)
{
    if (r.side == 'L')
        packBreakpoint(r, left, right, pool);
    else
        packBreakpoint(r, right, left, pool);
    if (r.group != index) {
        groups[size_t(index)].members.push_back(member);
        r.group = int16_t(index);
    }
}

bool groupBreakpoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const GroupMember& memberA,
                      const GroupMember& memberB, PackPool& pool)
{
    if (a.group >= 0 && b.group >= 0) return false;
    const std::string wa = wholeSequence(a), wb = wholeSequence(b);
    const long ja = junctionIndex(a), jb = junctionIndex(b);
    std::string o1, o2, o3, o4;
    if (findJunctionOffset(wa, wb, o1, o2, o3, o4, ja, jb)) {
        // If the forward match fails, b is tried reverse-complemented with its junction mirrored.
        // Its two halves are then reverse-complemented and swapped back into b's own orientation.
        const std::string rb = reverseComplement(wb);
        if (findJunctionOffset(wa, rb, o1, o2, o3, o4, ja, long(wb.size()) - jb)) return false;
        const std::string left = reverseComplement(o4), right = reverseComplement(o3);
        o3 = left;
        o4 = right;
    }
    // Group indexes are 16-bit.
    if (a.group < 0 && b.group < 0 && groups.size() >= size_t(INT16_MAX)) return false;
    int index = a.group >= 0 ? a.group : b.group;
    if (index < 0) {
        groups.push_back(PMUGroup());
        index = int(groups.size()) - 1;
    }
    addToGroup(a, groups, o1, o2, index, memberA, pool);
    addToGroup(b, groups, o3, o4, index, memberB, pool);
    return true;
}

// Ungrouped records add their own support. Each distinct group adds the support of every member
// found in table by contig name and index, so a group counts once however many of its records are
// passed. The sum is capped at INT32_MAX.
int groupSupport(const std::vector<PMUGroup>& groups, const BreakpointTable& table,
                 const std::vector<const PointMtStruct*>& records)
{
    long sum = 0;
    std::set<int> seen;
    for (const PointMtStruct* r : records) {
        if (r == nullptr) continue;
        if (r->group < 0 || size_t(r->group) >= groups.size())
            sum += r->support;
        else
            seen.insert(r->group);
    }
    for (int g : seen)
        for (const GroupMember& m : groups[size_t(g)].members) {
            auto it = table.find(m.first);
            if (it != table.end() && m.second >= 0 && size_t(m.second) < it->second.size())
                sum += it->second[size_t(m.second)].support;
        }
    return int(std::min<long>(sum, INT32_MAX));
}

int groupSupport(const std::vector<PMUGroup>& groups, const BreakpointTable& table, const PointMtStruct* record)
{
    return groupSupport(groups, table, std::vector<const PointMtStruct*>{record});
}

int countBreakpoints(const BreakpointTable& table)
{
    size_t n = 0;
    for (const auto& kv : table) n += kv.second.size();
    return int(std::min<size_t>(n, INT32_MAX));
}

BreakpointTable loadBreakpoints(const std::string& path, double minMeanMapq, bool keepAll, unsigned K, PackPool& pool,
                                const std::vector<Contig>* runContigs)
{
    EvidenceReader in(path, false, runContigs);
    BreakpointTable table;
    while (in.next()) {
        // The reader refuses a record without supporting reads (no mean
        // mapping quality).
        const SoftClipEvidence& e = in.clip();
        // Unless keepAll is set, a record is kept only when mapqSum / readCount is strictly above
        // minMeanMapq.
        if (!keepAll && !(double(e.mapqSum) / double(e.readCount) > minMeanMapq)) continue;
        PointMtStruct r;
        r.pos = e.pos + 1;
        r.end = int32_t(e.pos + 3);
        r.side = e.type;
        r.support = e.readCount;
        r.mapqSum = e.mapqSum;
        r.depth = e.depth;
        packBreakpoint(r, e.clip, e.anchor, pool);
        fillKeys(r, K);
        table[in.contig()].push_back(r);
    }
    return table;
}

// Numbers the table's contigs that appear in contigs from 0, in table order, and skips the rest.
// list gains the matching pointers in the same order, so it lines up with index only when list
// starts empty. Contigs with a null name are ignored, and among repeated names the last wins.
void buildContigIndex(std::map<std::string, int>& index, const std::vector<Contig>& contigs,
                      std::vector<const Contig*>& list, const BreakpointTable& table)
{
    std::map<std::string, const Contig*> byName;
    for (const Contig& c : contigs)
        if (c.name != nullptr) byName[c.name] = &c;
    index.clear();
    int n = 0;
    for (const auto& kv : table) {
        auto it = byName.find(kv.first);
        if (it == byName.end()) continue;
        index[kv.first] = n++;
        list.push_back(it->second);
    }
}
