// VCF alleles, data records and headers.
//
// Allele is a borrowed byte range (reference sequence, haplotype, header
// text or the static tables of vcfheader.cpp).  A symbolic allele is one
// byte below 32 with an entry in the symbolic-allele table ("<*:DEL>",
// "<NON_REF>").  VCFRecord is one data line built in memory and written by
// VCFRecord::write with fixed column rules, so that two runs write identical
// bytes.  VCFHeader holds the "##" meta lines, the structured "##KEY=<...>"
// lines and the sample names of one file; the header written always declares
// VCF 4.2.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/interval/interval.h"

class IOHandle;

struct Allele {
    const char* bases = "";
    int32_t length = 0;
    // Where alleles stand for haplotypes (the pair-HMM's alleles): non-zero
    // for the reference haplotype.  Not part of equality.
    int32_t isRef = 0;

    Allele() = default;
    Allele(const char* b, int32_t n, int32_t ref = 0) : bases(b), length(n), isRef(ref) {}

    bool operator==(const Allele& o) const;
    bool operator!=(const Allele& o) const { return !(*this == o); }
    // True for a one-byte code allele with a symbolic-table entry.
    bool isSymbolic() const;
    // The table text of a symbolic allele, else the bytes.
    std::string toString() const;
};

// Symbolic-allele codes.
enum : int { kSpanDelCode = 4, kNonRefCode = 14 };

// The code byte of the first symbolic-table entry whose text is exactly
// text[0, length); a pointer to an empty string when none matches.  The
// pointer may be used as the bases of a one-byte Allele.
const char* findSpecialAllele(const char* text, int length);

// Variant type bits of a site: the kinds of its alternate alleles that
// differ from the reference (a symbolic allele counts as none).
enum : int { VT_SNP = 1, VT_INDEL = 2, VT_MNP = 4, VT_BREAKEND = 8 };
int getVariantType(const Allele& ref, const std::vector<Allele>& alts);

extern const Allele NON_REF_ALLELE;  // the code byte 14 ("<NON_REF>")
extern const Allele SPAN_DEL_ALLELE; // "*"
extern const Allele EMPTY_ALLELE;    // no bases

class VCFRecord {
public:
    typedef std::map<std::string, std::vector<std::string>> ValueMap;

    VCFRecord() = default;

    // Empties everything but ref; pos and end 0, qual missing.
    void clear();
    // Appends one data line to out; FORMAT and sample columns only when
    // samples is not empty.  The caller checks out->error().
    void write(IOHandle* out, const std::vector<std::string>& samples) const;

    // on: the key becomes a flag (values dropped); off: the key is removed.
    void setInfoFlag(const std::string& key, bool on);
    // Formats one more value of INFO key (never cut).
    void addInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void vaddInfo(const std::string& key, const char* fmt, va_list ap);
    // Formats one more value of FORMAT[sample][key].
    void addFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void vaddFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap);

    void addInfoInt(const std::string& key, int32_t v) { addInfo(key, "%d", v); }
    void addInfoLong(const std::string& key, int64_t v) { addInfo(key, "%ld", (long)v); }
    void addInfoSize(const std::string& key, size_t v) { addInfo(key, "%zu", v); }
    void addInfoDouble(const std::string& key, double v) { addInfo(key, "%.2f", v); }
    void addFormatInt(const std::string& sample, const std::string& key, int32_t v) { addFormat(sample, key, "%d", v); }
    void addFormatInt(const std::string& sample, const std::string& key, uint32_t v)
    {
        addFormat(sample, key, "%d", (int32_t)v);
    }
    void addFormatLong(const std::string& sample, const std::string& key, int64_t v)
    {
        addFormat(sample, key, "%ld", (long)v);
    }
    void addFormatSize(const std::string& sample, const std::string& key, size_t v)
    {
        addFormat(sample, key, "%zu", v);
    }
    void addFormatDouble(const std::string& sample, const std::string& key, double v)
    {
        addFormat(sample, key, "%.2f", v);
    }

    Allele ref;
    std::vector<Allele> alt;
    std::string chrom;
    int32_t pos = 0; // 0-based; written plus one
    int32_t end = 0; // 0-based exclusive end; never written
    std::string id;
    std::set<std::string> filter;
    double qual = NAN;
    ValueMap info;
    std::map<std::string, ValueMap> format;
};

class VCFHeader {
public:
    struct Line {
        std::string id;
        std::vector<std::string> attrs; // "name=value", as written
    };

    VCFHeader() = default;

    // Replaces the header by the one at in's position and leaves in at the
    // first data line.  True when the stream had no error and both the
    // fileformat line and a column line with samples were seen.
    bool read(IOHandle* in);
    // Writes the header (INFO and FORMAT lines sorted by ID in place).
    bool write(IOHandle* out);

    // Replaces the attributes of the first line of key with that id, else
    // appends a new line.  Arguments after id: name, value, ..., nullptr.
    void addLine(const char* key, const char* id, ...);
    void vaddLine(const char* key, const char* id, va_list ap);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // The built-in FORMAT line of AD, DP, GQ, GT or PL; nothing otherwise.
    void addStandardFormat(const char* id);
    // Appends "key=value", cut to 255 characters.
    void addMeta(const char* key, const char* value);
    void addSample(const char* name) { samples.emplace_back(name); }

    // With a key: the value of the first meta line at or after pos that is
    // "key=..."; pos moves past every line looked at.  With a null key: the
    // whole line at pos (pos advances by one).  Null when nothing is left.
    const char* getMeta(const char* key, size_t& pos) const;
    // The first line of key at or after index with that id (any line when
    // id is null); index is set just past it.
    Line* findLine(const char* key, const char* id, size_t& index);
    bool getInfo(const char* id, const char*& number, const char*& type, const char*& description);
    bool getFormat(const char* id, const char*& number, const char*& type, const char*& description);

    void removeMeta(const char* key);
    // A null id removes the key with all its lines.
    void removeLine(const char* key, const char* id);
    void removeInfo(const char* id) { removeLine("INFO", id); }
    void removeFormat(const char* id) { removeLine("FORMAT", id); }

    // Merges other into this header; sampleIndex[i] is the column of
    // other's sample i here.  False at the first contig of other that this
    // header lacks.
    bool merge(const VCFHeader& other, std::vector<int>& sampleIndex);
    // Renames repeated sample names name:n; true when a name was repeated.
    bool makeSampleNamesUnique();
    // Contig lines grouped by their "assembly=" value ("" without one).
    // Names borrow the lines' id strings.
    std::map<std::string, std::vector<Contig>> getContigs() const;

    std::vector<std::string> meta;
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Line>> lines;

private:
    bool getDefinition(const char* key, const char* id, const char*& number, const char*& type,
                       const char*& description);
};

// True when path (plain or gzip/BGZF-compressed) begins with "##fileformat".
bool isVcfFile(const char* path);
