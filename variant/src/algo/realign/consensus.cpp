/*
 * Builds consensus candidates and converts alignments between a consensus and the reference text
 * T, whose index 0 is the reference position L. createConsensus and createConsensusFromRead
 * produce the consensus bases and a cigar over T starting at Consensus::start. leftAlignIndel
 * moves a single indel through CigarUtils, and updateReadFromConsensus maps a read's offset in the
 * consensus bases back to a reference start and cigar on its AlignedRead.
 */
#include "algo/realign/consensus.h"

#include "algo/assembler/cigar.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/realign/aligned_read.h"
#include "base/error.h"
#include "base/nucleotide.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"

namespace {

// Packs a cigar word: word(5, BAM_CINS) is 5 << 4 | BAM_CINS.
constexpr uint32_t word(uint32_t len, int op) { return len << 4 | uint32_t(op); }

bool isMatch(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

} // namespace

void createConsensus(const std::string& T, int L, int p, int refLen, const std::string& alt, Consensus& out)
{
    const int altLen = int(alt.size());
    if (altLen == refLen) throw RuntimeError(format_error("altLen == refLen in createConsensus"));
    // k is p's index in T. With T of 20 bases, L 100, p 105, refLen 1 and alt "ACG": k is 5, the
    // bases are T[0,5) + "ACG" + T[6,20) and the cigar is 6M2I14M; with refLen 3 and alt "A" they
    // are T[0,5) + "A" + T[8,20) and 6M2D12M.
    const int k = p - L;
    const int n = int(T.size());
    out.start = 0;
    out.mismatchSum = 0;
    out.bases.assign(T, 0, size_t(k));
    out.bases += alt;
    // T's remainder is appended only when it continues past the REF allele.
    if (k + refLen < n) out.bases.append(T, size_t(k + refLen), std::string::npos);
    out.cigar.clear();
    if (refLen < altLen) {
        out.cigar.push_back(word(uint32_t(k + refLen), BAM_CMATCH));
        out.cigar.push_back(word(uint32_t(altLen - refLen), BAM_CINS));
    } else {
        out.cigar.push_back(word(uint32_t(k + altLen), BAM_CMATCH));
        out.cigar.push_back(word(uint32_t(refLen - altLen), BAM_CDEL));
    }
    if (n - refLen - k > 0) out.cigar.push_back(word(uint32_t(n - refLen - k), BAM_CMATCH));
}

bool createConsensusFromRead(const std::string& T, int L, const AlignedRead& r, Consensus& out)
{
    const int s = r.alignStart();
    // A read starting before T cannot be written as an offset in T.
    if (s < 0 || s < L) return false;
    const int n = int(T.size());
    out.start = s - L;
    if (out.start > n) return false;
    out.mismatchSum = 0;
    out.bases.assign(T, 0, size_t(out.start));
    out.cigar.clear();
    // The pointer skips the leading soft clip, because newCigar covers only the unclipped bases.
    const char* bases = r.read->bases() + r.softStart;
    const int readLen = r.unclippedLength();
    int refIndex = out.start, readIndex = 0, indels = 0;
    for (uint32_t w : r.newCigar) {
        const int op = int(w & 0xf);
        const int len = int(w >> 4);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            readIndex += len;
            // Aligned bases consume read bases and then, like a reference skip, copy T's bases
            // into the consensus as one aligned block.
            [[fallthrough]];
        case BAM_CREF_SKIP:
            if (refIndex + len > n) return false;
            out.bases.append(T, size_t(refIndex), size_t(len));
            out.cigar.push_back(word(uint32_t(len), BAM_CMATCH));
            refIndex += len;
            break;
        case BAM_CINS:
            if (readIndex + len > readLen) return false;
            for (int i = 0; i < len; ++i) {
                const char b = bases[readIndex + i];
                // The whole consensus is abandoned at the first inserted base with code 4.
                if (upperBaseCode(b) == 4) return false;
                out.bases += b;
            }
            out.cigar.push_back(word(uint32_t(len), BAM_CINS));
            readIndex += len;
            ++indels;
            break;
        case BAM_CDEL:
            // A deletion advances T without copying its bases, so the consensus lacks them.
            refIndex += len;
            out.cigar.push_back(word(uint32_t(len), BAM_CDEL));
            ++indels;
            break;
        default:
            break;
        }
    }
    // With exactly one indel the rest of T follows: start 105, L 100, cigar 10M2D5M and 40-base T
    // give start 5, bases T[0,15) + T[17,40), cigar 10M2D5M.
    if (indels != 1 || refIndex > n) return false;
    out.bases.append(T, size_t(refIndex), std::string::npos);
    return true;
}

void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* T, int tLen, const char* Q, int qLen, int x, int y,
                    std::vector<uint32_t>& out)
{
    // Counts insertions and deletions and remembers where the last one is.
    int indels = 0, at = -1;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const int op = int(cigar[i] & 0xf);
        if (op == BAM_CINS || op == BAM_CDEL) {
            ++indels;
            at = int(i);
        }
    }
    if (indels != 1 || x < 0 || y < 0) {
        // Copies only when out is a different object from cigar.
        if (&out != &cigar) out = cigar;
        return;
    }
    // Only an indel after one aligned block (adjacent M operations merged)
    // moves; the shift itself is the assembler's left alignment.
    bool oneBlock = at > 0;
    uint32_t c = 0;
    for (int i = 0; i < at; ++i) {
        const int op = int(cigar[size_t(i)] & 0xf);
        // The prefix before the indel must be match operations; only the first may be = or X, and
        // everything after it must be M, so 10M3M2D gives a 13-base block.
        if (!isMatch(op) || (i > 0 && (op != BAM_CMATCH || int(cigar[size_t(i - 1)] & 0xf) != BAM_CMATCH))) {
            oneBlock = false;
            break;
        }
        c += cigar[size_t(i)] >> 4;
    }
    const int indelOp = int(cigar[size_t(at)] & 0xf);
    const uint32_t e = cigar[size_t(at)] >> 4;
    // The merged block and the indel must lie inside the texts: a deletion needs x + c + e bases
    // of T, an insertion c bases of T and c + e of Q.
    bool fits = oneBlock && c >= 1;
    if (fits) {
        if (indelOp == BAM_CDEL)
            fits = int64_t(x) + c + e <= tLen;
        else
            fits = int64_t(x) + c <= tLen && int64_t(y) + c + e <= qLen;
    }
    Cigar in;
    if (fits) in.push_back(Cigar::makeElement(c, CigarOperator::M));
    // When the block fits, it becomes one M element followed by the indel and the rest; otherwise
    // the whole cigar is rebuilt element by element and returned without shifting.
    for (size_t i = fits ? size_t(at) : 0; i < cigar.size(); ++i)
        in.appendCigarOp(int(cigar[i] >> 4), Cigar::getOp(cigar[i]));
    if (!fits) {
        out.assign(in.begin(), in.end());
        return;
    }
    Cigar result;
    CigarUtils::leftAlignCigarSequentially(in, T, size_t(tLen), Q, size_t(qLen), x, y, result, true);
    // An unshifted block keeps its own operation (= or X).
    if (result.size() == in.size() && result[0] == in[0] && isMatch(int(cigar[0] & 0xf)) && at == 1)
        result[0] = cigar[0];
    out.assign(result.begin(), result.end());
}

bool updateReadFromConsensus(const Consensus& K, int L, AlignedRead& r, int o)
{
    if (K.cigar.empty()) return false;
    const int op0 = int(K.cigar[0] & 0xf);
    int m = 0, indelOp, e;
    // Two shapes are accepted: an aligned block then an indel, or a leading insertion then an
    // aligned block (m stays 0).
    if (op0 == BAM_CMATCH && K.cigar.size() >= 2 &&
        (int(K.cigar[1] & 0xf) == BAM_CINS || int(K.cigar[1] & 0xf) == BAM_CDEL)) {
        m = int(K.cigar[0] >> 4);
        indelOp = int(K.cigar[1] & 0xf);
        e = int(K.cigar[1] >> 4);
    } else if (op0 == BAM_CINS && K.cigar.size() >= 2 && int(K.cigar[1] & 0xf) == BAM_CMATCH) {
        indelOp = BAM_CINS;
        e = int(K.cigar[0] >> 4);
    } else {
        return false;
    }
    const int u = r.unclippedLength();
    // d and f are the consensus indices where the indel starts and ends, o and q where the read
    // does. With K.start 5, cigar 20M3I, u 50 and o 10: d 25, f 28, q 60, giving start L + 10 and
    // cigar 15M3I32M.
    const int d = K.start + m;
    const int q = o + u;
    const int f = d + e;
    std::vector<uint32_t> cigar;
    bool complete = false;
    if (o < d) {
        // Before the indel the consensus bases are T's, so index o is reference position L + o.
        r.newStart = L + o;
        if (d >= q) {
            // The read ends before the indel: it keeps its bases in one block.
        } else {
            cigar.push_back(word(uint32_t(d - o), BAM_CMATCH));
            if (indelOp == BAM_CINS) {
                // The read ends inside the inserted bases: its last q - d bases are inserted and
                // nothing aligns after them.
                if (q < f) {
                    cigar.push_back(word(uint32_t(q - d), BAM_CINS));
                    complete = true;
                } else {
                    cigar.push_back(word(uint32_t(e), BAM_CINS));
                }
            } else {
                cigar.push_back(word(uint32_t(e), BAM_CDEL));
            }
        }
    } else if (indelOp == BAM_CDEL || o >= f) {
        // Behind the deletion point or the inserted stretch the consensus
        // agrees with the reference: the read keeps its alignment.
        r.newStart = -1;
        r.newCigar.clear();
        return true;
    } else if (q < f) {
        cigar.push_back(word(uint32_t(u), BAM_CINS));
        complete = true;
    } else {
        // The read starts inside the insertion: its first f - o bases are inserted and the rest
        // align from the reference base after the insertion point, L + d; with d 25, f 28 and o 26
        // the cigar begins 2I.
        r.newStart = L + d;
        cigar.push_back(word(uint32_t(f - o), BAM_CINS));
    }
    if (!complete) {
        int used = 0;
        for (uint32_t w : cigar) {
            const int op = int(w & 0xf);
            if (op == BAM_CINS || op == BAM_CMATCH) used += int(w >> 4);
        }
        // The read's remaining bases form one trailing aligned block; deletions are not counted,
        // as they consume no read bases.
        if (u - used > 0) cigar.push_back(word(uint32_t(u - used), BAM_CMATCH));
    }
    // setCigar puts the read's soft clips back around the new cigar.
    r.setCigar(cigar);
    return true;
}
