// Output files: written beside the destination, moved into place only when
// complete; devices and pipes streamed or refused, never replaced; nothing
// the writer did not create is deleted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/output_file.h"
#include "support/test_util.h"

namespace {

using testutil::fileExists;
using testutil::slurp;

// The names in a directory, "." and ".." left out.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeThrough(OutputFile& out, const std::string& text)
{
    FILE* f = out.open();
    ASSERT_EQ(text.size(), std::fwrite(text.data(), 1, text.size(), f));
}

class OutputFileTest : public testutil::TempDirTest {};

// Each kind of destination is replaced only at close, and a discarded
// output leaves the destination as it was; no temporary file stays.
TEST_F(OutputFileTest, DestinationReplacedOnlyWhenComplete)
{
    struct Case {
        const char* name;
        bool existing;
        bool link; // the destination is a symbolic link to the existing file
    } cases[] = {{"absent", false, false}, {"regular", true, false}, {"link", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string target = dir / "data.txt";
        std::string dest = target;
        if (c.existing) {
            testutil::writeFile(target, "old\n");
            chmod(target.c_str(), 0640);
        }
        if (c.link) {
            dest = dir / "link.txt";
            ASSERT_EQ(0, symlink(target.c_str(), dest.c_str()));
        }
        const std::vector<std::string> before = listing(dir.path);
        {
            OutputFile out(dest);
            writeThrough(out, "partial");
            // Nothing under the final name changes while the output is written.
            EXPECT_EQ(c.existing ? "old\n" : "", slurp(target));
            EXPECT_EQ(c.existing, fileExists(target));
            out.discard();
        }
        EXPECT_EQ(before, listing(dir.path));
        EXPECT_EQ(c.existing ? "old\n" : "", slurp(target));

        OutputFile out(dest);
        writeThrough(out, "new\n");
        out.close();
        EXPECT_EQ("new\n", slurp(dest));
        EXPECT_EQ(c.existing ? before : std::vector<std::string>{"data.txt"}, listing(dir.path));
        struct stat st;
        ASSERT_EQ(0, lstat(dest.c_str(), &st));
        EXPECT_EQ(c.link, S_ISLNK(st.st_mode));
        // A replaced file keeps its permissions.
        ASSERT_EQ(0, stat(target.c_str(), &st));
        if (c.existing) {
            EXPECT_EQ(0640u, st.st_mode & 07777);
        }
    }
}

// An output dropped without close (its writer failed) leaves no file.
TEST_F(OutputFileTest, DestroyedWithoutCloseLeavesNothing)
{
    {
        OutputFile out(path("x.tsv"));
        writeThrough(out, "a\tb\n");
    }
    EXPECT_TRUE(listing(tmp_.path).empty());
    // The stdio form: a stream closed after a write error is dropped.
    FILE* f = openOutputFile(path("y.tsv"));
    ASSERT_NE(nullptr, f);
    std::fputs("row\n", f);
    discardOutputFile(f);
    EXPECT_TRUE(listing(tmp_.path).empty());
}

// Index files written beside the temporary name move with it; an index of
// the other kind left by an earlier file of the name goes.
TEST_F(OutputFileTest, SideFilesMoveAlong)
{
    testutil::writeFile(path("c.vcf.gz"), "earlier");
    testutil::writeFile(path("c.vcf.gz.idx"), "stale");
    const std::string written = stageOutput(path("c.vcf.gz"), OutputStreaming::Streams, "T");
    EXPECT_NE(path("c.vcf.gz"), written);
    // The name keeps the destination's ending (the format follows from it).
    EXPECT_EQ(".vcf.gz", written.substr(written.size() - 7));
    testutil::writeFile(written, "data");
    testutil::writeFile(written + ".tbi", "index");
    completeOutput(written, "T");
    EXPECT_EQ("data", slurp(path("c.vcf.gz")));
    EXPECT_EQ("index", slurp(path("c.vcf.gz.tbi")));
    EXPECT_EQ((std::vector<std::string>{"c.vcf.gz", "c.vcf.gz.tbi"}), listing(tmp_.path));
}

// Destinations that cannot take a renamed file: a directory is refused; a
// pipe or device is written directly when the format streams, refused
// otherwise, and never replaced or removed.
TEST_F(OutputFileTest, DevicesAndPipesAreNeverReplaced)
{
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
    EXPECT_THROW(OutputFile(path("dir")), RuntimeError);
    errno = 0;
    EXPECT_EQ(nullptr, openOutputFile(path("dir")));
    EXPECT_EQ(EISDIR, errno);

    ASSERT_EQ(0, mkfifo(path("pipe").c_str(), 0600));
    EXPECT_THROW(OutputFile(path("pipe"), OutputStreaming::Refused), RuntimeError);
    errno = 0;
    EXPECT_EQ(nullptr, openOutputFile(path("pipe"), "w", OutputStreaming::Refused));
    EXPECT_EQ(ESPIPE, errno);
    const std::string streamed = stageOutput(path("pipe"), OutputStreaming::Streams, "");
    EXPECT_EQ(path("pipe"), streamed);
    completeOutput(streamed, "");
    struct stat st;
    ASSERT_EQ(0, lstat(path("pipe").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A device node of our own making: the null device.
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted";
    {
        OutputFile out(path("null"));
        EXPECT_EQ(path("null"), out.written());
        writeThrough(out, "streamed");
        out.close();
    }
    {
        OutputFile out(path("null"));
        writeThrough(out, "dropped");
        out.discard();
    }
    ASSERT_EQ(0, lstat(path("null").c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(makedev(1, 3), st.st_rdev);
    EXPECT_EQ((std::vector<std::string>{"dir", "null", "pipe"}), listing(tmp_.path));
}

// A run defers the renames to its end: until then no output is under its
// final name, appends reach the pending file, and a failing run removes
// them all.  (In a child: the deferral lasts for the process.)
TEST_F(OutputFileTest, RunCommitsOrDiscardsTogether)
{
    testutil::writeFile(path("keep.txt"), "earlier run\n");
    const auto run = [&](bool succeed) {
        return testutil::runInChild([&] {
            deferOutputCommits();
            FILE* a = openOutputFile(path("keep.txt"));
            FILE* b = openOutputFile(path("new.txt"));
            if (a == nullptr || b == nullptr) return 2;
            std::fputs("one\n", a);
            std::fputs("two\n", b);
            if (closeOutputFile(a) != 0 || closeOutputFile(b) != 0) return 3;
            FILE* more = openOutputFile(path("new.txt"), "a");
            if (more == nullptr) return 4;
            std::fputs("three\n", more);
            if (closeOutputFile(more) != 0) return 5;
            // Complete, but not yet in place.
            if (slurp(path("keep.txt")) != "earlier run\n" || fileExists(path("new.txt"))) return 6;
            FILE* unfinished = openOutputFile(path("unfinished.txt"));
            std::fputs("half", unfinished);
            std::fclose(unfinished);
            if (!succeed) {
                discardOutputs();
                return 0;
            }
            commitOutputs();
            return 0;
        });
    };
    const auto failed = run(false);
    ASSERT_EQ(0, failed.status) << failed.err;
    EXPECT_EQ((std::vector<std::string>{"keep.txt"}), listing(tmp_.path));
    EXPECT_EQ("earlier run\n", slurp(path("keep.txt")));

    const auto done = run(true);
    ASSERT_EQ(0, done.status) << done.err;
    EXPECT_EQ((std::vector<std::string>{"keep.txt", "new.txt"}), listing(tmp_.path));
    EXPECT_EQ("one\n", slurp(path("keep.txt")));
    EXPECT_EQ("two\nthree\n", slurp(path("new.txt")));
}

// A write that fails (the file size limit here) reports the failure at
// close and leaves no file.
TEST_F(OutputFileTest, FailedWriteLeavesNoFile)
{
    const auto r = testutil::runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        FILE* f = openOutputFile(path("big.txt"));
        if (f == nullptr) return 2;
        const std::string line(1000, 'x');
        for (int i = 0; i < 10; ++i) std::fputs(line.c_str(), f);
        return closeOutputFile(f) == EOF ? 0 : 3;
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(listing(tmp_.path).empty());
}

// A signal that ends the run while its workers keep making files: the
// piece files they reopen by name, the outputs they stage and the files of
// the run's folder are all gone once the process has died by the signal
// (workers that went on after the clean-up used to make them again).
TEST_F(OutputFileTest, SignalLeavesNothingWhileWorkersGoOn)
{
    const std::string folder = path("job");
    const auto r = testutil::runInChild([&] {
        alarm(30); // a clean-up that hangs fails the test by SIGALRM
        removeOutputsOnSignals();
        if (::mkdir(folder.c_str(), 0700) != 0) return 2;
        removeFolderOnSignal(folder);
        std::atomic<int> rounds{0};
        for (int w = 0; w < 4; ++w)
            std::thread([&, w] {
                const std::string piece = path("piece_" + std::to_string(w));
                removeOnSignal(piece);
                for (int n = 0;; ++n) {
                    if (FILE* f = std::fopen(piece.c_str(), "w")) std::fclose(f);
                    OutputFile out(path("out_" + std::to_string(w) + ".txt"));
                    std::fputs("part\n", out.open());
                    const std::string inFolder = folder + "/f_" + std::to_string(w) + "_" + std::to_string(n);
                    const int fd = ::open(inFolder.c_str(), O_WRONLY | O_CREAT, 0600);
                    if (fd >= 0) ::close(fd);
                    rounds.fetch_add(1);
                }
            }).detach();
        while (rounds.load() < 400) std::this_thread::yield();
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
        return 3;
    });
    EXPECT_EQ(1000 + SIGTERM, r.status) << r.err;
    EXPECT_EQ(std::vector<std::string>{}, listing(tmp_.path));
}

} // namespace
