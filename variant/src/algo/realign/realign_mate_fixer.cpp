/*
 * Fixes the mate fields of paired reads after realignment and writes the records in coordinate
 * order. addRead turns each read into a MateFixRead entry and holds it in the ordered
 * bamOutputBuff, or in arrivalBuff when maxInsertSize is 0, until later reads lie more than
 * 2*maxMove beyond it. forMateMatching indexes by name the primary reads still waiting for a mate;
 * when the mate arrives, fixMate sets the pending position, mate position, insert size, mate cigar
 * and mate mapq of both entries. writeOut applies those values to the record, requires positions
 * never to go backwards, and writes only reads inside the current piece; entries already written
 * but still indexed wait in flushedAwaitingMate. reset sets the window start below which arriving
 * reads are dropped, and flushAtShardEnd writes what is still buffered.
 */
#include "algo/realign/realign_mate_fixer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/frame/algo.h"
#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/read.h"

namespace {

// Cigar words follow the read name in the record data.
uint32_t* cigarOf(const bam1_t* b) { return reinterpret_cast<uint32_t*>(b->data + b->core.l_qname); }

// Reads cigar word i through memcpy, so the offset after a name of any length needs no alignment;
// the high 28 bits hold the length and the low 4 bits the op code.
uint32_t cigarWord(const bam1_t* b, int i)
{
    uint32_t w;
    std::memcpy(&w, b->data + b->core.l_qname + 4 * i, 4);
    return w;
}

// Renders the cigar as text, e.g. the words for 50M and 2S give "50M2S"; an empty cigar gives an
// empty string, which later makes writeOut drop MC.
std::string cigarText(const bam1_t* b)
{
    std::string s;
    char buf[16];
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t w = cigarWord(b, i);
        std::snprintf(buf, sizeof buf, "%u%c", w >> 4, kCigarOps[w & 0xf]);
        s += buf;
    }
    return s;
}

int32_t refEnd(const bam1_t* b) { return bam1_calc_end(b, cigarOf(b)); }

// Reference length of the record's cigar, at least one base.
int32_t refSpan(const bam1_t* b)
{
    // Example: pos 100 with an end of 150 gives 50; an end at or before pos gives 1, so the bin
    // range is never empty.
    const int32_t n = refEnd(b) - b->core.pos;
    return n > 0 ? n : 1;
}

// 0-based reference position of the read's 5' end: the start for a forward read or a read without
// cigar, else the last reference base covered by a reverse read.
int32_t fivePrime(const bam1_t* b)
{
    if ((b->core.flag & BAM_FREVERSE) == 0 || b->core.n_cigar == 0) return b->core.pos;
    return refEnd(b) - 1;
}

// Writes a SAM-style line without newline: 1-based positions, "=" for a mate on the same contig,
// qualities shifted by 33; pos, matePos and isize are passed so that pending entry values can be
// shown.
void printRecordText(FILE* out, const bam1_t* b, int32_t pos, int32_t matePos, int32_t isize)
{
    std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bam1_qname(b), int(b->core.flag), b->core.tid, pos + 1,
                 int(b->core.mapq));
    if (b->core.n_cigar == 0) std::fputs("*", out);
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t w = cigarWord(b, i);
        std::fprintf(out, "%u%c", w >> 4, kCigarOps[w & 0xf]);
    }
    std::fputc('\t', out);
    if (b->core.mtid == b->core.tid)
        std::fputc('=', out);
    else
        std::fprintf(out, "%d", b->core.mtid);
    std::fprintf(out, "\t%d\t%d\t", matePos + 1, isize);
    std::vector<char> seq(size_t(b->core.l_qseq) + 1);
    bam1_get_seq(b, seq.data(), false);
    std::fwrite(seq.data(), 1, size_t(b->core.l_qseq), out);
    std::fputc('\t', out);
    const uint8_t* q = bam1_qual(b);
    for (int i = 0; i < b->core.l_qseq; ++i) std::fputc(char(q[i] + 33), out);
}

char tf(bool v) { return v ? 't' : 'f'; }

} // namespace

// Shows the values stored in the record itself.
void printBamRecord(FILE* out, const bam1_t* record)
{
    printRecordText(out, record, record->core.pos, record->core.mpos, record->core.isize);
}

// Shows the entry's pending values, which fixMate may have changed.
void printMateFixRead(FILE* out, const MateFixRead* e)
{
    printRecordText(out, e->record, e->pos, e->matePos, e->insertSize);
}

// ---------------------------------------------------------------------------

MateFixRead::MateFixRead(bam1_t* rec, bool owned, bool modified)
    : record(rec), pos(rec->core.pos), inputPos(rec->core.pos), matePos(rec->core.mpos), insertSize(rec->core.isize),
      bin(rec->core.bin), state(uint8_t((modified ? 1 : 0) | (owned ? 2 : 0)))
{}

// Bit 2 of state marks a record the entry owns; any other record belongs to the read it was made
// from.
MateFixRead::~MateFixRead()
{
    if (ownsRecord()) bam1_destroy(record);
}

const char* MateFixRead::name() const { return bam1_qname(record); }

// Order of bamOutputBuff: contig compared unsigned (so tid -1 sorts last), then the entry's
// pending pos, forward before reverse, name, and further fields, so that only fully identical
// records compare equal.
bool MateFixReadLess::operator()(const MateFixRead* a, const MateFixRead* b) const
{
    const bam1_core_t& x = a->record->core;
    const bam1_core_t& y = b->record->core;
    if (x.tid != y.tid) return uint32_t(x.tid) < uint32_t(y.tid);
    if (a->pos != b->pos) return a->pos < b->pos;
    const int rx = (x.flag & BAM_FREVERSE) != 0, ry = (y.flag & BAM_FREVERSE) != 0;
    if (rx != ry) return rx < ry;
    const int c = std::strcmp(bam1_qname(a->record), bam1_qname(b->record));
    if (c != 0) return c < 0;
    if (x.flag != y.flag) return x.flag < y.flag;
    if (x.mapq != y.mapq) return x.mapq < y.mapq;
    if (x.mtid != y.mtid) return uint32_t(x.mtid) < uint32_t(y.mtid);
    if (a->matePos != b->matePos) return a->matePos < b->matePos;
    if (a->insertSize != b->insertSize) return a->insertSize < b->insertSize;
    if (a->bin != b->bin) return a->bin < b->bin;
    // Bytes of cigar, packed sequence and qualities, e.g. n_cigar 2 and l_qseq 5 give 8 + 3 + 5 =
    // 16; these bytes break the last ties.
    const int lx = 4 * x.n_cigar + (x.l_qseq + 1) / 2 + x.l_qseq;
    const int ly = 4 * y.n_cigar + (y.l_qseq + 1) / 2 + y.l_qseq;
    if (lx != ly) return lx < ly;
    return std::memcmp(a->record->data + x.l_qname, b->record->data + y.l_qname, size_t(lx)) < 0;
}

// ---------------------------------------------------------------------------

RealignMateFixer::RealignMateFixer(const AlgoContext* ctx, ReadWriter* w, int maxIsize, int move, int buffered)
    : context(ctx), maxInsertSize(maxIsize), maxMove(move), maxBuffered(buffered), writer(w), scratch(bam1_init())
{}

// reset frees every entry before the scratch record used for copies is destroyed.
RealignMateFixer::~RealignMateFixer()
{
    reset(0);
    bam1_destroy(scratch);
}

void RealignMateFixer::freeEntry(MateFixRead* e) { delete e; }

void RealignMateFixer::reset(int windowStart)
{
    for (MateFixRead* e : bamOutputBuff) freeEntry(e);
    for (MateFixRead* e : arrivalBuff) freeEntry(e);
    for (MateFixRead* e : flushedAwaitingMate) freeEntry(e);
    bamOutputBuff.clear();
    arrivalBuff.clear();
    flushedAwaitingMate.clear();
    // forMateMatching only points at entries that bamOutputBuff or flushedAwaitingMate hold, freed
    // above, so it is cleared without freeing.
    forMateMatching.clear();
    // addRead drops or rejects reads whose position lies before this value.
    lastMateFixLoc = uint32_t(windowStart);
    addCount = 0;
    lastForcedFlushPos = -1;
    lastWrittenPos = -1;
    written = 0;
}

bool RealignMateFixer::isPairCandidate(const bam1_t* rec) const
{
    // Only primary records pair: a secondary or supplementary record whose
    // mate lies far ahead would otherwise hold every read behind it.
    const uint16_t flag = rec->core.flag;
    if ((flag & (BAM_FPAIRED | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != BAM_FPAIRED ||
        (flag & (BAM_FUNMAP | BAM_FMUNMAP)) == (BAM_FUNMAP | BAM_FMUNMAP))
        return false;
    // A mapped mate on another contig can never come within the insert-size limit.
    if ((flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED && rec->core.mtid != rec->core.tid) return false;
    return mateWithinLimit(rec);
}

bool RealignMateFixer::mateWithinLimit(const bam1_t* rec) const
{
    const int64_t isize = rec->core.isize;
    // Example: with maxInsertSize 3000, an isize of 3500 fails here; an isize of 0 at pos 1000
    // with mpos 5000 fails below, as 4000 exceeds 3000.
    if (isize < -maxInsertSize || isize > maxInsertSize) return false;
    // An insert size of 0 means "not available": the mate's position then
    // tells whether it comes within the limit.  Trusting the 0 would hold
    // every read behind one whose mate lies far ahead until a forced flush,
    // and what gets fixed would depend on where the pieces are cut.
    if (isize != 0 || (rec->core.flag & BAM_FMUNMAP) != 0) return true;
    const int64_t distance = int64_t(rec->core.mpos) - int64_t(rec->core.pos);
    return distance >= -int64_t(maxInsertSize) && distance <= int64_t(maxInsertSize);
}

namespace {

// How well two reads of one name fit as mates (mateFit), by their input
// positions: names shared by several pairs (inputs that reuse read names)
// must not pair reads by which of them share the window.
int fit(const MateFixRead* a, const MateFixRead* b)
{
    const bam1_core_t& x = a->record->core;
    const bam1_core_t& y = b->record->core;
    return mateFit(x.flag, x.tid, a->inputPos, x.mtid, x.mpos, y.flag, y.tid, b->inputPos, y.mtid, y.mpos);
}

} // namespace

// Among entries of x's name other than x itself, returns the one with the highest mateFit score
// above 0, the first of equal scores; end() when none scores above 0.
std::unordered_multimap<std::string, MateFixRead*>::iterator RealignMateFixer::findMate(const MateFixRead* x)
{
    auto range = forMateMatching.equal_range(x->name());
    auto found = forMateMatching.end();
    int best = 0;
    for (auto it = range.first; it != range.second; ++it)
        if (const int f = it->second != x ? fit(it->second, x) : 0; f > best) {
            best = f;
            found = it;
        }
    return found;
}

// After a forced flush, stops waiting for mates of unmodified reads: their index entries go, and
// those already written are freed; unwritten ones stay in bamOutputBuff.
void RealignMateFixer::dropUnmodifiedMates()
{
    for (auto it = forMateMatching.begin(); it != forMateMatching.end();) {
        MateFixRead* m = it->second;
        if (m->isModified()) {
            ++it;
            continue;
        }
        if (debugFile) std::fprintf(debugFile, "forMateMatching.erase (B): %s\n", it->first.c_str());
        it = forMateMatching.erase(it);
        if (flushedAwaitingMate.erase(m) != 0) freeEntry(m);
    }
}

void RealignMateFixer::addRead(MateFixRead* e, bool canFlush)
{
    if (debugFile) {
        std::fputs("addRead for read:", debugFile);
        printBamRecord(debugFile, e->record);
        std::fprintf(debugFile, "\n isModified:%c canFlush:%c\n", tf(e->isModified()), tf(canFlush));
    }
    const uint32_t pos = uint32_t(e->pos);
    // The cast makes a pos of -1 larger than any window start, so such reads are never dropped
    // here.
    if (pos < lastMateFixLoc) {
        // Reads before the window belong to the previous piece.  A read of
        // this piece can only arrive here if the ordering the engine keeps
        // broke: it would be lost, so the run stops instead.
        if (pos >= context->piece.start && pos < context->piece.end) {
            const std::string name = e->name();
            const int32_t p = e->pos;
            freeEntry(e);
            throw RuntimeError(named_error("Realigner",
                                           "Read %s at %s:%d reached the mate fixer after position %u was written",
                                           name.c_str(), context->piece.contig, p + 1, lastMateFixLoc + 1));
        }
        freeEntry(e);
        return;
    }
    if (maxInsertSize == 0) {
        addUnbuffered(e);
        return;
    }
    // Forced flush: every buffered read is written even if its mate is pending; lastForcedFlushPos
    // keeps the position of the last one.
    if (canFlush && int64_t(bamOutputBuff.size()) >= maxBuffered) {
        const int32_t last = writeBuffered();
        if (last != -1) lastForcedFlushPos = last;
        dropUnmodifiedMates();
    }
    const uint16_t flag = e->record->core.flag;
    if ((flag & (BAM_FPAIRED | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == BAM_FPAIRED) {
        auto it = findMate(e);
        if (it != forMateMatching.end()) {
            MateFixRead* m = it->second;
            if (debugFile) {
                std::fputs("mate read:", debugFile);
                printMateFixRead(debugFile, m);
                std::fprintf(debugFile, "\n isModified:%c\n", tf(m->isModified()));
            }
            const bool eUnmapped = (flag & BAM_FUNMAP) != 0;
            const bool mUnmapped = (m->record->core.flag & BAM_FUNMAP) != 0;
            const bool mBuffered = (m->state & 4) != 0;
            // Nothing is fixed when both reads are unmapped, or when e is unmapped and m has left
            // the buffer: moving e to m's position could put it before positions already written.
            if (eUnmapped && (mUnmapped || !mBuffered)) {
                if (debugFile) std::fprintf(debugFile, "doNotFixMates:%c\n", 't');
            } else {
                if (debugFile) std::fprintf(debugFile, "doNotFixMates:%c\n", 'f');
                // An unmapped buffered mate moves to e's position, and bamOutputBuff is ordered by
                // pos, so m leaves the set before fixMate changes pos and returns after.
                if (!eUnmapped && mUnmapped && mBuffered) {
                    if (debugFile) std::fprintf(debugFile, "reQueueMate:%c\n", 't');
                    // equal_range can hold several equal entries; only the pointer m is erased.
                    auto range = bamOutputBuff.equal_range(m);
                    for (auto b = range.first; b != range.second; ++b)
                        if (*b == m) {
                            bamOutputBuff.erase(b);
                            break;
                        }
                    fixMate(m, e);
                    bamOutputBuff.insert(m);
                    if (debugFile) {
                        std::fputs("insert mate to bamOutputBuff:", debugFile);
                        printMateFixRead(debugFile, m);
                        std::fputc('\n', debugFile);
                    }
                } else {
                    if (debugFile) std::fprintf(debugFile, "reQueueMate:%c\n", 'f');
                    fixMate(m, e);
                }
            }
            if (debugFile) std::fprintf(debugFile, "forMateMatching.erase (C): %s\n", it->first.c_str());
            forMateMatching.erase(it);
            // m is freed only if it was written and kept just for matching; a buffered m remains
            // owned by bamOutputBuff.
            if (flushedAwaitingMate.erase(m) != 0) freeEntry(m);
        } else if ((flag & (BAM_FUNMAP | BAM_FMUNMAP)) != (BAM_FUNMAP | BAM_FMUNMAP) &&
                   ((flag & (BAM_FPAIRED | BAM_FMUNMAP)) != BAM_FPAIRED ||
                    e->record->core.mtid == e->record->core.tid) &&
                   mateWithinLimit(e->record)) {
            if (debugFile) std::fprintf(debugFile, "forMateMatching add (D): %s\n", e->name());
            forMateMatching.emplace(e->name(), e);
        }
    }
    if (debugFile) {
        std::fputs("insert read to bamOutputBuff:", debugFile);
        printMateFixRead(debugFile, e);
        std::fputc('\n', debugFile);
    }
    // Bit 4 marks an entry still held in a buffer; the mate handling above reads it to tell
    // whether a mate can still be moved.
    e->state |= 4;
    bamOutputBuff.insert(e);
    ++addCount;
    // Every 1000 additions, front entries are written while they and any pending mate lie more
    // than S behind the new read. Example: maxMove 100 gives S 200; at P 5000, a front read at
    // 4700 whose mate is at 4900 stays (5000 <= 5100) and holds back every entry behind it.
    if (addCount % 1000 == 0) {
        const int64_t P = e->record->core.pos;
        const int64_t S = 2 * int64_t(maxMove);
        while (!bamOutputBuff.empty()) {
            MateFixRead* x = *bamOutputBuff.begin();
            if (P <= x->pos + S || (isPairCandidate(x->record) && P <= x->matePos + S)) {
                if (debugFile) {
                    std::fputs("stop emit read:", debugFile);
                    printMateFixRead(debugFile, x);
                    std::fputc('\n', debugFile);
                }
                break;
            }
            // Dropping x's index entry means writeOut will not keep it, and a later read of this
            // name finds nothing to match.
            if ((x->record->core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == 0) {
                // x's own entry, else the entry of its name that could be
                // its mate (only primary records have one).
                auto it = forMateMatching.end();
                auto range = forMateMatching.equal_range(x->name());
                for (auto r = range.first; r != range.second && it == forMateMatching.end(); ++r)
                    if (r->second == x) it = r;
                // When x itself is not indexed, the entry of a read that fits x is dropped
                // instead, and freed if it was already written.
                if (it == forMateMatching.end()) it = findMate(x);
                if (it != forMateMatching.end()) {
                    if (debugFile) std::fprintf(debugFile, "forMateMatching.erase (E): %s\n", it->first.c_str());
                    MateFixRead* named = it->second;
                    forMateMatching.erase(it);
                    if (named != x && flushedAwaitingMate.erase(named) != 0) freeEntry(named);
                }
            }
            if (debugFile) {
                std::fputs("emit read:", debugFile);
                printMateFixRead(debugFile, x);
                std::fputc('\n', debugFile);
            }
            // Each emitted position becomes the new lower limit for reads arriving later.
            lastMateFixLoc = uint32_t(x->pos);
            bamOutputBuff.erase(bamOutputBuff.begin());
            x->state &= uint8_t(~4);
            writeOut(x);
        }
    }
    if (debugFile) std::fputs("Done add Read\n", debugFile);
}

// Used when maxInsertSize is 0: no mate matching, reads are only sorted and written once more than
// 2*maxMove behind the newest read. Example: maxMove 50 and newest pos 1000 write a read at 899
// (999 < 1000) but keep one at 900.
void RealignMateFixer::addUnbuffered(MateFixRead* e)
{
    e->state |= 4;
    arrivalBuff.insert(e);
    const int64_t P = e->pos;
    const int64_t S = 2 * int64_t(maxMove);
    while (!arrivalBuff.empty()) {
        MateFixRead* x = *arrivalBuff.begin();
        if (int64_t(x->pos) + S >= P) break;
        arrivalBuff.erase(arrivalBuff.begin());
        x->state &= uint8_t(~4);
        lastMateFixLoc = uint32_t(x->pos);
        writeOut(x);
    }
}

// Sets the pending mate values of both entries and bit 2 of fix on each; the records themselves
// change only when writeOut copies these values in.
void RealignMateFixer::fixMate(MateFixRead* a, MateFixRead* b)
{
    a->fix |= 2;
    b->fix |= 2;
    const bam1_t* ra = a->record;
    const bam1_t* rb = b->record;
    const bool ua = (ra->core.flag & BAM_FUNMAP) != 0;
    const bool ub = (rb->core.flag & BAM_FUNMAP) != 0;
    // An unmapped read placed at its mate takes a record of its own: the
    // read it was made from may be released while the entry waits.
    auto place = [](MateFixRead* u, const MateFixRead* m) {
        if (!u->ownsRecord()) {
            u->record = bam1_dup(u->record);
            u->state |= 2;
        }
        // Example: a mapped mate at 5000 gives the unmapped read pos 5000 and matePos 5000, so it
        // sorts and writes next to its mate.
        const int32_t p = m->record->core.pos;
        u->pos = p;
        u->matePos = p;
        int32_t span = 1;
        if (u->record->core.n_cigar > 0) span = refSpan(u->record);
        // The bin covers [p, p + span), with a span of 1 when the read has no cigar.
        u->bin = uint16_t(bam_reg2bin(p, int64_t(p) + span));
        u->mateCigar = cigarText(m->record);
        u->mateMapq = m->record->core.mapq;
    };
    if (ua && !ub) {
        place(a, b);
        // The mapped read's mate now lies at its own position; clearing mateCigar makes writeOut
        // drop MC.
        b->matePos = b->record->core.pos;
        b->mateCigar.clear();
        b->fix |= 1;
    } else if (!ua && ub) {
        place(b, a);
        a->matePos = a->record->core.pos;
        a->mateCigar.clear();
        a->fix |= 1;
    } else {
        // Otherwise each entry takes the other's position, cigar and mapq.
        a->matePos = rb->core.pos;
        b->matePos = ra->core.pos;
        a->mateCigar = cigarText(rb);
        b->mateCigar = cigarText(ra);
        a->mateMapq = rb->core.mapq;
        b->mateMapq = ra->core.mapq;
    }
    // Reloaded because place may have replaced a record with its own copy.
    ra = a->record;
    rb = b->record;
    if (ua || ub || ra->core.tid != rb->core.tid) {
        a->insertSize = 0;
        b->insertSize = 0;
    } else {
        const int64_t a5 = fivePrime(ra), b5 = fivePrime(rb);
        // Example: a5 100 and b5 399 give 300 for a and -300 for b; equal 5' ends give 1 and -1.
        const int64_t v = b5 >= a5 ? b5 - a5 + 1 : b5 - a5 - 1;
        a->insertSize = int32_t(v);
        b->insertSize = int32_t(-v);
    }
}

void RealignMateFixer::writeOut(MateFixRead* x)
{
    bool kept = false;
    auto it = forMateMatching.end();
    auto range = forMateMatching.equal_range(x->name());
    for (auto r = range.first; r != range.second && it == forMateMatching.end(); ++r)
        if (r->second == x) it = r;
    // A read still indexed may yet meet its mate, so its entry is kept in flushedAwaitingMate
    // instead of being freed.
    if (it != forMateMatching.end()) {
        kept = true;
        flushedAwaitingMate.insert(x);
        // A kept entry outlives the read it was made from.
        if (!x->ownsRecord()) {
            x->record = bam1_dup(x->record);
            x->state |= 2;
        }
    }
    const uint32_t pos = uint32_t(x->pos);
    // Only reads inside [piece.start, piece.end) are written; the others are freed or kept without
    // output.
    if (pos >= context->piece.start && pos < context->piece.end) {
        if (debugFile) {
            std::fputs("writeOut read:", debugFile);
            printMateFixRead(debugFile, x);
            std::fputc('\n', debugFile);
        }
        bam1_t* rec = x->record;
        // A record the entry does not own is copied into scratch, so pending values are applied
        // without changing the read it came from.
        if (!x->ownsRecord()) rec = bam1_copy(scratch, x->record);
        if (rec == nullptr) throw RuntimeError(format_error("Realigner: out of memory"));
        if (x->mateFixed()) {
            rec->core.pos = x->pos;
            rec->core.mpos = x->matePos;
            rec->core.isize = x->insertSize;
            rec->core.bin = x->bin;
            // The old MC is removed first so at most one stays; an empty mateCigar leaves none.
            if (uint8_t* mc = bam1_aux_get(rec, "MC")) bam1_aux_del(rec, mc);
            if (!x->mateCigar.empty())
                bam1_aux_append(rec, "MC", 'Z', int(x->mateCigar.size() + 1),
                                reinterpret_cast<const uint8_t*>(x->mateCigar.c_str()));
            if (uint8_t* mq = bam1_aux_get(rec, "MQ")) bam1_aux_del(rec, mq);
            if (!x->noMateMapq()) bam1_aux_append(rec, "MQ", 'C', 1, &x->mateMapq);
        }
        bam1_strip_pg(rec);
        // Output must not go back in position; a read behind the last written one stops the run,
        // and its entry is freed first unless kept, as no container holds it.
        if (int64_t(rec->core.pos) < lastWrittenPos) {
            const std::string name = x->name();
            if (!kept) freeEntry(x);
            throw RuntimeError(named_error("Realigner", "Read %s at %s:%d would be written after position %lld",
                                           name.c_str(), context->piece.contig, int(pos) + 1,
                                           (long long)lastWrittenPos + 1));
        }
        lastWrittenPos = rec->core.pos;
        ++written;
        if (writer->write(rec) < 0) {
            if (!kept) freeEntry(x);
            throw RuntimeError(
                named_error("Realigner", "Failed to write to %s: %s", writer->path.c_str(), writer->statusText()));
        }
    }
    if (!kept) freeEntry(x);
}

// Returns the pos of the last entry passed to writeOut, or -1 when both buffers are empty.
int32_t RealignMateFixer::writeBuffered()
{
    // The entries leave the containers before they are written, so that a
    // failed write leaves nothing to be freed twice.
    std::vector<MateFixRead*> all(arrivalBuff.begin(), arrivalBuff.end());
    all.insert(all.end(), bamOutputBuff.begin(), bamOutputBuff.end());
    arrivalBuff.clear();
    bamOutputBuff.clear();
    int32_t last = -1;
    size_t i = 0;
    try {
        for (; i < all.size(); ++i) {
            MateFixRead* x = all[i];
            if (debugFile) {
                std::fputs("flush read:", debugFile);
                printMateFixRead(debugFile, x);
                std::fputc('\n', debugFile);
            }
            x->state &= uint8_t(~4);
            last = x->pos;
            writeOut(x);
        }
    } catch (...) {
        // After a failure, entries not yet reached go back into bamOutputBuff so reset or the
        // destructor frees them; writeOut already freed or kept the failing one.
        for (++i; i < all.size(); ++i) bamOutputBuff.insert(all[i]);
        throw;
    }
    return last;
}

// forMateMatching and flushedAwaitingMate stay as they are until reset.
void RealignMateFixer::flushAtShardEnd()
{
    if (debugFile) std::fputs("flush at shard end\n", debugFile);
    writeBuffered();
}
