// Genome index base: contig list and map ownership, chunk merging.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"

namespace {

// Names of TestContigIndex objects whose destructors have run; the ownership test reads it to see
// which contig indexes the GenomeIndex deleted, and when.
std::set<std::string> g_deleted;

// A minimal contig index: records are (start, stop, offset) triples; the
// query returns one range per overlapping record.
class TestContigIndex : public GenomeIndex::ContigIndex {
public:
    explicit TestContigIndex(const char* name) : ContigIndex(name) {}
    ~TestContigIndex() override { g_deleted.insert(name); }
    // Walks the records in the order they were added, and each overlapping record yields a chunk
    // from the previous record's offset (or begin, for the first) to its own. With begin 100 and
    // records (10,20,150) and (30,40,200), the query 15..35 gives {100,150} and {150,200}. Returns
    // true only if it appended something.
    bool query(uint32_t beg, uint32_t stop, std::vector<GenomeIndex::Chunk>& chunks) override
    {
        size_t before = chunks.size();
        off_t from = begin;
        for (auto& r : recs_) {
            // Half-open overlap: a record ending exactly at beg, or starting exactly at stop, is
            // not taken.
            if (r.start < stop && r.stop > beg) chunks.push_back({from, r.offset});
            // Advanced for every record, taken or not, so a chunk always starts where the record
            // before it ended.
            from = r.offset;
        }
        return chunks.size() > before;
    }
    void add(uint32_t start, uint32_t stop, off_t offset) override
    {
        recs_.push_back({start, stop, offset});
        // Updates the base-class position, end offset and count; the test below expects total to
        // rise by one per add once the contig index is handed to the GenomeIndex.
        pos = start;
        end = offset;
        ++count;
    }
    // Merging another contig index does nothing here.
    void add(const ContigIndex&, const BlockMap&) override {}
    void skipHead(int n, off_t offset) override
    {
        // Drops the first n records, so n must not exceed their number.
        recs_.erase(recs_.begin(), recs_.begin() + n);
        count -= n;
        begin = offset;
    }

private:
    struct Rec {
        uint32_t start, stop;
        off_t offset;
    };
    std::vector<Rec> recs_;
};

// An index with no file behind it: load and save always fail, and each contig gets a
// TestContigIndex.
class TestIndex : public GenomeIndex {
public:
    explicit TestIndex(const Param& p) : GenomeIndex(p) {}
    // The ownership test shows clone() returning an index built here, with the same contig list
    // and no contig indexes.
    GenomeIndex* createEmpty() override
    {
        auto* g = new TestIndex(Param{});
        g->setContigs(contigs);
        return g;
    }
    ContigIndex* newContigIndex(const char* contig) override { return new TestContigIndex(contig); }
    bool load(const char*) override { return false; }
    bool save(const char*) override { return false; }
};

TEST(GenomeIndexTest, ContigListAndOwnership)
{
    g_deleted.clear();
    {
        GenomeIndex::Param p;
        p.format = "vcf";
        p.gvcf = true;
        TestIndex idx(p);
        EXPECT_EQ(idx.format, "vcf");
        EXPECT_TRUE(idx.gvcf);
        // Param leaves sharded unset, so it keeps its default.
        EXPECT_FALSE(idx.sharded);

        idx.setContigs({});
        EXPECT_TRUE(idx.contigs.empty());

        // The caller's names may go away: the index keeps its own copies.
        {
            std::string n1 = "chr1", n2 = "chr2";
            std::vector<Contig> list{{n1.c_str(), 0, 1000}, {n2.c_str(), 0, 2000}};
            idx.setContigs(list);
            // Overwriting the caller's strings after setContigs shows that the index keeps its own
            // copies of the names.
            n1 = "xxxx";
            n2 = "yyyy";
        }
        ASSERT_EQ(idx.contigs.size(), 2u);
        EXPECT_STREQ(idx.contigs[0].name, "chr1");
        EXPECT_EQ(idx.contigs[1].length, 2000u);
        EXPECT_EQ(idx.getContigIndex("chr1"), nullptr); // listed, no index yet
        EXPECT_EQ(idx.getContigIndex("chrZ"), nullptr); // unknown

        GenomeIndex::ContigIndex* c1 = idx.newContigIndex("chr1");
        c1->setStart(100);
        EXPECT_EQ(c1->begin, 100);
        c1->add(10, 20, 150);
        c1->add(30, 40, 200);
        idx.addContigIndex(c1);
        EXPECT_EQ(idx.getContigIndex("chr1"), c1);
        // total counts records across every contig index added: two so far.
        EXPECT_EQ(idx.total, 2);

        // A contig that was not listed is appended with length 0.
        GenomeIndex::ContigIndex* cx = idx.newContigIndex("chrUn");
        cx->add(5, 6, 300);
        idx.addContigIndex(cx);
        ASSERT_EQ(idx.contigs.size(), 3u);
        EXPECT_STREQ(idx.contigs[2].name, "chrUn");
        EXPECT_EQ(idx.contigs[2].length, 0u);
        EXPECT_EQ(idx.total, 3);

        // Setting the same list again keeps one entry per name and the
        // indexes already added; names not in the list stay in the map.
        std::vector<Contig> list{{"chr1", 0, 1000}, {"chr2", 0, 2000}};
        idx.setContigs(list);
        EXPECT_EQ(idx.contigIndexes.size(), 3u);
        EXPECT_EQ(idx.getContigIndex("chr1"), c1);
        EXPECT_EQ(idx.getContigIndex("chrUn"), cx);
        EXPECT_EQ(idx.contigs.size(), 2u);
        // The listed name points at the map's key string, so each name is stored once.
        EXPECT_EQ(idx.contigs[0].name, idx.contigIndexes.find("chr1")->first.c_str());

        std::vector<GenomeIndex::Chunk> chunks;
        EXPECT_TRUE(idx.getContigIndex("chr1")->query(15, 35, chunks));
        EXPECT_EQ(chunks, (std::vector<GenomeIndex::Chunk>{{100, 150}, {150, 200}}));

        // clone() goes through createEmpty, which copies the contig list only.
        GenomeIndex* empty = idx.clone();
        EXPECT_EQ(empty->contigs.size(), 2u);
        EXPECT_EQ(empty->getContigIndex("chr1"), nullptr);
        delete empty;
        // Deleting the clone destroyed none of the original's contig indexes.
        EXPECT_TRUE(g_deleted.empty());
    }
    // Destroying idx deleted each contig index it held, including the unlisted chrUn.
    EXPECT_EQ(g_deleted, (std::set<std::string>{"chr1", "chrUn"}));
}

TEST(GenomeIndexDeathTest, SecondIndexForOneContigIsRefused)
{
    TestIndex idx(GenomeIndex::Param{});
    idx.addContigIndex(idx.newContigIndex("chr1"));
    // A second index for a name already in the map fails an assertion on the insertion result, and
    // the process dies.
    EXPECT_DEATH(idx.addContigIndex(idx.newContigIndex("chr1")), "pib.first->second");
}

TEST(GenomeIndexTest, MergeChunks)
{
    using V = std::vector<std::pair<off_t, off_t>>;
    // A has its low 16 bits clear, so with shift 16, A|16, A|32 and A|900 share one block value,
    // while A + (1 << 16) is the next block.
    const off_t A = (off_t)12345 << 16;
    // Each case gives the input pairs, the shift applied before comparing offsets, and the
    // expected pairs: input is sorted, overlapping or touching pairs are joined, and with shift 16
    // an end and the next start in the same block also join, while neighbouring blocks stay apart.
    struct {
        V in;
        unsigned shift;
        V out;
    } cases[] = {
        {{{0, 10}, {5, 20}, {30, 40}}, 0, {{0, 20}, {30, 40}}},
        {{{30, 40}, {0, 10}, {5, 20}}, 0, {{0, 20}, {30, 40}}}, // unsorted input
        {{{5, 9}, {5, 7}}, 0, {{5, 9}}},                        // ties by end
        {{{0, 10}, {10, 20}}, 0, {{0, 20}}},                    // touching
        {{{0, 10}, {11, 20}}, 0, {{0, 10}, {11, 20}}},
        {{{0, 100}, {10, 20}}, 0, {{0, 100}}}, // contained
        {{}, 0, {}},
        {{{7, 3}}, 0, {{7, 3}}}, // one pair: left as it is
        // Same compressed block: a gap inside the block still merges.
        {{{A - 500, A | 16}, {A | 32, A | 900}}, 16, {{A - 500, A | 900}}},
        {{{A - 500, A | 16}, {(A + (1 << 16)) | 32, A + (2 << 16)}},
         16,
         {{A - 500, A | 16}, {(A + (1 << 16)) | 32, A + (2 << 16)}}},
    };
    for (auto& c : cases) {
        V v = c.in;
        // mergeChunks edits the vector in place.
        mergeChunks(v, c.shift);
        EXPECT_EQ(v, c.out);
    }
}

} // namespace
