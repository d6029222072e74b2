/*
 * Read-side models of the pair-HMM: each turns a read clip into per-position base, insertion,
 * deletion and gap-continuation qualities and passes them to an engine through setTransition, and
 * the haplotype model also adjusts the read's likelihood row afterwards. setParam checks a
 * name-to-value map key by key, reports bad values on stderr, keeps the old field and then brings
 * its derived tables up to date. The indel model derives gap-open qualities from homopolymer runs
 * when a read has none; the haplotype model caps qualities and lowers gap qualities inside tandem
 * repeats; the tumor-normal model holds two haplotype models and picks one per read by sample.
 */
#include "algo/vcall/pair_hmm_model.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// One setting of a model: the outcome of taking a value for a field.
enum class Take { Ok, NotInteger, OutOfRange };

void reject(const std::string& key, double value, Take why)
{
    std::fprintf(stderr, "PairHMM param %s value %f %s\n", key.c_str(), value,
                 why == Take::NotInteger ? "is not an integer" : "is out of range");
}

// An integer field in [lo, hi]: the value must lie within 1e-9 of an
// integer (reported as given), and the rounded value inside the bounds
// (reported rounded).  NaN is no integer.
template <class I>
bool takeInteger(const std::map<std::string, double>& params, const char* key, double lo, double hi, I& field)
{
    const auto it = params.find(key);
    // A missing key is no error and leaves the field as it was; a rejected value also leaves it
    // unchanged.
    if (it == params.end()) return true;
    const double v = it->second;
    // Example: 3.0000000001 is taken as 3 and 3.5 is rejected as no integer; the negated test also
    // rejects NaN, and an infinity fails because its difference with itself is NaN.
    if (!(std::fabs(v - std::round(v)) <= 1e-9)) {
        reject(key, v, Take::NotInteger);
        return false;
    }
    const double r = std::round(v);
    // The range is checked on the rounded value, so 255.0000000001 passes for a uint8_t while 256
    // is reported as 256.
    if (r < lo || r > hi) {
        reject(key, r, Take::OutOfRange);
        return false;
    }
    field = I(r);
    return true;
}

bool takeUInt8(const std::map<std::string, double>& params, const char* key, uint8_t& field)
{
    return takeInteger(params, key, 0, 255, field);
}

bool takeInt32(const std::map<std::string, double>& params, const char* key, int32_t& field)
{
    return takeInteger(params, key, -2147483648.0, 2147483647.0, field);
}

// A double field: finite (an infinity or NaN is out of range).
bool takeDouble(const std::map<std::string, double>& params, const char* key, double& field, bool* taken = nullptr)
{
    const auto it = params.find(key);
    if (it == params.end()) return true;
    const double v = it->second;
    if (!(v >= -DBL_MAX && v <= DBL_MAX)) {
        reject(key, v, Take::OutOfRange);
        return false;
    }
    field = v;
    // taken is set only when the key is present and accepted, so setParam can tell a new value
    // from an absent one.
    if (taken != nullptr) *taken = true;
    return true;
}

// The trace of one prepared read: name, span, bases and the three quality
// strings as characters.
void printRead(const ReadClip& clip, const char* bases, const uint8_t* bq, const uint8_t* iq, const uint8_t* dq, int n)
{
    std::string line;
    char head[64];
    std::snprintf(head, sizeof head, "\t%u-%u\t", clip.sloc + 1, clip.eloc);
    line += clip.read->name;
    line += head;
    if (n >= 1) {
        line.append(bases, size_t(n));
        for (const uint8_t* q : {bq, iq, dq}) {
            line += '\t';
            for (int i = 0; i < n; ++i) line += char(q[i] + 33);
        }
    } else {
        line += "\t\t\t";
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Text quality minus 33, masked to 7 bits so that it always lies in 0..127, like the other
// qualities given to setTransition.
inline uint8_t textQual(char c) { return uint8_t((int(uint8_t(c)) - 33) & 0x7f); }

} // namespace

// ---- IndelModel ----------------------------------------------------------------

IndelModel::IndelModel(uint8_t gapOpen, uint8_t gapCont) : indelGOP(gapOpen), indelGCP(gapCont) { buildGapOpenTable(); }

void IndelModel::buildGapOpenTable()
{
    // The index is the run length, which prepareRead caps at 19. Runs up to 3 keep indelGOP, and
    // each base beyond that lowers it by one, never below 30. Example: indelGOP 45 gives 44 for a
    // run of 4 and 30 from a run of 18 on.
    gapOpenByRun.assign(20, indelGOP);
    for (int i = 4; i < 20; ++i) {
        const int v = int(indelGOP) - (i - 3);
        gapOpenByRun[size_t(i)] = uint8_t(v > 30 ? v : 30);
    }
}

bool IndelModel::setParam(const std::map<std::string, double>& params)
{
    bool ok = true;
    // Each take runs even after an earlier failure because ok is on the right, so every bad key is
    // reported.
    ok = takeUInt8(params, "indelGOP", indelGOP) && ok;
    ok = takeUInt8(params, "indelGCP", indelGCP) && ok;
    buildGapOpenTable();
    return ok;
}

void IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const
{
    const Read& r = *clip.read;
    const int n = clip.eoff - clip.soff;
    const char* bases = r.bases() + clip.soff;
    const char* quals = r.quals() + clip.soff;
    const char* ins = r.insQuals();
    const char* del = r.delQuals();
    // The read's own gap qualities are used only when both exist. Otherwise insertion and deletion
    // both read the same run-based string in the engine's scratch, which must hold n bytes.
    if (ins != nullptr && del != nullptr) {
        ins += clip.soff;
        del += clip.soff;
    } else if (n > 0) {
        // Gap-open qualities by homopolymer run, as text.
        char* buf = reinterpret_cast<char*>(engine.scratch.data());
        for (int s = 0; s < n;) {
            int e = s + 1;
            while (e < n && bases[e] == bases[s]) ++e;
            const int run = e - s;
            const char q = char(gapOpenByRun[size_t(run < 20 ? run : 19)] + 33);
            for (int i = s; i < e; ++i) buf[i] = q;
            s = e;
        }
        ins = del = buf;
    }
    const uint8_t gcp = indelGCP & 0x7f;
    for (int i = 0; i < n; ++i)
        engine.setTransition(n, i, uint8_t(quals[i]) & 0x7f, textQual(ins[i]), textQual(del[i]), gcp);
    if (debug) {
        std::vector<uint8_t> q(size_t(n > 0 ? 3 * n : 0));
        for (int i = 0; i < n; ++i) {
            q[size_t(i)] = uint8_t(quals[i]) & 0x7f;
            q[size_t(n + i)] = textQual(ins[i]);
            q[size_t(2 * n + i)] = textQual(del[i]);
        }
        printRead(clip, bases, q.data(), q.data() + n, q.data() + 2 * n, n);
    }
}

// ---- HaploModel ----------------------------------------------------------------

HaploModel::HaploModel(int pcrModel) : pcrIndelModel(pcrModel), pcrErrorRate(double(pcrModel)) { buildRepeatTable(); }

void HaploModel::buildRepeatTable()
{
    gapQualByRepeat.clear();
    // A rate that is not above zero, NaN included, leaves the table empty, and prepareRead then
    // applies no repeat limit.
    if (!(pcrErrorRate > 0)) return;
    gapQualByRepeat.resize(21);
    for (int i = 0; i <= 20; ++i) {
        // std::round rounds halves away from zero.
        const double v = std::round(1.0 + (40.0 - std::exp(i / (M_PI * pcrErrorRate))));
        gapQualByRepeat[size_t(i)] = uint8_t(v > 10 ? v : 10);
    }
}

bool HaploModel::setParam(const std::map<std::string, double>& params)
{
    bool ok = true;
    ok = takeUInt8(params, "insQualCap", insQualCap) && ok;
    ok = takeUInt8(params, "delQualCap", delQualCap) && ok;
    ok = takeUInt8(params, "constantGCP", constantGCP) && ok;
    ok = takeUInt8(params, "mapQualCap", mapQualCap) && ok;
    ok = takeUInt8(params, "baseQualThresh", baseQualThresh) && ok;
    ok = takeDouble(params, "log10MismapRate", log10MismapRate) && ok;
    ok = takeDouble(params, "maxErrorRatePerBase", maxErrorRatePerBase) && ok;
    ok = takeDouble(params, "maxErrorsForRead", maxErrorsForRead) && ok;
    ok = takeDouble(params, "log10QualPerBase", log10QualPerBase) && ok;
    const double oldRate = pcrErrorRate;
    bool rateTaken = false;
    ok = takeDouble(params, "pcrErrorRate", pcrErrorRate, &rateTaken) && ok;
    ok = takeInt32(params, "filterPoorlyModeledRead", filterPoorlyModeledRead) && ok;
    ok = takeInt32(params, "useSymmetricalCap", useSymmetricalCap) && ok;
    // The table is rebuilt only when a rate was accepted and it differs from the old one.
    if (rateTaken && pcrErrorRate != oldRate) buildRepeatTable();
    return ok;
}

namespace {

// Whether the u bases at a and b agree (u at most 8: a loop the compiler
// keeps inline, where a call per comparison cost more than the work).
inline bool sameBases(const char* a, const char* b, int u)
{
    for (int k = 0; k < u; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

} // namespace

// Counts how often the short tandem unit right after position i repeats around it, and the count,
// capped at 20, picks the gap quality. Needs i < n - 1 and a non-empty table. Example: ACACAC with
// i = 1 has unit AC, two copies after i and one ending at i, so the count is 3.
uint8_t HaploModel::repeatLimit(const char* b, int n, int i) const
{
    // The shortest unit after i that repeats at least once right after
    // itself; else the single base i + 1.
    const int m = n - i - 1 < 8 ? n - i - 1 : 8;
    const char* U = b + i + 1;
    int unit = 1, forward = 1;
    // Units of up to 8 bases are tried only while two copies fit before n, and the first unit with
    // a copy right after it wins.
    for (int u = 1; u <= m && i + 1 + 2 * u <= n; ++u) {
        int copies = 0;
        while (i + 1 + u * (copies + 2) <= n && sameBases(U + u * (copies + 1), U, u)) ++copies;
        if (copies >= 1) {
            unit = u;
            forward = 1 + copies;
            break;
        }
    }
    // Copies of the unit ending at i, backwards.
    int backward = 0;
    // The backward count reuses the forward unit. With no repeat the unit is the single base i +
    // 1, so this counts equal bases ending at i.
    for (int s = i - unit + 1; s >= 0 && sameBases(b + s, U, unit); s -= unit) ++backward;
    const int count = forward + backward;
    return gapQualByRepeat[size_t(count < 20 ? count : 20)];
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const
{
    const Read& r = *clip.read;
    const int n = clip.eoff - clip.soff;
    if (n <= 0) {
        if (debug) printRead(clip, "", nullptr, nullptr, nullptr, 0);
        return;
    }
    char* buf = reinterpret_cast<char*>(engine.scratch.data());
    const char* quals = clip.getQuals(buf);
    const char* ins = clip.getInsQuals(buf + n);
    const char* del = clip.getDelQuals(buf + 2 * n);
    const char* bases = r.bases() + clip.soff;
    const uint8_t cap = mapQualCap != 0 ? mapQualCap : r.mapq;
    const uint8_t gcp = constantGCP & 0x7f;
    std::vector<uint8_t> trace(debug ? size_t(3 * n) : 0);
    for (int i = 0; i < n; ++i) {
        const uint8_t b = uint8_t(quals[i]) & 0x7f;
        int iq = textQual(ins[i]), dq = textQual(del[i]);
        if (!gapQualByRepeat.empty() && i < n - 1) {
            const int g = repeatLimit(bases, n, i);
            iq = iq < g ? iq : g;
            dq = dq < g ? dq : g;
        }
        iq = iq < insQualCap ? iq : insQualCap;
        dq = dq < delQualCap ? dq : delQualCap;
        // The floor of 6 comes after the caps, so a cap below 6 still gives 6, and a base quality
        // under baseQualThresh also becomes 6. Example: base 30, mapq 20, mapQualCap 0 and
        // threshold 18 give 20.
        iq = iq > 6 ? iq : 6;
        dq = dq > 6 ? dq : 6;
        uint8_t bq = b < cap ? b : cap;
        if (bq < baseQualThresh) bq = 6;
        engine.setTransition(n, i, bq, uint8_t(iq), uint8_t(dq), gcp);
        if (debug) {
            trace[size_t(i)] = bq;
            trace[size_t(n + i)] = uint8_t(iq);
            trace[size_t(2 * n + i)] = uint8_t(dq);
        }
    }
    if (debug) printRead(clip, bases, trace.data(), trace.data() + n, trace.data() + 2 * n, n);
}

// Raises each allele likelihood to at least the best one plus log10MismapRate, where best excludes
// the reference unless useSymmetricalCap is set. If best, this time with the reference, is below
// min(ceil(n·maxErrorRatePerBase), maxErrorsForRead)·log10QualPerBase, row[0] becomes NaN when
// filterPoorlyModeledRead is set.
void HaploModel::finalizeLikelihoods(const ReadClip& clip, double* row, int nAlleles, int refIndex) const
{
    const int n = clip.eoff - clip.soff;
    const double errors = std::ceil(n * maxErrorRatePerBase);
    const double threshold = (errors < maxErrorsForRead ? errors : maxErrorsForRead) * log10QualPerBase;
    double best = -std::numeric_limits<double>::infinity();
    if (nAlleles >= 1) {
        for (int a = 0; a < nAlleles; ++a) {
            if (a == refIndex && useSymmetricalCap == 0) continue;
            if (row[a] > best) best = row[a];
        }
        const double floor = best + log10MismapRate;
        for (int a = 0; a < nAlleles; ++a)
            if (row[a] < floor) row[a] = floor;
    }
    if (refIndex >= 0 && row[refIndex] > best) best = row[refIndex];
    if (threshold > best && filterPoorlyModeledRead != 0) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel ------------------------------------------------------------

TumorNormalModel::TumorNormalModel(int pcrModel, int normalSampleIndex)
    : normalSample(normalSampleIndex), tumor(pcrModel), normal(pcrModel)
{
    // This is set before any setParam, and a later unprefixed or normal: mapQualCap overrides it,
    // since shared keys reach both models.
    normal.setParam({{"mapQualCap", 60.0}});
}

bool TumorNormalModel::setParam(const std::map<std::string, double>& params)
{
    std::map<std::string, double> tumorParams, normalParams;
    static const std::string kNormal = "normal:", kTumor = "tumor:";
    // Keys with a normal: or tumor: prefix go to that model without the prefix, and all other keys
    // go to both.
    for (const auto& [key, value] : params) {
        if (key.compare(0, kNormal.size(), kNormal) == 0)
            normalParams[key.substr(kNormal.size())] = value;
        else if (key.compare(0, kTumor.size(), kTumor) == 0)
            tumorParams[key.substr(kTumor.size())] = value;
        else
            tumorParams[key] = normalParams[key] = value;
    }
    if (!tumor.setParam(tumorParams)) return false;
    return normal.setParam(normalParams);
}

const HaploModel& TumorNormalModel::partOf(const ReadClip& clip) const
{
    const ReadGroupInfo* rg = clip.read->readGroup;
    // A read without a read group counts as sample -1, so it goes to the tumor model unless
    // normalSample is -1.
    const int sample = rg != nullptr ? rg->sampleIdx : -1;
    return sample == normalSample ? normal : tumor;
}

void TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const
{
    partOf(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finalizeLikelihoods(const ReadClip& clip, double* row, int nAlleles, int refIndex) const
{
    partOf(clip).finalizeLikelihoods(clip, row, nAlleles, refIndex);
}
