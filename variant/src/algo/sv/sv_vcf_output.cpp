/*
 * Writes structural-variant VCF text: a header with its ALT, contig, AD and quality-filter lines
 * and the sample columns, then insertion, mated breakend-pair and imprecise records. Each record
 * carries a GT:AD or GT column for the tumor sample and, when a normal sample was named, a
 * placeholder normal column. writeSvHeader has to run before the record writers, because it sets
 * svTwoSamples, which normalColumn reads for every record. Every write goes through print, which
 * throws RuntimeError once the stream reports an error. parseSvTypeList turns a comma-separated
 * list of type names into a bit mask.
 */
#include "algo/sv/sv_vcf_output.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/error.h"

const char* const kSvTypeBnd = "BND";
const char* const kSvTypeIns = "INS";
const char* const kSvTypeFus = "FUS";
const char* const kSvTypeDup = "DUP";
const char* const kSvTypeDel = "DEL";
const char* const kSvTypeInv = "INV";

// Stays true until writeSvHeader runs, so records written before any header get a normal column;
// afterwards it is true only when a normal sample name was given.
bool svTwoSamples = true;

#define SV_HEADER_COMMON                                                                                               \
    "##fileformat=VCFv4.1\n"                                                                                           \
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise "               \
    "variants\">\n"                                                                                                    \
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise "               \
    "variants\">\n"                                                                                                    \
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this "                \
    "record\">\n"                                                                                                      \
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"                        \
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"                             \
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"       \
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"                             \
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"                                   \
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"                              \
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"                                          \
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"

#define SV_COLUMNS "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"

const char* const svHeaderBreakend = SV_HEADER_COMMON "##ALT=<ID=BND,Description=\"Breakend\">\n"
                                                      "##ALT=<ID=INS,Description=\"Insertion\">\n" SV_COLUMNS;

const char* const svHeaderTyped = SV_HEADER_COMMON "##ALT=<ID=INV,Description=\"Inversion\">\n"
                                                   "##ALT=<ID=DUP,Description=\"Duplication\">\n"
                                                   "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                                                   "##ALT=<ID=INS,Description=\"Insertion\">\n" SV_COLUMNS;

namespace {

[[noreturn]] void writeFailed(int err)
{
    // An errno of 0 (a failure flagged only by ferror, or a vfprintf that set no errno) is
    // reported as EIO.
    throw RuntimeError(
        format_error("Failed to write structural-variant record: %s", std::strerror(err != 0 ? err : EIO)));
}

void print(FILE* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void print(FILE* out, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Cleared so that a stale errno from an earlier call is not reported; ferror is sticky, so
    // once the stream has failed every later print throws.
    errno = 0;
    const int n = vfprintf(out, fmt, ap);
    const int err = errno;
    va_end(ap);
    if (n < 0 || ferror(out)) writeFailed(err);
}

// "q%d" of the rounded minimum, or "PASS".
std::string filterText(double quality, double minQuality)
{
    // Rounded values are compared, and rounding is half up: quality 19.6 against minimum 20.4
    // gives 20 >= 20 and PASS, while quality 19.4 gives 19 < 20 and "q20".
    const int q = svRoundQual(quality), m = svRoundQual(minQuality);
    return q >= m ? std::string("PASS") : "q" + std::to_string(m);
}

void readCounts(int support, int depth, int& ref, int& alt)
{
    alt = support;
    // The reference count is clamped at zero: support 7 with depth 5 gives ref 0 and alt 7.
    ref = depth - support < 0 ? 0 : depth - support;
}

const char* normalColumn(bool withCounts)
{
    // Records with an AD field get "./.:." and GT-only (imprecise) records get "./.", matching the
    // FORMAT each writer prints.
    if (!svTwoSamples) return "";
    return withCounts ? "\t./.:." : "\t./.";
}

} // namespace

int svRoundQual(double x) { return int(x + 0.5); }

void writeSvHeader(FILE* out, const char* headerTemplate, const std::vector<Contig>& contigs, double minQuality,
                   const std::string& tumorSample, const std::string& normalSample)
{
    const std::string text = headerTemplate;
    // Everything before the cut is kept as is; the added ALT, contig, FORMAT and FILTER lines go
    // between it and the column line.
    const size_t cut = text.rfind('\n') + 1; // the column line starts there (0 when alone)
    std::string lines = text.substr(0, cut);
    // Every symbolic ALT a record may carry is declared, whichever template
    // was chosen (the breakend template lacks the imprecise types).
    const std::pair<const char*, const char*> symbolic[] = {
        {kSvTypeInv, "Inversion"}, {kSvTypeDup, "Duplication"}, {kSvTypeDel, "Deletion"}, {kSvTypeIns, "Insertion"}};
    for (const auto& [id, description] : symbolic) {
        // Only undeclared IDs are added, so the typed template gains nothing and the breakend
        // template gains INV, DUP and DEL (INS is already in it).
        if (lines.find("##ALT=<ID=" + std::string(id) + ",") != std::string::npos) continue;
        lines += "##ALT=<ID=" + std::string(id) + ",Description=\"" + description + "\">\n";
    }
    for (const Contig& c : contigs) {
        // Contigs without a name, and the one named NO_COOR, get no contig line.
        if (c.name == nullptr || std::strcmp(c.name, "NO_COOR") == 0) continue;
        lines += "##contig=<ID=" + std::string(c.name) + ",length=" + std::to_string(c.length) + ">\n";
    }
    lines += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Reference and alternate read counts\">\n";
    // The ID is the same "q" plus rounded minimum that filterText writes into failing records.
    lines += "##FILTER=<ID=q" + std::to_string(svRoundQual(minQuality)) + ",Description=\"Quality below " +
             std::to_string(svRoundQual(minQuality)) + "\">\n";
    // The column line is followed by the tumor sample name; the normal name, if any, is appended
    // next.
    print(out, "%s%s\t%s", lines.c_str(), text.c_str() + cut, tumorSample.c_str());
    // Set here, after the header text is printed, and read by every record written afterwards.
    svTwoSamples = !normalSample.empty();
    if (svTwoSamples) print(out, "\t%s", normalSample.c_str());
    print(out, "\n");
}

void writeInsRecord(FILE* out, const char* contig, int pos, char refBase, int support1, int depth1, double quality,
                    double minQuality, int support2, int depth2, int& counter)
{
    int ref = 0, alt = 0;
    // Both samples' counts are pooled into one AD: supports 3 and 2 with depths 10 and 4 give ref
    // 9 and alt 5.
    readCounts(support1 + support2, depth1 + depth2, ref, alt);
    print(out, "%s\t%d\tins_%d\t%c\t<%s>\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig, pos, counter,
          refBase, kSvTypeIns, svRoundQual(quality), filterText(quality, minQuality).c_str(), kSvTypeIns, ref, alt,
          normalColumn(true));
    // The counter numbers the ins_ IDs, so each insertion record uses one value.
    counter += 1;
}

namespace {

// "%c%s:%d%c%s%c": bracket, contig, position, bracket, inserted bases, REF.
std::string bracketFirst(char bracket, const char* contig, int pos, const char* insert, char ref)
{
    return std::string(1, bracket) + contig + ":" + std::to_string(pos) + bracket + insert + ref;
}

// "%c%s%c%s:%d%c": REF, inserted bases, bracket, contig, position, bracket.
std::string bracketLast(char ref, const char* insert, char bracket, const char* contig, int pos)
{
    return std::string(1, ref) + insert + bracket + contig + ":" + std::to_string(pos) + bracket;
}

} // namespace

std::string svBreakendAlt1(bool firstLeft, bool secondRight, const char* insert1, char ref1, const char* contig2,
                           int pos2)
{
    // For a first breakend on the left side, the ALT starts with the bracketed mate: firstLeft and
    // secondRight with insert "AC", REF 'G', contig chr2 and position 100 give "]chr2:100]ACG".
    if (firstLeft) return bracketFirst(secondRight ? ']' : '[', contig2, pos2, insert1, ref1);
    return bracketLast(ref1, insert1, secondRight ? ']' : '[', contig2, pos2);
}

std::string svBreakendAlt2(bool firstLeft, bool secondRight, const char* insert2, char ref2, const char* contig1,
                           int pos1)
{
    // The mate's ALT uses the mirrored form: secondRight and firstLeft with REF 'T', no insert,
    // contig chr1 and position 50 give "T[chr1:50[".
    if (secondRight) return bracketLast(ref2, insert2, firstLeft ? '[' : ']', contig1, pos1);
    return bracketFirst(firstLeft ? '[' : ']', contig1, pos1, insert2, ref2);
}

void writeBndPair(FILE* out, bool firstLeft, bool secondRight, const char* insert1, const char* insert2,
                  const char* contig1, double quality, double minQuality, const char* contig2, int pos1, int pos2,
                  char ref1, char ref2, int support1, int depth1, int support2, int depth2, int& counter)
{
    // A null insert writes no bases between REF and the bracket.
    if (insert1 == nullptr) insert1 = "";
    if (insert2 == nullptr) insert2 = "";
    // The two records take IDs bnd_n and bnd_n+1 and each names the other as MATEID; they share
    // QUAL and FILTER, but each has its own AD, and the counter advances by two.
    const unsigned n = unsigned(counter);
    const int q = svRoundQual(quality);
    const std::string filter = filterText(quality, minQuality);
    const std::string alt1 = svBreakendAlt1(firstLeft, secondRight, insert1, ref1, contig2, pos2);
    const std::string alt2 = svBreakendAlt2(firstLeft, secondRight, insert2, ref2, contig1, pos1);
    int ref = 0, alt = 0;
    readCounts(support1, depth1, ref, alt);
    print(out, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=%s;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig1, pos1,
          n, ref1, alt1.c_str(), q, filter.c_str(), kSvTypeBnd, n + 1, ref, alt, normalColumn(true));
    readCounts(support2, depth2, ref, alt);
    print(out, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=%s;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig2, pos2,
          n + 1, ref2, alt2.c_str(), q, filter.c_str(), kSvTypeBnd, n, ref, alt, normalColumn(true));
    counter += 2;
}

void writeImpreciseRecord(FILE* out, const char* svType, const char* contig, unsigned a, unsigned b, int& counter,
                          char refBase)
{
    // The endpoints may come in either order: a=500 and b=200 give POS 200, END 501 and SVLEN 301;
    // QUAL is fixed at 100, both confidence intervals at -100,100 and FILTER at PASS.
    const unsigned lo = a < b ? a : b, hi = a < b ? b : a;
    print(out,
          "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t"
          "./.%s\n",
          contig, int(lo), refBase, svType, 100, -100, 100, svType, int(hi + 1 - lo), -100, 100, int(hi + 1),
          normalColumn(false));
    counter += 1;
}

int parseSvType(const char* text, size_t length)
{
    std::string name;
    // Matching ignores case and stops at length or at a NUL, so "inv" and "Inv" both give INV.
    for (size_t i = 0; i < length && text[i] != '\0'; ++i)
        name += char(std::toupper(static_cast<unsigned char>(text[i])));
    if (name == "INV") return int(SV_INV);
    if (name == "DEL") return int(SV_DEL);
    if (name == "DUP") return int(SV_DUP);
    if (name == "FUS") return int(SV_FUS);
    if (name == "ALL") return -1;
    // 0 marks an unknown name, and -1 marks ALL, which is not itself a bit.
    return 0;
}

uint32_t parseSvTypeList(const char* text)
{
    // Names add their types; a removal takes a type out of ALL, so that it
    // counts only in a list that names ALL (ALL,-FUS: every type but
    // fusions).  Without ALL the list is the types it adds.
    uint32_t added = 0, kept = uint32_t(SV_ALL);
    bool allSeen = false;
    const char* p = text;
    while (true) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma != nullptr ? size_t(comma - p) : std::strlen(p);
        // An empty item (as in "INV,,DEL" or an empty list) or a lone "-" leaves an empty name,
        // which parses to 0 and throws.
        const bool remove = n > 0 && *p == '-';
        const char* name = remove ? p + 1 : p;
        const size_t length = remove ? n - 1 : n;
        const int bit = parseSvType(name, length);
        if (bit == 0)
            throw InvalidArgument(format_error("unrecognized SV Type: %s", std::string(name, length).c_str()));
        if (bit == -1)
            allSeen = true;
        else if (remove)
            kept &= ~uint32_t(bit);
        else
            added |= uint32_t(bit);
        if (comma == nullptr) break;
        p = comma + 1;
    }
    // Order does not matter: "-FUS,ALL" equals "ALL,-FUS"; "INV,-DEL" gives just INV, because a
    // removal without ALL is dropped, and "ALL,INV" gives every type, because additions are
    // dropped once ALL is named.
    return allSeen ? kept : added;
}
