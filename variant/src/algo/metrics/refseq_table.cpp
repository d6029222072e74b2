/*
 * Loads a tab-separated transcript table into RefSeqTable and answers exon-overlap queries against
 * it. load reads the file line by line, gunzipping when the path ends in ".gz". Each line is split
 * on tabs, its numbers are parsed and any malformed line fails the whole load. Transcripts that
 * are not fully coding are dropped; the rest are filed by gene name (byName) and by contig
 * (byContig), and their contig names are interned in contigNames so they share one string.
 * findTranscripts and findGenes scan a contig's list linearly, and exonSegments sweeps exon edges
 * to cut a contig into disjoint gene-tagged segments.
 */
#include "algo/metrics/refseq_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/parse.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/io_handle.h"

namespace {

// "none" 0, "unk" 1, "incmpl" 2, "cmpl" 3; -1 for another word.
int codingStatus(const std::string& word)
{
    // The array position is the returned status, so "incmpl" and "cmpl" are the only words scoring
    // 2 or more.
    static const char* const kWords[] = {"none", "unk", "incmpl", "cmpl"};
    for (int i = 0; i < 4; ++i)
        if (word == kWords[i]) return i;
    return -1;
}

// A whole-field signed number.
bool number(const std::string& text, int32_t& out) { return parseInt(text.c_str(), out) == 0; }

// The comma-separated numbers of an exon list; a piece after the last comma
// counts only when it is not empty.  False when a piece is no number.
bool numberList(const std::string& text, std::vector<int32_t>& out)
{
    // The list is cleared first, then each comma-delimited piece is parsed in turn. The loop ends
    // once p passes the end, so a trailing comma adds nothing: "100,200," gives {100, 200}, and an
    // empty text gives an empty list.
    out.clear();
    size_t p = 0;
    while (p < text.size()) {
        size_t comma = text.find(',', p);
        if (comma == std::string::npos) comma = text.size();
        int32_t v = 0;
        if (!number(text.substr(p, comma - p), v)) return false;
        out.push_back(v);
        p = comma + 1;
    }
    return true;
}

} // namespace

bool RefSeqTranscript::overlaps(int32_t s, int32_t e) const
{
    // The transcript span rejects a query cheaply before the exons are tried. Ends are half-open:
    // for an exon [100, 200), the query [200, 250) fails 200 < 200 and does not overlap. Load has
    // made every exon list exactly exonCount long.
    if (!(s < txEnd && e > txStart) || exonCount <= 0) return false;
    for (int32_t i = 0; i < exonCount; ++i)
        if (s < exonEnds[static_cast<size_t>(i)] && e > exonStarts[static_cast<size_t>(i)]) return true;
    return false;
}

bool RefSeqTable::load(const std::string& path)
{
    std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
    if (in == nullptr) {
        std::fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // UCSC serves the table gzip-compressed.
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) in.reset(new GzipHandle(in.release(), -1));
    // getline grows buf as needed; the Free guard frees it on every return, the early false ones
    // included.
    char* buf = nullptr;
    size_t cap = 0;
    struct Free {
        char** p;
        ~Free() { std::free(*p); }
    } release{&buf};
    std::map<std::string, const std::string*> names;
    for (;;) {
        // A negative count is a read error and 0 is the end of the file.
        const int n = in->getline(&buf, &cap, '\n');
        if (n < 0) {
            std::fprintf(stderr, "Failed to read RefSeq file %s, %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        // Trailing CR and LF are stripped, so files with CRLF line ends parse the same way.
        std::string line(buf, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Comment lines are skipped. An empty line is not skipped: it splits into one column and
        // fails the 16-column check below.
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> cols;
        // Empty fields are kept, so "a\t\tb" gives three columns and column positions never shift.
        size_t p = 0;
        for (;;) {
            size_t tab = line.find('\t', p);
            cols.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        if (cols.size() < 16) {
            std::fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                         path.c_str());
            return false;
        }
        auto t = std::make_unique<RefSeqTranscript>();
        // Columns 4 to 10 and 15 are txStart, txEnd, cdsStart, cdsEnd, exonCount, exonStarts,
        // exonEnds and exonFrames; any one that fails to parse refuses the file.
        if (!number(cols[4], t->txStart) || !number(cols[5], t->txEnd) || !number(cols[6], t->cdsStart) ||
            !number(cols[7], t->cdsEnd) || !number(cols[8], t->exonCount) || !numberList(cols[9], t->exonStarts) ||
            !numberList(cols[10], t->exonEnds) || !numberList(cols[15], t->exonFrames)) {
            std::fprintf(stderr, "Invalid number at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
            return false;
        }
        t->geneName = cols[12];
        const int startStat = codingStatus(cols[13]), endStat = codingStatus(cols[14]);
        if (startStat < 0 || endStat < 0) {
            std::fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(),
                         path.c_str());
            return false;
        }
        t->cdsStartStat = startStat;
        t->cdsEndStat = endStat;
        // A negative count can describe no exon list: the line is refused
        // like any other count that disagrees with its lists.
        bool good = t->exonCount >= 0;
        if (good) {
            const size_t count = static_cast<size_t>(t->exonCount);
            // A list longer than exonCount is cut down to it, and a shorter one is refused. With
            // exonCount 2, "100,200,300," is trimmed to {100, 200}, while "100," fails.
            for (auto* list : {&t->exonStarts, &t->exonEnds, &t->exonFrames}) {
                if (list->size() > count) list->resize(count);
                if (list->size() != count) good = false;
            }
        }
        if (!good) {
            std::fprintf(stderr,
                         "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq "
                         "file %s\n",
                         line.c_str(), path.c_str());
            return false;
        }
        // Only now are non-coding transcripts dropped, so a malformed line fails the load even
        // when it would have been dropped. Both statuses must be at least 2 ("incmpl" or "cmpl"),
        // and the coding span must not be empty.
        if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd) continue;

        // operator[] makes a null entry for a new name. The size minus one after that insertion
        // numbers genes 0, 1, 2, ... in the order of their first kept transcript.
        auto& gene = byName[t->geneName];
        if (gene == nullptr) {
            gene = std::make_unique<RefSeqGene>();
            gene->index = static_cast<uint32_t>(byName.size() - 1);
            gene->name = t->geneName;
        }
        // The transcript lives on the heap, so these raw pointers stay valid after the unique_ptr
        // moves into transcripts.
        t->gene = gene.get();
        gene->transcripts.push_back(t.get());
        // names maps each contig to its single interned string, so the contig pointers of one
        // contig's transcripts are equal.
        auto named = names.find(cols[2]);
        if (named == names.end()) {
            contigNames.push_back(std::make_unique<std::string>(cols[2]));
            named = names.emplace(cols[2], contigNames.back().get()).first;
        }
        t->contig = named->second;
        byContig[cols[2]].push_back(t.get());
        transcripts.push_back(std::move(t));
    }
    // Built after every line is read, so gene(i) returns the gene whose index is i.
    genesByIndex.assign(byName.size(), nullptr);
    for (auto& kv : byName) genesByIndex[kv.second->index] = kv.second.get();
    return true;
}

bool loadRefSeq(RefSeqTable& table, const std::string& path) { return table.load(path); }

bool RefSeqTable::findTranscripts(const std::string& contig, int32_t start, int32_t end,
                                  std::vector<const RefSeqTranscript*>& out) const
{
    out.clear();
    auto it = byContig.find(contig);
    if (it == byContig.end()) return false;
    // A linear scan in file order; an unknown contig returns false with an empty list.
    for (const RefSeqTranscript* t : it->second)
        if (t->overlaps(start, end)) out.push_back(t);
    return !out.empty();
}

bool RefSeqTable::findGenes(const std::string& contig, int32_t start, int32_t end, std::vector<uint32_t>& out,
                            bool perTranscript) const
{
    out.clear();
    std::vector<const RefSeqTranscript*> found;
    if (!findTranscripts(contig, start, end, found)) return false;
    // Without perTranscript, a gene index is added only the first time it is found. The linear
    // std::find keeps the order of first appearance.
    for (const RefSeqTranscript* t : found)
        if (perTranscript || std::find(out.begin(), out.end(), t->gene->index) == out.end())
            out.push_back(t->gene->index);
    return true;
}

std::vector<std::string> RefSeqTable::contigs() const
{
    std::vector<std::string> out;
    // byContig is a std::map, so the names come back sorted.
    for (const auto& kv : byContig) out.push_back(kv.first);
    return out;
}

std::vector<ExonSegment> RefSeqTable::exonSegments(const std::string& contig, bool perTranscript) const
{
    std::vector<ExonSegment> out;
    auto it = byContig.find(contig);
    if (it == byContig.end()) return out;
    // Each transcript's exons as disjoint intervals, tagged with its gene:
    // an edge list of (position, +1/-1, gene).
    struct Edge {
        int32_t pos;
        int32_t delta;
        uint32_t gene;
    };
    std::vector<Edge> edges;
    for (const RefSeqTranscript* t : it->second) {
        std::vector<std::pair<int32_t, int32_t>> exons;
        for (int32_t i = 0; i < t->exonCount; ++i) {
            // Negative starts are clamped to 0, and empty or inverted exons are left out.
            const int32_t s = std::max(0, t->exonStarts[static_cast<size_t>(i)]);
            const int32_t e = t->exonEnds[static_cast<size_t>(i)];
            if (s < e) exons.emplace_back(s, e);
        }
        std::sort(exons.begin(), exons.end());
        std::vector<std::pair<int32_t, int32_t>> merged;
        for (const auto& x : exons) {
            // Overlapping or touching exons of one transcript are joined, e.g. [100,200) and
            // [200,300) become [100,300). Each transcript therefore adds at most 1 to its gene's
            // cover at any position.
            if (!merged.empty() && x.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, x.second);
            else
                merged.push_back(x);
        }
        for (const auto& x : merged) {
            edges.push_back({x.first, +1, t->gene->index});
            edges.push_back({x.second, -1, t->gene->index});
        }
    }
    // Edges are sorted by position only. All edges at one position are applied before a segment is
    // cut, so their relative order does not change the result.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.pos < b.pos; });
    // Sweep: how many transcripts of each gene cover the current stretch.
    std::map<uint32_t, int32_t> cover;
    size_t i = 0;
    while (i < edges.size()) {
        const int32_t pos = edges[i].pos;
        while (i < edges.size() && edges[i].pos == pos) {
            int32_t& c = cover[edges[i].gene];
            c += edges[i].delta;
            // A gene is erased when its count reaches 0, so an empty cover means the stretch lies
            // in no exon.
            if (c == 0) cover.erase(edges[i].gene);
            ++i;
        }
        // After the last edge, or across a gap between exons, no segment is made.
        if (i >= edges.size() || cover.empty()) continue;
        ExonSegment seg;
        seg.start = pos;
        seg.end = edges[i].pos;
        for (const auto& kv : cover)
            for (int32_t k = 0; k < (perTranscript ? kv.second : 1); ++k) seg.genes.push_back(kv.first);
        // Adjacent segments with the same gene list are joined. Suppose one gene has transcripts
        // with exons [100,300) and [200,400). Plainly, the cuts at 200 and 300 are joined into
        // [100,400). With perTranscript, the result is [100,200){g}, [200,300){g,g} and
        // [300,400){g}.
        if (!out.empty() && out.back().end == seg.start && out.back().genes == seg.genes)
            out.back().end = seg.end;
        else
            out.push_back(std::move(seg));
    }
    return out;
}
