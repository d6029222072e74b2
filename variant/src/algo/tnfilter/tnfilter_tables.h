// The two tables of ContaminationModel that TNfilter's filters read: the
// contamination table (sample, contamination, error) and the tumor's
// segmentation table (minor allele fraction per segment).  Both readers
// refuse a value that is no number and a line that is too short, naming the
// file and the line.  Lines are bounded and a file cut short is refused
// (base/table_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

struct TumorSegment {
    std::string contig;
    uint32_t start = 0; // 0-based
    uint32_t end = 0;   // exclusive
    double minorAlleleFraction = 0.5;
};

// Sample -> contamination; the first line of a sample stays.  The header
// line must name the "sample" and "contamination" columns.
std::map<std::string, double> readContaminationTable(const std::string& path);
// The tumor sample's contamination; a table without its row is refused.
double readTumorContamination(const std::string& path, const std::string& tumorSample);
// The segments in file order; the table's SAMPLE= line must name the tumor,
// its header line must come before the segments and it must hold at least
// one.  Segments of a contig are together and do not overlap; given the
// reference's contigs, each lies inside a known contig and the contigs come
// in reference order.
std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample,
                                                const std::vector<Contig>* contigs = nullptr);
