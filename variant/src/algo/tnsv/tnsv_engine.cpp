// The TNsv engine: per piece, two piece files of evidence records, filled
// step by step 150 bases behind the traversal.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/frame/part_file.h"
#include "algo/sv/coverage_writer.h"
#include "algo/tnsv/tnsv.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace {

constexpr uint32_t kLag = 150; // bases the examined range trails each step

uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

} // namespace

TNsv::Engine::Engine(const AlgoContext& c, TNsv* o) : Algo::Engine(c, o), owner(o) {}

TNsv::Engine::~Engine() = default;

ReadWindow TNsv::Engine::prepare()
{
    window.start = minus(ctx->piece.start, kLag);
    const uint32_t contigEnd = ctx->contig != nullptr ? ctx->contig->length : UINT32_MAX;
    window.end = std::min<uint64_t>(contigEnd, uint64_t(ctx->piece.end) + kLag);
    // A piece left unfinished (an earlier piece failed) is dropped.
    data_piece = PieceFile();
    mate_piece = PieceFile();
    // Without sorters (no output named) the evidence goes nowhere.
    if (owner->data_sorter == nullptr && owner->mate_sorter == nullptr) return window;
    data_piece = openPiece(owner->data_tmp_output);
    mate_piece = openPiece(owner->mate_tmp_output);
    return window;
}

// A write that fails is reported when the piece is finished.
void TNsv::Engine::write(const PieceFile& piece, const std::string& text)
{
    if (piece && !text.empty()) std::fwrite(text.data(), 1, text.size(), piece.stream());
}

Locus TNsv::Engine::exec(Locus from, Locus to)
{
    static Timer* travTimer = Timer::get("SVTrav");
    static Timer* fetchTimer = Timer::get("fetch");
    static Timer* detTimer = Timer::get("SCDet");
    Timer::Stage trav(travTimer);
    const Piece& piece = ctx->piece;
    // Each step owns the positions up to kLag behind its end, never before
    // the piece's start (the previous piece owns those): with steps shorter
    // than kLag the first steps own nothing and the next ones start at the
    // piece's start, so that every position is owned by one step only.
    owned_start = from == piece.start ? from : std::max(minus(from, kLag), piece.start);
    owned_end = to == piece.end ? to : std::max(minus(to, kLag), piece.start);
    fetch_start = minus(owned_start, kLag);
    fetch_end = to == piece.end ? window.end : to;
    window.start = minus(to, 2 * kLag);
    if (owned_start >= owned_end || ctx->readCache == nullptr) return window.start;
    std::list<Read*> reads;
    {
        Timer::Stage s(fetchTimer);
        ctx->readCache->fetch(fetch_start, fetch_end, int(owner->param.read_flag_bits), reads);
    }
    if (owner->coverage != nullptr) countDepth(reads);
    if (reads.empty()) return window.start;
    Timer::Stage s(detTimer);
    SVEvidenceStep step;
    step.contig = piece.contig;
    step.ownedStart = owned_start;
    step.ownedEnd = owned_end;
    step.fetchStart = fetch_start;
    step.fetchEnd = fetch_end;
    step.tumorIndex = owner->tumor_index;
    step.param = &owner->param;
    step.pool = ctx->pool;
    step.reference = ctx->reference;
    std::string data, mate;
    collectSvEvidence(step, reads, data, mate);
    write(data_piece, data);
    write(mate_piece, mate);
    return window.start;
}

// The depth of the owned positions: the aligned bases (M, =, X) of the
// fetched reads of each sample.  Every position is owned by one step of one
// piece, so each is written once.
void TNsv::Engine::countDepth(const std::list<Read*>& reads)
{
    const uint32_t n = owned_end - owned_start;
    std::vector<uint32_t> depth[2] = {std::vector<uint32_t>(n, 0), std::vector<uint32_t>(n, 0)};
    for (const Read* r : reads) {
        const int32_t s = r->readGroup != nullptr ? r->readGroup->sampleIdx : -1;
        if (s < 0) continue;
        const int which = s == owner->normal_index ? 0 : s == owner->tumor_index ? 1 : -1;
        if (which < 0) continue;
        Read::SegmentIter it;
        r->initSegmentIter(it, Locus(owned_start), Locus(owned_end), SegMatch);
        while (r->nextSegment(it)) {
            if (it.type != SegMatch) continue;
            for (int32_t p = std::max<int32_t>(it.sloc, int32_t(owned_start));
                 p < std::min<int32_t>(it.eloc, int32_t(owned_end)); ++p)
                ++depth[which][size_t(p) - owned_start];
        }
    }
    for (size_t k = 0; k < 2; ++k)
        owner->coverage->write(k, ctx->piece.contig, ctx->contig->length, owned_start, depth[k]);
}

std::unique_ptr<Algo::Result> TNsv::Engine::result()
{
    auto r = std::make_unique<TNsv::Result>();
    if (data_piece) r->dataPath = data_piece.finish();
    if (mate_piece) r->matePath = mate_piece.finish();
    return r;
}
