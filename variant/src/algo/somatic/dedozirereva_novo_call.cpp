// DEdozirerevaNovo's calling of one region: per locus the alleles and the
// per-read allele matrix, contamination downsampling, overlapping mates (or
// the mapping-quality split of the synthetic mode), tumor and normal
// likelihoods for the kept reads and for all of them, the candidate test,
// one record per called alt with its counts, annotations, filters and
// QUAL; then phasing, the pre-filter or p-values, event distances and the
// synthetic chain, and the records go out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "algo/assembler/haplotype.h"
#include "algo/hapcall/contamination_downsample.h"
#include "algo/somatic/dedozirereva_annotators.h"
#include "algo/somatic/dedozirereva_novo.h"
#include "algo/somatic/somatic_genotyping.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

int sampleOf(const Read& r) { return r.readGroup != nullptr ? r.readGroup->sampleIdx : -1; }

constexpr uint32_t kKept = TN_CLIP_ALLELE_PASS_OVERLAP;
constexpr uint32_t kKeptLowmq = TN_CLIP_ALLELE_PASS_OVERLAP_LOWMQ;

} // namespace

void DEdozirerevaNovo::Engine::call_region(const Interval& region, const Haplotype& refHap,
                                           const std::list<Read*>& reads, const std::vector<ReadClip>& clips,
                                           const std::vector<Allele>& regionAlleles, int mask,
                                           std::vector<int32_t>& mateIndex, const std::vector<double>& L,
                                           VarMap& events, std::vector<uint32_t>& status, int& phaseSpan)
{
    const size_t H = regionAlleles.size(), N = clips.size();
    alleleBuf.clear();
    const bool paired = normalIndex != -1;
    const bool givenMode = given != nullptr;
    const int level = novo.syn_mode;
    const bool lowmq = level >= 1 && level <= 4;
    const std::string& tumorName = owner->tumor_sample;
    const std::string& normalName = owner->normal_sample;
    const bool trace = (mask & 0x100) != 0;
    FILE* tr = trace ? stderr : nullptr;

    std::vector<VCFRecord> pending;
    std::vector<TNRecordInfo> infos;
    std::vector<int> supported;
    selectPhasingHaplotypes(L.data(), N, H, prune_factor, supported);
    std::unique_ptr<TNPhaser> phaser;
    if (phasing) phaser = std::make_unique<TNPhaser>(H, &pending, &supported);

    // The haplotype entropy of each sample's reads; within 1e-6 a read
    // goes to the haplotype of the higher score.
    double entropy[2] = {0, 0};
    if (novo.ann_entropy && H > 0 && haplotypeOrder.size() == H) {
        for (int s = 0; s < 2; ++s) {
            AreaInfo a;
            if (summarizeAreaReads(H, haplotypeOrder, L, clips, status, tumorIndex, a, s == 0, s == 1))
                entropy[s] = a.entropy;
        }
    }

    TNReads view;
    view.R = N;
    view.status = &status;
    view.hasNormal = paired;
    view.tumor.resize(N);
    view.mapq.resize(N);
    for (size_t i = 0; i < N; ++i) {
        view.tumor[i] = sampleOf(*clips[i].read) == tumorIndex ? 1 : 0;
        view.mapq[i] = clips[i].read->mapq;
    }
    TNInfo info64, info16;
    std::vector<VCFCache::Event*> fetched;
    std::vector<Allele> fullAlts, annotated;
    std::vector<double> column0;
    for (auto& kv : events) {
        const Locus p = kv.first;
        if (p < region.start || p >= region.end) continue;
        if ((int64_t)p < refStart || (int64_t)p + 1 > refEnd) continue;
        const bool reached = buildSite(p, clips, regionAlleles, kv.second, mask, L, status);
        if (!reached && !givenMode) continue;
        const size_t nAlt = siteAlleles.size(), E = nAlt + 1;
        if (nAlt == 0) continue;
        fullAlts = siteAlleles;
        {
            // Contamination downsampling of each sample's scored reads.
            SiteAlleleList names;
            names.emplace_back(std::string(siteRef.bases != nullptr ? siteRef.bases : "", (size_t)siteRefLen), 0);
            for (size_t j = 0; j < nAlt; ++j)
                names.emplace_back(std::string(siteAlleles[j].bases, (size_t)siteAlleles[j].length), (int)j + 1);
            std::stable_sort(names.begin() + 1, names.end());
            const uint32_t m7 = 0x07;
            for (bool tumor : {false, true}) {
                const double frac = tumor ? tumor_contamination_frac : normal_contamination_frac;
                if (frac > 0) {
                    contaminationDownsample(clips, status, m7, tumor, tumorIndex, frac, contamination_downsample_mode,
                                            siteLikelihoods, E, names, tr, tumor ? tumorName : normalName, 1e-6);
                    continue;
                }
                for (size_t i = 0; i < N; ++i)
                    if ((status[i] & m7) == m7 && (view.tumor[i] != 0) == tumor) status[i] |= CLIP_PASS_DOWNSAMPLE;
            }
        }
        if (lowmq) {
            for (size_t i = 0; i < N; ++i) {
                if ((status[i] & CLIP_PASS_DOWNSAMPLE) == 0) continue;
                status[i] |= kKeptLowmq;
                if (view.mapq[i] >= min_map_qual) status[i] |= kKept;
            }
        } else {
            call_region_removeOverlap(p, clips, mask, mateIndex, status);
        }
        view.likelihoods = siteLikelihoods.data();
        view.E = E;
        auto compute = [&](bool triallelic) {
            info64.reset(nAlt);
            info16.reset(nAlt);
            if (trace) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
            calcTNInfo(view, kKept, triallelic, info64, novo.tumor_frac_floor, novo.normal_frac_floor, tr);
            if (trace) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
            calcTNInfo(view, kKeptLowmq, triallelic, info16, novo.tumor_frac_floor, novo.normal_frac_floor, tr);
        };
        compute(false);
        double threshold = std::numeric_limits<double>::lowest();
        bool atRisk = false;
        if (paired) {
            atRisk = germlineAtRisk(p, mask);
            threshold = atRisk ? (double)min_dbsnp_normal_lod : min_normal_lod;
            if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
        }
        auto passes = [&](size_t j) {
            if (givenMode) return true;
            return info64.tlod(j) >= (double)min_init_tumor_lod && (!paired || info64.nlod(j) >= min_init_normal_lod);
        };
        int numPass = 0;
        for (size_t j = 0; j < nAlt; ++j) {
            if (passes(j))
                ++numPass;
            else
                siteAlleles[j].length = 0;
        }
        if (numPass == 0) continue;
        if (numPass >= 2) {
            compute(true);
            numPass = 0;
            for (size_t j = 0; j < nAlt; ++j) {
                if (passes(j) && siteAlleles[j].length != 0)
                    ++numPass;
                else
                    siteAlleles[j].length = 0;
            }
        }
        if (trace) fprintf(stderr, "numPass %d\n", numPass);
        const bool triallelic = numPass > 1;
        for (size_t j = 0; j < nAlt; ++j) {
            if (!passes(j)) continue;
            HighConfCounts hc64, hc16;
            if (trace) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
            calcAltRefCnt(view, kKept, j, triallelic, hc64, novo.significance_factor, tr);
            if (lowmq) {
                if (trace) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
                calcAltRefCnt(view, kKeptLowmq, j, triallelic, hc16, novo.significance_factor, tr);
            }
            if (!givenMode && info64.altCount[j] + info64.refCount[j] == 0) continue;
            pending.emplace_back();
            infos.emplace_back();
            VCFRecord& rec = pending.back();
            TNRecordInfo& x = infos.back();
            const Allele& full = fullAlts[j];
            const int32_t pad = full.isRef;
            const int32_t refLen = siteRefLen - pad;
            rec.clear();
            rec.chrom = region.contig;
            rec.pos = (int32_t)p;
            rec.end = (int32_t)p + refLen;
            rec.ref = Allele(refBases.data() + ((int64_t)p - refStart), refLen);
            rec.alt.push_back(Allele(full.bases, full.length - pad));
            if (novo.ann_entropy) {
                rec.addFormat(tumorName, "HENTROPY", "%0.3f", entropy[0]);
                if (paired) rec.addFormat(normalName, "HENTROPY", "%0.3f", entropy[1]);
            }
            x.tlod = info64.tlod(j);
            x.nlod = info64.nlod(j);
            x.nlodMargin = x.nlod - threshold;
            x.nlodf = info64.nlodf(j);
            x.germlineAtRisk = atRisk;
            if (paired && x.nlod < threshold) x.filters.insert("germline_risk");
            if (triallelic) {
                rec.filter.insert("triallelic_site");
                x.filters.insert("triallelic_site");
            }
            rec.addFormat(tumorName, "GT", "%s", "0/1");
            rec.addInfoInt("HCNT", (int32_t)siteCarriers[j + 1].size());
            rec.addInfo("NLOD", "%.2f", x.nlod);
            rec.addInfo("NLODF", "%.2f", x.nlodf);
            rec.addInfo("TLOD", "%.2f", x.tlod);
            if (lowmq) {
                x.tlodLowmq = info16.tlod(j);
                x.nlodLowmq = info16.nlod(j);
                x.nlodfLowmq = info16.nlodf(j);
                rec.addInfo("TLODLOWMQ", "%.2f", x.tlodLowmq);
                rec.addInfo("NLODLOWMQ", "%.2f", x.nlodLowmq);
                rec.addInfo("NLODFLOWMQ", "%.2f", x.nlodfLowmq);
            }
            x.af = info64.alleleFraction[j];
            x.afdp = info64.informative != 0 ? info64.informative : info64.altCount[j] + info64.refCount[j];
            x.tumorAltHc = hc64.tumorAlt;
            rec.addFormat(tumorName, "AF", "%0.3f", x.af);
            rec.addFormat(tumorName, "AFDP", "%d", x.afdp);
            rec.addFormat(tumorName, "ALTHC", "%d", hc64.tumorAlt);
            rec.addFormat(tumorName, "DPHC", "%d", hc64.tumorDepth);
            if (lowmq) {
                x.afLowmq = info16.alleleFraction[j];
                x.afdpLowmq = info16.informative != 0 ? info16.informative : info16.altCount[j] + info16.refCount[j];
                x.tumorAltHcLowmq = hc16.tumorAlt;
                rec.addFormat(tumorName, "AFLOWMQ", "%0.3f", x.afLowmq);
                rec.addFormat(tumorName, "AFDPLOWMQ", "%d", x.afdpLowmq);
                rec.addFormat(tumorName, "ALTHCLOWMQ", "%d", hc16.tumorAlt);
                rec.addFormat(tumorName, "DPHCLOWMQ", "%d", hc16.tumorDepth);
            }
            // The reads the annotators count: those reaching the record.
            for (size_t i = 0; i < N; ++i) {
                uint32_t& s = status[i];
                s &= ~(uint32_t)CLIP_ANNOTATE;
                const Read& r = *clips[i].read;
                const bool scored = (s & CLIP_PASS_BASE_FILTER) == 0 || (s & CLIP_PASS_LIKELIHOOD) != 0;
                if ((s & CLIP_AT_SITE) != 0 && scored && (int64_t)r.pos < (int64_t)rec.end &&
                    (int64_t)rec.pos < (int64_t)r.end)
                    s |= CLIP_ANNOTATE;
            }
            if (paired) {
                x.normalAlt = hc64.normalAlt;
                x.normalDepth = hc64.normalDepth;
                x.normalAf = hc64.normalDepth >= 1 ? (double)hc64.normalAlt / hc64.normalDepth : 0.0;
                x.normalAltHc = hc64.normalAltSig;
                rec.addFormat(normalName, "GT", "%s", "0/0");
                rec.addFormat(normalName, "AF", "%0.3f", x.normalAf);
                rec.addFormat(normalName, "AFDP", "%d", x.normalDepth);
                rec.addFormat(normalName, "ALTHC", "%d", x.normalAltHc);
                rec.addFormat(normalName, "DPHC", "%d", hc64.normalDepthSig);
                if (lowmq) {
                    x.normalDepthLowmq = hc16.normalDepth;
                    x.normalAfLowmq = hc16.normalDepth >= 1 ? (double)hc16.normalAlt / hc16.normalDepth : 0.0;
                    x.normalAltHcLowmq = hc16.normalAltSig;
                    rec.addFormat(normalName, "AFLOWMQ", "%0.3f", x.normalAfLowmq);
                    rec.addFormat(normalName, "AFDPLOWMQ", "%d", x.normalDepthLowmq);
                    rec.addFormat(normalName, "ALTHCLOWMQ", "%d", x.normalAltHcLowmq);
                    rec.addFormat(normalName, "DPHCLOWMQ", "%d", hc16.normalDepthSig);
                }
            }
            // The annotators see only this alt and only the reads reaching
            // the record; both are put back afterwards, so that the later
            // alts of the locus are counted on the reads as they were.
            column0.resize(N);
            for (size_t i = 0; i < N; ++i) column0[i] = siteLikelihoods[i * E];
            const std::vector<Allele> before = siteAlleles;
            siteAlleles[j] = full;
            RepeatInfo repeat;
            std::array<double, 4> positionStats{-1, -1, -1, -1};
            int32_t normalAltDepth = 0;
            annotate(p, refHap, rec.ref, reads, clips, status, (int32_t)j, Allele(siteRef.bases, siteRefLen), rec,
                     repeat, positionStats, x.normalAltQualSum, normalAltDepth);
            annotated = siteAlleles;
            siteAlleles = before;
            for (size_t i = 0; i < N; ++i) siteLikelihoods[i * E] = column0[i];
            x.repeatUnitLength = repeat.unitLength;
            x.repeatUnit = repeat.unit;
            x.refRepeats = repeat.refCount;
            x.altRepeats = repeat.altCount;
            x.tlodMargin = x.tlod - (double)min_tumor_lod;
            if (x.tlod < (double)min_tumor_lod) x.filters.insert("t_lod_fstar");
            if (x.af < filter_t_alt_frac) x.filters.insert("low_t_alt_frac");
            // A panel record names this variant only when it has its alleles,
            // written either as the record or in the locus's common-REF form.
            for (VCFCache* pc : ponCaches)
                if (knownVariantAt(*pc, p, rec.ref, rec.alt[0], fetched) != nullptr ||
                    knownVariantAt(*pc, p, Allele(siteRef.bases, siteRefLen), full, fetched) != nullptr) {
                    x.filters.insert("panel_of_normals");
                    break;
                }
            if (paired && (x.normalAlt >= max_normal_alt_cnt || x.normalAf >= max_normal_alt_frac) &&
                x.normalAltQualSum > max_normal_alt_qsum)
                x.filters.insert("alt_allele_in_normal");
            if (flag(DEDO_FILTER_STR_CONTRACTION) && x.repeatUnitLength > 1 && x.refRepeats - x.altRepeats == 1)
                x.filters.insert("str_contraction");
            if (dbsnpCache != nullptr)
                if (const VCFCache::Event* e =
                        knownVariantAt(*dbsnpCache, p, Allele(siteRef.bases, siteRefLen), full, fetched)) {
                    rec.id = e->id();
                    rec.setInfoFlag("DB", true);
                }
            rec.qual = somaticQual(x.tlodMargin, x.nlodMargin, paired);
            if (phaser) phaser->add(annotated, siteCarriers, x.filters.count("germline_risk") != 0);
        }
    }
    if (pending.empty()) return;
    if (phaser) {
        if (tumorIndex != -1) phaser->phase(tumorName);
        if (normalIndex != -1) phaser->phase(normalName);
        phaseSpan += phaser->phaseSpan;
        phaser.reset();
    }
    if (level >= 2 && level <= 4) {
        size_t kept = 0;
        for (size_t k = 0; k < pending.size(); ++k) {
            bool pvs = false;
            if (!somaticPreFilter(infos[k], level, paired, givenMode, pvs)) continue;
            if (pvs) {
                pending[k].addInfo("PV", "%.2f", infos[k].pv);
                pending[k].addInfo("PV2", "%.2f", infos[k].pv2);
                pending[k].addInfo("PVLOWMQ", "%.2f", infos[k].pvLowmq);
                pending[k].addInfo("PVLOWMQ2", "%.2f", infos[k].pvLowmq2);
            }
            if (kept != k) {
                pending[kept] = std::move(pending[k]);
                infos[kept] = std::move(infos[k]);
            }
            ++kept;
        }
        pending.resize(kept);
        infos.resize(kept);
    } else if (paired) {
        for (size_t k = 0; k < pending.size(); ++k) {
            TNRecordInfo& x = infos[k];
            x.pv = somaticFisher(x.afdp, x.normalDepth, (int32_t)std::lround(x.afdp * x.af),
                                 (int32_t)std::lround(x.normalDepth * x.normalAf));
            x.pv2 = somaticFisher(x.afdp, x.normalDepth, x.tumorAltHc, x.normalAltHc);
            pending[k].addInfo("PV", "%.4f", x.pv);
            pending[k].addInfo("PV2", "%.4f", x.pv2);
        }
    }
    const size_t n = pending.size();
    int32_t maxEd = 0;
    for (size_t k = 1; k < n; ++k) maxEd = std::max(maxEd, pending[k].pos - pending[0].pos);
    for (size_t k = 0; k < n; ++k) {
        VCFRecord& rec = pending[k];
        TNRecordInfo& x = infos[k];
        x.ecnt = (int32_t)n;
        rec.addInfoInt("ECNT", x.ecnt);
        if (n == 1) {
            rec.addInfo("MIN_ED", "%s", ".");
            rec.addInfo("MAX_ED", "%s", ".");
        } else {
            int32_t d = std::numeric_limits<int32_t>::max();
            if (k > 0) d = std::min(d, rec.pos - pending[k - 1].pos);
            if (k + 1 < n) d = std::min(d, pending[k + 1].pos - rec.pos);
            x.minEd = d;
            x.maxEd = maxEd;
            rec.addInfoInt("MIN_ED", x.minEd);
            rec.addInfoInt("MAX_ED", x.maxEd);
        }
        if (level == 4)
            if (const char* f =
                    syntheticFilter(x, synThresholdSet(rec.chrom, rec.ref.length, rec.alt[0].length), paired))
                x.filters.insert(f);
    }
    for (size_t k = 0; k < n; ++k) {
        VCFRecord& rec = pending[k];
        for (const std::string& f : infos[k].filters) rec.filter.insert(f);
        if (rec.filter.empty()) rec.filter.insert("PASS");
        writeRecord(rec);
    }
}
