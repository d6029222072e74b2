/*
 * Turns a parsed VCF line into a DNAModelData::Record and prepares it for the germline models.
 * parseRecord reads INFO and first-sample FORMAT values and ends in computeDerived. encodeRecord
 * replaces the category texts by table codes and ends in computeFeatures. getFeatures then copies
 * named values out in a model's order. Each code is a position in a fixed sorted table built by
 * the helpers below, so changing a table's contents or order changes the codes a model was trained
 * on; mirrorRecord swaps the two ALT alleles of a type 2 record and recomputes its derived values.
 */
#include "algo/vmodel/dna_model_record.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/text_util.h"

namespace {

// Also the indexing order of ruFraction: b = 0 to 3 stands for A, C, G, T.
const char kBases[] = "ACGT";

// Texts of one to three bases in byte order, by the rule keep(text).
template <class Keep>
std::vector<std::string> baseTexts(int maxLength, Keep keep)
{
    std::vector<std::string> out;
    for (int n = 1; n <= maxLength; ++n) {
        int total = 1;
        for (int i = 0; i < n; ++i) total *= 4;
        for (int code = 0; code < total; ++code) {
            std::string t;
            // The code's base-4 digits are read most significant first: for n = 2, code 6 has
            // digits 1 and 2 and gives "CG".
            for (int i = n - 1; i >= 0; --i) t += kBases[(code >> (2 * i)) & 3];
            if (keep(t)) out.push_back(t);
        }
    }
    // The sort mixes lengths in byte order ("A", "AC", "C"), and this order, not the loop's, fixes
    // each text's code.
    std::sort(out.begin(), out.end());
    return out;
}

bool oneBaseRepeated(const std::string& t) { return t.size() > 1 && t.find_first_not_of(t[0]) == std::string::npos; }

// SNP ALT texts as parseRecord joins them: each base, then that base with each other base after a
// comma, 16 entries in all: "A", "A,C", "A,G", "A,T", "C", and so on.
std::vector<std::string> snpAltTable()
{
    std::vector<std::string> out;
    for (char a : std::string(kBases)) {
        out.emplace_back(1, a);
        for (char b : std::string(kBases))
            if (b != a) out.push_back(std::string(1, a) + "," + b);
    }
    return out;
}

// SNP REF_ALT texts: "r_a" and then "r_a,c" for each third base c, giving 4 × 3 × 3 = 36 entries.
std::vector<std::string> refAltTable()
{
    std::vector<std::string> out;
    for (char r : std::string(kBases))
        for (char a : std::string(kBases)) {
            if (a == r) continue;
            out.push_back(std::string(1, r) + "_" + a);
            for (char c : std::string(kBases))
                if (c != r && c != a) out.push_back(std::string(1, r) + "_" + a + "," + c);
        }
    return out;
}

// Indel REF or ALT texts: 4 single bases, 12 pairs of different bases and 48 triples whose ends
// differ, then "multi" for the longer texts encodeRecord folds into it, 65 codes in all.
std::vector<std::string> indelAlleleTable()
{
    std::vector<std::string> out = baseTexts(3, [](const std::string& t) {
        if (t.size() == 2) return t[0] != t[1];
        if (t.size() == 3) return !oneBaseRepeated(t) && t[0] != t[2];
        return true;
    });
    out.push_back("multi");
    return out;
}

// Repeat-unit texts as encodeRecord leaves them: "" first, then the length texts in byte order
// ("10" to "14", then "4" to "9"), then the one- to three-base units that are not one base
// repeated, and "multi" last.
std::vector<std::string> repeatUnitTable()
{
    std::vector<std::string> out{""};
    for (int n = 4; n <= 14; ++n) out.push_back(std::to_string(n));
    for (const std::string& t : baseTexts(3, [](const std::string& t) { return !oneBaseRepeated(t); }))
        out.push_back(t);
    std::sort(out.begin(), out.end());
    out.push_back("multi");
    return out;
}

[[noreturn]] void notANumber(const char* key, const std::string& text)
{
    throw InputError(format_error("DNAModel: the value \"%s\" of %s is not a number", text.c_str(), key));
}

// A real value: "." is missing; otherwise the leading number of the text.
double realValue(const std::string* text, const char* key, double missing)
{
    if (text == nullptr || *text == ".") return missing;
    char* end = nullptr;
    // strtod reads the longest leading number and ignores what follows, so "12.5x" reads 12.5;
    // only text with no leading number is refused.
    const double v = std::strtod(text->c_str(), &end);
    if (end == text->c_str()) notANumber(key, *text);
    return v;
}

int32_t intValue(const std::string* text, const char* key, int32_t missing)
{
    if (text == nullptr || *text == ".") return missing;
    char* end = nullptr;
    // errno is cleared because strtol sets it only on overflow; a long beyond int32, possible
    // where long is 64-bit (e.g. "3000000000"), is refused as well.
    errno = 0;
    const long v = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str()) notANumber(key, *text);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw InputError(format_error("DNAModel: the value \"%s\" of %s is out of range", text->c_str(), key));
    return static_cast<int32_t>(v);
}

const std::vector<std::string>* infoValues(const VCFRecord& rec, const char* key)
{
    auto it = rec.info.find(key);
    return it == rec.info.end() ? nullptr : &it->second;
}

// Null for an absent key, sample or index; realValue and intValue turn that null into the caller's
// missing value.
const std::string* valueAt(const std::vector<std::string>* values, size_t i)
{
    return values != nullptr && i < values->size() ? &(*values)[i] : nullptr;
}

const std::vector<std::string>* formatValues(const VCFRecord& rec, const std::string& sample, const char* key)
{
    auto s = rec.format.find(sample);
    if (s == rec.format.end()) return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() ? nullptr : &it->second;
}

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::vector<std::string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

// getFeatures looks each of these names up in the record's featureIndex, and a list naming one the
// record lacks is refused there.
const std::vector<std::string> DNAModelData::commonFeatureNames = {
    "QUAL",
    "MQRankSum",
    "FS",
    "MQ",
    "SOR",
    "DP",
    "QD",
    "NBQ",
    "GQ",
    "Entropy",
    "ReadPosEndDist",
    "AC",
    "DB",
    "REF",
    "ALT",
    "AD_0",
    "AD_2",
    "PL_1",
    "PL_2",
    "PL_3",
    "PL_1_r",
    "PL_5_r",
    "PLdiffOverDP",
    "DPdiffratio",
    "AD_1_r",
    "AD_2_r",
    "AD_diff_DP",
    "PL_12_diff_r",
    "AD_12_diff",
    "PL_12_diff_DP",
    "MQ_by_NBQ",
    "MQRS_by_DP",
    "UDP_r",
    "GQ_by_DP",
    "PL_34_diff_r",
    "PL_35_diff_r",
    "PL_01_diff",
    "PL_02_diff",
    "PL_23_diff_DP",
    "PL_13_diff_DP",
    "mq_prev_diff_r",
    "mq_after_diff_r",
    "pos_dist_mean",
    "mq_diff_mean",
    "qual_prev_diff_r",
    "qual_after_diff_r",
    "UDP_diff",
    "NB_20",
    "NB_100",
    "NB_200",
    "NB_1000",
    "NB_QUAL_MEAN_100",
    "NB_QUAL_MEAN_200",
    "NB_QUAL_MEAN_1000",
    "NB_MQ_MEAN_100",
    "NB_MQ_MEAN_200",
    "NB_MQ_MEAN_1000",
    "NB_NBQ_MEAN_100",
    "NB_NBQ_MEAN_200",
    "NB_NBQ_MEAN_1000",
    "NB_GQ_MEAN_100",
    "NB_GQ_MEAN_200",
    "NB_GQ_MEAN_1000",
    "NB_ReadPosEndDist_MEAN_100",
    "NB_ReadPosEndDist_MEAN_200",
    "NB_ReadPosEndDist_MEAN_1000",
    "NB_AD_diff_DP_MEAN_100",
    "NB_AD_diff_DP_MEAN_200",
    "NB_AD_diff_DP_MEAN_1000",
};
const std::vector<std::string> DNAModelData::snpFeatureNames = {"REF_ALT_inter", "AC_MLEAF_inter"};
const std::vector<std::string> DNAModelData::indelFeatureNames = {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"};
const std::vector<std::string> DNAModelData::categoricalFeatureNames = {
    "AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present"};

std::vector<std::string> DNAModelData::defaultSnpFeatures() { return concat(commonFeatureNames, snpFeatureNames); }
std::vector<std::string> DNAModelData::defaultIndelFeatures() { return concat(commonFeatureNames, indelFeatureNames); }

// Codes are list positions: AC "1,1" is 0, "1" is 1, "2" is 2 and any other text 3.
DNAModelData::SNPEncoders::SNPEncoders()
    : ac({"1,1", "1", "2"}), db({false, true}), ref({"A", "C", "G", "T"}), alt(snpAltTable()), refAlt(refAltTable()),
      acMleaf({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"})
{}

DNAModelData::INDELEncoders::INDELEncoders()
    : ac({"1,1", "1", "2"}), db({false, true}), ref(indelAlleleTable()), alt(indelAlleleTable()), ru(repeatUnitTable())
{}

int32_t DNAModelData::getFormatInt(const VariantGetter& getter, const std::string& sample, const std::string& key,
                                   size_t index, int32_t fallback)
{
    return intValue(valueAt(formatValues(getter.record(), sample, key.c_str()), index), key.c_str(), fallback);
}

void DNAModelData::parseRecord(const VariantGetter& getter, const VCFHeader& header, Record& r)
{
    const VCFRecord& rec = getter.record();
    const std::string sample = header.samples.empty() ? std::string() : header.samples.front();

    std::vector<std::string> alts;
    for (const Allele& a : rec.alt) alts.push_back(a.toString());
    const std::string refText = rec.ref.toString();
    // Type 1 when REF or any ALT text is not one character: REF "A" with ALT "G,AT" is an indel.
    r.type = 0;
    if (refText.size() != 1) r.type = 1;
    for (const std::string& a : alts)
        if (a.size() != 1) r.type = 1;

    r.chrom = rec.chrom;
    r.pos = rec.pos;
    r.qual = rec.qual;

    // INFO keys read their first value only.
    auto infoReal = [&](const char* key) { return realValue(valueAt(infoValues(rec, key), 0), key, kMissing); };
    auto infoInt = [&](const char* key) { return intValue(valueAt(infoValues(rec, key), 0), key, kMissing); };
    auto formatInt = [&](const char* key, size_t i, int32_t missing) {
        return getFormatInt(getter, sample, key, i, missing);
    };
    r.mqRankSum = infoReal("MQRankSum");
    r.fs = infoReal("FS");
    r.mq = infoReal("MQ");
    r.sor = infoReal("SOR");
    r.dp = infoInt("DP");
    r.qd = infoReal("QD");
    r.nbq = infoReal("NBQ");
    r.gq = formatInt("GQ", 0, kMissing);
    r.gc = infoReal("GC");
    r.sampleDp = formatInt("DP", 0, kMissing);
    r.udp = infoInt("UDP");
    r.readPosEndDist = infoReal("ReadPosEndDist");
    r.entropy = infoReal("Entropy");

    // DB counts by its presence in INFO, whatever its value.
    r.db = rec.info.count("DB") != 0;
    const std::vector<std::string>* ac = infoValues(rec, "AC");
    r.ac = ac == nullptr ? std::string() : joinStrings(*ac, ',');

    const std::vector<std::string>* mleaf = infoValues(rec, "MLEAF");
    const double m0 = realValue(valueAt(mleaf, 0), "MLEAF", 0.0);
    const double m1 = realValue(valueAt(mleaf, 1), "MLEAF", 0.0);
    // Missing MLEAF entries read 0. MLEAF=0.5,0.5 gives d = 0 and "[0.5, 0.5]", a lone 0.5 gives
    // "[0.5]", and any other difference, e.g. a lone 1.0, gives "[1.0]"; no MLEAF at all reads as
    // d = 0.
    const double d = m0 - m1;
    r.mleaf = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";

    r.ref = refText;
    r.alt = joinStrings(alts, ',');
    const std::vector<std::string>* ru = infoValues(rec, "RU");
    r.ru = ru == nullptr ? std::string() : joinStrings(*ru, ',');
    // Type 2 needs an indel with exactly two ALT alleles and an RU value; only it can be mirrored.
    if (r.type == 1 && alts.size() == 2 && !r.ru.empty()) r.type = 2;

    const std::vector<std::string>* rpa = infoValues(rec, "RPA");
    // Missing RPA entries read 0, so RPA=5,6 gives rpa {5, 6, 0} and rpaDiff {1, -5}.
    for (size_t k = 0; k < 3; ++k) r.rpa[k] = intValue(valueAt(rpa, k), "RPA", 0);
    r.rpaDiff[0] = r.rpa[1] - r.rpa[0];
    r.rpaDiff[1] = r.rpa[2] - r.rpa[0];
    for (size_t k = 0; k < 3; ++k) r.ad[k] = formatInt("AD", k, 0);
    // PL follows the VCF genotype order for two ALT alleles (0/0, 0/1, 1/1, 0/2, 1/2, 2/2), which
    // mirrorRecord's swaps rely on.
    for (size_t k = 0; k < 6; ++k) r.pl[k] = formatInt("PL", k, kMissing);
    computeDerived(r);
}

void DNAModelData::markDBPresent(std::vector<Record>& records, int32_t flag)
{
    for (Record& r : records) r.dbPresent = flag;
}

void DNAModelData::encodeRecord(Record& r, const SNPEncoders& snp, const INDELEncoders& indel)
{
    if (r.type != 0) {
        r.ruLength = static_cast<int32_t>(r.ru.size());
        // Fractions use the full RU text before it is shortened below: RU "CAG" gives length 4 and
        // A's fraction (1 + 0.25) / 4 = 0.3125; an empty RU gives 0.25 for each base.
        const double length = static_cast<double>(r.ru.size()) + 1.0;
        for (int b = 0; b < 4; ++b)
            r.ruFraction[b] = (static_cast<double>(std::count(r.ru.begin(), r.ru.end(), kBases[b])) + 0.25) / length;
        // ru is rewritten in place to a table value ("CAGCA" becomes "5", over 14 characters
        // "multi"), so a second call on one record would encode the rewritten text.
        if (r.ru.size() > 14)
            r.ru = "multi";
        else if (r.ru.size() >= 4)
            r.ru = std::to_string(r.ru.size());
        // A joined two-ALT text such as "A,AT" is over three characters and encodes as "multi".
        const std::string refText = r.ref.size() <= 3 ? r.ref : "multi";
        const std::string altText = r.alt.size() <= 3 ? r.alt : "multi";
        r.acCode = indel.ac.encode(r.ac);
        r.dbCode = indel.db.encode(r.db);
        r.refCode = indel.ref.encode(refText);
        r.altCode = indel.alt.encode(altText);
        r.ruCode = indel.ru.encode(r.ru);
    } else {
        // For a SNP, texts such as "A_G" and "1_[0.5]"; a text outside its table gets the table's
        // size as code. Indel records leave the refAlt and acMleaf codes at 0.
        r.refAlt = r.ref + "_" + r.alt;
        r.acMleaf = r.ac + "_" + r.mleaf;
        r.acCode = snp.ac.encode(r.ac);
        r.dbCode = snp.db.encode(r.db);
        r.refCode = snp.ref.encode(r.ref);
        r.altCode = snp.alt.encode(r.alt);
        r.acMleafCode = snp.acMleaf.encode(r.acMleaf);
        r.refAltCode = snp.refAlt.encode(r.refAlt);
    }
    computeFeatures(r);
}

void DNAModelData::getFeatures(const Record& r, std::vector<double>& out, std::vector<std::string> names)
{
    // names is a copy, so an empty list can take the record's names. Values collect in row and
    // reach out only once every name has resolved, so a throw leaves out as it was.
    if (names.empty()) names = r.featureNames;
    std::vector<double> row;
    row.reserve(names.size());
    for (const std::string& n : names) {
        auto it = r.featureIndex.find(n);
        if (it == r.featureIndex.end() || static_cast<size_t>(it->second) >= r.features.size())
            throw InvalidArgument(format_error("DNAModel: model file does not match the software version. You may "
                                               "want to use a newer software version."));
        row.push_back(r.features[static_cast<size_t>(it->second)]);
    }
    out.insert(out.end(), row.begin(), row.end());
}

bool DNAModelData::mirrorRecord(Record& r)
{
    if (r.type != 2) return false;
    const size_t i = r.alt.find(',');
    assert(i != std::string::npos);
    if (i == std::string::npos) return false;
    // "A,AT" becomes "AT,A", and per-allele values swap with it: PL 1 and 3 hold 0/1 and 0/2, PL 2
    // and 5 hold 1/1 and 2/2, while 0/0 and 1/2 stay.
    r.alt = r.alt.substr(i + 1) + "," + r.alt.substr(0, i);
    std::swap(r.rpa[1], r.rpa[2]);
    std::swap(r.rpaDiff[0], r.rpaDiff[1]);
    std::swap(r.ad[1], r.ad[2]);
    std::swap(r.adRatio[0], r.adRatio[1]);
    std::swap(r.pl[1], r.pl[3]);
    std::swap(r.pl[2], r.pl[5]);
    std::swap(r.plRatio[0], r.plRatio[2]);
    std::swap(r.plRatio[1], r.plRatio[4]);
    // Derived values are rebuilt from the swapped raw ones.
    computeDerived(r);
    return true;
}

bool DNAModelData::lessEvent(const std::pair<int32_t, const VCFCache::Event*>& a,
                             const std::pair<int32_t, const VCFCache::Event*>& b)
{
    // Unsigned comparison sorts a negative position or end after every non-negative one.
    const uint32_t pa = static_cast<uint32_t>(a.second->pos), pb = static_cast<uint32_t>(b.second->pos);
    if (pa != pb) return pa < pb;
    const uint32_t ea = static_cast<uint32_t>(a.second->end), eb = static_cast<uint32_t>(b.second->end);
    if (ea != eb) return ea < eb;
    if (a.first != b.first) return a.first < b.first;
    return std::strcmp(a.second->alt(), b.second->alt()) < 0;
}
