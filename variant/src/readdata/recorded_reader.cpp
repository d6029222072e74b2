// Readers of recorded cases with expected results.
#include "readdata/recorded_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "base/text_util.h"

namespace {

// Processor ticks summed by every ClockScope on any thread. It is atomic so that readers running
// at once can add to it without a lock.
std::atomic<int64_t> gClockTicks{0};

// Adds the processor time between construction and destruction to gClockTicks, so a reader that
// returns early is still counted.
struct ClockScope {
    clock_t start = std::clock();
    ~ClockScope() { gClockTicks += static_cast<int64_t>(std::clock() - start); }
};

// A field missing from a short record counts as false, as empty text or (through strtol) as 0, so
// short records parse with defaults.
bool isTrue(const std::vector<std::string>& f, size_t i) { return i < f.size() && f[i] == "true"; }
const std::string& field(const std::vector<std::string>& f, size_t i)
{
    // Static so that the reference returned for an index out of range stays valid after the call.
    static const std::string empty;
    return i < f.size() ? f[i] : empty;
}
int intField(const std::vector<std::string>& f, size_t i)
{
    return static_cast<int>(std::strtol(field(f, i).c_str(), nullptr, 10));
}

// Parses a cigar list; false (after the message) on an unknown operator.
bool parseCigar(const std::string& text, const std::string& line, RecordedCigar& c)
{
    // Items alternate length and operator: "10,M,2,S" gives the pairs (10,M) and (2,S). A trailing
    // lone length is ignored because of the k + 1 bound.
    std::vector<std::string> items = splitFields(text, ',');
    c = RecordedCigar();
    for (size_t k = 0; k + 1 < items.size(); k += 2) {
        const std::string& lenText = items[k];
        const std::string& op = items[k + 1];
        char o = op.empty() ? '\0' : op[0];
        int code;
        switch (o) {
        case '=':
        case 'M':
        case 'X':
            code = 1;
            break;
        case 'I':
            code = 2;
            break;
        case 'D':
            code = 4;
            break;
        case 'S':
            code = 16;
            break;
        case 'H':
            // A hard clip is only flagged, never stored. The first pair sets hardStart and the
            // last pair (k + 2 reaching the item count) sets hardEnd; an 'H' in the middle is
            // dropped. "5,H,10,M" gives hardStart and a count of 1.
            if (k == 0) c.hardStart = true;
            if (k + 2 >= items.size()) c.hardEnd = true;
            continue;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator %s,%s,%s\n", lenText.c_str(), op.c_str(),
                         line.c_str());
            return false;
        }
        c.codes.push_back(code);
        c.lengths.push_back(static_cast<int>(std::strtol(lenText.c_str(), nullptr, 10)));
        c.count++;
    }
    return true;
}

// Adds 33 to each byte to make Phred+33 text; v must hold at least n bytes.
std::string plus33(const uint8_t* v, int n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[i] = static_cast<char>(v[i] + 33);
    return s;
}

} // namespace

std::vector<std::string> splitFields(const std::string& text, char delimiter)
{
    // The pieces a getline loop with the delimiter reads: a delimiter at the
    // end closes its piece and opens none ("a,," gives "a" and "").
    std::vector<std::string> out;
    size_t start = 0;
    // An empty text gives no pieces, while an empty piece between two delimiters is kept: "a,,b"
    // gives "a", "", "b".
    while (start < text.size()) {
        const size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool readSpanningField(std::string& out, std::istream& in, std::string& line, int length, int& position)
{
    out.clear();
    while (static_cast<int>(out.size()) < length) {
        // When the line runs out before length characters, the next line is read and the break
        // counts as one '\n' of the field. A field of 5 holding "ab" and then "cd" on the next
        // line reads "ab\ncd".
        if (position >= static_cast<int>(line.size())) {
            if (!std::getline(in, line)) return false;
            out += '\n';
            position = 0;
            continue;
        }
        size_t take = std::min(static_cast<size_t>(length) - out.size(), line.size() - static_cast<size_t>(position));
        out.append(line, static_cast<size_t>(position), take);
        position += static_cast<int>(take);
    }
    // Steps over one separating tab so that position starts the next field.
    if (position < static_cast<int>(line.size()) && line[position] == '\t') ++position;
    return true;
}

std::unique_ptr<uint8_t[]> parseIntList(const std::string& text, int n)
{
    // Zero-filled, with at least one byte so that .get() is never null when n is 0; missing items
    // stay 0.
    std::unique_ptr<uint8_t[]> v(new uint8_t[n > 0 ? n : 1]());
    std::vector<std::string> items = splitFields(text, ',');
    for (int i = 0; i < n && static_cast<size_t>(i) < items.size(); ++i)
        v[i] = static_cast<uint8_t>(std::strtol(items[i].c_str(), nullptr, 10));
    return v;
}

void parseDoubleList(std::vector<double>& out, const std::string& text, int n)
{
    out.assign(static_cast<size_t>(n > 0 ? n : 0), 0.0);
    std::vector<std::string> items = splitFields(text, ',');
    for (int i = 0; i < n && static_cast<size_t>(i) < items.size(); ++i)
        out[i] = std::strtod(items[i].c_str(), nullptr);
}

// Skips k tab-separated fields of the line from position.
static void skipFields(const std::string& line, int& position, int k)
{
    while (k-- > 0) {
        size_t t = line.find('\t', static_cast<size_t>(position));
        // With no tab left, position goes to the end of the line, and further skips stay there.
        position = t == std::string::npos ? static_cast<int>(line.size()) : static_cast<int>(t) + 1;
    }
}

bool readRecordedRead(std::istream& in, int count, int limit, RecordedRead& out)
{
    ClockScope clock;
    std::string line;
    // A caller that has read limit records gets false without another line being consumed.
    if (count >= limit || !std::getline(in, line)) return false;
    std::vector<std::string> f = splitFields(line, '\t');
    out = RecordedRead();
    out.bases = field(f, 0);
    out.name = field(f, 1);
    const int n = static_cast<int>(out.bases.size());
    int pos = 0;
    // The fixed-length fields are read from the raw line after bases and name, because they may
    // contain tabs or run on into the following lines.
    skipFields(line, pos, 2);
    std::string q1, q2;
    if (!readSpanningField(out.field0, in, line, n, pos) || !readSpanningField(q1, in, line, n, pos) ||
        !readSpanningField(q2, in, line, n, pos))
        return false;
    out.quals1 = plus33(reinterpret_cast<const uint8_t*>(q1.data()), n);
    out.quals2 = plus33(reinterpret_cast<const uint8_t*>(q2.data()), n);
    // After the spanning fields, line may be a later line of the stream; the flags and text2 come
    // from what follows pos on that line.
    std::vector<std::string> rest = splitFields(line.substr(static_cast<size_t>(pos)), '\t');
    out.flag0 = isTrue(rest, 0);
    out.flag3 = isTrue(rest, 3);
    out.flag4 = isTrue(rest, 4);
    out.text2 = field(rest, 2);
    // Counts leading Ns, then trailing Ns among the bases left. "NNACGN" gives lead 2, trail 1 and
    // trimmedLength 3. An all-N read gives lead == n, which is stored as 0 and 0.
    int lead = 0;
    while (lead < n && out.bases[lead] == 'N') ++lead;
    int trail = 0;
    while (trail < n - lead && out.bases[n - 1 - trail] == 'N') ++trail;
    out.leadingN = lead == n ? 0 : lead;
    out.trimmedLength = lead == n ? 0 : n - lead - trail;
    // Moves pos over the five fields already taken through rest, to the three spanning tail
    // fields.
    skipFields(line, pos, 5);
    for (auto& t : out.tail)
        if (!readSpanningField(t, in, line, n, pos)) return false;
    return true;
}

bool readRecordedAlignment(std::istream& in, int count, int limit, int extra, RecordedAlignment& out,
                           std::vector<std::vector<int>>& lists, std::vector<double> values[3])
{
    ClockScope clock;
    std::string line;
    if (count >= limit || !std::getline(in, line)) return false;
    std::vector<std::string> f = splitFields(line, '\t');
    out = RecordedAlignment();
    out.name = field(f, 0);
    out.bases = field(f, 5);
    const int n = static_cast<int>(out.bases.size());
    out.value6 = intField(f, 6);
    out.value7 = intField(f, 7);
    out.baseQuals = plus33(parseIntList(field(f, 9), n).get(), n);
    out.indelQualsGiven = isTrue(f, 10);
    size_t C;
    // C is the index of the cigar field. It is 13 when insertion and deletion qualities are given
    // and 11 when they are not, and every later field is read relative to it.
    if (out.indelQualsGiven) {
        out.insQuals = plus33(parseIntList(field(f, 11), n).get(), n);
        out.delQuals = plus33(parseIntList(field(f, 12), n).get(), n);
        C = 13;
    } else {
        out.insQuals.assign(static_cast<size_t>(n), static_cast<char>(45 + 33));
        out.delQuals = out.insQuals;
        C = 11;
    }
    if (!parseCigar(field(f, C), line, out.cigar)) {
        std::fflush(stderr);
        std::exit(0);
    }
    out.check1 = intField(f, C + 1);
    out.check2 = intField(f, C + 2);
    out.endValue = intField(f, C + 3);
    out.text4 = field(f, C + 4);
    out.length4 = static_cast<int>(out.text4.size());
    out.text5 = field(f, C + 5);
    out.length5 = static_cast<int>(out.text5.size());
    out.text6 = field(f, C + 6);
    out.flag8 = isTrue(f, C + 8);
    out.text9 = field(f, C + 9);
    out.flag10 = isTrue(f, C + 10);
    out.flag11 = isTrue(f, C + 11);
    // The three lists are read in full. Their total decides where the block starts and whether a
    // skip flag is present.
    lists.assign(3, {});
    int64_t sum = 0;
    for (int k = 0; k < 3; ++k) {
        for (const std::string& v : splitFields(field(f, C + 12 + k), ',')) {
            lists[k].push_back(static_cast<int>(std::strtol(v.c_str(), nullptr, 10)));
            sum += lists[k].back();
        }
    }
    if (!parseCigar(field(f, C + 15), line, out.cigar2)) {
        std::fflush(stderr);
        std::exit(0);
    }
    // A check field that differs from value6 or value7 is printed to stdout as four tab-separated
    // numbers, and reading goes on.
    if (out.check1 != out.value6 || out.check2 != out.value7)
        std::printf("%d\t%d\t%d\t%d\n", out.check1, out.value6, out.check2, out.value7);
    // Worked case: extra 10 and value7 100 give reach 110. A final 5I in cigar2 that is not
    // followed by a hard clip makes it 115, which is more than endValue 112, so computedFlag is
    // set. The 64-bit sum cannot overflow.
    int64_t reach = int64_t(extra) + out.value7;
    const RecordedCigar& c2 = out.cigar2;
    if (c2.count > 0 && c2.codes.back() == 2 && !c2.hardEnd) reach += c2.lengths.back();
    out.computedFlag = reach > out.endValue;
    size_t B = C + 16;
    bool skip = false;
    // Only a record with a nonzero list total carries skipFlag, and its block starts six fields
    // later (C + 22 instead of C + 16).
    if (sum != 0) {
        out.skipFlag = isTrue(f, C + 16);
        B = C + 22;
        skip = out.skipFlag || out.computedFlag;
    }
    const int L = out.length5;
    // The four byte lists and the three double lists hold length5 values each. When the record is
    // skipped they are not read, so block stays null and values keep their old contents.
    if (!skip) {
        for (int k = 0; k < 4; ++k) out.block[k] = parseIntList(field(f, B + k), L);
        for (int k = 0; k < 3; ++k) parseDoubleList(values[k], field(f, B + 4 + k), L);
        out.blockRead = true;
    }
    return true;
}

void compareExpectedResults(bool computedFlag, bool expectedFlag, bool compare, int n,
                            std::shared_ptr<double[]> computed[3], const std::vector<double>& expected,
                            ExpectedResultTotals& totals)
{
    ClockScope clock;
    // A flag mismatch is counted whichever way round it goes.
    if (computedFlag != expectedFlag) totals.mismatches++;
    if (computedFlag) {
        totals.computed++;
        // expected holds the three result lists one after another with n values each, so k * n + i
        // is value i of list k. When expected is shorter than that, or n is 0, no sums are added.
        if (compare && n > 0 && expected.size() >= size_t(3) * static_cast<size_t>(n)) {
            for (int k = 0; k < 3; ++k) {
                if (!computed[k]) continue;
                for (int i = 0; i < n; ++i)
                    totals.sums[k] += std::fabs(computed[k][i] - expected[static_cast<size_t>(k) * n + i]);
            }
        }
    }
    // The buffers are released on every path, including when nothing was compared.
    for (int k = 0; k < 3; ++k) computed[k].reset();
}

// std::clock measures processor time of the whole process, so with several threads this can exceed
// the elapsed time.
double recordedReaderSeconds() { return static_cast<double>(gClockTicks.load()) / CLOCKS_PER_SEC; }
