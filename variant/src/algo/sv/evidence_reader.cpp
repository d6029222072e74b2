/*
 * Validates an evidence file line by line while exposing each parsed record. EvidenceLines hands
 * out line-feed-terminated lines from the compressed handle. The constructor reads the '#' header,
 * records each declared contig's order and length, and leaves the first record line pending. Each
 * next call checks one record: the column count, the contig and position against the header (and
 * optionally the run), the INFO keys, the soft-clip or read-pair fields, and finally that records
 * come sorted and unrepeated. Every problem surfaces through refuse as an InputError naming the
 * file and the current line number.
 */
#include "algo/sv/evidence_reader.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "readdata/io/io_handle.h"

namespace {

// No record comes near this: the sequences of a soft-clip record are at
// most 65535 bases each.
constexpr size_t kMaxRecordLine = size_t(1) << 20;

bool isBase(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N'; }

// A whole-field decimal number (the checked parser; no blanks or sign).
bool wholeDecimal(const char* text, int64_t lo, int64_t hi, int64_t& out)
{
    // Checking every character first rejects signs, blanks and an empty field before the
    // range-checked parse, whose zero return is taken as success.
    if (*text == '\0' || !(*text >= '0' && *text <= '9')) return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return parseLongInRange(text, lo, hi, out) == 0;
}

} // namespace

// Reads whole lines, each ending with a line feed, up to kMaxRecordLine.
struct EvidenceLines {
    IOHandle* in;
    std::string buf;
    size_t len = 0;
    int lineNo = 0;
    // 1 a line, 0 the end, -1 a read error, -2 a line cut short, -3 too long.
    int next()
    {
        static constexpr size_t kChunk = 65536;
        len = 0;
        for (;;) {
            // Room for one more chunk plus the terminating NUL is kept past the bytes already
            // held; resizing keeps those bytes.
            if (buf.size() < len + kChunk + 1) buf.resize(len + kChunk + 1);
            const ssize_t n = in->read_until(&buf[len], kChunk, '\n');
            if (n < 0) return -1;
            // End of input with bytes already held means the last line lacks its line feed.
            if (n == 0) {
                if (len == 0) return 0;
                // lineNo counts the failing line too, so refuse names it.
                ++lineNo;
                return -2;
            }
            len += size_t(n);
            if (buf[len - 1] == '\n') break;
            // The limit is checked only when a chunk ends without a line feed, so a line is
            // refused once it grows past kMaxRecordLine.
            if (len > kMaxRecordLine) {
                ++lineNo;
                return -3;
            }
        }
        ++lineNo;
        // The line feed is overwritten by the NUL, so buf holds a C string of len bytes.
        --len;
        buf[len] = '\0';
        return 1;
    }
};

EvidenceReader::EvidenceReader(const std::string& path, bool mate, const std::vector<Contig>* runContigs)
    : path_(path), mate_form_(mate), run_(runContigs)
{
    in_.reset(IOHandle::openCompressed(path.c_str(), "r"));
    if (!in_) {
        // errno is copied before anything else can change it.
        const int err = errno;
        throw InputError(format_error("Failed to open file %s: %s", path.c_str(), std::strerror(err)));
    }
    lines_holder_ = std::make_unique<EvidenceLines>();
    lines_holder_->in = in_.get();
    // The header must be read before any next call; it leaves the first record line in the buffer.
    readHeader();
}

EvidenceReader::~EvidenceReader() = default;

void EvidenceReader::refuse(const char* why) const
{
    throw InputError(format_error("Evidence file %s, line %d: %s", path_.c_str(), lines_holder_->lineNo, why));
}

namespace {

// The value of key in a "##contig=<...>" line, or "".
std::string headerValue(const std::string& line, const char* key)
{
    const std::string k = std::string(key) + "=";
    size_t at = line.find('<');
    while (at != std::string::npos) {
        ++at;
        if (line.compare(at, k.size(), k) == 0) {
            const size_t b = at + k.size();
            const size_t e = line.find_first_of(",>", b);
            return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        }
        at = line.find(',', at);
    }
    return "";
}

} // namespace

void EvidenceReader::readHeader()
{
    for (;;) {
        const int rc = lines_holder_->next();
        if (rc == 0) return;
        if (rc < 0) {
            // A read error is refused with the handle's message when it has one; refuse throws, so
            // the second call is never reached in that case.
            if (rc == -1) refuse(in_->strerror() != nullptr ? in_->strerror() : "read error");
            refuse(rc == -2 ? "the line is cut short (the file ends inside it)" : "the line is too long for a record");
        }
        char* line = &lines_holder_->buf[0];
        // A strlen shorter than len means the line holds a NUL byte.
        if (std::strlen(line) != lines_holder_->len) refuse("the line holds binary data");
        if (line[0] != '#') {
            // The first non-header line stays in the buffer for next to check.
            pending_ = true;
            return;
        }
        if (std::strncmp(line, "##contig=<", 10) == 0) {
            const std::string l(line);
            const std::string id = headerValue(l, "ID"), len = headerValue(l, "length");
            int64_t n = INT64_MAX;
            // ID is required. A missing length leaves INT64_MAX, so positions on that contig are
            // bounded only by the parse.
            if (id.empty() || (!len.empty() && !wholeDecimal(len.c_str(), 0, INT64_MAX, n)))
                refuse("malformed contig line");
            if (contigs_.count(id) != 0) refuse("a contig declared twice");
            // The value pairs the contig's place in header order, used by the sort check, with its
            // length.
            contigs_[id] = {order_.size(), n};
            order_.push_back(id);
        }
    }
}

int64_t EvidenceReader::declaredLength(const std::string& name) const
{
    auto it = contigs_.find(name);
    return it == contigs_.end() ? -1 : it->second.second;
}

bool EvidenceReader::next()
{
    if (!pending_) {
        const int rc = lines_holder_->next();
        if (rc == 0) {
            // The line reader can report the end after the handle has failed, so the handle's
            // error state is checked here.
            if (in_->error() != 0) refuse(in_->strerror() != nullptr ? in_->strerror() : "read error");
            return false;
        }
        if (rc == -1) refuse(in_->strerror() != nullptr ? in_->strerror() : "read error");
        if (rc == -2) refuse("the line is cut short (the file ends inside it)");
        if (rc == -3) refuse("the line is too long for a record");
    }
    pending_ = false;
    char* line = &lines_holder_->buf[0];
    if (std::strlen(line) != lines_holder_->len) refuse("the line holds binary data");
    if (line[0] == '#') refuse("a header line after the records");
    checkRecord(line, lines_holder_->len);
    return true;
}

void EvidenceReader::checkRecord(char* line, size_t size)
{
    const std::string text(line, size);
    // Eight columns exactly.
    size_t tabs = 0;
    for (char c : text) tabs += c == '\t' ? 1 : 0;
    // Seven tabs mean eight columns; an empty column still counts.
    if (tabs != 7) refuse("a record has 8 tab-separated columns");
    const size_t t0 = text.find('\t'), t1 = text.find('\t', t0 + 1);
    const std::string contig = text.substr(0, t0), posText = text.substr(t0 + 1, t1 - t0 - 1);
    auto declared = contigs_.find(contig);
    if (declared == contigs_.end()) refuse("the record's contig is not declared in the header");
    // Each contig is looked up in the run's list once.
    if (run_ != nullptr && contig != checkedContig_) {
        if (!runHas(contig)) refuse("the record's contig is not one of the run's");
        checkedContig_ = contig;
    }
    int64_t pos = 0;
    // The position must lie in 1 .. the declared length; for example, 0 or 1001 on a contig of
    // length 1000 is refused.
    if (!wholeDecimal(posText.c_str(), 1, declared->second.second, pos))
        refuse("the position is not a number from 1 to the contig's length");
    checkInfoKeys(text.substr(text.rfind('\t') + 1));
    if (mate_form_) {
        MateRecord m;
        // Every read-side field must be present. AR must be 0 to 2, TN and OR 0 or 1, the mapping
        // quality 0 to 255, both positions non-negative, and the name non-empty.
        if (!parseMateRecord(text, m) || !m.hasAR || !m.hasTN || !m.hasReadContig || !m.hasReadPos || !m.hasReadMapq ||
            !m.hasReadEnd || m.AR < 0 || m.AR > 2 || m.TN < 0 || m.TN > 1 || m.OR < 0 || m.OR > 1 || m.readPos < 0 ||
            m.readEnd < 0 || m.readMapq < 0 || m.readMapq > 255 || m.name.empty())
            refuse("malformed read-pair record");
        // The read's own place: a contig of the header (and of the run) and
        // a start within it.
        auto readContig = contigs_.find(m.readContig);
        if (readContig == contigs_.end()) refuse("the read's contig (aprrname) is not declared in the header");
        if (run_ != nullptr && !runHas(m.readContig)) refuse("the read's contig (aprrname) is not one of the run's");
        // A read start equal to the contig length already counts as past the end.
        if (m.readPos >= readContig->second.second)
            refuse("the read's position (aprpos) lies past the end of its contig");
        mate_ = std::move(m);
    } else {
        std::string c;
        SoftClipEvidence e;
        // Each sequence part is limited to 65535 bases, the most that a record's 16-bit lengths
        // can hold.
        if (!parseSoftClipEvidence(text, c, e) || e.anchor.empty() || e.clip.empty() || e.anchor.size() > 0xffff ||
            e.clip.size() > 0xffff)
            refuse("malformed soft-clip record");
        if (e.readCount == 0) refuse("rct is 0: a breakpoint has at least one supporting read");
        for (const std::string* s : {&e.anchor, &e.clip})
            for (char b : *s)
                if (!isBase(b)) refuse("a sequence holds a character that is no base");
        // "end" is the position after the breakpoint base.
        const size_t endAt = text.find(std::string(kSvKeyEnd) + "=");
        // The value after the end key runs to the next ';' or to the line's end and must equal pos
        // + 1; a breakpoint at 500 needs 501.
        int64_t end = 0;
        if (endAt == std::string::npos ||
            !wholeDecimal(text.substr(endAt + 4, text.find(';', endAt) - endAt - 4).c_str(), 0, INT64_MAX, end) ||
            end != pos + 1)
            refuse("malformed soft-clip record");
        clip_ = std::move(e);
    }
    // Sorted: contigs in header order, positions ascending, each record once.
    const size_t order = declared->second.first;
    // Going back to an earlier contig, or to a smaller position on the same contig, is refused.
    if (any_ && (order < contigOrder_ || (order == contigOrder_ && pos < pos_))) refuse("the records are out of order");
    // atPos_ holds only the full texts of the records at the current position, so a repeat is
    // caught among records that share a position, such as two identical lines at 100 on one
    // contig.
    if (!any_ || order != contigOrder_ || pos != pos_) atPos_.clear();
    if (!atPos_.insert(text).second) refuse("the record repeats an earlier one");
    any_ = true;
    contigOrder_ = order;
    pos_ = pos;
    contig_ = contig;
}

bool EvidenceReader::runHas(const std::string& contig) const
{
    for (const Contig& c : *run_)
        if (c.name != nullptr && contig == c.name) return true;
    return false;
}

void EvidenceReader::checkInfoKeys(const std::string& info) const
{
    // The keys the evidence pass writes, each once.
    static const std::set<std::string> clipKeys = {kSvKeyEnd, kSvKeyReadCount, kSvKeyType, kSvKeyRef,
                                                   kSvKeyAlt, kSvKeyMapqSum,   kSvKeyDepth};
    static const std::set<std::string> mateKeys = {"AR",          "TN",           "OR",         kSvKeyReadContig,
                                                   kSvKeyReadPos, kSvKeyReadMapq, kSvKeyReadEnd};
    const std::set<std::string>& known = mate_form_ ? mateKeys : clipKeys;
    std::set<std::string> seen;
    // The bound at <= size means an empty INFO, or one ending in ';', yields an empty item; that
    // item lacks '=' and is refused.
    for (size_t at = 0; at <= info.size();) {
        size_t semi = info.find(';', at);
        if (semi == std::string::npos) semi = info.size();
        const std::string item = info.substr(at, semi - at);
        at = semi + 1;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        if (eq == std::string::npos || known.count(key) == 0)
            refuse(("the INFO item \"" + item.substr(0, 40) + "\" is not one of the evidence keys").c_str());
        if (!seen.insert(key).second) refuse(("the INFO key " + key + " repeats").c_str());
    }
}

void checkEvidenceFile(const std::string& path, bool mate)
{
    // No run contigs are passed, so only the header's contigs bind the records; the first problem
    // throws.
    EvidenceReader r(path, mate);
    while (r.next()) {}
}
