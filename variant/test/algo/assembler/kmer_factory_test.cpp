#include "algo/assembler/kmer_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timer.h"

namespace {

// Distinct 6-mers: the base-4 digits of i.
std::string kmerText(int i)
{
    std::string s(6, 'A');
    for (int j = 0; j < 6; ++j) {
        s[5 - j] = "ACGT"[i & 3];
        i >>= 2;
    }
    return s;
}

TEST(KMerFactoryTest, RecordsComeFromBlocksOf256)
{
    Timer* timer = Timer::get("\"KMerFactory::allocateBuff\"");
    const uint64_t before = timer->calls();
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) texts.push_back(kmerText(i));
    {
        KMerFactory f;
        EXPECT_EQ(f.blockCount(), 1u);
        const KmerRecord* first = f.nextRecord();
        ASSERT_NE(first, nullptr);

        for (int i = 0; i < 255; ++i) EXPECT_EQ(f.intern(texts[i].c_str(), 6), i);
        EXPECT_EQ(f.blockCount(), 2u);
        // The 256th distinct k-mer takes the last record of the first block.
        EXPECT_EQ(f.nextRecord(), first + 255);
        EXPECT_EQ(f.intern(texts[255].c_str(), 6), 255);
        EXPECT_EQ(f.kmer(255), first + 255);
        EXPECT_EQ(f.kmer(0), first);

        // A known k-mer (from another copy of its text) takes no record and
        // issues no id.
        const KmerRecord* next = f.nextRecord();
        const std::string copy = texts[17];
        EXPECT_EQ(f.intern(copy.c_str(), 6), 17);
        EXPECT_EQ(f.nextRecord(), next);
        EXPECT_EQ(f.size(), 256u);
        EXPECT_EQ(f.kmer(17)->bases, texts[17].c_str());
        EXPECT_EQ(f.kmer(17)->hash, KMerFactory::hashOf(texts[17].c_str(), 6));

        // The table grows past its initial size and keeps every id.
        for (int i = 256; i < 600; ++i) EXPECT_EQ(f.intern(texts[i].c_str(), 6), i);
        for (int i = 0; i < 600; ++i)
            EXPECT_EQ(f.find(texts[i].c_str(), 6, KMerFactory::hashOf(texts[i].c_str(), 6)), i);
        EXPECT_EQ(f.blockCount(), 3u);
        EXPECT_EQ(timer->calls() - before, 3u);

        // Releasing twice, then destroying, frees each block once.
        f.releaseBuffers();
        f.releaseBuffers();
        EXPECT_EQ(f.blockCount(), 0u);
        EXPECT_EQ(f.size(), 0u);
        EXPECT_EQ(f.find(texts[3].c_str(), 6, KMerFactory::hashOf(texts[3].c_str(), 6)), -1);
        // Usable again: ids start from 0 in a new block.
        EXPECT_EQ(f.intern(texts[5].c_str(), 6), 0);
        EXPECT_EQ(f.blockCount(), 1u);
    }
    EXPECT_EQ(timer->calls() - before, 4u);
}

TEST(KMerFactoryTest, HashAndLengthTellKmersApart)
{
    // The hash reads bases as signed bytes: 33 * h + b.
    const char hi[] = {'A', char(0xC1), 0};
    EXPECT_EQ(KMerFactory::hashOf(hi, 2), size_t(33 * 65 + int64_t(-63)));
    EXPECT_EQ(KMerFactory::hashOf("ACG", 3), size_t((65 * 33 + 67) * 33 + 71));

    KMerFactory f;
    const std::string text = "ACGTACGTT";
    const int a = f.intern(text.c_str(), 4);     // ACGT
    const int b = f.intern(text.c_str() + 4, 4); // ACGT again, other pointer
    const int c = f.intern(text.c_str(), 5);     // ACGTA: another length
    const int d = f.intern(text.c_str() + 5, 4); // CGTT
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(d, 2);
    // Successor slots: upper-case A, C, G, T only.
    EXPECT_EQ(KMerFactory::baseCode('A'), 0);
    EXPECT_EQ(KMerFactory::baseCode('T'), 3);
    EXPECT_EQ(KMerFactory::baseCode('a'), KMerFactory::kNoSlot);
    EXPECT_EQ(KMerFactory::baseCode('N'), KMerFactory::kNoSlot);
    for (int s = 0; s < KMerFactory::kSuccessorSlots; ++s) EXPECT_EQ(f.entry(1).next[s], -1);
    const std::string owned = f.keep("GGGG");
    EXPECT_EQ(owned, "GGGG");
}

} // namespace
