/*
 * Collects base-quality recalibration counts per read group. Each read group gets a table of three
 * event sections (mismatch, insertion, deletion), whose cells add observations and fixed-point
 * error weights by reported quality, by quality and sequence context, and by quality and cycle.
 * Groups are registered first through getRGId, which maps platform names to indexes and gives each
 * key a dense index. countReads then walks reads, trims clips and marks known sites, and hands
 * each read to countRead, which flags events, masks uncounted bases and adds them through
 * addObservations. Workers made by copyForWorker count on their own and are merged back cell by
 * cell; estimateEmpiricalQuality turns a cell's counts into a quality.
 */
#include "algo/qcal/align_qual_base.h"

#include <cassert>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/log_math.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Platform names and their indexes, walked in byte order of the names.
const std::map<std::string, int>& platformTable()
{
    // Several names share an index: SLX, SOLEXA and ILLUMINA all give 0, while 454 and LS454 both
    // give 5.
    static const std::map<std::string, int> table = {
        {"454", 5},        {"CAPILLARY", 8}, {"COMPLETE", 3}, {"DNBSEQ", 3}, {"HELICOS", 9}, {"ILLUMINA", 0},
        {"IONTORRENT", 6}, {"LS454", 5},     {"PACBIO", 2},   {"SLX", 0},    {"SOLEXA", 0},  {"SOLID", 1},
    };
    return table;
}

// A 0, C 1, G 2, T 3 (either case), '*' 0, anything else 4.
struct BaseIndexTable {
    uint8_t v[256];
    BaseIndexTable()
    {
        // Every byte starts at 4, so any character not set below counts as a non-ACGT base.
        std::memset(v, 4, sizeof v);
        v['A'] = v['a'] = v['*'] = 0;
        v['C'] = v['c'] = 1;
        v['G'] = v['g'] = 2;
        v['T'] = v['t'] = 3;
    }
};
const BaseIndexTable kBaseIndex;

} // namespace

// ---------------------------------------------------------------------------
// Cells and arguments

double QCalDataUnit::updateEmpiricalQuality(int maxQuality, double prior)
{
    // Errors are stored as fixed point with 2^24 units per error, so a stored 16777216 is one
    // error; the cell keeps the returned quality.
    empiricalQuality =
        AlignQualBase::estimateEmpiricalQuality(observations, maxQuality, prior, double(errors) / 16777216.0);
    return empiricalQuality;
}

bool QCalArguments::operator==(const QCalArguments& o) const
{
    // prior is compared by its bytes, so 0.0 and -0.0 differ while two NaNs with the same bits are
    // equal; every other field compares with ==.
    return maxQuality == o.maxQuality && binary_tag_name == o.binary_tag_name && covariate == o.covariate &&
           default_platform == o.default_platform && deletions_default_quality == o.deletions_default_quality &&
           force_platform == o.force_platform && indels_context_size == o.indels_context_size &&
           insertions_default_quality == o.insertions_default_quality && low_quality_tail == o.low_quality_tail &&
           maximum_cycle_value == o.maximum_cycle_value && mismatches_context_size == o.mismatches_context_size &&
           mismatches_default_quality == o.mismatches_default_quality && no_standard_covs == o.no_standard_covs &&
           quantizing_levels == o.quantizing_levels && std::memcmp(&prior, &o.prior, sizeof prior) == 0 &&
           run_without_dbsnp == o.run_without_dbsnp && min_qual == o.min_qual &&
           hasQuantizedTable == o.hasQuantizedTable && contextTailQuality == o.contextTailQuality;
}

// ---------------------------------------------------------------------------
// Platforms and read groups

int platformIndexOf(const char* pl)
{
    // A null name gives -1, the same result as a name that no table entry matches.
    if (pl == nullptr) return -1;
    std::string up = pl;
    for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing makes the match case blind, and entries are tried in byte order with the first
    // name found anywhere in the string winning: "Illumina HiSeq" gives 0, and "ls454" gives 5
    // through its "454" substring.
    for (const auto& kv : platformTable())
        if (up.find(kv.first) != std::string::npos) return kv.second;
    return -1;
}

std::string makeReadGroupKey(const char* id, const char* pu)
{
    // A PU takes precedence over the id. The prefixes keep an id and a PU with equal text apart:
    // id "A1" gives "RGA1" and PU "A1" gives "PUA1".
    if (pu != nullptr) return std::string("PU") + pu;
    return std::string("RG") + id;
}

int AlignQualBase::getPlatformIndex(const char* pl)
{
    if (pl == nullptr) return -1;
    int p = platformIndexOf(pl);
    // Index 1 (SOLID) is refused like an unknown name. Only accepted names enter platformCache,
    // keyed by the original string.
    if (p < 0 || p == 1) {
        std::fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", pl);
        return -1;
    }
    platformCache[pl] = p;
    return p;
}

int AlignQualBase::addReadGroupKey(const std::string& key, int platform)
{
    // A known key returns its existing index, and the platform passed now is ignored.
    auto it = readGroupIndex.find(key);
    if (it != readGroupIndex.end()) return it->second;
    // The index is the map's size before insertion, so indexes run 0, 1, 2 in first-seen order and
    // address readGroups and readGroupTables directly.
    const int index = int(readGroupIndex.size());
    readGroupIndex[key] = index;
    if (int(readGroups.size()) < index + 1) readGroups.resize(index + 1);
    readGroups[index].platform = platform;
    readGroups[index].key = key;
    // Table slots are only made room for here; they stay null until a read of the group is
    // counted.
    if (int(readGroupTables.size()) < index + 1) readGroupTables.resize(index + 1);
    return index;
}

int AlignQualBase::registerKey(const char* id, const char* pu, int platform)
{
    std::string key = makeReadGroupKey(id, pu);
    // Every call appends id, so ids sharing one PU collect under one key and one index, and a
    // repeated call lists the same id twice.
    readGroupNames[key].push_back(id);
    return addReadGroupKey(key, platform);
}

int AlignQualBase::findKey(const std::string& key) const
{
    auto it = readGroupIndex.find(key);
    return it == readGroupIndex.end() ? -1 : it->second;
}

void AlignQualBase::getRGId(const char* id, const char* pu, const char* pl)
{
    assert(id != nullptr && "RGName");
    // An unsupported platform still registers the group, with platform -1; countReads then skips
    // that group's reads.
    int p = getPlatformIndex(pl);
    // Platform 2 (PACBIO) groups are keyed by the bare id, with no prefix and no readGroupNames
    // entry; the const overload finds them through platformCache.
    if (p == 2)
        addReadGroupKey(id, 2);
    else
        registerKey(id, pu, p);
}

int AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) const
{
    assert(id != nullptr && "RGName");
    // Only a platform string that getPlatformIndex cached as 2 selects the bare-id key. An unknown
    // or uncached string falls back to the prefixed key, so a lookup finds a group only with the
    // pl and pu used to register it.
    if (pl != nullptr) {
        auto it = platformCache.find(pl);
        if (it != platformCache.end() && it->second == 2) return findKey(id);
    }
    // Gives -1 when the key was never registered.
    return findKey(makeReadGroupKey(id, pu));
}

// ---------------------------------------------------------------------------
// Model

AlignQualBase::AlignQualBase()
{
    // Arguments come first because initModel reads the context sizes and the maximum cycle from
    // args.
    setDefaultArguments();
    initModel();
}

AlignQualBase::~AlignQualBase() = default;

void AlignQualBase::setDefaultArguments() { args = QCalArguments(); }

int32_t AlignQualBase::contextValues(int e) const
{
    const int k = e == 0 ? args.mismatches_context_size : args.indels_context_size;
    // Gives 4^k base combinations plus one more value; for example, k 2 gives 17. Event 0 uses the
    // mismatch context size, and events 1 and 2 share the indel one.
    return (1 << (2 * k)) + 1;
}

void AlignQualBase::initModel()
{
    gapOpenProbability = 1e-4;
    gapExtensionProbability = 0.1;
    baqBandWidth = 7;
    baqMinQuality = 4;
    // Each quality holds a pair: x/3 at the even slot and 1 - x at the odd one. Qualities below
    // baqMinQuality are raised to it, so q 20 gives 0.00333 and 0.99, and q 2 is treated as 4.
    for (int q = 0; q <= kQualityCap; ++q) {
        const double x = std::pow(10.0, -std::max(q, int(baqMinQuality)) / 10.0);
        baqEmissionTable[2 * q] = 0.33333333333 * x;
        baqEmissionTable[2 * q + 1] = 1.0 - x;
    }
    qualityCells = kQualityCap + 1;
    mismatchContextCells = qualityCells * contextValues(0);
    indelContextCells = qualityCells * contextValues(1);
    minCountedQuality = 6;
    const int m = args.maximum_cycle_value;
    // Bumping the stored bound defeats the early return in setMaximumCycle. The cycle table and
    // the cell counts built on the context cells just computed are then redone even when the bound
    // is unchanged.
    args.maximum_cycle_value = m + 1; // force the rebuild
    setMaximumCycle(m);
}

void AlignQualBase::setMaximumCycle(int m)
{
    // The bound is checked before anything changes, so a refused value leaves the old layout in
    // place.
    if (m < 1 || m > 1000000)
        throw InvalidArgument(format_error("Invalid maximum cycle %d: must be between 1 and 1000000", m));
    // A repeated bound with an already built table changes nothing.
    if (m == args.maximum_cycle_value && !cycleKeyTable.empty()) return;
    args.maximum_cycle_value = m;
    minCycle = -m;
    maxCycle = m;
    // Builds four blocks of m keys, offset by m so none is negative; with m 3 they are 4 5 6, 6 5
    // 4, 2 1 0 and 0 1 2, and the key m itself is never produced.
    cycleKeyTable.assign(size_t(4) * m, 0);
    for (int j = 0; j < m; ++j) {
        cycleKeyTable[j] = (j + 1) - minCycle;
        cycleKeyTable[size_t(m) + j] = (m - j) - minCycle;
        cycleKeyTable[size_t(2) * m + j] = -(j + 1) - minCycle;
        cycleKeyTable[size_t(3) * m + j] = -(m - j) - minCycle;
    }
    cycleCells = qualityCells * cycleValues();
    // Each event section holds 95 leading cells, then quality-by-context cells, then
    // quality-by-cycle cells. Insertions and deletions share the indel context size, so their
    // sections have equal size.
    eventCells[0] = 95 + mismatchContextCells + cycleCells;
    eventCells[1] = eventCells[2] = 95 + indelContextCells + cycleCells;
    // readGroupCells is the size of one group's table, and it is the count that mergePartial adds
    // cell by cell.
    readGroupCells = eventCells[0] + eventCells[1] + eventCells[2];
}

std::unique_ptr<AlignQualBase> AlignQualBase::copyForWorker() const
{
    // The worker is built with default arguments; of args, only the maximum cycle is copied in.
    auto w = std::make_unique<AlignQualBase>();
    // Slots cover every registered key even where this object has not grown its tables yet. All
    // slots start null, so the worker counts from zero.
    w->readGroupTables.resize(readGroupIndex.size() > readGroupTables.size() ? readGroupIndex.size()
                                                                             : readGroupTables.size());
    w->setMaximumCycle(args.maximum_cycle_value);
    // The index map and platformCache stay behind; the worker gets only the groups, by index, and
    // their names.
    w->readGroups = readGroups;
    w->readGroupNames = readGroupNames;
    return w;
}

void AlignQualBase::mergeWorker(AlignQualBase& worker)
{
    // A worker with no slots has nothing to add.
    if (worker.readGroupTables.empty()) return;
    mergePartial(worker.readGroupTables);
}

void AlignQualBase::mergePartial(std::vector<std::unique_ptr<QCalDataUnit[]>>& tables)
{
    // Slots beyond either side's size are ignored.
    const size_t n = std::min(tables.size(), readGroupTables.size());
    for (size_t i = 0; i < n; ++i) {
        if (!tables[i]) continue;
        if (!readGroupTables[i]) {
            // An empty slot takes over the worker's table without copying it.
            readGroupTables[i] = std::move(tables[i]);
        } else {
            QCalDataUnit* dst = readGroupTables[i].get();
            const QCalDataUnit* src = tables[i].get();
            // Only observations and errors are added; empiricalQuality is left as it was.
            for (int32_t c = 0; c < readGroupCells; ++c) {
                dst[c].observations += src[c].observations;
                dst[c].errors += src[c].errors;
            }
            // The worker's table is freed once added, so merging the same worker again adds
            // nothing.
            tables[i].reset();
        }
    }
}

double AlignQualBase::estimateEmpiricalQuality(uint64_t observations, int maxQuality, double prior, double errors)
{
    // Adds one pseudo error in two pseudo observations: 998 observations with 9.0 errors give n
    // 1000 and k 10.
    double n = double(observations) + 2.0;
    double k = double(int64_t(errors + 0.5) + 1);
    // Counts beyond the int range are scaled down with the error rate kept, because the binomial
    // coefficient takes ints.
    if (n > 2147483646.0) {
        k = double(int64_t(k * (2147483646.0 / n) + 0.5));
        n = 2147483646.0;
    }
    const int ni = int(n), ki = int(std::min(k, n));
    const double h = log10BinomialCoefficient<double>(ni, ki);
    double best = -DBL_MAX;
    int bestQ = 0;
    for (int Q = 0; Q <= 60; ++Q) {
        // This is the log10 likelihood of k errors in n at an error rate of 10^(-Q/10). At Q 0 the
        // log of zero is -inf, which is replaced by -DBL_MAX.
        double l = ki * (-Q / 10.0) + h + (ni - ki) * std::log10(1.0 - std::pow(10.0, -Q / 10.0));
        if (std::isinf(l) || std::isnan(l)) l = -DBL_MAX;
        // The distance is truncated toward zero and capped at 40. From 20 up, exp underflows to
        // zero and p becomes -DBL_MAX, so such a Q wins only when no closer Q has a finite sum.
        const int d = std::min(std::abs(int(Q - prior)), 40);
        double p = std::log10(0.9 * std::exp(-2.0 * d * d));
        if (std::isinf(p) || std::isnan(p)) p = -DBL_MAX;
        const double sum = l + p;
        // The strict comparison keeps the lowest Q among ties, and if no sum beats -DBL_MAX the
        // result is 0.
        if (sum > best) {
            best = sum;
            bestQ = Q;
        }
    }
    return std::min(bestQ, maxQuality);
}

// ---------------------------------------------------------------------------
// Counting

int AlignQualBase::countReads(int64_t origin, int64_t refOffset, const char* ref, int64_t refLength,
                              const std::vector<std::pair<int32_t, int32_t>>& known,
                              std::vector<Read*>::const_iterator first, std::vector<Read*>::const_iterator last,
                              int64_t contigLength, const std::vector<int32_t>& rgMap)
{
    const int64_t refStart = origin - refOffset; // reference position of ref[0]
    Segments seg;
    for (auto it = first; it != last; ++it) {
        const Read& read = **it;
        // Reads are passed over uncounted when they have no group, a group outside rgMap, a mapped
        // index outside readGroups, or platform -1.
        if (read.readGroup == nullptr) continue;
        const int rgIndex = read.readGroup->index;
        if (rgIndex < 0 || size_t(rgIndex) >= rgMap.size()) continue;
        const int rg = rgMap[rgIndex];
        if (rg < 0 || size_t(rg) >= readGroups.size()) continue;
        const int platform = readGroups[rg].platform;
        if (platform < 0) continue;

        prepareSegments(read, contigLength, seg, &segCodes, &segLengths);
        // Reads whose alignment skips reference, or that use no bases, are not counted.
        if (seg.refSkip || seg.usedLength <= 0) continue;
        const int32_t* codes = segCodes.data() + seg.leadingSkipped;
        const int32_t* lengths = segLengths.data() + seg.leadingSkipped;
        int count = seg.count - seg.leadingSkipped;
        int L = seg.usedLength;

        const char* bases = read.bases() + seg.firstBase;
        const uint8_t* quals = reinterpret_cast<const uint8_t*>(read.quals()) + seg.firstBase;
        const char* ins = read.insQuals();
        const char* del = read.delQuals();
        if (ins != nullptr) ins += seg.firstBase;
        if (del != nullptr) del += seg.firstBase;

        // Soft clips leave the list: the leading one moves the base pointers,
        // the trailing one ends the used part.
        if (count > 0 && codes[0] == SEG_CLIP) {
            const int n = lengths[0];
            bases += n;
            quals += n;
            if (ins != nullptr) ins += n;
            if (del != nullptr) del += n;
            L -= n;
            ++codes;
            ++lengths;
            --count;
        }
        // After a trailing clip is dropped, L is recounted as the read bases covered by the
        // remaining match and insertion segments.
        if (count > 0 && codes[count - 1] == SEG_CLIP) {
            --count;
            int used = 0;
            for (int j = 0; j < count; ++j)
                if (codes[j] == SEG_MATCH || codes[j] == SEG_INS) used += lengths[j];
            L = used;
        }
        if (L <= 0 || count <= 0) continue;

        // Known sites, relative to origin.
        markKnownSites(codes, lengths, count, known, L, seg.alignedStart - origin, seg.alignedEnd - seg.alignedStart,
                       int64_t(read.pos) - origin, int64_t(read.end) - read.pos, knownMask);

        // A read ending within 3 plus its trailing insertion of the contig end is flagged for
        // computeBaqErrors.
        const bool skip = seg.alignedEnd + 3 + seg.trailingInsertion > contigLength;
        const int64_t w0 = seg.windowStart - refStart;
        int64_t wlen = seg.windowEnd - seg.windowStart;
        if (w0 < 0 || w0 + wlen > refLength) {
            // The window is not covered by the fetched bases (a short
            // reference): clip it, the comparison sees no bases there.
            if (w0 < 0) continue;
            wlen = std::max<int64_t>(0, refLength - w0);
        }
        countRead(ref + w0, int(wlen), knownMask, codes, lengths, count, seg.leadingClip, seg.trailingClip,
                  seg.alignedStart, seg.alignedEnd, seg.windowStart, skip, read.isReverse(), (read.flag & 0x1) != 0,
                  (read.flag & 0x80) != 0, L, bases, quals, ins, del, rg, platform);
    }
    // Always returns 1; skipped reads are not reported.
    return 1;
}

void AlignQualBase::countRead(const char* ref, int refLength, const std::vector<uint8_t>& known, const int32_t* codes,
                              const int32_t* lengths, int count, bool leadingClip, bool trailingClip,
                              int64_t alignedStart, int64_t alignedEnd, int64_t windowStart, bool skip, bool reverse,
                              bool paired, bool second, int L, const char* bases, const uint8_t* quals, const char* ins,
                              const char* del, int rg, int platform)
{
    (void)leadingClip;
    (void)trailingClip;
    (void)alignedEnd;
    // This is the offset of the aligned start inside the window that ref points to.
    const int w0 = int(alignedStart - windowStart);

    // Three rows of L flags, zeroed for each read, hold mismatches, insertions and deletions.
    flagBuf.assign(size_t(3) * L, 0);
    int32_t* mism = flagBuf.data();
    int32_t* insf = mism + L;
    int32_t* delf = insf + L;
    // E walks read offsets and G walks reference offsets from the aligned start. q0 and q1 end as
    // the read range from the first match or insertion segment to the end of the last one.
    int E = 0;
    int64_t G = 0;
    int q0 = -1, q1 = 0;
    bool anyFlag[3] = {false, false, false};
    for (int i = 0; i < count; ++i) {
        const int n = lengths[i];
        switch (codes[i]) {
        case SEG_MATCH:
            if (q0 < 0) q0 = E;
            for (int j = 0; j < n && E + j < L; ++j) {
                const int64_t r = w0 + G + j;
                // Reference positions outside the window read as 4, the index of a non-ACGT base.
                const uint8_t rb = r >= 0 && r < refLength ? kBaseIndex.v[uint8_t(ref[r])] : 4;
                if (kBaseIndex.v[uint8_t(bases[E + j])] != rb) {
                    mism[E + j] = 1;
                    anyFlag[0] = true;
                }
            }
            E += n;
            G += n;
            q1 = E;
            break;
        case SEG_INS:
            if (q0 < 0) q0 = E;
            // An insertion is flagged on the read base before it on the forward strand and on the
            // base after it on the reverse strand. With 5 matches then 2 inserted bases, offset 4
            // is flagged forward and offset 7 reverse.
            if (!reverse) {
                if (E > 0 && E - 1 < L) {
                    insf[E - 1] = 1;
                    anyFlag[1] = true;
                }
                E += n;
            } else {
                E += n;
                if (E < L) {
                    insf[E] = 1;
                    anyFlag[1] = true;
                }
            }
            q1 = E;
            break;
        case SEG_DEL:
            // A deletion as the first segment flags nothing; otherwise the same strand rule as for
            // insertions picks the base.
            if (i > 0) {
                const int target = reverse ? E : E - 1;
                if (target >= 0 && target < L) {
                    delf[target] = 1;
                    anyFlag[2] = true;
                }
            }
            G += n;
            break;
        case SEG_CLIP:
            E += n;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", codes[i]);
            break;
        }
    }
    if (q0 < 0) q0 = 0;

    // Bases that are not counted: known sites, low qualities, bases other
    // than A, C, G, T.  Their events are no errors to count, so they are not
    // spread over the counted bases around them either: a true variant at a
    // known site would otherwise count as errors of its neighbours.  A read
    // with any event still needs its base alignment, and is dropped when
    // that cannot be made.
    const bool any = anyFlag[0] || anyFlag[1] || anyFlag[2];
    skipMask.resize(size_t(L));
    // The flags are recounted after masking, and only events that survive get error weights below.
    anyFlag[0] = anyFlag[1] = anyFlag[2] = false;
    for (int i = 0; i < L; ++i) {
        // minCountedQuality is 6 from initModel; a base below it, at a known site or outside A, C,
        // G, T has its three flags cleared.
        skipMask[i] = (known[i] != 0 || quals[i] < minCountedQuality || kBaseIndex.v[uint8_t(bases[i])] == 4) ? 1 : 0;
        if (skipMask[i]) mism[i] = insf[i] = delf[i] = 0;
        anyFlag[0] |= mism[i] != 0;
        anyFlag[1] |= insf[i] != 0;
        anyFlag[2] |= delf[i] != 0;
    }

    double* weights = nullptr;
    if (any) {
        // A true return drops the whole read, so nothing is counted for it, not even observations.
        // Otherwise weights holds L values per event, with row e starting at e times L.
        if (computeBaqErrors(L, quals, bases, ref, refLength, codes, lengths, count, w0, q0, q1, skip, flagBuf.data(),
                             weights))
            return;
    }

    auto& table = readGroupTables[rg];
    // The group's table is made on its first counted read.
    if (!table) table.reset(new QCalDataUnit[size_t(readGroupCells)]);

    // Cycle keys.
    cycKeys.resize(size_t(L));
    const int32_t* mismatchCycles = nullptr;
    // The second-of-pair flag matters only for paired reads. Indels use the per-base keys, and
    // mismatches use the array that mismatchCycles is pointed at.
    computeCycleKeys(bases, L, platform, paired && second, reverse, cycKeys.data(), &mismatchCycles);

    // Context range.
    int h = 0, rangeLength = 0;
    {
        // Context keys cover only the span from the first to the last base with quality above
        // contextTailQuality; with no such base the span is empty (h 0, length 0).
        int first = -1, lastq = -1;
        for (int i = 0; i < L; ++i)
            if (quals[i] > args.contextTailQuality) {
                if (first < 0) first = i;
                lastq = i;
            }
        if (first >= 0) {
            h = first;
            rangeLength = lastq - first + 1;
        }
    }

    ctxKeys.resize(size_t(L));
    qualIndex.resize(size_t(L));
    for (int e = 0; e < 3; ++e) {
        const int k = e == 0 ? args.mismatches_context_size : args.indels_context_size;
        // Deletions reuse the insertion context keys, since both are built with the indel size.
        if (e < 2) computeContextKeys(L, k, ctxKeys.data(), 1 << (2 * k), bases, h, rangeLength, reverse);
        const uint8_t* qi;
        if (e == 0) {
            qi = quals;
        } else {
            const char* src = e == 1 ? ins : del;
            if (src != nullptr) {
                qi = reinterpret_cast<const uint8_t*>(src);
            } else {
                // Without per-base insertion or deletion qualities, every base uses the byte 'N'
                // as its quality index.
                std::memset(qualIndex.data(), 'N', size_t(L));
                qi = qualIndex.data();
            }
        }
        // An event with no surviving flag adds observations only.
        const double* w = anyFlag[e] ? weights + size_t(e) * L : nullptr;
        addObservations(table.get() + sectionOffset(e), e, L, skipMask.data(), qi, ctxKeys.data(),
                        e == 0 ? mismatchCycles : cycKeys.data(), w);
    }
}

void AlignQualBase::addObservations(QCalDataUnit* section, int e, int L, const uint8_t* skip, const uint8_t* qualIdx,
                                    const int32_t* contexts, const int32_t* cycles, const double* weights)
{
    // In the section, cell 0 counts every unskipped base and cell 1 + q counts each quality.
    // Quality-by-context cells start at 95, and quality-by-cycle cells start at cycleBase.
    const int64_t C = contextValues(e);
    const int64_t Y = cycleValues();
    const int64_t cycleBase = 95 + int64_t(qualityCells) * C;
    double sum = 0.0;
    for (int i = 0; i < L; ++i) {
        if (skip[i]) continue;
        section[0].observations += 1;
        if (weights != nullptr) sum += weights[i];
        const int q = qualIdx[i];
        // A quality index above kQualityCap is counted in cell 0 only, though its weight still
        // enters the cell 0 error sum.
        if (q > kQualityCap) continue;
        QCalDataUnit& qc = section[1 + q];
        QCalDataUnit& cc = section[95 + q * C + contexts[i]];
        QCalDataUnit& yc = section[cycleBase + q * Y + cycles[i]];
        qc.observations += 1;
        cc.observations += 1;
        yc.observations += 1;
        if (weights != nullptr) {
            // Weights become fixed point with 2^24 units, so a weight of 0.25 adds 4194304 to each
            // of the three cells.
            const uint64_t add = uint64_t(std::nearbyint(weights[i] * 16777216.0));
            qc.errors += add;
            cc.errors += add;
            yc.errors += add;
        }
    }
    // Cell 0 rounds the summed weight once, so its total can differ by rounding from the sum of
    // the per-cell adds.
    if (weights != nullptr) section[0].errors += uint64_t(std::nearbyint(16777216.0 * sum));
}
