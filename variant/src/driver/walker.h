// The worker loop of the traversal: one Walker per worker thread takes
// pieces from the scheduler and drives the algos' engines over them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/interval/interval.h"

struct DriverOptions;
class Sharder;
struct thread_coop;

// The work of one worker thread: clones the reference and the read cache,
// creates one engine per algo, and runs pieces from the scheduler until none
// is left.
class Walker {
public:
    Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* tids,
           const DriverOptions* options, const AlgoContext* runContext, const std::vector<Algo*>& algos,
           thread_coop* pool, int index);

    void walk() const;

private:
    Sharder* scheduler;
    const std::vector<Contig>* contigs;
    const std::map<std::string, int>* tids;
    const DriverOptions* options;
    const AlgoContext* runContext; // the driver's: temporary directory, command line
    std::vector<Algo*> algos;
    thread_coop* pool;
    int index;
};
