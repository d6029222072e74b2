// The external aligner run as shell text: the file names reach the command
// as arguments (a name with a blank, quotes and a semicolon runs nothing
// else), a failing or killed command is an error naming it, and the
// temporary files are unique and private.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "algo/sv/sv_aligner.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// The text of the RuntimeError cmd raises (empty when it raises none).
std::string failureOf(const SVMapCommand& cmd, const std::string& fq, const std::string& sam, const std::string& dir)
{
    try {
        runMapCommand(cmd, fq, sam, dir);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(SVAligner, FileNamesAreArgumentsNeverShellText)
{
    testutil::TempDir dir("sv_aligner");
    // Were any of it run by a shell, the files would appear in the working
    // directory.
    const std::string odd = "a b'c\"; touch sv_aligner_ran; $(touch sv_aligner_ran2) `touch sv_aligner_ran3`";
    const std::string fq = dir.write(odd + ".fq", "@r\nACGT\n+\nIIII\n");
    const std::string sam = dir.file(odd + ".sam");
    SVMapCommand cmd;
    // A function of the user's text: FASTQ in, the reference name after it.
    cmd.command = "copy() { cat; printf 'ref=%s\\n' \"$1\"; }; copy";
    cmd.reference = dir.file(odd + ".fa");
    EXPECT_EQ(mapCommandScript(cmd.command), cmd.command + " \"$1\" < \"$2\" > \"$3\"");
    runMapCommand(cmd, fq, sam, dir.path);
    EXPECT_EQ(testutil::slurp(sam), "@r\nACGT\n+\nIIII\nref=" + cmd.reference + "\n");
    for (const char* f : {"sv_aligner_ran", "sv_aligner_ran2", "sv_aligner_ran3"})
        EXPECT_FALSE(testutil::fileExists(f));
}

TEST(SVAligner, FailuresAreErrors)
{
    testutil::TempDir dir("sv_aligner");
    const std::string fq = dir.write("in.fq", "@r\nACGT\n+\nIIII\n");
    const std::string sam = dir.file("out.sam");
    struct Case {
        const char* command;
        const char* expect; // in the message
    } cases[] = {
        {"f() { echo 'index not found' >&2; return 3; }; f", "exited with status 3: index not found"},
        {"f() { kill -9 $$; }; f", "killed by signal 9"},
        {"no_such_aligner_program_here", "exited with status 127"},
        {"  ", "No aligner command given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        SVMapCommand cmd{c.command, dir.file("ref.fa"), false};
        const std::string text = failureOf(cmd, fq, sam, dir.path);
        EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    }
    // The message log is removed whatever the outcome.
    EXPECT_EQ(testutil::output("ls " + dir.path + " | grep -c sv_map || true"), "0\n");
}

TEST(SVAligner, TemporaryFilesAreUniqueAndPrivate)
{
    testutil::TempDir dir("sv_aligner");
    const mode_t old = umask(0);
    const std::string a = makePrivateTempFile(dir.path, "sv_map", ".fq");
    const std::string b = makePrivateTempFile(dir.path, "sv_map", ".fq");
    umask(old);
    EXPECT_NE(a, b);
    for (const std::string& f : {a, b}) {
        struct stat st {};
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_EQ(f.rfind(dir.path + "/sv_map_", 0), 0u) << f;
        EXPECT_EQ(f.substr(f.size() - 3), ".fq");
    }
    const std::string text = [] {
        try {
            makePrivateTempFile("/no/such/dir", "sv_map", ".fq");
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    EXPECT_NE(text.find("/no/such/dir"), std::string::npos) << text;
}

// A signal that comes while the aligner is being started (the child already
// runs, its pid is not back yet) is held until the pid is known: the
// aligner's group is stopped and its files removed, then the run ends by
// the signal.  Without the hold the aligner outlived the run.
TEST(SVAligner, SignalDuringTheStartStopsTheAligner)
{
    testutil::TempDir dir;
    const std::string pidFile = dir.file("child.pid"), scratch = dir.write("scratch", "x");
    EXPECT_EXIT(
        {
            ExchangeSignalGuard guard;
            ExchangeSignalGuard::addFile(scratch);
            ExchangeSignalGuard::beginSpawn();
            const pid_t child = fork();
            if (child == 0) {
                setpgid(0, 0);
                // Holds no pipe of the test's.
                for (int fd = 3; fd < 1024; ++fd) close(fd);
                execl("/bin/sh", "sh", "-c", ("echo $$ > " + pidFile + "; exec sleep 60").c_str(), (char*)nullptr);
                _exit(127);
            }
            setpgid(child, child);
            while (!testutil::fileExists(pidFile) || testutil::slurp(pidFile).empty()) usleep(10000);
            ::raise(SIGTERM); // held: the run goes on
            ExchangeSignalGuard::setChild(child);
            _exit(0); // not reached
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(testutil::fileExists(scratch));
    const std::string pid = testutil::split(testutil::slurp(pidFile), '\n')[0];
    ASSERT_FALSE(pid.empty());
    const std::string gone = testutil::capture(
        "for i in $(seq 1 100); do s=$(awk '{print $3}' /proc/" + pid +
        "/stat 2>/dev/null); [ -z \"$s\" -o \"$s\" = Z ] && { echo gone; exit 0; }; sleep 0.05; done; "
        "kill -KILL " +
        pid + "; echo alive");
    EXPECT_EQ(gone, "gone\n");
}
