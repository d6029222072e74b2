/*
 * Trims amplicon primers from reads. TrimPrimer loads an amplicon table, checks its contigs
 * against the reference and fetches each amplicon's reference bases. It then matches a read's
 * template span against the amplicons through a per-contig index keyed by PCR start and end
 * positions. When no amplicon matches by position, an optional fallback aligns a read's soft clip
 * to an amplicon's primer bases with a process-wide aligner function. Reads are seen through
 * ReadLite, whose views wrap either a Read or a raw BAM record. Clones share the root's table,
 * index and contigs and keep their own counters, which are merged into the root when a clone is
 * destroyed, so report counts only clones already destroyed.
 */
#include "readdata/trim_primer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "base/env.h"
#include "base/output_file.h"
#include "base/parse.h"
#include "base/startup_check.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/io/io_handle.h"
#include "readdata/read.h"
#include "readdata/read_filter.h"

namespace {

// Process-wide. While it is null, checkPrimer always fails, so only matching by position applies.
PrimerAlignFn gPrimerAligner = nullptr;

// Serialises every merge of a clone's counts into its source.
std::mutex& statsMutex()
{
    // A function-local static, so the mutex exists on first use whatever the order of static
    // initialisation.
    static std::mutex m;
    return m;
}

int dbgAmpliconSw()
{
    // Read from the environment once and cached; a nonzero value turns on the alignment trace in
    // checkPrimer.
    static const int v = int(envWhole("DBG_AMPLICON_SW", "dbg_amplicon_sw", INT32_MIN, INT32_MAX, 0));
    return v;
}

// Reads the setting during the startup checks, so it is parsed before any read is processed.
const StartupCheck dbgAmpliconSwCheck("readdata: DBG_AMPLICON_SW", [] { dbgAmpliconSw(); });

// Takes int64 arguments, so unsigned positions are widened before subtracting and the difference
// cannot wrap.
int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Whether the metrics path can be written, tested without touching an
// existing file: an existing one is opened for writing (no truncation), a
// missing one is created exclusively and removed again.
bool canWrite(const std::string& path, int& err)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != ENOENT) {
        err = errno;
        return false;
    }
    // O_EXCL ensures the probe file did not exist before, so the unlink removes only the file just
    // created.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
        return false;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

// Splits a table line (trimmed) into fields: one tab or a run of spaces
// between fields; an empty field after a tab ends the list.
void splitFields(char* s, std::vector<char*>& fields)
{
    fields.clear();
    // "chr1  100\t200" gives "chr1", "100" and "200". In "a\t\tb" the list ends after "a". Fields
    // point into s, which is changed in place.
    while (*s != '\0') {
        fields.push_back(s);
        while (*s != '\0' && *s != '\t' && *s != ' ') ++s;
        if (*s == '\0') break;
        if (*s == '\t') {
            *s++ = '\0';
            if (*s == '\t' || *s == ' ' || *s == '\0') break;
        } else {
            *s++ = '\0';
            while (*s == ' ') ++s;
        }
    }
}

} // namespace

// checkPrimer reads the aligner afresh on each call.
void setPrimerAligner(PrimerAlignFn fn) { gPrimerAligner = fn; }
PrimerAlignFn primerAligner() { return gPrimerAligner; }

// ---------------------------------------------------------------------------
// Read views

void ReadLite::templateSpan(uint32_t span[2]) const
{
    // An unpaired read spans its own alignment. A reverse read of a pair spans from its mate's
    // position to its own end. A forward read spans its position plus the insert size: position
    // 100 with insert size 150 gives [100, 250).
    const uint16_t f = flag();
    if ((f & BAM_FPAIRED) == 0) {
        span[0] = uint32_t(pos());
        span[1] = uint32_t(end());
    } else if ((f & BAM_FREVERSE) != 0) {
        span[0] = uint32_t(matePos());
        span[1] = uint32_t(end());
    } else {
        span[0] = uint32_t(pos());
        span[1] = uint32_t(pos() + insertSize());
    }
}

const char* ReadLiteOnRead::name() const { return read->name; }
const char* ReadLiteOnRead::contigName() const { return read->getContigName(); }
const char* ReadLiteOnRead::mateContigName() const { return read->getMateContigName(); }
int ReadLiteOnRead::length() const { return read->len; }
uint16_t ReadLiteOnRead::flag() const { return read->flag; }
const char* ReadLiteOnRead::bases() const { return read->bases(); }
int32_t ReadLiteOnRead::pos() const { return read->pos; }
int32_t ReadLiteOnRead::end() const { return int32_t(read->end); }
int32_t ReadLiteOnRead::matePos() const { return read->mpos; }
int32_t ReadLiteOnRead::insertSize() const { return read->isize; }
void ReadLiteOnRead::softClips(int& front, int& back) const { read->getSoftClips(front, back); }

ReadLiteOnBAM::ReadLiteOnBAM(const std::vector<Contig>* c, const bam1_t* rec) : contigs(c), b(rec)
{
    // The record's cached end is used when present; a record without cigar operations is given pos
    // + 1.
    if (b->cachedEnd != 0)
        end_ = b->cachedEnd;
    else if (b->core.n_cigar > 0)
        end_ = bam1_calc_end(b, bam1_cigar(b));
    else
        end_ = b->core.pos + 1;
}

const char* ReadLiteOnBAM::name() const { return bam1_qname(b); }

const char* ReadLiteOnBAM::contigName() const
{
    const int32_t t = b->core.tid;
    return (contigs != nullptr && t >= 0 && size_t(t) < contigs->size()) ? (*contigs)[t].name : nullptr;
}

const char* ReadLiteOnBAM::mateContigName() const
{
    const int32_t t = b->core.mtid;
    return (contigs != nullptr && t >= 0 && size_t(t) < contigs->size()) ? (*contigs)[t].name : nullptr;
}

int ReadLiteOnBAM::length() const { return b->core.l_qseq; }
uint16_t ReadLiteOnBAM::flag() const { return b->core.flag; }

const char* ReadLiteOnBAM::bases() const
{
    // The bases are decoded on first call and kept in bases_, so later calls return the same text
    // without decoding again.
    if (bases_.empty() && b->core.l_qseq > 0) {
        bases_.resize(size_t(b->core.l_qseq));
        bam1_get_seq(b, bases_.data(), false);
    }
    return bases_.c_str();
}

int32_t ReadLiteOnBAM::pos() const { return b->core.pos; }
int32_t ReadLiteOnBAM::matePos() const { return b->core.mpos; }
int32_t ReadLiteOnBAM::insertSize() const { return b->core.isize; }

// Adds the soft clips in the leading run of clip operators, skipping hard clips, then in the
// trailing run, without going back into the leading run. 2H5S90M3S gives front 5 and back 3.
void ReadLiteOnBAM::softClips(int& front, int& back) const
{
    front = back = 0;
    const uint32_t* cig = bam1_cigar(b);
    const int n = b->core.n_cigar;
    int i = 0;
    for (; i < n; ++i) {
        const uint32_t w = bam1_cigar_word(cig, i);
        const int op = bam1_cigar_op(w);
        if (op == BAM_CSOFT_CLIP)
            front += int(bam1_cigar_len(w));
        else if (op != BAM_CHARD_CLIP)
            break;
    }
    if (i == n) return; // all clips: counted once, at the front
    for (int j = n - 1; j > i; --j) {
        const uint32_t w = bam1_cigar_word(cig, j);
        const int op = bam1_cigar_op(w);
        if (op == BAM_CSOFT_CLIP)
            back += int(bam1_cigar_len(w));
        else if (op != BAM_CHARD_CLIP)
            break;
    }
}

// ---------------------------------------------------------------------------
// Statistics

void writeAmpliconStats(const AmpliconStats& s, const std::vector<Amplicon>& rows, std::FILE* out, bool details)
{
    // The summary adds up the per-amplicon counters, and the cross total adds up every amplicon
    // pair.
    int64_t total = 0, start = 0, end = 0, both = 0, cross = 0;
    for (const auto& c : s.counters) {
        total += c[AmpliconStats::TOTAL];
        start += c[AmpliconStats::START];
        end += c[AmpliconStats::END];
        both += c[AmpliconStats::BOTH];
    }
    for (const auto& kv : s.cross) cross += kv.second;
    std::fprintf(out, "Amplicon stat:\n");
    std::fprintf(out, "%s : %ld\n", "total_matched", long(total));
    std::fprintf(out, "%s : %ld\n", "match_start", long(start));
    std::fprintf(out, "%s : %ld\n", "match_end", long(end));
    std::fprintf(out, "%s : %ld\n", "match_both_ends", long(both));
    std::fprintf(out, "%s : %ld\n", "unmatched", long(s.unmatched));
    std::fprintf(out, "%s : %ld\n", "skipped", long(s.skipped));
    std::fprintf(out, "%s : %ld\n", "cross_matched", long(cross));
    if (!details) return;
    const std::string rule(67, '-');
    std::fprintf(out, "%s\n", rule.c_str());
    std::fprintf(out,
                 "id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n");
    for (size_t i = 0; i < s.counters.size() && i < rows.size(); ++i) {
        const auto& c = s.counters[i];
        const Amplicon& a = rows[i];
        // Starts are printed plus one and ends as stored, so a half-open [pcr_start, pcr_end)
        // shows as a closed range counted from 1: a row stored as 99 to 150 prints 100 150.
        std::fprintf(out, "%d %ld %ld %ld %ld %s %u %u %u %u\n", a.id, long(c[0]), long(c[1]), long(c[2]), long(c[3]),
                     a.chr.c_str(), a.pcr_start + 1, a.pcr_end, a.insert_start + 1, a.insert_end);
    }
    std::fprintf(out, "%s\n", rule.c_str());
    std::fprintf(out, "cross matched:\n");
    std::fprintf(out, "amp1 amp2 matches\n");
    for (const auto& kv : s.cross) std::fprintf(out, "%d %d %ld\n", kv.first.first, kv.first.second, long(kv.second));
}

// ---------------------------------------------------------------------------
// The engine

TrimPrimer::TrimPrimer(const char* n) : name(n != nullptr ? n : ""), root(this) {}

TrimPrimer::~TrimPrimer()
{
    // Only a clone has a source. Its counts are added to the source under statsMutex, growing the
    // source's rows when needed, so clones torn down at the same time do not lose counts. The
    // source must still exist at that point.
    if (stats.source != nullptr) {
        std::lock_guard<std::mutex> lock(statsMutex());
        AmpliconStats& dst = *stats.source;
        dst.unmatched += stats.unmatched;
        dst.skipped += stats.skipped;
        if (dst.counters.size() < stats.counters.size()) dst.counters.resize(stats.counters.size(), {0, 0, 0, 0});
        for (size_t i = 0; i < stats.counters.size(); ++i)
            for (int k = 0; k < 4; ++k) dst.counters[i][k] += stats.counters[i][k];
        for (const auto& kv : stats.cross) dst.cross[kv.first] += kv.second;
    }
    if (scratch != nullptr) bam1_destroy(scratch);
    // Only the root owns the contig list; clones hold the root's pointer.
    if (!isClone) delete contigs;
}

// A clone never loads the table, so rows always come from the root.
const std::vector<Amplicon>& TrimPrimer::rows() const { return root->amplicons; }

// The copied index points into the root's amplicons vector, and contigs is shared, so the root
// must outlive its clones.
TrimPrimer* TrimPrimer::clone()
{
    auto* c = new TrimPrimer(name.c_str());
    c->isClone = true;
    c->root = root;
    c->contigs = contigs;
    c->amplicon_table = amplicon_table;
    c->amplicon_tag = amplicon_tag;
    c->trim_base_qual = trim_base_qual;
    c->align_tol = align_tol;
    c->match_mode = match_mode;
    c->trim_mode = trim_mode;
    c->discard_unmatched = discard_unmatched;
    c->advanced_match = advanced_match;
    c->clip = clip;
    c->index = index;
    c->calc_stat = calc_stat;
    c->metrics = metrics;
    c->scores = scores;
    // The clone gets zeroed counters of the same size, and its source link is used to merge them
    // into this instance at destruction.
    c->stats.counters.assign(stats.counters.size(), {0, 0, 0, 0});
    c->stats.source = &stats;
    return c;
}

bool TrimPrimer::configure(const char* options)
{
    // Null options return true straight away, before the check that amplicon_table is set.
    if (options == nullptr) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueMap(options, ",", "=", kv);
    bool ok = true;
    const char* nm = name.c_str();
    // Reports a bad value and clears ok but keeps looping, so every bad option is reported in one
    // pass.
    auto number = [&](const std::string& key, const std::string& value, int32_t lo, int32_t hi, int32_t& out) {
        const int rc = parseIntInRange(value.c_str(), lo, hi, out);
        if (rc == 22) {
            std::fprintf(stderr, "%s: Invalid %s value %s\n", nm, key.c_str(), value.c_str());
            ok = false;
        } else if (rc != 0) {
            std::fprintf(stderr, "%s: %s val %s is %s\n", nm, key.c_str(), value.c_str(),
                         outOfRangeText(uint32_t(lo), uint32_t(hi)).c_str());
            ok = false;
        }
    };
    for (const auto& [key, value] : kv) {
        if (key == "amplicon_table") {
            amplicon_table = value;
        } else if (key == "metrics") {
            metrics = value;
            int err = 0;
            // An unwritable metrics path fails during configuration rather than when report writes
            // it.
            if (!metrics.empty() && !canWrite(metrics, err)) {
                std::fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), std::strerror(err));
                ok = false;
            }
        } else if (key == "trim_base_qual") {
            const uint32_t lo = 0, hi = 255;
            const int rc = parseUIntInRange(value.c_str(), lo, hi, trim_base_qual);
            if (rc == 22) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", nm, key.c_str(), value.c_str());
                ok = false;
            } else if (rc != 0) {
                std::fprintf(stderr, "%s: %s val %s is %s\n", nm, key.c_str(), value.c_str(),
                             outOfRangeText(lo, hi).c_str());
                ok = false;
            }
        } else if (key == "align_tol") {
            number(key, value, 0, 100, align_tol);
        } else if (key == "match_mode") {
            number(key, value, 0, 1, match_mode);
        } else if (key == "trim_mode") {
            number(key, value, 0, 1, trim_mode);
        } else if (key == "clip") {
            if (value == "low_bq") {
                clip = 0;
            } else if (value == "soft") {
                clip = 1;
            } else if (value == "hard") {
                clip = 2;
            } else {
                std::fprintf(stderr, "%s: Unknown clip value %s\n", nm, value.c_str());
                ok = false;
            }
        } else if (key == "discard_unmatched") {
            number(key, value, 0, 1, discard_unmatched);
        } else if (key == "advanced_match") {
            number(key, value, 0, 9, advanced_match);
        } else if (key == "calc_stat") {
            number(key, value, 0, 1, calc_stat);
        } else if (key == "amplicon_tag") {
            amplicon_tag = value;
            if (amplicon_tag.size() != 2) {
                std::fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", amplicon_tag.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", nm, key.c_str());
            ok = false;
        }
    }
    // A metrics path turns statistics on whatever calc_stat was given.
    if (!metrics.empty()) calc_stat = 1;
    if (amplicon_table.empty()) {
        std::fprintf(stderr, "%s: requires amplicon_table\n", nm);
        ok = false;
    }
    return ok;
}

bool TrimPrimer::loadAmpliconTable(const char* path)
{
    errno = 0;
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path, "r"));
    if (!in) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", path, std::strerror(errno != 0 ? errno : ENOENT));
        return false;
    }
    amplicons.clear();
    index.clear();
    char buf[1024];
    int line = 0;
    int errors = 0;
    std::vector<char*> fields;
    std::set<std::tuple<std::string, uint32_t, uint32_t>> seen; // rows appended
    ssize_t n = 0;
    // Reading stops after ten failed rows. Each read takes at most 1023 bytes, so a longer line is
    // handled in pieces.
    while (errors < 10 && (n = in->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        buf[n] = '\0';
        ++line;
        // Header lines are tested before trimming, so an indented '#' line is parsed as a row.
        if (buf[0] == '#' || std::strncmp(buf, "browser", 7) == 0 || std::strncmp(buf, "track", 5) == 0) continue;
        char* s = buf;
        while (*s != '\0' && std::isspace(uint8_t(*s))) ++s;
        char* e = s + std::strlen(s);
        while (e > s && std::isspace(uint8_t(e[-1]))) --e;
        *e = '\0';
        if (*s == '\0') continue;
        splitFields(s, fields);
        // Field 0 is the contig, fields 1 and 2 the PCR start and end, fields 3 to 5 name, score
        // and strand, and fields 6 and 7 the insert start and end.
        if (fields.size() != 8) {
            std::fprintf(stderr, "Failed to parse line %d\n", line);
            ++errors;
            continue;
        }
        Amplicon a;
        bool bad = false;
        // The checks enforce pcr_start <= insert_start <= insert_end <= pcr_end, which checkPrimer
        // relies on to take the primer bases out of ref.
        if (parseUInt(fields[1], a.pcr_start) != 0) {
            std::fprintf(stderr, "Invalid PCR start value %s at line %d\n", fields[1], line);
            bad = true;
        } else if (parseUInt(fields[2], a.pcr_end) != 0) {
            std::fprintf(stderr, "Invalid PCR end value %s at line %d\n", fields[2], line);
            bad = true;
        } else if (a.pcr_start > a.pcr_end) {
            std::fprintf(stderr, "PCR start > PCR end at line %d\n", line);
            bad = true;
        } else if (parseUInt(fields[6], a.insert_start) != 0) {
            std::fprintf(stderr, "Invalid insert start value %s at line %d\n", fields[6], line);
            bad = true;
        } else if (parseUInt(fields[7], a.insert_end) != 0) {
            std::fprintf(stderr, "Invalid insert end value %s at line %d\n", fields[7], line);
            bad = true;
        } else if (a.insert_end < a.insert_start) {
            std::fprintf(stderr, "insert end < insert start at line %d\n", line);
            bad = true;
        } else if (a.insert_start < a.pcr_start) {
            std::fprintf(stderr, "insert start < PCR start at line %d\n", line);
            bad = true;
        } else if (a.pcr_end < a.insert_end) {
            std::fprintf(stderr, "PCR end < insert end at line %d\n", line);
            bad = true;
        }
        if (bad) {
            ++errors;
            continue;
        }
        // After any error, later rows are still checked so their faults are reported, but they are
        // not added.
        if (errors > 0) continue;
        a.chr = fields[0];
        a.name = fields[3];
        a.score = fields[4];
        a.strand = fields[5];
        // A duplicate of contig and PCR interval sets errors, which makes the load fail, and later
        // lines are still checked.
        if (!seen.emplace(a.chr, a.pcr_start, a.pcr_end).second) {
            std::fprintf(stderr, "Duplictated amplicon at line %d\n", line);
            errors = 1;
        }
        // id is the row's place in amplicons, which recordMatch uses to pick the counters.
        a.id = int32_t(amplicons.size());
        amplicons.push_back(std::move(a));
    }
    // A read error is reported only when the loop did not stop because of ten errors.
    if (n < 0 && errors < 10) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, in->strerror());
        return false;
    }
    if (errors > 0) return false;
    // The index is built only after the vector is complete, so its pointers are not moved by later
    // push_back calls. Each amplicon is keyed by both its PCR start and its PCR end.
    for (const Amplicon& a : amplicons) {
        AmpliconIndex& idx = index[a.chr];
        idx.emplace(a.pcr_start, &a);
        idx.emplace(a.pcr_end, &a);
    }
    return true;
}

bool TrimPrimer::metricsApartFrom(const std::vector<std::string>& inputs) const
{
    struct stat out;
    // A metrics file that is absent or cannot be examined cannot be any input. Files are compared
    // by device and inode, so another path to the same file also matches.
    if (metrics.empty() || ::stat(metrics.c_str(), &out) != 0) return true;
    std::vector<std::string> all = inputs;
    all.push_back(amplicon_table);
    for (const std::string& in : all) {
        struct stat st;
        if (!in.empty() && ::stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
            std::fprintf(stderr, "%s: metrics file %s is also an input\n", name.c_str(), metrics.c_str());
            return false;
        }
    }
    return true;
}

bool TrimPrimer::init(FAHandle* reference)
{
    const char* nm = name.c_str();
    if (reference == nullptr) {
        std::fprintf(stderr, "%s: requires reference\n", nm);
        return false;
    }
    if (!metricsApartFrom({reference->getPath()})) return false;
    if (!loadAmpliconTable(amplicon_table.c_str())) {
        std::fprintf(stderr, "%s: failed to load amplicon_table %s\n", nm, amplicon_table.c_str());
        return false;
    }
    // A second init reuses the list and clears it first.
    if (contigs == nullptr) contigs = new std::vector<Contig>();
    contigs->clear();
    std::map<std::string, int> positions;
    reference->getContigs(*contigs, positions);
    for (const Amplicon& a : amplicons)
        if (positions.find(a.chr) == positions.end()) {
            std::fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference\n", nm, a.chr.c_str());
            return false;
        }
    // One counter row per amplicon id.
    if (calc_stat != 0) {
        stats.counters.assign(amplicons.size(), {0, 0, 0, 0});
        stats.cross.clear();
    }
    // ref holds the upper-cased reference bases of [pcr_start, pcr_end): a row from 100 to 120
    // fetches 20 bases.
    for (Amplicon& a : amplicons) {
        const uint32_t len = a.pcr_end - a.pcr_start;
        a.ref.assign(len, 'N');
        const int got = len == 0 ? 0 : reference->fetch(a.chr.c_str(), a.pcr_start, a.pcr_end, a.ref.data());
        // A row past the contig's end or an unreadable reference would leave
        // the primer bases wrong: the run cannot trim such a table.
        if (got < 0 || uint32_t(got) != len) {
            std::fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", nm, a.chr.c_str(), a.pcr_start + 1,
                         a.pcr_end);
            return false;
        }
        for (char& c : a.ref) c = char(std::toupper(uint8_t(c)));
    }
    return true;
}

const AmpliconIndex* TrimPrimer::contigIndex()
{
    // The index of the last contig is cached. The same contig name reuses it with a strcmp instead
    // of a map lookup; a null or unknown contig clears the cache and gives null.
    if (currentContig == nullptr) {
        cachedContig = nullptr;
        cachedIndex = nullptr;
        return nullptr;
    }
    if (cachedContig != nullptr && std::strcmp(cachedContig, currentContig) == 0) return cachedIndex;
    auto it = index.find(currentContig);
    if (it == index.end()) {
        cachedContig = nullptr;
        cachedIndex = nullptr;
        return nullptr;
    }
    cachedContig = currentContig;
    cachedIndex = &it->second;
    return cachedIndex;
}

// The candidates of a span are the index entries in [a - tol, b + tol].  A
// candidate at exactly the tolerance is eligible, so the walk is bounded by
// the window itself (strict comparisons at both of its edges).
const Amplicon* TrimPrimer::matchEnd(const uint32_t span[2], int ends)
{
    const AmpliconIndex* idx = contigIndex();
    if (idx == nullptr) return nullptr;
    const int64_t tol = align_tol;
    const int64_t a = span[0], b = span[1];
    // lo is clamped at 0 because positions are unsigned. Span [95, 210] with tolerance 5 gives the
    // window [90, 215].
    const int64_t lo = a < tol ? 0 : a - tol;
    const int64_t hi = b + tol;
    const Amplicon* best = nullptr;
    int64_t bestDist = 0;
    for (auto it = idx->lower_bound(uint32_t(lo)); it != idx->end() && int64_t(it->first) <= hi; ++it) {
        const Amplicon* amp = it->second;
        if (int64_t(amp->pcr_start) > hi) break;
        if (int64_t(amp->pcr_end) < lo) continue;
        const int64_t ds = absDiff(amp->pcr_start, a);
        const int64_t de = absDiff(amp->pcr_end, b);
        int64_t dist;
        // ends 1 uses only the start distance and ends 2 only the end distance; any other value
        // needs both within tolerance and adds them. With tolerance 5, amplicon 100–200 and span
        // [102, 197], ds is 2, de is 3 and dist is 5. On equal distances the first found is kept.
        if (ends == 1) {
            if (ds > tol) continue;
            dist = ds;
        } else if (ends == 2) {
            if (de > tol) continue;
            dist = de;
        } else {
            if (ds > tol || de > tol) continue;
            dist = ds + de;
        }
        if (best == nullptr || dist < bestDist) {
            best = amp;
            bestDist = dist;
        }
    }
    return best;
}

const Amplicon* TrimPrimer::matchTemplate(const ReadLite& read, const uint32_t span[2], int ends, int fallback)
{
    const Amplicon* found = matchEnd(span, ends);
    // With fallback 0 only matching by position is tried.
    if (found != nullptr || fallback == 0) return found;
    const AmpliconIndex* idx = contigIndex();
    if (idx == nullptr) return nullptr;
    const int64_t tol = align_tol;
    const int64_t a = span[0], b = span[1];
    const int64_t lo = a < tol ? 0 : a - tol;
    const int64_t hi = b + tol;
    const Amplicon* best = nullptr;
    int64_t bestScore = 0;
    AmpliconMatch bestMatch;
    for (auto it = idx->lower_bound(uint32_t(lo)); it != idx->end() && int64_t(it->first) <= hi; ++it) {
        const Amplicon* amp = it->second;
        if (int64_t(amp->pcr_start) > hi) break;
        if (int64_t(amp->pcr_end) < lo) continue;
        const bool startIn = absDiff(amp->pcr_start, a) <= tol;
        const bool endIn = absDiff(amp->pcr_end, b) <= tol;
        // The fallback looks only at amplicons with exactly one end within tolerance, and
        // checkPrimer must explain the other end by a clipped primer.
        if (startIn == endIn) continue;
        if (!checkPrimer(read, *amp, &scratchMatch)) continue;
        // The lowest sum of start and end distances wins, and the member match is set only when a
        // candidate is found.
        const int64_t score = int64_t(scratchMatch.start_dist) + scratchMatch.end_dist;
        if (best == nullptr || score < bestScore) {
            best = amp;
            bestScore = score;
            bestMatch = scratchMatch;
        }
    }
    if (best != nullptr) match = bestMatch;
    return best;
}

bool TrimPrimer::checkPrimer(const ReadLite& read, const Amplicon& amp, AmpliconMatch* out)
{
    uint32_t span[2];
    // The read's own template span is measured here, not the span given to matchTemplate.
    read.templateSpan(span);
    int L = 0, T = 0;
    read.softClips(L, T);
    const int64_t d1 = absDiff(span[0], amp.pcr_start);
    const int64_t d2 = absDiff(span[1], amp.pcr_end);
    const int64_t tol = align_tol;
    bool startSide;
    // With the start out of tolerance, exactly one of two things must hold: a leading soft clip,
    // or an end out of tolerance with a trailing soft clip. With the start within tolerance, the
    // end must be out of tolerance with a trailing clip. A read with both ends within tolerance is
    // rejected.
    if (d1 > tol) {
        const bool wantStart = L > 0;
        const bool wantEnd = d2 > tol && T > 0;
        if (wantStart == wantEnd) return false;
        startSide = wantStart;
    } else {
        if (!(d2 > tol && T > 0)) return false;
        startSide = false;
    }
    const int len = read.length();
    if (L > len || T > len) return false;
    const char* bases = read.bases();
    const char* clipSeq;
    int clipLen;
    const char* primer;
    int primerLen;
    if (startSide) {
        clipSeq = bases;
        clipLen = L;
        primer = amp.ref.data();
        primerLen = int(amp.insert_start - amp.pcr_start);
    } else {
        // The start side aligns the leading clip to the bases of [pcr_start, insert_start), and
        // the end side aligns the trailing clip to the bases of [insert_end, pcr_end).
        clipSeq = bases + (len - T);
        clipLen = T;
        primer = amp.ref.data() + (amp.insert_end - amp.pcr_start);
        primerLen = int(amp.pcr_end - amp.insert_end);
    }
    // Clip and primer must each be longer than three bases, and ref must hold the whole PCR
    // interval so that both slices are in range.
    if (clipLen <= 3 || primerLen <= 3) return false;
    if (amp.ref.size() != size_t(amp.pcr_end - amp.pcr_start)) return false;
    PrimerAlignFn align = primerAligner();
    if (align == nullptr) return false;
    std::vector<uint32_t> cigar;
    int A = 0;
    if (!align(clipSeq, clipLen, primer, primerLen, scores, cigar, A)) return false;
    int64_t C = 0;
    // C adds up the operators that consume reference (M, D, N, =, X): 12M1D3M gives 16. It must
    // exceed 3 for a match.
    for (uint32_t w : cigar) {
        const int op = int(w & 0xf);
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            C += w >> 4;
    }
    if (cigar.empty() || C <= 3) return false;
    if (out == nullptr) return true;
    if (dbgAmpliconSw() != 0) {
        std::string cig;
        for (uint32_t w : cigar) cig += std::to_string(w >> 4) + kCigarOps[w & 0xf];
        std::fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", startSide ? 'L' : 'R',
                     int(startSide ? d1 : d2), read.name(), cig.c_str(), A, int(C));
        int leadS = (!cigar.empty() && (cigar[0] & 0xf) == BAM_CSOFT_CLIP) ? int(cigar[0] >> 4) : 0;
        int leadI = (!cigar.empty() && (cigar[0] & 0xf) == BAM_CINS) ? int(cigar[0] >> 4) : 0;
        std::fprintf(stderr, "%*s%.*s\n", A == 0 ? leadS : 0, "", clipLen, clipSeq);
        const int indent = A - leadI;
        std::fprintf(stderr, "%*s%.*s\n", indent > 0 ? indent : 0, "", primerLen, primer);
    }
    if (startSide) {
        // The new insert start is the read's position, less its leading clip, plus A and C.
        // Position 120, clip 18, A 2 and C 16 give 120. It is clamped at 0, and insert_end is
        // never set below it.
        int64_t ns = int64_t(read.pos()) - L + A + C;
        if (ns < 0) ns = 0;
        out->amplicon = &amp;
        out->insert_start = uint32_t(ns);
        out->insert_end = std::max<uint32_t>(amp.insert_end, uint32_t(ns));
        out->start_dist = 0;
        out->end_dist = int32_t(d2);
    } else {
        // The new insert end is the read's end plus A, clamped at 0 and never below the amplicon's
        // insert start.
        int64_t ne = int64_t(read.end()) + A;
        if (ne < 0) ne = 0;
        out->amplicon = &amp;
        out->insert_start = amp.insert_start;
        out->insert_end = std::max<uint32_t>(uint32_t(ne), amp.insert_start);
        out->start_dist = int32_t(d1);
        out->end_dist = 0;
    }
    return true;
}

void TrimPrimer::recordMatch(const Amplicon* first, const Amplicon* second, int side)
{
    // A null amplicon or an id outside the counters is ignored.
    auto row = [this](const Amplicon* a) -> std::array<int64_t, 4>* {
        if (a == nullptr || a->id < 0 || size_t(a->id) >= stats.counters.size()) return nullptr;
        return &stats.counters[size_t(a->id)];
    };
    if (first != nullptr) {
        if (auto* r = row(first)) {
            (*r)[AmpliconStats::TOTAL]++;
            // side is used directly as the counter index. When only the second amplicon is given,
            // side 1 counts END and any other value counts START.
            if (side >= 1 && side <= 3) (*r)[side]++;
        }
    } else if (second != nullptr) {
        if (auto* r = row(second)) {
            (*r)[AmpliconStats::TOTAL]++;
            (*r)[side == 1 ? AmpliconStats::END : AmpliconStats::START]++;
        }
    }
    // A pair is counted only when the first amplicon's id is the lower, under the key (first,
    // second).
    if (first != nullptr && second != nullptr && first->id < second->id) stats.cross[{first->id, second->id}]++;
}

bool TrimPrimer::report()
{
    // Only the root reports, only once, and only with statistics on.
    if (isClone || reported || calc_stat == 0) return true;
    reported = true;
    // The summary goes to stderr; the metrics file gets the summary and the per-amplicon details.
    writeAmpliconStats(stats, rows(), stderr, false);
    if (metrics.empty()) return true;
    std::FILE* f = openOutputFile(metrics);
    if (f == nullptr) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), std::strerror(errno));
        return false;
    }
    writeAmpliconStats(stats, rows(), f, true);
    // The stream error is taken before closing, so a failed write is reported even when the close
    // succeeds.
    const bool bad = std::ferror(f) != 0;
    if (closeOutputFile(f) != 0 || bad) {
        std::fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    return true;
}
