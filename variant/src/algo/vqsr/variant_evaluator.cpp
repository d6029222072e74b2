/*
 * Counts the records of call sets (eval tracks) against comparison sets (comp tracks) into one
 * cell per evaluator and combination of stratifier states, then writes the totals as report
 * tables. The constructor turns the options into track names and paths and opens one VCF reader
 * per track. init builds four stratifiers and the evaluators and sizes the cell vector. Each
 * engine copies the readers; per step it gathers the records, pairs eval and comp records at each
 * position and hands every pair to count(). output() folds each engine's cells into the total, and
 * finish() writes one table per evaluator, decoding each combination number back into state names.
 */
#include "algo/vqsr/variant_evaluator.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "algo/frame/option_set.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/output_file.h"
#include "base/timer.h"
#include "readdata/fasta/fa_handle.h"

namespace {

// Cells are indexed as comb * kEvaluators + evaluator, so each combination owns kEvaluators
// consecutive cells in count, output and writeReport.
constexpr size_t kEvaluators = 8;

// One state per comp track. Without comp tracks init passes {"none"}, and since the engine gives
// every pair comp.track 0, eval records land in that state.
class CompRod : public VariantEvaluator::Stratifier {
public:
    explicit CompRod(const std::vector<std::string>& names) : names(names) {}
    const char* name() const override { return "CompRod"; }
    const std::vector<std::string>& states() const override { return names; }
    void stratify(const VariantEvaluator::RecordPair& p, std::vector<bool>& bits) const override
    {
        bits.assign(names.size(), false);
        // A track of -1 or past the names leaves every bit false, and count then drops the pair
        // altogether.
        if (p.comp.track >= 0 && static_cast<size_t>(p.comp.track) < names.size())
            bits[static_cast<size_t>(p.comp.track)] = true;
    }
    std::vector<std::string> names;
};

// Unmatched comp records get eval.track set to the eval track they were compared with, so they are
// counted under that track's state.
class EvalRod : public VariantEvaluator::Stratifier {
public:
    explicit EvalRod(const std::vector<std::string>& names) : names(names) {}
    const char* name() const override { return "EvalRod"; }
    const std::vector<std::string>& states() const override { return names; }
    void stratify(const VariantEvaluator::RecordPair& p, std::vector<bool>& bits) const override
    {
        bits.assign(names.size(), false);
        if (p.eval.track >= 0 && static_cast<size_t>(p.eval.track) < names.size())
            bits[static_cast<size_t>(p.eval.track)] = true;
    }
    std::vector<std::string> names;
};

// One state, always set, so it multiplies the combination count by one.
class JexlExpression : public VariantEvaluator::Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override
    {
        static const std::vector<std::string> s{"none"};
        return s;
    }
    void stratify(const VariantEvaluator::RecordPair&, std::vector<bool>& bits) const override { bits.assign(1, true); }
};

class Novelty : public VariantEvaluator::Stratifier {
public:
    explicit Novelty(const std::set<int>& known) : known(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override
    {
        static const std::vector<std::string> s{"all", "known", "novel"};
        return s;
    }
    // Every pair is in "all"; it is "known" only when both sides hold a record and the comp track
    // is in the known set, otherwise "novel", which includes unmatched comp records and unmatched
    // eval records.
    void stratify(const VariantEvaluator::RecordPair& p, std::vector<bool>& bits) const override
    {
        bits.assign(3, false);
        bits[0] = true;
        const bool isKnown = p.eval.event != nullptr && p.comp.event != nullptr && known.count(p.comp.track) != 0;
        bits[isKnown ? 1 : 2] = true;
    }
    std::set<int> known;
};

bool sameAllele(const Allele& a, const Allele& b)
{
    // Two empty alleles compare equal.
    return a.length == b.length && std::memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
}

// 0 no match, 1 a match, 2 equal REF and first ALT.
int matchLevel(const VariantEvaluator::TrackRecord& e, const VariantEvaluator::TrackRecord& c)
{
    // A side with no ALT class (ALT "." or equal to REF) matches anything at the position at level
    // 1. Class sets must be equal otherwise: eval types 1 against comp types 3 gives 0.
    if (e.types == 0 || c.types == 0) return 1;
    if (e.types != c.types) return 0;
    return sameAllele(e.ref, c.ref) && sameAllele(e.alt, c.alt) ? 2 : 1;
}

Allele textAllele(const char* text, int32_t len)
{
    // A bracketed allele becomes the one-character code from findSpecialAllele when that code is
    // non-empty; otherwise the text is kept as it is.
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        const char* code = findSpecialAllele(text, len);
        if (*code != '\0') return Allele(code, 1);
    }
    return Allele(text, len);
}

bool isFile(const std::string& path)
{
    struct stat st;
    // True only for an existing regular file, which is how --known values are told apart from
    // track names.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

static TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("VariantEvaluator", "__INTERNAL__");

// Walks the comma-separated ALT text. For REF "A", ALT "G,AT": "G" has REF's length and differs,
// with d 1, so SNP; "AT" differs in length, so INDEL; types is 3, altCount 2, alt "G". ALT "."
// gives altCount 0, types 0 and an empty alt.
VariantEvaluator::TrackRecord VariantEvaluator::makeTrackRecord(const VCFCache::Event* event, int32_t track,
                                                                RecordFacts& facts)
{
    TrackRecord r;
    r.event = event;
    r.track = track;
    const char* ref = event->ref();
    const int32_t d = static_cast<int32_t>(std::strlen(ref));
    const char* p = event->alt();
    bool first = true;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        int32_t len = static_cast<int32_t>(comma != nullptr ? comma - p : std::strlen(p));
        const bool dot = len == 1 && p[0] == '.';
        if (dot) {
            // Only a "." in first place becomes the empty alt; a "." anywhere is neither counted
            // nor classified.
            if (first) len = 0;
        } else {
            ++r.altCount;
        }
        if (first) {
            r.ref = textAllele(ref, d);
            r.alt = dot ? Allele(p, 0) : textAllele(p, len);
        }
        if (!dot && len > 0) {
            const bool angle = len > 2 && p[0] == '<' && p[len - 1] == '>';
            // A length change is INDEL, or SYMBOLIC when bracketed; same length with different
            // bytes is SNP for a one-base REF, MNP otherwise, or SYMBOLIC for a bracketed piece
            // with REF longer than 2. A piece equal to REF adds no class.
            if (len != d)
                r.types |= angle ? SYMBOLIC : INDEL;
            else if (std::memcmp(p, ref, static_cast<size_t>(len)) != 0)
                r.types |= d > 2 && angle ? SYMBOLIC : d == 1 ? SNP : MNP;
        }
        first = false;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    // readRecordFacts needs ref and alt already set; the record keeps a pointer into the caller's
    // facts storage.
    readRecordFacts(r, facts);
    r.facts = &facts;
    return r;
}

const AlgoSpec& VariantEvaluator::spec()
{
    // --name applies to the comp or eval file after it: the rows are read in
    // command-line order by the constructor.
    static const OptionSpec rows[] = {
        OptionSpec{"dbsnp", 1, 'd', "dbSNP file"}.reads(),
        OptionSpec{"known", 1, 'k', "Known variants file"}.reads(),
        OptionSpec{"comp", 1, 0, "Comparison file"}.reads(),
        OptionSpec{"eval", 1, 0, "Evaluation file (required)"}.reads(),
        {"name", 1, 0, "Track name for the next comp or eval file"},
        {nullptr, 0, 0, nullptr},
    };
    static const AlgoSpec s{.options = rows,
                            .needs = INPUT_REFERENCE,
                            .synopsis = "[algo_options] --eval eval.vcf report.txt",
                            .readme = "VariantEvaluator"};
    return s;
}

VariantEvaluator::VariantEvaluator(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    // The maps sort tracks by name, so track indices follow name order, not command-line order,
    // and a second file under one name replaces the first.
    std::map<std::string, std::string> comps, evals;
    std::vector<std::string> known;
    std::string current;
    auto check = [&](const std::string& path, bool verbose) {
        if (!checkVcfContigs(context.reference, path.c_str(), verbose))
            throw InvalidArgument(
                named_error(name, "Contigs in vcf %s are not compatible with reference", path.c_str()));
    };
    const CommandLine cl = parseCommandLine(spec(), argc, argv, [&](const OptionSpec& row, const char* value) {
        const std::string opt = row.name;
        const std::string arg = value;
        if (opt == "dbsnp") {
            check(arg, false);
            comps["dbsnp"] = arg;
        } else if (opt == "known") {
            if (isFile(arg)) check(arg, false);
            known.push_back(arg);
        } else if (opt == "comp") {
            check(arg, true);
            // current is never cleared, so the last --name applies to every later --comp and
            // --eval.
            comps[current.empty() ? "comp" : current] = arg;
        } else if (opt == "eval") {
            check(arg, true);
            evals[current.empty() ? "eval" : current] = arg;
        } else if (opt == "name") {
            current = arg;
        }
    });
    if (cl.help) return;
    outputPath = cl.output;
    if (evals.empty()) throw InvalidArgument(named_error(name, "no evaluation track"));
    // --known names comp tracks whose matches count as known; a file that is
    // no track's name becomes the comp track "known".  dbSNP always counts
    // as known.
    std::set<std::string> knownNames{"dbsnp"};
    for (const std::string& k : known) {
        // "--known calls.vcf", naming no comp track but a file, becomes comp track "known";
        // "--known foo" with a comp track foo marks foo. Every such file is stored under the one
        // key "known", so the last one wins.
        if (comps.count(k) == 0 && isFile(k)) {
            comps["known"] = k;
            knownNames.insert("known");
        } else {
            knownNames.insert(k);
        }
    }
    for (const auto& [n, p] : comps) {
        // Taken before the push, the size is the index this track is about to get.
        if (knownNames.count(n) != 0) knownComp.insert(static_cast<int>(compNames.size()));
        compNames.push_back(n);
        compPaths.push_back(p);
    }
    for (const auto& [n, p] : evals) {
        evalNames.push_back(n);
        evalPaths.push_back(p);
    }
    // These readers are templates: each engine copies them, and finish releases them.
    for (const std::string& p : evalPaths) evalCaches.push_back(std::make_unique<VCFCache>(p));
    for (const std::string& p : compPaths) compCaches.push_back(std::make_unique<VCFCache>(p));
}

VariantEvaluator::~VariantEvaluator() = default;

void VariantEvaluator::init()
{
    if (helpMode()) return;
    checkMode();
    total = std::make_unique<Result>();
    noComp = compNames.empty();
    if (noComp)
        print_named_warning(name, "no comparison track: the report counts the eval records under CompRod \"none\"");
    stratifiers.push_back(std::make_unique<CompRod>(noComp ? std::vector<std::string>{"none"} : compNames));
    stratifiers.push_back(std::make_unique<EvalRod>(evalNames));
    stratifiers.push_back(std::make_unique<JexlExpression>());
    stratifiers.push_back(std::make_unique<Novelty>(knownComp));
    // The evaluators keep a pointer to the total's processedLoci, which output keeps adding to, so
    // the rate columns read the full sum; total must not be replaced after this.
    evaluators = makeVariantEvaluators(&total->processedLoci);
    size_t combinations = 1;
    for (const std::unique_ptr<Stratifier>& s : stratifiers) {
        stateNames.push_back(s->states());
        combinations *= s->states().size();
    }
    // With two comp tracks and one eval track: 2*1*1*3 = 6 combinations, 48 cells.
    cellCount = combinations * kEvaluators;
    total->cells.resize(cellCount);
}

void VariantEvaluator::count(const RecordPair& pair, std::vector<Cell>& cells) const
{
    // Each stratifier sets the states it gives the pair; every combination of
    // one set state per stratifier is counted, in increasing combination
    // number (the first stratifier slowest, the last fastest).
    const size_t n = stratifiers.size();
    std::vector<std::vector<bool>> bits(n);
    for (size_t s = 0; s < n; ++s) {
        stratifiers[s]->stratify(pair, bits[s]);
        // A stratifier that sets no state means the pair counts nowhere.
        if (std::find(bits[s].begin(), bits[s].end(), true) == bits[s].end()) return;
    }
    std::vector<size_t> at(n, 0); // the current state of each stratifier
    for (size_t s = 0; s < n; ++s)
        while (!bits[s][at[s]]) ++at[s];
    while (true) {
        size_t comb = 0;
        // Mixed-radix number. With state sizes 2,1,1,3 and current states (1,0,0,0), comb is
        // ((1*1+0)*1+0)*3+0 = 3; the next combination (1,0,0,2) gives 5.
        for (size_t s = 0; s < n; ++s) comb = comb * bits[s].size() + at[s];
        for (size_t k = 0; k < kEvaluators; ++k) evaluators[k]->update(cells[comb * kEvaluators + k], pair);
        // Next combination: advance the last stratifier that has a later set
        // state and restart the ones after it at their first.
        size_t s = n;
        while (s > 0) {
            --s;
            size_t next = at[s] + 1;
            while (next < bits[s].size() && !bits[s][next]) ++next;
            if (next < bits[s].size()) {
                at[s] = next;
                for (size_t t = s + 1; t < n; ++t) {
                    at[t] = 0;
                    while (!bits[t][at[t]]) ++at[t];
                }
                break;
            }
            // The first stratifier has no later state: every combination has been counted.
            if (s == 0) return;
        }
        // With no stratifiers, combination 0 alone is counted once.
        if (n == 0) return;
    }
}

class VariantEvaluator::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& context, VariantEvaluator* a) : Algo::Engine(context, a), owner(a)
    {
        // Each engine steps its own copies, so one engine's reading position never moves
        // another's.
        for (const std::unique_ptr<VCFCache>& c : a->evalCaches) evals.push_back(std::make_unique<VCFCache>(*c));
        for (const std::unique_ptr<VCFCache>& c : a->compCaches) comps.push_back(std::make_unique<VCFCache>(*c));
        evalEvents.resize(evals.size());
        compEvents.resize(comps.size());
    }

    ReadWindow prepare() override
    {
        const ReadWindow window = Algo::Engine::prepare();
        // prepare points every reader at the piece's contig and starts the piece with zero loci
        // and cellCount empty cells.
        for (const std::unique_ptr<VCFCache>& c : evals) c->setContig(ctx->piece.contig);
        for (const std::unique_ptr<VCFCache>& c : comps) c->setContig(ctx->piece.contig);
        processedLoci = 0;
        cells.clear();
        cells.resize(owner->cellCount);
        return window;
    }

    Locus exec(Locus from, Locus to) override
    {
        // Records starting before this bound are skipped in gather.
        const Locus lowest = stepLowerBound(ctx->piece, from);
        // The step's records, eval tracks then comp tracks, each in file
        // order; then ordered by position, eval before comp and by track,
        // keeping the file order within a track.
        items.clear();
        used = 0;
        {
            static Timer* fetchTimer = Timer::get("fetch");
            Timer::Stage stage(fetchTimer);
            gather(evals, evalEvents, from, to, lowest, false);
            gather(comps, compEvents, from, to, lowest, true);
        }
        static Timer* evalTimer = Timer::get("eval");
        Timer::Stage stage(evalTimer);
        // Stable, so file order survives within a track; the key makes each (side, track) a
        // contiguous run, which range() relies on.
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            if (a.pos != b.pos) return a.pos < b.pos;
            if (a.comp != b.comp) return a.comp < b.comp;
            return a.record.track < b.record.track;
        });
        // At least one pass, so eval records are still counted with no comp track: the range is
        // then empty and the pair has comp.track 0 and no comp record.
        const size_t passes = std::max<size_t>(1, comps.size());
        for (size_t at = 0; at < items.size();) {
            // The records of one position: [at, stop).
            size_t stop = at;
            while (stop < items.size() && items[stop].pos == items[at].pos) ++stop;
            for (size_t i = 0; i < evals.size(); ++i) {
                const Range ev = range(at, stop, false, static_cast<int32_t>(i));
                // An eval record is counted once per comp track, each time under that track's
                // CompRod state.
                for (size_t j = 0; j < passes; ++j) {
                    const Range cv = range(at, stop, true, static_cast<int32_t>(j));
                    compMatched.assign(cv.size(), 0);
                    for (size_t x = ev.begin; x < ev.end; ++x) {
                        RecordPair pair;
                        pair.eval = items[x].record;
                        pair.comp.track = static_cast<int32_t>(j);
                        bool exact = false;
                        for (size_t k = 0; k < cv.size(); ++k) {
                            const TrackRecord& c = items[cv.begin + k].record;
                            const int level = matchLevel(pair.eval, c);
                            if (level == 0) continue;
                            compMatched[k] = 1;
                            // The first matching comp record is kept until an exact one appears;
                            // after that it stays. With c1 at level 1, then c2 and c3 at level 2,
                            // the pair takes c2.
                            if (pair.comp.event == nullptr || (level == 2 && !exact)) {
                                pair.comp = c;
                                exact = level == 2;
                            }
                        }
                        owner->count(pair, cells);
                    }
                    // A comp record that no record of eval track i matched is counted with an
                    // empty eval side, once per eval track.
                    for (size_t k = 0; k < cv.size(); ++k) {
                        if (compMatched[k]) continue;
                        RecordPair pair;
                        pair.comp = items[cv.begin + k].record;
                        pair.eval.track = static_cast<int32_t>(i);
                        owner->count(pair, cells);
                    }
                }
            }
            at = stop;
        }
        // Counts the bases of the step's range, matched records or not.
        processedLoci += to - from;
        return to;
    }

    std::unique_ptr<Algo::Result> result() override
    {
        auto r = std::make_unique<Result>();
        r->processedLoci = processedLoci;
        // The cells leave with the result and the engine starts again with empty ones.
        r->cells.swap(cells);
        cells.clear();
        cells.resize(owner->cellCount);
        return r;
    }

private:
    // One gathered record.
    struct Item {
        int32_t pos;
        bool comp;
        TrackRecord record;
    };
    struct Range {
        size_t begin, end;
        size_t size() const { return end - begin; }
    };

    // The records of one side and track among the sorted items [at, stop)
    // of one position.
    Range range(size_t at, size_t stop, bool comp, int32_t track) const
    {
        // Skips runs that sort earlier (eval before comp, then lower track); an absent (side,
        // track) yields an empty range.
        size_t b = at;
        while (b < stop && (items[b].comp != comp ? items[b].comp < comp : items[b].record.track < track)) ++b;
        size_t e = b;
        while (e < stop && items[e].comp == comp && items[e].record.track == track) ++e;
        return {b, e};
    }

    void gather(std::vector<std::unique_ptr<VCFCache>>& readers, std::vector<std::vector<VCFCache::Event*>>& events,
                Locus from, Locus to, Locus lowest, bool comp)
    {
        for (size_t t = 0; t < readers.size(); ++t) {
            readers[t]->advance(from, to);
            events[t].clear();
            readers[t]->fetch(from, to, events[t]);
            for (const VCFCache::Event* ev : events[t]) {
                // Keeps records with pos in [lowest, to); negative positions are dropped.
                if (ev->pos < 0 || static_cast<Locus>(ev->pos) < lowest || static_cast<Locus>(ev->pos) >= to) continue;
                // The facts live in a deque, so those of earlier records stay
                // where they are; their buffers are reused step after step.
                if (used == facts.size()) facts.emplace_back();
                RecordFacts& f = facts[used++];
                items.push_back({ev->pos, comp, makeTrackRecord(ev, static_cast<int32_t>(t), f)});
            }
        }
    }

    VariantEvaluator* owner;
    std::vector<std::unique_ptr<VCFCache>> evals, comps;
    std::vector<std::vector<VCFCache::Event*>> evalEvents, compEvents;
    uint64_t processedLoci = 0;
    std::vector<Cell> cells;
    std::vector<Item> items;
    std::deque<RecordFacts> facts;
    size_t used = 0; // facts in use this step
    std::vector<char> compMatched;
};

std::unique_ptr<Algo::Engine> VariantEvaluator::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

void VariantEvaluator::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    // A null result adds nothing.
    if (result == nullptr) return;
    std::unique_ptr<Result> r = resultAs<Result>(std::move(result));
    total->processedLoci += r->processedLoci;
    for (size_t k = 0; k < r->cells.size() && k < total->cells.size(); ++k) {
        if (r->cells[k] == nullptr) continue;
        // The first cell of a slot is moved over whole; later ones go through the evaluator's
        // merge, and the piece's copy is then freed.
        if (total->cells[k] == nullptr) {
            std::swap(total->cells[k], r->cells[k]);
        } else {
            evaluators[k % kEvaluators]->merge(total->cells[k], r->cells[k]);
            r->cells[k].reset();
        }
    }
}

void VariantEvaluator::writeReport(FILE* f) const
{
    std::fprintf(f, "#:GATKReport.v1.1:%zu\n", evaluators.size());
    const size_t combinations = cellCount / kEvaluators;
    for (size_t i = 0; i < evaluators.size(); ++i) {
        const Evaluator* e = evaluators[i].get();
        size_t rows = 0;
        for (size_t comb = 0; comb < combinations; ++comb)
            if (total->cells[comb * kEvaluators + i] != nullptr) rows += e->rows();
        const std::vector<Evaluator::Column>& cols = e->columns();
        std::fprintf(f, "#:GATKTable:%d:%d:", static_cast<int>(1 + stratifiers.size() + cols.size()),
                     static_cast<int>(rows));
        // One "%s:" for the evaluator-name column plus one per stratifier.
        for (size_t s = 0; s <= stratifiers.size(); ++s) std::fputs("%s:", f);
        for (const Evaluator::Column& c : cols) std::fprintf(f, "%s:", c.format);
        std::fputs(";\n", f);
        std::fprintf(f, "#:GATKTable:%s:%s\n", e->name(), e->description());
        std::fputs(e->name(), f);
        for (const std::unique_ptr<Stratifier>& s : stratifiers) std::fprintf(f, "\t%s", s->name());
        for (const Evaluator::Column& c : cols) std::fprintf(f, "\t%s", c.name);
        std::fputc('\n', f);
        for (size_t comb = 0; comb < combinations; ++comb) {
            const Evaluation* cell = total->cells[comb * kEvaluators + i].get();
            if (cell == nullptr) continue;
            // The state of each stratifier, Novelty varying fastest.
            std::vector<size_t> state(stratifiers.size());
            size_t rest = comb;
            // Undoes count's encoding, last stratifier fastest. With sizes 2,1,1,3, comb 5 gives
            // Novelty 5%3 = 2, rest 1, then 0, 0, and CompRod 1%2 = 1: (1,0,0,2).
            for (size_t s = stratifiers.size(); s-- > 0;) {
                state[s] = rest % stateNames[s].size();
                rest /= stateNames[s].size();
            }
            for (unsigned r = 0; r < e->rows(); ++r) {
                std::fputs(e->name(), f);
                for (size_t s = 0; s < stratifiers.size(); ++s)
                    std::fprintf(f, "\t%s", stateNames[s][state[s]].c_str());
                e->printRow(f, cell, r);
                std::fputc('\n', f);
            }
        }
        std::fputc('\n', f);
    }
}

void VariantEvaluator::finish()
{
    // Nothing is written when init did not run.
    if (helpMode() || total == nullptr) return;
    FILE* f = openOutputFile(outputPath);
    if (f == nullptr) {
        std::perror(outputPath.c_str());
        throw RuntimeError(named_error(name, "failed to open output file %s", outputPath.c_str()));
    }
    writeReport(f);
    const bool writeFailed = std::ferror(f) != 0 || std::fflush(f) != 0;
    // errno is saved before closeOutputFile can overwrite it, so the reported cause belongs to the
    // failed write or flush.
    const int err = errno;
    if (closeOutputFile(f) != 0 || writeFailed)
        throw RuntimeError(named_error(name, "Failed to close file %s: %s", outputPath.c_str(),
                                       std::strerror(writeFailed ? err : errno)));
    // The reader templates are released only after the report is written.
    evalCaches.clear();
    compCaches.clear();
}
