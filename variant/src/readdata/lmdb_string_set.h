// A string set kept as the keys (with empty values) of an LMDB database file,
// so that large name lists need not be loaded and can be written by one run
// and read by later ones.  The database is a single file at the path (no
// directory, no lock file).
//
// Modes: "r" opens an existing file read-only; "w" creates or updates it,
// writing through the memory map with the given map size; any other text
// opens it read-write with LMDB's own map size.  A write that finds the map
// full doubles the map and is repeated.
//
// Threads: once filled, a set opened in mode "r" may be asked contains() and
// size() from any number of threads at once; each thread keeps one read
// transaction for its lookups until the set is closed.  No other process may
// write the file meanwhile (there is no lock file).  Adding and removing is
// done by one thread at a time, with no lookup running.
//
// Every failing LMDB call throws RuntimeError("mdb failed: file:line: call:
// reason"), one line; a name list that cannot be opened is named ("Failed to
// open the LMDB name list FILE: reason").
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/string_set.h"

struct MDB_env;
struct MDB_txn;

class StringMdbSet : public StringSetBase {
public:
    // The map size the read-name filter and duplicate marking open with.
    static constexpr size_t kDefaultMapSize = 10485760;

    // Stores the settings and opens the database; throws when it cannot.
    StringMdbSet(const std::string& path, const std::string& mode, size_t mapSize = kDefaultMapSize);
    // Closes; a failure there has been printed and is otherwise ignored.
    ~StringMdbSet() override;

    // Opens a closed set with new settings.
    void open(const std::string& path, const std::string& mode, size_t mapSize = kDefaultMapSize);
    // Ends the read transactions, flushes a writable database to disk and
    // closes it; nothing when closed.  Throws when the flush fails (the set
    // is closed all the same).
    void close();
    bool isOpen() const { return env != nullptr; }

    bool contains(const char* s) const override;
    size_t size() const override;
    // Stores the string (a null string is the empty one).  True when it is
    // stored or was already present; false for the empty string, which
    // cannot be a key.  A failing write throws.
    bool add(const char* s) override;
    // All strings in one transaction; false when some were empty strings
    // (not stored).  A failing write throws.
    bool addAll(const std::vector<const char*>& strings);
    // 0 when removed, -1 when absent.
    int remove(const char* s);
    // The current map size in bytes.
    size_t mapSize() const;

    const std::string& path() const { return filename; }
    const std::string& mode() const { return rwMode; }

private:
    void openEnv();
    void grow();
    bool writable() const { return rwMode != "r"; }
    // The read transaction for one lookup: this thread's kept one in mode
    // "r" (*own false), else a new one that the caller ends (*own true).
    MDB_txn* readTxn(bool* own) const;
    void endReaders();

    MDB_env* env = nullptr;
    unsigned int dbi = 0;
    std::string filename;
    std::string rwMode;
    size_t mapsize = 0;
    bool grown = false;             // the map size was doubled since construction
    uint64_t generation = 0;        // unique per opening, keys the threads' transactions
    mutable std::mutex readersLock; // guards readers
    mutable std::vector<MDB_txn*> readers;
};
