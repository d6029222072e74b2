/*
 * Builds BAM index contents record by record and joins separately built parts into one index. A
 * BAMIndexHelper either writes straight into a BAMIndex's bin and linear maps, or owns maps for
 * one reference whose linear windows start at linear_base. bi_add takes records in sorted order,
 * grouping consecutive records of one bin into chunks and setting the first offset of each 16 KiB
 * window. finish closes the last chunk and, unless raw, merges chunks that share a BGZF block and
 * fills empty windows. merge_one, merge and mergeIndexData join parts, shifting their offsets by
 * where each part's data lands, and BAMIndex::build runs a whole BAM file through one helper.
 */
#include "readdata/bam/bam_index_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/env.h"
#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"

namespace {

bool envSet(const char* name, const char* oldName) { return envSetting(name, oldName) != nullptr; }

// Read before main, as the index format of the whole run must not change
// midway.
bool gMaxBinDisabled = envSet("DISABLE_BAM_MAX_BIN", "disable_bam_max_bin");

// Reads the setting on the first call only, under call_once so concurrent first calls read it
// once; later calls return the cached flag.
bool dumpEnabled()
{
    static std::once_flag once;
    static bool on = false;
    std::call_once(once, [] { on = envSet("BAM_INDEX_DUMP", "bam_index_dump"); });
    return on;
}

// Chunk end at a bin change: the next record's offset, or one past it when it equals the last
// recorded offset, so a chunk never ends where it begins (prev 100, voff 100 gives 101).
inline uint64_t plusOneIfSame(uint64_t off, uint64_t prev) { return off == prev ? off + 1 : off; }

// Two pairs per reference: its offset span, then its mapped and unmapped counts; map[] creates the
// bin when absent.
void appendPseudoBin(BAMBinMap& map, uint64_t beg, uint64_t end, uint64_t mapped, uint64_t unmapped)
{
    BAMChunkList& list = map[kBamPseudoBin];
    list.emplace_back(beg, end);
    list.emplace_back(mapped, unmapped);
}

// Never shrinks; new windows are kUnset so bi_add and finish can tell them from real offsets.
void growLinear(BAMLinearIndex& v, size_t n)
{
    if (v.size() >= n) return;
    if (v.capacity() < n) v.reserve(bam1_roundup_pow2(uint32_t(n)));
    v.resize(n, BAMIndexHelper::kUnset);
}

} // namespace

// setMaxBinDisabled affects every helper, since bi_add and finish read the global directly.
bool BAMIndexHelper::maxBinDisabled() { return gMaxBinDisabled; }
void BAMIndexHelper::setMaxBinDisabled(bool disabled) { gMaxBinDisabled = disabled; }

// Smallest BAM bin holding [beg, end), with end exclusive: levels of 16 KiB, 128 KiB, 1 MiB, 8 MiB
// and 64 MiB windows, else bin 0. Example: [16000, 17000) crosses 16384 but not 131072, giving 585
// + 0 = 585; [0, 1) gives 4681.
int32_t BAMIndexHelper::binOf(uint32_t beg, uint32_t end)
{
    uint32_t e = end - 1;
    uint32_t bin;
    if ((beg >> 14) == (e >> 14))
        bin = 4681 + (beg >> 14);
    else if ((beg >> 17) == (e >> 17))
        bin = 585 + (beg >> 17);
    else if ((beg >> 20) == (e >> 20))
        bin = 73 + (beg >> 20);
    else if ((beg >> 23) == (e >> 23))
        bin = 9 + (beg >> 23);
    else if ((beg >> 26) == (e >> 26))
        bin = 1 + (beg >> 26);
    else
        bin = 0;
    return int32_t(bin & 0xffff);
}

void BAMIndexHelper::initStart(uint64_t start) { chunk_start = prev_offset = ref_beg = ref_end = start; }

// Shares index's maps without owning them. With countNoCoor the no-coor count continues from
// index->no_coor and the destructor stores the total back.
BAMIndexHelper::BAMIndexHelper(BAMIndex* index, uint64_t start, bool countNoCoor)
{
    tid_base = 0;
    n_ref = index->n_ref;
    imap = index->imap;
    lmap = index->lmap;
    owns_maps = 0;
    initStart(start);
    if (countNoCoor) {
        n_no_coor = index->no_coor;
        n_no_coor_out = &index->no_coor;
    }
}

// One part of reference tidBase with its own maps; its window 0 covers positions from linearBase,
// which merge_one places at window linearBase >> 14.
BAMIndexHelper::BAMIndexHelper(int32_t tidBase, int32_t linearBase)
{
    tid_base = tidBase;
    n_ref = 1;
    linear_base = linearBase;
    imap = new BAMBinMap[1];
    lmap = new BAMLinearIndex[1];
    owns_maps = 1;
    initStart(0);
}

// A copy of one finished reference, so merge can shift and splice it without changing the source.
BAMIndexHelper::BAMIndexHelper(int32_t tid, const BAMBinMap& bins, const BAMLinearIndex& linear, int32_t prevPos)
{
    tid_base = tid;
    n_ref = 1;
    imap = new BAMBinMap[1];
    lmap = new BAMLinearIndex[1];
    imap[0] = bins;
    lmap[0] = linear;
    owns_maps = 1;
    prev_pos = prevPos;
    initStart(0);
}

BAMIndexHelper::~BAMIndexHelper()
{
    if (owns_maps) {
        delete[] imap;
        delete[] lmap;
    }
    if (n_no_coor_out) *n_no_coor_out = n_no_coor;
}

// Local map index; e.g. tid 6 with tid_base 5 and n_ref 1 gives 1, which throws.
int32_t BAMIndexHelper::slot(int32_t tid, const char* name) const
{
    int64_t s = int64_t(tid) - tid_base;
    if (s < 0 || s >= n_ref)
        throw RuntimeError(
            format_error("Read %s has refID %d, which the bam index does not cover", name ? name : "", tid));
    return int32_t(s);
}

// Records must come sorted by refID, then start, with unplaced ones last. Consecutive records of
// one bin form one chunk, closed when the bin changes. Returns -2 for a bin above kMaxBin, -1 when
// an unplaced record opens a new chunk, else 0.
int BAMIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, uint16_t flag, uint64_t voff, const char* name)
{
    if (dumpEnabled())
        fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, int(beg), int(end), int(flag), (long long)voff);
    const char* rname = name ? name : "";
    // The first unplaced offset later ends the last placed chunk in finish.
    if (tid < 0) {
        n_no_coor += 1;
        if (no_coor_offset == kUnset) no_coor_offset = voff;
    } else if (end <= beg) {
        // A placed record covers at least its own position (no cigar, or a
        // cigar without reference bases).
        end = beg + 1;
    }
    int32_t bin = binOf(beg, end);
    // Rejected before the order, linear and chunk state change, so later records still index.
    if (bin > kMaxBin) {
        fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n", rname, tid,
                beg + 1, end);
        return -2;
    }
    int32_t s = 0;
    if (tid >= 0) {
        // Records with a reference never follow those without one.
        if (no_coor_offset != kUnset)
            throw RuntimeError(format_error("Read %s is not sorted: refID %d > refID %d", rname, -1, tid));
        s = slot(tid, name);
    }
    // A larger refID, or the switch to unplaced records, opens a new reference: prev_bin -1 makes
    // the bin check below close the previous one.
    if (prev_tid < tid || (prev_tid >= 0 && tid < 0)) {
        prev_tid = tid;
        prev_bin = -1;
        first_bin = bin;
    } else if (uint32_t(prev_tid) > uint32_t(tid)) {
        throw RuntimeError(format_error("Read %s is not sorted: refID %d > refID %d", rname, prev_tid, tid));
    } else {
        if (tid >= 0 && prev_pos > int32_t(beg))
            throw RuntimeError(
                format_error("Read %s is not sorted: %u > %u on refID %d", rname, uint32_t(prev_pos), beg, tid));
        if (first_bin == -1) first_bin = bin;
    }
    if (tid >= 0) {
        // Example: linear_base 0 and [20000, 40000) touch windows 1 and 2, each set only if still
        // unset. A start before linear_base clamps to window 0; a record ending before it sets
        // nothing.
        int32_t w1 = (int32_t(beg) - linear_base) >> 14;
        int32_t w2 = (int32_t(end) - linear_base - 1) >> 14;
        if (w1 < 0) w1 = 0;
        if (w2 >= 0) {
            BAMLinearIndex& lin = lmap[s];
            growLinear(lin, size_t(w2) + 1);
            for (int32_t w = w1; w <= w2; ++w)
                if (lin[w] == kUnset) lin[w] = voff;
        }
    }
    if (bin != prev_bin) {
        if (chunk_bin != -1 && chunk_tid >= 0)
            imap[chunk_tid - tid_base][chunk_bin].emplace_back(chunk_start, plusOneIfSame(voff, prev_offset));
        // First record of a new reference: the previous reference's span and counts go to its
        // pseudo-bin.
        if (prev_bin == -1 && chunk_tid >= 0) {
            ref_end = voff;
            if (!gMaxBinDisabled)
                appendPseudoBin(imap[chunk_tid - tid_base], ref_beg, plusOneIfSame(voff, prev_offset), n_mapped,
                                n_unmapped);
            n_mapped = n_unmapped = 0;
            ref_beg = ref_end;
        }
        chunk_start = prev_offset = voff;
        prev_bin = chunk_bin = bin;
        chunk_tid = tid;
        // Returns before the mapped/unmapped counts, so unplaced records count only in n_no_coor.
        if (tid < 0) return -1;
    }
    if (flag & 0x4)
        n_unmapped += 1;
    else
        n_mapped += 1;
    prev_pos = int32_t(beg);
    prev_offset = voff;
    return 0;
}

// keep_raw leaves lists and windows as built, for merge_one; otherwise chunks are merged and
// linear gaps filled for saving.
void BAMIndexHelper::finish(uint64_t end, int32_t keep_raw)
{
    if (!(end == kUnset && !keep_raw)) {
        uint64_t v = no_coor_offset != kUnset ? no_coor_offset : end;
        if (chunk_tid >= 0) {
            BAMBinMap& map = imap[chunk_tid - tid_base];
            map[chunk_bin].emplace_back(chunk_start, v);
            if (!gMaxBinDisabled) appendPseudoBin(map, ref_beg, v, n_mapped, n_unmapped);
        } else if (prev_tid >= 0 && !gMaxBinDisabled) {
            int64_t s = int64_t(prev_tid) - tid_base;
            if (s >= 0 && s < n_ref) {
                BAMBinMap& map = imap[s];
                auto b = map.find(prev_bin);
                auto p = map.find(kBamPseudoBin);
                if (b != map.end() && p != map.end() && !b->second.empty() && !p->second.empty()) {
                    b->second.back().second = v;
                    p->second.front().second = v;
                }
            }
        }
        // The open chunk is closed; a second finish adds nothing.
        chunk_tid = -1;
        chunk_bin = -1;
    }
    if (keep_raw) return;
    // An empty bin becomes one (0, 0) chunk; a chunk beginning in the BGZF block (offset >> 16)
    // where the previous one ends is folded in, e.g. [0x10000, 0x10050) and [0x10080, 0x20010)
    // become [0x10000, 0x20010).
    for (int32_t r = 0; r < n_ref; ++r) {
        for (auto& [bin, list] : imap[r]) {
            if (bin == kBamPseudoBin) continue;
            if (list.empty()) {
                list.emplace_back(0, 0);
                continue;
            }
            size_t m = 0;
            for (size_t i = 1; i < list.size(); ++i) {
                if ((list[i].first >> 16) == (list[m].second >> 16))
                    list[m].second = list[i].second;
                else
                    list[++m] = list[i];
            }
            list.resize(m + 1);
        }
        BAMLinearIndex& lin = lmap[r];
        // Empty windows take the previous window's offset, or 0 for window 0.
        for (size_t i = 0; i < lin.size(); ++i)
            if (lin[i] == kUnset) lin[i] = i == 0 ? 0 : lin[i - 1];
    }
}

// Appends a part that follows this helper's data, shifting its offsets in place by shift. Parts
// must come in refID order, and within one reference the part's last start must not be before this
// helper's. With tid < 0 only the no-coor count and first offset are taken.
void BAMIndexHelper::merge_one(BAMIndexBaseHelper* basePart, int32_t tid, uint64_t shift, int32_t raw_linear)
{
    BAMIndexHelper* part = dynamic_cast<BAMIndexHelper*>(basePart);
    if (!part) throw RuntimeError(format_error("Failed to merge bam index: incompatible index part"));
    n_no_coor += part->n_no_coor;
    if (tid < 0) {
        if (no_coor_offset == kUnset && part->no_coor_offset != kUnset) no_coor_offset = part->no_coor_offset + shift;
        return;
    }
    if (no_coor_offset != kUnset)
        throw RuntimeError(format_error("Reads are not sorted: refID %d > refID %d", -1, tid));
    if (tid > prev_tid) {
        prev_tid = tid;
        prev_bin = -1;
    } else if (uint32_t(prev_tid) > uint32_t(tid)) {
        throw RuntimeError(format_error("Reads are not sorted: refID %d > refID %d", prev_tid, tid));
    } else if (prev_pos > part->prev_pos) {
        throw RuntimeError(format_error("Reads are not sorted: %u > %u on refID %d", uint32_t(prev_pos),
                                        uint32_t(part->prev_pos), tid));
    }
    int32_t s = slot(tid, nullptr);
    int32_t ps = part->slot(tid, nullptr);
    BAMLinearIndex& lin = lmap[s];
    const BAMLinearIndex& plin = part->lmap[ps];
    // Only windows still unset here are filled, so earlier parts win. raw_linear means unset part
    // windows are kUnset rather than 0.
    size_t k = size_t(part->linear_base >> 14);
    growLinear(lin, k + plin.size());
    for (size_t i = 0; i < plin.size(); ++i) {
        bool set = raw_linear ? plin[i] != kUnset : plin[i] != 0;
        if (lin[k + i] == kUnset && set) lin[k + i] = plin[i] + shift;
    }
    BAMBinMap& map = imap[s];
    for (auto& [bin, plist] : part->imap[ps]) {
        // Only the first pseudo-bin pair is an offset span; the second holds counts.
        if (bin == kBamPseudoBin) {
            if (!plist.empty()) {
                plist[0].first += shift;
                plist[0].second += shift;
            }
        } else {
            for (auto& c : plist) {
                c.first += shift;
                c.second += shift;
            }
        }
        BAMChunkList& list = map[bin];
        // The span ends where the part's does and the counts add up.
        if (bin == kBamPseudoBin && !list.empty()) {
            if (plist.size() >= 2 && list.size() >= 2) {
                list[0].second = plist[0].second;
                list[1].first += plist[1].first;
                list[1].second += plist[1].second;
            }
            continue;
        }
        size_t from = 0;
        // The chunk running across the join stays one chunk: the last chunk takes the part's first
        // end and that chunk is skipped.
        if (bin == prev_bin && bin == part->first_bin && !list.empty() && !plist.empty()) {
            list.back().second = plist.front().second;
            from = 1;
        }
        list.insert(list.end(), plist.begin() + from, plist.end());
    }
    prev_bin = part->prev_bin;
    prev_pos = part->prev_pos;
}

// Each non-empty reference is copied into a temporary part and merged with 0 meaning an unset
// window.
void BAMIndexHelper::merge(BAMIndexBaseHelper* baseOther, uint64_t shift)
{
    BAMIndexHelper* other = dynamic_cast<BAMIndexHelper*>(baseOther);
    if (!other) throw RuntimeError(format_error("Failed to merge bam index: incompatible index part"));
    for (int32_t i = 0; i < other->n_ref; ++i) {
        if (other->imap[i].empty()) continue;
        int32_t tid = other->tid_base + i;
        BAMIndexHelper tmp(tid, other->imap[i], other->lmap[i], other->prev_pos);
        merge_one(&tmp, tid, shift, 0);
    }
    if (other->n_no_coor > 0) {
        n_no_coor += other->n_no_coor;
        if (no_coor_offset == kUnset && other->no_coor_offset != kUnset) no_coor_offset = other->no_coor_offset + shift;
    }
}

// A part with a builder merges its unfinished maps; otherwise its queued entries are replayed
// through bi_add with shifted offsets.
void mergeIndexData(BAMIndexHelper* target, BAMIndexData* data, int64_t shift)
{
    if (!data) return;
    if (data->builder) {
        target->merge_one(data->builder, data->builder->tid_base, uint64_t(shift), 1);
        return;
    }
    for (const IndexEntry& e : data->entries) {
        if (target->bi_add(e.tid, uint32_t(e.beg), uint32_t(e.end), uint16_t(e.flag), uint64_t(e.voffset + shift),
                           nullptr) == -2)
            throw RuntimeError(format_error("Failed to add read to bam index"));
    }
    // Cleared so a repeated call adds nothing twice.
    data->entries.clear();
}

BAMIndexData::~BAMIndexData() { delete builder; }

// Returns 1 for a null header, 0 when built; read, header, length and order failures throw.
int BAMIndex::build(BAMIndex* index, const char* path)
{
    BAMImpl reader(path);
    reader.open("r");
    if (reader.readHeader() < 0) throw RuntimeError(format_error("Failed to read %s: %s", path, reader.errorText()));
    const bam1_header_t* h = reader.header;
    if (!h) return 1;
    if (!checkIndexContigLengths(h))
        throw RuntimeError(format_error("Failed to create bam index, contig length out of range"));
    index->reset(h->n_targets);
    // countNoCoor is false, so the destructor leaves index->no_coor, which this function counts
    // itself.
    std::unique_ptr<BAMIndexHelper> helper(new BAMIndexHelper(index, uint64_t(reader.tell()), false));
    bam1_t* b = bam1_init();
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> guard(b, bam1_destroy);
    uint64_t noCoorStart = BAMIndexHelper::kUnset;
    int rc;
    for (;;) {
        // tell() before the read is the record's virtual offset.
        uint64_t off = uint64_t(reader.tell());
        rc = reader.bam_read1(b);
        if (rc <= 0) break;
        uint32_t end = b->core.n_cigar > 0 ? uint32_t(bam1_calc_end(b, bam1_cigar(b))) : uint32_t(b->core.pos + 1);
        int r = helper->bi_add(b->core.tid, uint32_t(b->core.pos), end, b->core.flag, off, bam1_qname(b));
        if (r == -2) throw RuntimeError(format_error("Failed to add read to bam index"));
        if (r == -1) {
            index->no_coor += 1;
            noCoorStart = off;
            break;
        }
    }
    if (rc < 0) throw RuntimeError(format_error("Failed to read %s: %s", path, reader.errorText()));
    // The last placed chunk ends at the first unplaced record or at end of file.
    helper->finish(noCoorStart != BAMIndexHelper::kUnset ? noCoorStart : uint64_t(reader.tell()), 0);
    if (noCoorStart != BAMIndexHelper::kUnset) {
        while ((rc = reader.bam_read1(b)) > 0) {
            // Only unplaced records may follow the first unplaced one.
            if (b->core.tid >= 0) throw RuntimeError(format_error("Corrupted bam file %s", path));
            index->no_coor += 1;
        }
        if (rc < 0) throw RuntimeError(format_error("Failed to read %s: %s", path, reader.errorText()));
    }
    reader.close();
    helper.reset();
    return 0;
}
