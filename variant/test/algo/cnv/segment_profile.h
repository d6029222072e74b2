// Simulated per-target profiles for the segmentation tests: named contigs of
// 100-base targets and deterministic normal noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/segmentation.h"

namespace testprofile {

// Targets of named contigs, 100 bases each with gaps, owned by the fixture.
class Profile {
public:
    void add(const std::string& contig, const std::vector<double>& values)
    {
        names_.push_back(std::make_unique<std::string>(contig));
        uint32_t pos = 1000;
        for (double v : values) {
            auto t = std::make_unique<Target>();
            t->contig = names_.back()->c_str();
            t->start = pos;
            t->stop = pos + 100;
            t->name = contig + "_" + std::to_string(pos);
            pos += 250;
            targets.push_back(t.get());
            owned_.push_back(std::move(t));
            values_.push_back(v);
        }
    }
    std::unique_ptr<Segments> segments() const { return std::make_unique<Segments>(targets, values_.data()); }
    const std::vector<double>& values() const { return values_; }
    // chrom, 1-based position and value per target, under a header line.
    std::string tsv() const
    {
        std::string out = "chrom\tpos\tvalue\n";
        char buf[64];
        for (size_t i = 0; i < targets.size(); ++i) {
            std::snprintf(buf, sizeof buf, "\t%u\t%.17g\n", targets[i]->start + 1, values_[i]);
            out += targets[i]->contig + std::string(buf);
        }
        return out;
    }

    std::vector<const Target*> targets;

private:
    std::vector<std::unique_ptr<std::string>> names_;
    std::vector<std::unique_ptr<Target>> owned_;
    std::vector<double> values_;
};

// Deterministic normal noise (Box-Muller over a 64-bit LCG).
class Noise {
public:
    explicit Noise(uint64_t seed) : state_(seed) {}
    double uniform()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return ((state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal(double sd)
    {
        return sd * std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    }

private:
    uint64_t state_;
};

inline std::vector<double> steps(Noise& noise, const std::vector<std::pair<int, double>>& pieces, double sd)
{
    std::vector<double> v;
    for (const auto& p : pieces)
        for (int i = 0; i < p.first; ++i) v.push_back(p.second + noise.normal(sd));
    return v;
}

} // namespace testprofile
