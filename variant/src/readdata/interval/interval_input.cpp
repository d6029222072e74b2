// Interval files (interval strings, Picard interval lists, BED, VCF),
// interval text and the shard list.
#include "readdata/interval/interval_input.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "readdata/interval/interval.h"
#include "readdata/io/io_handle.h"

namespace intervalio {

// Reads one line into buf_ and returns 1 for a line, 0 at end of input with nothing read, or -1 on
// a read error or an overlong line. A last line with no '\n' still returns 1. lineNo_ only counts
// lines returned, so callers report a failed read at lineNumber() + 1.
int LineReader::next()
{
    static constexpr size_t kChunk = 65536;
    len_ = 0;
    for (;;) {
        // The extra byte keeps room for the NUL written after the loop, even when a read fills the
        // whole chunk.
        if (buf_.size() < len_ + kChunk + 1) buf_.resize(len_ + kChunk + 1);
        ssize_t n = in_->read_until(&buf_[len_], kChunk, '\n');
        if (n < 0) return -1;
        if (n == 0) {
            if (len_ == 0) return 0;
            break;
        }
        len_ += size_t(n);
        // A chunk that ends on '\n' completes the line. Otherwise the line carries on into the
        // next chunk, appended after len_.
        if (buf_[len_ - 1] == '\n') break;
        // The length is tested only after a chunk is appended, so a line is refused only once it
        // has passed kMaxLine.
        if (len_ > kMaxLine) {
            tooLong_ = true;
            return -1;
        }
    }
    ++lineNo_;
    // Strips '\n' and then '\r', so a CRLF file yields the same text as an LF file.
    if (len_ > 0 && buf_[len_ - 1] == '\n') --len_;
    if (len_ > 0 && buf_[len_ - 1] == '\r') --len_;
    buf_[len_] = '\0';
    return 1;
}

const char* LineReader::errorText() const
{
    // Checked first because an overlong line leaves no stream error to report.
    if (tooLong_) return "line longer than 64 MiB";
    const char* s = in_->strerror();
    return s != nullptr ? s : "unknown error";
}

namespace {

// Fixed set of blank characters, so the result does not depend on the locale or on the sign of
// char.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Removes leading and trailing white space; returns the new start.
char* trim(char* line)
{
    while (isSpace(*line)) ++line;
    // The trailing blanks are cut by writing NUL into the caller's buffer, so the line is
    // shortened in place.
    size_t n = std::strlen(line);
    while (n > 0 && isSpace(line[n - 1])) line[--n] = '\0';
    return line;
}

} // namespace

// Fields are split by one tab or by a run of spaces. An empty field (tab after a separator, or two
// tabs) ends the scan. The return is the number of fields seen, which may exceed maxFields; only
// the first maxFields are stored. For example, "chr1  100\t\t5" gives 2 ("chr1", "100") because
// the second tab starts an empty field.
size_t splitBlankFields(char* line, char** fields, size_t maxFields)
{
    char* p = trim(line);
    size_t n = 0;
    // An empty or all-blank line has no fields.
    if (*p == '\0') return 0;
    for (;;) {
        // p is at the start of a field; an empty field ends the scan.
        if (*p == '\t' || *p == ' ' || *p == '\0') return n;
        if (n < maxFields) fields[n] = p;
        ++n;
        while (*p != '\0' && *p != '\t' && *p != ' ') ++p;
        if (*p == '\0') return n;
        char sep = *p;
        *p++ = '\0';
        // Only spaces collapse into one separator; a tab is a single separator.
        if (sep == ' ')
            while (*p == ' ') ++p;
        if (*p == '\0') return n;
    }
}

// Every tab separates, so empty fields are kept and the result is at least 1, even for an empty
// line. Blanks at both ends are trimmed first, so trailing empty columns vanish. The count may
// exceed maxFields, which lets callers notice extra columns.
size_t splitTabFields(char* line, char** fields, size_t maxFields)
{
    char* p = trim(line);
    size_t n = 0;
    for (;;) {
        if (n < maxFields) fields[n] = p;
        ++n;
        char* tab = std::strchr(p, '\t');
        if (tab == nullptr) return n;
        *tab = '\0';
        p = tab + 1;
    }
}

// Accepts only a whole string of digits: no sign, no blanks, nothing trailing. 4294967295 is
// accepted; callers that reserve all ones must refuse it themselves.
bool parseDecimal(const char* text, uint32_t& value)
{
    if (*text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + uint64_t(*text - '0');
        // The bound is tested after every digit, so the 64-bit sum never overflows, however long
        // the text.
        if (v > 0xffffffffull) return false;
    }
    if (*text != '\0') return false;
    value = uint32_t(v);
    return true;
}

} // namespace intervalio

using intervalio::LineReader;
using intervalio::splitBlankFields;
using intervalio::splitTabFields;

namespace {

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A signed decimal number as far as digits go; the rest of the field is
// ignored (no digits reads as 0).  The value is kept in 64 bits so that a
// caller can refuse what does not fit a position.
int64_t leadingNumber(const char* s)
{
    while (*s == ' ' || *s == '\t') ++s;
    // A single leading sign is taken; "-5" gives -5 and "12abc" gives 12.
    bool neg = false;
    if (*s == '-' || *s == '+') neg = (*s++ == '-');
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // Stopping just past 2^40 keeps v far from int64 overflow, and any such value still fails
        // fitsPosition.
        if (v > (int64_t(1) << 40)) break;
    }
    return neg ? -v : v;
}

// The upper bound includes all ones, the kToEnd value.
bool fitsPosition(int64_t v) { return v >= 0 && v <= int64_t(0xffffffffu); }

const char* streamError(IOHandle* in)
{
    const char* s = in->strerror();
    return s != nullptr ? s : "unknown error";
}

// Splits "k1=v1,k2=v2" into a map (later keys win; a bare key has an empty
// value).
void splitKeyValues(const std::string& text, std::map<std::string, std::string>& out)
{
    // For example, "ID=chr1,length=100" gives {ID: chr1, length: 100}. The <= lets an empty text
    // or a trailing comma reach the break without storing an empty key.
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        // An empty item is stored, as key "", only when a comma follows it (",,"). A final empty
        // item is dropped.
        if (!item.empty() || comma < text.size()) {
            // The key stops at the first '=', so a value may itself contain '='.
            size_t eq = item.find('=');
            if (eq == std::string::npos)
                out[item] = "";
            else
                out[item.substr(0, eq)] = item.substr(eq + 1);
        }
        if (comma >= text.size()) break;
        pos = comma + 1;
    }
}

// Adds a contig declared in a header, or gives a known one its length (len
// kToEnd: none given); false when len contradicts the length known.
bool headerContig(IntervalList& list, const std::string& name, uint32_t len)
{
    // A contig first named by data lines or interval strings has no length. A header naming it
    // then fills in the length rather than adding a second entry.
    auto known = list.contigIndex.find(name);
    if (known == list.contigIndex.end()) {
        list.addContig(name.c_str(), len);
        return true;
    }
    uint32_t& have = list.contigs[known->second].length;
    if (len == Interval::kToEnd || have == len) return true;
    // Two different declared lengths conflict. Undeclared versus declared adopts the declared one.
    if (have != Interval::kToEnd) return false;
    have = len;
    return true;
}

// The end of a header: false (with the message of a read error) when it
// could not be read or had errors; else the list has room for the records of
// every contig.
bool headerDone(IntervalList& list, const LineReader& lr, int rc, int errors)
{
    // Faults counted by the caller were already recorded through fail(), so only the read error
    // needs a message here.
    if (rc < 0) return list.fail("Failed to read header at line %d: %s", lr.lineNumber() + 1, lr.errorText());
    if (errors) return false;
    // Only grows, so records from earlier loads stay in place. Header-only contigs get an empty
    // vector.
    if (list.byContig.size() < list.contigs.size()) list.byContig.resize(list.contigs.size());
    return true;
}

} // namespace

// The first line that decides wins. '#' lines other than a VCF fileformat line are skipped, as are
// '@' lines other than @HD and blank lines. Three or more blank-separated fields mean BED
// ("chr1\t100\t200"); one or two mean interval strings ("chr1:100-200", "chr1 100"). The line is
// cut in place, which is harmless because load() rereads the stream. Returns -1 after recording a
// read error.
int IntervalList::sniffType(IOHandle* in)
{
    LineReader lr(in);
    char* fields[3];
    for (;;) {
        int rc = lr.next();
        if (rc <= 0) {
            if (rc < 0) {
                fail("Failed to read header at line %d: %s", lr.lineNumber() + 1, lr.errorText());
                return -1;
            }
            return TYPE_EMPTY;
        }
        char* line = lr.line();
        if (line[0] == '#') {
            if (startsWith(line, "##fileformat=VCF")) return TYPE_VCF;
            continue;
        }
        if (line[0] == '@') {
            if (startsWith(line, "@HD\t")) return TYPE_PICARD;
            continue;
        }
        if (startsWith(line, "browser") || startsWith(line, "track")) return TYPE_BED;
        size_t n = splitBlankFields(line, fields, 3);
        if (n > 2) return TYPE_BED;
        if (n > 0) return TYPE_STRINGS;
    }
}

// Only the first fault of a load is kept; later calls change nothing. The message is cut to 1023
// characters. It always returns false, so callers can write return fail(...).
bool IntervalList::fail(const char* fmt, ...)
{
    if (!error.empty()) return false;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    error = buf;
    return false;
}

bool IntervalList::load(const char* path)
{
    // Cleared so that `error` holds this load's first fault, not a stale one.
    error.clear();
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path, "r"));
    if (!in) return fail("%s", std::strerror(errno));
    int kind = sniffType(in.get());
    if (kind < 0) return false;
    if (in->seek(0, SEEK_SET) != 0) {
        // A gzip stream cannot seek back: read the file again from its start.
        in.reset(IOHandle::openCompressed(path, "r"));
        if (!in) return fail("%s", std::strerror(errno));
    }
    bool ok = true;
    const std::string name = path;
    // Matches the name with or without ".gz".
    const bool picardName = endsWith(name, ".interval_list") || endsWith(name, ".interval_list.gz");
    // An empty file passes: it has no records to misread.
    if (picardName && kind != TYPE_PICARD && kind != TYPE_EMPTY) {
        // Read as BED its 1-based starts would move every interval by one.
        in->close();
        return fail("a Picard style interval list needs its @HD header line");
    }
    // Counts the records before this load, so that a load adding none can be noticed below.
    size_t before = 0;
    for (const auto& v : byContig) before += v.size();
    switch (kind) {
    case TYPE_EMPTY:
        break;
    case TYPE_PICARD:
        ok = loadPicard(in.get());
        break;
    case TYPE_BED:
        ok = loadBed(in.get());
        break;
    case TYPE_VCF:
        ok = loadVcf(in.get());
        break;
    default:
        ok = loadStrings(in.get());
        break;
    }
    if (!ok) {
        in->close();
        return false;
    }
    // A close error fails the load even after every line was parsed.
    if (in->close() != 0) return fail("%s", streamError(in.get()));
    type |= kind;
    recount();
    // Allowed (a file of headers, comments or track lines only), but a run
    // over no interval is rarely what was meant.
    if (count == before) std::fprintf(stderr, "Warning: interval file %s holds no intervals\n", path);
    return true;
}

bool IntervalList::loadStrings(IOHandle* in)
{
    LineReader lr(in);
    char* fields[1];
    int rc;
    while ((rc = lr.next()) > 0) {
        char* line = lr.line();
        if (line[0] == '#') continue;
        char* two[2];
        const size_t nfields = splitBlankFields(line, two, 2);
        if (nfields == 0) continue;
        fields[0] = two[0];
        Interval iv;
        // Copied before parsing, because parsing writes a NUL into the field and the message
        // should show the text as read.
        std::string copy = fields[0];
        // A second field starting with another character, such as a gene name, is ignored.
        if (nfields > 1 && std::isdigit(static_cast<unsigned char>(two[1][0]))) {
            // Text after the interval is ignored, but a number there means a
            // BED-like line ("chr1<TAB>100") that the one-column reading
            // would widen to the whole contig.
            return fail("Failed to parse interval string %s at line %d: coordinates in a second column", copy.c_str(),
                        lr.lineNumber());
        }
        if (!parseInterval(iv, fields[0])) {
            return fail("Failed to parse interval string %s at line %d", copy.c_str(), lr.lineNumber());
        }
        // A parsed interval with an empty contig name adds no record.
        if (iv.contig[0] == '\0') continue;
        addRecord(addContig(iv.contig), iv.start, iv.end);
    }
    if (rc < 0) {
        return fail("Failed to read file at line %d: %s", lr.lineNumber() + 1, lr.errorText());
    }
    return true;
}

// Reads the '@'/'#' header first; its @SQ lines declare contigs. The data lines then each need
// five tab-separated columns, and their contig must already be in contigIndex.
bool IntervalList::loadPicard(IOHandle* in)
{
    LineReader lr(in);
    int errors = 0;
    int rc;
    // Header: '#' and '@' lines.
    while ((rc = lr.next()) > 0) {
        char* line = lr.line();
        if (line[0] == '#') continue;
        // The first other line ends the header. It stays in lr as the first data line.
        if (line[0] != '@') break;
        char* tab = std::strchr(line, '\t');
        if (tab == nullptr) continue;
        // The tag is the text between '@' and the first tab.
        std::string tag(line + 1, tab - line - 1);
        if (tag != "SQ") continue;
        std::map<std::string, std::string> kv;
        char* p = tab + 1;
        for (;;) {
            char* next = std::strchr(p, '\t');
            if (next != nullptr) *next = '\0';
            // A field's key ends at its first ':', so a value keeps any later colons. A repeated
            // key keeps its last value.
            char* colon = std::strchr(p, ':');
            if (colon == nullptr)
                kv[p] = "";
            else
                kv[std::string(p, colon - p)] = colon + 1;
            if (next == nullptr) break;
            p = next + 1;
        }
        auto sn = kv.find("SN");
        auto ln = kv.find("LN");
        if (sn == kv.end()) {
            // Header faults are counted and reading goes on; only the first message is kept, and
            // headerDone then refuses the list.
            fail("Missing SN in @SQ header at line %d", lr.lineNumber());
            ++errors;
            continue;
        }
        if (ln == kv.end()) {
            fail("Missing LN in @SQ header at line %d", lr.lineNumber());
            ++errors;
            continue;
        }
        uint32_t len = 0;
        // All ones is refused because it means "no length".
        if (!intervalio::parseDecimal(ln->second.c_str(), len) || len == Interval::kToEnd) {
            fail("Invalid LN in @SQ header at line %d", lr.lineNumber());
            ++errors;
            continue;
        }
        if (!headerContig(*this, sn->second, len)) {
            fail("Inconsistent LN in @SQ header at line %d", lr.lineNumber());
            ++errors;
        }
    }
    if (!headerDone(*this, lr, rc, errors)) return false;
    // Data: the line that ended the header is the first one.
    char* f[6];
    // Starts from the rc left by the header loop. When the header ended at end of input, rc is 0
    // and no data line is read.
    for (; rc > 0; rc = lr.next()) {
        char* line = lr.line();
        if (line[0] == '#' || line[0] == '\0') continue;
        // Six slots are asked for so that a sixth column still raises n past 5.
        size_t n = splitTabFields(line, f, 6);
        if (n != 5) {
            return fail("5 tab separated columns expected, got %zu at line %d", n, lr.lineNumber());
        }
        auto it = contigIndex.find(f[0]);
        if (it == contigIndex.end()) {
            return fail("Cannot find contig %s at line %d", f[0], lr.lineNumber());
        }
        // Picard's 1-based inclusive [S, E] becomes 0-based [S-1, E): "chr1 100 200" gives [99,
        // 200). A start of 0 gives -1 and fails fitsPosition. s >= e refuses only a start past the
        // end.
        int64_t s = leadingNumber(f[1]) - 1, e = leadingNumber(f[2]);
        if (!fitsPosition(s) || !fitsPosition(e) || s >= e) {
            return fail("Invalid interval [%s,%s] at line %d", f[1], f[2], lr.lineNumber());
        }
        int8_t strand;
        if (std::strcmp(f[3], "-") == 0)
            strand = 1;
        else if (std::strcmp(f[3], "+") == 0)
            strand = 0;
        else {
            return fail("Invalid strand flag %s at line %d", f[3], lr.lineNumber());
        }
        // An undeclared length (all ones) never triggers this, since e is at most all ones. A
        // target past the end only warns.
        if (contigs[it->second].length < uint64_t(e))
            std::fprintf(stderr, "Warning: target out of bound at line %d\n", lr.lineNumber());
        addRecord(it->second, uint32_t(s), uint32_t(e), strand, f[4]);
    }
    if (rc < 0) {
        return fail("Failed to read file at line %d: %s", lr.lineNumber() + 1, lr.errorText());
    }
    return true;
}

bool IntervalList::loadBed(IOHandle* in)
{
    LineReader lr(in);
    int errors = 0;
    int rc;
    char* f[4];
    while ((rc = lr.next()) > 0) {
        char* line = lr.line();
        if (line[0] == '#' || startsWith(line, "browser") || startsWith(line, "track")) continue;
        size_t n = splitBlankFields(line, f, 4);
        if (n == 0) continue;
        if (n < 3) {
            fail("Failed to parse line %d", lr.lineNumber());
            ++errors;
        } else {
            // The contig is registered even when the rest of the line turns out to be bad.
            int idx = addContig(f[0]);
            uint32_t s = 0, e = 0;
            bool good = true;
            if (!intervalio::parseDecimal(f[1], s)) {
                fail("Invalid chromStart value %s at line %d", f[1], lr.lineNumber());
                ++errors;
                good = false;
            }
            if (!intervalio::parseDecimal(f[2], e)) {
                fail("Invalid chromEnd value %s at line %d", f[2], lr.lineNumber());
                ++errors;
                good = false;
            }
            // e == s passes, giving an empty interval.
            if (good && e < s) {
                fail("chromStart > chromEnd at line %d", lr.lineNumber());
                ++errors;
                good = false;
            }
            if (good && n == 5 && (std::strcmp(f[3], "+") == 0 || std::strcmp(f[3], "-") == 0)) {
                // contig, start, end, strand, name: a Picard record, whose
                // 1-based start BED would read one base off.
                fail("Line %d holds a Picard interval list record (strand in column 4); the file needs its @HD "
                     "header line",
                     lr.lineNumber());
                ++errors;
                good = false;
            }
            // After the first fault no further record is added. Lines are still checked, but their
            // messages are dropped by fail().
            if (good && errors == 0) addRecord(idx, s, e, 0, n >= 4 ? std::string(f[3]) : std::string());
        }
        // Stops after ten faults.
        if (errors >= 10) break;
    }
    if (rc < 0) {
        fail("Failed to read file at line %d: %s", lr.lineNumber() + 1, lr.errorText());
        ++errors;
    }
    return errors == 0;
}

bool IntervalList::loadVcf(IOHandle* in)
{
    LineReader lr(in);
    int errors = 0;
    int rc;
    while ((rc = lr.next()) > 0) {
        char* line = lr.line();
        // Header lines start with '#'. Only "##" lines are read; the single-'#' column line is
        // skipped.
        if (line[0] != '#') break;
        if (line[1] != '#') continue;
        char* lt = std::strchr(line, '<');
        char* gt = std::strrchr(line, '>');
        if (lt == nullptr || gt == nullptr) continue;
        // Requires '<' right after "##contig=", as in "##contig=<ID=chr1,length=1000>".
        if (lt - line - 2 != 7 || std::strncmp(line + 2, "contig=", 7) != 0) continue;
        std::map<std::string, std::string> kv;
        // With no '>' after the '<' the map stays empty and the line fails for a missing ID.
        if (gt > lt) splitKeyValues(std::string(lt + 1, gt - lt - 1), kv);
        auto id = kv.find("ID");
        if (id == kv.end()) {
            // A missing ID stops the load at once, unlike a bad length.
            return fail("Missing ID in contig header at line %d", lr.lineNumber());
        }
        uint32_t len = Interval::kToEnd;
        auto ln = kv.find("length");
        if (ln != kv.end()) {
            if (!intervalio::parseDecimal(ln->second.c_str(), len) || len == Interval::kToEnd) {
                fail("Invalid length in contig header at line %d", lr.lineNumber());
                ++errors;
                continue;
            }
        }
        if (!headerContig(*this, id->second, len)) {
            fail("Inconsistent length in contig header at line %d", lr.lineNumber());
            ++errors;
        }
    }
    if (!headerDone(*this, lr, rc, errors)) return false;
    char* f[8];
    for (; rc > 0; rc = lr.next()) {
        char* line = lr.line();
        if (line[0] == '#' || line[0] == '\0') continue;
        size_t n = splitTabFields(line, f, 8);
        if (n < 4) {
            return fail("Too few columns at line %d", lr.lineNumber());
        }
        int64_t pos = leadingNumber(f[1]);
        // POS is 1-based, so 0 is refused. The upper bound keeps start = POS - 1 below all ones.
        if (pos < 1 || pos > int64_t(Interval::kToEnd) - 1) {
            return fail("Invalid POS value %s at line %d", f[1], lr.lineNumber());
        }
        int64_t start = pos - 1;
        // The record covers the REF allele: POS 100 with REF "ACG" gives [99, 102).
        int64_t end = start + int64_t(std::strlen(f[3]));
        if (n >= 8) {
            const char* info = f[7];
            const char* hit = nullptr;
            // "END=" counts only at the start of a ';'-separated INFO item, so a key such as
            // "XEND=" is not taken.
            for (const char* p = info; p != nullptr && *p != '\0';) {
                if (std::strncmp(p, "END=", 4) == 0) {
                    hit = p + 4;
                    break;
                }
                p = std::strchr(p, ';');
                if (p != nullptr) ++p;
            }
            if (hit != nullptr) {
                int64_t v = leadingNumber(hit);
                // A 1-based inclusive END is also the 0-based exclusive end: POS 100, END 150
                // gives [99, 150). END must lie past the start.
                if (v <= start || !fitsPosition(v)) {
                    return fail("Invalid END value %u < %u at line %d", uint32_t(v), uint32_t(pos), lr.lineNumber());
                }
                end = v;
            }
        }
        // A long REF near the top of the range is clamped to all ones, which reads as "to the end
        // of the contig".
        if (end > int64_t(Interval::kToEnd)) end = Interval::kToEnd;
        // Data contigs need no header entry; addContig registers new ones.
        addRecord(addContig(f[0]), uint32_t(start), uint32_t(end));
    }
    if (rc < 0) {
        return fail("Failed to read file at line %d: %s", lr.lineNumber() + 1, lr.errorText());
    }
    return true;
}

bool IntervalList::addString(const char* text)
{
    // Copied because parsing writes into the text, and the caller's text is const.
    std::string copy = text != nullptr ? text : "";
    // Only warns; parsing then goes on with the empty pieces as they are.
    if (copy.find_first_not_of(", \t") == std::string::npos)
        std::fprintf(stderr, "Warning: empty interval text adds no interval\n");
    size_t pos = 0;
    for (;;) {
        size_t comma = copy.find(',', pos);
        // Each comma ends a piece; the last piece runs to the end of the text.
        std::string piece = copy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::string shown = piece;
        Interval iv;
        if (!parseInterval(iv, piece.data())) {
            // Reported with print_error, not through fail(), so `error` is not set.
            print_error("Failed to parse interval string %s", shown.c_str());
            return false;
        }
        if (iv.contig[0] != '\0') addRecord(addContig(iv.contig), iv.start, iv.end);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

// Cuts text in place at each comma. The parsed contig names first point into text.
bool parseShardList(char* text, RegionMap& shards, const std::map<std::string, int>* known)
{
    char* p = text;
    for (;;) {
        char* comma = std::strchr(p, ',');
        if (comma != nullptr) *comma = '\0';
        // Taken before parsing, since parsing may cut the piece at its last ':'.
        std::string shown = p;
        Interval iv;
        if (!Interval::parse(iv, p, known)) {
            print_error("Failed to parse interval string %s", shown.c_str());
            return false;
        }
        if (iv.contig[0] != '\0') {
            // Creates the contig's entry when it is new. Entries are kept in contig-name order.
            auto it = shards.try_emplace(iv.contig).first;
            // Repoints the name at the map key. The key stays put as entries are added, and so
            // lives as long as its entry rather than as long as the caller's text.
            iv.contig = it->first.c_str();
            it->second.push_back(iv);
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return true;
}
