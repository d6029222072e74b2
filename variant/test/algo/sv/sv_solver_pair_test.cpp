// SVSolver on the simulated tumor/normal pair (bench/simulate_sv_pair.sh).
// The single breakends DNAfocus calls in the tumor: every pair SVSolver
// makes joins the two ends of one simulated junction, a translocation
// junction among them.  The calls of the structural-variant caller: every
// mated breakend call is
// turned back into a single breakend as a local assembler reports it (the
// joined bases as inserted bases, the aligned side with its CIGAR in
// BNDHAP), and SVSolver must pair the two ends of each simulated
// translocation junction again, pair only ends the caller had mated, and
// leave every other record, and the order, as it was; bcftools reads the
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/sv_solver.h"
#include "support/shared_runs.h"
#include "support/test_util.h"

namespace {

const std::string kDriver = RAVELITH_DRIVER;
const std::string kSource = RAVELITH_SOURCE_DIR;

std::string missing()
{
    return testutil::missingTools({"samtools", "bcftools", "tabix", "bgzip", "bwa", "art_illumina", "python3"});
}

std::map<std::string, std::string> readFasta(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::string* cur = nullptr;
    for (const std::string& l : testutil::lines(testutil::slurp(path))) {
        if (l.empty()) continue;
        if (l[0] == '>') {
            cur = &out[l.substr(1, l.find_first_of(" \t") - 1)];
        } else if (cur != nullptr) {
            *cur += l;
        }
    }
    return out;
}

// A mated breakend ALT: own side, mate contig, mate 1-based position, mate
// side, the inserted bases.
struct Mate {
    int orient = -1; // 1: reference base first; 0: reference base last
    std::string contig;
    long pos = 0;
    int mateOrient = -1; // 0: '[' (the mate's part extends right), 1: ']'
    std::string inserted;
};

bool parseMate(const std::string& alt, Mate& m)
{
    const size_t a = alt.find_first_of("[]");
    if (a == std::string::npos) return false;
    const size_t b = alt.find(alt[a], a + 1);
    const size_t colon = alt.rfind(':', b);
    if (b == std::string::npos || colon == std::string::npos || colon < a) return false;
    m.mateOrient = alt[a] == '[' ? 0 : 1;
    m.contig = alt.substr(a + 1, colon - a - 1);
    m.pos = std::strtol(alt.c_str() + colon + 1, nullptr, 10);
    m.orient = a == 0 ? 0 : 1;
    m.inserted = a == 0 ? alt.substr(b + 1, alt.size() - b - 2) : alt.substr(1, a - 1);
    return true;
}

struct Data {
    std::string failure;
    std::string sim, runs;
    testutil::TempDir own{"svsolver_pair"};

    Data()
    {
        own.keep = getenv("SVSOLVER_PAIR_KEEP") != nullptr;
        if (!missing().empty()) return;
        sim = testutil::sharedData("sv_pair_v1", [](const std::string& d) {
            return testutil::run(kSource + "/bench/simulate_sv_pair.sh " + d + " 40 30 2 2>/dev/null") == 0;
        });
        if (sim.empty()) {
            failure = "the simulated pair could not be made";
            return;
        }
        runs = testutil::sharedDataOfProgram("svsolver_sv_pair_calls_v1", kDriver, [&](const std::string& d) {
            const std::string p = d + "/tnsv";
            return testutil::run("cd " + sim + " && " + kDriver + " -t 4 -r ref.fa -i tumor.bam -i normal.bam" +
                                 " --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output " + p +
                                 ".data.vcf.gz --mate_tmp_output " + p + ".mat.vcf.gz --call_output " + p +
                                 ".calls.vcf " + p + " 2> " + p + ".log") == 0;
        });
        if (runs.empty()) {
            failure = "the structural-variant calls on the simulated pair failed";
            return;
        }
        single = testutil::sharedDataOfProgram("svsolver_sv_pair_dnafocus_v1", kDriver, [&](const std::string& d) {
            return testutil::run("cd " + sim + " && " + kDriver + " -t 4 -r ref.fa -i tumor.bam --algo DNAfocus" +
                                 " --var_type snp,indel,bnd " + d + "/calls.vcf.gz 2> " + d + "/calls.log") == 0;
        });
        if (single.empty()) failure = "DNAfocus with breakends on the simulated tumor failed";
    }
    std::string single;
};

Data& data()
{
    static Data d;
    return d;
}

} // namespace

TEST(SVSolverPair, TranslocationEndsPairedRestCopied)
{
    testutil::requireSetup(missing(), data().failure);
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    const Data& d = data();
    const auto ref = readFasta(d.sim + "/ref.fa");

    // The single breakends.
    std::string text;
    std::vector<std::vector<std::string>> input;
    for (const std::string& line : testutil::lines(testutil::slurp(d.runs + "/tnsv.calls.vcf"))) {
        if (line.empty()) continue;
        if (line.rfind("#CHROM", 0) == 0)
            text += "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">\n";
        if (line[0] == '#') {
            text += line + "\n";
            continue;
        }
        std::vector<std::string> f = testutil::split(line, '\t');
        Mate m;
        if (f[2].rfind("bnd_", 0) == 0) {
            ASSERT_TRUE(parseMate(f[4], m)) << line;
            const std::string& own = ref.at(f[0]);
            const std::string& mate = ref.at(m.contig);
            const long pos = std::stol(f[1]);
            const size_t clip = 30, aligned = 50;
            auto piece = [](const std::string& s, long from, size_t n) {
                from = std::max(0L, std::min(from, (long)s.size()));
                return s.substr((size_t)from, n);
            };
            // The joined bases as reads show them beside the reference base.
            std::string joined;
            if (m.orient == 1)
                joined = m.mateOrient == 0 ? piece(mate, m.pos - 1, clip)
                                           : iupacReverseComplement(piece(mate, m.pos - (long)clip, clip));
            else
                joined = m.mateOrient == 1 ? piece(mate, m.pos - (long)clip, clip)
                                           : iupacReverseComplement(piece(mate, m.pos - 1, clip));
            const std::string ins = m.orient == 1 ? m.inserted + joined : joined + m.inserted;
            const std::string B =
                m.orient == 1 ? piece(own, pos - (long)aligned, aligned) : piece(own, pos - 1, aligned);
            const std::string n = std::to_string(ins.size()) + "S", mm = std::to_string(B.size()) + "M";
            f[4] = m.orient == 1 ? f[3] + ins + "." : "." + ins + f[3];
            f[7] += ";BNDHAP=" + B + "|" + (m.orient == 1 ? mm + n : n + mm);
        }
        input.push_back(f);
        std::string l;
        for (size_t i = 0; i < f.size(); ++i) l += (i ? "\t" : "") + f[i];
        text += l + "\n";
    }
    const std::string in = d.own.write("single.vcf", text);
    ASSERT_EQ(testutil::run("bgzip -f " + in + " && tabix -p vcf " + in + ".gz"), 0);
    const std::string out = d.own.file("solved.vcf.gz");
    const testutil::SpawnResult r =
        testutil::runDriver({"-t", "4", "-r", d.sim + "/ref.fa", "--algo", "SVSolver", "--vcf", in + ".gz", out});
    ASSERT_EQ(r.status, 0) << r.err;
    int status = -1;
    const std::string body = testutil::capture("bcftools view -H " + out, &status);
    ASSERT_EQ(status, 0) << body;

    std::vector<std::vector<std::string>> output;
    for (const std::string& l : testutil::lines(body))
        if (!l.empty()) output.push_back(testutil::split(l, '\t'));
    ASSERT_EQ(output.size(), input.size());
    std::map<std::string, size_t> byId;
    size_t rewritten = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        const auto& a = input[i];
        const auto& b = output[i];
        SCOPED_TRACE(a[2]);
        ASSERT_EQ(a.size(), b.size());
        for (size_t c : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(a[c], b[c]);
        byId[a[2]] = i;
        if (a[4] == b[4]) {
            EXPECT_EQ(a, b);
            continue;
        }
        ++rewritten;
        EXPECT_NE(b[7].find(";BNDOVL="), std::string::npos);
    }
    // A rewritten end names the end the caller had mated it with, near its
    // position, and that end names it back.
    auto mateId = [](const std::vector<std::string>& f) {
        const size_t at = f[7].find("MATEID=");
        return at == std::string::npos ? std::string() : f[7].substr(at + 7, f[7].find(';', at) - at - 7);
    };
    for (size_t i = 0; i < output.size(); ++i) {
        Mate m;
        if (!parseMate(output[i][4], m)) continue;
        SCOPED_TRACE(output[i][2]);
        ASSERT_TRUE(byId.count(mateId(output[i])));
        const auto& mate = output[byId[mateId(output[i])]];
        EXPECT_EQ(m.contig, mate[0]);
        EXPECT_LE(std::labs(m.pos - std::stol(mate[1])), 5L);
        Mate back;
        ASSERT_TRUE(parseMate(mate[4], back)) << "unpaired mate";
        EXPECT_EQ(back.contig, output[i][0]);
    }
    // Both junctions of the translocation: each end's record names the other.
    struct End {
        std::string contig;
        long pos;
        char side;
    };
    std::vector<End> tra;
    for (const std::string& l : testutil::lines(testutil::slurp(d.sim + "/breakpoints.tsv"))) {
        const auto f = testutil::split(l, '\t');
        if (f.size() == 4 && f[0] == "tra") tra.push_back({f[1], std::stol(f[2]), f[3][0]});
    }
    ASSERT_EQ(tra.size(), 4u);
    auto find = [&](const End& e) -> const std::vector<std::string>* {
        // R: the last aligned base is position - 1 (0-based), POS = position;
        // L: the first aligned base is position, POS = position + 1.
        const long want = e.side == 'R' ? e.pos : e.pos + 1;
        for (const auto& f : output) {
            Mate m;
            if (f[0] == e.contig && std::labs(std::stol(f[1]) - want) <= 5 && parseMate(f[4], m) &&
                m.orient == (e.side == 'R' ? 1 : 0))
                return &f;
        }
        return nullptr;
    };
    for (const End& e : tra) {
        SCOPED_TRACE(e.contig + ":" + std::to_string(e.pos) + e.side);
        const auto* f = find(e);
        ASSERT_NE(f, nullptr) << "no paired end there";
        Mate m;
        ASSERT_TRUE(parseMate((*f)[4], m));
        // chrA R joins chrB L and chrB R joins chrA L.
        EXPECT_NE(m.contig, e.contig);
        EXPECT_EQ(m.mateOrient, e.side == 'R' ? 0 : 1);
        long want = 0;
        for (const End& o : tra)
            if (o.contig == m.contig && o.side != e.side) want = o.side == 'R' ? o.pos : o.pos + 1;
        EXPECT_LE(std::labs(m.pos - want), 5L) << m.pos << " " << want;
    }
    // The haplotypes are the joins the caller reported, so every mated call
    // is paired again, also two calls that share a position.
    size_t mated = 0;
    for (const auto& f : input) mated += f[2].rfind("bnd_", 0) == 0 ? 1 : 0;
    EXPECT_GE(mated, 4u);
    EXPECT_EQ(rewritten, mated);
}

// Position (POS) of a junction end of breakpoints.tsv: R, the aligned part
// ends before it (POS = position); L, it starts there (POS = position + 1).
TEST(SVSolverPair, DNAfocusBreakendsPairedAtSimulatedJunctions)
{
    testutil::requireSetup(missing(), data().failure);
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    const Data& d = data();
    struct End {
        std::string event, contig;
        long pos;
        int orient; // 1: R, 0: L
    };
    std::vector<End> truth;
    for (const std::string& l : testutil::lines(testutil::slurp(d.sim + "/breakpoints.tsv"))) {
        const auto f = testutil::split(l, '\t');
        if (f.size() == 4 && f[0][0] != '#')
            truth.push_back({f[0], f[1], std::stol(f[2]) + (f[3] == "L" ? 1 : 0), f[3] == "R" ? 1 : 0});
    }
    auto eventAt = [&](const std::string& contig, long pos, int orient) -> std::vector<std::string> {
        std::vector<std::string> events;
        for (const End& e : truth)
            if (e.contig == contig && e.orient == orient && std::labs(e.pos - pos) <= 10) events.push_back(e.event);
        return events;
    };

    const std::string in = d.single + "/calls.vcf.gz";
    const std::string out = d.own.file("dnafocus_solved.vcf.gz");
    const testutil::SpawnResult r =
        testutil::runDriver({"-t", "4", "-r", d.sim + "/ref.fa", "--algo", "SVSolver", "--vcf", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    int status = -1;
    const std::string body = testutil::capture("bcftools view -H " + out, &status);
    ASSERT_EQ(status, 0) << body;
    const std::vector<std::string> before = testutil::lines(testutil::output("bcftools view -H " + in));
    const std::vector<std::string> after = testutil::lines(body);
    ASSERT_EQ(before.size(), after.size());

    std::map<std::string, int> pairedEnds; // event -> ends paired
    bool translocation = false;
    for (size_t i = 0; i < after.size(); ++i) {
        const auto a = testutil::split(before[i], '\t');
        const auto b = testutil::split(after[i], '\t');
        ASSERT_EQ(a.size(), b.size());
        for (size_t c : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(a[c], b[c]) << after[i];
        if (a[4] == b[4]) {
            EXPECT_EQ(a, b);
            continue;
        }
        SCOPED_TRACE(b[0] + ":" + b[1] + " " + b[4]);
        Mate m;
        ASSERT_TRUE(parseMate(b[4], m));
        // Both ends lie at ends of one simulated junction.
        const auto own = eventAt(b[0], std::stol(b[1]), m.orient);
        const auto other = eventAt(m.contig, m.pos, m.mateOrient == 0 ? 0 : 1);
        bool shared = false;
        for (const std::string& e : own) shared = shared || std::find(other.begin(), other.end(), e) != other.end();
        EXPECT_TRUE(shared) << "a pair that is no simulated junction";
        if (shared) ++pairedEnds[own[0]];
        translocation = translocation || (shared && own[0] == "tra");
    }
    EXPECT_TRUE(translocation) << "no translocation junction paired";
    EXPECT_GE(pairedEnds.size(), 8u) << "events with a paired junction";
}
