/*
 * Trims amplicon primers from reads, either as a filter over Read objects or over raw bam1_t
 * records; both forms hand the choice of amplicon to a TrimPrimer engine through decide() and edit
 * the record through trimRecord(), bam1_trim() and bam1_unmap(). Each transform owns one engine,
 * which is configured and then initialised once. Each worker gets a clone that shares the root
 * engine's rows. finish() on the root reports the statistics. The template entry points run the
 * raw transform over all records of one template and then rewrite mate positions, mate flags,
 * insert sizes and MC tags so that read 1, read 2 and their secondary or supplementary records
 * stay consistent with each other.
 */
#include "readdata/trim_primer_transform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read_header.h"
#include "readdata/read.h"
#include "readdata/trim_primer.h"

namespace {

TemplateReadFilterBuilder<TrimPrimerReadTransform> trimPrimerBuilder("TrimPrimerReadTransform", "__INTERNAL__");

// A mate can stand for the template's other end only when the read is paired, the mate is mapped,
// the two lie on opposite strands and the same contig name, and the template span is not empty.
bool usableMate(const ReadLite& r, const uint32_t span[2])
{
    const uint16_t f = r.flag();
    if ((f & BAM_FPAIRED) == 0 || (f & BAM_FMUNMAP) != 0) return false;
    if (((f & BAM_FREVERSE) != 0) == ((f & BAM_FMREVERSE) != 0)) return false;
    const char* c = r.contigName();
    const char* m = r.mateContigName();
    if (c == nullptr || m == nullptr || std::strcmp(c, m) != 0) return false;
    return span[0] < span[1];
}

// The amplicon a read is trimmed against and the ends to trim (1 start
// primer, 2 end primer, 3 both), or null for the unmatched exit; counts the
// statistics on the way.
const Amplicon* decide(TrimPrimer& t, const ReadLite& r, int& ends)
{
    // A record read by two workers (it overlaps their pieces) counts once.
    const bool stat = t.calc_stat != 0 && ReadFilter::countsRead();
    // Unmapped, secondary and supplementary records and records without bases are never matched;
    // they count as both skipped and unmatched.
    const uint16_t f = r.flag();
    if ((f & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0 || r.length() <= 0) {
        if (stat) {
            t.stats.skipped++;
            t.stats.unmatched++;
        }
        return nullptr;
    }
    // Cleared first so that trimRecord() never uses the refined insert of an earlier read.
    t.match.clear();
    t.currentContig = r.contigName();
    uint32_t span[2];
    r.templateSpan(span);
    const bool paired = (f & BAM_FPAIRED) != 0;
    const bool mateOk = usableMate(r, span);
    // Unpaired reads, and pairs whose mate is usable, first try a match on both template ends;
    // advanced_match is passed as the fallback setting.
    if (!paired || mateOk) {
        const Amplicon* a = t.matchTemplate(r, span, 3, t.advanced_match);
        if (a != nullptr) {
            ends = 3;
            if (stat) t.recordMatch(a, a, 3);
            return a;
        }
    }
    // In match mode 1 the single-end matching below only feeds the statistics, so without
    // statistics there is nothing left to do.
    if (t.match_mode == 1 && !stat) return nullptr;

    const Amplicon* a = nullptr;
    if (!paired) {
        // A single-point span at each end of the read: its start is matched as a start primer and
        // its end as an end primer.
        const uint32_t sp[2] = {uint32_t(r.pos()), uint32_t(r.pos())};
        const uint32_t ep[2] = {uint32_t(r.end()), uint32_t(r.end())};
        const Amplicon* s = t.matchEnd(sp, 1);
        const Amplicon* e = t.matchEnd(ep, 2);
        // If the start matches A and the end matches a different amplicon B, then ends = 1 and A
        // is used. If only the end matches B, then ends = 2 and B is used. If both ends match A,
        // then ends = 3.
        ends = s != nullptr ? 1 : 0;
        if (e != nullptr && (e == s || s == nullptr)) ends += 2;
        a = s != nullptr ? s : e;
        if (stat) {
            if (s != nullptr)
                t.recordMatch(s, e, ends);
            else
                t.recordMatch(nullptr, e, 1);
        }
    } else {
        const bool rev = (f & BAM_FREVERSE) != 0;
        // A reverse read's own end is the template end, span[1], matched as an end primer; a
        // forward read's own end is span[0], matched as a start primer.
        const uint32_t own[2] = {rev ? span[1] : span[0], rev ? span[1] : span[0]};
        const Amplicon* o = t.matchEnd(own, rev ? 2 : 1);
        const Amplicon* m = nullptr;
        if (mateOk) {
            const uint32_t other[2] = {rev ? span[0] : span[1], rev ? span[0] : span[1]};
            m = t.matchEnd(other, rev ? 1 : 2);
        }
        ends = rev ? 2 : 1;
        // The amplicon found at the read's own end is preferred to the one found at the mate's
        // end.
        a = o != nullptr ? o : m;
        if (stat) t.recordMatch(o, m, ends);
    }
    if (t.match_mode == 1) {
        // Reaching this line in mode 1 means stat is true, so the read is counted as unmatched and
        // left untrimmed.
        t.stats.unmatched++;
        return nullptr;
    }
    // In trim mode 1 both primers of the chosen amplicon are trimmed, even when only one end
    // matched.
    if (t.trim_mode == 1) ends = 3;
    if (a == nullptr && stat) t.stats.unmatched++;
    return a;
}

// Tags the record with the amplicon and masks or clips the primer bases.
void trimRecord(TrimPrimer& t, bam1_t* b, const Amplicon& amp, int ends, int mode)
{
    const std::string id = std::to_string(amp.id);
    // One tag of that name: an earlier one is replaced.
    bam1_aux_update(b, t.amplicon_tag.c_str(), 'Z', int(id.size()) + 1, reinterpret_cast<const uint8_t*>(id.c_str()));

    // Insert bounds in reference coordinates; the primer alignment's refined bounds override the
    // table's.
    int64_t b0 = amp.insert_start, b1 = amp.insert_end;
    if (t.match.amplicon != nullptr) {
        b0 = t.match.insert_start;
        b1 = t.match.insert_end;
    }
    const uint32_t* cig = bam1_cigar(b);
    const int n = b->core.n_cigar;
    // Leading soft-clipped bases are counted so that r starts at the reference coordinate of query
    // base 0, letting clipped primer bases be measured like aligned ones.
    int lead = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t w = bam1_cigar_word(cig, i);
        if (bam1_cigar_op(w) == BAM_CSOFT_CLIP)
            lead += int(bam1_cigar_len(w));
        else if (bam1_cigar_op(w) != BAM_CHARD_CLIP)
            break;
    }
    const bool doStart = ends == 1 || ends == 3;
    const bool doEnd = ends == 2 || ends == 3;
    int64_t r = int64_t(b->core.pos) - lead;
    int64_t qs = 0, qt = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t w = bam1_cigar_word(cig, i);
        const int op = bam1_cigar_op(w);
        const int64_t len = bam1_cigar_len(w);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
        case BAM_CSOFT_CLIP:
            // With r = 100, a 50-base M and b0 = 120, qs gains 20; with b1 = 140, qt gains 150 -
            // 140 = 10.
            if (doStart) qs += std::clamp<int64_t>(b0 - r, 0, len);
            if (doEnd) qt += std::clamp<int64_t>(r + len - b1, 0, len);
            r += len;
            break;
        // An insertion is given to the start primer when it lies before b0, and to the end primer
        // when it lies at or after b1.
        case BAM_CINS:
            if (r < b0 && doStart)
                qs += len;
            else if (r >= b1 && doEnd)
                qt += len;
            break;
        case BAM_CDEL:
        case BAM_CREF_SKIP:
            r += len;
            break;
        default:
            break;
        }
    }
    const int l = b->core.l_qseq;
    // Caps the two counts so that qs + qt never exceeds the read length.
    qs = std::min<int64_t>(qs, l);
    qt = std::min<int64_t>(qt, l - qs);
    // Mode 0 only masks the primer bases' qualities down to trim_base_qual; a record whose first
    // quality is 0xff has no qualities, so it is left as it is.
    if (mode == 0) {
        uint8_t* q = bam1_qual(b);
        if (l > 0 && q[0] == 0xff) return; // no qualities to mask
        for (int64_t i = 0; i < qs; ++i) q[i] = uint8_t(t.trim_base_qual);
        for (int64_t i = l - qt; i < l; ++i) q[i] = uint8_t(t.trim_base_qual);
        return;
    }
    // Keeps the query bases [qs, l - qt); the return value is not used here.
    bam1_trim(b, int(qs), int(l - qt), mode);
}

// Cuts [qs, qe) out of a Z tag's text when the tag is present and not empty.
void clipTextTag(bam1_t* b, const char* tag, int qs, int qe)
{
    uint8_t* s = bam1_aux_get(b, tag);
    const char* text = bam1_aux_string(s);
    if (text == nullptr || text[0] == '\0') return;
    const std::string all(text);
    // Both bounds are clamped to the text length: for 10 characters, qs = 2 and qe = 12,
    // characters 2 to 9 are kept.
    const size_t from = std::min<size_t>(size_t(qs), all.size());
    const size_t to = std::min<size_t>(size_t(qe), all.size());
    const std::string kept = all.substr(from, to - from);
    bam1_aux_update(b, tag, 'Z', int(kept.size()) + 1, reinterpret_cast<const uint8_t*>(kept.c_str()));
}

} // namespace

// ---------------------------------------------------------------------------
// Record edits

void bam1_unmap(bam1_t* b)
{
    // The record keeps its position but becomes unmapped with mapq 0 and is no longer a proper
    // pair.
    b->core.mapq = 0;
    b->core.flag = uint16_t((b->core.flag & ~BAM_FPROPER_PAIR) | BAM_FUNMAP);
    b->cachedEnd = b->core.pos + 1;
    // (pos >> 14) + 4681 is the 16 kb bin of the standard BAM binning scheme that holds pos, which
    // is the bin for a zero-length record there.
    b->core.bin = uint16_t((b->core.pos >> 14) + 4681);
    const int cigBytes = 4 * b->core.n_cigar;
    if (cigBytes > 0) {
        // The cigar follows the read name in the data block, so the bytes after it are moved down
        // and the cigar is dropped.
        uint8_t* c = b->data + b->core.l_qname;
        std::memmove(c, c + cigBytes, size_t(b->data_len - b->core.l_qname - cigBytes));
        b->data_len -= cigBytes;
        b->core.n_cigar = 0;
    }
}

bool bam1_trim(bam1_t* b, int qs, int qe, int mode)
{
    const int len = b->core.l_qseq;
    // Nothing is cut when the range covers the whole read, or in mode 0.
    if (qe - qs == len || mode == 0) return true;
    if (qe < qs || qs < 0 || qe > len)
        throw RuntimeError(
            format_error("Internal error: trimming %s to bases %d-%d of %d", bam1_qname(b), qs, qe, len));
    // An empty range unmaps the record; the result is true only in soft-clip mode 1.
    if (qs == qe) {
        bam1_unmap(b);
        return mode == 1;
    }
    const int clipOp = mode == 2 ? BAM_CHARD_CLIP : BAM_CSOFT_CLIP;
    const uint32_t* cig = bam1_cigar(b);
    const int n = b->core.n_cigar;
    std::vector<uint32_t> kept;
    uint32_t leadHard = 0, tailHard = 0; // hard clips of the record, kept outermost
    int64_t q = 0;
    int64_t p = b->core.pos;
    for (int i = 0; i < n; ++i) {
        const uint32_t w = bam1_cigar_word(cig, i);
        const int op = bam1_cigar_op(w);
        const int64_t l = bam1_cigar_len(w);
        if (bam_cigar_query(op)) {
            // Each query-consuming element keeps the part of it that overlaps [qs, qe).
            // Reference-consuming bases before qs move the new position p forward.
            const int64_t from = std::max<int64_t>(qs, q), to = std::min<int64_t>(qe, q + l);
            if (to > from) kept.push_back(uint32_t(to - from) << 4 | uint32_t(op));
            if (bam_cigar_ref(op) && q < qs) p += std::min<int64_t>(l, qs - q);
            q += l;
        } else if (op == BAM_CHARD_CLIP && q == 0) {
            leadHard += uint32_t(l);
        } else if (op == BAM_CHARD_CLIP && q >= len) {
            tailHard += uint32_t(l);
        } else if (q < qs) {
            // Deletions and skips before qs only shift the position; those inside the kept range
            // stay in the cigar.
            if (op == BAM_CDEL || op == BAM_CREF_SKIP) p += l;
        } else if (q < qe) {
            kept.push_back(w);
        }
    }
    bool aligned = false;
    for (uint32_t w : kept) {
        const int op = int(w & 0xf);
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
            op == BAM_CDIFF)
            aligned = true;
    }
    // A kept part with no aligned element, only clips, cannot be placed, so the record is
    // unmapped.
    if (!aligned) {
        bam1_unmap(b);
        return mode == 1;
    }
    // The cut-off start becomes a clip of the chosen kind, merged into a clip of the same kind
    // that is already there: a kept 3S with qs = 10 in soft mode becomes 13S.
    if (qs > 0) {
        if (!kept.empty() && int(kept.front() & 0xf) == clipOp)
            kept.front() += uint32_t(qs) << 4;
        else
            kept.insert(kept.begin(), uint32_t(qs) << 4 | uint32_t(clipOp));
    }
    if (qe < len) {
        // kept is not empty here because the check above found an aligned element in it.
        if (int(kept.back() & 0xf) == clipOp)
            kept.back() += uint32_t(len - qe) << 4;
        else
            kept.push_back(uint32_t(len - qe) << 4 | uint32_t(clipOp));
    }
    if (leadHard > 0) {
        if (int(kept.front() & 0xf) == BAM_CHARD_CLIP)
            kept.front() += leadHard << 4;
        else
            kept.insert(kept.begin(), leadHard << 4 | BAM_CHARD_CLIP);
    }
    if (tailHard > 0) {
        if (int(kept.back() & 0xf) == BAM_CHARD_CLIP)
            kept.back() += tailHard << 4;
        else
            kept.push_back(tailHard << 4 | BAM_CHARD_CLIP);
    }

    std::string bases(size_t(len), 'N');
    if (len > 0) bam1_get_seq(b, bases.data(), false);
    const uint8_t* quals = bam1_qual(b);
    const bool hasQual = len > 0 && quals[0] != 0xff;
    // Hard clipping drops the bases and qualities outside [qs, qe); soft clipping keeps all of
    // them.
    const int from = mode == 2 ? qs : 0;
    const int count = mode == 2 ? qe - qs : len;
    bam1_t* nb = bam1_init();
    const int32_t pos = int32_t(p);
    // A zeroed record carrying only the new position and element count, so that the end can be
    // computed from the new cigar.
    bam1_t probe{};
    probe.core.pos = pos;
    probe.core.n_cigar = uint16_t(kept.size());
    const int32_t end = bam1_calc_end(&probe, kept.data());
    const char* name = bam1_qname(b);
    if (bam1_build(nb, name, int(std::strlen(name)), b->core.flag, b->core.tid, pos, end, b->core.mapq,
                   int(kept.size()), kept.data(), b->core.mtid, b->core.mpos, b->core.isize, count, bases.data() + from,
                   hasQual ? quals + from : nullptr, b->l_aux, bam1_aux(b)) < 0) {
        bam1_destroy(nb);
        throw RuntimeError(format_error("Out of memory trimming read %s", name));
    }
    nb->cachedEnd = end;
    // NM counts edits over the aligned bases, which trimming changes, so it is removed.
    if (uint8_t* nm = bam1_aux_get(nb, "NM")) bam1_aux_del(nb, nm);
    // Hard clipping removes bases, so these per-base text tags are cut down to the kept range.
    if (mode == 2) {
        clipTextTag(nb, "BI", qs, qe);
        clipTextTag(nb, "BD", qs, qe);
        clipTextTag(nb, "OQ", qs, qe);
    }
    // Swapping contents leaves the caller's pointer holding the new record, while the old data is
    // freed together with nb.
    std::swap(*b, *nb);
    bam1_destroy(nb);
    return true;
}

// ---------------------------------------------------------------------------
// The Read transform

TrimPrimerReadTransform::TrimPrimerReadTransform(const char* label) : ReadFilter(label), engine(new TrimPrimer(label))
{}

TrimPrimerReadTransform::~TrimPrimerReadTransform() { delete engine; }

bool TrimPrimerReadTransform::configure(const char* params) { return engine->configure(params); }

bool TrimPrimerReadTransform::init(const ReadHeader& header, FAHandle* reference, thread_coop* pool)
{
    (void)pool;
    std::vector<std::string> inputs;
    for (const BAMHandle* h : header.inputs)
        if (h != nullptr) inputs.push_back(h->path);
    // The metrics file must not be one of the input files.
    if (!engine->metricsApartFrom(inputs)) return false;
    return engine->init(reference);
}

ReadFilter* TrimPrimerReadTransform::clone(FAHandle* reference)
{
    (void)reference;
    auto* c = new TrimPrimerReadTransform(label.c_str());
    // The constructor's fresh engine is replaced by a clone that shares the root engine's rows.
    delete c->engine;
    c->engine = engine->clone();
    return c;
}

bool TrimPrimerReadTransform::finish() { return engine->report(); }

void TrimPrimerReadTransform::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", name);
    std::fprintf(stderr, "\n");
}

Read* TrimPrimerReadTransform::filter(Read* read)
{
    TrimPrimer& t = *engine;
    ReadLiteOnRead lite(read);
    int ends = 0;
    const Amplicon* amp = decide(t, lite, ends);
    // An unmatched read is passed on unchanged only when discard_unmatched is 0; any other value,
    // the default -1 included, drops it.
    if (amp == nullptr) return t.discard_unmatched == 0 ? read : nullptr;
    if (t.scratch == nullptr) t.scratch = bam1_init();
    read->toBam(t.scratch);
    t.scratch->cachedEnd = int32_t(read->end);
    // The Read is converted into the engine's work record; without a clip option the primers are
    // only masked (mode 0).
    trimRecord(t, t.scratch, *amp, ends, t.clip >= 0 ? t.clip : 0);
    return new BAMRead(t.scratch, read->readGroup, false);
}

// ---------------------------------------------------------------------------
// The raw transform

TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(const char* n) : RawReadFilter(n), engine(new TrimPrimer(n)) {}

TrimPrimerRawReadTransform::~TrimPrimerRawReadTransform() { delete engine; }

bool TrimPrimerRawReadTransform::configure(const char* params) { return engine->configure(params); }

bool TrimPrimerRawReadTransform::init(FAHandle* reference) { return engine->init(reference); }

RawReadFilter* TrimPrimerRawReadTransform::clone()
{
    auto* c = new TrimPrimerRawReadTransform(name.c_str());
    delete c->engine;
    c->engine = engine->clone();
    return c;
}

bool TrimPrimerRawReadTransform::finish() { return engine->report(); }

bam1_t* TrimPrimerRawReadTransform::filter(bam1_t* b, int input)
{
    (void)input;
    TrimPrimer& t = *engine;
    int ends = 0;
    const Amplicon* amp;
    {
        ReadLiteOnBAM lite(t.contigs, b);
        amp = decide(t, lite, ends);
    }
    if (amp == nullptr) {
        // An unmatched record is dropped when discard_unmatched is 1, or when it is left at -1 and
        // hard clipping is in use. Otherwise a primary mapped record is unmapped and kept.
        if (t.discard_unmatched == 1 || (t.discard_unmatched == -1 && t.clip == 2)) return nullptr;
        if ((b->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == 0) bam1_unmap(b);
        return b;
    }
    // Without a clip option, raw records are soft-clipped (mode 1).
    trimRecord(t, b, *amp, ends, t.clip >= 0 ? t.clip : 1);
    return b;
}

// ---------------------------------------------------------------------------
// Template entry points

void createTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle, FAHandle* reference, const char* options)
{
    auto* f = new TrimPrimerRawReadTransform("TrimPrimerAndFixmate");
    *handle = f;
    // The handle is set before these checks, so the caller holds the transform even when one of
    // them throws.
    if (!f->configure(options)) throw RuntimeError(format_error("Failed to create TrimPrimerAndFixmate"));
    if (!f->init(reference)) throw RuntimeError(format_error("Failed to initialize TrimPrimerAndFixmate"));
}

TrimPrimerAndFixmate* cloneTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle)
{
    return new TrimPrimerAndFixmate((*handle)->clone());
}

bool finishTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle)
{
    auto* f = dynamic_cast<TrimPrimerRawReadTransform*>(*handle);
    // A handle that is not a raw transform has nothing to report and counts as success.
    return f == nullptr || f->finish();
}

namespace {

void setMateCigarTag(bam1_t* r, const bam1_t* mate, bool mateGone)
{
    uint8_t* mc = bam1_aux_get(r, "MC");
    // Only an MC tag that already exists is updated; it is removed when the mate is dropped or
    // unmapped, and rewritten only when its text differs.
    if (mc == nullptr) return;
    if (mateGone || (mate->core.flag & BAM_FUNMAP) != 0) {
        bam1_aux_del(r, mc);
        return;
    }
    const std::string text = cigarToString(mate->core.n_cigar, bam1_cigar(mate));
    const char* old = bam1_aux_string(bam1_aux_get(r, "MC"));
    if (old == nullptr || text != old)
        bam1_aux_update(r, "MC", 'Z', int(text.size()) + 1, reinterpret_cast<const uint8_t*>(text.c_str()));
}

// The kept mate of a dropped one: it now has no mate in the output.
void loseMate(bam1_t* r)
{
    // The survivor points at itself as its unmapped mate and has no insert size.
    r->core.flag = uint16_t((r->core.flag | BAM_FMUNMAP) & ~BAM_FPROPER_PAIR);
    r->core.mtid = r->core.tid;
    r->core.mpos = r->core.pos;
    r->core.isize = 0;
    if (uint8_t* mc = bam1_aux_get(r, "MC")) bam1_aux_del(r, mc);
}

void placeWith(bam1_t* unmapped, bam1_t* mapped)
{
    // The unmapped record is placed at its mapped mate's position, and both records name that
    // position as their mate's.
    unmapped->core.tid = mapped->core.tid;
    unmapped->core.pos = mapped->core.pos;
    unmapped->core.mtid = mapped->core.tid;
    unmapped->core.mpos = mapped->core.pos;
    unmapped->cachedEnd = mapped->core.pos + 1;
    unmapped->core.bin = uint16_t((mapped->core.pos >> 14) + 4681);
    mapped->core.mtid = mapped->core.tid;
    mapped->core.mpos = mapped->core.pos;
}

} // namespace

int runTrimPrimerAndFixmate(TrimPrimerAndFixmate* handle, bam1_t** records, int n, int* dropped)
{
    if (n <= 0) return 0;
    RawReadFilter* f = *handle;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        // Each record is filtered in place; dropped[i] is 1 for records the filter removed.
        const bool keep = f->filter(records[i], 0) != nullptr;
        dropped[i] = keep ? 0 : 1;
        kept += keep ? 1 : 0;
    }
    if (n < 2) return kept;
    int i1 = -1, i2 = -1;
    // The last primary read 1 and read 2 found are taken as the template's pair.
    for (int i = 0; i < n; ++i) {
        const uint16_t fl = records[i]->core.flag;
        if ((fl & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0) continue;
        if ((fl & BAM_FREAD1) != 0)
            i1 = i;
        else if ((fl & BAM_FREAD2) != 0)
            i2 = i;
    }
    if (i1 < 0 || i2 < 0) return kept;
    bam1_t* r1 = records[i1];
    bam1_t* r2 = records[i2];
    if (dropped[i1] != 0 || dropped[i2] != 0) {
        // A record that leaves the template takes its mate's fields with it.
        if (dropped[i1] == 0) loseMate(r1);
        if (dropped[i2] == 0) loseMate(r2);
    } else {
        const bool u1 = (r1->core.flag & BAM_FUNMAP) != 0;
        const bool u2 = (r2->core.flag & BAM_FUNMAP) != 0;
        // An unmapped mate is moved to its mapped mate's place unless it is already there.
        if (!u1 && u2 && !(r2->core.tid == r1->core.tid && r2->core.pos == r1->core.pos)) placeWith(r2, r1);
        if (u1 && !u2 && !(r1->core.tid == r2->core.tid && r1->core.pos == r2->core.pos)) placeWith(r1, r2);
        r2->core.mtid = r1->core.tid;
        r1->core.mtid = r2->core.tid;
        r2->core.mpos = r1->core.pos;
        r1->core.mpos = r2->core.pos;
        auto mateBits = [](bam1_t* r, const bam1_t* m) {
            uint16_t fl = uint16_t(r->core.flag & ~(BAM_FMUNMAP | BAM_FMREVERSE));
            if ((m->core.flag & BAM_FUNMAP) != 0) fl |= BAM_FMUNMAP;
            if ((m->core.flag & BAM_FREVERSE) != 0) fl |= BAM_FMREVERSE;
            r->core.flag = fl;
        };
        mateBits(r1, r2);
        mateBits(r2, r1);
        // The insert size is given opposite signs on the two mates.
        const int32_t t = bam1_calc_isize(r1, r2);
        r1->core.isize = t;
        r2->core.isize = -t;
        setMateCigarTag(r1, r2, false);
        setMateCigarTag(r2, r1, false);
    }
    for (int i = 0; i < n; ++i) {
        if (i == i1 || i == i2) continue;
        bam1_t* r = records[i];
        const uint16_t fl = r->core.flag;
        // Secondary and supplementary records copy their mate fields from the primary record with
        // the same read number; records flagged as neither are left alone.
        if ((fl & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == 0) continue;
        const bam1_t* src = (fl & BAM_FREAD1) != 0 ? r1 : (fl & BAM_FREAD2) != 0 ? r2 : nullptr;
        if (src == nullptr) continue;
        r->core.mtid = src->core.mtid;
        r->core.mpos = src->core.mpos;
        r->core.isize = src->core.isize;
    }
    return kept;
}
