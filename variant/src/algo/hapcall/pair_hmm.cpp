// The pair-HMM facade: engine choice, per-thread engines and the scoring of
// reads against sorted alleles.
#include "algo/hapcall/pair_hmm.h"

#include <cpuid.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "algo/hapcall/pair_hmm_engine.h"
#include "algo/hapcall/pair_hmm_model.h"
#include "base/env.h"
#include "base/error.h"
#include "base/startup_check.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/vcf/vcf_header.h"

using namespace pairhmm;

namespace {

// Results below this (log10) may have underflowed single precision; the
// double twin recomputes them.
constexpr double kUnderflowLimit = -64.12;

// Runs CPUID for leaf with subleaf 0, storing EAX, EBX, ECX and EDX in regs[0..3].
void processorCpuid(unsigned leaf, unsigned regs[4]) { __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]); }

// Reads extended control register 0 (ECX = 0), whose bits tell which register states the operating
// system saves.
uint64_t processorXgetbv()
{
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return uint64_t(edx) << 32 | eax;
}

// These are atomic so that setCpuProbe can swap the probes while other threads query them; the
// defaults ask the processor itself.
std::atomic<PairHMM::CpuidFunction> cpuidFunction{&processorCpuid};
std::atomic<PairHMM::XgetbvFunction> xgetbvFunction{&processorXgetbv};

// The engines of one thread, deleted when it ends (the twin first).
struct ThreadEngines {
    std::unique_ptr<PairHMM::Engine> main;
    std::unique_ptr<PairHMM::Engine> twin;
    std::string mainName;
    std::string twinName;
    // The twin is reset before the main engine.
    ~ThreadEngines()
    {
        twin.reset();
        main.reset();
    }
};
// Each thread gets its own engines, so their scratch buffers are never shared between threads.
thread_local ThreadEngines threadEngines;

[[noreturn]] void unknownEngine(const char* name)
{
    throw InvalidArgument(format_error("Unknown pair-HMM engine phmm=%s (use drh, frh, dhr, fhr, drhsse, frhsse, "
                                       "dhrsse, fhrsse, drhavx, frhavx, dhravx or fhravx)",
                                       name));
}

// The engine or an error: a thread is never left without one.
std::unique_ptr<PairHMM::Engine> makeEngine(const std::string& name)
{
    // createEngine returns null for an unknown name, which becomes an InvalidArgument here.
    std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(name.c_str()));
    if (!e) unknownEngine(name.c_str());
    return e;
}

// Allele order for scoring: by bases, a prefix before its extensions, so
// that neighbours share long prefixes.
bool alleleLess(const Allele& a, const Allele& b)
{
    // Compares only the shared length first and then puts the shorter allele first, so "AC" <
    // "ACG" < "AT".
    const int n = std::min(a.length, b.length);
    const int c = std::memcmp(a.bases, b.bases, size_t(std::max(n, 0)));
    return c != 0 ? c < 0 : a.length < b.length;
}

} // namespace

// ---- engines ---------------------------------------------------------------------

void PairHMM::Engine::init(int readLen, int hapLen, int scratchBytes)
{
    maxReadLen = readLen;
    maxHapLen = hapLen;
    scratch.resize(size_t(std::max(scratchBytes, 0)));
}

PairHMM::Engine::~Engine() = default;

// The index of a name picks the engine in createEngine. An even index is the double variant and
// the next odd one the float variant of the same kind, so a leading "d" means double and "f" means
// float.
const char* const PairHMM::kEngineNames[12] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                               "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

PairHMM::Engine* PairHMM::createEngine(const char* name)
{
    if (name == nullptr) return nullptr;
    int i = 0;
    while (i < 12 && std::strcmp(name, kEngineNames[i]) != 0) ++i;
    switch (i) {
    case 0:
        return new EngineRH<double>();
    case 1:
        return new EngineRH<float>();
    case 2:
        return new EngineHR<double>();
    case 3:
        return new EngineHR<float>();
    case 4:
        return new EngineRHSSE<double>();
    case 5:
        return new EngineRHSSE<float>();
    case 6:
        return new EngineHRSSE<double>();
    case 7:
        return new EngineHRSSE<float>();
    case 8:
        return new EngineRHAVX<double>();
    case 9:
        return new EngineRHAVX<float>();
    case 10:
        return new EngineHRAVX<double>();
    case 11:
        return new EngineHRAVX<float>();
    default:
        return nullptr;
    }
}

void PairHMM::setCpuProbe(CpuidFunction cpuid, XgetbvFunction xgetbv)
{
    cpuidFunction.store(cpuid != nullptr ? cpuid : &processorCpuid);
    xgetbvFunction.store(xgetbv != nullptr ? xgetbv : &processorXgetbv);
}

bool PairHMM::processorHasSSE41()
{
    unsigned regs[4] = {0, 0, 0, 0};
    const CpuidFunction cpuid = cpuidFunction.load();
    cpuid(0, regs);
    // Leaf 0 returns the highest leaf in EAX; zero means that leaf 1, which holds the feature
    // bits, is absent.
    if (regs[0] == 0) return false;
    cpuid(1, regs);
    // SSE4.1 is bit 19 of ECX in leaf 1.
    return (regs[2] >> 19 & 1) != 0;
}

bool PairHMM::processorHasAVX()
{
    unsigned regs[4] = {0, 0, 0, 0};
    const CpuidFunction cpuid = cpuidFunction.load();
    cpuid(0, regs);
    if (regs[0] == 0) return false;
    cpuid(1, regs);
    const unsigned ecx = regs[2];
    if ((ecx >> 27 & 1) == 0) return false;               // OSXSAVE: XGETBV may run
    if ((xgetbvFunction.load()() & 6) != 6) return false; // SSE and AVX state enabled
    // AVX itself is bit 28 of ECX, and it counts only after both checks above have passed.
    return (ecx >> 28 & 1) != 0;
}

void checkSSE41Support()
{
    if (!PairHMM::processorHasSSE41()) throw RuntimeError(format_error("SSE4.1 instructions are not supported"));
}

void checkAVXSupport()
{
    if (!PairHMM::processorHasAVX()) throw RuntimeError(format_error("AVX instructions are not supported"));
}

const char* PairHMM::processorEngineName()
{
    // The widest instruction set is chosen, always with a float engine; its double twin comes from
    // initThreadEngines.
    if (processorHasAVX()) return "fhravx";
    if (processorHasSSE41()) return "frhsse";
    return "frh";
}

std::string PairHMM::wantedEngineName()
{
    const char* v = envSetting("PHMM", "phmm");
    return v != nullptr ? v : processorEngineName();
}

void PairHMM::checkEngineSetting()
{
    // Without a setting the processor's choice is used, and that is always one of the known names.
    const char* v = envSetting("PHMM", "phmm");
    if (v == nullptr) return;
    // Building the engine checks both the name and the processor.
    makeEngine(v);
}

void PairHMM::initThreadEngines()
{
    ThreadEngines& te = threadEngines;
    // Only the first call on a thread builds its engines; later calls keep them even if the
    // setting has changed.
    if (te.main) return;
    const std::string name = wantedEngineName();
    std::unique_ptr<Engine> main = makeEngine(name);
    std::unique_ptr<Engine> twin;
    std::string twinName;
    // A float engine gets a double twin of the same kind, so "frhsse" gives "drhsse"; a name
    // starting with 'd' gets no twin.
    if (name[0] != 'd') {
        twinName = "d" + name.substr(1);
        twin = makeEngine(twinName);
    }
    // Both engines are built before either is stored, so a throw leaves the thread's engines as
    // they were.
    te.main = std::move(main);
    te.twin = std::move(twin);
    te.mainName = name;
    te.twinName = twinName;
}

// Empty until initThreadEngines has run on this thread, and again after releaseThreadEngines.
std::string PairHMM::threadEngineName() { return threadEngines.mainName; }

std::string PairHMM::threadTwinName() { return threadEngines.twinName; }

void PairHMM::releaseThreadEngines()
{
    ThreadEngines& te = threadEngines;
    te.twin.reset();
    // With main reset, the next initThreadEngines on this thread builds the engines anew.
    te.main.reset();
    te.mainName.clear();
    te.twinName.clear();
}

// ---- facade -----------------------------------------------------------------------

PairHMM::PairHMM(IndelGaps gaps) : model(new IndelModel(gaps.open, gaps.cont)) {}

PairHMM::PairHMM(int pcrIndelModel) : model(new HaploModel(pcrIndelModel)) {}

PairHMM::PairHMM(int pcrIndelModel, int normalSample) : model(new TumorNormalModel(pcrIndelModel, normalSample)) {}

// Takes ownership of m; the destructor deletes the model, whichever constructor made it.
PairHMM::PairHMM(Model* m) : model(m) {}

PairHMM::~PairHMM() { delete model; }

// Fills result as rows of nAlleles values, one row per read, but only for the reads in [begin,
// end). Row j starts at j * nAlleles, so result must hold at least end * nAlleles values.
void PairHMM::computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles, double* result,
                                 unsigned begin, unsigned end, int debug) const
{
    const int nAlleles = int(alleles.size());
    int maxReadLen = 0, maxHapLen = 0, refIndex = -1;
    // The engine is sized by the longest clip in the range and the longest allele.
    for (unsigned j = begin; j < end; ++j) maxReadLen = std::max(maxReadLen, reads[j].eoff - reads[j].soff);
    for (int a = 0; a < nAlleles; ++a) {
        maxHapLen = std::max(maxHapLen, alleles[size_t(a)].length);
        // If several alleles are marked REF, refIndex is the last of them; if none is, it stays
        // -1.
        if (alleles[size_t(a)].isRef != 0) refIndex = a;
    }
    std::vector<int> order(static_cast<size_t>(nAlleles));
    std::iota(order.begin(), order.end(), 0);
    // Alleles are scored in alleleLess order, which is stable for equal alleles, yet each result
    // still lands at its allele's own index.
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return alleleLess(alleles[size_t(x)], alleles[size_t(y)]); });

    initThreadEngines();
    Engine& engine = *threadEngines.main;
    Engine* twin = threadEngines.twin.get();
    const int scratchBytes = model->paramSize(maxReadLen);
    engine.init(maxReadLen, maxHapLen, scratchBytes);
    // With no alleles the engine is still initialised, but no row is touched.
    if (nAlleles == 0) return;
    bool twinReady = false;
    for (unsigned j = begin; j < end; ++j) {
        double* row = result + size_t(j) * size_t(nAlleles);
        // A NaN in the first cell of a row marks a read to skip, and its row is left unchanged.
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[j];
        // A negative debug traces every read. A positive one names cell debug - 1 in row-major
        // order: with 3 alleles, debug 5 is cell 4, which is read 1, allele 1.
        const bool dbg = debug < 0 || (debug > 0 && unsigned(debug - 1) / unsigned(nAlleles) == j);
        model->prepareRead(clip, engine, dbg);
        const int L = clip.eoff - clip.soff;
        const char* bases = L > 0 ? clip.read->bases() + clip.soff : nullptr;
        for (const int a : order) {
            const Allele& allele = alleles[size_t(a)];
            if (debug < 0 || (debug > 0 && size_t(debug - 1) == size_t(j) * size_t(nAlleles) + size_t(a))) {
                std::string line = allele.isRef != 0 ? "REF\t" : "HAP\t";
                line.append(allele.bases, size_t(std::max(allele.length, 0)));
                line += '\n';
                std::fputs(line.c_str(), stderr);
            }
            // An empty read or allele explains nothing.
            if (L <= 0 || allele.length <= 0) {
                row[a] = -std::numeric_limits<double>::infinity();
                continue;
            }
            double v = engine.compute(L, bases, allele.length, allele.bases, dbg);
            // A result below the limit is recomputed by the double twin. The twin is initialised
            // once per call, at its first use, and the read is prepared again for it because
            // prepareRead works on the engine it is given.
            if (v < kUnderflowLimit && twin != nullptr) {
                if (!twinReady) {
                    twin->init(maxReadLen, maxHapLen, scratchBytes);
                    twinReady = true;
                }
                model->prepareRead(clip, *twin, dbg);
                v = twin->compute(L, bases, allele.length, allele.bases, dbg);
            }
            row[a] = v;
        }
        // Runs once per read, after all its alleles are scored, with the whole row and the REF
        // index.
        model->finalizeLikelihoods(clip, row, nAlleles, refIndex);
    }
}

// A wrong phmm is refused before any work.
static StartupCheck phmmCheck("vcall: phmm", PairHMM::checkEngineSetting);
