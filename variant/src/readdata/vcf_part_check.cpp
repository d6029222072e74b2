// Whole-file check of partial VCF-like files before a merge.
#include "readdata/vcf_part_check.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "readdata/bgzf_handle.h"
#include "readdata/io_handle.h"
#include "readdata/vcf_cache.h"

// Reads the part line by line: header lines supply the contig ranks and the sample count, and each
// record is parsed, checked and then ordered against the member state left by the previous call,
// so a part's first record is compared with the last record of the part checked before it.
void VCFPartChecker::check(const std::string& path)
{
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(named_error(algo_, "Failed to open partial file %s: %s", path.c_str(), strerror(errno)));
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(in.get())) {
        // A BGZF part without its end-of-file block was cut short; the check moves the stream, so
        // it is rewound before the lines are read.
        if (!bgzf->checkEOF())
            throw RuntimeError(named_error(algo_, "Partial file %s is truncated (no end-of-file block)", path.c_str()));
        bgzf->seek(0, SEEK_SET);
    }
    std::map<std::string, int> contigs;
    int32_t samples = -1;
    std::string line;
    std::vector<char> text;
    char buf[65536];
    int64_t lineNo = 0;
    std::string where;
    auto fail = [&](const std::string& why) {
        throw RuntimeError(
            named_error(algo_, "Partial file %s, line %lld: %s", path.c_str(), (long long)lineNo, why.c_str()));
    };
    std::string partContig;
    int64_t partPos = -1;
    bool firstRecord = true;
    for (;;) {
        line.clear();
        bool newline = false;
        for (;;) {
            // A line longer than the buffer arrives in several chunks, joined in line until a
            // chunk ends with the newline or the input ends.
            const ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
            if (n < 0)
                throw RuntimeError(named_error(algo_, "Failed to read partial file %s after line %lld: %s",
                                               path.c_str(), (long long)lineNo, in->strerror()));
            if (n == 0) break;
            line.append(buf, (size_t)n);
            if (buf[n - 1] == '\n') {
                newline = true;
                break;
            }
        }
        // Nothing read means the end of input; lineNo counts only lines that held bytes.
        if (line.empty()) break;
        ++lineNo;
        if (!newline) fail("the last line is cut short (no newline)");
        line.pop_back();
        // A line ending "\r\n" is accepted like one ending "\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) fail("an empty line");
        if (line[0] == '#') {
            if (line.compare(0, 10, "##contig=<") == 0) {
                const size_t id = line.find("ID=");
                if (id != std::string::npos) {
                    // The ID runs to the next ',' or '>'; emplace keeps the first rank of a
                    // repeated ID, so chr1 then chr2 get ranks 0 and 1.
                    const size_t stop = line.find_first_of(",>", id + 3);
                    contigs.emplace(line.substr(id + 3, stop == std::string::npos ? std::string::npos : stop - id - 3),
                                    (int)contigs.size());
                }
            } else if (line.compare(0, 6, "#CHROM") == 0) {
                int32_t columns = 1;
                // Columns are tabs plus one: 11 columns give 2 samples after the 9 fixed ones;
                // with no #CHROM line samples stays -1.
                for (char c : line) columns += c == '\t';
                samples = columns > 9 ? columns - 9 : 0;
            }
            continue;
        }
        text.assign(line.begin(), line.end());
        // The record is parsed from a NUL-terminated copy of the line.
        text.push_back(0);
        VCFCache::Event ev;
        if (ev.parse(text.data()) != 0) fail("a record whose POS is not a number");
        const std::string why = ev.problem(samples);
        if (!why.empty()) fail(std::string("record at ") + ev.chrom() + ":" + ev.posText() + ": " + why);
        if (firstRecord) {
            firstRecord = false;
            // Contig order: that of the first part's header; every part must
            // share it.
            if (order_.empty()) order_ = contigs;
        }
        auto it = order_.find(ev.chrom());
        int rank;
        if (it != order_.end()) {
            rank = it->second;
        } else if (order_.empty()) {
            // Without contig lines the order is that of first appearance.
            rank = -1;
        } else {
            fail(std::string("record on contig ") + ev.chrom() + ", which the header of the first part lacks");
        }
        // Before this part's first record, partContig is empty and the previous part's last contig
        // is used.
        const bool sameContig = ev.chrom() == (partContig.empty() ? lastContig_ : partContig);
        if (rank >= 0) {
            if (rank < lastRank_ || (rank == lastRank_ && ev.pos < lastPos_)) {
                // No record of this part seen yet, so the disorder lies between two files and the
                // message names the earlier one.
                if (partPos < 0)
                    throw RuntimeError(named_error(
                        algo_,
                        "Partial file %s, line %lld: record at %s:%s is out of order: it lies before the last "
                        "record of %s (%s:%lld), and partial files are merged in the order given",
                        path.c_str(), (long long)lineNo, ev.chrom(), ev.posText(), lastPath_.c_str(),
                        lastContig_.c_str(), (long long)lastPos_ + 1));
                fail(std::string("record at ") + ev.chrom() + ":" + ev.posText() + " is out of order");
            }
        } else if (sameContig && ev.pos < lastPos_) {
            fail(std::string("record at ") + ev.chrom() + ":" + ev.posText() + " is out of order");
        }
        // Kept in members so that the next check() continues the order from this record.
        lastRank_ = rank;
        lastPos_ = ev.pos;
        lastContig_ = partContig = ev.chrom();
        partPos = ev.pos;
        lastPath_ = path;
    }
    // read_until ends with 0 at end of input; a read failure reported only through error() is
    // caught here.
    if (in->error() != 0)
        throw RuntimeError(named_error(algo_, "Failed to read partial file %s: %s", path.c_str(), in->strerror()));
}
