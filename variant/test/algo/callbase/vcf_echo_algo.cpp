// The test-only "VcfEcho" algo (see vcf_echo_algo.h).
#include "algo/callbase/vcf_echo_algo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/callbase/variant_call_output.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/io/io_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

class VcfEcho : public VariantCallOutputAlgo {
public:
    class Engine : public VariantCallOutputAlgo::Engine {
    public:
        // Each engine copies the algo's VCFCache, so every engine keeps its own read position over
        // the same input; the destructor deletes that copy.
        Engine(const AlgoContext& c, VcfEcho* a)
            : VariantCallOutputAlgo::Engine(c, a, &a->header.samples), cache(new VCFCache(*a->cache))
        {}
        ~Engine() override { delete cache; }

        // beginPiece must open the output for this piece before exec writes anything; the cache is
        // then moved to the piece's contig so that advance and fetch look only there.
        ReadWindow prepare() override
        {
            beginPiece(static_cast<VcfEcho*>(algo)->outputPath);
            cache->setContig(ctx->piece.contig);
            return Algo::Engine::prepare();
        }

        // Moves the cache up to the window, fetches the events it returns for [from, to) and
        // echoes them in that order. Returning to marks the whole window as done.
        Locus exec(Locus from, Locus to) override
        {
            cache->advance(from, to);
            std::vector<VCFCache::Event*> ev;
            cache->fetch(from, to, ev);
            for (VCFCache::Event* e : ev) echo(e, from);
            return to;
        }

        std::unique_ptr<Algo::Result> result() override { return endPiece(); }

    private:
        // A record counts as a reference block only when ALT is exactly "<NON_REF>" and INFO
        // begins with "END="; an END placed after another INFO key does not qualify.
        static bool isBlock(const VCFCache::Event* e)
        {
            return strcmp(e->alt(), "<NON_REF>") == 0 && strncmp(e->info(), "END=", 4) == 0;
        }

        // FORMAT value of sample 0.
        static std::string value(const VCFCache::Event* e, const char* key)
        {
            // Scans sample 0's FORMAT keys and returns the first match. A missing key gives "",
            // which atoi turns into 0.
            VCFFieldIterator it;
            for (it.init(e, 0); !it.done(); it.next())
                if (it.keyString() == key) return it.valueString();
            return "";
        }

        void echo(const VCFCache::Event* e, Locus from)
        {
            const bool block1 = isBlock(e);
            // A record starting before the window was already handled in an earlier window, so it
            // is skipped. The exception is a block at the piece's first window: for example, pos
            // 900 with END 1200 and the piece starting at 1000 still passes, so that the piece
            // gets its share of the block.
            if ((Locus)e->pos < from && !(block1 && from == ctx->piece.start)) return;
            if (block1) {
                // Clips the block to the piece. With pos 900, end 1200 and piece [1000, 1100), a =
                // 1000 and b = 1100; if a >= b, nothing of the block lies in the piece.
                const int32_t a = std::max<int32_t>(e->pos, (int32_t)ctx->piece.start);
                const int32_t b = std::min<int32_t>(e->end, (int32_t)ctx->piece.end);
                if (a >= b) return;
                // A block that is still pending is flushed before block is overwritten.
                if (block.start < block.end) flushBlock();
                const int32_t gq = atoi(value(e, "GQ").c_str());
                const int32_t dp = atoi(value(e, "DP").c_str());
                const int32_t minDp = atoi(value(e, "MIN_DP").c_str());
                block.clear(a);
                block.end = b;
                block.minGQ = gq;
                block.maxGQ = gq + 1;
                // Adds one GQ, DP and reference base for each position. Only the record's own
                // first position gets MIN_DP, and every position repeats the first base of REF.
                for (int32_t p = a; p < b; ++p) {
                    block.GQs.push_back(gq);
                    block.DPs.push_back(p == e->pos ? minDp : dp);
                    block.refBases.push_back(e->ref()[0]);
                }
                const std::string pl = value(e, "PL");
                // Splits the comma-separated PL into minPL; strtol advances s past each number.
                for (const char* s = pl.c_str(); *s;) {
                    block.minPL.push_back((int32_t)strtol(s, (char**)&s, 10));
                    if (*s == ',') ++s;
                }
                return;
            }
            // A real record first flushes any pending block. If nothing is pending and firstBlock
            // is still -1, firstBlock is set to this record's position.
            if (block.start < block.end)
                flushBlock();
            else if (firstBlock.start == -1)
                firstBlock.clear(e->pos);
            // The cache keeps the columns separated by '\0'. Replacing those with tabs turns the
            // bytes up to cols[8] back into a text line.
            std::string line(e->line, e->cols[8]);
            std::replace(line.begin(), line.end(), '\0', '\t');
            line += '\n';
            writer->out->write(line.data(), line.size());
            if (writer->out->error() != 0) throw RuntimeError(named_error(algo->name, "failed to write to temp file"));
            writer->addIndexEntry((uint32_t)e->pos, (uint32_t)e->end);
            // After-record state: the block waits behind the record.
            block.clear(e->end);
            // With start at the record's END and end at its pos, start < end is false, so the next
            // echo call finds no pending block to flush.
            block.end = e->pos;
            block.refBases.push_back('.');
        }

        VCFCache* cache;
    };

    // In help mode the constructor only prints usage and returns, leaving cache null. Otherwise
    // every argument that is not --input or --split becomes the output path, and the last one
    // wins.
    VcfEcho(const AlgoContext& c, int argc, char** argv) : VariantCallOutputAlgo(c, argc, argv)
    {
        if (helpMode()) {
            fprintf(stderr, "Usage for %s:\n", name.c_str());
            return;
        }
        modeMask = 1 | 2;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--input" && i + 1 < argc) {
                inputPath = argv[++i];
            } else if (a == "--split" && i + 1 < argc) {
                const std::string g = argv[++i];
                const size_t eq = g.find('=');
                if (eq == std::string::npos) throw InvalidArgument(named_error(name, "bad --split"));
                // The key is the text before '='. A repeated name appends to the same list:
                // "--split g.vcf.gz=0,2" adds 0 and 2 to groups["g.vcf.gz"].
                std::vector<int>& cols = groups[g.substr(0, eq)];
                for (const char* s = g.c_str() + eq + 1; *s;) {
                    cols.push_back((int)strtol(s, (char**)&s, 10));
                    if (*s == ',') ++s;
                }
            } else {
                outputPath = a;
            }
        }
        if (inputPath.empty() || outputPath.empty())
            throw InvalidArgument(named_error(name, "--input and an output are needed"));
        // The input is opened and its header read here, so that init can write the header and each
        // Engine can copy this cache.
        cache = new VCFCache(inputPath);
        cache->readHeader(header);
        setCommandLine(argc, argv);
    }
    ~VcfEcho() override { delete cache; }

    // Any --split selects a VCFSplitWriter; otherwise a GVCFWriter is used. The index is built
    // asynchronously only when the pool has at least two threads. The header is written once,
    // before any engine runs.
    void init() override
    {
        Algo::init();
        GenomeIndex::Param p;
        p.sharded = ctx->mode == MODE_SHARDED;
        p.gvcf = true;
        if (!groups.empty()) {
            auto w = std::make_unique<VCFSplitWriter>(name, p);
            w->open(outputPath, groups);
            writer = std::move(w);
        } else {
            writer = std::make_unique<GVCFWriter>(name, p);
            writer->open(outputPath);
        }
        if (ctx->pool != nullptr && ctx->pool->size() >= 2) writer->enableAsyncIndex(ctx->pool);
        writer->writeHeader(header);
    }

    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& c, int) override
    {
        return std::make_unique<Engine>(c, this);
    }

    std::string inputPath, outputPath;
    std::map<std::string, std::vector<int>> groups;
    VCFCache* cache = nullptr;
};

TemplateAlgoBuilder<VcfEcho> vcfEchoBuilder("VcfEcho", "_test");

} // namespace

// The body is empty. Calling it from a test binary pulls this object in, and with it the static
// vcfEchoBuilder that registers the algo.
void linkVcfEchoAlgo() {}
