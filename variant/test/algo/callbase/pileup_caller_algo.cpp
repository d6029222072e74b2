// The test-only "PileupCaller" (see pileup_caller_algo.h).
#include "algo/callbase/pileup_caller_algo.h"

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "algo/frame/option_set.h"
#include "algo/callbase/variant_call_algo.h"
#include "base/error.h"
#include "base/text_util.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

namespace {

// The names of emit modes and genotype models as the options spell them;
// -1 for an unknown name.
int parseEmitMode(const char* text)
{
    // The position of a name in this table is the value stored as emitMode, so reordering the
    // names changes which mode each name selects.
    static const char* const names[] = {"variant", "confident", "all", "gvcf"};
    for (int i = 0; i < 4; ++i)
        if (strcmp(text, names[i]) == 0) return i;
    return -1;
}

// Unlike the emit modes, these return the base's named constants; the constructor turns -1 into an
// invalid-argument error.
int parseGenotypeModel(const char* text)
{
    if (strcmp(text, "coalescent") == 0) return GENOTYPE_COALESCENT;
    if (strcmp(text, "multinomial") == 0) return GENOTYPE_MULTINOMIAL;
    return -1;
}

// Each row gives the long name, whether the option takes an argument, a short letter (only dbsnp
// has one, -d) and the help text; the all-null row ends the table. The same table feeds the help
// output, loadModel and the parse loop.
const OptionSpec kOptions[] = {
    {"emit_mode", 1, 0, "variant, confident, all or gvcf"},
    {"call_conf", 1, 0, "call confidence"},
    {"emit_conf", 1, 0, "emit confidence"},
    {"genotype_model", 1, 0, "coalescent or multinomial"},
    {"snp_heterozygosity", 1, 0, "SNP heterozygosity"},
    {"dbsnp", 1, 'd', "dbSNP VCF"},
    {"gq_bands", 1, 0, "GQ bands of the reference blocks"},
    {"annotation", 1, 0, "annotations"},
    {"split_by_sample", 1, 0, "split configuration file"},
    {"merge", 0, 0, "merge partial outputs"},
    {"model", 1, 0, "model file"},
    {"scored", 0, 0, "hand the annotators scored reads instead of the pileup"},
    {nullptr, 0, 0, nullptr},
};

// Indexed by baseIndex; alternate alleles are built from pointers into this array.
const char kBases[] = "ACGT";
// Base qualities below this are dropped from the pileup, and in scored mode they give a NaN row.
constexpr int kMinBaseQual = 10;
// Reads with any of these flags are never fetched for the pileup.
constexpr int kExcludeFlags = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP | BAM_FSUPPLEMENTARY;

// Only upper-case A, C, G and T map to 0..3. N, lower-case (soft-masked) bases and anything else
// give -1, which makes a reference position uncallable and drops a read base.
int baseIndex(char b)
{
    switch (b) {
    case 'A':
        return 0;
    case 'C':
        return 1;
    case 'G':
        return 2;
    case 'T':
        return 3;
    default:
        return -1;
    }
}

class PileupCaller : public VariantCallAlgo {
public:
    // One base of one read at one position, already filtered by quality and mapped to 0..3.
    struct Obs {
        uint8_t base; // 0..3
        uint8_t qual;
    };

    // Holds per-window state (the reference slice, the pileup and the likelihood buffers) and
    // reuses it from window to window; createEngine makes a new engine on each call.
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& c, PileupCaller* a) : VariantCallAlgo::Engine(c, a), owner(a) {}

        // Loads the reference for the whole piece once, so that site() can look up reference bases
        // by their offset from refStart.
        ReadWindow prepare() override
        {
            const ReadWindow window = VariantCallAlgo::Engine::prepare();
            refStart = (int)ctx->piece.start;
            // piece.end is treated as inclusive: the buffer holds end - start + 1 bases, prefilled
            // with N, and the fetch asks for the half-open range [start, end + 1).
            refBases.assign((size_t)(ctx->piece.end - ctx->piece.start) + 1, 'N');
            const int n =
                ctx->reference->fetch(ctx->piece.contig, ctx->piece.start, ctx->piece.end + 1, refBases.data());
            if (n < 0) throw RuntimeError(named_error(algo->name, "cannot read the reference"));
            // The fetch can return fewer bases than were asked for; refEnd is exclusive, and
            // positions at or past it read as N in site().
            refBases.resize((size_t)n);
            refEnd = refStart + n;
            return window;
        }

        // Builds a flat pileup for [from, to) with one observation list per position and sample,
        // at index (p - from) * ns + s. With two samples and from = 1000, position 1003 of sample
        // 1 is slot 7. Then calls site() for every position in order and reports the whole range
        // as done.
        Locus exec(Locus from, Locus to) override
        {
            std::list<Read*> reads;
            ctx->readCache->fetch(from, to, kExcludeFlags, reads);
            const size_t ns = sampleNames->size();
            const size_t span = to - from;
            // Resizing and then clearing each list, instead of rebuilding the outer vector, keeps
            // the inner capacities from earlier windows.
            obs.resize(span * ns);
            for (std::vector<Obs>& o : obs) o.clear();
            for (const Read* r : reads) {
                // Reads with mapping quality 0 never reach the pileup. Reads with no read group,
                // or with a sample index outside the sample list, are skipped too.
                if (r->mapq == 0) continue;
                const int s = r->readGroup != nullptr ? r->readGroup->sampleIdx : -1;
                if (s < 0 || (size_t)s >= ns) continue;
                Read::SegmentIter it;
                // Each matched segment gives a reference span [sloc, eloc) and the read offset
                // soff of its first base, so the base at reference p sits at soff + (p - sloc).
                // The slot index assumes that the spans lie within [from, to).
                r->initSegmentIter(it, from, to, SegMatch);
                const char* b = r->bases();
                const char* q = r->quals();
                while (r->nextSegment(it)) {
                    for (int p = it.sloc; p < it.eloc; ++p) {
                        const int off = it.soff + (p - it.sloc);
                        const int bi = baseIndex(b[off]);
                        if (bi < 0 || q[off] < kMinBaseQual) continue;
                        obs[(size_t)(p - (int)from) * ns + (size_t)s].push_back(Obs{(uint8_t)bi, (uint8_t)q[off]});
                    }
                }
            }
            // dbSNP events are refreshed once per window, before any site is processed, so every
            // site of the window sees the events for [from, to).
            if (dbsnp != nullptr) {
                dbsnpEvents.clear();
                dbsnp->advance(from, to);
                dbsnp->fetch(from, to, dbsnpEvents);
            }
            for (Locus p = from; p < to; ++p) site(p, reads, &obs[(size_t)(p - from) * ns]);
            return to;
        }

    private:
        // Log10 likelihoods of the diploid genotypes over the alleles
        // (base indices; 4 stands for <NON_REF>, any other base) in VCF order.
        static void likelihoods(const std::vector<Obs>& o, const int* alleles, int n, std::vector<double>& out)
        {
            // One log10 value per unordered genotype i/j (i <= j) at index j(j+1)/2 + i, which is
            // the VCF order: 3 values for two alleles, 6 for three. p holds at most three alleles.
            // With no observations the values stay all zero.
            out.assign((size_t)(n * (n + 1) / 2), 0.0);
            for (const Obs& x : o) {
                // Error probability from the Phred quality: quality 20 gives e = 0.01, so a
                // matching allele gets 0.99 and a mismatching one about 0.0033.
                const double e = std::pow(10.0, -x.qual / 10.0);
                double p[3];
                for (int a = 0; a < n; ++a) {
                    // <NON_REF> explains a base only when no listed allele equals it; a base that
                    // a listed allele explains counts as an error against <NON_REF>.
                    if (alleles[a] == 4) {
                        bool other = true;
                        for (int k = 0; k < n; ++k)
                            if (alleles[k] == x.base) other = false;
                        p[a] = other ? (1 - e) / 2 : e / 3;
                    } else {
                        p[a] = alleles[a] == x.base ? 1 - e : e / 3;
                    }
                }
                // Each read base adds log10 of the mean of the two allele probabilities. A
                // quality-20 base matching the reference, with two alleles, adds about -0.004 to
                // 0/0, -0.30 to 0/1 and -2.48 to 1/1.
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i <= j; ++i) out[(size_t)(j * (j + 1) / 2 + i)] += std::log10(0.5 * (p[i] + p[j]));
            }
        }

        void site(Locus p, const std::list<Read*>& reads, const std::vector<Obs>* perSample)
        {
            const size_t ns = sampleNames->size();
            // Positions outside the fetched slice read as N, which baseIndex turns into -1.
            const char refBase = p >= (Locus)refStart && p < (Locus)refEnd ? refBases[p - (Locus)refStart] : 'N';
            const int ri = baseIndex(refBase);
            const bool gvcf = emitMode == EMIT_GVCF;
            int counts[4] = {0, 0, 0, 0};
            for (size_t s = 0; s < ns; ++s)
                for (const Obs& x : perSample[s]) ++counts[x.base];
            // The alternate is the non-reference base with the most observations over all samples.
            // Ties keep the lower index, so with reference T and counts A 0, C 5, G 5 the
            // alternate is C.
            int alt = -1;
            for (int b = 0; b < 4; ++b)
                if (b != ri && counts[b] > 0 && (alt < 0 || counts[b] > counts[alt])) alt = b;
            if (ri >= 0 && alt >= 0) {
                int alleles[3] = {ri, alt, 4};
                // In gVCF mode <NON_REF> is a third allele, which gives six likelihoods per sample
                // instead of three.
                const int n = gvcf ? 3 : 2;
                gls.resize(ns);
                for (size_t s = 0; s < ns; ++s) {
                    gls[s].ploidy = 2;
                    // A sample with no observations gets an empty likelihood list rather than all
                    // zeros.
                    if (perSample[s].empty())
                        gls[s].values.clear();
                    else
                        likelihoods(perSample[s], alleles, n, gls[s].values);
                }
                // ri >= 0 here implies that p lies in the fetched slice, so the offset into
                // refBases is in range.
                const Allele ref(&refBases[p - (Locus)refStart], 1);
                std::vector<Allele> alts = {Allele(&kBases[alt], 1)};
                if (gvcf) alts.push_back(NON_REF_ALLELE);
                double qual = NAN;
                // A zero result means the site is not written as a variant. It then goes to the
                // reference-block path in gVCF mode and is dropped otherwise.
                const int r = calcQual(ref, alts, gls, &qual, emitMode, callConf, emitConf,
                                       genotypeModel == GENOTYPE_MULTINOMIAL, true);
                if (r != 0) {
                    if (owner->scored)
                        annotateScored(p, ref, alts, gls, reads, qual, ri, alt);
                    else
                        annotate(p, ref, alts, gls, &reads, qual, nullptr, nullptr);
                    return;
                }
            }
            if (!gvcf) return;
            // A reference position: REF against any other base.
            const std::vector<Obs>& o = perSample[0];
            // When the reference base is not A, C, G or T, index 0 is used, so the likelihoods are
            // computed as if the reference were A, while refBase itself is still passed on.
            int alleles[2] = {ri < 0 ? 0 : ri, 4};
            std::vector<double> l;
            likelihoods(o, alleles, 2, l);
            const int depth = (int)o.size();
            // Each position is handed over as the one-base range [p, p + 1) with its depth and
            // three likelihoods: 0/0, 0/<NON_REF> and <NON_REF>/<NON_REF>.
            addRefConfidence((int)p, (int)p + 1, &refBase, &depth, l.data(), 2);
        }

        // Every read with a base at p becomes a clip with a row of log10
        // likelihoods (reference, alternate, and in gVCF <NON_REF> below
        // both); reads with another base or a low quality are not scored
        // (a NaN row).
        void annotateScored(Locus p, const Allele& ref, const std::vector<Allele>& alts,
                            std::vector<GenotypeLikelihoods>& g, const std::list<Read*>& reads, double qual, int ri,
                            int alt)
        {
            // Each row has one entry per allele: reference, alternate and, in gVCF mode,
            // <NON_REF>, which makes two or three values per read.
            const size_t na = alts.size() + 1;
            clips.clear();
            rows.clear();
            for (Read* rd : reads) {
                // The loop stops at the first read that starts past p, which relies on the read
                // list being ordered by start.
                if ((Locus)rd->pos > p) break;
                // Reads that end at or before p, or that have mapping quality 0, get no clip.
                if (p >= rd->end || rd->mapq == 0) continue;
                Read::SegmentIter it;
                rd->initSegmentIter(it, p, p + 1, SegMatch);
                int off = -1;
                // Keeps the offset from the matched segment that covers p; if no segment covers p,
                // the read is left out.
                while (rd->nextSegment(it))
                    if ((Locus)it.sloc <= p && p < (Locus)it.eloc) off = it.soff + (int)(p - (Locus)it.sloc);
                if (off < 0) continue;
                // The clip covers the whole read, not just the base at p.
                ReadClip c;
                c.read = rd;
                c.soff = 0;
                c.eoff = rd->len;
                c.sloc = (uint32_t)rd->pos;
                c.eloc = rd->end;
                clips.push_back(c);
                const int bi = baseIndex(rd->bases()[off]);
                const int q = rd->quals()[off];
                // Bases that are neither the reference nor the alternate, or that fall below the
                // minimum quality, still get a clip but with a row of NaNs, so row k always
                // belongs to clip k.
                if ((bi != ri && bi != alt) || q < kMinBaseQual) {
                    rows.insert(rows.end(), na, std::nan(""));
                    continue;
                }
                const double e = std::pow(10.0, -q / 10.0);
                // Quality 30 on a reference base gives lr = log10(0.999), about -0.0004, and la =
                // log10(0.00033), about -3.48.
                const double lr = std::log10(bi == ri ? 1 - e : e / 3), la = std::log10(bi == alt ? 1 - e : e / 3);
                rows.push_back(lr);
                rows.push_back(la);
                // <NON_REF> is scored one log10 unit below the smaller of the two values, which is
                // -4.48 in the example above.
                for (size_t k = 2; k < na; ++k) rows.push_back(std::min(lr, la) - 1);
            }
            // Passes the clips and the flat row array instead of the read list.
            annotate(p, ref, alts, g, nullptr, qual, &clips, rows.data());
        }

        // Gives the engine access to the scored flag.
        PileupCaller* owner;
        std::vector<ReadClip> clips;
        std::vector<double> rows;
        // Pileup of the current window, indexed as in exec().
        std::vector<std::vector<Obs>> obs;
        // Genotype likelihoods of the current site, one entry per sample, reused between sites.
        std::vector<GenotypeLikelihoods> gls;
    };

    // In help mode it prints the option list and returns without parsing or checking anything.
    PileupCaller(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argc, argv)
    {
        if (helpMode()) {
            OptionSet set(kOptions);
            fprintf(stderr, "Usage for %s:\n", name.c_str());
            set.print(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        // The command line is recorded and the model is loaded from the raw arguments before the
        // option loop consumes them.
        setCommandLine(argc, argv);
        loadModel(argc, argv, kOptions);
        OptionSet set(kOptions);
        bool merge = false;
        for (;;) {
            int idx = -1;
            const int opt = set.parse(argc, argv, &idx);
            if (opt == -1) break;
            const OptionSpec* row = set.rowOf(opt, idx);
            if (row == nullptr) throw InvalidArgument(named_error(name, "unknown option"));
            const std::string o = row->name;
            // Options without an argument see an empty string. atof then gives 0 for a number that
            // is empty or not numeric.
            const char* arg = optarg != nullptr ? optarg : "";
            if (o == "emit_mode") {
                emitMode = parseEmitMode(arg);
                if (emitMode < 0) throw InvalidArgument(named_error(name, "invalid emit_mode %s", arg));
            } else if (o == "call_conf") {
                callConf = atof(arg);
            } else if (o == "emit_conf") {
                emitConf = atof(arg);
            } else if (o == "genotype_model") {
                genotypeModel = parseGenotypeModel(arg);
                if (genotypeModel < 0) throw InvalidArgument(named_error(name, "invalid genotype_model %s", arg));
            } else if (o == "snp_heterozygosity") {
                priors.snpHeterozygosity = atof(arg);
            } else if (o == "dbsnp") {
                dbsnpPath = arg;
            } else if (o == "gq_bands") {
                if (!parseGQBands(gqBands, arg)) throw InvalidArgument(named_error(name, "invalid GQ bands %s", arg));
            } else if (o == "annotation") {
                parseAnnotations(splitString(arg, ','));
            } else if (o == "split_by_sample") {
                loadSplitConfig(arg);
            } else if (o == "merge") {
                merge = true;
            } else if (o == "scored") {
                scored = true;
            }
        }
        // The first argument left after the options is the output path.
        if (optind >= argc) throw InvalidArgument(named_error(name, "missing output file"));
        outputPath = argv[optind];
        // A merge run needs neither reads nor a reference; every later argument is a partial
        // output to merge.
        if (merge) {
            // The driver merges the parts through mergeParts, in place of init().
            merging = true;
            commandLine.merge = true;
            commandLine.output = outputPath;
            commandLine.parts.assign(argv + optind + 1, argv + argc);
        } else if (argc - optind > 1) {
            throw InvalidArgument(named_error(name, "extra argument after output"));
        } else if (c.readCache == nullptr || c.reference == nullptr) {
            throw InvalidArgument(named_error(name, "needs reads and a reference"));
        }
    }

    // The index argument is not used; every engine reaches this algo through owner.
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<Engine>(c, this);
    }

    bool scored = false;
};

TemplateAlgoBuilder<PileupCaller> pileupCallerBuilder("PileupCaller", "_test");

} // namespace

// Calling this from a test binary makes the linker keep this file, so the static builder above
// registers the algo.
void linkPileupCallerAlgo() {}
