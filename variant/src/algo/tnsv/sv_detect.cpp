#include "algo/tnsv/sv_detect.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include "algo/frame/algo.h"
#include "algo/sv/coverage_reader.h"
#include "algo/sv/evidence_reader.h"
#include "algo/sv/realign_exchange.h"
#include "algo/sv/sv_candidates.h"
#include "algo/sv/sv_vcf_output.h"
#include "base/coop.h"
#include "base/crash.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/parse.h"
#include "base/timer.h"
#include "base/output_file.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_sort.h"

namespace {

constexpr double kThreshold = 30;

std::map<std::string, std::vector<MateRecord>> loadMates(const std::string& path, const std::vector<Contig>& contigs)
{
    EvidenceReader in(path, true, &contigs);
    std::map<std::string, std::vector<MateRecord>> mates;
    while (in.next()) mates[in.contig()].push_back(in.mate());
    return mates;
}

int defaultMinReadSupport(const BreakpointTable& table)
{
    size_t n = 0;
    for (const auto& [c, v] : table)
        for (const PointMtStruct& r : v) n += r.support > 3 ? 1 : 0;
    if (n < 100001) return 3;
    if (n <= 1000000) return 5;
    if (n <= 1500000) return 7;
    if (n <= 1800000) return 10;
    return 12;
}

// The depth notes of deletion and duplication records.
struct DepthNotes {
    std::vector<CoverageReader>* readers = nullptr;
    const std::vector<std::string>* prefixes = nullptr; // normal, tumor
    double runRatio = 0;                                // tumor / normal mean depth of the run, 0 unknown
};

const char kDepthRatioHeader[] =
    "##INFO=<ID=DPRATIO,Number=1,Type=Float,Description=\"Tumor/normal ratio of the average depths in the region "
    "over that ratio in the whole run\">\n";

// The decimal number a field starts with (up to a tab or ';'), through the
// checked parser; 0 when there is none.
long leadingNumber(const char* text)
{
    const size_t n = std::strcspn(text, "\t;\n");
    int64_t v = 0;
    return parseLong(std::string(text, n).c_str(), v) == 0 ? long(v) : 0;
}

// The index of the n-th tab (0-based n) of a line, or npos.
size_t nthTab(const std::string& line, int n)
{
    size_t at = std::string::npos;
    for (int i = 0; i <= n; ++i) {
        at = line.find('\t', at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return at;
    }
    return at;
}

// The value of key in an INFO text, or null.
const char* infoValue(const std::string& info, const char* key)
{
    const size_t n = std::strlen(key);
    for (size_t at = 0; at < info.size();) {
        if (info.compare(at, n, key) == 0 && at + n < info.size() && info[at + n] == '=')
            return info.c_str() + at + n + 1;
        const size_t semi = info.find(';', at);
        if (semi == std::string::npos) break;
        at = semi + 1;
    }
    return nullptr;
}

// Appends DPR (the tumor's mean depth over [POS, END)) and, when the normal
// has depth there, DPRATIO to the INFO of a DEL or DUP record.
void addDepthNotes(std::string& line, DepthNotes& notes)
{
    std::vector<size_t> tabs;
    for (size_t i = 0; i < line.size() && tabs.size() < 8; ++i)
        if (line[i] == '\t') tabs.push_back(i);
    if (tabs.size() < 7) return;
    const size_t infoEnd = tabs.size() > 7 ? tabs[7] : line.size() - 1;
    const std::string info = line.substr(tabs[6] + 1, infoEnd - tabs[6] - 1);
    const char* type = infoValue(info, "SVTYPE");
    const char* end = infoValue(info, "END");
    if (type == nullptr || end == nullptr || (std::strncmp(type, "DEL", 3) != 0 && std::strncmp(type, "DUP", 3) != 0) ||
        (type[3] != ';' && type[3] != '\0'))
        return;
    const std::string contig = line.substr(0, tabs[0]);
    const long pos = leadingNumber(line.c_str() + tabs[0] + 1), stop = leadingNumber(end);
    if (pos < 1 || stop <= pos || stop > long(UINT32_MAX)) return;
    std::vector<float> depth = coverageAround(*notes.readers, *notes.prefixes, uint32_t(pos), uint32_t(stop), contig);
    if (depth.size() != 2) return;
    char text[96];
    int n = snprintf(text, sizeof text, ";DPR=%.2f", double(depth[1]));
    if (depth[0] > 0 && notes.runRatio > 0)
        snprintf(text + n, sizeof text - size_t(n), ";DPRATIO=%.3f",
                 double(depth[1]) / double(depth[0]) / notes.runRatio);
    line.insert(infoEnd, text);
}

// REF of a record with a symbolic ALT ("<DEL>", "<INS>", ...): the
// reference base at POS, whatever base the writer had at hand (the anchor
// or clip base of a breakpoint is a read's base, not the reference's).
void setReferenceBase(std::string& line, FAHandle* reference)
{
    if (reference == nullptr) return;
    size_t tabs[4];
    size_t n = 0;
    for (size_t i = 0; i < line.size() && n < 4; ++i)
        if (line[i] == '\t') tabs[n++] = i;
    if (n < 4 || tabs[3] - tabs[2] != 2 || line[tabs[3] + 1] != '<') return;
    const std::string contig = line.substr(0, tabs[0]);
    int64_t pos = 0;
    if (parseLong(line.substr(tabs[0] + 1, tabs[1] - tabs[0] - 1).c_str(), pos) != 0 || pos < 1 ||
        pos > int64_t(UINT32_MAX))
        return;
    char base = 0;
    if (reference->fetch(contig.c_str(), Locus(pos - 1), Locus(pos), &base) != 1 || base == 0) return;
    line[tabs[2] + 1] = char(std::toupper(static_cast<unsigned char>(base)));
}

// The calls as the sort takes them, to notedPath: with depth notes, DEL and
// DUP records get them (and their header line); REF of a symbolic record is
// the reference base; a record that does not lie within its contig is left
// out (and counted in a warning).
void noteCalls(const std::string& unsorted, const std::string& notedPath, const std::vector<Contig>& contigs,
               const std::string& who, DepthNotes* notes, FAHandle* reference)
{
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(unsorted.c_str(), "r"));
    if (!in) throw RuntimeError(format_error("Failed to open file %s: %s", unsorted.c_str(), std::strerror(errno)));
    FILE* out = fopen(notedPath.c_str(), "w");
    if (out == nullptr)
        throw RuntimeError(format_error("Failed to open file %s: %s", notedPath.c_str(), std::strerror(errno)));
    std::map<std::string, size_t> order;
    for (size_t i = 0; i < contigs.size(); ++i) order.emplace(contigs[i].name, i);
    size_t outside = 0;
    bool written = true;
    char* line = nullptr;
    size_t cap = 0;
    int n;
    while ((n = in->getline(&line, &cap)) > 0) {
        std::string l(line, size_t(n));
        if (l.back() != '\n') l += '\n';
        if (l[0] == '#') {
            if (notes != nullptr && l.compare(0, 6, "#CHROM") == 0) written &= fputs(kDepthRatioHeader, out) != EOF;
            written &= fputs(l.c_str(), out) != EOF;
            continue;
        }
        const size_t tab = l.find('\t');
        auto o = order.find(l.substr(0, tab));
        const long pos = leadingNumber(l.c_str() + tab + 1);
        // A record must lie on its contig: POS and END within its length.
        if (o != order.end() && contigs[o->second].length != UINT32_MAX) {
            const size_t info = nthTab(l, 6);
            const std::string rest = info == std::string::npos ? std::string() : l.substr(info + 1);
            const char* end = infoValue(rest, "END");
            const long last = std::max(pos, end != nullptr ? leadingNumber(end) : 0L);
            if (pos < 1 || last > long(contigs[o->second].length)) {
                ++outside;
                continue;
            }
        }
        if (notes != nullptr) addDepthNotes(l, *notes);
        setReferenceBase(l, reference);
        written &= fputs(l.c_str(), out) != EOF;
    }
    free(line);
    const int readError = in->error();
    if (fclose(out) != 0 || !written)
        throw RuntimeError(format_error("Failed to write file %s: %s", notedPath.c_str(), std::strerror(errno)));
    if (readError != 0)
        throw RuntimeError(format_error("Failed to read file %s: %s", unsorted.c_str(), in->strerror()));
    if (outside != 0) print_named_warning(who, "left out %zu calls that do not lie within their contig", outside);
}

// An evidence file of this run may still wait under its written name.
std::string readableName(const std::string& path)
{
    const std::string w = writtenNameOf(path);
    return w.empty() ? path : w;
}

// The FILE of the unsorted calls, closed on every way out.
struct CallsFile {
    FILE* f = nullptr;
    std::string path;
    ~CallsFile()
    {
        if (f != nullptr) fclose(f);
        if (!path.empty()) unlink(path.c_str());
    }
};

void printParam(const char* name, long value) { fprintf(stderr, "\t%s=%ld\n", name, value); }
void printParam(const char* name, double value) { fprintf(stderr, "\t%s=%g\n", name, value); }
void printParam(const char* name, const std::string& value) { fprintf(stderr, "\t%s=%s\n", name, value.c_str()); }
void printParam(const char* name, int value) { printParam(name, long(value)); }

void printMemory()
{
    fprintf(stderr, "Current mem: %d; peak mem: %d\n", int(currentRss() >> 20), int(peakRss() >> 20));
}

// The size and support settings, in the order both parameter listings give them.
void printSizeParams(const TNsv::OncoSVAlgoParam& p, const SVStageSettings& set)
{
    printParam("gaptolinit", p.gaptolinit);
    printParam("MinSVSize", p.MinSVSize);
    printParam("MaxSVSize", set.maxSvSize);
    printParam("MinMutLen", p.rescueClipLen);
    printParam("MinReadSupport", p.rescueSupport);
    printParam("InitMinMutLen", p.rescueLongClipLen);
    printParam("InitMinReadSupport", p.rescueLongClipSupport);
    printParam("minMatchLen", p.minMatchLen);
    printParam("MaxGap", p.max_isize);
    printParam("MinGap", p.min_isize);
    printParam("isize_margin", p.isize_margin);
    printParam("minReadPairSupport", p.minReadPairSupport);
}

void printInputParams(const SVDetectRun& run, const SVStageSettings& set)
{
    const TNsv::OncoSVAlgoParam& p = run.param;
    fprintf(stderr, "Input params: \n");
    printParam("syn_mode", p.syn_mode);
    printParam("pairend_mode", p.pairend_mode);
    printParam("sv_type", p.sv_type);
    printParam("min_mapQ", p.min_maq_sv);
    printParam("Normal sample", run.normalSample);
    printParam("Tumor_sample", run.tumorSample);
    printSizeParams(p, set);
    printParam("min_read_support", p.min_read_support_override);
    printMemory();
}

// The kinds a run searches, as its list names them.
void announceKinds(uint32_t kinds)
{
    std::string on = "SV detections with ";
    const std::pair<uint32_t, const char*> names[] = {
        {SV_DEL, "DEL"}, {SV_INV, "INV"}, {SV_DUP, "DUP"}, {SV_FUS, "FUS"}};
    for (const auto& [bit, name] : names)
        if ((kinds & bit) != 0) on += std::string(name) + " ";
    fprintf(stderr, "%s\n", on.c_str());
}

// Seconds of the debug lines' elapsed times: since the previous such line,
// or since the start.
struct ElapsedClock {
    double mark;
    bool sincePrevious;
    double next()
    {
        const double now = wallTime(), s = now - mark;
        if (sincePrevious) mark = now;
        return s;
    }
};

// Every breakpoint against every later one (later in its contig or on a
// later contig): two that are one junction seen twice join a group.
void groupDuplicateBreakpoints(BreakpointTable& table, std::vector<PMUGroup>& groups, PackPool& pool, bool debug)
{
    std::vector<std::pair<const std::string*, std::vector<PointMtStruct>*>> contigs;
    for (auto& [name, records] : table) contigs.emplace_back(&name, &records);
    for (size_t c = 0; c < contigs.size(); ++c) {
        std::vector<PointMtStruct>& mine = *contigs[c].second;
        if (debug) fprintf(stderr, "\rRazed %s........              \n", contigs[c].first->c_str());
        for (size_t i = 0; i < mine.size(); ++i) {
            const GroupMember a(*contigs[c].first, int(i));
            for (size_t d = c; d < contigs.size(); ++d) {
                std::vector<PointMtStruct>& theirs = *contigs[d].second;
                for (size_t j = d == c ? i + 1 : 0; j < theirs.size(); ++j)
                    groupBreakpoints(mine[i], theirs[j], groups, a, GroupMember(*contigs[d].first, int(j)), pool);
            }
        }
    }
}

} // namespace

SVStageSettings svStageSettings(const TNsv::OncoSVAlgoParam& p, bool somatic)
{
    SVStageSettings s;
    const bool syn = p.syn_mode != 0;
    // The kind list was checked when the option was read.
    const uint32_t listed = p.sv_type.empty() ? 0 : parseSvTypeList(p.sv_type.c_str());
    if (!somatic) {
        s.kinds = s.listedKinds = p.sv_type.empty() ? uint32_t(SV_ALL) : listed;
        s.maxSvSize = p.MaxSVSize;
        return s;
    }
    s.kinds = !p.sv_type.empty() ? listed : syn ? uint32_t(SV_DEL | SV_INV | SV_DUP) : uint32_t(SV_FUS);
    s.listedKinds = s.kinds;
    s.announceKinds = true;
    // The deletion and the duplication search run together.
    if ((s.kinds & (SV_DEL | SV_DUP)) != 0) s.kinds |= SV_DEL | SV_DUP;
    s.delDupNearestFirst = true;
    s.maxSvSize = p.MaxSVSize_given ? p.MaxSVSize : syn ? 1000000 : 2147483647;
    s.minMeanMapq = p.min_map_qual_given ? double(p.min_maq_sv) : syn ? -1.0 : 6.0;
    s.keepAllMapq = syn;
    s.groupDuplicates = syn;
    s.skipInsertions = syn;
    s.joinsFirst = true;
    s.joinGap = p.gaptolinit;
    s.singleEndInversions = true;
    s.rescueAllActive = true;
    s.alignerThresholdsOfParam = true;
    s.tenRampScores = true;
    s.seedAllSupported = true;
    s.seedByUpperBound = true;
    s.candidatesOnlyRealigned = true;
    s.debugContigsOfEvidence = true;
    s.separateReadPairMaps = true;
    s.discordantLimit = 300;
    s.traversalByReadPairSupport = true;
    s.readPairShift = 60;
    s.readPairInsertionGap = 10;
    s.readPairSupportOfParam = true;
    s.readPairMaxOfRun = true;
    s.readPairKeysOfFirstEnd = true;
    s.elapsedSincePrevious = true;
    return s;
}

bool pairable(const PointMtStruct& r, const std::vector<PMUGroup>& groups, unsigned minMatchLen, unsigned K,
              int minReadSupport)
{
    return isActive(r, groups) && r.length() >= minMatchLen && r.clipLen >= 10 && r.anchorLen >= 10 &&
           r.clipLen >= K / 2 && int64_t(r.support) > minReadSupport;
}

SeedPoints seedPoints(BreakpointTable& table, const std::map<std::string, int>& contigIndex,
                      const std::vector<PMUGroup>& groups, const SVStageSettings& set, uint32_t seedSupport,
                      unsigned seedLen, unsigned minMatchLen, unsigned K, int minReadSupport)
{
    SeedPoints out;
    for (auto& [contig, records] : table) {
        auto ci = contigIndex.find(contig);
        if (ci == contigIndex.end()) continue;
        for (PointMtStruct& r : records) {
            // The somatic stage files a breakpoint a join has used as well:
            // the windows may still pair it with a read pair's mate.
            const bool seeded = set.seedAllSupported ? r.support >= seedSupport && r.length() >= seedLen
                                                     : pairable(r, groups, minMatchLen, K, minReadSupport);
            if (!seeded) continue;
            out.list.push_back(&r);
            out.contigOf.push_back(uint32_t(ci->second));
        }
    }
    // The third stage walks the breakpoints in contig-index order.
    std::vector<size_t> idx(out.list.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        return out.contigOf[a] != out.contigOf[b] ? out.contigOf[a] < out.contigOf[b]
                                                  : out.list[a]->pos < out.list[b]->pos;
    });
    SeedPoints sorted;
    for (size_t i : idx) sorted.list.push_back(out.list[i]), sorted.contigOf.push_back(out.contigOf[i]);
    return sorted;
}

std::vector<ResolutionStep> resolutionPhases(bool separate)
{
    typedef ResolutionStep S;
    if (separate)
        return {
            {"BRNResolve", S::ResolveBreakends, S::SequencePairs, 1},
            {"INSResolve", S::ResolveInsertions, S::NeighbourInsertions, 1},
            {"DCBNDTrav", S::TraverseBreakends, S::SequencePairs, 0, true},
            {"DCINSTrav", S::TraverseInsertions, S::NeighbourInsertions, 0},
            {"BRNResolve2ndRnd", S::ResolveBreakends, S::ReadPairPairs, 0, true},
            {"INSResolve2ndRnd", S::ResolveInsertions, S::ReadPairInsertions, 0},
        };
    return {
        {"BRNResolve", S::ResolveBreakends, S::ReadPairPairs, 1},
        {"BRNResolve", S::ResolveBreakends, S::SequencePairs, 1},
        {"INSResolve", S::ResolveInsertions, S::NeighbourInsertions, 1},
        {"BRNResolve2ndRnd", S::ResolveBreakends, S::ReadPairPairs, 0},
        {"INSResolve2ndRnd", S::ResolveInsertions, S::NeighbourInsertions, 0},
        {"DCBNDTrav", S::TraverseBreakends, S::SequencePairs, 0},
        {"DCINSTrav", S::TraverseInsertions, S::NeighbourInsertions, 0},
    };
}

std::vector<Contig> evidenceContigs(const std::string& breakpointFile, const std::vector<Contig>& runContigs,
                                    std::vector<std::string>& names)
{
    EvidenceReader reader(breakpointFile, false);
    names = reader.declared();
    std::vector<Contig> out;
    for (const std::string& name : names) {
        const int64_t declared = reader.declaredLength(name);
        uint32_t length = 0xffffffffu;
        if (declared >= 0 && declared < int64_t(0xffffffffu)) {
            length = uint32_t(declared);
        } else {
            for (const Contig& c : runContigs)
                if (c.name != nullptr && name == c.name) length = c.length;
        }
        out.push_back(Contig{name.c_str(), 0, length});
    }
    return out;
}

void setResolutionLimits(ResolutionContext& c, const SVStageSettings& set, const TNsv::OncoSVAlgoParam& p,
                         int minReadSupport)
{
    c.minReadPairs = unsigned(std::max(p.minReadPairSupport, 0));
    c.minTumorReads = set.traversalByReadPairSupport ? uint32_t(std::max(p.minReadPairSupport, 0))
                                                     : uint32_t(std::max(minReadSupport, 1));
    c.traverseDist = set.discordantLimit;
}

void runResolution(const std::vector<ResolutionStep>& steps, const ResolutionMaps& maps, const ResolutionContext& c)
{
    std::unique_ptr<Timer::Stage> timed;
    const char* running = nullptr;
    // A map to release once the timer of the step that read it last stops.
    BreakendPairMap* pending = nullptr;
    auto stopTimer = [&] {
        timed.reset();
        if (pending != nullptr) releaseBreakendPairs(*pending);
        pending = nullptr;
    };
    for (const ResolutionStep& step : steps) {
        if (running == nullptr || std::strcmp(running, step.timer) != 0 || pending != nullptr) {
            stopTimer();
            timed = std::make_unique<Timer::Stage>(Timer::get(step.timer));
            running = step.timer;
        }
        BreakendPairMap& bnds =
            *(step.input == ResolutionStep::SequencePairs ? maps.sequencePairs : maps.readPairPairs);
        InsertionCandidateMap& ins =
            *(step.input == ResolutionStep::ReadPairInsertions ? maps.readPairInsertions : maps.neighbourInsertions);
        switch (step.op) {
        case ResolutionStep::ResolveBreakends:
            ResolveBreakendPairs(bnds, *c.groups, c.minGap, c.maxGap, c.margin, 0, c.threshold, c.threshold, *c.qs,
                                 *c.called, c.out, c.reference, step.firstPass, *c.contigs, *c.bndCounter);
            break;
        case ResolutionStep::ResolveInsertions:
            ResolveInsertions(ins, c.out, *c.groups, *c.called, *c.qs, 0, c.threshold, c.threshold, *c.insCounter,
                              c.minReadPairs, c.reference, step.firstPass, *c.contigs);
            break;
        case ResolutionStep::TraverseBreakends:
            emitBreakendPairs(bnds, *c.called, c.out, c.traverseDist, *c.groups, *c.qs, c.threshold, 0, c.reference,
                              *c.contigs, *c.bndCounter);
            break;
        case ResolutionStep::TraverseInsertions:
            emitInsertions(ins, *c.called, c.out, c.traverseDist, *c.groups, *c.qs, c.threshold, 0, *c.insCounter,
                           c.minTumorReads, c.reference, *c.contigs);
            break;
        }
        if (step.releaseAfter) pending = &bnds;
    }
    stopTimer();
}

namespace {

// One run of the stage: what its steps share, and the steps themselves, in
// the order detectSomaticSV runs them.  Each step reads what the earlier
// ones left here.
class SVDetection {
public:
    explicit SVDetection(const SVDetectRun& r);
    ~SVDetection()
    {
        releaseBreakendPairs(pairs);
        releaseBreakendPairs(connected);
    }
    SVDetection(const SVDetection&) = delete;
    SVDetection& operator=(const SVDetection&) = delete;

    // The steps, in order.
    void openCalls();
    void loadEvidence();
    void joinFirst();
    void chooseSeeds();
    void matchBySequence();
    void pairNeighbours();
    void makeSearchIntervals();
    void clusterReadPairs();
    void resolve();
    void joinLast();
    void realign();
    void writeCalls();

private:
    void writeCandidateRecords(const RealignExchange& ex);

    const SVDetectRun& run;
    const TNsv::OncoSVAlgoParam& p;
    const unsigned minMatchLen, K, Q;
    const SVStageSettings set;
    const int minLen, maxLen;
    const uint32_t kinds;
    const bool fusions;
    ElapsedClock elapsed;
    // The depth files: normal, then tumor.
    const std::vector<std::string> prefixes;
    std::vector<CoverageReader> readers;

    // A signal ending the run removes the stage's scratch files and stops
    // the aligner when it runs.
    ExchangeSignalGuard guard;
    CallsFile calls;
    FILE* out = nullptr;
    std::vector<std::string> evidenceNames;
    std::vector<Contig> runContigs;

    PackPool packs;
    BreakpointTable table;
    std::vector<PMUGroup> groups;
    std::map<std::string, int> contigIndex;
    ContigList contigList;
    int autoSupport = 0, minReadSupport = 0;
    JoinCandidates joins;
    int counter = 0;
    BreakpointPtrTable usable;
    uint64_t maxWords = 1;
    unsigned seedLen = 0;
    SeedPoints seeds;

    BreakendPairMap pairs;
    InsertionCandidateMap insertions;
    QualScore qs;
    CalledBreakpoints called;
    int bndCounter = 0, insCounter = 0;
    uint32_t widest = 0;
    SearchIntervals intervals;
    BreakendPairMap connected;
    InsertionCandidateMap readPairInsertions;
};

SVDetection::SVDetection(const SVDetectRun& r)
    : run(r), p(r.param), minMatchLen(unsigned(std::max(p.minMatchLen, 1))),
      K(minMatchLen < 21 ? (minMatchLen + 3) / 4 * 4 : 20), Q(std::max(4u, std::min(minMatchLen, 20u) / 4 * 4)),
      set(svStageSettings(p, r.somaticStage)), minLen(p.MinSVSize), maxLen(set.maxSvSize), kinds(set.kinds),
      fusions((kinds & SV_FUS) != 0), elapsed{wallTime(), set.elapsedSincePrevious},
      prefixes(r.depthPrefixes.size() == 2 ? r.depthPrefixes : std::vector<std::string>()), readers(prefixes.size()),
      qs(set.tenRampScores ? QualScore::tenRamp() : QualScore::standard()), called(makeCalledBreakpoints())
{}

// The scratch file of the unsorted calls and its header.
void SVDetection::openCalls()
{
    if (run.debug) printInputParams(run, set);
    if (set.announceKinds || run.debug) announceKinds(set.announceKinds ? set.listedKinds : kinds);
    calls.path = Algo::tempfile(run.tempDir, run.output + ".unsorted", 9);
    ExchangeSignalGuard::addFile(calls.path);
    calls.f = fopen(calls.path.c_str(), "w");
    if (calls.f == nullptr)
        throw RuntimeError(format_error("Failed to open file %s: %s", calls.path.c_str(), std::strerror(errno)));
    out = calls.f;
    // A debug run of the somatic stage works on the breakpoint file's
    // contigs.
    runContigs = run.debug && set.debugContigsOfEvidence
                     ? evidenceContigs(readableName(run.dataEvidence), run.contigs, evidenceNames)
                     : run.contigs;
    writeSvHeader(out, p.syn_mode != 0 ? svHeaderTyped : svHeaderBreakend, runContigs, kThreshold, run.tumorSample,
                  run.normalSample);
}

// The breakpoints, their contigs and the support threshold.
void SVDetection::loadEvidence()
{
    table = loadBreakpoints(readableName(run.dataEvidence), set.minMeanMapq, set.keepAllMapq, K, packs, &runContigs);
    buildContigIndex(contigIndex, runContigs, contigList, table);
    autoSupport = defaultMinReadSupport(table);
    minReadSupport = p.min_read_support_override >= -999 ? p.min_read_support_override : autoSupport;
    if (run.debug) {
        const size_t total = size_t(countBreakpoints(table));
        size_t n4 = 0, above = 0;
        for (const auto& [c, v] : table)
            for (const PointMtStruct& r : v) {
                n4 += r.support >= 4 ? 1 : 0;
                above += int64_t(r.support) > autoSupport ? 1 : 0;
            }
        fprintf(stderr, "Read %zu records\n", total);
        fprintf(stderr, "With default min_read_support (3), there are %zu breaking points\n", n4);
        fprintf(stderr, "With min_read_support %d, there are %zu breaking points\n", autoSupport, above);
        fprintf(stderr, "With MapQ threshold %g, there are %zu breaking points\n", set.minMeanMapq, total);
        printMemory();
        fprintf(stderr, "\rLoad %zu.                     \n", total);
    }
    // Synthetic mode: breakpoints that are one junction seen twice share a
    // group (their support counts once for the group).
    if (set.groupDuplicates) groupDuplicateBreakpoints(table, groups, packs, run.debug);
    if (run.debug) fprintf(stderr, "\rDetecting                                 \n");
}

// The joins of the breakpoints come first in the somatic stage, so that the
// breakpoints they explain take no part in the pairings.
void SVDetection::joinFirst()
{
    if (set.joinsFirst)
        scanDelDupInversions(table, groups, out, counter, readers, prefixes, joins, minLen, maxLen, set.joinGap,
                             kSequencingErrorTolerance, kinds, set.singleEndInversions, set.delDupNearestFirst);
    if (run.debug) fprintf(stderr, "\rmin_read_support = %d                \n", minReadSupport);
}

// The breakpoints usable for pairing, and those the read-pair stage seeds.
void SVDetection::chooseSeeds()
{
    for (auto& [contig, records] : table)
        for (PointMtStruct& r : records) {
            if (!pairable(r, groups, minMatchLen, K, minReadSupport)) continue;
            usable[contig].push_back(&r);
            maxWords = std::max<uint64_t>(maxWords, packedWords(r.length()));
        }
    // The read-pair stage of the somatic stage seeds every breakpoint with
    // support 2 or more (5 with over a million breakpoints of support 4 or
    // more) and at least a seed's length; TNsv's seeds the pairable ones.
    size_t n4 = 0;
    for (const auto& [contig, records] : table)
        for (const PointMtStruct& r : records) n4 += r.support >= 4 ? 1 : 0;
    const uint32_t seedSupport = n4 > 1000000 ? 5 : 2;
    seedLen = std::min(std::min(20u, minMatchLen) / 4 * 4, 32u);
    seeds = seedPoints(table, contigIndex, groups, set, seedSupport, seedLen, minMatchLen, K, minReadSupport);
}

// Second stage: breakend pairs by sequence.
void SVDetection::matchBySequence()
{
    // The breakend index is made only when breakends are searched.
    if (run.debug && fusions)
        fprintf(stderr,
                "Elapsed time in preparation %g seconds; KmerSize = %u; After setassem: Current mem: %d; peak "
                "mem: %d\n",
                elapsed.next(), K, int(currentRss() >> 20), int(peakRss() >> 20));
    static Timer* matchTimer = Timer::get("BRNTrav");
    Timer::Stage timed(matchTimer);
    uint64_t n = 0;
    for (const auto& [c, v] : usable) n += v.size();
    BreakendStageProgress progress;
    progress.startTime = wallTime();
    progress.total = n * (n > 0 ? n - 1 : 0) / 2;
    std::vector<std::future<void>> tasks;
    for (auto it = usable.cbegin(); fusions && it != usable.cend(); ++it) {
        for (unsigned i = 0; i < it->second.size(); ++i) {
            auto body = [this, &progress, it, i] {
                MatchBreakendPairs(it, i, groups, minReadSupport, minMatchLen, K, usable, uint32_t(p.MinSVSize),
                                   2147483647u, 10, 60, pairs, contigIndex, progress, maxWords);
            };
            if (run.pool != nullptr)
                tasks.push_back(run.pool->async(body));
            else
                body();
        }
    }
    for (auto& t : tasks) t.get();
}

// Insertion candidates: neighbouring 'R' and 'L' breakpoints (not in the
// somatic stage's synthetic mode).
void SVDetection::pairNeighbours()
{
    static Timer* insertionTimer = Timer::get("INSTrav");
    Timer::Stage insertionStage(insertionTimer);
    for (auto& [contig, records] : table) {
        if (set.skipInsertions) break;
        auto ci = contigIndex.find(contig);
        if (ci == contigIndex.end()) continue;
        for (size_t i = 0; i + 1 < records.size(); ++i) {
            if (!pairsWithNext(records, i, groups)) continue;
            std::vector<BNDIndex> made;
            makeInsertionCandidate(records[i], records[i + 1], uint32_t(ci->second), uint32_t(minReadSupport), made);
            for (BNDIndex& b : made) insertions[contig][b.pos1].push_back(b);
        }
    }

    insertionStage.stop();
}

// The search intervals of the read pairs, from the pairs found so far.
void SVDetection::makeSearchIntervals()
{
    static Timer* intervalTimer = Timer::get("BRNResol1");
    Timer::Stage intervalStage(intervalTimer);
    intervals = GenerateIntervalsFromConnectedBNDs(pairs, groups, p.pairend_mode, 100, true, 0, qs, kThreshold, called,
                                                   out, run.reference, kThreshold, widest, contigList, bndCounter);
    GenerateIntervalsFromConnectedBNDs(insertions, p.pairend_mode, out, groups, called, true, intervals, qs, kThreshold,
                                       0, insCounter, 100, kThreshold, run.reference, widest, contigList);
    intervalStage.stop();
    if (run.debug) {
        fprintf(stderr, "Final params: \n");
        printParam("syn_mode", p.syn_mode);
        printParam("pairend_mode", p.pairend_mode);
        printParam("min_mapQ", set.minMeanMapq);
        printSizeParams(p, set);
        printParam("min_read_support", minReadSupport);
        fprintf(stderr, "After BND pairng: Current mem: %d; peak mem: %d\n", int(currentRss() >> 20),
                int(peakRss() >> 20));
        fprintf(stderr, "Elapsed time in BND pairing %g seconds; \r\n", elapsed.next());
        // The debug lines tell the breakend stage first, then the
        // insertions.
        if (!set.skipInsertions)
            fprintf(stderr, "After INS pairng: Current mem: %d; peak mem: %d\n", int(currentRss() >> 20),
                    int(peakRss() >> 20));
    }
}

// The read pairs, window by window: support, and more breakend pairs and
// insertions.
void SVDetection::clusterReadPairs()
{
    const std::map<std::string, std::vector<MateRecord>> mates = loadMates(readableName(run.mateEvidence), runContigs);
    const FilteredReadMap filtered;
    // The somatic stage seeds its breakpoints here, after the breakend
    // pairing has used the loader's codes: the window step screens
    // candidates by the seed-length codes of the junction, head and tail.
    const PointKeyOffset keyOffset = set.seedByUpperBound ? kKeyByUpperBound : kKeyByPosition;
    if (run.debug) {
        fprintf(stderr, "Cluster pairs\n");
        fprintf(stderr, "Elapsed time before clustering %g seconds; After INS pairng: Current mem: %d; peak mem: %d\n",
                elapsed.next(), int(currentRss() >> 20), int(peakRss() >> 20));
    }
    const double seeding = wallTime();
    if (set.seedByUpperBound)
        for (PointMtStruct* r : seeds.list) fillSeedKeys(*r, seedLen);
    const PointIndex pointIndex = buildPointIndex(seeds.list, seeds.contigOf, contigList.size(), keyOffset);
    if (run.debug && set.seedByUpperBound) {
        fprintf(stderr, "Set seed 32 takes %g\n", wallTime() - seeding);
        fprintf(stderr, "Before ClusterPairs2: Current mem: %d; peak mem: %d\n", int(currentRss() >> 20),
                int(peakRss() >> 20));
    }
    ReadPairStage st;
    st.intervals = &intervals;
    st.widest = widest;
    st.pointIndex = &pointIndex;
    st.pointKeyOffset = keyOffset;
    st.breakpoints = &seeds.list;
    st.groups = &groups;
    st.contigIndex = &contigIndex;
    st.filtered = &filtered;
    st.mates = &mates;
    st.fetch = run.fetch;
    st.Q = Q;
    st.Lmin = minMatchLen;
    st.F = std::max(620u, widest);
    st.tumorSample = run.tumorIndex;
    st.minMapq = p.min_maq_sv;
    st.minDist = uint32_t(p.MinSVSize);
    st.minMatch = minMatchLen;
    // The values the two drivers give the stage (svStageSettings).
    st.insertionMinSupport = set.readPairSupportOfParam ? uint32_t(std::max(p.minReadPairSupport, 0))
                                                        : uint32_t(std::max(minReadSupport, 1));
    st.shiftRange = set.readPairShift;
    st.insertionMaxDist = set.readPairInsertionGap;
    if (set.readPairMaxOfRun) st.maxDist = uint32_t(std::max(maxLen, 0));
    st.insertionKeyOfNeighbours = set.readPairKeysOfFirstEnd;
    st.linksByFirstBreakpoint = set.readPairKeysOfFirstEnd;
    st.startTime = wallTime();
    st.breakendFlag = fusions;
    st.connected = &connected;
    // The somatic stage keeps the read pairs' insertions apart from the
    // neighbours'; TNsv's adds them to the neighbours'.
    st.insertions = set.separateReadPairMaps ? &readPairInsertions : &insertions;
    st.insertionsKeepFirst = set.separateReadPairMaps;
    {
        static Timer* clusterTimer = Timer::get("DCResolve");
        Timer::Stage timed(clusterTimer);
        if (p.pairend_mode != 0 || !run.somaticStage) ClusterPairs(st, contigList, run.pool);
    }
    if (run.debug) fprintf(stderr, "Elapsed time during clustering %g seconds; \n", elapsed.next());
}

// Resolution, phase by phase (resolutionPhases); the breakend pairs are
// released after it.
void SVDetection::resolve()
{
    ResolutionMaps maps;
    maps.sequencePairs = &pairs;
    maps.readPairPairs = &connected;
    maps.neighbourInsertions = &insertions;
    maps.readPairInsertions = &readPairInsertions;
    ResolutionContext rc;
    rc.groups = &groups;
    rc.minGap = p.min_isize;
    rc.maxGap = p.max_isize;
    rc.margin = p.isize_margin;
    setResolutionLimits(rc, set, p, minReadSupport);
    rc.threshold = kThreshold;
    rc.qs = &qs;
    rc.called = &called;
    rc.out = out;
    rc.reference = run.reference;
    rc.contigs = &contigList;
    rc.bndCounter = &bndCounter;
    rc.insCounter = &insCounter;
    runResolution(resolutionPhases(set.separateReadPairMaps), maps, rc);
    releaseBreakendPairs(pairs);
    releaseBreakendPairs(connected);
}

// Deletion, duplication and inversion joins of what is left (TNsv's order).
void SVDetection::joinLast()
{
    if (!set.joinsFirst)
        scanDelDupInversions(table, groups, out, counter, readers, prefixes, joins, minLen, maxLen, set.joinGap,
                             kSequencingErrorTolerance, kinds, set.singleEndInversions, set.delDupNearestFirst);
}

// The sequences the run cannot place: through the aligner, or, without one,
// written from their own positions.
void SVDetection::realign()
{
    RealignExchange ex;
    ex.is = std::move(joins.is);
    ex.id = std::move(joins.id);
    ex.ds = std::move(joins.ds);
    ex.dd = std::move(joins.dd);
    if (!run.aligner.empty() || !run.mapCommand.command.empty()) {
        if (run.debug) fprintf(stderr, "\rRealigning...   \r");
        if (set.rescueAllActive) {
            // Every breakpoint still active whose junction no call explains.
            for (auto& [contig, records] : table)
                for (PointMtStruct& r : records)
                    if (isActive(r, groups) && !explainedJunction(r, joins.junctions))
                        ex.rescueSources[contig].push_back(&r);
        } else {
            for (auto& [contig, v] : usable) ex.rescueSources[contig] = v;
        }
        // Unique names readable by this user only, whatever the output is
        // called; a signal ending the run stops the aligner and removes them.
        const std::string fq = makePrivateTempFile(run.tempDir, "sv_map", ".fq");
        ExchangeSignalGuard::addFile(fq);
        struct Remove {
            std::string a, b;
            ~Remove()
            {
                if (!a.empty()) unlink(a.c_str());
                if (!b.empty()) unlink(b.c_str());
            }
        } cleanup{fq, ""};
        const std::string sam = makePrivateTempFile(run.tempDir, "sv_map", ".sam");
        ExchangeSignalGuard::addFile(sam);
        cleanup.b = sam;
        FILE* f = fopen(fq.c_str(), "w");
        if (f == nullptr)
            throw RuntimeError(format_error("Failed to open file %s: %s", fq.c_str(), std::strerror(errno)));
        try {
            if (set.alignerThresholdsOfParam)
                writeExchangeFastq(ex, f, groups, table, p.rescueClipLen, p.rescueSupport, p.rescueLongClipLen,
                                   p.rescueLongClipSupport);
            else
                writeExchangeFastq(ex, f, groups, table, 30, minReadSupport + 1, 20, 10);
        } catch (...) {
            fclose(f);
            throw;
        }
        if (fclose(f) != 0)
            throw RuntimeError(format_error("Failed to close file %s: %s", fq.c_str(), std::strerror(errno)));
        if (!run.mapCommand.command.empty()) {
            runMapCommand(run.mapCommand, fq, sam, run.tempDir);
        } else {
            std::vector<std::string> argv = run.aligner;
            argv.push_back(fq);
            runAligner(argv, sam);
        }
        const long maxSv = p.MaxSVSize_given ? p.MaxSVSize : (p.syn_mode != 0 ? 1000000 : 2147483647L);
        // The coverage-ratio rules need a depth per sample; without depth
        // files the hits are paired by distance alone.
        const size_t samples = prefixes.size() == 2 ? 2 : 1;
        for (const Contig& c : runContigs)
            if (c.name != nullptr) ex.contigLengths[c.name] = int64_t(c.length);
        if (ParseRealignedHits(sam, ex, readers, prefixes, samples, maxSv, true) != 0)
            throw RuntimeError(named_error(run.name, "the aligner's output %s could not be read", sam.c_str()));
        if (ex.refusedHits != 0)
            print_named_warning(run.name, "skipped %zu aligner hits that lie outside their contig", ex.refusedHits);
        writeCandidateRecords(ex);
        writeRescueRecords(ex.rescueSources, ex.rescueHits, out, counter, joins.junctions, groups, minLen, maxLen,
                           false);
    } else if (!set.candidatesOnlyRealigned) {
        writeCandidateRecords(ex);
    }
}

// The imprecise records of the candidate lists: inversions, then deletions
// and duplications, single reads before read pairs.
void SVDetection::writeCandidateRecords(const RealignExchange& ex)
{
    writeInversions(ex.is, out, counter, minLen, maxLen);
    writeInversions(ex.id, out, counter, minLen, maxLen);
    writeDelDups(ex.ds, out, counter, minLen, maxLen);
    writeDelDups(ex.dd, out, counter, minLen, maxLen);
}

// The calls, sorted, with their depth notes, to the run's output.
void SVDetection::writeCalls()
{
    if (fflush(out) != 0 || ferror(out))
        throw RuntimeError(format_error("Failed to write file %s: %s", calls.path.c_str(), std::strerror(errno)));
    DepthNotes notes;
    notes.readers = &readers;
    notes.prefixes = &prefixes;
    if (run.meanDepth.size() == 2 && run.meanDepth[0] > 0) notes.runRatio = run.meanDepth[1] / run.meanDepth[0];
    // The noted calls go to a file of their own, removed on every way out.
    CallsFile noted;
    noted.path = Algo::tempfile(run.tempDir, run.output + ".noted", 6);
    ExchangeSignalGuard::addFile(noted.path);
    noteCalls(calls.path, noted.path, runContigs, run.name, prefixes.empty() ? nullptr : &notes, run.reference);
    // Sorted by contig, position and then the whole line, with the index
    // of the output's kind (.tbi for a name ending in .gz, .idx else).
    sortVcfFiles(run.name, runContigs, {noted.path}, run.output.c_str(), run.tempDir, nullptr, run.pool);
    if (run.debug) {
        // The joins' and the aligner's imprecise records.
        fprintf(stderr, "\rIdentified %d SVs             \n", counter);
        printMemory();
    }
}

// The steps of a run, in order; each runs once.
constexpr void (SVDetection::*kSteps[])() = {
    &SVDetection::openCalls,
    &SVDetection::loadEvidence,
    &SVDetection::joinFirst,
    &SVDetection::chooseSeeds,
    &SVDetection::matchBySequence,
    &SVDetection::pairNeighbours,
    &SVDetection::makeSearchIntervals,
    &SVDetection::clusterReadPairs,
    &SVDetection::resolve,
    &SVDetection::joinLast,
    &SVDetection::realign,
    &SVDetection::writeCalls,
};

} // namespace

void detectSomaticSV(const SVDetectRun& run)
{
    SVDetection detection(run);
    for (auto step : kSteps) (detection.*step)();
}
