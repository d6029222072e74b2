// Zuvurerove region scores on the pool: right after a launched region task
// has assembled its haplotypes, the same pool task clips the region's reads,
// scores them against the haplotypes with the pair-HMM and realigns them,
// exactly as region genotyping does on the engine's thread.  Genotyping then
// checks that its own clips and alleles are the ones scored and takes the
// results, so the engine's thread, which consumes regions one after another,
// no longer waits for the costliest steps of every region.  Large regions
// share their scoring and realignment out in the same chunks as genotyping.
#include <algorithm>
#include <cstring>
#include <future>
#include <limits>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/pair_hmm.h"
#include "algo/vcall/zuvurerove.h"
#include "base/coop.h"
#include "base/timer.h"
#include "readdata/read.h"

namespace {

// The row marker of a read left out before scoring (as region genotyping
// writes it).
const double kExcluded = -std::numeric_limits<double>::quiet_NaN();

// Runs fn(begin, end) over [0, n) in chunks of `chunk` on the pool, the
// calling thread helping; every chunk finishes before the first stored
// exception is rethrown.
template <typename Fn>
void runChunks(thread_coop* pool, size_t n, size_t chunk, Fn fn)
{
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < n; k += chunk) {
        const size_t e = std::min(k + chunk, n);
        futures.push_back(pool->async([fn, k, e] { fn(k, e); }));
    }
    for (std::future<void>& f : futures) {
        // Helping one task at a time: this region's engine waits for it.
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (!pool->runOne()) {
                f.wait();
                break;
            }
        }
    }
    for (std::future<void>& f : futures) f.get();
}

bool sameClip(const ReadClip& a, const ReadClip& b)
{
    return a.read == b.read && a.soff == b.soff && a.eoff == b.eoff && a.sloc == b.sloc && a.eloc == b.eloc &&
           a.ovlOff == b.ovlOff && a.ovlLen == b.ovlLen && a.readPos == b.readPos && a.readEnd == b.readEnd &&
           a.matchCap == b.matchCap && a.mismatchCap == b.mismatchCap && a.indelCap == b.indelCap;
}

} // namespace

RegionScores::~RegionScores()
{
    for (size_t i = 0; i < realigned.size() && i < clips.size(); ++i)
        if (realigned[i].read != clips[i].read) delete realigned[i].read;
}

bool RegionScores::matches(const std::vector<ReadClip>& other, const std::vector<Allele>& otherAlleles) const
{
    if (other.size() != clips.size() || otherAlleles.size() != alleles.size()) return false;
    if (likelihoods.size() != clips.size() * alleles.size() || realigned.size() != clips.size()) return false;
    for (size_t i = 0; i < alleles.size(); ++i) {
        const Allele& a = alleles[i];
        const Allele& b = otherAlleles[i];
        if (a.bases != b.bases || a.length != b.length || a.isRef != b.isRef) return false;
    }
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& a = clips[i];
        const ReadClip& b = other[i];
        if (!sameClip(a, b)) return false;
        const ptrdiff_t ma = a.mate != nullptr ? a.mate - clips.data() : -1;
        const ptrdiff_t mb = b.mate != nullptr ? b.mate - other.data() : -1;
        if (ma != mb) return false;
    }
    return true;
}

void RegionScores::take(const std::vector<ReadClip>& other, std::vector<double>& L, std::vector<ReadClip>& out)
{
    L.swap(likelihoods);
    for (size_t i = 0; i < out.size(); ++i) {
        ReadClip r = realigned[i];
        r.mate = other[i].mate;
        out[i] = r;
    }
    // The realigned reads belong to the caller now.
    realigned.clear();
    likelihoods.clear();
}

void Zuvurerove::AssemblyTask::score()
{
    if (hmm == nullptr || haplotypes.empty() || region.start >= region.end) return;
    const Param& P = *param;
    // Regions that genotyping traces or clips against its variant map are
    // left to it.
    if (P.focus && P.trim_str_errors >= 2) return;
    if (regionDebugLevel(trimmedRegion.contig, trimmedRegion.start, trimmedRegion.end) != 0) return;
    const Haplotype* refHap = nullptr;
    for (const Haplotype* h : haplotypes)
        if (h->isRef) {
            refHap = h;
            break;
        }
    if (refHap == nullptr) return;
    auto s = std::make_unique<RegionScores>();
    const size_t H = haplotypes.size();
    for (const Haplotype* h : haplotypes) {
        Allele a(h->bases, (int32_t)(h->len != 0 ? h->len : strlen(h->bases)), h->isRef ? 1 : 0);
        if (a.length >= 3 && a.bases[0] == '<' && a.bases[a.length - 1] == '>')
            a = Allele(findSpecialAllele(a.bases, a.length), 1, a.isRef);
        s->alleles.push_back(a);
    }
    {
        static Timer* timer = Timer::get("clip_region");
        Timer::Stage stage(timer);
        makeReadClips(trimmedExtendedRegion.start, trimmedExtendedRegion.end, (uint8_t)P.min_base_qual, reads, s->clips,
                      (int)P.trim_flags);
        linkMateClips(s->clips, 20, 0, 255);
    }
    const size_t N = s->clips.size();
    if (N == 0) return;
    s->likelihoods.assign(N * H, 0.0);
    size_t scored = 0;
    for (size_t i = 0; i < N; ++i) {
        const ReadClip& c = s->clips[i];
        if (c.eoff - c.soff < 10 || c.read->mapq < P.min_map_qual || (c.read->selectKey() & P.genotype_read_mask) != 0)
            s->likelihoods[i * H] = kExcluded;
        else
            ++scored;
    }
    if (scored == 0) return;
    // Chunks as region genotyping makes them: large regions are shared out.
    RegionScores& r = *s;
    auto score = [&](size_t b, size_t e) {
        static Timer* timer = Timer::get("pairhmm");
        Timer::Stage stage(timer);
        hmm->computeLikelihoods(r.clips, r.alleles, r.likelihoods.data(), (unsigned)b, (unsigned)e, 0);
    };
    if (pool != nullptr && P.phmm_chunk_size >= 1 && (size_t)P.phmm_chunk_size < N * H)
        runChunks(pool, N, ((size_t)P.phmm_chunk_size + H - 1) / H, score);
    else
        score(0, N);
    const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
    r.realigned = r.clips;
    auto realign = [&](size_t b, size_t e) {
        realignReadChunk(haps, r.likelihoods, refHap, r.realigned, (unsigned)b, (unsigned)e, 0);
    };
    if (pool != nullptr && N > 200)
        runChunks(pool, N, 200, realign);
    else
        realign(0, N);
    scores = std::move(s);
}
