// ReadArena: blocks carved from slabs, slabs recycled as their blocks go,
// slabs prepared on a pool, blocks outliving their arena.
#include "readdata/read_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/coop.h"

TEST(ReadArena, BlocksSlabsAndRecycling)
{
    ReadArena arena;
    EXPECT_EQ(arena.allocate(ReadArena::kMaxBlock + 1), nullptr) << "too large for a slab";
    // A window moving along: blocks of assorted sizes allocated at the back,
    // released at the front, far more bytes than a few slabs hold.
    std::deque<std::pair<uint8_t*, size_t>> window;
    size_t total = 0;
    for (size_t i = 0; i < 100000; ++i) {
        const size_t n = 1 + (i * 7919) % 700;
        auto* p = static_cast<uint8_t*>(arena.allocate(n));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, int(i & 0xff), n);
        window.emplace_back(p, n);
        total += n;
        while (window.size() > 5000) {
            auto [q, m] = window.front();
            window.pop_front();
            // Nothing else was written over the block.
            ASSERT_EQ(std::find_if(q, q + m, [q](uint8_t v) { return v != q[0]; }), q + m);
            ReadArena::release(q);
        }
    }
    EXPECT_GT(total, 15 * ReadArena::kSlabSize);
    // A window of 5000 blocks of at most 704 bytes needs two slabs or three.
    EXPECT_LE(arena.peakSlabs(), 4u);
    while (!window.empty()) {
        ReadArena::release(window.front().first);
        window.pop_front();
    }
    EXPECT_LE(arena.slabsMapped(), ReadArena::kSpareSlabs + 1);

    // A pile released all at once keeps at most the spares mapped.
    std::vector<void*> pile;
    for (size_t i = 0; i < 60000; ++i) pile.push_back(arena.allocate(512));
    EXPECT_GE(arena.slabsMapped(), 60000 * 512 / ReadArena::kSlabSize);
    for (void* p : pile) ReadArena::release(p);
    EXPECT_LE(arena.slabsMapped(), ReadArena::kSpareSlabs + 1);
}

TEST(ReadArena, BlocksOutliveTheArena)
{
    std::vector<void*> kept;
    {
        ReadArena arena;
        for (int i = 0; i < 20000; ++i) kept.push_back(arena.allocate(300));
        for (size_t i = 0; i < kept.size(); i += 2) ReadArena::release(kept[i]);
    }
    // The slabs are handed over: the rest stays writable until released, and
    // the last release unmaps each slab.
    for (size_t i = 1; i < kept.size(); i += 2) {
        std::memset(kept[i], 1, 300);
        ReadArena::release(kept[i]);
    }
}

TEST(ReadArena, SlabsPreparedOnThePool)
{
    // A growing window takes slabs that pool tasks mapped and faulted in;
    // the arena may end while tasks still prepare slabs for it.
    thread_coop pool(nullptr);
    pool.start(2);
    for (int round = 0; round < 2; ++round) {
        ReadArena arena;
        arena.setPool(&pool);
        std::vector<uint8_t*> blocks;
        const size_t n = (round == 0 ? ReadArena::kAheadAfter + 12 : 1) * ReadArena::kSlabSize / 1024;
        for (size_t i = 0; i < n; ++i) {
            auto* p = static_cast<uint8_t*>(arena.allocate(1000));
            ASSERT_NE(p, nullptr);
            p[0] = uint8_t(i);
            p[999] = uint8_t(i);
            blocks.push_back(p);
        }
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(blocks[i][0], uint8_t(i));
            ASSERT_EQ(blocks[i][999], uint8_t(i));
        }
        EXPECT_EQ(arena.peakSlabs(), (n * 1008 + ReadArena::kSlabSize - 65) / (ReadArena::kSlabSize - 64));
        for (uint8_t* p : blocks) ReadArena::release(p);
        if (round == 0) pool.run(0);
    }
    pool.stop();
}
