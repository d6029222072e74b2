// The annotator base and the helpers every annotator shares.
#include "algo/callbase/annotator.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "base/text_util.h"
#include "readdata/read.h"

Annotator::~Annotator() = default;

void Annotator::addHeaderLines(VCFHeader& header)
{
    // Any kind other than INFO is handled as FORMAT. The removal runs for disabled keys too, so a
    // line the header already held for such an ID disappears.
    for (const AnnotationDef* d = defs; d != nullptr && d->id != nullptr; ++d) {
        if (d->kind == ANNOTATION_INFO) {
            header.removeInfo(d->id);
            if (infoEnabled(d->id)) header.addInfo(d->id, d->number, d->type, d->description);
        } else {
            header.removeFormat(d->id);
            if (formatEnabled(d->id)) header.addFormat(d->id, d->number, d->type, d->description);
        }
    }
}

void Annotator::setInfo(VCFRecord& record, const char* key, const char* fmt, ...) const
{
    // A disabled key returns before va_start; the argument list is passed to vaddInfo unformatted.
    if (!infoEnabled(key)) return;
    va_list ap;
    va_start(ap, fmt);
    record.vaddInfo(key, fmt, ap);
    va_end(ap);
}

void Annotator::setInfoInt(VCFRecord& record, const char* key, const int* value) const
{
    if (infoEnabled(key)) record.addInfoInt(key, *value);
}

void Annotator::setInfoDouble(VCFRecord& record, const char* key, const double* value) const
{
    if (infoEnabled(key)) record.addInfoDouble(key, *value);
}

void Annotator::setFormat(VCFRecord& record, const char* sample, const char* key, int value) const
{
    if (formatEnabled(key)) record.addFormat(sample, key, "%d", value);
}

const std::vector<std::string>& formatValues(const VCFRecord& record, const std::string& sample, const std::string& key)
{
    // A static empty list lets a missing sample or key return a reference that stays valid.
    static const std::vector<std::string> none;
    auto s = record.format.find(sample);
    if (s == record.format.end()) return none;
    auto k = s->second.find(key);
    return k == s->second.end() ? none : k->second;
}

namespace {

int best(const std::vector<Allele>& alts, const double* row, double& margin, bool presentOnly)
{
    margin = 0;
    // A row starting with NaN is a read that was not scored: the result is -1 with margin 0.
    if (std::isnan(row[0])) return -1;
    const int n = (int)alts.size() + 1;
    int b = -1;
    double hi = -INFINITY, second = -INFINITY;
    for (int i = 0; i < n; ++i) {
        if (presentOnly && i > 0 && alts[(size_t)i - 1].length == 0) continue;
        const double v = row[i];
        // The first allele considered seeds the best, and strict comparisons keep the earlier
        // allele on ties. The row -1, -3, -2 gives allele 0 with margin 1; with only one candidate
        // the margin stays infinite.
        if (b < 0 || v > hi) {
            if (b >= 0) second = hi;
            hi = v;
            b = i;
        } else if (v > second) {
            second = v;
        }
    }
    margin = hi - second;
    // Without presentOnly, an unemitted best still yields -1, but its margin is kept.
    if (b > 0 && alts[(size_t)b - 1].length == 0) return -1;
    return b;
}

} // namespace

int bestAllele(const std::vector<Allele>& alts, const double* row, double& margin)
{
    return best(alts, row, margin, false);
}

int bestPresentAllele(const std::vector<Allele>& alts, const double* row, double& margin)
{
    return best(alts, row, margin, true);
}

void clipToFragment(const Read& read, Locus& begin, Locus& end)
{
    if (begin < (Locus)read.pos) begin = (Locus)read.pos;
    if (end > read.end) end = read.end;
    const int32_t isize = read.isize;
    // Only paired reads with both mates mapped (0x1 set, 0x4 and 0x8 clear), a nonzero insert size
    // not above 100 and mates on opposite strands are cut.
    if (isize == 0 || isize > 100 || (read.flag & 0xd) != 1) return;
    const bool reverse = (read.flag & 0x10) != 0;
    const bool mateReverse = (read.flag & 0x20) != 0;
    if (reverse == mateReverse) return;
    // A reverse read starts no earlier than its mate when the mate starts before the read's last
    // base. A forward read ends at most |isize| past its start, so start 1000 and isize 80 cap the
    // end at 1080.
    if (reverse) {
        if (read.mpos < (int32_t)read.end - 1 && (Locus)read.mpos > begin) begin = (Locus)read.mpos;
    } else if ((int64_t)read.pos <= (int64_t)read.mpos + isize) {
        const int64_t e = (int64_t)read.pos + std::abs(isize);
        if (e < (int64_t)end) end = (Locus)e;
    }
}

bool splitFields(const char* text, size_t len, char sep, const std::function<bool(const char*, size_t)>& piece)
{
    // An empty text calls nothing and counts as success; TrailingEmpty::Keep yields the empty
    // piece after a trailing separator.
    if (len == 0) return true;
    return splitString(std::string_view(text, len), sep, TrailingEmpty::Keep,
                       [&](std::string_view p) { return piece(p.data(), p.size()); });
}
