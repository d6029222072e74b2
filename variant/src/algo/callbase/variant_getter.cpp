/*
 * Turns one cached VCF line into the caller's VCFRecord. The fields filled are CHROM, POS, END,
 * ID, the REF and ALT alleles, QUAL, FILTER, INFO and the FORMAT values of each header sample. A
 * column is read only when the line has enough columns, so a short line leaves the later fields as
 * cleared. info() and format() then look up first values in that filled record, not in the line.
 */
#include "algo/callbase/variant_getter.h"

#include <cstdlib>
#include <cstring>

#include "base/text_util.h"

namespace {

// An allele of the line: a symbolic one ("<...>", longer than two
// characters) becomes its one-byte code.
Allele alleleAt(const char* text, int32_t length)
{
    // The length must exceed two, so "<>" stays a plain allele. A longer "<...>" item becomes a
    // one-byte allele holding its code.
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') return Allele(findSpecialAllele(text, length), 1);
    return Allele(text, length);
}

} // namespace

VariantGetter::VariantGetter(const VCFCache::Event& ev, const VCFHeader& header, VCFRecord& record) : rec_(&record)
{
    record.clear();
    record.chrom = ev.chrom();
    record.pos = ev.pos;
    record.end = ev.end;
    // An ID of "." leaves the id as cleared.
    if (std::strcmp(ev.id(), ".") != 0) record.id = ev.id();

    // REF: up to the ALT column, less the separator; the string length when
    // the columns are not apart.
    int32_t refLen;
    // The column offsets give REF's length without its separator. For example, cols[1] = 10 and
    // cols[2] = 14 give 3. The clamp to strlen below keeps the allele inside REF's text.
    if (ev.cols[2] > ev.cols[1] + 1)
        refLen = static_cast<int32_t>(ev.cols[2] - ev.cols[1] - 1);
    else
        refLen = static_cast<int32_t>(std::strlen(ev.ref()));
    refLen = std::min<int32_t>(refLen, static_cast<int32_t>(std::strlen(ev.ref())));
    record.ref = alleleAt(ev.ref(), refLen);

    const char* alt = ev.alt();
    if (std::strcmp(alt, ".") != 0) {
        const char* p = alt;
        for (;;) {
            const char* comma = std::strchr(p, ',');
            const int32_t len = static_cast<int32_t>(comma != nullptr ? comma - p : std::strlen(p));
            // For example, "A,,C" or a trailing comma marks the record malformed. The other items
            // are kept, so "A,,C" still yields A and C.
            if (len == 0) {
                malformed_ = true; // an empty item: nothing to point at
            } else {
                record.alt.push_back(alleleAt(p, len));
            }
            if (comma == nullptr) break;
            p = comma + 1;
        }
    }

    const char* qual = ev.qual();
    // strtod is given no end pointer, so text after the number is ignored, and a non-number reads
    // as 0.
    if (std::strcmp(qual, ".") != 0 && ev.ncols > 3) record.qual = std::strtod(qual, nullptr);

    const char* filter = ev.filter();
    if (ev.ncols > 4 && std::strcmp(filter, ".") != 0 && *filter != '\0')
        for (const std::string& f : splitString(filter, ';')) record.filter.insert(f);

    if (ev.ncols > 5) {
        VCFFieldIterator it;
        for (it.init(&ev, -1); !it.done(); it.next()) {
            const std::string key = it.keyString();
            // An INFO key of "." is skipped. A key without a value is set as a flag, and a later
            // repeat of a key replaces its values.
            if (key == ".") continue;
            if (it.value == nullptr) {
                record.setInfoFlag(key, true);
                continue;
            }
            record.info[key] = splitString(std::string_view(it.value, static_cast<size_t>(it.valueLen)), ',');
        }
    }

    if (ev.ncols > 7) {
        for (size_t s = 0; s < header.samples.size(); ++s) {
            VCFFieldIterator it;
            VCFRecord::ValueMap* values = nullptr;
            for (it.init(&ev, static_cast<int32_t>(s)); !it.done(); it.next()) {
                // Missing values (null or ".") are skipped. A sample's FORMAT map is created only
                // at its first real value, so a sample with only missing values has no entry and
                // format() returns null for it.
                if (it.value == nullptr) continue;
                const std::string_view v(it.value, static_cast<size_t>(it.valueLen));
                if (v == ".") continue;
                if (values == nullptr) values = &record.format[header.samples[s]];
                (*values)[it.keyString()] = splitString(v, ',');
            }
        }
    }
}

const std::string* VariantGetter::info(const std::string& key) const
{
    auto it = rec_->info.find(key);
    // The pointer refers into the record and stays valid only while the record is unchanged.
    return it == rec_->info.end() || it->second.empty() ? nullptr : &it->second.front();
}

const std::string* VariantGetter::format(const std::string& sample, const std::string& key) const
{
    auto s = rec_->format.find(sample);
    if (s == rec_->format.end()) return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() || it->second.empty() ? nullptr : &it->second.front();
}
