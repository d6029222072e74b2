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
#include "algo/somatic/somatic_region_steps.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

constexpr uint32_t kKept = TN_CLIP_ALLELE_PASS_OVERLAP;
constexpr uint32_t kKeptLowmq = TN_CLIP_ALLELE_PASS_OVERLAP_LOWMQ;

// One region's calling in DEdozirerevaNovo: per locus the site (the
// engine's site state), its reads kept for the tumor and normal summaries,
// the candidate test, and one pending record per passing alt; at the end
// the records are phased, pre-filtered or given their p-values, counted
// and written.
class NovoRegionCall : private RegionCallData {
public:
    typedef DEdozirerevaNovo::Engine Engine;

    NovoRegionCall(Engine& e, const RegionCallData& data);

    void callSite(Locus p, std::vector<SomaticVarEntry>& entries);
    void writeRecords(int& phaseSpan);

private:
    void keepSiteReads(Locus p);
    void computeInfos(bool triallelic);
    void emitAllele(Locus p, size_t j, bool triallelic, double threshold, bool atRisk);
    void addAlleleValues(VCFRecord& rec, TNRecordInfo& x, size_t j, const HighConfCounts& hc64,
                         const HighConfCounts& hc16);
    void addNormalValues(VCFRecord& rec, TNRecordInfo& x, const HighConfCounts& hc64, const HighConfCounts& hc16);
    void annotateAllele(Locus p, size_t j, VCFRecord& rec, TNRecordInfo& x);
    void applyAlleleFilters(Locus p, size_t j, VCFRecord& rec, TNRecordInfo& x);
    void finishRegionValues();

    Engine& e;
    const bool paired, givenMode;
    const int level;
    const bool lowmq;
    FILE* const tr;
    const std::string& tumorName;
    const std::string& normalName;
    const SiteDownsampling downsampling;

    std::vector<VCFRecord> pending;
    std::vector<TNRecordInfo> infos;
    std::vector<int> supported;
    std::unique_ptr<TNPhaser> phaser;
    double entropy[2] = {0, 0};
    TNReads view;
    TNInfo info64, info16;
    std::vector<VCFCache::Event*> fetched;
    std::vector<Allele> fullAlts, annotated;
};

NovoRegionCall::NovoRegionCall(Engine& e, const RegionCallData& data)
    : RegionCallData(data), e(e), paired(e.normalIndex != -1), givenMode(e.given != nullptr), level(e.novo.syn_mode),
      lowmq(level >= 1 && level <= 4), tr(trace ? stderr : nullptr), tumorName(e.owner->tumor_sample),
      normalName(e.owner->normal_sample),
      downsampling(Engine::siteDownsampling(e, e.owner->tumor_sample, e.owner->normal_sample))
{
    const size_t H = regionAlleles.size();
    selectPhasingHaplotypes(L.data(), N, H, e.prune_factor, supported);
    if (e.phasing) phaser = std::make_unique<TNPhaser>(H, &pending, &supported);
    // The haplotype entropy of each sample's reads; within 1e-6 a read
    // goes to the haplotype of the higher score.
    if (e.novo.ann_entropy && H > 0 && e.haplotypeOrder.size() == H) {
        for (int s = 0; s < 2; ++s) {
            DEdozirereva::AreaInfo a;
            if (summarizeAreaReads(H, e.haplotypeOrder, L, clips, status, e.tumorIndex, a, s == 0, s == 1))
                entropy[s] = a.entropy;
        }
    }
    view.R = N;
    view.status = &status;
    view.hasNormal = paired;
    view.tumor.resize(N);
    view.mapq.resize(N);
    for (size_t i = 0; i < N; ++i) {
        view.tumor[i] = readSampleIndex(*clips[i].read) == e.tumorIndex ? 1 : 0;
        view.mapq[i] = clips[i].read->mapq;
    }
}

// Contamination downsampling, then overlapping mates removed (or, in the
// synthetic levels, every kept read counted for the low-quality summary and
// those of enough mapping quality for the main one).
void NovoRegionCall::keepSiteReads(Locus p)
{
    downsampleSiteReads(clips, status, e.tumorIndex, e.normalIndex, downsampling, e.siteLikelihoods, e.siteRef,
                        e.siteRefLen, e.siteAlleles, tr);
    if (!lowmq) {
        e.call_region_removeOverlap(p, clips, mask, mateIndex, status);
        return;
    }
    for (size_t i = 0; i < N; ++i) {
        if ((status[i] & CLIP_PASS_DOWNSAMPLE) == 0) continue;
        status[i] |= kKeptLowmq;
        if (view.mapq[i] >= e.min_map_qual) status[i] |= kKept;
    }
}

void NovoRegionCall::computeInfos(bool triallelic)
{
    const size_t nAlt = e.siteAlleles.size();
    const DEdozirerevaNovoBase::Param& novo = e.novo;
    info64.reset(nAlt);
    info16.reset(nAlt);
    if (trace) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
    calcTNInfo(view, kKept, triallelic, info64, novo.tumor_frac_floor, novo.normal_frac_floor, tr);
    if (trace) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
    calcTNInfo(view, kKeptLowmq, triallelic, info16, novo.tumor_frac_floor, novo.normal_frac_floor, tr);
}

void NovoRegionCall::callSite(Locus p, std::vector<SomaticVarEntry>& entries)
{
    const bool reached = e.buildSite(p, clips, regionAlleles, entries, mask, L, status);
    if (!reached && !givenMode) return;
    std::vector<Allele>& siteAlleles = e.siteAlleles;
    const size_t nAlt = siteAlleles.size(), E = nAlt + 1;
    if (nAlt == 0) return;
    fullAlts = siteAlleles;
    keepSiteReads(p);
    view.likelihoods = e.siteLikelihoods.data();
    view.E = E;
    computeInfos(false);
    double threshold = std::numeric_limits<double>::lowest();
    bool atRisk = false;
    if (paired) {
        atRisk = e.germlineAtRisk(p, mask);
        threshold = atRisk ? (double)e.min_dbsnp_normal_lod : e.min_normal_lod;
        if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    auto passes = [&](size_t j) {
        if (givenMode) return true;
        return info64.tlod(j) >= (double)e.min_init_tumor_lod && (!paired || info64.nlod(j) >= e.min_init_normal_lod);
    };
    // The number of passing alts and the index of the last one.
    int numPass = 0, callAltIdx = -1;
    for (size_t j = 0; j < nAlt; ++j) {
        if (passes(j)) {
            ++numPass;
            callAltIdx = (int)j;
        } else {
            siteAlleles[j].length = 0;
        }
    }
    if (numPass == 0) return;
    if (numPass >= 2) {
        computeInfos(true);
        numPass = 0;
        callAltIdx = -1;
        for (size_t j = 0; j < nAlt; ++j) {
            if (passes(j) && siteAlleles[j].length != 0) {
                ++numPass;
                callAltIdx = (int)j;
            } else {
                siteAlleles[j].length = 0;
            }
        }
    }
    if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, callAltIdx);
    const bool triallelic = numPass > 1;
    for (size_t j = 0; j < nAlt; ++j)
        if (passes(j)) emitAllele(p, j, triallelic, threshold, atRisk);
}

// The pending record of alt j of the site, with its summary values, its
// annotations, filters and QUAL; the phaser learns of it.
void NovoRegionCall::emitAllele(Locus p, size_t j, bool triallelic, double threshold, bool atRisk)
{
    const DEdozirerevaNovoBase::Param& novo = e.novo;
    HighConfCounts hc64, hc16;
    if (trace) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
    calcAltRefCnt(view, kKept, j, triallelic, hc64, novo.significance_factor, tr);
    if (lowmq) {
        if (trace) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
        calcAltRefCnt(view, kKeptLowmq, j, triallelic, hc16, novo.significance_factor, tr);
    }
    if (!givenMode && info64.altCount[j] + info64.refCount[j] == 0) return;
    pending.emplace_back();
    infos.emplace_back();
    VCFRecord& rec = pending.back();
    TNRecordInfo& x = infos.back();
    const Allele& full = fullAlts[j];
    const int32_t pad = full.isRef;
    startSiteRecord(rec, region.contig, p, e.refBases.data() + ((int64_t)p - e.refStart), e.siteRefLen - pad);
    rec.alt.push_back(Allele(full.bases, full.length - pad));
    if (novo.ann_entropy) {
        rec.addFormat(tumorName, "HENTROPY", "%0.3f", entropy[0]);
        if (paired) rec.addFormat(normalName, "HENTROPY", "%0.3f", entropy[1]);
    }
    x.nlodMargin = info64.nlod(j) - threshold;
    x.germlineAtRisk = atRisk;
    if (paired && info64.nlod(j) < threshold) x.filters.insert("germline_risk");
    if (triallelic) {
        rec.filter.insert("triallelic_site");
        x.filters.insert("triallelic_site");
    }
    addAlleleValues(rec, x, j, hc64, hc16);
    // The reads the annotators count: those reaching the record.
    markAnnotatedClips(clips, status, (int64_t)rec.pos, (int64_t)rec.end, true);
    if (paired) addNormalValues(rec, x, hc64, hc16);
    annotateAllele(p, j, rec, x);
    applyAlleleFilters(p, j, rec, x);
    rec.qual = somaticQual(x.tlodMargin, x.nlodMargin, paired);
    if (phaser) phaser->add(annotated, e.siteCarriers, x.filters.count("germline_risk") != 0);
}

// The tumor's GT, HCNT, the LODs and the tumor's fractions and counts (and
// their low-mapping-quality twins in the synthetic levels).
void NovoRegionCall::addAlleleValues(VCFRecord& rec, TNRecordInfo& x, size_t j, const HighConfCounts& hc64,
                                     const HighConfCounts& hc16)
{
    x.tlod = info64.tlod(j);
    x.nlod = info64.nlod(j);
    x.nlodf = info64.nlodf(j);
    rec.addFormat(tumorName, "GT", "%s", "0/1");
    rec.addInfoInt("HCNT", (int32_t)e.siteCarriers[j + 1].size());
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
}

void NovoRegionCall::addNormalValues(VCFRecord& rec, TNRecordInfo& x, const HighConfCounts& hc64,
                                     const HighConfCounts& hc16)
{
    x.normalAlt = hc64.normalAlt;
    x.normalDepth = hc64.normalDepth;
    x.normalAf = hc64.normalDepth >= 1 ? (double)hc64.normalAlt / hc64.normalDepth : 0.0;
    x.normalAltHc = hc64.normalAltSig;
    rec.addFormat(normalName, "GT", "%s", "0/0");
    rec.addFormat(normalName, "AF", "%0.3f", x.normalAf);
    rec.addFormat(normalName, "AFDP", "%d", x.normalDepth);
    rec.addFormat(normalName, "ALTHC", "%d", x.normalAltHc);
    rec.addFormat(normalName, "DPHC", "%d", hc64.normalDepthSig);
    if (!lowmq) return;
    x.normalDepthLowmq = hc16.normalDepth;
    x.normalAfLowmq = hc16.normalDepth >= 1 ? (double)hc16.normalAlt / hc16.normalDepth : 0.0;
    x.normalAltHcLowmq = hc16.normalAltSig;
    rec.addFormat(normalName, "AFLOWMQ", "%0.3f", x.normalAfLowmq);
    rec.addFormat(normalName, "AFDPLOWMQ", "%d", x.normalDepthLowmq);
    rec.addFormat(normalName, "ALTHCLOWMQ", "%d", x.normalAltHcLowmq);
    rec.addFormat(normalName, "DPHCLOWMQ", "%d", hc16.normalDepthSig);
}

// The annotators see only this alt and only the reads reaching the record.
// The alts are put back afterwards; the rows the annotation blanked (column
// 0 of the reads not reaching the record) stay blanked for the later alts
// of the locus, whose high-confidence counts see them so.
void NovoRegionCall::annotateAllele(Locus p, size_t j, VCFRecord& rec, TNRecordInfo& x)
{
    const std::vector<Allele> before = e.siteAlleles;
    e.siteAlleles[j] = fullAlts[j];
    RepeatInfo repeat;
    std::array<double, 4> positionStats{-1, -1, -1, -1};
    int32_t normalAltDepth = 0;
    e.annotate(p, refHap, rec.ref, reads, clips, status, (int32_t)j, Allele(e.siteRef.bases, e.siteRefLen), rec, repeat,
               positionStats, x.normalAltQualSum, normalAltDepth);
    annotated = e.siteAlleles;
    e.siteAlleles = before;
    x.repeatUnitLength = repeat.unitLength;
    x.repeatUnit = repeat.unit;
    x.refRepeats = repeat.refCount;
    x.altRepeats = repeat.altCount;
}

void NovoRegionCall::applyAlleleFilters(Locus p, size_t j, VCFRecord& rec, TNRecordInfo& x)
{
    const Allele& full = fullAlts[j];
    x.tlodMargin = x.tlod - (double)e.min_tumor_lod;
    if (x.tlod < (double)e.min_tumor_lod) x.filters.insert("t_lod_fstar");
    if (x.af < e.filter_t_alt_frac) x.filters.insert("low_t_alt_frac");
    // A panel record names this variant only when it has its alleles,
    // written either as the record or in the locus's common-REF form.
    for (const auto& pc : e.ponCaches)
        if (knownVariantAt(*pc, p, rec.ref, rec.alt[0], fetched) != nullptr ||
            knownVariantAt(*pc, p, Allele(e.siteRef.bases, e.siteRefLen), full, fetched) != nullptr) {
            x.filters.insert("panel_of_normals");
            break;
        }
    if (paired && (x.normalAlt >= e.max_normal_alt_cnt || x.normalAf >= e.max_normal_alt_frac) &&
        x.normalAltQualSum > e.max_normal_alt_qsum)
        x.filters.insert("alt_allele_in_normal");
    if (e.flag(DEDO_FILTER_STR_CONTRACTION) && x.repeatUnitLength > 1 && x.refRepeats - x.altRepeats == 1)
        x.filters.insert("str_contraction");
    e.markKnownSite(rec, p, full, fetched);
}

// The synthetic levels' pre-filter (with its p-values), or the Fisher
// p-values of a paired run; then the event counts and the synthetic chain.
void NovoRegionCall::finishRegionValues()
{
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
        if (n > 1) {
            // The distance to the nearest other event.
            int32_t d = std::numeric_limits<int32_t>::max();
            if (k > 0) d = std::min(d, rec.pos - pending[k - 1].pos);
            if (k + 1 < n) d = std::min(d, pending[k + 1].pos - rec.pos);
            x.minEd = d;
            x.maxEd = maxEd;
        }
        addEventCounts(rec, n, x.minEd, x.maxEd);
        if (level == 4)
            if (const char* f =
                    syntheticFilter(x, synThresholdSet(rec.chrom, rec.ref.length, rec.alt[0].length), paired))
                x.filters.insert(f);
    }
}

void NovoRegionCall::writeRecords(int& phaseSpan)
{
    if (pending.empty()) return;
    if (phaser) {
        phaseSpan += phaseRegionSamples(*phaser, e.tumorIndex, e.normalIndex, tumorName, normalName);
        phaser.reset();
    }
    finishRegionValues();
    for (size_t k = 0; k < pending.size(); ++k) {
        VCFRecord& rec = pending[k];
        for (const std::string& f : infos[k].filters) rec.filter.insert(f);
        if (rec.filter.empty()) rec.filter.insert("PASS");
        e.writeRecord(rec);
    }
}

} // namespace

void DEdozirerevaNovo::Engine::call_region(const Interval& region, const Haplotype& refHap,
                                           const std::list<Read*>& reads, const std::vector<ReadClip>& clips,
                                           const std::vector<Allele>& regionAlleles, int mask,
                                           std::vector<int32_t>& mateIndex, const std::vector<double>& L,
                                           VarMap& events, std::vector<uint32_t>& status, int& phaseSpan)
{
    alleleBuf.clear();
    NovoRegionCall call(*this, RegionCallData(region, refHap, reads, clips, regionAlleles, mask, L, status, mateIndex));
    forEachRegionSite(events, region, refStart, refEnd,
                      [&](Locus p, std::vector<VarEntry>& entries) { call.callSite(p, entries); });
    call.writeRecords(phaseSpan);
}
