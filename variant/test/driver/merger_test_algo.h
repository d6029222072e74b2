// A test-only algo that records the pieces whose results it is given.
#pragma once

#include <mutex>
#include <vector>

#include "algo/frame/algo.h"

// Keeps the seq of the piece it was made for, so output() can compare it with the piece it is
// handed; size() reports the byte count given, and region is -1 unless passed.
struct RecordingResult : Algo::Result {
    RecordingResult(int s, uint64_t b, int r = -1) : seq(s), bytes(b), region(r) {}
    uint64_t size() const override { return bytes; }
    int seq;
    uint64_t bytes;
    int region;
};

class RecordingAlgo : public Algo {
public:
    void output(const Piece& piece, std::unique_ptr<Algo::Result> r) override
    {
        // The result is converted before the lock is taken; a result made for another piece sets
        // mismatched instead of failing at once.
        const auto rr = resultAs<RecordingResult>(std::move(r));
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(piece.seq);
        if (rr->seq != piece.seq) mismatched = true;
    }
    std::unique_ptr<Engine> createEngine(const AlgoContext&, int) override { return nullptr; }
    // Returns a copy taken under the lock, so a test can read it while the merger is still calling
    // output().
    std::vector<int> seqs()
    {
        std::lock_guard<std::mutex> lock(m);
        return seen;
    }
    bool mismatched = false;

private:
    std::mutex m;
    std::vector<int> seen;
};
