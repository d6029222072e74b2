// The merge of the partial outputs of sharded runs ("--merge OUTPUT PART..."),
// done in one way per format.  The driver calls Algo::mergeParts in place of
// init(); an algo's mergeParts only says which format its output has and
// hands its writer or its totals to one of these:
//
//   VCF / gVCF     mergeVcfParts: the parts appended whole, with a new index
//   text tables    mergeTextParts: the parts concatenated, headers once
//   summed tables  addParts: each part added into the algo's totals (metrics,
//                  binary recalibration tables), written by its finish()
//
// Every part is read whole before the output is in place, and a part that
// cannot be used ends the run naming it: no output that looks complete is
// made from a damaged or missing part.  Outputs are staged like any other
// (base/output_file.h): a failed merge leaves nothing under the final name.
//
// appendPartFile is the append of one piece file (algo/frame/part_file.h) to an
// open output that the algos' output() calls share.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IOHandle;
class VCFWriter;

// Checks every part (cut short, unreadable, damaged, out of order) and the
// shards they record (each once, no gap: readdata/vcf/vcf_part_check.h) before
// anything is written, then calls `openWriter` for the output's writer (open,
// with its header written where the writer needs one), appends the parts in
// the given order (their headers must agree) and closes the writer, which
// saves the index.
void mergeVcfParts(const std::string& who, const std::vector<std::string>& parts,
                   const std::function<std::unique_ptr<VCFWriter>()>& openWriter);

// Refuses a part given twice (one file under one or two names), naming
// both: its records or counts would be merged twice.  The merges below
// call it first.
void refuseRepeatedParts(const std::string& who, const std::vector<std::string>& parts);

// Concatenates the parts into `output`, dropping the first `headerLines`
// lines of every part after the first.  Throws RuntimeError naming the file
// that cannot be opened, read or written.
void mergeTextParts(const std::string& who, const std::string& output, const std::vector<std::string>& parts,
                    int headerLines);

// Adds the parts in order with `add`, which throws its own error or returns
// false for a part it cannot use: InvalidArgument
// "<who>: Failed to merge partial file <part>".
void addParts(const std::string& who, const std::vector<std::string>& parts,
              const std::function<bool(const std::string& part)>& add);

// Appends the file at `piece` whole to the open output `out` (its name
// `outputName` for messages) and removes the piece file.  Throws
// RuntimeError "<who>: Failed to ... " naming the file that failed.
void appendPartFile(const std::string& who, const std::string& piece, FILE* out, const std::string& outputName);
void appendPartFile(const std::string& who, const std::string& piece, IOHandle* out, const std::string& outputName);
// The same to a file descriptor: the kernel copies the bytes where it can.
void appendPartFile(const std::string& who, const std::string& piece, int out, const std::string& outputName);
