/*
 * Builds the alignment summary row from reads. The builder turns the adapter sequences into a
 * sorted, deduplicated list of 16-base k-mers once. Every AlignmentSummaryMetric it creates reads
 * that list and the other settings through a pointer, so the builder must outlive its metrics.
 * handleRead sends each primary read down a QC-fail, unmapped or aligned path, tallying counts,
 * chimera tests and a base-by-base comparison with the reference window. merge adds partial
 * metrics together; finalize then derives the ratios, so it must run after all reads and merges
 * and before getTextOutputs prints the single row.
 */
#include "algo/metrics/alignment_summary_metric.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>

#include "algo/metrics/quality_tally.h"
#include "base/nucleotide.h"
#include "readdata/read.h"

namespace {

// 'N', 'n' and '.' are all treated as no-calls.
inline bool isNoCall(char b) { return b == 'N' || b == 'n' || b == '.'; }

// Whether any of eight bytes is a no-call.
inline bool hasNoCall(uint64_t x)
{
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // True exactly when some byte of v is zero. XOR with a character repeated in all eight bytes
    // turns the bytes equal to that character into zero, so each of the three tests asks whether
    // any byte is that no-call.
    auto hasZero = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return hasZero(x ^ (ones * 'N')) || hasZero(x ^ (ones * 'n')) || hasZero(x ^ (ones * '.'));
}

// Compares two bases ignoring letter case: codes above 'Z' are shifted down by 32, so 'g' (103)
// becomes 'G' (71), while '.' and 'N' stay as they are.
inline bool basesEqual(char a, char b)
{
    if (a == b) return true;
    if (a > 'Z') a = static_cast<char>(a - 32);
    if (b > 'Z') b = static_cast<char>(b - 32);
    return a == b;
}

// The first XN, MQ and SA fields of a record, found in one walk over its aux
// block as bam1_aux_get finds each (a pointer to the type character, null
// when absent or behind a field that runs past the record).
struct ReadTags {
    const uint8_t* xn = nullptr;
    const uint8_t* mq = nullptr;
    const uint8_t* sa = nullptr;
};

ReadTags findTags(const bam1_t* b)
{
    ReadTags t;
    // Offset of the aux block: the read name, 4 bytes per CIGAR op, the 4-bit packed sequence
    // rounded up, then one quality byte per base. For l_qname 10, 2 ops and 101 bases that is
    // 10+8+51+101=170. A null data pointer, a negative length or an offset past data_len returns
    // all three pointers null.
    const int64_t off = int64_t(b->core.l_qname) + 4 * int64_t(b->core.n_cigar) + ((int64_t(b->core.l_qseq) + 1) >> 1) +
                        int64_t(b->core.l_qseq);
    if (b->data == nullptr || b->core.l_qseq < 0 || off > b->data_len) return t;
    const uint8_t* s = b->data + off;
    const uint8_t* end = b->data + b->data_len;
    // A field needs at least two tag bytes and a type byte. A null from bam1_aux_skip stops the
    // walk, so tags behind a field that overruns the record stay null.
    while (end - s >= 3) {
        const uint8_t* next = bam1_aux_skip(s, end);
        if (next == nullptr) break;
        const uint8_t** slot = nullptr;
        if (s[0] == 'X' && s[1] == 'N')
            slot = &t.xn;
        else if (s[0] == 'M' && s[1] == 'Q')
            slot = &t.mq;
        else if (s[0] == 'S' && s[1] == 'A')
            slot = &t.sa;
        // Only the first occurrence of each tag is kept; s + 2 points at the type character, the
        // pointer later handed to bam1_aux_int.
        if (slot != nullptr && *slot == nullptr) *slot = s + 2;
        s = next;
    }
    return t;
}

// Median of a histogram (key -> count) by the rank rule of the tables.
double histogramMedian(const std::map<int64_t, int64_t>& h)
{
    int64_t n = 0;
    for (const auto& kv : h) n += kv.second;
    // An empty histogram, or one whose counts add to zero, has median 0.
    if (n <= 0) return 0;
    if (n == 1) return static_cast<double>(h.begin()->first);
    // An odd count takes the key at rank n/2+1 twice; an even count averages ranks n/2 and n/2+1.
    // For {0:1, 3:1}, n is 2: rank 1 gives key 0, rank 2 gives key 3, so the median is 1.5. For
    // {0:3, 2:1}, ranks 2 and 3 both fall on key 0.
    const int64_t lowRank = (n % 2 != 0) ? n / 2 + 1 : n / 2;
    const int64_t highRank = n / 2 + 1;
    int64_t sum = 0;
    bool haveLow = false;
    int64_t low = 0, high = 0;
    for (const auto& kv : h) {
        sum += kv.second;
        if (!haveLow && sum >= lowRank) {
            low = kv.first;
            haveLow = true;
        }
        if (sum >= highRank) {
            high = kv.first;
            break;
        }
    }
    return static_cast<double>(low + high) / 2.0;
}

} // namespace

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters,
                                                             bool hasReference, int32_t maxInsertSize, bool bisulfite)
{
    // The set sorts and drops duplicate windows before they are copied to adapterKmers. A
    // 20-letter adapter gives 5 windows and so at most 10 k-mers with their reverse complements;
    // shorter adapters give none. Only uppercase 'N' counts toward the two-N limit.
    std::set<std::string> kmers;
    for (const std::string& a : adapters) {
        if (a.size() < static_cast<size_t>(kAdapterMatchLength)) continue;
        for (size_t s = 0; s + kAdapterMatchLength <= a.size(); ++s) {
            std::string w = a.substr(s, kAdapterMatchLength);
            int ns = 0;
            for (char c : w) ns += c == 'N';
            if (ns >= 2) continue;
            kmers.insert(w);
            kmers.insert(reverseComplement(w));
        }
    }
    adapterKmers.assign(kmers.begin(), kmers.end());
    // settings points into this builder's own adapterKmers, so metrics holding the settings depend
    // on the builder staying alive and in place.
    settings.adapterKmers = &adapterKmers;
    settings.hasReference = hasReference;
    settings.maxInsertSize = maxInsertSize;
    settings.bisulfite = bisulfite;
}

// Every metric shares this builder's settings by pointer rather than by copy.
ReadMetrics* AlignmentSummaryMetricBuilder::create() { return new AlignmentSummaryMetric(&settings); }

bool AlignmentSummaryMetric::isAdapter(const char* bases, int len, const std::vector<std::string>& kmers)
{
    const int k = AlignmentSummaryMetricBuilder::kAdapterMatchLength;
    if (len < k) return false;
    for (const std::string& kmer : kmers) {
        int errors = 0;
        // Counts mismatches of the first 16 stored bases against each k-mer by exact character,
        // stopping at two; the first k-mer with at most one mismatch answers true. Stored order is
        // used as is for either strand, and reads under 16 bases are never adapters.
        for (int i = 0; i < k && errors <= 1; ++i) errors += bases[i] != kmer[i];
        if (errors <= 1) return true;
    }
    return false;
}

void AlignmentSummaryMetric::handleRead(const BAMRead* read, const std::string& refBases, Locus refStart)
{
    const uint32_t flag = read->flag;
    // Secondary and supplementary records return before any counter moves.
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    const int len = read->len;
    ++TOTAL_READS;
    totalBases += len;
    // An empty literal keeps bases non-null for zero-length reads.
    const char* bases = len > 0 ? read->bases() : "";
    const bool reverse = (flag & BAM_FREVERSE) != 0;

    // Cycles are numbered from 1 in sequencing order. A reverse read is stored reversed, so stored
    // index i is cycle len - i: for len 100, index 0 is cycle 100 on a reverse read and cycle 1 on
    // a forward one.
    auto noCallCycles = [&]() {
        for (int i = 0; i < len; ++i)
            if (isNoCall(bases[i])) ++badCycles[reverse ? len - i : i + 1];
    };

    // QC-failed reads count toward TOTAL_READS, totalBases and no-call cycles only.
    if (flag & BAM_FQCFAIL) {
        noCallCycles();
        return;
    }
    ++PF_READS;
    const ReadTags tags = findTags(&read->rec);
    // An XN value of 1 marks a PF read as noise.
    if (tags.xn != nullptr && bam1_aux_int(tags.xn) == 1) ++PF_NOISE_READS;
    if (flag & BAM_FUNMAP) {
        // Unmapped PF reads are only checked against the adapter k-mers; none of the aligned
        // counters move.
        if (settings->adapterKmers != nullptr && isAdapter(bases, len, *settings->adapterKmers)) ++adapterReads;
        noCallCycles();
        return;
    }
    // Without a reference no read counts as aligned, so every aligned statistic stays 0.
    if (!settings->hasReference) {
        noCallCycles();
        return;
    }
    ++PF_READS_ALIGNED;
    if (!reverse) ++forwardReads;
    const int q = read->mapq;
    const bool hasSA = tags.sa != nullptr;
    if ((flag & BAM_FPAIRED) && !(flag & BAM_FMUNMAP)) {
        ++READS_ALIGNED_IN_PAIRS;
        // A read carrying an MQ tag is left out of the chimera candidates when its own or its
        // mate's mapping quality is under 20. A read without MQ is a candidate whatever its
        // quality.
        if (!(tags.mq != nullptr && (q < 20 || bam1_aux_int(tags.mq) < 20))) {
            ++chimeraCandidates;
            bool inward;
            // Inward means the mates face each other. A reverse read is inward when its mate
            // starts before its end. A forward read is inward when pos plus isize, in 32-bit
            // unsigned arithmetic, lands past pos: pos 1000 with isize 300 gives 1300 (inward),
            // with isize -300 gives 700 (outward).
            if (reverse)
                inward = static_cast<uint32_t>(read->mpos) < read->end;
            else
                inward = static_cast<uint32_t>(read->pos) + static_cast<uint32_t>(read->isize) >
                         static_cast<uint32_t>(read->pos);
            // Any one of these makes the pair chimeric: insert size beyond maxInsertSize in either
            // sign, mates on different contigs, both mates on the same strand, an SA tag, or an
            // outward orientation.
            if (std::llabs(static_cast<long long>(read->isize)) > settings->maxInsertSize || read->tid != read->mtid ||
                reverse == ((flag & BAM_FMREVERSE) != 0) || hasSA || !inward)
                ++chimeras;
        }
    } else if (q >= 20) {
        ++chimeraCandidates;
        if (hasSA) ++chimeras;
    }
    const bool hq = q >= 20;
    if (hq) ++PF_HQ_ALIGNED_READS;

    // The aligned blocks against the reference.
    const uint8_t* quals = reinterpret_cast<const uint8_t*>(read->quals());
    // A first quality byte of 0xFF marks absent qualities; such reads add aligned bases but no Q20
    // bases.
    const bool noQuals = quals == nullptr || len == 0 || quals[0] == 0xFF;
    const uint64_t refLimit = static_cast<uint64_t>(refStart) + refBases.size();
    // Comparison stops at whichever comes first, the read's end or the end of refBases, which
    // covers [refStart, refStart + size).
    const uint64_t windowEnd = std::min<uint64_t>(read->end, refLimit);
    const bool bisulfite = settings->bisulfite;
    // Counted over the read's compared blocks, added to the totals after.
    int64_t aligned = 0, q20 = 0, equalBases = 0, mismatched = 0;
    uint64_t refPos = static_cast<uint32_t>(read->pos);
    int qoff = 0;
    for (int c = 0; c < read->n_cigar; ++c) {
        const int op = read->cigarOp(c);
        const uint32_t oplen = read->cigarLen(c);
        // Only match-type blocks that start inside both the reference window and the read are
        // compared; other operations only move the positions.
        if ((op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) && refPos < windowEnd && qoff < len) {
            // The block up to the window's end and the read's last base.
            const int n =
                static_cast<int>(std::min<uint64_t>({oplen, windowEnd - refPos, static_cast<uint64_t>(len - qoff)}));
            // Assumes refPos is at or after refStart, that is, the read starts inside the fetched
            // reference.
            const char* rb = refBases.data() + (refPos - refStart);
            aligned += n;
            if (!noQuals) q20 += metrics::tallyQualities(quals + qoff, n).atLeast20;
            // Equal bases (case ignored) count as equal even when both are no-calls, but a no-call
            // still marks its cycle. Every mismatch marks its cycle.
            auto compare = [&](int k) {
                const int i = qoff + k;
                const char b = bases[i];
                const char r = rb[k];
                if (basesEqual(b, r)) {
                    ++equalBases;
                    if (isNoCall(b)) ++badCycles[reverse ? len - i : i + 1];
                } else if (bisulfite && ((!reverse && (r == 'C' || r == 'c') && (b == 'T' || b == 't')) ||
                                         (reverse && (r == 'G' || r == 'g') && (b == 'A' || b == 'a')))) {
                    // A conversion: aligned, neither compared nor mismatched.
                    if (isNoCall(b)) ++badCycles[reverse ? len - i : i + 1];
                } else {
                    ++mismatched;
                    ++badCycles[reverse ? len - i : i + 1];
                }
            };
            // Eight bases at a time while they equal the reference and hold
            // no no-call.
            int k = 0;
            // Exact equality of eight bytes with no no-call gives the result the per-base path
            // would: each base is equal and no cycle is marked. Any other word, including one
            // differing only in letter case or holding a bisulfite conversion, falls back to
            // compare for all eight.
            for (; k + 8 <= n; k += 8) {
                uint64_t x, y;
                std::memcpy(&x, bases + qoff + k, 8);
                std::memcpy(&y, rb + k, 8);
                if (x == y && !hasNoCall(x)) {
                    equalBases += 8;
                    continue;
                }
                for (int j = k; j < k + 8; ++j) compare(j);
            }
            for (; k < n; ++k) compare(k);
        }
        // Positions advance by whether the operation consumes reference or query, also for blocks
        // skipped above, so later blocks stay in register.
        if (bam_cigar_ref(op)) refPos += oplen;
        if (bam_cigar_query(op)) qoff += static_cast<int>(oplen);
    }
    PF_ALIGNED_BASES += aligned;
    comparedBases += equalBases + mismatched;
    mismatches += mismatched;
    // Every aligned read enters the histogram. A read under mapping quality 20 enters as 0
    // mismatches, so the median is taken over all aligned reads.
    int64_t hqMismatches = 0;
    if (hq) {
        PF_HQ_ALIGNED_BASES += aligned;
        PF_HQ_ALIGNED_Q20_BASES += q20;
        hqComparedBases += equalBases + mismatched;
        hqMismatches = mismatched;
    }
    ++hqMismatchHistogram[hqMismatches];
    // Counts insertion and deletion elements, not their lengths; a 3-base deletion adds 1.
    for (int c = 0; c < read->n_cigar; ++c) {
        const int op = read->cigarOp(c);
        if (op == BAM_CINS || op == BAM_CDEL) ++indelElements;
    }
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other)
{
    // Throws std::bad_cast when other is a different metric type. Only raw counts and maps are
    // summed; the derived PCT and rate fields are left for finalize to recompute.
    const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
    adapterReads += o.adapterReads;
    forwardReads += o.forwardReads;
    chimeraCandidates += o.chimeraCandidates;
    chimeras += o.chimeras;
    totalBases += o.totalBases;
    indelElements += o.indelElements;
    mismatches += o.mismatches;
    comparedBases += o.comparedBases;
    hqComparedBases += o.hqComparedBases;
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    PF_NOISE_READS += o.PF_NOISE_READS;
    PF_READS_ALIGNED += o.PF_READS_ALIGNED;
    PF_ALIGNED_BASES += o.PF_ALIGNED_BASES;
    PF_HQ_ALIGNED_READS += o.PF_HQ_ALIGNED_READS;
    PF_HQ_ALIGNED_BASES += o.PF_HQ_ALIGNED_BASES;
    PF_HQ_ALIGNED_Q20_BASES += o.PF_HQ_ALIGNED_Q20_BASES;
    READS_ALIGNED_IN_PAIRS += o.READS_ALIGNED_IN_PAIRS;
    for (const auto& kv : o.badCycles) badCycles[kv.first] += kv.second;
    for (const auto& kv : o.hqMismatchHistogram) hqMismatchHistogram[kv.first] += kv.second;
}

void AlignmentSummaryMetric::reset()
{
    // Clears every count and derived field; the settings pointer is kept.
    adapterReads = forwardReads = chimeraCandidates = chimeras = totalBases = indelElements = 0;
    mismatches = comparedBases = hqComparedBases = 0;
    badCycles.clear();
    hqMismatchHistogram.clear();
    TOTAL_READS = PF_READS = PF_NOISE_READS = PF_READS_ALIGNED = PF_ALIGNED_BASES = 0;
    PF_HQ_ALIGNED_READS = PF_HQ_ALIGNED_BASES = PF_HQ_ALIGNED_Q20_BASES = READS_ALIGNED_IN_PAIRS = BAD_CYCLES = 0;
    PCT_PF_READS = PCT_PF_READS_ALIGNED = PF_HQ_MEDIAN_MISMATCHES = PF_MISMATCH_RATE = PF_HQ_ERROR_RATE = 0;
    PF_INDEL_RATE = MEAN_READ_LENGTH = PCT_READS_ALIGNED_IN_PAIRS = STRAND_BALANCE = PCT_CHIMERAS = PCT_ADAPTER = 0;
}

void AlignmentSummaryMetric::finalize()
{
    // With no reads every derived field keeps its value, which is 0 after reset.
    if (TOTAL_READS <= 0) return;
    const double total = static_cast<double>(TOTAL_READS);
    PCT_PF_READS = PF_READS / total;
    PCT_ADAPTER = PF_READS > 0 ? static_cast<double>(adapterReads) / PF_READS : 0;
    MEAN_READ_LENGTH = totalBases / total;
    BAD_CYCLES = 0;
    // A cycle is bad when the reads with a no-call or mismatch there reach 80% of all reads,
    // QC-failed ones included: with 1000 reads, a cycle needs 800.
    for (const auto& kv : badCycles)
        if (kv.second / total >= 0.8) ++BAD_CYCLES;
    // The remaining fields depend on aligned reads, which exist only with a reference.
    if (!settings->hasReference) return;
    if (PF_READS > 0) PCT_PF_READS_ALIGNED = static_cast<double>(PF_READS_ALIGNED) / PF_READS;
    if (PF_READS_ALIGNED > 0) {
        PCT_READS_ALIGNED_IN_PAIRS = static_cast<double>(READS_ALIGNED_IN_PAIRS) / PF_READS_ALIGNED;
        STRAND_BALANCE = static_cast<double>(forwardReads) / PF_READS_ALIGNED;
    }
    if (chimeraCandidates > 0) PCT_CHIMERAS = static_cast<double>(chimeras) / chimeraCandidates;
    if (comparedBases > 0) PF_MISMATCH_RATE = static_cast<double>(mismatches) / comparedBases;
    PF_HQ_MEDIAN_MISMATCHES = histogramMedian(hqMismatchHistogram);
    if (hqComparedBases > 0) {
        double sum = 0;
        // Summing key times count over the histogram gives the total HQ mismatches; non-HQ reads
        // sit at key 0 and add nothing.
        for (const auto& kv : hqMismatchHistogram) sum += static_cast<double>(kv.first) * kv.second;
        PF_HQ_ERROR_RATE = sum / hqComparedBases;
    }
    // Indel elements per aligned base: 5 elements over 10000 bases give 0.0005.
    if (PF_ALIGNED_BASES > 0) PF_INDEL_RATE = static_cast<double>(indelElements) / PF_ALIGNED_BASES;
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const
{
    // 21 tab-separated columns, in the same order getTextOutputs writes them.
    titles.assign(1, std::string("TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\t"
                                 "PCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t") +
                         "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\t"
                         "PF_MISMATCH_RATE\t" +
                         "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\t"
                         "PCT_READS_ALIGNED_IN_PAIRS\t" +
                         "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER");
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const
{
    // Counts are cast to long for %ld, and ratios print with %lf's six decimals. The four pieces
    // together must match the 21 titles.
    std::string row =
        metrics::format("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", (long)TOTAL_READS, (long)PF_READS, PCT_PF_READS,
                        (long)PF_NOISE_READS, (long)PF_READS_ALIGNED, PCT_PF_READS_ALIGNED, (long)PF_ALIGNED_BASES);
    row += metrics::format("%ld\t%ld\t%ld\t%lf\t%lf\t", (long)PF_HQ_ALIGNED_READS, (long)PF_HQ_ALIGNED_BASES,
                           (long)PF_HQ_ALIGNED_Q20_BASES, PF_HQ_MEDIAN_MISMATCHES, PF_MISMATCH_RATE);
    row += metrics::format("%lf\t%lf\t%lf\t%ld\t%lf\t", PF_HQ_ERROR_RATE, PF_INDEL_RATE, MEAN_READ_LENGTH,
                           (long)READS_ALIGNED_IN_PAIRS, PCT_READS_ALIGNED_IN_PAIRS);
    row += metrics::format("%ld\t%lf\t%lf\t%lf", (long)BAD_CYCLES, STRAND_BALANCE, PCT_CHIMERAS, PCT_ADAPTER);
    // One table holding one row.
    tables.assign(1, std::vector<std::string>(1, row));
}
