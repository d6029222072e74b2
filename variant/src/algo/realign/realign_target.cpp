// Realignment targets: the loci of a step where known indels or the reads'
// alignments point to an insertion or deletion, merged into targets that
// the engine realigns once every read reaching them has been fetched.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>

#include "algo/realign/realigner.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/vcf/vcf_cache.h"

// Classifies one ALT allele against a REF of refLen bases. It is symbolic when it is an
// angle-bracketed allele longer than two characters, a single control character, begins or ends
// with '.', or holds a breakend bracket. Otherwise it is an indel when its length differs from
// refLen, a SNP for a one-base REF and an MNP for a longer one. For example, REF "A" with ALT "AT"
// is an indel, and REF "AC" with ALT "GT" is an MNP.
int32_t classifyAllele(int refLen, const std::string& a)
{
    const size_t n = a.size();
    if ((n > 2 && a.front() == '<' && a.back() == '>') || (n == 1 && uint8_t(a[0]) < 32) ||
        (n > 0 && (a.front() == '.' || a.back() == '.')) || a.find_first_of("[]") != std::string::npos)
        return kKnownSymbolic;
    if (size_t(refLen) != n) return kKnownIndel;
    return refLen == 1 ? kKnownSNP : kKnownMNP;
}

// An event with no ALT alleles is kKnownNone. When all alleles classify alike the event takes that
// kind, and any disagreement gives kKnownMixed, so REF "A" with ALTs "G,AT" is mixed.
int32_t classifyKnownEvent(int refLen, const std::vector<std::string>& alts)
{
    if (alts.empty()) return kKnownNone;
    int32_t kind = classifyAllele(refLen, alts[0]);
    for (size_t i = 1; i < alts.size(); ++i)
        if (classifyAllele(refLen, alts[i]) != kind) return kKnownMixed;
    return kind;
}

// Folds target n into the open target l. An indel part of n extends l's event to n's stop and
// adopts n's farestPos; l keeps its own event start if it has one. A point of n within 9 bases of
// l's last point also pulls both points into l's event. Points 100 then 105 give an event from 100
// to at least 105, while 100 then 112 only append 112 to the point list.
void mergeTarget(RealignTarget& l, const RealignTarget& n)
{
    if ((n.type & 2) != 0) {
        if (l.eventStart == -1) l.eventStart = n.eventStart;
        l.eventStop = n.eventStop;
        l.farestPos = n.farestPos;
    }
    if ((n.type & 1) != 0 && !n.points.empty()) {
        const int32_t p = n.points.front();
        if (!l.points.empty() && p - l.points.back() <= 9) {
            l.farestPos = n.farestPos;
            l.eventStop = std::max(l.eventStop, p);
            l.eventStart = l.eventStart == -1 ? l.points.back() : std::min(l.eventStart, l.points.back());
        }
        l.points.push_back(p);
    }
}

void Realigner::Engine::createTargets(Locus from, Locus to)
{
    if (to <= from) return;
    const uint32_t dbg = Realigner::debugLevel;
    // With an interval list, nothing is marked unless [from, to) overlaps the current interval.
    // The cursor only moves forward here, so calls must come with non-decreasing loci.
    if (hasIntervalList) {
        if (contigIntervals == nullptr) return;
        const std::vector<Interval>& iv = *contigIntervals;
        while (size_t(intervalCursor) < iv.size() && iv[size_t(intervalCursor)].end <= from) ++intervalCursor;
        if (size_t(intervalCursor) >= iv.size()) return;
        if (to <= iv[size_t(intervalCursor)].start) return;
    }
    const size_t span = size_t(to - from);
    // One mark per locus of the span, indexed by locus minus from; marks from an earlier call are
    // discarded.
    locusMarks.assign(span, LocusMark());
    auto mark = [&](int64_t l) -> LocusMark& { return locusMarks[size_t(l - from)]; };

    // Known events.
    std::vector<VCFCache::Event*> events;
    for (auto& k : knownSites) k->fetch(from, to, events);
    std::vector<std::string> alts;
    for (const VCFCache::Event* ev : events) {
        const int64_t p = ev->pos;
        const int r = int(std::strlen(ev->ref()));
        const char* altText = ev->alt();
        // An event that ends before the span, or starts at or after its end, leaves no mark; a
        // zero-length REF still counts as covering one base.
        if (p + std::max(r, 1) <= int64_t(from) || p >= int64_t(to)) continue;
        const char* id = ev->id();
        // A one-base REF with a one-character ALT is marked as a point. On a locus already marked
        // as indel, the point also resets farestPos to the base after it.
        if (r == 1 && std::strlen(altText) == 1) {
            if (p >= int64_t(from)) {
                LocusMark& m = mark(p);
                m.flags |= LocusMark::kPoint;
                if ((m.flags & LocusMark::kIndel) != 0) m.farestPos = int32_t(p + 1);
                if ((dbg & kDbgMark) != 0 && inPiece(p))
                    std::fprintf(stderr, "locus:%d set point event by event %s\n", int(p + 1), id);
            }
            continue;
        }
        alts.clear();
        for (const char* a = altText;;) {
            const char* c = std::strchr(a, ',');
            alts.emplace_back(a, c != nullptr ? size_t(c - a) : std::strlen(a));
            if (c == nullptr) break;
            a = c + 1;
        }
        // A lone "." ALT means no alternative, so the event classifies as kKnownNone.
        if (std::strcmp(altText, ".") == 0) alts.clear();
        const int32_t kind = classifyKnownEvent(r, alts);
        if (kind == kKnownSymbolic) continue;
        // Only a single-ALT indel with a one-base REF marks just that base as an insertion
        // reaching one past it. Multi-allelic ones fall through to the per-base loop, which marks
        // an indel without the insertion flag.
        if (kind == kKnownIndel && r == 1 && alts.size() == 1 && p >= int64_t(from)) {
            LocusMark& m = mark(p);
            m.flags |= LocusMark::kIndel | LocusMark::kInsertion;
            m.farestPos = int32_t(p + 1);
            if ((dbg & kDbgMark) != 0 && inPiece(p))
                std::fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", int(p + 1), id, m.farestPos);
            continue;
        }
        // Every REF base inside the span is marked, and an indel's farestPos is the end of its
        // REF. A deletion at 100 with a 3-base REF marks 100, 101 and 102 with farestPos 103.
        // Mixed events mark both point and indel. MNP and None events only stretch farestPos on
        // loci already marked as indel.
        for (int j = 0; j < r; ++j) {
            const int64_t l = p + j;
            if (l < int64_t(from)) continue;
            if (l >= int64_t(to)) break;
            LocusMark& m = mark(l);
            if (kind == kKnownSNP || kind == kKnownMixed) {
                m.flags |= LocusMark::kPoint;
                if (kind == kKnownSNP && (m.flags & LocusMark::kIndel) != 0) m.farestPos = int32_t(l + 1);
                if ((dbg & kDbgMark) != 0 && inPiece(l))
                    std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(l + 1), id, m.farestPos);
            }
            if (kind == kKnownIndel || kind == kKnownMixed) {
                m.flags |= LocusMark::kIndel;
                m.farestPos = int32_t(p + r);
                if ((dbg & kDbgMark) != 0 && inPiece(l))
                    std::fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", int(l + 1), id, m.farestPos);
            }
            if ((kind == kKnownMNP || kind == kKnownNone) && (m.flags & LocusMark::kIndel) != 0)
                m.farestPos = int32_t(p + r);
        }
    }

    // The reads' own indels.
    std::list<Read*> reads;
    ctx->readCache->fetch(from, to, int(realigner->targetReadMask), reads);
    for (Read* read : reads) {
        // Reads whose select key shares a bit with targetReadMask are left out of the marking.
        if ((read->selectKey() & realigner->targetReadMask) != 0) continue;
        int64_t b = std::max<int64_t>(read->pos, from);
        int64_t c = std::min<int64_t>(read->end, to);
        const uint16_t f = read->flag;
        // Only a mapped pair whose mates face opposite strands, with an insert size that is
        // nonzero and below 101, is trimmed. A forward read at 1000 with insert size 80 stops
        // counting at 1080. A reverse read that ends past its mate's position plus one starts
        // counting at the mate's position.
        if ((f & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
            ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0) && read->isize != 0 && read->isize < 101) {
            // Bases past the mate's far end are adapter, not genome.
            if ((f & BAM_FREVERSE) == 0) {
                if (int64_t(read->pos) <= int64_t(read->mpos) + read->isize)
                    c = std::min<int64_t>(c, int64_t(read->pos) + std::abs(read->isize));
            } else if (int64_t(read->end) > int64_t(read->mpos) + 1) {
                b = std::max<int64_t>(b, read->mpos);
            }
        }
        // Trimming can empty the range, and such a read marks nothing.
        if (c <= b) continue;
        const int32_t readEnd = int32_t(read->end);
        int64_t ref = read->pos;
        // ref walks the reference along the cigar, so each M, =, X or D segment covers [segStart,
        // ref); other operations only move ref if they consume reference.
        for (int i = 0; i < read->n_cigar; ++i) {
            const int op = read->cigarOp(i);
            const int64_t len = read->cigarLen(i);
            const bool match = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
            const bool del = op == BAM_CDEL;
            const int64_t segStart = ref;
            if (bam_cigar_ref(op)) ref += len;
            if (!match && !del) continue;
            // The segment clipped to the scanned span; empty ones do not count.
            const int64_t s = std::max(segStart, b);
            const int64_t e = std::min(ref, c);
            if (s >= e) continue;
            // Deleted bases become indel loci, while matched bases only raise farestPos, so a
            // flagged locus reaches to the end of every read covering it. Each raise keeps the
            // larger end, so the order of the reads does not change the result.
            if (del) {
                for (int64_t l = s; l < e; ++l) {
                    LocusMark& m = mark(l);
                    m.flags |= LocusMark::kIndel;
                    m.farestPos = std::max(m.farestPos, readEnd);
                    if ((dbg & kDbgMark) != 0 && inPiece(l))
                        std::fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", int(l + 1), read->name,
                                     m.farestPos);
                }
            } else {
                for (int64_t l = s; l < e; ++l) {
                    LocusMark& m = mark(l);
                    m.farestPos = std::max(m.farestPos, readEnd);
                    if ((dbg & kDbgMark) != 0 && inPiece(l))
                        std::fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", int(l + 1),
                                     read->name, m.farestPos);
                }
            }
            // An insertion marks the base before it (not when the span cuts
            // the segment short).
            if (ref <= c && i + 1 < read->n_cigar && read->cigarOp(i + 1) == BAM_CINS && e <= int64_t(to)) {
                // Since ref <= c here, e equals ref and e - 1 is the segment's last base, the one
                // just before the insertion; for a read 10M2I at 200 the mark lands on 209.
                LocusMark& m = mark(e - 1);
                m.flags |= LocusMark::kIndel | LocusMark::kInsertion;
                m.farestPos = std::max(m.farestPos, readEnd);
                if ((dbg & kDbgMark) != 0 && inPiece(e - 1))
                    std::fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", int(e), read->name,
                                 m.farestPos);
            }
        }
    }

    // Targets.
    for (int64_t l = from; l < int64_t(to); ++l) {
        // The interval cursor advances with the loci, so only loci inside an interval become
        // targets, and the loop ends after the last interval.
        if (hasIntervalList) {
            const std::vector<Interval>& iv = *contigIntervals;
            while (size_t(intervalCursor) < iv.size() && iv[size_t(intervalCursor)].end <= l) ++intervalCursor;
            if (size_t(intervalCursor) >= iv.size()) break;
            if (l < int64_t(iv[size_t(intervalCursor)].start)) continue;
        }
        const LocusMark& m = mark(l);
        const bool indel = (m.flags & LocusMark::kIndel) != 0;
        const bool point = (m.flags & LocusMark::kPoint) != 0;
        // A locus needs a flag and a farestPos; a flagged locus that no read or event gave an end
        // is skipped.
        if ((!indel && !point) || m.farestPos == -1) continue;
        const bool ins = (m.flags & LocusMark::kInsertion) != 0;
        // An insertion's event stops one base after its locus; any other event stops at the locus
        // itself.
        const int64_t stop = ins ? l + 1 : l;
        RealignTarget t;
        t.start = uint32_t(l);
        t.farestPos = m.farestPos;
        // Bit 2 marks an indel and bit 1 a point, the bits mergeTarget tests.
        t.type = (indel ? 2 : 0) | (point ? 1 : 0);
        if (indel) {
            t.eventStart = int32_t(l);
            t.eventStop = int32_t(stop);
        }
        if (point) t.points.push_back(int32_t(l));
        if ((dbg & kDbgLocus) != 0 && inPiece(l)) {
            std::fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", ctx->piece.contig,
                         int(l + 1), int(stop + 1), indel ? 't' : 'f', point ? 't' : 'f', ins ? 't' : 'f', m.farestPos);
            std::fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", t.eventStart == -1 ? -1 : t.eventStart + 1,
                         t.eventStop == -1 ? -1 : t.eventStop + 1, t.farestPos);
        }
        // A locus before the farestPos of the last target joins it instead of opening its own, and
        // that last target may be one kept open from an earlier step. A target with farestPos 5100
        // absorbs an indel at 5050, while one at 5100 starts a new target.
        if (!targets.empty() && targets.back().farestPos > 0 && l < targets.back().farestPos)
            mergeTarget(targets.back(), t);
        else
            targets.push_back(std::move(t));
    }
}
