// SVSolver: the algo frame, the loading of the breakends and the solved VCF.
#include "algo/sv/sv_solver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/assembler/cigar.h"
#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/parse.h"
#include "base/input_error.h"
#include "base/timer.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// The complement of each code, S (C or G) and W (A or T) their own.
constexpr char kIupac[] = "=ACMGRSVTWYHKDBN";
// Index-aligned with kIupac: the character at each index complements the one at the same index
// there, so 'A' (1) gives 'T', 'R' (5) gives 'Y' and 'N' (15) stays 'N'.
constexpr char kIupacComplement[] = "=TGKCYSBAWRDMHVN";

// A 256-entry lookup built at compile time, so a complement is one array index for any byte.
struct ComplementTable {
    char c[256];
    constexpr ComplementTable() : c()
    {
        // Every byte starts as 'N', so '.', digits and any byte not listed in kIupac complement to
        // 'N'.
        for (int i = 0; i < 256; ++i) c[i] = 'N';
        for (int i = 0; i < 16; ++i) {
            c[(unsigned char)kIupac[i]] = kIupacComplement[i];
            // Lowercase codes map to lowercase complements ('a' to 't'); index 0 is skipped
            // because shifting '=' by the case offset gives ']' rather than a letter.
            if (i > 0) c[(unsigned char)(kIupac[i] - 'A' + 'a')] = char(kIupacComplement[i] - 'A' + 'a');
        }
    }
};
constexpr ComplementTable kComplement;

// Uppercases ASCII letters first; '=' and NUL are rejected explicitly because '=' is in kIupac and
// strchr finds the terminator for 0, so 'n' is accepted while '=' and '.' are not.
bool isIupacLetter(char c)
{
    const char u = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return u != '=' && u != 0 && strchr(kIupac, u) != nullptr;
}

// ASCII-only uppercase copy; bytes outside 'a'..'z' are kept as they are.
std::string upper(const std::string& s)
{
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

// Runs i up to n inclusive so the last field is emitted: "a,,b" gives "a", "", "b", a trailing
// separator gives a trailing empty field, and n == 0 gives one empty string.
std::vector<std::string> splitText(const char* text, size_t n, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i)
        if (i == n || text[i] == sep) {
            out.emplace_back(text + start, i - start);
            start = i + 1;
        }
    return out;
}

// A single-breakend allele: two characters or more, a '.' at exactly one
// end and letters elsewhere.  Anything else is copied as it stands.
bool isSingleBreakend(const std::string& a)
{
    // A single character cannot hold both a '.' and a letter.
    if (a.size() < 2) return false;
    const bool lead = a.front() == '.', trail = a.back() == '.';
    // Both ends '.' or neither end '.' is not a single breakend.
    if (lead == trail) return false;
    // Checks only the letters, skipping the dot: ".ACG" checks indices 1..3 and "ACG." checks
    // 0..2.
    for (size_t i = lead ? 1 : 0; i < (lead ? a.size() : a.size() - 1); ++i)
        if (!((a[i] >= 'A' && a[i] <= 'Z') || (a[i] >= 'a' && a[i] <= 'z'))) return false;
    return true;
}

// The data lines of the input, in file order, each parsed and checked: a
// malformed line or one out of order (a position below the one before on
// its contig, a contig met again after another) is an input error.  Every
// line is handed over, whatever its contig: the index is not consulted, so
// no record is lost to a contig the index or the header does not list.
class RecordReader {
public:
    // Opens the file, compressed or plain, and throws InputError carrying errno's text when it
    // cannot.
    RecordReader(const std::string& path, int32_t samples) : path(path), samples(samples)
    {
        in = IOHandle::openCompressed(path.c_str(), "r");
        if (in == nullptr)
            throw InputError(format_error("Failed to open vcf file %s: %s", path.c_str(), strerror(errno)));
    }
    // Owns the handle and the getline buffer; the close result is ignored here.
    ~RecordReader()
    {
        if (in != nullptr) {
            (void)in->close();
            delete in;
        }
        free(buf);
    }
    // Copying is deleted because two copies would close and free the same handle and buffer.
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The next data line, or null at the end of the file.
    VCFCache::Event* next()
    {
        // Loops past blank and '#' lines until a data line or the end of the file.
        for (;;) {
            // A negative count is a read error and 0 is the end of the file.
            const int n = in->getline(&buf, &cap);
            if (n < 0) throw InputError(format_error("Failed to read vcf file %s, %s", path.c_str(), in->strerror()));
            if (n == 0) return nullptr;
            size_t len = (size_t)n;
            while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = 0;
            if (len == 0 || buf[0] == '#') continue;
            // Counted only after header and blank lines are skipped, so messages and records()
            // number data lines alone.
            ++lineNumber;
            if (event.parse(buf) < 0)
                throw InputError(format_error("Corrupted vcf file %s, data line %llu: no CHROM and POS columns",
                                              path.c_str(), (unsigned long long)lineNumber));
            // An empty string means the record passed the check for this sample count.
            const std::string why = event.problem(samples);
            if (!why.empty())
                throw InputError(format_error("Corrupted vcf file %s, record at %s:%s: %s", path.c_str(), event.chrom(),
                                              event.posText(), why.c_str()));
            // A contig seen before but not current is rejected: chr1, chr2, chr1 throws at the
            // second chr1.
            if (contig != event.chrom()) {
                if (!seen.insert(event.chrom()).second)
                    throw InputError(format_error("Unsorted vcf file %s: the record at %s:%s follows records of "
                                                  "another contig",
                                                  path.c_str(), event.chrom(), event.posText()));
                contig = event.chrom();
                // -1 lets any position open a new contig.
                lastPos = -1;
            } else if (event.pos < lastPos) {
                throw InputError(format_error("Unsorted vcf file %s: the record at %s:%s follows position %lld",
                                              path.c_str(), event.chrom(), event.posText(), (long long)lastPos + 1));
            }
            lastPos = event.pos;
            // Returns the reused member event, so the next call overwrites what this pointer
            // shows.
            return &event;
        }
    }
    // Data lines returned so far.
    uint64_t records() const { return lineNumber; }

private:
    std::string path;
    int32_t samples;
    // Owned; closed and deleted by the destructor.
    IOHandle* in = nullptr;
    // Grown by getline as needed, with cap tracking its size; freed by the destructor.
    char* buf = nullptr;
    size_t cap = 0;
    VCFCache::Event event;
    uint64_t lineNumber = 0;
    // Contig of the previous data line; checked against seen only when it changes.
    std::string contig;
    std::set<std::string> seen;
    // Previous position on the current contig, -1 before its first record.
    int64_t lastPos = -1;
};

} // namespace

// Bytes not in kIupac give 'N' by the table's default.
char iupacComplement(char c) { return kComplement.c[(unsigned char)c]; }

// Reverses, then complements each base: "AcG" becomes "GcA", then "CgT".
std::string iupacReverseComplement(const std::string& seq)
{
    std::string out(seq.rbegin(), seq.rend());
    for (char& c : out) c = iupacComplement(c);
    return out;
}

// Orders by chrom, pos, end, alt_index, then record; save() finds entries by setting exactly these
// fields on a probe, so the allele text is no part of the key.
bool SVSolver::BreakendLess::operator()(const Breakend& a, const Breakend& b) const
{
    const int c = a.chrom.compare(b.chrom);
    if (c != 0) return c < 0;
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.end != b.end) return a.end < b.end;
    if (a.alt_index != b.alt_index) return a.alt_index < b.alt_index;
    // Two records of one position and span (a deletion and an inversion
    // end, say) hold different breakends.
    return a.record < b.record;
}

// ---------------------------------------------------------------------------
// The algo frame.

class SVSolver::Engine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    // Does no work per locus; loading, solving and writing all run in finish().
    Locus exec(Locus, Locus to) override { return to; }
    // No result per piece, matching output() which ignores what it gets.
    std::unique_ptr<Algo::Result> result() override { return nullptr; }
};

const AlgoSpec& SVSolver::spec()
{
    using T = SVSolver;
    // The table ends with a null row; min_match is at least 1 while the others may be 0.
    static const OptionSpec rows[] = {
        optPath("vcf", "Input VCF file", ALGO_FIELD(T, input)).letter('v'),
        optInt("min_support", nullptr, ALGO_FIELD(T, min_support), 0, INT32_MAX).byDefault("2"),
        optInt("min_match", nullptr, ALGO_FIELD(T, min_match), 1, INT32_MAX).byDefault("20"),
        optInt("max_insertion", nullptr, ALGO_FIELD(T, max_insertion), 0, INT32_MAX).byDefault("30"),
        optInt("max_overlap", nullptr, ALGO_FIELD(T, max_overlap), 0, INT32_MAX).byDefault("50"),
        optFlag("dump_matches", nullptr, ALGO_FIELD(T, dump_matches)),
        {nullptr, 0, 0, nullptr},
    };
    // Built once on the first call and shared after that.
    static AlgoSpec s = [] {
        AlgoSpec a;
        a.usage = "\f\nAll options: README.md, section \"%s\".\n";
        a.needs = INPUT_REFERENCE;
        a.synopsis = "[algo_options] output.vcf[.gz]";
        a.options = rows;
        a.modes = 1;
        a.output = true;
        a.readme = "SVSolver";
        return a;
    }();
    return s;
}

SVSolver::SVSolver(const AlgoContext& c, int argc, char** argv) : Algo(c, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    // Returns before the input check, so help works without --vcf.
    if (helpMode()) return;
    outputPath = cl.output;
    if (input.empty()) throw InvalidArgument(named_error(name, "Missing the input VCF (--vcf)"));
}

SVSolver::~SVSolver() = default;

void SVSolver::init()
{
    Algo::init();
    // The input and the output are opened before the pass over the genome,
    // so that an input without index or an output that cannot be written
    // fails the run at once.  The output is written under a work name until
    // it is complete.
    VCFCache cache(input);
    VCFHeader header;
    cache.readHeader(header);
    // Kept for save(), whose reader checks each record against this sample count.
    inputSamples = cache.headerSamples();
    // Declares the two INFO items save() may write: CIPOS as two integers and BNDOVL with one
    // value per ALT allele.
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    GenomeIndex::Param param;
    param.format = "vcf";
    writer = std::make_unique<VCFWriter>(name, param);
    writer->open(outputPath);
    // The output index takes the contig list of the input.
    writer->index->setContigs(cache.getContigs());
    writer->writeHeader(header);
}

void SVSolver::output(const Piece&, std::unique_ptr<Result>) {}

std::unique_ptr<Algo::Engine> SVSolver::createEngine(const AlgoContext& c, int)
{
    return std::make_unique<Engine>(c, this);
}

// load() fills breakends with null adjacencies and save() rewrites only entries whose adjacency is
// non-null, so solve() has to run between them; each timer covers only its braced block.
void SVSolver::finish()
{
    {
        // The timer is looked up once and kept in a static.
        static Timer* t = Timer::get("svsolver_load");
        Timer::Stage stage(t);
        load();
    }
    solve();
    {
        static Timer* t = Timer::get("svsolver_save");
        Timer::Stage stage(t);
        save();
    }
}

// ---------------------------------------------------------------------------
// Loading.

bool SVSolver::isTandemRepeat(const std::string& seq) const
{
    // For each period p up to repeat_max_period and n / repeat_min_copies, counts how many times
    // the first p bases repeat back to back; with repeat_min_copies 3 and repeat_min_span 6,
    // "ACACAC" fails at p 1 and reaches 3 copies of "AC" at p 2, so it is a repeat.
    const int64_t n = (int64_t)seq.size();
    const int64_t third = n / repeat_min_copies;
    // A sequence shorter than repeat_min_copies, empty included, is never a repeat.
    if (third == 0) return false;
    for (int64_t p = 1; p <= repeat_max_period && p <= third; ++p) {
        const int64_t limit = std::max(repeat_min_copies * p, repeat_min_span);
        int64_t copies = 1;
        for (int64_t j = 2;; ++j) {
            const int64_t at = (j - 1) * p;
            // The last copy may be partial: for "ACA" and p 2, the copy at 2 compares only "A",
            // and it counts as a copy.
            const int64_t len = std::min(p, n - at);
            if (memcmp(seq.data() + at, seq.data(), (size_t)len) != 0) break;
            copies = j;
            // Stops at the end of the sequence or once the copies reach the larger of the copy and
            // span minimums, enough to decide.
            if (j * p >= n || j * p >= limit) break;
        }
        if (copies >= repeat_min_copies && copies * p >= repeat_min_span) return true;
    }
    return false;
}

void SVSolver::load()
{
    VCFCache cache(input);
    VCFHeader header;
    cache.readHeader(header);
    const int32_t samples = cache.headerSamples();
    RecordReader reader(input, samples);
    std::vector<Breakend> list;
    while (VCFCache::Event* ev = reader.next()) {
        const char* alt = ev->alt();
        // A record with no ALT allele yields no breakends.
        if (strcmp(alt, ".") == 0) continue;
        const std::vector<std::string> alleles = splitText(alt, strlen(alt), ',');
        list.clear();
        for (size_t i = 0; i < alleles.size(); ++i) {
            // Other alleles are skipped but i keeps counting, so alt_index follows ALT order, as
            // BNDHAP items and AD values do.
            if (!isSingleBreakend(alleles[i])) continue;
            Breakend b;
            b.chrom = ev->chrom();
            b.pos = (uint32_t)ev->pos;
            b.end = (uint32_t)ev->end;
            b.allele = alleles[i];
            b.alt_index = (int32_t)i;
            // 0 for a leading '.', 1 for a trailing one.
            b.orient = alleles[i][0] == '.' ? 0 : 1;
            // Zero-based data-line index; save() computes the same value, so the two passes meet
            // on one key.
            b.record = reader.records() - 1;
            list.push_back(std::move(b));
        }
        if (list.empty()) continue;
        // Linear search by ALT index; null for alleles that are not single breakends.
        auto byIndex = [&](int64_t k) -> Breakend* {
            for (Breakend& b : list)
                if (b.alt_index == k) return &b;
            return nullptr;
        };
        VCFFieldIterator it;
        for (it.init(ev, -1); !it.done(); it.next()) {
            const std::string key = it.keyString();
            if (key == "BNDHAP") {
                const std::vector<std::string> items = splitText(it.value ? it.value : "", (size_t)it.valueLen, ',');
                for (size_t j = 0; j < items.size(); ++j) {
                    Breakend* b = byIndex((int64_t)j);
                    if (b == nullptr) continue;
                    const std::string& item = items[j];
                    // An item reads "bases|cigar"; without '|' the whole item is the bases and the
                    // CIGAR is empty.
                    const size_t bar = item.find('|');
                    const std::string B = item.substr(0, bar);
                    const std::string cigar = bar == std::string::npos ? std::string() : item.substr(bar + 1);
                    auto malformed = [&](const std::string& why) {
                        throw InputError(format_error("Malformed BNDHAP in vcf file %s, record at %s:%s, allele %s: %s",
                                                      input.c_str(), ev->chrom(), ev->posText(), b->allele.c_str(),
                                                      why.c_str()));
                    };
                    for (char c : B)
                        if (!isIupacLetter(c)) malformed("'" + B + "' holds a character that is no base");
                    // No aligned bases: no haplotype, so nothing to match.
                    if (B.empty()) continue;
                    const std::string I = b->allele.substr(1, (size_t)b->insertion());
                    if (!cigar.empty()) {
                        const Cigar parsed = Cigar::fromString(cigar);
                        if (parsed.empty()) malformed("'" + cigar + "' is no CIGAR");
                        // The CIGAR must cover the aligned bases plus the insertion: 5 aligned
                        // bases and a 3-base insertion need a read length of 8.
                        const int64_t want = (int64_t)B.size() + b->insertion();
                        if (parsed.getReadLength() != want)
                            malformed("the CIGAR " + cigar + " covers " + std::to_string(parsed.getReadLength()) +
                                      " bases where the haplotype has " + std::to_string(want));
                    }
                    b->cigar = cigar;
                    // Keeps one direction for both orientations: with B "AAC" and I "G", orient 0
                    // gives "GAAC" and orient 1 gives the reverse complement of "AACG", "CGTT".
                    b->hap = b->orient == 0 ? I + B : iupacReverseComplement(B + I);
                    b->bases = upper(b->hap);
                }
            } else if (key == "MQ" || key == "DP") {
                // "." is a missing value; anything else must be a number.
                const std::string text = it.valueString();
                // A missing value leaves the breakends' field as it was.
                if (text == ".") continue;
                double mq = 0;
                int32_t dp = 0;
                if (key == "MQ" ? parseDoubleInRange(text.c_str(), 0, 1e9, mq) != 0
                                : parseIntInRange(text.c_str(), 0, INT32_MAX, dp) != 0)
                    throw InputError(format_error("Malformed %s in vcf file %s, record at %s:%s: '%s'", key.c_str(),
                                                  input.c_str(), ev->chrom(), ev->posText(), text.c_str()));
                // MQ and DP are record-wide, so every breakend of the record takes the value.
                for (Breakend& b : list) {
                    if (key == "MQ")
                        b.mq = mq;
                    else
                        b.dp = dp;
                }
            }
        }
        for (int32_t j = 0; j < samples; ++j)
            for (it.init(ev, j); !it.done(); it.next()) {
                if (it.keyString() != "AD") continue;
                const std::vector<std::string> values =
                    splitText(it.value ? it.value : "", (size_t)std::max(it.valueLen, 0), ',');
                // The reference count comes first.
                for (size_t k = 1; k < values.size(); ++k)
                    if (Breakend* b = byIndex((int64_t)k - 1)) {
                        int64_t v = 0;
                        if (values[k] != "." && parseLongInRange(values[k].c_str(), 0, INT64_MAX, v) != 0)
                            throw InputError(format_error("Malformed AD in vcf file %s, record at %s:%s: '%s'",
                                                          input.c_str(), ev->chrom(), ev->posText(),
                                                          values[k].c_str()));
                        // Sums over samples and saturates at INT32_MAX: AD "10,3" and "8,4" give
                        // 7; "." and 0 add nothing.
                        if (v > 0) b->ad = (int32_t)std::min<int64_t>((int64_t)b->ad + v, INT32_MAX);
                    }
            }
        // A breakend is kept only when its haplotype is not a tandem repeat, holds at least
        // min_match bases and has at least min_support reads; it starts with no adjacency.
        for (Breakend& b : list)
            if (!isTandemRepeat(b.hap) && (int64_t)b.hap.size() >= min_match && (int64_t)b.ad >= min_support)
                breakends.emplace(std::move(b), nullptr);
    }
}

// ---------------------------------------------------------------------------
// The solved VCF.

std::string SVSolver::breakendAllele(const Adjacency& adj, const Breakend& self) const
{
    const bool first = &self == adj.b1;
    const Breakend& mate = first ? *adj.b2 : *adj.b1;
    const int32_t mateOffset = first ? adj.ref_offset2 : adj.ref_offset1;
    const int32_t I = self.insertion();
    const std::string& hap = self.hap;
    // g is the junction's overlap, the bases of this side that lie past the junction when
    // junction_offset is negative.
    const int32_t g = -adj.junction_offset;
    std::string s;
    // No overlap: only the first aligned base, just after the insertion, is written.
    if (adj.junction_offset >= 0) {
        s = hap.substr((size_t)I, 1);
    } else if (adj.junction_offset >= -I) {
        s = hap.substr((size_t)(I - g), (size_t)g + 1);
    } else {
        // The unaligned bases missing from self's insertion come from the
        // end of the mate's.
        const int32_t Im = mate.insertion();
        // With I 2, offset -5 and a mate insertion of 4, r is min(3, 4) = 3 bases from the mate's
        // insertion end, followed by hap[0..2].
        const int32_t r = std::min(g - I, Im);
        s = iupacReverseComplement(mate.hap.substr((size_t)(Im - r), (size_t)r)) + hap.substr(0, (size_t)I + 1);
    }
    const char bracket = mate.orient == 0 ? '[' : ']';
    // Mate position made one-based with its offset, never below 1.
    const int64_t matePos = std::max<int64_t>((int64_t)mate.pos + mateOffset + 1, 1);
    const std::string mateText = bracket + mate.chrom + ":" + std::to_string(matePos) + bracket;
    // An orient-1 breakend's bases are turned back to reference direction and put before the
    // bracketed mate; an orient-0 breakend's follow it.
    return self.orient == 1 ? iupacReverseComplement(s) + mateText : mateText + s;
}

void SVSolver::save()
{
    VCFWriter& writer = *this->writer;
    const int32_t samples = inputSamples;
    RecordReader reader(input, samples);
    std::string contig, text;
    bool started = false;
    std::vector<std::string> alleles;
    std::vector<const Adjacency*> chosen;
    Breakend probe;
    while (VCFCache::Event* ev = reader.next()) {
        // Each contig change ends the open contig and starts the next in the writer.
        if (!started || contig != ev->chrom()) {
            if (started) writer.endContig(false);
            contig = ev->chrom();
            writer.startContig(contig.c_str());
            started = true;
        }
        const uint64_t record = reader.records() - 1;
        const char* alt = ev->alt();
        alleles.clear();
        chosen.clear();
        int32_t rewritten = 0, lo = 0, hi = 0;
        // An empty breakends map leaves every record unchanged.
        if (strcmp(alt, ".") != 0 && !breakends.empty()) {
            alleles = splitText(alt, strlen(alt), ',');
            // One slot per ALT allele, null where the allele is not rewritten, so BNDOVL can list
            // a value for every allele.
            chosen.assign(alleles.size(), nullptr);
            for (size_t i = 0; i < alleles.size(); ++i) {
                if (!isSingleBreakend(alleles[i])) continue;
                probe.chrom = ev->chrom();
                probe.pos = (uint32_t)ev->pos;
                probe.end = (uint32_t)ev->end;
                probe.alt_index = (int32_t)i;
                probe.record = record;
                auto f = breakends.find(probe);
                // Breakends left without an adjacency keep their original allele.
                if (f == breakends.end() || f->second == nullptr) continue;
                const Adjacency& adj = *f->second;
                alleles[i] = breakendAllele(adj, f->first);
                chosen[i] = &adj;
                ++rewritten;
                // Only positive junction offsets widen CIPOS; lo and hi start at 0, so own offsets
                // -2 and 4 give CIPOS=-2,4.
                if (adj.junction_offset > 0) {
                    const int32_t own = &f->first == adj.b1 ? adj.ref_offset1 : adj.ref_offset2;
                    lo = std::min(lo, own);
                    hi = std::max(hi, own);
                }
            }
        }
        text.clear();
        text += ev->chrom();
        text += '\t';
        // Positions are held zero-based and written one-based.
        text += std::to_string((uint64_t)ev->pos + 1);
        for (const char* col : {ev->id(), ev->ref()}) {
            text += '\t';
            text += col;
        }
        text += '\t';
        if (rewritten > 0) {
            for (size_t i = 0; i < alleles.size(); ++i) {
                if (i > 0) text += ',';
                text += alleles[i];
            }
        } else {
            // With nothing rewritten, ALT and INFO are copied as read.
            text += alt;
        }
        text += '\t';
        text += ev->qual();
        text += '\t';
        text += ev->filter();
        text += '\t';
        if (rewritten > 0) {
            // The items this record gains replace any of the same name.
            const bool cipos = lo != 0 || hi != 0;
            std::string info;
            for (const std::string& item : splitText(ev->info(), strlen(ev->info()), ';')) {
                const std::string key = item.substr(0, item.find('='));
                // Drops empty items, ".", any earlier BNDOVL and, when a new CIPOS is written, the
                // earlier CIPOS.
                if (item.empty() || item == "." || key == "BNDOVL" || (cipos && key == "CIPOS")) continue;
                if (!info.empty()) info += ';';
                info += item;
            }
            if (cipos) {
                if (!info.empty()) info += ';';
                info += "CIPOS=" + std::to_string(lo) + "," + std::to_string(hi);
            }
            if (!info.empty()) info += ';';
            info += "BNDOVL";
            // One value per ALT allele, 0 where unchanged: three alleles with the second rewritten
            // at overlap 7 give BNDOVL=0,7,0.
            for (size_t i = 0; i < chosen.size(); ++i) {
                info += i == 0 ? '=' : ',';
                info += std::to_string(chosen[i] != nullptr ? chosen[i]->overlap : 0);
            }
            text += info;
        } else {
            text += ev->info();
        }
        // FORMAT and the sample columns are appended only when the record has them, as ncols
        // tells.
        if (ev->ncols >= 7) {
            text += '\t';
            text += ev->format();
            if (ev->ncols >= 8) {
                text += '\t';
                text += ev->samples();
            }
        }
        text += '\n';
        // A short write or a stream error stops the run.
        if (writer.out->write(text.data(), text.size()) != (ssize_t)text.size() || writer.out->error() != 0)
            throw RuntimeError(
                named_error(name, "Failed to write to file %s, %s", outputPath.c_str(), writer.out->strerror()));
        // Every record written gets an index entry over its position and end.
        writer.addIndexEntry((uint32_t)ev->pos, (uint32_t)ev->end);
    }
    writer.close();
    // The writer is dropped once closed, so it is not used after the file is complete.
    this->writer.reset();
}

// Registers SVSolver under its name so the frame can build it.
static TemplateAlgoBuilder<SVSolver> svSolverBuilder("SVSolver", "SVSolver");
