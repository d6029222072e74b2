// The pair-HMM's forward recurrence written out plainly, in long double: the
// oracle the engines are checked against.  In a file of its own so that it
// is compiled with the product's optimisation (test files are not).
#pragma once

#include <string>
#include <vector>

// One read base's qualities: base, insertion, deletion, gap continuation.
struct PairHmmOracleQuals {
    int base, ins, del, gcp;
};

// log10 P(read | hap): forward algorithm over match, insertion and
// deletion states, every start position weighted 1/H.
double pairHmmOracle(const std::string& read, const std::vector<PairHmmOracleQuals>& q, const std::string& hap);
