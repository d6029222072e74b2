/*
 * Removes a contamination fraction of one sample role's informative reads at a site. Eligible
 * reads are first assigned to an allele column they clearly favour. Every plan of taking the whole
 * amount from one allele, or half from each of two, is then scored with planScore, and the first
 * strictly better plan sets each allele's removal target. A second pass over the reads in order
 * drops that many reads per allele, either the first ones or by a 32-bit pseudo-random draw, and
 * marks every other eligible read with 0x08.
 */
#include "algo/hapcall/contamination_downsample.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// 32-bit two's-complement wrap-around, computed without signed overflow.
int32_t wrap32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

// Measures how far counts are from one allele alone (the reads outside the largest) or from two
// equal alleles (n minus twice the second largest); lower is closer. Example: counts {8,3,1} with
// n=12 give min(4, 6) = 4.
int64_t planScore(std::vector<int64_t> counts, int64_t n)
{
    std::sort(counts.begin(), counts.end());
    const int64_t c1 = counts.empty() ? 0 : counts.back(), c2 = counts.size() < 2 ? 0 : counts[counts.size() - 2];
    return std::min(n - c1, n - 2 * c2);
}

} // namespace

void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<uint32_t>& status, uint32_t mask,
                             bool tumor, int tumorIndex, double frac, int mode, const std::vector<double>& L,
                             size_t nAllele, const SiteAlleleList& alleles, FILE* trace, const std::string& sample,
                             double tolerance)
{
    const size_t nRead = status.size();
    // status, clips and the rows of L share the read index.
    assert(L.size() == nRead * nAllele && "(int)readLikelihoods.size() == nRead * nAllele");
    std::vector<int> readAllele(nRead, -1);
    std::vector<int64_t> count(nAllele, 0);
    int64_t total = 0;
    auto eligible = [&](size_t i) {
        // A read without a read group counts as sample -1.
        const int s = clips[i].read->readGroup != nullptr ? clips[i].read->readGroup->sampleIdx : -1;
        return (status[i] & mask) == mask && (s == tumorIndex) == tumor;
    };
    for (size_t i = 0; i < nRead; ++i) {
        if (!eligible(i)) continue;
        const double* row = L.data() + i * nAllele;
        size_t best = 0;
        long second = -1;
        // A later column takes best only by beating it by more than tolerance, and the old best
        // becomes second. With one allele, second stays -1, so no read is informative.
        for (size_t c = 1; c < nAllele; ++c) {
            if (row[c] > row[best] + tolerance) {
                second = (long)best;
                best = c;
            } else if (second < 0 || row[c] > row[(size_t)second] + tolerance) {
                second = (long)c;
            }
        }
        // Only reads that favour one allele by more than 0.2 are assigned and counted.
        if (second >= 0 && row[best] - row[(size_t)second] > 0.2) {
            ++total;
            readAllele[i] = (int)best;
            ++count[best];
        }
    }
    // The product truncates: 14 reads at 0.2 give 2.
    const int64_t toRemove = (int64_t)((double)total * frac);
    if (trace != nullptr) {
        fprintf(trace, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", sample.c_str(), frac,
                (int)nAllele);
        for (const auto& a : alleles) {
            fprintf(trace, "reads for allele %s%s", a.first.c_str(), a.second == 0 ? "*\n" : "\n");
            for (size_t i = 0; i < nRead; ++i)
                if (readAllele[i] == a.second)
                    fprintf(trace, "R%d %s\t%u\t%d\t%s\n", (int)i, clips[i].read->name, clips[i].sloc + 1,
                            clips[i].eoff - clips[i].soff, clips[i].read->getCigarString().c_str());
        }
        fprintf(trace, "totalValidRead %ld numReadsToRemove %ld\n", (long)total, (long)toRemove);
    }
    std::vector<int64_t> target = count;
    // Example: counts {10,4}, total 14 and toRemove 2 score min(4, 6) = 4 as they stand. Taking 2
    // from allele 1 gives {10,2} with n=12 and score 2; {8,4} scores 4 and {9,3} scores 3, so
    // allele 1 loses 2.
    if (toRemove > 0) {
        int64_t best = planScore(count, total);
        // An odd toRemove makes a two-allele plan remove one read fewer.
        const int64_t half = toRemove / 2;
        for (const auto& a : alleles)
            for (const auto& b : alleles) {
                const size_t ia = (size_t)a.second, ib = (size_t)b.second;
                if (ia >= nAllele || ib >= nAllele) continue;
                std::vector<int64_t> plan = count;
                int64_t n;
                if (ia == ib) {
                    // Removal is floored at 0, so n subtracts only what is actually removed.
                    plan[ia] = std::max<int64_t>(0, plan[ia] - toRemove);
                    n = total + plan[ia] - count[ia];
                } else {
                    plan[ia] = std::max<int64_t>(0, plan[ia] - half);
                    plan[ib] = std::max<int64_t>(0, plan[ib] - half);
                    n = total + plan[ia] - count[ia] + plan[ib] - count[ib];
                }
                const int64_t s = planScore(plan, n);
                // Strict < keeps the first of equally scoring plans, and keeps the counts
                // unchanged when no plan improves.
                if (s < best) {
                    best = s;
                    target = plan;
                }
            }
        if (trace != nullptr) {
            fprintf(trace, "Allele:");
            for (const auto& a : alleles) fprintf(trace, "\t%s%s", a.first.c_str(), a.second == 0 ? "*" : "");
            fprintf(trace, "\ncounts:");
            for (const auto& a : alleles) fprintf(trace, "\t%ld", (long)count[(size_t)a.second]);
            fprintf(trace, "\ntarget:");
            for (const auto& a : alleles) fprintf(trace, "\t%ld", (long)target[(size_t)a.second]);
            fprintf(trace, "\n");
        }
    }
    std::vector<int64_t> remove(nAllele), removed(nAllele, 0);
    for (size_t a = 0; a < nAllele; ++a) remove[a] = count[a] - target[a];
    // The pseudo-random choice runs in 32-bit wrap-around arithmetic (the
    // counts may pass 2^31 / 32719), with remainders truncated toward zero.
    std::vector<int32_t> seed(nAllele), left(nAllele);
    for (size_t a = 0; a < nAllele; ++a) {
        seed[a] = wrap32((int64_t)count[a] * 32719 + remove[a]);
        left[a] = (int32_t)count[a];
    }
    for (size_t i = 0; i < nRead; ++i) {
        if (!eligible(i)) continue;
        const int a = readAllele[i];
        bool stays = true;
        if (a >= 0) {
            const size_t k = (size_t)a;
            // Mode 0 drops the first remove[k] eligible reads of the allele in read order.
            if (mode == 0) {
                if (removed[k] < remove[k]) {
                    ++removed[k];
                    stays = false;
                }
            } else if (remove[k] <= 0) {
                // left counts the reads of the allele not yet visited.
                --left[k];
            } else {
                // Each draw chains from the previous one through seed. Taken modulo the reads
                // left, it drops a read when it falls below the number still to drop, so the drops
                // spread over the allele's reads. A left of 0 is replaced by 1 to avoid dividing
                // by zero.
                const int32_t x = wrap32(((int64_t)wrap32((int64_t)seed[k] + 1) * 32719) + 3);
                const int32_t h = (x % 32749) % (left[k] != 0 ? left[k] : 1);
                seed[k] = h;
                --left[k];
                if (h < remove[k]) {
                    --remove[k];
                    stays = false;
                }
            }
        }
        // Eligible reads without an allele always stay; ineligible reads never get the bit.
        if (stays) status[i] |= 0x08;
    }
}
