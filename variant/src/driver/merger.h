// The ordered result merger: a thread of its own that hands the finished
// pieces' results to the algos' output operations strictly in genome order
// (unmapped reads last) and releases the space they held, so that workers
// held back by back-pressure can go on.
#pragma once

#include <vector>

#include "algo/frame/algo.h"

class Sharder;

class Merger {
public:
    Merger(Sharder* scheduler, const std::vector<Algo*>& algos);

    // The thread body: returns when every piece has been handed out,
    // completed and output.  An Exception ends the process with status 255.
    void operator()();

    // The same loop without the process exit, for callers that handle the
    // exception themselves.
    void run();

private:
    Sharder* scheduler;
    std::vector<Algo*> algos;
};
