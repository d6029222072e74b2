// VCF alleles, records and headers.
#include "readdata/vcf/vcf_header.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "readdata/io/io_handle.h"

// ---------------------------------------------------------------- alleles

namespace {

// Code bytes 0..25; element 0 doubles as the empty string.
const char kCodeBytes[26] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// Maps a one-byte code below 32 to the text of a symbolic allele; a null entry means the code has
// no symbolic form. An allele whose single byte is such a code is printed with this text by
// toString and write instead of its raw byte.
const char* const kSymbolic[32] = {
    nullptr, nullptr, nullptr, nullptr,     "<*:DEL>", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "<NON_REF>", nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,     nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

// Points at a code byte inside kCodeBytes rather than at text, so isSymbolic recognises it by that
// byte's value and it prints as its table text.
const Allele NON_REF_ALLELE(&kCodeBytes[kNonRefCode], 1);
const Allele SPAN_DEL_ALLELE("*", 1);
const Allele EMPTY_ALLELE(&kCodeBytes[0], 0);

// Builds a bit set over the alternate alleles: empty ones and ones identical to REF add nothing;
// the others are classed as breakend, indel, SNP or MNP in that order of tests. Example: REF "A"
// with alts "G" and "AT" gives VT_SNP | VT_INDEL.
int getVariantType(const Allele& ref, const std::vector<Allele>& alts)
{
    int t = 0;
    for (const Allele& a : alts) {
        if (a.length == 0) continue;
        if (a.length == ref.length && memcmp(a.bases, ref.bases, (size_t)a.length) == 0) continue;
        if (a.bases[0] == '.' || a.bases[a.length - 1] == '.') {
            t |= VT_BREAKEND;
        } else if (a.length != ref.length) {
            t |= VT_INDEL;
        } else if (a.length == 1) {
            t |= VT_SNP;
        } else {
            t |= VT_MNP;
        }
    }
    return t;
}

// Linear search over codes 1..31 comparing the whole text. On a match it returns the address of
// that code's byte, otherwise the address of element 0, so the result is never null. Example:
// "<NON_REF>" with length 9 returns the byte whose kSymbolic entry is that text.
const char* findSpecialAllele(const char* text, int length)
{
    for (unsigned code = 1; code < 32; ++code) {
        const char* t = kSymbolic[code];
        if (t && (int)strlen(t) == length && memcmp(t, text, length) == 0) return &kCodeBytes[code];
    }
    return &kCodeBytes[0];
}

// Zero-length alleles compare equal without reading bases.
bool Allele::operator==(const Allele& o) const
{
    return length == o.length && (length == 0 || memcmp(bases, o.bases, length) == 0);
}

bool Allele::isSymbolic() const
{
    // The unsigned cast keeps bytes 128..255 from turning negative, so the test < 32 limits the
    // index to the table.
    return length == 1 && (unsigned char)bases[0] < 32 && kSymbolic[(unsigned char)bases[0]];
}

std::string Allele::toString() const
{
    if (isSymbolic()) return kSymbolic[(unsigned char)bases[0]];
    return std::string(bases, length);
}

// ---------------------------------------------------------------- record

namespace {

// Formats into a 64-byte stack buffer, or an exact heap buffer when longer.
std::string formatValue(const char* fmt, va_list ap)
{
    // The value is first formatted into the stack buffer; longer results need a second pass.
    char small[64];
    va_list copy;
    // Each vsnprintf gets its own copy because using a va_list consumes it; ap itself is never
    // consumed, so it can feed both passes.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    // A negative count means formatting failed; the value becomes empty.
    if (n < 0) return std::string();
    // n excludes the terminator, so up to 63 characters fit the first pass.
    if (n < (int)sizeof small) return std::string(small, n);
    // Room for n characters plus the terminator vsnprintf writes, trimmed afterwards. Example: a
    // 100-character value takes 101 bytes, then is resized to 100.
    std::string big(n + 1, '\0');
    va_copy(copy, ap);
    vsnprintf(big.data(), n + 1, fmt, copy);
    va_end(copy);
    big.resize(n);
    return big;
}

inline void put(IOHandle* out, const char* s, size_t n)
{
    // Zero-length pieces are not written at all.
    if (n) out->write(s, n);
}
inline void put(IOHandle* out, const std::string& s) { put(out, s.data(), s.size()); }
inline void putc1(IOHandle* out, char c) { out->write(&c, 1); }

// Writes the values comma-separated, with nothing for an empty list.
void putValues(IOHandle* out, const std::vector<std::string>& v)
{
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) putc1(out, ',');
        put(out, v[i]);
    }
}

} // namespace

void VCFRecord::clear()
{
    alt.clear();
    chrom.clear();
    id.clear();
    filter.clear();
    info.clear();
    format.clear();
    pos = 0;
    end = 0;
    // NaN marks a missing QUAL, which write prints as '.'.
    qual = NAN;
}

void VCFRecord::setInfoFlag(const std::string& key, bool on)
{
    // A flag is a key with an empty value list; write prints such a key without '='. Clearing the
    // flag erases the key whatever values it held.
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

void VCFRecord::vaddInfo(const std::string& key, const char* fmt, va_list ap)
{
    // Each call appends one value, so repeated calls on the same key build a list printed
    // comma-separated.
    info[key].push_back(formatValue(fmt, ap));
}

void VCFRecord::addInfo(const std::string& key, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vaddInfo(key, fmt, ap);
    va_end(ap);
}

void VCFRecord::vaddFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap)
{
    // Values are kept per sample name, then per key; write later looks samples up by name.
    format[sample][key].push_back(formatValue(fmt, ap));
}

void VCFRecord::addFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vaddFormat(sample, key, fmt, ap);
    va_end(ap);
}

void VCFRecord::write(IOHandle* out, const std::vector<std::string>& samples) const
{
    // pos is stored 0-based and printed 1-based; an empty CHROM or ID prints as '.'.
    out->printf("%s\t%d\t%s\t", chrom.empty() ? "." : chrom.c_str(), pos + 1, id.empty() ? "." : id.c_str());

    // REF: upper case, anything but ACGT becomes N.
    {
        // REF is converted through a 256-byte buffer in chunks, so any length is written without
        // allocation. Example: "acgR" goes out as "ACGN".
        char buf[256];
        int32_t i = 0;
        while (i < ref.length) {
            int32_t n = std::min<int32_t>(ref.length - i, (int32_t)sizeof buf);
            for (int32_t k = 0; k < n; ++k) {
                char c = ref.bases[i + k];
                // ASCII lower case differs from upper case by 32.
                if (c >= 'a' && c <= 'z') c -= 32;
                buf[k] = (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
            }
            put(out, buf, n);
            i += n;
        }
        putc1(out, '\t');
    }

    if (alt.empty()) {
        putc1(out, '.');
    } else {
        for (size_t i = 0; i < alt.size(); ++i) {
            if (i) putc1(out, ',');
            const Allele& a = alt[i];
            if (a.isSymbolic()) {
                // Symbolic alleles are written as their table text, never as the raw code byte.
                const char* t = kSymbolic[(unsigned char)a.bases[0]];
                put(out, t, strlen(t));
            } else {
                put(out, a.bases, a.length);
            }
        }
    }
    putc1(out, '\t');

    // Present values get two decimals and a minimum width of four characters.
    if (std::isnan(qual))
        putc1(out, '.');
    else
        out->printf("%4.2f", qual);
    putc1(out, '\t');

    if (filter.empty()) {
        putc1(out, '.');
    } else {
        bool first = true;
        for (const std::string& f : filter) {
            if (!first) putc1(out, ';');
            first = false;
            put(out, f);
        }
    }
    putc1(out, '\t');

    if (info.empty()) {
        putc1(out, '.');
    } else {
        bool first = true;
        for (const auto& kv : info) {
            if (!first) putc1(out, ';');
            first = false;
            put(out, kv.first);
            // Keys with no values are flags and are written bare.
            if (!kv.second.empty()) {
                putc1(out, '=');
                putValues(out, kv.second);
            }
        }
    }

    // Without samples the line ends after INFO, with no FORMAT column.
    if (samples.empty()) {
        putc1(out, '\n');
        return;
    }

    // FORMAT keys: the union over all entries, GT first, then byte order.
    // One reused list per thread; a single sample entry is already sorted.
    static const std::string kGT("GT");
    // Reused per thread to spare an allocation on each call; the pointers refer to format's own
    // keys or to kGT and are valid only within this call.
    thread_local std::vector<const std::string*> keys;
    keys.clear();
    for (const auto& s : format)
        for (const auto& kv : s.second) keys.push_back(&kv.first);
    // With several sample entries the keys are sorted and duplicates removed by text, giving the
    // union.
    if (format.size() > 1) {
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        keys.erase(
            std::unique(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
            keys.end());
    }
    // rotate moves GT to the front and keeps the other keys in order, e.g. AD, DP, GT becomes GT,
    // AD, DP. With no keys at all GT alone is listed, so the FORMAT column is never empty.
    auto gt = std::find_if(keys.begin(), keys.end(), [](const std::string* k) { return *k == kGT; });
    if (gt != keys.end())
        std::rotate(keys.begin(), gt, gt + 1);
    else if (keys.empty())
        keys.push_back(&kGT);
    putc1(out, '\t');
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) putc1(out, ':');
        put(out, *keys[i]);
    }
    for (const std::string& name : samples) {
        putc1(out, '\t');
        auto s = format.find(name);
        // A sample with no entry, or an entry without keys, gets a bare "./.".
        if (s == format.end() || s->second.empty()) {
            put(out, "./.", 3);
            continue;
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) putc1(out, ':');
            auto v = s->second.find(*keys[i]);
            // A missing value prints "./." in the first position and "." elsewhere.
            if (v == s->second.end() || v->second.empty())
                put(out, i == 0 ? "./." : ".", i == 0 ? 3 : 1);
            else
                putValues(out, v->second);
        }
    }
    putc1(out, '\n');
}

// ---------------------------------------------------------------- header

namespace {

const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
const size_t kColumnsLen = sizeof kColumns - 1; // 38
const char kFormatCol[] = "\tFORMAT\t";
const size_t kFormatColLen = sizeof kFormatCol - 1;

struct StandardFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The definitions addStandardFormat can add by ID; descriptions carry their own quotes.
const StandardFormat kStandardFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// Callers pass n as the prefix's length, so only that many bytes are compared.
bool startsWith(const std::string& s, const char* prefix, size_t n)
{
    return s.size() >= n && memcmp(s.data(), prefix, n) == 0;
}

} // namespace

// Resets the header and reads '#' lines until the first data line. True only when no I/O error
// occurred, a ##fileformat line was seen and a complete #CHROM line with FORMAT and at least one
// sample was read. The stream is left at the start of the first data line.
bool VCFHeader::read(IOHandle* in)
{
    meta.clear();
    samples.clear();
    lines.clear();
    bool sawFormat = false, sawColumns = false;

    // Each line is read whole, whatever its length: chunks of at most 4095
    // bytes are appended until the newline (or the end of the data).
    std::string line;
    char buf[4096];
    for (;;) {
        // Remembered so that a data line read by mistake can be handed back.
        off_t lineStart = in->seek(0, SEEK_CUR);
        line.clear();
        bool newline = false;
        for (;;) {
            // One byte of buf stays unused; a read of zero or less ends the line.
            ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
            if (n <= 0) break;
            line.append(buf, n);
            if (buf[n - 1] == '\n') {
                newline = true;
                break;
            }
        }
        if (line.empty()) break; // end of data or error
        if (line[0] != '#') {
            // Rewinding leaves the data line for the caller's reader.
            in->seek(lineStart, SEEK_SET);
            break;
        }

        if (line.size() >= kColumnsLen + kFormatColLen && line.compare(0, kColumnsLen, kColumns) == 0 &&
            line.compare(kColumnsLen, kFormatColLen, kFormatCol) == 0) {
            // Trailing CR and LF are trimmed so the last sample name has none.
            size_t e = line.size();
            while (e > 0 && (line[e - 1] == '\n' || line[e - 1] == '\r')) --e;
            size_t p = kColumnsLen + kFormatColLen;
            // Splits the rest at tabs, e.g. "...\tFORMAT\tA\tB\n" gives samples A and B.
            for (;;) {
                size_t t = line.find('\t', p);
                if (t == std::string::npos || t >= e) {
                    samples.emplace_back(line, p, e - p);
                    break;
                }
                samples.emplace_back(line, p, t - p);
                p = t + 1;
            }
            // The file ends inside the column line: its unfinished last name
            // is dropped and the header counts as incomplete.
            if (!newline) {
                samples.pop_back();
                break;
            }
            // Reading goes on, so '#' lines after the column line are still taken.
            sawColumns = true;
            continue;
        }

        size_t e = line.size();
        while (e > 0 && (line[e - 1] == '\t' || line[e - 1] == '\n' || line[e - 1] == '\r')) --e;
        line.resize(e);
        // Single-'#' lines other than the column line are ignored.
        if (line.size() < 2 || line[1] != '#') continue;

        size_t eq = line.find('=', 2);
        // A structured line "##KEY=<...>" joins the group for KEY. The body is split at every
        // comma, quoted ones included; write rejoins attributes with commas, so the text comes
        // back unchanged. Example: ##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth"> gives
        // id DP and the attributes Number=1, Type=Integer, Description="Depth".
        if (eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
            std::vector<Line>& group = lines[line.substr(2, eq - 2)];
            group.emplace_back();
            Line& l = group.back();
            // p starts after "=<" and stop is the closing '>'.
            size_t p = eq + 2, stop = line.size() - 1;
            for (;;) {
                size_t c = line.find(',', p);
                if (c == std::string::npos || c > stop) c = stop;
                if (c - p >= 3 && line.compare(p, 3, "ID=") == 0)
                    l.id.assign(line, p + 3, c - p - 3);
                else
                    l.attrs.emplace_back(line, p, c - p);
                if (c == stop) break;
                p = c + 1;
            }
        } else if (eq != std::string::npos && eq == 12 && line.compare(2, 10, "fileformat") == 0) {
            // Only noted; write always emits its own fileformat line.
            sawFormat = true;
        } else {
            // Other ## lines are kept as text without the leading "##".
            meta.emplace_back(line, 2);
        }
    }
    return in->error() == 0 && sawFormat && sawColumns && !samples.empty();
}

bool VCFHeader::write(IOHandle* out)
{
    out->printf("##fileformat=VCFv4.2\n");
    for (auto& kv : lines) {
        // The INFO and FORMAT groups are sorted by ID in place, so write reorders the header
        // itself; the stable sort keeps equal IDs in their order.
        if (kv.first == "INFO" || kv.first == "FORMAT")
            std::stable_sort(kv.second.begin(), kv.second.end(),
                             [](const Line& a, const Line& b) { return a.id < b.id; });
        for (const Line& l : kv.second) {
            std::string text = "##" + kv.first + "=<ID=" + l.id;
            for (const std::string& a : l.attrs) {
                text += ',';
                text += a;
            }
            text += ">\n";
            out->write(text.data(), text.size());
        }
    }
    for (const std::string& m : meta) {
        out->write("##", 2);
        out->write(m.data(), m.size());
        out->write("\n", 1);
    }
    out->write(kColumns, kColumnsLen);
    // The FORMAT column is written only when there are samples.
    if (!samples.empty()) {
        out->write("\tFORMAT", 7);
        for (const std::string& s : samples) {
            out->write("\t", 1);
            out->write(s.data(), s.size());
        }
    }
    out->write("\n", 1);
    return out->error() == 0;
}

void VCFHeader::vaddLine(const char* key, const char* id, va_list ap)
{
    std::vector<std::string> attrs;
    // Takes name/value pairs until a null name or a null value; callers must end the list with a
    // null pointer.
    for (;;) {
        const char* name = va_arg(ap, const char*);
        if (!name) break;
        const char* value = va_arg(ap, const char*);
        if (!value) break;
        attrs.push_back(std::string(name) + "=" + value);
    }
    std::vector<Line>& group = lines[key];
    // A line with the same ID gets the new attributes in place; otherwise the line is appended to
    // its group.
    for (Line& l : group) {
        if (l.id == id) {
            l.attrs.swap(attrs);
            return;
        }
    }
    group.push_back(Line{id, std::move(attrs)});
}

void VCFHeader::addLine(const char* key, const char* id, ...)
{
    va_list ap;
    va_start(ap, id);
    vaddLine(key, id, ap);
    va_end(ap);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description)
{
    // The terminator is cast so it is passed as the const char* that va_arg reads.
    addLine("INFO", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description)
{
    addLine("FORMAT", id, "Number", number, "Type", type, "Description", description, (const char*)nullptr);
}

void VCFHeader::addStandardFormat(const char* id)
{
    // An ID outside the table is ignored.
    for (const StandardFormat& f : kStandardFormats)
        if (strcmp(f.id, id) == 0) {
            addFormat(f.id, f.number, f.type, f.description);
            return;
        }
}

void VCFHeader::addMeta(const char* key, const char* value)
{
    std::string m = std::string(key) + "=" + value;
    // The whole "key=value" text is cut to 255 bytes.
    if (m.size() > 255) m.resize(255);
    meta.push_back(std::move(m));
}

const char* VCFHeader::getMeta(const char* key, size_t& pos) const
{
    // pos is a cursor advanced past each returned entry. A null key yields whole entries in order;
    // otherwise the value after "key=" of the next matching entry. Example: with entry "source=x",
    // key "source" returns "x".
    if (!key) {
        if (pos >= meta.size()) return nullptr;
        return meta[pos++].c_str();
    }
    size_t kl = strlen(key);
    while (pos < meta.size()) {
        const std::string& m = meta[pos++];
        if (m.size() > kl && m[kl] == '=' && memcmp(m.data(), key, kl) == 0) return m.c_str() + kl + 1;
    }
    return nullptr;
}

VCFHeader::Line* VCFHeader::findLine(const char* key, const char* id, size_t& index)
{
    auto it = lines.find(key);
    if (it == lines.end()) return nullptr;
    std::vector<Line>& group = it->second;
    // A null id matches every line, so repeated calls with the same index walk the group. The
    // returned pointer is invalidated when that group grows.
    for (size_t i = index; i < group.size(); ++i) {
        if (!id || group[i].id == id) {
            index = i + 1;
            return &group[i];
        }
    }
    return nullptr;
}

bool VCFHeader::getDefinition(const char* key, const char* id, const char*& number, const char*& type,
                              const char*& description)
{
    number = type = description = nullptr;
    size_t index = 0;
    Line* l = findLine(key, id, index);
    if (!l) return false;
    // The first occurrence of each attribute wins. The results point into the line's strings, and
    // Description keeps its quotes. A found line with missing attributes still returns true with
    // those outputs null.
    for (const std::string& a : l->attrs) {
        if (!number && startsWith(a, "Number=", 7))
            number = a.c_str() + 7;
        else if (!type && startsWith(a, "Type=", 5))
            type = a.c_str() + 5;
        else if (!description && startsWith(a, "Description=", 12))
            description = a.c_str() + 12;
    }
    return true;
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type, const char*& description)
{
    return getDefinition("INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type, const char*& description)
{
    return getDefinition("FORMAT", id, number, type, description);
}

void VCFHeader::removeMeta(const char* key)
{
    size_t kl = strlen(key);
    // Removes every entry with this key, not just the first.
    meta.erase(std::remove_if(meta.begin(), meta.end(),
                              [&](const std::string& m) {
                                  return m.size() > kl && m[kl] == '=' && memcmp(m.data(), key, kl) == 0;
                              }),
               meta.end());
}

void VCFHeader::removeLine(const char* key, const char* id)
{
    auto it = lines.find(key);
    if (it == lines.end()) return;
    // A null id drops the whole group; a group emptied by removal is dropped too.
    if (!id) {
        lines.erase(it);
        return;
    }
    std::vector<Line>& group = it->second;
    group.erase(std::remove_if(group.begin(), group.end(), [&](const Line& l) { return l.id == id; }), group.end());
    if (group.empty()) lines.erase(it);
}

bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleIndex)
{
    // sampleIndex[i] becomes the position of other's i-th sample in this header, always a new
    // appended column.
    sampleIndex.assign(other.samples.size(), -1);
    for (size_t i = 0; i < other.samples.size(); ++i) {
        sampleIndex[i] = (int)samples.size();
        samples.push_back(other.samples[i]);
    }
    {
        // Meta lines are deduplicated by their full text.
        std::unordered_set<std::string> have(meta.begin(), meta.end());
        for (const std::string& m : other.meta)
            if (have.insert(m).second) meta.push_back(m);
    }
    for (const auto& kv : other.lines) {
        std::vector<Line>& group = lines[kv.first];
        std::unordered_set<std::string> ids;
        for (const Line& l : group) ids.insert(l.id);
        for (const Line& l : kv.second) {
            if (ids.count(l.id)) continue;
            // A contig ID not already present makes merge stop with false; samples, meta and the
            // groups processed so far are already merged.
            if (kv.first == "contig") return false;
            group.push_back(l);
            ids.insert(l.id);
        }
    }
    return true;
}

bool VCFHeader::makeSampleNamesUnique()
{
    if (samples.empty()) return false;
    // A repeated name gets the first ":N" suffix that is neither a given name
    // nor a name handed out before, so the result is unique whatever the
    // inputs are called (A, A, A:1 gives A, A:2, A:1).
    std::unordered_map<std::string, size_t> counts; // given names seen so far
    std::unordered_set<std::string> taken(samples.begin(), samples.end());
    bool repeated = taken.size() < samples.size();
    for (std::string& s : samples) {
        // counts holds how often this name was seen before, so the first occurrence keeps its name
        // and later ones start the suffix search at their occurrence number.
        size_t n = counts[s]++;
        if (n == 0) continue;
        for (;; ++n) {
            char suffix[32];
            snprintf(suffix, sizeof suffix, ":%lu", (unsigned long)n);
            std::string candidate = s + suffix;
            if (taken.insert(candidate).second) {
                s = std::move(candidate);
                break;
            }
        }
    }
    return repeated;
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const
{
    std::map<std::string, std::vector<Contig>> result;
    auto it = lines.find("contig");
    if (it == lines.end()) return result;
    for (const Line& l : it->second) {
        // Without a length attribute the length is 0xffffffff; the name points at the header
        // line's own ID string, so the result is valid only while that line exists unchanged.
        Contig c{l.id.c_str(), 0, 0xffffffffu};
        std::string assembly;
        for (const std::string& a : l.attrs) {
            if (startsWith(a, "length=", 7))
                c.length = (uint32_t)strtoul(a.c_str() + 7, nullptr, 10);
            else if (startsWith(a, "assembly=", 9))
                assembly = a.substr(9);
        }
        // Contigs are grouped by their assembly attribute; those without one share the empty key.
        result[assembly].push_back(c);
    }
    return result;
}

bool isVcfFile(const char* path)
{
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path, "r"));
    if (!in) return false;
    char buf[12];
    size_t got = 0;
    // read may return fewer bytes than asked, so it is repeated until 12 bytes arrive or the data
    // ends; a shorter file is not VCF.
    while (got < sizeof buf) {
        ssize_t n = in->read(buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += n;
    }
    in->close();
    return got == sizeof buf && memcmp(buf, "##fileformat", 12) == 0;
}
