// String sets: the in-memory set and the LMDB set, their line files, map
// growth, errors, and LMDB files written and read by Debian's lmdb-utils.
#include "readdata/lmdb_string_set.h"
#include "readdata/string_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/test_util.h"

using namespace testutil;

namespace {

using StringSetTest = TempDirTest;

// Tests the two string sets, the in-memory hash set and the LMDB-backed set, through the same
// calls: add, contains, size, remove and loading a line file. Line files are read with comments
// skipped and blanks trimmed. The LMDB set is checked growing its map by doubling, reopening
// read-only after its writer is closed, and reporting failed calls as one RuntimeError with no
// other output. When lmdb-utils is installed, files written by the set are read with mdb_dump, and
// files built by mdb_load are read by the set from four threads at once. nameOf gives distinct,
// repeatable names: i times 7919 inside a fixed prefix and suffix.
std::string nameOf(int i) { return "read:" + std::to_string(i * 7919) + ":xyz"; }

TEST_F(StringSetTest, LineFilesSkipCommentsAndTrimBlanks)
{
    const std::string list = path("names.txt");
    // The file has a comment line, a name with spaces and a tab around it, a blank line, a
    // commented-out name, and a final line with no newline.
    writeFile(list, "# a comment\n  r1 \t\n\nr2\n#r3\nlast-without-newline");
    StringHashSet hash;
    ASSERT_TRUE(hash.addFile(list.c_str()));
    EXPECT_TRUE(hash.contains("r1"));
    EXPECT_TRUE(hash.contains("r2"));
    EXPECT_TRUE(hash.contains("last-without-newline"));
    // The blank line is kept as the empty string in the hash set.
    EXPECT_TRUE(hash.contains("")); // the blank line
    EXPECT_FALSE(hash.contains("#r3"));
    EXPECT_FALSE(hash.contains("# a comment"));
    EXPECT_FALSE(hash.contains("r3"));
    // Four entries: r1, r2, the empty string and the last line.
    EXPECT_EQ(hash.size(), 4u);

    // The empty string cannot be an LMDB key: the blank line is left out.
    StringMdbSet mdb(path("names.db"), "w");
    ASSERT_TRUE(mdb.addFile(list.c_str()));
    EXPECT_TRUE(mdb.contains("r1"));
    EXPECT_TRUE(mdb.contains("last-without-newline"));
    EXPECT_FALSE(mdb.contains("#r3"));
    EXPECT_FALSE(mdb.contains(""));
    EXPECT_EQ(mdb.size(), 3u);

    // A missing file makes addFile return false for both sets.
    EXPECT_FALSE(hash.addFile(path("missing.txt").c_str()));
    EXPECT_FALSE(mdb.addFile(path("missing.txt").c_str()));
}

TEST_F(StringSetTest, RepeatsCountOnceAndCaseMatters)
{
    StringHashSet hash;
    StringMdbSet mdb(path("case.db"), "w");
    // Each check runs on both sets through the shared base pointer.
    for (StringSetBase* set : std::vector<StringSetBase*>{&hash, &mdb}) {
        EXPECT_TRUE(set->add("Read1"));
        // Adding a name already present still returns true but does not change the size.
        EXPECT_TRUE(set->add("Read1"));
        EXPECT_TRUE(set->add("read1"));
        EXPECT_EQ(set->size(), 2u);
        EXPECT_TRUE(set->contains("Read1"));
        EXPECT_TRUE(set->contains("read1"));
        EXPECT_FALSE(set->contains("READ1"));
        EXPECT_FALSE(set->contains("Read"));
    }
}

TEST_F(StringSetTest, HashSetHoldsManyNamesAndOneLongerThanABlock)
{
    StringHashSet set;
    for (int i = 0; i < 200000; ++i) set.add(nameOf(i).c_str());
    // A name longer than one block must still be stored whole, and names added after it must still
    // be found.
    const std::string huge(StringHashSet::kBlockSize + 10, 'q');
    set.add(huge.c_str());
    set.add("after-the-long-one");
    EXPECT_EQ(set.size(), 200002u);
    for (int i = 0; i < 200000; i += 997) EXPECT_TRUE(set.contains(nameOf(i).c_str())) << i;
    EXPECT_TRUE(set.contains(huge.c_str()));
    EXPECT_TRUE(set.contains("after-the-long-one"));
    // Only indexes 0 to 199999 were added, so index 200001 is absent.
    EXPECT_FALSE(set.contains(nameOf(200001).c_str()));
}

TEST_F(StringSetTest, MdbMapDoublesUntilEverythingFitsThenReadsBack)
{
    const std::string db = path("grow.db");
    const size_t start = 64 * 1024;
    const int n = 30000;
    {
        // The map starts at 64 KiB, far too small for 30000 names, so it has to grow.
        StringMdbSet set(db, "w", start);
        EXPECT_EQ(set.mapSize(), start);
        for (int i = 0; i < n / 2; ++i) ASSERT_TRUE(set.add(nameOf(i).c_str()));
        std::vector<std::string> rest;
        for (int i = n / 2; i < n; ++i) rest.push_back(nameOf(i));
        std::vector<const char*> ptrs;
        for (const std::string& s : rest) ptrs.push_back(s.c_str());
        // The pointers point into rest, which stays alive until after addAll returns.
        ASSERT_TRUE(set.addAll(ptrs));
        EXPECT_EQ(set.size(), size_t(n));
        // Powers of two times the start.
        const size_t grownTo = set.mapSize();
        EXPECT_GT(grownTo, start);
        EXPECT_EQ(grownTo % start, 0u);
        // A power of two shares no bits with the number one below it: for a quotient of 8, 8 & 7
        // is 0, while for 6, 6 & 5 is 4.
        EXPECT_EQ((grownTo / start) & (grownTo / start - 1), 0u);
    }
    // Leaving the block above destroyed the writer, so the file can now be opened read-only.
    StringMdbSet reader(db, "r");
    EXPECT_EQ(reader.size(), size_t(n));
    for (int i = 0; i < n; i += 101) EXPECT_TRUE(reader.contains(nameOf(i).c_str())) << i;
    EXPECT_FALSE(reader.contains(nameOf(n).c_str()));

    // Debian's mdb_dump reads the file we wrote: the same keys.
    if (haveTool("mdb_dump")) {
        // With -p each key and value is printed as a line starting with a space, between the
        // HEADER=END and DATA=END lines.
        const std::string dump = output("mdb_dump -n -p " + db);
        size_t keys = 0;
        bool inData = false;
        for (const std::string& line : lines(dump)) {
            if (line == "HEADER=END")
                inData = true;
            else if (line == "DATA=END")
                break;
            else if (inData && !line.empty() && line[0] == ' ')
                ++keys;
        }
        EXPECT_EQ(keys, size_t(2 * n)); // a key line and an empty value line each
        EXPECT_NE(dump.find(" " + nameOf(7) + "\n"), std::string::npos);
    }
}

TEST_F(StringSetTest, GrowthAppliesInTheReadWriteModeToo)
{
    // Without a map size LMDB starts at 1 MiB; these names need more.
    StringMdbSet set(path("rw.db"), "rw");
    const size_t before = set.mapSize();
    // The padding makes the 60000 names too large for the starting map.
    for (int i = 0; i < 60000; ++i) ASSERT_TRUE(set.add((nameOf(i) + "-padding-padding").c_str()));
    EXPECT_GT(set.mapSize(), before);
    EXPECT_EQ(set.size(), 60000u);
    EXPECT_TRUE(set.contains((nameOf(59999) + "-padding-padding").c_str()));
}

TEST_F(StringSetTest, MdbRemoveAndClosedReopen)
{
    const std::string db = path("rm.db");
    StringMdbSet set(db, "w");
    set.add("a");
    set.add("b");
    // Removing an absent key returns -1, and removing a present one returns 0.
    EXPECT_EQ(set.remove("zz"), -1);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.remove("a"), 0);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(set.contains("a"));
    set.close();
    EXPECT_FALSE(set.isOpen());
    // A closed set reports nothing as contained, and adding to it throws.
    EXPECT_FALSE(set.contains("b"));
    EXPECT_THROW(set.add("c"), RuntimeError);
    // The same object can be reopened, here read-only, and the earlier removal has persisted.
    set.open(db, "r");
    EXPECT_TRUE(set.contains("b"));
    EXPECT_EQ(set.size(), 1u);
}

TEST_F(StringSetTest, MdbFailuresThrowOneLineWithTheCall)
{
    struct Case {
        std::string text; // what the error must hold
        std::function<void()> body;
    };
    const std::string db = path("f.db");
    {
        StringMdbSet w(db, "w");
        w.add("x");
    }
    const std::vector<Case> cases = {
        {"Failed to open the LMDB name list " + path("none.db") + ": No such file or directory",
         [&] { StringMdbSet s(path("none.db"), "r"); }},
        // A key longer than LMDB allows is reported, not counted as added.
        {"mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA): MDB_BAD_VALSIZE",
         [&] {
             StringMdbSet s(db, "w");
             // 600 bytes is longer than LMDB's default maximum key size of 511 bytes.
             s.add(std::string(600, 'k').c_str());
         }},
        // A read-only set cannot be written.
        {"mdb_txn_begin(env, NULL, 0, &txn)",
         [&] {
             StringMdbSet s(db, "r");
             s.add("y");
         }},
        {"Failed to open the LMDB name list " + path("text.db") + ": ",
         [&] {
             // A plain text file under a database name must fail to open, like a missing file.
             writeFile(path("text.db"), "not a database\n");
             StringMdbSet s(path("text.db"), "r");
         }},
    };
    for (const Case& c : cases) {
        // One message, in the error: nothing else on standard error.
        testing::internal::CaptureStderr();
        std::string what;
        try {
            c.body();
            ADD_FAILURE() << "no exception: " << c.text;
        } catch (const RuntimeError& e) {
            what = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // rfind with start 0 matches only at the beginning, so the message must start with "Error:
        // ".
        EXPECT_EQ(what.rfind("Error: ", 0), 0u) << what;
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
        // Errors from an mdb_ call also carry the source file of the set.
        if (c.text.rfind("mdb_", 0) == 0) {
            EXPECT_NE(what.find("lmdb_string_set.cpp:"), std::string::npos) << what;
        }
    }
    StringMdbSet s(db, "r");
    // None of the failing cases changed the file, which still holds the one key written above.
    EXPECT_EQ(s.size(), 1u);
}

TEST_F(StringSetTest, MdbLoadFilesAreReadByManyThreadsAtOnce)
{
    if (!haveTool("mdb_load")) GTEST_SKIP() << "mdb_load (lmdb-utils) missing";
    const int n = 5000;
    std::string text;
    // In mdb_load's plain text input each key line is followed by its value line, here empty.
    for (int i = 0; i < n; ++i) text += nameOf(i) + "\n\n"; // key line, empty value line
    writeFile(path("pairs.txt"), text);
    const std::string db = path("loaded.db");
    // -n reads the file as a database file, not a directory, and -T takes plain text input.
    ASSERT_EQ(run("mdb_load -n -T -f " + path("pairs.txt") + " " + db), 0);
    StringMdbSet set(db, "r");
    ASSERT_EQ(set.size(), size_t(n));
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t checks every fourth index from t up to 2n, so the four threads split the
            // indexes between them. Indexes below n were loaded and the rest were not. Each thread
            // counts into its own slot of wrong.
            for (int round = 0; round < 3; ++round)
                for (int i = t; i < 2 * n; i += 4)
                    if (set.contains(nameOf(i).c_str()) != (i < n)) ++wrong[t];
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
    // Closing ends every thread's transaction; reopening starts afresh.
    set.close();
    set.open(db, "r");
    EXPECT_TRUE(set.contains(nameOf(1).c_str()));
}

} // namespace
