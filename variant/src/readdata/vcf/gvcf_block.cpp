// gVCF reference blocks: the "#FGQB" line and the block record.
#include "readdata/vcf/gvcf_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_header.h"

void GQBlock::clear(int32_t at)
{
    start = end = at;
    minGQ = maxGQ = -1;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    refBases.clear();
}

void GQBlock::swap(GQBlock& o)
{
    std::swap(minGQ, o.minGQ);
    std::swap(maxGQ, o.maxGQ);
    std::swap(start, o.start);
    std::swap(end, o.end);
    minPL.swap(o.minPL);
    GQs.swap(o.GQs);
    DPs.swap(o.DPs);
    refBases.swap(o.refBases);
}

namespace {

// Appends runs of equal values: "v" or "vxN", joined by '+', then a tab.
void writeRuns(std::string& s, const std::vector<int32_t>& v)
{
    char buf[48];
    size_t i = 0;
    while (i < v.size()) {
        size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        const char sep = j < v.size() ? '+' : '\t';
        if (j - i == 1)
            snprintf(buf, sizeof buf, "%d%c", v[i], sep);
        else
            snprintf(buf, sizeof buf, "%dx%d%c", v[i], (int)(j - i), sep);
        s += buf;
        i = j;
    }
    if (v.empty()) s += '\t';
}

// Byte-at-a-time reader with a one-byte look-ahead; -1 at the end.
struct ByteReader {
    IOHandle* in;
    int get()
    {
        unsigned char c;
        return in->read(&c, 1) == 1 ? c : -1;
    }
    // An optional sign and decimal digits (none: 0); *term gets the byte
    // after the digits.
    long long integer(int* term)
    {
        int c = get();
        bool neg = false;
        if (c == '-' || c == '+') {
            neg = c == '-';
            c = get();
        }
        long long v = 0;
        while (c >= '0' && c <= '9') {
            if (v < (1LL << 40)) v = v * 10 + (c - '0');
            c = get();
        }
        *term = c;
        return neg ? -v : v;
    }
};

// Reads "v[xN]" runs separated by '+' that must cover exactly len
// positions; the field must end with a tab.  Runs are kept as (value, count)
// pairs, so that a damaged length or count costs no memory before the whole
// line has been checked.
bool readRuns(ByteReader& r, long long len, std::vector<std::pair<int32_t, long long>>& runs)
{
    runs.clear();
    long long filled = 0;
    for (;;) {
        int term;
        const long long v = r.integer(&term);
        long long n = 1;
        if (term == 'x') n = r.integer(&term);
        if (term == '\t' && filled == 0 && len == 0 && n == 1 && v == 0) {
            // An empty field is the tab alone: the integer read no digits.
            // Distinguished from "0" by the list being expected empty.
            return true;
        }
        if (n < 1 || len - filled < n) return false;
        runs.emplace_back((int32_t)v, n);
        filled += n;
        if (term == '+') continue;
        return term == '\t' && filled == len;
    }
}

template <class T, class V>
void expandRuns(const std::vector<std::pair<V, long long>>& runs, std::vector<T>& out)
{
    out.clear();
    for (const auto& [v, n] : runs) out.insert(out.end(), (size_t)n, (T)v);
}

} // namespace

bool GQBlock::write(IOHandle* out, const char* contig) const
{
    std::string s;
    s.reserve(64 + refBases.size() / 4);
    char buf[256];
    snprintf(buf, sizeof buf, "#FGQB\t%d\t%d\t%d\t", end - start, minGQ, maxGQ);
    s += buf;
    s += contig;
    snprintf(buf, sizeof buf, "\t%u\t", (unsigned)(start + 1));
    s += buf;
    size_t i = 0;
    while (i < refBases.size()) {
        size_t j = i + 1;
        while (j < refBases.size() && refBases[j] == refBases[i]) ++j;
        s += refBases[i];
        if (j - i > 1) s += std::to_string(j - i - 1);
        i = j;
    }
    s += '\t';
    writeRuns(s, DPs);
    writeRuns(s, GQs);
    for (size_t k = 0; k < minPL.size(); ++k) {
        snprintf(buf, sizeof buf, k + 1 < minPL.size() ? "%d," : "%d\n", minPL[k]);
        s += buf;
    }
    if (minPL.empty()) s += '\n';
    out->write(s.data(), s.size());
    return out->error() == 0;
}

bool GQBlock::read(IOHandle* in, char* name, int n)
{
    const off_t at = in->seek(0, SEEK_CUR);
    char mark[8];
    const ssize_t got = in->read_until(mark, 6, '\t');
    if (got != 6 || memcmp(mark, "#FGQB\t", 6) != 0) {
        in->seek(at, SEEK_SET);
        clear(end);
        if (n > 0) name[0] = 0;
        return true;
    }
    ByteReader r{in};
    int term;
    const long long len = r.integer(&term);
    // A negative length is a block behind a record (start at the record's
    // end, end at its position): it carries at most the base after the
    // record and no GQ or DP.
    if (term != '\t' || len < -((1LL << 31) - 1) || len > (1LL << 31) - 1) return false;
    const long long cells = len < 0 ? 0 : len;
    const long long lo = r.integer(&term);
    if (term != '\t') return false;
    const long long hi = r.integer(&term);
    if (term != '\t') return false;
    int k = 0;
    for (;;) {
        const int c = r.get();
        if (c < 0) return false;
        if (c == '\t') break;
        if (k >= n - 2) return false;
        name[k++] = (char)c;
    }
    name[k] = 0;
    const long long pos1 = r.integer(&term);
    if (term != '\t' || pos1 < 1 || pos1 - 1 + len > (1LL << 31) - 1 || pos1 - 1 + len < 0) return false;
    minGQ = (int32_t)lo;
    maxGQ = (int32_t)hi;
    start = (int32_t)(pos1 - 1);
    end = (int32_t)(start + len);

    // Reference runs: a byte and an optional repeat count.
    std::vector<std::pair<char, long long>> refRuns;
    long long filled = 0;
    int c = r.get();
    while (c != '\t') {
        if (c < 0) return false;
        const char b = (char)c;
        long long extra = 0;
        c = r.get();
        while (c >= '0' && c <= '9') {
            if (extra < (1LL << 40)) extra = extra * 10 + (c - '0');
            c = r.get();
        }
        if ((len < 0 ? 1 : len) - filled < extra + 1) return false;
        refRuns.emplace_back(b, extra + 1);
        filled += extra + 1;
    }
    if (len >= 0 && filled != len) return false;
    std::vector<std::pair<int32_t, long long>> dpRuns, gqRuns;
    if (!readRuns(r, cells, dpRuns) || !readRuns(r, cells, gqRuns)) return false;
    expandRuns(refRuns, refBases);
    expandRuns(dpRuns, DPs);
    expandRuns(gqRuns, GQs);

    minPL.clear();
    c = r.get();
    if (c == '\n') return true;
    if (c < 0) return false;
    // Put the first byte back in front of the integer reader.
    long long v = 0;
    bool neg = false;
    for (;;) {
        if (c == '-' || c == '+') {
            neg = c == '-';
            c = r.get();
        }
        v = 0;
        while (c >= '0' && c <= '9') {
            if (v < (1LL << 40)) v = v * 10 + (c - '0');
            c = r.get();
        }
        minPL.push_back((int32_t)(neg ? -v : v));
        neg = false;
        if (c == ',') {
            c = r.get();
            continue;
        }
        return c == '\n';
    }
}

void makeGQBlockRecord(VCFRecord& rec, const GQBlock& block, const char* contig, const std::string& sample)
{
    rec.clear();
    rec.chrom = contig;
    rec.pos = block.start;
    rec.end = block.end;
    rec.ref = Allele(block.refBases.data(), block.refBases.empty() ? 0 : 1);
    rec.alt.push_back(NON_REF_ALLELE);
    rec.addInfoInt("END", block.end);
    if (!block.DPs.empty()) {
        std::vector<int32_t> dp(block.DPs);
        std::sort(dp.begin(), dp.end());
        rec.addFormatInt(sample, "MIN_DP", dp.front());
        rec.addFormatInt(sample, "DP", dp[dp.size() / 2]);
    }
    for (int32_t pl : block.minPL) rec.addFormatInt(sample, "PL", pl);
    std::string gt;
    if (block.minPL.size() >= 2) {
        gt = "0";
        for (size_t i = 2; i < block.minPL.size(); ++i) gt += "/0";
    }
    rec.format[sample]["GT"].push_back(gt);
    int32_t gq = 0;
    if (block.minPL.size() == 1) {
        gq = 99;
    } else if (block.minPL.size() >= 2) {
        std::vector<int32_t> pl(block.minPL);
        std::partial_sort(pl.begin(), pl.begin() + 2, pl.end());
        gq = std::min(99, pl[1] - pl[0]);
    }
    rec.addFormatInt(sample, "GQ", gq);
}
