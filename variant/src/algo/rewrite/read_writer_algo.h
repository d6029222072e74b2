// The "ReadWriter" algo: copies the reads of the run into one new BAM or CRAM
// file with the merged input header and a @PG record of its own, optionally
// filtered by flag bits and mapping quality.  Every engine writes the reads
// of each piece to a headerless part file in the temporary directory; output
// appends the parts in genome order through the parallel writer, and finish
// completes the file and its index.  Read-rewriting algos derive from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/bam/bam_writer.h"

class Read;
class ReadFilter;
class OutputReadHeader;
struct OptionSpec;
struct bam1_t;
struct bam1_header_t;

class ReadWriterAlgo : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ReadWriterAlgo* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        void exec_no_coor() override;
        std::unique_ptr<Algo::Result> result() override;
        // The plain ReadWriter's engine writes each read in the step where
        // it starts and keeps nothing; derived algos' engines do not stream.
        bool streamsReads() const override { return streams; }
        virtual int writeRead(bam1_t* record);
        bool streams = false;

    protected:
        // Writes one read (after the output filters) unless it starts before
        // minStart; throws on a write failure.
        void writeOne(Read* read, bam1_t* scratch, uint32_t minStart, bool checkStart);
        ReadWriterAlgo* owner;
        std::unique_ptr<ReadWriter> writer;
        // The plain writer's BAM output, when it may copy the records that
        // nothing changes from their BAM inputs as they are stored.
        BAMWriter* copier = nullptr;
        std::string partPath;
        bool isOpen = false;
        // The reads of one step and the record each is written through,
        // kept from step to step.
        std::vector<Read*> stepReads;
        bam1_t* stepRecord = nullptr;
    };

    struct Result : Algo::Result, ParallelReadWriter::Result {};

    // What an algo that writes its reads through a ReadWriter of its own
    // (algo/frame/child_algos.h) gives it in place of a command line.
    struct Settings {
        std::string output;
        std::string outputFormat;                         // "bam", "cram"; empty: by the output's suffix
        std::map<std::string, std::string> writerOptions; // bam_compression, CRAM options
        std::string commandLine;                          // of the output's @PG record
    };

    ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv);
    // A ReadWriter named `name` (the parent's) from typed settings.
    ReadWriterAlgo(const AlgoContext& ctx, const std::string& name, const Settings& settings);
    static const AlgoSpec& spec();
    ~ReadWriterAlgo() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;
    bool ignoreNoCoor() override { return false; }
    // The plain writer's engines stream; algos built on it that make other
    // engines say false.
    bool streamsReads() const override { return true; }
    void addStats(Stats& stats) override;

    virtual void setCommandLine(int argc, char** argv);
    virtual void addProgramRecord(OutputReadHeader& header);
    virtual Read* filterOutput(Read* read);

    static std::string makeCommandLine(const std::string& cmd, int argc, char** argv);

    const std::string& getOutputPath() const { return outputPath; }

protected:
    // For derived algos: the base part only; they parse their own options.
    ReadWriterAlgo(const AlgoContext& ctx, const char* name);
    // The option rows every read writer has: bam_compression, output_format
    // and cram_write_options.
    static OptionSpec compressionRow();
    static OptionSpec formatRow();
    static OptionSpec cramOptionsRow();

    bam1_header_t* header = nullptr;
    std::string commandLine;
    std::string outputPath;
    std::string outputFormat;
    std::map<std::string, std::string> writerOptions;
    std::unique_ptr<ParallelReadWriter> writer;
    int excludeMask = 0;
    std::vector<std::unique_ptr<ReadFilter>> outputFilters;
};
