/*
 * Finds test data files in the two installed package directories by running find through the
 * shell, and pairs each FASTA file with the alignment files whose @SQ lines it covers. The
 * constructor copies every FASTA into the temporary directory, indexes the copy with samtools
 * faidx, and stores its contigs as "name\tlength" strings read from the .fai file. forFile reads a
 * file's @SQ lines into the same form, so matching is a subset test between two sorted sets.
 * forFile sees only what the constructor put in refs.
 */
#include "readdata/cram/debian_data.h"

#include <algorithm>

#include "support/test_util.h"

using testutil::shellQuote;

const std::string kHtsTestDir = "/usr/share/htslib-test/test/";
const std::string kSamtoolsTestDir = "/usr/share/samtools/test/";

namespace {

// The trailing slash is kept, so "/a/b/c.fa" gives "/a/b/". A path with no slash gives "", because
// npos + 1 wraps to 0.
std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

} // namespace

std::vector<std::string> debianFiles(const std::string& pattern)
{
    return testutil::lines(testutil::capture("find " + kHtsTestDir + " " + kSamtoolsTestDir + " -name '" + pattern +
                                             "' -not -path '*/fastq/*' 2>/dev/null | sort"));
}

DebianRefs::DebianRefs(const testutil::TempDir& tmp)
{
    // n goes up even for a file that fails to index, so copy names stay distinct.
    int n = 0;
    for (const std::string& fa : debianFiles("*.fa")) {
        Ref r{fa, tmp / ("ref" + std::to_string(n++) + ".fa"), {}};
        // If the copy or the indexing fails, the file is skipped and never enters refs.
        if (testutil::run("cp " + shellQuote(fa) + " " + shellQuote(r.copy) + " && samtools faidx " +
                          shellQuote(r.copy) + " 2>/dev/null") != 0)
            continue;
        for (const std::string& l : testutil::lines(testutil::slurp(r.copy + ".fai"))) {
            std::vector<std::string> c = testutil::split(l, '\t');
            if (c.size() >= 2) r.contigs.insert(c[0] + "\t" + c[1]);
        }
        refs.push_back(r);
    }
}

std::string DebianRefs::forFile(const std::string& file) const
{
    std::set<std::string> sq;
    for (const std::string& l :
         testutil::lines(testutil::capture("samtools view -H " + shellQuote(file) + " 2>/dev/null"))) {
        if (l.compare(0, 3, "@SQ") != 0) continue;
        std::string sn, ln;
        for (const std::string& f : testutil::split(l, '\t')) {
            if (f.compare(0, 3, "SN:") == 0) sn = f.substr(3);
            if (f.compare(0, 3, "LN:") == 0) ln = f.substr(3);
        }
        // A line that lacks SN or LN is still inserted, with an empty part.
        sq.insert(sn + "\t" + ln);
    }
    if (sq.empty()) return "";
    std::string found;
    for (const Ref& r : refs) {
        // std::includes needs both ranges sorted the same way, which std::set gives.
        if (!std::includes(r.contigs.begin(), r.contigs.end(), sq.begin(), sq.end())) continue;
        if (dirOf(r.origin) == dirOf(file)) return r.copy;
        // Failing a same-directory match, the first match in sorted find order wins.
        if (found.empty()) found = r.copy;
    }
    return found;
}
