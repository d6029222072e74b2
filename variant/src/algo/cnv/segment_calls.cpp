// Segment calls and the segment file.
//
//   Sample  Chromosome  Start  End  Num_Probes  Segment_Mean  Segment_Call
//   S1      chr1        1001   9800 42          1.482311      +
//
// Start is the 1-based start of the segment's first target, End the stop of
// its last (the padded target edges); the mean is the linear copy ratio, with
// six decimals, or in exponent form when it is below 0.0000005; the call is
// "+", "-" or "0".
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "algo/cnv/order_stats.h"
#include "algo/cnv/segmentation.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"
#include "readdata/interval/interval_input.h"
#include "readdata/io/io_handle.h"

void Segments::callSegments(double outlierCutoff, double neutralThreshold)
{
    // The neutral values: the caller's values of every segment whose log2
    // mean lies below the cutoff.
    std::vector<double> neutral;
    for (const auto& s : segments) {
        if (!(std::log2(s->mean) < outlierCutoff)) continue;
        for (int32_t i = s->start; i < s->end; ++i) {
            if (sourceSignal == nullptr)
                neutral.push_back(signal[i]);
            else
                neutral.push_back(sourceSignal[sourceIndex.empty() ? i : sourceIndex[i]]);
        }
    }
    const int32_t n = static_cast<int32_t>(neutral.size());
    double mu = NAN;
    if (n > 0) {
        double total = 0;
        for (double v : neutral) total += v;
        mu = total / n;
    }
    const double sigma = standardDeviation(neutral.data(), n);
    std::vector<double> kept;
    for (double v : neutral)
        if (std::fabs(v - mu) < neutralThreshold * sigma) kept.push_back(v);
    double theta;
    if (kept.size() >= 2) {
        theta = standardDeviation(kept.data(), static_cast<int32_t>(kept.size()));
    } else {
        // Too few neutral values to measure their spread (one neutral
        // segment of a single target, say): the noise of the whole signal
        // stands in, so that the calls stay defined.
        theta = std::isfinite(trimmedSD) ? trimmedSD : 0;
    }
    if (cnvDebugLevel == 2) std::fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", n, mu, sigma);
    if (cnvDebugLevel != 0) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", theta);
    for (auto& s : segments) {
        const double l = std::log2(s->mean);
        s->call = l < -theta ? -1 : (l > theta ? 1 : 0);
    }
}

void Segments::write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs,
                     bool append) const
{
    FILE* f = openOutputFile(path, append ? "a" : "w");
    if (f == nullptr)
        throw RuntimeError(named_error("CNV", "Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    if (!append) std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    // The first list position of each contig's segments.
    std::map<std::string, size_t> firstOf;
    const char* previous = nullptr;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = *segments[i];
        if (s.count <= 0) continue;
        const char* c = targets[s.start]->contig;
        if (previous == nullptr || std::strcmp(previous, c) != 0) firstOf.emplace(c, i);
        previous = c;
    }
    for (const std::string& contig : contigs) {
        auto it = firstOf.find(contig);
        if (it == firstOf.end()) continue;
        for (size_t i = it->second; i < segments.size(); ++i) {
            const Segment& s = *segments[i];
            if (s.count <= 0 || contig != targets[s.start]->contig) break;
            const char* call = s.call > 0 ? "+" : (s.call < 0 ? "-" : "0");
            // Six decimals, except for a ratio so small that they would show
            // 0 (a homozygous deletion): its own value in exponent form.
            const double mean = s.mean;
            const bool tiny = mean != 0 && std::fabs(mean) < 0.0000005;
            std::fprintf(f, tiny ? "%s\t%s\t%u\t%u\t%d\t%.6e\t%s\n" : "%s\t%s\t%u\t%u\t%d\t%f\t%s\n", sample.c_str(),
                         contig.c_str(), targets[s.start]->start + 1, targets[s.end - 1]->stop, s.count, mean, call);
        }
    }
    const bool failed = std::ferror(f) != 0;
    const int savedErrno = errno;
    if (closeOutputFile(f) != 0 || failed)
        throw RuntimeError(
            named_error(name, "Failed to close file %s: %s", path.c_str(), std::strerror(failed ? savedErrno : errno)));
}

namespace {

// A whole decimal number in [lo, hi]; false otherwise.
bool parseBounded(const std::string& text, int64_t lo, int64_t hi, int64_t& out)
{
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

std::string trimmed(const std::string& s)
{
    const char* ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

} // namespace

std::unique_ptr<Segments> Segments::read(const std::string& sample, const std::string& path,
                                         const std::vector<const Target*>& targets, const double* signal)
{
    errno = 0;
    std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
    if (!in)
        throw InputError(format_error("Failed to open file segment file. %s: %s", path.c_str(),
                                      std::strerror(errno != 0 ? errno : ENOENT)));
    auto result = std::make_unique<Segments>(targets, signal);
    const int64_t total = static_cast<int64_t>(targets.size());
    int64_t next = 0;
    int64_t lineNo = 0;
    // Every refusal names the file and the line.
    auto bad = [&](const std::string& what) {
        return InputError("CNV result file " + path + " is ill-formed at line " + std::to_string(lineNo) + ": " + what);
    };
    intervalio::LineReader reader(in.get());
    for (;;) {
        const int rc = reader.next();
        if (rc < 0)
            throw InputError(format_error("CNV result file %s: failed to read after line %s: %s", path.c_str(),
                                          std::to_string(lineNo).c_str(), reader.errorText()));
        if (rc == 0) break;
        ++lineNo;
        const std::string line(reader.line(), reader.size());
        if (line.find('\0') != std::string::npos) throw bad("a NUL byte (not a text file)");
        if (!line.empty() && line[0] == '#') continue;
        // The header line; a sample whose name merely begins with "Sample"
        // keeps its lines.
        if (line.compare(0, 17, "Sample\tChromosome") == 0) continue;
        const std::string body = trimmed(line);
        std::vector<std::string> fields;
        size_t from = 0;
        for (;;) {
            const size_t tab = body.find('\t', from);
            fields.push_back(body.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (fields.size() != 7) throw bad(std::to_string(fields.size()) + " fields where 7 are needed");
        if (fields[0] != sample)
            throw InputError(
                format_error("Sample name of the CNV result file does not match. %s line %s names %s, not %s.",
                             path.c_str(), std::to_string(lineNo).c_str(), fields[0].c_str(), sample.c_str()));
        int64_t start = 0, end = 0, probes = 0;
        if (!parseBounded(fields[2], 1, UINT32_MAX, start) || !parseBounded(fields[3], 1, UINT32_MAX, end) ||
            !parseBounded(fields[4], 1, INT32_MAX, probes))
            throw bad("a start, end or probe count that is not a positive whole number in range");
        if (probes > total - next)
            throw bad(fields[4] + " probes, more than the " + std::to_string(total - next) + " targets left");
        const Target* first = targets[next];
        const Target* last = targets[next + probes - 1];
        if (fields[1] != (first->contig != nullptr ? first->contig : "") ||
            static_cast<int64_t>(first->start) != start - 1 || static_cast<int64_t>(last->stop) != end)
            throw InputError(format_error(
                "Interval list contig/start/end locus does not match those in the CNV result file. %s line %s.",
                path.c_str(), std::to_string(lineNo).c_str()));
        char* stop = nullptr;
        errno = 0;
        const double mean = std::strtod(fields[5].c_str(), &stop);
        if (stop == fields[5].c_str() || *stop != '\0') throw bad("a segment mean that is not a number");
        // A linear copy ratio: finite and not negative.
        if (!std::isfinite(mean) || mean < 0) throw bad("a segment mean that is not a copy ratio: " + fields[5]);
        if (fields[6] != "+" && fields[6] != "-" && fields[6] != "0") throw bad("a call other than +, - or 0");
        const int32_t b = static_cast<int32_t>(next), e = static_cast<int32_t>(next + probes);
        std::unique_ptr<Segment> s;
        if (static_cast<int32_t>(result->signal.size()) >= e)
            s = std::make_unique<Segment>(fields[1], b, e, result.get());
        else
            s = std::make_unique<Segment>(fields[1], b, e, result.get(), std::vector<double>{});
        s->hasData = !s->data.empty();
        s->mean = static_cast<float>(mean);
        s->call = fields[6] == "+" ? 1 : (fields[6] == "-" ? -1 : 0);
        result->segments.push_back(std::move(s));
        next = e;
    }
    // An empty file (or a header alone) is no result to start from.
    if (result->segments.empty()) throw InputError(format_error("CNV result file %s holds no segment.", path.c_str()));
    return result;
}
