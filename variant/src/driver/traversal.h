// The traversal entry point that the driver calls between the algos' init
// and finish.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/interval/interval.h"

struct DriverOptions;
class ReadCache;
struct thread_coop;

// The extra piece boundaries of a run whose algos all stream, so that no
// piece holds much more than a few megabytes of compressed records where
// reads pile up: read-dense index windows of each BAM input are read ahead
// for where their records start (readdata/bam/dense_span_scan.h) and cut at
// record starts; the cut that ends the last such piece falls at an index
// window.  Pieces away from dense windows keep their regular size.  Depends
// on the input files only, never on the thread count.  Contig name ->
// sorted positions.
std::map<std::string, std::vector<uint32_t>> pieceCuts(ReadCache& cache, thread_coop* pool);

// Traverses the genome (or the interval regions, or the shards) with the
// algos: decides whether the unmapped reads are read, builds the regions and
// spans, appends the "contig: " line to `report`, and runs the scheduler,
// the workers on the pool and the merger until every piece has been output.
// Returns 0, or 1 after printing the message when the shard list is not
// continuous.  Exceptions of the algos end the process with status 255.
// `runContext` is the driver's context (its pool runs the workers; its
// temporary directory and command line are copied to the workers' contexts).
int runTraversal(DriverOptions& options, const AlgoContext& runContext, const std::vector<Algo*>& algos,
                 const std::vector<Contig>& contigs, const std::map<std::string, int>& tids, std::ostream& report);
