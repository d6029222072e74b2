// Output steps shared by the variant callers.
//
// VariantCallOutputAlgo is the part of the variant-caller base that puts
// calls on disk: the output header with its command-line entry, the output
// writer (a GVCFWriter or a VCFSplitWriter), output() that appends each
// piece file in genome order and finish() that closes the output.  Its
// Engine writes records into the piece file through a temporary writer and
// folds reference blocks: the first finished block of a piece is held back
// and travels as the piece result's head, so that the writer can join it
// with the previous piece's last block.
//
// The variant-caller base class derives from these and adds calling.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

class VariantCallOutputAlgo : public Algo {
public:
    class Engine;
    class Result;

    VariantCallOutputAlgo() = default;
    VariantCallOutputAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}
    ~VariantCallOutputAlgo() override;

    // Records the command line (the driver part, " --algo" and argv, argv[0]
    // being the algo's name) as a "##RavelithCommandLine.<name>" line.
    void setCommandLine(int argc, char** argv);
    void commandLineHeader(const std::string& text);
    // text as a double-quoted header value: its quotes and backslashes
    // escaped, so that an argument holding them keeps the line readable.
    static std::string quotedHeaderText(const std::string& text);

    // Appends the piece file of a result and removes it.
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    // Closes the output writer (once).
    void finish() override;

    VCFHeader header;
    std::unique_ptr<VCFWriter> writer; // GVCFWriter or VCFSplitWriter
};

class VariantCallOutputAlgo::Result : public Algo::Result, public GVCFWriter::Result {
public:
    uint64_t size() const override;
    std::string tempPath;
};

class VariantCallOutputAlgo::Engine : public Algo::Engine {
public:
    // samples: the output's sample names in column order (borrowed).
    Engine(const AlgoContext& ctx, VariantCallOutputAlgo* algo, const std::vector<std::string>* samples);
    ~Engine() override;

    // Writes one record into the piece file and indexes it.
    virtual void writeRecord(const VCFRecord& record);
    // Ends the current reference block: the piece's first block is held
    // back, every later one is written.
    void flushBlock();

    // Piece lifecycle helpers: open the piece file (named after outputPath)
    // and reset the blocks; close it and hand it over as a Result.
    void beginPiece(const std::string& outputPath);
    std::unique_ptr<Result> endPiece();

    const std::vector<std::string>* samples;
    std::unique_ptr<VCFWriter> writer; // temporary writer
    std::string tempPath;
    GQBlock block;      // the current reference block
    GQBlock firstBlock; // the piece's held block; start -1 = none yet
};

// Adds the "##RavelithCommandLine.<algo>" line of an algo's output: its ID,
// the product version, the date (now, UTC) and commandLine as the value of
// CommandLine (the caller quotes it where its output wants quotes).
void addCommandLineHeader(VCFHeader& header, const std::string& algo, const std::string& commandLine);

// The reference build named by a reference path ("hg19", "b37", ...,
// "unknown").
const char* guessReferenceBuild(const char* path);
