// Intervals, interval strings and the operations on interval lists.
#include "readdata/interval/interval.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/error.h"

namespace {

// Reads an unsigned 32-bit decimal number after optional blanks.  Returns the
// position after it, or null when there is no digit or it overflows.
const char* readNumber(const char* p, uint32_t& value)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // Each digit is checked before the next multiply, so v cannot wrap in 64 bits. "4294967295" is
    // accepted and "4294967296" refused.
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p - '0');
        if (v > 0xffffffffull) return nullptr;
        ++p;
    }
    value = uint32_t(v);
    return p;
}

bool byStartEnd(const NamedInterval& a, const NamedInterval& b)
{
    // Orders by start, then by end.
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

} // namespace

// On success out.contig points into text, which is cut at the range's colon. A text that is wholly
// a known contig name is taken as the whole contig. The last colon splits name from range:
// "chrUn:1:100-200" gives contig "chrUn:1", bases 100..200.
bool Interval::parse(Interval& out, char* text, const std::map<std::string, int>* known)
{
    out.contig = text;
    out.start = 0;
    out.end = kToEnd;
    if (known != nullptr && known->count(text) != 0) return true;
    char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return true;
    // The no-coordinate name before a colon is cut there and means the whole no-coordinate set,
    // whatever follows.
    if (size_t(colon - text) == std::strlen(kNoCoor) && std::strncmp(text, kNoCoor, colon - text) == 0) {
        *colon = '\0';
        return true;
    }
    if (colon == text) return false; // a range without a contig name
    uint32_t s = 0, e = 0;
    const char* p = readNumber(colon + 1, s);
    if (p == nullptr || s == 0) return false;
    // A single position S covers one base: "chr1:100" gives [99, 100).
    uint32_t start = s - 1, end = s;
    if (*p != '\0') {
        char c = *p++;
        if (c != '-' && c != '+') return false;
        const char* q = readNumber(p, e);
        if (q == nullptr) {
            // Only "S-" and "S+" run to the contig end; anything else after
            // the sign ("100--200", an end too large for 32 bits) is refused.
            if (*p != '\0') return false;
            end = kToEnd;
        } else {
            // Text after the end ("1-100;chr2") is refused, not dropped.
            if (*q != '\0') return false;
            // "S-E" has an inclusive 1-based end and "S+L" a length. "chr1:100-200" gives [99,
            // 200), and "chr1:100+50" gives [99, 149).
            end = (c == '-') ? e : uint32_t(start + e);
        }
    }
    // Reversed ranges such as "chr1:200-100" are refused.
    if (end <= start) return false;
    out.start = start;
    out.end = end;
    *colon = '\0';
    return true;
}

// Prints the 1-based inclusive form "contig:start-end", or the no-coordinate name alone.
std::string Interval::toString(const Interval& iv)
{
    if (iv.contig != nullptr && std::strcmp(iv.contig, kNoCoor) == 0) return kNoCoor;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s:%u-%u", iv.contig ? iv.contig : "", iv.start + 1, iv.end);
    return buf;
}

std::string Interval::toString(const Interval& iv, uint32_t contigLength)
{
    // Only a to-the-end interval with a known length is rewritten. Its end becomes the contig
    // length, or stays open ("S-") when the start is at or past that length.
    if (iv.end != kToEnd || contigLength == kToEnd) return toString(iv);
    if (iv.contig != nullptr && std::strcmp(iv.contig, kNoCoor) == 0) return kNoCoor;
    char buf[256];
    if (iv.start < contigLength)
        std::snprintf(buf, sizeof buf, "%s:%u-%u", iv.contig ? iv.contig : "", iv.start + 1, contigLength);
    else
        std::snprintf(buf, sizeof buf, "%s:%u-", iv.contig ? iv.contig : "", iv.start + 1);
    return buf;
}

int IntervalList::addContig(const char* name, uint32_t length)
{
    // A name added twice returns its first index.
    auto it = contigIndex.find(name);
    if (it != contigIndex.end()) return it->second;
    int idx = int(contigs.size());
    it = contigIndex.emplace(name, idx).first;
    // The stored name points at the map key, whose address std::map keeps fixed.
    contigs.push_back(Contig{it->first.c_str(), 0, length});
    return idx;
}

void IntervalList::addRecord(int contig, uint32_t start, uint32_t end, int8_t strand, std::string name)
{
    if (byContig.size() <= size_t(contig)) byContig.resize(size_t(contig) + 1);
    byContig[contig].push_back(NamedInterval{contigs[contig].name, start, end, strand, std::move(name)});
}

void IntervalList::recount()
{
    count = 0;
    for (const auto& v : byContig) count += v.size();
}

bool IntervalList::parseInterval(Interval& out, char* text) const
{
    // Whole names of known or added contigs are taken before Interval::parse, which would
    // otherwise split one containing a colon.
    if ((known_ != nullptr && known_->count(text) != 0) || contigIndex.count(text) != 0) {
        out.contig = text;
        out.start = 0;
        out.end = Interval::kToEnd;
        return true;
    }
    return Interval::parse(out, text);
}

void IntervalList::pad(int n)
{
    if (n == 0) return;
    for (auto& v : byContig) {
        for (auto& r : v) {
            // Empty intervals are left as they are.
            if (r.start >= r.end) continue;
            if (n > 0) {
                uint32_t m = uint32_t(n);
                // Widening clamps start at 0 and end at kToEnd. Example: n=10 turns [5, 100) into
                // [0, 110). Shrinking may empty an interval, which merge later drops.
                r.start = r.start > m ? r.start - m : 0;
                // A to-the-end interval stays one; others saturate.
                r.end = (r.end > Interval::kToEnd - m) ? Interval::kToEnd : r.end + m;
            } else {
                uint32_t m = uint32_t(-int64_t(n));
                r.start = (r.start > Interval::kToEnd - m) ? Interval::kToEnd : r.start + m;
                if (r.end != Interval::kToEnd) r.end = r.end > m ? r.end - m : 0;
            }
        }
    }
}

void IntervalList::merge()
{
    for (auto& v : byContig) {
        std::sort(v.begin(), v.end(), byStartEnd);
        std::vector<NamedInterval> out;
        out.reserve(v.size());
        for (auto& r : v) {
            if (r.start >= r.end) continue;
            // Overlapping or touching intervals are joined, and their non-empty names joined with
            // "|". Example: [0,10) "a" and [10,20) "b" become [0,20) "a|b".
            if (!out.empty() && r.start <= out.back().end) {
                NamedInterval& o = out.back();
                o.end = std::max(o.end, r.end);
                if (!r.name.empty()) {
                    if (o.name.empty())
                        o.name = r.name;
                    else
                        o.name += "|" + r.name;
                }
            } else {
                out.push_back(std::move(r));
            }
        }
        v.swap(out);
    }
}

void IntervalList::split(size_t n)
{
    if (n == 0) return;
    for (auto& v : byContig) {
        std::vector<NamedInterval> out;
        out.reserve(v.size());
        for (auto& r : v) {
            uint64_t len = r.start < r.end ? r.end - r.start : 0;
            // Intervals shorter than 2n are kept whole. Otherwise k = len/n pieces of step len/k
            // are cut, and the remainder below 2n forms the last piece. Example: len 25, n 10
            // gives k=2 and step 12, so the pieces are 12 and 13 long, named name_0 and name_1.
            if (len < 2 * uint64_t(n)) {
                out.push_back(std::move(r));
                continue;
            }
            uint64_t k = len / n;
            uint64_t step = len / k;
            uint64_t p = r.start;
            int i = 0;
            auto piece = [&](uint64_t b, uint64_t e) {
                std::string name = r.name.empty() ? std::string() : r.name + "_" + std::to_string(i);
                out.push_back(NamedInterval{r.contig, uint32_t(b), uint32_t(e), r.strand, std::move(name)});
                ++i;
            };
            while (r.end - p >= 2 * uint64_t(n)) {
                piece(p, p + step);
                p += step;
            }
            piece(p, r.end);
        }
        v.swap(out);
    }
}

void IntervalList::splitOverlaps()
{
    for (auto& v : byContig) {
        for (size_t i = 0; i + 1 < v.size(); ++i) {
            // Only neighbours in the stored order are compared; each overlap is cut at the
            // rounded-up midpoint. Example: [0,10) and [6,20) give mid (10+6+1)/2 = 8, so [0,8)
            // and [8,20).
            if (v[i].end > v[i + 1].start) {
                uint32_t mid = uint32_t((uint64_t(v[i].end) + v[i + 1].start + 1) / 2);
                v[i].end = mid;
                v[i + 1].start = mid;
            }
        }
    }
}

int IntervalList::checkContigs(const std::vector<Contig>& table) const
{
    // Returns -1 when a length differs or an interval starts past its contig's end, with the first
    // message kept in error. Otherwise it returns 0 when some listed contig is absent from table,
    // and 1 when all are present. A length of kToEnd is never compared.
    std::vector<char> seen(contigs.size(), 0);
    int mismatches = 0;
    error.clear();
    char why[512];
    for (const Contig& c : table) {
        if (c.name == nullptr) continue;
        auto it = contigIndex.find(c.name);
        if (it == contigIndex.end()) continue;
        seen[it->second] = 1;
        uint32_t len = contigs[it->second].length;
        if (len != Interval::kToEnd && len != c.length) {
            std::snprintf(why, sizeof why, "Contig %s from the interval list has an unexpected size %u != %u", c.name,
                          len, c.length);
            if (error.empty()) error = why;
            ++mismatches;
        }
        if (std::strcmp(c.name, Interval::kNoCoor) == 0 || size_t(it->second) >= byContig.size()) continue;
        // An interval wholly past the contig's end covers nothing: the run
        // would end with empty outputs and no word.
        for (const NamedInterval& r : byContig[it->second]) {
            if (r.start < c.length) continue;
            std::snprintf(why, sizeof why, "Interval %s lies past the end of contig %s (%u bases)",
                          Interval::toString(Interval{c.name, r.start, r.end}, c.length).c_str(), c.name, c.length);
            if (error.empty()) error = why;
            ++mismatches;
            // Only the first interval past the end is reported per contig.
            break;
        }
    }
    if (mismatches) return -1;
    for (char s : seen)
        if (!s) return 0;
    return 1;
}

void IntervalList::getRegions(RegionMap& out) const
{
    for (size_t i = 0; i < byContig.size(); ++i) {
        const auto& v = byContig[i];
        if (v.empty()) continue;
        auto& dst = out[contigs[i].name];
        // Names and strands are dropped, and intervals are appended after any already in out.
        for (const auto& r : v) dst.push_back(Interval{r.contig, r.start, r.end});
    }
}

int IntervalList::getTargets(std::map<std::string, std::vector<NamedInterval>>& out) const
{
    // Only Picard or BED lists have targets; 0 tells the caller there are none.
    if ((type & (TYPE_PICARD | TYPE_BED)) == 0) return 0;
    for (size_t i = 0; i < byContig.size(); ++i) {
        const auto& v = byContig[i];
        if (v.empty()) continue;
        // An existing entry for a contig is left untouched. Only newly added copies are sorted,
        // with stable_sort so equal intervals keep their order.
        auto res = out.emplace(contigs[i].name, v);
        if (res.second) std::stable_sort(res.first->second.begin(), res.first->second.end(), byStartEnd);
    }
    return 1;
}

size_t normalizeRegions(RegionMap& regions)
{
    size_t total = 0;
    for (auto it = regions.begin(); it != regions.end();) {
        auto& v = it->second;
        // Contigs with no intervals are removed. A contig whose intervals are all empty keeps an
        // empty vector.
        if (v.empty()) {
            it = regions.erase(it);
            continue;
        }
        std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        std::vector<Interval> out;
        out.reserve(v.size());
        for (const auto& r : v) {
            if (r.start >= r.end) continue;
            // Touching intervals merge too: [0,10) and [10,20) become [0,20). The returned total
            // counts the merged intervals.
            if (!out.empty() && r.start <= out.back().end)
                out.back().end = std::max(out.back().end, r.end);
            else
                out.push_back(r);
        }
        v.swap(out);
        total += v.size();
        ++it;
    }
    return total;
}
