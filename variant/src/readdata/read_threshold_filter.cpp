/*
 * Provides four registered read filters: a mapping-quality range, a read-length range, an
 * overclipping test, and a transform that hard-clips a soft clip or insertion. The transform clips
 * only when the clipped read end matches the reverse complement of a reference window placed from
 * the mate position and insert size. Each configure parses comma-separated key=value options,
 * prints every problem to standard error and returns false if there was any. clone copies the
 * settings per worker; the palindrome transform also binds the worker's reference and starts with
 * an empty reference cache.
 */
#include "readdata/read_threshold_filter.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"

namespace {

TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter", "__INTERNAL__");
TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter", "OverclippingFilter");
TemplateReadFilterBuilder<ReadLengthFilter> readLengthFilterBuilder("ReadLengthFilter", "__INTERNAL__");
TemplateReadFilterBuilder<ClipPalindromeReadTransform> clipPalindromeBuilder("ClipPalindromeReadTransform",
                                                                             "__INTERNAL__");

// Reads an unsigned option within [lo, hi]; false after the message.
bool uintOption(const std::string& label, const std::string& key, const std::string& value, uint32_t lo, uint32_t hi,
                uint32_t& out)
{
    // An rc of 34 is reported with the allowed range; any other nonzero rc is reported as an
    // invalid value.
    const int rc = parseUIntInRange(value.c_str(), lo, hi, out);
    if (rc == 0) return true;
    if (rc == 34)
        std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                     outOfRangeText(lo, hi).c_str());
    else
        std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
    return false;
}

// Options of a [min, max] filter; false after the messages.
bool configureRange(const std::string& label, const char* params, const char* minKey, const char* maxKey, uint32_t hi,
                    uint32_t& lo, uint32_t& up)
{
    if (params == nullptr) return true;
    std::map<std::string, std::string> options;
    parseKeyValueMap(params, ",", "=", options);
    bool ok = true;
    for (const auto& [key, value] : options) {
        if (key == minKey) {
            // uintOption is called before "&& ok", so every option is parsed and reported even
            // after an earlier failure.
            ok = uintOption(label, key, value, 0, hi, lo) && ok;
        } else if (key == maxKey) {
            ok = uintOption(label, key, value, 0, hi, up) && ok;
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    // An option left out keeps the field's current value. For example,
    // min_map_qual=30,max_map_qual=20 fails with "min_map_qual 30 is larger than max_map_qual 20".
    if (ok && up < lo) {
        std::fprintf(stderr, "%s: %s %u is larger than %s %u\n", label.c_str(), minKey, lo, maxKey, up);
        ok = false;
    }
    return ok;
}

// Complement of a base letter through its 4-bit code.
struct ComplementTable {
    char table[256];
    ComplementTable()
    {
        // Every byte first maps to kSeqComplement[0], then each of the 16 letters of kSeqLetters
        // gets its own complement. So any other character complements like code 0. The table is
        // built once at static initialization.
        for (int c = 0; c < 256; ++c) table[c] = kSeqComplement[0];
        for (int k = 0; k < 16; ++k) table[static_cast<unsigned char>(kSeqLetters[k])] = kSeqComplement[k];
    }
};
const ComplementTable kComplement;

} // namespace

// ---------------------------------------------------------------------------

Read* MapQualFilter::filter(Read* read) { return read->mapq < minMapQual || read->mapq > maxMapQual ? nullptr : read; }

bool MapQualFilter::configure(const char* params)
{
    // Both bounds are inclusive in filter, so min_map_qual=60,max_map_qual=60 keeps only reads of
    // quality 60.
    return configureRange(label, params, "min_map_qual", "max_map_qual", 255, minMapQual, maxMapQual);
}

ReadFilter* MapQualFilter::clone(FAHandle* reference)
{
    (void)reference;
    return new MapQualFilter(*this);
}

void MapQualFilter::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT,max_map_qual=INT\n", name);
    std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------

Read* ReadLengthFilter::filter(Read* read)
{
    const uint32_t n = uint32_t(read->len);
    return n < minReadLen || n > maxReadLen ? nullptr : read;
}

bool ReadLengthFilter::configure(const char* params)
{
    return configureRange(label, params, "min_read_len", "max_read_len", 4294967295u, minReadLen, maxReadLen);
}

ReadFilter* ReadLengthFilter::clone(FAHandle* reference)
{
    (void)reference;
    return new ReadLengthFilter(*this);
}

void ReadLengthFilter::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,min_read_len=INT,max_read_len=INT\n", name);
    std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------

Read* OverclippingFilter::filter(Read* read)
{
    int lead = 0;
    int trail = 0;
    read->getSoftClips(lead, trail);
    // Example: a 100-base read with 60 leading and 0 trailing soft-clipped bases and min_align_len
    // 50 has 40 aligned bases. It is dropped by default, but kept with count_both_ends because
    // only one end is clipped. A short read with no soft clip always passes.
    const int aligned = read->len - lead - trail;
    if (aligned >= minAlignLen) return read;
    const bool drop = countBothEnds ? (lead != 0 && trail != 0) : (lead != 0 || trail != 0);
    return drop ? nullptr : read;
}

bool OverclippingFilter::configure(const char* params)
{
    if (params == nullptr) return true;
    std::map<std::string, std::string> options;
    parseKeyValueMap(params, ",", "=", options);
    bool ok = true;
    for (const auto& [key, value] : options) {
        if (key == "min_align_len") {
            // A value that is not a number would turn the filter off
            // unnoticed, so it is refused like a negative one.
            const int rc = parseInt(value.c_str(), minAlignLen);
            if (rc == 34 && minAlignLen > 0) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                             outOfRangeText(0, 2147483647).c_str());
                ok = false;
            } else if (rc == 22) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else if (minAlignLen < 0) {
                std::fprintf(stderr, "%s: min_align_len need be non-negative\n", label.c_str());
                ok = false;
            }
        } else if (key == "count_both_ends") {
            if (parseBool(value.c_str(), countBothEnds) != 0) {
                std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", label.c_str(), value.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

ReadFilter* OverclippingFilter::clone(FAHandle* reference)
{
    (void)reference;
    return new OverclippingFilter(*this);
}

void OverclippingFilter::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name);
    std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------

bool ClipPalindromeReadTransform::configure(const char* params)
{
    if (params == nullptr) return true;
    std::map<std::string, std::string> options;
    parseKeyValueMap(params, ",", "=", options);
    bool ok = true;
    for (const auto& [key, value] : options) {
        if (key == "min_palindrome_size") {
            const int rc = parseIntInRange(value.c_str(), 2, 2147483647, minPalindromeSize);
            if (rc == 34) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                             outOfRangeText(2, 2147483647).c_str());
                ok = false;
            } else if (rc != 0) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "min_match_fraction") {
            const int rc = parseDoubleInRange(value.c_str(), 0.0, 1.0, minMatchFraction);
            if (rc == 34) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                             outOfRangeText(0, 1).c_str());
                ok = false;
            } else if (rc != 0) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

bool ClipPalindromeReadTransform::init(const ReadHeader& header, FAHandle* ref, thread_coop* pool)
{
    (void)header;
    (void)pool;
    reference = ref;
    if (ref == nullptr) {
        std::fprintf(stderr, "%s: requires reference\n", label.c_str());
        return false;
    }
    return true;
}

ReadFilter* ClipPalindromeReadTransform::clone(FAHandle* ref)
{
    // A fresh instance rather than a copy: only the two options carry over, so the reference cache
    // starts empty and bound to this worker's reference.
    auto* c = new ClipPalindromeReadTransform(label.c_str());
    c->minMatchFraction = minMatchFraction;
    c->minPalindromeSize = minPalindromeSize;
    c->reference = ref;
    return c;
}

void ClipPalindromeReadTransform::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,min_palindrome_size=INT,min_match_fraction=FLOAT\n", name);
    std::fprintf(stderr, "\n");
}

const char* ClipPalindromeReadTransform::referenceBases(const char* contig, int64_t s, int64_t e)
{
    // Returns the bases of the half-open range [s, e), or null. The cache is keyed by the contig
    // pointer, not its text, so another pointer to the same name refetches. An unknown contig
    // (negative length) clears the cache.
    if (s >= e || reference == nullptr || contig == nullptr) return nullptr;
    if (contig != cacheContig) {
        const int64_t length = reference->contigLength(contig);
        cacheBases.clear();
        cacheStart = cacheEnd = 0;
        if (length < 0) {
            cacheContig = nullptr;
            return nullptr;
        }
        cacheContig = contig;
        cacheContigLength = uint32_t(length);
    }
    // A window that ends past the contig gives null. A range inside the cached window is served
    // from it; otherwise the cache is replaced by exactly [s, e), and a short fetch empties it.
    // The pointer stays valid only until the next call.
    if (e > int64_t(cacheContigLength)) return nullptr;
    if (!cacheBases.empty() && s >= int64_t(cacheStart) && e <= int64_t(cacheEnd))
        return cacheBases.data() + (s - int64_t(cacheStart));
    cacheBases.resize(size_t(e - s));
    const int n = reference->fetch(contig, Locus(s), Locus(e), cacheBases.data());
    if (n != int(e - s)) {
        cacheBases.clear();
        cacheStart = cacheEnd = 0;
        return nullptr;
    }
    cacheStart = uint32_t(s);
    cacheEnd = uint32_t(e);
    return cacheBases.data();
}

Read* ClipPalindromeReadTransform::filter(Read* read)
{
    const uint32_t f = read->flag;
    // Only a paired, proper-pair read with nonzero insert size, both ends mapped and the mate on
    // the opposite strand is considered; any other read is returned unchanged.
    if (!(f & BAM_FPROPER_PAIR) || read->isize == 0 || !(f & BAM_FPAIRED) || (f & (BAM_FUNMAP | BAM_FMUNMAP)) ||
        ((f & BAM_FREVERSE) != 0) == ((f & BAM_FMREVERSE) != 0))
        return read;
    const bool reverse = (f & BAM_FREVERSE) != 0;
    if (reverse) {
        if (!(read->end > uint32_t(read->mpos) + 1u)) return read;
    } else if (!(int64_t(read->pos) <= int64_t(read->mpos) + int64_t(read->isize))) {
        return read;
    }
    // A positive insert size puts the candidate at the first CIGAR operation, a negative one at
    // the last.
    const bool front = read->isize > 0;
    if (read->n_cigar == 0) return read;
    const int clipIndex = front ? 0 : read->n_cigar - 1;
    const int op = read->cigarOp(clipIndex);
    if (op != BAM_CSOFT_CLIP && op != BAM_CINS) return read;
    const int64_t c = read->cigarLen(clipIndex);
    // Example: a forward read at pos 1000 with isize 300, a 5-base leading soft clip and
    // min_palindrome_size 15 gives len 20 and anchor 1300, so the window is [1280, 1300). The
    // window must start within the read for a leading clip and end within it for a trailing one.
    const int64_t len = std::min<int64_t>(int64_t(minPalindromeSize) + c, read->len);
    if (len <= 0) return read;
    const int64_t anchor = reverse ? int64_t(read->mpos) - 1 : int64_t(read->pos) + std::llabs(int64_t(read->isize));
    const int64_t s = front ? anchor - len : anchor + 1;
    const int64_t e = s + len;
    if (s < 0) return read;
    if (front && s < read->pos) return read;
    if (!front && int64_t(read->end) < e) return read;
    const char* ref = referenceBases(read->getContigName(), s, e);
    if (ref == nullptr) return read;

    const char* bases = read->bases();
    int64_t count = 0;
    // The read is walked backward from index ri while the window is walked forward, so count is
    // the number of positions matching the reverse complement. With 17 of 20 matching, the ratio
    // 0.85 clips at min_match_fraction 0.8 but not at 0.9.
    int64_t ri = front ? len - 1 : int64_t(read->len) - 1;
    for (int64_t k = 0; k < len && count < len && ri >= 0; ++k, --ri) {
        const char rb = char(std::toupper(static_cast<unsigned char>(bases[ri])));
        const char gb = char(std::toupper(static_cast<unsigned char>(ref[k])));
        if (rb == kComplement.table[static_cast<unsigned char>(gb)]) ++count;
    }
    if (!(double(count) / double(len) >= minMatchFraction)) return read;

    // The clipped copy: the clip becomes a hard clip, its bases and
    // qualities (and as many BI/BD characters) leave the sequence.
    bam1_t* src = bam1_init();
    read->toBam(src);
    std::vector<uint32_t> cigar(read->cigar, read->cigar + read->n_cigar);
    // BAM packs each CIGAR operation as length << 4 | op code, so the soft clip or insertion
    // becomes a hard clip over the same c bases.
    cigar[size_t(clipIndex)] = uint32_t(c) << 4 | BAM_CHARD_CLIP;
    // A leading clip drops the first c bases and qualities, a trailing clip the last c.
    const int keep = int(read->len - c);
    const int from = front ? int(c) : 0;
    std::string seq(bases + from, size_t(keep));
    const uint8_t* quals = bam1_qual(src) + from;
    uint8_t* aux = bam1_aux(src);
    int auxLen = src->l_aux;
    uint8_t* clippedAux = bam1_aux_clip_bibd(aux, auxLen, &auxLen, front ? int(c) : 0, front ? 0 : int(c));
    bam1_t* out = bam1_init();
    const int rc = bam1_build(out, bam1_qname(src), src->core.l_qname - 1, src->core.flag, src->core.tid, src->core.pos,
                              int32_t(read->end), src->core.mapq, int(cigar.size()), cigar.data(), src->core.mtid,
                              src->core.mpos, src->core.isize, keep, seq.data(), quals, auxLen, clippedAux);
    // bam1_aux_clip_bibd can hand back the original aux buffer; only a new buffer is freed, after
    // bam1_build has used it.
    if (clippedAux != aux) std::free(clippedAux);
    Read* clipped = nullptr;
    if (rc >= 0) clipped = new BAMRead(out, read->readGroup, false);
    bam1_destroy(out);
    bam1_destroy(src);
    // If the build fails, the original read is returned; both temporary records are destroyed
    // either way.
    return clipped != nullptr ? clipped : read;
}
