// Annotators for the tests of the annotation framework and the caller base
// (the shipped annotators register themselves elsewhere; these take
// precedence over them).  In the test binaries that call
// linkTestAnnotators():
//   "TestDepth"   INFO DP (reads covering the site), INFO MQ (60.00),
//                 INFO MQ0 and FORMAT MIN_DP (header only);
//   "TestStrand"  INFO FS and SOR (header only);
//   an algo-specific "TestDepth" builder for the class SpecialCaller, whose
//   DP line says "Special depth" and which also serves INFO XSPEC.
#pragma once

#include "algo/callbase/variant_call_algo.h"

class SpecialCaller : public VariantCallAlgo {
public:
    SpecialCaller(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv) {}
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext&, int) override { return nullptr; }
};

void linkTestAnnotators();
