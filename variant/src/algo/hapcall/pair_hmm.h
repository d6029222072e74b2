// The pair-HMM: the log10 likelihood of every read of a region given every
// candidate allele (haplotype or indel allele).
//
// A PairHMM pairs a model, which turns each read's bases and qualities into
// per-position transition and emission inputs and post-processes its row of
// likelihoods, with per-thread engines that compute one read against one
// allele.  Each thread owns a main engine, chosen once by the environment
// variable `phmm` or by the processor (AVX, else SSE4.1, else plain code),
// and, when the main engine works in single precision, a double-precision
// twin that recomputes results too small for single precision.
//
// Engines by name: "drh", "frh", "dhr", "fhr" (plain code), "drhsse",
// "frhsse", "dhrsse", "fhrsse" (SSE4.1), "drhavx", "frhavx", "dhravx",
// "fhravx" (AVX); 'd'/'f' is the precision, "rh"/"hr" whether the matrices
// keep one row per read position or per haplotype position.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Allele;
struct ReadClip;

class PairHMM {
public:
    // The engine interface: one read against one allele.
    class Engine {
    public:
        Engine() = default;
        Engine(const Engine&) = delete;
        Engine& operator=(const Engine&) = delete;

        // Sizes the buffers for reads up to maxReadLen bases and alleles up
        // to maxHapLen bases, and `scratch` to scratchBytes; writes the
        // boundary values.  Keeps the haplotype cache.
        virtual void init(int maxReadLen, int maxHapLen, int scratchBytes);
        // The inputs of read position pos (qualities 0..127); positions come
        // in increasing order and position 0 starts a new read.
        virtual void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                   uint8_t gcp) = 0;
        virtual ~Engine();
        // log10 P(read | allele); 1 <= readLen <= maxReadLen, 1 <= hapLen <=
        // maxHapLen.  The previous allele's bytes must stay unchanged until
        // the next call for the same read.
        virtual double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) = 0;

        std::vector<uint8_t> work;    // matrices and per-position arrays
        std::vector<uint8_t> scratch; // one read's quality arrays, for the model
        int32_t maxReadLen = 0;
        int32_t maxHapLen = 0;
    };

    // The read-side half: transitions from qualities, and the post-processing
    // of each read's row of likelihoods.
    class Model {
    public:
        // Applies the settings it knows (unknown keys are ignored); false
        // when a value was rejected (the message is printed on stderr).
        virtual bool setParam(const std::map<std::string, double>& params) = 0;
        virtual ~Model() = default;
        // Scratch bytes needed in the engine for reads up to maxReadLen.
        virtual int paramSize(int maxReadLen) const = 0;
        // Calls engine.setTransition for every position of the clip.
        virtual void prepareRead(const ReadClip& clip, Engine& engine, bool debug) const = 0;
        // Post-processes the read's row (nAlleles values, refIndex or -1);
        // row[0] = NaN marks a poorly modelled read.
        virtual void finalizeLikelihoods(const ReadClip& clip, double* row, int nAlleles, int refIndex) const = 0;
    };

    // The gap qualities of the indel model (a type of its own, so that two
    // integers never pick the wrong model).
    struct IndelGaps {
        uint8_t open; // gap-open quality (the pileup caller: 45)
        uint8_t cont; // gap continuation quality (10)
    };
    // IndelModel.
    explicit PairHMM(IndelGaps gaps);
    // HaploModel: PCR indel model 0 NONE, 1 HOSTILE, 2 AGGRESSIVE,
    // 3 CONSERVATIVE.
    explicit PairHMM(int pcrIndelModel);
    // TumorNormalModel; normalSample -1 when there is none.
    PairHMM(int pcrIndelModel, int normalSample);
    // Any model (owned from now on).
    explicit PairHMM(Model* model);
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;
    virtual ~PairHMM();

    bool setParam(const std::map<std::string, double>& params) { return model->setParam(params); }

    // Fills rows begin..end-1 of result (reads.size() x alleles.size(),
    // row-major, caller's allele order).  A row whose first value is NaN on
    // entry is left alone.  debug < 0 traces everything, 0 nothing, k > 0
    // the read (k-1)/nAlleles and the allele line of cell k-1.  Throws
    // InvalidArgument when `phmm` names no engine, RuntimeError when the
    // processor lacks the named engine's instructions.
    void computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles, double* result,
                            unsigned begin, unsigned end, int debug) const;

    // Creates this thread's engines unless it has them.
    static void initThreadEngines();
    // A new engine by name; null for an unknown name.  RuntimeError when the
    // processor lacks the engine's instructions.
    static Engine* createEngine(const char* name);
    // The names of the twelve engines, in table order.
    static const char* const kEngineNames[12];
    // The engine name a thread would choose: `phmm`, or the processor's.
    static std::string wantedEngineName();
    // The processor's choice: "fhravx", "frhsse" or "frh".
    static const char* processorEngineName();
    // Checks `phmm` when the run starts: InvalidArgument for a name that is
    // no engine, RuntimeError for an engine the processor cannot run.
    static void checkEngineSetting();
    // This thread's engine names (empty before its first scoring).
    static std::string threadEngineName();
    static std::string threadTwinName();
    // Drops this thread's engines (the next scoring chooses again).
    static void releaseThreadEngines();

    // The processor query, replaceable for tests: CPUID of a leaf (eax, ebx,
    // ecx, edx) and XGETBV of register 0.  Null restores the processor's.
    using CpuidFunction = void (*)(unsigned leaf, unsigned regs[4]);
    using XgetbvFunction = uint64_t (*)();
    static void setCpuProbe(CpuidFunction cpuid, XgetbvFunction xgetbv);
    static bool processorHasSSE41();
    static bool processorHasAVX();

    Model* model = nullptr; // owned
};

// Throw RuntimeError "SSE4.1 instructions are not supported" / "AVX
// instructions are not supported" when the processor lacks them.
void checkSSE41Support();
void checkAVXSupport();
