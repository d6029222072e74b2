#include "algo/assembler/read_clip_downsampler.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace {

struct Reads {
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    // One read of length len at pos.
    void add(int pos, int len)
    {
        reads.emplace_back();
        reads.back().pos = pos;
        reads.back().len = len;
        ReadClip c;
        c.read = &reads.back();
        clips.push_back(c);
    }
};

std::vector<const Read*> readsOf(const std::vector<ReadClip>& clips)
{
    std::vector<const Read*> out;
    for (const ReadClip& c : clips) out.push_back(c.read);
    return out;
}

TEST(DownsampleReadClips, EnoughRoomKeepsEverythingInOrder)
{
    Reads r;
    for (int i = 0; i < 50; ++i) r.add(1000 + (i * 7) % 30, 100);
    std::vector<ReadClip> out(3);
    // 400 bases + 100 = 500 bins of read length 100: target 5 x depth.
    downsampleReadClips(r.clips, out, 400, 10);
    EXPECT_EQ(readsOf(out), readsOf(r.clips));
    // Nothing in, or reads without bases: nothing out.
    downsampleReadClips({}, out, 400, 10);
    EXPECT_TRUE(out.empty());
    Reads empty;
    empty.add(5, 0);
    downsampleReadClips(empty.clips, out, 400, 10);
    EXPECT_TRUE(out.empty());
    // A deep target over a long region: 2000 x 2000100 / 100 does not fit
    // in 32 bits, and must not turn into a negative target.
    downsampleReadClips(r.clips, out, 2000000, 2000);
    EXPECT_EQ(readsOf(out), readsOf(r.clips));
}

TEST(DownsampleReadClips, BinsAreCappedReproducibly)
{
    Reads r;
    for (int i = 0; i < 20; ++i) r.add(500, 10);
    r.add(600, 10); // far beyond minStart + nBins: the last bin
    r.add(520, 10);
    // nBins 10, target 10: eight empty bins give their room away, the bin
    // of two keeps both, the crowded first bin keeps 8.
    std::vector<ReadClip> out, again;
    downsampleReadClips(r.clips, out, 0, 10);
    ASSERT_EQ(out.size(), 10u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i].read->pos, 500);
    EXPECT_EQ(out[8].read, &r.reads[20]); // input order within the bin
    EXPECT_EQ(out[9].read, &r.reads[21]);
    std::set<const Read*> distinct;
    for (const ReadClip& c : out) distinct.insert(c.read);
    EXPECT_EQ(distinct.size(), 10u);
    // The generator restarts with every call.
    downsampleReadClips(r.clips, again, 0, 10);
    EXPECT_EQ(readsOf(again), readsOf(out));
    // The sample is a shuffle, not the first eight.
    std::vector<const Read*> firstEight;
    for (size_t i = 0; i < 8; ++i) firstEight.push_back(&r.reads[i]);
    const std::vector<const Read*> kept = readsOf(out);
    EXPECT_NE(std::vector<const Read*>(kept.begin(), kept.begin() + 8), firstEight);
    // Target 0: cap 0, every bin emptied.
    downsampleReadClips(r.clips, out, 0, 0);
    EXPECT_TRUE(out.empty());
}

} // namespace
