/*
 * Parses read-pair evidence lines into MateRecords and decides for each read of a window whether
 * it and its mate's record form one countable pair. Accepted pairs are counted into the breakend
 * intervals a sub-window selected. classifyReadPair needs the records grouped by read name.
 * countReadPair needs SelectedRanges already set, and several tasks may run it on the same
 * counters.
 */
#include "algo/sv/read_pair_evidence.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>

#include "algo/sv/sv_evidence.h"
#include "base/parse.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// A whole-field decimal number (the checked parser; no blanks around it).
bool parseLongField(const std::string& s, long& out)
{
    // Blanks at either end are refused here, so the field must be the number alone.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
        std::isspace(static_cast<unsigned char>(s.back())))
        return false;
    int64_t v = 0;
    if (parseLong(s.c_str(), v) != 0) return false;
    out = long(v);
    return true;
}

// Relaxed order: only the totals matter, and the counters are plain fields shared by tasks.
void bump(uint32_t& counter) { std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

} // namespace

SearchIntervals makeSearchIntervals() { return SearchIntervals(3, std::vector<std::map<uint32_t, IntervalMap>>(2)); }

bool parseMateRecord(const std::string& line, MateRecord& out)
{
    std::vector<std::string> cols;
    size_t at = 0;
    // At most eight columns are split off. The eighth ends at the next tab, so any further columns
    // are ignored. Fewer than eight columns, an empty contig or a '#' header line reject the line.
    while (cols.size() < 8) {
        const size_t tab = line.find('\t', at);
        cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    if (cols.size() != 8 || cols[0].empty() || cols[0][0] == '#') return false;
    long pos = 0, flag = 0;
    if (!parseLongField(cols[1], pos) || pos < 1 || pos > long(UINT32_MAX)) return false;
    if (!parseLongField(cols[5], flag) || flag < 0 || flag > 0xffff) return false;
    out = MateRecord();
    out.contig = cols[0];
    // The position column is 1-based (1 to UINT32_MAX) and is stored 0-based.
    out.pos = uint32_t(pos - 1);
    out.name = cols[2];
    out.flag = int(flag);
    std::string info = cols[7];
    while (!info.empty() && (info.back() == '\n' || info.back() == '\r')) info.pop_back();
    size_t p = 0;
    // The <= lets the item after the last ';' be read. Items without '=' and unknown keys are
    // skipped, a numeric key whose value does not parse stays absent, and a repeated key keeps its
    // last value.
    while (p <= info.size()) {
        size_t semi = info.find(';', p);
        if (semi == std::string::npos) semi = info.size();
        const std::string item = info.substr(p, semi - p);
        p = semi + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        long n = 0;
        const bool num = parseLongField(v, n);
        if (k == "AR" && num)
            out.AR = n, out.hasAR = true;
        else if (k == "TN" && num)
            out.TN = n, out.hasTN = true;
        else if (k == "OR" && num)
            out.OR = n;
        else if (k == kSvKeyReadContig)
            out.readContig = v, out.hasReadContig = true;
        else if (k == kSvKeyReadPos && num)
            out.readPos = n, out.hasReadPos = true;
        else if (k == kSvKeyReadMapq && num)
            out.readMapq = n, out.hasReadMapq = true;
        else if (k == kSvKeyReadEnd && num)
            out.readEnd = n, out.hasReadEnd = true;
    }
    return true;
}

bool classifyReadPair(const Read& read, long lo1, long lo2, long hi, const std::string& contig,
                      const FilteredReadMap& filtered, const GroupedMateEvidence& grouped, int tumorSample, int minMapq,
                      ReadPairClass& out)
{
    // The flags are SAM's: 0x1 paired, 0x4 unmapped, 0x100 secondary, 0x800 supplementary.
    if (read.mapq == 255 || int(read.mapq) < minMapq) return false;
    if ((read.flag & 0x1) == 0 || (read.flag & 0x4) != 0) return false;
    const long p = read.pos;
    if (p < lo1 || p < lo2 || p >= hi) return false;
    if ((read.flag & (0x100 | 0x800)) != 0) return false;
    const std::string name = read.name != nullptr ? read.name : "";
    if (filtered.count(name) != 0) return false;
    // out is reset only after these checks; a later refusal leaves it partly filled.
    out = ReadPairClass();
    out.side = (read.flag & 0x10) == 0 ? 1 : 0;
    out.sampleClass = read.readGroup != nullptr && read.readGroup->sampleIdx == tumorSample ? 1 : 0;
    out.readPos = p;
    if ((read.flag & 0x8) != 0) {
        out.kind = 2;
        out.readEnd = read.end;
        return true;
    }
    out.matePos = read.mpos;
    auto g = grouped.find(name);
    if (g == grouped.end()) return false;
    const MateRecord* rec = nullptr;
    int found = 0;
    // The mate's record is filed at this read, so exactly one record of this name must sit at this
    // contig and position.
    for (const MateRecord* m : g->second) {
        if (m->contig == contig && long(m->pos) == p) {
            rec = m;
            ++found;
        }
    }
    if (found != 1) return false;
    // kind is 1 when record and read carry the same strand bit. The record must then agree on kind
    // and sample class and give the read's mate position.
    out.kind = ((rec->flag & 0x10) != 0) == ((read.flag & 0x10) != 0) ? 1 : 0;
    if (!rec->hasAR || rec->AR != out.kind || !rec->hasTN || rec->TN != out.sampleClass) return false;
    if (!rec->hasReadMapq || rec->readMapq < 0 || !rec->hasReadPos || !rec->hasReadEnd || rec->readPos != out.matePos)
        return false;
    out.mateContig = rec->readContig;
    out.mateEnd = rec->readEnd;
    const int order = std::strcmp(out.mateContig.c_str(), contig.c_str());
    // The pair counts from the read whose contig name sorts first by strcmp, or the lower position
    // on one contig. A read on "chr2" with its mate on "chr10" is refused here, since strcmp puts
    // "chr10" first.
    if (!(order > 0 || (order == 0 && p < out.matePos))) return false;
    out.readEnd = read.end;
    return true;
}

void countReadPair(const SelectedRanges& ranges, uint32_t mateContigIndex, long readPos, int kind, bool isTumor,
                   int side, long matePos)
{
    // An out-of-range kind or side, or a range the sub-window did not open, counts nothing.
    if (kind < 0 || kind > 2 || side < 0 || side > 1 || !ranges.open[kind][side]) return;
    for (auto it = ranges.begin[kind][side]; it != ranges.end[kind][side]; ++it) {
        // Keys are the filing ends' lower bounds, so a read counts toward an entry only within
        // [key, up).
        if (long(it->first) > readPos) continue;
        for (const RPRangeStruct& e : it->second) {
            BNDIndex* t = e.target;
            if (t == nullptr || readPos >= long(e.up)) continue;
            // Insertions count by side into matchA/matchB for tumor and countA/countB otherwise.
            // Other kinds need the mate on the target's contig2 within [otherLo, otherUp).
            if (kind == 2) {
                if (isTumor)
                    bump(side == 1 ? t->matchA : t->matchB);
                else
                    bump(side == 1 ? t->countA : t->countB);
            } else if (mateContigIndex == t->contig2 && long(e.otherLo) <= matePos && matePos < long(e.otherUp)) {
                bump(isTumor ? t->countA : t->countB);
            }
        }
    }
}
