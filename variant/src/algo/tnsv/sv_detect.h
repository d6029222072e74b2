// The structural-variant run over the two sorted evidence files of TNsv:
// breakpoints are loaded and paired by sequence, the read pairs are walked
// again window by window to count support and find more pairs, breakend
// pairs and insertions are resolved and written, head-to-tail and
// reverse-complement joins become deletion, duplication and inversion
// records, and the sequences the run cannot place itself go through the
// external aligner when one is given.  The calls are written as one sorted
// VCF.
#pragma once

#include <string>
#include <vector>

#include "algo/sv/read_pair_stage.h"
#include "algo/sv/sv_aligner.h"
#include "algo/tnsv/tnsv.h"
#include "readdata/interval.h"

class FAHandle;
struct thread_coop;

struct SVDetectRun {
    std::string name; // the algo name, for messages
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
    std::string dataEvidence, mateEvidence;
    TNsv::OncoSVAlgoParam param;
    std::string tumorSample, normalSample;
    int tumorIndex = 0;
    std::vector<Contig> contigs; // the reads' contigs, in output order
    ReadFetcher fetch;           // thread-safe: each thread reads through its own reader
    std::string output;          // the calls' VCF
    std::string tempDir;
    // The aligner's argument vector; the FASTQ path is appended and its
    // standard output is the SAM.  Empty: no realignment.
    std::vector<std::string> aligner;
    // Or the aligner as a shell command (reference "$1", FASTQ on standard
    // input, SAM on standard output); used when its text is not empty.
    SVMapCommand mapCommand;
    // The per-base depth files of the normal and the tumor (CoverageReader
    // prefixes, normal first) and the two samples' mean depths over the
    // run; empty: no depth.  With them the deletion and duplication records
    // carry the tumor's mean depth over the event (DPR) and the
    // tumor/normal ratio of the depths there over that of the run (DPRATIO),
    // and the realigned ends are paired by their depth ratio.
    std::vector<std::string> depthPrefixes;
    std::vector<double> meanDepth;
};

void detectSomaticSV(const SVDetectRun& run);
