#include "readdata/read_cache.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <queue>

#include "base/env.h"
#include "base/error.h"
#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_arena.h"
#include "readdata/read_filter.h"
#include "readdata/read_header.h"

namespace {

// Read-ahead distances: positions of a contig, which stay below 2^31.
uint32_t envDistance(const char* name, uint32_t dflt) { return uint32_t(envWhole(name, name, 0, INT32_MAX, dflt)); }

// Reference end of a record: its cached end, else from the cigar, else pos + 1.
int64_t recordEnd(const bam1_t* b)
{
    if (b->cachedEnd != 0) return b->cachedEnd;
    return bam1_end(b);
}

} // namespace

uint32_t ReadCache::minSkipDist = envDistance("MIN_SKIP_DIST", 8192);
uint32_t ReadCache::minFillSize = envDistance("MIN_FILL_SIZE", 0);

ReadCache::ReadCache() : arena(std::make_unique<ReadArena>()) {}

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputList, std::vector<ReadHeaderModifier*>& mods)
    : arena(std::make_unique<ReadArena>())
{
    modifiers.swap(mods);
    header = new ReadHeader(inputList, &modifiers, 1);
    for (ReadHeaderModifier* m : modifiers) {
        RawReadFilter* t = m->makeTransform();
        if (t != nullptr) rawFilters.push_back(t);
    }
    isClone = false;
    buildStates();
}

ReadCache* ReadCache::clone(FAHandle* reference)
{
    ReadCache* c = new ReadCache();
    c->isClone = true;
    c->header = header;
    c->basesRoom = basesRoom;
    c->keysOutside = keysOutside;
    try {
        for (ReadFilter* f : filters) c->filters.push_back(f->clone(reference));
        for (RawReadFilter* f : rawFilters) c->rawFilters.push_back(f->clone());
        for (BAMHandle* h : header->inputs) {
            BAMHandle* copy = h->clone();
            if (copy == nullptr)
                throw RuntimeError(format_error("Failed to open %s: cannot make a second reader", h->path.c_str()));
            if (reference != nullptr) copy->setReference(reference);
            c->ownInputs.push_back(copy);
        }
        c->buildStates();
    } catch (...) {
        delete c;
        throw;
    }
    return c;
}

ReadCache::~ReadCache()
{
    clear();
    states.clear();
    for (BAMHandle* h : ownInputs) delete h;
    for (ReadFilter* f : filters) delete f;
    for (RawReadFilter* f : rawFilters) delete f;
    for (ReadHeaderModifier* m : modifiers) delete m;
    if (!isClone) delete header;
}

const std::vector<BAMHandle*>& ReadCache::inputs() const { return isClone ? ownInputs : header->inputs; }

void ReadCache::buildStates()
{
    contigIndex = -1;
    readsMade = 0;
    states.clear();
    for (BAMHandle* h : inputs()) states.emplace_back(h->newFetchState());
}

void ReadCache::setPool(thread_coop* pool) { arena->setPool(pool); }

void ReadCache::setFilters(std::vector<ReadFilter*>& f)
{
    for (ReadFilter* old : filters) delete old;
    filters.clear();
    filters.swap(f);
}

void ReadCache::clear()
{
    const std::vector<BAMHandle*>& in = inputs();
    reads.insert(reads.end(), held.begin(), held.end());
    held.clear();
    streamPending = false;
    for (Read* r : reads) {
        if (r->pos >= 0 && uint32_t(r->pos) >= windowEnd && size_t(r->inputIndex) < in.size())
            in[r->inputIndex]->stats.dropped++;
        delete r;
    }
    reads.clear();
    windowBegin = windowEnd = 0;
    keyAheadFrom = UINT64_MAX;
}

const Contig* ReadCache::setContig(const char* name)
{
    int32_t index = -1;
    if (name != nullptr) {
        auto it = header->contigIndex.find(name);
        if (it != header->contigIndex.end()) index = it->second;
    }
    if (index < 0 || size_t(index) >= header->contigs.size()) {
        clear();
        contigIndex = -1;
        return nullptr;
    }
    if (index != contigIndex) {
        clear();
        contigIndex = index;
    }
    return &header->contigs[index];
}

void ReadCache::advance(Locus beg, Locus end)
{
    if (beg < windowBegin) {
        clear();
        windowBegin = beg;
        if (end == 0) return;
        const Locus e = std::max(end, minFillSize);
        fill(beg, e, 0);
        windowEnd = e;
        return;
    }
    const Locus prev = windowEnd;
    windowBegin = beg;
    purge();
    if (prev >= end) return;
    const Locus start = (prev != 0 && uint64_t(beg) < uint64_t(prev) + minSkipDist) ? prev : beg;
    const Locus e = Locus(std::max<uint64_t>(end, std::min<uint64_t>(uint64_t(prev) + minFillSize, UINT32_MAX)));
    fill(start, e, prev);
    windowEnd = e;
}

void ReadCache::purge()
{
    // Reads are in position order: only those starting before the window
    // can end before it.  The ones that stay keep their order.
    auto keep = reads.begin();
    auto it = reads.begin();
    for (; it != reads.end() && int64_t((*it)->pos) < int64_t(windowBegin); ++it) {
        Read* r = *it;
        const int64_t pos = r->pos;
        const int64_t spanEnd = int64_t(r->end) == pos ? pos + 1 : int64_t(r->end);
        if (spanEnd <= int64_t(windowBegin))
            delete r;
        else
            *keep++ = r;
    }
    reads.erase(keep, it);
}

void ReadCache::seekInputs(Locus start, Locus end, Locus prevEnd, std::vector<char>& active)
{
    active.assign(states.size(), 0);
    if (contigIndex < 0) return;
    for (size_t i = 0; i < states.size(); ++i) {
        const std::vector<int32_t>& table = header->contigToInput[i];
        if (size_t(contigIndex) >= table.size() || table[contigIndex] < 0) continue;
        states[i]->seek(table[contigIndex], start, end, prevEnd);
        active[i] = 1;
    }
}

void ReadCache::fill(Locus start, Locus end, Locus prevEnd)
{
    if (contigIndex < 0 || states.empty()) return;
    std::vector<char> active;
    seekInputs(start, end, prevEnd, active);
    drain(-1, true, start, active);
}

void ReadCache::streamBegin(Locus beg, Locus end, Locus firstStart)
{
    // As advance(), without the minimum fill: a streamed window ends where
    // the step does, so that every read it takes is handed out in it.
    if (beg < windowBegin) clear();
    streamPending = true;
    streamActive.clear();
    const Locus prev = windowEnd;
    windowBegin = beg;
    streamStart = beg;
    purge();
    if (end == 0 || prev >= end) return;
    Locus start = (prev != 0 && uint64_t(beg) < uint64_t(prev) + minSkipDist) ? prev : beg;
    Locus minPos = prev;
    if (firstStart > prev && keepsStarts()) {
        // Nothing between the previous window and firstStart is wanted:
        // seek rather than read through it.
        start = beg;
        minPos = firstStart;
    }
    streamStart = start;
    seekInputs(start, end, minPos, streamActive);
    windowEnd = end;
}

bool ReadCache::streamNext(int64_t limit)
{
    if (!streamPending) return false;
    bool more = false;
    if (!streamActive.empty()) drain(std::max<int64_t>(limit, 1), true, streamStart, streamActive);
    // Records still to come start at or after the first one waiting in an
    // input; a read a filter moved beyond that start might have to follow
    // one of them, so it waits for a later batch.
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < states.size() && i < streamActive.size(); ++i)
        if (streamActive[i] && states[i]->current != nullptr) {
            more = true;
            next = std::min<int64_t>(next, states[i]->current->core.pos);
        }
    if (!more) {
        streamPending = false;
        return true;
    }
    while (!reads.empty() && int64_t(reads.back()->pos) > next) {
        held.push_front(reads.back());
        reads.pop_back();
    }
    return true;
}

void ReadCache::streamDone()
{
    // Everything handed out started inside the window and was taken there;
    // what a filter moved past the window waits for the next one.
    auto keep = reads.begin();
    for (Read* r : reads) {
        if (r->pos < 0 || uint32_t(r->pos) < windowEnd)
            delete r;
        else
            *keep++ = r;
    }
    reads.erase(keep, reads.end());
    reads.insert(reads.end(), held.begin(), held.end());
    held.clear();
}

int64_t ReadCache::drain(int64_t limit, bool placed, Locus fillStart, const std::vector<char>& active)
{
    const std::vector<BAMHandle*>& in = inputs();
    int64_t taken = 0;
    uint32_t maxStart = fillStart;
    auto take = [&](size_t i) {
        bam1_t* b = states[i]->current;
        if (placed && maxStart < windowBegin && recordEnd(b) <= int64_t(windowBegin)) {
            in[i]->stats.skipped++;
        } else {
            if (placed && b->core.pos > 0) maxStart = std::max<uint32_t>(maxStart, uint32_t(b->core.pos));
            makeRead(b, int(i));
        }
        ++taken;
        states[i]->next();
    };
    if (states.size() == 1) {
        if (!active[0]) return 0;
        while (states[0]->current != nullptr && (limit < 0 || taken < limit)) take(0);
        return taken;
    }
    // Several inputs: the record that comes first by the record order
    // (without the contig); equal records in input order.
    auto later = [this](size_t a, size_t b) {
        int c = bam1_core_compare(states[a]->current, states[b]->current, true, 0);
        if (c != 0) return c > 0;
        return a > b;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
    for (size_t i = 0; i < states.size(); ++i)
        if (active[i] && states[i]->current != nullptr) queue.push(i);
    while (!queue.empty() && (limit < 0 || taken < limit)) {
        const size_t i = queue.top();
        queue.pop();
        take(i);
        if (states[i]->current != nullptr) queue.push(i);
    }
    return taken;
}

bool ReadCache::outsideOwned(int64_t start) const
{
    return start >= 0 && (uint64_t(start) < countFrom || uint64_t(start) >= countTo);
}

void ReadCache::makeRead(bam1_t* record, int input)
{
    bam1_t* b = record;
    for (RawReadFilter* f : rawFilters) {
        b = f->filter(b, input);
        if (b == nullptr) return;
    }
    const ReadGroupInfo* rg = header->findReadGroup(b, input);
    bool needIndelQuals = false;
    for (ReadFilter* f : filters)
        if (f->needsIndelQuals(rg)) {
            needIndelQuals = true;
            break;
        }
    // A neighbour's read becomes a KeyRead; with filters it is built in full
    // apart from the arena first, so that no slab holds a block for it.
    // Reads past the range become keys only when no filter can move a start:
    // a later range that owns them reads them again from the first of them.
    const int64_t rawStart = b->core.pos;
    const bool keyOnly =
        keysOutside && contigIndex >= 0 && outsideOwned(rawStart) && (uint64_t(rawStart) < countFrom || keepsStarts());
    if (keyOnly && filters.empty()) {
        Read view;
        view.readGroup = rg;
        view.setFromBam(b);
        view.inputIndex = input;
        placeRead(view, b, input);
        ++readsMade;
        insertRead(KeyRead::make(*arena, view), true);
        return;
    }
    Read* read = nullptr;
    if (keyOnly) {
        read = new BAMRead(b, rg, needIndelQuals);
    } else {
        BAMRead* made = BAMRead::make(*arena, b, rg, needIndelQuals, basesRoom);
        made->sourceBegin = states[input]->currentBegin;
        made->sourceEnd = states[input]->currentEnd;
        read = made;
    }
    read->inputIndex = input;
    try {
        placeRead(*read, b, input);
    } catch (...) {
        delete read;
        throw;
    }
    ++readsMade;
    const int32_t start = b->core.pos;
    ReadFilter::setCountsRead(start < 0 || (uint32_t(start) >= countFrom && uint32_t(start) < countTo));
    for (ReadFilter* f : filters) {
        Read* r = f->filter(read);
        if (r == nullptr) {
            ReadFilter::setCountsRead(true);
            delete read;
            return;
        }
        if (r != read) {
            r->inputIndex = read->inputIndex;
            delete read;
            read = r;
        }
    }
    ReadFilter::setCountsRead(true);
    // (Filters can move starts: only a read that still starts before the
    // range is kept for its keys.)
    if (keyOnly && read->pos >= 0 && uint64_t(read->pos) < countFrom) {
        Read* key = nullptr;
        try {
            key = KeyRead::make(*arena, *read);
        } catch (...) {
            delete read;
            throw;
        }
        delete read;
        insertRead(key, true);
        return;
    }
    insertRead(read, false);
}

void ReadCache::placeRead(Read& read, const bam1_t* b, int input)
{
    if (contigIndex < 0) return;
    const int32_t mtid = b->core.mtid;
    if (mtid == b->core.tid) {
        read.mtid = contigIndex;
    } else if (mtid < 0) {
        read.mtid = -1;
    } else {
        const std::vector<const char*>& names = header->inputContigNames[input];
        int32_t merged = -1;
        if (size_t(mtid) < names.size() && names[mtid] != nullptr) {
            auto it = header->contigIndex.find(names[mtid]);
            if (it != header->contigIndex.end()) merged = it->second;
        }
        if (merged < 0) {
            const char* path = inputs()[input]->path.c_str();
            const char* rname = bam1_qname(b);
            const char* ctg = header->contigs[contigIndex].name;
            throw RuntimeError(format_error("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s",
                                            rname, ctg, b->core.pos + 1, mtid, path));
        }
        read.mtid = merged;
    }
    read.tid = contigIndex;
}

void ReadCache::insertRead(Read* read, bool key)
{
    // Remembered so that a later piece that owns the read builds it again
    // in full (setCountRange).
    if (key && read->pos >= 0 && uint64_t(read->pos) >= countTo)
        keyAheadFrom = std::min<uint64_t>(keyAheadFrom, uint64_t(read->pos));
    // A transform may move a read's start (primer trimming clips its first
    // bases): the window stays in position order so that fetches and the
    // reads written from them stay sorted.  Records arrive in position order,
    // so only a read that moved forward has to be passed over.
    auto at = reads.end();
    while (at != reads.begin() && int64_t((*std::prev(at))->pos) > int64_t(read->pos)) --at;
    reads.insert(at, read);
}

void ReadCache::setCountRange(Locus from, Locus to)
{
    countFrom = from;
    countTo = to;
    if (keyAheadFrom >= uint64_t(to) || contigIndex < 0) return;
    // Reads kept for their keys past the previous piece may start in this
    // one, which writes them: every read from the first of them on is read
    // again (the inputs seek, since the window no longer ends where they
    // stopped).
    const uint64_t x = std::max<uint64_t>(from, keyAheadFrom);
    keyAheadFrom = UINT64_MAX;
    if (x >= windowEnd) return;
    while (!reads.empty() && reads.back()->pos >= 0 && uint64_t(reads.back()->pos) >= x) {
        delete reads.back();
        reads.pop_back();
    }
    windowEnd = Locus(x);
    if (windowBegin > windowEnd) windowBegin = windowEnd;
}

int ReadCache::fetch(Locus beg, Locus end, int excludeMask, std::list<Read*>& out)
{
    return fetchInto(beg, end, excludeMask, out);
}

int ReadCache::fetch(Locus beg, Locus end, int excludeMask, std::vector<Read*>& out)
{
    return fetchInto(beg, end, excludeMask, out);
}

template <class Out>
int ReadCache::fetchInto(Locus beg, Locus end, int excludeMask, Out& out)
{
    if (windowBegin >= end || beg >= windowEnd) return 0;
    const std::vector<BAMHandle*>& in = inputs();
    // What ends before the window goes first (the window's moves purge it
    // already): such reads start before it, and the fetch ends after it.
    purge();
    for (Read* r : reads) {
        const int64_t pos = r->pos;
        const int64_t spanEnd = int64_t(r->end) == pos ? pos + 1 : int64_t(r->end);
        if (pos >= int64_t(end)) break;
        if (spanEnd > int64_t(beg) && (r->selectKey() & uint32_t(excludeMask)) == 0) {
            out.push_back(r);
            if (size_t(r->inputIndex) < in.size()) in[r->inputIndex]->stats.fetched++;
        }
    }
    return int(out.size());
}

int ReadCache::fetchAll(int excludeMask, std::list<Read*>& out)
{
    const std::vector<BAMHandle*>& in = inputs();
    for (Read* r : reads) {
        if ((r->selectKey() & uint32_t(excludeMask)) != 0) continue;
        out.push_back(r);
        if (size_t(r->inputIndex) < in.size()) in[r->inputIndex]->stats.fetched++;
    }
    return int(out.size());
}

int ReadCache::fetchNoCoor(int n)
{
    reads.insert(reads.end(), held.begin(), held.end());
    held.clear();
    streamPending = false;
    for (Read* r : reads) delete r;
    reads.clear();
    // Unplaced reads belong to no contig: their indexes stay as recorded.
    contigIndex = -1;
    windowBegin = windowEnd = 0;
    for (auto& s : states) s->seek(-1, 0, 0, 0);
    if (n < 1) return 0;
    return int(drain(n, false, 0, std::vector<char>(states.size(), 1)));
}

int64_t ReadCache::countReads()
{
    int64_t total = 0;
    for (BAMHandle* h : header->inputs) total += h->countReads();
    return total;
}
