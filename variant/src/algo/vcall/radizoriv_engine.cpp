// The Radizoriv engine: the step flow, the given alleles, the pileup
// likelihoods of SNPs and their genotyping.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/vcall/radizoriv.h"
#include "base/error.h"
#include "base/nucleotide.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

// Runs one step of the Radizoriv caller over [from, to). When a given VCF is open, the step first
// narrows to the given alleles. The step then fetches reference bases (200 extra on each side when
// indels are called), dbSNP events and the reads of output samples. It piles those reads into
// per-sample genotype likelihood rows and per-position depth and deletion counts. Each position is
// then called as a SNP from its rows, and as an indel where candidates exist. Rows and counts
// share one aligned buffer that resetPileup must size and clear before any addition.
const char kACGT[] = "ACGT";

// Clearing bit 0x20 folds lower case onto upper case, so both 'N' and 'n' match.
bool isNRef(char b) { return (b & ~0x20) == 'N'; }

} // namespace

// Copies param, including the table and indel-model pointers, and gives each output sample a
// genotype slot with the run's ploidy.
Radizoriv::Engine::Engine(const AlgoContext& c, Radizoriv* a) : VariantCallAlgo::Engine(c, a), RadizorivParam(a->param)
{
    nSamples = (int)sampleNames->size();
    samples.resize((size_t)nSamples);
    for (GenotypeLikelihoods& g : samples) g.ploidy = ploidy;
}

// free matches the posix_memalign of resetPileup.
Radizoriv::Engine::~Engine() { free(buffer); }

// Layout: for each sample, capacity rows of rowLength doubles, then capacity PileupCount entries.
// The buffer is reallocated only when n exceeds capacity; smaller steps reuse it and clear just
// their first n rows per sample and n counts.
void Radizoriv::Engine::resetPileup(int n)
{
    const size_t r = (size_t)table->rowLength, s = (size_t)nSamples;
    if (n > capacity || buffer == nullptr) {
        free(buffer);
        buffer = nullptr;
        capacity = n;
        void* mem = nullptr;
        // Per position: r·s doubles plus 8 bytes for one PileupCount of two int32. For example,
        // r=10, s=2, n=1000 gives (160+8)·1000 = 168000 bytes. max(n,1) keeps the size above zero.
        if (posix_memalign(&mem, 16, (r * s * 8 + 8) * (size_t)std::max(n, 1)) != 0) throw std::bad_alloc();
        buffer = static_cast<double*>(mem);
        rows = buffer;
        // Counts start after s·capacity rows, using capacity rather than n, so row() and counts
        // stay consistent when later steps are smaller.
        counts = reinterpret_cast<PileupCount*>(buffer + s * (size_t)capacity * r);
    }
    // Each sample's block starts at k·capacity·r, so each block is cleared separately; rows past n
    // keep old values that the step never reads.
    for (size_t k = 0; k < s; ++k) memset(rows + k * (size_t)capacity * r, 0, (size_t)n * r * sizeof(double));
    memset(counts, 0, (size_t)n * sizeof(PileupCount));
}

// ---------------------------------------------------------------------------
// The step.

Locus Radizoriv::Engine::exec(Locus from, Locus to)
{
    // loadGivenAlleles narrows from and to the positions that hold given records; when it finds
    // none, the step ends here.
    if (given != nullptr && !loadGivenAlleles(from, to)) return to;
    if (to <= from) return to;
    // Must run before any likelihood or count is added for this step.
    resetPileup((int)(to - from));
    {
        static Timer* timer = Timer::get("fetch_ref");
        Timer::Stage stage(timer);
        // With indels on, the window reaches 200 bases beyond each end for haplotypes of the
        // reference window, clamped at 0. For example, from=100, to=600 gives rs=0, re=800.
        const Locus rs = (RadizorivParam::varType & 2) != 0 ? (from < 200 ? 0 : from - 200) : from;
        const Locus re = (RadizorivParam::varType & 2) != 0 ? to + 200 : to;
        refBases.resize(re - rs);
        const int n = ctx->reference->fetch(ctx->piece.contig, rs, re, refBases.data());
        // fetch may return fewer bases near the contig end; cutting to at refEnd keeps every refAt
        // of the step inside refBases.
        if (n < 1) return to;
        refBases.resize((size_t)n);
        refStart = (int)rs;
        refEnd = (int)rs + n;
        to = std::min<Locus>(to, (Locus)refEnd);
        if (to <= from) return to;
    }
    // Cleared every step so that no events of an earlier step remain when no dbSNP file is open.
    dbsnpEvents.clear();
    if (dbsnp != nullptr) {
        static Timer* timer = Timer::get("fetch_db");
        Timer::Stage stage(timer);
        dbsnp->advance(from, to);
        dbsnp->fetch(from, to, dbsnpEvents);
    }
    std::list<Read*> reads;
    {
        static Timer* timer = Timer::get("fetch");
        Timer::Stage stage(timer);
        ctx->readCache->fetch(from, to, readFlagMask, reads);
    }
    // Drops reads without a read group, or whose sample index is out of range or maps to a
    // negative entry, so every remaining read belongs to an output sample.
    for (auto it = reads.begin(); it != reads.end();) {
        const Read* r = *it;
        const int id = r->readGroup != nullptr ? r->readGroup->sampleIdx : -1;
        if (id < 0 || id >= (int)sampleIndex->size() || (*sampleIndex)[(size_t)id] < 0)
            it = reads.erase(it);
        else
            ++it;
    }
    // Without reads, only emit-all mode still has records to write, as no-data records.
    if (reads.empty() && emitMode != EMIT_ALL) return to;
    // Cigar-based discovery runs only without given alleles; in given mode loadGivenAlleles has
    // already filled indelCandidates.
    if ((RadizorivParam::varType & 2) != 0 && given == nullptr) {
        static Timer* timer = Timer::get("calc_indel");
        Timer::Stage stage(timer);
        findIndelCandidates(reads, from, to);
    }
    // SNP rows are skipped in given mode when no given SNP lies in the step.
    if ((RadizorivParam::varType & 1) != 0 && (given == nullptr || !givenSnps.empty())) {
        // For diploid samples, overlapping mates are moved from single into pairs as adjacent
        // entries, so each overlapped base gets one joint pair term; other ploidies score every
        // read alone.
        if (ploidy == 2) {
            std::list<Read*> single(reads), pairs;
            {
                static Timer* timer = Timer::get("find_overlaps");
                Timer::Stage stage(timer);
                extractOverlappingMates(single, pairs);
            }
            static Timer* timer = Timer::get("calc_snp");
            Timer::Stage stage(timer);
            addReadLikelihoods(single, from, to);
            addMatePairLikelihoods(pairs, from, to);
        } else {
            static Timer* timer = Timer::get("calc_snp");
            Timer::Stage stage(timer);
            addReadLikelihoods(reads, from, to);
        }
    }
    static Timer* timer = Timer::get("variant");
    Timer::Stage stage(timer);
    for (Locus i = from; i < to; ++i) {
        if (given != nullptr) {
            // A given record without a usable alternative blocks both the SNP and the indel call
            // at that position; emit-all writes it as a no-data record.
            if (givenNoVariant.count(i) != 0) {
                if (emitMode == EMIT_ALL) writeNoDataRecord(i, {});
                continue;
            }
        }
        // Reference letters other than A, C, G and T (N and the IUPAC
        // ambiguity codes) have no genotype row: no SNP call there.
        if ((RadizorivParam::varType & 1) != 0 && kBaseCode[(uint8_t)toupper((unsigned char)refAt(i))] < 4) {
            const PileupCount& pc = counts[i - from];
            const int d = pc.depth, x = pc.deletions;
            // Needs at least one covering base and deletions at most 5% of depth plus deletions.
            // For example, d=19, x=1 gives 0.05·20 = 1 ≥ 1, which passes; d=18, x=1 gives 0.95 <
            // 1, which fails.
            const bool enough = d >= 1 && 0.05 * (d + x) >= x;
            if (given == nullptr) {
                // In emit-all mode, positions without enough coverage are still passed to callSnp,
                // which writes a no-data record when no sample has any likelihood.
                if (emitMode == EMIT_ALL || enough) callSnp(i, from, reads);
            } else {
                auto g = givenSnps.find(i);
                if (g != givenSnps.end()) {
                    if (enough) {
                        callSnp(i, from, reads);
                    } else if (emitMode == EMIT_ALL) {
                        std::vector<Allele> alts;
                        for (const AllelePair& ap : g->second) alts.push_back(ap.alt);
                        writeNoDataRecord(i, alts);
                    }
                }
            }
        }
        // The indel call comes after the SNP call of the same position.
        if ((RadizorivParam::varType & 2) != 0 && indelCandidates.count(i) != 0) callIndel(i, from, to, reads);
    }
    return to;
}

void Radizoriv::Engine::writeNoDataRecord(Locus i, const std::vector<Allele>& alts)
{
    // With every sample's values cleared, annotate gets no genotype likelihoods; the reference is
    // the single base at i and the quality is NAN.
    for (GenotypeLikelihoods& g : samples) g.values.clear();
    const Allele ref(&refBases[(size_t)(i - (Locus)refStart)], 1);
    annotate(i, ref, alts, samples, nullptr, NAN, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Given alleles.

bool Radizoriv::Engine::loadGivenAlleles(Locus& from, Locus& to)
{
    // All three maps hold one step only and are rebuilt from the VCF each time.
    givenSnps.clear();
    givenNoVariant.clear();
    indelCandidates.clear();
    std::vector<VCFCache::Event*> events;
    given->advance(from, to);
    given->fetch(from, to, events);
    // lo and hi start inverted and close in on every kept position, so a non-empty result spans
    // [first, last + 1).
    Locus lo = to, hi = from;
    std::vector<Allele> alts;
    for (VCFCache::Event* ev : events) {
        Locus p = (Locus)ev->pos;
        if (ev->pos < 0 || p < from || p >= to) continue;
        const char* filter = ev->filter();
        // Only records with filter '.' or PASS are used.
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
        // Const is cast away because the ref and alt text are upper-cased in place below, and the
        // alleles point into that text.
        char* refText = const_cast<char*>(ev->ref());
        Allele ref(refText, (int32_t)strlen(refText));
        alts.clear();
        char* altText = const_cast<char*>(ev->alt());
        if (strcmp(altText, ".") != 0) {
            // Splits the ALT column at commas into alleles that point into the record text. An
            // angle-bracket allele longer than two characters becomes the one-character allele
            // from findSpecialAllele, which the filter below keeps only if that character is a
            // base letter.
            for (char* s = altText;;) {
                char* e = strchr(s, ',');
                const int len = e != nullptr ? (int)(e - s) : (int)strlen(s);
                if (len > 2 && s[0] == '<' && s[len - 1] == '>')
                    alts.emplace_back(findSpecialAllele(s, len), 1);
                else
                    alts.emplace_back(s, len);
                if (e == nullptr) break;
                s = e + 1;
            }
        }
        // Usable alternatives: bases only.
        alts.erase(std::remove_if(alts.begin(), alts.end(),
                                  [](const Allele& a) {
                                      // Drops empty alleles, those whose first character is below
                                      // a space, '*', and any allele with a letter other than A,
                                      // C, G, T or N.
                                      if (a.length == 0 || (uint8_t)a.bases[0] < 32) return true;
                                      if (a.length == 1 && a.bases[0] == '*') return true;
                                      for (int k = 0; k < a.length; ++k)
                                          if (strchr("ACGTNacgtn", a.bases[k]) == nullptr) return true;
                                      return false;
                                  }),
                   alts.end());
        // A record with no usable alternative falls through to the no-variant marking below.
        bool usable = ref.length > 0 && !alts.empty();
        if (usable) {
            for (int k = 0; k < ref.length; ++k) refText[k] = (char)toupper((unsigned char)refText[k]);
            for (Allele& a : alts)
                for (int k = 0; k < a.length; ++k)
                    const_cast<char*>(a.bases)[k] = (char)toupper((unsigned char)a.bases[k]);
            // Trim the bases all alleles share, at the end, then at the start.
            int minLen = ref.length;
            for (const Allele& a : alts) minLen = std::min(minLen, a.length);
            // Each trim leaves at least one base in every allele. For example, REF ACT with ALT AT
            // shares the final T: k=1 gives REF AC and ALT A, and minLen drops to 1, so no start
            // trim follows.
            if (minLen > 1) {
                int k = 0;
                while (k < minLen - 1) {
                    const char b = ref.bases[ref.length - 1 - k];
                    bool same = true;
                    for (const Allele& a : alts) same = same && a.bases[a.length - 1 - k] == b;
                    if (!same) break;
                    ++k;
                }
                ref.length -= k;
                for (Allele& a : alts) a.length -= k;
                minLen -= k;
            }
            // Trimming at the start moves the position. For example, REF GCA with ALT GTA first
            // loses the shared A at the end (GC, GT), then the shared G at the start (C, T), so p
            // advances by 1 to a SNP.
            if (minLen > 1) {
                int k = 0;
                while (k < minLen - 1) {
                    const char b = ref.bases[k];
                    bool same = true;
                    for (const Allele& a : alts) same = same && a.bases[k] == b;
                    if (!same) break;
                    ++k;
                }
                ref.bases += k;
                ref.length -= k;
                for (Allele& a : alts) {
                    a.bases += k;
                    a.length -= k;
                }
                p += (Locus)k;
            }
            // A record trimmed past the step belongs to no position of it.
            if (p >= to) continue;
            const int type = getVariantType(ref, alts);
            if (type == VT_SNP) {
                if ((RadizorivParam::varType & 1) != 0) {
                    // Only the first record with SNP alleles at a position fills the slot; later
                    // ones still widen the step but add no alleles. SNP records are ignored
                    // entirely when SNPs are not called.
                    std::vector<AllelePair>& slot = givenSnps[p];
                    if (slot.empty())
                        for (const Allele& a : alts) slot.push_back(AllelePair{ref, a, false});
                    lo = std::min(lo, p);
                    hi = std::max(hi, p + 1);
                }
                continue;
            }
            if ((type & VT_INDEL) != 0) {
                if ((RadizorivParam::varType & 2) != 0) {
                    // Indel alleles from all records at a position accumulate, still padded
                    // (fromReads false).
                    std::vector<AllelePair>& slot = indelCandidates[p];
                    for (const Allele& a : alts) slot.push_back(AllelePair{ref, a, false});
                    lo = std::min(lo, p);
                    hi = std::max(hi, p + 1);
                }
                continue;
            }
            if (type != 0) continue; // multi-base substitutions and break-ends are not called
        }
        // Unusable and type-0 records mark the position as no-variant only if no entry of any kind
        // exists there yet. exec checks givenNoVariant first, so once a position is marked here,
        // later records at that position are not called.
        if (givenNoVariant.count(p) == 0 && givenSnps.count(p) == 0 && indelCandidates.count(p) == 0) {
            givenNoVariant[p].push_back(AllelePair{ref, Allele(), false});
            lo = std::min(lo, p);
            hi = std::max(hi, p + 1);
        }
    }
    from = lo;
    to = hi;
    // True when any map has an entry; from and to then span the kept positions.
    return !givenSnps.empty() || !indelCandidates.empty() || !givenNoVariant.empty();
}

// ---------------------------------------------------------------------------
// Pileup likelihoods.

namespace {

// A count of 10 is the diploid row over four bases; the fixed-length branch does the same addition
// as the general loop.
inline void addRow(double* dst, const double* src, int n)
{
    if (n == 10) {
        for (int k = 0; k < 10; ++k) dst[k] += src[k];
    } else {
        for (int k = 0; k < n; ++k) dst[k] += src[k];
    }
}

} // namespace

// Adds one aligned run of a read to the sample's rows, with reference position i at query offset
// soff + (i - sloc). Positions with an N reference are skipped entirely. All other positions count
// toward depth even when the base is not A/C/G/T or its quality is below the minimum, so depth
// counts covering bases rather than scored ones. The quality used is the lower of mapping and base
// quality; for example, mapq 20 with base quality 35 scores as 20.
void Radizoriv::Engine::addSegment(const Read& r, int sample, const char* bases, const char* quals, int32_t sloc,
                                   int32_t eloc, int32_t soff, Locus from)
{
    const int n = table->rowLength;
    const int minQ = minBaseQual;
    const uint8_t mapq = r.mapq;
    for (int32_t i = sloc; i < eloc; ++i) {
        if (isNRef(refAt((Locus)i))) continue;
        const int off = soff + (i - sloc);
        const int b = kBaseCode[(uint8_t)bases[off]];
        const int q = std::min<int>(mapq, (uint8_t)quals[off]);
        if (b <= 3 && q >= minQ) addRow(row(sample, (Locus)i, from), table->single(q, b), n);
        ++counts[(Locus)i - from].depth;
    }
}

void Radizoriv::Engine::addReadLikelihoods(const std::list<Read*>& reads, Locus from, Locus to)
{
    for (const Read* r : reads) {
        const int k = r->readGroup != nullptr ? (*sampleIndex)[(size_t)r->readGroup->sampleIdx] : -1;
        if (k < 0) continue;
        Locus b, e;
        // readWindow gives the part [b, e) of the read to pile up in this step; an empty window
        // adds nothing.
        readWindow(*r, from, to, b, e);
        if (b >= e) continue;
        const char* bases = r->bases();
        const char* quals = r->quals();
        Read::SegmentIter it;
        r->initSegmentIter(it, b, e, SegMatch | SegDeletion);
        while (r->nextSegment(it)) {
            if (it.type == SegDeletion) {
                // Deletions only raise the deletion count that the enough test in exec compares
                // against depth; N reference positions are not counted, as in addSegment.
                for (int32_t p = it.sloc; p < it.eloc; ++p)
                    if (!isNRef(refAt((Locus)p))) ++counts[(Locus)p - from].deletions;
            } else if (it.sloc < it.eloc) {
                addSegment(*r, k, bases, quals, it.sloc, it.eloc, it.soff, from);
            }
        }
    }
}

// Mates arrive as consecutive entries, and the first mate's read group picks the sample. For each
// position of the span covered by either mate, off[m] holds mate m's query offset, or -1 where it
// has no aligned base.
void Radizoriv::Engine::addMatePairLikelihoods(const std::list<Read*>& pairs, Locus from, Locus to)
{
    const int n = table->rowLength;
    const int minQ = minBaseQual;
    std::vector<int32_t> off[2];
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* rd[2];
        rd[0] = *it++;
        // An odd final entry has no mate and is not scored.
        if (it == pairs.end()) break;
        rd[1] = *it++;
        const int k = rd[0]->readGroup != nullptr ? (*sampleIndex)[(size_t)rd[0]->readGroup->sampleIdx] : -1;
        // Both mates have already been taken, so skipping here keeps the pairing for the entries
        // that follow.
        if (k < 0) continue;
        // Query offsets of each read's aligned bases over the pair's span;
        // deletions counted on the way.
        Locus b[2], e[2];
        readWindow(*rd[0], from, to, b[0], e[0]);
        readWindow(*rd[1], from, to, b[1], e[1]);
        const Locus lo = std::min(b[0], b[1]), hi = std::max(e[0], e[1]);
        if (lo >= hi) continue;
        for (int m = 0; m < 2; ++m) {
            // Resets every offset to -1 for each pair, so a mate with an empty window leaves its
            // whole span at -1.
            off[m].assign(hi - lo, -1);
            if (b[m] >= e[m]) continue;
            Read::SegmentIter s;
            rd[m]->initSegmentIter(s, b[m], e[m], SegMatch | SegDeletion);
            while (rd[m]->nextSegment(s)) {
                if (s.type == SegDeletion) {
                    for (int32_t p = s.sloc; p < s.eloc; ++p)
                        if (!isNRef(refAt((Locus)p))) ++counts[(Locus)p - from].deletions;
                } else {
                    for (int32_t p = s.sloc; p < s.eloc; ++p) off[m][(size_t)((Locus)p - lo)] = s.soff + (p - s.sloc);
                }
            }
        }
        const char* bases[2] = {rd[0]->bases(), rd[1]->bases()};
        const char* quals[2] = {rd[0]->quals(), rd[1]->quals()};
        for (Locus p = lo; p < hi; ++p) {
            const int32_t o0 = off[0][p - lo], o1 = off[1][p - lo];
            // Neither mate has an aligned base here, for example inside a deletion or in the gap
            // between non-overlapping mates.
            if (o0 < 0 && o1 < 0) continue;
            if (isNRef(refAt(p))) continue;
            double* dst = row(k, p, from);
            PileupCount& pc = counts[p - from];
            if (o0 >= 0 && o1 >= 0) {
                const int b0 = kBaseCode[(uint8_t)bases[0][o0]], b1 = kBaseCode[(uint8_t)bases[1][o1]];
                const int q0 = std::min<int>(rd[0]->mapq, (uint8_t)quals[0][o0]);
                const int q1 = std::min<int>(rd[1]->mapq, (uint8_t)quals[1][o1]);
                if (b0 <= 3 && b1 <= 3) {
                    // Both bases are known, so one joint pair row is added; a mate below the
                    // minimum quality is passed as quality 0 instead of being dropped.
                    addRow(dst, table->pair(q0 < minQ ? 0 : q0, q1 < minQ ? 0 : q1, b0, b1), n);
                } else if (b0 <= 3) {
                    if (q0 >= minQ) addRow(dst, table->single(q0, b0), n);
                } else if (b1 <= 3) {
                    if (q1 >= minQ) addRow(dst, table->single(q1, b1), n);
                }
                // Both bases count toward depth even when one is not A/C/G/T or is below quality,
                // matching addSegment.
                pc.depth += 2;
            } else {
                const int m = o0 >= 0 ? 0 : 1;
                const int32_t o = m == 0 ? o0 : o1;
                const int bb = kBaseCode[(uint8_t)bases[m][o]];
                const int q = std::min<int>(rd[m]->mapq, (uint8_t)quals[m][o]);
                if (bb <= 3 && q >= minQ) addRow(dst, table->single(q, bb), n);
                ++pc.depth;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// SNP genotyping.

void Radizoriv::Engine::callSnp(Locus i, Locus from, const std::list<Read*>& reads)
{
    siteAlleles.clear();
    // P is the reference base code (0..3 for A, C, G, T); other letters end the call.
    const int P = kBaseCode[(uint8_t)toupper((unsigned char)refAt(i))];
    if (P > 3) return; // no genotype row for this reference letter
    const int n = table->rowLength;
    const bool givenMode = given != nullptr;
    // Keeps siteAlleles unique, in order of first appearance; each allele points into kACGT, so it
    // outlives the call.
    auto addBase = [&](int code) {
        for (const Allele& a : siteAlleles)
            if (a.bases[0] == kACGT[code]) return;
        siteAlleles.emplace_back(&kACGT[code], 1);
    };
    bool any = false;
    std::vector<Allele> givenAlts;
    if (givenMode) {
        auto g = givenSnps.find(i);
        if (g != givenSnps.end())
            for (const AllelePair& ap : g->second) {
                givenAlts.push_back(ap.alt);
                // An alternative without a base code (N) has no pileup
                // entry: it is left out of the genotyping.
                const int code = kBaseCode[(uint8_t)ap.alt.bases[0]];
                if (code <= 3 && code != P) addBase(code);
            }
        for (int k = 0; k < nSamples; ++k) {
            std::vector<double>& v = samples[(size_t)k].values;
            v.clear();
            const double* r = row(k, i, from);
            bool nonZero = false;
            for (int g = 0; g < n; ++g) nonZero = nonZero || r[g] != 0;
            if (nonZero) {
                // In given mode the shift S is 0 here; values are instead normalised to their own
                // maximum after reordering.
                v.push_back(0);
                any = true;
            }
        }
    } else {
        for (int k = 0; k < nSamples; ++k) {
            std::vector<double>& v = samples[(size_t)k].values;
            v.clear();
            const double* r = row(k, i, from);
            bool nonZero = false;
            for (int g = 0; g < n; ++g) nonZero = nonZero || r[g] != 0;
            if (!nonZero) continue;
            any = true;
            if (ploidy == 2) {
                // Starts from the homozygous reference genotype, (P, P) at P(P+1)/2 + P (for
                // example, G gives 5). The strict > keeps the reference on ties.
                int best = P * (P + 1) / 2 + P;
                for (int g = 0; g < 10; ++g)
                    if (r[g] > r[best]) best = g;
                v.push_back(r[best]);
                const std::array<int, 4>& c = table->genotypeCounts[(size_t)best];
                int x = -1, y = -1;
                for (int b = 0; b < 4; ++b)
                    for (int m = 0; m < c[(size_t)b]; ++m) (x < 0 ? x : y) = b;
                if (x != P) addBase(x);
                if (y != P && y != x) addBase(y);
            } else if (ploidy == 1) {
                // Haploid rows are indexed directly by base code.
                int best = P;
                for (int b = 0; b < 4; ++b)
                    if (r[b] > r[best]) best = b;
                v.push_back(r[best]);
                if (best != P) addBase(best);
            } else {
                // Other ploidies search every genotype; every non-reference base with a copy in
                // the best one becomes a site allele.
                int best = 0;
                double bv = -INFINITY;
                for (int g = 0; g < table->genotypes; ++g)
                    if (r[g] > bv) {
                        bv = r[g];
                        best = g;
                    }
                v.push_back(bv);
                const std::array<int, 4>& c = table->genotypeCounts[(size_t)best];
                for (int b = 0; b < 4; ++b)
                    if (b != P && c[(size_t)b] > 0) addBase(b);
            }
        }
    }
    // No sample had any likelihood at this position.
    if (!any) {
        if (emitMode == EMIT_ALL) writeNoDataRecord(i, givenAlts);
        return;
    }
    if (siteAlleles.empty()) {
        if (emitMode == EMIT_VARIANT) return;
        // With no alternative found, the first base other than the reference (C for an A
        // reference, otherwise A) becomes the only alternative, so a non-variant record can be
        // scored.
        siteAlleles.emplace_back(&kACGT[P == 0 ? 1 : 0], 1);
    }
    // The reference comes first, and at most three other bases follow, so codes[5] has room.
    const int nAlleles = (int)siteAlleles.size() + 1;
    int codes[5];
    codes[0] = P;
    for (int m = 1; m < nAlleles; ++m) codes[m] = kBaseCode[(uint8_t)siteAlleles[(size_t)m - 1].bases[0]];
    GenotypeIndex gi(ploidy, nAlleles);
    for (int k = 0; k < nSamples; ++k) {
        std::vector<double>& v = samples[(size_t)k].values;
        if (v.empty()) continue;
        const double S = v[0];
        v.clear();
        const double* r = row(k, i, from);
        // Lists genotypes in site-allele order, reading each from the row entry of its sorted base
        // pair. For example, reference G (2) with alternative A (0) gives GG, GA, AA from r[5],
        // r[3], r[0].
        if (ploidy == 2) {
            for (int b = 0; b < nAlleles; ++b)
                for (int a = 0; a <= b; ++a) {
                    const int x = std::min(codes[a], codes[b]), y = std::max(codes[a], codes[b]);
                    v.push_back(r[y * (y + 1) / 2 + x] - S);
                }
        } else if (ploidy == 1) {
            for (int m = 0; m < nAlleles; ++m) v.push_back(r[codes[m]] - S);
        } else {
            gi.reset();
            do {
                std::array<int, 4> c4 = {0, 0, 0, 0};
                // Adds each site allele's copy count onto its base code, then looks up that
                // four-base count in the table.
                for (int m = 0; m < nAlleles; ++m) c4[(size_t)codes[m]] += gi.counts[(size_t)m];
                v.push_back(r[table->genotypeIndex(c4)] - S);
            } while (gi.next());
        }
        double u = 0;
        if (givenMode) {
            u = -INFINITY;
            for (double x : v) u = std::max(u, x);
        }
        // After the shift (the maximum in given mode), values are rounded to one decimal. For
        // example, -1.234 becomes round(12.34) = 12, then -1.2.
        for (double& x : v) x = std::round((x - u) * -10.0) * -0.1;
    }
    double qual = NAN;
    const Allele ref(&refBases[(size_t)(i - (Locus)refStart)], 1);
    const int res = calcQual(ref, siteAlleles, samples, &qual, emitMode, callConf, emitConf,
                             genotypeModel == GENOTYPE_MULTINOMIAL, true);
    // A zero result from calcQual writes no record.
    if (res == 0) return;
    annotate(i, ref, siteAlleles, samples, &reads, qual, nullptr, nullptr);
}
