/*
 * Sends candidate sequences to an external aligner as FASTQ reads named prefix_middle_index, runs
 * it through posix_spawnp, and reads its SAM output back into the candidates. writeExchangeFastq
 * must run first: it fills namesSent, which ParseRealignedHits checks every hit against, and RS
 * reads also size rescueHits. ParseRealignedHits routes each mapped hit by prefix to a HitReader
 * method that moves candidate positions. For ID and DD, the 'L' hits of an index are gathered and
 * then paired with its 'R' hits. The write functions then turn the candidates and rescue hits into
 * imprecise records.
 */
#include "algo/sv/realign_exchange.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "algo/sv/packed_bases.h"
#include "algo/sv/sv_aligner.h"
#include "algo/sv/sv_vcf_output.h"
#include "base/error.h"
#include "base/parse.h"

// Passed to posix_spawnp so that the aligner inherits this process's environment.
extern char** environ;

namespace {

enum PrefixCode { kRS = 0, kDS = 1, kIS = 2, kDD = 3, kID = 4, kFS = 5, kFD = 6 };

// Built once on first use; function-local static initialisation is thread-safe.
const std::map<std::string, int>& prefixCodes()
{
    static const std::map<std::string, int> codes{{"RS", kRS}, {"DS", kDS}, {"IS", kIS}, {"DD", kDD},
                                                  {"ID", kID}, {"FS", kFS}, {"FD", kFD}};
    return codes;
}

// The quality line repeats the sequence so that both have the same length. The name is recorded
// for ParseRealignedHits to check.
void writeRead(FILE* file, const std::string& name, const std::string& seq, std::unordered_set<std::string>& names)
{
    if (fprintf(file, "@%s\n%s\n+\n%s\n", name.c_str(), seq.c_str(), seq.c_str()) < 0)
        throw RuntimeError(format_error("Failed to write the realignment reads: %s", std::strerror(errno)));
    names.insert(name);
}

// Decimal integer of a whole field; false when it is not one.
// A whole-field decimal number (the checked parser; no blanks around it).
bool wholeLong(const char* s, long& out)
{
    // Rejects null, empty and leading-blank input before parsing.
    if (s == nullptr || *s == '\0' || std::isspace(static_cast<unsigned char>(*s))) return false;
    int64_t v = 0;
    if (::parseLong(s, v) != 0) return false;
    const size_t n = std::strlen(s);
    // n >= 1 here, since empty strings were rejected above.
    if (std::isspace(static_cast<unsigned char>(s[n - 1]))) return false;
    out = long(v);
    return true;
}

long absDiff(long a, long b) { return a > b ? a - b : b - a; }

std::vector<float> coverageWindow(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                  long x, const std::string& contig)
{
    // The window is [x - 50, x + 50], floored at 0: x 30 gives [0, 80].
    const long lo = std::max(x, 50L) - 50;
    return coverageAround(readers, prefixes, uint32_t(lo), uint32_t(x + 50), contig);
}

} // namespace

// ("RS", "chr1", 7) gives "RS_chr1_7".
std::string makeExchangeName(const char* prefix, const std::string& middle, long index)
{
    return std::string(prefix) + "_" + middle + "_" + std::to_string(index);
}

// The prefix ends at the first '_' and the index starts after the last one, so the middle may
// itself contain '_': "RS_chr_1_7" splits into RS, chr_1 and 7.
bool splitExchangeName(const std::string& name, ExchangeName& out)
{
    const size_t first = name.find('_');
    const size_t last = name.rfind('_');
    // Needs at least two distinct underscores.
    if (first == std::string::npos || last == first) return false;
    long index = 0;
    const std::string digits = name.substr(last + 1);
    // The index must be all decimal digits and must also pass the checked parser.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        !wholeLong(digits.c_str(), index))
        return false;
    out.prefix = name.substr(0, first);
    out.middle = name.substr(first + 1, last - first - 1);
    out.index = index;
    return true;
}

void dumpCandidates(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                    std::unordered_set<std::string>& names)
{
    // The name's index is the list position, so a hit maps straight back to its candidate; empty
    // sequences are skipped without renumbering.
    for (size_t i = 0; i < list.size(); ++i)
        if (!list[i].seq.empty())
            writeRead(file, makeExchangeName(prefix, list[i].contig, long(i)), list[i].seq, names);
}

void dumpTwoSided(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                  std::unordered_set<std::string>& names)
{
    for (size_t i = 0; i < list.size(); ++i) {
        // Both sequences are needed; the L and R reads share index i.
        if (list[i].seq.empty() || list[i].seq2.empty()) continue;
        writeRead(file, makeExchangeName(prefix, "L", long(i)), list[i].seq, names);
        writeRead(file, makeExchangeName(prefix, "R", long(i)), list[i].seq2, names);
    }
}

void dumpRescue(std::vector<PointMtStruct*>& breakpoints, const std::string& contig,
                const std::vector<PMUGroup>& groups, const BreakpointTable& table, std::vector<RescueHit>& hits,
                FILE* file, int minClip1, int minSupport1, int minClip2, int minSupport2,
                std::unordered_set<std::string>& names)
{
    // One slot per breakpoint, reset to default, so an RS index addresses its breakpoint's slot.
    hits.assign(breakpoints.size(), RescueHit());
    for (size_t i = 0; i < breakpoints.size(); ++i) {
        PointMtStruct* r = breakpoints[i];
        if (r == nullptr || !isActive(*r, groups)) continue;
        const double m = r->meanMapq();
        const int s = groupSupport(groups, table, r);
        const int clip = r->clipLen;
        // Needs a mean mapping quality of at least 5 and either clip > minClip1 with support >=
        // minSupport1, or clip > minClip2 with support >= minSupport2.
        if (m >= 5 && ((clip > minClip1 && s >= minSupport1) || (s >= minSupport2 && clip > minClip2))) {
            writeRead(file, makeExchangeName("RS", contig, long(i)), clipSequence(*r), names);
            hits[i].support = s;
            hits[i].meanMapq = m;
        }
    }
}

void writeExchangeFastq(RealignExchange& ex, FILE* file, const std::vector<PMUGroup>& groups,
                        const BreakpointTable& table, int minClip1, int minSupport1, int minClip2, int minSupport2)
{
    dumpCandidates(ex.is, file, "IS", ex.namesSent);
    dumpTwoSided(ex.id, file, "ID", ex.namesSent);
    dumpCandidates(ex.ds, file, "DS", ex.namesSent);
    dumpTwoSided(ex.dd, file, "DD", ex.namesSent);
    // operator[] creates each contig's hit list that dumpRescue fills.
    for (auto& [contig, records] : ex.rescueSources)
        dumpRescue(records, contig, groups, table, ex.rescueHits[contig], file, minClip1, minSupport1, minClip2,
                   minSupport2, ex.namesSent);
    // The flush catches buffered write errors before the aligner reads the file.
    if (fflush(file) != 0)
        throw RuntimeError(format_error("Failed to write the realignment reads: %s", std::strerror(errno)));
}

// Tries every L-side position f recorded on this contig and strand as a partner of x, ordered as
// (lo, hi) by strand. It keeps the one nearest x, provided it beats the candidate's current span
// |pos2 - pos1|.
void pairEndsOneSample(RealignCandidate& c, const EndPositions& positions, int x, int strand,
                       std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                       const std::string& contig)
{
    auto it = positions.find(contig);
    if (it == positions.end()) return;
    long best = absDiff(long(c.pos2), long(c.pos1));
    for (int f : it->second[strand != 0 ? 1 : 0]) {
        const long lo = strand != 0 ? f : x, hi = strand != 0 ? x : f;
        const std::vector<float> cov =
            coverageAround(readers, prefixes, uint32_t(std::max(lo, 0L)), uint32_t(std::max(hi, 0L)), contig);
        // The coverage check applies only when both ends yield a value: lo < hi needs a ratio <=
        // 1, and hi < lo a ratio >= 1.
        if (cov.size() == 2) {
            const float r = coverageRatio(cov);
            if ((lo < hi && r > 1) || (hi < lo && r < 1)) continue;
        }
        const long d = absDiff(f, x);
        if (d < best) {
            c.pos1 = uint32_t(lo);
            c.pos2 = uint32_t(hi);
            c.contig = contig;
            best = d;
        }
    }
}

// Takes x as the new end only when its coverage ratio is below ratio2 and the slot's position lies
// on the right side of x for the strand. The slot's ratio plus this one must also be strictly
// below bestSum, which then drops to that sum.
void pairEndsTwoSamples(RealignCandidate& c, const EndSlots& slots, float& bestSum, const std::vector<float>& coverage,
                        int x, int strand, const std::string& contig)
{
    const float cr = coverageRatio(coverage);
    if (cr >= c.ratio2) return;
    auto it = slots.find(contig);
    if (it == slots.end()) return;
    const EndSlot& slot = it->second[strand != 0 ? 1 : 0];
    const int e = slot.position;
    if (e == RescueHit::kNoHit) return;
    // Strand 1 needs the slot before x; strand 0 needs it after x.
    if (strand != 0 ? !(e < x) : !(x < e)) return;
    const float f = coverageRatio(slot.coverage);
    if (bestSum <= f + cr) return;
    bestSum = f + cr;
    c.pos1 = uint32_t(e);
    c.pos2 = uint32_t(x);
    c.kind = strand != 0 ? 1 : 0;
    c.contig = contig;
    c.cov1 = slot.coverage;
    c.cov2 = coverage;
}

void writeInversions(const std::vector<RealignCandidate>& list, FILE* file, int& counter, int minLen, int maxLen)
{
    for (const RealignCandidate& c : list) {
        const uint32_t lo = std::min(c.pos1, c.pos2), hi = std::max(c.pos1, c.pos2);
        // Inclusive length: positions 100 and 250 give 151.
        const long len = long(hi) - long(lo) + 1;
        if (minLen <= len && len <= maxLen)
            writeImpreciseRecord(file, kSvTypeInv, c.contig.c_str(), lo, hi, counter, c.ref);
    }
}

void writeDelDups(const std::vector<RealignCandidate>& list, FILE* file, int& counter, int minLen, int maxLen)
{
    for (const RealignCandidate& c : list) {
        // kind 1 swaps the ends first. With cc 1000, offset 1 and d 800: e = 1000 and len = 200,
        // so a DEL is written from 800 to 999.
        long cc = c.pos1, d = c.pos2;
        if (c.kind == 1) std::swap(cc, d);
        const long e = cc - c.offset + 1;
        const long len = absDiff(e, d);
        // max(d, e) >= 1 keeps the unsigned end, max - 1, from wrapping.
        if (minLen <= len && len <= maxLen && std::max(d, e) >= 1)
            writeImpreciseRecord(file, d < cc ? kSvTypeDel : kSvTypeDup, c.contig.c_str(), unsigned(std::min(d, e)),
                                 unsigned(std::max(d, e) - 1), counter, c.ref);
    }
}

// For each active breakpoint with a hit, writes a DEL or DUP for a same-contig hit within [minLen,
// maxLen], or a FUS for another contig when writeFusions is set. A junction is recorded and the
// breakpoint is cleared even when no record is written.
void writeRescueRecords(const RescueSourceTable& sources, const RescueHitTable& hits, FILE* file, int& counter,
                        JunctionList& junctions, std::vector<PMUGroup>& groups, int minLen, int maxLen,
                        bool writeFusions)
{
    for (const auto& [contig, records] : sources) {
        auto h = hits.find(contig);
        // A contig without a hit list is reported and skipped.
        if (h == hits.end()) {
            fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        for (size_t i = 0; i < records.size() && i < h->second.size(); ++i) {
            PointMtStruct* r = records[i];
            const RescueHit& hit = h->second[i];
            if (r == nullptr || !isActive(*r, groups) || hit.position == RescueHit::kNoHit) continue;
            const long p = r->pos, hp = hit.position, c = r->clipLen;
            const std::string clip = clipSequence(*r);
            // The reference base is the clip's first base, or N when the clip is empty.
            const char ref = clip.empty() ? 'N' : clip[0];
            long M = 0, L = 0;
            const char* type = nullptr;
            if (hit.contig == contig) {
                // For 'R', p 5000 and hp 5300: M = 5000 and L = 5300, so len = 300 and M < L - 1
                // gives a DEL spanning 5000..5299.
                if (r->side == 'R') {
                    M = p;
                    L = hp;
                } else {
                    M = hp + c;
                    L = p;
                }
                // Whatever the strand the clip aligned on, and whatever
                // types the run searches.
                const long len = absDiff(L, M);
                if (minLen <= len && len <= maxLen) type = M < L - 1 ? kSvTypeDel : kSvTypeDup;
            } else if (writeFusions) {
                // For a fusion, an 'R' breakpoint's end moves past its clip.
                M = p + (r->side == 'R' ? c : 0);
                L = hp;
                type = kSvTypeFus;
            }
            if (type != nullptr && std::max(L, M) >= 1)
                writeImpreciseRecord(file, type, contig.c_str(), unsigned(std::min(L, M)), unsigned(std::max(L, M) - 1),
                                     counter, ref);
            junctions.emplace_back(anchorSequence(*r) + clip, int(r->anchorLen));
            clearActive(*r, groups);
        }
    }
}

// True when the breakpoint's junction, in either orientation, overlaps any recorded junction.
bool explainedJunction(const PointMtStruct& r, const JunctionList& junctions)
{
    if (junctions.empty()) return false;
    std::pair<std::string, long> whole, reversed;
    junctionSequences(r, whole, reversed);
    for (const auto& [seq, at] : junctions)
        if (junctionsOverlap(whole.first, whole.second, seq, at) ||
            junctionsOverlap(reversed.first, reversed.second, seq, at))
            return true;
    return false;
}

// Splits in place by writing NULs over the separators, so the parts point into text and live as
// long as it does. There is always at least one part: "a\t\tb" gives "a", "" and "b".
std::vector<char*> splitAt(char* text, char ch)
{
    std::vector<char*> parts;
    char* p = text;
    parts.push_back(p);
    for (; *p != '\0'; ++p) {
        if (*p == ch) {
            *p = '\0';
            parts.push_back(p + 1);
        }
    }
    return parts;
}

std::vector<char*> splitTabs(char* text) { return splitAt(text, '\t'); }

namespace {

// The working state of one pass over the SAM file.
struct HitReader {
    RealignExchange& ex;
    std::vector<CoverageReader>& readers;
    const std::vector<std::string>& prefixes;
    size_t sampleCount;
    long maxSvSize;
    EndPositions idPositions, ddPositions;
    EndSlots idSlots;
    float ratioSum = 0;
    long lastId = -1, lastDd = -1;

    // Takes the hit when there is none yet, when it lands on the read's own contig while the kept
    // one does not, or when both are on that contig and the new one is nearer the breakpoint's
    // pos.
    void rescue(const ExchangeName& n, const std::string& rname, long pos, long mapq, bool reverse)
    {
        auto src = ex.rescueSources.find(n.middle);
        auto hits = ex.rescueHits.find(n.middle);
        if (src == ex.rescueSources.end() || hits == ex.rescueHits.end()) return;
        if (size_t(n.index) >= src->second.size() || size_t(n.index) >= hits->second.size()) return;
        const PointMtStruct* r = src->second[size_t(n.index)];
        if (r == nullptr) return;
        const long anchor = r->pos;
        RescueHit& h = hits->second[size_t(n.index)];
        const bool take =
            h.position == RescueHit::kNoHit || (h.contig != n.middle && rname == n.middle) ||
            (h.contig == n.middle && rname == n.middle && absDiff(pos, anchor) < absDiff(h.position, anchor));
        if (take) {
            h.position = int(pos);
            h.mapq = int(mapq);
            h.reverse = reverse;
            h.contig = rname;
        }
    }

    void deletion(const ExchangeName& n, long pos)
    {
        if (size_t(n.index) >= ex.ds.size()) return;
        RealignCandidate& c = ex.ds[size_t(n.index)];
        const long a = c.pos1;
        // Moves pos2 to the hit only when the hit is nearer pos1 than pos2 is.
        if (absDiff(pos, a) < absDiff(long(c.pos2), a)) c.pos2 = uint32_t(pos);
    }

    void inversion(const ExchangeName& n, long pos)
    {
        if (size_t(n.index) >= ex.is.size()) return;
        RealignCandidate& c = ex.is[size_t(n.index)];
        const long x = pos + c.offset;
        const long anchor = c.pos2;
        // The span to the anchor, signed by kind, must lie within [0, maxSvSize].
        const long span = (x - anchor) * long(c.kind);
        if (span < 0 || span > maxSvSize) return;
        // With two samples the lowest coverage ratio wins; otherwise the hit is taken when span is
        // below offset + pos1 - anchor.
        if (sampleCount == 2) {
            const std::vector<float> cov = coverageWindow(readers, prefixes, x, c.contig);
            const float r = coverageRatio(cov);
            if (r < c.ratio1) {
                c.ratio1 = r;
                c.pos1 = uint32_t(x);
                (c.kind == -1 ? c.cov1 : c.cov2) = cov;
            }
        } else if (span < long(c.offset) + long(c.pos1) - anchor) {
            c.pos1 = uint32_t(x);
        }
    }

    void twoSidedInversion(const ExchangeName& n, const std::string& rname, long pos, int strand)
    {
        if (size_t(n.index) >= ex.id.size()) return;
        RealignCandidate& c = ex.id[size_t(n.index)];
        const bool left = n.middle == "L";
        const long offset = left ? c.offset : c.offset2;
        const std::string& seq = left ? c.seq : c.seq2;
        // Strand 1 adds the offset to pos; strand 0 measures it back from the read's end.
        const long x = strand != 0 ? pos + offset : pos + long(seq.size()) - offset;
        const std::vector<float> cov = coverageWindow(readers, prefixes, x, rname);
        if (left) {
            if (n.index != lastId) {
                idPositions.clear();
                idSlots.clear();
                // Two samples: the pairing threshold starts at ratio1 + ratio2 of the new index.
                if (sampleCount == 2) ratioSum = c.ratio1 + c.ratio2;
            }
            if (sampleCount == 2) {
                auto it = idSlots.find(rname);
                if (it == idSlots.end()) {
                    EndSlot fresh;
                    fresh.coverage = c.cov1;
                    // Each new contig starts both strand slots from cov1, so a hit must show a
                    // lower ratio than cov1 to set a position.
                    it = idSlots.emplace(rname, std::array<EndSlot, 2>{fresh, fresh}).first;
                }
                EndSlot& slot = it->second[strand];
                if (coverageRatio(cov) < coverageRatio(slot.coverage)) {
                    slot.coverage = cov;
                    slot.position = int(x);
                }
            } else {
                idPositions[rname][strand].push_back(int(x));
            }
            lastId = n.index;
        } else if (sampleCount == 2) {
            pairEndsTwoSamples(c, idSlots, ratioSum, cov, int(x), strand, rname);
        } else {
            pairEndsOneSample(c, idPositions, int(x), strand, readers, prefixes, rname);
        }
    }

    void twoSidedDelDup(const ExchangeName& n, const std::string& rname, long pos, int strand)
    {
        if (size_t(n.index) >= ex.dd.size()) return;
        RealignCandidate& c = ex.dd[size_t(n.index)];
        if (n.middle == "L") {
            // An 'L' hit on strand 1 counts from the read's end, while an 'R' hit on strand 0
            // does; the other strand uses pos.
            const long x = strand != 0 ? pos + long(c.seq.size()) : pos;
            if (n.index != lastDd) ddPositions.clear();
            ddPositions[rname][strand].push_back(int(x));
            lastDd = n.index;
        } else {
            const long x = strand == 0 ? pos + long(c.seq2.size()) : pos;
            pairEndsOneSample(c, ddPositions, int(x), strand, readers, prefixes, rname);
        }
    }
};

} // namespace

// Returns -1, after a message, when the file cannot be opened or read, a line has too few fields,
// a field is malformed, or a hit carries a name that was never sent. It returns 0 otherwise.
// Unmapped, refused or filtered hits are skipped.
int ParseRealignedHits(const std::string& samPath, RealignExchange& ex, std::vector<CoverageReader>& readers,
                       const std::vector<std::string>& prefixes, size_t sampleCount, long maxSvSize, bool relax)
{
    std::ifstream in(samPath);
    if (!in) {
        fprintf(stderr, "Failed to open the aligner's output %s: %s\n", samPath.c_str(), std::strerror(errno));
        return -1;
    }
    HitReader hr{ex, readers, prefixes, sampleCount, maxSvSize, {}, {}, {}, 0, -1, -1};
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '@') continue;
        // The fields point into line's buffer and stay valid only until the next getline.
        std::vector<char*> f = splitTabs(line.data());
        // SAM lines have 11 mandatory fields.
        if (f.size() < 11) {
            fprintf(stderr, "Wrong line from: %s:", samPath.c_str());
            for (char* p : f) fprintf(stderr, " %s", p);
            fprintf(stderr, "\n");
            return -1;
        }
        long flag = 0, pos = 0, mapq = 0;
        if (!wholeLong(f[1], flag) || flag < 0) {
            fprintf(stderr, "Wrong line from: %s: bad FLAG %s\n", samPath.c_str(), f[1]);
            return -1;
        }
        if ((flag & 0x4) != 0) continue;
        // Strand 1 is a forward hit (0x10 clear) and strand 0 a reverse one.
        const int strand = (flag & 0x10) == 0 ? 1 : 0;
        ExchangeName n;
        if (!splitExchangeName(f[0], n)) {
            fprintf(stderr, "Wrong Qname:");
            // splitAt overwrites f[0]'s underscores; harmless here because the function returns
            // right after.
            for (char* part : splitAt(f[0], '_')) fprintf(stderr, " %s", part);
            fprintf(stderr, "\n");
            return -1;
        }
        auto code = prefixCodes().find(n.prefix);
        if (code == prefixCodes().end()) {
            fprintf(stderr, "Unrecognized SV prefix: %s\n", n.prefix.c_str());
            // An unknown prefix is reported but does not stop the parse.
            continue;
        }
        // FS and FD names are exempt from the sent-name check.
        if (ex.namesSent.count(f[0]) == 0 && code->second != kFS && code->second != kFD) {
            fprintf(stderr, "Read name from the aligner was never sent: %s (in %s)\n", f[0], samPath.c_str());
            return -1;
        }
        if (!wholeLong(f[3], pos) || !wholeLong(f[4], mapq)) {
            fprintf(stderr, "Wrong line from: %s: bad POS or MAPQ in %s\n", samPath.c_str(), f[0]);
            return -1;
        }
        const std::string rname = f[2];
        if (!ex.contigLengths.empty()) {
            // A hit outside its contig (a position that would wrap, or
            // an end past the contig) is no place of the genome.
            auto len = ex.contigLengths.find(rname);
            // The hit's span is the SEQ length, or 1 when SEQ is "*". With length 1000, pos 990
            // and 20 bases, the end 1009 is past the contig, so the hit is refused.
            const long span = f[9][0] == '*' ? 1 : long(std::strlen(f[9]));
            if (len == ex.contigLengths.end() || pos < 1 || pos > len->second || pos + span - 1 > len->second) {
                ++ex.refusedHits;
                continue;
            }
        }
        const int c = code->second;
        // DS and IS hits, and RS hits unless relax is set, count only on the forward strand and on
        // the contig named in the read.
        if ((c == kDS || c == kIS || (c == kRS && !relax)) && (strand == 0 || rname != n.middle)) continue;
        switch (c) {
        case kRS:
            hr.rescue(n, rname, pos, mapq, strand == 0);
            break;
        case kDS:
            hr.deletion(n, pos);
            break;
        case kIS:
            hr.inversion(n, pos);
            break;
        case kID:
            hr.twoSidedInversion(n, rname, pos, strand);
            break;
        case kDD:
            hr.twoSidedDelDup(n, rname, pos, strand);
            break;
        // FS and FD hits are accepted but change nothing.
        default:
            break;
        }
    }
    if (in.bad()) {
        fprintf(stderr, "Failed to read the aligner's output %s: %s\n", samPath.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Runs argv with stdout written to outPath and stderr to outPath.log, both truncated with mode
// 0600. The log is removed in every outcome; on failure its last line goes into the error.
void runAligner(const std::vector<std::string>& argv, const std::string& outPath)
{
    if (argv.empty()) throw RuntimeError(format_error("No aligner command given"));
    std::vector<char*> args;
    // posix_spawnp takes char* arguments; the strings outlive the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string logPath = outPath + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ExchangeSignalGuard::addFile(logPath);
    // The aligner and whatever it starts form a process group of their own,
    // which a signal ending the run stops as a whole.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    // beginSpawn comes before the spawn, and setChild follows with the pid, or 0 on failure, so
    // the guard learns the outcome either way.
    ExchangeSignalGuard::beginSpawn();
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ExchangeSignalGuard::setChild(rc == 0 ? pid : 0);
    if (rc != 0) {
        unlink(logPath.c_str());
        // posix_spawnp returns its error code instead of setting errno.
        throw RuntimeError(format_error("Failed to start the aligner %s: %s", args[0], std::strerror(rc)));
    }
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ExchangeSignalGuard::setChild(0);
            throw RuntimeError(format_error("Failed to wait for the aligner: %s", std::strerror(errno)));
        }
    }
    ExchangeSignalGuard::setChild(0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        unlink(logPath.c_str());
        return;
    }
    std::string tail;
    {
        std::ifstream log(logPath);
        std::string l;
        while (std::getline(log, l)) tail = l;
    }
    unlink(logPath.c_str());
    if (WIFEXITED(status))
        throw RuntimeError(
            format_error("The aligner %s exited with status %d: %s", args[0], WEXITSTATUS(status), tail.c_str()));
    // A status that did not exit normally is reported by its terminating signal.
    throw RuntimeError(format_error("The aligner %s was killed by signal %d", args[0], WTERMSIG(status)));
}
