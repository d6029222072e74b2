// One step of structural-variant evidence: abnormal read pairs, and
// breakpoints where several tumor reads are clipped with one clipped
// sequence that the other reads at the breakpoint do not carry.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <string_view>
#include <map>
#include <memory>
#include <vector>

#include "algo/sv/sv_evidence.h"
#include "algo/tnsv/tnsv.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

typedef TNsv::OncoSVAlgoParam Param;

// The clip side: L means the clip precedes the anchor and the breakpoint is the read's start; R
// means the clip follows the anchor and the breakpoint is the read's end.
enum : int32_t { SIDE_L = 0, SIDE_R = 1 };
// OPEN records may seed a consensus; DONE marks one absorbed by a seed or one that has been
// checked against the other reads; DROPPED records are skipped by both consensusOf and
// checkConsensus.
enum : int32_t { STATE_OPEN = 0, STATE_DONE = 1, STATE_DROPPED = 2 };

// One clip candidate, or a consensus of several.  clip and anchor point into
// the bases of a read, which stays in the read cache for the whole step.
struct SoftClip {
    // The breakpoint on the reference: the read's pos for L, its end for R.
    uint32_t pos = 0;
    // The clipped bases kept next to the breakpoint. For L they end where anchor starts; for R
    // they start right after the anchor ends.
    const char* clip = nullptr;
    uint32_t clip_len = 0;
    const char* anchor = nullptr;
    uint32_t anchor_len = 0;
    int32_t side = SIDE_L;
    uint32_t count = 1;
    uint32_t mapq_sum = 0;
    // The longest partial clip match that step 6 finds to be common enough among the other reads;
    // zero when none is.
    uint32_t intrusion = 0;
    // The clip length of the member that brought the consensus to init_min_read_support + 1 reads,
    // in descending clip-length order.
    uint32_t support_clip_len = 0;
    // Matched clip length -> number of reads that carry only that many of the clip's bases at the
    // breakpoint.
    std::map<uint32_t, int32_t> partial_matches;
    int32_t state = STATE_OPEN;
};

// Reads without a read group get -1, so they are never the tumor unless tumorIndex is also -1.
int32_t sampleOf(const Read* r) { return r->readGroup != nullptr ? r->readGroup->sampleIdx : -1; }

// The read's span cut to its fragment: a read that runs past its mate's far
// end reads adapter there.
void fragmentSpan(const Read* r, uint32_t& start, uint32_t& end)
{
    start = uint32_t(r->pos);
    end = r->end;
    const uint16_t f = r->flag;
    const bool pairedMapped = (f & BAM_FPAIRED) && !(f & BAM_FUNMAP) && !(f & BAM_FMUNMAP);
    const bool opposite = bool(f & BAM_FREVERSE) != bool(f & BAM_FMREVERSE);
    // Unpaired reads, reads with an unmapped mate, same-strand pairs, zero insert sizes and mates
    // on other contigs keep their whole alignment span.
    if (!pairedMapped || !opposite || r->isize == 0 || r->mtid != r->tid) return;
    if (f & BAM_FREVERSE) {
        // For a reverse read whose mate starts before its end, the span starts no earlier than the
        // mate.
        if (int64_t(r->mpos) + 1 < int64_t(r->end)) start = std::max<int64_t>(start, r->mpos);
    } else if (int64_t(r->mpos) + r->isize >= int64_t(r->pos)) {
        // For a forward read, the end is capped at pos + |isize|. Example: pos 100, end 250, isize
        // 120 -> end 220.
        end = uint32_t(std::min<int64_t>(end, int64_t(r->pos) + std::abs(int64_t(r->isize))));
    }
    // Keeps the span empty rather than inverted.
    if (end < start) end = start;
}

struct Block {
    uint32_t refStart, refEnd;
    int32_t readOffset;
};

void alignedBlocks(const Read* r, uint32_t start, uint32_t end, std::vector<Block>& out)
{
    out.clear();
    Read::SegmentIter it;
    // Only match segments inside [start, end) are visited. readOffset is the read offset of each
    // block's first base.
    r->initSegmentIter(it, start, end, SegMatch);
    while (r->nextSegment(it))
        if (it.type == SegMatch && it.eloc > it.sloc)
            out.push_back(Block{uint32_t(it.sloc), uint32_t(it.eloc), it.soff});
}

// Read offset of reference position p inside an aligned block, or -1.
int32_t offsetAt(const std::vector<Block>& blocks, uint32_t p)
{
    // Linear scan; the blocks of one read are few.
    for (const Block& b : blocks)
        if (p >= b.refStart && p < b.refEnd) return b.readOffset + int32_t(p - b.refStart);
    return -1;
}

// ---- step 1 and 2: read pairs ----------------------------------------------

// The pair class of a read that is pair evidence, -1 for a normal pair.
int pairClass(const Read* r, const Param& p)
{
    // Class 2: the mate is unmapped. Class 1: both reads are on one strand. Class 0: the insert is
    // outside the allowed range.
    if (r->flag & BAM_FMUNMAP) return 2;
    if (bool(r->flag & BAM_FREVERSE) == bool(r->flag & BAM_FMREVERSE)) return 1;
    // A mate on another contig is at no distance at all.
    if (r->mtid != r->tid) return 0;
    // The distance from the forward mate's start to the reverse mate's start. Both bounds are
    // exclusive: with min_isize 100 and max_isize 500, d = 300 is normal, while d = 100 or 600 is
    // class 0.
    const int64_t d = (r->flag & BAM_FREVERSE) ? int64_t(r->pos) - r->mpos : int64_t(r->mpos) - r->pos;
    return d > p.min_isize && d < p.max_isize ? -1 : 0;
}

bool readLess(const Read* a, const Read* b)
{
    const BAMRead* x = dynamic_cast<const BAMRead*>(a);
    const BAMRead* y = dynamic_cast<const BAMRead*>(b);
    // BAM records are ordered by bam1_compare in its mode 2; any other reads fall back to
    // Read::compare.
    if (x != nullptr && y != nullptr) return bam1_compare(&x->rec, &y->rec, 2) < 0;
    return a->compare(*b) < 0;
}

// ---- step 3: clip candidates -----------------------------------------------

// The clip candidate of one clipped end; false when the kept parts are
// empty or the clip is too long for its anchor.
bool makeCandidate(const Read* r, int32_t side, uint32_t clipLen, SoftClip& out)
{
    // clipLen counts the clip plus any insertion merged into it by the caller.
    const char* bases = r->bases();
    const uint32_t len = uint32_t(r->len);
    if (clipLen == 0 || clipLen > len) return false;
    uint32_t keptClip = 0, keptAnchor = 0;
    if (side == SIDE_L) {
        while (keptClip < clipLen && bases[clipLen - 1 - keptClip] != 'N') ++keptClip;
        while (clipLen + keptAnchor < len && bases[clipLen + keptAnchor] != 'N') ++keptAnchor;
        out.pos = uint32_t(r->pos);
        out.clip = bases + clipLen - keptClip;
        out.anchor = bases + clipLen;
    } else {
        const uint32_t at = len - clipLen;
        while (keptClip < clipLen && bases[at + keptClip] != 'N') ++keptClip;
        while (keptAnchor < at && bases[at - 1 - keptAnchor] != 'N') ++keptAnchor;
        out.pos = r->end;
        out.clip = bases + at;
        out.anchor = bases + at - keptAnchor;
    }
    // Rejects a clip of 1.5 anchors or more. Example: clip 30 with anchor 20 is rejected (30 >=
    // 30); with anchor 21 it is kept (30 < 31.5).
    if (keptClip == 0 || keptAnchor == 0 || float(keptClip) >= 1.5f * float(keptAnchor)) return false;
    out.side = side;
    out.clip_len = keptClip;
    out.anchor_len = keptAnchor;
    out.count = 1;
    out.mapq_sum = r->mapq;
    out.state = STATE_OPEN;
    return true;
}

// Breakpoint key -> candidates by side (index SIDE_L or SIDE_R). Both sides share one key.
typedef std::map<uint32_t, std::vector<SoftClip>[2]> ClipMap;

void placeCandidate(ClipMap& map, const SoftClip& c, const Param& p)
{
    const uint32_t gap = uint32_t(std::max(p.max_locus_gap, 0));
    uint32_t key = c.pos;
    // A candidate joins the first existing key within max_locus_gap of its position, else it opens
    // its own key. Example: gap 5 and key 100; pos 103 joins 100 (lower_bound(98) is 100 <= 108),
    // while pos 110 opens key 110. Positions below the gap never look for a neighbour.
    if (c.pos >= gap) {
        auto it = map.lower_bound(c.pos - gap);
        if (it != map.end() && uint64_t(it->first) <= uint64_t(c.pos) + gap) key = it->first;
    }
    map[key][c.side].push_back(c);
}

// ---- step 4: consensus --------------------------------------------------------

struct Span {
    // Per side, the reference reach of the key's records; the sentinels mark a side with none.
    uint32_t start[2] = {0x7fffffff, 0x7fffffff};
    uint32_t end[2] = {0, 0};
};

bool sameClip(const SoftClip& seed, const SoftClip& r)
{
    // The record's clip must be the part of the seed's clip that lies next to the breakpoint: its
    // tail for L, its head for R. A longer clip never matches.
    if (r.clip_len > seed.clip_len) return false;
    const char* s = seed.side == SIDE_L ? seed.clip + (seed.clip_len - r.clip_len) : seed.clip;
    return std::memcmp(s, r.clip, r.clip_len) == 0;
}

bool sameAnchor(const SoftClip& seed, const SoftClip& r, bool capped)
{
    uint32_t m = std::min(seed.anchor_len, r.anchor_len);
    // The anchors are compared next to the breakpoint over the shorter length, capped at 25 bases
    // when capped is set.
    if (capped) m = std::min<uint32_t>(m, 25);
    if (seed.side == SIDE_L) return std::memcmp(seed.anchor, r.anchor, m) == 0;
    return std::memcmp(seed.anchor + seed.anchor_len - m, r.anchor + r.anchor_len - m, m) == 0;
}

// The consensus of one side's records, or false.
bool consensusOf(std::vector<SoftClip>& recs, int32_t side, const Param& p, SoftClip& best)
{
    if (recs.empty()) return false;
    // Align every record to one breakpoint: the highest (L) or lowest (R).
    uint32_t ref = recs[0].pos;
    // Every record is moved to one breakpoint: the highest position for L, the lowest for R.
    for (const SoftClip& r : recs) ref = side == SIDE_L ? std::max(ref, r.pos) : std::min(ref, r.pos);
    for (SoftClip& r : recs) {
        // The reference bases between a record's breakpoint and ref become clip bases. Example: L
        // with ref 105, pos 100, clip 10, anchor 30 -> clip 15, anchor 25 starting 5 bases later.
        // Records whose whole anchor lies in that gap are dropped. The record's own pos is not
        // changed.
        const uint32_t d = side == SIDE_L ? ref - r.pos : r.pos - ref;
        if (d > r.anchor_len) {
            r.state = STATE_DROPPED;
            continue;
        }
        r.state = STATE_OPEN;
        if (d == 0) continue;
        r.clip_len += d;
        r.anchor_len -= d;
        if (side == SIDE_L)
            r.anchor += d;
        else
            r.clip -= d;
    }
    // The count includes dropped records. With init_min_read_support 2, at least three records are
    // needed.
    if (recs.size() <= size_t(std::max(p.init_min_read_support, 0))) return false;
    std::vector<SoftClip*> order;
    for (SoftClip& r : recs) order.push_back(&r);
    // Longest clips seed first; the stable sort keeps the placement order among equal lengths.
    std::stable_sort(order.begin(), order.end(),
                     [](const SoftClip* a, const SoftClip* b) { return a->clip_len > b->clip_len; });
    const uint32_t minMut = uint32_t(std::max(p.minClipLen, 0));
    if (order[0]->clip_len < minMut) return false;
    bool have = false;
    const uint32_t need = uint32_t(std::max(p.init_min_read_support, 0)) + 1;
    // Seeds are tried until the first one shorter than minClipLen; all later ones are shorter
    // still.
    for (size_t i = 0; i < order.size() && order[i]->clip_len >= minMut; ++i) {
        const SoftClip& seed = *order[i];
        if (seed.state != STATE_OPEN) continue;
        SoftClip c;
        c.pos = seed.pos;
        c.clip = seed.clip;
        c.clip_len = seed.clip_len;
        c.anchor = seed.anchor;
        c.anchor_len = seed.anchor_len;
        c.side = side;
        c.count = seed.count;
        c.mapq_sum = seed.mapq_sum;
        c.support_clip_len = 0;
        uint32_t members = 1;
        // This only applies when init_min_read_support is 0 or less, so that the seed alone is
        // enough.
        if (members == need) c.support_clip_len = seed.clip_len;
        for (size_t j = i + 1; j < order.size(); ++j) {
            SoftClip& r = *order[j];
            // Records already absorbed by an earlier seed (DONE) are not seeds again, but they can
            // still join a later seed's count.
            if (r.state == STATE_DROPPED) continue;
            if (!sameClip(seed, r) || !sameAnchor(seed, r, p.syn_mode == 0)) continue;
            c.count += 1;
            c.mapq_sum += r.mapq_sum;
            r.state = STATE_DONE;
            // The consensus keeps the longest anchor among its members.
            if (r.anchor_len > seed.anchor_len) {
                c.anchor = r.anchor;
                c.anchor_len = r.anchor_len;
            }
            if (++members == need) c.support_clip_len = r.clip_len;
        }
        // The seed with the highest count wins; on ties, the earlier seed (the longer clip) stays.
        if (!have || c.count > best.count) {
            best = c;
            have = true;
        }
    }
    if (!have || best.count <= uint32_t(std::max(p.init_min_read_support, 0))) return false;
    best.intrusion = 0;
    best.state = STATE_OPEN;
    return true;
}

// ---- step 5: the other reads at a consensus breakpoint ------------------------

struct CheckInput {
    const std::vector<const Read*>* others;
    int32_t tumorIndex;
    const Param* param;
};

// Bases the read holds outside its aligned blocks at the breakpoint: before
// its first block when that starts at P (L), after its last block when that
// ends at P (R).
uint32_t unalignedAt(const Read* r, const std::vector<Block>& blocks, int32_t side, uint32_t P)
{
    if (blocks.empty()) return 0;
    // For L, the bases before the first block when that block starts at P. For R, the bases after
    // the last block when it ends at P. Either count covers soft clips and insertions alike.
    if (side == SIDE_L) return blocks.front().refStart == P ? uint32_t(blocks.front().readOffset) : 0;
    const Block& b = blocks.back();
    if (b.refEnd != P) return 0;
    const int64_t after = int64_t(r->len) - (b.readOffset + int64_t(b.refEnd - b.refStart));
    return after > 0 ? uint32_t(after) : 0;
}

void checkConsensus(SoftClip& c, uint32_t wstart, uint32_t wend, const CheckInput& in)
{
    const Param& p = *in.param;
    // A consensus that is checked and survives stays DONE. An empty window leaves it DONE with no
    // reads looked at.
    c.state = STATE_DONE;
    if (wstart >= wend) return;
    const uint32_t minMut = uint32_t(std::max(p.minClipLen, 0));
    std::vector<Block> blocks;
    // The junction the reads of other samples are searched for: the clip's k
    // bases next to the breakpoint joined to the anchor's first n.
    const uint32_t k = std::min(c.clip_len, minMut), n = std::min(k, c.anchor_len);
    std::string pattern;
    if (c.side == SIDE_L) {
        pattern.assign(c.clip + c.clip_len - k, k);
        pattern.append(c.anchor, n);
    } else {
        pattern.assign(c.anchor + c.anchor_len - n, n);
        pattern.append(c.clip, k);
    }
    for (const Read* r : *in.others) {
        if (r->end < wstart || uint32_t(r->pos) > wend) continue;
        uint32_t cs, ce;
        fragmentSpan(r, cs, ce);
        alignedBlocks(r, cs, ce, blocks);
        if (blocks.empty()) continue;
        const bool tumor = sampleOf(r) == in.tumorIndex;
        const char* bases = r->bases();
        const int32_t len = r->len;
        uint32_t m = 0;
        bool found = false;
        // A non-tumor read carrying the junction anywhere in its bases counts as a match of k clip
        // bases, wherever it aligns.
        if (!tumor && !pattern.empty() && len > 0 &&
            std::string_view(bases, size_t(len)).find(pattern) != std::string_view::npos) {
            m = k;
            found = true;
        }
        if (!found) {
            const uint32_t P = c.pos;
            int32_t q = -1;
            // q is the read offset of the breakpoint's first clip-side position: the base at P for
            // L, the one after P - 1 for R. Reads that do not align there, or whose breakpoint
            // falls on their first or last base, are skipped.
            if (c.side == SIDE_L) {
                if (P >= cs && P < ce) q = offsetAt(blocks, P);
            } else if (P > cs && P <= ce) {
                const int32_t o = offsetAt(blocks, P - 1);
                q = o >= 0 ? o + 1 : -1;
            }
            if (q <= 0 || q >= len) continue;
            // A tumor read counts only when its bases on the anchor side agree with the consensus
            // anchor over the length they share.
            if (tumor) {
                if (c.side == SIDE_L) {
                    const uint32_t w = std::min<uint32_t>(uint32_t(len - q), c.anchor_len);
                    if (std::memcmp(bases + q, c.anchor, w) != 0) continue;
                } else {
                    const uint32_t w = std::min<uint32_t>(uint32_t(q), c.anchor_len);
                    if (std::memcmp(bases + q - w, c.anchor + c.anchor_len - w, w) != 0) continue;
                }
            }
            uint32_t avail, matched = 0;
            // Counts the clip bases the read carries, walking away from the breakpoint, up to the
            // clip length or the read's edge; at least one base is available here.
            if (c.side == SIDE_L) {
                avail = std::min<uint32_t>(uint32_t(q), c.clip_len);
                while (matched < avail && bases[q - 1 - int32_t(matched)] == c.clip[c.clip_len - 1 - matched])
                    ++matched;
            } else {
                avail = std::min<uint32_t>(uint32_t(len - q), c.clip_len);
                while (matched < avail && bases[q + int32_t(matched)] == c.clip[matched]) ++matched;
            }
            if (tumor) {
                // A tumor read matching every available clip base supports the call, even if it
                // holds only a few of them. A partial match is recorded, and a read with no match
                // is ignored.
                if (matched == avail) {
                    c.count += 1;
                    c.mapq_sum += r->mapq;
                } else if (matched >= 1) {
                    c.partial_matches[matched] += 1;
                }
                continue;
            }
            m = matched;
        }
        if (m == 0) continue;
        // In synthetic mode, one non-tumor read that carries minClipLen clip bases, or as many as
        // support_clip_len, or more than minClipLen unaligned bases at the breakpoint, removes the
        // consensus outright.
        if (p.syn_mode != 0 &&
            (m >= minMut || m >= c.support_clip_len || unalignedAt(r, blocks, c.side, c.pos) > minMut)) {
            c.state = STATE_DROPPED;
            c.count = 0;
            return;
        }
        // Other non-tumor matches become partial matches, weighed in step 6.
        c.partial_matches[m] += 1;
    }
}

// ---- step 6: final filter -------------------------------------------------------

// Moves a breakpoint that lies on reference N bases past them.
void shiftPastReferenceN(SoftClip& c, const char* contig, FAHandle* reference)
{
    if (c.anchor_len < 2 || reference == nullptr) return;
    // At least one anchor base always remains after the shift.
    const uint32_t most = c.anchor_len - 1;
    uint32_t n = 0;
    std::vector<char> buf(size_t(most) + 1);
    if (c.side == SIDE_L) {
        // For L, the reference from the breakpoint on is read, and the leading N bases become clip
        // bases. Example: pos 1000, anchor 30, with N at 1000 to 1002 -> pos 1003, anchor 27, clip
        // 3 longer.
        const int got = reference->fetch(contig, c.pos, c.pos + most, buf.data());
        if (got <= 0) throw RuntimeError(format_error("Failed to fetch reference %s:%u", contig, c.pos + 1));
        while (n < uint32_t(got) && n < most && buf[n] == 'N') ++n;
        if (n == 0) return;
        c.pos += n;
        c.anchor += n;
        c.anchor_len -= n;
        c.clip_len += n;
    } else {
        if (c.pos == 0) return;
        // For R, the reference just before the breakpoint is read, and its trailing N bases move
        // the breakpoint back.
        const uint32_t lo = c.pos > most ? c.pos - most : 0;
        const int got = reference->fetch(contig, lo, c.pos, buf.data());
        if (got <= 0) throw RuntimeError(format_error("Failed to fetch reference %s:%u", contig, lo + 1));
        while (n < uint32_t(got) && n < c.pos - lo && buf[c.pos - lo - 1 - n] == 'N') ++n;
        if (n == 0) return;
        c.pos -= n;
        c.anchor_len -= n;
        c.clip -= n;
        c.clip_len += n;
    }
}

} // namespace

void collectSvEvidence(const SVEvidenceStep& step, const std::list<Read*>& reads, std::string& dataOut,
                       std::string& mateOut)
{
    // The timers are looked up once, by name, on the first call.
    static Timer* count1Timer = Timer::get("TranCount1");
    static Timer* countTimer = Timer::get("TranCount");
    static Timer* cmpTimer = Timer::get("HAPCMP");
    static Timer* finalTimer = Timer::get("VARFINALFILTERING");
    const Param& p = *step.param;
    // Only the low byte of min_maq_sv is kept.
    const uint8_t minMapq = uint8_t(p.min_maq_sv);

    // Step 1: pair buckets [class][tumor][forward] and tumor depth.
    std::vector<const Read*> buckets[3][2][2];
    // The tumor depth per base of the fetch window; it is empty when the window is.
    const uint32_t depthLen = step.fetchEnd > step.fetchStart ? step.fetchEnd - step.fetchStart : 0;
    std::vector<uint64_t> depth(depthLen, 0);
    for (const Read* r : reads) {
        const bool tumor = sampleOf(r) == step.tumorIndex;
        // Pair evidence comes only from paired, mapped reads that start in the owned range, with
        // mapq at least the minimum and not 255.
        if (uint32_t(r->pos) >= step.ownedStart && uint32_t(r->pos) < step.ownedEnd && r->mapq >= minMapq &&
            r->mapq != 255 && (r->flag & BAM_FPAIRED) && !(r->flag & BAM_FUNMAP)) {
            const int cls = pairClass(r, p);
            if (cls >= 0) buckets[cls][tumor ? 1 : 0][(r->flag & BAM_FREVERSE) ? 0 : 1].push_back(r);
        }
        // The depth counts every tumor read over [pos, end) inside the window, whatever its mapq
        // or flags.
        if (tumor) {
            const uint32_t a = std::max<uint32_t>(uint32_t(r->pos), step.fetchStart);
            const uint32_t b = std::min<uint32_t>(r->end, step.fetchEnd);
            for (uint32_t x = a; x < b; ++x) depth[x - step.fetchStart] += 1;
        }
    }

    // Step 2: read-pair records.
    for (int cls = 0; cls < 3; ++cls)
        for (int t = 0; t < 2; ++t)
            for (int fwd = 0; fwd < 2; ++fwd) {
                std::vector<const Read*>& b = buckets[cls][t][fwd];
                std::sort(b.begin(), b.end(), readLess);
                for (const Read* r : b) {
                    ReadPairEvidence e;
                    e.mateContig = r->getMateContigName();
                    e.matePos = r->mpos;
                    e.name = r->name != nullptr ? r->name : "";
                    e.flag = r->flag;
                    e.pairClass = cls;
                    e.tumor = t;
                    e.forward = fwd;
                    e.readContig = r->getContigName();
                    e.readPos = uint32_t(r->pos);
                    e.mapq = r->mapq;
                    e.readEnd = int32_t(r->end);
                    mateOut += formatReadPairEvidence(e);
                }
            }

    // Step 3: clip candidates of the tumor reads.
    ClipMap clips;
    std::vector<const Read*> others;
    {
        Timer::Stage s(count1Timer);
        std::vector<SoftClip> cands;
        for (const Read* r : reads) {
            if (sampleOf(r) != step.tumorIndex) {
                others.push_back(r);
                continue;
            }
            // Tumor reads overlapping the owned range are clip sources; mapq 255 is allowed only
            // in synthetic mode.
            if (!(r->end > step.ownedStart && uint32_t(r->pos) < step.ownedEnd && (p.syn_mode != 0 || r->mapq != 255)))
                continue;
            uint32_t cs, ce;
            fragmentSpan(r, cs, ce);
            cands.clear();
            int clippedEnds = 0;
            Read::SegmentIter it;
            // The walk visits only the insertions and soft clips inside the read's fragment span.
            r->initSegmentIter(it, cs, ce, SegInsertion | SegSoftClip);
            bool skipNext = false;
            while (r->nextSegment(it)) {
                if (skipNext) {
                    skipNext = false;
                    continue;
                }
                const uint32_t len = uint32_t(it.eoff - it.soff);
                // A soft clip followed by nothing but a hard clip ends the read.
                const bool hardAfter =
                    it.nextType == SegOther && it.index == r->n_cigar - 1 && r->cigarOp(it.index) == BAM_CHARD_CLIP;
                // A leading clip gives an L candidate only when the read starts in the owned
                // range.
                if (it.prevType == 0 && it.type == SegSoftClip) {
                    ++clippedEnds;
                    if (uint32_t(r->pos) >= step.ownedStart) {
                        uint32_t clipLen = len;
                        // An insertion right after the leading clip is folded into it and then
                        // skipped. Example: 5S3I... -> clipLen 8.
                        if (it.nextType == SegInsertion && it.index < r->n_cigar) {
                            clipLen += r->cigarLen(it.index);
                            skipNext = true;
                        }
                        SoftClip c;
                        if (makeCandidate(r, SIDE_L, clipLen, c)) cands.push_back(c);
                    }
                } else if (it.type == SegSoftClip && (it.nextType == 0 || hardAfter)) {
                    ++clippedEnds;
                    if (r->end <= step.ownedEnd) {
                        uint32_t clipLen = len;
                        const int prev = it.index - 2;
                        if (it.prevType == SegInsertion && prev >= 0) clipLen += r->cigarLen(prev);
                        SoftClip c;
                        if (makeCandidate(r, SIDE_R, clipLen, c)) cands.push_back(c);
                    }
                } else if (it.type == SegSoftClip) {
                    fprintf(stderr, "Read %s has soft clips in the middle!", r->name);
                }
            }
            // In synthetic mode, reads clipped at both ends only serve as other reads. Outside
            // synthetic mode, a clipped read whose candidates were all rejected is neither a
            // candidate nor an other read.
            if (p.syn_mode != 0 && clippedEnds == 2) {
                others.push_back(r);
            } else if (!cands.empty()) {
                for (const SoftClip& c : cands) placeCandidate(clips, c, p);
            } else if (p.syn_mode != 0 || clippedEnds == 0) {
                others.push_back(r);
            }
        }
    }

    // Step 4: one consensus per key and side.
    std::map<uint32_t, Span> spans;
    std::map<uint32_t, std::vector<SoftClip>> consensus;
    bool anyRecords = false;
    {
        Timer::Stage s(countTimer);
        for (auto& kv : clips) {
            Span& sp = spans[kv.first];
            for (int side = 0; side < 2; ++side) {
                std::vector<SoftClip>& recs = kv.second[side];
                if (recs.empty()) continue;
                anyRecords = true;
                uint32_t lo = 0x7fffffff, hi = 0;
                // The span is measured before consensusOf shifts the records. Example: L with pos
                // 100, clip 20, anchor 80 -> [80, 180). Starts are clamped at 0.
                for (const SoftClip& r : recs) {
                    const uint32_t before = side == SIDE_L ? r.clip_len : r.anchor_len;
                    const uint32_t after = side == SIDE_L ? r.anchor_len : r.clip_len;
                    lo = std::min(lo, r.pos - std::min(r.pos, before));
                    hi = std::max(hi, r.pos + after);
                }
                sp.start[side] = lo;
                sp.end[side] = hi;
                SoftClip best;
                if (consensusOf(recs, side, p, best)) consensus[kv.first].push_back(best);
            }
        }
    }
    // Without any clipped records only the pair records are produced.
    if (!anyRecords) return;

    // Step 5: the other reads against every consensus record.
    {
        Timer::Stage s(cmpTimer);
        CheckInput in{&others, step.tumorIndex, &p};
        size_t total = 0;
        for (auto& kv : consensus) total += kv.second.size();
        // The work is parallel only with a non-empty pool and more than 100 consensus records.
        // Each task writes only its own SoftClip, while others and in are shared and only read.
        if (step.pool != nullptr && step.pool->size() > 0 && total > 100) {
            std::vector<std::future<void>> tasks;
            for (auto& kv : consensus) {
                const Span& sp = spans[kv.first];
                for (SoftClip& c : kv.second) {
                    SoftClip* cp = &c;
                    const uint32_t a = sp.start[c.side], b = sp.end[c.side];
                    tasks.push_back(step.pool->async([cp, a, b, &in] { checkConsensus(*cp, a, b, in); }));
                }
            }
            // Every future is waited on before the first failure is rethrown, so no task is still
            // using in or the consensus records.
            std::exception_ptr failure;
            for (auto& f : tasks) {
                step.pool->run(0);
                try {
                    f.get();
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
        } else {
            for (auto& kv : consensus) {
                const Span& sp = spans[kv.first];
                for (SoftClip& c : kv.second) checkConsensus(c, sp.start[c.side], sp.end[c.side], in);
            }
        }
    }

    // Step 6: final filter and the soft-clip records.
    Timer::Stage s(finalTimer);
    // The intrusion threshold defaults to one read.
    const double threshold = p.SVIntrusionThres_given ? double(p.SVIntrusionThres) : 1.0;
    const uint32_t minMut = uint32_t(std::max(p.minClipLen, 0));
    std::vector<SoftClipEvidence> out;
    for (auto& kv : consensus) {
        // In synthetic mode, a key whose consensus records on both sides together have
        // min_read_support reads or fewer is skipped.
        if (p.syn_mode != 0) {
            uint64_t sum = 0;
            for (const SoftClip& c : kv.second) sum += c.count;
            if (sum <= uint64_t(std::max(p.min_read_support, 0))) continue;
        }
        for (SoftClip& c : kv.second) {
            int64_t sum = 0;
            c.intrusion = 0;
            // Walking from the longest partial match down, the intrusion is the first length at
            // which the reads matching at least that much reach the threshold or 80% of the count.
            // Example: threshold 1 with {3:1, 7:2} -> 7. Threshold 5, count 10 -> sums 2 then 3 ->
            // 0.
            for (auto it = c.partial_matches.rbegin(); it != c.partial_matches.rend(); ++it) {
                sum += it->second;
                if (double(sum) >= threshold || double(sum) >= 0.8 * double(c.count)) {
                    c.intrusion = it->first;
                    break;
                }
            }
            // Example with minClipLen 10 and clip 25: intrusion 12 fails (>= 10); intrusion 5
            // passes (5 < 20 and 5 + 10 <= 25).
            if (c.state != STATE_DONE || c.intrusion >= minMut || double(c.intrusion) >= 0.8 * double(c.clip_len) ||
                uint64_t(c.intrusion) + minMut > c.clip_len || c.intrusion > c.pos)
                continue;
            shiftPastReferenceN(c, step.contig, step.reference);
            SoftClipEvidence e;
            e.pos = c.pos;
            e.readCount = c.count;
            e.type = c.side == SIDE_L ? 'L' : 'R';
            e.anchor.assign(c.anchor, c.anchor_len);
            e.clip.assign(c.clip, c.clip_len);
            e.mapqSum = c.mapq_sum;
            if (!depth.empty()) {
                // The depth is taken at the breakpoint, clamped to the window's first or last
                // base.
                const uint32_t at = c.pos < step.fetchStart  ? 0
                                    : c.pos >= step.fetchEnd ? depthLen - 1
                                                             : c.pos - step.fetchStart;
                e.depth = uint32_t(depth[at]);
            }
            out.push_back(std::move(e));
        }
    }
    // The soft-clip records of the step are written in position order.
    std::sort(out.begin(), out.end(),
              [](const SoftClipEvidence& a, const SoftClipEvidence& b) { return a.pos < b.pos; });
    for (const SoftClipEvidence& e : out) dataOut += formatSoftClipEvidence(step.contig, e);
}
