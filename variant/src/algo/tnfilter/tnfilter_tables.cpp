/*
 * Reads the two tables the filters take from disk: the contamination table into a
 * sample-to-fraction map, from which the tumor's value is picked, and the segmentation table into
 * a list of segments. The segments are checked against the reference's contigs when those are
 * given. Each reader walks the lines through TableFile, refuses a bad line with failLine naming
 * it, and closes the file once every line is read.
 */
#include "algo/tnfilter/tnfilter_tables.h"

#include <cmath>
#include <map>

#include "base/error.h"
#include "base/input_error.h"
#include "base/parse.h"
#include "base/table_file.h"
#include "base/text_util.h"

std::map<std::string, double> readContaminationTable(const std::string& path)
{
    TableFile in("ContaminationTNFilter", "contamination", path);
    std::string line;
    if (!in.next(line))
        throw InputError(format_error("ContaminationTNFilter: Empty input contamination file %s", path.c_str()));
    // The columns are found by their names in the header, so a table whose
    // columns come in another order is read right, and one without its
    // header (or with another table's) is refused rather than taken as empty.
    const std::vector<std::string> header = splitString(line, '\t');
    // header.size() marks a column not found, and only the first column of each name is taken.
    // Example: "contamination\tsample" gives valueCol 0, sampleCol 1 and errorCol 2, which means
    // no error column.
    size_t sampleCol = header.size(), valueCol = header.size(), errorCol = header.size();
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "sample" && sampleCol == header.size()) sampleCol = i;
        if (header[i] == "contamination" && valueCol == header.size()) valueCol = i;
        if (header[i] == "error" && errorCol == header.size()) errorCol = i;
    }
    // The error column is optional; only sample and contamination must be named.
    if (sampleCol == header.size() || valueCol == header.size())
        in.failLine("no header line naming the columns \"sample\" and \"contamination\"");
    std::map<std::string, double> out;
    while (in.next(line)) {
        if (line.empty()) continue;
        const std::vector<std::string> f = splitString(line, '\t');
        // A row is measured against the header's width, not against the columns read, so a row
        // short of any header column is refused.
        if (f.size() < header.size()) in.failLine("incomplete line");
        // The test is written as !(v >= 0 && v <= 1) so that NaN, which fails every comparison, is
        // refused too.
        double v = 0;
        // A contamination is a fraction: anything else is no estimate.
        if (parseDouble(f[valueCol].c_str(), v) != 0 || !(v >= 0 && v <= 1))
            in.failLine("contamination \"" + f[valueCol] + "\" is no fraction");
        // The estimate's error is a spread: NaN or a negative one is no
        // estimate's.
        double error = 0;
        // The error is checked only when its column exists, and it is never stored; the map keeps
        // the contamination alone.
        if (errorCol < header.size() &&
            (parseDouble(f[errorCol].c_str(), error) != 0 || !std::isfinite(error) || error < 0))
            in.failLine("error \"" + f[errorCol] + "\" is no error of an estimate");
        // Two rows for one sample: which of them to use would be a guess.
        if (!out.emplace(f[sampleCol], v).second) in.failLine("a second row for the sample " + f[sampleCol]);
    }
    in.close();
    return out;
}

// The whole table is read and checked, other samples' rows included, before the tumor's row is
// looked up.
double readTumorContamination(const std::string& path, const std::string& tumorSample)
{
    const std::map<std::string, double> table = readContaminationTable(path);
    const auto it = table.find(tumorSample);
    if (it == table.end())
        throw InputError(format_error("ContaminationTNFilter: no row for the tumor sample %s in contamination file %s",
                                      tumorSample.c_str(), path.c_str()));
    return it->second;
}

std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample,
                                                const std::vector<Contig>* contigs)
{
    const std::string who = "GermlineTNFilter";
    TableFile in(who, "segmentation table", path);
    // Maps each reference contig name to its index; with a repeated name, emplace keeps the first
    // index.
    std::map<std::string, size_t> order;
    if (contigs != nullptr)
        for (size_t i = 0; i < contigs->size(); ++i) order.emplace((*contigs)[i].name, i);
    std::vector<TumorSegment> out;
    std::map<std::string, size_t> seen; // contig -> its first segment, to see a contig come back
    // The reference index of the previous segment's contig; it is compared only once a segment is
    // kept.
    size_t lastOrder = 0;
    // metadata records whether any '#' line was seen; a file without one is taken as empty at the
    // end, segments or not.
    bool metadata = false, header = false;
    std::string l;
    while (in.next(l)) {
        if (!l.empty() && l[0] == '#') {
            metadata = true;
            const size_t s = l.find("SAMPLE=");
            // Everything after "SAMPLE=" (s + 7 skips its seven characters) must equal the tumor
            // name. A '#' line without that text only counts as metadata.
            if (s != std::string::npos && l.substr(s + 7) != tumorSample)
                throw InputError(
                    named_error(who, "sample name in segmentation table file %s does not match tumor sample name %s",
                                path.c_str(), tumorSample.c_str()));
            continue;
        }
        if (l.empty()) continue;
        if (!header) {
            // rfind(..., 0) tests a prefix: the header must begin with these four names and may
            // have more columns.
            if (l.rfind("contig\tstart\tend\tminor_allele_fraction", 0) != 0)
                in.failLine("no header line \"contig, start, end, minor_allele_fraction\" before the segments");
            header = true;
            continue;
        }
        const std::vector<std::string> f = splitString(l, '\t');
        if (f.size() < 4) in.failLine("incomplete line");
        uint32_t start = 0, end = 0;
        double maf = 0;
        // Positions are 1-based, so a start of 0 is refused. An end equal to the start is kept as
        // a one-base segment.
        if (parseUInt(f[1].c_str(), start) != 0 || start == 0) in.failLine("start \"" + f[1] + "\" is no position");
        if (parseUInt(f[2].c_str(), end) != 0 || end < start)
            in.failLine("end \"" + f[2] + "\" is no position at or after the start");
        // The minor allele is the rarer one: its fraction is at most 0.5.
        if (parseDouble(f[3].c_str(), maf) != 0 || !(maf >= 0 && maf <= 0.5))
            in.failLine("minor allele fraction \"" + f[3] + "\" is no fraction from 0 to 0.5");
        // Converts to 0-based half-open: start 1, end 100 becomes {0, 100}, which covers 100
        // bases.
        const TumorSegment seg{f[0], start - 1, end, maf};
        if (contigs != nullptr) {
            const auto c = order.find(seg.contig);
            if (c == order.end()) in.failLine("contig \"" + seg.contig + "\" is not in the reference");
            const uint32_t length = (*contigs)[c->second].length;
            // The exclusive end equals the 1-based last base, so it may equal the length. A length
            // of kToEnd is unknown and goes unchecked.
            if (length != Interval::kToEnd && seg.end > length)
                in.failLine("segment end " + f[2] + " is past the end of " + seg.contig + " (" +
                            std::to_string(length) + " bases)");
            // An equal index is a segment on the same contig, so it passes.
            if (!out.empty() && c->second < lastOrder)
                in.failLine("segment on " + seg.contig + " after one on " + out.back().contig +
                            " (not in reference order)");
            lastOrder = c->second;
        }
        if (!out.empty() && out.back().contig == seg.contig) {
            // A 0-based start is compared with the previous exclusive end, so adjacent rows 1-100
            // and 101-200 (start 100, end 100) pass.
            if (seg.start < out.back().end)
                in.failLine("segment starting at " + f[1] + " overlaps or comes before the one before it");
        } else if (!seen.emplace(seg.contig, out.size()).second) {
            in.failLine("segments of " + seg.contig + " are not together (the table is not sorted)");
        }
        out.push_back(seg);
    }
    if (!metadata) throw InputError(named_error(who, "Empty segmentation table file %s", path.c_str()));
    // Reached only with metadata, so a file of segments without '#' lines is reported as empty
    // rather than as having no segment.
    if (out.empty()) in.fail("no segment");
    in.close();
    return out;
}
