/*
 * Loads a text recalibration table and turns it into byte lookup tables that rewrite read
 * qualities. loadTable reads a header line and up to five sections in fixed order (arguments,
 * quantization map, read group, quality and covariate rows) into maps keyed by read group, event
 * and quality, tracking per event the lowest and highest quality key seen. Unless loaded raw, the
 * read groups are numbered and buildCorrectionTables folds the maps into one flat table per read
 * group and event, indexed by quality, context and cycle slot, then frees the maps. correctRead
 * only reads those tables and needs the platform that mapReadGroup records.
 */
#include "algo/qcal/read_qual_cal.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <type_traits>

#include "base/coop.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/nucleotide.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/io/io_handle.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Why the row being parsed was refused; the loader puts it into its one
// message.
thread_local std::string refusal;

void refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char* fmt, ...)
{
    // Messages longer than 1023 bytes are cut by vsnprintf. refusal is thread_local, so tables
    // loading on different threads keep separate messages.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    refusal = text;
}

// Indexed by section position: section t must carry this name and kTableColumns[t] columns.
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
const int kTableColumns[5] = {2, 3, 6, 6, 8};
// readTableLine reads at most 4095 bytes and takes a full read as too long, so a line holds at
// most 4093 characters plus its newline, the limit its error message gives.
constexpr size_t kLineBuffer = 4096;

// A cycle text, checked while loading; 0 for text that is not a number.
long long cycleNumber(const char* s)
{
    int64_t v = 0;
    return parseLong(s, v) == 0 ? v : 0;
}

bool parseBool(const std::string& v, bool& out)
{
    // Only lower-case true and false are accepted here, unlike the filter's option parser.
    if (v == "true") {
        out = true;
        return true;
    }
    if (v == "false") {
        out = false;
        return true;
    }
    return false;
}

void tokenCountError(int required, const std::string& row)
{
    refuse("there should be %d tokens in this line: %s", required, row.c_str());
}

// A whole decimal integer in [lo, hi] (nothing before or after it).
bool wholeInt(const char* s, long long lo, long long hi, long long& out)
{
    // Leading space is refused because strtoll would skip it, and *end must be the terminator, so
    // "12x" and "12 " fail too. errno is cleared so that ERANGE reflects this call.
    if (s == nullptr || *s == '\0' || std::isspace(static_cast<unsigned char>(*s))) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A finite decimal real in [lo, hi] (nothing before or after it).
bool finiteReal(const char* s, double lo, double hi, double& out)
{
    if (s == nullptr || *s == '\0' || std::isspace(static_cast<unsigned char>(*s))) return false;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // isfinite refuses "inf", "nan" and values too large for double, which strtod returns as
    // HUGE_VAL.
    if (end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

void badNumber(const char* column, const char* text, const std::string& row)
{
    refuse("invalid %s %s in this line: %s", column, text, row.c_str());
}

} // namespace

// ---------------------------------------------------------------------------
// Rows and lines

char* readTableLine(IOHandle* h, char* buf)
{
    // Zero or a negative count is end of input. A count of kLineBuffer-1 is taken as too long even
    // when the line ends exactly there.
    const ssize_t n = h->read_until(buf, kLineBuffer - 1, '\n');
    if (n <= 0) return nullptr;
    if (size_t(n) == kLineBuffer - 1) throw RuntimeError(format_error("Recal table line is too long"));
    size_t len = size_t(n);
    // Only the trailing '\n' is stripped; a '\r' stays in the last field.
    if (buf[len - 1] == '\n') --len;
    buf[len] = '\0';
    return buf;
}

int parseEventType(const char* text)
{
    if (std::strcmp(text, "M") == 0) return 0;
    if (std::strcmp(text, "I") == 0) return 1;
    if (std::strcmp(text, "D") == 0) return 2;
    refuse("invalid operation %s", text);
    // 3 is the failure value the callers test for; the refusal already gives the reason.
    return 3;
}

bool parseDataUnit(const char* reported, const char* observations, const char* errors, const std::string& row,
                   QCalDataUnit& u)
{
    u = QCalDataUnit{};
    u.empiricalQuality = -1.0;
    // A reported quality lies within the qualities of the table's cells.
    if (!finiteReal(reported, 0.0, double(kQualityCap), u.reportedQuality)) {
        badNumber("reported quality", reported, row);
        return false;
    }
    long long obs = 0;
    if (!wholeInt(observations, 0, LLONG_MAX, obs)) {
        badNumber("observation count", observations, row);
        return false;
    }
    u.observations = uint64_t(obs);
    // Every observed base adds at most one error; the count is kept in units
    // of 2^-24 within 64 bits.
    double e = 0.0;
    if (!finiteReal(errors, 0.0, double(obs) + 0.01, e) || e * 16777216.0 >= 1.8e19) {
        badNumber("error count", errors, row);
        return false;
    }
    // For example 2.5 errors become 41943040; the 1.8e19 bound keeps the product below 2^64, so
    // this conversion stays in range.
    u.errors = uint64_t(std::nearbyint(e * 16777216.0));
    return true;
}

bool parseArgumentsRow(QCalArguments& args, const std::string& row)
{
    std::vector<std::string> f;
    splitCString(row, "\t", f);
    if (f.size() != 2) {
        tokenCountError(2, row);
        return false;
    }
    const std::string& k = f[0];
    const std::string& v = f[1];
    // "null" leaves the field at its default.
    if (v == "null") return true;
    const char* c = v.c_str();
    // Integer arguments: a whole number in the argument's range.
    auto integer = [&](long long lo, long long hi, auto& field) {
        long long x = 0;
        if (!wholeInt(c, lo, hi, x)) {
            refuse("invalid value %s of argument %s", c, k.c_str());
            return false;
        }
        field = static_cast<std::remove_reference_t<decltype(field)>>(x);
        return true;
    };
    if (k == "binary_tag_name")
        args.binary_tag_name = v;
    else if (k == "default_platform")
        args.default_platform = v;
    else if (k == "force_platform")
        args.force_platform = v;
    else if (k == "covariate") {
        std::vector<std::string> covs;
        splitCString(v, ",", covs);
        // Covariate names accumulate across rows, split at commas.
        args.covariate.insert(args.covariate.end(), covs.begin(), covs.end());
    } else if (k == "deletions_default_quality")
        return integer(-1, kQualityCap, args.deletions_default_quality);
    else if (k == "insertions_default_quality")
        return integer(-1, kQualityCap, args.insertions_default_quality);
    else if (k == "low_quality_tail")
        return integer(-1, kQualityCap, args.low_quality_tail);
    else if (k == "mismatches_default_quality")
        return integer(-1, kQualityCap, args.mismatches_default_quality);
    else if (k == "indels_context_size")
        return integer(INT32_MIN, INT32_MAX, args.indels_context_size);
    else if (k == "maximum_cycle_value")
        return integer(INT32_MIN, INT32_MAX, args.maximum_cycle_value);
    else if (k == "mismatches_context_size")
        return integer(INT32_MIN, INT32_MAX, args.mismatches_context_size);
    else if (k == "quantizing_levels")
        return integer(1, kQualityCap + 1, args.quantizing_levels);
    else if (k == "no_standard_covs")
        return parseBool(v, args.no_standard_covs);
    else if (k == "run_without_dbsnp")
        return parseBool(v, args.run_without_dbsnp);
    // Keys not listed are accepted and ignored.
    return true;
}

void QuantizationMap::reset(int n)
{
    // A negative row count gives an empty map.
    size = std::max(n, 0);
    map.assign(size_t(size), 0);
    counts.assign(size_t(size), 0);
}

bool QuantizationMap::parseRow(const std::string& row)
{
    std::vector<std::string> f;
    splitCString(row, "\t", f);
    if (f.size() != 3) {
        tokenCountError(3, row);
        return false;
    }
    long long q = 0, n = 0, mapped = 0;
    if (!wholeInt(f[0].c_str(), LLONG_MIN, LLONG_MAX, q)) {
        badNumber("quality", f[0].c_str(), row);
        return false;
    }
    // A level outside the map is reported but the row still counts as read, so loading goes on.
    if (q < 0 || q >= size) {
        std::fprintf(stderr, "Error: the quantization level %lld exceeds the maximum %d in this line: %s\n", q, size,
                     row.c_str());
        return true;
    }
    if (!wholeInt(f[1].c_str(), 0, LLONG_MAX, n)) {
        badNumber("count", f[1].c_str(), row);
        return false;
    }
    if (!wholeInt(f[2].c_str(), 0, kQualityCap, mapped)) {
        badNumber("quantized quality", f[2].c_str(), row);
        return false;
    }
    map[size_t(q)] = uint8_t(mapped);
    counts[size_t(q)] = uint64_t(n);
    return true;
}

void QuantizationMap::applyLevels(const std::vector<int>& levelsIn, bool roundingDown)
{
    // No levels leaves the map as it is. One level maps every quality above 5 to it; qualities
    // 0..5 keep their value in both cases.
    if (levelsIn.empty()) return;
    if (levelsIn.size() == 1) {
        for (uint8_t& m : map)
            if (m > 5) m = uint8_t(levelsIn[0]);
        return;
    }
    std::vector<int> levels = levelsIn;
    std::sort(levels.begin(), levels.end());
    uint8_t T[254];
    for (int i = 0; i < 254; ++i) T[i] = uint8_t(i);
    int P = 6;
    // Qualities are compared by their probability of being correct, 1 - 10^(-q/10); the walk
    // starts at 6, with pP for Q6.
    double pP = 1.0 - std::pow(10.0, -0.6);
    for (int L : levels) {
        const double pL = 1.0 - std::pow(10.0, -L / 10.0);
        // With levels {10, 20} and rounding to nearest, 6 and 7 stay 6, 8 and 9 go to 10, 10..12
        // go to 10 and 13..19 go to 20, since p = 0.9499 for 13 lies nearer 0.99 than 0.9. With
        // roundingDown every quality in [P, L) goes to P.
        if (P < L) {
            for (int i = P; i < L && i < 254; ++i) {
                if (roundingDown) {
                    T[i] = uint8_t(P);
                } else {
                    const double pi = 1.0 - std::pow(10.0, -i / 10.0);
                    T[i] = uint8_t(pi - pP > pL - pi ? L : P);
                }
            }
        }
        P = L;
        pP = pL;
    }
    // At and above the top level every quality maps to it.
    for (int i = P; i < 254; ++i) T[i] = uint8_t(P);
    // Map entries above 253 are looked up as 253.
    for (uint8_t& m : map) m = T[std::min<int>(m, 253)];
}

uint8_t quantizeQuality(const QuantizationMap& map, int maxQuality, double x)
{
    const double r = std::round(x);
    // Rounded to the nearest integer; a value outside int32 becomes INT32_MIN and then 1. The
    // result is capped at maxQuality and clamped to [1, map.size - 1], so 27.6 reads map[28]; the
    // map must not be empty.
    int32_t q = r >= double(INT32_MIN) && r <= double(INT32_MAX) ? int32_t(r) : INT32_MIN;
    q = std::min<int32_t>(q, uint8_t(maxQuality));
    if (q < 1) q = 1;
    if (q >= map.size) q = map.size - 1;
    return map.map[size_t(q)];
}

// ---------------------------------------------------------------------------
// ReadQualCal

ReadQualCal::ReadQualCal(const std::string& tablePath, int rawMode) : tablePath(tablePath), rawMode(rawMode != 0) {}

ReadQualCal::~ReadQualCal() = default;

void ReadQualCal::setStaticQuantization(const std::vector<int>& levels)
{
    // Stored only; buildCorrectionTables applies the levels. An empty list is warned about and
    // then changes nothing, as applyLevels returns early.
    staticLevels.assign(levels.begin(), levels.end());
    hasStaticLevels = true;
    if (levels.empty()) std::fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

bool ReadQualCal::init(int delayed)
{
    static Timer* timer = Timer::get("ReadQualCal::init");
    Timer::Stage stage(timer);
    // A nonzero delayed defers building to delayed_init, which has the pool.
    buildPending = delayed != 0;
    if (!loadTable(tablePath, ":", rawMode))
        throw InputError(
            format_error("QualCal failed to load table file %s: %s", tablePath.c_str(), loadError.c_str()));
    return true;
}

void ReadQualCal::delayed_init(thread_coop* p)
{
    static Timer* timer = Timer::get("ReadQualCal::delayed_init");
    Timer::Stage stage(timer);
    pool = p;
    // Raw tables are never built, and a built table is not built again.
    if (!rawMode && buildPending) {
        buildCorrectionTables();
        buildPending = false;
    }
}

int ReadQualCal::mapReadGroup(const char* readGroup, const char* platform)
{
    if (readGroup == nullptr) return -1;
    // The index is the read group's number from loading; correctionTables keeps three slots per
    // number.
    auto it = readGroupIndexOf.find(readGroup);
    const int index = it == readGroupIndexOf.end() ? -1 : it->second;
    if (platform == nullptr) return index;
    // platformOfReadGroup is sized lazily to the read group count, with -1 meaning no platform
    // recorded.
    if (platformOfReadGroup.size() != readGroupIndexOf.size()) platformOfReadGroup.assign(readGroupIndexOf.size(), -1);
    const int p = platformIndexOf(platform);
    // An unknown platform or read group gives -1 and records nothing.
    if (p < 0 || index < 0) return -1;
    platformOfReadGroup[size_t(index)] = p;
    return index;
}

std::vector<uint8_t>& ReadQualCal::rangeOf(const std::string& readGroup)
{
    // Per event e, [2e] is the lowest and [2e+1] the highest quality key seen; 255 over 0 means
    // none, which the build treats as an empty range.
    auto it = qualityRange.find(readGroup);
    if (it == qualityRange.end())
        it = qualityRange.emplace(readGroup, std::vector<uint8_t>{255, 0, 255, 0, 255, 0}).first;
    return it->second;
}

// ---------------------------------------------------------------------------
// Loading

bool ReadQualCal::loadTable(const std::string& path, const std::string& separator, bool raw)
{
    // errno is cleared so that a failed open reports its own cause.
    errno = 0;
    loadError.clear();
    refusal.clear();
    std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "r"));
    if (!h) {
        loadError = std::string("Failed to open file ") + path + ": " + std::strerror(errno);
        return false;
    }
    size_t lineNo = 0;
    // Every refusal is one message naming the line it stopped at.
    auto where = [&]() {
        // Every failure message ends with the number of the last line read.
        loadError = (refusal.empty() ? std::string("a row it cannot read") : refusal) + " (line " +
                    std::to_string(lineNo) + ")";
    };
    auto fail = [&](const std::string& msg) {
        refusal = msg;
        where();
        h->close();
        return false;
    };
    const std::string readFailed = "failed to read table file " + path;
    const std::string wrongFormat = "wrong format for quality table";
    std::vector<char> buffer(kLineBuffer);
    char* buf = buffer.data();
    auto nextLine = [&]() {
        char* line = nullptr;
        try {
            line = readTableLine(h.get(), buf);
        } catch (const RuntimeError&) {
            // A too-long line becomes an InputError naming the line being read, lineNo + 1,
            // because lineNo counts only lines already returned.
            h->close();
            throw InputError(format_error(
                "Recal table line is too long: line %s of table file %s holds more than %s characters",
                std::to_string(lineNo + 1).c_str(), path.c_str(), std::to_string(kLineBuffer - 3).c_str()));
        }
        if (line != nullptr) ++lineNo;
        return line;
    };
    std::vector<std::string> fields;

    // The header: "#:RAVELITH_QCAL_TABLE.V1:" and the table count; a file
    // of another kind stops here.
    if (nextLine() == nullptr) return fail(readFailed);
    fields.clear();
    splitCString(buf, separator, fields);
    if (fields.size() < 3) return fail(wrongFormat);
    long long tableCount = 0;
    // The first line must be "#", the format name and a section count of 0..1000; only its first
    // 80 bytes are quoted.
    if (fields[0] != "#" || fields[1] != "RAVELITH_QCAL_TABLE.V1" || !wholeInt(fields[2].c_str(), 0, 1000, tableCount))
        return fail(path + " is not a recalibration table: its first line is " + std::string(buf, 0, 80));

    for (long long t = 0; t < tableCount; ++t) {
        if (nextLine() == nullptr) return fail(readFailed);
        fields.clear();
        splitCString(buf, separator, fields);
        if (fields.size() < 4) return fail(wrongFormat);
        if (fields[0] != "#" || fields[1] != "RAVELITH_QCAL_TABLE") return fail(wrongFormat);
        // Counts are whole numbers; the row count of Arguments ends in ';'.
        long long columns = 0, rows = 0;
        std::string rowText = fields[3];
        if (!rowText.empty() && rowText.back() == ';') rowText.pop_back();
        if (!wholeInt(fields[2].c_str(), 0, 1000, columns) || !wholeInt(rowText.c_str(), 0, LLONG_MAX, rows))
            return fail(wrongFormat);

        if (nextLine() == nullptr) return fail(readFailed);
        fields.clear();
        splitCString(buf, separator, fields);
        if (fields.size() < 3) return fail(wrongFormat);
        if (fields[0] != "#" || fields[1] != "RAVELITH_QCAL_TABLE") return fail(wrongFormat);
        const std::string name = fields[2];
        // At most five sections are known; a sixth is refused by name.
        if (t >= 5) return fail("unsupported table " + name);
        if (name != kTableNames[t])
            return fail("expecting " + std::to_string(t) + "-th table " + kTableNames[t] + " but got " + name);

        // The column title line is read and not checked.
        if (nextLine() == nullptr) return fail(readFailed);
        if (columns != kTableColumns[t])
            return fail("there should be " + std::to_string(kTableColumns[t]) + " columns but got " +
                        std::to_string(columns) + " in this table: " + name);
        if (t == 1) {
            // The quantization map holds at most one row per quality 0..kQualityCap.
            if (rows > kQualityCap + 1)
                return fail("the quantization map has " + std::to_string(rows) + " rows, more than " +
                            std::to_string(kQualityCap + 1));
            quantization.reset(int(rows));
        }

        for (long long i = 0; i < rows; ++i) {
            if (nextLine() == nullptr) return fail("table file terminates prematurely: " + path);
            bool ok = false;
            // Cleared per row so that a failure quotes this row's reason, not an older one.
            refusal.clear();
            switch (t) {
            case 0:
                ok = parseArgumentsRow(args(), buf);
                break;
            case 1:
                ok = quantization.parseRow(buf);
                break;
            case 2:
                ok = parseReadGroupRow(buf);
                break;
            case 3:
                ok = parseQualityRow(buf);
                break;
            default:
                ok = parseCovariateRow(buf);
                break;
            }
            if (!ok) {
                where();
                h->close();
                return false;
            }
        }
        if (t == 0) {
            // Sizes that the correction tables are built from.
            const QCalArguments& a = args();
            // Context sizes 0..6 and cycles up to 1000000 bound the sizes of the correction tables
            // and the cycle key table built from them.
            if (a.mismatches_context_size < 0 || a.mismatches_context_size > 6 || a.indels_context_size < 0 ||
                a.indels_context_size > 6)
                return fail("context sizes must be between 0 and 6 in table file " + path);
            if (a.maximum_cycle_value < 1 || a.maximum_cycle_value > 1000000)
                return fail("maximum_cycle_value must be between 1 and 1000000 in table file " + path);
        }
        // The empty line that ends the table (its text is free): a row of
        // tab-separated fields in its place means the head line undercounts
        // the rows.
        if (nextLine() == nullptr) return fail(readFailed);
        if (std::strchr(buf, '\t') != nullptr) return fail("table " + name + " has more rows than its head line gives");
    }

    if (!raw) {
        readGroupIndexOf.clear();
        int32_t next = 0;
        // Read groups are numbered in the iteration order of readGroupTable; that number indexes
        // correctionTables and platformOfReadGroup.
        for (const auto& kv : readGroupTable) readGroupIndexOf[kv.first] = next++;
        if (!buildPending) buildCorrectionTables();
    }
    h->close();
    return true;
}

bool ReadQualCal::parseReadGroupRow(char* row)
{
    // The text is copied first because splitInPlace writes into row.
    const std::string text = row;
    std::vector<char*> f;
    splitInPlace(row, "\t", f);
    if (f.size() != 6) {
        tokenCountError(6, text);
        return false;
    }
    const int event = parseEventType(f[1]);
    if (event == 3) return false;
    double empirical = 0.0;
    // The file's empirical quality is checked but not kept; it is estimated again when building.
    if (!finiteReal(f[2], -1e9, 1e9, empirical)) {
        badNumber("empirical quality", f[2], text);
        return false;
    }
    QCalDataUnit u;
    if (!parseDataUnit(f[3], f[4], f[5], text, u)) return false;
    // Creates the group's range entry even when no quality or covariate row follows, so every
    // group has one.
    rangeOf(f[0]);
    // A repeated group and event replaces the earlier unit.
    readGroupTable[f[0]][event] = u;
    return true;
}

int ReadQualCal::qualityKey(const char* score, int event, const std::string& row)
{
    long long q = 0;
    if (!wholeInt(score, LLONG_MIN, LLONG_MAX, q)) {
        badNumber("quality score", score, row);
        // -2 marks a refused row, -1 a skipped one.
        return -2;
    }
    if (q < 0) {
        refuse("negative quality score %s in this line: %s", score, row.c_str());
        return -2;
    }
    const long long key = q + (event == 0 ? 0 : 33);
    if (key > args().maxQuality || key > 255) {
        std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", score, row.c_str());
        return -1;
    }
    return int(key);
}

int ReadQualCal::qualityRow(char* row, size_t fields, size_t eventField, std::string& text, std::vector<char*>& f,
                            int& event)
{
    text = row;
    splitInPlace(row, "\t", f);
    if (f.size() != fields) {
        tokenCountError(int(fields), text);
        return -2;
    }
    event = parseEventType(f[eventField]);
    if (event == 3) return -2;
    const int key = qualityKey(f[1], event, text);
    if (key < 0) return key;
    std::vector<uint8_t>& range = rangeOf(f[0]);
    // The event's range widens to include this key.
    range[2 * event] = std::min<uint8_t>(range[2 * event], uint8_t(key));
    range[2 * event + 1] = std::max<uint8_t>(range[2 * event + 1], uint8_t(key));
    return key;
}

bool ReadQualCal::parseQualityRow(char* row)
{
    std::string text;
    std::vector<char*> f;
    int event = 0;
    const int key = qualityRow(row, 6, 2, text, f, event);
    // -1 (skipped with a warning) still counts as success; -2 stops the load.
    if (key < 0) return key == -1;
    double empirical = 0.0;
    if (!finiteReal(f[3], -1e9, 1e9, empirical)) {
        badNumber("empirical quality", f[3], text);
        return false;
    }
    QCalDataUnit u;
    if (!parseDataUnit(f[1], f[4], f[5], text, u)) return false;
    qualityTable[f[0]][event][uint8_t(key)] = u;
    return true;
}

bool ReadQualCal::parseCovariateRow(char* row)
{
    std::string text;
    std::vector<char*> f;
    int event = 0;
    const int key = qualityRow(row, 8, 4, text, f, event);
    if (key < 0) return key == -1;

    const std::string name = f[3];
    const std::string value = f[2];
    // Only Context rows go to contextTable; Cycle rows, and rows of any other covariate name, go
    // to cycleTable.
    std::unordered_map<std::string, std::map<int, CovariateCells>>* table = &cycleTable;
    if (name == "Cycle") {
        long long cycle = 0;
        if (!wholeInt(f[2], -LLONG_MAX, LLONG_MAX, cycle)) {
            badNumber("cycle", f[2], text);
            return false;
        }
        // Cycles beyond ±maximum_cycle_value are skipped with a warning and do not widen the cycle
        // range.
        if (std::llabs(cycle) > args().maximum_cycle_value) {
            std::fprintf(stderr, "Warning: skip this large cycle %lld in this line: %s\n", cycle, text.c_str());
            return true;
        }
        // One cycle range covers the cycles kept from every group and event and fixes the cycle
        // slots.
        cycleLow = std::min<int32_t>(cycleLow, int32_t(cycle));
        cycleHigh = std::max<int32_t>(cycleHigh, int32_t(cycle));
    } else if (name == "Context") {
        const int k = event == 0 ? args().mismatches_context_size : args().indels_context_size;
        // The context length must equal the configured context size of the event, mismatch or
        // indel.
        if (value.size() != size_t(k)) {
            refuse("length of context %s does not meet the requirement in this line: %s", value.c_str(), text.c_str());
            return false;
        }
        for (char c : value)
            if (!isRegularBase(c)) {
                refuse("invalid base in context %s in this line: %s", value.c_str(), text.c_str());
                return false;
            }
        table = &contextTable;
    }
    double empirical = 0.0;
    if (!finiteReal(f[5], -1e9, 1e9, empirical)) {
        badNumber("empirical quality", f[5], text);
        return false;
    }
    QCalDataUnit u;
    if (!parseDataUnit(f[1], f[6], f[7], text, u)) return false;
    (*table)[f[0]][event][uint8_t(key)][value] = u;
    return true;
}

// ---------------------------------------------------------------------------
// Build

void ReadQualCal::buildCycleSlots()
{
    // Cycles in [cycleLow, cycleHigh] get slot v - cycleLow; any other cycle gets the null slot
    // just after them. With cycles -3..5 and W = 100 the null slot is 9, and block 0 entry j=0
    // (cycle 1) gets slot 4.
    const int32_t W = args().maximum_cycle_value;
    const int32_t nullSlot = hasCycles() ? cycleHigh - cycleLow + 1 : 0;
    // computeCycleKeys takes the null slot as maxCycle - minCycle + 1.
    keys.minCycle = hasCycles() ? cycleLow : 0;
    keys.maxCycle = hasCycles() ? cycleHigh : -1;
    auto slotOf = [&](int32_t v) { return hasCycles() && v >= cycleLow && v <= cycleHigh ? v - cycleLow : nullSlot; };
    // Four blocks of W entries, giving by position j the slots of cycles 1..W, W..1, -1..-W and
    // -W..-1.
    keys.cycleKeyTable.assign(size_t(4) * size_t(W), 0);
    for (int32_t j = 0; j < W; ++j) {
        keys.cycleKeyTable[size_t(j)] = slotOf(j + 1);
        keys.cycleKeyTable[size_t(W) + j] = slotOf(W - j);
        keys.cycleKeyTable[size_t(2) * W + j] = slotOf(-(j + 1));
        keys.cycleKeyTable[size_t(3) * W + j] = slotOf(-(W - j));
    }
}

void ReadQualCal::buildCorrectionTables()
{
    const int maxQ = args().maxQuality;
    // The map starts as identity over 0..maxQuality, replacing any Quantized section that was
    // loaded; only static levels reshape it.
    quantization.reset(maxQ + 1);
    for (int q = 0; q <= maxQ; ++q) quantization.map[size_t(q)] = uint8_t(q);
    if (hasStaticLevels) quantization.applyLevels(staticLevels, roundingDown);

    buildCycleSlots();

    // names[r] is the read group numbered r; its correction tables sit at 3r + event.
    std::vector<const std::string*> names(readGroupIndexOf.size(), nullptr);
    for (const auto& kv : readGroupTable) {
        auto it = readGroupIndexOf.find(kv.first);
        if (it != readGroupIndexOf.end()) names[size_t(it->second)] = &kv.first;
    }
    correctionTables.clear();
    correctionTables.resize(3 * names.size());
    correctionRanges.assign(3 * names.size(), {255, 0});

    auto one = [this](const std::string* name, int r) {
        const std::vector<uint8_t>& range = rangeOf(*name);
        clearEPSVecOne(*name, readGroupTable.at(*name), range.data(), 3 * r);
    };
    // Every range entry exists before the tasks run, which only look it up.
    for (const std::string* n : names)
        if (n != nullptr) rangeOf(*n);
    if (pool == nullptr) {
        for (size_t r = 0; r < names.size(); ++r)
            if (names[r] != nullptr) one(names[r], int(r));
    } else {
        std::vector<std::future<void>> tasks;
        for (size_t r = 0; r < names.size(); ++r)
            if (names[r] != nullptr) tasks.push_back(pool->async([&one, &names, r] { one(names[r], int(r)); }));
        for (auto& f : tasks) {
            pool->run(0);
            f.wait();
        }
        // get rethrows any exception a task threw.
        for (auto& f : tasks) f.get();
    }

    // From here on only correctionTables, correctionRanges and the quantization map hold the data.
    readGroupTable.clear();
    qualityTable.clear();
    contextTable.clear();
    cycleTable.clear();
    qualityRange.clear();
}

void ReadQualCal::clearEPSVecOne(const std::string& readGroup, const std::map<int, QCalDataUnit>& rgCells,
                                 const uint8_t* range, int firstSlot)
{
    static Timer* timer = Timer::get("ReadQualCal::clearEPSVecOne");
    Timer::Stage stage(timer);
    // Byte 0 of each table holds the group-level quality for keys outside [lo, hi]; then each
    // quality q in range has a block of C·Y bytes, one row of Y cycle slots per context. Estimates
    // are layered: group, then quality with the group estimate as prior, then context and cycle as
    // deltas over the quality estimate.
    const int maxQ = args().maxQuality;
    const auto quals = qualityTable.find(readGroup);
    const auto contexts = contextTable.find(readGroup);
    const auto cycles = cycleTable.find(readGroup);
    for (int e = 0; e < 3; ++e) correctionRanges[size_t(firstSlot + e)] = {255, 0};
    // updateEmpiricalQuality writes into the cell it is given.
    auto estimate = [maxQ](QCalDataUnit& cell, double prior) { return cell.updateEmpiricalQuality(maxQ, prior); };
    const int64_t Y = cycleSlots();

    for (const auto& [e, rgCellConst] : rgCells) {
        if (e < 0 || e > 2) continue;
        // Copied so that the group cell in readGroupTable is not written.
        QCalDataUnit rgCell = rgCellConst;
        const uint8_t off = e == 0 ? 0 : 33;
        const int64_t C = contextCount(e);
        const int lo = range[2 * e], hi = range[2 * e + 1];
        const int64_t CY = C * Y;
        // With lo=10, hi=40, C=17 and Y=9 the table takes 1 + 32·153 = 4897 bytes; an empty range
        // gives a single byte.
        const size_t size = lo > hi ? 1 : size_t(1 + (hi - lo + 2) * CY);
        std::unique_ptr<uint8_t[]> table(new uint8_t[size]);
        correctionRanges[size_t(firstSlot + e)] = {uint8_t(lo), uint8_t(hi)};

        // A positive prior option replaces the group's reported quality as prior, for mismatches
        // only.
        const double P0 = e == 0 && args().prior > 0 ? args().prior : rgCell.reportedQuality;
        const double Qrg = estimate(rgCell, P0);
        // Every byte starts at the group estimate, so any quality, context or cycle without its
        // own row gets it; events 1 and 2 store the quality plus 33, like their keys.
        std::memset(table.get(), quantizeQuality(quantization, maxQ, Qrg) + off, size);
        if (lo > hi) {
            correctionTables[size_t(firstSlot + e)] = std::move(table);
            continue;
        }

        std::map<int, double> priors;
        if (quals != qualityTable.end()) {
            auto ev = quals->second.find(e);
            if (ev != quals->second.end())
                for (auto& [q, cellConst] : ev->second) {
                    if (q < lo || q > hi) continue;
                    // The const_cast lets the estimate be written into the loaded cell.
                    QCalDataUnit& cell = const_cast<QCalDataUnit&>(cellConst);
                    const double Qq = estimate(cell, Qrg);
                    priors[q] = Qq;
                    std::memset(table.get() + 1 + (q - lo) * CY, quantizeQuality(quantization, maxQ, Qq) + off,
                                size_t(CY));
                }
        }
        // A quality without its own row takes the group estimate as prior.
        auto priorOf = [&](int q) {
            auto it = priors.find(q);
            return it == priors.end() ? Qrg : it->second;
        };

        std::map<std::pair<int, int64_t>, double> contextDelta;
        if (contexts != contextTable.end()) {
            auto ev = contexts->second.find(e);
            if (ev != contexts->second.end())
                for (auto& [q, texts] : ev->second) {
                    if (q < lo || q > hi) continue;
                    const double Pq = priorOf(q);
                    for (auto& [s, cellConst] : texts) {
                        int64_t c = 0;
                        // Each base adds its 2-bit code shifted by 2i, so the first base sits in
                        // the lowest bits.
                        for (size_t i = 0; i < s.size() && c >= 0; ++i)
                            c = isRegularBase(s[i]) ? c + (int64_t(baseCode(s[i])) << (2 * i)) : -1;
                        if (c < 0 || c >= C) continue; // refused while loading
                        QCalDataUnit& cell = const_cast<QCalDataUnit&>(cellConst);
                        // A context adds a delta over the quality estimate; the delta is kept for
                        // the cycle pass.
                        const double D = estimate(cell, Pq) - Pq;
                        contextDelta[{q, c}] = D;
                        std::memset(table.get() + 1 + (q - lo) * CY + c * Y,
                                    quantizeQuality(quantization, maxQ, Pq + D) + off, size_t(Y));
                    }
                }
        }

        if (cycles != cycleTable.end()) {
            auto ev = cycles->second.find(e);
            if (ev != cycles->second.end())
                for (auto& [q, texts] : ev->second) {
                    if (q < lo || q > hi) continue;
                    const double Pq = priorOf(q);
                    for (auto& [t, cellConst] : texts) {
                        const long long v = cycleNumber(t.c_str());
                        // A cycle outside the kept range goes to the last slot.
                        const int64_t y = hasCycles() && v >= cycleLow && v <= cycleHigh ? v - cycleLow : Y - 1;
                        QCalDataUnit& cell = const_cast<QCalDataUnit&>(cellConst);
                        const double D = estimate(cell, Pq) - Pq;
                        uint8_t* block = table.get() + 1 + (q - lo) * CY;
                        // A cycle delta is written into every context row of this quality, on top
                        // of that context's delta where one exists; it overwrites the cycle's byte
                        // in rows the context pass filled.
                        for (int64_t c = 0; c < C; ++c) {
                            auto it = contextDelta.find({q, c});
                            const double x = it == contextDelta.end() ? Pq + D : Pq + it->second + D;
                            block[c * Y + y] = uint8_t(quantizeQuality(quantization, maxQ, x) + off);
                        }
                    }
                }
        }
        correctionTables[size_t(firstSlot + e)] = std::move(table);
    }
}

// ---------------------------------------------------------------------------
// Correction

int ReadQualCal::correctRead(Read& read, uint8_t* quals, uint8_t* insQuals, uint8_t* delQuals,
                             const QualCalReadGroupEntry& entry) const
{
    // Returns 0 when the read is not corrected: no read group, an uncovered group, no tables for
    // the index or no platform recorded.
    if (read.readGroup == nullptr || entry.readGroupIndex < 0) return 0;
    const size_t r = size_t(entry.readGroupIndex);
    if (r >= platformOfReadGroup.size() || 3 * r + 2 >= correctionTables.size()) return 0;
    const int platform = platformOfReadGroup[r];
    if (platform < 0) return 0;

    const int L = read.len;
    if (L <= 0) return 1;
    // SAM flags: 0x10 marks the reverse strand; second of pair needs both 0x1 and 0x80.
    const bool reverse = (read.flag & 0x10) != 0;
    const bool second = (read.flag & 0x1) != 0 && (read.flag & 0x80) != 0;
    const char* bases = read.bases();

    // Per-read buffers, sized by the read.
    std::vector<int32_t> indelCycles(size_t(L), 0);
    const int32_t* mismatchCycles = nullptr;
    // Cycle slots per base: indelCycles is filled here and mismatchCycles is pointed at the array
    // used for mismatches.
    keys.computeCycleKeys(bases, L, platform, second, reverse, indelCycles.data(), &mismatchCycles);

    // h and t bound the bases whose quality is above contextTailQuality; when there are none, the
    // span length t - h + 1 is 0.
    int h = 0, t = -1;
    const int tail = args().contextTailQuality;
    for (int j = 0; j < L; ++j)
        if (quals[j] > tail) {
            h = j;
            break;
        }
    for (int j = L - 1; j >= 0; --j)
        if (quals[j] > tail) {
            t = j;
            break;
        }

    std::vector<int32_t> contexts(static_cast<size_t>(L));
    // Context keys are recomputed only when the context size differs from the previous event's.
    int contextsOf = -1; // context size the buffer holds
    const int64_t Y = cycleSlots();
    uint8_t* arrays[3] = {quals, insQuals, delQuals};
    for (int e = 0; e < 3; ++e) {
        uint8_t* a = arrays[e];
        const uint8_t* table = correctionTables[3 * r + size_t(e)].get();
        if (a == nullptr || table == nullptr) continue;
        const int k = e == 0 ? args().mismatches_context_size : args().indels_context_size;
        // C must equal the context count the table was built with, or the index below lands in
        // another row.
        const int64_t C = (int64_t(1) << (2 * k)) + 1;
        if (contextsOf != k) {
            AlignQualBase::computeContextKeys(L, k, contexts.data(), int32_t(C - 1), bases, h, t - h + 1, reverse);
            contextsOf = k;
        }
        const int32_t* cyc = e == 0 ? mismatchCycles : indelCycles.data();
        const int lo = correctionRanges[3 * r + size_t(e)].first;
        const int hi = correctionRanges[3 * r + size_t(e)].second;
        const int minQual = args().min_qual;
        for (int j = 0; j < L; ++j) {
            const int q = a[j];
            // Qualities below min_qual are left as they are.
            if (q < minQual) continue;
            // Keys outside the built range take the group-level byte. Inside it, with lo=10, q=25,
            // C=17, Y=9, context 5 and cycle slot 3, the byte read is 1 + 15·153 + 5·9 + 3 = 2344.
            if (q < lo || q > hi)
                a[j] = table[0];
            else
                a[j] = table[1 + (q - lo) * C * Y + int64_t(contexts[size_t(j)]) * Y + cyc[j]];
        }
    }
    return 1;
}
