/*
 * Implements haplotype text output, event extraction against a reference haplotype, and the set
 * that owns distinct haplotypes. getEvents walks this haplotype's CIGAR with two cursors, one into
 * the reference bases and one into this haplotype's bases, and converts each event to contig
 * coordinates. printEvents is getEvents with no merging, followed by printing.
 * AssemblyResultSet::add deep-copies each new haplotype into malloc'ed bases marked ownsBases, so
 * the set's destructor and Haplotype's destructor together free exactly the copies it made.
 */
#include "algo/assembler/haplotype.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/assembler/invariant.h"
#include "base/nucleotide.h"

namespace {

// An empty span counts as all regular.
bool allRegular(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isRegularBase(p[i])) return false;
    return true;
}

} // namespace

Haplotype::~Haplotype()
{
    // Borrowed bases are never freed here.
    if (ownsBases) std::free(bases);
}

std::string Haplotype::toString(bool withScore) const
{
    char buf[1024];
    // The score is rounded to thousandths: for example, 0.1234 prints as 123*.001.
    const int milli = withScore ? int(std::lround(score * 1000)) : 0;
    // The %.*s precision prints exactly len bases without needing a terminator, and null bases
    // print as empty.
    std::snprintf(buf, sizeof buf, "bases=%.*s,len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", int(len),
                  bases ? bases : "", len, loc.toString().c_str(), isRef ? 't' : 'f', milli, cigar.toString().c_str());
    return buf;
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const
{
    const char* rb = ref.bases;
    const char* hb = bases;
    // The reference cursor starts at this haplotype's offset inside the reference: a reference at
    // 100 and this haplotype at 105 give refPos 5.
    int refPos = loc.start - ref.loc.start;
    int hapPos = 0;
    // lo and hi are offsets into the reference bases; adding ref.loc.start turns them into contig
    // coordinates.
    auto emit = [&](int type, int lo, int hi, int hp, int hl) {
        Event e;
        e.type = type;
        e.loc.start = ref.loc.start + lo;
        e.loc.stop = ref.loc.start + hi;
        e.loc.contigName = ref.loc.contigName;
        e.hap = this;
        e.hapPos = hp;
        e.hapLen = hl;
        events.push_back(e);
    };
    const size_t count = cigar.size();
    for (size_t iC = 0; iC < count; ++iC) {
        const uint8_t op = Cigar::getOp(cigar[iC]);
        const int n = int(Cigar::getLength(cigar[iC]));
        switch (op) {
        case CigarOperator::M:
        case CigarOperator::EQ:
        case CigarOperator::X: {
            // Only a difference between two bases that both pass isRegularBase counts as a
            // mismatch.
            auto mismatch = [&](int b) {
                const char r = rb[refPos + b], h = hb[hapPos + b];
                return r != h && isRegularBase(r) && isRegularBase(h);
            };
            if (mergeDistance <= 0) {
                for (int b = 0; b < n; ++b)
                    if (mismatch(b)) emit(Event::MISMATCH, refPos + b, refPos + b + 1, hapPos + b, 1);
            } else {
                // A run stays open until mergeDistance non-mismatching bases follow its last
                // mismatch. With mergeDistance 2, mismatches at 0 and 2 give one event covering 0
                // to 3 with hapLen 3. Mismatches at 0 and 3 give two events, because base 2 closes
                // the first run.
                int first = -1, last = -1;
                for (int b = 0; b < n; ++b) {
                    if (mismatch(b)) {
                        if (first < 0) first = b;
                        last = b;
                    } else if (first >= 0 && b - last == mergeDistance) {
                        emit(Event::MISMATCH, refPos + first, refPos + last + 1, hapPos + first, last - first + 1);
                        first = -1;
                    }
                }
                // Closes a run still open at the end of the element, so runs never span two CIGAR
                // elements.
                if (first >= 0)
                    emit(Event::MISMATCH, refPos + first, refPos + last + 1, hapPos + first, last - first + 1);
            }
            refPos += n;
            hapPos += n;
            break;
        }
        case CigarOperator::I:
            // Needs a regular reference base before the insertion, and skips a first or last CIGAR
            // element. The event covers that anchor reference base; on the haplotype side it
            // covers the anchor plus the n inserted bases. For example, inserting GT after A gives
            // hapLen 3, spanning AGT.
            if (iC != 0 && iC + 1 != count && refPos >= 1 && isRegularBase(rb[refPos - 1]) &&
                allRegular(hb + hapPos, size_t(n)))
                emit(Event::INSERTION, refPos - 1, refPos, hapPos - 1, n + 1);
            hapPos += n;
            break;
        // A deletion of n bases at refPos 10 spans reference offsets 9 to 13, which includes the
        // anchor, and covers one haplotype base, the anchor.
        case CigarOperator::D:
            // A deletion with no haplotype base before it has no anchor in
            // the haplotype: no event.
            if (refPos >= 1 && hapPos >= 1 && isRegularBase(rb[refPos - 1]) && allRegular(rb + refPos, size_t(n)))
                emit(Event::DELETION, refPos - 1, refPos + n, hapPos - 1, 1);
            refPos += n;
            break;
        case CigarOperator::S: {
            // A soft clip may only be the first or the last CIGAR element.
            RV_INVARIANT(iC == 0 || iC == cigar.size() - 1);
            // A leading clip is anchored on the reference base right after it. A trailing clip is
            // anchored on the last aligned base, one step back on both cursors. In both cases
            // hapLen is the clipped bases plus the anchor.
            const int delta = iC == 0 ? 0 : -1;
            RV_INVARIANT(refPos + delta >= 0);
            if (isRegularBase(rb[refPos + delta]) && allRegular(hb + hapPos, size_t(n)))
                emit(Event::SOFTCLIP, refPos + delta, refPos + delta + 1, hapPos + delta, n + 1);
            hapPos += n;
            break;
        }
        default:
            // Any other operator only moves the cursors, according to which sequences it consumes.
            if (Cigar::consumesReferenceBases(op)) refPos += n;
            if (Cigar::consumesReadBases(op)) hapPos += n;
            break;
        }
    }
}

void Haplotype::printEvents(FILE* out, const Haplotype& ref, bool withScore) const
{
    std::vector<Event> events;
    // With mergeDistance 0, each mismatching base is its own event.
    getEvents(ref, events, 0);
    std::fprintf(out, "%s,events=EventMap{", toString(withScore).c_str());
    // Each event prints its locus, then its hapLen haplotype bases starting at hapPos.
    for (const Event& e : events) std::fprintf(out, "%s/%.*s,", e.loc.toString().c_str(), e.hapLen, bases + e.hapPos);
    std::fprintf(out, "}");
}

bool AssemblyResultSet::Order::operator()(const Haplotype* a, const Haplotype* b) const
{
    if (a->len != b->len) return a->len < b->len;
    // Orders by length and then by bytes, so haplotypes with equal bases are equivalent in the set
    // whatever their locus, CIGAR or score. The same pointer compares equal without calling
    // memcmp.
    return a->bases != b->bases && std::memcmp(a->bases, b->bases, a->len) < 0;
}

AssemblyResultSet::~AssemblyResultSet()
{
    // Each copy owns its bases, so deleting it frees them too.
    for (Haplotype* h : haplotypes) delete h;
}

bool AssemblyResultSet::add(const Haplotype* h)
{
    RV_INVARIANT(h != nullptr);
    // The const_cast serves only the lookup; count does not modify the set or h.
    Haplotype* key = const_cast<Haplotype*>(h);
    if (members.count(key) != 0) return false;
    Haplotype* copy = new Haplotype();
    // The extra byte holds a terminator, so the copy's bases are also a C string.
    copy->bases = static_cast<char*>(std::malloc(h->len + 1));
    if (copy->bases == nullptr) {
        // Deletes the half-built copy before throwing; its bases are null, so nothing else is
        // freed.
        delete copy;
        throw std::bad_alloc();
    }
    // Skips memcpy for an empty haplotype, so its possibly null bases are never read.
    if (h->len) std::memcpy(copy->bases, h->bases, h->len);
    copy->bases[h->len] = '\0';
    copy->ownsBases = true;
    copy->len = h->len;
    copy->loc = h->loc;
    copy->isRef = h->isRef;
    copy->score = h->score;
    copy->cigar = h->cigar;
    members.insert(copy);
    haplotypes.push_back(copy);
    // The first reference haplotype added becomes ref, and later ones do not replace it.
    if (copy->isRef && ref == nullptr) ref = copy;
    return true;
}
