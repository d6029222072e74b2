// DNAModelData: the records and features of the germline gradient-boosting
// models, shared by DNAModelApply and DNAModelTrain so that a model sees the
// same features when it is trained and when it is applied: one parser, one
// set of encoders, one feature assembly, used by both.
//
// A DNAfocus VCF line becomes a Record (raw INFO and first-sample FORMAT
// values, derived values), then the records of a region get their
// neighbourhood values, then each record is encoded (category codes, repeat
// unit values) and its named feature vector built.  A model's feature list
// picks and orders the columns handed to the booster.
//
// Missing values: an INFO real or DP/UDP that the line lacks (or gives as
// ".") reads -999, as do GQ, the sample DP and PL entries; AD and RPA
// entries read 0.  The markers enter the formulas as ordinary numbers.  A
// present value that is no number is an InputError naming the key and the
// value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

class VariantGetter;

class DNAModelData {
public:
    static constexpr int32_t kMissing = -999;

    struct Record {
        int32_t dbPresent = 0;
        int32_t label = -1;
        int32_t type = 0; // 0 SNP, 1 indel, 2 indel with two ALT alleles and a repeat unit
        std::string chrom;
        int32_t pos = 0;
        double qual = 0;
        double mqRankSum = kMissing, fs = kMissing, mq = kMissing, sor = kMissing;
        int32_t dp = kMissing;
        double qd = kMissing, nbq = kMissing;
        int32_t gq = kMissing;
        int32_t sampleDp = kMissing;
        int32_t udp = kMissing;
        bool db = false;
        double readPosEndDist = kMissing, entropy = kMissing;
        std::string ac;
        std::string mleaf;
        std::string ref;
        std::string alt;
        std::string ru;
        std::string refAlt;
        std::string acMleaf;
        int32_t ad[3] = {0, 0, 0};
        int32_t pl[6] = {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
        // Derived values.
        double plRatio[5] = {0, 0, 0, 0, 0};
        int32_t plMedian = 0;
        double plDiffOverDp = 0, dpDiffRatio = 0;
        double adRatio[2] = {0, 0};
        double adDiffDp = 0, pl12DiffRatio = 0, pl12DiffDp = 0, pl23DiffDp = 0, pl13DiffDp = 0;
        int32_t ad12Diff = 0;
        double mqByNbq = 0, mqrsByDp = 0, udpRatio = 0, gqByDp = 0, pl34DiffRatio = 0, pl35DiffRatio = 0;
        int32_t pl01Diff = 0, pl02Diff = 0, udpDiff = 0;
        // Neighbourhood values.
        double mqPrevDiffRatio = 0, mqAfterDiffRatio = 0, posDistMean = 0, mqDiffMean = 0;
        double qualPrevDiffRatio = 0, qualAfterDiffRatio = 0;
        int32_t nbCount[4] = {0, 0, 0, 0};
        double nbQualMean[3] = {0, 0, 0}, nbMqMean[3] = {0, 0, 0}, nbNbqMean[3] = {0, 0, 0};
        double nbGqMean[3] = {0, 0, 0}, nbReadPosEndDistMean[3] = {0, 0, 0}, nbAdDiffDpMean[3] = {0, 0, 0};
        // Encoded values.
        int32_t ruLength = 0;
        double ruFraction[4] = {0, 0, 0, 0};
        int32_t rpa[3] = {0, 0, 0};
        int32_t rpaDiff[2] = {0, 0};
        int32_t acCode = 0, dbCode = 0, refCode = 0, altCode = 0;
        int32_t acMleafCode = 0, refAltCode = 0;
        int32_t ruCode = 0;
        double gc = kMissing;
        std::map<std::string, int32_t> featureIndex;
        std::vector<double> features;
        std::vector<std::string> featureNames;
    };

    // A category table: the code of a value is its position in the table,
    // every value outside it shares the code one past the last entry.
    template <class T>
    class Encoder {
    public:
        explicit Encoder(const std::vector<T>& list) : categories(list)
        {
            for (size_t i = 0; i < categories.size(); ++i) index.emplace(categories[i], static_cast<int32_t>(i));
        }
        virtual ~Encoder() = default;
        int32_t encode(const T& value) const
        {
            auto it = index.find(value);
            return it != index.end() ? it->second : static_cast<int32_t>(index.size());
        }

        std::vector<T> categories;
        std::map<T, int32_t> index;
    };

    struct SNPEncoders {
        SNPEncoders();
        Encoder<std::string> ac;
        Encoder<bool> db;
        Encoder<std::string> ref;
        Encoder<std::string> alt;
        Encoder<std::string> refAlt;
        Encoder<std::string> acMleaf;
    };

    struct INDELEncoders {
        INDELEncoders();
        Encoder<std::string> ac;
        Encoder<bool> db;
        Encoder<std::string> ref;
        Encoder<std::string> alt;
        Encoder<std::string> ru;
    };

    static const std::vector<std::string> commonFeatureNames;
    static const std::vector<std::string> snpFeatureNames;
    static const std::vector<std::string> indelFeatureNames;
    static const std::vector<std::string> categoricalFeatureNames;
    // The default lists of the two models.
    static std::vector<std::string> defaultSnpFeatures();
    static std::vector<std::string> defaultIndelFeatures();

    // Fills record from the parsed line (FORMAT values of the header's
    // first sample), derived values included.
    static void parseRecord(const VariantGetter& getter, const VCFHeader& header, Record& record);
    // FORMAT value index of key of sample as an integer; fallback when the
    // sample, the key or the value is missing (or ".").
    static int32_t getFormatInt(const VariantGetter& getter, const std::string& sample, const std::string& key,
                                size_t index, int32_t fallback);
    static void markDBPresent(std::vector<Record>& records, int32_t flag);
    // The neighbourhood values of records in position order.
    static void computeNeighbourFeatures(std::vector<Record>& records);
    // Category codes and repeat-unit values, then computeFeatures.
    static void encodeRecord(Record& record, const SNPEncoders& snp, const INDELEncoders& indel);
    static void computeFeatures(Record& record);
    // Appends the values of names (empty: all of the record's features) to
    // out; InvalidArgument for a name the record lacks, nothing appended.
    static void getFeatures(const Record& record, std::vector<double>& out, std::vector<std::string> names);
    // Swaps the two ALT alleles of a type 2 record; false for other types.
    static bool mirrorRecord(Record& record);
    // Event order of several inputs: POS, end, source index, ALT text.
    static bool lessEvent(const std::pair<int32_t, const VCFCache::Event*>& a,
                          const std::pair<int32_t, const VCFCache::Event*>& b);
    // The derived values of record (the last step of parseRecord; used
    // again by mirrorRecord).
    static void computeDerived(Record& record);
};
