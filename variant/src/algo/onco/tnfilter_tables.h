// The two tables of ContaminationModel that TNfilter's filters read: the
// contamination table (sample, contamination, error) and the tumor's
// segmentation table (minor allele fraction per segment).  Both readers
// refuse a value that is no number and a line that is too short, naming the
// file and the line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TumorSegment {
    std::string contig;
    uint32_t start = 0; // 0-based
    uint32_t end = 0;   // exclusive
    double minorAlleleFraction = 0.5;
};

// Sample -> contamination; the first line of a sample stays.
std::map<std::string, double> readContaminationTable(const std::string& path);
// The segments in file order; the table's SAMPLE= line must name the tumor.
std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample);
