// K-way merge of sorted VCF-like files, or byte ranges of them, into one
// sorted, indexed output.
//
// Every data line is copied unchanged, in record order (contig index in the
// contig list, position, then the line's bytes); the output's index entries
// are built on the way.  Inputs are read by producer threads, max(1,
// threads / 2) of them, each merging a group of the ranges.
//
// A range whose lines go backwards is refused with an error naming the file
// (the merge would otherwise write lines out of order).  Data lines of
// contigs missing from the contig list are skipped and their number reported
// as a warning.  On any error the output and its index are removed, so that
// an incomplete merge never looks complete.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/interval/interval.h"

class VCFHeader;
struct thread_coop;

// Input path -> byte ranges (start, end); an end of 0 or less reads to the
// end of the file.
typedef std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> VCFMergeInputs;

// What a merge did, for callers that check it.
struct VCFMergeStats {
    int64_t written = 0; // data lines written
    int64_t skipped = 0; // data lines of contigs not in the list
};

// Merges inputs into output (bgzip output when the name ends in "gz").  The
// header is the given one, else the header of the input path that sorts
// first, else none.  The pool, when given, compresses the output's blocks.
void mergeVcf(const std::string& name, const std::vector<Contig>& contigs, const VCFMergeInputs& inputs,
              const char* output, VCFHeader* header, int threads, thread_coop* pool, VCFMergeStats* stats = nullptr);
// The same, under the name the callers with ranges use.
void mergeVcfRanges(const std::string& name, const std::vector<Contig>& contigs, const VCFMergeInputs& inputs,
                    const char* output, VCFHeader* header, int threads, thread_coop* pool,
                    VCFMergeStats* stats = nullptr);
// Whole files: one range (0, -1) per occurrence of a path.
void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& files,
                   const char* output, VCFHeader* header, int threads, thread_coop* pool,
                   VCFMergeStats* stats = nullptr);
// Reads the header of path into header; throws RuntimeError when the file
// cannot be opened or read.
void readVcfHeader(const char* path, VCFHeader& header);
