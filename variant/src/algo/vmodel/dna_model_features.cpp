// The numeric features of DNAModelData records: derived values of one
// record, neighbourhood values of a region's records, and the assembly of
// the named feature vector.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "algo/vmodel/dna_model_record.h"

namespace {

typedef DNAModelData::Record Record;

const double kMissing = DNAModelData::kMissing;
// Half-widths of the pass-2 windows. Index 0 (20 bases) yields only a neighbour count; the other
// three also give the means stored at index wi - 1.
const int32_t kWindows[4] = {20, 100, 200, 1000};
// Pass 1 counts a neighbour at most this far away.
const int64_t kNeighbourDistance = 1000;

// Saturates to the int32 range, so a difference of 3,000,000,000 becomes INT32_MAX instead of
// wrapping.
int32_t narrow(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// A value in fixed point (millionths), truncated toward zero.  Not-a-number
// counts as 0 and the magnitude is capped, so that the window sums stay
// exact integers whatever the values.
int64_t fixedPoint(double v)
{
    if (std::isnan(v)) return 0;
    const double scaled = v * 1000.0 * 1000.0;
    const double cap = 1e15;
    return static_cast<int64_t>(std::clamp(scaled, -cap, cap));
}

// A neighbour's MQ or QUAL truncated toward zero; absent when the value is
// the missing marker (or not a number).
bool truncated(double v, double& out)
{
    if (std::isnan(v)) return false;
    out = std::trunc(v);
    return out != kMissing;
}

} // namespace

// Fills the per-record ratios and differences from PL, AD, DP and the other values, reading only
// r. It has to run before computeNeighbourFeatures, because pass 2 there sums adDiffDp. The PL
// values are widened to int64, so differences such as pl1 - pl0 cannot overflow before narrow
// clamps them.
void DNAModelData::computeDerived(Record& r)
{
    const int64_t pl0 = r.pl[0], pl1 = r.pl[1], pl2 = r.pl[2], pl3 = r.pl[3], pl4 = r.pl[4], pl5 = r.pl[5];
    const double dp = r.dp;
    for (int k = 1; k <= 5; ++k) r.plRatio[k - 1] = static_cast<double>(r.pl[k]) / static_cast<double>(pl0);
    // The median of three is the sum minus the max and the min: PL 0, 30, 300 gives 330 - 300 - 0
    // = 30.
    r.plMedian = narrow(pl0 + pl1 + pl2 - std::max({pl0, pl1, pl2}) - std::min({pl0, pl1, pl2}));
    r.plDiffOverDp = r.plMedian / (dp + 1.0);
    // Example: dp 40 and sampleDp 30 give 10 * 100 / 41, about 24.39.
    r.dpDiffRatio = static_cast<double>(static_cast<int64_t>(r.dp) - r.sampleDp) * 100.0 / (dp + 1.0);
    // The +1 keeps the ratio finite when the REF depth is 0: AD 0,5 gives 6 / 1 = 6.
    r.adRatio[0] = (r.ad[1] + 1.0) / (r.ad[0] + 1.0);
    r.adRatio[1] = (r.ad[2] + 1.0) / (r.ad[0] + 1.0);
    r.adDiffDp = static_cast<double>(static_cast<int64_t>(std::max(r.ad[1], r.ad[2])) - r.ad[0]) / dp;
    r.pl12DiffRatio = static_cast<double>(pl1) / pl0 - static_cast<double>(pl2) / pl0;
    r.ad12Diff = narrow(static_cast<int64_t>(r.ad[1]) - r.ad[2]);
    r.pl12DiffDp = static_cast<double>(pl1 - pl2) / dp;
    r.pl23DiffDp = static_cast<double>(pl2 - pl3) / dp;
    r.pl13DiffDp = static_cast<double>(pl1 - pl3) / dp;
    r.pl01Diff = narrow(pl1 - pl0);
    r.pl02Diff = narrow(pl2 - pl0);
    r.mqByNbq = (r.mq + 1.0) / (r.nbq + 1.0);
    r.mqrsByDp = (r.mqRankSum + 1.0) / (dp + 1.0);
    r.udpDiff = narrow(static_cast<int64_t>(r.udp) - r.dp);
    r.udpRatio = dp / static_cast<double>(r.udp);
    r.gqByDp = (r.gq + 1.0) / (dp + 1.0);
    r.pl34DiffRatio = static_cast<double>(pl3) / pl0 - static_cast<double>(pl4) / pl0;
    r.pl35DiffRatio = static_cast<double>(pl3) / pl0 - static_cast<double>(pl5) / pl0;
    r.rpaDiff[0] = narrow(static_cast<int64_t>(r.rpa[1]) - r.rpa[0]);
    r.rpaDiff[1] = narrow(static_cast<int64_t>(r.rpa[2]) - r.rpa[0]);
}

// Expects records in ascending pos order. Pass 1 treats the array neighbours as the adjacent
// positions, and the cursors of pass 2 only move forward.
void DNAModelData::computeNeighbourFeatures(std::vector<Record>& records)
{
    const size_t n = records.size();
    // Pass 1: the adjacent records.
    for (size_t i = 0; i < n; ++i) {
        Record& r = records[i];
        const Record* prev = nullptr;
        const Record* next = nullptr;
        // A neighbour more than 1000 bases away counts as absent. The difference is taken in
        // int64, so it is signed whatever the type of pos.
        if (i > 0 && int64_t(r.pos) - records[i - 1].pos <= kNeighbourDistance) prev = &records[i - 1];
        if (i + 1 < n && int64_t(records[i + 1].pos) - r.pos <= kNeighbourDistance) next = &records[i + 1];
        const double dPrev = prev != nullptr ? double(int64_t(r.pos) - prev->pos) : kMissing;
        const double dNext = next != nullptr ? double(int64_t(next->pos) - r.pos) : kMissing;
        // With both neighbours absent the mean equals kMissing; with one absent it mixes a real
        // distance with kMissing.
        r.posDistMean = (dPrev + dNext) * 0.5;
        double v = 0;
        // h and f are this record's MQ minus the neighbour's truncated MQ, or kMissing when the
        // neighbour is absent or its MQ is missing; the ratios below divide by the record's own
        // MQ.
        const double h = prev != nullptr && truncated(prev->mq, v) ? r.mq - v : kMissing;
        const double f = next != nullptr && truncated(next->mq, v) ? r.mq - v : kMissing;
        r.mqPrevDiffRatio = h / r.mq;
        r.mqAfterDiffRatio = f / r.mq;
        r.mqDiffMean = (h + f) * 0.5;
        const double hq = prev != nullptr && truncated(prev->qual, v) ? r.qual - v : kMissing;
        const double fq = next != nullptr && truncated(next->qual, v) ? r.qual - v : kMissing;
        r.qualPrevDiffRatio = hq / r.qual;
        r.qualAfterDiffRatio = fq / r.qual;
    }

    // Pass 2: windows of half-width w, each swept with two cursors.
    for (int wi = 0; wi < 4; ++wi) {
        const int64_t w = kWindows[wi];
        size_t lo = 0, hi = 0;
        int64_t qual = 0, mq = 0, nbq = 0, gq = 0, rped = 0, adDiff = 0;
        auto add = [&](const Record& r, int sign) {
            qual += sign * fixedPoint(r.qual);
            mq += sign * fixedPoint(r.mq);
            nbq += sign * fixedPoint(r.nbq);
            gq += sign * int64_t(r.gq);
            rped += sign * fixedPoint(r.readPosEndDist);
            adDiff += sign * fixedPoint(r.adDiffDp);
        };
        for (size_t i = 0; i < n; ++i) {
            Record& r = records[i];
            const int64_t v = r.pos;
            while (hi < n && int64_t(records[hi].pos) <= v + w) add(records[hi++], 1);
            while (lo < hi && int64_t(records[lo].pos) < v - w) add(records[lo++], -1);
            const int64_t count = int64_t(hi - lo);
            // count includes r itself. Example: records at 100, 110 and 125 with w = 20; for 110
            // the window 90..130 holds all three, so nbCount is 2.
            r.nbCount[wi] = narrow(count - 1);
            // The 20-base window stops after the count.
            if (wi == 0) continue;
            const double c = static_cast<double>(count);
            // Sums are in millionths, so they are divided by the count and then by 10^6: QUAL 30.5
            // and 40 sum to 70,500,000, which gives a mean of 35.25.
            auto mean = [&](int64_t sum) { return static_cast<double>(sum) / c / 1000.0 / 1000.0; };
            const int m = wi - 1;
            r.nbQualMean[m] = mean(qual);
            r.nbMqMean[m] = mean(mq);
            r.nbNbqMean[m] = mean(nbq);
            r.nbGqMean[m] = static_cast<double>(gq) / c;
            r.nbReadPosEndDistMean[m] = mean(rped);
            r.nbAdDiffDpMean[m] = mean(adDiff);
        }
    }
}

// Reads the outputs of computeDerived and computeNeighbourFeatures, so both have to run first. The
// values are pushed in a fixed order that must match commonFeatureNames, then GC and DB_present,
// then the SNP or indel names. featureIndex maps each name to its position, so a model's feature
// list can be looked up by name.
void DNAModelData::computeFeatures(Record& r)
{
    r.features = {r.qual,
                  r.mqRankSum,
                  r.fs,
                  r.mq,
                  r.sor,
                  double(r.dp),
                  r.qd,
                  r.nbq,
                  double(r.gq),
                  r.entropy,
                  r.readPosEndDist,
                  double(r.acCode),
                  double(r.dbCode),
                  double(r.refCode),
                  double(r.altCode),
                  double(r.ad[0]),
                  double(r.ad[2]),
                  double(r.pl[1]),
                  double(r.pl[2]),
                  double(r.pl[3]),
                  r.plRatio[0],
                  r.plRatio[4],
                  r.plDiffOverDp,
                  r.dpDiffRatio,
                  r.adRatio[0],
                  r.adRatio[1],
                  r.adDiffDp,
                  r.pl12DiffRatio,
                  double(r.ad12Diff),
                  r.pl12DiffDp,
                  r.mqByNbq,
                  r.mqrsByDp,
                  r.udpRatio,
                  r.gqByDp,
                  r.pl34DiffRatio,
                  r.pl35DiffRatio,
                  double(r.pl01Diff),
                  double(r.pl02Diff),
                  r.pl23DiffDp,
                  r.pl13DiffDp,
                  r.mqPrevDiffRatio,
                  r.mqAfterDiffRatio,
                  r.posDistMean,
                  r.mqDiffMean,
                  r.qualPrevDiffRatio,
                  r.qualAfterDiffRatio,
                  double(r.udpDiff)};
    // First the counts for all four windows, then each mean triple for the 100, 200 and 1000
    // windows, in that order.
    for (int k = 0; k < 4; ++k) r.features.push_back(r.nbCount[k]);
    for (const double* triple :
         {r.nbQualMean, r.nbMqMean, r.nbNbqMean, r.nbGqMean, r.nbReadPosEndDistMean, r.nbAdDiffDpMean})
        for (int k = 0; k < 3; ++k) r.features.push_back(triple[k]);
    r.features.push_back(r.gc);
    r.features.push_back(r.dbPresent);

    r.featureNames = commonFeatureNames;
    r.featureNames.push_back("GC");
    r.featureNames.push_back("DB_present");
    // Type 0 takes the SNP tail of two values. Any other type takes the indel tail: four RU
    // fractions, the RU code and three RPA values. The last three names are appended here rather
    // than taken from indelFeatureNames.
    if (r.type == 0) {
        r.features.push_back(r.refAltCode);
        r.features.push_back(r.acMleafCode);
        r.featureNames.insert(r.featureNames.end(), snpFeatureNames.begin(), snpFeatureNames.end());
    } else {
        for (int k = 0; k < 4; ++k) r.features.push_back(r.ruFraction[k]);
        r.features.push_back(r.ruCode);
        r.features.push_back(r.rpa[0]);
        r.features.push_back(r.rpaDiff[0]);
        r.features.push_back(r.rpaDiff[1]);
        r.featureNames.insert(r.featureNames.end(), indelFeatureNames.begin(), indelFeatureNames.end());
        r.featureNames.insert(r.featureNames.end(), {"RPA_0", "RPA_1_d", "RPA_2_d"});
    }
    // Cleared so that a repeated call keeps no stale entries; a name that appears twice maps to
    // its last position.
    r.featureIndex.clear();
    for (size_t p = 0; p < r.featureNames.size(); ++p) r.featureIndex[r.featureNames[p]] = static_cast<int32_t>(p);
}
