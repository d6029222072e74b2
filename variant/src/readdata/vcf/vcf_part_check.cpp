// Whole-file check of partial VCF-like files before a merge.
#include "readdata/vcf/vcf_part_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/interval/interval.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// The decimal number after `key` in a header line; all ones without one.
uint32_t headerNumber(const std::string& line, const char* key)
{
    // Finds the first occurrence of key anywhere in the line, then reads the digits that follow
    // it. The result is kToEnd when the key is missing, no digit follows, or the value reaches
    // kToEnd; so "length=248956422" gives 248956422. Because the loop stops at kToEnd, the 64-bit
    // accumulator stays small.
    const size_t at = line.find(key);
    if (at == std::string::npos) return Interval::kToEnd;
    uint64_t v = 0;
    size_t i = at + std::strlen(key);
    if (i >= line.size() || !std::isdigit((unsigned char)line[i])) return Interval::kToEnd;
    for (; i < line.size() && std::isdigit((unsigned char)line[i]); ++i) {
        v = v * 10 + uint64_t(line[i] - '0');
        if (v >= Interval::kToEnd) return Interval::kToEnd;
    }
    return uint32_t(v);
}

// The quoted value after `key` (which ends with the opening quote), its
// escapes undone; empty without one.
std::string headerQuoted(const std::string& line, const char* key)
{
    // Copies the characters after key up to the first quote that is not escaped; a backslash takes
    // the next character literally. For example, text after the key of a \"b\" c" gives: a "b" c.
    // An unterminated value runs to the end of the line.
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + std::strlen(key); i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            out += line[++i];
            continue;
        }
        if (line[i] == '"') break;
        out += line[i];
    }
    return out;
}

// parseShardList without its message: a text that does not parse is told
// by the caller's result.
bool parseShardListQuietly(std::string& text, RegionMap& map, const std::map<std::string, int>* known)
{
    // Works in place: each comma becomes a NUL so that Interval::parse sees one item at a time.
    // Items whose contig is empty are dropped. The first item that fails returns false, and the
    // items parsed before it stay in map.
    char* p = text.data();
    for (;;) {
        char* comma = std::strchr(p, ',');
        if (comma != nullptr) *comma = '\0';
        Interval iv;
        if (!Interval::parse(iv, p, known)) return false;
        if (iv.contig[0] != '\0') map[iv.contig].push_back(iv);
        if (comma == nullptr) return true;
        p = comma + 1;
    }
}

} // namespace

void VCFPartChecker::check(const std::string& path)
{
    // errno is read in the message right after the failed open, before any other call can change
    // it.
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(named_error(algo_, "Failed to open partial file %s: %s", path.c_str(), strerror(errno)));
    // A bgzip part is first checked for its end-of-file block, because a truncated one would
    // otherwise read as a shorter but valid part. The seek back to offset 0 then makes the line
    // loop start at the top.
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(in.get())) {
        if (!bgzf->checkEOF())
            throw RuntimeError(named_error(algo_, "Partial file %s is truncated (no end-of-file block)", path.c_str()));
        bgzf->seek(0, SEEK_SET);
    }
    std::map<std::string, int> contigs;
    int32_t samples = -1;
    std::string line;
    std::vector<char> text;
    char buf[65536];
    int64_t lineNo = 0;
    std::string where;
    auto fail = [&](const std::string& why) {
        throw RuntimeError(
            named_error(algo_, "Partial file %s, line %lld: %s", path.c_str(), (long long)lineNo, why.c_str()));
    };
    std::vector<std::pair<std::string, uint32_t>> table;
    bool sawCommandLine = false;
    std::string commandLine;
    std::string partContig;
    int64_t partPos = -1;
    bool firstRecord = true;
    for (;;) {
        line.clear();
        bool newline = false;
        for (;;) {
            // read_until is given one byte less than buf holds. A line longer than that arrives
            // over several reads, each appended to line until one ends with the newline.
            const ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
            if (n < 0)
                throw RuntimeError(named_error(algo_, "Failed to read partial file %s after line %lld: %s",
                                               path.c_str(), (long long)lineNo, in->strerror()));
            if (n == 0) break;
            line.append(buf, (size_t)n);
            if (buf[n - 1] == '\n') {
                newline = true;
                break;
            }
        }
        // Only the end of the file gives an empty line here, since a blank line in the file still
        // carries its "\n".
        if (line.empty()) break;
        ++lineNo;
        // A line without a newline can only be the file's last line.
        if (!newline) fail("the last line is cut short (no newline)");
        line.pop_back();
        // CRLF line ends are accepted by dropping the '\r' as well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) fail("an empty line");
        if (line[0] == '#') {
            // The contig name is the text between "ID=" and the next ',' or '>'. Duplicate names
            // keep their first index, so table holds each contig once in header order, with its
            // length or kToEnd.
            if (line.compare(0, 10, "##contig=<") == 0) {
                const size_t id = line.find("ID=");
                if (id != std::string::npos) {
                    const size_t stop = line.find_first_of(",>", id + 3);
                    const std::string name =
                        line.substr(id + 3, stop == std::string::npos ? std::string::npos : stop - id - 3);
                    if (contigs.emplace(name, (int)contigs.size()).second)
                        table.emplace_back(name, headerNumber(line, "length="));
                }
            } else if (line.compare(0, 22, "##RavelithCommandLine.") == 0 && !sawCommandLine) {
                // Every algo of a run records the same driver part.
                sawCommandLine = true;
                // Only the first command-line header line is read, because its shard options are
                // the same in every such line.
                commandLine = headerQuoted(line, "CommandLine=\"");
            } else if (line.compare(0, 6, "#CHROM") == 0) {
                // Columns are tabs plus one, and samples are those past the eight fixed columns
                // and FORMAT: 11 columns give 2 samples. Before any #CHROM line, samples stays -1.
                int32_t columns = 1;
                for (char c : line) columns += c == '\t';
                samples = columns > 9 ? columns - 9 : 0;
            }
            continue;
        }
        // Event::parse takes a mutable NUL-terminated buffer, so the line is copied into one.
        text.assign(line.begin(), line.end());
        text.push_back(0);
        VCFCache::Event ev;
        if (ev.parse(text.data()) != 0) fail("a record whose POS is not a number");
        const std::string why = ev.problem(samples);
        if (!why.empty()) fail(std::string("record at ") + ev.chrom() + ":" + ev.posText() + ": " + why);
        // order_ comes from the first part that holds a record. The contig lists of later parts
        // are not compared with it; only their records are checked against it.
        if (firstRecord) {
            firstRecord = false;
            // Contig order: that of the first part's header; every part must
            // share it.
            if (order_.empty()) order_ = contigs;
        }
        auto it = order_.find(ev.chrom());
        int rank;
        if (it != order_.end()) {
            rank = it->second;
        } else if (order_.empty()) {
            // Without contig lines the order is that of first appearance.
            rank = -1;
        } else {
            fail(std::string("record on contig ") + ev.chrom() + ", which the header of the first part lacks");
        }
        // For the first record of a part, partContig is still empty, so the comparison is with the
        // last contig of the part checked before.
        const bool sameContig = ev.chrom() == (partContig.empty() ? lastContig_ : partContig);
        if (rank >= 0) {
            // The order is by contig rank, then position. lastRank_ and lastPos_ carry over
            // between calls, so a part must also follow the part before it. partPos < 0 means this
            // is the part's first record: the fault lies between parts, and the message names the
            // earlier file.
            if (rank < lastRank_ || (rank == lastRank_ && ev.pos < lastPos_)) {
                if (partPos < 0)
                    throw RuntimeError(named_error(
                        algo_,
                        "Partial file %s, line %lld: record at %s:%s is out of order: it lies before the last "
                        "record of %s (%s:%lld), and partial files are merged in the order given",
                        path.c_str(), (long long)lineNo, ev.chrom(), ev.posText(), lastPath_.c_str(),
                        lastContig_.c_str(), (long long)lastPos_ + 1));
                fail(std::string("record at ") + ev.chrom() + ":" + ev.posText() + " is out of order");
            }
        } else if (sameContig && ev.pos < lastPos_) {
            fail(std::string("record at ") + ev.chrom() + ":" + ev.posText() + " is out of order");
        }
        // This state is shared by every check() call: it is the last record seen over all parts so
        // far.
        lastRank_ = rank;
        lastPos_ = ev.pos;
        lastContig_ = partContig = ev.chrom();
        partPos = ev.pos;
        lastPath_ = path;
    }
    // The loop also ends on a read error, so the error flag tells a failed read from a true end of
    // file.
    if (in->error() != 0)
        throw RuntimeError(named_error(algo_, "Failed to read partial file %s: %s", path.c_str(), in->strerror()));
    // The contig table is taken from the first part whose header lists contigs.
    if (contigTable_.empty()) contigTable_ = table;

    Part part;
    part.path = path;
    const std::vector<std::string> shards = shardTexts(commandLine);
    if (!shards.empty()) {
        part.hasShards = true;
        std::map<std::string, int> names;
        // The header's contig names are passed as known names to the parser only when the header
        // has any.
        for (const auto& c : table) names.emplace(c.first, 0);
        std::map<std::string, uint32_t> lengths(table.begin(), table.end());
        RegionMap map;
        for (const std::string& text : shards) {
            std::string copy = text;
            // The run checked its shards: one that does not parse now names
            // no stretch the merge can check.
            if (!parseShardListQuietly(copy, map, names.empty() ? nullptr : &names)) part.hasShards = false;
        }
        normalizeRegions(map);
        for (const auto& [contig, ivs] : map) {
            // Shards named kNoCoor are left out of the ranges.
            if (contig == Interval::kNoCoor) continue; // unplaced reads: no calls
            const auto len = lengths.find(contig);
            for (const Interval& iv : ivs) {
                uint32_t end = iv.end;
                // An open-ended shard is closed at the contig length when the header gives one.
                // max keeps end >= start: start 300 on a contig of length 200 gives the empty
                // range (300, 300).
                if (end == Interval::kToEnd && len != lengths.end() && len->second != Interval::kToEnd)
                    end = std::max(len->second, iv.start);
                part.ranges[contig].emplace_back(iv.start, end);
            }
        }
    }
    // Every checked part is recorded, with or without shards, in the order check() was called.
    parts_.push_back(std::move(part));
}

// Words are split on single spaces only; quotes are not honoured, and word 0 (the program) is
// skipped. "drv --shard chr1:1-100 --shard=chr2 --algo X --shard chr3" gives chr1:1-100 and chr2.
// A trailing "--shard" with nothing after it is ignored.
std::vector<std::string> VCFPartChecker::shardTexts(const std::string& commandLine)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < commandLine.size()) {
        const size_t from = commandLine.find_first_not_of(' ', at);
        if (from == std::string::npos) break;
        const size_t to = commandLine.find(' ', from);
        words.push_back(commandLine.substr(from, to == std::string::npos ? std::string::npos : to - from));
        at = to == std::string::npos ? commandLine.size() : to;
    }
    std::vector<std::string> out;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--algo") break;
        if (words[i] == "--shard" && i + 1 < words.size())
            out.push_back(words[++i]);
        else if (words[i].compare(0, 8, "--shard=") == 0)
            out.push_back(words[i].substr(8));
    }
    return out;
}

namespace {

std::string rangeText(const std::string& contig, uint32_t start, uint32_t end)
{
    // Prints a zero-based half-open range as one-based inclusive: (0, 100) gives "chr1:1-100". The
    // start is widened first so that adding one cannot wrap.
    return contig + ":" + std::to_string(uint64_t(start) + 1) + "-" + std::to_string(end);
}

// Up to five ranges, then how many more.
std::string rangeList(const std::vector<std::string>& ranges)
{
    std::string text;
    // For eight ranges, the text is the first five followed by " and 3 more".
    for (size_t i = 0; i < ranges.size() && i < 5; ++i) text += (i ? ", " : "") + ranges[i];
    if (ranges.size() > 5) text += " and " + std::to_string(ranges.size() - 5) + " more";
    return text;
}

} // namespace

void VCFPartChecker::checkCoverage() const
{
    // Parts of runs that were not sharded, or that do not say, are merged as
    // given: nothing to check them against.
    for (const Part& p : parts_)
        if (!p.hasShards) return;
    // Reached only when every part has shards, or when there are no parts at all.
    if (parts_.empty()) return;

    // Each stretch once.
    for (size_t i = 0; i < parts_.size(); ++i)
        for (size_t j = i + 1; j < parts_.size(); ++j)
            for (const auto& [contig, a] : parts_[i].ranges) {
                const auto other = parts_[j].ranges.find(contig);
                if (other == parts_[j].ranges.end()) continue;
                for (const auto& x : a)
                    for (const auto& y : other->second) {
                        // lo and hi are the intersection of two half-open ranges, so touching
                        // ranges such as (0, 100) and (100, 200) do not count as overlapping. Only
                        // the first overlap found is reported.
                        const uint32_t lo = std::max(x.first, y.first), hi = std::min(x.second, y.second);
                        if (lo >= hi) continue;
                        // Equal range maps mean the two parts come from the same shards, usually
                        // one part given twice.
                        if (parts_[i].ranges == parts_[j].ranges)
                            throw InvalidArgument(named_error(
                                algo_, "Partial files %s and %s cover the same shards (%s): give each part once",
                                parts_[i].path.c_str(), parts_[j].path.c_str(), rangeText(contig, lo, hi).c_str()));
                        throw InvalidArgument(named_error(
                            algo_, "Partial files %s and %s overlap: both cover %s; give parts of disjoint shards",
                            parts_[i].path.c_str(), parts_[j].path.c_str(), rangeText(contig, lo, hi).c_str()));
                    }
            }

    // In shard order: a part's stretches after those of the part before it
    // (the parts are appended as given).
    std::map<std::string, int> rank;
    for (size_t k = 0; k < contigTable_.size(); ++k) rank.emplace(contigTable_[k].first, int(k));
    // Sets lo to the smallest start and hi to the largest end, each as a (contig rank, position)
    // pair compared in that order. It returns false when the part has no ranges or uses a contig
    // missing from the table; such a part is left out of the order check.
    auto bounds = [&](const Part& p, std::pair<int, uint32_t>& lo, std::pair<int, uint32_t>& hi) {
        bool any = false;
        for (const auto& [contig, rs] : p.ranges) {
            const auto r = rank.find(contig);
            if (r == rank.end()) return false;
            for (const auto& x : rs) {
                const std::pair<int, uint32_t> a{r->second, x.first}, b{r->second, x.second};
                if (!any || a < lo) lo = a;
                if (!any || b > hi) hi = b;
                any = true;
            }
        }
        return any;
    };
    const Part* before = nullptr;
    std::pair<int, uint32_t> beforeHi{};
    for (const Part& p : parts_) {
        std::pair<int, uint32_t> lo, hi;
        if (!bounds(p, lo, hi)) continue;
        // Overlaps were refused above, so a start before the previous part's end means the parts
        // were given out of shard order. before is the last part that had bounds, not necessarily
        // the one just before in the list.
        if (before != nullptr && lo < beforeHi)
            throw InvalidArgument(named_error(
                algo_,
                "Partial file %s covers %s, before the shards of %s, which is given "
                "before it: give the parts in shard order",
                p.path.c_str(), rangeText(contigTable_[size_t(lo.first)].first, lo.second, lo.second + 1).c_str(),
                before->path.c_str()));
        before = &p;
        beforeHi = hi;
    }

    // The union of the parts, in the order of the header's contigs.
    Ranges all;
    // Ranges are appended and then sorted by start. Since no ranges overlap, the sweep below sees
    // each stretch once.
    for (const Part& p : parts_)
        for (const auto& [contig, rs] : p.ranges) all[contig].insert(all[contig].end(), rs.begin(), rs.end());
    for (auto& [contig, rs] : all) std::sort(rs.begin(), rs.end());
    if (contigTable_.empty()) return; // no contig order to check against
    // first and last are the table indexes of the first and last contigs that any part covers.
    int first = -1, last = -1;
    for (size_t k = 0; k < contigTable_.size(); ++k)
        if (all.count(contigTable_[k].first) != 0) {
            if (first < 0) first = int(k);
            last = int(k);
        }
    if (first < 0) return;
    std::vector<std::string> holes, outside;
    for (size_t k = 0; k < contigTable_.size(); ++k) {
        const std::string& name = contigTable_[k].first;
        const uint32_t length = contigTable_[k].second;
        const auto it = all.find(name);
        if (it == all.end()) {
            (int(k) < first || int(k) > last ? outside : holes).push_back(name);
            continue;
        }
        // pos is the end of coverage so far, and any gap before the next start is a hole. With
        // ranges (0, 100) and (150, 300) on a contig of length 300, the hole is reported as
        // "101-150".
        uint32_t pos = 0;
        for (const auto& r : it->second) {
            if (r.first > pos) holes.push_back(rangeText(name, pos, r.first));
            pos = std::max(pos, r.second);
        }
        if (length != Interval::kToEnd && pos < length) holes.push_back(rangeText(name, pos, length));
    }
    if (!holes.empty())
        throw InvalidArgument(named_error(algo_,
                                          "The partial files leave %s uncovered: a part is missing (give the parts "
                                          "of every shard, in shard order)",
                                          rangeList(holes).c_str()));
    if (!outside.empty())
        std::fprintf(stderr, "Warning: %s: the partial files cover no part of %s\n", algo_.c_str(),
                     rangeList(outside).c_str());
}
