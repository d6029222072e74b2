// The ZIVAvever engine: one step reads the reference, the known sites and
// every input over the step, then walks its positions: merged alleles,
// remapped genotypes, the call, the inputs' FORMAT and raw INFO values, the
// allele trim and the record.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/callbase/annotation_registry.h"
#include "algo/annotator/raw_data.h"
#include "algo/vcall/zivavever.h"
#include "base/parse.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"

// Each engine owns copies of the owner's input readers, so advancing and fetching in one engine
// leaves the other engines' positions untouched. param and ploidies stay pointers into the owner,
// so the owner must outlive the engine. The per-input vectors (scratch lists, cursors, allele
// maps, depth sums, site events) are sized by the number of inputs. likelihoods and attrs are
// sized by the number of samples. runSites indexes all of them by those counts.
ZIVAvever::Engine::Engine(const AlgoContext& c, ZIVAvever* a)
    : VariantCallAlgo::Engine(c, a), owner(a), param(&a->param), inputSampleIndex(a->inputSampleIndex),
      ploidies(&a->ploidies)
{
    readers.reserve(a->inputReaders.size());
    for (const std::unique_ptr<VCFCache>& r : a->inputReaders) readers.push_back(std::make_unique<VCFCache>(*r));
    const size_t n = readers.size();
    scratch.resize(n);
    cursor.assign(n, 0);
    alleleMaps.resize(n);
    depthSums.assign(n, 0);
    site.events.resize(n);
    likelihoods.resize(a->samples.size());
    attrs.resize(a->samples.size());
}

ZIVAvever::Engine::~Engine() = default;

// Runs once per piece, before exec. Every reader is pointed at the piece's contig and the
// deletions carried over from earlier work are dropped. warmed is cleared so that the first exec
// of the piece rebuilds those deletions through warmUp.
ReadWindow ZIVAvever::Engine::prepare()
{
    const ReadWindow window = VariantCallAlgo::Engine::prepare();
    for (const std::unique_ptr<VCFCache>& r : readers) r->setContig(ctx->piece.contig);
    pendingDeletions.clear();
    warmed = false;
    return window;
}

std::unique_ptr<Algo::Result> ZIVAvever::Engine::result()
{
    // Every piece writes exactly its own positions: the next piece rebuilds
    // the deletions of this one that reach into it (warmUp).
    pendingDeletions.clear();
    return VariantCallAlgo::Engine::result();
}

// The first call of a piece warms up only when the piece does not start at position 0, since no
// record can reach into position 0 from the left. The whole range is always handled, so to is
// returned as the point reached.
Locus ZIVAvever::Engine::exec(Locus from, Locus to)
{
    if (!warmed) {
        warmed = true;
        if (from > 0) warmUp(from);
    }
    runSites(from, to, false);
    return to;
}

void ZIVAvever::Engine::warmUp(Locus start)
{
    // A deletion called at p reaches the piece only through a record that
    // starts at p and whose REF reaches the piece; such a site may itself
    // depend on a deletion called before it, so the chain is followed back.
    std::vector<VCFCache::Event*> got;
    Locus b = start;
    // Each round asks every reader for the records at b. It moves b back to the earliest start of
    // a record that begins before b and whose REF still covers b. Example: start 1000 and a record
    // at 995 with an 8-base REF (995 to 1002) give b = 995, and the next round looks at 995. The
    // search stops at a fixed point or after 64 rounds.
    for (int round = 0; round < 64; ++round) {
        Locus earliest = b;
        for (const std::unique_ptr<VCFCache>& r : readers) {
            got.clear();
            r->advance(b, b + 1);
            r->fetch(b, b + 1, got);
            for (const VCFCache::Event* e : got)
                if ((Locus)e->pos < b && (Locus)(e->pos + (int32_t)e->refLength()) > b)
                    earliest = std::min(earliest, (Locus)e->pos);
        }
        if (earliest == b) break;
        b = earliest;
    }
    // The dry pass runs from the earliest such start up to the piece. It writes nothing, reports
    // nothing and reads no dbSNP; only the pendingDeletions built by calcQual carry over to the
    // real pass.
    if (b < start) runSites(b, start, true);
}

// Raw INFO collectors are created on first use of a key and kept for the engine's life; emitSite
// resets each one after formatting it. A key known to the INFO annotator registry gets that
// builder's collector, any other key the median collector. The stored entry may be null when the
// builder yields none, which is why callers check for it.
AnnotatorRawData* ZIVAvever::Engine::rawData(const std::string& key)
{
    auto it = rawTable.find(key);
    if (it != rawTable.end()) return it->second.get();
    std::unique_ptr<AnnotatorRawData> d;
    AnnotatorBuilder* b = findAnnotatorBuilder(infoAnnotatorRegistry(), key, owner);
    if (b != nullptr)
        d.reset(b->createRawData(key.c_str()));
    else
        d = std::make_unique<MedianRawData>(key);
    return (rawTable[key] = std::move(d)).get();
}

// After the base call, spanning-deletion alleles survive only at positions strictly inside a
// deletion called earlier; elsewhere they are emptied (length 0) and taken off the count. Every
// other kept allele shorter than REF adds the span it deletes. Example: REF ACGT at 100 and ALT AT
// share one trailing base, so s = 1 and the span is [100, 103). Positions 101 and 102 are then
// spanned; 100 and 103 are not.
int ZIVAvever::Engine::calcQual(Locus p, double& qual)
{
    std::vector<Allele>& alts = site.mergedAlts;
    int n = VariantCallAlgo::Engine::calcQual(site.ref, alts, likelihoods, &qual, emitMode, callConf, emitConf,
                                              genotypeModel == GENOTYPE_MULTINOMIAL, site.sameLength);
    // A count of zero or less comes back unchanged, before any span is pruned or added.
    if (n <= 0) return n;
    // Spans ending at or before p can cover neither p nor any later site, because sites arrive in
    // increasing order.
    pendingDeletions.erase(
        std::remove_if(pendingDeletions.begin(), pendingDeletions.end(), [p](const Span& s) { return s.end <= p; }),
        pendingDeletions.end());
    bool spanned = false;
    for (const Span& s : pendingDeletions)
        if (s.start < p && p < s.end) spanned = true;
    for (Allele& a : alts) {
        if (a.length == 0) continue;
        if (!spanned && isSpanDel(a)) {
            a.length = 0;
            --n;
        } else if (a.length < site.ref.length) {
            int32_t s = 0;
            while (s < a.length - 1 && a.bases[a.length - 1 - s] == site.ref.bases[site.ref.length - 1 - s]) ++s;
            pendingDeletions.push_back(Span{p, p + (Locus)(site.ref.length - s)});
        }
    }
    // When only removed alleles remained, variant mode gets 0, which runSites skips. Other modes
    // get -1, which emitSite handles like a site with no called variant.
    if (n == 0) return emitMode == EMIT_VARIANT ? 0 : -1;
    return n;
}

void ZIVAvever::Engine::runSites(Locus from, Locus to, bool dry)
{
    static Timer* fetchRef = Timer::get("fetch_ref");
    static Timer* fetchDb = Timer::get("fetch_db");
    static Timer* fetchVc = Timer::get("fetch_vc");
    static Timer* call = Timer::get("call");
    {
        Timer::Stage stage(fetchRef);
        // The reference is read with a margin of 10 bases on each side, clamped at 0, and refBases
        // is indexed by p - refStart.
        refStart = from >= 10 ? (int)from - 10 : 0;
        const Locus want = to + 10;
        refBases.resize((size_t)(want - (Locus)refStart));
        const int n = ctx->reference->fetch(ctx->piece.contig, (Locus)refStart, want, refBases.data());
        // A failed or empty fetch leaves the whole range untouched.
        if (n <= 0) return;
        refBases.resize((size_t)n);
        // The bases are uppercased so that comparisons with allele bases do not depend on case.
        for (char& c : refBases) c = (char)toupper((unsigned char)c);
        refEnd = refStart + n;
        // At a contig end the fetch returns fewer bases, so to is cut back and no position beyond
        // the fetched reference is visited.
        if ((Locus)refEnd < want) to = std::min(to, (Locus)refEnd);
        if (from >= to) return;
    }
    // The dry warm-up pass neither reads dbSNP nor keeps its events.
    if (!dry) {
        Timer::Stage stage(fetchDb);
        dbsnpEvents.clear();
        if (dbsnp != nullptr) {
            dbsnp->advance(from, to);
            dbsnp->fetch(from, to, dbsnpEvents);
        }
    }
    const size_t nIn = readers.size();
    // starting counts, for each position of the range, the records of all inputs that begin there.
    // Records fetched from before the range are not counted.
    std::vector<int> starting((size_t)(to - from), 0);
    {
        Timer::Stage stage(fetchVc);
        for (size_t i = 0; i < nIn; ++i) {
            scratch[i].clear();
            cursor[i] = 0;
            readers[i]->advance(from, to);
            readers[i]->fetch(from, to, scratch[i]);
            for (const VCFCache::Event* e : scratch[i])
                if ((Locus)e->pos >= from && (Locus)e->pos < to) ++starting[(size_t)((Locus)e->pos - from)];
        }
    }
    Timer::Stage stage(call);
    // In variant-only mode, and always in the dry pass, a position where no record starts is
    // skipped without touching the cursors.
    const bool variantOnly = dry || emitMode == EMIT_VARIANT;
    for (Locus p = from; p < to; ++p) {
        const int starts = starting[(size_t)(p - from)];
        if (starts == 0 && variantOnly) continue;
        // Each input's record at p: the one starting there, else the first
        // covering it; records that ended are dropped for good.
        int covering = 0;
        for (size_t i = 0; i < nIn; ++i) {
            std::vector<VCFCache::Event*>& L = scratch[i];
            size_t& s = cursor[i];
            const VCFCache::Event *atP = nullptr, *first = nullptr;
            // The scan stops at the first record starting after p, so each input's list is taken
            // to be in start order. Ended records are nulled out so that later positions skip
            // them.
            for (size_t j = s; j < L.size(); ++j) {
                VCFCache::Event* e = L[j];
                if (e == nullptr) continue;
                if ((Locus)e->pos > p) break;
                if ((Locus)e->end <= p) {
                    L[j] = nullptr;
                    continue;
                }
                if (first == nullptr) first = e;
                if (atP == nullptr && (Locus)e->pos == p) atP = e;
            }
            while (s < L.size() && L[s] == nullptr) ++s;
            const VCFCache::Event* rec = atP != nullptr ? atP : first;
            if (rec != nullptr) ++covering;
            site.events[i].set(rec, p);
            const JointEvent& ev = site.events[i];
            // An unknown symbolic allele is reported only at its record's start position and never
            // in the dry pass, so a record covering many positions is reported from one of them.
            if (!dry && ev.unknownAlt != nullptr && ev.starts)
                owner->reportUnknownSymbolic(owner->gvcfInputs[i] + " at " + ctx->piece.contig + ":" +
                                             std::to_string(p + 1) + " (" +
                                             std::string(ev.unknownAlt, size_t(ev.unknownAltLength)) + ")");
        }
        if (covering == 0) continue;
        // Assembly may reject the site, which is then skipped; in the dry pass it works as in
        // variant mode.
        if (!site.assemble(p, &refBases[(size_t)((int)p - refStart)], dry ? EMIT_VARIANT : emitMode, *param)) continue;
        // A zero max_alt_alleles disables pruning here.
        if (param->max_alt_alleles > 0 && site.mergedAlts.size() > param->max_alt_alleles)
            site.prune(param->max_alt_alleles, inputSampleIndex);
        const int M = (int)site.mergedAlts.size();
        // Ploidy is first set from the owner's per-sample table; mergeGenotypes overwrites it from
        // GT for every sample it reads.
        for (size_t s = 0; s < likelihoods.size(); ++s) {
            likelihoods[s].ploidy = (*ploidies)[s];
            likelihoods[s].values.clear();
            attrs[s].clear();
        }
        problems.clear();
        for (size_t i = 0; i < nIn; ++i) {
            if (site.events[i].rec == nullptr) continue;
            const size_t before = problems.size();
            // Problems are collected only in the real pass. Each one found for this input is
            // reported with its 1-based position.
            mergeGenotypes(site.events[i], inputSampleIndex[i], M, alleleMaps[i], work, likelihoods, attrs,
                           dry ? nullptr : &problems);
            for (size_t k = before; k < problems.size(); ++k)
                owner->reportMalformed(owner->gvcfInputs[i] + " at " + ctx->piece.contig + ":" + std::to_string(p + 1) +
                                       ", " + problems[k]);
        }
        double qual = NAN;
        const int n = calcQual(p, qual);
        if (dry || n == 0) continue;
        emitSite(p, n, qual);
    }
}

// Finds how many trailing bases every ordinary ALT shares with REF, keeping at least one base in
// each allele. Removed, spanning-deletion, symbolic and breakend-haplotype alleles take no part.
// Example: REF ACGT and ALT AGT share GT, so s = 2 and t = min(3, 2, 2) = 2, and the record
// becomes REF AC, ALT A.
void ZIVAvever::Engine::emitSite(Locus p, int n, double qual)
{
    std::vector<Allele>& alts = site.mergedAlts;
    Allele& ref = site.ref;
    int plain = 0;
    int32_t t = ref.length - 1;
    for (size_t k = 0; k < alts.size(); ++k) {
        const Allele& a = alts[k];
        if (a.length == 0 || isSpanDel(a)) continue;
        ++plain;
        if (isSymbolicCode(a) || (k < site.bndHaps.size() && !site.bndHaps[k].empty())) continue;
        int32_t s = 0;
        while (s < a.length && s < ref.length && a.bases[a.length - 1 - s] == ref.bases[ref.length - 1 - s]) ++s;
        t = std::min({t, a.length - 1, s});
    }
    // A called variant whose ALTs are all removed or spanning deletions gives no record.
    if (n > 0 && plain == 0) return;
    const int M = (int)alts.size();
    const std::vector<std::string>& names = *sampleNames;
    const size_t nIn = readers.size();
    // For each input, FORMAT AD, SAC, DP and passed-through values are written for each of its
    // samples that got likelihoods. The input's INFO is then fed into the raw collectors.
    for (size_t i = 0; i < nIn; ++i) {
        const JointEvent& ev = site.events[i];
        if (ev.rec == nullptr) continue;
        int& depth = depthSums[i];
        depth = 0;
        for (int s : inputSampleIndex[i]) {
            if (s < 0 || likelihoods[(size_t)s].values.empty()) continue;
            GenotypeAttr& A = attrs[(size_t)s];
            const std::string& name = names[(size_t)s];
            // Without AD from the input, all reads are counted for REF: AD becomes [DP, 0, ...,
            // 0].
            if (A.ad.empty()) {
                A.ad.assign((size_t)M + 1, 0);
                A.ad[0] = A.dp;
            }
            for (int k = 0; k <= M; ++k) {
                // Removed alleles are skipped, so AD and SAC carry one entry for REF and one for
                // each kept ALT.
                if (k >= 1 && alts[(size_t)k - 1].length == 0) continue;
                record.addFormatInt(name, "AD", (int32_t)A.ad[(size_t)k]);
                if (!A.sac.empty()) {
                    record.addFormatInt(name, "SAC", (int32_t)A.sac[2 * (size_t)k]);
                    record.addFormatInt(name, "SAC", (int32_t)A.sac[2 * (size_t)k + 1]);
                }
            }
            record.addFormatInt(name, "DP", (int32_t)A.dp);
            for (const auto& kv : A.extra) record.addFormat(name, kv.first, "%s", kv.second.c_str());
            // depth sums the DP of this input's samples and stands in for the input's INFO DP
            // unless the input gives one.
            depth += A.dp;
        }
        // INFO: a record starting here gives its raw values (not its END,
        // DB or BNDHAP), an earlier one only its DP.
        const char* q = ev.rec->info();
        while (*q != 0) {
            const char* e = strchr(q, ';');
            if (e == nullptr) e = q + strlen(q);
            const char* eq = static_cast<const char*>(memchr(q, '=', (size_t)(e - q)));
            const size_t kl = eq != nullptr ? (size_t)(eq - q) : (size_t)(e - q);
            const std::string key(q, kl);
            bool skip;
            if (ev.starts)
                skip = key == "END" || key == "DB" || key == "BNDHAP";
            else
                skip = key != "DP";
            // Only keys with a non-empty value are collected. An input's own INFO DP takes the
            // place of the summed sample depth, which depth = -1 marks.
            if (!skip && eq != nullptr && eq + 1 < e) {
                AnnotatorRawData* d = rawData(key);
                if (d != nullptr) d->accumulate(alleleMaps[i], eq + 1, (size_t)(e - eq - 1));
                if (key == "DP") depth = -1;
            }
            // The last field has no trailing ';'.
            if (*e == 0) break;
            q = e + 1;
        }
        // Without an INFO DP, the summed FORMAT DP is fed in as text, as if the input had written
        // it.
        if (depth >= 0) {
            AnnotatorRawData* d = rawData("DP");
            if (d != nullptr) {
                char text[16];
                const int len = snprintf(text, sizeof text, "%d", depth);
                d->accumulate(alleleMaps[i], text, (size_t)len);
            }
        }
    }
    // Every collector writes its value when it has one and is then reset, so nothing carries over
    // to the next site.
    for (auto& kv : rawTable) {
        if (kv.second == nullptr) continue;
        std::string key, value;
        if (kv.second->format(key, value)) record.addInfo(key, "%s", value.c_str());
        kv.second->reset();
    }
    // A variant record whose INFO DP values add up to 0, or that has no DP, is dropped.
    if (n > 0) {
        auto it = record.info.find("DP");
        long sum = 0;
        if (it != record.info.end())
            for (const std::string& v : it->second) {
                int64_t dp = 0;
                if (parseLong(v.c_str(), dp) == 0) sum += dp; // "." adds nothing
            }
        if (sum == 0) {
            record.clear();
            return;
        }
    } else if (site.refOnly) {
        bool any = false;
        for (GenotypeLikelihoods& g : likelihoods) {
            if (g.values.empty()) continue;
            double sum = 0;
            for (double v : g.values) sum += v;
            if (sum > -0.09)
                g.values.clear();
            else
                any = true;
        }
        if (!any) {
            if (emitMode != EMIT_ALL) {
                record.clear();
                return;
            }
            qual = NAN;
        }
    }
    // BNDHAP is written only when some kept ALT has haplotype text. It then gets one value per
    // kept ALT, empty for those without text.
    if (!site.bndHaps.empty()) {
        bool anyText = false;
        for (size_t k = 0; k < alts.size() && k < site.bndHaps.size(); ++k)
            if (alts[k].length != 0 && !site.bndHaps[k].empty()) anyText = true;
        if (anyText)
            for (size_t k = 0; k < alts.size(); ++k) {
                if (alts[k].length == 0) continue;
                record.addInfo("BNDHAP", "%s", k < site.bndHaps.size() ? site.bndHaps[k].c_str() : "");
            }
    }
    // The trim shortens REF and the ordinary ALTs; the other alleles keep their lengths.
    if (t > 0) {
        ref.length -= t;
        for (size_t k = 0; k < alts.size(); ++k) {
            Allele& a = alts[k];
            if (a.length == 0 || isSpanDel(a) || isSymbolicCode(a) ||
                (k < site.bndHaps.size() && !site.bndHaps[k].empty()))
                continue;
            a.length -= t;
        }
    }
    annotate(p, ref, alts, likelihoods, nullptr, qual, nullptr, nullptr);
}
