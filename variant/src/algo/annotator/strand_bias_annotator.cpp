// Strand bias: 2x2 tables of reference and alternate reads by strand,
// Fisher's exact test and the symmetric odds ratio.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>

#include "algo/annotator/annotators.h"
#include "algo/annotator/annotator_builder.h"
#include "algo/annotator/raw_data.h"
#include "base/log_math.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"
#include "readdata/read_header.h"

void StrandBiasTable::add(const StrandBiasTable& o)
{
    refForward += o.refForward;
    refReverse += o.refReverse;
    altForward += o.altForward;
    altReverse += o.altReverse;
}

// The hypergeometric probability of this exact table given its row and column sums, computed
// through log10 factorials to avoid overflow. The table 1,0,0,1 gives 1/2.
double StrandBiasTable::probability() const
{
    auto L = [](int n) { return log10Factorial<double>(n); };
    const int rf = refForward, rr = refReverse, af = altForward, ar = altReverse;
    return std::pow(10.0, L(rf + rr) + L(af + ar) + L(rf + af) + L(rr + ar) - L(rf) - L(rr) - L(af) - L(ar) -
                              L(rf + rr + af + ar));
}

double StrandBiasTable::symmetricOddsRatio() const
{
    // Adding one to every cell keeps both ratios and the log finite. An all-zero table gives ln 2,
    // about 0.693.
    const double rf = refForward + 1.0, rr = refReverse + 1.0, af = altForward + 1.0, ar = altReverse + 1.0;
    const double R = (rf * ar) / (rr * af);
    const double refRatio = std::min(rf, rr) / std::max(rf, rr);
    const double altRatio = std::min(af, ar) / std::max(af, ar);
    return std::log((R + 1.0 / R) * refRatio / altRatio);
}

double fisherExactTest(const int* cap, StrandBiasTable& t, bool oneSided)
{
    const int total = t.total();
    // The table is changed in place: when its total exceeds twice *cap, each cell is scaled by
    // cap/total and truncated. With cap 200 and total 1000, every cell is multiplied by 0.2.
    if (2 * *cap < total) {
        const double f = (double)*cap / total;
        t.refForward = (int)(t.refForward * f);
        t.refReverse = (int)(t.refReverse * f);
        t.altForward = (int)(t.altForward * f);
        t.altReverse = (int)(t.altReverse * f);
    }
    const double p0 = t.probability();
    // Tables up to p0 plus a relative 1e-10 count as at least as extreme, so rounding cannot
    // exclude tables that are exactly as likely.
    const double tol = p0 + p0 * 1e-10;
    double sumA = 0, sumB = 0;
    bool allA = true, allB = true;
    for (StrandBiasTable x = t;;) {
        // Each step moves one unit in a way that keeps all four margins fixed. The walk stops when
        // a cell would go negative.
        --x.refForward, ++x.refReverse, ++x.altForward, --x.altReverse;
        if (x.refForward < 0 || x.altReverse < 0) break;
        const double p = x.probability();
        // allA becomes false once any table on this side is more likely than the observed one.
        if (p <= tol)
            sumA += p;
        else
            allA = false;
    }
    for (StrandBiasTable x = t;;) {
        ++x.refForward, --x.refReverse, --x.altForward, ++x.altReverse;
        if (x.refReverse < 0 || x.altForward < 0) break;
        const double p = x.probability();
        if (p <= tol)
            sumB += p;
        else
            allB = false;
    }
    double r;
    // Two-sided adds both tails. One-sided takes the smaller tail when both lie wholly below tol,
    // else tail A if it does, else tail B.
    if (!oneSided)
        r = p0 + sumA + sumB;
    else if (allA && allB)
        r = p0 + std::min(sumA, sumB);
    else if (allA)
        r = p0 + sumA;
    else
        r = p0 + sumB;
    // The tolerance and rounding can push the sum just past 1.
    return std::min(r, 1.0);
}

namespace {

void swapPair(std::set<std::string>& from, const char* a, const char* b, std::set<std::string>& to, const char* c)
{
    // The two erases are added, not or-ed, so both keys are always removed.
    const bool on = from.erase(a) + from.erase(b) != 0;
    if (on) to.insert(c);
}

void addCell(StrandBiasTable& t, bool alt, bool reverse)
{
    if (alt)
        (reverse ? t.altReverse : t.altForward) += 1;
    else
        (reverse ? t.refReverse : t.refForward) += 1;
}

} // namespace

void StrandBiasAnnotator::addHeaderLines(VCFHeader& header)
{
    // In gVCF mode, requested FS/SOR become the per-sample SB and AS_FS/AS_SOR become the raw
    // AS_SB_TABLE. Otherwise the raw keys are swapped back for the tests computed from them.
    if (gvcf) {
        swapPair(infoKeys, "FS", "SOR", formatKeys, "SB");
        swapPair(infoKeys, "AS_FS", "AS_SOR", infoKeys, "AS_SB_TABLE");
    } else {
        if (formatKeys.erase("SB") != 0) infoKeys.insert({"FS", "SOR"});
        if (infoKeys.erase("AS_SB_TABLE") != 0) infoKeys.insert({"AS_FS", "AS_SOR"});
    }
    Annotator::addHeaderLines(header);
}

void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const int n = ctx.alleleCount();
    const size_t ns = ctx.samples != nullptr ? ctx.samples->size() : 0;
    const std::vector<Allele> noAlts;
    const std::vector<Allele>& alts = ctx.alts != nullptr ? *ctx.alts : noAlts;
    // The reference is always present; alternate a is alts[a-1] and counts only when it has bases.
    auto present = [&](int a) { return a == 0 || alts[(size_t)a - 1].length != 0; };
    // fisherExactTest scales its argument, hence the copy. A non-NaN pOther keeps the larger p,
    // giving the smaller FS. For example p 0.01 gives FS 20.000.
    auto writeTests = [&](const char* fsKey, const char* sorKey, const StrandBiasTable& t2, const StrandBiasTable& t1,
                          double pOther) {
        StrandBiasTable copy = t2;
        double p = fisherExactTest(&cap, copy, false);
        if (!std::isnan(pOther)) p = std::max(p, pOther);
        setInfo(record, fsKey, "%.3f", std::max(0.0, -10.0 * std::log10(p)));
        setInfo(record, sorKey, "%.3f", t1.symmetricOddsRatio());
    };
    // T1 sums tables with any reads and T2 only those with more than two; T3 is the high-quality
    // counterpart of T2.
    StrandBiasTable T1, T2, T3;

    if (ctx.variantType == 1 && ctx.reads != nullptr) {
        const char refBase = ctx.ref->length > 0 ? ctx.ref->bases[0] : 0;
        int readTotal = 0;
        for (size_t s = 0; s < ns; ++s) {
            const int id = ctx.sampleIds != nullptr ? (*ctx.sampleIds)[s] : (int)s;
            StrandBiasTable t, tq;
            for (const PileupRead& e : ctx.pileup()) {
                if (e.sampleId != id) continue;
                // readTotal counts entries before the quality filters, so only a site with no
                // pileup entries for any listed sample returns without output.
                ++readTotal;
                const int q = e.read->mapq;
                if (q == 0 || q == 255 || e.offset < 0 || e.qual < 6) continue;
                bool alt;
                // A base matching neither the reference base nor the first base of a non-empty
                // alternate is ignored.
                if (e.base == refBase) {
                    alt = false;
                } else {
                    alt = false;
                    bool known = false;
                    for (const Allele& a : alts)
                        if (a.length != 0 && a.bases[0] == e.base) known = true;
                    if (!known) continue;
                    alt = true;
                }
                const bool reverse = e.read->isReverse();
                addCell(t, alt, reverse);
                if (std::min<int>(e.qual, q) > 16) addCell(tq, alt, reverse);
            }
            if (t.total() > 0) T1.add(t);
            if (t.total() > 2) T2.add(t);
            if (tq.total() > 2) T3.add(tq);
        }
        if (readTotal == 0) return;
        StrandBiasTable t3 = T3;
        // FS takes the larger p of the all-quality and high-quality tables.
        writeTests("FS", "SOR", T2, T1, fisherExactTest(&cap, t3, false));
        return;
    }

    if (ctx.clips != nullptr) {
        // K, c and k are indexed by 2*allele+strand, with forward as 0 and reverse as 1; allele 2
        // on the reverse strand is slot 5.
        std::vector<int> K((size_t)(2 * n), 0);
        int counted = 0;
        std::vector<int> c((size_t)(2 * n)), k((size_t)(2 * n));
        for (size_t s = 0; s < ns; ++s) {
            const int id = ctx.sampleIds != nullptr ? (*ctx.sampleIds)[s] : (int)s;
            const std::string& name = (*ctx.samples)[s];
            StrandBiasTable sb;
            std::fill(c.begin(), c.end(), 0);
            std::fill(k.begin(), k.end(), 0);
            for (size_t i = 0; i < ctx.clips->size(); ++i) {
                const Read& r = *(*ctx.clips)[i].read;
                if (r.readGroup == nullptr || r.readGroup->sampleIdx != id) continue;
                ++counted;
                // Likelihoods are row-major with n per clip, so clip i must match row i.
                const double* row = ctx.readLikelihoods + i * (size_t)n;
                const int strand = r.isReverse() ? 1 : 0;
                double margin = 0;
                const int a = bestPresentAllele(alts, row, margin);
                // SAC is counted before the NaN check below, so reads with a NaN reference
                // likelihood still count toward SAC but not SB.
                if (a >= 0 && margin > 0.2) ++c[(size_t)(2 * a + strand)];
                if (std::isnan(row[0])) continue;
                const int b = bestAllele(alts, row, margin);
                // Every present non-reference allele falls into the alternate cells of SB.
                if (b >= 0 && present(b) && margin > 0.2) {
                    addCell(sb, b != 0, strand != 0);
                    ++k[(size_t)(2 * b + strand)];
                }
            }
            if (formatEnabled("SAC"))
                for (int a = 0; a < n; ++a)
                    if (present(a)) {
                        record.addFormatInt(name, "SAC", c[(size_t)(2 * a)]);
                        record.addFormatInt(name, "SAC", c[(size_t)(2 * a + 1)]);
                    }
            if (formatEnabled("SB")) {
                record.addFormatInt(name, "SB", sb.refForward);
                record.addFormatInt(name, "SB", sb.refReverse);
                record.addFormatInt(name, "SB", sb.altForward);
                record.addFormatInt(name, "SB", sb.altReverse);
            }
            if (sb.total() > 0) T1.add(sb);
            if (sb.total() > 2) T2.add(sb);
            int kt = 0;
            for (int v : k) kt += v;
            // A sample's per-allele counts join K only when more than two of its reads were
            // assigned.
            if (kt > 2)
                for (size_t x = 0; x < K.size(); ++x) K[x] += k[x];
        }
        if (counted == 0) return;
        if (!gvcf && (infoEnabled("AS_FS") || infoEnabled("AS_SOR"))) {
            for (int a = 1; a < n; ++a) {
                if (!present(a)) continue;
                // Each present alternate is tested against the pooled reference pair K[0],K[1].
                StrandBiasTable t{K[0], K[1], K[(size_t)(2 * a)], K[(size_t)(2 * a + 1)]};
                setInfo(record, "AS_SOR", "%.3f", t.symmetricOddsRatio());
                StrandBiasTable copy = t;
                setInfo(record, "AS_FS", "%.3f", std::max(0.0, -10.0 * std::log10(fisherExactTest(&cap, copy, false))));
            }
        }
        // The counts go through ASSumRawData::format so the text has the layout its accumulate
        // parses when gVCFs are merged. With n 2 and K [5,3,2,1] it is "5,3|2,1".
        if (gvcf && infoEnabled("AS_SB_TABLE")) {
            ASSumRawData<int> acc("AS_SB_TABLE", 2);
            acc.values.push_back(K[0]);
            acc.values.push_back(K[1]);
            for (int a = 1; a < n; ++a)
                if (present(a)) {
                    acc.values.push_back(K[(size_t)(2 * a)]);
                    acc.values.push_back(K[(size_t)(2 * a + 1)]);
                }
            std::string key, value;
            if (acc.format(key, value)) setInfo(record, "AS_SB_TABLE", "%s", value.c_str());
        }
        writeTests("FS", "SOR", T2, T1, NAN);
        return;
    }

    // Record-only: the tests from the merged raw tables.
    auto asTable = record.info.find("AS_SB_TABLE");
    if ((infoEnabled("AS_FS") || infoEnabled("AS_SOR")) && asTable != record.info.end() && !asTable->second.empty()) {
        ASSumRawData<int> acc("AS_SB_TABLE", 2);
        std::vector<int> amap((size_t)n);
        // The merged table is already in output allele order, so the identity map is used. Only a
        // table with exactly one pair per allele is tested.
        for (int a = 0; a < n; ++a) amap[(size_t)a] = a;
        const std::string text = asTable->second[0];
        if (acc.accumulate(amap, text.data(), text.size()) && acc.values.size() == (size_t)(2 * n)) {
            record.info.erase("AS_FS");
            record.info.erase("AS_SOR");
            const std::vector<int>& v = acc.values;
            for (int a = 1; a < n; ++a) {
                if (!present(a)) continue;
                StrandBiasTable t{v[0], v[1], v[(size_t)(2 * a)], v[(size_t)(2 * a + 1)]};
                setInfo(record, "AS_SOR", "%.3f", t.symmetricOddsRatio());
                // t is passed directly, so SOR must be written first; fisherExactTest may scale t.
                setInfo(record, "AS_FS", "%.3f", std::max(0.0, -10.0 * std::log10(fisherExactTest(&cap, t, false))));
            }
        }
    }
    record.info.erase("AS_SB_TABLE");
    int counted = 0;
    for (size_t s = 0; s < ns; ++s) {
        // A sample counts only with both likelihoods and an SB value.
        const bool data =
            ctx.likelihoods != nullptr && s < ctx.likelihoods->size() && !(*ctx.likelihoods)[s].values.empty();
        const std::vector<std::string>& sbText = formatValues(record, (*ctx.samples)[s], "SB");
        if (!data || sbText.empty()) continue;
        // The values may come as one text or as one value each.
        std::string joined;
        for (const std::string& v : sbText) joined += (joined.empty() ? "" : ",") + v;
        // Four whole counts; an SB that is anything else (".") is an empty table.
        const std::vector<std::string> pieces = splitString(joined, ',');
        int32_t cells[4] = {0, 0, 0, 0};
        bool counts = pieces.size() == 4;
        // An SB that is not four parseable counts, such as ".", becomes an all-zero table, which
        // still counts the sample.
        for (size_t i = 0; counts && i < 4; ++i) counts = parseInt(pieces[i].c_str(), cells[i]) == 0;
        if (!counts) std::fill(cells, cells + 4, 0);
        StrandBiasTable t{cells[0], cells[1], cells[2], cells[3]};
        if (t.total() > 0) T1.add(t);
        if (t.total() > 2) T2.add(t);
        ++counted;
    }
    // Raw per-sample SB is dropped from every sample once it has been folded into the tables.
    for (auto& f : record.format) f.second.erase("SB");
    if (counted == 0) return;
    record.info.erase("FS");
    record.info.erase("SOR");
    writeTests("FS", "SOR", T2, T1, NAN);
}

// 1 marks INFO keys and 2 the per-sample FORMAT keys SB and SAC. A null row ends the table.
const AnnotationDef kStrandBiasAnnotatorDefs[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

AnnotatorRawData* strandBiasRawData(const char* key)
{
    // AS_SB_TABLE merges as per-allele sums of forward and reverse counts; any other key merges as
    // a median.
    if (strcmp(key, "AS_SB_TABLE") == 0) return new ASSumRawData<int>(key, 2);
    return new MedianRawData(key);
}

// A namespace-scope object, built at static initialisation, passing the key table and raw-data
// factory to RawDataBuilder.
RawDataBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasAnnotatorDefs, strandBiasRawData);

} // namespace
