/*
 * Keeps a read's proposed new start and cigar beside the unchanged read and turns them into a
 * rewritten BAM record. Consensus code fills newCigar through setUnclippedCigar or setCigar and
 * sets newStart directly; finalizeUpdate then decides whether the proposal is kept, computeNM
 * fills nm from the reference text, and toBam builds and caches realignedRecord from the read's
 * own record or one produced by Read::toBam. Cigar words are packed as length << 4 | operation
 * throughout. printCigar and printAlignedRead write the debug output.
 */
#include "algo/realign/aligned_read.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"

namespace {

// Soft clips, hard clips and padding count as clip operations when stripping or restoring a
// cigar's ends.
bool isClip(int op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }

// The read's record: its own for a BAMRead, else built into scratch.
const bam1_t* sourceRecord(const Read* read, bam1_t* scratch)
{
    // A BAMRead lends its own record; any other read is converted into scratch, which the caller
    // destroys.
    if (const bam1_t* rec = readRecord(read)) return rec;
    read->toBam(scratch);
    return scratch;
}

int32_t refLength(const std::vector<uint32_t>& cigar)
{
    int32_t n = 0;
    for (uint32_t w : cigar)
        if (bam_cigar_ref(int(w & 0xf))) n += int32_t(w >> 4);
    return n;
}

int32_t queryLength(const std::vector<uint32_t>& cigar)
{
    int32_t n = 0;
    for (uint32_t w : cigar)
        if (bam_cigar_query(int(w & 0xf))) n += int32_t(w >> 4);
    return n;
}

} // namespace

const bam1_t* readRecord(const Read* read)
{
    const auto* b = dynamic_cast<const BAMRead*>(read);
    return b != nullptr ? &b->rec : nullptr;
}

AlignedRead::AlignedRead(Read* r, int start, int end)
    : read(r), softStart(start), softEnd(end), realignedMappingQual(r->mapq)
{}

AlignedRead::~AlignedRead()
{
    if (realignedRecord != nullptr) bam1_destroy(realignedRecord);
}

// A 100-base read with 5 and 3 soft-clipped bases has 92 unclipped bases.
int AlignedRead::unclippedLength() const { return read->len - softStart - softEnd; }

// newStart -1 means no new start has been chosen, so the read's own position applies.
int AlignedRead::alignStart() const { return newStart != -1 ? newStart : read->pos; }

void AlignedRead::setUnclippedCigar()
{
    newCigar.clear();
    // Skips the leading clips, then copies operations up to the first trailing clip: 3S10M2I5M4S
    // becomes 10M2I5M.
    int i = 0;
    while (i < read->n_cigar && isClip(read->cigarOp(i))) ++i;
    for (; i < read->n_cigar && !isClip(read->cigarOp(i)); ++i) newCigar.push_back(read->cigar[i]);
}

void AlignedRead::setCigar(const std::vector<uint32_t>& cigar)
{
    // With no soft clips the given cigar is taken as it stands.
    if (softStart + softEnd == 0) {
        newCigar = cigar;
        return;
    }
    newCigar.clear();
    int i = 0;
    // Leading clips, then the new cigar, then the clips after the read's middle: a read 3S15M with
    // cigar 10M2I3M gets 3S10M2I3M.
    for (; i < read->n_cigar && isClip(read->cigarOp(i)); ++i) newCigar.push_back(read->cigar[i]);
    newCigar.insert(newCigar.end(), cigar.begin(), cigar.end());
    while (i < read->n_cigar && !isClip(read->cigarOp(i))) ++i;
    for (; i < read->n_cigar && isClip(read->cigarOp(i)); ++i) newCigar.push_back(read->cigar[i]);
}

bool AlignedRead::finalizeUpdate(int maxMove)
{
    // A record cached by an earlier toBam is dropped first, so the next toBam rebuilds it from the
    // current newCigar and newStart.
    if (realignedRecord != nullptr) {
        bam1_destroy(realignedRecord);
        realignedRecord = nullptr;
    }
    if (newCigar.empty()) return false;
    // A cigar identical to the read's own changes nothing, so there is nothing to replace.
    if (int(newCigar.size()) == read->n_cigar &&
        std::memcmp(newCigar.data(), read->cigar, newCigar.size() * sizeof(uint32_t)) == 0)
        return false;
    // A cigar that does not account for every base of the read, or aligns
    // none to the reference, would make an invalid record.
    if (queryLength(newCigar) != read->len || refLength(newCigar) <= 0) return false;
    // The cigar changed but no start was chosen: the start is pinned to the read's position, which
    // toBam then writes and uses for the bin.
    if (newStart == -1) {
        newStart = read->pos;
        return true;
    }
    // With pos 1000 and maxMove 200 the start is accepted from 800 to 1200; the 64-bit sums cannot
    // overflow.
    return newStart >= 0 && newStart >= int64_t(read->pos) - maxMove && newStart <= int64_t(read->pos) + maxMove;
}

void AlignedRead::computeNM(const char* ref, int refLength, int refStart)
{
    nm = 0;
    if (newCigar.empty()) return;
    // refIndex is the offset into ref and may start negative; positions outside ref are not
    // compared.
    int64_t refIndex = int64_t(alignStart()) - refStart;
    int readIndex = 0;
    int mismatches = 0, indels = 0;
    const char* bases = read->bases();
    const size_t n = newCigar.size();
    for (size_t k = 0; k < n; ++k) {
        const int op = int(newCigar[k] & 0xf);
        const int len = int(newCigar[k] >> 4);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int j = 0; j < len; ++j) {
                const int64_t r = refIndex + j;
                // A base is only a mismatch when both its reference and read positions exist.
                if (r >= 0 && r < refLength && readIndex + j < read->len && bases[readIndex + j] != ref[r])
                    ++mismatches;
            }
            refIndex += len;
            readIndex += len;
            break;
        case BAM_CINS:
            indels += len;
            readIndex += len;
            break;
        case BAM_CDEL:
            if (k != 0 && k + 1 != n) indels += len;
            refIndex += len;
            break;
        // Soft clips advance only the read index; hard clips and other operations move neither
        // index.
        case BAM_CSOFT_CLIP:
            readIndex += len;
            break;
        default:
            break;
        }
    }
    // Two mismatches and a 3-base insertion give nm 5.
    nm = mismatches + indels;
}

bam1_t* AlignedRead::toBam(bool release)
{
    // The record is built once; later calls return the cached one until finalizeUpdate drops it or
    // a release hands it over.
    if (realignedRecord == nullptr) {
        bam1_t* scratch = bam1_init();
        const bam1_t* src = sourceRecord(read, scratch);
        bam1_t* out = bam1_init();
        out->core = src->core;
        // Without a new cigar the record is an exact copy of the source: core fields and the whole
        // data block.
        if (newCigar.empty()) {
            if (!bam1_grow(out, src->data_len)) {
                bam1_destroy(scratch);
                bam1_destroy(out);
                throw RuntimeError(format_error("Realigner: out of memory"));
            }
            std::memcpy(out->data, src->data, size_t(src->data_len));
            out->data_len = src->data_len;
            out->l_aux = src->l_aux;
        } else {
            out->core.n_cigar = uint16_t(newCigar.size());
            if (newStart != -1) {
                out->core.pos = newStart;
                // The bin comes from the new start and the cigar's reference span; a span of zero
                // is widened to one base so the region is not empty.
                int64_t end = int64_t(newStart) + refLength(newCigar);
                if (end <= newStart) end = int64_t(newStart) + 1;
                out->core.bin = uint16_t(bam_reg2bin(newStart, end));
            }
            out->core.mapq = uint8_t(realignedMappingQual);
            const int nameLen = src->core.l_qname;
            const int oldCigarBytes = int(src->core.n_cigar) * 4;
            // Data is laid out as name, cigar at 4 bytes per operation, then bases, qualities and
            // aux, and only the cigar part changes size: a 20-byte name, 2 old operations and
            // data_len 300 leave rest 272, so 3 new operations give len 304.
            const int rest = src->data_len - nameLen - oldCigarBytes; // bases, qualities, aux
            const int cigarBytes = int(newCigar.size()) * 4;
            const int len = nameLen + cigarBytes + rest;
            if (!bam1_grow(out, len)) {
                bam1_destroy(scratch);
                bam1_destroy(out);
                throw RuntimeError(format_error("Realigner: out of memory"));
            }
            std::memcpy(out->data, src->data, size_t(nameLen));
            std::memcpy(out->data + nameLen, newCigar.data(), size_t(cigarBytes));
            std::memcpy(out->data + nameLen + cigarBytes, src->data + nameLen + oldCigarBytes, size_t(rest));
            out->data_len = len;
            out->l_aux = src->l_aux;

            // Any OC already present is removed, so the tag holds the cigar before this
            // realignment; its length counts the terminating NUL.
            if (uint8_t* oc = bam1_aux_get(out, "OC")) bam1_aux_del(out, oc);
            const std::string oldCigar = cigarToString(read->n_cigar, read->cigar);
            bam1_aux_append(out, "OC", 'Z', int(oldCigar.size() + 1),
                            reinterpret_cast<const uint8_t*>(oldCigar.c_str()));
            // OP, the old 1-based position, is written only when the start moved.
            if (out->core.pos != src->core.pos) {
                if (uint8_t* op = bam1_aux_get(out, "OP")) bam1_aux_del(out, op);
                const int32_t p = src->core.pos + 1;
                bam1_aux_append(out, "OP", 'i', 4, reinterpret_cast<const uint8_t*>(&p));
            }
            // MD is removed, since it describes the old alignment; NM is rewritten only when the
            // record already had one, as a one-byte value up to 255 and as a 32-bit integer above.
            if (uint8_t* md = bam1_aux_get(out, "MD")) bam1_aux_del(out, md);
            if (uint8_t* old = bam1_aux_get(out, "NM")) {
                bam1_aux_del(out, old);
                if (nm <= 255) {
                    const uint8_t v = uint8_t(nm);
                    bam1_aux_append(out, "NM", 'C', 1, &v);
                } else {
                    const int32_t v = nm;
                    bam1_aux_append(out, "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
                }
            }
        }
        // cachedEnd is refreshed from the record's new cigar and position.
        out->cachedEnd = bam1_end(out);
        bam1_destroy(scratch);
        realignedRecord = out;
    }
    bam1_t* r = realignedRecord;
    // With release the caller owns the record and the cache is cleared, so the destructor does not
    // free it.
    if (release) realignedRecord = nullptr;
    return r;
}

void printCigar(FILE* out, int count, const uint32_t* cigar)
{
    if (count == 0) {
        std::fputs("*", out);
        return;
    }
    // kCigarOps maps the operation code in the low four bits to its letter.
    for (int i = 0; i < count; ++i) std::fprintf(out, "%d%c", int(cigar[i] >> 4), kCigarOps[cigar[i] & 0xf]);
}

void printAlignedRead(FILE* out, const AlignedRead& r)
{
    // The printed start is 1-based: the new start, else the read's position, else -1.
    int ns = r.newStart != -1 ? r.newStart + 1 : (r.read->pos != -1 ? r.read->pos + 1 : -1);
    std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", ns, r.mismatchScore,
                 r.alignedScore, r.realignedMappingQual);
    std::fprintf(out, "%s\t%.*s\t", r.read->name, r.read->len, r.read->bases());
    const char* q = r.read->quals();
    // Qualities are printed as Phred + 33 characters.
    for (int i = 0; i < r.read->len; ++i) std::fputc(char(uint8_t(q[i]) + 33), out);
    std::fputc('\t', out);
    if (!r.newCigar.empty())
        printCigar(out, int(r.newCigar.size()), r.newCigar.data());
    else
        std::fputs(r.read->getCigarString().c_str(), out);
    std::fputc('\n', out);
}
