// The depth-based re-estimate of the multi-k-mer assembler's smallest k-mer
// size and prune factor: when it is worth running and how far it may go.
// Kept apart from the assembler so that a caller's settings can hold one.
#pragma once

// When and how far the smallest k-mer size and the prune factor may be
// raised for a deep region.
struct EstimateParam {
    double af = 0.2;      // expected allele fraction
    double pvalue = 1e-9; // tolerated probability of missing a k-mer
    double log10p = -9.0; // log10(pvalue)
    double z = 3.0;       // normal quantile of pvalue
    int minDepth = 200;   // depth from which a re-estimate is worth it

    // minDepth: the first depth 10, 15, 20, ... at which fewer than
    // pruneFactor of the reads would carry a k-mer of an allele at fraction
    // af with probability below pvalue; z: the first 3.0, 3.2, ... whose
    // upper normal tail is below pvalue.
    void init(int kmerSize, int pruneFactor, double af, double pvalue, int readLength);
};
