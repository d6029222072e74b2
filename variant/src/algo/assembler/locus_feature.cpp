// Locus features: the allele each read shows at each locus of the window,
// the soft-clip strings met on the way, their selection by support, and the
// placement of soft clips by realignment.
#include <algorithm>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/feature_graph_internal.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/prefix_alignment.h"
#include "readdata/read_clip.h"

// Appends a new allele with count n through the seq-to-slot index, or adds n to its existing
// entry. depth rises by one per call whatever n is.
void LocusFeatureSet::add(const std::string& seq, int32_t n)
{
    auto found = index.find(seq);
    if (found == index.end()) {
        index.emplace(seq, int32_t(features.size()));
        features.push_back(LocusFeature{seq, n});
    } else {
        features[size_t(found->second)].count += n;
    }
    ++depth;
}

// Accepts a clip of at least minReadLen bases (the difference is taken in 64 bits) with mapq at
// least minMapQual and bit 0 of cls clear, whose reference span [sloc, eloc) overlaps [start,
// end).
bool acceptFeatureClip(const ReadClip& clip, Locus start, Locus end, int minReadLen, int minMapQual)
{
    const Read* r = clip.read;
    return int64_t(clip.eoff) - clip.soff >= minReadLen && int(r->mapq) >= minMapQual && (r->cls & 1) == 0 &&
           clip.sloc < end && start < clip.eloc;
}

// Points at the read's own qualities and clip offsets. Only a clip with a mate and a nonempty span
// gets its qualities copied through getQuals into buf, which grows but never shrinks, so one
// ClipQuals can be reloaded for each clip in turn.
void ClipQuals::load(const ReadClip& clip)
{
    readQuals = clip.read->quals();
    soff = clip.soff;
    eoff = clip.eoff;
    capped = nullptr;
    if (clip.mate != nullptr && eoff > soff) {
        if (buf.size() < size_t(eoff - soff)) buf.resize(size_t(eoff - soff));
        capped = clip.getQuals(buf.data());
    }
}

namespace {

// Files the good part of one soft-clip segment under its letters, appending the read to that key.
// Bases are taken outward from the aligned side while quality exceeds minBaseQual, and nothing is
// taken when the base next to the alignment is itself low. Leading keys are stored reversed.
// Example: with qe 5, qualities above the bar at 4 and 3 and not at 2, j stops at 3 and the key is
// base 4 then base 3.
void addSoftClip(const ReadClip& clip, const Read::SegmentIter& it, const char* bases, const ClipQuals& qual,
                 int minBaseQual, ClipReadMap& leading, ClipReadMap& trailing)
{
    const Read* r = clip.read;
    const int32_t qb = it.soff, qe = it.eoff;
    // Only the read's first operation is a leading clip: a soft clip behind a
    // hard clip counts as trailing, in forward order.
    const bool isLeading = r->n_cigar > 0 && r->cigarOp(0) == BAM_CSOFT_CLIP && qb == 0;
    if (isLeading) {
        // A leading clip counts only when the clip's offsets hold it up to the aligned base; a
        // trailing one only when they start at or before qb.
        if (clip.eoff < qe) return;
        const int32_t lo = std::max(qb, clip.soff);
        if (lo >= qe || qual.at(qe - 1) <= minBaseQual) return;
        int32_t j = qe - 1;
        while (j > lo && qual.at(j - 1) > minBaseQual) --j;
        std::string s(bases + j, bases + qe);
        std::reverse(s.begin(), s.end());
        leading[s].push_back(r);
    } else {
        if (qb < clip.soff) return;
        const int32_t hi = std::min(qe, clip.eoff);
        if (qb >= hi || qual.at(qb) <= minBaseQual) return;
        int32_t j = qb + 1;
        while (j < hi && qual.at(j) > minBaseQual) ++j;
        trailing[std::string(bases + qb, bases + j)].push_back(r);
    }
}

} // namespace

void collectReadFeatures(Locus start, Locus end, const std::vector<ReadClip>& reads, const char* ref,
                         std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClip>& softclips, int minBaseQual,
                         bool extendSoftclip, int minReadLen, int minMapQual)
{
    // An empty window returns with both outputs untouched.
    if (start >= end) return;
    const size_t n = end - start;
    features.resize(n);
    // One feature set per window locus, carrying its reference base.
    for (size_t i = 0; i < n; ++i) {
        features[i].pos = Locus(start + i);
        features[i].refBase = ref[i];
    }
    softclips.resize(n);

    ClipQuals qual;
    std::string s;
    // s is scratch space shared by every walk.
    for (const ReadClip& clip : reads) {
        if (!acceptFeatureClip(clip, start, end, minReadLen, minMapQual)) continue;
        const Read* r = clip.read;
        const char* bases = r->bases();
        qual.load(clip);
        walkReadAlleles(
            *r, qual, std::max(clip.sloc, start), std::min(end, clip.eloc), end, minBaseQual, true, SegSoftClip, s,
            [&](Locus p, const std::string& allele) { features[p - start].add(allele); },
            [&](const Read::SegmentIter& it) {
                // With soft-clip extension off, no soft clip is recorded. Clips are filed under
                // the locus in sloc; the callback returns true only for a clip at or past end.
                if (!extendSoftclip) return false;
                const Locus q = Locus(it.sloc);
                if (q < start) return false;
                if (q >= end) return true;
                LocusSoftClip& sc = softclips[q - start];
                addSoftClip(clip, it, bases, qual, minBaseQual, sc.leading, sc.trailing);
                return false;
            });
    }
}

void selectFeatures(const std::vector<LocusFeatureSet>& features, std::vector<LocusFeatureSet>& multiFeatures,
                    std::vector<LocusFeatureSet>& singleFeatures, int minDepth, int minIndelSupport,
                    double minIndelRatio, int minSnpSupport, double minSnpRatio)
{
    for (const LocusFeatureSet& set : features) {
        // A locus with depth below minDepth is dropped.
        if (set.depth < minDepth) continue;
        LocusFeatureSet kept;
        kept.pos = set.pos;
        kept.refBase = set.refBase;
        kept.depth = set.depth;
        for (const LocusFeature& f : set.features) {
            // A one-letter allele, the reference base included, uses the SNP thresholds; every
            // other allele uses the indel thresholds. Example: depth 20, ratio 0.1 and support 3
            // need a count of at least 3, and of at least 2 from the ratio.
            const bool snp = f.seq.size() == 1;
            const int support = snp ? minSnpSupport : minIndelSupport;
            const double ratio = snp ? minSnpRatio : minIndelRatio;
            if (f.count >= support && double(f.count) >= double(set.depth) * ratio) kept.add(f.seq, f.count);
        }
        if (kept.features.empty()) continue;
        if (kept.features.size() == 1) {
            const std::string& only = kept.features[0].seq;
            // A single surviving allele that is just the reference base is no variant. One other
            // allele goes to singleFeatures; two or more, possibly including the reference base,
            // go to multiFeatures.
            if (only.size() == 1 && only[0] == set.refBase) continue;
            singleFeatures.push_back(std::move(kept));
        } else {
            multiFeatures.push_back(std::move(kept));
        }
    }
}

// ---------------------------------------------------------------------------
// Soft-clip extension

bool SoftClipRecord::hasRead(const Read* r) const { return std::binary_search(reads.begin(), reads.end(), r); }

namespace {

// Fixed scores of the clip realignment.
const SMITHWATERMAN::Parameters& clipParameters()
{
    // Built once on first call and shared by all later calls.
    static const SMITHWATERMAN::Parameters p(25, -50, -110, -6);
    return p;
}

// A shorter clip that agrees with a longer one on all its letters joins it.
ClipReadMap foldClips(const ClipReadMap& clips)
{
    // A key joins the first already-folded key that is strictly longer and starts with it, so the
    // result depends on the order in which clips yields keys. Otherwise the key becomes its own
    // entry with its reads.
    ClipReadMap folded;
    for (const auto& [key, readList] : clips) {
        auto into = folded.end();
        for (auto f = folded.begin(); f != folded.end(); ++f)
            if (f->first.size() > key.size() && f->first.compare(0, key.size(), key) == 0) {
                into = f;
                break;
            }
        if (into != folded.end())
            into->second.insert(into->second.end(), readList.begin(), readList.end());
        else
            folded.emplace(key, readList);
    }
    return folded;
}

// Turns the used alignment of one record into features, in reference order.
void applyClipAlignment(SoftClipRecord& rec, const Cigar& cigar, bool leading, Locus start, Locus at, const char* ref,
                        std::vector<LocusFeatureSet>& features)
{
    // Each feature adds weight, the number of reads in the record, to its allele count.
    const int32_t weight = int32_t(rec.reads.size());
    std::string clip = rec.seq;
    // Leading records hold the clip reversed because they were aligned against the reversed
    // reference. The CIGAR is then read from its last element, starting at at minus its reference
    // length, so features come out in left-to-right reference order and end at at.
    if (leading) std::reverse(clip.begin(), clip.end());
    int64_t pos = int64_t(at);
    if (leading) pos -= cigar.getReferenceLength();
    size_t cursor = 0;
    bool pending = false;
    int64_t p = 0;
    std::string s;
    // Adds the pending allele at p to the features and records it in rec.generated.
    auto flush = [&] {
        if (!pending) return;
        features[size_t(p - start)].add(s, weight);
        rec.generated.emplace_back(Locus(p), s);
        pending = false;
    };
    const size_t count = cigar.size();
    for (size_t e = 0; e < count; ++e) {
        const uint32_t element = cigar[leading ? count - 1 - e : e];
        const uint8_t op = Cigar::getOp(element);
        const uint32_t len = Cigar::getLength(element);
        RV_INVARIANT(op == CigarOperator::M || op == CigarOperator::I || op == CigarOperator::D);
        if (op == CigarOperator::I) {
            RV_INVARIANT(cursor + len <= clip.size());
            // An insertion extends the pending allele of the base before it. Otherwise it opens an
            // allele anchored on the reference base to the left of pos; at the window start there
            // is none, so it sits at pos with an empty prefix.
            if (!pending) {
                if (pos > int64_t(start)) {
                    p = pos - 1;
                    s.assign(1, ref[p - start]);
                } else {
                    p = pos;
                    s.clear();
                }
                pending = true;
            }
            s.append(clip, cursor, len);
            cursor += len;
            continue;
        }
        // Each M or D base is its own allele: the clip letter for M, the empty string for D.
        // Example: a trailing clip ACGT at 100 with 2M1I1M gives A at 100, CG at 101 and T at 102.
        for (uint32_t k = 0; k < len; ++k) {
            flush();
            p = pos++;
            pending = true;
            if (op == CigarOperator::M) {
                RV_INVARIANT(cursor < clip.size());
                s.assign(1, clip[cursor++]);
            } else {
                s.clear();
            }
        }
    }
    flush();
    if (leading) RV_INVARIANT(pos == int64_t(at));
}

} // namespace

void handleSoftClips(Locus start, Locus end, const char* ref, const std::vector<LocusSoftClip>& softclips,
                     std::vector<LocusFeatureSet>& features, std::vector<LocusSoftClipInfo>& infos, int thresh)
{
    // infos is rebuilt on every call, with one entry per window locus.
    infos.clear();
    if (end <= start) return;
    const int n = int(end - start);
    RV_INVARIANT(softclips.size() == size_t(n) && features.size() == size_t(n));
    // revRef is the window reversed, so a leading clip can be aligned leftward from its locus with
    // the same start-anchored aligner.
    std::string revRef(ref, size_t(n));
    std::reverse(revRef.begin(), revRef.end());
    infos.resize(size_t(n));
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner(SMITHWATERMAN::ANCHOR_START);
    Cigar cigar;
    for (int i = 0; i < n; ++i) {
        for (int side = 0; side < 2; ++side) {
            const bool leading = side == 0;
            const ClipReadMap& clips = leading ? softclips[size_t(i)].leading : softclips[size_t(i)].trailing;
            if (clips.empty()) continue;
            std::vector<SoftClipRecord>& records = leading ? infos[size_t(i)].leading : infos[size_t(i)].trailing;
            for (const auto& [key, readList] : foldClips(clips)) {
                // Every folded clip gets a record, even one that is never aligned. Its reads are
                // sorted for the binary search in hasRead.
                records.push_back(SoftClipRecord{key, readList, {}});
                SoftClipRecord& rec = records.back();
                std::sort(rec.reads.begin(), rec.reads.end());
                // A leading clip at the window's first locus has no reference
                // on its left.
                const char* against = leading ? revRef.data() + (n - i) : ref + i;
                const int againstLen = leading ? i : n - i;
                if (againstLen <= 0 || rec.seq.empty()) continue;
                cigar.clear();
                SMITHWATERMAN::SWPairwiseAlignmentResult result(&cigar);
                aligner.align(result, against, againstLen, rec.seq.data(), int(rec.seq.size()), clipParameters());
                // The alignment must score at least thresh per clip base. Example: thresh 10 and
                // an 8-base clip need 80 or more.
                if (cigar.empty() || int64_t(result.score) < int64_t(thresh) * int64_t(rec.seq.size())) continue;
                applyClipAlignment(rec, cigar, leading, start, Locus(start + Locus(i)), ref, features);
            }
        }
    }
}
